"""What every launcher shares: the interface of an engine (`Engine`), what a worker is given
and brings back (`JobSpec`, `Outcome`; `Carried`, `Returned` for workers that do not see the
launch folder; `WorkerLost`), running one job in a process of its own
(`execute_job`), and the errors of a sweep that cannot start, which the launchers raise too.

The sweep imports it; the command's options read only the table of `morvel.launchers`. A
process, a queue or an engine's package is imported when it is first needed.
"""

from __future__ import annotations

import contextlib
import math
import os
import signal
import sys
import threading
import time

from ..interpolation import JOB_DIR_VARIABLE, JOB_INDEX_VARIABLE, JOB_NAME_VARIABLE

TYPE_CHECKING = False
if TYPE_CHECKING:
    import subprocess
    from collections.abc import Callable, Iterator
    from dataclasses import dataclass, field, replace
    from typing import IO, Any, Literal, Protocol

    class Launcher(Protocol):
        """What an engine reads of its entry in `morvel.launchers.LAUNCHERS` (said here, so
        that the engines need not import the table that names them)."""

        name: str
        shown: str
        extra: str | None

        @property
        def takes_address(self) -> bool: ...

    Event = tuple[Literal["started", "finished"], int, "Outcome | Returned | BaseException | None"]
else:
    from .._record import dataclass, field, replace

# The job's process (`morvel._job`) reads the sweep's process id under this name.
PARENT_VARIABLE = "MORVEL_SWEEP_PARENT"
# ... and its folder, index and label under these (`morvel.interpolation.Job.from_environment`).
JOB_VARIABLES = (JOB_DIR_VARIABLE, JOB_INDEX_VARIABLE, JOB_NAME_VARIABLE)
POLL_SECONDS = 0.25  # how often a worker asks whether the sweep is being stopped
STOP_GRACE_SECONDS = 5.0  # how long a stopped job has to end before it is killed

_CHILD = "import sys; from morvel._job import main; sys.exit(main(sys.argv[1:]))"


class SweepError(Exception):
    """A sweep that cannot start: a usage error, a combination that cannot be loaded, a missing
    extra, an output folder that cannot be used. Nothing has run."""


class MissingExtra(SweepError):
    """The launcher's engine is not installed."""


@dataclass(frozen=True)
class JobSpec:
    """What a worker needs to run a job: the `morvel run` arguments, the folder to run in, the
    job's own folder (where its `log.txt` is written as it runs), its time limit and its label
    (`${job.name}`); what a warm worker imports before it forks the job (`modules`, found in
    `paths` too), the sweep it belongs to, whether it runs in an interpreter of its own instead
    (`fresh`), and the variables its environment gets beside the worker's (never shown: they
    may be secrets)."""

    index: int
    argv: tuple[str, ...]
    cwd: str
    folder: str = ""
    timeout: float | None = None
    name: str = ""
    modules: tuple[str, ...] = ()
    paths: tuple[str, ...] = ()
    sweep: str = ""
    fresh: bool = True
    environment: tuple[tuple[str, str], ...] = field(default=(), repr=False)
    devices: tuple[str, ...] = ()  # local: each job at a time gets one as its own

    def with_environment(self, more: dict[str, str]) -> JobSpec:
        """The same job, with more variables in its environment."""
        merged = dict(self.environment)
        merged.update(more)
        return replace(self, environment=tuple(merged.items()))


@dataclass(frozen=True)
class Outcome:
    """What a worker brings back from a job: the run's exit status, its time, its standard
    output (the `--json` account), the end of its log (at most `LOG_TAIL_BYTES`; all of it is
    in the job's `log.txt`, unless `log_written` is false: the worker could not reach the job's
    folder, and the sweep writes this end there), and whether the sweep stopped it or its time
    limit did."""

    index: int
    exit_status: int
    seconds: float
    account: str
    log: str
    stopped: bool = False
    ran: bool = True
    timed_out: bool = False
    log_written: bool = True


@dataclass(frozen=True)
class Carried:
    """What a worker is handed for one job besides the archive: the job's spec, with its
    `morvel run` arguments, folder and working folder relative to its fresh folder on the
    worker; the limit of what comes back; the versions expected."""

    spec: JobSpec
    limit: int
    versions: tuple[tuple[str, str], ...]

    @property
    def index(self) -> int:
        return self.spec.index


@dataclass(frozen=True)
class Returned:
    """What a worker brings back from a carried job: its outcome, the worker's address, the
    job's folder packed, and what the worker left out of it."""

    outcome: Outcome
    worker: str
    folder: bytes
    left_out: tuple[str, ...] = ()


class WorkerLost(Exception):
    """The worker running a job went away before the job ended (`worker`: its address)."""

    def __init__(self, worker: str, how: str = "died") -> None:
        super().__init__(f"the worker {worker} running it {how}")
        self.worker = worker
        self.how = how

    def __reduce__(self) -> tuple[type[WorkerLost], tuple[str, str]]:
        return (WorkerLost, (self.worker, self.how))


LOG = "log.txt"
LOG_TAIL_BYTES = 64 * 1024  # what a worker brings back of a job's log, for its failure's line


def execute_job(
    spec: JobSpec,
    started: Callable[[], None] | None = None,
    stopping: Callable[[], bool] | None = None,
    hurry: Callable[[], bool] | None = None,
) -> Outcome:
    """Run one job as `morvel run` in a new process, in a session (so a process group) of its
    own, and wait for it: forked from a warm worker of this process that has imported the
    job's modules already (`morvel.launchers.warm`), or with `spec.fresh` a new interpreter;
    `started` is called once the process is started, `stopping` is asked every
    `POLL_SECONDS` whether to stop it. A job that is stopped, or that runs past its time
    limit, is sent SIGTERM with its whole group, and SIGKILL after `STOP_GRACE_SECONDS` (at
    once when `hurry` says so); whatever the job's process leaves running in its group when it
    ends is killed with it. `KeyboardInterrupt` in the waiting thread stops the job likewise.
    What the job writes goes straight to its `log.txt`, its account to a file of its own:
    nothing the job writes is held here but the end of the log."""
    import subprocess
    import tempfile

    from . import warm
    from .warm import WarmJob

    if stopping is not None and stopping():  # taken by a worker after the sweep was stopped
        return Outcome(spec.index, -1, 0.0, "", "", stopped=True, ran=False)
    environment = dict(os.environ)
    environment.update(spec.environment)
    environment[PARENT_VARIABLE] = str(os.getpid())
    # What `${job.dir}`, `${job.index}` and `${job.name}` are in the job, and its code reads.
    environment.update(zip(JOB_VARIABLES, (spec.folder, str(spec.index), spec.name), strict=True))
    cwd = spec.cwd if os.path.isdir(spec.cwd) else None
    log_written = True
    try:
        log: IO[bytes] = open(os.path.join(spec.folder, LOG), "w+b")  # noqa: SIM115
    except OSError:  # a worker that does not see the sweep's folder: the sweep writes the end
        log, log_written = tempfile.TemporaryFile(), False  # noqa: SIM115
    with log, tempfile.TemporaryFile() as account:
        began = time.perf_counter()
        group: _Group | WarmJob
        if spec.fresh or not warm.available():
            process = subprocess.Popen(
                [sys.executable, "-c", _CHILD, *spec.argv],
                stdin=subprocess.DEVNULL,
                stdout=account,
                stderr=log,
                cwd=cwd,
                env=environment,
                start_new_session=True,  # the terminal's Ctrl-C reaches the sweep, which stops the jobs
            )
            group = _Group(process)
        else:
            group = WarmJob(
                spec.argv,
                spec.cwd,
                environment,
                dict(spec.environment),
                spec.modules,
                spec.paths,
                spec.sweep,
                account.fileno(),
                log.fileno(),
                STOP_GRACE_SECONDS,
                POLL_SECONDS,
            )
        stopped = timed_out = False
        try:
            try:
                if started is not None:
                    started()
                limit = math.inf if spec.timeout is None else began + spec.timeout
                while not group.exited(min(POLL_SECONDS, max(limit - time.perf_counter(), 0.0))):
                    if stopping is not None and stopping():
                        stopped = True
                    elif time.perf_counter() >= limit:
                        timed_out = True
                    else:
                        continue
                    group.end(hurry)
                    break
            except KeyboardInterrupt:  # a task that its engine cancels (Ray's way): a stop
                stopped = True
                group.end(hurry)
        except BaseException:
            group.kill()
            raise
        finally:
            group.close()
        seconds = time.perf_counter() - began
        if isinstance(group, WarmJob) and group.failure is not None:
            log.seek(0, os.SEEK_END)
            log.write(
                f"morvel: {group.failure} (--fresh runs each job in an interpreter of its own)\n".encode()
            )
        account.seek(0)
        text = account.read().decode("utf-8", "replace")
        size = log.seek(0, os.SEEK_END)
        log.seek(max(size - LOG_TAIL_BYTES, 0))
        tail = log.read().decode("utf-8", "replace")
    return Outcome(
        spec.index,
        group.returncode if group.returncode is not None else 1,
        seconds,
        text,
        tail,
        stopped,
        timed_out=timed_out,
        log_written=log_written,
    )


class _Group:
    """A job's process and the process group it leads. The process is waited for without
    being reaped (a pidfd, where the system has them), so that its id, which is the group's,
    cannot be taken by another process before what is left of the group is killed."""

    def __init__(self, process: subprocess.Popen[bytes]) -> None:
        self.process = process
        self.pidfd: int | None = None
        with contextlib.suppress(AttributeError, OSError):
            self.pidfd = os.pidfd_open(process.pid)

    @property
    def returncode(self) -> int | None:
        return self.process.returncode

    def exited(self, timeout: float) -> bool:
        """Whether the process has ended, waiting up to `timeout` seconds for it."""
        import select
        import subprocess

        if self.pidfd is None:
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                return False
            return True
        return bool(select.select([self.pidfd], [], [], timeout)[0])

    def signal(self, number: int) -> None:
        with contextlib.suppress(OSError):
            os.killpg(self.process.pid, number)

    def end(self, hurry: Callable[[], bool] | None) -> None:
        """SIGTERM to the group; SIGKILL once the process has had `STOP_GRACE_SECONDS` to end,
        or as soon as `hurry` says so."""
        self.signal(signal.SIGTERM)
        grace = time.perf_counter() + STOP_GRACE_SECONDS
        while not self.exited(min(POLL_SECONDS, max(grace - time.perf_counter(), 0.0))):
            if time.perf_counter() >= grace or (hurry is not None and hurry()):
                break

    def kill(self) -> None:
        self.signal(signal.SIGKILL)

    def close(self) -> None:
        """Kills what is left of the group, then reaps the process."""
        self.kill()
        self.process.wait()
        if self.pidfd is not None:
            os.close(self.pidfd)
            self.pidfd = None


@contextlib.contextmanager
def sigint_blocked() -> Iterator[None]:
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
def sigint_ignored() -> Iterator[None]:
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


def installed(module: str) -> bool:
    """Whether the module can be imported, told without importing it."""
    import importlib.util

    try:
        return importlib.util.find_spec(module) is not None
    except (ImportError, ValueError, AttributeError):
        return False


def missing(launcher: Launcher) -> MissingExtra:
    return MissingExtra(
        f"--launcher {launcher.name} needs {launcher.shown}, which is not installed: "
        f"install the extra with `pip install 'morvel[{launcher.name}]'`"
    )


def import_extra(launcher: Launcher) -> Any:
    """The package a launcher needs, imported; `MissingExtra` when it cannot be."""
    import importlib

    assert launcher.extra is not None
    try:
        return importlib.import_module(launcher.extra)
    except ImportError:
        raise missing(launcher) from None


def default_jobs() -> int:
    """The number of cores this process may use."""
    try:
        return max(len(os.sched_getaffinity(0)), 1)
    except AttributeError:
        return os.cpu_count() or 1


class Engine:
    """Runs jobs somewhere and tells when each starts and ends: the interface of a launcher's
    engine (`morvel.launchers.LAUNCHERS` lists them). `check` refuses the options that make no
    sense for the launcher before one is made."""

    slots: int = 1

    def __init__(
        self,
        launcher: Launcher,
        slots: int,
        address: str | None = None,
        resources: dict[str, float] | None = None,
    ) -> None:
        self.launcher = launcher
        self.slots = slots
        self.resources = dict(resources or {})  # what each job takes of a worker ("CPU", "GPU")

    @classmethod
    def check(cls, launcher: Launcher, jobs: int | None, address: str | None) -> None:
        """Raises `SweepError` for options the launcher does not take, `MissingExtra` when
        the package it needs is not installed."""
        if address is not None and jobs is not None and launcher.takes_address:
            raise SweepError(
                f"--jobs sets the size of a local cluster; the {launcher.name} cluster at --address "
                "has its own workers"
            )
        if launcher.extra is not None and not installed(launcher.extra):
            raise missing(launcher)

    def carry(self, archive: bytes) -> None:
        """Ships the archive of the sweep's files (`morvel.launchers.ship`) to workers that do
        not see them, once their versions are found to be this machine's (`SweepError`
        otherwise); the jobs are then given to `submit_carried`."""
        raise SweepError(f"--launcher {self.launcher.name} runs its jobs where the launch folder is")

    def submit(self, spec: JobSpec) -> None:
        raise NotImplementedError

    def submit_carried(self, carried: Carried) -> None:
        """Runs a job on a worker that does not see the launch folder, once `carry` has
        shipped the files; it brings back `Returned`."""
        raise NotImplementedError

    def poll(self, timeout: float) -> list[Event]:
        raise NotImplementedError

    def stop(self, hurry: bool = False) -> None:
        """Stop the running jobs and drop the waiting ones; each still reports its end. With
        `hurry`, the running jobs are killed without their grace period."""
        raise NotImplementedError

    def close(self) -> None:
        pass


class Queued(Engine):
    """An engine whose workers report through a queue of this process."""

    def __init__(
        self,
        launcher: Launcher,
        slots: int,
        address: str | None = None,
        resources: dict[str, float] | None = None,
    ) -> None:
        import queue

        super().__init__(launcher, slots, address, resources)
        self.empty = queue.Empty
        self.events: queue.Queue[Event] = queue.Queue()
        self.found: list[Event] = []  # kept here, so that a Ctrl-C while polling loses none

    def poll(self, timeout: float) -> list[Event]:
        try:
            self.found.append(self.events.get(timeout=timeout))
            while True:
                self.found.append(self.events.get_nowait())
        except self.empty:
            pass
        found, self.found = self.found, []
        return found
