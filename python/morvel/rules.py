"""The Core's rules for reading a configuration and a plan, for code that reasons about them
without composing: which keys are reserved, what counts as a marker, how a name becomes bytes,
under which keyword an entry is passed.

Every function here answers as `_morvel.Core` would; the tests hold them to the module.
"""

from __future__ import annotations

from collections.abc import Iterator, Mapping

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


REFERENCE = "__reference__"
COMPOSE = "__compose__"
MIRROR = "__mirror__"
MARKER = "__compose__"
LOGGER = "logger"
COMPONENT_KEYS = (REFERENCE, COMPOSE, MIRROR)

RULE = "__rule__"
ACTION = "__action__"
NAME = "__name__"
ENABLE = "__enable__"
RULES = ("linear", "default")
PLAN_KEYS = (RULE, ACTION)
ACTION_KEYS = (NAME, ENABLE)


def rule_text(rule: object) -> str:
    """The text execute reads a rule as: a `str` as it is, anything else through `str()`. A plain
    container's text begins with its bracket, so it names no rule whatever it holds: "" stands for
    it, without building a text that a file's shared values (YAML aliases) can make exponentially
    long."""
    if isinstance(rule, str):
        return rule
    if rule.__class__ in (list, dict, tuple, set, frozenset):
        return ""
    return str(rule)


class NotText(Exception):
    """A name that the Core cannot turn into bytes; the message says what it is instead."""


# Values of these kinds compare with the marker text without running Python code.
PLAIN_VALUES = frozenset({str, int, float, bool, type(None), list, dict, tuple})


def plain_marks(component: Any) -> list[Any] | None:
    """The "__compose__" list of a component that can be read the quick way (empty when it has
    none): a dict whose values are all of `PLAIN_VALUES` and none the marker text, so that its
    marked entries are the ones that list names. None for any other component."""
    if component.__class__ is not dict:
        return None
    values = component.values()
    if not PLAIN_VALUES.issuperset(map(type, values)) or MARKER in values:
        return None
    if COMPOSE not in component:
        return []
    marked = component[COMPOSE]
    return marked if marked.__class__ is list else None


def text(value: object) -> bytes:
    """The bytes the Core takes a name as: a `str` as strict UTF-8, `bytes` as they are."""
    if isinstance(value, str):
        try:
            return str.encode(value, "utf-8")
        except UnicodeEncodeError:
            raise NotText("a str that is no UTF-8 text (it holds a lone surrogate)") from None
    if isinstance(value, bytes):
        return bytes(value)
    kind = type(value).__name__
    raise NotText(("an " if kind[:1] in "aeiou" else "a ") + kind)


def reserved(key: bytes) -> bool:
    """A component configuration key that composition never passes to the class."""
    return len(key) >= 4 and (key[:2] == b"__" or key[-2:] == b"__")


def reserved_str(key: str) -> bool:
    """`reserved` of a `str` key's text, told without encoding it where its length tells (a
    `str` of other characters than ASCII has more bytes than characters)."""
    if not (key[:2] == "__" or key[-2:] == "__"):
        return False
    return len(key) >= 4 or len(key.encode("utf-8", "surrogatepass")) >= 4


def is_marker(value: object) -> bool:
    """Whether a value is the composition marker. Raises `NotText` for a `str` that is no
    UTF-8 text, as the Core's marker test does."""
    if value.__class__ is str and value.isascii():
        return value == MARKER
    if isinstance(value, str):
        return text(value) == b"__compose__"
    return False


def is_text(value: object) -> bool:
    try:
        text(value)
    except NotText:
        return False
    return True


def as_dict(value: object) -> dict[Any, Any]:
    """A mapping as the Core reads one: a `dict` itself, anything else through `dict()`
    (whose error passes through)."""
    if isinstance(value, dict):
        return value
    converted: dict[Any, Any] = dict(value)  # type: ignore[call-overload]
    return converted


def as_list(value: object) -> list[Any]:
    """A list as the Core reads one: a `list` itself, anything else through `list()`."""
    if isinstance(value, list):
        return value
    converted: list[Any] = list(value)  # type: ignore[call-overload]
    return converted


def component_name(key: object) -> str | None:
    """The name under which a marked entry's component is looked up in the configuration
    (the key's bytes decoded), or None when the key cannot name one."""
    try:
        return text(key).decode("utf-8")
    except (NotText, UnicodeDecodeError):
        return None


def walked(component: Mapping[Any, Any], marked: list[Any]) -> list[tuple[Any, Any]]:
    """The entries that composition walks, in its order, with `marked` the list "__compose__"
    reads as: the component configuration's own, then the entries that the list adds (an
    element already present keeps its place and becomes a marker). Raises `TypeError` for an
    element that cannot be a key."""
    entries = dict(component)
    for element in marked:
        entries[element] = MARKER
    return list(entries.items())


def with_markers(component: Mapping[Any, Any]) -> Iterator[tuple[Any, Any]]:
    """`walked` with the component's own "__compose__". Raises what reading "__compose__"
    raises."""
    marked: list[Any] = []
    if COMPOSE in component:
        marked = as_list(component[COMPOSE])
    yield from walked(component, marked)


def runs(action: Mapping[Any, Any]) -> bool:
    """Whether execute runs an action (a table): its "__enable__" read by item access, then its
    truth value, as `bool()` tells it. Raises what they raise."""
    return bool(action[ENABLE])


def enabled(action: Mapping[Any, Any]) -> bool:
    """`runs`, for a reader that goes on: an action whose "__enable__" cannot be read or told
    true runs nothing."""
    try:
        return runs(action)
    except Exception:
        return False


def renamed(name: str, mirror: Mapping[Any, Any]) -> str:
    """The keyword "__mirror__" (read as `mirror`) passes the entry `name` under. Raises
    `NotText` for a keyword that is no text."""
    if name not in mirror:
        return name
    given = mirror[name]
    word = given if isinstance(given, str) else str(given)
    # An exact ASCII `str` is its own UTF-8 text.
    return word if word.__class__ is str and word.isascii() else text(word).decode("utf-8")


def keyword(key: object, component: Mapping[Any, Any]) -> str:
    """The keyword under which an entry is passed ("__mirror__" applied). Raises what reading
    "__mirror__" raises, and `NotText` for a key or a mirror value that is no text."""
    name = text(key).decode("utf-8")
    if MIRROR not in component:
        return name
    return renamed(name, as_dict(component[MIRROR]))


def marked_targets(component: Mapping[Any, Any]) -> Iterator[tuple[str, str]]:
    """(component name, keyword) of each marked entry that composition would fill, in walk
    order. Entries the Core would refuse are left out: this is for reading sound
    configurations (drawing them, ordering them); `morvel.check` reports the others."""
    try:
        entries = list(with_markers(component)) if COMPOSE in component else component.items()
    except Exception:
        return
    for key, value in entries:
        # Most entries are no marker: tell that first, by the cheapest test that is right.
        if value.__class__ is not str:
            if not isinstance(value, str):
                continue
        elif value != MARKER:
            continue
        try:
            if not is_marker(value) or reserved(text(key)):
                continue
            yield text(key).decode("utf-8"), keyword(key, component)
        except Exception:
            continue


def reserved_name(key: str) -> bool:
    """`reserved` of a `str` key, its length counted in UTF-8 bytes (a key of "__" and one
    character outside ASCII is reserved, "___" is not). Raises `NotText` for a `str` that is no
    UTF-8 text, as composing fails on such a key."""
    if not key.isascii():
        text(key)  # refuses a lone surrogate
    return reserved_str(key)


# A character of UTF-8 text (anything but a lone surrogate), and one outside ASCII, which takes
# two bytes or more.
_CHAR = r"[^\ud800-\udfff]"
_WIDE = r"[^\u0000-\u007f\ud800-\udfff]"
# The keys that `reserved_name` holds reserved, as a regular expression of the subset that
# ECMA-262 (JSON Schema's "pattern") and Python's `re` read alike: the whole key UTF-8 text, "__"
# then two bytes or more, or two bytes or more then "__". The end is told by a look-ahead, since
# "$" of `re` also matches before a final line feed.
RESERVED_PATTERN = rf"^(?:__(?:{_CHAR}{{2,}}|{_WIDE})|(?:{_CHAR}{{2,}}|{_WIDE})__)(?![\s\S])"


def mirrored(component: Mapping[Any, Any]) -> dict[str, str]:
    """The keyword that "__mirror__" passes each entry of a `str` key as (`keyword` of those
    keys, read once): empty without "__mirror__". Raises what reading it raises, and `NotText`
    for a mirror value that is no text."""
    if MIRROR not in component:
        return {}
    mirror = as_dict(component[MIRROR])
    return {key: renamed(key, mirror) for key in mirror if isinstance(key, str)}
