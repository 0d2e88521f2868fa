"""What a sweep shows on the command line as it goes: a plain line per finished job
(`LineProgress`), or a live table at the bottom of a terminal (`TableProgress`); and the
sweep's one-line summary."""

from __future__ import annotations

import time

from . import terminal
from .sweep import JobResult, Progress, SweepResult

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO


def _seconds(seconds: float) -> str:
    return f"{seconds:.2f} s" if seconds < 60 else f"{int(seconds // 60)} min {seconds % 60:04.1f} s"


class LineProgress(Progress):
    """One plain line per finished job, for a stream that is no terminal."""

    def __init__(self, stream: IO[str]) -> None:
        self.stream = stream
        self.total = 0
        self.finished = 0

    def say(self, line: str) -> None:
        terminal.say(self.stream, line)  # a job's error as `morvel run` shows it: one line

    def begin(self, result: SweepResult, slots: int) -> None:
        kept = len(result.sweep.kept)
        self.total = len(result.jobs) - kept
        again = f" to run again, {kept} kept from before" if result.sweep.resumed else ""
        jobs = f"{self.total} job{'s' * (self.total != 1)}{again}"
        self.say(
            f"morvel: {jobs}, {slots} at a time ({result.launcher}); results in {result.sweep.output_dir}"
        )
        if result.carried is not None:
            self.say(f"morvel: each job carries {result.carried} to its worker")

    def job_finished(self, job: JobResult) -> None:
        took = f" in {_seconds(job.seconds)}" if job.seconds is not None else ""
        shown = {"ok": "done", "failed": "failed"}.get(job.status, job.status)
        self.finished += 1
        line = f"[{self.finished}/{self.total}] job {job.job.index} {shown}{took}  {job.job.describe()}"
        if job.status in ("failed", "timed out") and job.error:
            line += f": {job.error}"
        self.say(line)

    def end(self, result: SweepResult) -> None:
        self.say("morvel: " + summary(result))


class TableProgress(LineProgress):
    """A live table at the bottom of a terminal: jobs done, failed (timed out ones with them),
    running and waiting, with the elapsed time of the slowest running job; failed jobs are
    printed above it."""

    HEADER = f"{'done':>6} {'failed':>7} {'running':>8} {'waiting':>8}   slowest running"

    def __init__(self, stream: IO[str]) -> None:
        super().__init__(stream)
        self.shown = False

    def begin(self, result: SweepResult, slots: int) -> None:
        super().begin(result, slots)
        self.stream.write(self.HEADER + "\n")
        self.tick(result, time.perf_counter())

    def job_finished(self, job: JobResult) -> None:
        if job.status in ("failed", "timed out"):
            self.stream.write("\r\x1b[K")
            super().job_finished(job)
            self.shown = False
        else:
            self.finished += 1

    def tick(self, result: SweepResult, now: float) -> None:
        counts = result.counts()
        running = [now - job.started for job in result.jobs if job.status == "running" and job.started]
        slowest = _seconds(max(running)) if running else "-"
        failed = counts["failed"] + counts["timed out"]
        row = f"{counts['ok']:>6} {failed:>7} {counts['running']:>8} {counts['waiting']:>8}"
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
    parts += [f"{counts[k]} {k}" for k in ("timed out", "stopped", "not run") if counts[k]]
    kept = f"results in {result.sweep.output_dir}"
    if result.unwritten is not None:
        kept = f"{kept}, but not all: {result.unwritten}"
    return f"{total} job{'s' * (total != 1)} in {_seconds(result.seconds)}: {', '.join(parts)}; {kept}"
