"""Sweeps: one application run over many configurations, each combination of values a job.

    sweep = morvel.sweep.prepare(["app.json"], ["reader.path=a.csv,b.csv", "report.top=5,10"])
    result = morvel.sweep.launch(sweep, launcher="local", jobs=4)   # or "dask", "ray"
    result.failed                                                  # the jobs that did not succeed

A `--set` item whose value holds commas outside brackets and quotes is the list of its values
(`split_values`); the jobs are every combination of the lists, in a stable order: the first item
varies slowest, the last fastest (`combinations`). `prepare` loads and checks every combination
before anything runs, and refuses the sweep naming the first one that fails.

Every job is a run exactly as `morvel run FILE --set ... --json` does it, in a process of its
own (so on a Core of its own, sharing no state with the other jobs), started by the launcher's
worker: a thread of this process ("local"), a Dask distributed worker or a Ray task. The job's
folder `DIR/N/` receives `application.json` (the application that the job runs, as `morvel show
--format json` prints it),
`account.json` (the run's `--json` account) and `log.txt` (what the run wrote to its standard
error and output: the components' log lines and prints, written there as the job runs);
`DIR/multirun.json` lists the jobs with their overrides, status, time and folder. A job's
`${job.dir}`, `${job.index}` and `${job.name}` (`morvel.interpolation`) are its folder, its
index and its label (`Job.name`): each combination is checked with them, and each job's process
takes them from the variables its worker sets (`MORVEL_JOB_DIR`, ...). A sweep of
more than `MAX_JOBS` jobs is refused unless raised; a job may be given a time limit; each job
runs in a process group of its own, which ends with it. On a cluster at an address, the workers
need not see the launch folder: each job carries the sweep's files, runs in
a fresh folder of its worker and brings its folder back (`morvel.launchers.ship`).

The launchers, each an engine of its own, are `morvel.launchers`; what the command shows as a
sweep goes is `morvel.progress`.
"""

from __future__ import annotations

import contextlib
import datetime
import json
import math
import time
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Any, Literal

from . import launchers, writing
from .app import Application, ApplicationError
from .checker import Problem, check
from .files import load_files
from .interpolation import CODES, dated_folder, masker
from .interpolation import Job as JobValues
from .launchers import ship
from .launchers.base import (
    LOG,
    PARENT_VARIABLE,
    POLL_SECONDS,
    STOP_GRACE_SECONDS,
    Engine,
    JobSpec,
    MissingExtra,
    Outcome,
    SweepError,
    WorkerLost,
    default_jobs,
    execute_job,
)
from .launchers.resources import slots_of
from .launchers.warm import modules_of as warm_modules
from .overrides import OverrideError
from .sweepgrid import (
    RANGE_LIMIT,
    Range,
    Values,
    _combos,
    _units,
    combinations,
    count_jobs,
    expand,
    split_values,
)

# How long a stopped sweep waits for its engine to tell the jobs' ends, beyond their grace.
STOP_MARGIN_SECONDS = 15.0

__all__ = [
    "Engine",
    "Interrupted",
    "Job",
    "JobResult",
    "JobSpec",
    "LAUNCHERS",
    "MAX_JOBS",
    "MissingExtra",
    "Outcome",
    "PARENT_VARIABLE",
    "POLL_SECONDS",
    "STOP_GRACE_SECONDS",
    "Progress",
    "RANGE_LIMIT",
    "Range",
    "Sweep",
    "SweepError",
    "SweepRefused",
    "SweepResult",
    "Values",
    "check_launcher",
    "combinations",
    "count_jobs",
    "default_jobs",
    "engine",
    "execute_job",
    "expand",
    "launch",
    "prepare",
    "split_values",
]

Launcher = str  # a name of `morvel.launchers.LAUNCHERS`
LAUNCHERS: tuple[Launcher, ...] = tuple(launchers.LAUNCHERS)
Status = Literal["waiting", "running", "ok", "failed", "timed out", "stopped", "not run"]
STATUSES: tuple[Status, ...] = ("ok", "failed", "timed out", "running", "waiting", "stopped", "not run")
MAX_JOBS = 10_000  # the largest sweep run without --max-jobs
NAME_LENGTH = 120  # the longest label of a job (`Job.name`)

# The package each launcher needs beyond the standard library, and its name as shown.
EXTRAS = {
    name: (launcher.extra, launcher.shown) for name, launcher in launchers.LAUNCHERS.items() if launcher.extra
}


class SweepRefused(SweepError):
    """The check found errors in a combination; nothing has run. `job` is that combination."""

    def __init__(self, job: Job, app: Application, problems: list[Problem]) -> None:
        errors = sum(p.severity == "error" for p in problems)
        super().__init__(
            f"job {job.index} ({job.describe()}): {errors} error{'s' * (errors != 1)} found by the check"
        )
        self.job = job
        self.app = app
        self.problems = problems


class Interrupted(Exception):
    """The sweep was stopped (Ctrl-C) after its running jobs were stopped; `result` says what
    each job did."""

    def __init__(self, result: SweepResult) -> None:
        super().__init__("the sweep was interrupted")
        self.result = result


# The jobs.


@dataclass(frozen=True)
class Job:
    """One job of a sweep: its place (from 0), every override it runs with (in the order
    given) and the ones that vary across the sweep, and its folder."""

    index: int
    overrides: tuple[str, ...]
    swept: tuple[str, ...]
    folder: Path
    modules: tuple[str, ...] = ()  # what its classes' keys import, for a warm worker
    paths: tuple[str, ...] = ()  # where they are imported from

    def describe(self) -> str:
        return " ".join(self.swept) if self.swept else "no overrides"

    @property
    def name(self) -> str:
        """A short label of its swept values, fit for a file's name (`${job.name}`):
        `report.top=5,source.file=a.txt`; its index where nothing is swept."""
        if not self.swept:
            return str(self.index)
        label = "".join(c if c.isprintable() and c not in "/\\" else "_" for c in ",".join(self.swept))
        return label if len(label) <= NAME_LENGTH else f"{label[: NAME_LENGTH - 10]}...{self.index}"


@dataclass
class Sweep:
    """A prepared sweep: the application's files, import folders, jobs and output folder."""

    files: tuple[Path, ...]
    paths: tuple[Path, ...]
    jobs: list[Job]
    output_dir: Path
    check_first: bool = True
    run_options: tuple[str, ...] = ()
    cwd: Path = field(default_factory=Path.cwd)
    made: tuple[Path, ...] = ()  # the folders that `prepare` made above the jobs', deepest first
    timeout: float | None = None  # seconds a job may run before it is stopped
    # What multirun.json records of how the sweep was asked for: its items, zip groups and file,
    # the command line, the versions of morvel and Python.
    record: dict[str, object] = field(default_factory=dict)
    # A resumed sweep: the jobs that ran to the end before, by index, as multirun.json has them.
    kept: dict[int, dict[str, object]] = field(default_factory=dict)
    resumed: bool = False
    # The environment's values that the jobs' interpolations took, each with the reference
    # written in its place in what the sweep records (`morvel.interpolation.masker`).
    masks: dict[str, str] = field(default_factory=dict, repr=False)
    fresh: bool = False  # each job in an interpreter of its own, not forked from a warm worker
    devices: tuple[str, ...] = ()  # local: each job at a time gets one as its own
    # Variables each job's environment gets (--env, the threads' defaults): never shown.
    environment: dict[str, str] = field(default_factory=dict, repr=False)
    name: str = field(default_factory=lambda: __import__("uuid").uuid4().hex)

    def spec(self, job: Job) -> JobSpec:
        argv: list[str] = [str(f.resolve()) for f in self.files]
        for override in job.overrides:
            argv.append(f"--set={override}")
        for folder in self.paths:
            argv.append(f"--path={folder.resolve()}")
        argv.append("--json")
        if not self.check_first:
            argv.append("--no-check")
        argv += self.run_options
        return JobSpec(
            job.index,
            tuple(argv),
            str(self.cwd.resolve()),
            str(job.folder.resolve()),
            self.timeout,
            job.name,
            modules=job.modules,
            paths=job.paths,
            sweep=self.name,
            fresh=self.fresh,
            environment=tuple(self.environment.items()),
            devices=self.devices,
        )


@dataclass
class JobResult:
    job: Job
    status: Status = "waiting"
    seconds: float | None = None
    exit_status: int | None = None
    error: str | None = None
    started: float | None = None  # the parent's clock when the job was seen to start
    timeout: float | None = None  # the job's time limit

    def as_json(self, root: Path) -> dict[str, object]:
        try:
            folder = str(self.job.folder.relative_to(root))
        except ValueError:
            folder = str(self.job.folder)
        return {
            "index": self.job.index,
            "overrides": list(self.job.overrides),
            "status": self.status,
            "seconds": self.seconds,
            "folder": folder,
            "exit_status": self.exit_status,
            "error": self.error,
        }


@dataclass
class SweepResult:
    sweep: Sweep
    launcher: Launcher
    jobs: list[JobResult]
    seconds: float = 0.0
    started_at: str = ""
    unwritten: str | None = None  # why `multirun.json` could not be written at the end
    carried: str | None = None  # what each job carries to its worker, and how it was chosen
    address: str | None = None

    @property
    def succeeded(self) -> bool:
        """Every job succeeded and the sweep's records are written."""
        return self.unwritten is None and not self.failed

    @property
    def failed(self) -> list[JobResult]:
        return [job for job in self.jobs if job.status != "ok"]

    def counts(self) -> dict[str, int]:
        found: dict[str, int] = dict.fromkeys(STATUSES, 0)
        for job in self.jobs:
            found[job.status] += 1
        return found

    def as_json(self) -> dict[str, object]:
        return {
            "files": [str(f) for f in self.sweep.files],
            "launcher": self.launcher,
            "address": self.address,
            **self.sweep.record,
            "folder": str(self.sweep.cwd),
            "resumed": self.sweep.resumed,
            "started": self.started_at,
            "seconds": self.seconds,
            "jobs": [job.as_json(self.sweep.output_dir) for job in self.jobs],
        }


# Preparing: every combination loaded and checked before anything runs.


def application_text(app: Application) -> str | None:
    """The application that a job runs, as `morvel show --format json` prints it (its
    components after the overrides, and its plan after the plan options); None where that
    command refuses it (a value JSON cannot hold, such as a date from TOML)."""
    from . import show
    from .files import document

    try:
        return show.dump(document(app), "json")
    except show.CannotShow:
        return None


def default_output_dir(base: Path | None = None, now: datetime.datetime | None = None) -> Path:
    """A new dated folder under `multirun/`: `multirun/2026-12-20/16-40-05`, with `-1`, `-2`...
    added when a sweep of the same second has it already."""
    return dated_folder(base or Path.cwd(), "multirun", now)


def _make_output_dir(folder: Path) -> list[Path]:
    """Makes the output folder and its missing parents; returns those it made, deepest first."""
    made: list[Path] = []
    try:
        if folder.exists():
            if not folder.is_dir():
                raise SweepError(f"--output-dir {folder}: is a file, not a folder")
            if any(folder.iterdir()):
                raise SweepError(
                    f"--output-dir {folder}: the folder holds files already (choose a new or empty one)"
                )
        parent = folder
        while not parent.exists():
            made.append(parent)
            parent = parent.parent
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise SweepError(f"--output-dir {folder}: cannot be made: {writing.reason(error)}") from None
    return made


def prepare(
    files: Sequence[str | Path],
    overrides: Sequence[str],
    *,
    paths: Sequence[str | Path] = (),
    output_dir: str | Path | None = None,
    check_first: bool = True,
    run_options: Sequence[str] = (),
    adjust: Callable[[Application], None] | None = None,
    max_jobs: int | None = MAX_JOBS,
    timeout: float | None = None,
    checks: Mapping[str, Any] | None = None,
    zips: Sequence[Sequence[str]] = (),
    resume: bool = False,
    fresh: bool = False,
    environment: Mapping[str, str] | None = None,
    devices: Sequence[str] = (),
    prewarm: int = 0,
    importing: Callable[[str], None] | None = None,
) -> Sweep:
    """Expand the overrides into jobs, load every combination (then `adjust` it, as the
    `run_options` given to each job's `morvel run` change what it runs) and, unless
    `check_first` is false, check it as a run would; each job's folder is made with its
    `application.json` as its combination passes, one combination held at a time. A sweep of
    more than `max_jobs` jobs (None: no limit) is refused before any is made; `timeout` is the
    seconds each job may run; `checks`, more keywords of the check (`select`, `ignore`);
    `zips`, groups of swept keys that move together (`--zip`). With `resume`, `output_dir` is
    the folder of a sweep that ran: the same files and jobs, each job's application the same
    as its `application.json`, or `SweepError` names the difference; the jobs whose account
    says they ran to the end are kept, the others run again in their folders. `fresh`, each
    job in an interpreter of its own instead of forked from a warm worker that imported the
    application's modules once; `environment`, variables every job's environment gets (never
    written to a record); `devices`, the local jobs' own devices; `prewarm`, the warm workers
    of this machine to start as soon as the first combination is loaded, so that they import
    the application's modules while its check does; `importing` is told the name of each
    module the check is about to import.

    Raises `SweepError` for too many jobs, a combination that cannot be loaded (a file or an
    override that does not apply: the message names the combination) or an unusable output
    folder or a file of it that cannot be written, and `SweepRefused` for a combination in
    which the check finds errors on the run's way; what was made of the sweep is then removed.
    """
    sources = tuple(Path(f) for f in files)
    if any(str(source) == "-" for source in sources):
        raise SweepError("a sweep reads its application from files, which every job reads again: not from -")
    folders = tuple(Path(p) for p in paths)
    items = list(overrides)
    values = [Values(item) for item in items]
    units = _units(values, zips)
    count = math.prod(len(values[unit[0]]) for unit in units)
    if max_jobs is not None and count > max_jobs:
        raise SweepError(
            f"{count} jobs, more than the {max_jobs} that a sweep runs without --max-jobs "
            f"(--max-jobs {count} runs them all)"
        )
    swept_places = [place for place, found in enumerate(values) if len(found) > 1]
    try:
        here = Path.cwd()  # where every job runs
    except OSError as error:
        raise SweepError(
            f"the current folder cannot be read (was it removed?): {writing.reason(error)}"
        ) from None
    root = Path(output_dir) if output_dir is not None else default_output_dir(here)
    recorded = None
    if resume:
        from .sweepfiles import Recorded

        recorded = Recorded(root)
        recorded.compare(sources, count)
    made = _make_output_dir(root) if recorded is None else []
    jobs: list[Job] = []
    kept: dict[int, dict[str, object]] = {}
    masks: dict[str, str] = {}
    made_sweep = Sweep(
        sources,
        folders,
        jobs,
        root,
        check_first,
        tuple(run_options),
        here,
        tuple(made),
        timeout=timeout,
        kept=kept,
        masks=masks,
        fresh=fresh,
        environment=dict(environment or {}),
        devices=tuple(devices),
    )
    try:
        for index, combo in enumerate(_combos(values, units)):
            job = Job(index, combo, tuple(combo[p] for p in swept_places), root / str(index))
            values_of_job = JobValues(index, job.name, job.folder.resolve())
            try:
                app = load_files(sources, overrides=combo, paths=folders, job=values_of_job)
                if adjust is not None:
                    adjust(app)
            except (ApplicationError, OverrideError, ValueError) as error:
                raise SweepError(f"job {index} ({job.describe()}): {error}") from None
            if app.resolution is not None:
                masks.update(app.resolution.masks)
            job = replace(job, modules=warm_modules(app), paths=tuple(str(p.resolve()) for p in app.paths))
            if index == 0 and prewarm and not fresh:
                _prewarm(made_sweep, job, prewarm)
            if check_first:
                blocking, warnings = _checked(
                    made_sweep, job, app, checks, importing, bool(prewarm) and not fresh
                )
                if blocking:
                    raise SweepRefused(job, app, blocking + warnings)
            elif app.resolution is not None and app.resolution.problems:
                raise SweepRefused(job, app, list(check(app, select=CODES).errors))
            text = application_text(app)
            if recorded is not None:
                recorded.compare_job(index, combo, text)
                done = recorded.done(index)
                if done is not None:
                    kept[index] = done
                jobs.append(job)
                continue
            try:
                job.folder.mkdir(exist_ok=True)
            except OSError as error:
                raise SweepError(f"cannot make {job.folder}: {writing.reason(error)}") from None
            jobs.append(job)
            if text is not None:
                _write(job.folder / "application.json", text)
    except BaseException:
        if prewarm:
            from .launchers.warm import POOL

            POOL.close(made_sweep.name)
        if recorded is None:
            _unmake(root, jobs, made)
        raise
    if recorded is not None:
        for job in jobs:  # a job run again leaves no account of its earlier run
            if job.index not in kept:
                try:
                    job.folder.mkdir(exist_ok=True)
                    (job.folder / "account.json").unlink(missing_ok=True)
                except OSError as error:
                    raise SweepError(f"cannot run {job.folder} again: {writing.reason(error)}") from None
    made_sweep.resumed = recorded is not None
    return made_sweep


def _checked(
    sweep: Sweep,
    job: Job,
    app: Application,
    checks: Mapping[str, Any] | None,
    importing: Callable[[str], None] | None,
    warm: bool,
) -> tuple[list[Problem], list[Problem]]:
    """The errors on the run's way and the warnings of a combination's check: by one of the
    warm workers started ahead (`prewarm`), which imports what the jobs import, so that this
    process imports none of it; here, where there is none or it cannot."""
    if warm:
        import base64
        import os
        import pickle

        from .launchers import warm as workers
        from .launchers.resources import DEVICE_VARIABLE

        spec = sweep.spec(job)
        cwd = spec.cwd if os.path.isdir(spec.cwd) else None
        try:
            payload = base64.b64encode(pickle.dumps((app, dict(checks or {})))).decode("ascii")
        except Exception:  # something of the application that pickle cannot write
            payload = None
        given = dict(spec.environment)
        if sweep.devices:
            given[DEVICE_VARIABLE] = sweep.devices[0]
        answer = None if payload is None else workers.POOL.check(sweep.name, cwd, given, payload, importing)
        if answer is not None:
            found: tuple[list[Problem], list[Problem]] = pickle.loads(base64.b64decode(answer))  # noqa: S301
            return found
    from .registry import announcing

    with app.importable(), announcing(importing):
        report = check(app, imports=True, **(checks or {}))
    return report.blocking(), report.warnings


def _prewarm(sweep: Sweep, job: Job, count: int) -> None:
    """Starts `count` warm workers for the sweep's local jobs, each importing the job's
    modules at once (one per device, with devices), as `execute_job` would choose them."""
    import os

    from .launchers import warm
    from .launchers.resources import DEVICE_VARIABLE

    if not warm.available():
        return
    spec = sweep.spec(job)
    environment = {**os.environ, **dict(spec.environment), PARENT_VARIABLE: str(os.getpid())}
    cwd = spec.cwd if os.path.isdir(spec.cwd) else None
    for place in range(count):
        given = dict(spec.environment)
        if sweep.devices:
            given[DEVICE_VARIABLE] = sweep.devices[place % len(sweep.devices)]
        warm.POOL.warm(sweep.name, cwd, {**environment, **given}, given, spec.modules, spec.paths)


def _unmake(root: Path, jobs: list[Job], made: list[Path]) -> None:
    """Removes what `prepare` made of a sweep that cannot start: the jobs' folders with
    their `application.json`, and the output folder's parents that it made."""
    for job in jobs:
        with contextlib.suppress(OSError):
            (job.folder / "application.json").unlink()
        with contextlib.suppress(OSError):
            job.folder.rmdir()
    for folder in made:
        with contextlib.suppress(OSError):
            folder.rmdir()


def _write(path: Path, text: str) -> None:
    """Writes a file of the sweep whole; `SweepError` names it when it cannot be."""
    try:
        writing.write_file(path, text, errors="backslashreplace")
    except writing.WriteFailed as error:
        raise SweepError(str(error)) from None


def check_launcher(
    launcher: str,
    jobs: int | None = None,
    address: str | None = None,
    resources: dict[str, float] | None = None,
    devices: Sequence[str] = (),
) -> Launcher:
    """The launcher named, once its options make sense and its engine is installed (without
    importing it); raises `SweepError` or `MissingExtra` otherwise."""
    return launchers.check(launcher, jobs, address, resources, devices).name


def engine(
    launcher: Launcher,
    jobs: int | None = None,
    address: str | None = None,
    resources: dict[str, float] | None = None,
) -> Engine:
    """The engine of a launcher: `jobs` local processes, or Dask or Ray (at `address`, or on a
    local cluster of `jobs` workers), each job taking `resources` of its worker."""
    found = launchers.check(launcher, jobs, address, resources)
    return found.start(jobs if jobs is not None else default_jobs(), address, resources)


def __getattr__(name: str) -> object:
    # The engines' classes, each imported with its module when asked for.
    engines = {launcher.where.partition(":")[2]: launcher for launcher in launchers.LAUNCHERS.values()}
    if name in engines:
        return engines[name].engine()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


# Running a sweep.


class Progress:
    """What a sweep tells as it goes; the methods do nothing here, subclasses show it."""

    def begin(self, result: SweepResult, slots: int) -> None:
        pass

    def job_finished(self, job: JobResult) -> None:
        pass

    def tick(self, result: SweepResult, now: float) -> None:
        pass

    def end(self, result: SweepResult) -> None:
        pass


def _failure(outcome: Outcome) -> str | None:
    """One line on why a job failed: from its account, else from the last line of its log."""
    if outcome.exit_status == 0:
        return None
    try:
        account = json.loads(outcome.account)
    except ValueError:
        account = None
    if isinstance(account, dict):
        failure = account.get("failure")
        if isinstance(failure, dict):
            subject = f'"{failure.get("name")}"' if failure.get("name") is not None else "the plan"
            message = failure.get("message")
            return f"{failure.get('stage')} {subject} failed: {failure.get('type')}" + (
                f": {message}" if message else ""
            )
        if account.get("status") == "refused":
            found = account.get("problems")
            return f"refused by the check ({len(found) if isinstance(found, list) else 'some'} problems)"
    lines = [line for line in outcome.log.splitlines() if line.strip()]
    if lines:
        return lines[-1][:500]
    return f"exit status {outcome.exit_status}"


def _record(job: JobResult, outcome: Outcome | BaseException | None, stopping: bool) -> None:
    folder = job.job.folder
    if outcome is None:
        job.status = "stopped" if job.status == "running" else "not run"
        return
    if isinstance(outcome, BaseException):
        job.status = (
            "stopped" if job.status == "running" and isinstance(outcome, KeyboardInterrupt) else "failed"
        )
        job.error = f"the launcher could not run the job: {type(outcome).__name__}: {outcome}".strip()
        return
    if not outcome.ran:
        job.status = "not run"
        return
    job.seconds = outcome.seconds
    job.exit_status = outcome.exit_status
    if outcome.timed_out:
        job.status = "timed out"
        job.error = f"stopped after the time limit of {_limit(outcome.seconds, job)}"
    elif outcome.stopped or (stopping and outcome.exit_status != 0):
        job.status = "stopped"
    else:
        job.status = "ok" if outcome.exit_status == 0 else "failed"
        job.error = _failure(outcome)
    unwritten = []
    # The log is the worker's to write as the job runs; here only where it could not.
    for name, text in (
        ("account.json", outcome.account),
        (LOG, None if outcome.log_written else outcome.log),
    ):
        if text or (name == LOG and text is not None):
            try:
                _write(folder / name, text)
            except SweepError as error:
                unwritten.append(str(error))
    if unwritten:
        # A job whose records are not all on disk did not succeed, whatever its run did.
        job.status = "failed" if job.status == "ok" else job.status
        job.error = "; ".join(([job.error] if job.error else []) + unwritten)


def _cargo(sweep: Sweep, limit: int | None) -> ship.Cargo:
    """What the jobs carry to workers that do not see the launch folder."""
    return ship.pack(sweep.cwd, sweep.files, sweep.paths, sweep.output_dir, limit or ship.DEFAULT_LIMIT)


def _incomplete(job: JobResult, missing: list[str]) -> None:
    """A job whose folder came back incomplete did not succeed, whatever its run did."""
    job.status = "failed" if job.status == "ok" else job.status
    told = f"its folder came back incomplete ({ship.INCOMPLETE}): {missing[0]}"
    if len(missing) > 1:
        told += f" (and {len(missing) - 1} more)"
    job.error = "; ".join(([job.error] if job.error else []) + [told])


def _limit(seconds: float, job: JobResult) -> str:
    return f"{job.timeout:g} s (--timeout)" if job.timeout is not None else f"{seconds:.1f} s"


def _write_summary(result: SweepResult) -> None:
    """Writes `multirun.json`; `SweepError` names it when it cannot be written whole."""
    text = json.dumps(result.as_json(), indent=2, ensure_ascii=False) + "\n"
    _write(result.sweep.output_dir / "multirun.json", text)


class _Presses:
    """Ctrl-C while a sweep runs: the first raises `KeyboardInterrupt`, as always; those that
    follow, while the sweep stops its jobs and records them, are counted instead (each hurries
    the stop), so that however many come, every job's end is recorded."""

    def __init__(self) -> None:
        self.count = 0
        self.previous: Any = None
        self.installed = False

    def __enter__(self) -> _Presses:
        import signal
        import threading

        if threading.current_thread() is threading.main_thread():
            with contextlib.suppress(ValueError, OSError):
                self.previous = signal.signal(signal.SIGINT, self._pressed)
                self.installed = True
        return self

    def _pressed(self, number: int, frame: object) -> None:
        self.count += 1
        if self.count == 1:
            raise KeyboardInterrupt

    def __exit__(self, *exc: object) -> None:
        import signal

        if self.installed:
            signal.signal(signal.SIGINT, self.previous)


def launch(
    sweep: Sweep,
    *,
    launcher: Launcher = "local",
    jobs: int | None = None,
    address: str | None = None,
    progress: Progress | None = None,
    resources: dict[str, float] | None = None,
    ship_limit: int | None = None,
    retries: int = 0,
    carry: bool = True,
) -> SweepResult:
    """Run every job of a prepared sweep and wait for them, at most `jobs` at a time (never
    more than the sweep has), each taking `resources` of its worker; a failing job does not
    stop the others. Writes `multirun.json`
    when it starts and again when the jobs are over, every job's end recorded. A job whose
    `account.json` (or `log.txt`) cannot be written counts as failed, its error naming the
    file; a `multirun.json` that cannot be written at the end is told by the result's
    `unwritten` (`succeeded` is then false).

    With `address`, the cluster's workers need not see the launch folder: each job carries
    the sweep's files (its application files among them), at most `ship_limit` bytes of them (default
    `ship.DEFAULT_LIMIT`), runs in a fresh folder on its worker and brings its folder back
    (`morvel.launchers.ship`); not `carry`, the workers see the launch folder, where the jobs
    run as local ones do. A job whose worker is lost is run again up to `retries` times.

    Raises `SweepError` when the launcher cannot start (`MissingExtra` for an engine that is
    not installed), the files cannot be shipped or a worker's versions are not this machine's,
    or `multirun.json` cannot be written before any job runs, and
    `Interrupted` on Ctrl-C, after the running jobs are stopped (a further
    Ctrl-C kills them without their grace period).
    """
    progress = progress or Progress()
    clock = time.perf_counter
    result = SweepResult(sweep, launcher, [JobResult(job, timeout=sweep.timeout) for job in sweep.jobs])
    result.address = address
    for job in result.jobs:
        kept = sweep.kept.get(job.job.index)
        if kept is not None:  # a resumed sweep's job that ran to the end before
            seconds = kept.get("seconds")
            job.status, job.exit_status = "ok", 0
            job.seconds = float(seconds) if isinstance(seconds, (int, float)) else None
    result.started_at = datetime.datetime.now().isoformat(timespec="seconds")
    began = clock()
    cargo: ship.Cargo | None = None
    try:
        if address is not None and carry:
            cargo = _cargo(sweep, ship_limit)
            result.carried = ship.describe(cargo)
        _write_summary(result)  # a sweep that cannot keep its records does not start
    except SweepError:
        if not sweep.resumed:
            _unmake(sweep.output_dir, sweep.jobs, list(sweep.made))
        raise
    runner: Engine | None = None
    by_index = {job.job.index: job for job in result.jobs}
    waiting = [job.job for job in result.jobs if job.status == "waiting"]
    # A job's error line may quote its log, which the sweep records in multirun.json.
    mask = masker(sweep.masks)
    left = len(waiting)
    tries = dict.fromkeys(by_index, 0)

    def submit(item: Job) -> None:
        assert runner is not None
        spec = sweep.spec(item)
        if cargo is None:
            runner.submit(spec)
        else:
            runner.submit_carried(cargo.carry(spec))

    def take(events: list[Any], stopping: bool) -> None:
        nonlocal left
        now = clock()
        for kind, index, outcome in events:
            job = by_index[index]
            if kind == "started":
                if job.status == "waiting":
                    job.status, job.started = "running", now
                continue
            if job.status in ("waiting", "running"):
                if isinstance(outcome, WorkerLost) and tries[index] < retries and not stopping:
                    tries[index] += 1  # run again, on another worker if the cluster has one
                    job.status, job.started = "waiting", None
                    submit(job.job)
                    continue
                missing: list[str] = []
                if cargo is not None and outcome is not None and not isinstance(outcome, BaseException):
                    received, missing = cargo.receive(outcome, index, job.job.folder)
                    outcome = received if received is not None else ship.ShipError(missing[0])
                _record(job, outcome, stopping)
                if missing:
                    _incomplete(job, missing)
                if job.error is not None and mask is not None:
                    job.error = mask(job.error)
                left -= 1
                progress.job_finished(job)
        progress.tick(result, now)

    with _Presses() as presses:
        try:
            try:
                slots = slots_of(jobs, max(len(waiting), 1), sweep.devices)
                if waiting:
                    runner = engine(launcher, slots if address is None else None, address, resources)
                    if cargo is not None:
                        runner.carry(cargo.archive)
                    progress.begin(result, runner.slots)
                    for item in waiting:
                        submit(item)
                    while left:
                        take(runner.poll(POLL_SECONDS), False)
                else:
                    progress.begin(result, 0)
            except KeyboardInterrupt:
                presses.count = max(presses.count, 1)
            if presses.count and runner is not None:
                # Stopping: the running jobs have their grace period, unless Ctrl-C comes again.
                hurried = presses.count > 1
                with contextlib.suppress(Exception):
                    runner.stop(hurried)
                deadline = clock() + STOP_GRACE_SECONDS + STOP_MARGIN_SECONDS
                while left and clock() < deadline:
                    if presses.count > 1 and not hurried:
                        hurried = True
                        with contextlib.suppress(Exception):
                            runner.stop(True)
                        deadline = min(deadline, clock() + STOP_MARGIN_SECONDS)
                    try:
                        take(runner.poll(POLL_SECONDS), True)
                    except Exception:
                        break
        finally:
            if runner is not None:
                with contextlib.suppress(Exception):
                    runner.close()
                with contextlib.suppress(Exception):  # what the engine told as it closed
                    take(runner.poll(0), bool(presses.count))
            for job in result.jobs:
                if job.status == "running":
                    job.status = "stopped"
                elif job.status == "waiting":
                    job.status = "not run"
            result.seconds = clock() - began
            try:
                _write_summary(result)
            except SweepError as error:
                result.unwritten = str(error)
    progress.end(result)
    if presses.count:
        raise Interrupted(result)
    return result
