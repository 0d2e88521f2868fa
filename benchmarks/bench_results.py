"""`morvel results` on sweep folders of 10^3 to 10^5 jobs: its time and memory per job, which
should stay flat as the folder grows (one pass over the records, a row kept per job).

    .venv/bin/python benchmarks/bench_results.py [--sizes 1000,10000,100000] [--markdown]

It writes each folder once into a temporary folder (a `multirun.json` and one `account.json`
per job, each storing a table of two numbers, as a training job's metrics), then runs the
command in a fresh interpreter three times on it: the table sorted by a value (`--sort`), the
table grouped over a swept seed (`--over`) and, where matplotlib is installed, a picture
(`--plot`). The figures are the median wall time of three runs and the child's peak resident
memory (`wait4`), each also per job.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent


def make(folder: pathlib.Path, count: int) -> None:
    rng = random.Random(count)
    folder.mkdir()
    jobs = []
    for index in range(count):
        accuracy = rng.random()
        values = {"metrics": {"accuracy": accuracy, "loss": 1 - accuracy}}
        action = {
            "place": 1,
            "name": "model",
            "class_key": "train.Model",
            "enabled": True,
            "seconds": 0.1,
            "stored": {"metrics": "dict of 2 items"},
            "values": values,
            "not_kept": {},
        }
        (folder / str(index)).mkdir()
        (folder / str(index) / "account.json").write_text(json.dumps({"status": "ok", "actions": [action]}))
        overrides = [f"model.lr={index % 100}", f"data.seed={index // 100}"]
        jobs.append(
            {"index": index, "overrides": overrides, "status": "ok", "seconds": 0.1, "folder": str(index)}
        )
    (folder / "multirun.json").write_text(json.dumps({"launcher": "local", "jobs": jobs}))


def timed(args: list[str], cwd: pathlib.Path) -> tuple[float, int]:
    """The wall time of `python -m morvel ARGS` and the child's peak memory in KiB."""
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    began = time.perf_counter()
    with tempfile.TemporaryFile() as errors:
        proc = subprocess.Popen(
            [sys.executable, "-m", "morvel", *args],
            cwd=cwd,
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=errors,
        )
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - began
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            errors.seek(0)
            raise SystemExit(
                f"morvel {' '.join(args)}: exit {proc.returncode}: {errors.read().decode()[-500:]}"
            )
    return wall, usage.ru_maxrss


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--markdown", action="store_true")
    options = parser.parse_args()
    sizes = [int(size) for size in options.sizes.split(",")]
    try:
        import matplotlib  # noqa: F401

        drawing = True
    except ImportError:
        drawing = False
    kinds = {
        "--sort": ["--sort", "model.metrics.accuracy"],
        "--over": ["--over", "data.seed", "--value", "model.metrics.accuracy"],
    }
    if drawing:
        kinds["--plot"] = ["--plot", "p.png", "--x", "model.lr", "--y", "model.metrics.accuracy"]
    rows = []
    with tempfile.TemporaryDirectory(prefix="morvel-bench-results-") as temporary:
        for size in sizes:
            folder = pathlib.Path(temporary) / f"sweep-{size}"
            make(folder, size)
            for kind, args in kinds.items():
                walls = []
                peak = 0
                for _ in range(3):
                    wall, peak = timed(["results", folder.name, *args], pathlib.Path(temporary))
                    walls.append(wall)
                wall = statistics.median(walls)
                rows.append((size, kind, wall, wall / size * 1e6, peak))
    if options.markdown:
        print("| jobs | command | wall (median of 3) | per job | peak memory |")
        print("|---:|---|---:|---:|---:|")
        for size, kind, wall, per_job, peak in rows:
            print(
                f"| {size:,} | `results {kind}` | {wall:.2f} s | {per_job:.0f} µs | {peak / 1024:.0f} MiB |"
            )
    else:
        for size, kind, wall, per_job, peak in rows:
            shown = f"{size:>7,} jobs  results {kind:<7} {wall:7.2f} s  {per_job:6.0f} µs/job"
            print(f"{shown}  peak {peak / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
