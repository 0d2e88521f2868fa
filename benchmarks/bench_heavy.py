"""Sweeps of jobs that import a heavy library, side by side with a plain script that does the
same jobs one after another in one process (the library imported once).

    python benchmarks/bench_heavy.py [--workload embed|standin] [--repeats 3] [--threads N]
                                     [--launchers local,dask,ray]

`--workload embed` (the default) is the real thing: support tickets classified by a logistic
regression (scikit-learn) on the embeddings of a pretrained sentence-embedding model
(sentence-transformers on torch, on the CPU), swept over two models and three values of C: six
jobs. Install its libraries with `pip install -r benchmarks/requirements-heavy.txt` beside
the project (and `.[dask,ray]` for those columns); the models are fetched from the model hub by
name the first time. `--workload standin` needs nothing: a module that computes for a second
and a half as it is imported, and jobs that compute for a quarter of a second each.

Each round measures every column once, in turn (script, then each sweep), so the figures of a
round are taken seconds apart; the figures are medians over `--repeats` rounds:

* script: `python script.py`, the six jobs in turn after one import, wall clock from start to end;
* `--jobs 1`, `--jobs 2`: `morvel run app.json --multirun ... --jobs N --quiet`, wall clock;
* `--jobs 1 --fresh`: one interpreter per job, as every sweep ran before warm workers;
* each launcher of `--launchers` beyond local at `--jobs 2` (a local cluster that the sweep starts).

The ratios: a sweep's wall over the script's; and a job's cost beyond the first, the jobs' own
times after the first (`multirun.json`) over the script's own times of the same jobs.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

EMBED = """
import logging
import time

import torch
from sentence_transformers import SentenceTransformer
from sklearn.linear_model import LogisticRegression

TOPICS = {
    "billing": ["I was charged twice for my {}", "the invoice for my {} is wrong", "my {} bill is high"],
    "login": ["I cannot sign in to my {}", "my {} password reset does not arrive", "locked out of my {}"],
    "shipping": ["my {} has not arrived yet", "the {} was delivered to the wrong address", "where is my {}"],
    "refund": ["I want my money back for the {}", "how do I return the {}", "the refund for my {} is late"],
}
THINGS = ["order", "account", "subscription", "parcel", "laptop", "phone", "plan", "ticket", "chair", "lamp"]


def tickets():
    texts, labels = [], []
    for label, (topic, patterns) in enumerate(TOPICS.items()):
        for pattern in patterns:
            for thing in THINGS:
                texts.append(pattern.format(thing))
                labels.append(label)
    return texts, labels


class Classify:
    def __init__(self, logger, model, C=1.0):
        self.logger = logger
        self.model = model
        self.C = C

    def __call__(self):
        texts, labels = tickets()
        encoder = SentenceTransformer(self.model, device="cpu")
        vectors = encoder.encode(texts, batch_size=32)
        train = [i for i in range(len(texts)) if i % 4]
        test = [i for i in range(len(texts)) if not i % 4]
        fitted = LogisticRegression(C=self.C, max_iter=2000).fit(vectors[train], [labels[i] for i in train])
        accuracy = fitted.score(vectors[test], [labels[i] for i in test])
        return {"accuracy": float(accuracy), "threads": torch.get_num_threads()}
"""

STANDIN = """
import time


def spin(seconds):
    end = time.perf_counter() + seconds
    turns = 0
    while time.perf_counter() < end:
        turns += 1
    return turns


spin(1.5)  # the import of a heavy library


class Classify:
    def __init__(self, logger, model, C=1.0):
        self.model = model
        self.C = C

    def __call__(self):
        return {"turns": spin(0.25)}
"""

WORKLOADS = {
    "embed": (
        EMBED,
        ["sentence-transformers/all-MiniLM-L6-v2", "sentence-transformers/all-MiniLM-L12-v2"],
        ["0.1", "1.0", "10.0"],
    ),
    "standin": (STANDIN, ["a", "b"], ["0.1", "1.0", "10.0"]),
}

SCRIPT = """
import json
import logging
import sys
import time

began = time.perf_counter()
import heavy_jobs

imported = time.perf_counter() - began
seconds = []
for model in sys.argv[1].split(","):
    for C in sys.argv[2].split(","):
        started = time.perf_counter()
        heavy_jobs.Classify(logger=logging.getLogger("heavy_jobs.Classify"), model=model, C=float(C))()
        seconds.append(time.perf_counter() - started)
print(json.dumps({"imported": imported, "seconds": seconds}))
"""


THREAD_VARIABLES = ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS")
THREADS: list[str] = []  # --threads N: the script's thread variables, each sweep's --threads-per-job


def environment() -> dict[str, str]:
    """This process's, with the console's progress bars of the model hub's client off (and the
    script's threads, with --threads)."""
    found = dict(os.environ, HF_HUB_DISABLE_PROGRESS_BARS="1", TQDM_DISABLE="1")
    for name in THREAD_VARIABLES:
        found.pop(name, None)
        if THREADS:
            found[name] = THREADS[0]
    return found


def write(folder: pathlib.Path, workload: str) -> tuple[list[str], list[str]]:
    source, models, values = WORKLOADS[workload]
    (folder / "heavy_jobs.py").write_text(source, encoding="utf-8")
    (folder / "script.py").write_text(SCRIPT, encoding="utf-8")
    app = {
        "components": {"classify": {"__reference__": "heavy_jobs.Classify", "model": models[0], "C": 1.0}},
        "plan": {"__rule__": "linear", "__action__": [{"__name__": "classify", "__enable__": True}]},
    }
    (folder / "app.json").write_text(json.dumps(app), encoding="utf-8")
    return models, values


def script(folder: pathlib.Path, models: list[str], values: list[str]) -> tuple[float, list[float]]:
    began = time.perf_counter()
    proc = subprocess.run(
        [sys.executable, "script.py", ",".join(models), ",".join(values)],
        cwd=folder,
        env=environment(),
        capture_output=True,
        text=True,
        check=True,
    )
    wall = time.perf_counter() - began
    return wall, json.loads(proc.stdout.splitlines()[-1])["seconds"]


def sweep(
    folder: pathlib.Path, models: list[str], values: list[str], args: list[str], out: str
) -> tuple[float, list[float]]:
    began = time.perf_counter()
    proc = subprocess.run(
        [
            sys.executable, "-m", "morvel", "run", "app.json", "--multirun", "--quiet",
            "--set", "classify.model=" + ",".join(models), "--set", "classify.C=" + ",".join(values),
            "--output-dir", out, *args, *(["--threads-per-job", THREADS[0]] if THREADS else []),
        ],
        cwd=folder, env=environment(), capture_output=True, text=True,
    )  # fmt: skip
    wall = time.perf_counter() - began
    if proc.returncode != 0:
        raise SystemExit(f"the sweep {args} failed:\n{proc.stderr}")
    jobs = json.loads((folder / out / "multirun.json").read_text(encoding="utf-8"))["jobs"]
    return wall, [float(job["seconds"]) for job in jobs]


def beyond_first(seconds: list[float]) -> float:
    return sum(seconds[1:])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workload", choices=tuple(WORKLOADS), default="embed")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--launchers", default="local", help="local, and dask and ray at --jobs 2")
    parser.add_argument(
        "--threads",
        type=int,
        help="threads per job, for the script and each sweep alike (default: the sweeps' share of "
        "the cores, the libraries' own default in the script); on a machine that others share, "
        "a few threads each keep the figures from measuring the others' load",
    )
    args = parser.parse_args()
    if args.threads is not None:
        THREADS.append(str(args.threads))
    launchers = [name for name in args.launchers.split(",") if name and name != "local"]
    columns: dict[str, list[str]] = {
        "--jobs 1": ["--jobs", "1"],
        "--jobs 2": ["--jobs", "2"],
        "--jobs 1 --fresh": ["--jobs", "1", "--fresh"],
        **{f"{name} --jobs 2": ["--launcher", name, "--jobs", "2"] for name in launchers},
    }
    walls: dict[str, list[float]] = {"script": [], **{name: [] for name in columns}}
    later: dict[str, list[float]] = {name: [] for name in walls}
    with tempfile.TemporaryDirectory(prefix="morvel-heavy-") as temporary:
        folder = pathlib.Path(temporary)
        models, values = write(folder, args.workload)
        script(folder, models, values)  # a first round fetches the models and warms the disk cache
        for round_ in range(args.repeats):
            wall, seconds = script(folder, models, values)
            walls["script"].append(wall)
            later["script"].append(beyond_first(seconds))
            for name, extra in columns.items():
                out = f"out-{round_}-{list(columns).index(name)}"
                wall, seconds = sweep(folder, models, values, extra, out)
                walls[name].append(wall)
                later[name].append(beyond_first(seconds))
            shown = ", ".join(f"{k} {v[-1]:.1f} s" for k, v in walls.items())
            print(f"round {round_ + 1}: {shown}", file=sys.stderr)
    base, base_later = statistics.median(walls["script"]), statistics.median(later["script"])
    lines = [
        "| 6 jobs | wall (s) | / script | jobs after the first (s) | / script's |",
        "|---|---:|---:|---:|---:|",
    ]
    for name in walls:
        wall, after = statistics.median(walls[name]), statistics.median(later[name])
        lines.append(f"| {name} | {wall:.2f} | {wall / base:.2f} | {after:.2f} | {after / base_later:.2f} |")
    load = os.getloadavg()[0]
    lines.append("")
    lines.append(
        f"workload {args.workload}, medians of {args.repeats} rounds, load average {load:.1f} at the end"
    )  # noqa: E501
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
