"""Changes to a configuration from the command line, in the manner of hydra's overrides.

    path=value     replace an entry that exists            report.top=5
    +path=value    add an entry that does not exist yet    +report.title="Birds"
    ++path=value   set an entry, whether or not it exists  ++report.title=Birds
    ~path          remove an entry                         ~words.stopwords
    ~path=value    remove it only if it holds that value   ~report.top=10

A path is a component name followed by keys, separated by dots (`report.top`); a part that is a
whole number indexes a list (`words.stopwords.0`). A value is read as JSON when it parses as JSON
(`5`, `2.5`, `true`, `null`, `"text"`, `[1, 2]`, `{"a": 1}`) and as text otherwise (`Birds`,
`data/my.txt`, and `NaN` or `Infinity`, which JSON has not); text in single quotes is taken as
it is, quotes removed (`'true'` is the text true). A value that begins with `[` or `{` but is
not JSON is refused rather than read as text, and so is a number that no float or int of the
interpreter's holds (`1e400`, ten thousand digits).
"""

from __future__ import annotations

import json
from collections.abc import Iterable, MutableMapping, MutableSequence

from .suggest import did_you_mean

TYPE_CHECKING = False
if TYPE_CHECKING:
    from dataclasses import dataclass
    from typing import Any, Literal

    Operation = Literal["set", "add", "force", "remove"]
else:
    from ._record import dataclass


class OverrideError(ValueError):
    """An override that cannot be read or applied; the message says why."""


@dataclass(frozen=True)
class Override:
    """One parsed change: `operation` at `path` (keys and list indices), with `value` for
    set, add and force, and for a conditional remove."""

    text: str
    operation: Operation
    path: tuple[str, ...]
    value: Any = None
    has_value: bool = False


def _not_json(name: str) -> Any:
    """JSON has no NaN or Infinity, which Python's reader takes: such a value is text."""
    raise ValueError(f"{name} is not JSON")


def _integer(digits: str) -> int:
    try:
        return int(digits)
    except ValueError:  # more digits than the interpreter's limit
        raise OverrideError(
            f"{_cut(digits)} is a number of more digits than the interpreter reads "
            f"(sys.set_int_max_str_digits)"
        ) from None


def _float(digits: str) -> float:
    value = float(digits)  # JSON's digits: never NaN
    if abs(value) == float("inf"):
        raise OverrideError(f"{_cut(digits)} is a number beyond the range of a float")
    return value


def parse_value(text: str) -> Any:
    if len(text) >= 2 and text[0] == text[-1] == "'":
        return text[1:-1]
    try:
        return json.loads(text, parse_constant=_not_json, parse_int=_integer, parse_float=_float)
    except RecursionError:
        raise OverrideError(
            f"{_cut(text)} is nested too deeply (deeper than the interpreter's recursion limit)"
        ) from None
    except OverrideError:
        raise
    except ValueError:
        if text[:1] in ("[", "{"):
            raise OverrideError(
                f"{_cut(text)} is neither JSON nor text: a list or table must be written as JSON "
                '(["a", "b"]), and text beginning with [ or { must be quoted (\'[a, b]\')'
            ) from None
        return text


def _cut(text: str, limit: int = 80) -> str:
    """An override (or its value) quoted for a message, cut when long."""
    return repr(text) if len(text) <= limit else repr(text[: limit - 3]) + "..."


def short(value: object, limit: int = 60) -> str:
    """A JSON-like text of `value`, cut at about `limit` characters. Containers are entered
    only as far as the text needs, so a value that shares its parts (YAML aliases) or holds
    itself costs no more than a small one."""
    out: list[str] = []
    room = [limit]

    def put(text: str) -> None:
        out.append(text)
        room[0] -= len(text)

    def render(item: object) -> None:  # each level writes a bracket first: depth <= limit
        if room[0] <= 0:
            return
        if isinstance(item, (dict, list, tuple)):
            opening, closing = ("{", "}") if isinstance(item, dict) else ("[", "]")
            put(opening)
            entries = iter(item.items()) if isinstance(item, dict) else iter(item)
            for index, entry in enumerate(entries):
                if room[0] <= 0:
                    return
                if index:
                    put(", ")
                if isinstance(item, dict):
                    render(entry[0])
                    put(": ")
                    render(entry[1])
                else:
                    render(entry)
            put(closing)
        elif item is None or isinstance(item, (bool, int, float)):
            put(json.dumps(item) if not isinstance(item, int) or abs(item) < 10**40 else "a large int")
        elif isinstance(item, str):
            put(json.dumps(item[: max(room[0], 0) + 1], ensure_ascii=False))
        else:
            kind = type(item).__name__
            put(("an " if kind[:1] in "aeiou" else "a ") + kind)

    render(value)
    text = "".join(out)
    return text if len(text) <= limit and room[0] >= 0 else text[: limit - 3] + "..."


def parse(text: str) -> Override:
    """Read one override (`path=value`, `+path=value`, `++path=value`, `~path`, `~path=value`)."""
    operation: Operation
    body = text
    if body.startswith("++"):
        operation, body = "force", body[2:]
    elif body.startswith("+"):
        operation, body = "add", body[1:]
    elif body.startswith("~"):
        operation, body = "remove", body[1:]
    else:
        operation = "set"
    path_text, equals, value_text = body.partition("=")
    if not equals and operation != "remove":
        raise OverrideError(f"{_cut(text)}: expected path=value (for example report.top=5)")
    path = tuple(path_text.strip().split("."))
    if any(part == "" for part in path):
        raise OverrideError(f"{_cut(text)}: the path {path_text!r} has an empty part")
    if not equals:
        return Override(text, operation, path)
    return Override(text, operation, path, parse_value(value_text), has_value=True)


def _where(path: tuple[str, ...]) -> str:
    return ".".join(path) if path else "the components"


def _missing(where: str, part: str) -> str:
    return f"no component {part!r}" if where == "the components" else f"{where} has no entry {part!r}"


def _hint(part: str, container: MutableMapping[Any, Any]) -> str:
    hint = did_you_mean(part, [k for k in container if isinstance(k, str)])
    return f"; {hint}" if hint else ""


def _step(container: object, part: str, override: Override, where: str) -> tuple[Any, Any]:
    """The container's child `part`: (key or index, child), or an error when it is missing."""
    if isinstance(container, MutableMapping):
        if part in container:
            return part, container[part]
        raise OverrideError(f"{_cut(override.text)}: {_missing(where, part)}{_hint(part, container)}")
    if isinstance(container, MutableSequence):
        try:
            index = int(part)
            return index, container[index]
        except (ValueError, IndexError):
            raise OverrideError(
                f"{_cut(override.text)}: {where} is a list of {len(container)}; "
                f"{part!r} is not an index in it"
            ) from None
    kind = type(container).__name__
    article = "an" if kind[:1] in "aeiou" else "a"
    raise OverrideError(f"{_cut(override.text)}: {where} is {article} {kind}, which has no entries")


def apply(components: MutableMapping[Any, Any], override: Override) -> None:
    """Carry out one override on a configuration dictionary."""
    path = override.path
    container: Any = components
    steps: list[Any] = []
    for depth, part in enumerate(path[:-1]):
        step, container = _step(container, part, override, _where(path[:depth]))
        steps.append(step)
    where, last, dotted = _where(path[:-1]), path[-1], ".".join(path)
    if isinstance(container, MutableMapping):
        key: Any = last
        exists = last in container
        current = container.get(last)
        if not exists and override.operation == "set":
            raise OverrideError(
                f"{_cut(override.text)}: {_missing(where, last)}{_hint(last, container)} "
                f"(to add one, write +{dotted}=...)"
            )
        if not exists and override.operation == "remove":
            raise OverrideError(f"{_cut(override.text)}: {_missing(where, last)}{_hint(last, container)}")
        if exists and override.operation == "add":
            raise OverrideError(
                f"{_cut(override.text)}: {dotted} is set already "
                f"(to replace it, write {dotted}=... or ++{dotted}=...)"
            )
    else:
        if override.operation == "add":
            raise OverrideError(
                f"{_cut(override.text)}: {where} is a list; replace an item ({dotted}=...) instead"
            )
        key, current = _step(container, last, override, where)
    if override.operation == "remove":
        try:
            differs = override.has_value and bool(current != override.value)
        except RecursionError:
            differs = True
        if differs:
            raise OverrideError(
                f"{_cut(override.text)}: {dotted} holds {short(current)}, not the value given"
            )
        del _unshared(components, steps)[key]
        return
    _unshared(components, steps)[key] = override.value


def _unshared(components: MutableMapping[Any, Any], steps: list[Any]) -> Any:
    """The container at the end of `steps`, each container on the way (below the components)
    replaced by a copy of itself first: an override changes its own entry only, and leaves a
    value that the file shares between places (a YAML alias) as it is in the others."""
    import copy

    container: Any = components
    for step in steps:
        child = copy.copy(container[step])
        container[step] = child
        container = child
    return container


def apply_all(components: MutableMapping[Any, Any], overrides: Iterable[str | Override]) -> None:
    for item in overrides:
        apply(components, parse(item) if isinstance(item, str) else item)
