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

Exit status: 0 success (check: no problem), 1 the application failed or has problems,
2 a usage error or a file that cannot be read, 130 a sweep stopped by Ctrl-C.
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import sys
import traceback
from collections.abc import Sequence
from pathlib import Path

from . import __version__
from .app import Application, ApplicationError
from .checker import Problem, check
from .files import load_files
from .overrides import OverrideError
from .runner import ActionResult, Composed, Refused, Reporter, RunFailed, RunResult, run
from .suggest import did_you_mean

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Any, cast
else:

    def cast(kind: object, value: object) -> object:
        return value


USAGE_ERROR = 2
FAILED = 1
INTERRUPTED = 130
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
    (component logs, prints) goes above it, and the line is drawn again below."""

    def __init__(self, stream: IO[str]) -> None:
        self.stream = stream
        self.line = ""
        self.shown = False

    def show(self, line: str) -> None:
        self.line = line
        self.stream.write("\r\x1b[K" + line)
        self.stream.flush()
        self.shown = True

    def done(self, line: str) -> None:
        self.line = ""
        self.stream.write(("\r\x1b[K" if self.shown else "") + line + "\n")
        self.stream.flush()
        self.shown = False

    def write_other(self, target: IO[str], text: str) -> int:
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.shown = False
        written = target.write(text)
        target.flush()
        if self.line and text.endswith("\n"):
            self.stream.write(self.line)
            self.stream.flush()
            self.shown = True
        return written


class _Through:
    """Stands in for sys.stdout / sys.stderr while a live line is shown."""

    def __init__(self, live: _Live, target: IO[str]) -> None:
        self._live = live
        self._target = target

    def write(self, text: str) -> int:
        return self._live.write_other(self._target, text)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._target, name)


class LineReporter(Reporter):
    """Reports each action on stderr: a live line on a terminal, plain lines otherwise."""

    def __init__(self, stream: IO[str], live: _Live | None) -> None:
        self.stream = stream
        self.live = live
        self.width = 0
        self.key_width = 0

    def say(self, line: str) -> None:
        if self.live is not None:
            self.live.done(line)
        else:
            print(line, file=self.stream, flush=True)

    def checked(self, seconds: float, warnings: list[Problem]) -> None:
        for problem in warnings:
            self.say(f"morvel: {problem}")

    def composing(self, count: int) -> None:
        if self.live is not None:
            self.live.show(f"composing {count} component{'s' * (count != 1)}...")

    def composed(self, items: list[Composed]) -> None:
        self.width = max((len(item.name) for item in items), default=0)
        self.key_width = max((len(item.class_key or "") for item in items), default=0)

    def prefix(self, place: int, total: int, name: str | None, class_key: str | None) -> str:
        shown = name if name is not None else "?"
        return f"[{place}/{total}] {shown:<{self.width}}  {class_key or '':<{self.key_width}}"

    def action_started(
        self, place: int, total: int, name: str | None, class_key: str | None, enabled: bool
    ) -> None:
        if self.live is not None and enabled:
            self.live.show(f"{self.prefix(place, total, name, class_key)}  running...")

    def action_finished(self, result: ActionResult, total: int) -> None:
        head = self.prefix(result.place, total, result.name, result.class_key)
        if not result.enabled:
            self.say(f"{head}  skipped (disabled)")
            return
        stored = ", ".join(f"{key} = {value}" for key, value in result.stored.items()) or "nothing"
        self.say(f"{head}  {_seconds(result.seconds):>8}  stored {stored}")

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


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="morvel",
        description="Run, check and draw a _morvel application from its file (JSON, TOML or YAML).",
        epilog="Exit status: 0 success, 1 the application failed or has problems, 2 usage or file errors.",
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
            help="the application file; several are merged in order (tables key by key, others replaced)",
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

    run_ = commands.add_parser("run", help="compose the plan's components and execute the plan")
    common(run_)
    output = run_.add_mutually_exclusive_group()
    output.add_argument("--json", action="store_true", help="write a JSON account to stdout, no progress")
    output.add_argument("-q", "--quiet", action="store_true", help="report nothing but a failure")
    run_.add_argument("--traceback", action="store_true", help="show the traceback of a failing component")
    run_.add_argument("--no-check", action="store_true", help="do not check the application before running")
    run_.add_argument(
        "--print",
        action="append",
        default=[],
        metavar="NAME[.ATTR]",
        dest="prints",
        help="after the run, print what component NAME's call stored (its __return__, or ATTR) to stdout",
    )
    _sweep_options(run_)

    check_ = commands.add_parser("check", help="report every problem of the application, building nothing")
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

    graph_ = commands.add_parser("graph", help="draw the composition graph")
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

    show_ = commands.add_parser("show", help="print the application as it is checked and run")
    common(show_)
    show_.add_argument(
        "-f", "--format", choices=SHOW_FORMATS, help="json, toml or yaml (default: the first file's format)"
    )

    schema_ = commands.add_parser("schema", help="print a JSON Schema of the application format")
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
    print(f"morvel: error: {message}", file=sys.stderr)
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


def _check(args: argparse.Namespace, app: Application) -> int:
    report = check(app, imports=args.imports)
    problems = list(report.problems)
    failed = bool(report.errors) or (args.fail_on == "warning" and bool(report.warnings))
    if args.format == "github":
        for problem in problems:
            print(github_line(app, problem))
    elif args.json or args.format == "json":
        document = {
            "file": app.name,
            "problems": [p.as_json() for p in problems],
            "errors": len(report.errors),
            "warnings": len(report.warnings),
        }
        print(json.dumps(document, indent=2, ensure_ascii=False))
    elif problems:
        print("\n".join(_problem_lines(app, problems)))
        print(f"Found {_count(problems)}.")
    else:
        print(
            f"{app.name}: no problems found"
            + ("" if args.imports else " (classes not imported: --import checks them)")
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
        return _error(str(error))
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


def _print_results(result: RunResult, wanted: list[tuple[str, str]]) -> int:
    for name, attribute in wanted:
        obj = result.objects.get(name)
        if obj is None:
            print(f"morvel: --print {name}: the run did not compose it", file=sys.stderr)
            return FAILED
        try:
            value = getattr(obj, attribute)
        except AttributeError:
            print(f"morvel: --print {name}: its object has no {attribute!r}", file=sys.stderr)
            return FAILED
        print(value)
    return 0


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
    reporter: LineReporter | None = None if (args.json or args.quiet) else LineReporter(stderr, live)
    try:
        try:
            # Quiet, nothing reads the per-action records: the plan is executed by one call.
            records = args.json or not args.quiet
            result = run(app, check_first=not args.no_check, reporter=reporter, records=records)
        finally:
            sys.stdout, sys.stderr = saved
    except Refused as refused:
        if args.json:
            refusal = {
                "status": "refused",
                "problems": [p.as_json() for p in refused.problems + refused.warnings],
            }
            print(json.dumps(refusal, indent=2, ensure_ascii=False))
        else:
            for line in _problem_lines(app, refused.problems + refused.warnings):
                print(line, file=stderr)
            found = _count(refused.problems + refused.warnings)
            print(f"morvel: not run: {found} found before anything was built", file=stderr)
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
                    "message": str(failed.error),
                    "traceback": "".join(traceback.format_exception(failed.error))
                    if args.traceback
                    else None,
                },
                **failed.result.as_json(),
            }
            print(json.dumps(document, indent=2, ensure_ascii=False, default=str))
        else:
            if args.traceback:
                traceback.print_exception(failed.error, file=stderr)
            hint = "" if args.traceback else " (--traceback shows where)"
            print(f"morvel: {failed.describe()}{hint}", file=stderr)
        return FAILED
    if args.json:
        print(json.dumps({"status": "ok", **result.as_json()}, indent=2, ensure_ascii=False, default=str))
    elif reporter is not None:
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
        app = load_files(args.files, overrides=args.overrides, paths=args.paths)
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
            print(line, file=sys.stderr)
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
    from .planning import PlanError, select

    args = _parser().parse_args(argv)
    if args.directory is not None:
        try:
            os.chdir(args.directory)
        except OSError as error:
            return _error(f"-C {args.directory}: {error.strerror}")
    _logging(args)
    if args.command == "schema":
        return _schema(args)
    if args.command == "run" and (args.multirun or _sweep_options_given(args)):
        return _multirun(args)
    try:
        app = load_files(args.files, overrides=args.overrides, paths=args.paths)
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
