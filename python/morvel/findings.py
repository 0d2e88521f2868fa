"""What a check adds to the problems it finds by following composition: keys given twice in a
file (`duplicate-key`), values against their classes' annotations (`type-mismatch`, with
imports), the interpolations that could not be resolved (`morvel.interpolation` records them as
the application is loaded), a component composed into a planned one whose action the plan never
runs (`unplanned-action`, with imports), and the file, line and column of every problem reported
(or the `--set` option that gave its value). They are the rules of the `file` part
(`morvel.rulebook`), asked about a `FileReading` in registry order.

Each part costs in proportion to what it can find: a JSON file read again is told free of
keys given twice by counting (`morvel.duplicates`), types are checked only for the classes
whose parameters carry annotations, and positions are looked for only when there is a problem
to report (`morvel.positions` is imported then), so a clean check reads no file again for them.
A JSON file's bytes are counted as they are: its text is decoded only when its keys must all
be read again, or a problem placed.
"""

from __future__ import annotations

from itertools import repeat

from ._record import replace
from .app import file_text
from .problems import Place, Problem, Report
from .rulebook import asked, rule
from .rules import COMPOSE, REFERENCE

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Collection, Sequence
    from pathlib import Path

    from . import positions
    from .app import Application
    from .interpolation import Unresolved
    from .model import Model
    from .typecheck import TypeChecker

# The formats whose readers keep the last of two equal keys (TOML's refuse them).
_DUPLICATES_READ = {".json": "json", ".yaml": "yaml", ".yml": "yaml"}


class Files:
    """The texts of the application's files, each read once, and their positions, looked
    for (with `morvel.positions`) only when asked."""

    def __init__(self, app: Application | None = None) -> None:
        self.texts: dict[Path, str | None] = {}
        # The format of a file whose name tells none: standard input, whose text is kept.
        self.kinds: dict[Path, str] = {}
        self._finder: positions.Finder | None = None
        stdin = app.origins.stdin if app is not None and app.origins is not None else None
        if stdin is not None:
            from pathlib import Path

            from .app import STDIN_NAME

            self.texts[Path(STDIN_NAME)] = stdin[0]
            self.kinds[Path(STDIN_NAME)] = stdin[1].lower()

    def text(self, source: Path) -> str | None:
        return file_text(self.texts, source)

    def content(self, source: Path) -> bytes | None:
        """A file's bytes as they are now, not decoded (None for one that cannot be read);
        read for each call."""
        if source in self.kinds:  # standard input, read once
            text = self.texts.get(source)
            return text.encode("utf-8") if text is not None else None
        try:
            return source.read_bytes() if source.is_file() else None
        except OSError:
            return None

    def find(self, source: Path, place: Sequence[object]) -> tuple[int, list[tuple[int, int]]]:
        if self._finder is None:
            from . import positions

            self._finder = positions.Finder()
            self._finder.texts = self.texts
            self._finder.kinds = self.kinds
        return self._finder.find(source, place)


def _sources(app: Application) -> list[tuple[Path, object]]:
    if app.origins is not None:
        return list(zip(app.origins.sources, app.origins.documents, strict=False))
    return []


def _same_file(source: Path) -> object:
    """What tells a file from others: its device and inode, or its resolved path."""
    try:
        found = source.stat()
    except OSError:
        return source
    return (found.st_dev, found.st_ino)


def duplicate_keys(app: Application, finder: Files) -> list[Problem]:
    """`duplicate-key` errors, each at the key's last place (the one kept), naming the first."""
    found: list[Problem] = []
    read: set[object] = set()
    for source, document in _sources(app):
        # A file given twice (by any of its names) is read for its keys once.
        if (same := _same_file(source)) in read:
            continue
        read.add(same)
        in_file: list[Problem] = []
        kind = finder.kinds.get(source) or _DUPLICATES_READ.get(source.suffix.lower())
        if kind is None or not isinstance(document, dict):
            continue
        text = finder.content(source) if kind == "json" else finder.text(source)
        if text is None:
            continue
        from . import duplicates

        changed = app.origins.changed[0] if app.origins is not None and len(app.origins.sources) == 1 else 0
        for table, key in duplicates.find(kind, text, document, changed):
            place = (*table, key)
            _, where = finder.find(source, place)
            line, column = where[-1] if where else (None, None)
            first = f" (first at line {where[0][0]}, column {where[0][1]})" if len(where) > 1 else ""
            in_file.append(
                Problem(
                    "duplicate-key",
                    "error",
                    place,
                    f"{key!r} is given twice in this table{first}; the reader keeps only the last",
                    "remove one, or merge the two",
                    file=str(source),
                    line=line,
                    column=column,
                )
            )
        found += sorted(in_file, key=lambda p: (p.line or 0, p.column or 0))
    return found


def _none_annotated(model: Model) -> bool:
    """Whether the model's components are told free of annotations to check by their classes
    alone: each has a class key that is a text (the model reads them all, once, and the run
    reads them from it again), and each of their few distinct keys names no class, or one
    whose own `__init__` carries no annotation. `morvel.typecheck` is not imported for them."""
    from . import registry

    distinct = model.class_key_set()
    if None in distinct:
        return False
    for key in distinct:
        try:
            cls = registry.find(key)  # type: ignore[arg-type]
        except Exception:
            continue  # no class: nothing to check
        if not registry.unannotated(cls):
            return False
    return True


def _checked_names(app: Application, checker: TypeChecker) -> list[str]:
    """The components whose classes have annotations to check against, in file order: each
    class key is looked at once, so components of classes without annotations cost nothing
    but reading their class key."""
    components = app.components
    configurations = components.values()
    if set(map(type, configurations)) <= {dict}:
        keys = [*map(dict.get, configurations, repeat(REFERENCE))]
        try:
            distinct = set(keys)
        except TypeError:  # a class key that is a list, which the check reports
            pass
        else:
            annotated = {key for key in distinct if checker.annotated(key)}
            if not annotated:
                return []
            return [
                name
                for name, key in zip(components, keys, strict=True)
                if key in annotated and isinstance(name, str)
            ]
    return [name for name in components if isinstance(name, str)]


def type_mismatches(app: Application, model: Model | None = None) -> list[Problem]:
    """`type-mismatch` errors, in component order (`model`: the check's reading of `app`)."""
    if model is not None and _none_annotated(model):
        return []
    from .typecheck import TypeChecker

    checker = TypeChecker(app.components)
    found: list[Problem] = []
    for name in _checked_names(app, checker):
        for mismatch in checker.component(name):
            found.append(
                Problem(
                    "type-mismatch",
                    "error",
                    ("components", mismatch.component, mismatch.key),
                    mismatch.message,
                )
            )
    return found


def _compose_element(app: Application, place: Place) -> Place | None:
    if len(place) != 3 or place[0] != "components":
        return None
    component = app.components.get(place[1])
    marked = component.get(COMPOSE) if isinstance(component, dict) else None
    if isinstance(marked, list) and place[2] in marked:
        return (*place[:2], COMPOSE, marked.index(place[2]))
    return None


def _option(app: Application, problem: Problem) -> str | None:
    """The `--set` option where a problem stands: the one that gave the value at its place (or
    a table holding it) in place of the file's, or any that gave it for a problem of an
    interpolation it holds; None where the problem stands in a file."""
    given = app.origins.given_at(problem.place) if app.origins is not None else None
    if given is None:
        return None
    text, replaced = given
    from .interpolation import CODES

    return f"--set {text}" if replaced or problem.code in CODES else None


def locate(app: Application, problems: Sequence[Problem], finder: Files) -> tuple[Problem, ...]:
    """The problems with the file, line and column of their places (those that have none yet);
    a problem in a value that `--set` gave stands at that option, with no line."""
    located = []
    for problem in problems:
        if problem.line is not None:
            located.append(problem)
            continue
        option = _option(app, problem) if problem.file is None else None
        if option is not None:
            located.append(replace(problem, file=option))
            continue
        source = app.origins.origin(problem.place) if app.origins is not None else app.source
        if source is None:
            located.append(problem)
            continue
        held, where = finder.find(source, problem.place)
        if held < len(problem.place):
            # An entry that "__compose__" adds stands where the list names it.
            element = _compose_element(app, problem.place)
            if element is not None:
                source = app.origins.origin(element) if app.origins is not None else source
                if source is not None:
                    found = finder.find(source, element)
                    if found[0] == len(element):
                        where = found[1]
        line, column = where[-1] if where else (None, None)
        located.append(replace(problem, file=str(source), line=line, column=column))
    return tuple(located)


class FileReading:
    """The application's files, for the rules asked at the end of a check: `files` their texts,
    `model` the check's reading, `imports` whether the classes are looked up."""

    __slots__ = ("app", "files", "model", "imports", "order")

    def __init__(
        self,
        app: Application,
        files: Files,
        model: Model | None,
        imports: bool,
        order: Sequence[str] = (),
    ) -> None:
        self.app = app
        self.files = files
        self.model = model
        self.imports = imports
        self.order = order  # the components composing reaches, in the order it completes them


@rule("duplicate-key", "error", "file", on="file")
def duplicate_key(file: FileReading) -> list[Problem]:
    """A key given twice in one table of the file: the reader keeps only the last.

    Bad::

        {"components": {"s": {"__reference__": "app.Source", "file": "a.txt", "file": "data.txt"}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    return duplicate_keys(file.app, file.files)


@rule("type-mismatch", "error", "file", on="file")
def type_mismatch(file: FileReading) -> list[Problem]:
    """An entry's value is not of the type the class's annotation gives its keyword (with
    imports).

    Bad::

        {"components": {"s": {"__reference__": "app.Sample", "size": "ten"}},
         "plan": {"__rule__": "linear", "__action__": []}}

    Good::

        {"components": {"s": {"__reference__": "app.Sample", "size": 10}},
         "plan": {"__rule__": "linear", "__action__": []}}
    """
    if not file.imports:
        return []
    return type_mismatches(file.app, file.model)


def _unresolved(file: FileReading, code: str) -> list[Unresolved]:
    """The interpolations of one problem's code that could not be resolved."""
    resolution = file.app.resolution
    if resolution is None:
        return []
    return [found for found in resolution.problems if found.code == code]


@rule("interpolation-syntax", "error", "file", on="file")
def interpolation_syntax(file: FileReading) -> list[Problem]:
    """A text holds an interpolation that cannot be read: a `${` without its `}`, one inside
    another, an unknown kind (`${foo:x}`), an empty part of a place (`${components..top}`), or
    no variable's name after `env:`. A literal `${` is written `\\${`.

    Bad::

        {"components": {"s": {"__reference__": "app.Source", "file": "${env:MORVEL_UNSET_EXAMPLE,data.txt"}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "file": "${env:MORVEL_UNSET_EXAMPLE,data.txt}"}}}
    """
    return [
        Problem("interpolation-syntax", "error", u.place, u.message, u.suggestion)
        for u in _unresolved(file, "interpolation-syntax")
    ]


@rule("unknown-place", "error", "file", on="file")
def unknown_place(file: FileReading) -> list[Problem]:
    """An interpolation names a place the application does not hold (`${components.NAME.KEY}`,
    from the top, as `--set` paths are written with "components." before them), or a job value
    there is not (`job.dir`, `job.index` and `job.name` are).

    Bad::

        {"components": {"s": {"__reference__": "app.Sample", "size": 3},
                        "t": {"__reference__": "app.Sample", "size": "${components.s.sizes}"}},
         "plan": {"__rule__": "linear", "__action__": []}}

    Good::

        {"components": {"s": {"__reference__": "app.Sample", "size": 3},
                        "t": {"__reference__": "app.Sample", "size": "${components.s.size}"}},
         "plan": {"__rule__": "linear", "__action__": []}}
    """
    return [
        Problem("unknown-place", "error", u.place, u.message, u.suggestion)
        for u in _unresolved(file, "unknown-place")
    ]


@rule("interpolation-cycle", "error", "file", on="file")
def interpolation_cycle(file: FileReading) -> list[Problem]:
    """Interpolations that refer to each other in a circle (the message names its path), or
    one that refers to a table that holds it.

    Bad::

        {"components": {"s": {"__reference__": "app.Sample", "size": "${components.t.size}"},
                        "t": {"__reference__": "app.Sample", "size": "${components.s.size}"}},
         "plan": {"__rule__": "linear", "__action__": []}}

    Good::

        {"components": {"s": {"__reference__": "app.Sample", "size": 3},
                        "t": {"__reference__": "app.Sample", "size": "${components.s.size}"}},
         "plan": {"__rule__": "linear", "__action__": []}}
    """
    return [
        Problem("interpolation-cycle", "error", u.place, u.message, u.suggestion)
        for u in _unresolved(file, "interpolation-cycle")
    ]


@rule("missing-variable", "error", "file", on="file")
def missing_variable(file: FileReading) -> list[Problem]:
    """An interpolation `${env:NAME}` names an environment variable that is not set, and gives
    no default (`${env:NAME,DEFAULT}`).

    Bad::

        {"components": {"s": {"__reference__": "app.Source", "file": "${env:MORVEL_UNSET_EXAMPLE}"}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source",
                              "file": "${env:MORVEL_UNSET_EXAMPLE,data.txt}"}}}
    """
    return [
        Problem("missing-variable", "error", u.place, u.message, u.suggestion)
        for u in _unresolved(file, "missing-variable")
    ]


@rule("interpolation-type", "error", "file", on="file")
def interpolation_type(file: FileReading) -> list[Problem]:
    """An interpolation inside a longer text refers to a value that cannot be written as text:
    a table, a list, null (texts, numbers and true or false can). Alone in its text, it takes
    the value itself.

    Bad::

        {"components": {"s": {"__reference__": "app.Sample", "size": 3},
                        "t": {"__reference__": "app.Source", "file": "data-${components.s}.txt"}},
         "plan": {"__rule__": "linear", "__action__": []}}

    Good::

        {"components": {"s": {"__reference__": "app.Sample", "size": 3},
                        "t": {"__reference__": "app.Source", "file": "data-${components.s.size}.txt"}},
         "plan": {"__rule__": "linear", "__action__": []}}
    """
    return [
        Problem("interpolation-type", "error", u.place, u.message, u.suggestion)
        for u in _unresolved(file, "interpolation-type")
    ]


@rule("unplanned-action", "warning", "file", on="file")
def unplanned_action(file: FileReading) -> list[Problem]:
    """A component composed into one the plan runs, whose class has an action (`__call__`),
    that no action of the plan names (with imports).

    Its action never runs, so what it would store is not there when the component that
    receives it reads it.

    Bad::

        {"components": {"source": {"__reference__": "app.Source", "file": "data.txt"},
                        "r": {"__reference__": "app.Report", "source": "__compose__", "top": 3}},
         "plan": {"__rule__": "linear", "__action__": [{"__name__": "r", "__enable__": true}]}}

    Good::

        {"components": {"source": {"__reference__": "app.Source", "file": "data.txt"},
                        "r": {"__reference__": "app.Report", "source": "__compose__", "top": 3}},
         "plan": {"__rule__": "linear", "__action__": [{"__name__": "source", "__enable__": true},
                                                       {"__name__": "r", "__enable__": true}]}}
    """
    model = file.model
    if not file.imports or model is None:
        return []
    from . import registry

    planned = {step.name for step in model.steps}
    keys = model.class_keys()
    acts: dict[str, bool] = {}  # by class key: whether its class has `__call__`
    found: list[str] = []
    for name in file.order:  # what composing reaches: the plan's components and what they receive
        key = keys.get(name)
        if name in planned or key is None:
            continue
        if key not in acts:
            try:
                cls = registry.known_class(key)
            except Exception:  # a module that misbehaves as it is looked at: told by its own rule
                cls = None
            acts[key] = cls is not None and any("__call__" in vars(k) for k in cls.__mro__[:-1])
        if acts[key]:
            found.append(name)
    if not found:
        return []
    receivers: dict[str, str] = {}
    for edge in model.edges():
        receivers.setdefault(edge.source, edge.target)
    problems: list[Problem] = []
    for name in found:
        receiver = receivers.get(name, "?")
        problems.append(
            Problem(
                "unplanned-action",
                "warning",
                ("components", name),
                f'{keys[name]} has an action (__call__), and "{name}" is composed into "{receiver}", '
                "but no action of the plan runs it: what its action stores is never made",
                f'add {{"__name__": "{name}", "__enable__": true}} to the plan before "{receiver}"',
            )
        )
    return problems


def _masked(app: Application, problems: tuple[Problem, ...]) -> tuple[Problem, ...]:
    """The problems with the environment's values in their messages written as references."""
    if app.resolution is None:
        return problems
    from .interpolation import masker

    mask = masker(app.resolution.masks)
    if mask is None:
        return problems
    return tuple(
        replace(p, message=mask(p.message), suggestion=mask(p.suggestion) if p.suggestion else p.suggestion)
        for p in problems
    )


def complete(
    app: Application, report: Report, *, imports: bool, codes: Collection[str] | None = None
) -> Report:
    """The report with the problems of the file rules (those of `codes`; None: all) added, and
    every problem placed in its file (or at its `--set` option), the environment's values in
    their messages written as their references."""
    finder = Files(app)
    extra: list[Problem] = []
    for check in asked("file", codes):
        extra += check(FileReading(app, finder, report.model, imports, report.order))
    problems = (*report.problems, *extra)
    if not problems:
        return report
    return replace(report, problems=_masked(app, locate(app, problems, finder)))
