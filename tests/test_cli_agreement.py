"""What `morvel.check` says about a configuration is what `_morvel.Core` does with it.

Hypothesis draws configurations and plans with every kind of mistake the checker knows (missing
and non-text references, class keys without a module, marked entries naming no component,
cycles, "__compose__" and "__mirror__" of the wrong kind, keys and values that are no text,
components that are no table, plans and actions of every shape) and compares the checker's
verdict with what composing and executing them with the module actually does:

* composing a name succeeds exactly when the check finds no error in the components that
  composing it reaches, and when it fails, the first such error is the one it failed with (a
  cycle with the very text of the Core's error, a missing component with its name, ...);
* executing a plan succeeds exactly when the check finds no error in the plan, and the first
  one is the one execute raised;
* with classes imported, the class call refuses its keywords exactly when the check reports
  keyword errors.
"""

from __future__ import annotations

import copy
import inspect
import os
import sys
import types
import uuid
from typing import Any

import _morvel
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from test_cli_support import app_of, drawn_table, morvel, plan_of, shaped

NAMES = ["a", "b", "c", "d"]


class Anything:
    """Takes any keyword; calling it stores nothing."""

    def __init__(self, **kwargs: object) -> None:
        self.kwargs = kwargs

    def __call__(self) -> None:
        return None


Anything.__module__ = "mvcheck"


def fresh_core() -> _morvel.Core:
    core = _morvel.Core()
    core.register_class("Any", Anything)  # "mvcheck.Any"; registered, so nothing is imported
    return core


KEYS = st.sampled_from([*NAMES, "x", "y", "__note__", "__x", "x__", "logger", 7, b"b", "\udc80"])
VALUES = st.sampled_from(["__compose__", "__compose__", 1, "v", b"__compose__", "\udc80"])
REFERENCES = st.sampled_from(["mvcheck.Any"] * 4 + ["Any", 5, b"mvcheck.Any", "\udc80.Any", None])
COMPOSE_LISTS = st.one_of(
    st.lists(st.sampled_from([*NAMES, "e", "__x__", 7, b"a", "\udc80"]), max_size=3),
    st.sampled_from(["ab", 5, [[1]], ("a",)]),
)
MIRRORS = st.one_of(
    st.dictionaries(
        st.sampled_from([*NAMES, "x", "zz", 3]), st.sampled_from(["top", "logger", 4, "\udc80"]), max_size=2
    ),
    st.sampled_from([5, "ab", [["x", "top"]], [["x"]]]),
)


@st.composite
def components(draw: st.DrawFn) -> Any:
    component = drawn_table(draw, st.tuples(KEYS, VALUES), REFERENCES)
    if draw(st.booleans()):
        component["__compose__"] = draw(COMPOSE_LISTS)
    if draw(st.integers(0, 3)) == 0:
        component["__mirror__"] = draw(MIRRORS)
    return shaped(component, draw(st.sampled_from(["table"] * 8 + ["pairs", "number", "text"])))


CONFIGS = st.dictionaries(st.sampled_from(NAMES), components(), min_size=1, max_size=4)


def matches(problem: morvel.Problem, error: Exception) -> bool:
    """Whether a problem reported first is the failure composing raised."""
    if isinstance(error, KeyError):
        missing = error.args[0]
        if missing == "__reference__":
            return problem.code == "missing-reference"
        return problem.code == "missing-component" and f'"{missing}"' in problem.message
    if isinstance(error, ValueError) and str(error).startswith("Circular composition: "):
        return problem.code == "cycle" and problem.message == str(error)
    if isinstance(error, ImportError):
        return problem.code == "reference-without-module" and str(error) in problem.message
    if isinstance(error, RuntimeError):  # the cast error of a name that is no text
        return problem.code in {"reference-not-text", "key-not-text", "value-not-text", "keyword-not-text"}
    if isinstance(error, (TypeError, ValueError)):  # dict() or list() refused something
        return problem.code in {
            "compose-not-list",
            "compose-element",
            "mirror-not-dict",
            "component-not-mapping",
        }
    return False


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(config=CONFIGS)
def test_check_finds_exactly_what_composing_fails_on(config: dict[str, Any]) -> None:
    for name in config:
        try:
            fresh_core().compose(name, copy.deepcopy(config))
            failure: Exception | None = None
        except Exception as error:
            failure = error
        found = morvel.check(app_of(copy.deepcopy(config), plan_of(name)))
        assert name in found.planned
        errors = [p for p in found.errors if p.component in found.planned]
        if failure is None:
            assert errors == [], f"compose({name!r}) succeeded, yet: {[str(p) for p in errors]}"
            # The order a run composes in: each component after those it receives.
            order = morvel.runner.composition_order(config, [name], set())
            assert list(found.order) == order
            core, fresh = fresh_core(), copy.deepcopy(config)
            for part in order:  # every one composed by its own call, none twice
                core.compose(part, fresh)
            assert core.object_count == len(order) == len(found.planned)
        else:
            assert errors, f"compose({name!r}) raised {failure!r}, and the check found nothing"
            assert matches(errors[0], failure), (
                f"compose({name!r}) raised {type(failure).__name__}: {failure}; "
                f"the check's first error: {errors[0]}"
            )


NAMES_IN_PLAN = st.sampled_from([*NAMES, "e", 3, b"a"])
FLAGS = st.sampled_from([True, True, False, 0, "false", None])
ACTIONS = st.one_of(
    st.fixed_dictionaries({"__name__": NAMES_IN_PLAN, "__enable__": FLAGS}),
    st.fixed_dictionaries({"__name__": NAMES_IN_PLAN, "__enable__": FLAGS}),
    st.fixed_dictionaries(
        {}, optional={"__name__": NAMES_IN_PLAN, "__enable__": FLAGS, "__nmae__": st.just("a")}
    ),
    st.sampled_from([5, [["__name__", "a"], ["__enable__", True]], "ab"]),
)
RULES_IN_PLAN = st.sampled_from(["linear", "linear", "default", "Linear", "linear ", 5])
ACTION_LISTS = st.one_of(st.lists(ACTIONS, max_size=4), st.sampled_from([5, "ab", ()]))
PLANS = st.one_of(
    st.fixed_dictionaries({"__rule__": RULES_IN_PLAN, "__action__": ACTION_LISTS}),
    st.fixed_dictionaries({}, optional={"__rule__": RULES_IN_PLAN, "__action__": ACTION_LISTS}),
)


@settings(max_examples=400, deadline=None)
@given(plan=PLANS, present=st.sets(st.sampled_from(NAMES), min_size=1))
def test_check_finds_exactly_what_executing_fails_on(plan: dict[str, Any], present: set[str]) -> None:
    config = {name: {"__reference__": "mvcheck.Any"} for name in sorted(present)}
    core = fresh_core()
    for name in config:
        core.compose(name, config)
    try:
        core.execute(copy.deepcopy(plan))
        failure: Exception | None = None
    except Exception as error:
        failure = error
    found = morvel.check(app_of(config, copy.deepcopy(plan)))
    errors = [p for p in found.errors if p.component is None]
    if failure is None:
        assert errors == [], f"execute succeeded, yet: {[str(p) for p in errors]}"
        return
    assert errors, f"execute raised {failure!r}, and the check found nothing"
    first = errors[0]
    if isinstance(failure, KeyError):
        expected = {
            "__rule__": "missing-rule",
            "__action__": "missing-actions",
            "__name__": "missing-name",
            "__enable__": "missing-enable",
        }[failure.args[0]]
        assert first.code == expected, (failure, str(first))
    elif isinstance(failure, ImportError) and "schedule rule" in str(failure):
        assert first.code == "bad-rule", (failure, str(first))
    elif isinstance(failure, ImportError):  # an enabled action names nothing composed
        assert first.code == "unknown-action" and str(failure).split('"')[1] in first.message
    elif isinstance(failure, RuntimeError):
        assert first.code == "name-not-text", (failure, str(first))
    else:
        assert first.code in {"actions-not-list", "action-not-mapping"}, (failure, str(first))


# -- keywords, with the classes imported -------------------------------------------------------------

PARAMETERS = st.lists(
    st.tuples(
        st.sampled_from(["a", "b", "top", "logger"]),
        st.sampled_from(["positional", "keyword", "keyword only"]),
        st.booleans(),
    ),
    max_size=4,
    unique_by=lambda p: p[0],
)


def make_class(parameters: list[tuple[str, str, bool]], takes_any: bool) -> type:
    """A class whose __init__ has these parameters: (name, kind, has a default)."""
    order = {"positional": 0, "keyword": 1, "keyword only": 2}
    made: list[inspect.Parameter] = [inspect.Parameter("self", inspect.Parameter.POSITIONAL_ONLY)]
    defaulted = False
    for name, kind, default in sorted(parameters, key=lambda p: order[p[1]]):
        positional = kind != "keyword only"
        defaulted = (defaulted or default) if positional else defaulted
        made.append(
            inspect.Parameter(
                name,
                {
                    "positional": inspect.Parameter.POSITIONAL_ONLY,
                    "keyword": inspect.Parameter.POSITIONAL_OR_KEYWORD,
                    "keyword only": inspect.Parameter.KEYWORD_ONLY,
                }[kind],
                default=1 if (default or (positional and defaulted)) else inspect.Parameter.empty,
            )
        )
    if takes_any:
        made.append(inspect.Parameter("extra", inspect.Parameter.VAR_KEYWORD))
    source = f"def __init__{inspect.Signature(made)}:\n    pass\n"
    namespace: dict[str, Any] = {}
    exec(source, namespace)
    return type("Made", (), {"__init__": namespace["__init__"], "__call__": lambda self: None})


@pytest.fixture
def module_name():
    name = f"mvsig_{uuid.uuid4().hex[:10]}"
    sys.modules[name] = types.ModuleType(name)
    yield name
    del sys.modules[name]


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    parameters=PARAMETERS,
    takes_any=st.booleans(),
    entries=st.lists(st.sampled_from(["a", "b", "top", "x", "logger"]), unique=True, max_size=3),
    mirror=st.dictionaries(st.sampled_from(["a", "x"]), st.sampled_from(["top", "b", "logger"]), max_size=1),
)
def test_check_finds_exactly_the_keywords_a_class_refuses(
    module_name: str,
    parameters: list[tuple[str, str, bool]],
    takes_any: bool,
    entries: list[str],
    mirror: dict[str, str],
) -> None:
    cls = make_class(parameters, takes_any)
    cls.__module__ = module_name
    setattr(sys.modules[module_name], "Made", cls)
    component: dict[str, Any] = {"__reference__": f"{module_name}.Made", **dict.fromkeys(entries, 1)}
    if mirror:
        component["__mirror__"] = mirror
    config = {"part": component}
    core = _morvel.Core()
    morvel.registry.register(core, f"{module_name}.Made", cls)  # as a run registers it
    try:
        core.compose("part", copy.deepcopy(config))
        refused = None
    except TypeError as error:
        refused = error
    found = morvel.check(app_of(config, plan_of("part")), imports=True)
    keyword_errors = [p for p in found.errors if p.code in {"unknown-keyword", "missing-keyword"}]
    assert [p for p in found.errors if p not in keyword_errors] == []
    if refused is None:
        assert keyword_errors == [], [str(p) for p in keyword_errors]
    else:
        assert keyword_errors, f"the class refused its keywords ({refused}); the check found nothing"


# -- reserved keys in "__compose__", composing the same configuration again ---------------------------

RESERVED_LISTS = st.lists(
    st.sampled_from([*NAMES, "__mirror__", "__reference__", "__compose__", "__note__", "x"]), max_size=3
)


@st.composite
def marking_reserved_keys(draw: st.DrawFn) -> Any:
    component: dict[Any, Any] = dict(
        draw(st.lists(st.tuples(st.sampled_from([*NAMES, "x"]), VALUES), max_size=2))
    )
    component["__reference__"] = "mvcheck.Any"
    component["__compose__"] = draw(RESERVED_LISTS)
    if draw(st.booleans()):
        component["__mirror__"] = {"x": "top"}
    return component


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(config=st.dictionaries(st.sampled_from(NAMES), marking_reserved_keys(), min_size=1, max_size=3))
def test_check_finds_what_this_or_a_later_compose_of_the_same_configuration_fails_on(
    config: dict[str, Any],
) -> None:
    for name in config:
        shared = copy.deepcopy(config)  # one configuration, composed twice by fresh Cores
        failures: list[Exception] = []
        for _ in range(2):
            try:
                fresh_core().compose(name, shared)
            except Exception as error:
                failures.append(error)
        found = morvel.check(app_of(copy.deepcopy(config), plan_of(name)))
        errors = [p for p in found.errors if p.component in found.planned]
        if not failures:
            assert errors == [], f"compose({name!r}) succeeded twice, yet: {[str(p) for p in errors]}"
            continue
        assert errors, f"compose({name!r}) raised {failures[0]!r}, and the check found nothing"
        first = first_failure(name, copy.deepcopy(config))
        if first is not None:  # the first compose failed: the first error is its failure
            assert matches(errors[0], first), (first, str(errors[0]))


def first_failure(name: str, config: dict[str, Any]) -> Exception | None:
    try:
        fresh_core().compose(name, config)
    except Exception as error:
        return error
    return None


@pytest.mark.parametrize(
    ("element", "failure"),
    [
        ("__mirror__", "dictionary update sequence element #0"),
        ("__reference__", 'Wrong reference "__compose__" without a module.'),
        ("__compose__", "'_'"),
    ],
    ids=["mirror", "reference", "compose"],
)
def test_a_reserved_key_in_compose_is_an_error_where_composing_fails(element: str, failure: str) -> None:
    config = {"a": {"__reference__": "mvcheck.Any", "x": 1, "__compose__": [element]}}
    shared = copy.deepcopy(config)
    failed = first_failure("a", shared) or first_failure("a", shared)  # now or composing again
    assert failed is not None and failure in str(failed)
    found = morvel.check(app_of(config, plan_of("a")))
    assert [(p.code, p.severity, p.where) for p in found.errors] == [
        ("compose-element", "error", "components.a.__compose__[0]")
    ]


# -- the unchecked run is compose calls --------------------------------------------------------------


morvel.component("Any")(Anything)  # "mvcheck.Any" for the Cores of runs, as fresh_core registers it


def present(core: _morvel.Core, name: str) -> bool:
    """Whether the object registry holds `name` (execute finds it; an Anything does nothing)."""
    try:
        core.execute({"__rule__": "linear", "__action__": [{"__name__": name, "__enable__": True}]})
    except ImportError:
        return False
    return True


def plain_calls(config: dict[str, Any], plan: dict[str, Any]) -> tuple[str, str, str | None] | None:
    """A run as compose calls on a new Core: each enabled action's component, in plan order,
    unless the object registry holds it; then the plan. The first failure: (stage, its kind
    and message, the action's component), None when all went well."""
    core = fresh_core()
    actions = plan.get("__action__")
    for raw in actions if isinstance(actions, list) else ():
        try:
            action = raw if isinstance(raw, dict) else dict(raw)
        except Exception:
            continue
        if not action.get("__enable__"):
            continue
        name = action.get("__name__")
        if isinstance(name, bytes):  # a name the Core takes as its bytes
            name = name.decode("utf-8", "replace")
        if not isinstance(name, str) or name not in config or present(core, name):
            continue
        try:
            core.compose(name, config)
        except Exception as error:
            return "composing", f"{type(error).__name__}: {error}", name
    try:
        core.execute(plan)
    except Exception as error:
        return "plan", f"{type(error).__name__}: {error}", None
    return None


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(config=CONFIGS, plan=PLANS)
def test_the_unchecked_run_fails_as_plain_compose_calls_do(
    config: dict[str, Any], plan: dict[str, Any]
) -> None:
    expected = plain_calls(copy.deepcopy(config), copy.deepcopy(plan))
    try:
        morvel.run(app_of(copy.deepcopy(config), copy.deepcopy(plan)), check_first=False)
        outcome = None
    except morvel.RunFailed as failed:
        stage = "composing" if failed.stage == "composing" else "plan"
        outcome = (
            stage,
            f"{type(failed.error).__name__}: {failed.error}",
            failed.name if stage == "composing" else None,
        )
    assert outcome == expected


# -- classes: one lookup for the check and the run ------------------------------------------------------

IN_A_FRESH_PROCESS = """
import json, sys
sys.path.insert(0, sys.argv[1])
import morvel

def check(components):
    app = morvel.Application(components, {"__rule__": "linear", "__action__": [
        {"__name__": n, "__enable__": True} for n in components]})
    return [p.code for p in morvel.check(app, imports=True).errors]

def run(components, check_first):
    app = morvel.Application(components, {"__rule__": "linear", "__action__": [
        {"__name__": n, "__enable__": True} for n in components]})
    try:
        morvel.run(app, check_first=check_first)
    except morvel.Refused as refused:
        return "refused: " + ",".join(p.code for p in refused.problems)
    except morvel.RunFailed as failed:
        return "failed: " + type(failed.error).__name__
    return "ran"

components = json.loads(sys.argv[2])
calls = {"check": lambda: check(components), "run": lambda: run(components, True),
         "unchecked": lambda: run(components, False)}
print(json.dumps([calls[name]() for name in sys.argv[3:]]))
"""

MODULES = {
    "mvbroken": "import morvel\n@morvel.component\nclass Thing:\n    def __init__(self, logger): pass\n"
    "    def __call__(self): pass\nraise RuntimeError('half imported')\n",
    "mvmisc": "import morvel\n@morvel.component('legacy.Thing')\nclass Thing:\n"
    "    def __init__(self, logger, **kw): pass\n    def __call__(self): pass\n"
    "class Other:\n    def __init__(self, logger): pass\n    def __call__(self): pass\n",
    "mvplain": "class Part:\n    def __init__(self, logger, n=0): self.n = n\n    def __call__(self): pass\n",
}


ALL_CALLS = ("check", "check", "run", "unchecked")


@pytest.mark.parametrize(
    ("components", "calls", "expected"),
    [
        (
            {"a": {"__reference__": "mvbroken.Thing"}},
            ALL_CALLS,
            [["unresolved-class"], ["unresolved-class"], "refused: unresolved-class", "failed: RuntimeError"],
        ),
        (
            {"a": {"__reference__": "mvbroken.Thing"}},
            ("unchecked", "check"),
            ["failed: RuntimeError", ["unresolved-class"]],
        ),
        # The Core imports "mvmisc.legacy" for this key, and the check says so; in a process that
        # has imported mvmisc since, the class it registered is found by both.
        ({"a": {"__reference__": "mvmisc.legacy.Thing"}}, ("check",), [["unresolved-class"]]),
        ({"a": {"__reference__": "mvmisc.legacy.Thing"}}, ("run",), ["refused: unresolved-class"]),
        ({"a": {"__reference__": "mvmisc.legacy.Thing"}}, ("unchecked",), ["failed: ModuleNotFoundError"]),
        (
            {"a": {"__reference__": "mvmisc.Other"}, "b": {"__reference__": "mvmisc.legacy.Thing"}},
            ALL_CALLS,
            [[], [], "ran", "ran"],
        ),
        (
            {"a": {"__reference__": "mvmisc.Other"}, "b": {"__reference__": "mvmisc.legacy.Thing"}},
            ("unchecked",),
            ["ran"],
        ),
        ({"a": {"__reference__": "mvplain.Part", "n": 1}}, ALL_CALLS, [[], [], "ran", "ran"]),
        ({"a": {"__reference__": "mvplain.Part", "n": 1}}, ("unchecked",), ["ran"]),
        (
            {"a": {"__reference__": "operator.itemgetter"}},
            ALL_CALLS,
            [[], [], "failed: TypeError", "failed: TypeError"],
        ),
    ],
    ids=[
        "registered, then the import failed",
        "registered, then the import failed, unchecked first",
        "dotted alias alone, check",
        "dotted alias alone, run",
        "dotted alias alone, unchecked run",
        "dotted alias after its module",
        "dotted alias after its module, unchecked run",
        "plain class",
        "plain class, unchecked run",
        "no signature",
    ],
)
def test_check_and_run_find_the_same_classes_in_a_fresh_process(
    tmp_path: Any, components: dict[str, Any], calls: tuple[str, ...], expected: list[Any]
) -> None:
    import json
    import subprocess

    from test_cli_support import PACKAGE_DIR, RUNTIME_DIR

    for module, source in MODULES.items():
        (tmp_path / f"{module}.py").write_text(source, encoding="utf-8")
    env = {"PYTHONPATH": f"{PACKAGE_DIR}:{RUNTIME_DIR}", "PATH": "/usr/bin:/bin"}
    # Under the sanitizers the child needs their runtime and settings as well.
    env.update(
        {
            k: v
            for k, v in os.environ.items()
            if k in ("LD_PRELOAD", "MORVEL_SANITIZED") or k.endswith("SAN_OPTIONS")
        }
    )
    proc = subprocess.run(
        [sys.executable, "-c", IN_A_FRESH_PROCESS, str(tmp_path), json.dumps(components), *calls],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
        check=False,
    )
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.splitlines()[-1]) == expected


def test_a_class_without_a_readable_signature_is_a_warning() -> None:
    config = {"a": {"__reference__": "operator.itemgetter"}, "b": {"__reference__": "builtins.int"}}
    found = morvel.check(app_of(config, plan_of("a")), imports=True)
    assert [(p.code, p.severity, p.where) for p in found.problems] == [
        ("signature-unknown", "warning", "components.a"),
        ("signature-unknown", "warning", "components.b"),
    ]
    with pytest.raises(morvel.RunFailed) as failed:
        morvel.run(app_of(config, plan_of("a")))
    assert isinstance(failed.value.error, TypeError) and "keyword" in str(failed.value.error)


def test_use_lends_the_runs_lookup_to_a_core_of_ones_own(
    tmp_path: Any, monkeypatch: pytest.MonkeyPatch
) -> None:
    name = f"mvuse_{uuid.uuid4().hex[:8]}"
    (tmp_path / f"{name}.py").write_text(MODULES["mvplain"], encoding="utf-8")
    monkeypatch.syspath_prepend(str(tmp_path))
    config = {"a": {"__reference__": f"{name}.Part", "n": 3}}
    with pytest.raises(IndexError):  # a Core alone: the module is imported, nothing registered
        _morvel.Core().compose("a", copy.deepcopy(config))
    del sys.modules[name]
    core = _morvel.Core()
    with morvel.use(core):
        assert core.compose("a", copy.deepcopy(config)).n == 3  # its plain class, as its import ends
    # The run and the check give the same answer for the same key.
    assert morvel.registry.find(f"{name}.Part") is core[f"{name}.Part"]
