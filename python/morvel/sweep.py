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
error and output: the components' log lines and prints); `DIR/multirun.json` lists the jobs
with their overrides, status, time and folder.
"""

from __future__ import annotations

import contextlib
import datetime
import importlib
import importlib.util
import itertools
import json
import math
import os
import queue
import signal
import subprocess
import sys
import threading
import time
import uuid
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from types import ModuleType
from typing import IO, Any, Literal

from . import _job
from .app import Application, ApplicationError
from .checker import Problem, check
from .files import load_files
from .overrides import OverrideError

Launcher = Literal["local", "dask", "ray"]
LAUNCHERS: tuple[Launcher, ...] = ("local", "dask", "ray")
Status = Literal["waiting", "running", "ok", "failed", "stopped", "not run"]

EXTRAS = {"dask": ("distributed", "Dask distributed"), "ray": ("ray", "Ray")}
PARENT_VARIABLE = _job.PARENT_VARIABLE
POLL_SECONDS = 0.25  # how often a worker asks whether the sweep is being stopped
STOP_GRACE_SECONDS = 5.0  # how long a stopped job has to end before it is killed

_CHILD = "import sys; from morvel._job import main; sys.exit(main(sys.argv[1:]))"


class SweepError(Exception):
    """A sweep that cannot start: a usage error, a combination that cannot be loaded, a missing
    extra, an output folder that cannot be used. Nothing has run."""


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


class MissingExtra(SweepError):
    """The launcher's engine is not installed."""


class Interrupted(Exception):
    """The sweep was stopped (Ctrl-C) after its running jobs were stopped; `result` says what
    each job did."""

    def __init__(self, result: SweepResult) -> None:
        super().__init__("the sweep was interrupted")
        self.result = result


# The grammar of a swept value.


def split_values(text: str) -> list[str]:
    """The values of a `--set` value: split at each comma that stands outside brackets (`[]`,
    `{}`) and quotes (`'...'`, `"..."`, with backslash escapes in double quotes). `a,b` is two
    values, `[1,2],[3]` two lists, `'a,b'` and `"a,b"` one text each. A value without such a
    comma is a list of one. An empty value in a list of several is refused."""
    values: list[str] = []
    depth = 0
    quote = ""
    start = 0
    escaped = False
    for place, char in enumerate(text):
        if quote:
            if escaped:
                escaped = False
            elif char == "\\" and quote == '"':
                escaped = True
            elif char == quote:
                quote = ""
        elif char in "'\"":
            quote = char
        elif char in "[{":
            depth += 1
        elif char in "]}":
            depth = max(depth - 1, 0)
        elif char == "," and depth == 0:
            values.append(text[start:place])
            start = place + 1
    values.append(text[start:])
    if len(values) > 1 and any(value.strip() == "" for value in values):
        raise SweepError(f"{text!r}: an empty value in a list of values (quote an empty text: '')")
    return values


def expand(item: str) -> list[str]:
    """The overrides that one `--set` item stands for in a sweep: `report.top=5,10` stands for
    `report.top=5` and `report.top=10`; an item without a list of values stands for itself."""
    head, equals, value = item.partition("=")
    if not equals:
        return [item]
    return [f"{head}={part}" for part in split_values(value)]


def combinations(items: Sequence[str]) -> list[tuple[str, ...]]:
    """Every combination of the items' values, the first item varying slowest."""
    return [tuple(combo) for combo in itertools.product(*(expand(item) for item in items))]


# The jobs.


@dataclass(frozen=True)
class Job:
    """One job of a sweep: its place (from 0), every override it runs with (in the order
    given) and the ones that vary across the sweep, and its folder."""

    index: int
    overrides: tuple[str, ...]
    swept: tuple[str, ...]
    folder: Path

    def describe(self) -> str:
        return " ".join(self.swept) if self.swept else "no overrides"


@dataclass(frozen=True)
class JobSpec:
    """What a worker needs to run a job: the `morvel run` arguments and the folder to run in."""

    index: int
    argv: tuple[str, ...]
    cwd: str


@dataclass(frozen=True)
class Outcome:
    """What a worker brings back from a job: the run's exit status, its time, its standard
    output (the `--json` account) and its log, and whether the sweep stopped it."""

    index: int
    exit_status: int
    seconds: float
    account: str
    log: str
    stopped: bool = False
    ran: bool = True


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
        return JobSpec(job.index, tuple(argv), str(self.cwd.resolve()))


@dataclass
class JobResult:
    job: Job
    status: Status = "waiting"
    seconds: float | None = None
    exit_status: int | None = None
    error: str | None = None
    started: float | None = None  # the parent's clock when the job was seen to start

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

    @property
    def failed(self) -> list[JobResult]:
        return [job for job in self.jobs if job.status != "ok"]

    def counts(self) -> dict[str, int]:
        found = dict.fromkeys(("ok", "failed", "running", "waiting", "stopped", "not run"), 0)
        for job in self.jobs:
            found[job.status] += 1
        return found

    def as_json(self) -> dict[str, object]:
        return {
            "files": [str(f) for f in self.sweep.files],
            "launcher": self.launcher,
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
    moment = now or datetime.datetime.now()
    folder = (base or Path.cwd()) / "multirun" / moment.strftime("%Y-%m-%d") / moment.strftime("%H-%M-%S")
    candidate, count = folder, 0
    while candidate.exists():
        count += 1
        candidate = folder.with_name(f"{folder.name}-{count}")
    return candidate


def _make_output_dir(folder: Path) -> None:
    try:
        if folder.exists():
            if not folder.is_dir():
                raise SweepError(f"--output-dir {folder}: is a file, not a folder")
            if any(folder.iterdir()):
                raise SweepError(
                    f"--output-dir {folder}: the folder holds files already (choose a new or empty one)"
                )
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise SweepError(f"--output-dir {folder}: cannot be made: {error.strerror}") from None


def prepare(
    files: Sequence[str | Path],
    overrides: Sequence[str],
    *,
    paths: Sequence[str | Path] = (),
    output_dir: str | Path | None = None,
    check_first: bool = True,
    run_options: Sequence[str] = (),
    adjust: Callable[[Application], None] | None = None,
) -> Sweep:
    """Expand the overrides into jobs, load every combination (then `adjust` it, as the
    `run_options` given to each job's `morvel run` change what it runs) and, unless
    `check_first` is false, check it as a run would; then make the output folder and each
    job's folder with its `application.json`.

    Raises `SweepError` for a combination that cannot be loaded (a file or an override that
    does not apply: the message names the combination) or an unusable output folder, and
    `SweepRefused` for a combination in which the check finds errors on the run's way.
    """
    sources = tuple(Path(f) for f in files)
    if any(str(source) == "-" for source in sources):
        raise SweepError("a sweep reads its application from files, which every job reads again: not from -")
    folders = tuple(Path(p) for p in paths)
    items = list(overrides)
    swept_places = [place for place, item in enumerate(items) if len(expand(item)) > 1]
    root = Path(output_dir) if output_dir is not None else default_output_dir()
    jobs: list[Job] = []
    texts: list[str | None] = []
    for index, combo in enumerate(combinations(items)):
        job = Job(index, combo, tuple(combo[p] for p in swept_places), root / str(index))
        try:
            app = load_files(sources, overrides=combo, paths=folders)
            if adjust is not None:
                adjust(app)
        except (ApplicationError, OverrideError, ValueError) as error:
            raise SweepError(f"job {index} ({job.describe()}): {error}") from None
        if check_first:
            with app.importable():
                report = check(app, imports=True)
            blocking = report.blocking()
            if blocking:
                raise SweepRefused(job, app, blocking + report.warnings)
        jobs.append(job)
        texts.append(application_text(app))
    _make_output_dir(root)
    for job, text in zip(jobs, texts, strict=True):
        job.folder.mkdir(exist_ok=True)
        if text is not None:
            _write(job.folder / "application.json", text)
    return Sweep(sources, folders, jobs, root, check_first, tuple(run_options))


def _write(path: Path, text: str) -> None:
    path.write_text(text, encoding="utf-8", errors="backslashreplace")


# Running one job: on a worker, in a process of its own.


def execute_job(
    spec: JobSpec,
    started: Callable[[], None] | None = None,
    stopping: Callable[[], bool] | None = None,
) -> Outcome:
    """Run one job as `morvel run` in a new process and wait for it; `started` is called once
    the process is started, `stopping` is asked every `POLL_SECONDS` whether to stop it (it is
    then terminated, and killed after `STOP_GRACE_SECONDS`)."""
    if stopping is not None and stopping():  # taken by a worker after the sweep was stopped
        return Outcome(spec.index, -1, 0.0, "", "", stopped=True, ran=False)
    environment = dict(os.environ)
    environment[PARENT_VARIABLE] = str(os.getpid())
    cwd = spec.cwd if os.path.isdir(spec.cwd) else None
    began = time.perf_counter()
    process = subprocess.Popen(
        [sys.executable, "-c", _CHILD, *spec.argv],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        cwd=cwd,
        env=environment,
        start_new_session=True,  # the terminal's Ctrl-C reaches the sweep, which stops the jobs
    )
    if started is not None:
        started()
    stopped = False
    try:
        while True:
            try:
                out, err = process.communicate(timeout=POLL_SECONDS)
                break
            except subprocess.TimeoutExpired:
                if stopping is not None and stopping():
                    stopped = True
                    process.terminate()
                    try:
                        out, err = process.communicate(timeout=STOP_GRACE_SECONDS)
                    except subprocess.TimeoutExpired:
                        process.kill()
                        out, err = process.communicate()
                    break
    except BaseException:
        process.kill()
        process.wait()
        raise
    return Outcome(
        spec.index,
        process.returncode,
        time.perf_counter() - began,
        out.decode("utf-8", "replace"),
        err.decode("utf-8", "replace"),
        stopped,
    )


# Where jobs run.

Event = tuple[Literal["started", "finished"], int, "Outcome | BaseException | None"]


def _missing(launcher: str) -> MissingExtra:
    _, name = EXTRAS[launcher]
    return MissingExtra(
        f"--launcher {launcher} needs {name}, which is not installed: "
        f"install the extra with `pip install 'morvel[{launcher}]'`"
    )


def _import_engine(launcher: Launcher) -> ModuleType:
    try:
        return importlib.import_module(EXTRAS[launcher][0])
    except ImportError:
        raise _missing(launcher) from None


@contextlib.contextmanager
def _sigint_blocked() -> Iterator[None]:
    """Blocks Ctrl-C's signal while an engine starts its processes: they inherit the blocked
    signal, so that Ctrl-C at the terminal reaches this process alone, which stops the jobs
    itself. A Ctrl-C meanwhile is delivered when the block ends."""
    if threading.current_thread() is not threading.main_thread() or not hasattr(signal, "pthread_sigmask"):
        yield
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


@contextlib.contextmanager
def _sigint_ignored() -> Iterator[None]:
    """Ignores Ctrl-C's signal while an engine starts processes from threads of its own (which
    a blocked signal does not reach): they inherit the ignored signal. A Ctrl-C meanwhile is
    lost; one after the engine has started stops the sweep."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


class Engine:
    """Runs jobs somewhere and tells when each starts and ends."""

    slots: int = 1

    def submit(self, spec: JobSpec) -> None:
        raise NotImplementedError

    def poll(self, timeout: float) -> list[Event]:
        raise NotImplementedError

    def stop(self) -> None:
        """Stop the running jobs and drop the waiting ones; each still reports its end."""
        raise NotImplementedError

    def close(self) -> None:
        pass


class _Queued(Engine):
    """An engine whose workers report through a queue of this process."""

    def __init__(self) -> None:
        self.events: queue.Queue[Event] = queue.Queue()
        self.found: list[Event] = []  # kept here, so that a Ctrl-C while polling loses none

    def poll(self, timeout: float) -> list[Event]:
        try:
            self.found.append(self.events.get(timeout=timeout))
            while True:
                self.found.append(self.events.get_nowait())
        except queue.Empty:
            pass
        found, self.found = self.found, []
        return found


class LocalEngine(_Queued):
    """Jobs in processes of this machine, at most `slots` at a time."""

    def __init__(self, slots: int) -> None:
        super().__init__()
        self.slots = slots
        self.pool = ThreadPoolExecutor(max_workers=slots, thread_name_prefix="morvel-job")
        self.stopping = threading.Event()

    def submit(self, spec: JobSpec) -> None:
        def started() -> None:
            self.events.put(("started", spec.index, None))

        future = self.pool.submit(execute_job, spec, started, self.stopping.is_set)
        future.add_done_callback(lambda done: self.events.put(("finished", spec.index, _settled(done))))

    def stop(self) -> None:
        self.pool.shutdown(wait=False, cancel_futures=True)
        self.stopping.set()

    def close(self) -> None:
        self.stopping.set()
        self.pool.shutdown(wait=True, cancel_futures=True)


def _settled(future: Future[Outcome]) -> Outcome | BaseException | None:
    if future.cancelled():
        return None
    error = future.exception()
    return error if error is not None else future.result()


def _dask_job(spec: JobSpec, topic: str) -> Outcome:
    """A job on a Dask worker: tells the sweep when it starts, stops when the sweep is stopped."""
    distributed: Any = importlib.import_module("distributed")
    worker = distributed.get_worker()
    stop = distributed.Event(f"{topic}-stop")
    return execute_job(spec, lambda: worker.log_event(topic, spec.index), stop.is_set)


class DaskEngine(_Queued):
    """Jobs as tasks on Dask distributed: at `address`, or on a local cluster of `slots`
    single-threaded worker processes that this engine starts and stops."""

    def __init__(self, slots: int, address: str | None) -> None:
        super().__init__()
        distributed: Any = _import_engine("dask")
        self.cluster: Any = None
        self.client: Any = None
        try:
            with _sigint_ignored():
                if address is None:
                    self.cluster = distributed.LocalCluster(
                        n_workers=slots,
                        threads_per_worker=1,
                        processes=True,
                        dashboard_address=None,
                        scheduler_kwargs={"dashboard": False},
                        silence_logs=40,  # logging.ERROR
                    )
                    self.client = distributed.Client(self.cluster)
                else:
                    self.client = distributed.Client(address, timeout=30)
            self.slots = slots if address is None else max(sum(self.client.nthreads().values()), 1)
            self.topic = f"morvel-sweep-{uuid.uuid4().hex}"
            self.stop_event: Any = distributed.Event(f"{self.topic}-stop", client=self.client)
            self.client.subscribe_topic(self.topic, self._started)
        except BaseException as error:
            self._close_quietly()
            if isinstance(error, (OSError, TimeoutError, ValueError)):
                where = f"at {address}" if address else "on this machine"
                raise SweepError(f"--launcher dask: cannot reach a Dask cluster {where}: {error}") from None
            raise
        self.futures: list[Any] = []

    def _close_quietly(self) -> None:
        for part in (self.client, self.cluster):
            if part is not None:
                with contextlib.suppress(Exception):
                    part.close()

    def _started(self, event: Any) -> None:
        _, index = event
        self.events.put(("started", int(index), None))

    def submit(self, spec: JobSpec) -> None:
        future = self.client.submit(
            _dask_job,
            spec,
            self.topic,
            key=f"morvel-job-{spec.index}-{self.topic}",
            pure=False,
            priority=-spec.index,  # in the sweep's order
        )

        def finished(done: Any) -> None:
            if done.cancelled():
                self.events.put(("finished", spec.index, None))
                return
            try:
                self.events.put(("finished", spec.index, done.result()))
            except BaseException as error:
                self.events.put(("finished", spec.index, error))

        future.add_done_callback(finished)
        self.futures.append(future)

    def stop(self) -> None:
        # The waiting jobs go first, so that no worker takes one when a running job ends.
        with contextlib.suppress(Exception):
            self.client.cancel([f for f in reversed(self.futures) if f.status == "pending"])
        self.stop_event.set()

    def close(self) -> None:
        with contextlib.suppress(Exception):
            self.client.unsubscribe_topic(self.topic)
        with contextlib.suppress(Exception):
            self.stop_event.set()
        self._close_quietly()


def _ray_job(spec: JobSpec, started: Any, stop: Any) -> Outcome:
    """A job as a Ray task: tells the sweep when it starts through a Ray queue, and stops when
    the sweep puts anything in another."""
    return execute_job(spec, lambda: started.put(spec.index), lambda: not stop.empty())


class RayEngine(Engine):
    """Jobs as Ray tasks of one CPU each: at `address`, or on a local Ray instance of `slots`
    CPUs that this engine starts and shuts down."""

    def __init__(self, slots: int, address: str | None) -> None:
        self.ray: Any = _import_engine("ray")
        ray = self.ray
        options: dict[str, Any] = {"logging_level": 40, "log_to_driver": False}  # logging.ERROR
        try:
            with _sigint_blocked():
                if address is None:
                    ray.init(address="local", num_cpus=slots, include_dashboard=False, **options)
                else:
                    ray.init(address=address, **options)
                self.slots = slots if address is None else max(int(ray.cluster_resources().get("CPU", 1)), 1)
                queue_module: Any = importlib.import_module("ray.util.queue")
                self.started = queue_module.Queue()
                self.stopping = queue_module.Queue()
        except BaseException as error:
            with contextlib.suppress(Exception):
                ray.shutdown()
            if isinstance(error, (ConnectionError, RuntimeError, ValueError)):
                where = f"at {address}" if address else "on this machine"
                raise SweepError(f"--launcher ray: cannot reach a Ray cluster {where}: {error}") from None
            raise
        self.task = ray.remote(num_cpus=1, max_retries=0)(_ray_job)
        self.pending: dict[Any, int] = {}
        self.found: list[Event] = []

    def submit(self, spec: JobSpec) -> None:
        self.pending[self.task.remote(spec, self.started, self.stopping)] = spec.index

    def poll(self, timeout: float) -> list[Event]:
        ray = self.ray
        found = self.found  # kept on the engine, so that a Ctrl-C while polling loses none
        with contextlib.suppress(Exception):
            count = self.started.qsize()
            if count:
                found += [("started", int(i), None) for i in self.started.get_nowait_batch(count)]
        if self.pending:
            ready, _ = ray.wait(list(self.pending), num_returns=len(self.pending), timeout=timeout)
            for ref in ready:
                try:
                    found.append(("finished", self.pending[ref], ray.get(ref)))
                except ray.exceptions.TaskCancelledError:
                    found.append(("finished", self.pending[ref], None))
                except Exception as error:
                    found.append(("finished", self.pending[ref], error))
                del self.pending[ref]
        self.found = []
        return found

    def stop(self) -> None:
        # Running jobs stop themselves; one that a worker takes from now on does not start.
        with contextlib.suppress(Exception):
            self.stopping.put(True)
        for ref in reversed(list(self.pending)):
            with contextlib.suppress(Exception):
                self.ray.cancel(ref)

    def close(self) -> None:
        self.ray.shutdown()


def default_jobs() -> int:
    """The number of cores this process may use."""
    try:
        return max(len(os.sched_getaffinity(0)), 1)
    except AttributeError:
        return os.cpu_count() or 1


def check_launcher(launcher: str, jobs: int | None = None, address: str | None = None) -> Launcher:
    """The launcher named, once its options make sense and its engine is installed (without
    importing it); raises `SweepError` or `MissingExtra` otherwise."""
    if launcher not in LAUNCHERS:
        raise SweepError(f"--launcher {launcher!r}: choose one of {', '.join(LAUNCHERS)}")
    if jobs is not None and jobs < 1:
        raise SweepError(f"--jobs {jobs}: at least one job must run at a time")
    if launcher == "local" and address is not None:
        raise SweepError("--address names a Dask or Ray cluster: use it with --launcher dask or ray")
    if launcher != "local" and address is not None and jobs is not None:
        raise SweepError(
            f"--jobs sets the size of a local cluster; the {launcher} cluster at --address "
            "has its own workers"
        )
    if launcher != "local":
        try:
            found = importlib.util.find_spec(EXTRAS[launcher][0]) is not None
        except (ImportError, ValueError, AttributeError):
            found = False
        if not found:
            raise _missing(launcher)
    return launcher


def engine(launcher: Launcher, jobs: int | None = None, address: str | None = None) -> Engine:
    """The engine of a launcher: `jobs` local processes, or Dask or Ray (at `address`, or on a
    local cluster of `jobs` workers)."""
    check_launcher(launcher, jobs, address)
    slots = jobs if jobs is not None else default_jobs()
    if launcher == "local":
        return LocalEngine(slots)
    if launcher == "dask":
        return DaskEngine(slots, address)
    if launcher == "ray":
        return RayEngine(slots, address)
    raise SweepError(f"--launcher {launcher!r}: choose one of {', '.join(LAUNCHERS)}")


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
    if outcome.stopped or (stopping and outcome.exit_status != 0):
        job.status = "stopped"
    else:
        job.status = "ok" if outcome.exit_status == 0 else "failed"
        job.error = _failure(outcome)
    with contextlib.suppress(OSError):
        if outcome.account:
            _write(folder / "account.json", outcome.account)
        _write(folder / "log.txt", outcome.log)


def _write_summary(result: SweepResult) -> None:
    text = json.dumps(result.as_json(), indent=2, ensure_ascii=False) + "\n"
    with contextlib.suppress(OSError):
        _write(result.sweep.output_dir / "multirun.json", text)


def launch(
    sweep: Sweep,
    *,
    launcher: Launcher = "local",
    jobs: int | None = None,
    address: str | None = None,
    progress: Progress | None = None,
) -> SweepResult:
    """Run every job of a prepared sweep and wait for them; a failing job does not stop the
    others. Writes `multirun.json` when it starts and again when the jobs are over.

    Raises `SweepError` when the launcher cannot start (`MissingExtra` for an engine that is
    not installed), and `Interrupted` on Ctrl-C, after the running jobs are stopped.
    """
    progress = progress or Progress()
    clock = time.perf_counter
    result = SweepResult(sweep, launcher, [JobResult(job) for job in sweep.jobs])
    result.started_at = datetime.datetime.now().isoformat(timespec="seconds")
    began = clock()
    _write_summary(result)
    runner: Engine | None = None
    interrupted = False
    try:
        runner = engine(launcher, jobs, address)
        by_index = {job.job.index: job for job in result.jobs}
        progress.begin(result, runner.slots)
        for item in sweep.jobs:
            runner.submit(sweep.spec(item))
        left = len(result.jobs)
        deadline = math.inf
        while left:
            try:
                events = runner.poll(POLL_SECONDS)
            except KeyboardInterrupt:
                if interrupted:
                    break
                interrupted = True
                runner.stop()
                deadline = clock() + STOP_GRACE_SECONDS + 5
                continue
            now = clock()
            for kind, index, outcome in events:
                job = by_index[index]
                if kind == "started":
                    if job.status == "waiting":
                        job.status, job.started = "running", now
                    continue
                if job.status in ("waiting", "running"):
                    _record(job, outcome, interrupted)
                    left -= 1
                    progress.job_finished(job)
            progress.tick(result, now)
            if now > deadline:
                break
    except KeyboardInterrupt:
        interrupted = True
        if runner is not None:
            with contextlib.suppress(Exception):
                runner.stop()
    finally:
        if runner is not None:
            with contextlib.suppress(Exception):
                runner.close()
        for job in result.jobs:
            if job.status == "running":
                job.status = "stopped"
            elif job.status == "waiting":
                job.status = "not run"
        result.seconds = clock() - began
        _write_summary(result)
    progress.end(result)
    if interrupted:
        raise Interrupted(result)
    return result


# What a sweep shows on the command line.


def _seconds(seconds: float) -> str:
    return f"{seconds:.2f} s" if seconds < 60 else f"{int(seconds // 60)} min {seconds % 60:04.1f} s"


class LineProgress(Progress):
    """One plain line per finished job, for a stream that is no terminal."""

    def __init__(self, stream: IO[str]) -> None:
        self.stream = stream
        self.total = 0
        self.finished = 0

    def say(self, line: str) -> None:
        print(line, file=self.stream, flush=True)

    def begin(self, result: SweepResult, slots: int) -> None:
        self.total = len(result.jobs)
        self.say(
            f"morvel: {self.total} job{'s' * (self.total != 1)}, {slots} at a time ({result.launcher}); "
            f"results in {result.sweep.output_dir}"
        )

    def job_finished(self, job: JobResult) -> None:
        took = f" in {_seconds(job.seconds)}" if job.seconds is not None else ""
        shown = {"ok": "done", "failed": "failed"}.get(job.status, job.status)
        self.finished += 1
        line = f"[{self.finished}/{self.total}] job {job.job.index} {shown}{took}  {job.job.describe()}"
        if job.status == "failed" and job.error:
            line += f": {job.error}"
        self.say(line)

    def end(self, result: SweepResult) -> None:
        self.say("morvel: " + summary(result))


class TableProgress(LineProgress):
    """A live table at the bottom of a terminal: jobs done, failed, running and waiting, with
    the elapsed time of the slowest running job; failed jobs are printed above it."""

    HEADER = f"{'done':>6} {'failed':>7} {'running':>8} {'waiting':>8}   slowest running"

    def __init__(self, stream: IO[str]) -> None:
        super().__init__(stream)
        self.shown = False

    def begin(self, result: SweepResult, slots: int) -> None:
        super().begin(result, slots)
        self.stream.write(self.HEADER + "\n")
        self.tick(result, time.perf_counter())

    def job_finished(self, job: JobResult) -> None:
        if job.status == "failed":
            self.stream.write("\r\x1b[K")
            super().job_finished(job)
            self.shown = False
        else:
            self.finished += 1

    def tick(self, result: SweepResult, now: float) -> None:
        counts = result.counts()
        running = [now - job.started for job in result.jobs if job.status == "running" and job.started]
        slowest = _seconds(max(running)) if running else "-"
        row = f"{counts['ok']:>6} {counts['failed']:>7} {counts['running']:>8} {counts['waiting']:>8}"
        row += f"   {slowest}"
        self.stream.write("\r\x1b[K" + row)
        self.stream.flush()
        self.shown = True

    def end(self, result: SweepResult) -> None:
        self.tick(result, time.perf_counter())
        self.stream.write("\n")
        self.shown = False
        self.say("morvel: " + summary(result))


def summary(result: SweepResult) -> str:
    counts = result.counts()
    total = len(result.jobs)
    parts = [f"{counts['ok']} done", f"{counts['failed']} failed"]
    parts += [f"{counts[k]} {k}" for k in ("stopped", "not run") if counts[k]]
    return (
        f"{total} job{'s' * (total != 1)} in {_seconds(result.seconds)}: {', '.join(parts)}; "
        f"results in {result.sweep.output_dir}"
    )
