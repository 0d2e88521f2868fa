"""Interpolation: `${...}` in the text values of an application, resolved once the files are
merged and `--set` applied, before the application is checked, shown or run.

    ${components.dataset.n_features}   the value at that place of the application
    ${env:DATA_DIR}                    the environment variable DATA_DIR (unset: a problem)
    ${env:DATA_DIR,/tmp/data}          ... or the text after the comma when it is unset
    ${job.dir} ${job.index} ${job.name}  the job's folder, its number in a sweep, its label
    \\${                                a literal ${

A place is written from the top of the application (`components` or `plan`), its parts
separated by dots, a whole number indexing a list: the grammar of a `--set` path. A text that
is exactly one interpolation takes the referenced value with its type (a number stays a number,
a table the same table); inside a longer text a value is written as text (a number as written in
JSON, true or false), and a table, a list, null or any other kind is a problem. A referenced
value that holds interpolations is resolved first, however long the chain (an explicit stack:
no recursion), and a chain that comes back to its start is a problem naming its path. Each
problem is recorded (`Resolution.problems`, each with its code and place) for the check to
report at the value's file, line and column; the value then stays as written.

Where the job values come from (`Job`). A sweep's parent resolves each combination with the
job's own values (its folder under the sweep's output folder, its index, its label), so its
check knows what each is and its type (`job.dir` and `job.name` texts, `job.index` a whole
number). Each job's process then reads its files again and resolves everything again, taking
the job values from its own environment, `MORVEL_JOB_DIR`, `MORVEL_JOB_INDEX` and
`MORVEL_JOB_NAME`, which the worker that starts it sets (`morvel.launchers.base.execute_job`):
the folder is the one where the job runs, on whatever machine that is, and `${env:...}` is read
from the job's own environment too. Outside a sweep, `${job.dir}` is the folder the caller names
(`run --output-dir DIR`), or else a new dated folder under `outputs/`, which `make_job_dir`
makes once the application is known to use it; `${job.index}` is 0 and `${job.name}` "run".

What came from the environment is never written in the clear by the command: `shown` gives the
application with every value that took something from the environment (directly or through a
chain) written as it was before resolving (its `${env:NAME}` reference); `masker` and `masked`
write each value the environment gave (of `MASKED_LENGTH` characters or more) as its reference
in a text or a document the command writes (a problem's message, a failure's line, an
account), and `MaskedStream` in what is written to a stream while the application runs (its log
lines and prints, and so a sweep job's `log.txt`).

Loading resolves (`morvel.load`, `morvel.load_files`); an `Application` made from dictionaries
is taken as it is, and `resolve` gives its tables resolved.

A file whose text holds no `${` (nor a backslash escape that could spell one) pays for nothing
but that test of its text (`morvel.app.may_hold`): its values are not walked, and this module is
not imported.
"""

from __future__ import annotations

import contextlib
import os
import sys
from collections.abc import Callable, Collection, Iterator, Mapping
from pathlib import Path

from .suggest import did_you_mean

# What the suggestions of one resolution may cost, in cells of the edit distance's table: a file
# of many misspelt places into a large table gets suggestions for the first of them only.
SUGGESTION_CELLS = 2_000_000
SUGGESTED_LENGTH = 80  # no suggestion for a longer part, nor from a longer key
SHOWN_CIRCLE = 20  # the places a circle's message names, at most

TYPE_CHECKING = False
if TYPE_CHECKING:
    import datetime
    from dataclasses import dataclass, field
    from typing import Any
else:
    from ._record import dataclass, field

JOB_DIR_VARIABLE = "MORVEL_JOB_DIR"
JOB_INDEX_VARIABLE = "MORVEL_JOB_INDEX"
JOB_NAME_VARIABLE = "MORVEL_JOB_NAME"
OUTSIDE_NAME = "run"  # ${job.name} outside a sweep
TOP = ("components", "plan")
JOB_KEYS = ("dir", "index", "name")

# The codes of the problems, as the check's rules report them.
SYNTAX = "interpolation-syntax"
UNKNOWN_PLACE = "unknown-place"
CYCLE = "interpolation-cycle"
MISSING_VARIABLE = "missing-variable"
NOT_TEXT = "interpolation-type"
CODES = (SYNTAX, UNKNOWN_PLACE, CYCLE, MISSING_VARIABLE, NOT_TEXT)
# The shortest value of the environment that `mask` looks for in a text: a shorter one cannot be
# told from the text around it (and a value is written in the clear only where a text quotes it:
# `shown` writes every value that took one as its reference, whatever its length).
MASKED_LENGTH = 4


@dataclass(frozen=True)
class Unresolved:
    """An interpolation that could not be resolved: its problem's code, the place of the text
    that holds it, and what to say."""

    code: str
    place: tuple[Any, ...]
    message: str
    suggestion: str | None = None


def dated_folder(base: Path, under: str, now: datetime.datetime | None = None) -> Path:
    """A new dated folder's path under `base/under`: `outputs/2026-12-20/16-40-05`, with `-1`,
    `-2`... added when one of that second exists already (not made)."""
    import datetime

    moment = now or datetime.datetime.now()
    folder = base / under / moment.strftime("%Y-%m-%d") / moment.strftime("%H-%M-%S")
    candidate, count = folder, 0
    while candidate.exists():
        count += 1
        candidate = folder.with_name(f"{folder.name}-{count}")
    return candidate


class Job:
    """The values of `${job.dir}`, `${job.index}` and `${job.name}`. `folder` None: a new dated
    folder under `outputs/` of the current folder, chosen when first asked for (`used` tells
    whether it was); `given` whether the folder was given (by a sweep or `--output-dir`) rather
    than chosen here."""

    def __init__(self, index: int = 0, name: str = OUTSIDE_NAME, folder: str | Path | None = None) -> None:
        self.index = index
        self.name = name
        self.given = folder is not None
        self.folder = os.path.abspath(folder) if folder is not None else None
        self.used = False

    def dir(self) -> str:
        if self.folder is None:
            self.folder = str(dated_folder(Path.cwd(), "outputs"))
        self.used = True
        return self.folder

    @classmethod
    def from_environment(cls, environ: Mapping[str, str] | None = None) -> Job | None:
        """The job that a sweep's worker told this process, None when none did."""
        environ = os.environ if environ is None else environ
        folder = environ.get(JOB_DIR_VARIABLE)
        if not folder:
            return None
        try:
            index = int(environ.get(JOB_INDEX_VARIABLE, "0"))
        except ValueError:
            index = 0
        return cls(index, environ.get(JOB_NAME_VARIABLE, OUTSIDE_NAME), folder)


@dataclass
class Resolution:
    """What resolving an application's interpolations did: the problems, the tables as they
    were before (`original`, for `show --unresolved`), the texts whose values took something
    from the environment (`secret`: their container, key and text as written), the environment's
    values used (value -> the reference shown instead) and the job whose values were used."""

    original: dict[str, Any]
    problems: list[Unresolved] = field(default_factory=list)
    secret: list[tuple[Any, Any, str]] = field(default_factory=list)
    masks: dict[str, str] = field(default_factory=dict)
    job: Job | None = None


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


# Reading one text.


class _Bad(Exception):
    """A text whose interpolations cannot be read."""


@dataclass(frozen=True)
class _Reference:
    body: str  # what stands between ${ and }


def parts(text: str) -> list[str | _Reference]:
    """A text as its literal pieces and its interpolations, `\\${` read as a literal `${`; one
    pass over the text. Raises `_Bad` for an interpolation without its end or inside another."""
    out: list[str | _Reference] = []
    literal: list[str] = []
    start = 0
    while True:
        found = text.find("${", start)
        if found < 0:
            literal.append(text[start:])
            break
        if found > 0 and text[found - 1] == "\\":
            literal.append(text[start : found - 1])
            literal.append("${")
            start = found + 2
            continue
        literal.append(text[start:found])
        end = text.find("}", found + 2)
        if end < 0:
            raise _Bad(f"the interpolation at character {found + 1} has no closing }}")
        body = text[found + 2 : end]
        if "{" in body:
            raise _Bad(
                f"the interpolation at character {found + 1} holds a {{: an interpolation inside "
                "another is not read (write \\${ for a literal ${)"
            )
        joined = "".join(literal)
        if joined:
            out.append(joined)
        literal = []
        out.append(_Reference(body))
        start = end + 1
    joined = "".join(literal)
    if joined or not out:
        out.append(joined)
    return out


# Resolving.

_PENDING, _ACTIVE, _DONE, _FAILED = range(4)


class _Slot:
    """A text that holds interpolations: where it is, what it is made of, how far it is."""

    __slots__ = ("container", "key", "place", "text", "pieces", "state", "secret", "whole")

    def __init__(self, container: Any, key: Any, place: tuple[Any, ...], text: str) -> None:
        self.container = container
        self.key = key
        self.place = place
        self.text = text
        self.pieces: list[str | _Reference] = []
        self.state = _PENDING
        self.secret = False
        self.whole = False


class _Frame:
    __slots__ = ("slot", "at", "values", "resume")

    def __init__(self, slot: _Slot) -> None:
        self.slot = slot
        self.at = 0
        self.values: list[Any] = []
        self.resume: tuple[Any, int] | None = None  # where the walk of `at`'s place waited


def _shown_place(place: tuple[Any, ...]) -> str:
    return ".".join(str(part) for part in place)


def _kind(value: object) -> str:
    kind = {dict: "table", list: "list", type(None): "null"}.get(type(value), type(value).__name__)
    return ("an " if kind[:1] in "aeiou" else "a ") + kind


class _Wait(Exception):
    """The value asked for is a text whose interpolations are not resolved yet; the walk to it
    resumes at `node`, the table or list that holds it, `depth` parts into the path."""

    def __init__(self, slot: _Slot, node: Any, depth: int) -> None:
        self.slot = slot
        self.node = node
        self.depth = depth


class _Silent(Exception):
    """The value asked for is a text whose interpolations failed, a problem told already."""


class _Resolver:
    def __init__(self, root: dict[str, Any], job: Job | None, environ: Mapping[str, str]) -> None:
        self.root = root
        self.job = job
        self.environ = environ
        self.slots: dict[tuple[int, Any], _Slot] = {}
        self.order: list[_Slot] = []
        self.result = Resolution(original={})
        self.cells = SUGGESTION_CELLS

    def hint(self, word: str, keys: Collection[Any]) -> str | None:
        """Did-you-mean among `keys` (those that are texts), while the suggestions' budget
        lasts: a table too large for what is left is not read at all, and only keys of about
        the word's length are compared (the distance is at least the difference)."""
        if len(word) > SUGGESTED_LENGTH or len(keys) * (len(word) + 1) * 8 > self.cells:
            return None
        near = [
            key
            for key in keys
            if isinstance(key, str)
            and len(key) <= SUGGESTED_LENGTH
            and abs(len(key) - len(word)) <= max(1, len(key) // 4)
        ]
        cost = len(keys) + sum((len(word) + 1) * (len(key) + 1) for key in near)
        if cost > self.cells:
            self.cells = 0
            return None
        self.cells -= cost
        return did_you_mean(word, near)

    def collect(self) -> None:
        """Every text of the tables that holds `${`, with its place, in the order of the
        document; a table or list held at several places is read once."""
        seen: set[int] = set()
        stack: list[tuple[Any, Any, tuple[Any, ...]]] = []

        def enter(container: Any, place: tuple[Any, ...]) -> None:
            if id(container) not in seen:
                seen.add(id(container))
                items = iter(container.items()) if isinstance(container, dict) else enumerate(container)
                stack.append((container, items, place))

        for name in reversed(TOP):
            if isinstance(self.root.get(name), (dict, list)):
                enter(self.root[name], (name,))
        while stack:
            container, items, place = stack[-1]
            for key, value in items:
                if isinstance(value, str):
                    if "${" in value:
                        slot = _Slot(container, key, (*place, key), value)
                        self.slots[(id(container), key)] = slot
                        self.order.append(slot)
                elif isinstance(value, (dict, list)) and id(value) not in seen:
                    enter(value, (*place, key))
                    break
            else:
                stack.pop()

    def problem(self, slot: _Slot, code: str, message: str, suggestion: str | None = None) -> None:
        slot.state = _FAILED
        self.result.problems.append(Unresolved(code, slot.place, message, suggestion))

    def run(self) -> None:
        for slot in self.order:
            try:
                slot.pieces = parts(slot.text)
            except _Bad as error:
                self.problem(slot, SYNTAX, str(error))
                continue
            slot.whole = len(slot.pieces) == 1 and isinstance(slot.pieces[0], _Reference)
        for slot in self.order:
            if slot.state == _PENDING:
                self.resolve(slot)

    def resolve(self, first: _Slot) -> None:
        """Resolves `first` and every text it needs first, by an explicit stack."""
        first.state = _ACTIVE
        stack = [_Frame(first)]
        while stack:
            frame = stack[-1]
            slot = frame.slot
            pushed = False
            while frame.at < len(slot.pieces):
                piece = slot.pieces[frame.at]
                if isinstance(piece, str):
                    frame.values.append(piece)
                    frame.at += 1
                    continue
                try:
                    value = self.value(piece.body, slot, frame)
                except _Wait as wait:
                    frame.resume = (wait.node, wait.depth)
                    needed = wait.slot
                    if needed.state == _ACTIVE:
                        self.cycle(stack, needed)
                        pushed = True  # the stack changed
                        break
                    needed.state = _ACTIVE
                    stack.append(_Frame(needed))
                    pushed = True
                    break
                except _Silent:
                    slot.state = _FAILED
                    break
                except _Problem as found:
                    self.problem(slot, found.code, found.message, found.suggestion)
                    break
                frame.values.append(value)
                frame.at += 1
                frame.resume = None
            if pushed:
                continue
            stack.pop()
            if slot.state == _FAILED:
                continue
            self.finish(slot, frame.values)

    def cycle(self, stack: list[_Frame], needed: _Slot) -> None:
        """The texts from `needed` to the top of the stack refer to each other in a circle: one
        problem, at `needed`, naming the path; they all stay as written."""
        start = next(i for i, frame in enumerate(stack) if frame.slot is needed)
        circle = [frame.slot for frame in stack[start:]]
        places = [_shown_place(slot.place) for slot in [*circle, needed]]
        if len(places) > SHOWN_CIRCLE:  # its start and its end, which the message's reader needs
            half = SHOWN_CIRCLE // 2
            places[half:-half] = [f"... ({len(places) - 2 * half} more)"]
        path = " -> ".join(places)
        self.problem(needed, CYCLE, f"the interpolations refer to each other in a circle: {path}")
        for slot in circle:
            slot.state = _FAILED
        del stack[start:]

    def finish(self, slot: _Slot, values: list[Any]) -> None:
        if slot.whole:
            value = values[0]
        else:
            texts: list[str] = []
            for index, piece in enumerate(slot.pieces):
                item = values[index]
                if isinstance(piece, str):
                    texts.append(item)
                    continue
                try:
                    texts.append(_as_text(item))
                except _Problem as found:
                    self.problem(slot, found.code, f"${{{piece.body}}} {found.message}", found.suggestion)
                    return
            value = "".join(texts)
        slot.container[slot.key] = value
        slot.state = _DONE
        if slot.secret:
            self.result.secret.append((slot.container, slot.key, slot.text))

    def value(self, body: str, slot: _Slot, frame: _Frame) -> Any:
        """The value of one interpolation in `slot`'s text (`frame`: where its walk waited)."""
        if body.startswith("env:"):
            return self.variable(body[4:], slot)
        if body.startswith("job.") or body == "job":
            return self.job_value(body, slot)
        kind, colon, _ = body.partition(":")
        if colon and "." not in kind:
            raise _Problem(
                SYNTAX,
                f"${{{body}}}: no kind of interpolation {kind!r} (the kinds are env: and job., "
                "and a place such as components.NAME.KEY)",
            )
        path = body.split(".")
        if any(part == "" for part in path):
            raise _Problem(SYNTAX, f"${{{body}}}: the place {body!r} has an empty part")
        return self.place(path, body, slot, frame.resume)

    def variable(self, text: str, slot: _Slot) -> str:
        name, comma, default = text.partition(",")
        name = name.strip()
        if not name or "=" in name or "\0" in name:
            raise _Problem(SYNTAX, f"${{env:{text}}}: {name!r} is no name of an environment variable")
        found = self.environ.get(name)
        if found is None:
            if comma:
                return default
            raise _Problem(
                MISSING_VARIABLE,
                f"${{env:{name}}}: the environment variable {name} is not set",
                f"set it, or give a default: ${{env:{name},DEFAULT}}",
            )
        slot.secret = True
        if len(found) >= MASKED_LENGTH:
            self.result.masks[found] = f"${{env:{name}}}"
        return found

    def job_value(self, body: str, slot: _Slot) -> Any:
        key = body[4:]
        if key not in JOB_KEYS:
            hint = self.hint(key, JOB_KEYS)
            raise _Problem(
                UNKNOWN_PLACE,
                f"${{{body}}}: a job has no {key!r} (it has {', '.join('job.' + k for k in JOB_KEYS)})",
                hint,
            )
        job = self.job if self.job is not None else Job()
        self.job = self.result.job = job
        if key == "dir":
            return job.dir()
        return job.index if key == "index" else job.name

    def place(self, path: list[str], body: str, slot: _Slot, resume: tuple[Any, int] | None) -> Any:
        """The value at `path`; a walk that waited for a text on its way resumes there, so a
        path through many texts still to resolve is walked once."""
        node: Any = self.root
        if path[0] not in TOP:
            hint = self.hint(path[0], [*TOP, "env:", "job."])
            raise _Problem(
                UNKNOWN_PLACE,
                f"${{{body}}}: a place begins with components or plan, not {path[0]!r}",
                hint,
            )
        if tuple(path) == tuple(map(str, slot.place[: len(path)])):
            raise _Problem(
                CYCLE, f"${{{body}}}: refers to a place that holds this text, {_shown_place(slot.place)}"
            )
        start = 0
        if resume is not None:
            node, start = resume
        for depth in range(start, len(path)):
            part = path[depth]
            key: Any
            if isinstance(node, dict):
                if part not in node:
                    where = ".".join(path[:depth]) or "the application"
                    hint = self.hint(part, node.keys())
                    raise _Problem(UNKNOWN_PLACE, f"${{{body}}}: {where} has no entry {part!r}", hint)
                key = part
            elif isinstance(node, list):
                try:
                    key = int(part)
                    if not -len(node) <= key < len(node):
                        raise ValueError(part)
                except ValueError:
                    where = ".".join(path[:depth])
                    raise _Problem(
                        UNKNOWN_PLACE,
                        f"${{{body}}}: {where} is a list of {len(node)}; {part!r} is not an index in it",
                    ) from None
            else:
                where = ".".join(path[:depth])
                raise _Problem(UNKNOWN_PLACE, f"${{{body}}}: {where} is {_kind(node)}, which has no entries")
            held = self.slots.get((id(node), key))
            if held is not None:
                if held.state == _FAILED:
                    raise _Silent
                if held.state != _DONE:
                    raise _Wait(held, node, depth)
                slot.secret = slot.secret or held.secret
            node = node[key]
        return node


class _Problem(Exception):
    def __init__(self, code: str, message: str, suggestion: str | None = None) -> None:
        super().__init__(message)
        self.code = code
        self.message = message
        self.suggestion = suggestion


def _as_text(value: object) -> str:
    """A value as it is written inside a longer text."""
    if isinstance(value, str):
        return value
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        try:
            return str(value)
        except ValueError:  # beyond the interpreter's digits
            raise _Problem(NOT_TEXT, "is a whole number of too many digits to write as text") from None
    if isinstance(value, float):
        return repr(value)
    raise _Problem(
        NOT_TEXT,
        f"is {_kind(value)}, which cannot be written inside a text",
        "make the whole text this one interpolation, to take the value itself",
    )


def resolve(
    components: dict[Any, Any],
    plan: dict[Any, Any],
    job: Job | None = None,
    environ: Mapping[str, str] | None = None,
) -> tuple[dict[Any, Any], dict[Any, Any], Resolution]:
    """The components and plan with their interpolations resolved (copies: the tables given
    stay as they are, and are the resolution's `original`), and the `Resolution`. `job` gives
    the job values (default: the environment's job, else one outside a sweep); `environ` the
    variables (default: the process's environment)."""
    environ = os.environ if environ is None else environ
    job = job if job is not None else Job.from_environment(environ)
    memo: dict[int, Any] = {}
    root = {"components": copy_tables(components, memo), "plan": copy_tables(plan, memo)}
    resolver = _Resolver(root, job, environ)
    resolver.collect()
    resolver.run()
    result = resolver.result
    result.original = {"components": components, "plan": plan}
    return root["components"], root["plan"], result


def shown(components: dict[Any, Any], plan: dict[Any, Any], resolution: Resolution | None) -> dict[str, Any]:
    """The document {"components", "plan"} as the command writes it: every value that took
    something from the environment written as it was before resolving."""
    if resolution is None or not resolution.secret:
        return {"components": components, "plan": plan}
    memo: dict[int, Any] = {}
    document: dict[str, Any] = {"components": copy_tables(components, memo), "plan": copy_tables(plan, memo)}
    for container, key, text in resolution.secret:
        copy = memo.get(id(container))
        if copy is not None:
            copy[key] = text
    return document


def masker(masks: Mapping[str, str] | None) -> Callable[[str], str] | None:
    """A function that writes the environment's values (`Resolution.masks`: value -> reference)
    in a text as their references; None when no value came from the environment."""
    if not masks:
        return None
    # Longest first, so that a value that holds another is replaced whole.
    ordered = sorted(masks.items(), key=lambda item: -len(item[0]))

    def mask(text: str) -> str:
        for value, reference in ordered:
            if value in text:
                text = text.replace(value, reference)
        return text

    return mask


def masked(document: Any, masks: Mapping[str, str] | None) -> Any:
    """A JSON-like document (tables, lists, texts) with the environment's values in its texts
    written as their references; the document itself when none came from the environment."""
    mask = masker(masks)
    if mask is None:
        return document
    memo: dict[int, Any] = {}
    top = copy_tables(document, memo)
    pending = [top] if isinstance(top, (dict, list)) else []
    seen: set[int] = set()
    while pending:
        container = pending.pop()
        if id(container) in seen:
            continue
        seen.add(id(container))
        items = list(container.items()) if isinstance(container, dict) else list(enumerate(container))
        for key, value in items:
            if isinstance(value, str):
                container[key] = mask(value)
            elif isinstance(value, (dict, list)):
                pending.append(value)
    return mask(top) if isinstance(top, str) else top


def make_job_dir(resolution: Resolution | None) -> Path | None:
    """Makes the folder of `${job.dir}` when the application used it (with its parents), and
    names it in this process's environment as `MORVEL_JOB_DIR`; the folder, or None when the
    application does not use it. Raises `OSError` when it cannot be made."""
    job = resolution.job if resolution is not None else None
    if job is None or not job.used or job.folder is None:
        return None
    folder = Path(job.folder)
    folder.mkdir(parents=True, exist_ok=True)
    os.environ[JOB_DIR_VARIABLE] = str(folder)
    return folder


class MaskedStream:
    """Stands in for a text stream, writing the environment's values in what is written to it
    as their references (`masker`): the command's streams while it runs an application that
    took values from the environment, so that its log lines and what its components print keep
    them out of a terminal's scrollback and a sweep job's `log.txt`. (What code writes to the
    descriptor itself, below Python's streams, passes as it is.)"""

    def __init__(self, target: Any, mask: Callable[[str], str]) -> None:
        self._target = target
        self._mask = mask

    def write(self, text: str) -> int:
        self._target.write(self._mask(text))
        return len(text)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._target, name)


@contextlib.contextmanager
def masked_streams(masks: Mapping[str, str] | None) -> Iterator[None]:
    """For the length of the block, standard output and error, and the root logger's handlers
    that write to them, write the environment's values (`masks`) as their references; nothing
    changes when there are none."""
    mask = masker(masks)
    if mask is None:
        yield
        return
    import logging

    saved = sys.stdout, sys.stderr
    handlers = [
        (handler, handler.stream)
        for handler in logging.getLogger().handlers
        if isinstance(handler, logging.StreamHandler) and handler.stream in saved
    ]
    sys.stdout, sys.stderr = MaskedStream(saved[0], mask), MaskedStream(saved[1], mask)
    for handler, stream in handlers:
        handler.setStream(MaskedStream(stream, mask))
    try:
        yield
    finally:
        sys.stdout, sys.stderr = saved
        for handler, stream in handlers:
            handler.setStream(stream)
