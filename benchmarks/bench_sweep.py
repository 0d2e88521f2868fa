"""Sweeps of CPU-bound jobs: how the wall time grows with the jobs run at a time, and what each
launcher adds per job to running the same jobs one after the other with `morvel run`.

    .venv/bin/python benchmarks/bench_sweep.py [--cores 15] [--seconds 0.5] [--repeats 3]
                                               [--launchers local,dask,ray] [--markdown]

Run it with an interpreter that has the project and the engines installed (the test environment
that `scripts/run-tests.sh` makes has both; or `pip install '.[dask,ray]'`). It writes a small
application into a temporary folder: one component whose call computes for about `--seconds`
(a fixed count of loop turns, measured once at the start on this machine, so that a slower core
shows as a longer job rather than less work).

* one job: `python -m morvel run app.json --quiet`, the baseline of everything else;
* parallel efficiency: for k = 1, 2, 4, ... up to `--cores`, a local sweep of k jobs at k at a
  time (`--multirun --jobs k`). Its wall time against one job alone; the efficiency, the sweep of
  one job's wall over the sweep of k jobs' wall (k times the work on k workers: 100% when the
  wall does not grow); and how much longer each job took inside the sweep than alone (the median
  of the jobs' own times in `multirun.json`), which is what cores taken by other work cost;
* per-job overhead: M jobs (16) one at a time, as `morvel run` one after another (the baseline), and
  as a sweep of each launcher with one worker (`--jobs 1`); the overhead per job is the difference
  of the two walls over M, with the launcher's start-up (a sweep of one job, less one job) shown
  apart.

Each figure is the median over `--repeats`; the load average of the machine (`os.getloadavg`) is
printed before and after each group, since other work on a shared machine takes cores from the
sweep.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SPIN = """
class Spin:
    def __init__(self, logger, turns, seed=0):
        self.turns = turns
        self.seed = seed

    def __call__(self):
        total = self.seed
        for turn in range(self.turns):
            total = (total * 31 + turn) % 1000003
        return {"total": total}
"""

APP = """{
  "components": {"spin": {"__reference__": "bench_spin.Spin", "turns": %d, "seed": 0}},
  "plan": {"__rule__": "linear", "__action__": [{"__name__": "spin", "__enable__": true}]}
}
"""


def calibrate(seconds: float) -> int:
    """Loop turns that take `seconds` here, as the component's loop runs them."""
    turns = 200_000
    while True:
        total, began = 0, time.perf_counter()
        for turn in range(turns):
            total = (total * 31 + turn) % 1000003
        took = time.perf_counter() - began
        if took > 0.2:
            return int(turns * seconds / took)
        turns *= 2


def load() -> str:
    one, five, _ = os.getloadavg()
    return f"load average {one:.1f} (1 min), {five:.1f} (5 min) on {os.cpu_count()} cores"


def timed(args: list[str], cwd: pathlib.Path) -> float:
    began = time.perf_counter()
    proc = subprocess.run(
        [sys.executable, "-m", "morvel", *args], cwd=cwd, capture_output=True, text=True, timeout=900
    )
    took = time.perf_counter() - began
    if proc.returncode != 0:
        raise SystemExit(f"bench_sweep: morvel {' '.join(args)} exited {proc.returncode}:\n{proc.stderr}")
    return took


def sweep(folder: pathlib.Path, jobs: int, workers: int, launcher: str) -> float:
    out = folder / "out"
    shutil.rmtree(out, ignore_errors=True)
    seeds = ",".join(str(seed) for seed in range(jobs))
    args = ["run", "app.json", "--multirun", "--set", f"spin.seed={seeds}", "--output-dir", "out"]
    args += ["--jobs", str(workers), "--launcher", launcher, "--quiet"]
    return timed(args, folder)


def job_times(folder: pathlib.Path) -> float:
    """The median of the last sweep's jobs' own times."""
    document = json.loads((folder / "out" / "multirun.json").read_text(encoding="utf-8"))
    return median([job["seconds"] for job in document["jobs"]])


def one_after_another(folder: pathlib.Path, jobs: int) -> float:
    began = time.perf_counter()
    for seed in range(jobs):
        timed(["run", "app.json", "--set", f"spin.seed={seed}", "--quiet"], folder)
    return time.perf_counter() - began


def median(values: list[float]) -> float:
    return statistics.median(values)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cores", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--seconds", type=float, default=0.5, help="one job's computing time")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--overhead-jobs", type=int, default=16, help="M, the jobs of the overhead sweeps")
    parser.add_argument("--launchers", default="local,dask,ray")
    parser.add_argument("--markdown", action="store_true", help="print the tables as Markdown")
    args = parser.parse_args()
    launchers = [name for name in args.launchers.split(",") if name]

    with tempfile.TemporaryDirectory(prefix="morvel-bench-sweep-") as name:
        folder = pathlib.Path(name)
        turns = calibrate(args.seconds)
        (folder / "bench_spin.py").write_text(SPIN, encoding="utf-8")
        (folder / "app.json").write_text(APP % turns, encoding="utf-8")
        print(f"one job: {turns:,} loop turns (about {args.seconds} s here); {load()}")

        single = median([timed(["run", "app.json", "--quiet"], folder) for _ in range(args.repeats)])
        print(f"one job as `morvel run`: {single:.3f} s (process start-up included)\n")

        counts = sorted({1, *[2**p for p in range(1, 8) if 2**p < args.cores], args.cores})
        print(f"Parallel efficiency, local processes ({load()} before)")
        walls: dict[int, list[float]] = {k: [] for k in counts}
        inner: dict[int, list[float]] = {k: [] for k in counts}
        singles = []
        for _ in range(args.repeats):  # in turns, so that each round sees the same machine
            singles.append(timed(["run", "app.json", "--quiet"], folder))
            for k in counts:
                walls[k].append(sweep(folder, k, k, "local"))
                inner[k].append(job_times(folder))
        print(f"({load()} after)")
        base, first, alone = median(singles), median(walls[1]), median(inner[1])
        table(
            args.markdown,
            ["jobs (k at a time)", "sweep wall", "wall / one job", "efficiency", "job inside / alone"],
            [
                [
                    str(k),
                    f"{median(walls[k]):.2f} s",
                    f"{median(walls[k]) / base:.2f}",
                    f"{first / median(walls[k]):.0%}",
                    f"{median(inner[k]) / alone:.2f}",
                ]
                for k in counts
            ],
        )

        m = args.overhead_jobs
        print(f"\nPer-job overhead against {m} `morvel run` one after another ({load()} before)")
        baseline = median([one_after_another(folder, m) for _ in range(args.repeats)])
        overhead_rows = [[f"`morvel run` x {m}", f"{baseline:.2f} s", "-", "-", "-"]]
        for launcher in launchers:
            walls = [sweep(folder, m, 1, launcher) for _ in range(args.repeats)]
            starts = [sweep(folder, 1, 1, launcher) for _ in range(args.repeats)]
            wall, start = median(walls), median(starts)
            per_job = (wall - baseline) / m
            fixed = start - baseline / m
            marginal = (wall - start) / (m - 1) - baseline / m if m > 1 else per_job
            overhead_rows.append(
                [
                    f"`--launcher {launcher} --jobs 1`",
                    f"{wall:.2f} s",
                    f"{per_job * 1e3:+.0f} ms",
                    f"{fixed:.2f} s",
                    f"{marginal * 1e3:+.0f} ms",
                ]
            )
        print(f"({load()} after)")
        table(
            args.markdown,
            [f"{m} jobs, one at a time", "wall", "overhead per job", "start-up (1 job)", "per further job"],
            overhead_rows,
        )


def table(markdown: bool, head: list[str], rows: list[list[str]]) -> None:
    if markdown:
        print("| " + " | ".join(head) + " |")
        print("|" + "|".join("---:" if i else "---" for i in range(len(head))) + "|")
        for row in rows:
            print("| " + " | ".join(row) + " |")
        return
    widths = [max(len(cell) for cell in column) for column in zip(head, *rows, strict=True)]
    for row in [head, *rows]:
        print("  ".join(cell.rjust(width) for cell, width in zip(row, widths, strict=True)))


if __name__ == "__main__":
    main()
