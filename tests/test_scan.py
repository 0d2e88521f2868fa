"""`morvel._scan`, the native reading of an application, reads what the Python reading reads
and what `_morvel.Core` composes.

Hypothesis draws tables of components with odd keys and values (non-ASCII text, lone
surrogates, bytes, `str` subclasses, reserved keys, "__compose__" lists of every kind,
"__mirror__"), and plans of every shape; the model read natively must equal the model read by
the Python reading alone, component by component, and the compose calls it plans must be the
ones the Core makes. Then the pass is attacked: keys whose `__hash__` changes the table,
collections that run finalisers calling back into the reading, deep chains and cycles.
"""

from __future__ import annotations

import copy
import gc
import os
import subprocess
import sys
from typing import Any

import _morvel
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from test_cli_support import (  # the package, from the tree if need be
    PACKAGE_DIR,
    RUNTIME_DIR,
    drawn_table,
    inserted,
    morvel,
    shaped,
)

Model = morvel.model.Model
_scan = morvel.model._scan
Walk = morvel.checker._Walk

NAMES = ["a", "b", "c", "d", "é"]


class Sub(str):
    pass


def python_model(components: Any, plan: Any) -> Model:
    """A model read by the Python reading alone."""
    model = Model(components, plan)
    model._reading = None
    return model


def described(model: Model) -> list[tuple[Any, ...]]:
    return [
        (
            c.name,
            "its own" if c.config is model.configuration.get(c.name) else c.config,
            c.class_key,
            c.marked,
            c.plain,
            c.keywords,
        )
        for c in model.components()
    ]


def same_reading(components: Any, plan: Any) -> None:
    native, python = Model(components, plan), python_model(components, plan)
    assert described(native) == described(python)
    for name in [*components, "missing", Sub("a")]:
        if isinstance(name, str):
            found, expected = native.component(name), python.component(name)
            assert (found is None) == (expected is None)
            if found is not None and expected is not None:
                assert (found.class_key, found.marked, found.plain, found.keywords) == (
                    expected.class_key,
                    expected.marked,
                    expected.plain,
                    expected.keywords,
                )
    assert Model(components, plan).class_key_set() == python.class_key_set()
    assert native.class_keys() == python.class_keys()
    assert list(native.class_keys()) == list(python.class_keys())
    assert native.class_key_set() == set(python.class_keys().values())
    assert native.roots() == python.roots()
    actions = plan.get("__action__") if isinstance(plan, dict) else None
    if native.native is not None and isinstance(actions, list):
        usual = native.native.usual_actions(actions)
        expected = morvel.checker._usual_actions(actions, components)
        assert (usual, list(usual or ())) == (expected, list(expected or ()))
        # What the check's reading of usual actions tells the run is what the run reads itself.
        told = Model(components, plan)
        found = told.native.usual_plan(actions) if told.native is not None else None
        if found is not None:
            told.tell_roots(actions, list(found[0]), found[1])
            assert told.enabled() == native.enabled()
    assert native.call_lists() == python.call_lists()
    assert [(c.root, c.composed) for c in native.calls()] == [(c.root, c.composed) for c in python.calls()]


KEYS = st.sampled_from([*NAMES, "x", "y", "__note__", "__x", "x__", "logger", "ü", "\udc80", Sub("x")])
VALUES = st.sampled_from(
    ["__compose__", "__compose__", 1, "v", "ü", b"__compose__", "\udc80", Sub("__compose__"), None, [1]]
)
REFERENCES = st.sampled_from(["m.Any"] * 4 + ["Any", 5, b"m.Any", "é.Any", "\udc80.Any", Sub("m.Any"), None])
ELEMENTS = st.sampled_from([*NAMES, "e", "__x__", "logger", "x", 7, b"a", "\udc80", Sub("a")])
COMPOSE_LISTS = st.one_of(
    st.lists(ELEMENTS, max_size=3),
    st.sampled_from(["ab", 5, None, ("a",)]),
)


@st.composite
def components(draw: st.DrawFn) -> Any:
    component = drawn_table(draw, st.tuples(KEYS, VALUES), REFERENCES)
    if draw(st.booleans()):
        component = inserted(draw, component, "__compose__", draw(COMPOSE_LISTS))
    if draw(st.integers(0, 5)) == 0:
        component["__mirror__"] = draw(st.sampled_from([{"x": "top"}, {"a": "b"}, 5]))
    return shaped(component, draw(st.sampled_from(["table"] * 12 + ["pairs", "number", "subclass"])))


TABLE_NAMES = st.sampled_from(NAMES * 3 + ["\udc80", Sub("b"), 3])
CONFIGS = st.dictionaries(TABLE_NAMES, components(), max_size=5)
ACTIONS = st.one_of(
    st.fixed_dictionaries(
        {
            "__name__": st.sampled_from([*NAMES, "e", 3, Sub("a")]),
            "__enable__": st.sampled_from([True, False]),
        }
    ),
    st.fixed_dictionaries(
        {}, optional={"__name__": st.sampled_from(NAMES), "__enable__": st.sampled_from([True, 1, None])}
    ),
    st.sampled_from([5, "ab"]),
)
PLANS = st.one_of(
    st.fixed_dictionaries({"__rule__": st.just("linear"), "__action__": st.lists(ACTIONS, max_size=5)}),
    st.sampled_from([{}, {"__action__": 5}, {"__action__": ("a",)}]),
)


@settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(config=CONFIGS, plan=PLANS)
def test_native_reading_is_the_python_reading(config: dict[Any, Any], plan: dict[Any, Any]) -> None:
    same_reading(config, plan)


@pytest.mark.parametrize(
    "actions, usual",
    [
        ([{"__name__": "b", "__enable__": True}, {"__enable__": False, "__name__": "a"}], {"b": None}),
        ([{"__name__": "b", "__enable__": True}, {"__name__": "b", "__enable__": True}], {"b": None}),
        ([], None),
        ([{"__name__": "zz", "__enable__": True}], None),
        ([{"__name__": "b", "__enable__": 1}], None),
        ([{"__name__": Sub("b"), "__enable__": True}], None),
        ([{"__name__": "b", "__enable__": True, "x": 1}], None),
        ([{"__name__": "b", "x": True}], None),
        ([type("Action", (dict,), {})({"__name__": "b", "__enable__": True})], None),
        ([{"__name__": "é", "__enable__": True}], None),
    ],
    ids=[
        "usual",
        "twice",
        "none",
        "unknown",
        "number-flag",
        "str-subclass",
        "third-key",
        "no-flag",
        "subclass",
        "non-ascii",
    ],
)
def test_usual_actions(actions: list[Any], usual: dict[str, None] | None) -> None:
    components = {"a": {"__reference__": "m.A"}, "b": {"__reference__": "m.B"}, "é": {"__reference__": "m.E"}}
    reading = _scan.read(components)
    assert reading is not None
    assert reading.usual_actions(actions) == usual == morvel.checker._usual_actions(actions, components)
    plan = {"__rule__": "linear", "__action__": actions}
    told = reading.usual_plan(actions)
    assert told == (None if usual is None else (usual, sum(a["__enable__"] is True for a in actions)))
    if told is not None:
        assert (list(told[0]), told[1]) == reading.roots(plan)


@pytest.mark.parametrize(
    "keys",
    [[], ["m.A"] * 3, ["m.A", "m.B", None, 5, b"m.C", "m.B"], [f"m.K{i % 40}" for i in range(200)]],
    ids=["none", "one", "odd", "many"],
)
def test_the_distinct_class_keys(keys: list[Any]) -> None:
    # Equal keys that are other objects, as a JSON file's values are.
    components = {
        f"c{i}": {"__reference__": "".join(k) if isinstance(k, str) else k} for i, k in enumerate(keys)
    }
    model = Model(components, {})
    told = {k.decode() if isinstance(k, bytes) else None if k == 5 else k for k in keys}
    assert model.class_key_set() == told == set(model.class_keys().values())


@pytest.mark.parametrize(
    "component, plain, keywords",
    [
        ({"__reference__": "m.A", "x": 1}, True, ("x",)),
        ({"__reference__": "m.A", "x": 1, "__compose__": ["b", "x", "b"]}, True, ("x", "b")),
        ({"__compose__": ["b"], "__reference__": "m.A", "y": "__compose__"}, True, ("y", "b")),
        ({"x": 1}, False, None),
        ({"__reference__": "é.A", "x": 1}, False, None),
        ({"__reference__": "m.A", "é": 1}, False, None),
        ({"__reference__": "m.A", "x": "é"}, False, None),
        ({"__reference__": "m.A", "x": Sub("v")}, False, None),
        ({"__reference__": "m.A", "logger": 1}, False, None),
        ({"__reference__": "m.A", "__note__": 1}, False, None),
        ({"__reference__": "m.A", "__mirror__": {}}, False, None),
        ({"__reference__": "m.A", "__compose__": ["logger"]}, False, None),
        ({"__reference__": "m.A", "__compose__": ["__b__"]}, False, None),
        ({"__reference__": "m.A", "__compose__": None}, False, None),
        ({"__reference__": "m.A", "__compose__": ("b",)}, False, None),
        ({"__reference__": b"m.A", "x": 1}, False, None),
    ],
    ids=[
        "usual",
        "listed-once-each",
        "marker-value-and-list",
        "no-reference",
        "non-ascii-reference",
        "non-ascii-key",
        "non-ascii-value",
        "str-subclass-value",
        "logger-key",
        "reserved-key",
        "mirror",
        "logger-listed",
        "reserved-listed",
        "compose-none",
        "compose-tuple",
        "bytes-reference",
    ],
)
def test_plain_and_keywords(component: dict[str, Any], plain: bool, keywords: tuple[str, ...] | None) -> None:
    for model in (Model({"c": component}, {}), python_model({"c": component}, {})):
        found = model.component("c")
        assert found is not None
        assert (found.plain, found.keywords) == (plain, keywords)


def test_components_of_the_same_keys_share_their_keyword_tuple() -> None:
    import json

    text = json.dumps({f"c{i}": {"__reference__": "m.A", "x": 1, "y": 2} for i in range(3)})
    model = Model(json.loads(text), {})
    first, *others = model.components()
    assert first.keywords == ("x", "y")
    assert all(other.keywords is first.keywords for other in others)


# Composing what the model plans is what the Core does: the same calls, completed in the same order,
# and the last planned call is the one that fails, when one does.
GRAPH_NAMES = ["a", "b", "c", "d", "e"]


@st.composite
def graphs(draw: st.DrawFn) -> dict[str, Any]:
    config: dict[str, Any] = {}
    for name in draw(st.lists(st.sampled_from(GRAPH_NAMES), unique=True, min_size=1)):
        component: dict[str, Any] = {"__reference__": f"mvscan.{name}"}
        for target in draw(st.lists(st.sampled_from([*GRAPH_NAMES, "zz"]), max_size=2)):
            if draw(st.booleans()):
                component[target] = "__compose__"
            else:
                component.setdefault("__compose__", []).append(target)
        if draw(st.booleans()):
            component["v"] = 1
        config[name] = component
    return config


def recording_core(log: list[str]) -> _morvel.Core:
    core = _morvel.Core()
    for name in GRAPH_NAMES:

        def init(self: object, logger: object, __name: str = name, **kwargs: object) -> None:
            log.append(__name)

        core.register_class(name, type(name, (), {"__init__": init, "__module__": "mvscan"}))
    return core


@settings(max_examples=300, deadline=None)
@given(config=graphs(), roots=st.lists(st.sampled_from(GRAPH_NAMES), max_size=4))
def test_planned_calls_are_what_the_core_composes(config: dict[str, Any], roots: list[str]) -> None:
    plan = {"__rule__": "linear", "__action__": [{"__name__": r, "__enable__": True} for r in roots]}
    model = Model(config, plan)
    assert model._reading is not None
    log: list[str] = []
    core = recording_core(log)
    calls = model.call_lists()
    fresh = copy.deepcopy(config)
    for number, done in enumerate(calls):
        del log[:]
        try:
            core.compose(done[-1], fresh)
        except (KeyError, ValueError):
            assert number == len(calls) - 1, "a call the model planned as sound failed"
            return
        assert log == done
    # No call failed: every enabled root that is a component was composed.
    assert {name for done in calls for name in done} >= {r for r in roots if r in config}


# The pass against hostile input: nothing it cannot read without running Python code is read
# natively, and nothing crashes.


class Rehashing(str):
    """A key that changes the table it is in when it is hashed."""

    table: dict[Any, Any] = {}

    def __hash__(self) -> int:
        self.table.clear()
        return str.__hash__(self)

    def __eq__(self, other: object) -> bool:
        self.table.clear()
        return str.__eq__(self, other)


def test_a_key_of_another_type_leaves_the_table_to_python() -> None:
    config: dict[Any, Any] = {"a": {"__reference__": "m.A"}, Rehashing("b"): {"__reference__": "m.B"}}
    Rehashing.table = config
    assert _scan.read(config) is None
    model = Model(config, {})
    assert model._reading is None


@pytest.mark.parametrize(
    "component",
    [
        {Rehashing("x"): 1, "__reference__": "m.A"},
        {"x": Rehashing("__compose__"), "__reference__": "m.A"},
        {"__reference__": "m.A", "__compose__": [Rehashing("b")]},
        {"__reference__": Rehashing("m.A")},
        type("Table", (dict,), {"__iter__": lambda self: iter(())})({"__reference__": "m.A"}),
    ],
    ids=["key", "value", "listed", "reference", "dict-subclass"],
)
def test_a_component_of_other_types_is_handed_back(component: Any) -> None:
    reading = _scan.read({"c": component, "d": {"__reference__": "m.D"}})
    assert reading is not None
    assert reading.component("c") == ("c",)
    assert reading.returned() == ["c"]
    assert reading.class_keys() == {"d": "m.D"}


def test_a_chain_of_any_depth_and_a_long_cycle() -> None:
    depth = 100_000
    chain = {
        f"n{i}": {"__reference__": "m.A", "__compose__": [f"n{i - 1}"] if i else []} for i in range(depth)
    }
    plan = {"__action__": [{"__name__": f"n{depth - 1}", "__enable__": True}]}
    (call,) = Model(chain, plan).call_lists()
    assert call == [f"n{i}" for i in range(depth)]
    chain["n0"]["__compose__"] = [f"n{depth - 1}"]
    assert Model(chain, plan).call_lists() == [[f"n{depth - 1}"]]


def test_the_reading_outlives_what_it_read() -> None:
    config = {"a": {"__reference__": "m.A", "__compose__": ["b"]}, "b": {"__reference__": "m.B", "x": 1}}
    reading = _scan.read(config)
    assert reading is not None
    config.clear()
    del config
    gc.collect()
    assert reading.components() == [
        ("a", "m.A", [("b", "b")], True, ("b",)),
        ("b", "m.B", [], True, ("x",)),
    ]
    assert reading.calls(["a"]) == (["a"], ["b", "a"])


def test_finalisers_that_call_back_during_a_collection() -> None:
    # Every list and tuple the reading makes may start a collection; finalisers that run then
    # call the reading again, and change the lists it was handed.
    config = {
        f"c{i}": {"__reference__": "m.A", "__compose__": [f"c{i - 1}"] if i else []} for i in range(300)
    }
    reading = _scan.read(config)
    assert reading is not None
    roots = [f"c{i}" for i in range(300)]
    seen: list[object] = []

    class Calling:
        def __del__(self) -> None:
            seen.append(reading.components())
            seen.append(reading.calls(roots))
            roots.clear()

    thresholds = gc.get_threshold()
    gc.set_threshold(1)
    try:
        for _ in range(30):
            cycle: list[Any] = [Calling()]
            cycle.append(cycle)
            del cycle
            found = reading.calls([f"c{i}" for i in range(300)])
            assert found is not None and found[0][0] == "c0"
            reading.components()
    finally:
        gc.set_threshold(*thresholds)
    assert seen


@pytest.mark.parametrize(
    "call",
    [
        "r.component(5)",
        "r.component(None)",
        "r.component(Sub('a'))",
        "r.roots(5)",
        "r.roots({'__action__': [{'__name__': Sub('a'), '__enable__': True}]})",
        "r.calls(5)",
        "r.calls(['a', 5])",
        "r.calls([Sub('a')])",
        "r.calls(['\\udc80'])",
    ],
)
def test_calls_with_odd_arguments_are_answered(call: str) -> None:
    r = _scan.read({"a": {"__reference__": "m.A"}})
    eval(call, {"r": r, "Sub": Sub})


def test_the_reading_is_made_only_by_read() -> None:
    with pytest.raises(TypeError):
        _scan.Reading()
    assert _scan.read(5) is None
    assert _scan.read(type("Table", (dict,), {})()) is None


def test_the_module_survives_interpreter_exit_with_readings_alive() -> None:
    code = (
        "from morvel.model import _scan\n"
        "import sys\n"
        "config = {'a': {'__reference__': 'm.A', '__compose__': ['a']}}\n"
        "r = _scan.read(config)\n"
        "sys.r = r\n"
        "config['a']['self'] = r\n"
        "print(r.calls(['a']))\n"
    )
    path = os.pathsep.join(filter(None, [str(PACKAGE_DIR), str(RUNTIME_DIR), os.environ.get("PYTHONPATH")]))
    done = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=60,
        env=dict(os.environ, PYTHONPATH=path),
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "(['a'], ['a'])"


# -- the check's walk over plain components ------------------------------------------------------

WALK_MODULE = "scan_walk_classes"


WALK_SOURCE = """
import collections


class Open:
    def __init__(self, logger, **kwargs):
        pass

    def __call__(self):
        pass


class Needs:
    def __init__(self, logger, a, **kwargs):
        pass

    def __call__(self):
        pass


class Link:  # no action: composed into others only
    def __init__(self, logger, a, **kwargs):
        pass


class Closed:
    def __init__(self, logger, a=1, b=2):
        pass

    def __call__(self):
        pass


class Uncallable:
    def __init__(self, logger, a=1):
        pass


class NoLogger:
    def __init__(self, a=1):
        pass

    def __call__(self):
        pass


Unknown = collections.OrderedDict  # a class whose signature cannot be read
"""


@pytest.fixture(scope="module")
def walk_classes() -> Any:
    module = type(sys)(WALK_MODULE)
    exec(compile(WALK_SOURCE, WALK_MODULE, "exec"), module.__dict__)  # noqa: S102
    sys.modules[WALK_MODULE] = module
    yield module
    del sys.modules[WALK_MODULE]


WALK_NAMES = [*"abcdefghijkl"]
WALK_KEYS = st.sampled_from(
    [f"{WALK_MODULE}.{name}" for name in ("Open", "Needs", "Closed", "Uncallable", "NoLogger", "Unknown")] * 3
    + ["scan_walk_nowhere.Gone", "NoModule"]
)


@st.composite
def plain_components(draw: st.DrawFn, keys: list[str]) -> dict[str, Any]:
    component: dict[str, Any] = {"__reference__": draw(st.sampled_from(keys))}
    for key in draw(st.lists(st.sampled_from(["a", "b", "x", *WALK_NAMES[:3]]), max_size=3, unique=True)):
        component[key] = draw(st.sampled_from([1, 1, 1, "__compose__"]))
    if draw(st.booleans()):
        component["__compose__"] = draw(st.lists(st.sampled_from([*WALK_NAMES] * 3 + ["zz"]), max_size=3))
    odd = draw(st.integers(0, 9))
    if odd == 0:
        component["logger"] = 1  # of another kind: the walk in Python follows it
    elif odd == 1:
        component["__note__"] = 1
    return component


# A few class keys an application: most components are of a kind met before.
WALK_APPS = st.lists(WALK_KEYS, min_size=1, max_size=3).flatmap(
    lambda keys: st.tuples(
        st.dictionaries(st.sampled_from(WALK_NAMES), plain_components(keys), max_size=12),
        st.lists(st.tuples(st.sampled_from([*WALK_NAMES, "zz"]), st.booleans()), max_size=8),
    )
)


def checked(components: dict[str, Any], actions: list[tuple[str, bool]], imports: bool = True) -> Any:
    plan = {"__rule__": "linear", "__action__": [{"__name__": n, "__enable__": e} for n, e in actions]}
    report = morvel.check(morvel.Application(copy.deepcopy(components), plan), imports=imports)
    return [str(p) for p in report.problems], report.planned, report.order


@settings(max_examples=500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(app=WALK_APPS)
def test_the_check_walks_plain_components_natively_as_in_python(
    walk_classes: Any, app: tuple[dict[str, Any], list[tuple[str, bool]]]
) -> None:
    assert checked(*app) == python_walk(*app)


def test_many_components_of_one_kind_are_walked_natively(walk_classes: Any) -> None:
    # Two chains of 50,000: the first component of each kind is followed in Python, and the rest
    # (the whole second chain) natively, with no stack frame per component.
    depth = 50_000
    components: dict[str, Any] = {}
    for chain in ("p", "q"):
        for i in range(depth):
            components[f"{chain}{i}"] = {
                "__reference__": f"{WALK_MODULE}.Needs",
                "a": i,
                "__compose__": [f"{chain}{i - 1}"] if i else [],
            }
    components["q0"]["__compose__"] = ["p7"]
    plan = {
        "__rule__": "linear",
        "__action__": [{"__name__": f"{c}{depth - 1}", "__enable__": True} for c in "pq"],
    }
    report = morvel.check(morvel.Application(components, plan), imports=True)
    # Nothing but that every component received (callable, and not in the plan) never runs.
    unplanned = [f"{c}{i}" for c in "pq" for i in range(depth - 1)]
    assert [(p.code, p.component) for p in report.problems] == [("unplanned-action", n) for n in unplanned]
    assert report.order == (*[f"p{i}" for i in range(depth)], *[f"q{i}" for i in range(depth)])
    components["q0"]["__compose__"] = [f"q{depth - 1}"]  # a cycle, told by the walk in Python
    report = morvel.check(morvel.Application(components, plan), imports=True, ignore=["unplanned-action"])
    assert [p.code for p in report.problems] == ["cycle"]


CHAIN = 2_000


@pytest.mark.parametrize(
    "fault, found, most_steps",
    [
        (None, False, 2),  # only the top and the first below it, where each class is looked up
        ("unresolved", True, 1),  # a class key that names no class: told once, at the top
        # Halfway, a component of another kind, one that lacks a keyword its class needs, or one
        # whose marked entry names no component: the walk in Python goes down to it, and the
        # native one takes what is below it.
        ("odd", False, CHAIN // 2 + 2),
        ("lacking", True, CHAIN // 2 + 2),
        ("missing", True, CHAIN // 2 + 2),
        ("cycle", True, None),  # the bottom receives the top: the walk in Python goes all the way
    ],
    ids=str,
)
def test_a_chain_is_walked_natively_from_its_top(
    walk_classes: Any,
    monkeypatch: pytest.MonkeyPatch,
    fault: str | None,
    found: bool,
    most_steps: int | None,
) -> None:
    components: dict[str, Any] = {
        f"c{i}": {"__reference__": f"{WALK_MODULE}.Link", "a": i, "__compose__": [f"c{i - 1}"] if i else []}
        for i in range(CHAIN)
    }
    components[f"c{CHAIN - 1}"]["__reference__"] = f"{WALK_MODULE}.Needs"  # the top, which the plan runs
    middle = components[f"c{CHAIN // 2}"]
    if fault == "unresolved":
        for component in components.values():
            component["__reference__"] = "scan_walk_nowhere.Gone"
    elif fault == "odd":
        middle["__note__"] = 1
    elif fault == "lacking":
        del middle["a"]
    elif fault == "missing":
        middle["__compose__"] = ["nowhere"]
    elif fault == "cycle":
        components["c0"]["__compose__"] = [f"c{CHAIN - 1}"]
    actions = [(f"c{CHAIN - 1}", True)]
    followed: list[str] = []
    steps = Walk.steps
    monkeypatch.setattr(Walk, "steps", lambda self, name: followed.append(name) or steps(self, name))
    native = checked(components, actions)
    steps_with_imports = len(followed)
    followed.clear()
    without_imports = checked(components, actions, imports=False)  # no class looked up
    monkeypatch.undo()
    assert native == python_walk(components, actions)
    assert without_imports == python_walk(components, actions, imports=False)
    assert bool(native[0]) == found, native[0]
    if most_steps is not None:
        assert steps_with_imports <= most_steps, steps_with_imports
    if fault in (None, "unresolved", "lacking"):  # nothing a check without imports sees
        assert len(followed) <= 2, followed[:10]


def python_walk(components: dict[str, Any], actions: list[tuple[str, bool]], imports: bool = True) -> Any:
    saved = Model.native
    Model.native = property(lambda self: None)  # type: ignore[assignment, method-assign]
    try:
        return checked(components, actions, imports)
    finally:
        Model.native = saved  # type: ignore[method-assign]


def test_many_class_keys(walk_classes: Any) -> None:
    # More kinds than are told apart by their keys' bytes alone.
    keys = [f"{WALK_MODULE}.{name}" for name in ("Open", "Needs", "Closed")]
    keys += [f"scan_walk_nowhere_{i}.Gone" for i in range(40)]
    components = {f"c{i}": {"__reference__": keys[i % len(keys)], "a": i, "b": 2} for i in range(400)}
    actions = [(f"c{i}", i % 3 == 0) for i in range(0, 400, 2)]
    native = checked(components, actions)
    assert len(native[0]) == 40  # each unresolved class key, told once
    assert native == python_walk(components, actions)


def test_the_native_walk_of_a_reading() -> None:
    config = {
        "a": {"__reference__": "m.A", "x": 1},
        "b": {"__reference__": "m.A", "__compose__": ["a"]},
        "c": {"__reference__": "m.B", "__compose__": ["b"]},
        "d": {"__reference__": "m.A", "__compose__": ["zz"]},
    }
    reading = _scan.read(config)
    assert reading is not None
    done: set[str] = set()
    finished: list[str] = []
    # Nothing is known to find nothing yet: the walk stops at once.
    assert reading.visit(["c", "a"], 0, done, finished, {}) == 0
    reading.silence_class("m.A", False, ("x",))  # only those given "x"
    assert reading.visit(["c", "a", "b"], 1, done, finished, {}) == 2
    assert (done, finished) == ({"a"}, ["a"])
    reading.silence_class("m.A", False, ())
    reading.silence("m.B", ("b",), True)  # an equal tuple, but not the reading's own
    assert reading.visit(["c"], 0, done, finished, {"c": None}) == 0
    reading.silence("m.B", reading.component("c")[4], True)  # run by the plan only
    assert reading.visit(["c"], 0, done, finished, {}) == 0
    assert reading.visit(["c", "d"], 0, done, finished, {"c": None}) == 1  # "d" names no component
    assert (done, finished) == ({"a", "b", "c"}, ["a", "b", "c"])


class Calling:
    """A name that hashes as "a" does, and whose comparison calls the reading back."""

    reading: Any = None

    def __hash__(self) -> int:
        return hash("a")

    def __eq__(self, other: object) -> bool:
        assert self.reading.visit(["a"], 0, set(), [], {}) == 0
        with pytest.raises(RuntimeError):
            self.reading.silence_class("m.A", True, ())
        return False


@pytest.mark.parametrize(
    "call, answer",
    [
        ("r.visit(5, 0, set(), [], {})", 0),
        ("r.visit(['a'], 0, frozenset(), [], {})", 0),
        ("r.visit(['a'], 0, set(), (), {})", 0),
        ("r.visit(['a'], -3, set(), [], {})", -3),
        ("r.visit(['a'], 7, set(), [], {})", 7),
        ("r.visit([Sub('a'), 'a'], 0, set(), [], {})", 0),
        ("r.visit(['\\udc80', 'a'], 0, set(), [], {})", 0),
        ("r.visit(['a'], 0, {Calling()}, [], {})", 1),
        ("r.visit(['a'], 0, set(), [], {Calling(): 1})", 1),
    ],
)
def test_the_native_walk_with_odd_arguments(call: str, answer: int) -> None:
    r = _scan.read({"a": {"__reference__": "m.A"}})
    r.silence_class("m.A", True, ())
    r.silence_class("m.A", False, ())
    Calling.reading = r
    assert eval(call, {"r": r, "Sub": Sub, "Calling": Calling}) == answer


@pytest.mark.parametrize(
    "call",
    ["r.silence_class(5, True, ())", "r.silence_class('m.A', True, (5,))", "r.silence('m.A', ['x'], True)"],
)
def test_what_finds_nothing_is_told_in_texts(call: str) -> None:
    r = _scan.read({"a": {"__reference__": "m.A"}})
    with pytest.raises(TypeError):
        eval(call, {"r": r})
