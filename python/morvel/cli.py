"""The `morvel` command: run, check and draw an application from its file.

    morvel [-C DIR] run FILE... [--set PATH=VALUE]... [--path DIR]... [--json | --quiet] [--traceback]
                        [--no-check]
                        [--multirun [--jobs N] [--max-jobs N] [--timeout SECONDS]
                                    [--launcher local|dask|ray] [--address ADDR] [--output-dir DIR]]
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

Each subcommand is one entry of `COMMAND_TABLE`: its help, the function that gives its options
(`Option` records, which also give the plain run's defaults and what a sweep's job is given
again) and its handler. What a run reports as it goes is `morvel.reporting`; how problems and
accounts are written, `morvel.writers`.
"""

from __future__ import annotations

import contextlib
import functools
import json
import logging
import os
import sys
import traceback
from collections.abc import Callable, Sequence
from pathlib import Path

from . import __version__, terminal
from .app import STDIN, Application, ApplicationError
from .checker import check
from .files import load_files
from .overrides import OverrideError
from .runner import Refused, Reporter, RunFailed, RunResult, run
from .suggest import did_you_mean

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from typing import IO, Any, cast

    from .checker import Problem
    from .reporting import LineReporter, Live
    from .runner import ActionResult, Composed

    Handler = Callable[[argparse.Namespace, "Output"], int]
else:

    def cast(kind: object, value: object) -> object:
        return value


USAGE_ERROR = 2
FAILED = 1
INTERRUPTED = 130  # as a shell reports a command that SIGINT ended
FORMATS = ("dot", "mermaid", "svg", "png")  # as morvel.graph draws them
SHOW_FORMATS = ("json", "toml", "yaml")
LOG_LEVELS = ("DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL")
# The Core's own format, so that a level set here keeps the Core's lines as they are.
LOG_FORMAT = "(%(asctime)s)[%(levelname)s][%(process)d][%(thread)d][%(name)s]: %(message)s"


class Output:
    """Where the command writes what it was asked for: the run's account (`run --json`) goes to
    `account`, standard output as it is when the account is written unless the caller names
    another stream (a sweep's job keeps the account apart from what the application prints)."""

    def __init__(self, account: IO[str] | None = None) -> None:
        self._account = account

    @property
    def account(self) -> IO[str]:
        return self._account or sys.stdout


class _UsageError(Exception):
    """A file or an option that a command cannot use, told as a usage error."""


def _error(message: str) -> int:
    terminal.say(sys.stderr, f"morvel: error: {message}")
    return USAGE_ERROR


# -- options ----------------------------------------------------------------------------------------


class Group:
    """Options shown together: an argument group with a title, or options that exclude each
    other."""

    __slots__ = ("exclusive", "title")

    def __init__(self, title: str | None = None, exclusive: bool = False) -> None:
        self.title = title
        self.exclusive = exclusive


class Option:
    """One argument of a command, told in one place: its flags and what argparse is told about
    it (`keywords`, and `late`: more of them, computed only when a parser is built), the name it
    is read under (`dest`) and its default, which the plain run's reading without argparse
    gives too (`plain`: a flag that reading takes); `job`, how each job of a sweep is given it
    again (None: the sweep passes it on itself, or a job does not take it); and `checks`, the
    keyword of `morvel.check` that the check command gives its value as."""

    __slots__ = ("checks", "default", "dest", "flags", "group", "job", "keywords", "late", "plain")

    def __init__(
        self,
        *flags: str,
        group: Group | None = None,
        job: Callable[[argparse.Namespace], list[str]] | None = None,
        plain: bool = False,
        checks: str | None = None,
        late: Callable[[], dict[str, Any]] | None = None,
        **keywords: Any,
    ) -> None:
        self.flags = flags
        self.group = group
        self.job = job
        self.plain = plain  # a flag that the plain run reads without argparse
        self.checks = checks  # the keyword of `morvel.check` that it is given as
        self.late = late  # more of argparse's keywords, told only when a parser is built
        self.keywords = keywords
        # As argparse names it: from the first long flag, else from the first flag.
        dest = keywords.get("dest")
        if dest is None:
            dest = next((flag for flag in flags if flag[:2] == "--"), flags[0]).lstrip("-").replace("-", "_")
        self.dest: str = dest
        if "default" in keywords:
            self.default: object = keywords["default"]
        else:
            self.default = False if keywords.get("action") == "store_true" else None

    def fresh_default(self) -> object:
        return list(cast("list[object]", self.default)) if isinstance(self.default, list) else self.default


def _repeated(option: str) -> Callable[[argparse.Namespace], list[str]]:
    """A job gets each value of a repeated option again."""
    dest = option.lstrip("-")
    return lambda args: [f"{option}={value}" for value in getattr(args, dest)]


def _job_log_level(args: argparse.Namespace) -> list[str]:
    level = _log_level(args)
    return [f"--log-level={level}"] if level else []


def _files(nargs: str) -> Option:
    return Option(
        "files",
        type=Path,
        nargs=nargs,
        metavar="FILE",
        help="the application file; several are merged in order (tables key by key, others replaced); "
        f"{STDIN} reads standard input",
    )


def _common(files: str = "+") -> tuple[Option, ...]:
    """The options of every command that reads an application."""
    plan = (
        ("--enable", "enable the actions of component NAME"),
        ("--disable", "disable the actions of component NAME"),
        ("--only", "run just the actions of the components named so (in plan order)"),
    )
    return (
        _files(files),
        Option(
            "--stdin-format",
            choices=("json", "toml", "yaml"),
            default=None,
            help=f"the format of the application read from standard input (FILE {STDIN}; default: json)",
        ),
        Option(
            "-s",
            "--set",
            action="append",
            default=[],
            metavar="PATH=VALUE",
            dest="overrides",
            help="change a component's entry, e.g. report.top=5 (also +PATH=VALUE, ++PATH=VALUE, ~PATH)",
        ),
        Option(
            "--path",
            action="append",
            default=[],
            type=Path,
            metavar="DIR",
            dest="paths",
            help="a further folder to import classes from (the file's own folder always is one)",
        ),
        *(
            Option(
                option,
                action="append",
                default=[],
                metavar="NAME",
                help=what + " (repeatable)",
                job=_repeated(option),
            )
            for option, what in plan
        ),
        Option(
            "--log-level",
            type=str.upper,
            choices=LOG_LEVELS,
            metavar="LEVEL",
            help="the components' logging level: " + ", ".join(LOG_LEVELS) + " (default INFO)",
            job=_job_log_level,
        ),
    )


def _add(parser: argparse.ArgumentParser, options: Sequence[Option]) -> None:
    """Adds the options to the parser in order, each group made where its first option comes."""
    groups: dict[Group, Any] = {}
    for option in options:
        target: Any = parser
        if option.group is not None:
            target = groups.get(option.group)
            if target is None:
                group = option.group
                made = (
                    parser.add_mutually_exclusive_group()
                    if group.exclusive
                    else parser.add_argument_group(group.title)
                )
                target = groups[group] = made
        keywords = {**option.keywords, **option.late()} if option.late is not None else option.keywords
        target.add_argument(*option.flags, **keywords)


def _launcher_keywords() -> dict[str, Any]:
    from .launchers import LAUNCHERS, either

    shown = [
        launcher.shown + (" (default)" if name == _LAUNCHER else "") for name, launcher in LAUNCHERS.items()
    ]
    return {"choices": tuple(LAUNCHERS), "help": f"where jobs run: {either(shown)}"}


def _address_keywords() -> dict[str, Any]:
    from .launchers import addressed, either

    clusters = either([str(launcher.cluster_kind) for launcher in addressed()])
    return {"help": f"the {clusters} cluster (default: a local one, started and stopped)"}


def _formats_help(default: str) -> str:
    from .writers import WRITERS

    shown = []
    for name, form in WRITERS.items():
        notes = [note for note in (form.about, "the default" if name == default else "") if note]
        shown.append(name + (f" ({', '.join(notes)})" if notes else ""))
    return ", ".join(shown[:-1]) + ", or " + shown[-1]


_LAUNCHER = "local"  # where a sweep's jobs run unless --launcher says
_MAX_JOBS = 10_000  # the largest sweep run unless --max-jobs says (morvel.sweep.MAX_JOBS)
_RUN_OUTPUT = Group(exclusive=True)
_SWEEPING = Group("sweeps (run one job per combination of the --set values)")


@functools.cache
def _run_options() -> tuple[Option, ...]:
    return (
        *_common(),
        Option(
            "--json",
            action="store_true",
            help="write a JSON account to stdout, no progress",
            group=_RUN_OUTPUT,
            plain=True,
        ),
        Option(
            "-q",
            "--quiet",
            action="store_true",
            help="report nothing but a failure",
            group=_RUN_OUTPUT,
            plain=True,
        ),
        Option(
            "--traceback",
            action="store_true",
            help="show the traceback of a failing component",
            plain=True,
            job=lambda args: ["--traceback"] if args.traceback else [],
        ),
        Option(
            "--no-check", action="store_true", help="do not check the application before running", plain=True
        ),
        Option(
            "--print",
            action="append",
            default=[],
            metavar="NAME[.ATTR]",
            dest="prints",
            help="after the run, print what component NAME's call stored (its __return__, or ATTR) to stdout",
        ),
        Option(
            "-m",
            "--multirun",
            action="store_true",
            help="a --set value with commas (outside brackets and quotes) is a list of values: "
            "run one job per combination",
            group=_SWEEPING,
        ),
        Option(
            "--jobs",
            type=int,
            metavar="N",
            help="run N jobs at a time (default: the number of cores; never more than the jobs)",
            group=_SWEEPING,
        ),
        Option(
            "--max-jobs",
            type=int,
            metavar="N",
            default=_MAX_JOBS,
            help=f"refuse a sweep of more than N jobs, before any is prepared (default: {_MAX_JOBS})",
            group=_SWEEPING,
        ),
        Option(
            "--timeout",
            type=float,
            metavar="SECONDS",
            help="stop a job that runs longer, and record it as timed out (default: no limit)",
            group=_SWEEPING,
        ),
        Option("--launcher", default=_LAUNCHER, late=_launcher_keywords, group=_SWEEPING),
        Option("--address", metavar="ADDR", late=_address_keywords, group=_SWEEPING),
        Option(
            "--output-dir",
            type=Path,
            metavar="DIR",
            help="where the jobs' folders go (default: a new dated folder under multirun/)",
            group=_SWEEPING,
        ),
    )


_CHECK_OUTPUT = Group(exclusive=True)


@functools.cache
def _check_options() -> tuple[Option, ...]:
    from .writers import WRITERS

    return (
        *_common(),
        Option(
            "--import",
            action="store_true",
            dest="imports",
            help="also import the classes' modules, and check class keys and keyword arguments",
            checks="imports",
        ),
        Option("--json", action="store_true", help="write the problems as JSON", group=_CHECK_OUTPUT),
        Option(
            "--format",
            choices=tuple(WRITERS),
            default="text",
            help=_formats_help("text"),
            group=_CHECK_OUTPUT,
        ),
        Option(
            "--fail-on",
            choices=("error", "warning"),
            default="warning",
            help="exit 1 on errors only, or on warnings too (the default)",
        ),
    )


def _graph_options() -> tuple[Option, ...]:
    return (
        *_common(),
        Option(
            "-f",
            "--format",
            choices=FORMATS,
            help="dot, mermaid, svg or png (default: from OUT's extension, or dot)",
        ),
        Option("-o", "--output", type=Path, metavar="OUT", help="write to this file (default: stdout)"),
        Option("--title", help="a title for the picture"),
    )


def _show_options() -> tuple[Option, ...]:
    return (
        *_common(),
        Option(
            "-f",
            "--format",
            choices=SHOW_FORMATS,
            help="json, toml or yaml (default: the first file's format)",
        ),
    )


def _schema_options() -> tuple[Option, ...]:
    return (
        *_common(files="*"),
        Option(
            "--import",
            action="store_true",
            dest="imports",
            help="describe each component's entries from its class's signature (needs FILE)",
        ),
    )


# -- reading the arguments --------------------------------------------------------------------------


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


def _plain_run(words: Sequence[str]) -> argparse.Namespace | None:
    """The arguments of the run asked for most, `run FILE... [-q | --json] [--no-check]
    [--traceback]` (the files in one group, the options spelt out), as the parser gives them,
    told without argparse, whose import and parser are a tenth of a run's start-up; None for
    anything else, which the parser reads."""
    if len(words) < 2 or words[0] != "run":
        return None
    options = _run_options()
    # The options that take no value, as the parser names them.
    plain = {flag: option.dest for option in options if option.plain for flag in option.flags}
    flags: set[str] = set()
    files: list[str] = []
    after = False  # an option came after the files: a file now would be a second group
    for word in words[1:]:
        flag = plain.get(word)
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

    arguments = SimpleNamespace(command="run", directory=None)
    for option in options:
        setattr(arguments, option.dest, option.fresh_default())
    arguments.files = [Path(file) for file in files]
    for flag in flags:
        setattr(arguments, flag, True)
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
    for name, entry in COMMAND_TABLE.items():
        if command in (None, name):
            _add(commands.add_parser(name, formatter_class=_formatter, help=entry.help), entry.arguments())
    return parser


def _load(args: argparse.Namespace) -> Application:
    """The application of the files, with the overrides and the plan options applied."""
    from .planning import PlanError, select

    try:
        app = load_files(args.files, overrides=args.overrides, paths=args.paths, format=args.stdin_format)
        select(app, enable=args.enable, disable=args.disable, only=args.only)
    except (ApplicationError, OverrideError, PlanError) as error:
        raise _UsageError(str(error)) from None
    return app


def _log_level(args: argparse.Namespace) -> str | None:
    """--log-level, or WARNING for a quiet run."""
    level: str | None = args.log_level or ("WARNING" if getattr(args, "quiet", False) else None)
    return level


def _logging(args: argparse.Namespace) -> None:
    """The components' logging, set up before the first Core, whose own set-up then keeps it."""
    level = _log_level(args)
    if level is not None:
        logging.basicConfig(level=level, format=LOG_FORMAT)
        logging.getLogger().setLevel(level)


# -- check ------------------------------------------------------------------------------------------


def _check(args: argparse.Namespace, output: Output) -> int:
    app = _load(args)
    from .writers import WRITERS

    report = check(app, **{o.checks: getattr(args, o.dest) for o in _check_options() if o.checks})
    failed = bool(report.errors) or (args.fail_on == "warning" and bool(report.warnings))
    WRITERS["json" if args.json else args.format].write(sys.stdout, app, report, args.imports)
    return FAILED if failed else 0


# -- graph, show, schema ----------------------------------------------------------------------------

SUFFIXES: dict[str, str] = {
    ".dot": "dot",
    ".gv": "dot",
    ".mmd": "mermaid",
    ".mermaid": "mermaid",
    ".svg": "svg",
    ".png": "png",
}


def _graph(args: argparse.Namespace, output: Output) -> int:
    from . import graph as graphs

    app = _load(args)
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


def _show(args: argparse.Namespace, output: Output) -> int:
    from . import show
    from .files import document

    app = _load(args)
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


def _schema(args: argparse.Namespace, output: Output) -> int:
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


# -- run --------------------------------------------------------------------------------------------


def _run_command(args: argparse.Namespace, output: Output) -> int:
    if args.multirun or _sweep_options_given(args):
        return _multirun(args)
    return _run(args, _load(args), output)


class Whereabouts(Reporter):
    """Follows the run, to tell where an interruption came (a quiet run reports nothing else)."""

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


def _run(args: argparse.Namespace, app: Application, output: Output) -> int:
    try:
        wanted = _printed(args, app)
    except ValueError as error:
        return _error(str(error))
    stderr = sys.stderr
    live: Live | None = None
    saved = sys.stdout, sys.stderr
    if not (args.json or args.quiet) and stderr.isatty():
        from .reporting import Live, Through

        live = Live(stderr)
        sys.stderr = cast("IO[str]", Through(live, stderr))
        if sys.stdout.isatty():
            sys.stdout = cast("IO[str]", Through(live, sys.stdout))
    elif args.json:
        # Standard output holds the JSON document alone: what the application writes there
        # while it runs goes to standard error.
        sys.stdout = stderr
    checking = not args.no_check
    # Quiet, the reporter only follows the actions, so that an interruption can tell where.
    whereabouts = Whereabouts(checking)
    reporter: Reporter = whereabouts
    lines: LineReporter | None = None
    if not (args.json or args.quiet):
        from .reporting import LineReporter

        reporter = lines = LineReporter(stderr, live, whereabouts)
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
        terminal.say(stderr, f"morvel: {whereabouts.interrupted()}")
        return INTERRUPTED
    except Refused as refused:
        from .writers import count, problem_lines, refused_account, write_json

        found = refused.problems + refused.warnings
        if args.json:
            write_json(refused_account(found), output.account)
        else:
            for line in problem_lines(app, found):
                terminal.say(stderr, line)
            terminal.say(stderr, f"morvel: not run: {count(found)} found before anything was built")
        return FAILED
    except RunFailed as failed:
        from .writers import failed_account, write_json

        if args.json:
            write_json(failed_account(failed, args.traceback), output.account)
        else:
            if args.traceback:
                _traceback(failed.error, stderr)
            hint = "" if args.traceback else " (--traceback shows where)"
            terminal.say(stderr, f"morvel: {failed.describe()}{hint}")
        return FAILED
    if args.json:
        from .writers import ok_account, write_json

        printed: dict[str, str] = {}
        status = _print_results(result, wanted, printed)
        write_json(ok_account(result, printed if wanted else None), output.account)
        return status
    if lines is not None:
        lines.summary(result)
    return _print_results(result, wanted)


def _sweep_options_given(args: argparse.Namespace) -> list[str]:
    """The sweep's options given without --multirun, those with a default named first."""
    given = [
        option
        for option in _run_options()
        if option.group is _SWEEPING
        and option.dest != "multirun"
        and getattr(args, option.dest) != option.default
    ]
    return [option.flags[-1] for option in sorted(given, key=lambda option: option.default is None)]


def _job_options(args: argparse.Namespace) -> list[str]:
    """What each job's `morvel run` is given besides the files, --set and --path."""
    return [word for option in _run_options() if option.job is not None for word in option.job(args)]


def _multirun(args: argparse.Namespace) -> int:
    import signal

    from . import sweep as sweeps
    from .planning import select
    from .progress import LineProgress, TableProgress, summary
    from .writers import problem_lines

    if not args.multirun:
        return _error(f"{', '.join(_sweep_options_given(args))}: only with --multirun")
    if args.prints:
        return _error("--print does not go with --multirun: each job's account.json holds what it stored")
    if args.max_jobs < 1:
        return _error(f"--max-jobs {args.max_jobs}: a sweep has at least one job")
    if args.timeout is not None and not 0 < args.timeout < float("inf"):
        return _error(f"--timeout {args.timeout:g}: give a number of seconds above 0")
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
            max_jobs=args.max_jobs,
            timeout=args.timeout,
        )
    except sweeps.SweepRefused as refused:
        for line in problem_lines(refused.app, refused.problems):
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
        shown = (TableProgress if sys.stderr.isatty() else LineProgress)(sys.stderr)
    try:
        result = sweeps.launch(
            prepared, launcher=launcher, jobs=args.jobs, address=args.address, progress=shown
        )
    except sweeps.Interrupted as stopped:
        # More Ctrl-C, as the command ends, change nothing of its end.
        with contextlib.suppress(ValueError):
            signal.signal(signal.SIGINT, signal.SIG_IGN)
        found = "" if shown else f": {summary(stopped.result)}"
        print(f"morvel: interrupted, the running jobs stopped{found}", file=sys.stderr)
        return INTERRUPTED
    except sweeps.SweepError as error:
        return _error(str(error))
    if args.json:
        print(json.dumps(result.as_json(), indent=2, ensure_ascii=False))
    for job in result.failed:
        how = "timed out" if job.status == "timed out" else "failed"
        print(f"morvel: job {job.job.index} {how} ({job.job.describe()}): {job.error}", file=sys.stderr)
    return FAILED if result.failed else 0


# -- the commands -----------------------------------------------------------------------------------


class Command:
    """A subcommand: its one-line help, the function that gives its options (called only when
    its parser is built) and the function that carries it out."""

    __slots__ = ("arguments", "handler", "help")

    def __init__(
        self,
        help: str,  # noqa: A002
        arguments: Callable[[], Sequence[Option]],
        handler: Handler,
    ) -> None:
        self.help = help
        self.arguments = arguments
        self.handler = handler


COMMAND_TABLE: dict[str, Command] = {
    "run": Command("compose the plan's components and execute the plan", _run_options, _run_command),
    "check": Command("report every problem of the application, building nothing", _check_options, _check),
    "graph": Command("draw the composition graph", _graph_options, _graph),
    "show": Command("print the application as it is checked and run", _show_options, _show),
    "schema": Command("print a JSON Schema of the application format", _schema_options, _schema),
}
COMMANDS = tuple(COMMAND_TABLE)


def main(argv: Sequence[str] | None = None, *, output: Output | None = None) -> int:
    """The command on `argv` (default: the process's arguments); `output` tells where what
    was asked for is written."""
    try:
        return _main(argv, output or Output())
    except KeyboardInterrupt:
        terminal.say(sys.stderr, "morvel: interrupted")
        return INTERRUPTED
    except BrokenPipeError:
        # The reader of standard output went away (`morvel check app.json | head -1`): nothing
        # more can be told there, and the interpreter must not fail flushing it at exit.
        with contextlib.suppress(OSError, ValueError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return FAILED


def _main(argv: Sequence[str] | None, output: Output) -> int:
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
    try:
        return COMMAND_TABLE[args.command].handler(args, output)
    except _UsageError as error:
        return _error(str(error))
