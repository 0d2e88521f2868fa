"""Writing that is whole or fails: a file written under a temporary name and renamed once it is
all on disk (`write_file`), and the command's own output on a standard stream, whose failure
(a full disk, a closed stream, an encoding that lacks a character) is told as one error naming
the stream (`guarded`). Both raise `WriteFailed`, whose message is the one line to show.
"""

from __future__ import annotations

import os

TYPE_CHECKING = False
if TYPE_CHECKING:
    from pathlib import Path
    from typing import TextIO


class WriteFailed(Exception):
    """Something the command writes could not be written whole: `target` names the file or
    the stream, `reason` says why."""

    def __init__(self, target: str, reason: str) -> None:
        super().__init__(f"cannot write {target}: {reason}")
        self.target = target
        self.reason = reason


def reason(error: BaseException) -> str:
    """The system's words for a failed operation ("No space left on device")."""
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    if isinstance(error, UnicodeEncodeError):
        return f"its encoding ({error.encoding}) cannot write {error.object[error.start : error.end]!r}"
    return str(error) or type(error).__name__


def write_file(path: str | Path, data: str | bytes, *, errors: str = "strict") -> None:
    """Writes `data` (text as UTF-8, with `errors` as `str.encode` takes them) to `path`
    whole or not at all: into a new file beside it, flushed to disk, then renamed over it.
    On failure the new file is removed, `path` is as it was, and `WriteFailed` names it.
    A file there already keeps its mode; a symbolic link there, its target is written."""
    raw = data.encode("utf-8", errors) if isinstance(data, str) else data
    shown = target = os.fspath(path)
    mode = None
    try:
        if os.path.islink(target):
            target = os.path.realpath(target)
        mode = os.stat(target).st_mode & 0o7777
    except OSError:
        pass  # no file yet (or none that can be looked at): the new one has the usual mode
    folder = os.path.dirname(target)
    # A short name of its own, so that a long target's name does not make it too long.
    temporary = os.path.join(folder, f".morvel-{os.getpid()}-{os.urandom(4).hex()}.tmp")
    descriptor = -1
    created = False
    try:
        descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        created = True
        if mode is not None:
            os.fchmod(descriptor, mode)
        view = memoryview(raw)
        while view:
            written = os.write(descriptor, view)
            view = view[written:]
        os.fsync(descriptor)
        os.close(descriptor)
        descriptor = -1
        os.replace(temporary, target)
    except BaseException as error:
        if descriptor >= 0:
            os.close(descriptor)
        if created:
            _remove(temporary)
        if isinstance(error, OSError):
            raise WriteFailed(shown, reason(error)) from None
        raise


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


class Guarded:
    """A standard stream as the command writes its own output to it: a write or flush that
    fails raises `WriteFailed` naming the stream. The stream may be None (the process was
    started with it closed)."""

    def __init__(self, stream: TextIO | None, name: str = "standard output") -> None:
        self.stream = stream
        self.name = name

    def _open(self) -> TextIO:
        if self.stream is None:
            raise WriteFailed(self.name, "it is closed")
        return self.stream

    @property
    def encoding(self) -> str | None:
        return getattr(self.stream, "encoding", None)

    def write(self, text: str) -> int:
        stream = self._open()
        try:
            return stream.write(text)
        except BrokenPipeError:
            raise  # the reader went away: the command stops without a word
        except (OSError, ValueError, UnicodeEncodeError) as error:
            raise self.failed(error) from None

    def write_bytes(self, data: bytes) -> None:
        stream = self._open()
        try:
            stream.flush()
            stream.buffer.write(data)
            stream.buffer.flush()
        except BrokenPipeError:
            raise
        except (OSError, ValueError, AttributeError) as error:
            raise self.failed(error) from None

    def flush(self) -> None:
        if self.stream is None:
            return
        try:
            self.stream.flush()
        except BrokenPipeError:
            raise
        except (OSError, ValueError) as error:
            raise self.failed(error) from None

    def isatty(self) -> bool:
        try:
            return self.stream is not None and self.stream.isatty()
        except (OSError, ValueError):
            return False

    def failed(self, error: BaseException) -> WriteFailed:
        """The error to raise for `error`, raised by a write to the stream."""
        if isinstance(error, ValueError) and not isinstance(error, UnicodeEncodeError):
            return WriteFailed(self.name, "it is closed")  # "I/O operation on closed file"
        if isinstance(error, AttributeError):
            return WriteFailed(self.name, "it takes no bytes")
        return WriteFailed(self.name, reason(error))
