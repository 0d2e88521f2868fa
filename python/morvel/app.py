"""The application file: its formats, its shape, and reading it into an `Application`, with
the files it was read from (`Origins`) and its overrides applied; `morvel.files` merges several."""

from __future__ import annotations

import contextlib
import importlib
import json
import os
import stat
import sys
from collections.abc import Iterable, Iterator, Mapping, Sequence
from pathlib import Path

from .suggest import did_you_mean

TYPE_CHECKING = False
if TYPE_CHECKING:
    from dataclasses import dataclass, field
    from typing import Any, cast

    from . import overrides as _overrides
    from .interpolation import Job, Resolution
else:
    from ._record import dataclass, field

    def cast(kind: object, value: object) -> object:
        return value


SECTIONS = ("components", "plan")
FORMATS = {".json": "JSON", ".toml": "TOML", ".yaml": "YAML", ".yml": "YAML"}
STDIN = "-"  # the path that reads standard input
STDIN_NAME = "<stdin>"


class ApplicationError(Exception):
    """The application file cannot be read, or is not shaped as one; the message says why."""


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
    # Whether any file's text may hold an interpolation (`may_hold`): a file that
    # holds none is not walked for them.
    marked: bool = field(default=True, compare=False, repr=False)
    # The places that `--set` gave a value (("components", "report", "top")), each with the
    # override's text and whether a file held that place before: a problem there stands at it.
    given: dict[tuple[Any, ...], tuple[str, bool]] = field(default_factory=dict, compare=False, repr=False)

    def given_at(self, place: Sequence[object]) -> tuple[str, bool] | None:
        """The last override that gave the value at `place` or a table holding it, with whether
        a file held its place; None when no override did."""
        if not self.given:
            return None
        for end in range(len(place), 0, -1):
            found = self.given.get(tuple(place[:end]))
            if found is not None:
                return found
        return None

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
        file whose document holds that place where no later file replaced a value enclosing it,
        or, for a place that no file holds (an entry added by an override), the file that gave
        its nearest enclosing table."""
        if len(self.sources) == 1:
            return self.sources[0]
        # The files that may still have given the value, each with its value at the part of
        # `place` followed so far: a table merges the tables of the files that hold one there
        # since the last that held something else there, while any other value is the last
        # file's alone. (Whether an earlier file holds the whole place tells nothing: a value
        # that a later file replaced may have held it.)
        given: list[tuple[int, object]] = list(enumerate(self.documents))
        last = 0
        for part in place:
            held = [(index, node[part]) for index, node in given if _has(node, part)]  # type: ignore[index]
            if not held:
                break
            replaced = [index for index, node in held if not isinstance(node, Mapping)]
            if replaced and replaced[-1] == held[-1][0]:
                given = held[-1:]
            else:
                given = [(index, node) for index, node in held if not replaced or index > replaced[-1]]
            last = given[-1][0]
        return self.sources[last] if self.sources else None


def _has(node: object, part: object) -> bool:
    """Whether a table holds the key, or a list the item, `part`."""
    if isinstance(node, Mapping):
        return part in node
    if isinstance(node, list) and isinstance(part, int) and not isinstance(part, bool):
        return 0 <= part < len(node)
    return False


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
    # The files it was read and merged from (`morvel.files`), with their documents; None when it
    # was made from dictionaries.
    origins: Origins | None = field(default=None, compare=False, repr=False)
    # What resolving its interpolations did (`morvel.interpolation`); None when its files held none.
    resolution: Resolution | None = field(default=None, compare=False, repr=False)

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


_TOO_DEEP = "nested too deeply (deeper than the interpreter's recursion limit)"


def _parse_json(text: str, source: Path) -> object:
    try:
        return json.loads(text)
    except json.JSONDecodeError as error:
        hint = " (standard input is read as JSON unless told otherwise)" if str(source) == STDIN_NAME else ""
        raise ApplicationError(
            f"{source}:{error.lineno}:{error.colno}: not valid JSON: {error.msg}{hint}"
        ) from None
    except RecursionError:
        raise ApplicationError(f"{source}: cannot be read as JSON: {_TOO_DEEP}") from None
    except ValueError as error:  # a number beyond the interpreter's limit of digits
        raise ApplicationError(f"{source}: cannot be read as JSON: {error}") from None


def _parse_toml(text: str, source: Path) -> object:
    if sys.version_info >= (3, 11):
        import tomllib as toml
    else:
        import tomli as toml
    try:
        return toml.loads(text)
    except toml.TOMLDecodeError as error:
        raise ApplicationError(f"{source}: not valid TOML: {error}") from None
    except RecursionError:
        raise ApplicationError(f"{source}: cannot be read as TOML: {_TOO_DEEP}") from None
    except ValueError as error:
        raise ApplicationError(f"{source}: cannot be read as TOML: {error}") from None


def _first_and_last(pairs: list[Any]) -> list[Any]:
    """The (key, value) node pairs of a flattened mapping without the middle repetitions of a
    pair: the first one of a key fixes its place in the dict and the last one its value, so
    the dict built is the same, and merging a merged mapping again adds nothing."""
    first: dict[tuple[int, int], int] = {}
    last: dict[tuple[int, int], int] = {}
    for index, (key, value) in enumerate(pairs):
        identity = (id(key), id(value))
        first.setdefault(identity, index)
        last[identity] = index
    if len(first) == len(pairs):
        return pairs
    kept = sorted(set(first.values()) | set(last.values()))
    return [pairs[index] for index in kept]


_LOADER: Any = None


def _yaml_loader(yaml: Any) -> Any:
    """PyYAML's safe loader, with two changes. A value its constructor cannot build
    (`!!int abc`, a 30 February) is a YAML error at that node's place instead of whatever the
    constructor raised. Merge keys (`<<: [*a, *a]`) do not copy repeated entries, which made
    a file of a few lines grow exponentially. (libyaml's CSafeLoader is not used: it crashes
    the interpreter on deep nesting.)"""
    global _LOADER
    if _LOADER is not None:
        return _LOADER

    class Loader(yaml.SafeLoader):  # type: ignore[misc]
        def construct_object(self, node: Any, deep: bool = False) -> Any:
            try:
                return super().construct_object(node, deep)
            except (yaml.YAMLError, RecursionError):
                raise
            except Exception as error:
                tag = str(node.tag).replace("tag:yaml.org,2002:", "!!")
                raise yaml.constructor.ConstructorError(
                    None, None, f"cannot be read as {tag} ({type(error).__name__}: {error})", node.start_mark
                ) from None

        def flatten_mapping(self, node: Any) -> None:
            merges = any(key.tag == "tag:yaml.org,2002:merge" for key, _ in node.value)
            super().flatten_mapping(node)
            if merges:
                node.value = _first_and_last(node.value)

    _LOADER = Loader
    return Loader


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
        return yaml.load(text, Loader=_yaml_loader(yaml))
    except yaml.YAMLError as error:
        mark = getattr(error, "problem_mark", None)
        place = f"{source}:{mark.line + 1}:{mark.column + 1}" if mark is not None else str(source)
        problem = getattr(error, "problem", None) or str(error)
        raise ApplicationError(f"{place}: not valid YAML: {problem}") from None
    except RecursionError:
        raise ApplicationError(f"{source}: cannot be read as YAML: {_TOO_DEEP}") from None


PARSERS = {"JSON": _parse_json, "TOML": _parse_toml, "YAML": _parse_yaml}


def _kind_of(mode: int) -> str:
    if stat.S_ISDIR(mode):
        return "a folder"
    if stat.S_ISFIFO(mode):
        return "a named pipe"
    if stat.S_ISCHR(mode):
        return "a character device"
    if stat.S_ISBLK(mode):
        return "a block device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "no regular file"


def _decoded(data: bytes, source: Path) -> str:
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise ApplicationError(f"{source}: not UTF-8 text ({error.reason} at byte {error.start})") from None
    # As a file read in text mode: universal newlines.
    return text.replace("\r\n", "\n").replace("\r", "\n") if "\r" in text else text


def _open_file(source: Path) -> int:
    """A descriptor of the regular file `source`. Anything else (a folder, a named pipe, a
    device such as /dev/zero) is refused, and opening does not block, as it would on a pipe
    with no writer."""
    try:
        descriptor = os.open(source, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        raise ApplicationError(f"{source}: no such file") from None
    except IsADirectoryError:
        raise ApplicationError(f"{source}: is a folder, not a file") from None
    except OSError as error:
        raise ApplicationError(f"{source}: cannot be read: {error.strerror}") from None
    try:
        mode = os.fstat(descriptor).st_mode
    except OSError as error:
        os.close(descriptor)
        raise ApplicationError(f"{source}: cannot be read: {error.strerror}") from None
    if not stat.S_ISREG(mode):
        os.close(descriptor)
        what = _kind_of(mode)
        hint = f" (use {STDIN} for standard input)" if what != "a folder" else ""
        raise ApplicationError(f"{source}: is {what}, not a file{hint}")
    return descriptor


def _read_file(descriptor: int, source: Path) -> str:
    try:
        with open(descriptor, "rb", closefd=False) as file:
            data = file.read()
    except OSError as error:
        raise ApplicationError(f"{source}: cannot be read: {error.strerror}") from None
    return _decoded(data, source)


def _read_stdin() -> str:
    stream = sys.stdin
    if stream is None:
        raise ApplicationError(f"{STDIN_NAME}: there is no standard input")
    try:
        buffer = getattr(stream, "buffer", None)
        data = buffer.read() if buffer is not None else stream.read().encode("utf-8", "surrogateescape")
    except OSError as error:
        raise ApplicationError(f"{STDIN_NAME}: cannot be read: {error.strerror}") from None
    return _decoded(data, Path(STDIN_NAME))


def read_stdin(format: str | None = None) -> tuple[object, str, str]:
    """The document of standard input, with its text and the format it was read as ("JSON"
    unless `format` says otherwise)."""
    kind = format_of(STDIN, format)
    text = _read_stdin()
    return PARSERS[kind](text, Path(STDIN_NAME)), text, kind


def format_of(path: str | Path, format: str | None = None) -> str:
    """The format ("JSON", "TOML" or "YAML") a file is read as: `format` when given (any case,
    "yml" too), otherwise the one its extension names; standard input is JSON by default."""
    if format is not None:
        kind = "YAML" if format.upper() == "YML" else format.upper()
        if kind not in PARSERS:
            raise ApplicationError(f"format {format!r}: not one of json, toml, yaml")
        return kind
    if str(path) == STDIN:
        return "JSON"
    source = Path(path)
    named = FORMATS.get(source.suffix.lower())
    if named is None:
        raise ApplicationError(
            f"{source}: cannot tell the format from the extension {source.suffix!r}: "
            f"name the file {', '.join(FORMATS)}"
        )
    return named


def read(path: str | Path, *, format: str | None = None) -> object:
    """The document of an application file, parsed by the format its extension names (or
    `format`: "json", "toml", "yaml"). The path "-" reads standard input, as JSON unless
    `format` says otherwise. A path that is no regular file is refused."""
    return read_marked(path, format, files_too=True)[0]


def read_source(
    path: str | Path, format: str | None = None, *, files_too: bool = False
) -> tuple[object, tuple[str, str] | None]:
    """The document of one of an application's files, as `read` gives it (`format` is for
    standard input only, unless `files_too`), with standard input's text and format when the
    path is "-"."""
    document, stdin, _ = read_marked(path, format, files_too=files_too)
    return document, stdin


def read_marked(
    path: str | Path, format: str | None = None, *, files_too: bool = False
) -> tuple[object, tuple[str, str] | None, bool]:
    """`read_source`, and whether the file's text may hold an interpolation."""
    if str(path) == STDIN:
        document, text, kind = read_stdin(format)
        return document, (text, kind), may_hold(text)
    source = Path(path)
    descriptor = _open_file(source)
    try:
        kind = format_of(source, format if files_too else None)
        text = _read_file(descriptor, source)
    finally:
        os.close(descriptor)
    return PARSERS[kind](text, source), None, may_hold(text)


def _plan_override(item: str | _overrides.Override, components: Mapping[Any, Any]) -> None:
    from . import overrides as _overrides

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
        from . import overrides as _overrides  # imported by the first override only

        parsed = _overrides.parse(item) if isinstance(item, str) else item
        _plan_override(parsed, components)
        name = parsed.path[0]
        before = _weight(components, name) if counting else 0
        held = origins is not None and parsed.operation != "remove" and _holds(components, parsed.path)
        _overrides.apply(components, parsed)
        if origins is not None and counting:
            origins.changed[0] += _weight(components, name) - before
        if origins is not None and parsed.operation != "remove":
            place = ("components", *parsed.path)
            replaced = held and origins.given_at(place) is None
            origins.given[place] = (parsed.text, replaced)


def _holds(components: Mapping[Any, Any], path: Sequence[str]) -> bool:
    """Whether the components hold a value at `path` (keys, and whole numbers in lists)."""
    node: Any = components
    for part in path:
        if isinstance(node, Mapping) and part in node:
            node = node[part]
        elif isinstance(node, list) and part.lstrip("-").isdigit() and -len(node) <= int(part) < len(node):
            node = node[int(part)]
        else:
            return False
    return True


def from_files(
    document: object,
    origins: Origins,
    *,
    overrides: Iterable[str | _overrides.Override] = (),
    paths: Iterable[str | Path] = (),
    job: Job | None = None,
) -> Application:
    """The application of a document read from files (`origins`, the first of which is its
    `source`), its folders found, its overrides applied and its interpolations resolved
    (`morvel.interpolation`; `job` gives the job values), where a file or an override may
    hold one."""
    app = Application.from_mapping(document, source=origins.sources[0], paths=paths)
    for folder in app.paths[1:]:
        if not folder.is_dir():
            raise ApplicationError(f"paths: {folder}: no such folder")
    app.origins = origins
    given = list(overrides)
    items: list[_overrides.Override] = []
    if given:  # `morvel.overrides` is imported only for an application that has some
        from . import overrides as _overrides

        items = [_overrides.parse(item) if isinstance(item, str) else item for item in given]
    apply_overrides(app.components, items, origins)
    if origins.marked or any(may_hold(item.text) for item in items):
        from .interpolation import resolve

        app.components, app.plan, app.resolution = resolve(app.components, app.plan, job)
    return app


def may_hold(text: str) -> bool:
    """Whether a file's (or an override's) text may hold an interpolation (`morvel.interpolation`):
    `${`, or a backslash with a `$` or the digits of its escapes (`\\u0024`, `\\x24`), which
    could spell one. The one test a text without them pays for: one character looked for at a
    time, which the interpreter does at memory speed (looking for the two of "${" is some forty
    times slower)."""
    if "$" in text:
        return "${" in text or "\\" in text
    return "\\" in text and "24" in text


def read_application(
    path: str | Path,
    *,
    overrides: Iterable[str | _overrides.Override] = (),
    paths: Iterable[str | Path] = (),
    format: str | None = None,
    files_too: bool = False,
    job: Job | None = None,
) -> Application:
    """`load` but for the folders of `paths`, which are looked for once the file is read
    (`format` for standard input only, unless `files_too`)."""
    # Its own tables, not copies (overrides tell `Origins.changed` what they do).
    document, stdin, marked = read_marked(path, format, files_too=files_too)
    source = Path(STDIN_NAME) if str(path) == STDIN else Path(path)
    origins = Origins((source,), (cast("Mapping[Any, Any]", document),), stdin=stdin, marked=marked)
    return from_files(document, origins, overrides=overrides, paths=paths, job=job)


def load(
    path: str | Path,
    *,
    overrides: Iterable[str | _overrides.Override] = (),
    paths: Iterable[str | Path] = (),
    format: str | None = None,
) -> Application:
    """Read an application file (JSON, TOML, or YAML with PyYAML; "-" reads standard input,
    see `read`), apply command-line style overrides to its components (`report.top=5`, see
    `morvel.overrides`), and return it; `morvel.files.load_files` reads several. `format`
    ("json", "toml", "yaml") reads the file, or standard input, as that format whatever its
    extension.

    Raises `ApplicationError` for a file that cannot be read or is not shaped as an
    application file, or a folder of `paths` that does not exist, and `OverrideError` for an
    override that cannot be applied. What the components and the plan hold is
    `morvel.check`'s business.
    """
    paths = tuple(paths)
    for folder in paths:
        if not Path(folder).is_dir():
            raise ApplicationError(f"paths: {folder}: no such folder")
    return read_application(path, overrides=overrides, paths=paths, format=format, files_too=True)


def file_text(texts: dict[Path, str | None], source: Path) -> str | None:
    """A file's text, read once into `texts` (None for one that cannot be read as UTF-8)."""
    if source not in texts:
        try:
            texts[source] = source.read_text(encoding="utf-8") if source.is_file() else None
        except (OSError, UnicodeDecodeError):
            texts[source] = None
    return texts[source]
