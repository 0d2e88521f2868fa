"""The process of one job of a sweep (`morvel.sweep`): `morvel run` with its account kept apart
from what the application writes. It imports what `morvel run` imports and little more, since
every job pays for it; a launcher starts it as `python -c "from morvel._job import main; ..."`
(`morvel.launchers.base`), which reads the sweep's process id under `PARENT_VARIABLE`."""

from __future__ import annotations

import contextlib
import os
import signal
import sys
from collections.abc import Callable, Mapping, Sequence

TYPE_CHECKING = False
if TYPE_CHECKING:
    import socket

PARENT_VARIABLE = "MORVEL_SWEEP_PARENT"


def _die_with_parent() -> None:
    """Ends this process when the worker that started it goes (a worker process that is killed
    cannot stop its jobs itself)."""
    expected = os.environ.pop(PARENT_VARIABLE, None)
    if not sys.platform.startswith("linux") or expected is None:
        return
    with contextlib.suppress(OSError, AttributeError):
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    if str(os.getppid()) != expected:  # the worker went before the line above
        os._exit(1)


def _end_group_on_sigterm() -> None:
    """On SIGTERM (the worker stopping the job, or the worker's end), the whole process group
    that this process leads goes with it: what the components started ends too."""
    if os.getpgrp() != os.getpid():
        return

    def end(number: int, frame: object) -> None:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        os.killpg(os.getpgrp(), signal.SIGTERM)

    signal.signal(signal.SIGTERM, end)


def main(argv: Sequence[str]) -> int:
    """The job's process: `morvel run ARGV`, with the account (what `--json` prints once the
    run is over) on standard output and everything the application writes on standard error."""
    _die_with_parent()
    _end_group_on_sigterm()
    from . import cli, streams

    account = open(os.dup(1), "w", encoding="utf-8", closefd=True)  # noqa: SIM115
    os.dup2(2, 1)  # what the components print, from Python or not, goes to the log
    sys.stdout = sys.stderr  # in the order written, with the log lines
    try:
        return cli.main(["run", *argv], output=streams.Output(account=account))
    finally:
        account.flush()


# The warm worker: a process that imports what the jobs need once, and forks each job from
# that state (`morvel.launchers.warm` starts it and speaks to it). It stays single-threaded,
# so that a fork holds no lock another thread took; it never composes anything, so that a job
# finds the modules as they were imported, not as an earlier job left them.

REQUEST_BYTES = 1 << 20  # the largest request a warm worker reads


def _send(channel: socket.socket, message: Mapping[str, object]) -> None:
    import json

    with contextlib.suppress(OSError):
        channel.send(json.dumps(message).encode("utf-8"))


def _warm_up(modules: Sequence[str], paths: Sequence[str], told: Callable[[str], None] | None = None) -> None:
    """Imports each module, as the jobs' runs will (`told` the name of each first); a module
    that fails to import is left to the job, which then imports it again and tells the failure
    in its own log."""
    import importlib

    added = [path for path in paths if path not in sys.path]
    sys.path[:0] = added
    try:
        for module in modules:
            if module in sys.modules:
                continue
            if told is not None:
                told(module)
            try:
                importlib.import_module(module)
            except BaseException:  # noqa: BLE001, S110 - the job tells it
                pass
    finally:
        for path in added:
            with contextlib.suppress(ValueError):
                sys.path.remove(path)


def _check(channel: socket.socket, payload: str) -> None:
    """Checks an application as a run checks it (`morvel.check`, classes imported), here, so
    that the sweep's process need not import what its jobs import: the request holds the
    application and the check's keywords, the answer the errors on the run's way and the
    warnings (pickled: they come from and go to the sweep's own process). The module the check
    is about to import is told first."""
    import base64
    import pickle

    from .checker import check
    from .registry import announcing

    try:
        app, keywords = pickle.loads(base64.b64decode(payload))  # noqa: S301 - from the sweep that started us
        with app.importable(), announcing(lambda module: _send(channel, {"importing": module})):
            report = check(app, imports=True, **keywords)
        found = (report.blocking(), report.warnings)
        answer = {"checked": base64.b64encode(pickle.dumps(found)).decode("ascii")}
    except BaseException as error:  # noqa: BLE001 - the sweep checks it itself then
        answer = {"unchecked": f"{type(error).__name__}: {error}"}
    for stream in (sys.stdout, sys.stderr):
        with contextlib.suppress(Exception):
            stream.flush()
    _send(channel, answer)


def _python_threads() -> bool:
    """Whether threads of Python run beside this one: one could hold a lock of the interpreter
    or of a module at the fork, which the job would then wait for for ever. The native pools of
    the numerical libraries (OpenBLAS starts one as it is loaded) prepare for a fork themselves."""
    import threading

    return threading.active_count() > 1


def _forked_job(request: dict[str, object], account: int, log: int, channel: socket.socket) -> int:
    """In the forked child: becomes the job's process (a session of its own, its folder, its
    environment, its streams), runs it as `main` does, and ends as an interpreter would."""
    status = 1
    try:
        os.setsid()
        channel.close()
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.dup2(account, 1)
        os.dup2(log, 2)
        for number in (null, account, log):
            if number > 2:
                os.close(number)
        os.chdir(str(request["cwd"]))
        environment = request["environment"]
        assert isinstance(environment, dict)
        os.environ.clear()
        os.environ.update(environment)
        os.environ[PARENT_VARIABLE] = str(os.getppid())  # the worker, whose end ends the job
        _reseed()
        argv = request["argv"]
        assert isinstance(argv, list)
        try:
            status = main([str(word) for word in argv])
        except SystemExit as leaving:
            code = leaving.code
            status = code if isinstance(code, int) else (0 if code is None else 1)
            if not isinstance(code, (int, type(None))):
                print(code, file=sys.stderr)
        except BaseException:  # noqa: BLE001 - told as the interpreter tells it
            import traceback

            traceback.print_exc()
            status = 1
        import threading

        with contextlib.suppress(BaseException):
            threading._shutdown()  # type: ignore[attr-defined]
        import atexit

        with contextlib.suppress(BaseException):
            atexit._run_exitfuncs()
    finally:
        for stream in (sys.stdout, sys.stderr):
            with contextlib.suppress(BaseException):
                stream.flush()
        os._exit(status)


def _reseed() -> None:
    """A job forked from the warm worker gets random states of its own, as a new interpreter
    would (`random` reseeds itself at a fork; numpy's global state does not)."""
    numpy_random = sys.modules.get("numpy.random")
    if numpy_random is not None:
        with contextlib.suppress(Exception):
            numpy_random.seed()


def _fresh_job(request: dict[str, object], account: int, log: int) -> int:
    """A job run in an interpreter of its own, where forking is not safe (an import started
    threads of Python in the worker)."""
    import subprocess

    argv = request["argv"]
    environment = request["environment"]
    assert isinstance(argv, list) and isinstance(environment, dict)
    process = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "import sys; from morvel._job import main; sys.exit(main(sys.argv[1:]))",
            *argv,
        ],
        stdin=subprocess.DEVNULL,
        stdout=account,
        stderr=log,
        cwd=str(request["cwd"]),
        env={**environment, PARENT_VARIABLE: str(os.getpid())},
        start_new_session=True,
    )
    return process.pid


def _watch(pid: int, channel: socket.socket) -> bool:
    """Waits for the job `pid` to end, passing on the signals the sweep sends it (to its
    whole group); kills what is left of its group, reaps it and tells its exit status. False
    when the sweep's side went away (the job is ended then too)."""
    import json
    import select
    import signal as signals

    pidfd = os.pidfd_open(pid)
    try:
        while True:
            ready = select.select([channel.fileno(), pidfd], [], [])[0]
            if pidfd in ready:
                os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
                with contextlib.suppress(OSError):
                    os.killpg(pid, signals.SIGKILL)
                _, status = os.waitpid(pid, 0)
                _send(channel, {"exit": os.waitstatus_to_exitcode(status)})
                return True
            try:
                data = channel.recv(REQUEST_BYTES)
            except OSError:
                data = b""
            if not data:
                with contextlib.suppress(OSError):
                    os.killpg(pid, signals.SIGKILL)
                os.waitpid(pid, 0)
                return False
            number = json.loads(data).get("signal")
            if isinstance(number, int):
                with contextlib.suppress(OSError):
                    os.killpg(pid, number)
    finally:
        os.close(pidfd)


def serve(descriptor: int, idle_seconds: float) -> int:
    """The warm worker's loop on the socket `descriptor`: each request names the modules to
    import, then the job (its `morvel run` arguments, folder, environment, and its account's
    and log's descriptors passed with it), which runs forked from this process; an idle
    worker ends after `idle_seconds`, and when the sweep's side closes the socket."""
    import socket

    channel = socket.socket(fileno=descriptor)
    with contextlib.suppress(Exception):
        from . import cli, writers  # noqa: F401 - what every job's run imports
    try:
        return _serve(channel, idle_seconds)
    finally:
        for stream in (sys.stdout, sys.stderr):
            with contextlib.suppress(Exception):
                stream.flush()


def _serve(channel: socket.socket, idle_seconds: float) -> int:
    import json
    import select
    import socket

    while True:
        if not select.select([channel], [], [], idle_seconds)[0]:
            return 0
        try:
            data, descriptors, _, _ = socket.recv_fds(channel, REQUEST_BYTES, 2)
        except OSError:
            return 0
        if not data:
            return 0
        request = json.loads(data)
        modules, paths = request.get("modules", []), request.get("paths", [])
        if "check" in request:  # the sweep's check of a combination, made with this worker's imports
            _check(channel, str(request["check"]))
            continue
        if not descriptors:  # imports asked for ahead of the jobs, each told as it begins
            with contextlib.suppress(OSError):
                os.chdir(str(request["cwd"]))
            _warm_up(
                [str(m) for m in modules],
                [str(p) for p in paths],
                lambda module: _send(channel, {"importing": module}),
            )
            continue
        if len(descriptors) != 2:
            for number in descriptors:
                os.close(number)
            _send(channel, {"refused": "a job's account and log were not passed"})
            continue
        _send(channel, {"accepted": True})
        account, log = descriptors
        with contextlib.suppress(OSError):
            os.chdir(str(request["cwd"]))
        _warm_up([str(m) for m in modules], [str(p) for p in paths])
        for stream in (sys.stdout, sys.stderr):
            with contextlib.suppress(Exception):
                stream.flush()
        if _python_threads():
            pid = _fresh_job(request, account, log)
        else:
            pid = os.fork()
            if pid == 0:
                _forked_job(request, account, log, channel)
        os.close(account)
        os.close(log)
        _send(channel, {"started": pid})
        if not _watch(pid, channel):
            return 0
