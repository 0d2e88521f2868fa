"""The `morvel` command: run, check and draw an application from its file.

    morvel [-C DIR] run FILE... [--set PATH=VALUE]... [--path DIR]... [--json | --quiet] [--traceback]
                        [--no-check]
                        [--multirun [--jobs N] [--launcher local|dask|ray] [--address ADDR]
                                    [--output-dir DIR]]
    morvel [-C DIR] check FILE... [--set PATH=VALUE]... [--path DIR]... [--import] [--json | --format FORMAT]
                          [--fail-on error|warning]
    morvel [-C DIR] graph FILE... [--set PATH=VALUE]... [--format dot|mermaid|svg|png] [-o OUT]
    morvel [-C DIR] show FILE... [--set PATH=VALUE]... [--format json|toml|yaml]
    morvel [-C DIR] schema [FILE...] [--import]

Every command that reads files takes several, merged in order (`morvel.files`), and the plan
options --enable NAME, --disable NAME, --only NAME (`morvel.planning`) and --log-level LEVEL.

FILE - reads standard input (as JSON, or --stdin-format toml|yaml).

Exit status: 0 success (check: no problem), 1 the application failed or has problems,
2 a usage error or a file that cannot be read, 130 interrupted (Ctrl-C).
"""

from __future__ import annotations

import contextlib
import json
import logging
import os
import sys
import threading
import time
import traceback
import weakref
from collections.abc import Sequence
from pathlib import Path

from . import __version__, terminal
from .app import STDIN, Application, ApplicationError
from .checker import Problem, check
from .files import load_files
from .overrides import OverrideError
from .runner import ActionResult, Composed, Refused, Reporter, RunFailed, RunResult, run
from .suggest import did_you_mean

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from typing import IO, Any, cast
else:

    def cast(kind: object, value: object) -> object:
        return value


USAGE_ERROR = 2
FAILED = 1
INTERRUPTED = 130  # as a shell reports a command that SIGINT ended
FORMATS = ("dot", "mermaid", "svg", "png")  # as morvel.graph draws them
CHECK_FORMATS = ("text", "json", "github")
SHOW_FORMATS = ("json", "toml", "yaml")
LOG_LEVELS = ("DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL")
# The Core's own format, so that a level set here keeps the Core's lines as they are.
LOG_FORMAT = "(%(asctime)s)[%(levelname)s][%(process)d][%(thread)d][%(name)s]: %(message)s"


def _seconds(seconds: float) -> str:
    if seconds < 1e-3:
        return f"{seconds * 1e6:.0f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds:.2f} s"


class _Live:
    """A terminal stream that keeps one live line at its bottom: whatever else is written
    (component logs, prints) goes above it, and the line is drawn again below. The line is
    cut to the terminal's width (a wrapped line could not be erased), and once it has stood
    for a second a timer thread adds the time since it was shown, redrawn as it ticks. One
    lock orders the timer's drawing with everything else written through the stream."""

    TICK = 0.1  # seconds between redraws of a ticking line
    AFTER = 1.0  # a line ticks once it has been shown this long

    def __init__(self, stream: IO[str]) -> None:
        self.stream = stream
        self.encoding = terminal.encoding_of(stream)
        self.line = ""
        self.shown = False
        self.since = 0.0
        self.lock = threading.RLock()
        self.stopping = threading.Event()
        self.timer: threading.Thread | None = None
        _LIVE.add(self)

    def _width(self) -> int:
        try:
            columns = os.get_terminal_size(self.stream.fileno()).columns
        except (OSError, ValueError, AttributeError):
            columns = 0
        if columns <= 0:  # a terminal that does not tell its size
            import shutil

            columns = shutil.get_terminal_size((80, 24)).columns
        return columns if columns > 0 else 80

    def _draw(self, text: str, suffix: str = "") -> None:
        # Three columns are left free: a line that fills the last one wraps on some terminals,
        # and the terminal's echo of a Ctrl-C ("^C") must stay on the row that is erased.
        room = self._width() - 3 - len(suffix)
        self.stream.write("\r\x1b[K" + terminal.cut(text, room) + suffix)
        self.stream.flush()
        self.shown = True

    def show(self, line: str) -> None:
        with self.lock:
            self.line = terminal.printable(line, self.encoding)
            self.since = time.monotonic()
            self._draw(self.line)
        if self.timer is None:
            self.timer = threading.Thread(target=self._tick, name="morvel live line", daemon=True)
            self.timer.start()

    def _tick(self) -> None:
        while not self.stopping.wait(self.TICK):
            with self.lock:
                elapsed = time.monotonic() - self.since
                if self.line and self.shown and elapsed >= self.AFTER:
                    self._draw(self.line, f" {elapsed:.1f} s")

    def done(self, line: str) -> None:
        with self.lock:
            self.line = ""
            self.stream.write(
                ("\r\x1b[K" if self.shown else "") + terminal.printable(line, self.encoding) + "\n"
            )
            self.stream.flush()
            self.shown = False

    def clear(self) -> None:
        """Erases the live line, leaving the cursor at the start of its row."""
        with self.lock:
            if self.shown:
                self.stream.write("\r\x1b[K")
                self.stream.flush()
            self.line = ""
            self.shown = False

    def stop(self) -> None:
        """Stops the timer and erases the line."""
        self.stopping.set()
        if self.timer is not None:
            self.timer.join(1.0)
        self.clear()

    def forked(self) -> None:
        # In a child process forked by a component no timer runs, and the lock may have been
        # held by it at the fork.
        self.lock = threading.RLock()
        self.timer = None
        self.stopping.set()
        self.line = ""

    def write_other(self, target: IO[str], text: str) -> int:
        with self.lock:
            if self.shown:
                self.stream.write("\r\x1b[K")
                self.stream.flush()
                self.shown = False
            written = target.write(text)
            target.flush()
            if self.line and text.endswith("\n"):
                self._draw(self.line)
            return written


_LIVE: weakref.WeakSet[_Live] = weakref.WeakSet()


def _after_fork() -> None:
    for live in list(_LIVE):
        live.forked()


os.register_at_fork(after_in_child=_after_fork)


class _Through:
    """Stands in for sys.stdout / sys.stderr while a live line is shown."""

    def __init__(self, live: _Live, target: IO[str]) -> None:
        self._live = live
        self._target = target

    def write(self, text: str) -> int:
        return self._live.write_other(self._target, text)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._target, name)


class _Whereabouts(Reporter):
    """Follows the run, to tell where an interruption came."""

    def __init__(self, checking: bool) -> None:
        self.stage = "checking" if checking else ""
        self.action: tuple[int, str | None] | None = None

    def checked(self, seconds: float, warnings: list[Problem]) -> None:
        self.stage = ""

    def composing(self, count: int) -> None:
        self.stage = "composing"

    def composed(self, items: list[Composed]) -> None:
        self.stage = ""

    def action_started(
        self, place: int, total: int, name: str | None, class_key: str | None, enabled: bool
    ) -> None:
        self.action = (place, name)
        self.stage = "running"

    def action_finished(self, result: ActionResult, total: int) -> None:
        self.stage = ""

    def interrupted(self) -> str:
        if self.stage == "running" and self.action is not None:
            place, name = self.action
            return f"interrupted during action {place}" + (f' "{name}"' if name is not None else "")
        if self.stage:
            return f"interrupted while {self.stage}"
        return "interrupted"


class LineReporter(_Whereabouts):
    """Reports each action on stderr: a live line on a terminal, plain lines otherwise."""

    def __init__(self, stream: IO[str], live: _Live | None, checking: bool = False) -> None:
        super().__init__(checking)
        self.stream = stream
        self.live = live
        self.width = 0
        self.key_width = 0

    def say(self, line: str) -> None:
        if self.live is not None:
            self.live.done(line)
        else:
            terminal.say(self.stream, line)

    def checked(self, seconds: float, warnings: list[Problem]) -> None:
        super().checked(seconds, warnings)
        for problem in warnings:
            self.say(f"morvel: {problem}")

    def composing(self, count: int) -> None:
        super().composing(count)
        if self.live is not None:
            self.live.show(f"composing {count} component{'s' * (count != 1)}...")

    def composed(self, items: list[Composed]) -> None:
        super().composed(items)
        self.width = max((len(item.name) for item in items), default=0)
        self.key_width = max((len(item.class_key or "") for item in items), default=0)

    def prefix(self, place: int, total: int, name: str | None, class_key: str | None) -> str:
        shown = name if name is not None else "?"
        return f"[{place}/{total}] {shown:<{self.width}}  {class_key or '':<{self.key_width}}"

    def action_started(
        self, place: int, total: int, name: str | None, class_key: str | None, enabled: bool
    ) -> None:
        super().action_started(place, total, name, class_key, enabled)
        if self.live is not None and enabled:
            self.live.show(f"{self.prefix(place, total, name, class_key)}  running...")

    def action_finished(self, result: ActionResult, total: int) -> None:
        super().action_finished(result, total)
        head = self.prefix(result.place, total, result.name, result.class_key)
        if not result.enabled:
            self.say(f"{head}  skipped (disabled)")
            return
        stored = ", ".join(f"{key} = {value}" for key, value in result.stored.items()) or "nothing"
        took = _seconds(result.seconds) if result.seconds is not None else "-"
        self.say(f"{head}  {took:>8}  stored {stored}")

    def summary(self, result: RunResult) -> None:
        ran = sum(a.enabled for a in result.actions)
        skipped = len(result.actions) - ran
        parts = [f"ran {ran} action{'s' * (ran != 1)} in {_seconds(result.execute_seconds)}"]
        if skipped:
            parts[0] += f" ({skipped} skipped)"
        parts.append(
            f"composed {len(result.composed)} component{'s' * (len(result.composed) != 1)} "
            f"in {_seconds(result.compose_seconds)}"
        )
        if result.check_seconds:
            parts.append(f"checked in {_seconds(result.check_seconds)}")
        self.say("morvel: " + "; ".join(parts))


COMMANDS = ("run", "check", "graph", "show", "schema")


def terminal_columns() -> int:
    """The width help and errors are formatted to, as `shutil.get_terminal_size().columns`
    tells it ($COLUMNS, else standard output's terminal, else 80), without importing `shutil`
    (and the compression modules it imports), since argparse asks for it each time it makes
    a formatter, once per option added."""
    try:
        columns = int(os.environ["COLUMNS"])
    except (KeyError, ValueError):
        columns = 0
    if columns <= 0:
        try:
            columns = os.get_terminal_size(sys.__stdout__.fileno()).columns  # type: ignore[union-attr]
        except (AttributeError, ValueError, OSError):
            columns = 80
        columns = columns or 80
    return columns


def _formatter(prog: str) -> argparse.HelpFormatter:
    import argparse

    return argparse.HelpFormatter(prog, width=terminal_columns() - 2)


# The options of `morvel run FILE...` that take no value, as the parser names them.
_RUN_FLAGS = {
    "-q": "quiet",
    "--quiet": "quiet",
    "--no-check": "no_check",
    "--json": "json",
    "--traceback": "traceback",
}


def _plain_run(words: Sequence[str]) -> argparse.Namespace | None:
    """The arguments of the run asked for most, `run FILE... [-q | --json] [--no-check]
    [--traceback]` (the files in one group, the options spelt out), as the parser gives them,
    told without argparse, whose import and parser are a tenth of a run's start-up; None for
    anything else, which the parser reads."""
    if len(words) < 2 or words[0] != "run":
        return None
    flags: set[str] = set()
    files: list[str] = []
    after = False  # an option came after the files: a file now would be a second group
    for word in words[1:]:
        flag = _RUN_FLAGS.get(word)
        if flag is not None:
            flags.add(flag)
            after = bool(files)
        elif (word.startswith("-") and word != STDIN) or after:
            return None
        else:
            files.append(word)
    if not files or {"quiet", "json"} <= flags:
        return None
    from types import SimpleNamespace

    arguments = SimpleNamespace(
        command="run",
        directory=None,
        files=[Path(file) for file in files],
        stdin_format=None,
        overrides=[],
        paths=[],
        enable=[],
        disable=[],
        only=[],
        log_level=None,
        json="json" in flags,
        quiet="quiet" in flags,
        traceback="traceback" in flags,
        no_check="no_check" in flags,
        prints=[],
        multirun=False,
        jobs=None,
        launcher="local",
        address=None,
        output_dir=None,
    )
    return cast("argparse.Namespace", arguments)


def _command_of(argv: Sequence[str]) -> str | None:
    """The command that `argv` names, told before parsing when nothing but -C DIR comes
    before it; None when anything else does (--help, --version, an unknown word), for which
    the whole parser is built."""
    i = 0
    while i < len(argv):
        word = argv[i]
        if word == "-C":
            i += 2
        elif word.startswith("-C") and word[2:3] not in ("", "-"):
            i += 1
        else:
            return word if word in COMMANDS else None
    return None


def _parser(command: str | None = None) -> argparse.ArgumentParser:
    """The command's parser; given the command that the arguments name, only that command's
    options are added (the others' sub-parsers are what most of building the parser costs,
    and parsing those arguments never reaches them)."""
    import argparse

    parser = argparse.ArgumentParser(
        prog="morvel",
        formatter_class=_formatter,
        description="Run, check and draw a _morvel application from its file (JSON, TOML or YAML).",
        epilog="Exit status: 0 success, 1 the application failed or has problems, 2 usage or file errors, "
        "130 interrupted.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    parser.add_argument(
        "-C",
        dest="directory",
        type=Path,
        metavar="DIR",
        help="change into DIR first, so that the files and the paths in them are read from there",
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def common(sub: argparse.ArgumentParser, files: str = "+") -> None:
        sub.add_argument(
            "files",
            type=Path,
            nargs=files,
            metavar="FILE",
            help="the application file; several are merged in order (tables key by key, others replaced); "
            f"{STDIN} reads standard input",
        )
        sub.add_argument(
            "--stdin-format",
            choices=("json", "toml", "yaml"),
            default=None,
            help=f"the format of the application read from standard input (FILE {STDIN}; default: json)",
        )
        sub.add_argument(
            "-s",
            "--set",
            action="append",
            default=[],
            metavar="PATH=VALUE",
            dest="overrides",
            help="change a component's entry, e.g. report.top=5 (also +PATH=VALUE, ++PATH=VALUE, ~PATH)",
        )
        sub.add_argument(
            "--path",
            action="append",
            default=[],
            type=Path,
            metavar="DIR",
            dest="paths",
            help="a further folder to import classes from (the file's own folder always is one)",
        )
        for option, what in (
            ("--enable", "enable the actions of component NAME"),
            ("--disable", "disable the actions of component NAME"),
            ("--only", "run just the actions of the components named so (in plan order)"),
        ):
            sub.add_argument(option, action="append", default=[], metavar="NAME", help=what + " (repeatable)")
        sub.add_argument(
            "--log-level",
            type=str.upper,
            choices=LOG_LEVELS,
            metavar="LEVEL",
            help="the components' logging level: " + ", ".join(LOG_LEVELS) + " (default INFO)",
        )

    if command in (None, "run"):
        run_ = commands.add_parser(
            "run", formatter_class=_formatter, help="compose the plan's components and execute the plan"
        )
        common(run_)
        output = run_.add_mutually_exclusive_group()
        output.add_argument("--json", action="store_true", help="write a JSON account to stdout, no progress")
        output.add_argument("-q", "--quiet", action="store_true", help="report nothing but a failure")
        run_.add_argument(
            "--traceback", action="store_true", help="show the traceback of a failing component"
        )
        run_.add_argument(
            "--no-check", action="store_true", help="do not check the application before running"
        )
        run_.add_argument(
            "--print",
            action="append",
            default=[],
            metavar="NAME[.ATTR]",
            dest="prints",
            help="after the run, print what component NAME's call stored (its __return__, or ATTR) to stdout",
        )
        _sweep_options(run_)

    if command in (None, "check"):
        check_ = commands.add_parser(
            "check",
            formatter_class=_formatter,
            help="report every problem of the application, building nothing",
        )
        common(check_)
        check_.add_argument(
            "--import",
            action="store_true",
            dest="imports",
            help="also import the classes' modules, and check class keys and keyword arguments",
        )
        check_output = check_.add_mutually_exclusive_group()
        check_output.add_argument("--json", action="store_true", help="write the problems as JSON")
        check_output.add_argument(
            "--format",
            choices=CHECK_FORMATS,
            default="text",
            help="text (FILE:LINE:COL: lines, the default), json, or github (annotations for GitHub Actions)",
        )
        check_.add_argument(
            "--fail-on",
            choices=("error", "warning"),
            default="warning",
            help="exit 1 on errors only, or on warnings too (the default)",
        )

    if command in (None, "graph"):
        graph_ = commands.add_parser("graph", formatter_class=_formatter, help="draw the composition graph")
        common(graph_)
        graph_.add_argument(
            "-f",
            "--format",
            choices=FORMATS,
            help="dot, mermaid, svg or png (default: from OUT's extension, or dot)",
        )
        graph_.add_argument(
            "-o", "--output", type=Path, metavar="OUT", help="write to this file (default: stdout)"
        )
        graph_.add_argument("--title", help="a title for the picture")

    if command in (None, "show"):
        show_ = commands.add_parser(
            "show", formatter_class=_formatter, help="print the application as it is checked and run"
        )
        common(show_)
        show_.add_argument(
            "-f",
            "--format",
            choices=SHOW_FORMATS,
            help="json, toml or yaml (default: the first file's format)",
        )

    if command in (None, "schema"):
        schema_ = commands.add_parser(
            "schema", formatter_class=_formatter, help="print a JSON Schema of the application format"
        )
        common(schema_, files="*")
        schema_.add_argument(
            "--import",
            action="store_true",
            dest="imports",
            help="describe each component's entries from its class's signature (needs FILE)",
        )
    return parser


SUFFIXES: dict[str, str] = {
    ".dot": "dot",
    ".gv": "dot",
    ".mmd": "mermaid",
    ".mermaid": "mermaid",
    ".svg": "svg",
    ".png": "png",
}


def _error(message: str) -> int:
    terminal.say(sys.stderr, f"morvel: error: {message}")
    return USAGE_ERROR


def _problem_line(app: Application, problem: Problem) -> str:
    """FILE:LINE:COL: place: severity[code]: message, as compilers print them; FILE:place: ...
    where the place's line is not known."""
    if problem.line is not None:
        return f"{problem.file}:{problem.line}:{problem.column}: {problem}"
    return f"{problem.file or app.name}:{problem}"


def _problem_lines(app: Application, problems: list[Problem]) -> list[str]:
    return [_problem_line(app, problem) for problem in problems]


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


def _count(problems: Sequence[Problem]) -> str:
    errors = sum(p.severity == "error" for p in problems)
    warnings = len(problems) - errors
    return f"{errors} error{'s' * (errors != 1)} and {warnings} warning{'s' * (warnings != 1)}"


def _write_json(document: object, stream: IO[str] | None = None) -> None:
    stream = stream or sys.stdout
    stream.write(terminal.json_text(document, terminal.encoding_of(stream)) + "\n")
    stream.flush()


def _check(args: argparse.Namespace, app: Application) -> int:
    report = check(app, imports=args.imports)
    problems = list(report.problems)
    failed = bool(report.errors) or (args.fail_on == "warning" and bool(report.warnings))
    if args.format == "github":
        for problem in problems:
            terminal.say(sys.stdout, github_line(app, problem))
    elif args.json or args.format == "json":
        document = {
            "file": app.name,
            "problems": [p.as_json() for p in problems],
            "errors": len(report.errors),
            "warnings": len(report.warnings),
        }
        _write_json(document)
    elif problems:
        encoding = terminal.encoding_of(sys.stdout)
        lines = [terminal.printable(line, encoding) for line in _problem_lines(app, problems)]
        print("\n".join(lines))
        print(f"Found {_count(problems)}.")
    else:
        terminal.say(
            sys.stdout,
            f"{app.name}: no problems found"
            + ("" if args.imports else " (classes not imported: --import checks them)"),
        )
    return FAILED if failed else 0


def _graph(args: argparse.Namespace, app: Application) -> int:
    from . import graph as graphs

    form = cast(
        "graphs.Format",
        args.format or (SUFFIXES.get(args.output.suffix.lower(), "dot") if args.output else "dot"),
    )
    try:
        data = graphs.render(graphs.build(app), form, title=args.title)
    except graphs.GraphvizMissing as error:
        # The API's message names the forms; the command's names its option.
        return _error(
            f"drawing {error.form.upper()} needs Graphviz's dot, which is not installed "
            "(on Debian: apt-get install graphviz); --format dot or mermaid need nothing"
        )
    if args.output is None:
        sys.stdout.buffer.write(data)
        sys.stdout.flush()
    else:
        try:
            args.output.write_bytes(data)
        except OSError as error:
            return _error(f"{args.output}: cannot be written: {error.strerror}")
    return 0


def _printed(args: argparse.Namespace, app: Application) -> list[tuple[str, str]]:
    """The (component, attribute) pairs of --print, each naming a component of the file."""
    wanted = []
    for item in args.prints:
        name, _, attribute = item.partition(".")
        if name not in app.components:
            hint = did_you_mean(name, [k for k in app.components if isinstance(k, str)])
            raise ValueError(f"--print {item}: no component {name!r}" + (f"; {hint}" if hint else ""))
        wanted.append((name, attribute or "__return__"))
    return wanted


def _print_results(
    result: RunResult, wanted: list[tuple[str, str]], into: dict[str, str] | None = None
) -> int:
    """Prints what --print asks for; with `into`, puts it there (keyed by the option's value)
    instead, for the JSON document."""
    for name, attribute in wanted:
        shown = name if attribute == "__return__" else f"{name}.{attribute}"
        obj = result.objects.get(name)
        if obj is None:
            if any(done.name == name for done in result.composed):
                # The Core returns only what a compose call was asked for; a run makes no calls
                # but the plan's, so it holds no reference to a component composed on demand.
                terminal.say(
                    sys.stderr,
                    f"morvel: --print {name}: composed only on demand, by another component's "
                    "compose call, so the run holds no reference to its object",
                )
            else:
                terminal.say(sys.stderr, f"morvel: --print {name}: the run did not compose it")
            return FAILED
        try:
            value = getattr(obj, attribute)
        except AttributeError:
            terminal.say(sys.stderr, f"morvel: --print {name}: its object has no {attribute!r}")
            return FAILED
        try:
            text = str(value)
        except Exception as error:
            terminal.say(
                sys.stderr, f"morvel: --print {shown}: its value cannot be shown: {type(error).__name__}"
            )
            return FAILED
        if into is not None:
            into[shown] = text
            continue
        # The value is the application's, printed as print() would; only what the stream
        # cannot encode (a lone surrogate) is escaped.
        encoding = terminal.encoding_of(sys.stdout) or "utf-8"
        sys.stdout.write(text.encode(encoding, "backslashreplace").decode(encoding) + "\n")
        sys.stdout.flush()
    return 0


def _traceback(error: BaseException, stream: IO[str]) -> None:
    """The traceback of `error`, each line shown as written (its message may quote the file)."""
    for line in "".join(traceback.format_exception(error)).splitlines():
        terminal.say(stream, line)


def _message(error: BaseException) -> str:
    try:
        return str(error)
    except Exception:
        return f"(the {type(error).__name__}'s message cannot be shown)"


def _run(args: argparse.Namespace, app: Application) -> int:
    try:
        wanted = _printed(args, app)
    except ValueError as error:
        return _error(str(error))
    stderr = sys.stderr
    live: _Live | None = None
    saved = sys.stdout, sys.stderr
    if not (args.json or args.quiet) and stderr.isatty():
        live = _Live(stderr)
        sys.stderr = cast("IO[str]", _Through(live, stderr))
        if sys.stdout.isatty():
            sys.stdout = cast("IO[str]", _Through(live, sys.stdout))
    elif args.json:
        # Standard output holds the JSON document alone: what the application writes there
        # while it runs goes to standard error.
        sys.stdout = stderr
    checking = not args.no_check
    # Quiet, the reporter only follows the actions, so that an interruption can tell where.
    reporter = _Whereabouts(checking) if (args.json or args.quiet) else LineReporter(stderr, live, checking)
    try:
        try:
            # Quiet, nothing reads the per-action records.
            records = args.json or not args.quiet
            result = run(app, check_first=checking, reporter=reporter, records=records)
        finally:
            sys.stdout, sys.stderr = saved
            if live is not None:
                live.stop()  # a failing action's line goes before its error is told
    except KeyboardInterrupt as interrupt:
        if args.traceback:
            _traceback(interrupt, stderr)
        terminal.say(stderr, f"morvel: {reporter.interrupted()}")
        return INTERRUPTED
    except Refused as refused:
        if args.json:
            refusal = {
                "status": "refused",
                "problems": [p.as_json() for p in refused.problems + refused.warnings],
            }
            _write_json(refusal)
        else:
            for line in _problem_lines(app, refused.problems + refused.warnings):
                terminal.say(stderr, line)
            found = _count(refused.problems + refused.warnings)
            terminal.say(stderr, f"morvel: not run: {found} found before anything was built")
        return FAILED
    except RunFailed as failed:
        if args.json:
            document: dict[str, object] = {
                "status": "failed",
                "failure": {
                    "stage": failed.stage,
                    "name": failed.name,
                    "class_key": failed.class_key,
                    "place": failed.place,
                    "type": type(failed.error).__name__,
                    "message": _message(failed.error),
                    "traceback": "".join(traceback.format_exception(failed.error))
                    if args.traceback
                    else None,
                },
                **failed.result.as_json(),
            }
            _write_json(document)
        else:
            if args.traceback:
                _traceback(failed.error, stderr)
            hint = "" if args.traceback else " (--traceback shows where)"
            terminal.say(stderr, f"morvel: {failed.describe()}{hint}")
        return FAILED
    if args.json:
        printed: dict[str, str] = {}
        status = _print_results(result, wanted, printed)
        document = {"status": "ok", **result.as_json()}
        if wanted:
            document["printed"] = printed
        _write_json(document)
        return status
    if isinstance(reporter, LineReporter):
        reporter.summary(result)
    return _print_results(result, wanted)


def _show(args: argparse.Namespace, app: Application) -> int:
    from . import show
    from .files import document

    fmt = args.format or show.BY_SUFFIX.get(args.files[0].suffix.lower(), "json")
    try:
        text = show.dump(document(app), fmt)
    except show.CannotShow as error:
        return _error(f"cannot show the application as {fmt.upper()}: {error}")
    except ModuleNotFoundError:
        return _error("writing YAML needs PyYAML, which is not installed: pip install 'morvel[yaml]'")
    if fmt == "json":
        text = terminal.json_escaped(text, terminal.encoding_of(sys.stdout))
    elif terminal.has_surrogate(text):
        return _error(
            f"cannot show the application as {fmt.upper()}: a text holds a lone surrogate, "
            f"which {fmt.upper()} cannot write: show it as JSON"
        )
    sys.stdout.write(text)
    return 0


def _schema(args: argparse.Namespace) -> int:
    from . import schema

    if args.imports and not args.files:
        return _error("schema --import describes the components of a FILE: name one")
    if not args.files:
        print(json.dumps(schema.application_schema(), indent=2, ensure_ascii=False))
        return 0
    try:
        app = load_files(args.files, overrides=args.overrides, paths=args.paths, format=args.stdin_format)
    except (ApplicationError, OverrideError) as error:
        return _error(str(error))
    document = schema.file_schema(app, imports=args.imports)
    print(json.dumps(document, indent=2, ensure_ascii=False))
    return 0


def _logging(args: argparse.Namespace) -> None:
    """The components' logging, set up before the first Core, whose own set-up then keeps it:
    --log-level, or WARNING for a quiet run."""
    level = args.log_level or ("WARNING" if getattr(args, "quiet", False) else None)
    if level is not None:
        logging.basicConfig(level=level, format=LOG_FORMAT)
        logging.getLogger().setLevel(level)


def _sweep_options(run_: argparse.ArgumentParser) -> None:
    sweeping = run_.add_argument_group("sweeps (run one job per combination of the --set values)")
    sweeping.add_argument(
        "-m",
        "--multirun",
        action="store_true",
        help="a --set value with commas (outside brackets and quotes) is a list of values: "
        "run one job per combination",
    )
    sweeping.add_argument(
        "--jobs", type=int, metavar="N", help="run N jobs at a time (default: the number of cores)"
    )
    sweeping.add_argument(
        "--launcher",
        choices=("local", "dask", "ray"),
        default="local",
        help="where jobs run: local processes (default), Dask distributed or Ray",
    )
    sweeping.add_argument(
        "--address",
        metavar="ADDR",
        help="the Dask or Ray cluster (default: a local one, started and stopped)",
    )
    sweeping.add_argument(
        "--output-dir",
        type=Path,
        metavar="DIR",
        help="where the jobs' folders go (default: a new dated folder under multirun/)",
    )


def _sweep_options_given(args: argparse.Namespace) -> list[str]:
    given = [
        option
        for option, dest in (("--jobs", "jobs"), ("--address", "address"), ("--output-dir", "output_dir"))
        if getattr(args, dest) is not None
    ]
    return (["--launcher"] if args.launcher != "local" else []) + given


def _job_options(args: argparse.Namespace) -> list[str]:
    """What each job's `morvel run` is given besides the files, --set and --path."""
    options = [
        f"--{option}={name}" for option in ("only", "enable", "disable") for name in getattr(args, option)
    ]
    level = args.log_level or ("WARNING" if args.quiet else None)
    options += [f"--log-level={level}"] if level else []
    return options + (["--traceback"] if args.traceback else [])


def _multirun(args: argparse.Namespace) -> int:
    from . import sweep as sweeps
    from .planning import select

    if not args.multirun:
        return _error(f"{', '.join(_sweep_options_given(args))}: only with --multirun")
    if args.prints:
        return _error("--print does not go with --multirun: each job's account.json holds what it stored")
    try:
        launcher = sweeps.check_launcher(args.launcher, args.jobs, args.address)
        prepared = sweeps.prepare(
            args.files,
            args.overrides,
            paths=args.paths,
            output_dir=args.output_dir,
            check_first=not args.no_check,
            run_options=_job_options(args),
            adjust=lambda app: select(app, enable=args.enable, disable=args.disable, only=args.only),
        )
    except sweeps.SweepRefused as refused:
        for line in _problem_lines(refused.app, refused.problems):
            terminal.say(sys.stderr, line)
        print(f"morvel: not run: {refused}", file=sys.stderr)
        return FAILED
    except sweeps.SweepError as error:
        return _error(str(error))
    except KeyboardInterrupt:
        print("morvel: interrupted before any job started", file=sys.stderr)
        return INTERRUPTED
    shown: sweeps.Progress | None = None
    if not (args.json or args.quiet):
        shown = (sweeps.TableProgress if sys.stderr.isatty() else sweeps.LineProgress)(sys.stderr)
    try:
        result = sweeps.launch(
            prepared, launcher=launcher, jobs=args.jobs, address=args.address, progress=shown
        )
    except sweeps.Interrupted as stopped:
        found = "" if shown else f": {sweeps.summary(stopped.result)}"
        print(f"morvel: interrupted, the running jobs stopped{found}", file=sys.stderr)
        return INTERRUPTED
    except sweeps.SweepError as error:
        return _error(str(error))
    if args.json:
        print(json.dumps(result.as_json(), indent=2, ensure_ascii=False))
    for job in result.failed:
        print(f"morvel: job {job.job.index} failed ({job.job.describe()}): {job.error}", file=sys.stderr)
    return FAILED if result.failed else 0


def main(argv: Sequence[str] | None = None) -> int:
    try:
        return _main(argv)
    except KeyboardInterrupt:
        terminal.say(sys.stderr, "morvel: interrupted")
        return INTERRUPTED
    except BrokenPipeError:
        # The reader of standard output went away (`morvel check app.json | head -1`): nothing
        # more can be told there, and the interpreter must not fail flushing it at exit.
        with contextlib.suppress(OSError, ValueError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return FAILED


def _main(argv: Sequence[str] | None) -> int:
    from .planning import PlanError, select

    words = sys.argv[1:] if argv is None else list(argv)
    args = _plain_run(words) or _parser(_command_of(words)).parse_args(words)
    reads_stdin = any(str(file) == STDIN for file in args.files)
    if args.stdin_format is not None and not reads_stdin:
        return _error(f"--stdin-format is the format of standard input, and no FILE is {STDIN}")
    if args.directory is not None:
        try:
            os.chdir(args.directory)
        except OSError as error:
            return _error(f"-C {args.directory}: {error.strerror}")
    _logging(args)
    for folder in args.paths:
        if not folder.is_dir():
            return _error(f"--path {folder}: no such folder")
    if args.command == "schema":
        return _schema(args)
    if args.command == "run" and (args.multirun or _sweep_options_given(args)):
        return _multirun(args)
    try:
        app = load_files(args.files, overrides=args.overrides, paths=args.paths, format=args.stdin_format)
        select(app, enable=args.enable, disable=args.disable, only=args.only)
    except (ApplicationError, OverrideError, PlanError) as error:
        return _error(str(error))
    if args.command == "show":
        return _show(args, app)
    if args.command == "check":
        return _check(args, app)
    if args.command == "graph":
        return _graph(args, app)
    return _run(args, app)
