"""The command's standard streams and exit statuses: where what was asked for is written
(`Output`), standard output guarded so that a failed write is one line (`standard_output`), a
usage error, the streams a process was started without, and a write that failed told as the
command's end (`failed_write`). The handlers of every subcommand share them."""

from __future__ import annotations

import contextlib
import os
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, cast
else:

    def cast(kind: object, value: object) -> object:
        return value


USAGE_ERROR = 2
FAILED = 1
INTERRUPTED = 130  # as a shell reports a command that SIGINT ended


class Output:
    """Where the command writes what it was asked for: the run's account (`run --json`) goes to
    `account`, standard output as it is when the account is written unless the caller names
    another stream (a sweep's job keeps the account apart from what the application prints)."""

    def __init__(self, account: IO[str] | None = None) -> None:
        self._account = account

    @property
    def account(self) -> IO[str]:
        return self._account or standard_output()


def standard_output() -> IO[str]:
    """Standard output as the command writes what it was asked for to it: a write that fails
    (a full disk, a closed stream, a character its encoding lacks) raises `WriteFailed`, which
    `main` tells as one line."""
    from .writing import Guarded

    return cast("IO[str]", Guarded(sys.stdout))


class UsageError(Exception):
    """A file or an option that a command cannot use, told as a usage error."""


def usage_error(message: str) -> int:
    from . import terminal  # what the command says, imported when it has something to say

    terminal.say(sys.stderr, f"morvel: error: {message}")
    return USAGE_ERROR


def flush_stdout() -> None:
    """Writes what is still buffered, so that a full standard output is found while its failure
    can be told (`writing` imported only then, off a plain run's way)."""
    try:
        if sys.stdout is not None:
            sys.stdout.flush()
    except BrokenPipeError:
        raise
    except (OSError, ValueError) as error:
        from .writing import Guarded

        raise Guarded(sys.stdout).failed(error) from None


def closed_streams() -> None:
    """A process started with standard output or error closed (`>&-`) has None for them:
    their descriptors are given /dev/null, so that no file the command opens takes their
    place; standard error then writes nowhere, and what the command must write to standard
    output fails (`standard_output`)."""
    for number, name in ((1, "stdout"), (2, "stderr")):
        if getattr(sys, name) is None:
            try:
                os.fstat(number)
            except OSError:
                drop_stream(number)
    if sys.stderr is None:
        sys.stderr = open(os.devnull, "w", encoding="utf-8")  # noqa: SIM115


def drop_stream(number: int) -> None:
    """Points descriptor `number` at /dev/null: what is left in a stream's buffer goes there
    at exit, instead of failing again where nothing can be told."""
    with contextlib.suppress(OSError):
        null = os.open(os.devnull, os.O_WRONLY)
        if null != number:
            os.dup2(null, number)
            os.close(null)


def failed_write(error: Exception) -> int:
    """A write that failed, told in one line on standard error (when that can be written):
    exit status 1. An error of the system about a file that no part of the command told
    (its name too long, a current folder removed) is told so too, as a file error: 2. Any
    other error goes on."""
    from .writing import WriteFailed

    if isinstance(error, BrokenPipeError):  # standard output's reader went: as above
        drop_stream(1)
        return FAILED
    if isinstance(error, WriteFailed):
        if error.target == "standard output":
            drop_stream(1)
        message, status = str(error), FAILED
    elif isinstance(error, OSError):
        where = f"{error.filename}: " if error.filename is not None else ""
        message, status = f"{where}{error.strerror or error}", USAGE_ERROR
    else:
        raise error
    from . import terminal

    try:
        terminal.say(sys.stderr, f"morvel: error: {message}")
    except (OSError, ValueError):
        drop_stream(2)
    return status
