"""The `morvel` command: run, check and draw an application from its file.

    morvel [-C DIR] run FILE... [--set PATH=VALUE]... [--path DIR]... [--json | -f text|json | --quiet]
                        [--traceback] [--no-check] [--output-dir DIR]
                        [--multirun [--jobs N] [--max-jobs N] [--timeout SECONDS]
                                    [--launcher local|dask|ray] [--address ADDR]
                                    [--ship-limit SIZE | --no-ship] [--retries N]]
    morvel [-C DIR] check FILE... [--set PATH=VALUE]... [--path DIR]... [--import] [--json | -f FORMAT]
                          [--fail-on error|warning]
    morvel [-C DIR] graph FILE... [--set PATH=VALUE]... [-f dot|mermaid|svg|png] [-o OUT]
    morvel [-C DIR] show FILE... [--set PATH=VALUE]... [-f json|toml|yaml] [--unresolved]
    morvel [-C DIR] schema [FILE... [--set PATH=VALUE]... [--import]]
    morvel completion bash|zsh|fish
    morvel [-v] --version

`-f` is `--format` in every command; `--json` is `--format json` for run and check.

Every command that reads files takes several, merged in order (`morvel.files`), and the plan
options --enable NAME, --disable NAME, --only NAME (`morvel.planning`) and --log-level [NAME=]LEVEL.

FILE - reads standard input (as JSON, or --stdin-format toml|yaml).

Text values may hold interpolations (`${components.NAME.KEY}`, `${env:NAME}`, `${job.dir}`),
resolved as the files are loaded (`morvel.interpolation`); `--output-dir` is a plain run's
`${job.dir}`.

Exit status: 0 success (check: no problem), 1 the application failed or has problems,
2 a usage error or a file that cannot be read, 130 interrupted (Ctrl-C).

Each subcommand is one entry of `COMMAND_TABLE`: its help, the function that gives its options
(`Option` records of `morvel.options`, which also give the plain run's defaults and what a
sweep's job is given again) and its handler. What a run reports as it goes is
`morvel.reporting`; how problems and accounts are written, `morvel.writers`.
"""

from __future__ import annotations

import contextlib
import logging
import os
import sys
import traceback
from collections.abc import Callable, Sequence
from pathlib import Path

from . import __version__
from .app import STDIN, Application, ApplicationError
from .checker import check
from .files import load_files
from .options import (
    WITH_FILE,
    Option,
    add,
    check_keywords,
    check_options,
    completion_options,
    graph_options,
    log_level,
    logger_levels,
    results_options,
    run_options,
    schema_options,
    show_options,
    sweep_options_given,
)
from .runner import Refused, Reporter, RunFailed, RunResult, run
from .streams import (
    FAILED,
    INTERRUPTED,
    Output,
    UsageError,
    closed_streams,
    drop_stream,
    failed_write,
    flush_stdout,
    standard_output,
    usage_error,
)
from .suggest import did_you_mean

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from typing import IO, cast

    from .checker import Problem, Report
    from .reporting import LineReporter, Live
    from .runner import ActionResult

    Handler = Callable[[argparse.Namespace, "Output"], int]
else:

    def cast(kind: object, value: object) -> object:
        return value


# The Core's own format, so that a level set here keeps the Core's lines as they are.
LOG_FORMAT = "(%(asctime)s)[%(levelname)s][%(process)d][%(thread)d][%(name)s]: %(message)s"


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
    """The arguments of the run and the check asked for most, `run FILE... [-q | --json]
    [--no-check] [--traceback]` and `check FILE... [--import] [--json]` (the files in one group,
    the options spelt out), as the parser gives them, told without argparse, whose import and
    parser are a tenth of a run's start-up; None for anything else, which the parser reads."""
    if len(words) < 2 or words[0] not in ("run", "check"):
        return None
    options = run_options() if words[0] == "run" else check_options()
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

    arguments = SimpleNamespace(command=words[0], directory=None)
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


def _command_formatter(prog: str) -> argparse.HelpFormatter:
    import argparse

    # The epilog's examples keep their lines.
    return argparse.RawDescriptionHelpFormatter(prog, width=terminal_columns() - 2)


def _top_options() -> tuple[Option, ...]:
    """The options that come before the command."""
    return (
        # -v beside it is told before parsing (`_main`), and is no option of the parser's.
        Option(
            "--version",
            action="version",
            version=f"%(prog)s {__version__}",
            help="show the version and exit; -v --version also the Python and the _morvel module's build",
        ),
        Option(
            "-C",
            dest="directory",
            type=Path,
            metavar="DIR",
            help="change into DIR first, so that the files and the paths in them are read from there",
        ),
    )


def _epilog(name: str, entry: Command) -> str | None:
    if not entry.examples:
        return None
    lines = ["examples:", *(f"  {example}" for example in entry.examples)]
    section = entry.guide or f"morvel {name}"
    return "\n".join([*lines, "", f'more in the guide (docs/guide.md), section "{section}"'])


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
    add(parser, _top_options())
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for name, entry in COMMAND_TABLE.items():
        if command in (None, name):
            sub = commands.add_parser(
                name, formatter_class=_command_formatter, help=entry.help, epilog=_epilog(name, entry)
            )
            add(sub, entry.arguments())
    return parser


def _load(args: argparse.Namespace) -> Application:
    """The application of the files, with the overrides and the plan options applied, and its
    interpolations resolved (`${job.dir}` is `--output-dir` where the command has it)."""
    job = None
    if getattr(args, "output_dir", None) is not None:
        from .interpolation import Job

        job = Job(folder=args.output_dir)
    try:
        app = load_files(
            args.files, overrides=args.overrides, paths=args.paths, format=args.stdin_format, job=job
        )
    except ApplicationError as error:
        raise UsageError(str(error)) from None
    except Exception as error:
        from .overrides import OverrideError  # imported already by whatever raised one

        if not isinstance(error, OverrideError):
            raise
        raise UsageError(str(error)) from None
    if args.enable or args.disable or args.only:  # `planning` imported only then
        from .planning import PlanError, select

        try:
            select(app, enable=args.enable, disable=args.disable, only=args.only)
        except PlanError as error:
            raise UsageError(str(error)) from None
    return app


def _unresolved(app: Application) -> int | None:
    """For a command that needs the application resolved (graph, show, schema): the problems of
    the interpolations that could not be resolved told as the check tells them, and FAILED;
    None when there are none."""
    if app.resolution is None or not app.resolution.problems:
        return None
    from . import terminal
    from .interpolation import CODES
    from .writers import count, problem_lines

    found = list(check(app, select=CODES).problems)
    for line in problem_lines(app, found):
        terminal.say(sys.stderr, line)
    terminal.say(sys.stderr, f"morvel: error: {count(found)} found in the interpolations")
    return FAILED


def _logging(args: argparse.Namespace) -> None:
    """The components' logging, set up before the first Core, whose own set-up then keeps it."""
    level = log_level(args)
    if level is not None:
        logging.basicConfig(level=level, format=LOG_FORMAT)
        logging.getLogger().setLevel(level)
    for name, named in logger_levels(args).items():
        logging.getLogger(name).setLevel(named)


# -- check ------------------------------------------------------------------------------------------


def _check(args: argparse.Namespace, output: Output) -> int:
    app = _load(args)
    from .writers import WRITERS

    live: Live | None = None
    if args.imports and sys.stderr.isatty():
        from .reporting import Live

        live = Live(sys.stderr)
    try:
        report = _checked(app, args, live)
    finally:
        if live is not None:
            live.stop()
    failed = bool(report.errors) or (args.fail_on == "warning" and bool(report.warnings))
    WRITERS["json" if args.json else args.format].write(standard_output(), app, report, args.imports)
    return FAILED if failed else 0


def _checked(app: Application, args: argparse.Namespace, live: Live | None) -> Report:
    """The check of `check`, the module it imports named on the live line meanwhile."""
    from .registry import announcing, printing_aside

    told = None if live is None else lambda module: live.show(f"importing {module}...")
    # What imported modules print stays out of a JSON document.
    aside = printing_aside() if args.json or args.format == "json" else contextlib.nullcontext()
    with aside, announcing(told):
        return check(app, **check_keywords(args, check_options()))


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
    refused = _unresolved(app)
    if refused is not None:
        return refused
    form = cast(
        "graphs.Format",
        args.format or (SUFFIXES.get(args.output.suffix.lower(), "dot") if args.output else "dot"),
    )
    try:
        data = graphs.render(graphs.build(app), form, title=args.title)
    except graphs.GraphvizMissing as error:
        # The API's message names the forms; the command's names its option.
        return usage_error(
            f"drawing {error.form.upper()} needs Graphviz's dot, which is not installed "
            "(on Debian: apt-get install graphviz); --format dot or mermaid need nothing"
        )
    from .writing import Guarded, WriteFailed, write_file

    if args.output is None:
        Guarded(sys.stdout).write_bytes(data)
    else:
        try:
            write_file(args.output, data)
        except WriteFailed as error:
            return usage_error(str(error))
    return 0


def _show(args: argparse.Namespace, output: Output) -> int:
    from . import show, terminal
    from .files import document

    app = _load(args)
    if args.unresolved:
        shown = _before_resolving(app, args)
    else:
        refused = _unresolved(app)
        if refused is not None:
            return refused
        shown = document(app)
    fmt = args.format or show.BY_SUFFIX.get(args.files[0].suffix.lower(), "json")
    try:
        text = show.dump(shown, fmt)
    except show.CannotShow as error:
        where = show.position(app, error, args.overrides)
        return usage_error(f"{where}cannot show the application as {fmt.upper()}: {error}")
    except ModuleNotFoundError:
        return usage_error("writing YAML needs PyYAML, which is not installed: pip install 'morvel[yaml]'")
    stdout = standard_output()
    if fmt == "json":
        text = terminal.json_escaped(text, terminal.encoding_of(stdout))
    elif terminal.has_surrogate(text):
        return usage_error(
            f"cannot show the application as {fmt.upper()}: a text holds a lone surrogate, "
            f"which {fmt.upper()} cannot write: show it as JSON"
        )
    stdout.write(text)
    return 0


def _before_resolving(app: Application, args: argparse.Namespace) -> dict[str, object]:
    """The document of `show --unresolved`: the application before its interpolations were
    resolved, with the plan options applied."""
    from .files import unresolved
    from .planning import select

    before = unresolved(app)
    if app.resolution is not None:  # else the application's own tables, the options applied
        select(
            Application(before["components"], before["plan"]),
            enable=args.enable,
            disable=args.disable,
            only=args.only,
        )
    return before


def _schema(args: argparse.Namespace, output: Output) -> int:
    from . import schema, terminal

    if not args.files:
        given = [
            o.flags[-1]
            for o in schema_options()
            if o.group is WITH_FILE and getattr(args, o.dest) != o.default
        ]
        if given:
            return usage_error(
                f"schema {', '.join(given)}: only with a FILE, whose application it describes: name one"
            )
    stdout = standard_output()
    if not args.files:
        stdout.write(terminal.json_text(schema.application_schema(), terminal.encoding_of(stdout)) + "\n")
        return 0
    from .registry import printing_aside

    app = _load(args)
    refused = _unresolved(app)
    if refused is not None:
        return refused
    with printing_aside():  # what imported modules print stays out of the document
        document = schema.file_schema(app, imports=args.imports)
    stdout.write(terminal.json_text(document, terminal.encoding_of(stdout)) + "\n")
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
        from . import terminal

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
        stdout = standard_output()
        encoding = terminal.encoding_of(stdout) or "utf-8"
        stdout.write(text.encode(encoding, "backslashreplace").decode(encoding) + "\n")
        stdout.flush()
    return 0


def _traceback(error: BaseException, stream: IO[str], mask: Callable[[str], str] | None = None) -> None:
    """The traceback of `error`, each line shown as written (its message may quote the file),
    the environment's values in it written as their references (`mask`)."""
    from . import terminal

    for line in "".join(traceback.format_exception(error)).splitlines():
        terminal.say(stream, mask(line) if mask is not None else line)


# -- run --------------------------------------------------------------------------------------------


def _run_command(args: argparse.Namespace, output: Output) -> int:
    args.json = args.json or args.format == "json"
    if args.multirun or sweep_options_given(args):
        from . import cli_sweep

        return cli_sweep.multirun(args)
    app = _load(args)
    if app.resolution is None:
        return _run(args, app, output)
    from .interpolation import make_job_dir, masked_streams

    job = app.resolution.job
    try:
        folder = make_job_dir(app.resolution)
    except OSError as error:
        from .writing import reason

        where = job.folder if job is not None else ""
        return usage_error(f"{where}: the folder of ${{job.dir}} cannot be made: {reason(error)}")
    with masked_streams(app.resolution.masks):
        status = _run(args, app, output)
    if folder is not None and job is not None and not job.given and status != 0:
        with contextlib.suppress(OSError):
            folder.rmdir()  # a dated folder that a failed run left empty
    return status


class Whereabouts(Reporter):
    """Follows the run, to tell where an interruption came (a quiet run reports nothing else)."""

    def __init__(self, checking: bool) -> None:
        self.stage = "checking" if checking else ""
        self.action: tuple[int, str | None] | None = None
        self.where: Callable[[BaseException], tuple[int, str] | None] | None = None

    def checked(self, seconds: float, warnings: list[Problem]) -> None:
        self.stage = ""

    def composing(self, count: int) -> None:
        # Composing ends where the actions start (`executing`, `action_started`): told the
        # list of what was composed, a quiet run would make it only for this.
        self.stage = "composing"

    def action_started(
        self, place: int, total: int, name: str | None, class_key: str | None, enabled: bool
    ) -> None:
        self.action = (place, name)
        self.stage = "running"

    def action_finished(self, result: ActionResult, total: int) -> None:
        self.stage = ""

    def executing(self, where: Callable[[BaseException], tuple[int, str] | None]) -> None:
        # A quiet run executes the plan by one call: the action is told from the interruption.
        self.action, self.where, self.stage = None, where, "running"

    def interrupted(self, interrupt: BaseException | None = None) -> str:
        if self.stage == "running" and self.action is None and self.where is not None and interrupt:
            self.action = self.where(interrupt)
        if self.stage == "running" and self.action is not None:
            place, name = self.action
            return f"interrupted during action {place}" + (f' "{name}"' if name is not None else "")
        if self.stage:
            return f"interrupted while {self.stage}"
        return "interrupted"


def _masked(app: Application, document: dict[str, object]) -> dict[str, object]:
    """An account with the environment's values in its texts written as their references."""
    if app.resolution is None:
        return document
    from .interpolation import masked

    return cast("dict[str, object]", masked(document, app.resolution.masks))


def _run(args: argparse.Namespace, app: Application, output: Output) -> int:
    try:
        wanted = _printed(args, app)
    except ValueError as error:
        return usage_error(str(error))
    mask = None
    if app.resolution is not None:
        from .interpolation import masker

        mask = masker(app.resolution.masks)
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
            result = run(
                app,
                check_first=checking,
                reporter=reporter,
                records=records,
                **check_keywords(args, run_options()),
            )
        finally:
            sys.stdout, sys.stderr = saved
            if live is not None:
                live.stop()  # a failing action's line goes before its error is told
    except KeyboardInterrupt as interrupt:
        if args.traceback:
            _traceback(interrupt, stderr, mask)
        from . import terminal

        terminal.say(stderr, f"morvel: {whereabouts.interrupted(interrupt)}")
        return INTERRUPTED
    except Refused as refused:
        from . import terminal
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
        from . import terminal
        from .writers import failed_account, write_json

        if args.json:
            write_json(_masked(app, failed_account(failed, args.traceback)), output.account)
        else:
            if args.traceback:
                _traceback(failed.error, stderr, mask)
            hint = "" if args.traceback else " (--traceback shows where)"
            described = failed.describe()
            terminal.say(stderr, f"morvel: {mask(described) if mask is not None else described}{hint}")
        return FAILED
    if args.json:
        from .writers import ok_account, write_json

        printed: dict[str, str] = {}
        status = _print_results(result, wanted, printed)
        write_json(_masked(app, ok_account(result, printed if wanted else None)), output.account)
        return status
    if lines is not None:
        lines.summary(result)
    return _print_results(result, wanted)


# -- results ----------------------------------------------------------------------------------------


def _results(args: argparse.Namespace, output: Output) -> int:
    from . import cli_sweep  # off the other subcommands' way

    return cli_sweep.results(args, output)


# -- the commands -----------------------------------------------------------------------------------


class Command:
    """A subcommand: its one-line help, the function that gives its options (called only when
    its parser is built), the function that carries it out, and for its help the examples and
    the guide's section (default: its name)."""

    __slots__ = ("arguments", "examples", "guide", "handler", "help")

    def __init__(
        self,
        help: str,  # noqa: A002
        arguments: Callable[[], Sequence[Option]],
        handler: Handler,
        examples: Sequence[str] = (),
        guide: str | None = None,
    ) -> None:
        self.help = help
        self.arguments = arguments
        self.handler = handler
        self.examples = tuple(examples)
        self.guide = guide


def _completion(args: argparse.Namespace, output: Output) -> int:
    from .completion import script

    standard_output().write(script(args.shell))
    return 0


def _complete(words: Sequence[str]) -> int:
    """`morvel __complete SHELL INDEX WORDS...`, what the completion scripts call at each Tab."""
    from .completion import answer

    return answer(_top_options(), COMMAND_TABLE, words)


def _version(verbose: bool) -> int:
    """--version; with -v also the interpreter and the module's build, as `python -VV`."""
    stdout = standard_output()
    stdout.write(f"morvel {__version__}\n")
    if not verbose:
        return 0
    stdout.write(f"Python {sys.version.replace(chr(10), ' ')} ({sys.executable})\n")
    try:
        import _morvel

        built = _morvel.Core().compiler
    except Exception as error:
        from . import terminal

        terminal.say(
            sys.stderr, f"morvel: the _morvel module cannot be used: {type(error).__name__}: {error}"
        )
        return FAILED
    stdout.write(f"_morvel built by {built} ({_morvel.__file__})\n")
    return 0


COMMAND_TABLE: dict[str, Command] = {
    "run": Command(
        "compose the plan's components and execute the plan",
        run_options,
        _run_command,
        examples=(
            "morvel run app.json --set report.top=5",
            "morvel run app.json site.yaml --only report -q",
            "morvel run app.json --multirun --set report.top=3,5,10",
        ),
    ),
    "check": Command(
        "report every problem of the application, building nothing",
        check_options,
        _check,
        examples=(
            "morvel check app.json",
            "morvel check app.json --import -f github",
            "morvel check app.json site.yaml --fail-on error",
        ),
    ),
    "graph": Command(
        "draw the composition graph",
        graph_options,
        _graph,
        examples=("morvel graph app.json -o app.svg", "morvel graph app.json -f mermaid"),
    ),
    "show": Command(
        "print the application as it is checked and run",
        show_options,
        _show,
        examples=("morvel show app.json site.yaml -f yaml", "morvel show app.json --only report"),
    ),
    "schema": Command(
        "print a JSON Schema of the application format",
        schema_options,
        _schema,
        examples=("morvel schema > app.schema.json", "morvel schema app.json --import"),
    ),
    "results": Command(
        "show the results of a sweep's jobs side by side, or draw them",
        results_options,
        _results,
        examples=(
            "morvel results DIR --value evaluator.metrics.accuracy --sort evaluator.metrics.accuracy",
            "morvel results DIR --over rng.seed -f markdown",
            "morvel results DIR --plot acc.png --x optimizer.lr --y evaluator.metrics.accuracy --by rng.seed",
        ),
        guide="The results of a sweep: morvel results",
    ),
    "completion": Command(
        "print the shell's completion script",
        completion_options,
        _completion,
        examples=(
            "morvel completion bash > ~/.local/share/bash-completion/completions/morvel",
            "morvel completion zsh > ~/.zfunc/_morvel  # a folder of $fpath",
            "morvel completion fish > ~/.config/fish/completions/morvel.fish",
        ),
        guide="Shell completion",
    ),
}
COMMANDS = tuple(COMMAND_TABLE)


def main(argv: Sequence[str] | None = None, *, output: Output | None = None) -> int:
    """The command on `argv` (default: the process's arguments); `output` tells where what
    was asked for is written."""
    closed_streams()
    try:
        status = _main(argv, output or Output())
        flush_stdout()
        return status
    except KeyboardInterrupt:
        from . import terminal

        terminal.say(sys.stderr, "morvel: interrupted")
        return INTERRUPTED
    except BrokenPipeError:
        # The reader of standard output went away (`morvel check app.json | head -1`): nothing
        # more can be told there, and the interpreter must not fail flushing it at exit.
        drop_stream(1)
        return FAILED
    except SystemExit:
        # argparse's help and version, and its usage errors, written before it leaves.
        try:
            standard_output().flush()
        except Exception as error:
            raise SystemExit(failed_write(error)) from None
        raise
    except Exception as error:
        return failed_write(error)


def _parse(words: Sequence[str]) -> argparse.Namespace:
    """The arguments as the parser reads them; its help and version, which it writes to
    `sys.stdout` itself, are written as the command's output is (`standard_output`)."""
    parser = _parser(_command_of(words))
    saved = sys.stdout
    sys.stdout = standard_output()
    try:
        return parser.parse_args(words)
    finally:
        sys.stdout = saved


def _main(argv: Sequence[str] | None, output: Output) -> int:
    words = sys.argv[1:] if argv is None else list(argv)
    if words[:1] == ["__complete"]:
        return _complete(words[1:])
    if "--version" in words and set(words) <= {"--version", "-v"}:
        return _version(verbose="-v" in words)
    args = _plain_run(words) or _parse(words)
    args.argv = words  # as multirun.json records the command line
    if not hasattr(args, "files"):  # a command that reads no application
        return COMMAND_TABLE[args.command].handler(args, output)
    reads_stdin = any(str(file) == STDIN for file in args.files)
    if args.stdin_format is not None and not reads_stdin:
        return usage_error(f"--stdin-format is the format of standard input, and no FILE is {STDIN}")
    if args.directory is not None:
        try:
            os.chdir(args.directory)
        except OSError as error:
            return usage_error(f"-C {args.directory}: {error.strerror}")
    if getattr(args, "select", None) is not None or getattr(args, "ignore", None) is not None:
        from .checker import selected

        try:
            selected(args.select, args.ignore)
        except ValueError as error:
            return usage_error(f"--{error}")
    _logging(args)
    for folder in args.paths:
        try:
            if not folder.is_dir():
                return usage_error(f"--path {folder}: no such folder")
        except OSError as error:  # a name too long, a folder that may not be searched
            return usage_error(f"--path {folder}: {error.strerror}")
    try:
        return COMMAND_TABLE[args.command].handler(args, output)
    except UsageError as error:
        return usage_error(str(error))
