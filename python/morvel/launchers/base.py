"""What every launcher shares: the interface of an engine (`Engine`), what a worker is given
and brings back (`JobSpec`, `Outcome`), running one job in a process of its own
(`execute_job`), and the errors of a sweep that cannot start, which the launchers raise too.

The sweep imports it; the command's options read only the table of `morvel.launchers`. A
process, a queue or an engine's package is imported when it is first needed.
"""

from __future__ import annotations

import contextlib
import os
import signal
import sys
import threading
import time

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterator
    from dataclasses import dataclass
    from typing import Any, Literal, Protocol

    class Launcher(Protocol):
        """What an engine reads of its entry in `morvel.launchers.LAUNCHERS` (said here, so
        that the engines need not import the table that names them)."""

        name: str
        shown: str
        extra: str | None

        @property
        def takes_address(self) -> bool: ...

    Event = tuple[Literal["started", "finished"], int, "Outcome | BaseException | None"]
else:
    from .._record import dataclass

# The job's process (`morvel._job`) reads the sweep's process id under this name.
PARENT_VARIABLE = "MORVEL_SWEEP_PARENT"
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


def execute_job(
    spec: JobSpec,
    started: Callable[[], None] | None = None,
    stopping: Callable[[], bool] | None = None,
) -> Outcome:
    """Run one job as `morvel run` in a new process and wait for it; `started` is called once
    the process is started, `stopping` is asked every `POLL_SECONDS` whether to stop it (it is
    then terminated, and killed after `STOP_GRACE_SECONDS`)."""
    import subprocess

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

    def __init__(self, launcher: Launcher, slots: int, address: str | None = None) -> None:
        self.launcher = launcher
        self.slots = slots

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

    def submit(self, spec: JobSpec) -> None:
        raise NotImplementedError

    def poll(self, timeout: float) -> list[Event]:
        raise NotImplementedError

    def stop(self) -> None:
        """Stop the running jobs and drop the waiting ones; each still reports its end."""
        raise NotImplementedError

    def close(self) -> None:
        pass


class Queued(Engine):
    """An engine whose workers report through a queue of this process."""

    def __init__(self, launcher: Launcher, slots: int, address: str | None = None) -> None:
        import queue

        super().__init__(launcher, slots, address)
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
