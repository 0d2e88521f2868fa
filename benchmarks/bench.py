"""Benchmarks of `_morvel` against hand-written Python, the pure-Python model and two peers.

Run it through ``benchmarks/run.sh`` (which installs what it needs); ``--help`` lists the options.

Every workload is measured at several sizes N (items per `Core`). For each size the columns are
run interleaved, A B C D E, A B C D E, ..., and each figure is the median of the repeats'
nanoseconds per item. Ratios are medians of the per-repeat ratios of two columns measured in the
same repeat. Setup (fresh `Core` objects, configurations, containers) happens outside the timed
region, and so does tear-down; the garbage collector is off inside it, as `timeit` does.

Columns:

* ``_morvel``: the module.
* ``floor``: hand-written Python doing the same useful work, and nothing else.
* ``model``: the pure-Python model of `Core` in ``tests/model.py``.
* ``hydra``: hydra-core's ``instantiate`` on ``_target_`` configurations of the same shape.
* ``di``: dependency-injector's ``Singleton`` providers in a ``DynamicContainer``, built from the
  same configuration and called, both timed.

The peers have no counterpart of execution or of the class registry: those cells stay empty.
"""

import argparse
import ctypes
import gc
import importlib.metadata
import logging
import math
import os
import platform
import random
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import _morvel  # noqa: E402
import bench_mod  # noqa: E402

CORE_LOGGER = "morvel::Core::Core"
COLUMNS = ("module", "floor", "model", "hydra", "di")
HEADERS = {
    "module": "_morvel",
    "floor": "floor",
    "model": "model",
    "hydra": "hydra-core",
    "di": "dependency-injector",
}
COLORS = {"module": "C3", "floor": "black", "model": "C0", "hydra": "C2", "di": "C1"}


# -- the optional columns ------------------------------------------------------------------------


def load_model():
    """The model's `Core` class, or None and the reason why it cannot be used."""
    tests = os.path.join(ROOT, "tests")
    if tests not in sys.path:
        sys.path.append(tests)
    try:
        import model

        core = model.Core()
        core.register_class("", bench_mod.Flat)
        config = {"x": {"__reference__": "bench_mod.Flat", "a": 1, "b": "t", "c": 0.5}}
        obj = core.compose("x", config)
        core.execute({"__rule__": "linear", "__action__": [{"__name__": "x", "__enable__": False}]})
        if not isinstance(obj, bench_mod.Flat) or obj.a != 1 or core["bench_mod.Flat"] is not bench_mod.Flat:
            raise RuntimeError("its Core does not compose or look up as the module does")
        return model.Core, None
    except Exception as error:  # any fault of the model only drops its column
        return None, f"model column skipped: tests/model.py is not usable ({type(error).__name__}: {error})"


def load_peers():
    notes = []
    peers = {}
    try:
        from hydra.utils import instantiate
        from omegaconf import OmegaConf

        peers["hydra"] = (instantiate, OmegaConf)
    except ImportError as error:
        notes.append(f"hydra-core column skipped: {error}")
    try:
        from dependency_injector import containers, providers

        peers["di"] = (containers, providers)
    except ImportError as error:
        notes.append(f"dependency-injector column skipped: {error}")
    return peers, notes


# -- workloads -----------------------------------------------------------------------------------
#
# Each workload function takes the size N and returns {column: (prepare, run)}. prepare(K) builds
# K independent instances of the state that one run needs (outside the timed region); run(state)
# does the work on all K of them, N items each, and is the only thing timed.


class Context:
    def __init__(self, model_core, peers):
        self.model_core = model_core
        self.peers = peers
        self._classes = []

    def classes(self, n):
        """n distinct classes of module bench_mod (made once, shared by every column)."""
        while len(self._classes) < n:
            i = len(self._classes)
            self._classes.append(type(f"C{i}", (object,), {"__module__": "bench_mod"}))
        return self._classes[:n]


def compose_flat(n, ctx):
    key = "bench_mod.Flat"
    cls = bench_mod.Flat
    names = [f"c{i}" for i in range(n)]
    config = {name: {"__reference__": key, "a": i, "b": "text", "c": 0.5} for i, name in enumerate(names)}
    # compose writes nothing into a configuration without "__compose__": one serves every run.
    specs = [(name, {k: v for k, v in config[name].items() if k != "__reference__"}) for name in names]
    get_logger = logging.getLogger
    columns = {}

    def cores(factory):
        def prepare(k):
            made = []
            for _ in range(k):
                core = factory()
                core.register_class("", cls)
                made.append(core)
            return made

        def run(made):
            for core in made:
                compose = core.compose
                for name in names:
                    compose(name, config)

        return prepare, run

    columns["module"] = cores(_morvel.Core)
    if ctx.model_core is not None:
        columns["model"] = cores(ctx.model_core)

    def floor_prepare(k):
        return [{} for _ in range(k)]

    def floor_run(registries):
        for objects in registries:
            for name, kwargs in specs:
                objects[name] = cls(**kwargs, logger=get_logger(key))

    columns["floor"] = (floor_prepare, floor_run)

    if "hydra" in ctx.peers:
        instantiate, omegaconf = ctx.peers["hydra"]
        cache = []

        def hydra_prepare(k):
            if not cache:  # instantiate copies its configuration: one set serves every run
                cache.extend((name, omegaconf.create({"_target_": key, **kwargs})) for name, kwargs in specs)
            return [{} for _ in range(k)]

        def hydra_run(registries):
            for objects in registries:
                for name, cfg in cache:
                    objects[name] = instantiate(cfg, logger=get_logger(key))

        columns["hydra"] = (hydra_prepare, hydra_run)

    if "di" in ctx.peers:
        containers, providers = ctx.peers["di"]
        classes = {key: cls}  # the program's own table of classes by key, as register_class fills

        def di_prepare(k):
            return [containers.DynamicContainer() for _ in range(k)]

        def di_run(made):
            # Reading the configuration and building the providers from it is part of the work,
            # as it is for the module and hydra-core; then the provider builds the object.
            for container in made:
                for name in names:
                    comp = config[name]
                    reference = comp["__reference__"]
                    kwargs = {k: v for k, v in comp.items() if k != "__reference__"}
                    provider = providers.Singleton(
                        classes[reference], **kwargs, logger=providers.Callable(get_logger, reference)
                    )
                    setattr(container, name, provider)
                    provider()

        columns["di"] = (di_prepare, di_run)
    return columns


def compose_graph(n, ctx):
    """A tree of n components in heap order; each injects its two children, which have smaller
    numbers (earlier components). Composing the root pulls every other one in on demand. A tree,
    so that every column makes exactly one class call per component: hydra-core instantiates a
    nested configuration anew wherever it appears, so shared components would cost it more calls."""
    key = "bench_mod.Node"
    cls = bench_mod.Node
    name = [f"n{n - 1 - k}" for k in range(n)]
    kids = [[c for c in (2 * k + 1, 2 * k + 2) if c < n] for k in range(n)]
    root = name[0]
    get_logger = logging.getLogger
    columns = {}

    def make_config():
        config = {}
        for k in range(n):
            comp = {"__reference__": key, "x": k}
            if kids[k]:
                comp["__compose__"] = [name[c] for c in kids[k]]
            config[name[k]] = comp
        return config

    def cores(factory):
        def prepare(k):
            made = []
            for _ in range(k):
                core = factory()
                core.register_class("", cls)
                made.append((core, make_config()))  # compose writes its markers into it
            return made

        def run(made):
            for core, config in made:
                core.compose(root, config)

        return prepare, run

    columns["module"] = cores(_morvel.Core)
    if ctx.model_core is not None:
        columns["model"] = cores(ctx.model_core)

    # Children before parents: the order in which a hand-written program builds them.
    specs = [(name[k], k, [name[c] for c in kids[k]]) for k in reversed(range(n))]

    def floor_prepare(k):
        return [{} for _ in range(k)]

    def floor_run(registries):
        for objects in registries:
            for component, x, deps in specs:
                kwargs = {"x": x}
                for dep in deps:
                    kwargs[dep] = objects[dep]
                kwargs["logger"] = get_logger(key)
                objects[component] = cls(**kwargs)

    columns["floor"] = (floor_prepare, floor_run)

    if "hydra" in ctx.peers:
        instantiate, omegaconf = ctx.peers["hydra"]
        cache = []

        def hydra_prepare(k):
            if not cache:
                nested = [None] * n
                for j in reversed(range(n)):
                    comp = {"_target_": key, "x": j, "logger": {"_target_": "logging.getLogger", "name": key}}
                    for c in kids[j]:
                        comp[name[c]] = nested[c]
                    nested[j] = comp
                cache.append(omegaconf.create(nested[0]))
            return k

        def hydra_run(k):
            for _ in range(k):
                instantiate(cache[0])

        columns["hydra"] = (hydra_prepare, hydra_run)

    if "di" in ctx.peers:
        containers, providers = ctx.peers["di"]
        classes = {key: cls}

        def di_prepare(k):
            return [(containers.DynamicContainer(), make_config()) for _ in range(k)]

        def di_run(made):
            # The providers are built from the configuration as the module composes: a component's
            # "__compose__" entries are the providers of those components, built first when missing.
            for container, config in made:
                built = container.providers

                def provider_for(component, config=config, container=container, built=built):
                    comp = config[component]
                    reference = comp["__reference__"]
                    kwargs = {k: v for k, v in comp.items() if k != "__reference__" and k != "__compose__"}
                    for dep in comp.get("__compose__", ()):
                        kwargs[dep] = built[dep] if dep in built else provider_for(dep)
                    provider = providers.Singleton(
                        classes[reference], **kwargs, logger=providers.Callable(get_logger, reference)
                    )
                    setattr(container, component, provider)
                    return provider

                provider_for(root)()

        columns["di"] = (di_prepare, di_run)
    return columns


def _execute(step):
    def workload(n, ctx):
        key = "bench_mod." + step.__name__
        names = [f"s{i}" for i in range(n)]
        config = {name: {"__reference__": key, "a": i, "b": "text", "c": 0.5} for i, name in enumerate(names)}
        plan = {
            "__rule__": "linear",
            "__action__": [{"__name__": name, "__enable__": True} for name in names],
        }
        core = _morvel.Core()
        core.register_class("", step)
        # The floor calls the very objects that the module calls.
        objects = {name: core.compose(name, config) for name in names}
        columns = {}

        def repeat(k):
            return k

        def module_run(k):
            for _ in range(k):
                core.execute(plan)

        columns["module"] = (repeat, module_run)

        def floor_run(k):
            for _ in range(k):
                if plan["__rule__"] not in ("linear", "default"):
                    raise ImportError("Please select a schedule rule in linear (or default).")
                for action in plan["__action__"]:
                    name = action["__name__"]
                    if not action["__enable__"]:
                        continue
                    obj = objects[name]
                    result = obj()
                    if result is None:
                        continue
                    if isinstance(result, dict):
                        obj.__dict__.update(result)
                    else:
                        obj.__dict__["__return__"] = result

        columns["floor"] = (repeat, floor_run)

        if ctx.model_core is not None:
            model = ctx.model_core()
            model.register_class("", step)
            for name in names:
                model.compose(name, config)

            def model_run(k):
                for _ in range(k):
                    model.execute(plan)

            columns["model"] = (repeat, model_run)
        return columns

    return workload


def register(n, ctx):
    classes = ctx.classes(n)
    columns = {}

    def cores(factory):
        def prepare(k):
            return [factory() for _ in range(k)]

        def run(made):
            for core in made:
                register_class = core.register_class
                for cls in classes:
                    register_class("", cls)

        return prepare, run

    columns["module"] = cores(_morvel.Core)
    if ctx.model_core is not None:
        columns["model"] = cores(ctx.model_core)

    def floor_prepare(k):
        return [{} for _ in range(k)]

    def floor_run(registries):
        logger = logging.getLogger(CORE_LOGGER)
        for registry in registries:
            for cls in classes:
                if not isinstance(cls, type):
                    logger.warning("Object " + repr(cls) + " is NOT a class")
                    continue
                name = cls.__name__
                module = cls.__module__
                logger.debug("Register src/morvel\\core: " + module + "." + name + ".")
                key = module + "." + name
                logger.debug("Cast " + key + "to type.")
                if key in registry:
                    logger.debug('Composable "' + key + '" has been already registered.')
                else:
                    registry[key] = cls

    columns["floor"] = (floor_prepare, floor_run)
    return columns


def lookup(n, ctx):
    classes = ctx.classes(n)
    keys = ["bench_mod." + cls.__name__ for cls in classes]
    random.Random(n).shuffle(keys)
    columns = {}

    def cores(factory):
        core = factory()
        for cls in classes:
            core.register_class("", cls)

        def run(k):
            for _ in range(k):
                for key in keys:
                    core[key]

        return (lambda k: k), run

    columns["module"] = cores(_morvel.Core)
    if ctx.model_core is not None:
        columns["model"] = cores(ctx.model_core)
    registry = {"bench_mod." + cls.__name__: cls for cls in classes}

    def floor_run(k):
        for _ in range(k):
            for key in keys:
                if "." not in key:
                    raise ImportError('Wrong reference "' + key + '" without a module.')
                registry[key]

    columns["floor"] = ((lambda k: k), floor_run)
    return columns


WORKLOADS = [
    # name, function, target for _morvel/floor, what one item is
    ("compose_flat", compose_flat, 1.3, "component: 3 plain keyword arguments"),
    ("compose_graph", compose_graph, 1.3, "component of a tree, injected on demand"),
    ("execute_none", _execute(bench_mod.NoneStep), 1.5, "action returning None"),
    ("execute_dict", _execute(bench_mod.DictStep), 1.5, "action returning a 2-item dict"),
    ("execute_value", _execute(bench_mod.ValueStep), 1.5, "action returning an int"),
    ("register", register, 1.5, "class registered (notices built, logger at INFO)"),
    ("lookup", lookup, 1.5, "registered class looked up, random order"),
]
FLATNESS_TARGET = 1.5


# -- measuring -----------------------------------------------------------------------------------


def timed(prepare, run, k):
    state = prepare(k)
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter_ns()
        run(state)
        elapsed = time.perf_counter_ns() - start
    finally:
        gc.enable()
    return elapsed


def measure(settings, ctx, log):
    """{workload: {n: {column: [ns per item, one per repeat]}}} and notes.

    For each workload the setup of every size is made first; then each round measures every size
    and, within a size, every column, one after the other. So the columns of a size are
    interleaved (A B C D E, A B C D E, ...) and so are the sizes, and a drift of the machine's
    speed during the run spreads over all of them rather than over one size or one column."""
    results = {}
    notes = []
    for wname, function, _target, _item in WORKLOADS:
        if settings.only and wname not in settings.only:
            continue
        started = time.perf_counter()
        setups = {n: function(n, ctx) for n in settings.sizes}
        # The setup lives until the workload is done: keep the collections run between samples
        # from walking it again and again.
        gc.collect()
        gc.freeze()
        plans = {}  # n -> {column: (instances per sample, repeats)}
        previous = {}  # column -> ns per item at the previous size (from its warm-up)
        for n in settings.sizes:
            columns = setups[n]
            repeats = settings.repeats_for(n)
            plan = plans[n] = {}
            for col in COLUMNS:
                if col not in columns or (
                    settings.columns and col != "floor" and col not in settings.columns
                ):
                    continue
                prepare, run = columns[col]
                estimate = previous[col] * n * 1e-9 if col in previous else None
                if estimate is not None and estimate > settings.skip_seconds:
                    notes.append(
                        f"{wname} N={n:,}: {HEADERS[col]} not measured (one run would take about {estimate:.0f} s)"
                    )
                    continue
                if estimate is not None and estimate > 0.5:
                    k, sample = 1, estimate
                else:
                    # A warm-up run, which also tells how many instances make one sample.
                    sample = timed(prepare, run, 1) * 1e-9
                    previous[col] = sample * 1e9 / n
                    k = max(1, min(settings.max_k(n), math.ceil(settings.sample_seconds / max(sample, 1e-9))))
                    sample *= k
                col_repeats = repeats
                if sample * repeats > settings.cell_seconds:
                    col_repeats = max(1, int(settings.cell_seconds // sample))
                    notes.append(
                        "{} N={:,}: {} measured {} time{} (of {}) to keep the run short".format(
                            wname, n, HEADERS[col], col_repeats, "" if col_repeats == 1 else "s", repeats
                        )
                    )
                plan[col] = (k, col_repeats)
        cells = {n: {col: [] for col in plans[n]} for n in settings.sizes}
        for r in range(max(settings.repeats_for(n) for n in settings.sizes)):
            for n in settings.sizes:
                for col, (k, col_repeats) in plans[n].items():
                    if r < col_repeats:
                        prepare, run = setups[n][col]
                        cells[n][col].append(timed(prepare, run, k) / (k * n))
        results[wname] = cells
        del setups
        gc.unfreeze()
        gc.collect()
        for n, cell in cells.items():
            log(
                "{:14s} N={:<7d} {}".format(
                    wname,
                    n,
                    "  ".join(f"{col}={statistics.median(v):.0f}" for col, v in cell.items()),
                )
            )
        log(f"{wname:14s} done in {time.perf_counter() - started:.1f} s")
    return results, notes


def paired_ratio(cell, col, base="floor"):
    """Median of the per-repeat ratios col/base, over the repeats in which both ran."""
    if col not in cell or base not in cell:
        return None
    pairs = [a / b for a, b in zip(cell[col], cell[base], strict=False)]
    return statistics.median(pairs) if pairs else None


def paired_flatness(by_size, col):
    """The largest over the smallest cost per item across sizes, each size's cost relative to the
    smallest size's in the same round (the median over the rounds in which both ran)."""
    base = by_size[min(by_size)][col]
    relative = [
        statistics.median(a / b for a, b in zip(cell[col], base, strict=False)) for cell in by_size.values()
    ]
    return max(relative) / min(relative)


# -- memory --------------------------------------------------------------------------------------


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def probe(kind, n):
    """Runs in a fresh process: RSS growth of one operation over n items, in bytes."""
    model_core, _ = load_model()
    classes = [type(f"C{i}", (object,), {"__module__": "bench_mod"}) for i in range(n)]
    names = [f"c{i}" for i in range(n)]
    config = {
        name: {"__reference__": "bench_mod.Flat", "a": i, "b": "text", "c": 0.5}
        for i, name in enumerate(names)
    }
    logger = logging.getLogger(CORE_LOGGER)
    get_logger = logging.getLogger
    factory = {"module": _morvel.Core, "model": model_core}.get(kind.split("_")[1])
    core = factory() if factory is not None else None
    holder = [None] * n if kind == "compose_objects" else {}
    if kind.startswith("compose") and core is not None:
        core.register_class("", bench_mod.Flat)
    specs = [(name, {k: v for k, v in config[name].items() if k != "__reference__"}) for name in names]
    gc.collect()
    gc.disable()
    # Hand the C heap's free pages back first: otherwise the registry's allocations may reuse
    # pages that the setup left resident, and its growth would not show.
    ctypes.CDLL(None).malloc_trim(0)
    before = rss_bytes()
    if kind in ("register_module", "register_model"):
        for cls in classes:
            core.register_class("", cls)
    elif kind == "register_dict":
        for cls in classes:
            name = cls.__name__
            module = cls.__module__
            logger.debug("Register src/morvel\\core: " + module + "." + name + ".")
            key = module + "." + name
            logger.debug("Cast " + key + "to type.")
            holder[key] = cls
    elif kind in ("compose_module", "compose_model"):
        for name in names:
            core.compose(name, config)
    elif kind == "compose_dict":
        for name, kwargs in specs:
            holder[name] = bench_mod.Flat(**kwargs, logger=get_logger("bench_mod.Flat"))
    elif kind == "compose_objects":
        # The objects alone, in a list made beforehand: what composing costs without a registry.
        for i, (_name, kwargs) in enumerate(specs):
            holder[i] = bench_mod.Flat(**kwargs, logger=get_logger("bench_mod.Flat"))
    else:
        raise SystemExit("unknown probe " + kind)
    gc.collect()
    after = rss_bytes()
    print(after - before, sys.getsizeof(holder))


def measure_memory(n, have_model, log):
    """Bytes per entry, each from its own fresh process."""

    def run(kind):
        out = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--probe", kind, str(n)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout.split()
        return int(out[0]), int(out[1])

    memory = {}
    kinds = ["module", "dict"] + (["model"] if have_model else [])
    for what in ("register", "compose"):
        # For register the classes exist beforehand: no Python object grows but the registry's
        # own (for the plain dict, its table and key strs). For compose the composed objects grow
        # in every variant; their own cost, measured the same way without any registry, is taken
        # off each.
        objects = run("compose_objects")[0] if what == "compose" else 0
        grown = {kind: run(what + "_" + kind)[0] for kind in kinds}
        memory[what] = {"objects": objects / n, **{kind: (grown[kind] - objects) / n for kind in kinds}}
        log(f"memory {what:8s} N={n}: { ({k: round(v, 1) for k, v in memory[what].items()}) }")
    return memory


# -- reporting -----------------------------------------------------------------------------------


def fmt_ns(value):
    if value is None:
        return "—"
    return f"{value:,.0f}" if value >= 100 else f"{value:.1f}"


def fmt_ratio(value):
    return "—" if value is None else f"{value:.2f}"


def environment():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    versions = []
    for dist in ("hydra-core", "omegaconf", "dependency-injector"):
        try:
            versions.append(f"{dist} {importlib.metadata.version(dist)}")
        except importlib.metadata.PackageNotFoundError:
            versions.append(f"{dist} (not installed)")
    return cpu, versions


def report(settings, results, notes, memory):
    cpu, versions = environment()
    lines = []
    out = lines.append
    out("# Benchmark results")
    out("")
    out(
        "Measured by `benchmarks/run.sh{}` on {} ({} cores{}), CPython {}, `_morvel` from `{}` built by {}; "
        "{}. {}.".format(
            " --quick" if settings.quick else "",
            cpu,
            os.cpu_count(),
            ", the run pinned to one" if settings.pinned else "",
            platform.python_version(),
            os.path.relpath(_morvel.__file__, ROOT),
            _morvel.Core().compiler,
            ", ".join(versions),
            time.strftime("%Y-%m-%d %H:%M"),
        )
    )
    out("")
    out(
        "Nanoseconds per item, each the median of interleaved repeats in this one run; ratios are "
        "medians of the per-repeat ratios to the floor (hand-written Python doing the same useful "
        "work). Repeats: {}.".format(", ".join(f"{settings.repeats_for(n)} at N={n}" for n in settings.sizes))
    )
    out("")
    cols = [c for c in COLUMNS if any(c in cell for w in results.values() for cell in w.values())]
    ratio_cols = [c for c in cols if c != "floor"]
    head = (
        ["workload", "N"] + [HEADERS[c] + " ns" for c in cols] + [HEADERS[c] + " / floor" for c in ratio_cols]
    )
    out("| " + " | ".join(head) + " |")
    out("|" + "|".join(["---"] + ["---:"] * (len(head) - 1)) + "|")
    for wname, by_size in results.items():
        for n, cell in by_size.items():
            row = [wname, f"{n:,}"]
            row += [fmt_ns(statistics.median(cell[c])) if c in cell and cell[c] else "—" for c in cols]
            row += [fmt_ratio(paired_ratio(cell, c)) for c in ratio_cols]
            out("| " + " | ".join(row) + " |")
    out("")
    out("## Against the targets")
    out("")
    out(
        "`_morvel` / floor: the median over sizes of the per-size ratios above; flatness: the largest "
        "over the smallest `_morvel` cost per item across sizes (floor's in brackets), each size's "
        "cost taken relative to the smallest size's in the same round of repeats (the median of "
        "those paired ratios), so that a drift of the machine's speed between rounds does not count."
    )
    out("")
    out("| workload | one item | target | `_morvel` / floor by size | median | result | flatness | result |")
    out("|---|---|---:|---|---:|---|---:|---|")
    summary = {}
    for wname, _function, target, item in WORKLOADS:
        if wname not in results:
            continue
        by_size = results[wname]
        ratios = [paired_ratio(cell, "module") for cell in by_size.values()]
        median = statistics.median(ratios)
        flat = paired_flatness(by_size, "module")
        flat_floor = paired_flatness(by_size, "floor")
        summary[wname] = (median, flat)
        out(
            "| {} | {} | ≤ {:.1f} | {} | {:.2f} | {} | {:.2f} ({:.2f}) | {} |".format(
                wname,
                item,
                target,
                " / ".join(fmt_ratio(r) for r in ratios),
                median,
                "pass" if median <= target else "FAIL",
                flat,
                flat_floor,
                "pass" if flat <= FLATNESS_TARGET else "FAIL",
            )
        )
    out("")
    if memory:
        n = max(settings.sizes)
        have_model = "model" in memory["register"]
        out("## Memory per registry entry")
        out("")
        out(
            f"Growth of the process's resident set (`/proc/self/statm`) over N={n:,} items, each "
            "variant in a fresh process, divided by N; the C heap's free pages are handed back "
            "(`malloc_trim`) just before, so that reused pages do not hide growth. Register: the "
            "classes exist beforehand, so what grows is the registry alone (its table, the old "
            "tables that its growth left behind and, for the plain dict, its key `str` objects). "
            "Compose (flat components): the "
            "composed objects' own growth, measured the same way with the objects kept in a list "
            "made beforehand, is taken off every variant."
        )
        out("")
        out(
            "| registry | `_morvel` bytes/entry | plain dict bytes/entry |"
            + (" model bytes/entry |" if have_model else "")
            + " objects' own bytes/item |"
        )
        out("|---|---:|---:|" + ("---:|" if have_model else "") + "---:|")
        for what, label in (
            ("register", "class registry (register)"),
            ("compose", "object registry (compose flat)"),
        ):
            m = memory[what]
            row = [label, "{:.0f}".format(m["module"]), "{:.0f}".format(m["dict"])]
            if have_model:
                row.append("{:.0f}".format(m["model"]))
            row.append("{:.0f}".format(m["objects"]))
            out("| " + " | ".join(row) + " |")
        out("")
    out("## What each column does")
    out("")
    out(
        "- `_morvel`: the module (`run.sh` installs it into `.venv-bench` from this tree). A fresh `Core` for every run that builds state (compose, register); the configuration dictionaries are built outside the timed region."
    )
    out(
        '- floor: compose calls the same class with the same keyword-argument values (taken from the same configuration, `cls(**kwargs, logger=logging.getLogger(key))`) and stores it in a dict by name; the graph builds children first and passes them by the same keyword names. Execute reads "__name__" and "__enable__" from the same action dicts, looks the object up in a dict, calls it and stores the result as the module does (nothing for `None`, `obj.__dict__.update` for a dict, `obj.__dict__["__return__"]` otherwise); it calls the very objects that the module calls. Register builds the same three notice texts, hands the two sent on a first registration to the same logger\'s `debug` (the logger at INFO drops them, as with the module\'s defaults), checks the key and inserts into a dict. Lookup checks for the "." and looks the key up in a dict.'
    )
    out(
        "- model: `tests/model.py`, the pure-Python model of `Core`, doing what the module does step for step."
    )
    out(
        "- hydra-core: `hydra.utils.instantiate` on `_target_` configurations (an `OmegaConf` `DictConfig`, made outside the timed region). Flat: one configuration per component, the logger passed as a keyword argument of `instantiate`. Graph: one nested configuration for the whole tree, the logger of every node a nested `_target_: logging.getLogger`. hydra-core has no registry: nested configurations are instantiated wherever they appear and never shared, which is why the graph is a tree (the same number of class calls in every column); with shared components it would make more calls than the others."
    )
    out(
        '- dependency-injector: a `DynamicContainer` with one `providers.Singleton` per component (the registry by name), the logger a `providers.Callable(logging.getLogger, key)`, injected components given as their providers. The timed region reads the same configuration as the module ("__reference__" looked up in a dict of classes, the other entries as keyword arguments, "__compose__" entries as the providers of those components, built first when missing), builds the providers into the container and calls them: building the providers is part of the work, as reading the configuration is for the module and hydra-core.'
    )
    out("- Execute, register and lookup have no counterpart in either peer: their cells are empty (—).")
    if notes:
        out("")
        out("## Notes")
        out("")
        for note in notes:
            out("- " + note)
    return "\n".join(lines) + "\n", summary


def plot(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter

    names = list(results)
    ncols = 4
    nrows = math.ceil((len(names) + 1) / ncols)
    fig, axes = plt.subplots(nrows, ncols, figsize=(4.2 * ncols, 3.6 * nrows), squeeze=False)
    handles = {}
    for ax, wname in zip(axes.flat, names, strict=False):
        by_size = results[wname]
        for col in COLUMNS:
            points = [(n, statistics.median(cell[col])) for n, cell in by_size.items() if cell.get(col)]
            if not points:
                continue
            xs, ys = zip(*points, strict=False)
            (line,) = ax.plot(
                xs,
                ys,
                marker="o",
                color=COLORS[col],
                label=HEADERS[col],
                linewidth=2.2 if col == "module" else 1.4,
                linestyle="--" if col == "floor" else "-",
            )
            handles[col] = line
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.yaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _pos: f"{v:,.0f}" if v >= 1 else f"{v:g}"))
        ax.yaxis.set_minor_formatter(NullFormatter())
        ax.set_title(wname)
        ax.set_xlabel("items (N)")
        ax.set_ylabel("ns per item")
        ax.grid(True, which="both", alpha=0.3)
    spare = list(axes.flat)[len(names) :]
    for ax in spare:
        ax.axis("off")
    if spare:
        spare[0].legend(
            [handles[c] for c in COLUMNS if c in handles],
            [HEADERS[c] for c in COLUMNS if c in handles],
            loc="center",
            fontsize=12,
            title="cost per item (log-log)",
        )
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


# -- command line --------------------------------------------------------------------------------


class Settings:
    def __init__(self, args):
        self.quick = args.quick
        self.sizes = args.sizes or ([100, 1000, 10000] if args.quick else [100, 1000, 10000, 100000])
        self.repeats = args.repeats
        self.only = args.only
        self.columns = args.columns
        self.sample_seconds = 0.01 if args.quick else 0.1
        self.cell_seconds = 3.0 if args.quick else 9.0
        self.skip_seconds = 5.0 if args.quick else 10.0
        self.pinned = False

    def repeats_for(self, n):
        if self.repeats:
            return self.repeats
        return 3 if self.quick else 7

    def max_k(self, n):
        return max(1, 400000 // n)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="sizes 100 to 10,000 and fewer repeats")
    parser.add_argument(
        "--sizes", type=lambda s: [int(x) for x in s.split(",")], help="comma-separated sizes"
    )
    parser.add_argument("--repeats", type=int, help="repeats per size (default 7; 3 with --quick)")
    parser.add_argument(
        "--only",
        type=lambda s: s.split(","),
        help="comma-separated workloads: " + ", ".join(w[0] for w in WORKLOADS),
    )
    parser.add_argument(
        "--columns",
        type=lambda s: s.split(","),
        help="comma-separated columns: " + ", ".join(COLUMNS) + " (floor is always measured)",
    )
    parser.add_argument("--no-memory", action="store_true", help="skip the memory measurement")
    parser.add_argument(
        "--pin",
        action="store_true",
        help="pin the process to one CPU (helps on an idle machine, hurts on a shared one)",
    )
    parser.add_argument("--out-dir", default=HERE, help="where results.md and results.png go")
    parser.add_argument("--probe", nargs=2, metavar=("KIND", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    # The module's own logging defaults, in force before any column runs: root at INFO, so the
    # debug notices of registration are built and dropped in every column alike.
    logging.basicConfig(level="INFO")
    if args.probe:
        probe(args.probe[0], int(args.probe[1]))
        return 0

    settings = Settings(args)

    def log(text):
        print(text, file=sys.stderr, flush=True)

    if args.pin and hasattr(os, "sched_setaffinity"):
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) > 1:
            os.sched_setaffinity(0, {cpus[-1]})
            settings.pinned = True

    model_core, model_note = load_model()
    peers, notes = load_peers()
    if model_note:
        notes.insert(0, model_note)
        log(model_note)
    ctx = Context(model_core, peers)
    started = time.perf_counter()
    results, measure_notes = measure(settings, ctx, log)
    notes += measure_notes
    memory = None
    if not args.no_memory:
        memory = measure_memory(max(settings.sizes), model_core is not None, log)
    text, _summary = report(settings, results, notes, memory)
    os.makedirs(args.out_dir, exist_ok=True)
    png = os.path.join(args.out_dir, "results.png")
    text += "\n![cost per item against size](results.png)\n"
    with open(os.path.join(args.out_dir, "results.md"), "w") as out:
        out.write(text)
    plot(results, png)
    print(text)
    log(
        "done in {:.0f} s: {} and {}".format(
            time.perf_counter() - started, os.path.join(args.out_dir, "results.md"), png
        )
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
