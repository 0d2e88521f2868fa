"""Keys given twice in one table of a JSON or YAML file (TOML's readers refuse them already).

JSON and YAML readers keep the last of two equal keys without a word, so a second `reader:`
block silently replaces the first. `find` tells each such key by its place in the file's
document. A JSON file is first told clean the quick way: each key of the text is followed by
one colon, so a text with no more colons than its document has entries has no key twice. The
entries are counted only until they reach the colons (the tables in tables first, then the
lists, shallowest first, so that lists of plain values are mostly never looked into). For a text
with colons to spare (in its texts), the keys' own closing quotes are counted (each is followed
by a colon or a space); only a text with keys to spare is read again, keeping every key.

Colons, quotes and the spaces after them are ASCII, and UTF-8 never uses an ASCII byte inside
the bytes of another character, so the file's bytes give the same counts as its text: the text
is decoded only to be read again. The entries are counted natively (`morvel._scan`), by the
meaning of `entries_reaching` here.
"""

from __future__ import annotations

import importlib
import json
import re
from collections.abc import Mapping
from itertools import chain, compress, repeat
from operator import is_

from .model import _scan  # found where the model finds it

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

Place = tuple["str | int", ...]
_KEY_END = r'"[ \t\n\r]*:'  # compiled when a text with colons to spare needs it
_KEY_ENDS = ('":', '" ', '"\n', '"\t', '"\r')
_COLON = ord(":")


_is_dict = dict.__instancecheck__
_is_list = list.__instancecheck__


def entries(document: object) -> int:
    """The number of entries of all the tables of a JSON document, counted a level at a time
    by the interpreter's own loops (no Python code runs per value)."""
    count, level = 0, [document]
    while level:
        tables: list[dict[Any, Any]] = list(filter(_is_dict, level))  # type: ignore[arg-type]
        count += sum(map(len, tables))
        lists: list[list[Any]] = list(filter(_is_list, level))  # type: ignore[arg-type]
        level = list(chain(chain.from_iterable(map(dict.values, tables)), *lists))
    return count


def entries_reaching(document: object, enough: int) -> int:
    """At most the number of entries of all the tables of a JSON document, and that number
    unless the count reaches `enough` first: what a text with `enough` keys must reach to be
    told clean. Tables held by tables are counted first, a level at a time by the
    interpreter's own loops; only while the count falls short are the values met looked
    through for lists (the shallowest first), and the lists found looked into, one and then
    twice as many each time. Only `dict` and `list` themselves are looked into (a document
    read from JSON holds no others), so the count is never more than `entries` gives."""
    count = 0
    tables: list[dict[Any, Any]] = [document] if type(document) is dict else []
    lists: list[list[Any]] = [document] if type(document) is list else []
    # The values met, with their types, not yet looked through for lists, in the order met.
    met: list[tuple[list[Any], list[type]]] = []
    mined = looked = 0
    batch = 1
    while True:
        while tables:
            count += sum(map(len, tables))
            values = [*chain.from_iterable(map(dict.values, tables))]
            kinds = [*map(type, values)]
            met.append((values, kinds))
            tables = [*compress(values, map(is_, kinds, repeat(dict)))] if dict in kinds else []
        if count >= enough:
            return count
        if looked < len(lists):
            items = [*chain.from_iterable(lists[looked : looked + batch])]
            looked, batch = min(looked + batch, len(lists)), batch * 2
            kinds = [*map(type, items)]
            met.append((items, kinds))
            tables = [*compress(items, map(is_, kinds, repeat(dict)))] if dict in kinds else []
        elif mined < len(met):
            values, kinds = met[mined]
            met[mined] = ([], [])  # looked through: let it go
            mined += 1
            if list in kinds:
                lists += compress(values, map(is_, kinds, repeat(list)))
        else:
            return count


def key_ends(text: str | bytes) -> int:
    """At least the number of keys of a JSON text (or of its UTF-8 bytes): each key's closing
    quote is followed by its colon or by the space before it, and no two keys share a closing
    quote."""
    if isinstance(text, bytes):
        return sum(text.count(end.encode()) for end in _KEY_ENDS)
    return sum(text.count(end) for end in _KEY_ENDS)


def _no_key_twice(text: str | bytes, held: int) -> bool:
    """Whether a text whose colons outnumber its document's `held` entries is told free of
    keys given twice by its quotes: the keys' closing quotes, and then the quotes followed by
    a colon, which no text holds unless it holds an escaped quote."""
    if key_ends(text) <= held:
        return True
    if isinstance(text, bytes):
        return b'\\"' not in text and len(re.findall(_KEY_END.encode(), text)) <= held
    return '\\"' not in text and len(re.findall(_KEY_END, text)) <= held


def _key(key: object) -> str | int:
    return key if isinstance(key, (str, int)) else repr(key)


def json_duplicates(text: str | bytes, document: object, changed: int = 0) -> list[tuple[Place, str]]:
    """(place of the table, key) for each key that a table of the JSON text (or of its UTF-8
    bytes) holds twice; `changed` is the number of entries added to `document` since it was
    read."""
    colons = _scan.byte_count(text, _COLON) if isinstance(text, bytes) else text.count(":")
    # A text of n bytes holds fewer than n tables and lists; a document that seems to hold
    # more (one holding itself, or sharing its parts) is counted short, and the text read again.
    held = _scan.entries_reaching(document, colons + changed, len(text) + changed + 1) - changed
    if colons <= held:
        return []
    # Colons to spare, in texts ("db://host").
    if _no_key_twice(text, held):
        return []
    if isinstance(text, bytes):
        try:
            text = text.decode("utf-8")
        except UnicodeDecodeError:  # no longer the text that was read
            return []
    twice: dict[int, list[str]] = {}

    def keep_all(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
        table = dict(pairs)
        if len(table) != len(pairs):
            seen: set[str] = set()
            again: dict[str, None] = {}
            for key, _ in pairs:
                if key in seen:
                    again[key] = None
                seen.add(key)
            twice[id(table)] = list(again)
        kept.append(table)  # so that ids stay theirs until the walk is done
        return table

    kept: list[object] = []
    try:
        again = json.loads(text, object_pairs_hook=keep_all)
    except (ValueError, RecursionError):
        return []
    if not twice:
        return []
    # (value, the index of its container's entry in `walked`, its key there), so that a place
    # is made only for a table that holds a key twice.
    walked: list[tuple[int, str | int]] = []
    found: list[tuple[Place, str]] = []
    pending: list[tuple[object, int, str | int]] = [(again, -1, "")]
    while pending:
        value, parent, key = pending.pop()
        walked.append((parent, key))
        here = len(walked) - 1
        if isinstance(value, dict):
            if id(value) in twice:
                found += [(_place(walked, here), k) for k in twice[id(value)]]
            pending += [(v, here, k) for k, v in reversed(value.items()) if isinstance(v, (dict, list))]
        elif isinstance(value, list):
            pending += [
                (v, here, i) for i, v in reversed(list(enumerate(value))) if isinstance(v, (dict, list))
            ]
    return found


def _place(walked: list[tuple[int, str | int]], index: int) -> Place:
    parts: list[str | int] = []
    while index > 0:
        index, key = walked[index]
        parts.append(key)
    return tuple(reversed(parts))


def yaml_duplicates(text: str) -> list[tuple[Place, str | int]]:
    """(place of the table, key) for each key that a table of the YAML text holds twice; keys
    that "<<" merges in may be given again, as YAML means them to be."""
    yaml: Any = importlib.import_module("yaml")
    loader_class = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
    loader = loader_class(text)
    try:
        root = loader.get_single_node()
        found: list[tuple[Place, str | int]] = []
        seen_nodes: set[int] = set()
        walked: list[tuple[int, str | int]] = []
        pending: list[tuple[Any, int, str | int]] = [(root, -1, "")]
        while pending:
            node, parent, at = pending.pop()
            if node is None or id(node) in seen_nodes:
                continue
            seen_nodes.add(id(node))
            walked.append((parent, at))
            here = len(walked) - 1
            if isinstance(node, yaml.MappingNode):
                keys: set[object] = set()
                told: set[object] = set()
                children = []
                for key_node, value in node.value:
                    if not isinstance(key_node, yaml.ScalarNode) or key_node.tag == "tag:yaml.org,2002:merge":
                        continue
                    key = loader.construct_object(key_node, deep=True)
                    try:
                        if key in keys and key not in told:
                            found.append((_place(walked, here), _key(key)))
                            told.add(key)
                        keys.add(key)
                    except TypeError:
                        continue
                    children.append((value, here, _key(key)))
                pending += reversed(children)
            elif isinstance(node, yaml.SequenceNode):
                pending += reversed([(child, here, i) for i, child in enumerate(node.value)])
        return found
    except (yaml.YAMLError, RecursionError):
        return []
    finally:
        loader.dispose()


def find(
    kind: str, text: str | bytes, document: Mapping[Any, Any], changed: int = 0
) -> list[tuple[Place, str | int]]:
    """The keys given twice in a file of this kind ("json", "yaml"; none for others), from its
    text (a JSON file's may be its UTF-8 bytes)."""
    if kind == "json":
        return list(json_duplicates(text, document, changed))
    if kind == "yaml" and isinstance(text, str):
        return yaml_duplicates(text)
    return []
