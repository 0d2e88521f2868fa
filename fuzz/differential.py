"""Run the differential check of ``_morvel.Core`` against the Python model
for as long as asked.

    PYTHONPATH=build .venv/bin/python fuzz/differential.py --seconds 600
    PYTHONPATH=build .venv/bin/python fuzz/differential.py --examples 20000 --keep-going

Each round runs a batch of random scenarios under a fresh seed; a
disagreement is shrunk by hypothesis and printed with its scenario.  With
``--trace FILE`` the scenario about to run is written to FILE first, so a
crash of the interpreter leaves the scenario that caused it behind.
"""

import argparse
import faulthandler
import logging
import os
import random
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

# A root handler before the first Core() keeps logging.basicConfig from
# installing one that prints every record of the run.
logging.getLogger().addHandler(logging.NullHandler())

import test_differential  # noqa: E402
from hypothesis import HealthCheck, Phase, given, settings  # noqa: E402
from hypothesis import seed as use_seed  # noqa: E402


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, help="run for this long (default 60 unless --examples)")
    parser.add_argument("--examples", type=int, help="run at least this many scenarios")
    parser.add_argument("--seed", type=int, help="seed of the first round (default: random)")
    parser.add_argument("--batch", type=int, default=100, help="scenarios per round")
    parser.add_argument("--keep-going", action="store_true", help="go on after a disagreement")
    parser.add_argument("--no-shrink", action="store_true", help="report disagreements unshrunk")
    parser.add_argument("--trace", help="write each scenario to this file before it runs")
    args = parser.parse_args(argv)
    if args.seconds is None and args.examples is None:
        args.seconds = 60.0
    faulthandler.enable()

    count = 0
    failures = 0
    started = time.monotonic()
    first_seed = args.seed if args.seed is not None else random.randrange(2**32)
    phases = [Phase.generate] if args.no_shrink else [Phase.generate, Phase.shrink]

    def done():
        if args.examples is not None and count >= args.examples:
            return True
        return args.seconds is not None and time.monotonic() - started >= args.seconds

    def case(scenario):
        nonlocal count
        count += 1
        if args.trace:
            with open(args.trace, "w", encoding="utf-8") as trace:
                trace.write(repr(scenario) + "\n")
        test_differential.check(scenario)

    round_ = 0
    while not done():
        batch = args.batch
        if args.examples is not None:
            batch = max(1, min(batch, args.examples - count))
        seed = (first_seed + round_) % 2**32
        round_ += 1
        test = settings(
            max_examples=batch,
            deadline=None,
            database=None,
            phases=phases,
            suppress_health_check=list(HealthCheck),
        )(given(test_differential.scenarios())(case))
        try:
            use_seed(seed)(test)()
        except Exception as exc:  # noqa: BLE001 - every failure is reported the same way
            failures += 1
            print(f"=== disagreement (round seed {seed}) ===", flush=True)
            print(f"{type(exc).__name__}: {exc}", flush=True)
            if not args.keep_going:
                break
        print(
            f"{count} scenarios, {failures} disagreements, {time.monotonic() - started:.0f} s",
            flush=True,
        )
    print(f"done: {count} scenarios run, {failures} disagreements (first seed {first_seed})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
