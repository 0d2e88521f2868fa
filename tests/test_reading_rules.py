"""`morvel.rules`, the package's one statement of how the Core reads a configuration and a plan,
held to `_morvel.Core` on generated keys and values: which keys composing passes or ignores or
fails on, under which keyword, which values are markers, which actions execute runs and which
rules it accepts; and the JSON Schema's pattern of reserved keys, compiled with `re`, against
the same keys."""

from __future__ import annotations

import re
from typing import Any

import _morvel
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from test_cli_support import morvel  # noqa: F401  (the package, from the tree if need be)

from morvel import rules, schema

RESERVED = re.compile(rules.RESERVED_PATTERN)
REF = "reading.Recorder"


class Recorder:
    """Keeps its keyword arguments; calling it counts the call."""

    def __init__(self, **kwargs: Any) -> None:
        self.kwargs = kwargs
        self.calls = 0

    def __call__(self) -> None:
        self.calls += 1


Recorder.__module__ = "reading"


def new_core() -> _morvel.Core:
    core = _morvel.Core()
    core.register_class("", Recorder)
    return core


def composed(component: dict[Any, Any], **others: dict[Any, Any]) -> tuple[str, Any]:
    """What the Core made of the component "c": ("passed", its keyword arguments but the
    logger) or ("failed", the exception's type)."""
    try:
        made = new_core().compose("c", {"c": component, **others})
    except Exception as error:
        return "failed", type(error)
    return "passed", {k: v for k, v in made.kwargs.items() if k != rules.LOGGER}


# -- keys -----------------------------------------------------------------------------------------

# One character of each UTF-8 length, a lone surrogate, and characters that regular expressions
# treat apart (line ends, NUL).
CHARACTERS = ["_", "a", "é", "€", "😀", "\ud800", "\udfff", "\n", "\r", "\u2028", "\x00"]
FRAMES = ["", "_", "__", "___"]

str_keys = st.builds(
    lambda start, middle, end: start + "".join(middle) + end,
    st.sampled_from(FRAMES),
    st.lists(st.sampled_from(CHARACTERS), max_size=4),
    st.sampled_from(FRAMES),
)
# The same keys as bytes (a lone surrogate's bytes are no UTF-8), and bytes no text gives.
bytes_keys = str_keys.map(lambda key: key.encode("utf-8", "surrogatepass")) | st.builds(
    lambda start, middle, end: start + middle + end,
    st.sampled_from([b"", b"_", b"__"]),
    st.sampled_from([b"\xff", b"\xc3", b"a\x80", b"\xf0\x9f\x98"]),
    st.sampled_from([b"", b"_", b"__"]),
)
keys = (str_keys | bytes_keys).filter(lambda key: key not in (*rules.COMPONENT_KEYS, rules.LOGGER))


def expected_entry(key: str | bytes, component: dict[Any, Any]) -> tuple[str, Any]:
    """What `rules` says composing makes of the entry `key` (valued 1) of `component`."""
    try:
        if rules.reserved(rules.text(key)):
            return "passed", {}
        word = rules.keyword(key, component)
    except rules.NotText:
        return "failed", RuntimeError  # the Core's failed conversion
    except Exception as error:
        return "failed", type(error)  # as reading "__mirror__", or decoding bytes, raises it
    # An entry passed as "logger" is replaced by the Core's own logger.
    return "passed", {} if word == rules.LOGGER else {word: 1}


def expected_reserved(key: str) -> bool | None:
    """`reserved_name`, None where it tells that composing fails."""
    try:
        return rules.reserved_name(key)
    except rules.NotText:
        return None


@settings(max_examples=500, deadline=None)
@given(key=keys)
def test_composing_passes_the_keys_that_rules_do_not_reserve(key: str | bytes) -> None:
    component = {rules.REFERENCE: REF, key: 1}
    outcome = composed(component)
    assert outcome == expected_entry(key, component)
    if isinstance(key, str):
        ignored = outcome == ("passed", {})
        assert expected_reserved(key) == (ignored if outcome[0] == "passed" else None)
        # The schema allows a key beside the class's own keywords exactly where composing ignores it.
        assert (RESERVED.search(key) is not None) == ignored


@pytest.mark.parametrize(
    ("key", "reserved"),
    [
        pytest.param("__é", True, id="two-underscores-and-a-2-byte-character"),
        pytest.param("é__", True, id="a-2-byte-character-and-two-underscores"),
        pytest.param("__😀", True, id="two-underscores-and-a-4-byte-character"),
        pytest.param("___", False, id="three-underscores"),
        pytest.param("____", True, id="four-underscores"),
        pytest.param("__a", False, id="three-ascii-bytes"),
        pytest.param("_é_", False, id="underscores-apart"),
        pytest.param("_a__\n", False, id="a-line-feed-after-the-underscores"),
        pytest.param("__a\n", True, id="a-line-feed-at-the-end"),
        pytest.param("__\ud800", None, id="lone-surrogate"),
        pytest.param("ab\udfff__", None, id="lone-surrogate-before-the-underscores"),
    ],
)
def test_the_reserved_keys_counted_in_bytes(key: str, reserved: bool | None) -> None:
    """The cases of the fault the schema had (it counted characters), told by all three."""
    component = {rules.REFERENCE: REF, key: 1}
    outcome = composed(component)
    assert outcome == (
        ("failed", RuntimeError) if reserved is None else ("passed", {} if reserved else {key: 1})
    )
    assert expected_reserved(key) == reserved
    assert (RESERVED.search(key) is not None) == bool(reserved)


def test_the_schema_of_a_component_allows_exactly_the_reserved_keys() -> None:
    jsonschema = pytest.importorskip("jsonschema")

    class Part:
        def __init__(self, size: int, logger: object = None) -> None:
            pass

    found = schema.component_schema(Part, {rules.REFERENCE: "m.Part"})
    validator = jsonschema.Draft202012Validator({**found, "$defs": {"component": {"type": "object"}}})
    for key, reserved in [("__é", True), ("é__", True), ("___", False), ("__a", False), ("__note", True)]:
        component = {rules.REFERENCE: "m.Part", "size": 1, key: 1}
        assert validator.is_valid(component) == reserved, key
        assert composed({**component, rules.REFERENCE: REF}) == (
            "passed",
            {"size": 1} if reserved else {"size": 1, key: 1},
        )


# -- keywords: "__mirror__" ---------------------------------------------------------------------


class Shown:
    """A mirror value that is no text: composing passes the entry as its `str()`."""

    def __init__(self, text: str) -> None:
        self.text = text

    def __str__(self) -> str:
        return self.text


mirror_values = (
    st.sampled_from(["b", "é", "__b__", "logger", "\ud800", ""])
    | st.integers(-3, 3)
    | st.sampled_from(["x", "\udfff"]).map(Shown)
    | st.just(b"b")
)


@settings(max_examples=300, deadline=None)
@given(key=str_keys.filter(lambda k: k not in (*rules.COMPONENT_KEYS, rules.LOGGER)), renamed=mirror_values)
def test_the_keyword_of_a_mirrored_entry(key: str, renamed: object) -> None:
    component = {rules.REFERENCE: REF, key: 1, rules.MIRROR: {key: renamed}}
    outcome = composed(component)
    assert outcome == expected_entry(key, component)
    if outcome[0] == "passed" and not rules.reserved_name(key):
        # The mirror read once says the same as asking for each key.
        assert rules.mirrored(component) == {key: rules.keyword(key, component)}


# -- markers ------------------------------------------------------------------------------------


class Text(str):
    pass


class Renamed(str):
    def __str__(self) -> str:
        return "__compose__"


marker_values = st.sampled_from(
    [
        "__compose__",
        "__compose_",
        "__compose__ ",
        "__Compose__",
        "__compose__\x00",
        "__compose\ud800",
        b"__compose__",
        bytearray(b"__compose__"),
        Text("__compose__"),
        Text("__other__"),
        Renamed("x"),
        ["__compose__"],
        None,
        11,
    ]
)


@settings(max_examples=100, deadline=None)
@given(value=marker_values)
def test_markers(value: object) -> None:
    outcome = composed({rules.REFERENCE: REF, "k": value}, k={rules.REFERENCE: REF})
    try:
        marker = rules.is_marker(value)
    except rules.NotText:
        assert outcome == ("failed", RuntimeError)
        return
    assert outcome[0] == "passed"
    assert isinstance(outcome[1]["k"], Recorder) == marker
    if not marker:
        assert outcome[1]["k"] is value


@pytest.mark.parametrize(
    ("component", "entries"),
    [
        pytest.param({"a": 1}, ["a"], id="own-entries"),
        pytest.param({"a": 1, rules.COMPOSE: ["b", "a"]}, ["a", "b"], id="an-element-keeps-its-place"),
        pytest.param({rules.COMPOSE: "ba", "c": 2}, ["c", "b", "a"], id="a-text-marks-each-character"),
        pytest.param({rules.COMPOSE: ("b", "b")}, ["b"], id="marked-twice"),
    ],
)
def test_the_walk_order(component: dict[str, Any], entries: list[str]) -> None:
    config = {rules.REFERENCE: REF, **component}
    walked = [key for key, _ in rules.with_markers(config) if not rules.reserved(rules.text(key))]
    assert walked == entries
    outcome = composed(config, **{n: {rules.REFERENCE: REF} for n in "ab"})
    assert outcome[0] == "passed" and list(outcome[1]) == entries


# -- the plan: which actions run, which rules are accepted ---------------------------------------


class Truth:
    """A flag whose truth value is `value`, or whose truth test raises."""

    def __init__(self, value: bool | None) -> None:
        self.value = value

    def __bool__(self) -> bool:
        if self.value is None:
            raise ZeroDivisionError("no truth value")
        return self.value


flags = (
    st.none()
    | st.booleans()
    | st.integers(-2, 2)
    | st.floats(allow_nan=True)
    | st.sampled_from(["", "no", "False", "0", (), [], [0], {}, {"a": 1}])
    | st.sampled_from([Truth(True), Truth(False), Truth(None)])
)


def executed(plan: dict[str, Any]) -> tuple[str, Any]:
    """("ran", the calls made) or ("failed", the exception's type) of executing a plan over the
    composed component "c"."""
    core = new_core()
    made = core.compose("c", {"c": {rules.REFERENCE: REF}})
    try:
        core.execute(plan)
    except Exception as error:
        return "failed", type(error)
    return "ran", made.calls


@settings(max_examples=200, deadline=None)
@given(flag=flags, given_flag=st.booleans())
def test_the_actions_that_run(flag: object, given_flag: bool) -> None:
    action = {rules.NAME: "c", rules.ENABLE: flag} if given_flag else {rules.NAME: "c"}
    outcome = executed({rules.RULE: "linear", rules.ACTION: [action]})
    try:
        expected: tuple[str, Any] = "ran", int(rules.runs(action))
    except Exception as error:
        expected = "failed", type(error)
    assert outcome == expected


class SaysLinear(str):
    def __str__(self) -> str:
        return "linear"


@pytest.mark.parametrize(
    "rule",
    [
        pytest.param("linear", id="linear"),
        pytest.param("default", id="default"),
        pytest.param("Linear", id="capital"),
        pytest.param("linear ", id="trailing-blank"),
        pytest.param("", id="empty"),
        pytest.param(Shown("linear"), id="str-of-an-object"),
        pytest.param(Renamed("default"), id="str-subclass-by-its-own-text"),
        pytest.param(SaysLinear("other"), id="str-subclass-whose-str-is-a-rule"),
        pytest.param(["linear"], id="list"),
        pytest.param(b"linear", id="bytes"),
    ],
)
def test_the_rules_execute_accepts(rule: object) -> None:
    outcome = executed({rules.RULE: rule, rules.ACTION: [{rules.NAME: "c", rules.ENABLE: True}]})
    assert outcome == (("ran", 1) if rules.rule_text(rule) in rules.RULES else ("failed", ImportError))
