"""The command's tables and the seams between its layers: the report formats that the API and
`morvel check` share, the launchers' table that the sweep and the command's options read, and
the arrows between the modules (nothing below the command imports it)."""

from __future__ import annotations

import ast
import contextlib
import io
import json
import pathlib
from typing import Any

import pytest
from morvel.launchers import base
from test_cli_support import PACKAGE_DIR, plan_of, write_app

import morvel
from morvel import _job, cli, launchers, writers

# -- report formats ---------------------------------------------------------------------------------

SLIP = {"__refrence__": "mvapp.Part", "file": "x"}  # one error and one warning
GITHUB = [
    "::error file=app.json,line=1,col=17,title=morvel missing-reference::components.source: the component "
    'has no "__reference__", the class key of its class (rename "__refrence__" to "__reference__")',
    "::warning file=app.json,line=1,col=28,title=morvel ignored-key::components.source.__refrence__: "
    "composition ignores this key (it begins or ends with two underscores) "
    '(did you mean "__reference__"?)',
]
TEXT = [
    'app.json:1:17: components.source: error[missing-reference]: the component has no "__reference__", '
    'the class key of its class (rename "__refrence__" to "__reference__")',
    "app.json:1:28: components.source.__refrence__: warning[ignored-key]: composition ignores this key "
    '(it begins or ends with two underscores) (did you mean "__reference__"?)',
    "Found 1 error and 1 warning.",
]


def _one_line_app(folder: pathlib.Path, component: dict[str, Any]) -> pathlib.Path:
    path = folder / "app.json"
    document = {"components": {"source": component}, "plan": plan_of("source")}
    path.write_text(json.dumps(document), encoding="utf-8")
    return path


def _command_output(*words: str) -> tuple[int, str]:
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        status = cli.main(list(words))
    return status, out.getvalue()


@pytest.mark.parametrize("imports", [False, True], ids=["not imported", "imported"])
@pytest.mark.parametrize("component", [SLIP, {"__reference__": "json.JSONDecoder"}], ids=["slip", "clean"])
@pytest.mark.parametrize("form", list(writers.WRITERS))
def test_each_format_writes_from_the_api_what_the_command_prints(
    tmp_path: pathlib.Path,
    monkeypatch: pytest.MonkeyPatch,
    form: str,
    component: dict[str, Any],
    imports: bool,
) -> None:
    monkeypatch.chdir(tmp_path)
    _one_line_app(tmp_path, component)
    status, printed = _command_output("check", "app.json", "--format", form, *(["--import"] * imports))
    app = morvel.load("app.json")
    report = morvel.check(app, imports=imports)
    written = io.StringIO()
    writers.WRITERS[form].write(written, app, report, imports)
    assert written.getvalue() == printed
    assert status == (1 if report.problems else 0)


@pytest.mark.parametrize(
    ("form", "expected"),
    [
        pytest.param("text", TEXT, id="text"),
        pytest.param("github", GITHUB, id="github"),
    ],
)
def test_a_format_writes_its_lines_as_the_command_always_has(
    tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch, form: str, expected: list[str]
) -> None:
    monkeypatch.chdir(tmp_path)
    _one_line_app(tmp_path, SLIP)
    _, printed = _command_output("check", "app.json", "--format", form)
    assert printed.splitlines() == expected


def test_check_json_is_the_json_format(tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.chdir(tmp_path)
    _one_line_app(tmp_path, SLIP)
    assert _command_output("check", "app.json", "--json") == _command_output(
        "check", "app.json", "--format", "json"
    )
    document = json.loads(_command_output("check", "app.json", "--json")[1])
    assert (document["file"], document["errors"], document["warnings"]) == ("app.json", 1, 1)
    assert [p["code"] for p in document["problems"]] == ["missing-reference", "ignored-key"]


@pytest.mark.parametrize("form", list(writers.WRITERS))
def test_the_check_offers_every_format_of_the_table(form: str) -> None:
    assert cli._parser("check").parse_args(["check", "a.json", "--format", form]).format == form


def test_an_account_written_for_a_refused_run_is_the_one_the_run_prints(tmp_path: pathlib.Path) -> None:
    path = write_app(tmp_path, {"source": SLIP}, plan_of("source"))
    status, printed = _command_output("run", str(path), "--json")
    app = morvel.load(path)
    with pytest.raises(morvel.Refused) as refused:
        morvel.run(app)
    found = refused.value.problems + refused.value.warnings
    assert status == 1
    assert json.loads(printed) == json.loads(json.dumps(writers.refused_account(found)))


# -- launchers --------------------------------------------------------------------------------------


@pytest.mark.parametrize("name", list(launchers.LAUNCHERS))
def test_each_launcher_names_an_engine_and_says_what_it_takes(name: str) -> None:
    launcher = launchers.LAUNCHERS[name]
    assert launcher.name == name
    assert issubclass(launcher.engine(), base.Engine)
    assert launcher.takes_address == (launcher.cluster_kind is not None)


FAKE = launchers.Launcher(
    "fake", "Fake engine", "local:LocalEngine", cluster_kind="Fake", extra="mv_no_such_engine"
)


@pytest.mark.parametrize(
    ("name", "jobs", "address", "error", "message"),
    [
        pytest.param(
            "nope",
            None,
            None,
            base.SweepError,
            "--launcher 'nope': choose one of local, dask, ray, fake",
            id="unknown",
        ),
        pytest.param(
            "local", 0, None, base.SweepError, "--jobs 0: at least one job must run at a time", id="no jobs"
        ),
        pytest.param(
            "local",
            None,
            "host:1",
            base.SweepError,
            "--address names a Dask, Ray or Fake cluster: use it with --launcher dask, ray or fake",
            id="an address for local processes",
        ),
        pytest.param(
            "fake",
            2,
            "host:1",
            base.SweepError,
            "--jobs sets the size of a local cluster; the fake cluster at --address has its own workers",
            id="jobs and an address",
        ),
        pytest.param(
            "fake",
            None,
            None,
            base.MissingExtra,
            "--launcher fake needs Fake engine, which is not installed: "
            "install the extra with `pip install 'morvel[fake]'`",
            id="not installed",
        ),
    ],
)
def test_a_launcher_added_to_the_table_is_checked_by_what_it_declares(
    monkeypatch: pytest.MonkeyPatch,
    name: str,
    jobs: int | None,
    address: str | None,
    error: type[Exception],
    message: str,
) -> None:
    monkeypatch.setitem(launchers.LAUNCHERS, "fake", FAKE)
    with pytest.raises(error) as raised:
        launchers.check(name, jobs, address)
    assert type(raised.value) is error
    assert str(raised.value) == message


def test_a_launcher_added_to_the_table_is_offered_by_the_command(
    monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    monkeypatch.setitem(launchers.LAUNCHERS, "fake", FAKE)
    monkeypatch.setenv("COLUMNS", "200")
    with pytest.raises(SystemExit):
        cli._parser("run").parse_args(["run", "--help"])
    shown = " ".join(capsys.readouterr().out.split())
    assert "--launcher {local,dask,ray,fake}" in shown
    assert "where jobs run: local processes (default), Dask distributed, Ray or Fake engine" in shown
    assert "the Dask, Ray or Fake cluster (default: a local one, started and stopped)" in shown


def test_the_job_reads_the_sweeps_process_id_under_the_name_the_launchers_give_it() -> None:
    assert _job.PARENT_VARIABLE == base.PARENT_VARIABLE


# -- the arrows between the modules -----------------------------------------------------------------

PACKAGE = PACKAGE_DIR / "morvel"
COMMAND_LAYER = {"cli", "_job", "__main__"}


def _imported(path: pathlib.Path) -> set[str]:
    """The package's modules that a module imports (at run time or for type checkers)."""
    package = ".".join(path.relative_to(PACKAGE_DIR).with_suffix("").parts[:-1])
    found: set[str] = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.ImportFrom):
            parts = package.split(".")
            base_name = ".".join(parts[: len(parts) - node.level + 1]) if node.level else ""
            module = ".".join(filter(None, (base_name, node.module or "")))
            found.add(module)
            found.update(f"{module}.{alias.name}" for alias in node.names)
        elif isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
    return {name for name in found if name.startswith("morvel")}


MODULES = sorted(p for p in PACKAGE.rglob("*.py") if p.stem not in COMMAND_LAYER or p.parent != PACKAGE)


@pytest.mark.parametrize("path", MODULES, ids=lambda p: str(p.relative_to(PACKAGE)))
def test_nothing_below_the_command_imports_it(path: pathlib.Path) -> None:
    assert _imported(path) & {"morvel.cli", "morvel._job", "morvel.__main__"} == set()


@pytest.mark.parametrize("path", sorted((PACKAGE / "launchers").glob("*.py")), ids=lambda p: p.name)
def test_the_launchers_import_nothing_of_the_sweep_above_them(path: pathlib.Path) -> None:
    assert {"morvel.sweep", "morvel.progress"} & _imported(path) == set()


PART = """
class Part:
    def __init__(self, logger):
        pass

    def __call__(self):
        return None
"""


@pytest.mark.parametrize("options", [["-q"], ["--json"]], ids=["quiet", "json"])
def test_a_quiet_run_leaves_the_reporters_launchers_and_the_sweeps_display_unimported(
    tmp_path: pathlib.Path, options: list[str]
) -> None:
    from test_cli_startup import imported

    (tmp_path / "mvtables.py").write_text(PART, encoding="utf-8")
    path = write_app(tmp_path, {"part": {"__reference__": "mvtables.Part"}}, plan_of("part"))
    status, modules, proc = imported(tmp_path, "run", str(path), *options)
    assert status == 0, proc.stderr
    assert "morvel.runner" in modules  # the child did run the command
    assert {"morvel.launchers", "morvel.progress", "morvel.reporting"} & modules == set()
    assert ("morvel.writers" in modules) is (options == ["--json"])  # the account's shape
