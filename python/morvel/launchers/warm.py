"""Warm workers: processes that import a sweep's modules once and fork each job from that state
(the loop is `morvel._job.serve`). A worker of a sweep keeps one per job it runs at a time, in
`POOL`, keyed by what a job's imports depend on (the interpreter, the sweep, the folder, the
environment but for what differs from job to job); `WarmJob` is one job run by one of them,
with the interface `execute_job` waits on (`exited`, `end`, `kill`, `close`). A worker started
ahead of a local sweep (`Pool.warm`) also makes the sweep's check of each combination
(`Pool.check`), so that the sweep's own process need not import what its jobs import.

A warm worker never composes: each job is forked from a process that has imported the
application's modules and nothing more, in a session of its own, with its own folder,
environment, standard streams, random state and logging. A worker in which an import started
threads of Python (which a fork would not carry, and whose locks it could find taken) runs its
jobs in new interpreters instead. It ends when the process that
started it closes its socket (however that process ends), or after `IDLE_SECONDS` without a
job.
"""

from __future__ import annotations

import contextlib
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Mapping, Sequence
    from typing import IO

    from ..app import Application

IDLE_SECONDS = 60.0
POLL_SECONDS = 0.25  # how often a check waited for asks whether its worker still runs
# What differs from job to job (the job's folder, index and name, the sweep's process), which a
# worker neither is chosen by nor imports with.
PER_JOB_PREFIX = "MORVEL_JOB_"
PER_JOB = frozenset({"MORVEL_SWEEP_PARENT"})


def _per_job(name: str) -> bool:
    return name in PER_JOB or name.startswith(PER_JOB_PREFIX)


# The worker ends without the interpreter's finalization, which for a process that imported a
# large library takes a second and has nothing to do for a worker.
_SERVE = (
    "import os, sys; from morvel._job import serve; os._exit(serve(int(sys.argv[1]), float(sys.argv[2])))"
)
_TAIL_BYTES = 4096


def available() -> bool:
    """Whether this system can run warm workers (forking, pidfds, descriptors passed over a
    socket)."""
    return hasattr(os, "fork") and hasattr(os, "pidfd_open") and hasattr(socket, "send_fds")


def modules_of(app: Application) -> tuple[str, ...]:
    """The modules that the class keys of an application's components name, in their order:
    what a warm worker imports before its jobs."""
    from ..rules import REFERENCE

    found: dict[str, None] = {}
    for value in app.components.values():
        key = value.get(REFERENCE) if isinstance(value, dict) else None
        if isinstance(key, str) and "." in key:
            found[key.rpartition(".")[0]] = None
    return tuple(found)


class WorkerDied(Exception):
    """The warm worker running a job ended before the job did; the message says how."""


class Worker:
    """One warm worker process and the socket to it."""

    def __init__(self, environment: Mapping[str, str], cwd: str | None) -> None:
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.channel = ours
        self.errors: IO[bytes] = tempfile.TemporaryFile()  # noqa: SIM115 - its own failure, if any
        try:
            self.process = subprocess.Popen(
                [sys.executable, "-c", _SERVE, str(theirs.fileno()), repr(IDLE_SECONDS)],
                pass_fds=[theirs.fileno()],
                stdin=subprocess.DEVNULL,
                stdout=self.errors,
                stderr=self.errors,
                cwd=cwd,
                env=dict(environment),
                start_new_session=True,  # the terminal's Ctrl-C reaches the sweep alone
            )
        except BaseException:
            ours.close()
            self.errors.close()
            raise
        finally:
            theirs.close()

    def alive(self) -> bool:
        return self.process.poll() is None

    def send(self, message: Mapping[str, object], descriptors: Sequence[int] = ()) -> None:
        data = json.dumps(message).encode("utf-8")
        if descriptors:
            socket.send_fds(self.channel, [data], list(descriptors))
        else:
            self.channel.send(data)

    def receive(self, timeout: float) -> dict[str, object] | None:
        """The worker's next message, waiting up to `timeout`; None when none came.
        `WorkerDied` when the worker is gone."""
        import select

        if not select.select([self.channel], [], [], max(timeout, 0.0))[0]:
            return None
        try:
            data = self.channel.recv(1 << 16)
        except OSError:
            data = b""
        if not data:
            raise WorkerDied(self.death())
        found: dict[str, object] = json.loads(data)
        return found

    def death(self) -> str:
        """How the worker ended, with the end of what it wrote."""
        try:
            status = self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.kill()
            status = self.process.wait()
        how = f"killed by signal {-status}" if status < 0 else f"exit status {status}"
        self.errors.seek(0, os.SEEK_END)
        size = self.errors.tell()
        self.errors.seek(max(size - _TAIL_BYTES, 0))
        said = self.errors.read().decode("utf-8", "replace").strip().splitlines()
        return f"the warm worker running the job ended ({how})" + (f": {said[-1]}" if said else "")

    def kill(self) -> None:
        with contextlib.suppress(OSError):
            os.killpg(self.process.pid, signal.SIGKILL)

    def close(self) -> None:
        """Ends the worker: its socket closed, it ends the job it runs, then itself."""
        with contextlib.suppress(OSError):
            self.channel.close()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.kill()
            self.process.wait()
        self.errors.close()


class Pool:
    """The idle warm workers of this process, by what chooses them."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.idle: dict[tuple[object, ...], list[Worker]] = {}

    @staticmethod
    def key(sweep: str, cwd: str | None, given: Mapping[str, str]) -> tuple[object, ...]:
        """What chooses a worker: the sweep, the folder, and the variables the sweep gives its
        jobs (`given`: the threads, a device, --env), not the whole environment, which the
        imports of this process may change meanwhile (torch sets variables as it loads)."""
        shared = frozenset((k, v) for k, v in given.items() if not _per_job(k))
        return (sys.executable, sweep, cwd, shared)

    def take(self, key: tuple[object, ...], environment: Mapping[str, str], cwd: str | None) -> Worker:
        with self.lock:
            found = self.idle.get(key, [])
            while found:
                worker = found.pop()
                if worker.alive():
                    return worker
                worker.close()
        return Worker({k: v for k, v in environment.items() if not _per_job(k)}, cwd)

    def give(self, key: tuple[object, ...], worker: Worker) -> None:
        with self.lock:
            self.idle.setdefault(key, []).append(worker)

    def warm(
        self,
        sweep: str,
        cwd: str | None,
        environment: Mapping[str, str],
        given: Mapping[str, str],
        modules: Sequence[str],
        paths: Sequence[str],
    ) -> None:
        """Starts a worker for the jobs of `sweep` that the sweep gives these variables
        (`given`, in `environment`), and has it import the modules now, while this process does
        something else."""
        worker = Worker({k: v for k, v in environment.items() if not _per_job(k)}, cwd)
        with contextlib.suppress(OSError):
            worker.send({"modules": list(modules), "paths": list(paths), "cwd": cwd or os.getcwd()})
        self.give(self.key(sweep, cwd, given), worker)

    def check(
        self,
        sweep: str,
        cwd: str | None,
        given: Mapping[str, str],
        payload: str,
        importing: Callable[[str], None] | None,
    ) -> str | None:
        """Has an idle worker of the sweep check an application (`payload`, as
        `morvel._job._check` reads it); its pickled answer, or None when no worker could
        (none is idle, it ended, it failed): the sweep then checks it itself."""
        key = self.key(sweep, cwd, given)
        with self.lock:
            found = self.idle.get(key, [])
            worker = found.pop() if found else None
        if worker is None:
            return None
        answer: str | None = None
        try:
            worker.send({"check": payload})
            while True:
                message = worker.receive(POLL_SECONDS)
                if message is None:
                    if not worker.alive():
                        break
                    continue
                if "importing" in message and importing is not None:
                    importing(str(message["importing"]))
                elif "checked" in message:
                    answer = str(message["checked"])
                    break
                elif "unchecked" in message:
                    break
        except (OSError, WorkerDied):
            worker.close()
            return None
        except BaseException:  # Ctrl-C while it checks: the worker may be importing still
            worker.kill()
            worker.close()
            raise
        self.give(key, worker)
        return answer

    def close(self, sweep: str | None = None) -> None:
        """Ends the idle workers (of one sweep, or all): all told at once, then waited for."""
        with self.lock:
            keys = [key for key in self.idle if sweep is None or key[1] == sweep]
            workers = [worker for key in keys for worker in self.idle.pop(key)]
        for worker in workers:
            with contextlib.suppress(OSError):
                worker.channel.close()
        for worker in workers:
            worker.close()


POOL = Pool()


class WarmJob:
    """A job run by a warm worker: started when made (the worker imports what the job needs
    first, if it has not), then waited for as `execute_job` waits for a process."""

    def __init__(
        self,
        spec_argv: Sequence[str],
        cwd: str,
        environment: Mapping[str, str],
        given: Mapping[str, str],
        modules: Sequence[str],
        paths: Sequence[str],
        sweep: str,
        account: int,
        log: int,
        grace: float,
        poll: float,
    ) -> None:
        self.grace, self.poll = grace, poll  # as `execute_job` stops a job
        self.returncode: int | None = None
        self.failure: str | None = None
        self.pid: int | None = None
        folder = cwd if os.path.isdir(cwd) else None
        self.key = POOL.key(sweep, folder, given)
        request = {
            "argv": list(spec_argv),
            "cwd": cwd if folder is not None else os.getcwd(),
            "environment": dict(environment),
            "modules": list(modules),
            "paths": list(paths),
        }
        self.request = request
        self.descriptors = (account, log)
        self.accepted = False
        self.retried = False
        self._send()

    def _send(self) -> None:
        self.worker = POOL.take(self.key, self.request["environment"], self.key[2])  # type: ignore[arg-type]
        try:
            self.worker.send(self.request, self.descriptors)
        except OSError:
            pass  # told as the worker's end when its answer is read

    def _take(self, timeout: float) -> bool:
        if self.returncode is not None:
            return True
        try:
            answer = self.worker.receive(timeout)
        except WorkerDied as died:
            self.worker.close()
            if not self.accepted and not self.retried:
                # A worker that ended of idleness as the job was sent: once more, on a new one.
                self.retried = True
                self._send()
                return False
            self.failure = str(died)
            self.returncode = 1
            return True
        if answer is None:
            return False
        if "accepted" in answer:
            self.accepted = True
        elif "started" in answer:
            self.pid = int(str(answer["started"]))
        elif "exit" in answer:
            self.returncode = int(str(answer["exit"]))
            return True
        elif "refused" in answer:
            self.failure = f"the warm worker refused the job: {answer['refused']}"
            self.returncode = 1
            return True
        return False

    def exited(self, timeout: float) -> bool:
        """Whether the job has ended, waiting up to `timeout` seconds for it."""
        deadline = time.perf_counter() + timeout
        while not self._take(max(deadline - time.perf_counter(), 0.0)):
            if time.perf_counter() >= deadline:
                return False
        return True

    def signal(self, number: int) -> None:
        if self.returncode is None:
            with contextlib.suppress(OSError):
                self.worker.send({"signal": number})

    def end(self, hurry: Callable[[], bool] | None) -> None:
        """SIGTERM to the job's group; SIGKILL once it has had its grace to end, or as soon as
        `hurry` says so (as `_Group.end`)."""
        if self.pid is None and self.returncode is None:
            # Still importing: nothing of the job's own runs yet, and the worker goes with it.
            self.worker.kill()
            self.exited(self.grace)
            return
        self.signal(signal.SIGTERM)
        grace = time.perf_counter() + self.grace
        while not self.exited(min(self.poll, max(grace - time.perf_counter(), 0.0))):
            if time.perf_counter() >= grace or (hurry is not None and hurry()):
                break

    def kill(self) -> None:
        self.signal(signal.SIGKILL)

    def close(self) -> None:
        """Kills what is left of the job, waits for its end, and gives the worker back."""
        if self.returncode is None:
            self.kill()
            if not self.exited(30.0):
                self.worker.kill()
                self.exited(10.0)
        if self.failure is None and self.worker.alive():
            POOL.give(self.key, self.worker)
        else:
            self.worker.close()
