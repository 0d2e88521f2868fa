"""What the check's closing step (`morvel.findings.complete`) costs per component on a clean file.

    python benchmarks/bench_closing.py [--callgrind N]

Run it with an interpreter that has the project installed (``pip install .``, or the
environment of ``benchmarks/run.sh``). It writes the application file of ``bench_cli.py``
(N plain components, each receiving up to two earlier ones, all actions of the plan) and counts
instructions with valgrind's callgrind in child interpreters, each running a longer prefix of
the same steps after reading the file (``morvel.load``):

* the check with its closing step left out (the baseline, subtracted from every other figure);
* then, one after another, the parts of the closing step: getting the file's content, counting
  its colons, counting the document's entries, the type step;
* and the whole check, whose difference to the baseline is the closing step as the check runs it.

A part's figure is the difference between the prefix that ends with it and the one before it,
divided by N. The parts are run as the closing step runs them, from the same functions. The
garbage collector is off in the children: a collection comes when the objects made since the
last one reach a threshold, so with it on, a part's figure would hold the share of a collection
(thousands of instructions per component at this size) that it happens to set off.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import tempfile

import bench_cli
from bench_cli import PARTS, application, instructions

SCRIPT = """
import gc, logging, sys, pathlib
gc.disable()
logging.basicConfig(level=logging.WARNING)
sys.path.insert(0, {folder!r})
import bench_parts, morvel
from morvel import duplicates, findings
path = pathlib.Path({path!r})
app = morvel.load(path)
steps = {steps!r}
if "whole" in steps:
    morvel.check(app, imports=True)
else:
    complete = findings.complete
    findings.complete = lambda app, report, imports: report
    report = morvel.check(app, imports=True)
    findings.complete = complete
    source, document = app.origins.sources[0], app.origins.documents[0]
    if "content" in steps:
        content = findings.Files().content(source)
    if "colons" in steps:
        colons = duplicates._scan.byte_count(content, duplicates._COLON)
    if "entries" in steps:
        held = duplicates._scan.entries_reaching(document, colons)
    if "types" in steps:
        findings.type_mismatches(app, report.model)
"""

PARTS_OF_THE_STEP = [
    ("content", "the file's content (its bytes, read again)"),
    ("colons", "counting the colons"),
    ("entries", "counting the entries (to the colons' number)"),
    ("types", "the type step (no class has annotations)"),
]


def callgrind(n: int, folder: pathlib.Path) -> None:
    # One hash seed for every child, so that the figures differ only by the steps they run.
    bench_cli.CHILD_ENV["PYTHONHASHSEED"] = "0"
    path = folder / f"app-{n}.json"
    path.write_text(json.dumps(application(n)), encoding="utf-8")

    def count(*steps: str) -> int:
        return instructions(SCRIPT.format(folder=str(folder), path=str(path), steps=list(steps)))

    base = count()
    print(f"the check's closing step, instructions per component at N = {n:,} (callgrind)")
    print()
    print("| part | instructions |")
    print("|---|---:|")
    before, done = base, []
    total = 0.0
    for step, label in PARTS_OF_THE_STEP:
        done.append(step)
        now = count(*done)
        part = (now - before) / n
        total += part
        print(f"| {label} | {part:,.0f} |", flush=True)
        before = now
    print(f"| the parts together | {total:,.0f} |")
    whole = (count("whole") - base) / n
    print(f"| the closing step, as the check runs it | {whole:,.0f} |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--callgrind", type=int, default=10_000, metavar="N", help="components (10000)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="morvel-bench-") as temp:
        folder = pathlib.Path(temp)
        (folder / "bench_parts.py").write_text(PARTS, encoding="utf-8")
        callgrind(args.callgrind, folder)


if __name__ == "__main__":
    main()
