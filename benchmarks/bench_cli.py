"""What the morvel package and command add to composing and executing an application directly.

    python benchmarks/bench_cli.py [--sizes 1000,10000,50000] [--repeats 5]

Run it with an interpreter that has the project installed (``pip install .``, or the
environment of ``benchmarks/run.sh``). For each size N it writes an application file of N
components into a temporary folder, with a module of plain classes beside it, and measures in
turns (direct, API, API unchecked, direct, API, ...):

* direct: the glue every user writes by hand: read the JSON file, register the class with a
  new ``_morvel.Core``, compose every enabled action's component in plan order, execute the plan;
* ``morvel.load`` + ``morvel.run``, checking the application first (the command's default);
* the same without the check (``--no-check``);

and then, as whole processes (interpreter start-up included), ``python -c <the direct glue>``
against ``python -m morvel run FILE --quiet`` and ``--quiet --no-check``. Each figure is the
median over the repeats; each ratio the median of the per-repeat ratios to the direct column.

A second table measures what `morvel.check` adds after following composition (keys given twice,
and the line and column of each problem reported): the check as before (that step left out),
with the positions step alone, and whole, for the clean file; and as before and whole for the
same file with one problem in its last component, whose position is then looked up.

Each component has three plain entries and receives up to two earlier components through
"__compose__" (every one of them composed before by the plan, as the plan lists the components
in order), and its call returns None; all N are actions of the plan.

``--scaling`` measures instead the cost per component of ``morvel.check`` (classes imported)
and of the unchecked run, against the direct glue, on two shapes of 10^3 to 10^5 components:
a flat file (no component receives another) and a chain (each receives the one before it, the
plan runs the last one, so composing it composes the whole chain on demand). A cost per
component that stays flat from the smallest size to the largest is time in proportion to the
file.

``--targets`` measures the figures the package is held to, on three shapes of file (*flat*, no
component receives another; *injected*, the file above; *chain*, each component receives the one
before it and the plan runs the last) at 10^4 and 10^5 components (or ``--sizes``): on the clock
first, in one process, the direct glue against ``morvel.load`` + ``morvel.run`` checked and not,
``--rounds`` rounds whose three sides go in shuffled order, the collector on as in a program (or
off on every side, ``--collector-off``), each ratio the median of the rounds' ratios with their
quartiles; the instructions of each side beside it (callgrind, ``--jobs`` children at once,
while the clock runs: the clock then shares the machine with them; ``--no-callgrind`` leaves them
out); then, as processes, the glue as a script against ``morvel run -q`` (with and without
``--no-check``), ``morvel --version`` and ``morvel check`` on a file of one component, in
shuffled rounds; and the peak memory (the children's ``ru_maxrss``) of the glue, ``morvel run -q``
(with and without ``--no-check``) and ``morvel check`` at the largest size. The command is the
environment's console script, as a user runs it.

``--callgrind`` counts instructions (valgrind's callgrind) instead of timing: each column runs
in a child process under callgrind twice, once only reading and preparing and once doing the
work too, and the difference is divided by N. The reading of the file is measured apart
(`json.load` for the glue, `morvel.load` for the package), and the last column adds each side's
own reading to it: the ratio of a whole program to the glue that reads the file itself.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import _morvel

import morvel

PARTS = """
class Part:
    def __init__(self, logger, a, b, c, **injected):
        self.injected = injected

    def __call__(self):
        return None
"""

DIRECT = """
import json, sys
import _morvel
sys.path.insert(0, {folder!r})
import bench_parts

with open({path!r}, encoding="utf-8") as file:
    document = json.load(file)
components, plan = document["components"], document["plan"]
core = _morvel.Core()
core.register_class("", bench_parts.Part)
for action in plan["__action__"]:
    if action["__enable__"]:
        core.compose(action["__name__"], components)
core.execute(plan)
"""


def application(n: int) -> dict[str, object]:
    components: dict[str, object] = {}
    for i in range(n):
        deps = sorted({f"part{j}" for j in (i // 2, i - 1) if 0 <= j < i})
        components[f"part{i}"] = {
            "__reference__": "bench_parts.Part",
            "a": i,
            "b": f"text {i}",
            "c": [i, i + 1],
            "__compose__": deps,
        }
    actions = [{"__name__": name, "__enable__": True} for name in components]
    return {"components": components, "plan": {"__rule__": "linear", "__action__": actions}}


def direct(folder: pathlib.Path, path: pathlib.Path) -> float:
    started = time.perf_counter()
    with open(path, encoding="utf-8") as file:
        document = json.load(file)
    components, plan = document["components"], document["plan"]
    core = _morvel.Core()
    core.register_class("", sys.modules["bench_parts"].Part)
    for action in plan["__action__"]:
        if action["__enable__"]:
            core.compose(action["__name__"], components)
    core.execute(plan)
    return time.perf_counter() - started


def through_morvel(path: pathlib.Path, check_first: bool) -> float:
    started = time.perf_counter()
    result = morvel.run(morvel.load(path), check_first=check_first)
    elapsed = time.perf_counter() - started
    # Freed after the clock stops, as the direct glue's Core and objects are.
    del result
    return elapsed


# The child interpreters write their bytecode cache, even where this one's environment says not
# to: otherwise every process would compile the package anew, which no user's second run does.
CHILD_ENV = {key: value for key, value in os.environ.items() if key != "PYTHONDONTWRITEBYTECODE"}


def ms(times: dict[str, list[float]], key: str) -> str:
    """The median of a column, in milliseconds."""
    return f"{statistics.median(times[key]) * 1e3:,.1f} ms"


def process(args: list[str], env: dict[str, str]) -> float:
    started = time.perf_counter()
    subprocess.run(args, check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - started


def measure(n: int, repeats: int, folder: pathlib.Path) -> dict[str, list[float]]:
    path = folder / f"app-{n}.json"
    path.write_text(json.dumps(application(n)), encoding="utf-8")
    env = CHILD_ENV
    times: dict[str, list[float]] = {
        key: []
        for key in ("direct", "api", "api-unchecked", "process-direct", "process", "process-unchecked")
    }
    script = DIRECT.format(folder=str(folder), path=str(path))
    for _ in range(repeats):
        gc.collect()
        gc.disable()
        try:
            times["direct"].append(direct(folder, path))
            times["api"].append(through_morvel(path, True))
            times["api-unchecked"].append(through_morvel(path, False))
        finally:
            gc.enable()
        times["process-direct"].append(process([sys.executable, "-c", script], env))
        times["process"].append(process([sys.executable, "-m", "morvel", "run", str(path), "--quiet"], env))
        times["process-unchecked"].append(
            process([sys.executable, "-m", "morvel", "run", str(path), "--quiet", "--no-check"], env)
        )
    return times


def check_costs(n: int, repeats: int, folder: pathlib.Path) -> dict[str, list[float]]:
    """The check without its closing step (keys given twice, positions), with the positions
    alone, and whole; on a clean file and on one with a single problem."""
    from morvel import findings

    clean = folder / f"app-{n}.json"
    document = application(n)
    last = document["components"][f"part{n - 1}"]  # type: ignore[index]
    last["__refrence__"] = last.pop("__reference__")
    faulty = folder / f"faulty-{n}.json"
    faulty.write_text(json.dumps(document), encoding="utf-8")
    apps = {"clean": morvel.load_files([clean]), "faulty": morvel.load_files([faulty])}
    complete, duplicate_keys = findings.complete, findings.duplicate_keys

    def skipped(app: morvel.Application, report: morvel.Report, imports: bool) -> morvel.Report:
        return report

    def timed(app: morvel.Application, step: str) -> float:
        if step == "before":
            findings.complete = skipped  # type: ignore[assignment]
        elif step == "positions":
            findings.duplicate_keys = lambda app, finder: []  # type: ignore[assignment]
        try:
            started = time.perf_counter()
            morvel.check(app)
            return time.perf_counter() - started
        finally:
            findings.complete, findings.duplicate_keys = complete, duplicate_keys

    columns = {
        "before": ("clean", "before"),
        "positions": ("clean", "positions"),
        "clean": ("clean", "whole"),
        "before-faulty": ("faulty", "before"),
        "faulty": ("faulty", "whole"),
    }
    times: dict[str, list[float]] = {key: [] for key in columns}
    for _ in range(repeats):
        gc.collect()
        for key, (which, step) in columns.items():
            times[key].append(timed(apps[which], step))
    return times


def ratio(times: dict[str, list[float]], key: str, base: str) -> float:
    return statistics.median(a / b for a, b in zip(times[key], times[base], strict=True))


def shaped(n: int, shape: str) -> dict[str, object]:
    """A flat file of N components (all actions) or a chain of N (the last one the action)."""
    components: dict[str, object] = {}
    for i in range(n):
        component: dict[str, object] = {"__reference__": "bench_parts.Part", "a": i, "b": "b", "c": None}
        if shape == "chain" and i:
            component["__compose__"] = [f"part{i - 1}"]
        components[f"part{i}"] = component
    names = list(components) if shape == "flat" else [f"part{n - 1}"]
    actions = [{"__name__": name, "__enable__": True} for name in names]
    return {"components": components, "plan": {"__rule__": "linear", "__action__": actions}}


def checking(path: pathlib.Path) -> float:
    app = morvel.load(path)
    started = time.perf_counter()
    report = morvel.check(app, imports=True)
    elapsed = time.perf_counter() - started
    assert report.clean, report.problems[:3]
    return elapsed


def scaling(sizes: list[int], repeats: int, folder: pathlib.Path) -> None:
    print("cost per component (ns), median of", repeats, "repeats")
    print()
    print("| shape | N | direct | morvel.check | unchecked morvel.run |")
    print("|---|---:|---:|---:|---:|")
    for shape in ("flat", "chain"):
        for n in sizes:
            path = folder / f"{shape}-{n}.json"
            path.write_text(json.dumps(shaped(n, shape)), encoding="utf-8")
            times: dict[str, list[float]] = {"direct": [], "check": [], "run": []}
            for _ in range(repeats):
                gc.collect()
                gc.disable()
                try:
                    times["direct"].append(direct(folder, path))
                    times["check"].append(checking(path))
                    times["run"].append(through_morvel(path, False))
                finally:
                    gc.enable()
            cells = [f"{statistics.median(times[k]) / n * 1e9:,.0f}" for k in ("direct", "check", "run")]
            print(f"| {shape} | {n:,} | " + " | ".join(cells) + " |", flush=True)


CALLGRIND = """
import json, logging, sys, pathlib
logging.basicConfig(level=logging.WARNING)
sys.path.insert(0, {folder!r})
sys.setrecursionlimit(10000)
import _morvel, bench_parts, morvel
path = pathlib.Path({path!r})
work = {work!r}
reading = {reading!r}
if reading in ("both", "load"):
    app = morvel.load(path)
if reading in ("both", "json"):
    with open(path, encoding="utf-8") as file:
        document = json.load(file)
if work == "direct":
    components, plan = document["components"], document["plan"]
    core = _morvel.Core()
    core.register_class("", bench_parts.Part)
    for action in plan["__action__"]:
        if action["__enable__"]:
            core.compose(action["__name__"], components)
    core.execute(plan)
elif work == "check":
    morvel.check(app, imports=True)
elif work == "run":
    morvel.run(app)
elif work == "run-unchecked":
    morvel.run(app, check_first=False)
elif work == "run-unchecked-q":
    morvel.run(app, check_first=False, records=False)
elif work == "run-q":
    morvel.run(app, records=False)
"""


def instructions(script: str, *args: str) -> int:
    """The instructions a child interpreter runs: `python -c script`, or `python ARGS`, once its
    modules' bytecode is cached (a first run writes it), as a user's second run finds it."""
    command = [sys.executable, *args] if args else [sys.executable, "-c", script]
    subprocess.run(command, capture_output=True, check=True, env=CHILD_ENV)
    proc = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *command],
        capture_output=True,
        text=True,
        check=True,
        env=CHILD_ENV,
    )
    for line in proc.stderr.splitlines():
        if "Collected :" in line:
            return int(line.rsplit(":", 1)[1])
    raise RuntimeError(proc.stderr[-2000:])


COLUMNS = ("direct", "check", "run", "run-q", "run-unchecked", "run-unchecked-q")


def callgrind(
    n: int, folder: pathlib.Path, columns: tuple[str, ...] = COLUMNS, processes: bool = True
) -> None:
    path = folder / f"app-{n}.json"
    path.write_text(json.dumps(application(n)), encoding="utf-8")

    def count(work: str, reading: str = "both") -> int:
        return instructions(CALLGRIND.format(folder=str(folder), path=str(path), work=work, reading=reading))

    base = count("none")
    # What reading the file costs each side: the glue's `json.load`, the package's `morvel.load`.
    bare = count("none", "none")
    read_json, read_load = (count("none", "json") - bare) / n, (count("none", "load") - bare) / n
    print(f"instructions per component at N = {n:,} (callgrind; reading and imports subtracted)")
    print(f"reading the file: json.load {read_json:,.0f}, morvel.load {read_load:,.0f}")
    print()
    print("| column | instructions | ratio to direct | with each side's reading |")
    print("|---|---:|---:|---:|")
    counts = {}
    for work in ("direct", *[c for c in columns if c != "direct"]):
        counts[work] = (count(work) - base) / n
        read = read_json if work == "direct" else read_load
        whole = (counts[work] + read) / (counts["direct"] + read_json)
        alone = counts[work] / counts["direct"]
        print(f"| {work} | {counts[work]:,.0f} | {alone:.2f} | {whole:.2f} |", flush=True)
    if not processes:
        return
    # Whole processes on a file of one component: start-up is most of what they cost.
    one = folder / "app-1.json"
    one.write_text(json.dumps(application(1)), encoding="utf-8")
    script = DIRECT.format(folder=str(folder), path=str(one))
    glue = instructions(script)
    print()
    print("instructions of whole processes, one component (millions; the ratio to the glue as a script)")
    print()
    print("| process | instructions | ratio |")
    print("|---|---:|---:|")
    print(f"| python -c pass | {instructions('pass') / 1e6:,.1f} M | |")
    print(f"| the direct glue | {glue / 1e6:,.1f} M | 1.00 |")
    for label, extra in (("`morvel run -q`", []), ("`morvel run -q --no-check`", ["--no-check"])):
        total = instructions("", "-m", "morvel", "run", str(one), "--quiet", *extra)
        print(f"| {label} | {total / 1e6:,.1f} M | {total / glue:.2f} |", flush=True)


# -- the targets: every shape on the clock, instructions beside, start-up and peak memory ---------

SHAPES = ("flat", "injected", "chain")


def shape_document(n: int, shape: str) -> dict[str, object]:
    """The application of N components of one shape: *flat*, no component receives another,
    all are actions; *injected*, bench_cli's usual file, up to two earlier components received
    through "__compose__", all actions; *chain*, each receives the one before it and the plan
    runs the last, so composing it composes the whole chain on demand."""
    if shape == "injected":
        return application(n)
    return shaped(n, shape)


def round_quartiles(values: list[float]) -> tuple[float, float]:
    if len(values) < 2:
        return values[0], values[0]
    q1, _q2, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return q1, q3


def in_process(path: pathlib.Path, work: str, collector: bool = True) -> float:
    """One measure of a side, the collector as a program has it (on), or off on every side:
    the direct glue, or `morvel.load` + `morvel.run` checked or not; what it built is freed
    after the clock stops."""
    gc.collect()
    if not collector:
        gc.disable()
    try:
        if work == "direct":
            return direct(path.parent, path)
        return through_morvel(path, work == "checked")
    finally:
        gc.enable()


TARGET_CALLGRIND = """
import logging, sys, pathlib
logging.basicConfig(level=logging.WARNING)
sys.path.insert(0, {folder!r})
import json, _morvel, bench_parts, morvel
path = pathlib.Path({path!r})
work = {work!r}
if work == "direct":
    with open(path, encoding="utf-8") as file:
        document = json.load(file)
    components, plan = document["components"], document["plan"]
    core = _morvel.Core()
    core.register_class("", bench_parts.Part)
    for action in plan["__action__"]:
        if action["__enable__"]:
            core.compose(action["__name__"], components)
    core.execute(plan)
elif work in ("checked", "unchecked"):
    morvel.run(morvel.load(path), check_first=work == "checked")
"""


def counted(jobs: list[tuple[str, str, list[str]]], parallel: int) -> dict[str, int]:
    """Instruction counts of child processes, several under callgrind at once (a count does not
    depend on the machine's load): name -> (script or "", args)."""
    import concurrent.futures

    def one(job: tuple[str, str, list[str]]) -> tuple[str, int]:
        name, script, args = job
        return name, instructions(script, *args)

    with concurrent.futures.ThreadPoolExecutor(max_workers=parallel) as pool:
        return dict(pool.map(one, jobs))


# Linux keeps, as a child's peak, the largest resident set its process had, including the image it
# replaced by exec: a child forked straight from this interpreter would count this one's memory.
# A small launcher, itself forked from here, forks and execs the child and tells its peak.
LAUNCHER = """
import os, sys
pid = os.fork()
if pid == 0:
    fd = os.open(os.devnull, os.O_WRONLY)
    os.dup2(fd, 1)
    os.dup2(fd, 2)
    os.execv(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)
"""


def peak_kb(args: list[str]) -> int:
    """The peak resident set of a child process, in kB (its `ru_maxrss`)."""
    proc = subprocess.run(
        [sys.executable, "-S", "-c", LAUNCHER, *args],
        env=CHILD_ENV,
        capture_output=True,
        text=True,
        check=True,
    )
    status, peak = proc.stdout.split()
    if status != "0":
        raise RuntimeError(f"{args} exited {status}")
    return int(peak)


def spread(values: list[float]) -> str:
    q1, q3 = round_quartiles(values)
    return f"{statistics.median(values):.2f} ({q1:.2f} to {q3:.2f})"


def targets(
    sizes: list[int], rounds: int, folder: pathlib.Path, parallel: int, counts: bool, collector: bool = True
) -> None:
    """Every figure of the targets; see `--targets`."""
    import random

    shuffle = random.Random(31).shuffle
    one = folder / "one.json"
    one.write_text(json.dumps(application(1)), encoding="utf-8")
    files = {}
    for shape in SHAPES:
        for n in sizes:
            files[shape, n] = folder / f"{shape}-{n}.json"
            files[shape, n].write_text(json.dumps(shape_document(n, shape)), encoding="utf-8")
    script = pathlib.Path(sys.prefix) / "bin" / "morvel"  # the console script, as a user runs it
    command = [sys.executable, str(script)] if script.is_file() else [sys.executable, "-m", "morvel"]
    glue = DIRECT.format(folder=str(folder), path=str(one))
    processes = {
        "glue": [sys.executable, "-c", glue],
        "run -q": [*command, "run", str(one), "-q"],
        "run -q --no-check": [*command, "run", str(one), "-q", "--no-check"],
        "--version": [*command, "--version"],
        "check": [*command, "check", str(one)],
    }
    jobs: list[tuple[str, str, list[str]]] = []
    if counts:
        for (shape, n), path in files.items():
            for work in ("none", "direct", "checked", "unchecked"):
                script = TARGET_CALLGRIND.format(folder=str(folder), path=str(path), work=work)
                jobs.append((f"{shape} {n} {work}", script, []))
        for name, args in processes.items():
            jobs.append((name, glue if name == "glue" else "", [] if name == "glue" else args[1:]))
    import concurrent.futures

    pool = concurrent.futures.ThreadPoolExecutor(max_workers=1)
    pending = pool.submit(counted, jobs, parallel) if jobs else None
    print(f"python {sys.version.split()[0]}, _morvel from {_morvel.__file__}")
    state = "on" if collector else "off on every side"
    print(f"on the clock: {rounds} rounds, the sides of a round in shuffled order, the collector {state}")
    if pending is not None:
        print(f"(callgrind counts run beside, {parallel} at a time: the clock shares the machine with them)")
    print()
    print(
        "| shape | N | direct | checked | ratio (quartiles) | unchecked | ratio (quartiles) "
        "| instructions: checked | unchecked |"
    )
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    clock_rows = []
    for shape in SHAPES:
        for n in sizes:
            path = files[shape, n]
            for work in ("direct", "checked", "unchecked"):
                in_process(path, work, collector)  # warm: imports, the class module, the allocator
            times: dict[str, list[float]] = {"direct": [], "checked": [], "unchecked": []}
            for _ in range(rounds):
                order = list(times)
                shuffle(order)
                for work in order:
                    times[work].append(in_process(path, work, collector))
            ratios = {
                work: [a / b for a, b in zip(times[work], times["direct"], strict=True)]
                for work in ("checked", "unchecked")
            }
            clock_rows.append((shape, n, times, ratios))
    counts_found = pending.result() if pending is not None else {}
    pool.shutdown()
    for shape, n, times, ratios in clock_rows:
        cells = [shape, f"{n:,}", ms(times, "direct"), ms(times, "checked"), spread(ratios["checked"])]
        cells += [ms(times, "unchecked"), spread(ratios["unchecked"])]
        if counts_found:
            base = counts_found[f"{shape} {n} none"]
            glue_count = counts_found[f"{shape} {n} direct"] - base
            for work in ("checked", "unchecked"):
                cells.append(f"{(counts_found[f'{shape} {n} {work}'] - base) / glue_count:.2f}")
        else:
            cells += ["", ""]
        print("| " + " | ".join(cells) + " |", flush=True)

    print()
    print("whole processes on a file of one component, against the glue as a script")
    print()
    print("| process | clock | ratio (quartiles) | instructions | ratio |")
    print("|---|---:|---:|---:|---:|")
    for args in processes.values():
        process(args, CHILD_ENV)  # the bytecode cache written, as a user's second run finds it
    proc_times: dict[str, list[float]] = {name: [] for name in processes}
    for _ in range(rounds * 3):
        order = list(processes)
        shuffle(order)
        for name in order:
            proc_times[name].append(process(processes[name], CHILD_ENV))
    for name in processes:
        ratios = [a / b for a, b in zip(proc_times[name], proc_times["glue"], strict=True)]
        cells = [f"`{name}`" if name != "glue" else "the glue", ms(proc_times, name), spread(ratios)]
        if counts_found:
            total = counts_found[name]
            cells += [f"{total / 1e6:,.1f} M", f"{total / counts_found['glue']:.2f}"]
        else:
            cells += ["", ""]
        print("| " + " | ".join(cells) + " |", flush=True)

    big = max(sizes)
    print()
    print(f"peak memory (the children's maxrss) at N = {big:,}, against the glue as a script; median of 3")
    print()
    print("| shape | glue | `morvel run -q` | ratio | `run -q --no-check` | ratio | `check` | ratio |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for shape in SHAPES:
        path = files[shape, big]
        sides = {
            "glue": [sys.executable, "-c", DIRECT.format(folder=str(folder), path=str(path))],
            "run": [*command, "run", str(path), "-q"],
            "unchecked": [*command, "run", str(path), "-q", "--no-check"],
            "check": [*command, "check", str(path)],
        }
        peaks = {name: statistics.median(peak_kb(args) for _ in range(3)) for name, args in sides.items()}
        cells = [shape, f"{peaks['glue'] / 1024:,.0f} MB"]
        for name in ("run", "unchecked", "check"):
            cells += [f"{peaks[name] / 1024:,.0f} MB", f"{peaks[name] / peaks['glue']:.2f}"]
        print("| " + " | ".join(cells) + " |", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--sizes", default="1000,10000,50000", help="numbers of components (1000,10000,50000)"
    )
    parser.add_argument("--repeats", type=int, default=5, help="measurements of each column per size (5)")
    parser.add_argument("--scaling", action="store_true", help="cost per component, flat files and chains")
    parser.add_argument("--callgrind", type=int, metavar="N", help="instruction counts at N components")
    parser.add_argument(
        "--targets",
        action="store_true",
        help="every shape at --sizes (10000,100000) on the clock with instructions beside, "
        "the processes' start-up and peak memory",
    )
    parser.add_argument("--rounds", type=int, default=11, help="with --targets: rounds on the clock (11)")
    parser.add_argument("--jobs", type=int, default=4, help="with --targets: callgrind counts at once (4)")
    parser.add_argument(
        "--no-callgrind", action="store_true", help="with --targets: the clock and memory only"
    )
    parser.add_argument(
        "--collector-off",
        action="store_true",
        help="with --targets: the in-process measures with the collector off on every side",
    )
    parser.add_argument(
        "--columns",
        default=",".join(COLUMNS),
        help="with --callgrind: the columns counted (direct always), and no whole processes unless all are",
    )
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    logging_quiet()
    with tempfile.TemporaryDirectory(prefix="morvel-bench-") as temp:
        folder = pathlib.Path(temp)
        (folder / "bench_parts.py").write_text(PARTS, encoding="utf-8")
        sys.path.insert(0, str(folder))
        import bench_parts  # noqa: F401

        if args.scaling:
            scaling(sizes, args.repeats, folder)
            return
        if args.targets:
            chosen = sizes if args.sizes != parser.get_default("sizes") else [10_000, 100_000]
            targets(chosen, args.rounds, folder, args.jobs, not args.no_callgrind, not args.collector_off)
            return
        if args.callgrind:
            columns = tuple(c for c in args.columns.split(",") if c)
            unknown = set(columns) - set(COLUMNS)
            if unknown:
                parser.error(
                    f"--columns: no such column {', '.join(sorted(unknown))} (of {', '.join(COLUMNS)})"
                )
            callgrind(args.callgrind, folder, columns, processes=set(columns) >= set(COLUMNS))
            return

        print(f"morvel run against composing and executing directly; median of {args.repeats} repeats")
        print(f"python {sys.version.split()[0]}, _morvel from {_morvel.__file__}")
        print()
        header = (
            "| N | direct | morvel.run | ratio | unchecked | ratio "
            "| process: direct | `morvel run -q` | ratio | `--no-check` | ratio |"
        )
        print(header)
        print("|" + "---:|" * 11)
        for n in sizes:
            times = measure(n, args.repeats, folder)
            cells = [
                f"{n:,}",
                ms(times, "direct"),
                ms(times, "api"),
                f"{ratio(times, 'api', 'direct'):.2f}",
                ms(times, "api-unchecked"),
                f"{ratio(times, 'api-unchecked', 'direct'):.2f}",
                ms(times, "process-direct"),
                ms(times, "process"),
                f"{ratio(times, 'process', 'process-direct'):.2f}",
                ms(times, "process-unchecked"),
                f"{ratio(times, 'process-unchecked', 'process-direct'):.2f}",
            ]
            print("| " + " | ".join(cells) + " |", flush=True)

        print()
        print("morvel.check: as before (no duplicate keys, no positions), with positions, whole")
        print()
        print(
            "| N | clean: before | with positions | ratio | whole | ratio "
            "| one problem: before | whole | ratio |"
        )
        print("|" + "---:|" * 9)
        for n in sizes:
            times = check_costs(n, args.repeats, folder)
            cells = [
                f"{n:,}",
                ms(times, "before"),
                ms(times, "positions"),
                f"{ratio(times, 'positions', 'before'):.2f}",
                ms(times, "clean"),
                f"{ratio(times, 'clean', 'before'):.2f}",
                ms(times, "before-faulty"),
                ms(times, "faulty"),
                f"{ratio(times, 'faulty', 'before-faulty'):.2f}",
            ]
            print("| " + " | ".join(cells) + " |", flush=True)


def logging_quiet() -> None:
    # The Core's logging defaults apply to the first Core: INFO to stderr. Nothing logs at INFO here.
    import logging

    logging.basicConfig(level=logging.WARNING)


if __name__ == "__main__":
    main()
