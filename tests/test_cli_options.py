"""The plan from the command line (--enable, --disable, --only), --log-level and -q for the
components' logging, -C DIR, and check --fail-on."""

from __future__ import annotations

import json
import pathlib
import textwrap
from typing import Any

import pytest
from test_cli_support import command, morvel, plan_of, report, write_app

PARTS = textwrap.dedent(
    """
    import logging

    class Step:
        def __init__(self, label="", logger=None):
            self.label, self.logger = label, logger

        def __call__(self):
            self.logger.info("step %s ran", self.label)
            self.logger.debug("step %s in detail", self.label)
            print("ran", self.label)
            return None
    """
)


@pytest.fixture
def folder(tmp_path: pathlib.Path) -> pathlib.Path:
    (tmp_path / "mvsteps.py").write_text(PARTS, encoding="utf-8")
    return tmp_path


def steps_app(folder: pathlib.Path) -> pathlib.Path:
    components = {n: {"__reference__": "mvsteps.Step", "label": n} for n in ("load", "clean", "save")}
    plan = plan_of("load", "clean", "save")
    plan["__action__"][1]["__enable__"] = False
    return write_app(folder, components, plan)


@pytest.mark.parametrize(
    ("options", "ran"),
    [
        pytest.param([], ["load", "save"], id="as the plan says"),
        pytest.param(["--enable", "clean"], ["load", "clean", "save"], id="enable"),
        pytest.param(["--disable", "load", "--disable", "save"], [], id="disable twice"),
        pytest.param(["--only", "save", "--only", "clean"], ["clean", "save"], id="only, in plan order"),
        pytest.param(["--only", "save", "--enable", "load"], ["load", "save"], id="only, then enable"),
        pytest.param(["--only", "load", "--disable", "load"], [], id="only, then disable"),
    ],
)
def test_plan_options_choose_the_actions(folder: pathlib.Path, options: list[str], ran: list[str]) -> None:
    path = steps_app(folder)
    proc = command("run", str(path), "-q", *options, cwd=folder)
    assert proc.returncode == 0, report(proc)
    assert proc.stdout.split() == [w for name in ran for w in ("ran", name)], report(proc)
    shown = command("show", str(path), *options, cwd=folder)
    enabled = [a["__name__"] for a in json.loads(shown.stdout)["plan"]["__action__"] if a["__enable__"]]
    assert enabled == ran, report(shown)


@pytest.mark.parametrize(
    ("options", "message"),
    [
        pytest.param(
            ["--only", "sav"],
            "--only sav: no action of the plan runs 'sav'; did you mean \"save\"?",
            id="only",
        ),
        pytest.param(
            ["--enable", "zzz"],
            "--enable zzz: no action of the plan runs 'zzz' (its actions: load, clean, save)",
            id="enable",
        ),
        pytest.param(
            ["--set", "plan.__rule__=default"],
            "the plan is changed with --enable NAME, --disable NAME and --only NAME",
            id="--set plan",
        ),
    ],
)
def test_plan_options_naming_no_action_are_usage_errors(
    folder: pathlib.Path, options: list[str], message: str
) -> None:
    proc = command("check", str(steps_app(folder)), *options, cwd=folder)
    assert proc.returncode == 2, report(proc)
    assert message in proc.stderr and proc.stderr.count("\n") == 1, report(proc)


def test_a_component_named_plan_is_still_set(folder: pathlib.Path) -> None:
    path = write_app(folder, {"plan": {"__reference__": "mvsteps.Step", "label": "x"}}, plan_of("plan"))
    app = morvel.load_files([path], overrides=["plan.label=y"])
    assert app.components["plan"]["label"] == "y"


@pytest.mark.parametrize(
    ("options", "info", "debug"),
    [
        pytest.param([], True, False, id="INFO by default"),
        pytest.param(["-q"], False, False, id="quiet quiets INFO"),
        pytest.param(["--log-level", "debug"], True, True, id="DEBUG"),
        pytest.param(["--log-level", "ERROR"], False, False, id="ERROR"),
        pytest.param(["-q", "--log-level", "INFO"], True, False, id="an explicit level wins over quiet"),
    ],
)
def test_log_level_reaches_the_components(
    folder: pathlib.Path, options: list[str], info: bool, debug: bool
) -> None:
    proc = command("run", str(steps_app(folder)), *options, cwd=folder)
    assert proc.returncode == 0, report(proc)
    assert ("[INFO]" in proc.stderr and "step load ran" in proc.stderr) is info, report(proc)
    assert ("step load in detail" in proc.stderr) is debug, report(proc)
    if info:  # the Core's own format, kept
        line = next(x for x in proc.stderr.splitlines() if "step load ran" in x)
        assert ")[INFO][" in line and "[mvsteps.Step]: step load ran" in line, line


def test_an_unknown_log_level_is_a_usage_error(folder: pathlib.Path) -> None:
    proc = command("run", str(steps_app(folder)), "--log-level", "LOUD", cwd=folder)
    assert proc.returncode == 2 and "invalid choice" in proc.stderr, report(proc)


def test_change_directory_first(folder: pathlib.Path) -> None:
    steps_app(folder)
    elsewhere = folder / "elsewhere"
    elsewhere.mkdir()
    proc = command("-C", str(folder), "run", "app.json", "-q", cwd=elsewhere)
    assert proc.returncode == 0 and "ran load" in proc.stdout, report(proc)
    missing = command("-C", str(folder / "nowhere"), "check", "app.json", cwd=elsewhere)
    assert missing.returncode == 2 and missing.stderr.startswith("morvel: error: -C "), report(missing)


WARNING_ONLY: Any = {"a": {"__reference__": "mvsteps.Step", "__note_": 1}}


@pytest.mark.parametrize(
    ("components", "fail_on", "status"),
    [
        pytest.param(WARNING_ONLY, [], 1, id="warnings fail by default"),
        pytest.param(WARNING_ONLY, ["--fail-on", "warning"], 1, id="fail on warning"),
        pytest.param(WARNING_ONLY, ["--fail-on", "error"], 0, id="fail on error: warnings pass"),
        pytest.param(
            {"a": {"__refrence__": "x.Y"}}, ["--fail-on", "error"], 1, id="fail on error: errors fail"
        ),
        pytest.param({"a": {"__reference__": "mvsteps.Step"}}, ["--fail-on", "error"], 0, id="clean"),
    ],
)
def test_fail_on(folder: pathlib.Path, components: Any, fail_on: list[str], status: int) -> None:
    path = write_app(folder, components, plan_of("a"))
    proc = command("check", str(path), *fail_on, cwd=folder)
    assert proc.returncode == status, report(proc)
