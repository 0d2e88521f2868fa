"""The final application written out as a file: `morvel show`, in JSON, TOML or YAML.

What is written reads back as the same application: the same entries, in the same order, with
values of the same kinds. What a format cannot hold is refused with the place of the value,
never written as something else: TOML has no null, no integer beyond 64 bits and no lone
surrogate, JSON and TOML take only text keys, JSON holds no dates and no integer of more digits
than the interpreter writes in decimal, YAML no time of day, none but YAML holds a value that
contains itself or an ordered map. YAML writes a value that the document holds at several places
once, with an anchor, and its other places as aliases; JSON and TOML repeat it, which is refused
where the repetition would make the text much larger than the document."""

from __future__ import annotations

import datetime
import importlib
import json
import math
import re
from collections.abc import Iterable, Iterator, Mapping
from typing import Any, Literal

from .problems import Place, render_place

TYPE_CHECKING = False
if TYPE_CHECKING:
    from .app import Application

Format = Literal["json", "toml", "yaml"]
FORMATS: tuple[Format, ...] = ("json", "toml", "yaml")
BY_SUFFIX: dict[str, Format] = {".json": "json", ".toml": "toml", ".yaml": "yaml", ".yml": "yaml"}
# Repeating shared values may make the text this many times as many values as the document
# holds (and at least this many values) before it is refused.
GROWTH = 10
MINIMUM = 100_000

_DATES = (datetime.datetime, datetime.date, datetime.time)


class CannotShow(ValueError):
    """The document holds a value that the format cannot; the message says what and where,
    and `place` is that value's place in the document, where one is known."""

    def __init__(self, message: str, place: Place | None = None) -> None:
        super().__init__(message)
        self.place = place


def _where(place: Place) -> str:
    return render_place(place) if place else "the top level"


def _walk(document: object, fmt: str, repeats: bool) -> None:
    """Refuses what `fmt` cannot hold (see `_leaf`, and keys: JSON and TOML take only text),
    naming its place; a value within itself, but in YAML; and, where shared values are
    repeated (`repeats`), a text far larger than the document."""
    on_path: set[int] = set()
    sizes: dict[int, int] = {}
    # The lists that YAML writes as ordered pairs (`_pairs`), whose tuples it can hold.
    pair_lists: set[int] = set()
    distinct = 0
    # (value, its key in its container, children left or None when not entered yet): the stack
    # is the path, so that a place is made only for an error.
    stack: list[tuple[object, str | int, Iterator[tuple[Any, object]] | None]] = [(document, "", None)]

    def place(extra: tuple[str | int, ...] = ()) -> Place:
        return (*(key for _, key, _ in stack[1:]), *extra)

    while stack:
        value, key, children = stack[-1]
        if children is None:
            if isinstance(value, (dict, list)) or (
                isinstance(value, tuple) and len(stack) > 1 and id(stack[-2][0]) in pair_lists
            ):
                if id(value) in on_path:
                    if fmt == "yaml":  # written as an alias of the value it is within
                        stack.pop()
                        continue
                    raise CannotShow(
                        f"{_where(place())} holds itself: only YAML can write such a value", place()
                    )
                if id(value) in sizes:
                    stack.pop()
                    continue
                on_path.add(id(value))
                if fmt == "yaml" and isinstance(value, list) and _pairs(value):
                    pair_lists.add(id(value))
                items: Iterator[tuple[Any, object]] = (
                    iter(value.items()) if isinstance(value, dict) else iter(enumerate(value))
                )
                stack[-1] = (value, key, items)
                continue
            problem = _leaf(value, fmt)
            if problem is not None:
                raise CannotShow(f"{_where(place())} {problem}", place())
            stack.pop()
            continue
        entry = next(children, None)
        if entry is None:
            stack.pop()
            on_path.discard(id(value))
            assert isinstance(value, (dict, list, tuple))
            entries = value.values() if isinstance(value, dict) else value
            sizes[id(value)] = 1 + sum(sizes.get(id(child), 1) for child in entries)
            distinct += 1 + len(value)
            continue
        child_key, child = entry
        shown = child_key if isinstance(child_key, (str, int)) else repr(child_key)
        if isinstance(value, dict) and not (type(child_key) is str and child_key.isascii()):
            if fmt != "yaml" and not isinstance(child_key, str):
                raise CannotShow(
                    f"{_where(place((shown,)))}: {fmt.upper()} takes only text keys, "
                    f"not {type(child_key).__name__}",
                    place((shown,)),
                )
            problem = _leaf(child_key, fmt)
            if problem is not None:
                raise CannotShow(f"{_where(place((shown,)))}: its key {problem}", place((shown,)))
        stack.append((child, shown, None))
    if repeats:
        written = sizes.get(id(document), 1)
        if written > max(GROWTH * distinct, MINIMUM):
            raise CannotShow(
                f"the document shares values that {fmt.upper()} would write out at every place "
                f"({written:,} values for the {distinct:,} it holds): show it as YAML, which keeps "
                "them shared"
            )


def _pairs(value: list[Any]) -> bool:
    """Whether YAML writes a list as ordered pairs (`!!pairs`): a list of two-element tuples,
    which is what reading an ordered map (`!!omap`) or pairs gives."""
    return bool(value) and all(type(item) is tuple and len(item) == 2 for item in value)


_SURROGATE = re.compile("[\ud800-\udfff]")
# The range of TOML's integers.
_TOML_INTS = range(-(2**63), 2**63)


def _decimal(value: int) -> bool:
    """Whether the interpreter writes `value` in decimal: it refuses more digits than its limit
    (`sys.set_int_max_str_digits`, 640 at the least)."""
    if value.bit_length() < 2_000:  # fewer than 603 digits
        return True
    try:
        str(value)
    except ValueError:
        return False
    return True


def _whole_minutes(value: datetime.datetime | datetime.time) -> bool:
    """Whether the value's UTC offset, if it has one, is whole minutes, as TOML and YAML write
    offsets."""
    offset = value.utcoffset()
    return offset is None or (offset.seconds % 60 == 0 and offset.microseconds == 0)


def _leaf(value: object, fmt: str) -> str | None:
    """Why `fmt` cannot hold a value that is no table or list, or a key (None where it can)."""
    if value is None:
        return "is null, which TOML cannot hold" if fmt == "toml" else None
    if isinstance(value, str):
        if fmt == "toml" and not value.isascii() and _SURROGATE.search(value):
            return "holds a lone surrogate, which TOML cannot write (JSON and YAML can)"
        return None
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        if fmt == "toml" and value not in _TOML_INTS:
            return "is an integer beyond 64 bits, which TOML cannot hold (JSON and YAML can)"
        if fmt == "json" and not _decimal(value):
            return (
                "is an integer of more digits than the interpreter writes in decimal "
                "(sys.set_int_max_str_digits), which JSON cannot hold (YAML can, in hexadecimal)"
            )
        return None
    if isinstance(value, float):
        if fmt == "json" and not math.isfinite(value):
            return f"is {value!r}, which JSON cannot hold"
        return None
    if isinstance(value, _DATES):
        kind = type(value).__name__
        if fmt == "json":
            return f"is a {kind}, which JSON cannot hold"
        if isinstance(value, datetime.time):
            if fmt == "yaml":
                return "is a time, which YAML cannot hold (TOML can)"
            if value.tzinfo is not None:
                return "is a time with a UTC offset, which TOML cannot hold"
        if isinstance(value, (datetime.datetime, datetime.time)) and not _whole_minutes(value):
            return f"is a {kind} whose UTC offset is no whole minutes, which {fmt.upper()} cannot hold"
        return None
    if fmt == "yaml":
        if isinstance(value, bytes):
            return None
        if isinstance(value, set):
            for item in value:
                problem = _leaf(item, fmt)
                if problem is not None:
                    return f"holds an element that {problem}"
            return None
        if isinstance(value, tuple):
            return "is a tuple, which YAML holds only as a pair of an ordered map (a list of pairs)"
    elif isinstance(value, tuple):
        return f"is a tuple (a pair of an ordered map, !!omap), which {fmt.upper()} cannot hold (YAML can)"
    return f"is a {type(value).__name__}, which {fmt.upper()} cannot hold"


def to_json(document: Mapping[str, Any]) -> str:
    _walk(document, "json", repeats=True)
    return json.dumps(document, indent=2, ensure_ascii=False) + "\n"


# What YAML reads as line breaks, and folds into spaces in all but a double-quoted scalar, where
# they are written as escapes.
_YAML_BREAKS = re.compile("[\x85\u2028\u2029]")
_DUMPER: Any = None


def _yaml_dumper(yaml: Any) -> Any:
    """PyYAML's safe dumper, with three changes, so that what it writes reads back as the same
    value: texts holding a line break of Unicode's (NEL, U+2028, U+2029) double-quoted; an
    integer of more digits than the interpreter writes in decimal in hexadecimal; a list of
    pairs (an ordered map read back) as `!!pairs`, not as a list of lists."""
    global _DUMPER
    if _DUMPER is not None:
        return _DUMPER

    class Dumper(yaml.SafeDumper):  # type: ignore[misc]
        def represent_str(self, data: str) -> Any:
            style = '"' if not data.isascii() and _YAML_BREAKS.search(data) else None
            return self.represent_scalar("tag:yaml.org,2002:str", data, style=style)

        def represent_int(self, data: int) -> Any:
            text = str(data) if _decimal(data) else ("-" if data < 0 else "") + f"0x{abs(data):x}"
            return self.represent_scalar("tag:yaml.org,2002:int", text)

        def represent_list(self, data: list[Any]) -> Any:
            if not _pairs(data):
                return super().represent_list(data)
            node = yaml.SequenceNode("tag:yaml.org,2002:pairs", [], flow_style=False)
            if self.alias_key is not None:  # before the items, which may hold the list
                self.represented_objects[self.alias_key] = node
            for key, value in data:
                pair = [(self.represent_data(key), self.represent_data(value))]
                node.value.append(yaml.MappingNode("tag:yaml.org,2002:map", pair, flow_style=False))
            return node

    Dumper.add_representer(str, Dumper.represent_str)
    Dumper.add_representer(int, Dumper.represent_int)
    Dumper.add_representer(list, Dumper.represent_list)
    _DUMPER = Dumper
    return Dumper


def to_yaml(document: Mapping[str, Any]) -> str:
    _walk(document, "yaml", repeats=False)
    yaml: Any = importlib.import_module("yaml")
    # Values met twice are written once, with an anchor ("id001"), as PyYAML does; a value
    # within itself as well.
    try:
        return str(
            yaml.dump(
                dict(document),
                Dumper=_yaml_dumper(yaml),
                sort_keys=False,
                allow_unicode=True,
                default_flow_style=False,
            )
        )
    except yaml.YAMLError as error:
        raise CannotShow(f"YAML cannot write the document: {error}") from None


_BARE_KEY = re.compile(r"[A-Za-z0-9_-]+")
# What a TOML basic string cannot hold raw (control characters but tab, DEL, the quote and the
# backslash), with the C1 controls and Unicode's line breaks, which it could, but a terminal or
# an editor would not show as written.
_TOML_ESCAPED = re.compile(r'["\\\x00-\x08\x0a-\x1f\x7f-\x9f\u2028\u2029]')
_TOML_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\n": "\\n", "\f": "\\f", "\r": "\\r"}


def _toml_escape(match: re.Match[str]) -> str:
    char = match.group()
    return _TOML_ESCAPES.get(char) or f"\\u{ord(char):04x}"


def _toml_string(text: str) -> str:
    return '"' + _TOML_ESCAPED.sub(_toml_escape, text) + '"'


def _toml_key(key: str) -> str:
    return key if _BARE_KEY.fullmatch(key) else _toml_string(key)


def _toml_value(value: object) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return _toml_string(value)
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if math.isnan(value):
            return "-nan" if math.copysign(1.0, value) < 0 else "nan"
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


def _split(table: Mapping[str, Any]) -> tuple[list[tuple[str, Any]], list[tuple[str, Any]]]:
    """A table's entries as (those written in its section as `key = value`, the tables and
    arrays of tables written after it under headers of their own). A table read back holds
    its entries in the order written, and the order can matter (two entries that "__mirror__"
    passes under one keyword: the later wins), so only the tables after the last other entry
    get headers; those before it are written inline."""
    entries = list(table.items())
    cut = len(entries)
    while cut and (isinstance(entries[cut - 1][1], dict) or _table_array(entries[cut - 1][1])):
        cut -= 1
    return entries[:cut], entries[cut:]


def to_toml(document: Mapping[str, Any]) -> str:
    _walk(document, "toml", repeats=True)
    lines: list[str] = []
    # (header keys, table, whether it is an element of an array of tables), in the order written.
    pending: list[tuple[tuple[str, ...], Mapping[str, Any], bool]] = [((), document, False)]
    while pending:
        header, table, element = pending.pop()
        plain, nested = _split(table)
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
        pending += reversed(children)
    return "\n".join(lines) + "\n"


def position(app: Application, error: CannotShow, overrides: Iterable[str] = ()) -> str:
    """Where the value that `error` is about stands in the application's files, as
    `FILE:LINE:COL: `; "" where that is not known, or is not where the value came from (an
    override gave it, or changed what holds it)."""
    place = error.place
    if not place or app.origins is None:
        return ""
    from .overrides import OverrideError, parse

    for text in overrides:
        try:
            path = ("components", *parse(text).path)
        except OverrideError:
            continue
        if place[: len(path)] == path or path[: len(place)] == place:
            return ""
    source = app.origins.origin(place)
    if source is None:
        return ""
    from .findings import Files

    held, found = Files(app).find(source, place)
    if held != len(place) or not found:
        return ""
    line, column = found[-1]
    return f"{source}:{line}:{column}: "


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
