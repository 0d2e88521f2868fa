"""How problems and run accounts are written, one function per output format.

    morvel.writers.WRITERS["github"].write(sys.stdout, app, report, True)

`WRITERS` maps each format of `morvel check --format` to the function that writes a report in
it (told, last, whether the check imported the classes) and a few words on what it is: `text`
(a `FILE:LINE:COL: place: severity[code]: message` line per problem, as compilers print them,
then a count), `json` (one document) and `github` (workflow commands that GitHub Actions shows
as annotations). A new format is one entry. The run's own account (what `morvel run --json`
prints) is shaped here too.
"""

from __future__ import annotations

import sys
import traceback
from collections.abc import Callable, Sequence

from . import terminal

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO

    from .app import Application
    from .checker import Problem, Report
    from .runner import RunFailed, RunResult

    Writer = Callable[[IO[str], Application, Report, bool], None]


def problem_line(app: Application, problem: Problem) -> str:
    """FILE:LINE:COL: place: severity[code]: message, as compilers print them; FILE:place: ...
    where the place's line is not known."""
    if problem.line is not None:
        return f"{problem.file}:{problem.line}:{problem.column}: {problem}"
    return f"{problem.file or app.name}:{problem}"


def problem_lines(app: Application, problems: Sequence[Problem]) -> list[str]:
    return [problem_line(app, problem) for problem in problems]


def count(problems: Sequence[Problem]) -> str:
    """`N errors and M warnings`."""
    errors = sum(p.severity == "error" for p in problems)
    warnings = len(problems) - errors
    return f"{errors} error{'s' * (errors != 1)} and {warnings} warning{'s' * (warnings != 1)}"


def _github_escape(text: str, property_: bool = False) -> str:
    text = text.replace("%", "%25").replace("\r", "%0D").replace("\n", "%0A")
    return text.replace(":", "%3A").replace(",", "%2C") if property_ else text


def github_line(app: Application, problem: Problem) -> str:
    """A workflow command that GitHub Actions shows as an annotation at the problem's line."""
    fields = [f"file={_github_escape(problem.file or app.name, True)}"]
    if problem.line is not None:
        fields += [f"line={problem.line}", f"col={problem.column}"]
    fields.append(f"title={_github_escape(f'morvel {problem.code}', True)}")
    hint = f" ({problem.suggestion})" if problem.suggestion else ""
    return f"::{problem.severity} {','.join(fields)}::" + _github_escape(
        f"{problem.where}: {problem.message}{hint}"
    )


def write_json(document: object, stream: IO[str] | None = None) -> None:
    """One JSON document on its own line, escaped for the stream's encoding."""
    stream = stream or sys.stdout
    stream.write(terminal.json_text(document, terminal.encoding_of(stream)) + "\n")
    stream.flush()


# The formats of a report.


def write_text(stream: IO[str], app: Application, report: Report, imports: bool) -> None:
    """A line per problem and their count; a line saying so when there is none (and, when the
    classes were not imported, that importing them checks more)."""
    problems = list(report.problems)
    if problems:
        encoding = terminal.encoding_of(stream)
        lines = [terminal.printable(line, encoding) for line in problem_lines(app, problems)]
        stream.write("\n".join(lines) + "\n")
        stream.write(f"Found {count(problems)}.\n")
    else:
        terminal.say(
            stream,
            f"{app.name}: no problems found"
            + ("" if imports else " (classes not imported: --import checks them)"),
        )


def report_json(app: Application, report: Report) -> dict[str, object]:
    """The JSON document of a report: the file, its problems and their counts."""
    return {
        "file": app.name,
        "problems": [p.as_json() for p in report.problems],
        "errors": len(report.errors),
        "warnings": len(report.warnings),
    }


def write_report_json(stream: IO[str], app: Application, report: Report, imports: bool) -> None:
    write_json(report_json(app, report), stream)


def write_github(stream: IO[str], app: Application, report: Report, imports: bool) -> None:
    for problem in report.problems:
        terminal.say(stream, github_line(app, problem))


class Format:
    """A format of a report: the function that writes it, and what it is, said in a few words."""

    __slots__ = ("about", "write")

    def __init__(self, write: Writer, about: str = "") -> None:
        self.write = write
        self.about = about


WRITERS: dict[str, Format] = {
    "text": Format(write_text, "FILE:LINE:COL: lines"),
    "json": Format(write_report_json),
    "github": Format(write_github, "annotations for GitHub Actions"),
}


# The run's account.


def _message(error: BaseException) -> str:
    try:
        return str(error)
    except Exception:
        return f"(the {type(error).__name__}'s message cannot be shown)"


def refused_account(problems: Sequence[Problem]) -> dict[str, object]:
    """The account of a run that the check refused."""
    return {"status": "refused", "problems": [p.as_json() for p in problems]}


def failed_account(failed: RunFailed, with_traceback: bool) -> dict[str, object]:
    """The account of a run that failed: where and why, then what it had done."""
    error = failed.error
    return {
        "status": "failed",
        "failure": {
            "stage": failed.stage,
            "name": failed.name,
            "class_key": failed.class_key,
            "place": failed.place,
            "type": type(error).__name__,
            "message": _message(error),
            "traceback": "".join(traceback.format_exception(error)) if with_traceback else None,
        },
        **failed.result.as_json(),
    }


def ok_account(result: RunResult, printed: dict[str, str] | None = None) -> dict[str, object]:
    """The account of a run that succeeded, with what --print asked for when it asked."""
    document: dict[str, object] = {"status": "ok", **result.as_json()}
    if printed is not None:
        document["printed"] = printed
    return document
