"""The final application written out as a file: `morvel show`, in JSON, TOML or YAML.

What a format cannot hold is refused with the place of the value, never written as something
else: TOML has no null, JSON and TOML take only text keys, JSON holds no dates, none but YAML
holds a value that contains itself. YAML writes a value that the document holds at several
places once, with an anchor, and its other places as aliases; JSON and TOML repeat it, which is
refused where the repetition would make the text much larger than the document.
"""

from __future__ import annotations

import datetime
import importlib
import json
import math
import re
from collections.abc import Iterator, Mapping
from typing import Any, Literal

from .checker import Place, render_place

Format = Literal["json", "toml", "yaml"]
FORMATS: tuple[Format, ...] = ("json", "toml", "yaml")
BY_SUFFIX: dict[str, Format] = {".json": "json", ".toml": "toml", ".yaml": "yaml", ".yml": "yaml"}
# Repeating shared values may make the text this many times as many values as the document
# holds (and at least this many values) before it is refused.
GROWTH = 10
MINIMUM = 100_000

_DATES = (datetime.datetime, datetime.date, datetime.time)


class CannotShow(ValueError):
    """The document holds a value that the format cannot; the message says what and where."""


def _where(place: Place) -> str:
    return render_place(place) if place else "the top level"


def _walk(document: object, fmt: str, repeats: bool) -> None:
    """Refuses what `fmt` cannot hold: a value within itself, keys that are no text (JSON,
    TOML), null (TOML), dates (JSON), floats that are no numbers (JSON), values of other kinds;
    and, where shared values are repeated (`repeats`), a text far larger than the document."""
    on_path: set[int] = set()
    sizes: dict[int, int] = {}
    distinct = 0
    # (value, its key in its container, children left or None when not entered yet): the stack
    # is the path, so that a place is made only for an error.
    stack: list[tuple[object, str | int, Iterator[tuple[Any, object]] | None]] = [(document, "", None)]

    def place(extra: tuple[str | int, ...] = ()) -> Place:
        return (*(key for _, key, _ in stack[1:]), *extra)

    while stack:
        value, key, children = stack[-1]
        if children is None:
            if isinstance(value, (dict, list)):
                if id(value) in on_path:
                    raise CannotShow(f"{_where(place())} holds itself: only YAML can write such a value")
                if id(value) in sizes:
                    stack.pop()
                    continue
                on_path.add(id(value))
                items: Iterator[tuple[Any, object]] = (
                    iter(value.items()) if isinstance(value, dict) else iter(enumerate(value))
                )
                stack[-1] = (value, key, items)
                continue
            problem = _leaf(value, fmt)
            if problem is not None:
                raise CannotShow(f"{_where(place())} {problem}")
            stack.pop()
            continue
        entry = next(children, None)
        if entry is None:
            stack.pop()
            on_path.discard(id(value))
            assert isinstance(value, (dict, list))
            entries = value.values() if isinstance(value, dict) else value
            sizes[id(value)] = 1 + sum(sizes.get(id(child), 1) for child in entries)
            distinct += 1 + len(value)
            continue
        child_key, child = entry
        shown = child_key if isinstance(child_key, (str, int)) else repr(child_key)
        if isinstance(value, dict) and fmt != "yaml" and not isinstance(child_key, str):
            raise CannotShow(
                f"{_where(place((shown,)))}: {fmt.upper()} takes only text keys, "
                f"not {type(child_key).__name__}"
            )
        stack.append((child, shown, None))
    if repeats:
        written = sizes.get(id(document), 1)
        if written > max(GROWTH * distinct, MINIMUM):
            raise CannotShow(
                f"the document shares values that {fmt.upper()} would write out at every place "
                f"({written:,} values for the {distinct:,} it holds): show it as YAML, which keeps "
                "them shared"
            )


def _leaf(value: object, fmt: str) -> str | None:
    """Why `fmt` cannot hold a value that is no table or list (None where it can)."""
    if value is None:
        return "is null, which TOML cannot hold" if fmt == "toml" else None
    if isinstance(value, (str, bool, int)):
        return None
    if isinstance(value, float):
        if fmt == "json" and not math.isfinite(value):
            return f"is {value!r}, which JSON cannot hold"
        return None
    if isinstance(value, _DATES):
        return f"is a {type(value).__name__}, which JSON cannot hold" if fmt == "json" else None
    if fmt == "yaml" and isinstance(value, (bytes, set, tuple)):
        return None
    return f"is a {type(value).__name__}, which {fmt.upper()} cannot hold"


def to_json(document: Mapping[str, Any]) -> str:
    _walk(document, "json", repeats=True)
    return json.dumps(document, indent=2, ensure_ascii=False) + "\n"


def to_yaml(document: Mapping[str, Any]) -> str:
    _walk(document, "yaml", repeats=False)
    yaml: Any = importlib.import_module("yaml")

    class Dumper(yaml.SafeDumper):  # type: ignore[misc]
        pass

    # Values met twice are written once, with an anchor ("id001"), as PyYAML does; a value
    # within itself as well.
    try:
        return str(
            yaml.dump(
                dict(document), Dumper=Dumper, sort_keys=False, allow_unicode=True, default_flow_style=False
            )
        )
    except yaml.YAMLError as error:
        raise CannotShow(f"YAML cannot write the document: {error}") from None


_BARE_KEY = re.compile(r"[A-Za-z0-9_-]+")


def _toml_key(key: str) -> str:
    return key if _BARE_KEY.fullmatch(key) else json.dumps(key, ensure_ascii=False)


def _toml_value(value: object) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if math.isnan(value):
            return "nan"
        if math.isinf(value):
            return "inf" if value > 0 else "-inf"
        return repr(value)
    if isinstance(value, _DATES):
        return value.isoformat()
    if isinstance(value, dict):
        inner = ", ".join(f"{_toml_key(k)} = {_toml_value(v)}" for k, v in value.items())
        return "{" + (f" {inner} " if inner else "") + "}"
    if isinstance(value, list):
        return "[" + ", ".join(_toml_value(v) for v in value) + "]"
    raise CannotShow(f"a {type(value).__name__}, which TOML cannot hold")  # refused by _walk first


def _table_array(value: object) -> bool:
    return isinstance(value, list) and bool(value) and all(isinstance(v, dict) for v in value)


def to_toml(document: Mapping[str, Any]) -> str:
    _walk(document, "toml", repeats=True)
    lines: list[str] = []
    # (header keys, table, whether it is an element of an array of tables), in the order written.
    pending: list[tuple[tuple[str, ...], Mapping[str, Any], bool]] = [((), document, False)]
    while pending:
        header, table, element = pending.pop(0)
        plain = [(k, v) for k, v in table.items() if not isinstance(v, dict) and not _table_array(v)]
        nested = [(k, v) for k, v in table.items() if isinstance(v, dict) or _table_array(v)]
        if header and (plain or element or not nested):
            if lines:
                lines.append("")
            name = ".".join(map(_toml_key, header))
            lines.append(f"[[{name}]]" if element else f"[{name}]")
        for key, value in plain:
            lines.append(f"{_toml_key(key)} = {_toml_value(value)}")
        children: list[tuple[tuple[str, ...], Mapping[str, Any], bool]] = []
        for key, value in nested:
            if isinstance(value, dict):
                children.append(((*header, key), value, False))
            else:
                children += [((*header, key), item, True) for item in value]
        pending[:0] = children
    return "\n".join(lines) + "\n"


def dump(document: Mapping[str, Any], fmt: Format) -> str:
    """The document as the text of a file of format `fmt`; `CannotShow` for a value it cannot hold."""
    try:
        if fmt == "json":
            return to_json(document)
        if fmt == "toml":
            return to_toml(document)
        return to_yaml(document)
    except RecursionError:
        raise CannotShow(f"the document is nested too deeply to be written as {fmt.upper()}") from None
