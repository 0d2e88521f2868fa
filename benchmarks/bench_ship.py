"""What shipping a sweep to workers that do not see the launch folder costs: packing the launch
folder's files into the archive once per sweep, and per job, on the worker, unpacking it into a
fresh folder and packing the job's folder for the way back (`morvel.launchers.ship`), against
the job's run itself.

    .venv/bin/python benchmarks/bench_ship.py [--sizes 1,10,100] [--files 1000] [--repeats 3]

For each size S (MiB), a folder of `--files` files of S MiB in all (random bytes, which do not
compress: the worst case for the archive) is packed, and the archive unpacked as the launching
machine unpacks a job's folder (each file flushed to disk); then one job of a
tiny application is run as `execute_job` runs it (a process of its own) and as `run_carried`
runs it (with the archive of S MiB), whose difference is what a carried job pays per job. Each
figure is the median over `--repeats`.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import tempfile
import time

from morvel.launchers.base import Outcome

APP = """{
  "components": {"tiny": {"__reference__": "bench_tiny.Tiny"}},
  "plan": {"__rule__": "linear", "__action__": [{"__name__": "tiny", "__enable__": true}]}
}
"""

TINY = """
import os
import pathlib


class Tiny:
    def __init__(self, logger):
        pass

    def __call__(self):
        pathlib.Path(os.environ["MORVEL_JOB_DIR"], "out.txt").write_text("done", encoding="utf-8")
        return {"ok": True}
"""


def median_of(repeats: int, work: object) -> float:
    times = []
    for _ in range(repeats):
        began = time.perf_counter()
        work()  # type: ignore[operator]
        times.append(time.perf_counter() - began)
    return statistics.median(times)


def ok(outcome: Outcome) -> None:
    if outcome.exit_status != 0:
        raise SystemExit(f"bench_ship: the job failed: {outcome.log}")


def measure(size: float, files: int, repeats: int) -> str:
    """The table's row for S MiB in `files` files."""
    from morvel.launchers import ship
    from morvel.launchers.base import JobSpec, execute_job

    with tempfile.TemporaryDirectory(prefix="bench-ship-") as temporary:
        launch = pathlib.Path(temporary, "launch")
        launch.mkdir()
        each = int(size * 2**20) // files
        for number in range(files):
            (launch / f"d{number % 20}").mkdir(exist_ok=True)
            (launch / f"d{number % 20}" / f"f{number}.bin").write_bytes(os.urandom(each))
        application = launch / "app.json"
        application.write_text(APP, encoding="utf-8")
        (launch / "bench_tiny.py").write_text(TINY, encoding="utf-8")
        limit = int(size * 2**20) * 2 + 2**20
        out = pathlib.Path(temporary, "out")
        made: list[ship.Cargo] = []
        pack = median_of(repeats, lambda: made.append(ship.pack(launch, [application], [], out, limit)))
        cargo = made[-1]

        def unpack() -> None:
            with tempfile.TemporaryDirectory() as into:
                assert ship.unpack(cargo.archive, pathlib.Path(into), limit) == []

        unpacked = median_of(repeats, unpack)
        job = pathlib.Path(temporary, "job")
        job.mkdir()
        spec = JobSpec(0, (str(application), "--json"), str(launch), str(job))
        alone = median_of(repeats, lambda: ok(execute_job(spec)))
        carried = cargo.carry(spec)
        shipped = median_of(repeats, lambda: ok(ship.run_carried(carried, cargo.archive, "here").outcome))
    return (
        f"| {size:g} | {files} | {pack:.3f} | {unpacked:.3f} | {alone:.3f} | {shipped:.3f} "
        f"| {shipped - alone:+.3f} |"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1,10,100", help="MiB of files, comma-separated")
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--repeats", type=int, default=3)
    options = parser.parse_args()
    print("| MiB | files | pack (s) | unpack, flushed (s) | job alone (s) | carried job (s) | per job (s) |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for size in (float(text) for text in options.sizes.split(",")):
        print(measure(size, options.files, options.repeats), flush=True)


if __name__ == "__main__":
    main()
