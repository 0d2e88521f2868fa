"""The process of one job of a sweep (`morvel.sweep`): `morvel run` with its account kept apart
from what the application writes. It imports what `morvel run` imports and little more, since
every job pays for it; a launcher starts it as `python -c "from morvel._job import main; ..."`
(`morvel.launchers.base`), which reads the sweep's process id under `PARENT_VARIABLE`."""

from __future__ import annotations

import contextlib
import os
import signal
import sys
from collections.abc import Sequence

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
    from . import cli

    account = open(os.dup(1), "w", encoding="utf-8", closefd=True)  # noqa: SIM115
    os.dup2(2, 1)  # what the components print, from Python or not, goes to the log
    sys.stdout = sys.stderr  # in the order written, with the log lines
    try:
        return cli.main(["run", *argv], output=cli.Output(account=account))
    finally:
        account.flush()
