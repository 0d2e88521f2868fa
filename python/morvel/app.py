"""The application file: its formats, its shape, and reading it into an `Application`."""

from __future__ import annotations

import contextlib
import importlib
import json
import sys
from collections.abc import Iterable, Iterator, Mapping
from pathlib import Path

from . import overrides as _overrides
from .suggest import did_you_mean

TYPE_CHECKING = False
if TYPE_CHECKING:
    from dataclasses import dataclass, field
    from typing import Any

    from .files import Origins
else:
    from ._record import dataclass, field

SECTIONS = ("components", "plan")
FORMATS = {".json": "JSON", ".toml": "TOML", ".yaml": "YAML", ".yml": "YAML"}


class ApplicationError(Exception):
    """The application file cannot be read, or is not shaped as one; the message says why."""


@dataclass
class Application:
    """An application: the configuration dictionary of its components, its action plan, and
    where its classes are imported from.

    `components` and `plan` are given to `_morvel.Core` as they are (composing writes its
    marker entries into the component configurations). `paths` are put in front of `sys.path`
    while the application is checked with imports or run: the file's folder first, as a
    script's folder is, then the folders asked for.
    """

    components: dict[Any, Any]
    plan: dict[Any, Any]
    source: Path | None = None
    paths: tuple[Path, ...] = field(default_factory=tuple)
    # The files it was merged from, with their documents (`morvel.files`); None when it was
    # made from dictionaries.
    origins: Origins | None = field(default=None, compare=False, repr=False)

    @property
    def name(self) -> str:
        return str(self.source) if self.source is not None else "<application>"

    @classmethod
    def from_mapping(
        cls, data: object, *, source: Path | None = None, paths: Iterable[str | Path] = ()
    ) -> Application:
        """An application from the document of an application file (already parsed)."""
        where = str(source) if source is not None else "the application"
        if not isinstance(data, Mapping):
            raise ApplicationError(
                f"{where}: the top level must be a table with {' and '.join(map(repr, SECTIONS))}, "
                f"not a {type(data).__name__}"
            )
        for key in data:
            if key not in SECTIONS and key != "$schema":  # "$schema" is for editors
                hint = did_you_mean(key, SECTIONS) if isinstance(key, str) else None
                raise ApplicationError(
                    f"{where}: unknown top-level entry {key!r}"
                    + (f"; {hint}" if hint else f" (an application file holds {' and '.join(SECTIONS)})")
                )
        for section in SECTIONS:
            if section not in data:
                raise ApplicationError(f"{where}: no {section!r} table")
            if not isinstance(data[section], dict):
                raise ApplicationError(
                    f"{where}: {section!r} must be a table, not a {type(data[section]).__name__}"
                )
        folders = ((source.resolve().parent,) if source is not None else ()) + tuple(
            Path(p).resolve() for p in paths
        )
        return cls(data["components"], data["plan"], source, folders)

    @contextlib.contextmanager
    def importable(self) -> Iterator[None]:
        """Puts `paths` in front of `sys.path` for the length of the block."""
        added = [str(p) for p in self.paths]
        sys.path[:0] = added
        try:
            yield
        finally:
            for entry in added:
                with contextlib.suppress(ValueError):
                    sys.path.remove(entry)


def _parse_json(text: str, source: Path) -> object:
    try:
        return json.loads(text)
    except json.JSONDecodeError as error:
        raise ApplicationError(
            f"{source}:{error.lineno}:{error.colno}: not valid JSON: {error.msg}"
        ) from None


def _parse_toml(text: str, source: Path) -> object:
    if sys.version_info >= (3, 11):
        import tomllib as toml
    else:
        import tomli as toml
    try:
        return toml.loads(text)
    except toml.TOMLDecodeError as error:
        raise ApplicationError(f"{source}: not valid TOML: {error}") from None


def _parse_yaml(text: str, source: Path) -> object:
    try:
        yaml: Any = importlib.import_module("yaml")
    except ModuleNotFoundError:
        raise ApplicationError(
            f"{source}: reading YAML needs PyYAML, which is not installed: "
            "install the extra with `pip install 'morvel[yaml]'` (from a checkout of morvel's sources: "
            "`pip install '.[yaml]'`), or `pip install PyYAML`"
        ) from None
    try:
        return yaml.safe_load(text)
    except yaml.YAMLError as error:
        mark = getattr(error, "problem_mark", None)
        place = f"{source}:{mark.line + 1}:{mark.column + 1}" if mark is not None else str(source)
        problem = getattr(error, "problem", None) or str(error)
        raise ApplicationError(f"{place}: not valid YAML: {problem}") from None


PARSERS = {"JSON": _parse_json, "TOML": _parse_toml, "YAML": _parse_yaml}


def read(path: str | Path) -> object:
    """The document of an application file, parsed by the format its extension names."""
    source = Path(path)
    kind = FORMATS.get(source.suffix.lower())
    if kind is None:
        raise ApplicationError(
            f"{source}: cannot tell the format from the extension {source.suffix!r}: "
            f"name the file {', '.join(FORMATS)}"
        )
    try:
        text = source.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise ApplicationError(f"{source}: no such file") from None
    except IsADirectoryError:
        raise ApplicationError(f"{source}: is a folder, not a file") from None
    except UnicodeDecodeError as error:
        raise ApplicationError(f"{source}: not UTF-8 text ({error.reason} at byte {error.start})") from None
    except OSError as error:
        raise ApplicationError(f"{source}: cannot be read: {error.strerror}") from None
    return PARSERS[kind](text, source)


def load(
    path: str | Path,
    *,
    overrides: Iterable[str | _overrides.Override] = (),
    paths: Iterable[str | Path] = (),
) -> Application:
    """Read an application file (JSON, TOML, or YAML with PyYAML), apply command-line style
    overrides to its components (`report.top=5`, see `morvel.overrides`), and return it.

    Raises `ApplicationError` for a file that cannot be read or is not shaped as an
    application file, and `OverrideError` for an override that cannot be applied. What the
    components and the plan hold is `morvel.check`'s business.
    """
    from .files import load_files  # which reads each file as this module does

    return load_files([path], overrides=overrides, paths=paths)
