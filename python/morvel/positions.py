"""Where a place of the application stands in its file: line and column, for JSON, TOML and YAML.

Found only when asked, for the problems a check reports: the file is read again and scanned
along the place's keys alone (JSON and TOML), or composed into YAML's node tree, which keeps
every node's mark. A place is found at its key (an entry of a table) or at its item (an element
of a list); a place that the file does not hold (an entry added by `--set`) is found at the
nearest enclosing entry that it holds. Lines and columns count from 1, columns in characters.
"""

from __future__ import annotations

import importlib
import json
import re
from collections.abc import Sequence
from pathlib import Path
from typing import Any

Position = tuple[int, int]

_SPACE = re.compile(r"[ \t\n\r]*")
_SCALAR = re.compile(r"[^,\]}\s]*")
_STRUCTURE = re.compile(r'["\[\]{}]')


def _line_column(text: str, offset: int) -> Position:
    line = text.count("\n", 0, offset) + 1
    return line, offset - (text.rfind("\n", 0, offset) + 1) + 1


# -- JSON ------------------------------------------------------------------------------------


def _skip_json(text: str, i: int) -> int:
    """The offset after the JSON value that starts at `i`."""
    scan = json.decoder.scanstring  # type: ignore[attr-defined]
    if text[i] == '"':
        return int(scan(text, i + 1)[1])
    if text[i] not in "[{":
        return _SCALAR.match(text, i).end()  # type: ignore[union-attr]
    depth = 0
    while True:
        found = _STRUCTURE.search(text, i)
        if found is None:
            return len(text)
        i = found.start()
        char = text[i]
        if char == '"':
            i = int(scan(text, i + 1)[1])
            continue
        depth += 1 if char in "[{" else -1
        i += 1
        if depth == 0:
            return i


def json_find(text: str, place: Sequence[object]) -> tuple[int, list[int]]:
    """How many parts of `place` the JSON text holds, and the offsets of the last one held:
    every key of that name in its object (the last one is the one a reader keeps, and the
    path goes on through it), or the item of a list."""
    scan = json.decoder.scanstring  # type: ignore[attr-defined]
    i = _SPACE.match(text, 0).end()  # type: ignore[union-attr]
    held, offsets = 0, []
    for part in place:
        if i >= len(text):
            break
        if text[i] == "{" and isinstance(part, str):
            found: list[tuple[int, int]] = []
            i = _SPACE.match(text, i + 1).end()  # type: ignore[union-attr]
            while i < len(text) and text[i] == '"':
                start = i
                key, i = scan(text, i + 1)
                i = _SPACE.match(text, i).end()  # type: ignore[union-attr]
                i = _SPACE.match(text, i + 1).end()  # type: ignore[union-attr]  # the colon
                if key == part:
                    found.append((start, i))
                i = _SPACE.match(text, _skip_json(text, i)).end()  # type: ignore[union-attr]
                if i < len(text) and text[i] == ",":
                    i = _SPACE.match(text, i + 1).end()  # type: ignore[union-attr]
            if not found:
                break
            offsets = [start for start, _ in found]
            i = found[-1][1]
        elif text[i] == "[" and isinstance(part, int) and not isinstance(part, bool):
            i = _SPACE.match(text, i + 1).end()  # type: ignore[union-attr]
            index = 0
            while i < len(text) and text[i] != "]" and index < part:
                i = _SPACE.match(text, _skip_json(text, i)).end()  # type: ignore[union-attr]
                if i < len(text) and text[i] == ",":
                    i = _SPACE.match(text, i + 1).end()  # type: ignore[union-attr]
                index += 1
            if i >= len(text) or text[i] == "]":
                break
            offsets = [i]
        else:
            break
        held += 1
    return held, offsets


# -- YAML ------------------------------------------------------------------------------------


def yaml_find(text: str, place: Sequence[object]) -> tuple[int, list[Position]]:
    """`json_find` for YAML, from the composed node tree (aliases are nodes met twice, never
    expanded); keys merged in with "<<" are found where their table stands."""
    yaml: Any = importlib.import_module("yaml")
    loader = yaml.SafeLoader(text)
    try:
        node = loader.get_single_node()
        held, found = 0, []
        for part in place:
            if node is None:
                break
            if isinstance(node, yaml.MappingNode):
                matches = _yaml_entries(loader, node, part, yaml)
                if not matches:
                    break
                found = [_mark(key) for key, _ in matches]
                node = matches[-1][1]
            elif isinstance(node, yaml.SequenceNode) and isinstance(part, int) and not isinstance(part, bool):
                if not 0 <= part < len(node.value):
                    break
                node = node.value[part]
                found = [_mark(node)]
            else:
                break
            held += 1
        return held, found
    finally:
        loader.dispose()


def _mark(node: Any) -> Position:
    return node.start_mark.line + 1, node.start_mark.column + 1


def _yaml_entries(loader: Any, node: Any, part: object, yaml: Any) -> list[tuple[Any, Any]]:
    direct, merged = [], []
    for key, value in node.value:
        if key.tag == "tag:yaml.org,2002:merge":
            tables = value.value if isinstance(value, yaml.SequenceNode) else [value]
            for table in tables:
                if isinstance(table, yaml.MappingNode):
                    merged += _yaml_entries(loader, table, part, yaml)
            continue
        if isinstance(key, yaml.ScalarNode) and _same(loader.construct_object(key, deep=True), part):
            direct.append((key, value))
    return direct or merged[:1]


def _same(key: object, part: object) -> bool:
    return type(key) is type(part) and key == part


# -- TOML ------------------------------------------------------------------------------------

_BARE = re.compile(r"[A-Za-z0-9_-]+")


def _toml_keys(line: str, i: int) -> tuple[list[tuple[str, int]], int]:
    """The dotted key that starts at `i`: its parts with their offsets, and the offset after it."""
    parts: list[tuple[str, int]] = []
    while i < len(line):
        while i < len(line) and line[i] in " \t":
            i += 1
        start = i
        if i < len(line) and line[i] == '"':
            key, i = json.decoder.scanstring(line, i + 1)  # type: ignore[attr-defined]
        elif i < len(line) and line[i] == "'":
            end = line.find("'", i + 1)
            if end < 0:
                return parts, len(line)
            key, i = line[i + 1 : end], end + 1
        else:
            found = _BARE.match(line, i)
            if found is None:
                return parts, i
            key, i = found.group(), found.end()
        parts.append((key, start))
        while i < len(line) and line[i] in " \t":
            i += 1
        if i < len(line) and line[i] == ".":
            i += 1
            continue
        return parts, i
    return parts, i


def _toml_inline(
    line: str, i: int, prefix: tuple[object, ...], row: int, table: dict[tuple[object, ...], Position]
) -> None:
    """Records the keys of the inline tables and the items of the arrays of one line."""
    # (path of the container, its kind, items seen) for the containers open at `i`.
    stack: list[tuple[tuple[object, ...], str, list[int]]] = []
    path = prefix
    expect_key = False
    while i < len(line):
        char = line[i]
        if char in " \t":
            i += 1
            continue
        if char == "#":
            return
        if expect_key:
            parts, i = _toml_keys(line, i)
            if not parts:
                return
            path = stack[-1][0] + tuple(p for p, _ in parts)
            for depth, (_, start) in enumerate(parts):
                table.setdefault(stack[-1][0] + tuple(p for p, _ in parts[: depth + 1]), (row, start + 1))
            while i < len(line) and line[i] in " \t=":
                i += 1
            expect_key = False
            continue
        if char in "{[":
            if stack and stack[-1][1] == "[":
                items = stack[-1][2]
                path = (*stack[-1][0], items[0])
                table.setdefault(path, (row, i + 1))
            stack.append((path, char, [0]))
            i += 1
            expect_key = char == "{"
            continue
        if char in "}]":
            stack.pop()
            if not stack:
                return
            i += 1
            continue
        if char == ",":
            if stack[-1][1] == "[":
                stack[-1][2][0] += 1
            else:
                expect_key = True
            i += 1
            continue
        if stack and stack[-1][1] == "[":
            table.setdefault((*stack[-1][0], stack[-1][2][0]), (row, i + 1))
        if char in "\"'":
            if line.startswith(char * 3, i):
                return
            if char == '"':
                try:
                    i = int(json.decoder.scanstring(line, i + 1)[1])  # type: ignore[attr-defined]
                except ValueError:
                    return
            else:
                end = line.find("'", i + 1)
                i = end + 1 if end >= 0 else len(line)
            continue
        i += 1


def toml_table(text: str) -> dict[tuple[object, ...], Position]:
    """The position of every key, table and array-of-tables element of a TOML text that one
    line holds (keys within multi-line arrays and strings are passed over)."""
    table: dict[tuple[object, ...], Position] = {}
    arrays: dict[tuple[object, ...], int] = {}
    current: tuple[object, ...] = ()
    in_string: str | None = None
    depth = 0
    for row, line in enumerate(text.splitlines(), 1):
        if in_string is not None:
            if line.count(in_string) % 2:
                in_string = None
            continue
        if depth > 0:
            depth += line.count("[") - line.count("]")
            continue
        stripped = line.lstrip()
        indent = len(line) - len(stripped)
        if stripped.startswith("["):
            array = stripped.startswith("[[")
            parts, _ = _toml_keys(line, indent + (2 if array else 1))
            path: tuple[object, ...] = ()
            for key, start in parts:
                path = (*path, key)
                if path in arrays:
                    path = (*path, arrays[path])
                table.setdefault(path, (row, start + 1))
            if array and parts:
                names = path[:-1] if path and isinstance(path[-1], int) else path
                index = arrays.get(names, -1) + 1
                arrays[names] = index
                path = (*names, index)
                table.setdefault(path, (row, indent + 1))
                for inner in [k for k in arrays if k[: len(path)] == path and k != names]:
                    del arrays[inner]
            current = path
            continue
        if not stripped or stripped.startswith("#"):
            continue
        parts, i = _toml_keys(line, indent)
        if not parts or i >= len(line) or line[i] != "=":
            continue
        for count, (_, start) in enumerate(parts, 1):
            table.setdefault((*current, *(p for p, _ in parts[:count])), (row, start + 1))
        value = line[i + 1 :].lstrip()
        begin = len(line) - len(value)
        for quote in ('"""', "'''"):
            if value.startswith(quote) and value.count(quote) == 1:
                in_string = quote
        if value[:1] in "[{":
            _toml_inline(line, begin, (*current, *(p for p, _ in parts)), row, table)
            if value[:1] == "[":
                depth = _open_brackets(value)
    return table


def _open_brackets(value: str) -> int:
    depth, i = 0, 0
    while i < len(value):
        char = value[i]
        if char == "#":
            break
        if char in "\"'":
            end = value.find(char, i + 1)
            i = end + 1 if end >= 0 else len(value)
            continue
        depth += char in "[{"
        depth -= char in "]}"
        i += 1
    return max(depth, 0)


def toml_find(text: str, place: Sequence[object]) -> tuple[int, list[Position]]:
    table = toml_table(text)
    for held in range(len(place), 0, -1):
        found = table.get(tuple(place[:held]))
        if found is not None:
            return held, [found]
    return 0, []


# -- any file --------------------------------------------------------------------------------

KINDS = {".json": "json", ".toml": "toml", ".yaml": "yaml", ".yml": "yaml"}


def find(text: str, kind: str, place: Sequence[object]) -> tuple[int, list[Position]]:
    """How many parts of `place` the text holds, and where the last of them stands (every key
    of that name in its table, for a key given twice); (0, []) where it holds none of it."""
    if kind == "json":
        held, offsets = json_find(text, place)
        return held, [_line_column(text, offset) for offset in offsets]
    if kind == "yaml":
        return yaml_find(text, place)
    if kind == "toml":
        return toml_find(text, place)
    return 0, []


class Finder:
    """Finds places in files, reading each file once."""

    def __init__(self) -> None:
        self.texts: dict[Path, str | None] = {}

    def text(self, source: Path) -> str | None:
        if source not in self.texts:
            try:
                self.texts[source] = source.read_text(encoding="utf-8") if source.is_file() else None
            except (OSError, UnicodeDecodeError):
                self.texts[source] = None
        return self.texts[source]

    def find(self, source: Path, place: Sequence[object]) -> tuple[int, list[Position]]:
        text = self.text(source)
        kind = KINDS.get(source.suffix.lower())
        if text is None or kind is None:
            return 0, []
        try:
            return find(text, kind, place)
        except Exception:  # a file changed since it was read, or one the scanner cannot follow
            return 0, []
