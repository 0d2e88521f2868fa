#!/usr/bin/env python3
"""Two checkouts of the project measured against each other in one run: BEFORE and AFTER.

    python benchmarks/compare.py BEFORE_DIR AFTER_DIR [--quick] [--rounds R] [--jobs J]

Each directory is a checkout whose `.venv` holds its own build (`scripts/run-tests.sh` makes it).
Every figure of a side is measured with that side's `.venv/bin/python`, which imports that
side's package and module: a worker process per side says where `morvel`, `morvel._scan` and
`_morvel` come from, and the comparison stops if any module of the package a side loaded lives
outside its directory (an editable install of another tree). The benchmark code is this
script's own `bench_cli.py` and `bench.py`, the same for both sides, so that only the package
differs.

First on the clock: rounds of every measure, each measure taken on both sides one after the
other, the side that goes first alternating (by round and by measure). A figure is the median
of a side's rounds; a ratio is the median of the rounds' after/before ratios, with their
quartiles beside, which tell the noise. Then the instructions (valgrind's callgrind, a child
process per count, several at once since a count does not depend on the machine's load), one
hash seed for every child:

* `morvel.load` + `morvel.run(app)` checked and `check_first=False`, on bench_cli.py's
  application of N = 10,000 components; `morvel.load` alone and the direct glue (`json.load`,
  a new Core, compose each action's component, execute) as controls; instructions per
  component, the imports subtracted;
* the command as a process: `morvel run FILE -q` with and without `--no-check` on that file,
  and the start-up: `morvel run one.json -q`, `morvel --version`, `morvel check one.json`
  (one.json: the application of one component); whole processes, instructions in millions;
* `_morvel.Core.compose` and `execute` in bench.py's workloads at N = 10,000 (`compose_flat`,
  `compose_graph`, `execute_none`), the module's column; nanoseconds and instructions per item,
  the set-up subtracted.

The command is the side's console script (`.venv/bin/morvel`, run by the side's interpreter),
or `python -m morvel` where there is none. Children write their bytecode cache, and each
command runs once before any measure, as a user's second run finds it.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
N = 10_000
BENCH_WORKLOADS = ("compose_flat", "compose_graph", "execute_none")

# name, label, unit; the clock's unit is ms for the whole runs and ns an item for the Core's
# workloads; instructions are per component, per item, or millions for a process.
MEASURES = (
    ("direct", "direct glue (control: json.load, Core, compose, execute)", "ms", "/comp"),
    ("load", "`morvel.load`", "ms", "/comp"),
    ("api", "`morvel.load` + `morvel.run(app)`, checked", "ms", "/comp"),
    ("api-unchecked", "`morvel.load` + `morvel.run(app, check_first=False)`", "ms", "/comp"),
    ("proc-run", "process: `morvel run app.json -q`", "ms", "M"),
    ("proc-run-unchecked", "process: `morvel run app.json -q --no-check`", "ms", "M"),
    ("start-run", "start-up: `morvel run one.json -q`", "ms", "M"),
    ("start-version", "start-up: `morvel --version`", "ms", "M"),
    ("start-check", "start-up: `morvel check one.json`", "ms", "M"),
    ("compose_flat", "`Core.compose`, bench.py compose_flat", "ns", "/item"),
    ("compose_graph", "`Core.compose`, bench.py compose_graph", "ns", "/item"),
    ("execute_none", "`Core.execute`, bench.py execute_none", "ns", "/item"),
)
COMMANDS = {
    "proc-run": ["run", "{big}", "-q"],
    "proc-run-unchecked": ["run", "{big}", "-q", "--no-check"],
    "start-run": ["run", "{one}", "-q"],
    "start-version": ["--version"],
    "start-check": ["check", "{one}"],
}


# -- the worker: one per side, run by that side's interpreter -----------------------------------


def command_prefix() -> list[str]:
    """How this interpreter's environment runs the command: its console script, else -m."""
    script = pathlib.Path(sys.prefix) / "bin" / "morvel"
    return [sys.executable, str(script)] if script.is_file() else [sys.executable, "-m", "morvel"]


def command_args(name: str, folder: pathlib.Path) -> list[str]:
    big, one = folder / f"app-{N}.json", folder / "one.json"
    return [arg.format(big=big, one=one) for arg in COMMANDS[name]]


def package_files() -> dict[str, str]:
    return {
        name: getattr(module, "__file__", None) or ""
        for name, module in sorted(sys.modules.items())
        if name in ("morvel", "_morvel") or name.startswith("morvel.")
    }


# `python -v`: "# extension module 'm' loaded from 'P'" (or "executed from"), "# code object from
# 'P'", "# CACHE matches P".
PATH_SAID = re.compile(
    r"# (?:extension module '[^']*' \w+ from|code object from) '([^']*)'$|# \S+ matches (\S+)$"
)


def command_files(folder: pathlib.Path) -> dict[str, str]:
    """The files of the package that the command's start-up and check import, as `python -v`
    tells them: the command runs in a process of its own, which could find another install."""
    import bench_cli

    found = {}
    for name in ("start-run", "start-check"):
        args = [sys.executable, "-v", *command_prefix()[1:], *command_args(name, folder)]
        proc = subprocess.run(args, capture_output=True, text=True, env=bench_cli.CHILD_ENV, check=True)
        for line in proc.stderr.splitlines():
            said = PATH_SAID.match(line)
            if said is None:
                continue
            path = said.group(1) or said.group(2)
            if "morvel" in os.path.basename(path) or f"{os.sep}morvel{os.sep}" in path:
                found.setdefault(path, f"(imported by `morvel {name[6:]}`)")
    return found


def write_files(folder: pathlib.Path) -> None:
    """bench_cli.py's application of N components and of one, and the module of its class.

    Written by a process of its own, so that neither worker's heap holds what making them left."""
    import bench_cli

    (folder / "bench_parts.py").write_text(bench_cli.PARTS, encoding="utf-8")
    (folder / f"app-{N}.json").write_text(json.dumps(bench_cli.application(N)), encoding="utf-8")
    (folder / "one.json").write_text(json.dumps(bench_cli.application(1)), encoding="utf-8")


def worker(folder: pathlib.Path) -> None:
    # Replies go to the original standard output; anything else written there goes to stderr.
    replies = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)
    import gc

    import bench_cli

    bench_cli.logging_quiet()
    sys.path.insert(0, str(folder))
    # The root logger stays at bench_cli's WARNING for bench.py's workloads too (its main() sets
    # INFO): compose and execute log nothing below WARNING. The direct glue finds bench_parts in
    # sys.modules.
    import bench
    import bench_parts  # noqa: F401

    import morvel

    path = folder / f"app-{N}.json"
    ctx = bench.Context(None, {})
    functions = {name: function for name, function, _target, _item in bench.WORKLOADS}
    workloads = {name: functions[name](N, ctx)["module"] for name in BENCH_WORKLOADS}
    gc.collect()
    gc.freeze()  # the workloads' set-up lives until the end, as in bench.py's measure()
    prefix = command_prefix()

    def untraced(function, *args):
        gc.collect()
        gc.disable()
        try:
            return function(*args)
        finally:
            gc.enable()

    def load_only() -> float:
        started = time.perf_counter()
        app = morvel.load(path)
        elapsed = time.perf_counter() - started
        del app
        return elapsed

    def measure(name: str, k: int) -> float:
        """Milliseconds, or nanoseconds an item for bench.py's workloads."""
        if name in workloads:
            prepare, run = workloads[name]
            return bench.timed(prepare, run, k) / (k * N)
        if name in COMMANDS:
            return bench_cli.process(prefix + command_args(name, folder), bench_cli.CHILD_ENV) * 1e3
        if name == "direct":
            return untraced(bench_cli.direct, folder, path) * 1e3
        if name == "load":
            return untraced(load_only) * 1e3
        return untraced(bench_cli.through_morvel, path, name == "api") * 1e3

    def items_per_sample(name: str) -> int:
        """Instances per sample of a workload, as bench.py's measure() chooses them."""
        settings = bench.Settings(
            argparse.Namespace(quick=False, sizes=[N], repeats=None, only=None, columns=None)
        )
        prepare, run = workloads[name]
        sample = bench.timed(prepare, run, 1) * 1e-9
        return max(1, min(settings.max_k(N), -int(-settings.sample_seconds // max(sample, 1e-9))))

    import _morvel

    try:
        from morvel import _scan

        scan_file = _scan.__file__
    except ImportError:
        scan_file = ""
    hello = {
        "executable": sys.executable,
        "prefix": sys.prefix,
        "morvel": morvel.__file__,
        "_morvel": _morvel.__file__,
        "_scan": scan_file,
        "command": prefix[1:],
        "version": sys.version.split()[0],
    }
    replies.write(json.dumps(hello) + "\n")
    for line in sys.stdin:
        request = json.loads(line)
        op = request["op"]
        if op == "measure":
            reply: object = measure(request["name"], request.get("k", 1))
        elif op == "calibrate":
            reply = items_per_sample(request["name"])
        elif op == "modules":
            reply = package_files()
        elif op == "command-modules":
            reply = command_files(folder)
        else:
            break
        replies.write(json.dumps(reply) + "\n")


# -- a count: one child per figure, run by the side's interpreter --------------------------------

BENCH_SCRIPT = """
import logging, sys
sys.path.insert(0, {harness!r})
logging.basicConfig(level="INFO")
import bench
functions = {{name: function for name, function, _target, _item in bench.WORKLOADS}}
prepare, run = functions[{name!r}]({n}, bench.Context(None, {{}}))["module"]
state = prepare(1)
if {work!r}:
    run(state)
"""


def count(part: dict[str, object]) -> int:
    """Instructions of one child under callgrind (bench_cli.instructions)."""
    import bench_cli

    folder = pathlib.Path(str(part["folder"]))
    kind = part["kind"]
    if kind == "api":
        script = bench_cli.CALLGRIND.format(
            folder=str(folder), path=str(folder / f"app-{N}.json"), work=part["work"], reading=part["reading"]
        )
        return bench_cli.instructions(script)
    if kind == "bench":
        script = BENCH_SCRIPT.format(harness=str(HERE), name=part["name"], n=N, work=part["work"])
        return bench_cli.instructions(script)
    return bench_cli.instructions("", *command_prefix()[1:], *command_args(str(part["name"]), folder))


# -- the comparison ------------------------------------------------------------------------------


def log(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def child_env(**extra: str) -> dict[str, str]:
    """The environment decides nothing: no PYTHONPATH, no user site, bytecode written."""
    drop = {"PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "PYTHONDONTWRITEBYTECODE", "VIRTUAL_ENV"}
    env = {key: value for key, value in os.environ.items() if key not in drop}
    env["PYTHONNOUSERSITE"] = "1"
    env.update(extra)
    return env


class Side:
    def __init__(self, label: str, root: pathlib.Path) -> None:
        self.label, self.root, self.checked = label, root, 0
        self.python = root / ".venv" / "bin" / "python"
        if not self.python.exists():
            raise SystemExit(f"compare: {self.python} is missing (run scripts/run-tests.sh in {root})")

    def start(self, folder: pathlib.Path) -> None:
        self.proc = subprocess.Popen(
            [str(self.python), str(HERE / "compare.py"), "--worker", str(folder)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            cwd=folder / "cwd",
            env=child_env(),
        )
        self.hello = self._read()

    def _read(self) -> object:
        assert self.proc.stdout is not None
        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit(f"compare: the {self.label} worker ended (its error is above)")
        return json.loads(line)

    def ask(self, op: str, **fields: object) -> object:
        assert self.proc.stdin is not None
        self.proc.stdin.write(json.dumps({"op": op, **fields}) + "\n")
        self.proc.stdin.flush()
        return self._read()

    def close(self) -> None:
        if self.proc.poll() is None:
            self.ask_quit()
        self.proc.wait()

    def ask_quit(self) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.write(json.dumps({"op": "quit"}) + "\n")
        self.proc.stdin.close()

    def check_origin(self) -> None:
        """Every module of the package this side loaded, in its worker and in the command's
        processes, lives in its checkout."""
        root = os.path.realpath(self.root)
        modules = self.ask("modules")
        command = self.ask("command-modules")
        assert isinstance(modules, dict) and isinstance(command, dict) and command
        files = [(file, f"({name})") for name, file in modules.items()] + list(command.items())
        strangers = [
            f"  {file} {what}" for file, what in files if not os.path.realpath(file).startswith(root + os.sep)
        ]
        if strangers:
            lines = "\n".join(strangers)
            raise SystemExit(f"compare: the {self.label} side loaded modules from elsewhere:\n{lines}")
        self.checked = len({file for file, _what in files})

    def git(self) -> str:
        def run(*args: str) -> str:
            proc = subprocess.run(["git", "-C", str(self.root), *args], capture_output=True, text=True)
            return proc.stdout.strip() if proc.returncode == 0 else "?"

        dirty = run("status", "--porcelain", "--untracked-files=no")
        return run("rev-parse", "--short", "HEAD") + (" (uncommitted changes)" if dirty else "")


def quartiles(values: list[float]) -> tuple[float, float]:
    if len(values) < 2:
        return values[0], values[0]
    q1, _q2, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return q1, q3


def clock(sides: tuple[Side, Side], rounds: int) -> dict[str, tuple[list[float], list[float]]]:
    names = [name for name, *_ in MEASURES]
    ks: dict[str, int] = {}
    for name in BENCH_WORKLOADS:
        # Before's choice serves both sides, so that both measure the same samples.
        before_k = sides[0].ask("calibrate", name=name)
        sides[1].ask("calibrate", name=name)
        assert isinstance(before_k, int)
        ks[name] = before_k
    log("compare: warming up (every measure once on each side)")
    for name in names:
        for side in sides:
            side.ask("measure", name=name, k=ks.get(name, 1))
    for side in sides:
        side.check_origin()
    times: dict[str, tuple[list[float], list[float]]] = {name: ([], []) for name in names}
    started = time.perf_counter()
    for r in range(rounds):
        for i, name in enumerate(names):
            order = (0, 1) if (r + i) % 2 == 0 else (1, 0)
            for which in order:
                value = sides[which].ask("measure", name=name, k=ks.get(name, 1))
                assert isinstance(value, float)
                times[name][which].append(value)
        log(f"compare: clock round {r + 1}/{rounds} ({time.perf_counter() - started:.0f} s)")
    return times


def count_specs(folder: pathlib.Path) -> dict[str, list[dict[str, object]]]:
    """The counts each figure is made of: its work first, then what is subtracted from it."""
    api = lambda work, reading: {"kind": "api", "work": work, "reading": reading}  # noqa: E731
    base = api("none", "none")
    specs: dict[str, list[dict[str, object]]] = {
        "direct": [api("direct", "json"), base],
        "load": [api("none", "load"), base],
        "api": [api("run", "load"), base],
        "api-unchecked": [api("run-unchecked", "load"), base],
    }
    for name in COMMANDS:
        specs[name] = [{"kind": "command", "name": name}]
    for name in BENCH_WORKLOADS:
        specs[name] = [
            {"kind": "bench", "name": name, "work": True},
            {"kind": "bench", "name": name, "work": False},
        ]
    for parts in specs.values():
        for part in parts:
            part["folder"] = str(folder)
    return specs


def instructions(sides: tuple[Side, Side], folder: pathlib.Path, jobs: int) -> dict[str, tuple[float, float]]:
    specs = count_specs(folder)
    unique: dict[tuple[int, str], dict[str, object]] = {}
    for parts in specs.values():
        for part in parts:
            for which in (0, 1):
                unique[(which, json.dumps(part, sort_keys=True))] = part

    def one(key: tuple[int, str]) -> int:
        side = sides[key[0]]
        proc = subprocess.run(
            [str(side.python), str(HERE / "compare.py"), "--count", key[1]],
            capture_output=True,
            text=True,
            cwd=folder / "cwd",
            env=child_env(PYTHONHASHSEED="0"),
        )
        if proc.returncode != 0:
            raise RuntimeError(f"count {key[1]} on the {side.label} side failed:\n{proc.stderr[-3000:]}")
        return int(proc.stdout.strip())

    log(f"compare: {len(unique)} callgrind counts, {jobs} at a time")
    started = time.perf_counter()
    counts: dict[tuple[int, str], int] = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(one, key): key for key in unique}
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            counts[futures[future]] = future.result()
            log(f"compare: count {done}/{len(unique)} ({time.perf_counter() - started:.0f} s)")
    figures: dict[str, tuple[float, float]] = {}
    for name, _label, _unit, iunit in MEASURES:
        parts = specs[name]
        values = []
        for which in (0, 1):
            got = [counts[(which, json.dumps(part, sort_keys=True))] for part in parts]
            total = got[0] - sum(got[1:])
            values.append(total / 1e6 if iunit == "M" else total / N)
        figures[name] = (values[0], values[1])
    return figures


def number(value: float, unit: str) -> str:
    if unit == "M":
        return f"{value:,.1f} M"
    if unit == "ms":
        return f"{value:,.1f} ms"
    if unit == "ns":
        return f"{value:,.0f} ns"
    return f"{value:,.0f}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before", nargs="?", type=pathlib.Path, help="the checkout before")
    parser.add_argument("after", nargs="?", type=pathlib.Path, help="the checkout after")
    parser.add_argument("--quick", action="store_true", help="11 rounds on the clock instead of 41")
    parser.add_argument("--rounds", type=int, help="rounds on the clock (41; 11 with --quick)")
    parser.add_argument(
        "--jobs",
        type=int,
        default=min(8, max(1, (os.cpu_count() or 2) // 2)),
        help="callgrind counts at once",
    )
    parser.add_argument("--no-callgrind", action="store_true", help="the clock only")
    parser.add_argument("--worker", type=pathlib.Path, help=argparse.SUPPRESS)
    parser.add_argument("--write", type=pathlib.Path, help=argparse.SUPPRESS)
    parser.add_argument("--count", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker)
        return 0
    if args.write:
        write_files(args.write)
        return 0
    if args.count:
        print(count(json.loads(args.count)))
        return 0
    if args.before is None or args.after is None:
        parser.error("BEFORE_DIR and AFTER_DIR are needed")
    rounds = args.rounds or (11 if args.quick else 41)
    begun = time.perf_counter()
    load_start = os.getloadavg()
    with tempfile.TemporaryDirectory(prefix="morvel-compare-") as temp:
        folder = pathlib.Path(temp)
        (folder / "cwd").mkdir()
        before, after = Side("before", args.before.resolve()), Side("after", args.after.resolve())
        sides = (before, after)
        subprocess.run(
            [str(before.python), str(HERE / "compare.py"), "--write", str(folder)],
            check=True,
            env=child_env(),
        )
        for side in sides:
            side.start(folder)
        try:
            for side in sides:
                side.check_origin()
            times = clock(sides, rounds)
            load_clock = os.getloadavg()
        finally:
            for side in sides:
                side.close()
        counts = {} if args.no_callgrind else instructions(sides, folder, args.jobs)
    load_end = os.getloadavg()

    out = print
    out(f"# {before.root} (before) against {after.root} (after)")
    out("")
    out(f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} cores; load average")
    out(
        f"(1 min) {load_start[0]:.1f} at the start, {load_clock[0]:.1f} after the clock rounds, "
        f"{load_end[0]:.1f} at the end; {time.perf_counter() - begun:.0f} s in all."
    )
    out("")
    for side in sides:
        hello = side.hello
        assert isinstance(hello, dict)
        out(f"- {side.label}: {side.root} at {side.git()}; python {hello['version']} {hello['executable']}")
        out(f"  - morvel {hello['morvel']}")
        out(f"  - morvel._scan {hello['_scan'] or '(none)'}")
        out(f"  - _morvel {hello['_morvel']}")
        out(f"  - the command: {' '.join(['python', *hello['command']])}")
        out(f"  - package files loaded by the worker and the command: {side.checked}, all in {side.root}")
    out("")
    out(
        f"Clock: medians of {rounds} interleaved rounds (each measure on both sides in turn, "
        "the side going first alternating); the ratio is the median of the rounds' after/before "
        "ratios, the quartiles of those ratios in brackets. Instructions: callgrind, one count "
        f"per side, hash seed 0. N = {N:,} components for the API and the process of app.json; "
        "the API and bench.py's rows in instructions have the imports and set-up subtracted."
    )
    out("")
    out(
        "| measure | before | after | after/before (quartiles) "
        "| instr. before | instr. after | after/before |"
    )
    out("|---|---:|---:|---:|---:|---:|---:|")
    for name, label, unit, iunit in MEASURES:
        b, a = times[name]
        ratios = [y / x for x, y in zip(b, a, strict=True)]
        q1, q3 = quartiles(ratios)
        cells = [
            label,
            number(statistics.median(b), unit),
            number(statistics.median(a), unit),
            f"{statistics.median(ratios):.3f} ({q1:.2f}-{q3:.2f})",
        ]
        if name in counts:
            ib, ia = counts[name]
            suffix = "" if iunit == "M" else f" {iunit}"
            cells += [number(ib, iunit) + suffix, number(ia, iunit) + suffix, f"{ia / ib:.4f}"]
        else:
            cells += ["", "", ""]
        out("| " + " | ".join(cells) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
