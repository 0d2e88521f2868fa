"""The results of a sweep side by side: one row per job, read from the sweep's folder.

    found = morvel.results.read("multirun/2026-12-20/16-40-05")
    table = morvel.results.table(found, ["evaluator.metrics.accuracy"], sort="evaluator.metrics.accuracy")
    morvel.results.WRITERS["markdown"](table)       # the table as text

A job's row holds its number, its status (`ok`, `failed`, `timed out`, `stopped`, `not run`), the
values of the swept keys it ran with, the stored values asked for and its time. A stored value
is named by its place: the component, the key its action stored, then keys inside the value
(`evaluator.metrics.accuracy`), as the job's `account.json` keeps it (`morvel.runner`: stored
values as JSON where they can be, the others as their description). Only a job that ran to the
end shows its values.

`table(..., sort=PLACE)` puts the best first (the largest, or with `best="min"` the smallest)
and marks it; `table(..., over=KEY)` makes one row of the jobs that differ only in the swept
KEY (a seed, say), with each value's mean, standard deviation (of a sample: n - 1) and the
count of jobs that stored a number there.

Everything read is checked as it is read: a `multirun.json` that is no sweep's record, or that
is damaged, is a `ResultsError` naming its place; a job's damaged `account.json` leaves the job
without its values and is told in `Results.problems`.
"""

from __future__ import annotations

import csv
import io
import json
import math
import os
from collections.abc import Callable, Sequence
from pathlib import Path, PurePosixPath

from . import terminal
from .launchers.base import SweepError
from .suggest import did_you_mean
from .sweepfiles import read_json
from .values import SHORT_TEXT

TYPE_CHECKING = False
if TYPE_CHECKING:
    from dataclasses import dataclass, field
else:
    from ._record import dataclass, field

__all__ = ["WRITERS", "Job", "Results", "ResultsError", "Summary", "Table", "read", "table"]

DEFAULT_COLUMNS = 12  # the stored values shown when none is asked for, at most
_STATUSES = ("ok", "failed", "timed out", "stopped", "not run", "waiting", "running")


class ResultsError(Exception):
    """A folder, a record or a choice that the results cannot be made of; the message is the
    one line to show."""


@dataclass(frozen=True)
class Summary:
    """A stored value that the account keeps only as its description, and why."""

    text: str
    why: str | None = None

    def __str__(self) -> str:
        return self.text


@dataclass
class Job:
    """One job as its records tell it: its number, status, the swept keys' values (as the
    overrides wrote them), the stored values by place, its time and its one-line error."""

    index: int
    status: str
    overrides: dict[str, str]
    values: dict[str, object] = field(default_factory=dict)
    seconds: float | None = None
    error: str | None = None


@dataclass
class Results:
    """A sweep's jobs, the keys it swept (in the order given) and every stored place found
    (in the order first found), and the problems met reading the jobs' accounts."""

    folder: Path
    jobs: list[Job]
    swept: list[str]
    places: list[str]
    problems: list[str] = field(default_factory=list)

    def place(self, place: str, option: str = "--value") -> str:
        """`place`, once some job stored it; `ResultsError` with the nearest place otherwise."""
        if place in self._known:
            return place
        hint = did_you_mean(place, _near(place, self.places))
        ran = any(job.status == "ok" for job in self.jobs)
        why = "no job stored it" if ran else "no job ran to the end"
        raise ResultsError(f"{option} {place}: {why}" + (f"; {hint}" if hint else ""))

    def key(self, key: str, option: str) -> str:
        """`key`, once it is a key the jobs were given; `ResultsError` otherwise."""
        if key in self._keys:
            return key
        hint = did_you_mean(key, _near(key, self.swept or self._keys))
        swept = ", ".join(self.swept) or "none"
        raise ResultsError(
            f"{option} {key}: not a key of the sweep (swept: {swept})" + (f"; {hint}" if hint else "")
        )

    @property
    def _known(self) -> set[str]:
        return set(self.places)

    @property
    def _keys(self) -> list[str]:
        keys: dict[str, None] = {}
        for job in self.jobs:
            keys.update(dict.fromkeys(job.overrides))
        return list(keys)


def _near(word: str, candidates: Sequence[str], most: int = 10_000) -> list[str]:
    """The candidates whose length allows them to be a slip of `word` (as `suggest.closest`
    takes one), at most `most`: a did-you-mean over a sweep of many places stays quick."""
    room = max(3, len(word) // 4 + 1)
    return [c for c in candidates if abs(len(c) - len(word)) <= room][:most]


# Reading a sweep's folder.


def _flatten(name: str, key: str, value: object, into: dict[str, object]) -> None:
    """Every place of a kept value: the value itself, and each entry of its tables, deeply."""
    pending = [(f"{name}.{key}", value)]
    while pending:
        place, item = pending.pop()
        into[place] = item
        if isinstance(item, dict):
            pending += [(f"{place}.{k}", v) for k, v in reversed(list(item.items()))]


def _values(account: object) -> dict[str, object]:
    """The stored values of an account, by place; a later action's value of a place wins."""
    found: dict[str, object] = {}
    actions = account.get("actions") if isinstance(account, dict) else None
    if not isinstance(actions, list):
        return found
    for action in actions:
        if not isinstance(action, dict) or not isinstance(action.get("name"), str):
            continue
        name = action["name"]
        stored, kept, unkept = (action.get(k) for k in ("stored", "values", "not_kept"))
        stored = stored if isinstance(stored, dict) else {}
        kept = kept if isinstance(kept, dict) else {}
        unkept = unkept if isinstance(unkept, dict) else {}
        for key, described in stored.items():
            if key in kept:
                _flatten(name, key, kept[key], found)
            else:
                why = unkept.get(key)
                found[f"{name}.{key}"] = Summary(str(described), why if isinstance(why, str) else None)
    return found


def _relative_folder(text: object, index: int) -> str | None:
    """A job's folder within the sweep's, as multirun.json names it; None for one outside."""
    if not isinstance(text, str) or not text:
        return str(index)
    if text.isdigit():
        return text
    if text.startswith("/") or ".." in PurePosixPath(text).parts or "\x00" in text:
        return None
    return text


def read(folder: str | Path, most: int | None = None) -> Results:
    """The jobs of the sweep in `folder` (its first `most` jobs, where given), from its
    `multirun.json` and each job's `account.json`; `ResultsError` for a folder holding no
    sweep's record, or a record that cannot be read."""
    root = Path(folder)
    record = root / "multirun.json"
    try:
        if not root.is_dir():
            raise ResultsError(f"{root}: no such folder" if not root.exists() else f"{root}: is no folder")
        document = read_json(record)
    except SweepError as error:
        message = str(error)
        if message.endswith(": no such file"):
            message = f"{root}: holds no multirun.json: not the folder of a sweep"
        raise ResultsError(message) from None
    except OSError as error:
        raise ResultsError(f"{root}: {error.strerror}") from None
    listed = document.get("jobs") if isinstance(document, dict) else None
    if not isinstance(listed, list):
        raise ResultsError(f"{record}: holds no list of jobs: not the record of a sweep")
    jobs: list[Job] = []
    problems: list[str] = []
    seen: set[int] = set()
    base = str(root)
    for place, entry in enumerate(listed if most is None else listed[:most]):
        job = _job(record, place, entry)
        if job.index in seen:
            raise ResultsError(f"{_where(record, ['jobs', place, 'index'])}job {job.index} is listed twice")
        seen.add(job.index)
        jobs.append(job)
        folder_text = _relative_folder(entry.get("folder"), job.index)
        if folder_text is None:
            where = _where(record, ["jobs", place, "folder"])
            raise ResultsError(f"{where}a job's folder lies outside the sweep's, where none may")
        account_path = os.path.join(base, folder_text, "account.json")
        try:
            account = read_json(account_path, missing=None)
        except SweepError as error:
            problems.append(f"{error}: job {job.index} is shown without its values")
            continue
        if account is None:
            if job.status == "ok":
                problems.append(f"{account_path}: no such file: job {job.index} is shown without its values")
            continue
        status = account.get("status") if isinstance(account, dict) else None
        if job.status in ("waiting", "running") and isinstance(status, str):
            job.status = "ok" if status == "ok" else "failed"  # a sweep that ended unrecorded
        if job.status == "ok":
            job.values = _values(account)
    places: dict[str, None] = {}
    for job in jobs:
        places.update(dict.fromkeys(job.values))
    return Results(root, jobs, _swept(jobs), list(places), problems)


def _where(record: Path, place: Sequence[object]) -> str:
    """`FILE:LINE:COL: ` of a place in `multirun.json`."""
    from .positions import find

    try:
        text = record.read_text(encoding="utf-8")
        held, found = find(text, "json", place)
    except (OSError, ValueError, RecursionError):
        held, found = 0, []
    if held and found:
        line, column = found[-1]
        return f"{record}:{line}:{column}: "
    return f"{record}: "


def _job(record: Path, place: int, entry: object) -> Job:
    if not isinstance(entry, dict):
        raise ResultsError(f"{_where(record, ['jobs', place])}a job is a table (index, overrides, status)")
    index = entry.get("index")
    if not isinstance(index, int) or isinstance(index, bool) or index < 0:
        raise ResultsError(f"{_where(record, ['jobs', place, 'index'])}a job's index is a whole number")
    status = entry.get("status")
    if status not in _STATUSES:
        raise ResultsError(
            f"{_where(record, ['jobs', place, 'status'])}a job's status is one of {', '.join(_STATUSES)}"
        )
    given = entry.get("overrides", [])
    if not isinstance(given, list) or not all(isinstance(item, str) for item in given):
        raise ResultsError(f"{_where(record, ['jobs', place, 'overrides'])}a job's overrides are texts")
    overrides: dict[str, str] = {}
    for item in given:
        head, equals, value = item.partition("=")
        if equals and not head.startswith("~"):
            overrides[head.lstrip("+")] = value
    seconds = entry.get("seconds")
    error = entry.get("error")
    return Job(
        index,
        str(status),
        overrides,
        seconds=float(seconds) if isinstance(seconds, (int, float)) and math.isfinite(seconds) else None,
        error=error if isinstance(error, str) else None,
    )


def _swept(jobs: Sequence[Job]) -> list[str]:
    """The keys whose values differ between the jobs (every key of a sweep of one job)."""
    keys: dict[str, None] = {}
    for job in jobs:
        keys.update(dict.fromkeys(job.overrides))
    if len(jobs) <= 1:
        return list(keys)
    swept = []
    for key in keys:
        first = jobs[0].overrides.get(key)
        if any(job.overrides.get(key) != first for job in jobs):
            swept.append(key)
    return swept


# The table.


@dataclass
class Table:
    """Rows of cells under named columns; `best[i]` marks row i as the best of the sort;
    `left_out`, the places that the default choice did not show (beyond `DEFAULT_COLUMNS`)."""

    columns: list[str]
    rows: list[list[object]]
    best: list[bool]
    sorted_by: str | None = None
    left_out: int = 0


def number(value: object) -> float | None:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    number = float(value)
    return number if math.isfinite(number) else None


def default_places(results: Results) -> list[str]:
    """The places that hold a number, a truth value or a short text in some job, in the order
    first found; `table` shows the first `DEFAULT_COLUMNS` of them when none is asked for."""
    chosen: dict[str, None] = {}
    for job in results.jobs:
        for place, value in job.values.items():
            if place not in chosen and (
                isinstance(value, (int, float)) or (isinstance(value, str) and len(value) <= SHORT_TEXT)
            ):
                chosen[place] = None
    return list(chosen)


def mean_deviation(numbers: Sequence[float]) -> tuple[float | None, float | None]:
    if not numbers:
        return None, None
    mean = math.fsum(numbers) / len(numbers)
    if len(numbers) < 2:
        return mean, None
    return mean, math.sqrt(math.fsum((x - mean) ** 2 for x in numbers) / (len(numbers) - 1))


def table(
    results: Results,
    places: Sequence[str] = (),
    *,
    sort: str | None = None,
    best: str = "max",
    over: str | None = None,
) -> Table:
    """The table of the results: the `places` asked for (default: `default_places`), sorted by
    the value at `sort`, best first, or one row per group of jobs that differ only in `over`.
    `ResultsError` for a place no job stored or a key the sweep did not give."""
    if best not in ("max", "min"):
        raise ResultsError(f"--best {best}: max or min")
    chosen = [results.place(place) for place in places]
    left_out = 0
    if not chosen:
        found = default_places(results)
        chosen, left_out = found[:DEFAULT_COLUMNS], max(len(found) - DEFAULT_COLUMNS, 0)
    if sort is not None:
        results.place(sort, "--sort")
        if sort not in chosen:
            chosen.append(sort)
    if over is not None:
        results.key(over, "--over")
        made = _grouped(results, chosen, sort, best, over)
    else:
        made = _table(results, chosen, sort, best)
    made.left_out = left_out
    return made


def _table(results: Results, chosen: list[str], sort: str | None, best: str) -> Table:
    swept = results.swept
    columns = ["job", "status", *swept, *chosen, "seconds"]
    rows = [
        [
            job.index,
            job.status,
            *(job.overrides.get(k) for k in swept),
            *(job.values.get(p) for p in chosen),
            job.seconds,
        ]
        for job in results.jobs
    ]
    keys = [number(results.jobs[i].values.get(sort)) if sort else None for i in range(len(rows))]
    return _sorted(columns, rows, keys, sort, best)


def _sorted(
    columns: list[str], rows: list[list[object]], keys: list[float | None], sort: str | None, best: str
) -> Table:
    if sort is None:
        return Table(columns, rows, [False] * len(rows))
    sign = -1.0 if best == "max" else 1.0
    order = sorted(range(len(rows)), key=lambda i: (keys[i] is None, sign * (keys[i] or 0.0), i))
    numbers = [k for k in keys if k is not None]
    top = (max(numbers) if best == "max" else min(numbers)) if numbers else None
    return Table(
        columns,
        [rows[i] for i in order],
        [top is not None and keys[i] == top for i in order],
        sorted_by=sort,
    )


def _grouped(results: Results, chosen: list[str], sort: str | None, best: str, over: str) -> Table:
    others = [key for key in results.swept if key != over]
    groups: dict[tuple[str | None, ...], list[Job]] = {}
    for job in results.jobs:
        groups.setdefault(tuple(job.overrides.get(k) for k in others), []).append(job)
    columns = [*others, "jobs", "status"]
    for place in chosen:
        columns += [f"{place} mean", f"{place} sd", f"{place} n"]
    columns.append("seconds")
    rows: list[list[object]] = []
    keys: list[float | None] = []
    for shared, members in groups.items():
        counts: dict[str, int] = {}
        for job in members:
            counts[job.status] = counts.get(job.status, 0) + 1
        row: list[object] = [*shared, len(members), ", ".join(f"{n} {s}" for s, n in counts.items())]
        for place in chosen:
            numbers = [n for n in (number(job.values.get(place)) for job in members) if n is not None]
            mean, deviation = mean_deviation(numbers)
            row += [mean, deviation, len(numbers)]
            if place == sort:
                keys.append(mean)
        times = [job.seconds for job in members if job.seconds is not None]
        row.append(mean_deviation(times)[0])
        rows.append(row)
        if sort is None:
            keys.append(None)
    return _sorted(columns, rows, keys, sort, best)


# Writing the table.


def _cell(value: object, full: bool = False, column: str = "") -> str:
    """A cell as text: numbers short (six significant digits, seconds to the hundredth) unless
    `full`, lists and tables as JSON, an empty cell as "-"."""
    if column == "seconds" and isinstance(value, float) and not full:
        return f"{value:.2f}"
    if value is None:
        return "" if full else "-"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return repr(value) if full else f"{value:.6g}"
    if isinstance(value, (int, str, Summary)):
        return str(value)
    text = json.dumps(value, ensure_ascii=False)
    return text if full or len(text) <= 60 else text[:57] + "..."


def _marked(table: Table) -> tuple[list[str], list[list[object]]]:
    """The columns and rows with a first column "best" marking the best rows, when sorted."""
    if table.sorted_by is None:
        return table.columns, table.rows
    return ["best", *table.columns], [
        ["*" if b else "", *row] for row, b in zip(table.rows, table.best, strict=True)
    ]


def write_text(table: Table) -> str:
    columns, rows = _marked(table)
    cells = [
        [terminal.printable(_cell(c, column=n)) for n, c in zip(columns, row, strict=True)] for row in rows
    ]
    header = [terminal.printable(c) for c in columns]
    widths = [
        max([terminal.columns(header[i]), *(terminal.columns(r[i]) for r in cells)])
        for i in range(len(header))
    ]
    numeric = [all(isinstance(r[i], (int, float)) or r[i] is None for r in rows) for i in range(len(header))]

    def line(items: list[str]) -> str:
        parts = []
        for i, item in enumerate(items):
            pad = " " * (widths[i] - terminal.columns(item))
            parts.append(pad + item if numeric[i] else item + pad)
        return "  ".join(parts).rstrip()

    return "\n".join([line(header), *(line(r) for r in cells)]) + "\n"


def write_csv(table: Table) -> str:
    columns, rows = _marked(table)
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    writer.writerow(columns)
    for row in rows:
        writer.writerow([_cell(c, full=True) for c in row])
    return buffer.getvalue()


def write_markdown(table: Table) -> str:
    columns, rows = _marked(table)

    def escaped(text: str) -> str:
        return terminal.printable(text).replace("\\", "\\\\").replace("|", "\\|").replace("\n", " ")

    numeric = [all(isinstance(r[i], (int, float)) or r[i] is None for r in rows) for i in range(len(columns))]
    lines = [
        "| " + " | ".join(escaped(c) for c in columns) + " |",
        "|" + "|".join("---:" if n else "---" for n in numeric) + "|",
    ]
    lines += [
        "| " + " | ".join(escaped(_cell(c, column=n)) for n, c in zip(columns, row, strict=True)) + " |"
        for row in rows
    ]
    return "\n".join(lines) + "\n"


def write_json(table: Table) -> str:
    rows = []
    for row, best in zip(table.rows, table.best, strict=True):
        shown = {
            c: (str(v) if isinstance(v, Summary) else v) for c, v in zip(table.columns, row, strict=True)
        }
        if table.sorted_by is not None:
            shown["best"] = best
        rows.append(shown)
    document = {"columns": table.columns, "sorted_by": table.sorted_by, "rows": rows}
    return terminal.json_text(document) + "\n"


WRITERS: dict[str, Callable[[Table], str]] = {
    "text": write_text,
    "csv": write_csv,
    "json": write_json,
    "markdown": write_markdown,
}
BY_SUFFIX = {".txt": "text", ".csv": "csv", ".json": "json", ".md": "markdown", ".markdown": "markdown"}
