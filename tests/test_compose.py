"""Composition: keyword arguments, markers and on-demand components, mirrors, repeated names,
failures and what they leave behind, cycles, deep chains and calls back into the Core."""

import builtins
import gc
import logging
import os
import subprocess
import sys
import textwrap
import types
import weakref

import _morvel
import pytest

LOGGER = "morvel::Core::Core"
REF = "app.Kw"
MARK = "__compose__"
CAST = (
    "Unable to cast Python instance of type {} to C++ type '?' "
    "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"
)

FOUND = []


class Component:
    """Keeps the keyword arguments it was built with; calling it reports the object (`stored`)."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs

    def __call__(self):
        FOUND.append(self)

    @property
    def args(self):
        """The keyword arguments without the logger."""
        return {key: value for key, value in self.kwargs.items() if key != "logger"}


def stored(core, name):
    """The object that the registry holds under `name`, found as `execute` finds it."""
    FOUND.clear()
    core.execute({"__rule__": "linear", "__action__": [{"__name__": name, "__enable__": True}]})
    assert len(FOUND) == 1
    return FOUND.pop()


def is_composed(core, name):
    try:
        stored(core, name)
    except ImportError:
        return False
    return True


def new_class(core, name="Kw", init=None, module="app"):
    """A fresh Component class registered as `module.name`; its instances are kept in `made`.
    `init(self, kwargs)`, when given, runs at the end of construction."""
    made = []

    def __init__(self, **kwargs):
        Component.__init__(self, **kwargs)
        made.append(self)
        if init is not None:
            init(self, kwargs)

    cls = type(name, (Component,), {"__module__": module, "__init__": __init__, "made": made})
    core.register_class("", cls)
    return cls


def warning(name):
    return (LOGGER, "WARNING", 'Name "' + name + '" is composed twice, old instance will be replaced.')


class Boom(Exception):
    pass


class TextSubclass(str):
    def __str__(self):
        return "not-this"


@pytest.fixture
def Kw(core):
    return new_class(core)


@pytest.fixture
def Raises(core):
    error = Boom("class call")

    def init(self, kwargs):
        raise error

    cls = new_class(core, "Raises", init)
    cls.error = error
    return cls


def plain(ref=REF):
    return {"__reference__": ref}


# --- the keyword arguments ------------------------------------------------------------------


def test_bare_component_receives_only_its_logger(core, Kw, records):
    obj = core.compose("x", {"x": plain()})
    assert list(obj.kwargs) == ["logger"]
    assert obj.kwargs["logger"] is logging.getLogger(REF)
    assert stored(core, "x") is obj
    assert core.object_count == 1
    assert records.records == []


KEYWORDS = [
    ({"_": 1, "__": 2, "___": 3}, {"_": 1, "__": 2, "___": 3}, "underscores-only-short"),
    ({"a": 1, "ab": 2, "x__": 3, "__x": 4}, {"a": 1, "ab": 2, "x__": 3, "__x": 4}, "short-keys"),
    ({"__ab": 1, "__x_": 2, "keep": 3}, {"keep": 3}, "reserved-by-leading-underscores"),
    ({"ab__": 1, "_x__": 2, "keep": 3}, {"keep": 3}, "reserved-by-trailing-underscores"),
    ({"__x__": 1, "____": 2, "_____": 3, "__other__": 4}, {}, "reserved-both-ends"),
    ({"a__b": 1, "_ab_": 2}, {"a__b": 1, "_ab_": 2}, "underscores-inside"),
    ({"é__": 1, "__é": 2, "é_": 3}, {"é_": 3}, "reserved-length-in-bytes"),
    ({b"ab": 1, b"__ab": 2, b"__": 3}, {"ab": 1, "__": 3}, "bytes-keys"),
    ({TextSubclass("own"): 1}, {"own": 1}, "str-subclass-key"),
    ({"z": 1, "a": 2, "m": 3}, {"z": 1, "a": 2, "m": 3}, "configuration-order"),
    (
        {"b": b"__compose__", "s": "__compose__ ", "u": "__COMPOSE__", "n": None},
        {"b": b"__compose__", "s": "__compose__ ", "u": "__COMPOSE__", "n": None},
        "look-alike-markers-are-values",
    ),
]


@pytest.mark.parametrize(
    ("entries", "expected"), [row[:2] for row in KEYWORDS], ids=[row[2] for row in KEYWORDS]
)
def test_keyword_arguments(core, Kw, entries, expected):
    obj = core.compose("x", {"x": {"__reference__": REF, **entries}})
    assert list(obj.kwargs.items()) == list(expected.items()) + [("logger", logging.getLogger(REF))]
    assert all(type(key) is str for key in obj.kwargs)


def test_reference_in_the_middle_is_not_passed(core, Kw):
    obj = core.compose("x", {"x": {"a": 1, "__reference__": REF, "b": 2}})
    assert list(obj.kwargs) == ["a", "b", "logger"]


def test_values_are_passed_uncopied(core, Kw):
    value, other = [1, 2], object()
    obj = core.compose("x", {"x": {"__reference__": REF, "v": value, "o": other}})
    assert obj.kwargs["v"] is value
    assert obj.kwargs["o"] is other


@pytest.mark.parametrize(
    ("entries", "order"),
    [
        ({"logger": "mine"}, ["logger"]),
        ({"logger": 1, "a": 2}, ["logger", "a"]),
        ({"a": 2, b"logger": 1}, ["a", "logger"]),
        ({"x": 1, "__mirror__": {"x": "logger"}}, ["logger"]),
        ({"x": 1, "y": 2, "__mirror__": [("x", "logger")]}, ["logger", "y"]),
    ],
    ids=["entry", "entry-keeps-its-place", "bytes-entry", "mirrored-entry", "mirrored-by-pairs"],
)
def test_logger_entry_is_replaced_by_the_class_logger(core, Kw, entries, order):
    obj = core.compose("x", {"x": {"__reference__": REF, **entries}})
    assert list(obj.kwargs) == order
    assert obj.kwargs["logger"] is logging.getLogger(REF)


def test_marked_logger_entry_is_composed_and_then_replaced(core, Kw):
    config = {"x": {"__reference__": REF, "logger": MARK}, "logger": plain()}
    obj = core.compose("x", config)
    assert obj.kwargs["logger"] is logging.getLogger(REF)
    assert isinstance(stored(core, "logger"), Kw)


@pytest.mark.parametrize(
    ("name", "reference", "logger"),
    [
        ("Alias", "app.Alias", "app.Alias"),
        ("Grüße", "app.Grüße", "app.Grüße"),
        ("Kw", b"app.Kw", "app.Kw"),
        ("Kw", TextSubclass("app.Kw"), "app.Kw"),
        ("Grüße", "app.Grüße".encode(), "app.Grüße"),
    ],
    ids=["alias", "non-ascii", "bytes-reference", "str-subclass-reference", "bytes-non-ascii"],
)
def test_logger_is_named_after_the_class_key(core, Kw, name, reference, logger):
    core.register_class(name, Kw)
    obj = core.compose("x", {"x": {"__reference__": reference}})
    assert isinstance(obj, Kw)
    assert obj.kwargs["logger"] is logging.getLogger(logger)


# --- "__mirror__" ---------------------------------------------------------------------------


class Named:
    def __str__(self):
        return "named"


class LyingMirror(dict):
    """Claims every key; only its own storage tells the truth."""

    def __contains__(self, key):
        return True


class ShoutingMirror(dict):
    def __getitem__(self, key):
        return dict.__getitem__(self, key).upper()


MIRRORS = [
    ({"a": 1, "__mirror__": {"a": "k"}}, {"k": 1}, "rename"),
    ({"a": 1, "b": 2, "__mirror__": {"a": "k", "b": "k"}}, {"k": 2}, "two-keys-later-wins"),
    ({"b": 2, "a": 1, "__mirror__": {"a": "k", "b": "k"}}, {"k": 1}, "later-in-configuration-order"),
    ({"k": 0, "a": 1, "__mirror__": {"a": "k"}}, {"k": 1}, "onto-existing-keyword-keeps-place"),
    ({"a": 1, "b": 2, "__mirror__": {"a": "k"}}, {"k": 1, "b": 2}, "unmapped-keys-unchanged"),
    ({"__mirror__": {"a": "k"}, "a": 1}, {"k": 1}, "mirror-before-entry"),
    ({"a": 1, "__mirror__": {"a": 7}}, {"7": 1}, "int-value-decimal"),
    ({"a": 1, "__mirror__": {"a": -12}}, {"-12": 1}, "negative-int-value"),
    ({"a": 1, "__mirror__": {"a": Named()}}, {"named": 1}, "object-value-by-str"),
    ({"a": 1, "__mirror__": {"a": TextSubclass("own")}}, {"own": 1}, "str-subclass-value-own-text"),
    ({"a": 1, "__mirror__": {"a": b"k"}}, {"b'k'": 1}, "bytes-value-by-str"),
    ({"a": 1, "__mirror__": {"a": "ключ"}}, {"ключ": 1}, "non-ascii-value"),
    ({"a": 1, "__mirror__": [("a", "k")]}, {"k": 1}, "list-of-pairs"),
    ({"a": 1, "__mirror__": (("a", "k"),)}, {"k": 1}, "tuple-of-pairs"),
    ({"a": 1, "__mirror__": {b"a": "k"}}, {"a": 1}, "bytes-mirror-key-matches-nothing"),
    ({b"a": 1, "__mirror__": {"a": "k"}}, {"k": 1}, "bytes-entry-key-found-as-text"),
    ({TextSubclass("a"): 1, "__mirror__": {"a": "k"}}, {"k": 1}, "str-subclass-entry-key"),
    ({"__x__": 1, "__mirror__": {"__x__": "k"}}, {}, "reserved-entry-stays-ignored"),
    ({"a": 1, "__mirror__": {"a": "__reference__"}}, {"__reference__": 1}, "keyword-may-look-reserved"),
    ({"a": 1, "__mirror__": {}}, {"a": 1}, "empty-mirror"),
    ({"a": 1, "b": 2, "__mirror__": LyingMirror(a="k")}, {"k": 1, "b": 2}, "membership-by-own-storage"),
    ({"a": 1, "__mirror__": ShoutingMirror(a="k")}, {"K": 1}, "value-by-item-access"),
]


@pytest.mark.parametrize(
    ("entries", "expected"), [row[:2] for row in MIRRORS], ids=[row[2] for row in MIRRORS]
)
def test_mirror(core, Kw, entries, expected):
    obj = core.compose("x", {"x": {"__reference__": REF, **entries}})
    assert list(obj.args.items()) == list(expected.items())


def test_mirror_is_read_for_every_entry(core, Kw):
    reads = []

    class Pairs:
        def __iter__(self):
            reads.append(1)
            return iter([("a", "k")])

    obj = core.compose("x", {"x": {"__reference__": REF, "a": 1, "b": 2, "__y__": 3, "__mirror__": Pairs()}})
    assert obj.args == {"k": 1, "b": 2}
    assert len(reads) == 2  # once per entry that is passed, none for reserved keys


def test_marked_entry_under_a_mirrored_keyword(core, Kw):
    config = {
        "x": {"__reference__": REF, "dep": MARK, "__mirror__": {"dep": "other"}},
        "dep": plain(),
        "other": plain(),
    }
    obj = core.compose("x", config)
    assert list(obj.args) == ["other"]
    assert obj.kwargs["other"] is stored(core, "dep")
    assert not is_composed(core, "other")
    assert core.object_count == 2


def test_marked_mirrored_entry_found_in_registry(core, Kw):
    dep = core.compose("dep", {"dep": plain()})
    obj = core.compose("x", {"x": {"__reference__": REF, "dep": MARK, "__mirror__": {"dep": "other"}}})
    assert obj.kwargs["other"] is dep


# --- "__compose__" and markers --------------------------------------------------------------


COMPOSE_FORMS = [
    (lambda: ["a", "b"], "list"),
    (lambda: ("a", "b"), "tuple"),
    (lambda: "ab", "string-one-per-character"),
    (lambda: iter(["a", "b"]), "iterator"),
    (lambda: {"a": None, "b": None}, "dict-keys"),
    (lambda: type("Names", (list,), {})(["a", "b"]), "list-subclass"),
    (lambda: [TextSubclass("a"), "b"], "str-subclass-element"),
    (lambda: [b"a", "b"], "bytes-element"),
]


@pytest.mark.parametrize("make", [m for m, _ in COMPOSE_FORMS], ids=[i for _, i in COMPOSE_FORMS])
def test_compose_entry_marks_each_element(core, Kw, make):
    value = make()
    config = {"x": {"__reference__": REF, "__compose__": value}, "a": plain(), "b": plain()}
    obj = core.compose("x", config)
    assert list(obj.args) == ["a", "b"]
    assert obj.kwargs["a"] is stored(core, "a")
    assert obj.kwargs["b"] is stored(core, "b")
    assert len(Kw.made) == 3
    marked = {
        key: value for key, value in config["x"].items() if key != "__reference__" and key != "__compose__"
    }
    assert list(marked.values()) == [MARK, MARK]
    assert all(type(value) is str for value in marked.values())


def test_compose_element_replaces_an_entry_in_its_place(core, Kw):
    config = {"x": {"__reference__": REF, "a": 5, "z": 1, "__compose__": ["a"]}, "a": plain()}
    obj = core.compose("x", config)
    assert list(obj.kwargs) == ["a", "z", "logger"]
    assert obj.kwargs["a"] is stored(core, "a")
    assert list(config["x"].items()) == [
        ("__reference__", REF),
        ("a", MARK),
        ("z", 1),
        ("__compose__", ["a"]),
    ]


def test_compose_element_new_key_goes_last(core, Kw):
    config = {"x": {"__reference__": REF, "y": 1, "__compose__": ["d"], "z": 2}, "d": plain()}
    obj = core.compose("x", config)
    assert list(obj.kwargs) == ["y", "z", "d", "logger"]
    assert list(config["x"]) == ["__reference__", "y", "__compose__", "z", "d"]


@pytest.mark.parametrize("marker", ["__compose__", TextSubclass("__compose__")], ids=["str", "str-subclass"])
def test_marker_value(core, Kw, marker):
    obj = core.compose("x", {"x": {"__reference__": REF, "d": marker}, "d": plain()})
    assert obj.kwargs["d"] is stored(core, "d")


def test_bytes_marker_is_a_plain_value(core, Kw):
    obj = core.compose("x", {"x": {"__reference__": REF, "d": b"__compose__"}, "d": plain()})
    assert obj.kwargs["d"] == b"__compose__"
    assert type(obj.kwargs["d"]) is bytes
    assert core.object_count == 1


def test_on_demand_component_comes_first_and_stays(core, Kw):
    config = {"x": {"__reference__": REF, "d": MARK}, "d": {"__reference__": REF, "e": MARK}, "e": plain()}
    x = core.compose("x", config)
    e, d = Kw.made[:2]
    assert Kw.made == [e, d, x]
    assert x.kwargs["d"] is d
    assert d.kwargs["e"] is e
    assert [stored(core, name) for name in "xde"] == [x, d, e]
    assert core.object_count == 3


def test_components_marking_the_same_key_share_one_object(core, Kw, records):
    config = {
        "x": {"__reference__": REF, "d": MARK},
        "y": {"__reference__": REF, "__compose__": ["d"]},
        "z": {"__reference__": REF, "d": MARK, "y": MARK},
        "d": plain(),
    }
    x = core.compose("x", config)
    y = core.compose("y", config)
    z = core.compose("z", config)
    assert x.kwargs["d"] is y.kwargs["d"] is z.kwargs["d"] is stored(core, "d")
    assert z.kwargs["y"] is y
    assert len(Kw.made) == 4  # d once, then x, y, z
    assert records.records == []


def test_marked_entry_in_registry_composes_nothing_and_logs_nothing(core, Kw, records):
    d = core.compose("d", {"d": plain()})
    obj = core.compose("x", {"x": {"__reference__": REF, "d": MARK}})  # no "d" in this configuration
    assert obj.kwargs["d"] is d
    assert len(Kw.made) == 2
    assert records.records == []


def test_marked_entry_missing_everywhere_raises_the_lookup_key_error(core, Kw):
    config = {"x": {"__reference__": REF, "d": MARK}}
    with pytest.raises(KeyError) as raised:
        core.compose("x", config)
    assert type(raised.value) is KeyError
    assert raised.value.args == ("d",)
    assert core.object_count == 0


def test_marked_bytes_key_composes_the_text_name(core, Kw):
    config = {"x": {"__reference__": REF, b"d": MARK}, "d": plain()}
    obj = core.compose("x", config)
    assert obj.kwargs["d"] is stored(core, "d")


@pytest.mark.parametrize(
    ("value", "error"),
    [("x\ud800", RuntimeError), ("plain", UnicodeDecodeError), (MARK, UnicodeDecodeError)],
    ids=["unencodable-value-first", "plain-value", "marked"],
)
def test_bytes_key_that_is_not_utf8_fails_only_when_stored(core, Kw, value, error):
    # The keyword of an unrenamed bytes key is decoded when it is stored, after the value's own
    # conversion; a marked entry fails earlier, on the name of the component it would compose.
    config = {"x": {"__reference__": REF, b"\xff": value}}
    with pytest.raises(error):
        core.compose("x", config)
    assert core.object_count == 0


def test_recomposing_from_the_same_configuration_finds_markers_in_place(core, Kw):
    config = {"x": {"__reference__": REF, "__compose__": ["d"]}, "d": plain()}
    first = core.compose("x", config)
    assert config["x"]["d"] == MARK
    second = core.compose("x", config)
    assert second is not first
    assert second.kwargs["d"] is first.kwargs["d"]
    assert len(Kw.made) == 3


# --- composing a name again -----------------------------------------------------------------


def test_composing_a_name_again_warns_and_replaces(core, Kw, records):
    config = {"x": plain(), "holder": {"__reference__": REF, "x": MARK}}
    old = core.compose("x", config)
    holder = core.compose("holder", config)
    assert records.records == []
    new = core.compose("x", config)
    assert records.records == [warning("x")]
    assert new is not old
    assert stored(core, "x") is new
    assert holder.kwargs["x"] is old
    assert core.object_count == 2


def test_warning_comes_before_the_class_call(core, records):
    seen = []
    new_class(core, "Kw", lambda self, kwargs: seen.append(list(records.records)))
    records.clear()
    core.compose("x", {"x": plain()})
    core.compose("x", {"x": plain()})
    assert seen == [[], [warning("x")]]


def test_replaced_object_is_released(core, Kw):
    config = {"x": plain()}
    old = weakref.ref(core.compose("x", config))
    Kw.made.clear()
    gc.collect()
    assert old() is not None  # the registry holds it
    core.compose("x", config)
    gc.collect()
    assert old() is None


@pytest.mark.parametrize(
    ("first", "second", "text"),
    [(b"x", "x", "x"), ("ü", "ü".encode(), "ü"), ("a\0b", b"a\0b", "a\0b")],
    ids=["bytes-then-str", "non-ascii", "nul-byte"],
)
def test_bytes_and_text_names_are_one_name(core, Kw, records, first, second, text):
    config = {text: plain()}
    one = core.compose(first, config)
    two = core.compose(second, config)
    assert records.records == [warning(text)]
    assert stored(core, text) is two is not one
    assert core.object_count == 1


def test_configuration_is_looked_up_by_text_name(core, Kw):
    with pytest.raises(KeyError):
        core.compose("x", {b"x": plain()})
    with pytest.raises(KeyError):
        core.compose(b"x", {b"x": plain()})
    assert core.object_count == 0


# --- dictionaries that are not plain dicts --------------------------------------------------


def test_dict_subclasses_are_used_as_they_are(core, Kw):
    reads, writes = [], []

    class Config(dict):
        def __getitem__(self, key):
            reads.append(("config", key))
            return dict.__getitem__(self, key)

    class Part(dict):
        def __getitem__(self, key):
            reads.append(("part", key))
            return dict.__getitem__(self, key)

        def __setitem__(self, key, value):
            writes.append((key, value))
            dict.__setitem__(self, key, value)

        def __contains__(self, key):  # a lie that membership tests must not believe
            return True

        def __iter__(self):
            raise AssertionError("iterated through the subclass")

        keys = values = items = __iter__

    part = Part({"__reference__": REF, "__compose__": ["d"], "v": 1})
    config = Config(x=part, d=plain())
    obj = core.compose("x", config)
    assert obj.args == {"v": 1, "d": stored(core, "d")}
    assert dict.__getitem__(part, "d") == MARK
    assert writes == [("d", MARK)]
    assert reads == [("config", "x"), ("part", "__reference__"), ("part", "__compose__"), ("config", "d")]


@pytest.mark.parametrize("claims", [True, False], ids=["claims-every-key", "denies-every-key"])
def test_membership_of_component_keys_is_by_own_storage(core, Kw, claims):
    reads = []

    class Part(dict):
        def __contains__(self, key):
            return claims

        def __getitem__(self, key):
            reads.append(key)
            return dict.__getitem__(self, key)

    bare = core.compose("bare", {"bare": Part({"__reference__": REF, "v": 1})})
    assert bare.args == {"v": 1}
    assert reads == ["__reference__"]
    reads.clear()
    part = Part({"__reference__": REF, "__compose__": ["d"], "__mirror__": {"v": "w"}, "v": 1})
    full = core.compose("full", {"full": part, "d": plain()})
    assert full.args == {"w": 1, "d": stored(core, "d")}
    assert reads == ["__reference__", "__compose__", "__mirror__", "__mirror__"]


@pytest.mark.parametrize(
    "make",
    [
        lambda: [("__reference__", REF), ("__compose__", ["d"]), ("v", 1)],
        lambda: (("__reference__", REF), ("__compose__", ["d"]), ("v", 1)),
        lambda: types.MappingProxyType({"__reference__": REF, "__compose__": ["d"], "v": 1}),
    ],
    ids=["list-of-pairs", "tuple-of-pairs", "mapping-proxy"],
)
def test_non_dict_component_configuration_is_converted_and_left_alone(core, Kw, make):
    part = make()
    before = list(dict(part).items())
    obj = core.compose("x", {"x": part, "d": plain()})
    assert obj.args == {"v": 1, "d": stored(core, "d")}
    assert list(dict(part).items()) == before
    assert "d" not in dict(part)


# --- failures and what they leave -----------------------------------------------------------


def _failures():
    d = plain()
    rows = [
        # id, component "x" (None: no entry), error, text (None: not checked),
        # markers left in the caller's "x", names composed afterwards
        ("name-missing", None, KeyError, "'x'", [], []),
        ("entry-refused-by-dict", 5, TypeError, None, [], []),
        ("entry-bad-pairs", [("a",)], ValueError, None, [], []),
        ("no-reference", {"a": 1}, KeyError, "'__reference__'", [], []),
        ("reference-int", {"__reference__": 42}, RuntimeError, CAST.format("<class 'int'>"), [], []),
        (
            "reference-surrogate",
            {"__reference__": "app.\ud800"},
            RuntimeError,
            CAST.format("<class 'str'>"),
            [],
            [],
        ),
        ("compose-not-listable", {"__reference__": REF, "__compose__": 5}, TypeError, None, [], []),
        (
            "compose-element-unhashable",
            {"__reference__": REF, "__compose__": ["d", ["no"], "e"]},
            TypeError,
            None,
            ["d"],
            [],
        ),
        (
            "reference-without-module",
            {"__reference__": "Kw", "__compose__": ["d"]},
            ImportError,
            'Wrong reference "Kw" without a module.',
            ["d"],
            [],
        ),
        (
            "class-not-registered",
            {"__reference__": "json.Nope", "__compose__": ["d"]},
            IndexError,
            "invalid map<K, T> key",
            ["d"],
            [],
        ),
        (
            "import-fails",
            {"__reference__": "no_such_module_here.C", "__compose__": ["d"]},
            ModuleNotFoundError,
            "No module named 'no_such_module_here'",
            ["d"],
            [],
        ),
        (
            "key-int",
            {"__reference__": REF, "d": MARK, 5: 1},
            RuntimeError,
            CAST.format("<class 'int'>"),
            ["d"],
            ["d"],
        ),
        (
            "key-surrogate",
            {"__reference__": REF, "d": MARK, "\ud800": 1},
            RuntimeError,
            CAST.format("<class 'str'>"),
            ["d"],
            ["d"],
        ),
        (
            "compose-element-not-text",
            {"__reference__": REF, "__compose__": ["d", 7]},
            RuntimeError,
            CAST.format("<class 'int'>"),
            ["d", 7],
            ["d"],
        ),
        ("mirror-refused", {"__reference__": REF, "d": MARK, "__mirror__": 5}, TypeError, None, ["d"], []),
        (
            "mirror-value-str-raises",
            {"__reference__": REF, "d": MARK, "a": 1, "__mirror__": {"a": BadStr()}},
            Boom,
            "str",
            ["d"],
            ["d"],
        ),
        (
            "mirror-value-surrogate",
            {"__reference__": REF, "d": MARK, "a": 1, "__mirror__": {"a": "\ud800"}},
            RuntimeError,
            CAST.format("<class 'str'>"),
            ["d"],
            ["d"],
        ),
        (
            "value-surrogate",
            {"__reference__": REF, "d": MARK, "a": "\ud800"},
            RuntimeError,
            CAST.format("<class 'str'>"),
            ["d"],
            ["d"],
        ),
        (
            "on-demand-fails",
            {"__reference__": REF, "d": MARK, "bad": MARK, "e": MARK},
            KeyError,
            "'__reference__'",
            ["d", "bad", "e"],
            ["d"],
        ),
        (
            "on-demand-missing",
            {"__reference__": REF, "__compose__": ["d", "nowhere", "e"]},
            KeyError,
            "'nowhere'",
            ["d", "nowhere", "e"],
            ["d"],
        ),
        ("class-raises", {"__reference__": "app.Raises", "d": MARK}, Boom, "class call", ["d"], ["d"]),
    ]
    for row_id, part, error, text, markers, composed in rows:
        config = {"d": dict(d), "e": plain(), "bad": {"a": 1}}
        if part is not None:
            config["x"] = part
        yield pytest.param(config, error, text, markers, composed, id=row_id)


class BadStr:
    def __str__(self):
        raise Boom("str")


@pytest.mark.parametrize(("config", "error", "text", "markers", "composed"), list(_failures()))
def test_failure_leaves(core, Kw, Raises, config, error, text, markers, composed):
    with pytest.raises(error) as raised:
        core.compose("x", config)
    assert type(raised.value) is error
    if text is not None:
        assert str(raised.value) == text
    part = config.get("x")
    for key in markers:
        assert part[key] == MARK
    assert not is_composed(core, "x")
    assert [name for name in ("d", "e", "bad") if is_composed(core, name)] == composed
    assert core.object_count == len(composed)


def test_class_call_raising_keeps_the_old_object(core, Kw, Raises, records):
    old = core.compose("x", {"x": plain()})
    with pytest.raises(Boom) as raised:
        core.compose("x", {"x": plain("app.Raises")})
    assert raised.value is Raises.error
    assert records.records == [warning("x")]
    assert stored(core, "x") is old
    assert core.object_count == 1


def test_get_logger_raising_leaves_the_old_object(core, Kw, records, monkeypatch):
    old = core.compose("x", {"x": plain()})
    real = logging.getLogger
    error = Boom("getLogger")

    def get_logger(name=None):
        if name == REF:
            raise error
        return real(name)

    monkeypatch.setattr(logging, "getLogger", get_logger)
    with pytest.raises(Boom) as raised:
        core.compose("x", {"x": plain()})
    assert raised.value is error
    assert records.records == [warning("x")]
    assert len(Kw.made) == 1
    assert stored(core, "x") is old


def _block_in_modules(monkeypatch):
    monkeypatch.setitem(sys.modules, "logging", None)


def _refuse_by_import_hook(monkeypatch):
    original = builtins.__import__

    def hooked(name, *args, **kwargs):
        if name == "logging":
            raise ModuleNotFoundError("the hook refuses logging")
        return original(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", hooked)


@pytest.mark.parametrize(
    "block",
    [_block_in_modules, _refuse_by_import_hook],
    ids=["blocked-in-sys.modules", "import-hook-refuses"],
)
def test_logging_not_importable_fails_compose(core, Kw, monkeypatch, block):
    config = {"x": {"__reference__": REF, "d": MARK}, "d": plain()}
    block(monkeypatch)
    try:
        with pytest.raises(ImportError) as expected:
            __import__("logging")
        with pytest.raises(ImportError) as raised:
            core.compose("x", config)
    finally:
        monkeypatch.undo()
    assert type(raised.value) is type(expected.value) is ModuleNotFoundError
    assert str(raised.value) == str(expected.value)
    assert [is_composed(core, "d"), is_composed(core, "x")] == [False, False]
    assert config["x"]["d"] == MARK


def test_compose_imports_logging_through_a_replaced_import(core, Kw, monkeypatch):
    original = builtins.__import__
    imported = []

    def hooked(name, *args, **kwargs):
        imported.append(name)
        return original(name, *args, **kwargs)

    core.compose("a", {"a": plain()})
    monkeypatch.setattr(builtins, "__import__", hooked)
    try:
        loggers = [core.compose(name, {name: plain()}).kwargs["logger"] for name in ("b", "c")]
    finally:
        monkeypatch.undo()
    assert imported == ["logging", "logging"]
    assert loggers == [logging.getLogger(REF)] * 2
    core.compose("d", {"d": plain()})
    assert imported == ["logging", "logging"]


def _replace_get_logger(monkeypatch, made):
    monkeypatch.setattr(logging, "getLogger", made)


def _replace_logging_module(monkeypatch, made):
    stand_in = types.ModuleType("logging")
    stand_in.getLogger = made
    monkeypatch.setitem(sys.modules, "logging", stand_in)


def _shadow_by_module_class(monkeypatch, made):
    # A property on the module's class wins over the module's own namespace, which stays as it is.
    shadowing = type("Shadowing", (types.ModuleType,), {"getLogger": property(lambda module: made)})
    monkeypatch.setattr(logging, "__class__", shadowing)


@pytest.mark.parametrize(
    "replace",
    [_replace_get_logger, _replace_logging_module, _shadow_by_module_class],
    ids=["getLogger-replaced", "module-replaced", "module-class-replaced"],
)
def test_logger_factory_is_found_afresh_for_every_component(core, Kw, monkeypatch, replace):
    real = logging.getLogger
    sentinel = object()
    names = []

    def made(name=None):
        if name != REF:  # the test run's own logging keeps working
            return real(name)
        names.append(name)
        return sentinel

    assert core.compose("a", {"a": plain()}).kwargs["logger"] is real(REF)
    replace(monkeypatch, made)
    try:
        replaced = [core.compose(name, {name: plain()}).kwargs["logger"] for name in ("b", "b2")]
    finally:
        monkeypatch.undo()
    assert replaced == [sentinel, sentinel]
    assert names == [REF, REF]
    assert core.compose("c", {"c": plain()}).kwargs["logger"] is real(REF)
    assert names == [REF, REF]


def test_module_getattr_is_asked_for_every_component(core, Kw, monkeypatch):
    real = logging.getLogger
    asked = []

    def module_getattr(name):
        if name != "getLogger":
            raise AttributeError(name)
        asked.append(name)
        return real

    core.compose("a", {"a": plain()})
    monkeypatch.delattr(logging, "getLogger")
    monkeypatch.setattr(logging, "__getattr__", module_getattr, raising=False)
    try:
        loggers = [core.compose(name, {name: plain()}).kwargs["logger"] for name in ("b", "c")]
    finally:
        monkeypatch.undo()
    assert asked == ["getLogger", "getLogger"]
    assert loggers == [real(REF), real(REF)]


def test_keyword_arguments_of_a_failed_compose_are_dropped(core, Kw):
    class Token:
        pass

    token = Token()
    alive = weakref.ref(token)
    config = {"x": {"__reference__": REF, "v": token, 5: 0}}
    with pytest.raises(RuntimeError):
        core.compose("x", config)
    del token, config
    gc.collect()
    assert alive() is None
    # and nothing of it reaches the next composition
    obj = core.compose("y", {"y": plain()})
    assert list(obj.kwargs) == ["logger"]


# --- cycles ---------------------------------------------------------------------------------


CYCLES = [
    ({"a": ["b"], "b": ["a"]}, '"a" -> "b" -> "a"', [], "pair"),
    ({"a": ["a"]}, '"a" -> "a"', [], "self"),
    ({"a": ["b"], "b": ["c"], "c": ["a"]}, '"a" -> "b" -> "c" -> "a"', [], "three"),
    ({"a": ["b"], "b": ["c"], "c": ["b"]}, '"b" -> "c" -> "b"', [], "loop-below-the-root"),
    ({"a": ["s", "b"], "s": [], "b": ["a"]}, '"a" -> "b" -> "a"', ["s"], "finished-sibling-not-in-path"),
    ({"a": ["b"], "b": ["s", "c"], "s": [], "c": ["b"]}, '"b" -> "c" -> "b"', ["s"], "deeper-sibling"),
    ({"a": ["ü"], "ü": ["a"]}, '"a" -> "ü" -> "a"', [], "non-ascii"),
]


def chain_config(links, ref=REF):
    return {name: {"__reference__": ref, "__compose__": list(marked)} for name, marked in links.items()}


@pytest.mark.parametrize(
    ("links", "path", "composed"), [row[:3] for row in CYCLES], ids=[row[3] for row in CYCLES]
)
def test_cycle_is_reported(core, Kw, links, path, composed):
    config = chain_config(links)
    with pytest.raises(ValueError) as raised:
        core.compose("a", config)
    assert type(raised.value) is ValueError
    assert str(raised.value) == "Circular composition: " + path + "."
    assert [name for name in links if is_composed(core, name)] == composed
    # markers stay; the names are free again once the error has left compose
    assert all(config[name][key] == MARK for name, marked in links.items() for key in marked)
    fixed = {name: plain() for name in links}
    fixed["a"] = {"__reference__": REF, "__compose__": [name for name in links if name != "a"]}
    core.compose("a", fixed)
    assert all(is_composed(core, name) for name in links)


def test_cycle_path_starts_at_the_innermost_occurrence(core, Kw):
    # "a" is under way twice: the outer compose is still calling its class when the class
    # composes "a" again from a configuration that leads back to it
    cyclic = chain_config({"a": ["b"], "b": ["a"]})
    messages = []

    def init(self, kwargs):
        with pytest.raises(ValueError) as raised:
            core.compose("a", cyclic)
        messages.append(str(raised.value))

    new_class(core, "Outer", init)
    core.compose("a", {"a": plain("app.Outer")})
    assert messages == ['Circular composition: "a" -> "b" -> "a".']
    assert core.object_count == 1


def test_same_cycle_twice_reports_the_same(core, Kw):
    config = chain_config({"a": ["b"], "b": ["a"]})
    messages = []
    for _ in range(2):
        with pytest.raises(ValueError) as raised:
            core.compose("a", config)
        messages.append(str(raised.value))
    assert messages == ['Circular composition: "a" -> "b" -> "a".'] * 2


def test_cycle_from_a_different_start(core, Kw):
    config = chain_config({"a": ["b"], "b": ["a"]})
    with pytest.raises(ValueError, match='^Circular composition: "b" -> "a" -> "b"[.]$'):
        core.compose("b", config)


def test_marked_entry_found_in_registry_is_no_cycle(core, Kw, records):
    first = core.compose("a", {"a": plain()})
    again = core.compose("a", chain_config({"a": ["a"]}))
    assert again.kwargs["a"] is first
    assert records.records == [warning("a")]
    b = core.compose("b", chain_config({"b": ["a"], "a": ["b"]}))
    assert b.kwargs["a"] is again


def test_class_may_compose_another_name_during_its_construction(core, Kw):
    config = {"a": plain("app.Outer"), "other": plain()}
    inner = []
    new_class(core, "Outer", lambda self, kwargs: inner.append(core.compose("other", config)))
    a = core.compose("a", config)
    assert stored(core, "other") is inner[0]
    assert stored(core, "a") is a
    assert core.object_count == 2


def test_class_may_compose_its_own_name_directly(core, Kw, records):
    inner = []
    new_class(core, "Outer", lambda self, kwargs: inner.append(core.compose("a", {"a": plain()})))
    records.clear()
    outer = core.compose("a", {"a": plain("app.Outer")})
    # the inner one was stored first, the outer one replaced it without a warning
    assert isinstance(inner[0], Kw)
    assert stored(core, "a") is outer
    assert core.object_count == 1
    assert records.records == []


def compose_c_from_class(core, config):
    new_class(core, "Reaching", lambda self, kwargs: core.compose("c", config))
    return config


def compose_b_from_item_access(core, config):
    class Config(dict):
        def __getitem__(self, key):
            if key == "a":
                core.compose("b", self)
            return dict.__getitem__(self, key)

    return Config(config)


@pytest.mark.parametrize(
    "reenter",
    [compose_c_from_class, compose_b_from_item_access],
    ids=["class-call", "configuration-item-access"],
)
def test_reentrant_compose_is_a_composition_of_its_own(core, Kw, reenter):
    # "a" waits for "b" while Python code composes a name that leads back to "a". That inner
    # compose does not see the outer one's names: it composes "a" itself, which re-enters again,
    # and so on, until the interpreter's recursion limit ends it cleanly.
    config = reenter(
        core,
        {
            "a": {"__reference__": REF, "b": MARK},
            "b": plain("app.Reaching")
            if reenter is compose_c_from_class
            else {"__reference__": REF, "a": MARK},
            "c": {"__reference__": REF, "a": MARK},
        },
    )
    with pytest.raises(RecursionError):
        core.compose("a", config)
    assert core.object_count == 0
    # with "a" already composed, the same configuration composes
    core.compose("a", {"a": plain()})
    core.compose("a", config)
    assert core.object_count == 2 + (reenter is compose_c_from_class)


DEPTH = 100_000

DEEP = r"""
import _morvel

class Node:
    def __init__(self, logger, **marked):
        self.next = next(iter(marked.values()), None)

Node.__module__ = "deep"
core = _morvel.Core()
core.register_class("", Node)
N = {depth}
config = {{f"c{{i}}": {{"__reference__": "deep.Node", f"c{{i + 1}}": "__compose__"}} for i in range(N - 1)}}
config[f"c{{N - 1}}"] = {{"__reference__": "deep.Node"}}
if {cycle}:
    config[f"c{{N - 1}}"]["c0"] = "__compose__"
try:
    node = core.compose("c0", config)
except ValueError as error:
    text = str(error)
    print("error", core.object_count, text.count(" -> "), text[:39], text[-29:], sep="\n")
else:
    length = 0
    while node is not None:
        length += 1
        last, node = node, node.next
    print("chain", core.object_count, length, type(last).__name__, sep="\n")
"""


def run_deep(cycle):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_morvel.__file__))
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(DEEP.format(depth=DEPTH, cycle=cycle))],
        capture_output=True,
        text=True,
        timeout=600,
        env=env,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.splitlines()


def test_deep_chain_composes():
    assert run_deep(cycle=False) == ["chain", str(DEPTH), str(DEPTH), "Node"]


def test_deep_cycle_is_reported():
    assert run_deep(cycle=True) == [
        "error",
        "0",
        str(DEPTH),
        'Circular composition: "c0" -> "c1" -> "',
        f'"c{DEPTH - 2}" -> "c{DEPTH - 1}" -> "c0".',
    ]


SHUTDOWN = """
import codecs, os, _morvel

class K:
    def __init__(self, **kwargs):
        pass

K.__module__ = "builtins"
core = _morvel.Core()
core.register_class("", K)
core.compose("warm", {"warm": {"__reference__": "builtins.K"}})

class Late:
    # A codec search function: the interpreter drops it only after it has dropped sys.modules.
    # Everything __del__ needs is bound beforehand, since the module's globals are gone by then.
    def __init__(self, core):
        self.core = core

    def __call__(self, name):
        return None

    def __del__(self, write=os.write, catch=BaseException, kind=type, text=str):
        try:
            self.core.compose("late", {"late": {"__reference__": "builtins.K"}})
            write(1, b"composed")
        except catch as error:
            write(1, (kind(error).__name__ + ": " + text(error)).encode())

codecs.register(Late(core))
"""


def test_compose_while_the_interpreter_shuts_down_fails_cleanly():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_morvel.__file__))
    done = subprocess.run(
        [sys.executable, "-c", SHUTDOWN], capture_output=True, text=True, timeout=120, env=env
    )
    assert done.returncode == 0, done.stderr[-3000:]
    # By then the builtins no longer hold the interpreter's __import__: the import of logging
    # goes through what they hold, and fails as the interpreter's own import would.
    assert done.stdout == "TypeError: 'NoneType' object is not callable"


# --- Python code that calls back or changes things meanwhile --------------------------------


@pytest.mark.parametrize("target", ["x", "other"], ids=["same-name", "other-name"])
def test_handler_composes_during_the_repeat_warning(core, Kw, records, handler, target):
    config = {"x": plain(), "other": plain()}
    inner, busy = [], []

    def action(message):
        if not busy:
            busy.append(True)
            inner.append(core.compose(target, config))

    first = core.compose("x", config)
    handler(action)
    outer = core.compose("x", config)
    assert stored(core, "x") is outer
    assert outer is not first
    assert outer is not inner[0]
    assert stored(core, target) is (outer if target == "x" else inner[0])
    assert core.object_count == (1 if target == "x" else 2)
    assert records.records == [warning("x")] * (2 if target == "x" else 1)


def test_configuration_getitem_that_reshapes_the_configuration(core, Kw):
    class Config(dict):
        def __getitem__(self, key):
            if key == "a":
                self.pop("unused", None)
                for i in range(300):
                    self.setdefault(f"n{i}", plain())
            return dict.__getitem__(self, key)

    config = Config(x={"__reference__": REF, "a": MARK, "b": MARK}, unused=plain(), a=plain(), b=plain())
    x = core.compose("x", config)
    assert x.args == {"a": stored(core, "a"), "b": stored(core, "b")}
    assert len(config) == 303
    assert core.compose("n299", config).args == {}


def test_component_getitem_that_adds_entries_during_the_walk(core, Kw):
    class Part(dict):
        def __getitem__(self, key):
            if key == "__mirror__":
                added = sum(1 for k in dict.keys(self) if k.startswith("n"))
                if added < 5:
                    dict.__setitem__(self, f"n{added}", added)
            return dict.__getitem__(self, key)

    part = Part({"__reference__": REF, "a": 1, "__mirror__": {}})
    obj = core.compose("x", {"x": part})
    # the walk is live: entries added on the way are visited
    assert list(obj.args.items()) == [("a", 1), ("n0", 0), ("n1", 1), ("n2", 2), ("n3", 3), ("n4", 4)]


def _adds(parent):
    for i in range(100):
        parent[f"y{i}"] = i


def _deletes_later(parent):
    del parent["x3"], parent["x4"]


def _deletes_and_adds(parent):
    del parent["x0"], parent["x1"], parent["x3"]
    for i in range(100):
        parent[f"y{i}"] = i


def _clears(parent):
    parent.clear()


def _deletes_own_entry(parent):
    del parent["d"]


@pytest.mark.parametrize(
    "change",
    [_adds, _deletes_later, _deletes_and_adds, _clears, _deletes_own_entry],
    ids=["adds-many", "deletes-later-keys", "deletes-then-resizes", "clears", "deletes-its-own-entry"],
)
def test_on_demand_component_changes_its_parents_configuration(core, Kw, change):
    config = {"p": {"__reference__": REF, "x0": 0, "x1": 1, "d": MARK, "x3": 3, "x4": 4}}
    config["d"] = plain("app.Meddler")
    new_class(core, "Meddler", lambda self, kwargs: change(config["p"]))
    ever = set(config["p"]) | {f"y{i}" for i in range(100)}
    p = core.compose("p", config)
    assert p.kwargs["d"] is stored(core, "d")
    assert set(p.args) <= ever - {"__reference__"}
    assert stored(core, "p") is p
    if change is _adds:
        assert list(p.args) == ["x0", "x1", "d", "x3", "x4"] + [f"y{i}" for i in range(100)]
    if change is _deletes_later:
        assert list(p.args) == ["x0", "x1", "d"]


def test_on_demand_component_drops_its_parent_from_the_configuration(core, Kw):
    config = {"p": {"__reference__": REF, "d": MARK, "e": MARK}, "e": plain()}
    config["d"] = plain("app.Meddler")
    new_class(core, "Meddler", lambda self, kwargs: config.pop("p"))
    p = core.compose("p", config)
    assert p.args == {"d": stored(core, "d"), "e": stored(core, "e")}
    assert "p" not in config


def test_mirror_value_str_composes_on_the_same_core(core, Kw):
    class Composing:
        def __str__(self):
            core.compose("side", {"side": plain()})
            return "k"

    obj = core.compose("x", {"x": {"__reference__": REF, "a": 1, "__mirror__": {"a": Composing()}}})
    assert obj.args == {"k": 1}
    assert is_composed(core, "side")


def test_compose_iterable_that_composes_and_registers(core, Kw):
    class Names:
        def __iter__(self):
            core.register_class("Late", Kw)
            core.compose("side", {"side": plain("app.Late")})
            return iter(["d"])

    obj = core.compose("x", {"x": {"__reference__": "app.Late", "__compose__": Names()}, "d": plain()})
    assert obj.args == {"d": stored(core, "d")}
    assert core.object_count == 3
