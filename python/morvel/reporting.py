"""How `morvel run` reports on a run as it goes, unless it is quiet: a line per action on
standard error (`LineReporter`) and, on a terminal, a live line kept at the bottom of it
(`Live`) while everything else written goes above it (`Through`)."""

from __future__ import annotations

import os
import threading
import time
import weakref

from . import terminal
from .runner import ActionResult, Composed, Reporter, RunResult

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Any

    from .checker import Problem


def duration(seconds: float) -> str:
    if seconds < 1e-3:
        return f"{seconds * 1e6:.0f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds:.2f} s"


class Live:
    """A terminal stream that keeps one live line at its bottom: whatever else is written
    (component logs, prints) goes above it, and the line is drawn again below. The line is
    cut to the terminal's width (a wrapped line could not be erased), and once it has stood
    for a second a timer thread adds the time since it was shown, redrawn as it ticks. One
    lock orders the timer's drawing with everything else written through the stream."""

    TICK = 0.1  # seconds between redraws of a ticking line
    AFTER = 1.0  # a line ticks once it has been shown this long

    def __init__(self, stream: IO[str]) -> None:
        self.stream = stream
        self.encoding = terminal.encoding_of(stream)
        self.line = ""
        self.shown = False
        self.since = 0.0
        self.lock = threading.RLock()
        self.stopping = threading.Event()
        self.timer: threading.Thread | None = None
        _follow(self)

    def _width(self) -> int:
        try:
            columns = os.get_terminal_size(self.stream.fileno()).columns
        except (OSError, ValueError, AttributeError):
            columns = 0
        if columns <= 0:  # a terminal that does not tell its size
            import shutil

            columns = shutil.get_terminal_size((80, 24)).columns
        return columns if columns > 0 else 80

    def _draw(self, text: str, suffix: str = "") -> None:
        # Three columns are left free: a line that fills the last one wraps on some terminals,
        # and the terminal's echo of a Ctrl-C ("^C") must stay on the row that is erased.
        room = self._width() - 3 - len(suffix)
        self.stream.write("\r\x1b[K" + terminal.cut(text, room) + suffix)
        self.stream.flush()
        self.shown = True

    def show(self, line: str) -> None:
        with self.lock:
            self.line = terminal.printable(line, self.encoding)
            self.since = time.monotonic()
            self._draw(self.line)
        if self.timer is None:
            self.timer = threading.Thread(target=self._tick, name="morvel live line", daemon=True)
            self.timer.start()

    def _tick(self) -> None:
        while not self.stopping.wait(self.TICK):
            with self.lock:
                elapsed = time.monotonic() - self.since
                if self.line and self.shown and elapsed >= self.AFTER:
                    self._draw(self.line, f" {elapsed:.1f} s")

    def done(self, line: str) -> None:
        with self.lock:
            self.line = ""
            self.stream.write(
                ("\r\x1b[K" if self.shown else "") + terminal.printable(line, self.encoding) + "\n"
            )
            self.stream.flush()
            self.shown = False

    def clear(self) -> None:
        """Erases the live line, leaving the cursor at the start of its row."""
        with self.lock:
            if self.shown:
                self.stream.write("\r\x1b[K")
                self.stream.flush()
            self.line = ""
            self.shown = False

    def stop(self) -> None:
        """Stops the timer and erases the line."""
        self.stopping.set()
        if self.timer is not None:
            self.timer.join(1.0)
        self.clear()

    def forked(self) -> None:
        # In a child process forked by a component no timer runs, and the lock may have been
        # held by it at the fork.
        self.lock = threading.RLock()
        self.timer = None
        self.stopping.set()
        self.line = ""

    def write_other(self, target: IO[str], text: str) -> int:
        with self.lock:
            if self.shown:
                self.stream.write("\r\x1b[K")
                self.stream.flush()
                self.shown = False
            written = target.write(text)
            target.flush()
            if self.line and text.endswith("\n"):
                self._draw(self.line)
            return written


_LIVES: weakref.WeakSet[Live] = weakref.WeakSet()


_hooked = False


def _after_fork() -> None:
    for live in list(_LIVES):
        live.forked()


def _follow(live: Live) -> None:
    """Keeps the live line in sight of the hook that resets it in a forked child, registered
    when the first is made (a hook held by the interpreter costs its shutdown time)."""
    global _hooked
    if not _hooked:
        os.register_at_fork(after_in_child=_after_fork)
        _hooked = True
    _LIVES.add(live)


class Through:
    """Stands in for sys.stdout / sys.stderr while a live line is shown."""

    def __init__(self, live: Live, target: IO[str]) -> None:
        self._live = live
        self._target = target

    def write(self, text: str) -> int:
        return self._live.write_other(self._target, text)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._target, name)


class LineReporter(Reporter):
    """Reports each action on stderr: a live line on a terminal, plain lines otherwise; tells
    each step to the reporter it follows with (`follow`) first."""

    def __init__(self, stream: IO[str], live: Live | None, follow: Reporter | None = None) -> None:
        self.follow = follow or Reporter()
        self.stream = stream
        self.live = live
        self.width = 0
        self.key_width = 0

    def say(self, line: str) -> None:
        if self.live is not None:
            self.live.done(line)
        else:
            terminal.say(self.stream, line)

    def checked(self, seconds: float, warnings: list[Problem]) -> None:
        self.follow.checked(seconds, warnings)
        for problem in warnings:
            self.say(f"morvel: {problem}")

    def importing(self, module: str) -> None:
        self.follow.importing(module)
        if self.live is not None:
            self.live.show(f"checking: importing {module}...")

    def composing(self, count: int) -> None:
        self.follow.composing(count)
        if self.live is not None:
            self.live.show(f"composing {count} component{'s' * (count != 1)}...")

    def composed(self, items: list[Composed]) -> None:
        self.follow.composed(items)
        self.width = max((len(item.name) for item in items), default=0)
        self.key_width = max((len(item.class_key or "") for item in items), default=0)

    def prefix(self, place: int, total: int, name: str | None, class_key: str | None) -> str:
        shown = name if name is not None else "?"
        return f"[{place}/{total}] {shown:<{self.width}}  {class_key or '':<{self.key_width}}"

    def action_started(
        self, place: int, total: int, name: str | None, class_key: str | None, enabled: bool
    ) -> None:
        self.follow.action_started(place, total, name, class_key, enabled)
        if self.live is not None and enabled:
            self.live.show(f"{self.prefix(place, total, name, class_key)}  running...")

    def action_finished(self, result: ActionResult, total: int) -> None:
        self.follow.action_finished(result, total)
        head = self.prefix(result.place, total, result.name, result.class_key)
        if not result.enabled:
            self.say(f"{head}  skipped (disabled)")
            return
        stored = ", ".join(f"{key} = {value}" for key, value in result.stored.items()) or "nothing"
        took = duration(result.seconds) if result.seconds is not None else "-"
        self.say(f"{head}  {took:>8}  stored {stored}")

    def summary(self, result: RunResult) -> None:
        ran = sum(a.enabled for a in result.actions)
        skipped = len(result.actions) - ran
        parts = [f"ran {ran} action{'s' * (ran != 1)} in {duration(result.execute_seconds)}"]
        if skipped:
            parts[0] += f" ({skipped} skipped)"
        parts.append(
            f"composed {len(result.composed)} component{'s' * (len(result.composed) != 1)} "
            f"in {duration(result.compose_seconds)}"
        )
        if result.check_seconds:
            parts.append(f"checked in {duration(result.check_seconds)}")
        if result.import_seconds >= 0.005:
            parts.append(f"imported the classes' modules in {duration(result.import_seconds)}")
        self.say("morvel: " + "; ".join(parts))
