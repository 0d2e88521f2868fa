"""Running action plans: rules, action lists, results stored on the called objects, failures,
and components that call back into the Core while a plan runs."""

import collections
import itertools
import sys
import types
import weakref

import pytest

APP = "exec_app"
RULE_ERROR = "Please select a schedule rule in linear (or default)."
CAST = (
    "Unable to cast Python instance of type {} to C++ type '?' "
    "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"
)


def act(name, enable=True):
    return {"__name__": name, "__enable__": enable}


def plan(*actions, rule="linear"):
    return {"__rule__": rule, "__action__": list(actions)}


class Boom(Exception):
    pass


class Text:
    """A non-str rule or value whose str() is `text`."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class Raising:
    """Every conversion of it (str(), truth test) raises Boom."""

    def __str__(self):
        raise Boom("no text")

    def __bool__(self):
        raise Boom("no truth")


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


class Stage:
    """A Core whose components record their calls in `calls`, in call order."""

    def __init__(self, core):
        self.core = core
        self.calls = []
        self.config = {}

    def add(self, name, cls, compose=True):
        """Registers `cls` under the key exec_app.<name>; composes the component `name` from it."""
        cls.__module__ = APP
        self.core.register_class(name, cls)
        self.config[name] = {"__reference__": f"{APP}.{name}"}
        if compose:
            return self.core.compose(name, self.config)
        return None

    def step(self, name, returns=None, does=None, bases=(), compose=True, **members):
        """A component `name` whose call is recorded, then returns `returns` (or `does(obj)`)."""
        calls = self.calls

        def __init__(obj, logger):
            pass

        def __call__(obj):
            calls.append(name)
            return returns if does is None else does(obj)

        namespace = {"__init__": __init__, "__call__": __call__, **members}
        return self.add(name, type(f"Step_{name}", bases, namespace), compose)


@pytest.fixture
def stage(core, monkeypatch):
    monkeypatch.setitem(sys.modules, APP, types.ModuleType(APP))
    return Stage(core)


# Classes with fixed names (the not-callable message shows them).


class Inert:
    __module__ = APP

    def __init__(self, logger):
        pass


class Middle(Inert):
    __module__ = APP


class Deep(Middle):
    __module__ = APP


class SelfCalled(Inert):
    """Callable only through an instance attribute, which callable() does not count."""

    __module__ = APP

    def __init__(self, logger):
        self.__call__ = lambda: "never"


class InstanceBase:
    pass


def instance_dict(obj):
    """The object's real instance dictionary, past any `__dict__` override of its class."""
    return InstanceBase.__dict__["__dict__"].__get__(obj)


class Picky(dict):
    """An instance mapping that refuses the key "bad"."""

    def __setitem__(self, key, value):
        if key == "bad":
            raise LookupError("bad refused")
        super().__setitem__(key, value)


# ---------------------------------------------------------------------------------------------
# Failures: what is raised and how far the run got.

CALLED_A = ["A"]


def actions_then_boom():
    yield act("A")
    raise Boom("no more actions")


PLAN_FAILURES = [
    pytest.param(
        lambda s: {"__action__": [act("A"), act("C")]},
        KeyError,
        "'__rule__'",
        id="rule-missing",
    ),
    pytest.param(
        lambda s: {},
        KeyError,
        "'__rule__'",
        id="rule-and-actions-missing",
    ),
    pytest.param(
        lambda s: {"__rule__": Raising(), "__action__": [act("A")]},
        Boom,
        "no text",
        id="rule-str-raises",
    ),
    pytest.param(
        lambda s: {"__rule__": Raising()},
        Boom,
        "no text",
        id="rule-str-raises-before-missing-actions",
    ),
    pytest.param(
        lambda s: {"__rule__": Text(5), "__action__": [act("A")]},
        TypeError,
        "__str__ returned non-string (type int)",
        id="rule-str-not-text",
    ),
    pytest.param(
        lambda s: plan(act("A"), rule="li\ud800near"),
        RuntimeError,
        CAST.format("<class 'str'>"),
        id="rule-lone-surrogate",
    ),
    pytest.param(
        lambda s: {"__rule__": "\ud800"},
        RuntimeError,
        CAST.format("<class 'str'>"),
        id="rule-lone-surrogate-before-missing-actions",
    ),
    pytest.param(
        lambda s: plan(act("A"), rule=Text("\udcff")),
        RuntimeError,
        CAST.format("<class 'str'>"),
        id="rule-str-gives-lone-surrogate",
    ),
    pytest.param(
        lambda s: {"__rule__": "linear"},
        KeyError,
        "'__action__'",
        id="actions-missing",
    ),
    pytest.param(
        lambda s: {"__rule__": "Linear"},
        KeyError,
        "'__action__'",
        id="wrong-rule-and-actions-missing",
    ),
    pytest.param(
        lambda s: {"__rule__": "linear", "__action__": 5},
        TypeError,
        "'int' object is not iterable",
        id="actions-not-iterable",
    ),
    pytest.param(
        lambda s: {"__rule__": "nope", "__action__": None},
        TypeError,
        "'NoneType' object is not iterable",
        id="wrong-rule-and-actions-not-iterable",
    ),
    pytest.param(
        lambda s: {"__rule__": "nope", "__action__": actions_then_boom()},
        Boom,
        "no more actions",
        id="wrong-rule-and-actions-iteration-raises",
    ),
    pytest.param(
        lambda s: plan(act("A"), act("C"), rule="Linear"),
        ImportError,
        RULE_ERROR,
        id="wrong-rule",
    ),
]


@pytest.mark.parametrize("make, error, message", PLAN_FAILURES)
def test_plan_failures_run_nothing(stage, make, error, message):
    a, c = stage.step("A", "done A"), stage.step("C", "done C")
    with pytest.raises(error) as raised:
        stage.core.execute(make(stage))
    assert type(raised.value) is error
    assert str(raised.value) == message
    assert stage.calls == []
    assert vars(a) == vars(c) == {}


def test_plan_that_is_not_a_dict_is_refused_before_reading(stage):
    stage.step("A")
    read = []

    class Plan(collections.UserDict):
        def __getitem__(self, key):
            read.append(key)
            return super().__getitem__(key)

    for refused in ([("__rule__", "linear"), ("__action__", [act("A")])], Plan(plan(act("A")))):
        with pytest.raises(TypeError) as raised:
            stage.core.execute(refused)
        assert str(raised.value).startswith("execute(): incompatible function arguments.")
    assert read == [] and stage.calls == []


def test_actions_are_listed_before_the_rule_is_tested(stage):
    stage.step("A")
    consumed = []

    def actions():
        consumed.append("started")
        yield act("A")
        consumed.append("finished")

    with pytest.raises(ImportError, match=r"^Please select a schedule rule in linear \(or default\)\.$"):
        stage.core.execute({"__rule__": "Linear", "__action__": actions()})
    assert consumed == ["started", "finished"]
    assert stage.calls == []


def slotted(s):
    s.step("X", "x", __slots__=())


def refusing_dict(s):
    s.step("X", "x", __dict__=property(lambda obj: types.MappingProxyType({})))


ACTION_FAILURES = [
    # (set-up of X, action X, error, message, calls)
    pytest.param(None, 5, TypeError, "'int' object is not iterable", CALLED_A, id="action-refused-by-dict"),
    pytest.param(
        None,
        ["ab", "c"],
        ValueError,
        "dictionary update sequence element #1 has length 1; 2 is required",
        CALLED_A,
        id="action-pairs-malformed",
    ),
    pytest.param(None, {}, KeyError, "'__name__'", CALLED_A, id="empty-action"),
    pytest.param(None, {"__enable__": True}, KeyError, "'__name__'", CALLED_A, id="name-missing"),
    pytest.param(None, {"__enable__": False}, KeyError, "'__name__'", CALLED_A, id="disabled-name-missing"),
    pytest.param(None, act(7), RuntimeError, CAST.format("<class 'int'>"), CALLED_A, id="name-int"),
    pytest.param(
        None, act(7, False), RuntimeError, CAST.format("<class 'int'>"), CALLED_A, id="disabled-name-int"
    ),
    pytest.param(
        None,
        {"__name__": 7},
        RuntimeError,
        CAST.format("<class 'int'>"),
        CALLED_A,
        id="name-int-before-missing-enable",
    ),
    pytest.param(
        None,
        act(Text("X")),
        RuntimeError,
        CAST.format(f"<class '{__name__}.Text'>"),
        CALLED_A,
        id="name-not-converted-by-str",
    ),
    pytest.param(
        None,
        act(bytearray(b"X")),
        RuntimeError,
        CAST.format("<class 'bytearray'>"),
        CALLED_A,
        id="name-bytearray",
    ),
    pytest.param(
        None, act("X\ud800"), RuntimeError, CAST.format("<class 'str'>"), CALLED_A, id="name-lone-surrogate"
    ),
    pytest.param(None, {"__name__": "X"}, KeyError, "'__enable__'", CALLED_A, id="enable-missing"),
    pytest.param(None, act("X", Raising()), Boom, "no truth", CALLED_A, id="enable-truth-raises"),
    pytest.param(
        None, act("ghost", Raising()), Boom, "no truth", CALLED_A, id="enable-truth-raises-before-lookup"
    ),
    pytest.param(
        None,
        act("X", Truth(1)),
        TypeError,
        "__bool__ should return bool, returned int",
        CALLED_A,
        id="enable-bool-not-bool",
    ),
    pytest.param(
        None, act("X"), ImportError, 'Please compose "X" before execute it.', CALLED_A, id="not-composed"
    ),
    pytest.param(
        lambda s: s.add("X", Inert),
        act("X"),
        ValueError,
        f"Composed \"X\" is not a executable, mro: <class '{APP}.Inert'> <class 'object'> ",
        CALLED_A,
        id="not-callable",
    ),
    pytest.param(
        lambda s: s.step("X", does=lambda obj: (_ for _ in ()).throw(Boom("inside X"))),
        act("X"),
        Boom,
        "inside X",
        ["A", "X"],
        id="call-raises",
    ),
    pytest.param(
        slotted,
        act("X"),
        AttributeError,
        "'Step_X' object has no attribute '__dict__'",
        ["A", "X"],
        id="no-instance-dict",
    ),
    pytest.param(
        refusing_dict,
        act("X"),
        TypeError,
        "'mappingproxy' object does not support item assignment",
        ["A", "X"],
        id="instance-dict-refuses-item",
    ),
]


@pytest.mark.parametrize("setup, action, error, message, calls", ACTION_FAILURES)
def test_action_failures_keep_earlier_actions(stage, setup, action, error, message, calls):
    a, c = stage.step("A", "done A"), stage.step("C", "done C")
    x = setup(stage) if setup else None
    with pytest.raises(error) as raised:
        stage.core.execute(plan(act("A"), action, act("C")))
    assert type(raised.value) is error
    assert str(raised.value) == message
    assert stage.calls == calls
    assert vars(a) == {"__return__": "done A"}
    assert vars(c) == {}
    if x is not None and hasattr(x, "__dict__") and isinstance(vars(x), dict):
        assert vars(x) == {}, "nothing is stored for the failing action"


def test_uncomposed_name_in_the_middle(stage):
    a, c = stage.step("A", {"a": 1}), stage.step("C", "c")
    with pytest.raises(ImportError) as raised:
        stage.core.execute(plan(act("A"), act("B"), act("C")))
    assert str(raised.value) == 'Please compose "B" before execute it.'
    assert stage.calls == ["A"]
    assert vars(a) == {"a": 1} and vars(c) == {}


@pytest.mark.parametrize(
    "name, shown",
    [
        pytest.param("a", "a", id="other-case"),
        pytest.param("A ", "A ", id="trailing-blank"),
        pytest.param("", "", id="empty"),
        pytest.param(b"\xc3\xa9t\xc3\xa9", "été", id="bytes-utf8"),
    ],
)
def test_uncomposed_message_names_the_action(stage, name, shown):
    stage.step("A")
    with pytest.raises(ImportError) as raised:
        stage.core.execute(plan(act(name)))
    assert str(raised.value) == f'Please compose "{shown}" before execute it.'
    assert stage.calls == []


def test_exception_from_the_call_is_the_very_one_raised(stage):
    boom = Boom("from the component")

    def fail(obj):
        raise boom

    stage.step("A", does=fail)
    with pytest.raises(Boom) as raised:
        stage.core.execute(plan(act("A")))
    assert raised.value is boom
    assert any(entry.name == "fail" for entry in raised.traceback)


def test_failing_item_assignment_keeps_items_stored_before_it(stage):
    storage = Picky()
    x = stage.step(
        "X", {"a": 1, "bad": 2, "c": 3}, bases=(InstanceBase,), __dict__=property(lambda obj: storage)
    )
    stage.step("C")
    with pytest.raises(LookupError, match="^bad refused$"):
        stage.core.execute(plan(act("X"), act("C")))
    assert storage == {"a": 1}
    assert stage.calls == ["X"]
    assert instance_dict(x) == {}


# ---------------------------------------------------------------------------------------------
# Rules.


class OwnText(str):
    """A str subclass whose str() says something else than its own text."""

    def __str__(self):
        return "linear" if self == "Linear" else "nope"


class RaisingStr(str):
    def __str__(self):
        raise Boom("str() must not be used")


class EqualsAll(str):
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


@pytest.mark.parametrize(
    "rule",
    [
        pytest.param("linear", id="linear"),
        pytest.param("default", id="default"),
        pytest.param(b"linear".decode(), id="linear-built"),
        pytest.param(Text("linear"), id="object-str-linear"),
        pytest.param(Text("default"), id="object-str-default"),
        pytest.param(OwnText("linear"), id="str-subclass-own-text"),
        pytest.param(RaisingStr("default"), id="str-subclass-str-raises"),
    ],
)
def test_accepted_rules_run_the_plan(stage, rule):
    a, b = stage.step("A", 1), stage.step("B", 2)
    assert stage.core.execute(plan(act("A"), act("B"), rule=rule)) is None
    assert stage.calls == ["A", "B"]
    assert vars(a) == {"__return__": 1} and vars(b) == {"__return__": 2}


@pytest.mark.parametrize(
    "rule",
    [
        pytest.param("Linear", id="capital"),
        pytest.param("LINEAR", id="upper"),
        pytest.param("linear ", id="trailing-blank"),
        pytest.param(" linear", id="leading-blank"),
        pytest.param("linear\n", id="trailing-newline"),
        pytest.param("linear\0", id="trailing-nul"),
        pytest.param("", id="empty"),
        pytest.param("linea", id="prefix"),
        pytest.param("defaults", id="longer"),
        pytest.param("Default", id="capital-default"),
        pytest.param(Text("Linear"), id="object-str-capital"),
        pytest.param(OwnText("Linear"), id="str-subclass-str-says-linear"),
        pytest.param(EqualsAll("other"), id="str-subclass-equal-to-all"),
        pytest.param(b"linear", id="bytes-str-is-b-quoted"),
        pytest.param(None, id="none"),
    ],
)
def test_refused_rules_run_nothing(stage, rule):
    a = stage.step("A", 1)
    with pytest.raises(ImportError) as raised:
        stage.core.execute(plan(act("A"), rule=rule))
    assert type(raised.value) is ImportError
    assert str(raised.value) == RULE_ERROR
    assert stage.calls == [] and vars(a) == {}


def test_default_rule_with_no_actions_calls_nothing(stage):
    stage.step("A")
    assert stage.core.execute({"__rule__": "default", "__action__": []}) is None
    assert stage.calls == []


def test_plan_and_actions_are_read_by_item_access(stage):
    stage.step("A", "a")
    stage.step("B", "b")
    read = []

    class Plan(dict):
        def __getitem__(self, key):
            read.append(key)
            return {"__rule__": "linear", "__action__": [Renaming(act("A"))]}[key]

    class Renaming(dict):
        def __getitem__(self, key):
            return "B" if key == "__name__" else super().__getitem__(key)

    stage.core.execute(Plan({"__rule__": "nope"}))
    assert read == ["__rule__", "__action__"]
    assert stage.calls == ["B"]


def test_action_with_missing_hook_for_enable(stage):
    class Defaults(dict):
        def __missing__(self, key):
            return True

    stage.step("A")
    stage.core.execute(plan(Defaults({"__name__": "A"})))
    assert stage.calls == ["A"]


# ---------------------------------------------------------------------------------------------
# Action lists and actions.


class ListWithOwnViews(list):
    """A list subclass whose Python-level views lie: the run uses the list's own storage."""

    def __iter__(self):
        raise Boom("iterated")

    def __len__(self):
        return 0

    def __getitem__(self, index):
        raise Boom("indexed")


@pytest.mark.parametrize(
    "wrap",
    [
        pytest.param(list, id="list"),
        pytest.param(tuple, id="tuple"),
        pytest.param(lambda actions: (action for action in actions), id="generator"),
        pytest.param(iter, id="iterator"),
        pytest.param(collections.deque, id="deque"),
        pytest.param(ListWithOwnViews, id="list-subclass-own-storage"),
    ],
)
def test_action_lists(stage, wrap):
    a, b = stage.step("A", "a"), stage.step("B", "b")
    stage.core.execute({"__rule__": "linear", "__action__": wrap([act("B"), act("A"), act("B")])})
    assert stage.calls == ["B", "A", "B"]
    assert vars(a) == {"__return__": "a"} and vars(b) == {"__return__": "b"}


class MappingLike:
    def __init__(self, items):
        self.items = dict(items)

    def keys(self):
        return self.items.keys()

    def __getitem__(self, key):
        return self.items[key]


@pytest.mark.parametrize(
    "action",
    [
        pytest.param([("__name__", "A"), ("__enable__", True)], id="list-of-pairs"),
        pytest.param((("__enable__", 1), ("__name__", "A")), id="tuple-of-pairs"),
        pytest.param([["__name__", "A"], ["__enable__", "y"]], id="lists-as-pairs"),
        pytest.param(iter([("__name__", "A"), ("__enable__", True)]), id="iterator-of-pairs"),
        pytest.param(MappingLike(act("A")), id="mapping-like"),
        pytest.param(collections.OrderedDict(act("A")), id="dict-subclass"),
        pytest.param({**act("A"), "other": "ignored", 3: 4}, id="other-keys-ignored"),
        pytest.param([("__name__", "B"), ("__name__", "A"), ("__enable__", True)], id="later-pair-wins"),
    ],
)
def test_action_forms(stage, action):
    a = stage.step("A", "a")
    stage.step("B", "b")
    stage.core.execute(plan(action))
    assert stage.calls == ["A"]
    assert vars(a) == {"__return__": "a"}


@pytest.mark.parametrize(
    "enable",
    [0, 0.0, "", [], None, False, {}, (), Truth(False), collections.deque()],
    ids=[
        "zero",
        "zero-float",
        "empty-str",
        "empty-list",
        "none",
        "false",
        "empty-dict",
        "empty-tuple",
        "bool-false",
        "empty-deque",
    ],
)
def test_disabled_actions_are_skipped(stage, enable):
    a = stage.step("A", "a")
    stage.step("B", "b")
    stage.core.execute(plan(act("A", enable), act("B")))
    assert stage.calls == ["B"]
    assert vars(a) == {}


@pytest.mark.parametrize(
    "enable",
    [1, "no", "False", [0], True, -1, 0.5, "0", object(), Truth(True), b"\0"],
    ids=[
        "one",
        "str-no",
        "str-False",
        "list-with-zero",
        "true",
        "minus-one",
        "half",
        "str-zero",
        "object",
        "bool-true",
        "nul-bytes",
    ],
)
def test_enabled_actions_run(stage, enable):
    a = stage.step("A", "a")
    stage.core.execute(plan(act("A", enable)))
    assert stage.calls == ["A"]
    assert vars(a) == {"__return__": "a"}


def test_disabled_action_with_an_uncomposed_name_is_skipped(stage):
    stage.step("A")
    stage.step("C")
    stage.core.execute(plan(act("A"), act("ghost", False), act(b"\xff\xfe", 0), act("C")))
    assert stage.calls == ["A", "C"]


class Name(str):
    pass


class Raw(bytes):
    pass


@pytest.mark.parametrize(
    "composed, given",
    [
        pytest.param("A", b"A", id="bytes"),
        pytest.param("été", "été".encode(), id="bytes-utf8"),
        pytest.param("A", Raw(b"A"), id="bytes-subclass"),
        pytest.param("A", Name("A"), id="str-subclass"),
        pytest.param("名前", "名前", id="str-non-ascii"),
        pytest.param("a.b", "a.b", id="dotted"),
    ],
)
def test_names_match_by_their_bytes(stage, composed, given):
    obj = stage.step(composed, "ran")
    stage.core.execute(plan(act(given)))
    assert stage.calls == [composed]
    assert vars(obj) == {"__return__": "ran"}


# ---------------------------------------------------------------------------------------------
# Results stored on the called object.


def sequence(*values):
    """A component behaviour returning the given values in turn."""
    values = iter(values)
    return lambda obj: next(values)


def test_none_stores_nothing_and_keeps_an_earlier_return(stage):
    a = stage.step("A", does=sequence("first", None, {"k": "v"}, None))
    stage.core.execute(plan(act("A")))
    assert vars(a) == {"__return__": "first"}
    stage.core.execute(plan(act("A"), act("A"), act("A")))
    assert stage.calls == ["A"] * 4
    assert vars(a) == {"__return__": "first", "k": "v"}


def counting_class(stage, name, returns):
    """A component whose class counts every fetch of "__dict__" (and hands out the real one)."""
    fetched = []

    def fetch(obj):
        fetched.append(name)
        return instance_dict(obj)

    obj = stage.step(name, returns, bases=(InstanceBase,), __dict__=property(fetch))
    fetched.clear()
    return obj, fetched


@pytest.mark.parametrize(
    "returns, fetches, stored",
    [
        pytest.param({}, 0, {}, id="empty-dict"),
        pytest.param(None, 0, {}, id="none"),
        pytest.param({"a": 1}, 1, {"a": 1}, id="one-item"),
        pytest.param({"a": 1, "b": 2, "c": 3}, 3, {"a": 1, "b": 2, "c": 3}, id="fetched-per-item"),
        pytest.param([1], 1, {"__return__": [1]}, id="other-value"),
        pytest.param(collections.OrderedDict(), 0, {}, id="empty-dict-subclass"),
    ],
)
def test_instance_dict_is_fetched_once_per_stored_item(stage, returns, fetches, stored):
    obj, fetched = counting_class(stage, "A", returns)
    stage.core.execute(plan(act("A")))
    assert stage.calls == ["A"]
    assert len(fetched) == fetches
    assert instance_dict(obj) == stored


def test_empty_dict_result_never_touches_the_instance_dict(stage):
    def missing(obj):
        raise Boom("__dict__ fetched")

    stage.step("A", {}, __dict__=property(missing))
    stage.step("B", None, __slots__=())
    stage.core.execute(plan(act("A"), act("B"), act("A")))
    assert stage.calls == ["A", "B", "A"]


def test_dict_items_go_straight_into_the_instance_dict(stage):
    hooks = []

    class Hooked(InstanceBase):
        count = property(lambda obj: "property", lambda obj, value: hooks.append(("setter", value)))

        def __setattr__(self, key, value):
            hooks.append(("setattr", key, value))

    a = stage.step("A", {"count": 5, "other": 6, 1: "int key", ("t",): "tuple key"}, bases=(Hooked,))
    stage.core.execute(plan(act("A")))
    assert hooks == []
    assert instance_dict(a) == {"count": 5, "other": 6, 1: "int key", ("t",): "tuple key"}
    assert a.count == "property"


def test_dict_subclass_result_is_stored_in_its_own_storage_order(stage):
    class Reordered(dict):
        def __iter__(self):
            raise Boom("iterated")

        def keys(self):
            raise Boom("keys")

        def items(self):
            raise Boom("items")

        def values(self):
            raise Boom("values")

        def __getitem__(self, key):
            raise Boom("item read")

        def __len__(self):
            return 0

    result = Reordered()
    for key in ("z", "a", "m", "__return__"):
        dict.__setitem__(result, key, key.upper())
    a = stage.step("A", result)
    stage.core.execute(plan(act("A")))
    assert list(vars(a).items()) == [("z", "Z"), ("a", "A"), ("m", "M"), ("__return__", "__RETURN__")]


@pytest.mark.parametrize(
    "value",
    [
        [1, 2],
        (1,),
        3,
        2.5,
        10**30,
        "text",
        b"raw",
        False,
        0,
        "",
        [],
        set(),
        types.MappingProxyType({"k": 1}),
        collections.UserDict({"k": 1}),
        Ellipsis,
    ],
    ids=[
        "list",
        "tuple",
        "int",
        "float",
        "big-int",
        "str",
        "bytes",
        "false",
        "zero",
        "empty-str",
        "empty-list",
        "empty-set",
        "mappingproxy",
        "userdict",
        "ellipsis",
    ],
)
def test_other_results_are_stored_under_return(stage, value):
    a = stage.step("A", value)
    stage.core.execute(plan(act("A")))
    assert list(vars(a)) == ["__return__"]
    assert vars(a)["__return__"] is value


@pytest.mark.parametrize(
    "results, stored",
    [
        pytest.param(("one", "two"), {"__return__": "two"}, id="second-value-wins"),
        pytest.param(({"x": 1}, {"y": 2}), {"x": 1, "y": 2}, id="dicts-accumulate"),
        pytest.param(({"x": 1}, {"x": 2}), {"x": 2}, id="dict-item-replaced"),
        pytest.param(("one", None), {"__return__": "one"}, id="none-keeps-first"),
        pytest.param(("one", {"__return__": "two"}), {"__return__": "two"}, id="dict-replaces-return"),
    ],
)
def test_action_listed_twice_is_called_twice(stage, results, stored):
    a = stage.step("A", does=sequence(*results))
    stage.core.execute(plan(act("A"), act("A")))
    assert stage.calls == ["A", "A"]
    assert vars(a) == stored


def test_slotted_object_is_called_before_storing_fails(stage):
    stage.step("A", {"k": 1}, __slots__=())
    stage.step("B", None, __slots__=())
    stage.core.execute(plan(act("B"), act("A", False)))
    with pytest.raises(AttributeError, match=r"^'Step_A' object has no attribute '__dict__'$"):
        stage.core.execute(plan(act("B"), act("A"), act("B")))
    assert stage.calls == ["B", "B", "A"]


# ---------------------------------------------------------------------------------------------
# Objects that cannot be executed.


class Switching(type):
    """A metaclass whose mro() answers with `custom` once that is filled in."""

    custom = []
    raising = []

    def mro(cls):
        if cls.__name__ == "Odd" and Switching.raising:
            raise Boom("no mro")
        if cls.__name__ == "Odd" and Switching.custom:
            return iter(Switching.custom)
        return super().mro()


class Odd(Inert, metaclass=Switching):
    __module__ = APP


class Unprintable:
    def __str__(self):
        raise Boom("element without text")


@pytest.fixture
def switching():
    yield Switching
    Switching.custom.clear()
    Switching.raising.clear()


@pytest.mark.parametrize(
    "cls, mro",
    [
        pytest.param(Inert, f"<class '{APP}.Inert'> <class 'object'> ", id="derived-from-object"),
        pytest.param(
            Deep,
            f"<class '{APP}.Deep'> <class '{APP}.Middle'> <class '{APP}.Inert'> <class 'object'> ",
            id="longer-mro",
        ),
        pytest.param(
            SelfCalled,
            f"<class '{APP}.SelfCalled'> <class '{APP}.Inert'> <class 'object'> ",
            id="call-attribute-on-instance-only",
        ),
    ],
)
def test_not_callable_message_lists_the_mro(stage, cls, mro):
    stage.add("x", cls)
    with pytest.raises(ValueError) as raised:
        stage.core.execute(plan(act("x")))
    assert type(raised.value) is ValueError
    assert str(raised.value) == 'Composed "x" is not a executable, mro: ' + mro


def test_not_callable_message_calls_mro_and_takes_str_of_each_element(stage, switching):
    stage.add("odd", Odd)
    switching.custom.extend([Odd, "extra", 42, Text("shown")])
    with pytest.raises(ValueError) as raised:
        stage.core.execute(plan(act("odd")))
    assert (
        str(raised.value) == f"Composed \"odd\" is not a executable, mro: <class '{APP}.Odd'> extra 42 shown "
    )


@pytest.mark.parametrize(
    "custom, raising, error, message",
    [
        pytest.param([], [True], Boom, "no mro", id="mro-raises"),
        pytest.param([Odd, Unprintable()], [], Boom, "element without text", id="element-str-raises"),
    ],
)
def test_errors_while_building_the_not_callable_message_pass_through(
    stage, switching, custom, raising, error, message
):
    stage.add("odd", Odd)
    stage.step("C")
    switching.custom.extend(custom)
    switching.raising.extend(raising)
    with pytest.raises(error) as raised:
        stage.core.execute(plan(act("odd"), act("C")))
    assert str(raised.value) == message
    assert stage.calls == []


# ---------------------------------------------------------------------------------------------
# Components calling back into the Core during a run.


def test_component_composed_during_the_run_is_found_by_a_later_action(stage):
    late = stage.step("late", "late ran", compose=False)
    assert late is None
    stage.step("A", does=lambda obj: stage.core.compose("late", stage.config) and "composed")
    assert stage.core.object_count == 1
    stage.core.execute(plan(act("A"), act("late")))
    assert stage.calls == ["A", "late"]
    assert stage.core.object_count == 2


def test_component_replacing_itself_is_kept_alive_and_keeps_its_result(stage):
    born, died = [], []
    generations = itertools.count()

    class Phoenix:
        def __init__(self, logger):
            self.generation = next(generations)
            born.append(weakref.ref(self))

        def __call__(self):
            stage.calls.append(self.generation)
            if self.generation == 0:
                stage.core.compose("P", stage.config)
            return {"ran": self.generation}

        def __del__(self):
            died.append(dict(vars(self)))

    stage.add("P", Phoenix)
    assert born[0]() is not None and died == []
    stage.core.execute(plan(act("P"), act("P")))
    assert stage.calls == [0, 1]
    assert died == [{"generation": 0, "ran": 0}]
    assert born[0]() is None
    assert vars(born[1]()) == {"generation": 1, "ran": 1}
    assert stage.core.object_count == 1


def test_nested_execute_on_the_same_core(stage):
    def inner(obj):
        stage.core.execute(plan(act("B"), act("B", False), act("C")))
        return "outer done"

    a = stage.step("A", does=inner)
    b, c = stage.step("B", "b"), stage.step("C", does=sequence("c1", "c2"))
    stage.core.execute(plan(act("A"), act("C")))
    assert stage.calls == ["A", "B", "C", "C"]
    assert (vars(a), vars(b), vars(c)) == (
        {"__return__": "outer done"},
        {"__return__": "b"},
        {"__return__": "c2"},
    )


def test_failing_nested_execute_ends_the_outer_run(stage):
    a = stage.step("A", does=lambda obj: stage.core.execute(plan(act("B"), act("ghost"))))
    stage.step("B", "b")
    stage.step("C")
    with pytest.raises(ImportError, match='^Please compose "ghost" before execute it.$'):
        stage.core.execute(plan(act("A"), act("C")))
    assert stage.calls == ["A", "B"]
    assert vars(a) == {}


def append_b(p):
    p["__action__"].append(act("B"))


def clear(p):
    p["__action__"].clear()


def drop_rest(p):
    del p["__action__"][1:]


def replace_next(p):
    p["__action__"][1] = act("C")


def insert_front(p):
    p["__action__"].insert(0, act("C"))


def reverse(p):
    p["__action__"].reverse()


def extend_many(p):
    p["__action__"].extend(act("C") for _ in range(100))


def rebind(p):
    p["__action__"] = [act("C")]


def disable_next(p):
    p["__action__"][1]["__enable__"] = False


def rename_next(p):
    p["__action__"][1]["__name__"] = "C"


def strip_next(p):
    p["__action__"][1].clear()


@pytest.mark.parametrize(
    "change, calls, failure",
    [
        pytest.param(append_b, ["A", "B", "C"], None, id="lengthen"),
        pytest.param(extend_many, ["A", "B", "C"], None, id="lengthen-a-lot"),
        pytest.param(clear, ["A", "B", "C"], None, id="clear"),
        pytest.param(drop_rest, ["A", "B", "C"], None, id="shorten"),
        pytest.param(replace_next, ["A", "B", "C"], None, id="replace-entry"),
        pytest.param(insert_front, ["A", "B", "C"], None, id="insert-in-front"),
        pytest.param(reverse, ["A", "B", "C"], None, id="reverse"),
        pytest.param(rebind, ["A", "B", "C"], None, id="plan-given-new-list"),
        # The entries of an action are read at its turn.
        pytest.param(disable_next, ["A", "C"], None, id="next-action-disabled"),
        pytest.param(rename_next, ["A", "C", "C"], None, id="next-action-renamed"),
        pytest.param(strip_next, ["A"], KeyError, id="next-action-emptied"),
    ],
)
def test_changes_to_the_action_list_during_the_run(stage, change, calls, failure):
    """The run takes the list's entries when it starts; an action's own entries are read at its turn."""
    the_plan = plan(act("A"), act("B"), act("C"))
    stage.step("A", does=lambda obj: change(the_plan))
    stage.step("B")
    stage.step("C")
    if failure:
        with pytest.raises(failure):
            stage.core.execute(the_plan)
    else:
        stage.core.execute(the_plan)
    assert stage.calls == calls


def test_list_changes_during_the_run_from_a_list_subclass(stage):
    actions = ListWithOwnViews([act("A"), act("B")])

    def change(obj):
        list.clear(actions)
        list.append(actions, act("ghost"))

    stage.step("A", does=change)
    stage.step("B")
    stage.core.execute({"__rule__": "linear", "__action__": actions})
    assert stage.calls == ["A", "B"]


# ---------------------------------------------------------------------------------------------
# What a run leaves alone.


@pytest.mark.parametrize(
    "actions, failure",
    [
        pytest.param([act("A"), act("B", False), act("D")], None, id="run"),
        pytest.param([act("A"), act("A")], None, id="dict-results"),
        pytest.param([act("A"), act("ghost")], ImportError, id="uncomposed"),
        pytest.param([act("A"), act("inert")], ValueError, id="not-callable"),
        pytest.param([act("A"), {"__name__": 3}], RuntimeError, id="bad-name"),
        pytest.param([act("bad")], Boom, id="call-raises"),
    ],
)
def test_a_run_writes_no_log_and_leaves_the_registries(stage, records, root_records, actions, failure):
    stage.step("A", {"a": 1})
    stage.step("B")
    stage.step("D", [1])
    stage.step("bad", does=lambda obj: (_ for _ in ()).throw(Boom("bad")))
    stage.add("inert", Inert)
    before = (stage.core.class_count, stage.core.object_count, stage.core.references)
    records.clear()
    root_records.records.clear()
    the_plan = plan(*actions)
    kept = the_plan["__action__"]
    copy = [dict(action) for action in kept]
    if failure:
        with pytest.raises(failure):
            stage.core.execute(the_plan)
    else:
        assert stage.core.execute(the_plan) is None
    assert records.records == []
    assert root_records.records == []
    assert (stage.core.class_count, stage.core.object_count, stage.core.references) == before
    assert the_plan["__action__"] is kept and kept == copy
    assert list(the_plan) == ["__rule__", "__action__"]


def test_plan_object_is_released_after_the_run(stage):
    stage.step("A")

    class Plan(dict):
        pass

    the_plan = Plan(plan(act("A")))
    actions = the_plan["__action__"]
    ref = weakref.ref(the_plan)
    held = sys.getrefcount(actions)
    stage.core.execute(the_plan)
    assert sys.getrefcount(actions) == held
    del the_plan
    assert ref() is None
