"""The options of the `morvel` command, told once each: an `Option` holds an argument's flags
and what argparse is told about it, the name it is read under and its default (which the plain
run's reading without argparse gives too), how each job of a sweep is given it again, and the
keyword of `morvel.check` it feeds. Each subcommand's options are one function here, which
`morvel.cli`'s table of subcommands names; `morvel.completion` reads the same records.
"""

from __future__ import annotations

import functools
from collections.abc import Callable, Sequence
from pathlib import Path

from .app import STDIN

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from typing import Any, cast
else:

    def cast(kind: object, value: object) -> object:
        return value


FORMATS = ("dot", "mermaid", "svg", "png")  # as morvel.graph draws them
SHOW_FORMATS = ("json", "toml", "yaml")
RUN_FORMATS = ("text", "json")
LOG_LEVELS = ("DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL")


def log_level(args: argparse.Namespace) -> str | None:
    """The level of --log-level LEVEL (the last given), or WARNING for a quiet run."""
    given = [item for item in args.log_level or () if "=" not in item]
    level: str | None = given[-1] if given else ("WARNING" if getattr(args, "quiet", False) else None)
    return level


def logger_levels(args: argparse.Namespace) -> dict[str, str]:
    """The levels of --log-level NAME=LEVEL, by logger."""
    found: dict[str, str] = {}
    for item in args.log_level or ():
        name, equals, level = item.rpartition("=")
        if equals:
            found[name] = level
    return found


def _level_text(text: str) -> str:
    """A --log-level value with its level in capitals: `debug`, `httpx=warning`."""
    name, equals, level = text.rpartition("=")
    return f"{name}{equals}{level.upper()}"


class _Levels(tuple):  # type: ignore[type-arg]
    """The choices of --log-level: a level, or a logger's name, `=` and a level."""

    def __contains__(self, value: object) -> bool:
        if not isinstance(value, str):
            return False
        name, equals, level = value.rpartition("=")
        return tuple.__contains__(self, level) and (not equals or bool(name.strip()))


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
    again (None: the sweep passes it on itself, or a job does not take it); `checks`, the
    keyword of `morvel.check` that the check command gives its value as; and `completes`, what
    shell completion offers for its value where its choices, metavar and type do not tell
    (`morvel.completion`'s kinds)."""

    __slots__ = (
        "checks",
        "completes",
        "default",
        "dest",
        "flags",
        "group",
        "job",
        "keywords",
        "late",
        "plain",
    )

    def __init__(
        self,
        *flags: str,
        group: Group | None = None,
        job: Callable[[argparse.Namespace], list[str]] | None = None,
        plain: bool = False,
        checks: str | None = None,
        late: Callable[[], dict[str, Any]] | None = None,
        completes: str | None = None,
        **keywords: Any,
    ) -> None:
        self.flags = flags
        self.completes = completes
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
    level = log_level(args)
    named = [f"--log-level={name}={found}" for name, found in logger_levels(args).items()]
    return ([f"--log-level={level}"] if level else []) + named


def _codes(text: str) -> list[str]:
    """The rule codes of `--select` and `--ignore`: comma-separated, blanks around them dropped."""
    return [code.strip() for code in text.split(",") if code.strip()]


def _rule_choice(option: str, what: str) -> Option:
    """`--select` or `--ignore`: rules of the check chosen by their codes, as `morvel.check`
    takes them; each job of a sweep is given them again."""
    dest = option.lstrip("-")

    def again(args: argparse.Namespace) -> list[str]:
        given = getattr(args, dest)
        return [f"{option}={','.join(given)}"] if given is not None else []

    return Option(
        option,
        type=_codes,
        action="extend",
        metavar="CODE,...",
        completes="codes",
        help=f"{what} (comma-separated rule codes, as `morvel check` reports them; repeatable)",
        checks=dest,
        job=again,
    )


def _rule_choices() -> tuple[Option, ...]:
    return (
        _rule_choice("--select", "check only these rules"),
        _rule_choice("--ignore", "do not check these rules"),
    )


def check_keywords(args: argparse.Namespace, options: Sequence[Option]) -> dict[str, Any]:
    """What a command's options give `morvel.check` (and the check of `morvel.run`)."""
    return {option.checks: getattr(args, option.dest) for option in options if option.checks}


def _files(nargs: str) -> Option:
    return Option(
        "files",
        completes="files",
        type=Path,
        nargs=nargs,
        metavar="FILE",
        help="the application file; several are merged in order (tables key by key, others replaced); "
        f"{STDIN} reads standard input",
    )


def _common(files: str = "+", group: Group | None = None) -> tuple[Option, ...]:
    """The options of every command that reads an application (in `group`, but the files)."""
    plan = (
        ("--enable", "enable the actions of component NAME"),
        ("--disable", "disable the actions of component NAME"),
        ("--only", "run just the actions of the components named so, in plan order"),
    )
    return (
        _files(files),
        Option(
            "--stdin-format",
            group=group,
            choices=("json", "toml", "yaml"),
            default=None,
            help=f"the format of the application read from standard input (FILE {STDIN}; default: json)",
        ),
        Option(
            "-s",
            "--set",
            group=group,
            completes="entries",
            action="append",
            default=[],
            metavar="PATH=VALUE",
            dest="overrides",
            help="change a component's entry, e.g. report.top=5 (also +PATH=VALUE, ++PATH=VALUE, ~PATH)",
        ),
        Option(
            "--path",
            group=group,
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
                group=group,
                completes="actions",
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
            group=group,
            type=_level_text,
            choices=_Levels(LOG_LEVELS),
            action="append",
            default=[],
            metavar="[NAME=]LEVEL",
            help="the components' logging level: " + ", ".join(LOG_LEVELS) + " (default INFO); "
            "NAME=LEVEL sets logger NAME's alone, e.g. httpx=WARNING (repeatable)",
            job=_job_log_level,
        ),
    )


def add(parser: argparse.ArgumentParser, options: Sequence[Option]) -> None:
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
_SHIP_LIMIT = "100M"  # what a job carries at most unless --ship-limit says (morvel.launchers.ship)
_MAX_JOBS = 10_000  # the largest sweep run unless --max-jobs says (morvel.sweep.MAX_JOBS)
_RUN_OUTPUT = Group(exclusive=True)
SWEEPING = Group("sweeps (run one job per combination of the --set values)")


@functools.cache
def run_options() -> tuple[Option, ...]:
    return (
        *_common(),
        Option(
            "--json",
            action="store_true",
            help="write a JSON account to stdout, no progress (as --format json)",
            group=_RUN_OUTPUT,
            plain=True,
        ),
        Option(
            "-f",
            "--format",
            choices=RUN_FORMATS,
            default="text",
            help="text (progress and a summary on stderr, the default) or json (as --json)",
            group=_RUN_OUTPUT,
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
        *_rule_choices(),
        Option(
            "--print",
            action="append",
            default=[],
            metavar="NAME[.ATTR]",
            dest="prints",
            completes="components",
            help="after the run, print what component NAME's call stored (its __return__, or ATTR) to stdout",
        ),
        Option(
            "-m",
            "--multirun",
            action="store_true",
            help="a --set value with commas (outside brackets and quotes) is a list of values: "
            "run one job per combination",
            group=SWEEPING,
        ),
        Option(
            "--jobs",
            type=int,
            metavar="N",
            help="run N jobs at a time (default: the number of cores; never more than the jobs)",
            group=SWEEPING,
        ),
        Option(
            "--max-jobs",
            type=int,
            metavar="N",
            default=_MAX_JOBS,
            help=f"refuse a sweep of more than N jobs, before any is prepared (default: {_MAX_JOBS})",
            group=SWEEPING,
        ),
        Option(
            "--timeout",
            type=float,
            metavar="SECONDS",
            help="stop a job that runs longer, and record it as timed out (default: no limit)",
            group=SWEEPING,
        ),
        Option("--launcher", default=_LAUNCHER, late=_launcher_keywords, group=SWEEPING),
        Option("--address", metavar="ADDR", late=_address_keywords, group=SWEEPING),
        Option(
            "--ship-limit",
            metavar="SIZE",
            help="with --address: the most that a job carries to its worker and brings back "
            "(the launch folder's files and the --path folders; a job's folder), such as 500M "
            f"(default: {_SHIP_LIMIT})",
            group=SWEEPING,
        ),
        Option(
            "--no-ship",
            action="store_true",
            help="with --address: the workers see the launch folder at the same path (a shared file "
            "system), so the jobs run there and nothing is shipped",
            group=SWEEPING,
        ),
        Option(
            "--retries",
            type=int,
            metavar="N",
            default=0,
            help="run a job whose worker died up to N times more, elsewhere (default: 0)",
            group=SWEEPING,
        ),
        Option(
            "--output-dir",
            type=Path,
            metavar="DIR",
            help="where a sweep's jobs' folders go (default: a new dated folder under multirun/); "
            "without --multirun, the folder of ${job.dir} (default: a new dated folder under "
            "outputs/, made only when the application uses it)",
        ),
        Option(
            "--zip",
            action="append",
            default=[],
            metavar="KEY,KEY...",
            dest="zips",
            help="these swept keys move together (as many values each); the others combine (repeatable)",
            group=SWEEPING,
        ),
        Option(
            "--fresh",
            action="store_true",
            help="run each job in an interpreter of its own (default: each job forked from a worker "
            "that imported the application's modules once)",
            group=SWEEPING,
        ),
        Option(
            "--env",
            action="append",
            default=[],
            metavar="NAME",
            dest="env",
            help="pass this variable of the shell to every job, on every launcher; a pattern such as "
            "'HF_*' passes every variable it matches (repeatable; the values are never shown)",
            group=SWEEPING,
        ),
        Option(
            "--threads-per-job",
            type=int,
            metavar="N",
            help="the threads each job's numerical libraries start (OMP_NUM_THREADS and its kin; "
            "default: locally, the cores shared among the jobs at a time, unless the shell sets them)",
            group=SWEEPING,
        ),
        Option(
            "--gpus",
            metavar="DEVICES",
            help="local: the devices, e.g. 0,1; each job at a time gets one as CUDA_VISIBLE_DEVICES",
            group=SWEEPING,
        ),
        Option(
            "--cpus-per-job",
            type=int,
            metavar="N",
            help="dask, ray: the CPUs each job takes of its worker (a task resource)",
            group=SWEEPING,
        ),
        Option(
            "--gpus-per-job",
            type=float,
            metavar="N",
            help="dask, ray: the GPUs each job takes of its worker (a task resource)",
            group=SWEEPING,
        ),
        Option(
            "--sweep",
            type=Path,
            metavar="FILE",
            dest="sweep_file",
            help="the swept keys, their values and zip groups from a JSON, TOML or YAML file",
            group=SWEEPING,
        ),
        Option(
            "--resume",
            type=Path,
            metavar="DIR",
            help="run again the jobs of the sweep in DIR that did not run to the end, in their folders",
            group=SWEEPING,
        ),
    )


RESULTS_FORMATS = ("text", "csv", "json", "markdown")


def results_options() -> tuple[Option, ...]:
    return (
        Option("folder", type=Path, metavar="DIR", help="the folder of a sweep (it holds multirun.json)"),
        Option(
            "--value",
            action="append",
            default=[],
            metavar="PLACE",
            dest="places",
            completes="places",
            help="a stored value to show, by its place: component.key[.key...] "
            "(repeatable; default: every number and short text stored)",
        ),
        Option(
            "--sort",
            metavar="PLACE",
            completes="places",
            help="sort the jobs by this stored value, the best first, and mark it",
        ),
        Option(
            "--best",
            choices=("max", "min"),
            default="max",
            help="the best of --sort is its largest value (max, the default) or its smallest (min)",
        ),
        Option(
            "--over",
            metavar="KEY",
            completes="keys",
            help="group the jobs that differ only in the swept KEY (rng.seed): each value's mean, "
            "standard deviation and count",
        ),
        Option(
            "-f",
            "--format",
            choices=RESULTS_FORMATS,
            help="text, csv, json or markdown (default: from OUT's extension, or text)",
        ),
        Option(
            "-o", "--output", type=Path, metavar="OUT", help="write the table to this file (default: stdout)"
        ),
        Option(
            "--plot",
            type=Path,
            metavar="FILE",
            help="draw --y against --x into FILE.png or FILE.svg (needs matplotlib: morvel[plot])",
        ),
        Option("--x", metavar="KEY", completes="keys", help="the swept key along the picture's x axis"),
        Option(
            "--y", metavar="PLACE", completes="places", help="the stored value along the picture's y axis"
        ),
        Option("--by", metavar="KEY", completes="keys", help="one line per value of this swept key"),
    )


_CHECK_OUTPUT = Group(exclusive=True)


@functools.cache
def check_options() -> tuple[Option, ...]:
    from .writers import WRITERS

    return (
        *_common(),
        Option(
            "--import",
            action="store_true",
            dest="imports",
            help="also import the classes' modules, and check class keys and keyword arguments",
            checks="imports",
            plain=True,
        ),
        *_rule_choices(),
        Option(
            "--json",
            action="store_true",
            help="write the problems as JSON (as --format json)",
            group=_CHECK_OUTPUT,
            plain=True,
        ),
        Option(
            "-f",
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


def graph_options() -> tuple[Option, ...]:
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


def show_options() -> tuple[Option, ...]:
    return (
        *_common(),
        Option(
            "-f",
            "--format",
            choices=SHOW_FORMATS,
            help="json, toml or yaml (default: the first file's format)",
        ),
        Option(
            "--unresolved",
            action="store_true",
            help="print the application before its ${...} interpolations are resolved",
        ),
    )


WITH_FILE = Group("with FILE only (the schema of that application)")


def schema_options() -> tuple[Option, ...]:
    return (
        *_common(files="*", group=WITH_FILE),
        Option(
            "--import",
            action="store_true",
            dest="imports",
            help="describe each component's entries from its class's signature",
            group=WITH_FILE,
        ),
    )


def completion_options() -> tuple[Option, ...]:
    from .completion import SHELLS

    return (Option("shell", choices=SHELLS, help="the shell to complete for: " + ", ".join(SHELLS)),)


def sweep_options_given(args: argparse.Namespace) -> list[str]:
    """The sweep's options given without --multirun, those with a default named first."""
    given = [
        option
        for option in run_options()
        if option.group is SWEEPING
        and option.dest != "multirun"
        and getattr(args, option.dest) != option.default
    ]
    return [option.flags[-1] for option in sorted(given, key=lambda option: option.default is None)]
