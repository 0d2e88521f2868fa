"""`morvel.run` and `morvel run`: what is composed, in which order, what each action reports, and how
failures are told; and how `@morvel.component` and plain classes reach the Core of a run."""

from __future__ import annotations

import gc
import importlib
import importlib.metadata
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import uuid
from collections.abc import Iterator
from typing import Any

import _morvel
import pytest
from test_cli_support import (
    PACKAGE_DIR,
    PIPELINE,
    RUNTIME_DIR,
    command,
    morvel,
    on_terminal,
    plan_of,
    report,
    write_app,
)

PARTS = """
from collections import Counter

import morvel

MADE = []


@morvel.component
class Source:
    def __init__(self, text, logger):
        MADE.append("source")
        self.text = text

    def __call__(self):
        return {"words": self.text.split()}


@morvel.component("Counter")
class WordCounter:
    def __init__(self, source, logger, top=2):
        MADE.append("counter")
        self.source = source
        self.top = top

    def __call__(self):
        return {"ranking": Counter(self.source.words).most_common(self.top), "total": len(self.source.words)}


class Report:
    def __init__(self, counter, source, logger):
        MADE.append("report")
        self.counter = counter
        self.source = source

    def __call__(self):
        return ", ".join(f"{word} {n}" for word, n in getattr(self.counter, "ranking", []))


class Broken:
    def __init__(self, logger):
        raise ValueError("cannot build")


class Failing:
    def __init__(self, logger):
        MADE.append("failing")

    def __call__(self):
        raise RuntimeError("went wrong")


class Quiet:
    def __init__(self, logger):
        MADE.append("quiet")

    def __call__(self):
        return None
"""


def components_of(module: str) -> dict[str, Any]:
    return {
        "source": {"__reference__": f"{module}.Source", "text": "the cat and the hat and the bat"},
        "counter": {
            "__reference__": f"{module}.Counter",
            "__compose__": ["source"],
            "n": 3,
            "__mirror__": {"n": "top"},
        },
        "report": {"__reference__": f"{module}.Report", "__compose__": ["counter", "source"]},
        "broken": {"__reference__": f"{module}.Broken"},
        "failing": {"__reference__": f"{module}.Failing"},
        "quiet": {"__reference__": f"{module}.Quiet"},
    }


@pytest.fixture
def parts(tmp_path: pathlib.Path) -> Iterator[tuple[pathlib.Path, str]]:
    """A folder holding a module of component classes under a name of its own: (folder, module)."""
    name = f"mvparts_{uuid.uuid4().hex[:10]}"
    (tmp_path / f"{name}.py").write_text(PARTS, encoding="utf-8")
    importlib.invalidate_caches()
    yield tmp_path, name
    sys.modules.pop(name, None)


def application(parts: tuple[pathlib.Path, str], plan: dict[str, Any], **changes: Any) -> morvel.Application:
    folder, module = parts
    components = components_of(module)
    for name, component in changes.items():
        components[name] = component
    path = write_app(folder, components, plan)
    return morvel.load(path)


def made(module: str) -> list[str]:
    return list(sys.modules[module].MADE) if module in sys.modules else []


def test_run_composes_what_the_plan_needs_each_once_and_executes_it(
    parts: tuple[pathlib.Path, str], records: Any
) -> None:
    _, module = parts
    result = morvel.run(application(parts, plan_of("report")))
    # Each component after those it receives, in the order composing on demand meets them.
    assert [c.name for c in result.composed] == ["source", "counter", "report"]
    assert [c.class_key for c in result.composed] == [
        f"{module}.Source",
        f"{module}.Counter",
        f"{module}.Report",
    ]
    assert made(module) == ["source", "counter", "report"]
    # One compose call, of the action's component; the others are composed on demand, so the
    # run holds only the object its call returned.
    assert list(result.objects) == ["report"]
    report_ = result.objects["report"]
    assert report_.source is report_.counter.source
    assert not any("composed twice" in m for m in records.messages)
    assert [(a.place, a.name, a.enabled) for a in result.actions] == [(1, "report", True)]
    assert result.actions[0].stored == {"__return__": "''"}  # counter never ran
    # ... as the check warned: the two have actions that the plan does not run.
    assert [(w.code, w.component) for w in result.warnings] == [
        ("unplanned-action", "source"),
        ("unplanned-action", "counter"),
    ]


def test_each_action_reports_what_it_stored(parts: tuple[pathlib.Path, str]) -> None:
    plan = plan_of("source", "counter", "report")
    plan["__action__"].insert(1, {"__name__": "quiet", "__enable__": False})
    result = morvel.run(application(parts, plan))
    assert [(a.place, a.name, a.enabled, a.stored) for a in result.actions] == [
        (1, "source", True, {"words": "list of 8 items"}),
        (2, "quiet", False, {}),
        (3, "counter", True, {"ranking": "list of 3 items", "total": "8"}),
        (4, "report", True, {"__return__": "'the 3, and 2, cat 1'"}),
    ]
    assert result.objects["report"].__return__ == "the 3, and 2, cat 1"
    assert "quiet" not in result.objects  # a disabled action's component is not composed
    # The plan ran by one call: only the whole is timed, no action alone.
    assert all(a.seconds is None for a in result.actions) and result.execute_seconds >= 0
    followed = morvel.run(application(parts, plan), reporter=Following())
    assert all(a.seconds is not None and a.seconds >= 0 for a in followed.actions)


def test_a_failing_constructor_fails_the_compose_call_of_its_action(parts: tuple[pathlib.Path, str]) -> None:
    _, module = parts
    app = application(parts, plan_of("report"), source={"__reference__": f"{module}.Broken"})
    with pytest.raises(morvel.RunFailed) as raised:
        morvel.run(app)
    failed = raised.value
    # The compose call of the action's component failed, on the component it composed on demand.
    assert (failed.stage, failed.name, failed.class_key) == ("composing", "report", f"{module}.Report")
    assert isinstance(failed.error, ValueError) and str(failed.error) == "cannot build"
    assert str(failed) == f'composing component "report" ({module}.Report) failed: ValueError: cannot build'
    assert failed.result.actions == []


def test_a_failing_action_names_its_place_and_keeps_what_ran(parts: tuple[pathlib.Path, str]) -> None:
    _, module = parts
    with pytest.raises(morvel.RunFailed) as raised:
        morvel.run(application(parts, plan_of("source", "failing", "report")))
    failed = raised.value
    assert (failed.stage, failed.place, failed.name) == ("running", 2, "failing")
    assert str(failed) == f'running action 2 "failing" ({module}.Failing) failed: RuntimeError: went wrong'
    assert [a.name for a in failed.result.actions] == ["source"]
    assert failed.result.objects["source"].words[:2] == ["the", "cat"]


@pytest.mark.parametrize(
    ("change", "plan", "found", "unchecked"),
    [
        (
            {"report": {"__reference__": "{m}.Report", "__compose__": ["countr", "source"]}},
            plan_of("report"),
            ["missing-component", "unknown-keyword", "missing-keyword"],
            (KeyError, "'countr'"),
        ),
        (
            {"source": {"__reference__": "{m}.Source", "txet": "a"}},
            plan_of("source"),
            ["unknown-keyword", "missing-keyword"],
            (TypeError, "txet"),
        ),
        ({}, plan_of("source", "reprot"), ["unknown-action"], (ImportError, 'Please compose "reprot"')),
        ({}, plan_of("source", rule="Linear"), ["bad-rule"], (ImportError, "Please select a schedule rule")),
    ],
    ids=["missing component", "misspelt keyword", "misspelt action", "bad rule"],
)
def test_errors_the_run_would_meet_refuse_it_before_anything_is_built(
    parts: tuple[pathlib.Path, str],
    change: dict[str, Any],
    plan: dict[str, Any],
    found: list[str],
    unchecked: tuple[type, str],
) -> None:
    _, module = parts
    changes = json.loads(json.dumps(change).replace("{m}", module))
    with pytest.raises(morvel.Refused) as raised:
        morvel.run(application(parts, plan, **changes))
    assert [p.code for p in raised.value.problems] == found
    assert made(module) == []
    # Unchecked, the run meets the same mistake later, as the Core's own error.
    with pytest.raises(morvel.RunFailed) as failed:
        morvel.run(application(parts, plan, **changes), check_first=False)
    kind, text = unchecked
    assert isinstance(failed.value.error, kind) and text in str(failed.value.error)


def test_errors_off_the_runs_way_do_not_stop_it(parts: tuple[pathlib.Path, str]) -> None:
    _, module = parts
    app = application(parts, plan_of("source"), stray={"__reference__": "NoModule", "__mirorr__": {}})
    result = morvel.run(app)
    assert [a.name for a in result.actions] == ["source"]
    assert [w.where for w in result.warnings] == ["components.stray.__mirorr__"]


# -- how classes reach the Core ------------------------------------------------------------------------


def test_a_decorated_class_registers_with_a_core_in_use_while_its_module_is_imported(
    parts: tuple[pathlib.Path, str], monkeypatch: pytest.MonkeyPatch
) -> None:
    folder, module = parts
    monkeypatch.syspath_prepend(str(folder))
    config = {"source": {"__reference__": f"{module}.Source", "text": "a b"}}
    outside = _morvel.Core()
    with pytest.raises(IndexError):  # imported, but registered with no Core
        outside.compose("source", dict(config))
    assert morvel.component(sys.modules[module].Source) is sys.modules[module].Source

    sys.modules.pop(module)
    core = _morvel.Core()
    with morvel.use(core):
        source = core.compose("source", config)  # the Core's lookup imports the module
    assert source.text == "a b"
    # The decorated classes as the module runs, its plain classes as its import ends.
    plain = ["Broken", "Failing", "Quiet", "Report", "WordCounter"]
    mine = [key for key in core.references if key.startswith(f"{module}.")]
    assert mine == sorted(f"{module}.{n}" for n in ["Counter", "Source", *plain])

    later = _morvel.Core()  # the module is imported already: the classes remembered serve it
    with pytest.raises(IndexError):
        later[f"{module}.Counter"]
    assert morvel.registry.resolve(later, f"{module}.Counter") is sys.modules[module].WordCounter
    assert morvel.registry.resolve(later, f"{module}.Report") is sys.modules[module].Report  # plain
    assert later.references == [f"{module}.Counter", f"{module}.Report"]
    assert morvel.registry.registered()[f"{module}.Source"] is sys.modules[module].Source


def test_component_decorates_classes_only() -> None:
    with pytest.raises(TypeError, match="takes a class or a registration name, not int"):
        morvel.component(5)  # type: ignore[call-overload]
    with pytest.raises(TypeError, match=r"@component\('x'\) decorates a class, not function"):
        morvel.component("x")(lambda: None)  # type: ignore[type-var]


# -- the command ------------------------------------------------------------------------------------


@pytest.fixture
def folder(tmp_path: pathlib.Path) -> pathlib.Path:
    (tmp_path / "mvparts.py").write_text(PARTS, encoding="utf-8")
    return tmp_path


def app_file(folder: pathlib.Path, plan: dict[str, Any], **changes: Any) -> pathlib.Path:
    components = components_of("mvparts")
    components.update(changes)
    return write_app(folder, components, plan)


def test_the_example_runs_from_any_folder(tmp_path: pathlib.Path) -> None:
    proc = command("run", str(PIPELINE), "--print", "report", "--set", "report.top=3", cwd=tmp_path)
    assert proc.returncode == 0, report(proc)
    assert proc.stdout.startswith("Word frequencies in gull_rock.txt\n"), report(proc)
    assert len([line for line in proc.stdout.splitlines() if line.endswith("#")]) == 3, report(proc)
    lines = [line for line in proc.stderr.splitlines() if line.startswith(("[", "morvel:"))]
    assert [line.split()[:3] for line in lines[:4]] == [
        ["[1/4]", "source", "wordfreq_app.sources.TextFile"],
        ["[2/4]", "words", "wordfreq_app.text.Tokenizer"],
        ["[3/4]", "counts", "wordfreq_app.text.WordCounter"],
        ["[4/4]", "report", "wordfreq_app.report.Report"],
    ], report(proc)
    assert "stored text = str of " in lines[0] and ", lines = " in lines[0], report(proc)
    assert lines[4].startswith("morvel: ran 4 actions in "), report(proc)
    assert "composed 4 components in " in lines[4] and "checked in " in lines[4], report(proc)


def test_run_command_json(folder: pathlib.Path) -> None:
    proc = command("run", str(app_file(folder, plan_of("source", "counter"))), "--json", cwd=folder)
    assert proc.returncode == 0, report(proc)
    document = json.loads(proc.stdout)
    assert document["status"] == "ok"
    assert [c["name"] for c in document["composed"]] == ["source", "counter"]
    assert [(a["place"], a["name"], a["class_key"], a["stored"]) for a in document["actions"]] == [
        (1, "source", "mvparts.Source", {"words": "list of 8 items"}),
        (2, "counter", "mvparts.Counter", {"ranking": "list of 3 items", "total": "8"}),
    ]
    assert not [line for line in proc.stderr.splitlines() if line.startswith(("[", "morvel"))], report(proc)


@pytest.mark.parametrize(
    ("plan", "changes", "args", "last_line", "in_json"),
    [
        (
            plan_of("source", "failing"),
            {},
            [],
            'morvel: running action 2 "failing" (mvparts.Failing) failed: RuntimeError: went wrong '
            "(--traceback shows where)",
            {
                "stage": "running",
                "name": "failing",
                "place": 2,
                "type": "RuntimeError",
                "message": "went wrong",
            },
        ),
        (
            plan_of("report"),
            {"source": {"__reference__": "mvparts.Broken"}},
            [],
            'morvel: composing component "report" (mvparts.Report) failed: ValueError: cannot build '
            "(--traceback shows where)",
            {
                "stage": "composing",
                "name": "report",
                "place": None,
                "type": "ValueError",
                "message": "cannot build",
            },
        ),
        (
            plan_of("source"),
            {"source": {"__reference__": "mvparts.Sauce"}},
            ["--no-check"],
            'morvel: composing component "source" (mvparts.Sauce) failed: IndexError: invalid map<K, T> '
            "key; \"mvparts.Sauce\" names no class: module mvparts registers no class 'Sauce' and defines "
            'none; did you mean "mvparts.Source"? (--traceback shows where)',
            {"stage": "composing", "name": "source", "type": "IndexError"},
        ),
    ],
    ids=["action", "constructor", "class, unchecked"],
)
def test_a_failure_exits_1_naming_the_component(
    folder: pathlib.Path,
    plan: dict[str, Any],
    changes: dict[str, Any],
    args: list[str],
    last_line: str,
    in_json: dict[str, Any],
) -> None:
    path = app_file(folder, plan, **changes)
    proc = command("run", str(path), *args, cwd=folder)
    assert proc.returncode == 1, report(proc)
    assert proc.stderr.splitlines()[-1] == last_line, report(proc)
    assert "Traceback" not in proc.stderr, report(proc)

    traced = command("run", str(path), "--traceback", *args, cwd=folder)
    assert traced.returncode == 1, report(traced)
    assert "Traceback (most recent call last):" in traced.stderr, report(traced)
    assert traced.stderr.splitlines()[-1] == last_line.replace(" (--traceback shows where)", ""), report(
        traced
    )

    as_json = command("run", str(path), "--json", *args, cwd=folder)
    assert as_json.returncode == 1, report(as_json)
    document = json.loads(as_json.stdout)
    assert document["status"] == "failed"
    assert {k: document["failure"][k] for k in in_json} == in_json


def test_a_refused_run_lists_the_problems_and_exits_1(folder: pathlib.Path) -> None:
    path = app_file(folder, plan_of("source"), source={"__reference__": "mvparts.Source", "txet": "a"})
    proc = command("run", str(path), cwd=folder)
    assert proc.returncode == 1, report(proc)
    lines = proc.stderr.splitlines()
    assert lines[0].startswith(
        f"{path}:5:7: components.source.txet: error[unknown-keyword]: mvparts.Source(text, logger) "
    ), report(proc)
    assert lines[0].endswith("takes no keyword 'txet' (did you mean \"text\"?)"), report(proc)
    assert lines[1] == (
        f"{path}:3:5: components.source: error[missing-keyword]: "
        "mvparts.Source(text, logger) needs the keyword 'text' (add \"text\": ...)"
    ), report(proc)
    assert lines[-1] == "morvel: not run: 2 errors and 0 warnings found before anything was built", report(
        proc
    )


def test_quiet_reports_nothing_but_the_application_does(folder: pathlib.Path) -> None:
    path = app_file(folder, plan_of("source", "counter", "report"))
    proc = command("run", str(path), "--quiet", "--print", "report", cwd=folder)
    assert proc.returncode == 0, report(proc)
    assert proc.stdout == "the 3, and 2, cat 1\n", report(proc)
    assert proc.stderr == "", report(proc)


@pytest.mark.parametrize(
    ("actions", "args", "status", "message"),
    [
        (
            ["source"],
            ["--print", "reprot"],
            2,
            "morvel: error: --print reprot: no component 'reprot'; did you mean \"report\"?",
        ),
        (["source"], ["--print", "quiet"], 1, "morvel: --print quiet: the run did not compose it"),
        (["source"], ["--print", "source.missing"], 1, "morvel: --print source: its object has no 'missing'"),
    ],
    ids=["unknown component", "not composed", "no such attribute"],
)
def test_print_errors(
    folder: pathlib.Path, actions: list[str], args: list[str], status: int, message: str
) -> None:
    proc = command("run", str(app_file(folder, plan_of(*actions))), "-q", *args, cwd=folder)
    assert proc.returncode == status, report(proc)
    assert proc.stderr.splitlines()[-1] == message, report(proc)


def test_print_of_a_component_composed_on_demand(tmp_path: pathlib.Path) -> None:
    (tmp_path / "holding.py").write_text(
        "class Part:\n"
        "    def __init__(self, logger, **held):\n"
        "        self.held = held\n"
        "    def __call__(self):\n"
        "        return len(self.held)\n",
        encoding="utf-8",
    )
    components = {
        "inner": {"__reference__": "holding.Part"},
        "outer": {"__reference__": "holding.Part", "__compose__": ["inner"]},
    }
    path = write_app(tmp_path, components, plan_of("outer", "inner"))
    proc = command("run", str(path), "-q", "--print", "outer", "--print", "inner", cwd=tmp_path)
    assert proc.returncode == 1, report(proc)
    assert proc.stdout == "1\n", report(proc)
    assert proc.stderr.splitlines()[-1] == (
        "morvel: --print inner: composed only on demand, by another component's compose call, "
        "so the run holds no reference to its object"
    ), report(proc)


def test_the_live_line_on_a_terminal(folder: pathlib.Path) -> None:
    path = app_file(folder, plan_of("source", "counter"))
    status, shown = on_terminal(["run", str(path)], folder, seconds=60)
    assert status == 0, shown
    assert "\r\x1b[K[1/2] source   mvparts.Source   running..." in shown, shown
    assert (
        "\r\x1b[K[1/2] source   mvparts.Source  " in shown and "stored words = list of 8 items\r\n" in shown
    ), shown
    assert "morvel: ran 2 actions" in shown, shown


def test_the_console_script_and_the_version(tmp_path: pathlib.Path) -> None:
    proc = command("--version", cwd=tmp_path)
    assert proc.returncode == 0 and proc.stdout.strip() == f"morvel {morvel.__version__}", report(proc)
    script = shutil.which("morvel", path=str(pathlib.Path(sys.executable).parent))
    if script is None:
        pytest.skip("the morvel command is not installed beside this interpreter")
    installed = subprocess.run([script, "--version"], capture_output=True, text=True, timeout=60)
    assert installed.stdout.strip() == f"morvel {morvel.__version__}", installed.stderr
    assert morvel.__version__ == importlib.metadata.version("morvel")


def test_the_package_is_typed_and_installs_its_command() -> None:
    assert (pathlib.Path(morvel.__file__).parent / "py.typed").is_file()
    try:
        distribution = importlib.metadata.distribution("morvel")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("the project is not installed")
    scripts = {e.name: e.value for e in distribution.entry_points if e.group == "console_scripts"}
    assert scripts == {"morvel": "morvel.cli:main"}
    assert 'PyYAML>=6; extra == "yaml"' in (distribution.requires or [])


def test_paths_make_further_folders_importable(
    folder: pathlib.Path, tmp_path_factory: pytest.TempPathFactory
) -> None:
    elsewhere = tmp_path_factory.mktemp("app")
    path = app_file(elsewhere, plan_of("source"))
    assert command("run", str(path), "-q", cwd=elsewhere).returncode == 1
    proc = command("run", str(path), "-q", "--path", str(folder), cwd=elsewhere)
    assert proc.returncode == 0, report(proc)


def test_python_m_morvel_is_the_command(tmp_path: pathlib.Path) -> None:
    source = textwrap.dedent(
        """
        import runpy, sys
        sys.argv = ["morvel", "--version"]
        runpy.run_module("morvel", run_name="__main__")
        """
    )
    proc = subprocess.run(
        [sys.executable, "-c", source],
        cwd=tmp_path,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_DIR), str(RUNTIME_DIR)])),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0 and proc.stdout.strip() == f"morvel {morvel.__version__}", proc.stderr


class _Hostile:
    def __len__(self) -> int:
        raise RuntimeError("no length")

    def __repr__(self) -> str:
        raise RuntimeError("no repr")


class _HostileList(list):  # type: ignore[type-arg]
    def __len__(self) -> int:
        raise RuntimeError("no length")


@pytest.mark.parametrize(
    ("value", "account"),
    [
        (_Hostile(), "a _Hostile"),
        (_HostileList(), "a _HostileList"),
        (10**200, "100000000000000000...0000000000000000000"),
        ("x" * 10**6, "str of 1,000,000 characters"),
    ],
    ids=["len and repr raise", "a list whose len raises", "a long int", "a long str"],
)
def test_describing_a_stored_value_never_fails_and_stays_short(value: object, account: str) -> None:
    assert morvel.runner.describe(value) == account
    assert len(morvel.values.short(value)) <= 60


def test_a_value_shared_many_times_is_shown_without_expanding_it() -> None:
    value: list[object] = ["lol"] * 9
    for _ in range(40):  # as YAML aliases build it: 9**40 leaves, 40 levels
        value = [value] * 9
    assert len(morvel.values.short(value)) <= 60
    problem = morvel.check(morvel.Application({"a": value}, plan_of("a"))).problems[0]
    assert problem.code == "component-not-mapping" and len(problem.message) < 300


class Following(morvel.runner.Reporter):
    """Follows every action, so the run executes them one at a time."""

    def action_finished(self, result: morvel.runner.ActionResult, total: int) -> None:
        pass


@pytest.mark.parametrize(
    "names, disabled, failing",
    [
        (["source", "counter", "report"], [], None),
        (["source", "quiet", "counter", "report"], ["quiet"], None),
        (["source", "counter", "source", "report"], [], None),
        (["source", "failing", "report"], [], 2),
        (["quiet", "source", "failing"], ["quiet"], 3),
    ],
    ids=["usual", "a-disabled-action", "a-component-run-twice", "failing", "failing-after-a-disabled-one"],
)
@pytest.mark.parametrize("check_first", [True, False], ids=["checked", "unchecked"])
def test_records_of_a_plan_executed_at_once_are_those_of_one_action_at_a_time(
    parts: tuple[pathlib.Path, str],
    names: list[str],
    disabled: list[str],
    failing: int | None,
    check_first: bool,
) -> None:
    # Without a reporter that follows the actions, the plan is executed by one call and the records
    # are made, when read, from what each action's object held before: the same records (but the
    # time each took) as a run that executes action by action.
    def records(reporter: morvel.runner.Reporter | None) -> tuple[Any, ...]:
        plan = plan_of(*names)
        for action in plan["__action__"]:
            action["__enable__"] = action["__name__"] not in disabled
        try:
            result = morvel.run(application(parts, plan), check_first=check_first, reporter=reporter)
            failed = None
        except morvel.RunFailed as error:
            result, failed = error.result, (error.stage, error.place, error.name, str(error))
        actions = [(a.place, a.name, a.class_key, a.enabled, a.stored) for a in result.actions]
        composed = [(c.name, c.class_key) for c in result.composed]
        return actions, composed, failed, list(result.objects)

    at_once, one_by_one = records(None), records(Following())
    assert at_once == one_by_one
    assert (at_once[2] is None) == (failing is None)
    if failing is not None:
        assert at_once[2][1] == failing


CYCLES = """
import gc
import weakref


class Node:
    pass


class Cyclic:
    def __init__(self, logger):
        pass

    def __call__(self):
        node = Node()
        node.me = node
        alive = weakref.ref(node)
        del node
        gc.collect()
        return {"collected": alive() is None}


class Failing:
    def __init__(self, logger):
        pass

    def __call__(self):
        raise RuntimeError("went wrong")
"""


@pytest.mark.parametrize(
    "frozen_before, failing",
    [(False, False), (True, False), (False, True)],
    ids=["usual", "objects frozen by the program", "a failing action"],
)
def test_the_run_leaves_the_collector_as_it_found_it(
    tmp_path: pathlib.Path, frozen_before: bool, failing: bool
) -> None:
    # The run keeps what lived before it out of the collector's passes while it composes and
    # executes: the cycles its calls make are collected all the same, and the program's own
    # frozen objects stay frozen.
    name = f"mvcycles_{uuid.uuid4().hex[:10]}"
    (tmp_path / f"{name}.py").write_text(CYCLES, encoding="utf-8")
    components = {"c": {"__reference__": f"{name}.Cyclic"}, "f": {"__reference__": f"{name}.Failing"}}
    app = morvel.load(write_app(tmp_path, components, plan_of("c", *["f"] * failing)))
    sentinel: list[object] = []  # an object that lived before the run
    if frozen_before:
        gc.freeze()
    try:
        if failing:
            with pytest.raises(morvel.RunFailed):
                morvel.run(app)
        else:
            result = morvel.run(app)
            assert result.objects["c"].collected is True
        # Frozen (out of every generation) after the run only where the program froze it.
        assert any(o is sentinel for o in gc.get_objects()) is not frozen_before
        assert (gc.get_freeze_count() > 0) is frozen_before
        assert gc.isenabled()
    finally:
        gc.unfreeze()
        sys.modules.pop(name, None)
