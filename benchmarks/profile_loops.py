"""Loops of one operation of `_morvel`, to run under a profiler.

    PYTHONPATH=build perf record -g -o perf.data python benchmarks/profile_loops.py compose 200
    perf report -i perf.data --no-children --sort dso,symbol

The argument names the loop (compose, graph, execute, register, lookup) and how many rounds of
10,000 items it runs. Setup happens before the loop and is small next to it.
"""

import logging
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _morvel  # noqa: E402
import bench_mod  # noqa: E402

N = 10000


def compose(rounds):
    config = {f"c{i}": {"__reference__": "bench_mod.Flat", "a": i, "b": "text", "c": 0.5} for i in range(N)}
    for _ in range(rounds):
        core = _morvel.Core()
        core.register_class("", bench_mod.Flat)
        for name in config:
            core.compose(name, config)


def graph(rounds):
    names = [f"n{N - 1 - k}" for k in range(N)]
    for _ in range(rounds):
        config = {}
        for k in range(N):
            comp = {"__reference__": "bench_mod.Node", "x": k}
            kids = [names[c] for c in (2 * k + 1, 2 * k + 2) if c < N]
            if kids:
                comp["__compose__"] = kids
            config[names[k]] = comp
        core = _morvel.Core()
        core.register_class("", bench_mod.Node)
        core.compose(names[0], config)


def execute(rounds):
    core = _morvel.Core()
    steps = (bench_mod.NoneStep, bench_mod.DictStep, bench_mod.ValueStep)
    for step in steps:
        core.register_class("", step)
    config = {
        f"s{i}": {"__reference__": "bench_mod." + steps[i % 3].__name__, "a": i, "b": "t", "c": 0.5}
        for i in range(N)
    }
    for name in config:
        core.compose(name, config)
    plan = {"__rule__": "linear", "__action__": [{"__name__": name, "__enable__": True} for name in config]}
    for _ in range(rounds):
        core.execute(plan)


def _classes():
    return [type(f"C{i}", (object,), {"__module__": "bench_mod"}) for i in range(N)]


def register(rounds):
    classes = _classes()
    for _ in range(rounds):
        core = _morvel.Core()
        for cls in classes:
            core.register_class("", cls)


def lookup(rounds):
    classes = _classes()
    core = _morvel.Core()
    for cls in classes:
        core.register_class("", cls)
    keys = ["bench_mod." + cls.__name__ for cls in classes]
    for _ in range(rounds):
        for key in keys:
            core[key]


if __name__ == "__main__":
    logging.basicConfig(level="INFO")
    loop = {"compose": compose, "graph": graph, "execute": execute, "register": register, "lookup": lookup}
    loop[sys.argv[1]](int(sys.argv[2]) if len(sys.argv) > 2 else 20)
