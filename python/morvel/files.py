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

from .app import (
    SECTIONS,
    STDIN,
    STDIN_NAME,
    Application,
    ApplicationError,
    from_files,
    read_application,
    read_marked,
)

# Named here as well, for the callers that know them from this module.
from .app import Origins as Origins
from .app import apply_overrides as apply_overrides
from .suggest import did_you_mean

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from . import overrides as _overrides
    from .interpolation import Job


SCHEMA_KEY = "$schema"  # names the JSON Schema an editor checks the file against; not read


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


def load_files(
    files: Sequence[str | Path],
    *,
    overrides: Iterable[str | _overrides.Override] = (),
    paths: Iterable[str | Path] = (),
    format: str | None = None,
    job: Job | None = None,
) -> Application:
    """Read application files, merge them in order (see the module's description), apply
    overrides, resolve interpolations (`morvel.interpolation`; `job` gives the values of
    `${job.*}`) and return the application; `load` for several files. The file "-" is
    standard input, read as `format` (JSON by default).

    The application's `source` is the first file (its folder is importable, as with one
    file); `origins` tells which file gave a value. Raises `ApplicationError` and
    `OverrideError` as `load` does.
    """
    if not files:
        raise ApplicationError("no application file given")
    sources = tuple(Path(STDIN_NAME) if str(f) == STDIN else Path(f) for f in files)
    if len(sources) == 1:
        return read_application(files[0], overrides=overrides, paths=paths, format=format, job=job)
    stdin: tuple[str, str] | None = None
    shaped: list[Mapping[Any, Any]] = []
    marked = False
    for given, source in zip(files, sources, strict=True):
        document, text, marks = read_marked(given, format)
        stdin = text if text is not None else stdin
        marked = marked or marks
        shaped.append(_shape(document, source))
    documents = tuple(shaped)
    # Copies, so that what overrides and the plan options change is not what the files said.
    from .interpolation import copy_tables

    memo: dict[int, Any] = {}
    merged: dict[Any, Any] = {}
    for part in documents:
        merged = merge(merged, copy_tables({k: v for k, v in part.items() if k != SCHEMA_KEY}, memo))
    names = ", ".join(map(str, sources))
    for section in SECTIONS:
        if section not in merged:
            raise ApplicationError(f"{names}: no {section!r} table in any of the files")
    origins = Origins(sources, documents, stdin=stdin, marked=marked)
    return from_files(merged, origins, overrides=overrides, paths=paths, job=job)


def document(app: Application) -> dict[str, Any]:
    """The final application's document, as `morvel show` prints it: {"components": ...,
    "plan": ...}, after merging, overrides and interpolation (and the plan options). The
    application's own tables, not copies, but where a value took something from the
    environment: the document is then a copy with each such value as written in its file
    (its `${env:NAME}`), which the command never writes in the clear."""
    if app.resolution is None:
        return {"components": app.components, "plan": app.plan}
    from .interpolation import shown

    return shown(app.components, app.plan, app.resolution)


def unresolved(app: Application) -> dict[str, Any]:
    """The application's document before its interpolations were resolved (`show
    --unresolved`): merged, with the overrides applied; copies."""
    if app.resolution is None:
        return document(app)
    from .interpolation import copy_tables

    copy: dict[str, Any] = copy_tables(app.resolution.original)
    return copy
