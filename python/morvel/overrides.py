"""Changes to a configuration from the command line, in the manner of hydra's overrides.

    path=value     replace an entry that exists            report.top=5
    +path=value    add an entry that does not exist yet    +report.title="Birds"
    ++path=value   set an entry, whether or not it exists  ++report.title=Birds
    ~path          remove an entry                         ~words.stopwords
    ~path=value    remove it only if it holds that value   ~report.top=10

A path is a component name followed by keys, separated by dots (`report.top`); a part that is a
whole number indexes a list (`words.stopwords.0`). A value is read as JSON when it parses as JSON
(`5`, `2.5`, `true`, `null`, `"text"`, `[1, 2]`, `{"a": 1}`) and as text otherwise (`Birds`,
`data/my.txt`); text in single quotes is taken as it is, quotes removed (`'true'` is the text
true). A value that begins with `[` or `{` but is not JSON is refused rather than read as text.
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


def parse_value(text: str) -> Any:
    if len(text) >= 2 and text[0] == text[-1] == "'":
        return text[1:-1]
    try:
        return json.loads(text)
    except ValueError:
        if text[:1] in ("[", "{"):
            raise OverrideError(
                f"{text!r} is neither JSON nor text: a list or table must be written as JSON "
                '(["a", "b"]), and text beginning with [ or { must be quoted (\'[a, b]\')'
            ) from None
        return text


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
        raise OverrideError(f"{text!r}: expected path=value (for example report.top=5)")
    path = tuple(path_text.strip().split("."))
    if any(part == "" for part in path):
        raise OverrideError(f"{text!r}: the path {path_text!r} has an empty part")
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
        raise OverrideError(f"{override.text!r}: {_missing(where, part)}{_hint(part, container)}")
    if isinstance(container, MutableSequence):
        try:
            index = int(part)
            return index, container[index]
        except (ValueError, IndexError):
            raise OverrideError(
                f"{override.text!r}: {where} is a list of {len(container)}; {part!r} is not an index in it"
            ) from None
    kind = type(container).__name__
    article = "an" if kind[:1] in "aeiou" else "a"
    raise OverrideError(f"{override.text!r}: {where} is {article} {kind}, which has no entries")


def apply(components: MutableMapping[Any, Any], override: Override) -> None:
    """Carry out one override on a configuration dictionary."""
    path = override.path
    container: Any = components
    for depth, part in enumerate(path[:-1]):
        _, container = _step(container, part, override, _where(path[:depth]))
    where, last, dotted = _where(path[:-1]), path[-1], ".".join(path)
    if isinstance(container, MutableMapping):
        key: Any = last
        exists = last in container
        current = container.get(last)
        if not exists and override.operation == "set":
            raise OverrideError(
                f"{override.text!r}: {_missing(where, last)}{_hint(last, container)} "
                f"(to add one, write +{dotted}=...)"
            )
        if not exists and override.operation == "remove":
            raise OverrideError(f"{override.text!r}: {_missing(where, last)}{_hint(last, container)}")
        if exists and override.operation == "add":
            raise OverrideError(
                f"{override.text!r}: {dotted} is set already "
                f"(to replace it, write {dotted}=... or ++{dotted}=...)"
            )
    else:
        if override.operation == "add":
            raise OverrideError(
                f"{override.text!r}: {where} is a list; replace an item ({dotted}=...) instead"
            )
        key, current = _step(container, last, override, where)
    if override.operation == "remove":
        if override.has_value and current != override.value:
            raise OverrideError(
                f"{override.text!r}: {dotted} holds {json.dumps(current, default=repr)}, not the value given"
            )
        del container[key]
        return
    container[key] = override.value


def apply_all(components: MutableMapping[Any, Any], overrides: Iterable[str | Override]) -> None:
    for item in overrides:
        apply(components, parse(item) if isinstance(item, str) else item)
