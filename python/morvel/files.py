"""Several application files read as one, merged in order, and the final application's document.

    morvel run base.json site.yaml --set reader.url=...

Each file holds "components", "plan", both or parts of them. The files are merged in the order
given: where two files hold a table (a mapping) at the same place, the tables are merged key by
key, recursively; any other value (text, number, list, null) at a place is replaced by the later
file's. Overrides (`--set`) are applied to the merged components afterwards.

The merge never changes the files' documents (it works on copies, in which values that a YAML
file shares stay shared). Which file gave a value is told on demand (`Origins.origin`), from the
documents kept beside the application, so reading one file pays nothing for it.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping, Sequence
from pathlib import Path

from . import overrides as _overrides
from .app import SECTIONS, STDIN, STDIN_NAME, Application, ApplicationError, read, read_stdin
from .suggest import did_you_mean

# No dataclasses or typing at start-up (see _record.py); type checkers see them.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from dataclasses import dataclass, field
    from typing import Any, cast
else:
    from ._record import dataclass, field

    def cast(kind: object, value: object) -> object:
        return value


SCHEMA_KEY = "$schema"  # names the JSON Schema an editor checks the file against; not read


@dataclass(frozen=True)
class Origins:
    """The files of a merged application with their documents, in the order merged."""

    sources: tuple[Path, ...]
    documents: tuple[Mapping[Any, Any], ...]
    # The entries added (less those removed) since reading, for one file, whose document holds
    # the application's own tables: so that a count of the file's entries can still be made
    # from its document.
    changed: list[int] = field(default_factory=lambda: [0], compare=False)
    # Standard input's text and format ("JSON", "TOML", "YAML"), when it was one of the files:
    # it cannot be read again to find where a problem lies.
    stdin: tuple[str, str] | None = field(default=None, compare=False, repr=False)

    @property
    def counted(self) -> bool:
        """Whether `changed` is kept: it is read only for one JSON file, whose values are never
        shared, while a YAML file's may be (aliases), and counting would expand them, or never
        end on a value that holds itself."""
        if len(self.sources) != 1:
            return False
        if self.stdin is not None and self.sources[0] == Path(STDIN_NAME):
            return self.stdin[1] == "JSON"
        return self.sources[0].suffix.lower() == ".json"

    def origin(self, place: Sequence[object]) -> Path | None:
        """The file that gave the value at `place` (("components", "reader", "url")): the last
        file whose document holds that place, or, for a place that no file holds (an entry added
        by an override), the last file holding its nearest enclosing table."""
        if len(self.sources) == 1:
            return self.sources[0]
        for depth in range(len(place), 0, -1):
            for source, document in zip(reversed(self.sources), reversed(self.documents), strict=False):
                if _holds(document, place[:depth]):
                    return source
        return self.sources[0] if self.sources else None


def _holds(document: object, place: Sequence[object]) -> bool:
    node = document
    for part in place:
        if isinstance(node, Mapping):
            if part not in node:
                return False
            node = node[part]
        elif isinstance(node, list) and isinstance(part, int) and not isinstance(part, bool):
            if not 0 <= part < len(node):
                return False
            node = node[part]
        else:
            return False
    return True


def copy_tables(value: object, memo: dict[int, Any] | None = None) -> Any:
    """`value` with every table and list in it copied (a value held at several places is
    copied once, and stays shared), so that overrides on the copy leave `value` as it was."""
    memo = {} if memo is None else memo
    if not isinstance(value, (dict, list)):
        return value
    if id(value) in memo:
        return memo[id(value)]
    top: Any = {} if isinstance(value, dict) else []
    memo[id(value)] = top
    pending: list[tuple[Any, Any]] = [(value, top)]
    while pending:
        original, copy = pending.pop()
        items = original.items() if isinstance(original, dict) else enumerate(original)
        for key, child in items:
            if isinstance(child, (dict, list)):
                if id(child) not in memo:
                    memo[id(child)] = {} if isinstance(child, dict) else []
                    pending.append((child, memo[id(child)]))
                child = memo[id(child)]
            if isinstance(copy, dict):
                copy[key] = child
            else:
                copy.append(child)
    return top


def merge(base: Mapping[Any, Any], later: Mapping[Any, Any]) -> dict[Any, Any]:
    """`base` with `later` merged in: tables key by key, recursively; other values replaced.
    Neither argument is changed; tables that both hold are new, others are `later`'s own."""
    merged = dict(base)
    # (the table being filled, the later table to merge into it), without recursion.
    pending = [(merged, later)]
    while pending:
        into, source = pending.pop()
        for key, value in source.items():
            current = into.get(key) if key in into else None
            if isinstance(value, Mapping) and isinstance(current, Mapping):
                table = dict(current)
                into[key] = table
                pending.append((table, value))
            else:
                into[key] = value
    return merged


def _shape(document: object, source: Path) -> Mapping[Any, Any]:
    """A file's document as a part of an application: a table of "components" and/or "plan"."""
    if not isinstance(document, Mapping):
        raise ApplicationError(
            f"{source}: the top level must be a table with {' and/or '.join(map(repr, SECTIONS))}, "
            f"not a {type(document).__name__}"
        )
    for key in document:
        if key == SCHEMA_KEY:
            continue
        if key not in SECTIONS:
            hint = did_you_mean(key, SECTIONS) if isinstance(key, str) else None
            raise ApplicationError(
                f"{source}: unknown top-level entry {key!r}"
                + (f"; {hint}" if hint else f" (an application file holds {' and '.join(SECTIONS)})")
            )
        if not isinstance(document[key], dict):
            raise ApplicationError(f"{source}: {key!r} must be a table, not a {type(document[key]).__name__}")
    return document


def _plan_override(item: str | _overrides.Override, components: Mapping[Any, Any]) -> None:
    parsed = _overrides.parse(item) if isinstance(item, str) else item
    if parsed.path[:1] == ("plan",) and "plan" not in components:
        raise _overrides.OverrideError(
            f"{parsed.text!r}: --set changes components; the plan is changed with --enable NAME, "
            "--disable NAME and --only NAME"
        )


def _weight(components: Mapping[Any, Any], name: str) -> int:
    """The entries that a component adds to its file's document, its own name's included."""
    from .duplicates import entries

    return 1 + entries(components[name]) if name in components else 0


def apply_overrides(
    components: dict[Any, Any], items: Iterable[str | _overrides.Override], origins: Origins | None = None
) -> None:
    """`--set` overrides applied to the components, with a clear word for one that aims at the
    plan; what they add or remove is told to `origins` (see `Origins.changed`)."""
    counting = origins is not None and origins.counted
    for item in items:
        parsed = _overrides.parse(item) if isinstance(item, str) else item
        _plan_override(parsed, components)
        name = parsed.path[0]
        before = _weight(components, name) if counting else 0
        _overrides.apply(components, parsed)
        if origins is not None and counting:
            origins.changed[0] += _weight(components, name) - before


def load_files(
    files: Sequence[str | Path],
    *,
    overrides: Iterable[str | _overrides.Override] = (),
    paths: Iterable[str | Path] = (),
    format: str | None = None,
) -> Application:
    """Read application files, merge them in order (see the module's description), apply
    overrides, and return the application; `load` for several files. The file "-" is
    standard input, read as `format` (JSON by default).

    The application's `source` is the first file (its folder is importable, as with one
    file); `origins` tells which file gave a value. Raises `ApplicationError` and
    `OverrideError` as `load` does.
    """
    if not files:
        raise ApplicationError("no application file given")
    sources = tuple(Path(STDIN_NAME) if str(f) == STDIN else Path(f) for f in files)

    stdin: tuple[str, str] | None = None

    def read_one(index: int) -> object:
        nonlocal stdin
        given = files[index]
        if str(given) == STDIN:
            document, text, kind = read_stdin(format)
            stdin = (text, kind)
            return document
        return read(given)

    if len(sources) == 1:
        # One file: its own tables, not copies (overrides tell `Origins.changed` what they do).
        document = read_one(0)
        app = Application.from_mapping(document, source=sources[0], paths=paths)
        documents: tuple[Mapping[Any, Any], ...] = (cast("Mapping[Any, Any]", document),)
    else:
        documents = tuple(_shape(read_one(index), source) for index, source in enumerate(sources))
        # Copies, so that what overrides and the plan options change is not what the files said.
        memo: dict[int, Any] = {}
        merged: dict[Any, Any] = {}
        for part in documents:
            merged = merge(merged, copy_tables({k: v for k, v in part.items() if k != SCHEMA_KEY}, memo))
        names = ", ".join(map(str, sources))
        for section in SECTIONS:
            if section not in merged:
                raise ApplicationError(f"{names}: no {section!r} table in any of the files")
        app = Application.from_mapping(merged, source=sources[0], paths=paths)
    for folder in app.paths[1:]:
        if not folder.is_dir():
            raise ApplicationError(f"paths: {folder}: no such folder")
    app.origins = Origins(sources, documents, stdin=stdin)
    apply_overrides(app.components, overrides, app.origins)
    return app


def document(app: Application) -> dict[str, Any]:
    """The final application's document, as `morvel show` prints it: {"components": ...,
    "plan": ...}, after merging and overrides (and the plan options). The application's own
    tables, not copies."""
    return {"components": app.components, "plan": app.plan}
