"""Where a place of the application stands in its file: line and column, for JSON, TOML and YAML.

Found only when asked, for the problems a check reports: the file is read again and scanned
along the place's keys alone (JSON and TOML), or composed into YAML's node tree, which keeps
every node's mark. A place is found at its key (an entry of a table) or at its item (an element
of a list); a place that the file does not hold (an entry added by `--set`) is found at the
nearest enclosing entry that it holds. Lines and columns count from 1, columns in characters.
"""

from __future__ import annotations

import bisect
import importlib
import json
import re
from collections.abc import Sequence

TYPE_CHECKING = False
if TYPE_CHECKING:
    from pathlib import Path
    from typing import Any

Position = tuple[int, int]

_SPACE = re.compile(r"[ \t\n\r]*")


# -- JSON ------------------------------------------------------------------------------------


_DECODER = json.JSONDecoder()
_MEMBER = re.compile(r'"((?:[^"\\]|\\.)*)"[ \t\n\r]*:[ \t\n\r]*')
_NEXT = re.compile(r"[ \t\n\r]*(,?)[ \t\n\r]*")


class JsonIndex:
    """The keys of each JSON object and the items of each list of a text that a search has
    passed through, kept so that finding many places reads each container once: object
    offset -> key -> [(key offset, value offset)] in text order; list offset -> item offsets."""

    def __init__(self, text: str) -> None:
        self.text = text
        self.objects: dict[int, dict[str, list[tuple[int, int]]]] = {}
        self.lists: dict[int, list[int]] = {}
        self.ends: dict[int, int] = {}

    def skip(self, i: int) -> int:
        """The offset after the value at `i`: a container that holds none of its own kind by
        the string's own searches, another by indexing it, a plain value by the C scanner."""
        text = self.text
        opening = text[i]
        if opening in "{[":
            # The first closing bracket ends the container when no bracket of its kind opens
            # before it and it lies outside texts (an even number of quotes, none escaped).
            end = text.find("}" if opening == "{" else "]", i)
            if (
                end > 0
                and text.find(opening, i + 1, end) < 0
                and text.find("\\", i, end) < 0
                and text.count('"', i, end) % 2 == 0
            ):
                return end + 1
        if opening == "{":
            self.members(i)
            return self.ends[i]
        if opening == "[":
            self.items(i)
            return self.ends[i]
        try:
            return int(_DECODER.raw_decode(text, i)[1])
        except ValueError:
            return len(text)

    def members(self, i: int) -> dict[str, list[tuple[int, int]]]:
        known = self.objects.get(i)
        if known is not None:
            return known
        text, member, following = self.text, _MEMBER.match, _NEXT.match
        members: dict[str, list[tuple[int, int]]] = {}
        j = _SPACE.match(text, i + 1).end()  # type: ignore[union-attr]
        while True:
            found = member(text, j)
            if found is None:
                break
            key = found.group(1)
            if "\\" in key:
                key = json.loads(f'"{key}"')
            members.setdefault(key, []).append((j, found.end()))
            after = following(text, self.skip(found.end()))
            j = after.end()  # type: ignore[union-attr]
            if not after.group(1):  # type: ignore[union-attr]
                break
        self.objects[i] = members
        self.ends[i] = j + 1 if j < len(text) and text[j] == "}" else j
        return members

    def items(self, i: int) -> list[int]:
        known = self.lists.get(i)
        if known is not None:
            return known
        text, following = self.text, _NEXT.match
        items: list[int] = []
        j = _SPACE.match(text, i + 1).end()  # type: ignore[union-attr]
        while j < len(text) and text[j] != "]":
            items.append(j)
            after = following(text, self.skip(j))
            j = after.end()  # type: ignore[union-attr]
            if not after.group(1):  # type: ignore[union-attr]
                break
        self.lists[i] = items
        self.ends[i] = j + 1 if j < len(text) and text[j] == "]" else j
        return items

    def find(self, place: Sequence[object]) -> tuple[int, list[int]]:
        """How many parts of `place` the text holds, and the offsets of the last one held:
        every key of that name in its object (the last is the one a reader keeps, and the path
        goes on through it), or the item of a list."""
        text = self.text
        i = _SPACE.match(text, 0).end()  # type: ignore[union-attr]
        held, offsets = 0, []
        for part in place:
            if i >= len(text):
                break
            if text[i] == "{" and isinstance(part, str):
                found = self.members(i).get(part)
                if not found:
                    break
                offsets = [start for start, _ in found]
                i = found[-1][1]
            elif text[i] == "[" and isinstance(part, int) and not isinstance(part, bool):
                items = self.items(i)
                if not 0 <= part < len(items):
                    break
                i = items[part]
                offsets = [i]
            else:
                break
            held += 1
        return held, offsets


def json_find(text: str, place: Sequence[object]) -> tuple[int, list[int]]:
    """`JsonIndex.find` for one place."""
    return JsonIndex(text).find(place)


# -- YAML ------------------------------------------------------------------------------------


class YamlTree:
    """The node tree of a YAML text (aliases are nodes met twice, never expanded), composed
    once for every place looked for."""

    def __init__(self, text: str) -> None:
        self.yaml: Any = importlib.import_module("yaml")
        self.loader = self.yaml.SafeLoader(text)
        self.root = self.loader.get_single_node()

    def find(self, place: Sequence[object]) -> tuple[int, list[Position]]:
        """`JsonIndex.find` for YAML; keys merged in with "<<" are found where their table stands."""
        yaml, node = self.yaml, self.root
        held, found = 0, []
        for part in place:
            if node is None:
                break
            if isinstance(node, yaml.MappingNode):
                matches = _yaml_entries(self.loader, node, part, yaml)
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


def yaml_find(text: str, place: Sequence[object]) -> tuple[int, list[Position]]:
    """`YamlTree.find` for one place."""
    return YamlTree(text).find(place)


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
    # TOML breaks lines at LF alone (a CRLF was read as one), never at the other characters
    # that `str.splitlines` breaks at.
    for row, line in enumerate(text.split("\n"), 1):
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
    return _Locator(text, kind).find(place)


class _Locator:
    """Finds places in one text, keeping what it has read for the next place."""

    def __init__(self, text: str, kind: str) -> None:
        self.text, self.kind = text, kind
        self.json = JsonIndex(text) if kind == "json" else None
        self.toml: dict[tuple[object, ...], Position] | None = None
        self.yaml: YamlTree | None = None
        self.lines: list[int] | None = None

    def line_column(self, offset: int) -> Position:
        if self.lines is None:
            self.lines = [m.end() for m in re.finditer("\n", self.text)]
        line = bisect.bisect_right(self.lines, offset)
        return line + 1, offset - (self.lines[line - 1] if line else 0) + 1

    def find(self, place: Sequence[object]) -> tuple[int, list[Position]]:
        if self.json is not None:
            held, offsets = self.json.find(place)
            return held, [self.line_column(offset) for offset in offsets]
        if self.kind == "yaml":
            if self.yaml is None:
                self.yaml = YamlTree(self.text)
            return self.yaml.find(place)
        if self.kind == "toml":
            if self.toml is None:
                self.toml = toml_table(self.text)
            for held in range(len(place), 0, -1):
                found = self.toml.get(tuple(place[:held]))
                if found is not None:
                    return held, [found]
        return 0, []


class Finder:
    """Finds places in files, reading each file once."""

    def __init__(self) -> None:
        self.texts: dict[Path, str | None] = {}
        self.kinds: dict[Path, str] = {}  # the format of a file whose name tells none
        self.locators: dict[Path, _Locator] = {}

    def text(self, source: Path) -> str | None:
        from .app import file_text

        return file_text(self.texts, source)

    def find(self, source: Path, place: Sequence[object]) -> tuple[int, list[Position]]:
        text = self.text(source)
        kind = self.kinds.get(source) or KINDS.get(source.suffix.lower())
        if text is None or kind is None:
            return 0, []
        locator = self.locators.get(source)
        if locator is None:
            locator = self.locators[source] = _Locator(text, kind)
        try:
            return locator.find(place)
        except Exception:  # a file changed since it was read, or one the scanner cannot follow
            return 0, []
