"""Nothing leaks: every operation, on its success paths and on each of its failure paths, run
thousands of times, leaves the reference counts of everything it was given as they were, frees
what it replaced, and keeps the process's memory flat.

Each case builds its own world (a Core, classes registered under a module name of its own,
configurations, plans) and returns the operation, a callable that runs one call, together with
the objects whose reference counts must not move. An operation that patches something (a
logger method, `builtins.__import__`, `logging.getLogger`) patches it only around its own call,
so the cases of one family can also run mixed in one loop, as the memory tests do.

Three memory figures are taken after a warm-up: the number of blocks held by Python's small
object allocator (catches leaked Python objects of any kind), the bytes in use in the C heap
(catches leaked C++ strings, maps nodes and other `new`/`malloc` memory) and, with a generous
bound, the resident set size. Under the sanitizers (MORVEL_SANITIZED=1) the allocator is the
sanitizer's, which keeps freed memory in quarantine, so the memory tests are skipped there; the
reference-count tests still run. The memory tests are marked serial: in a pytest-xdist worker the
thread that receives the controller's messages can allocate while they measure (measured there,
their figures stayed within the same bounds, but their bounds are meant for this process alone),
so they skip under `-n` and run in a pass of their own (`-m serial`).
"""

import builtins
import ctypes
import gc
import importlib.machinery
import itertools
import logging
import os
import sys
import types
import weakref

import pytest
from _morvel import Core

SANITIZED = os.environ.get("MORVEL_SANITIZED") == "1"
# Under the sanitizers every call is several times slower; a leak still shows in 500 rounds.
ROUNDS = 500 if SANITIZED else 2000
WARM_UP = 200
MEMORY_ROUNDS = 500
MEMORY_WARM_UP = 1000
CORE_LOGGER = logging.getLogger("morvel::Core::Core")
WORLD_PREFIX = "leak_world_"


@pytest.fixture(autouse=True)
def quiet_core_logger():
    """The notices are still built and handed to the logger; it just drops them at once."""
    disabled = CORE_LOGGER.disabled
    CORE_LOGGER.disabled = True
    yield
    CORE_LOGGER.disabled = disabled


@pytest.fixture(autouse=True)
def forget_world_modules():
    """Drops the stand-in modules that the cases put into sys.modules."""
    yield
    for name in [name for name in sys.modules if name.startswith(WORLD_PREFIX)]:
        del sys.modules[name]


class Boom(Exception):
    pass


class Value:
    """A distinct object to pass around: its reference count belongs to the test alone."""

    def __init__(self, text="value"):
        self.text = text

    def __str__(self):
        return self.text


class Raising:
    """Every conversion of it raises Boom."""

    def __str__(self):
        raise Boom("no text")

    def __repr__(self):
        raise Boom("no repr")

    def __bool__(self):
        raise Boom("no truth")


def fresh_text(text):
    """An equal str that is not the interned literal, so its count is the test's own."""
    return "".join(list(text))


_worlds = itertools.count()


class World:
    """A Core and the classes registered with it under a module name of the world's own."""

    def __init__(self):
        self.module = f"{WORLD_PREFIX}{next(_worlds)}"
        self.core = Core()
        self.registered = []

    def register(self, cls, name=""):
        cls.__module__ = self.module
        self.core.register_class(name, cls)
        self.registered.append((name, cls))
        key = f"{self.module}.{name or cls.__name__}"
        logging.getLogger(key)  # made once, before anything is counted
        return key

    def new_core(self):
        """A new Core with the same registrations."""
        core = Core()
        for name, cls in self.registered:
            core.register_class(name, cls)
        return core


def component_class(name="Part", call=None):
    """A class that keeps its keyword arguments; callable (returning `call()`) if `call` is given."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs

    members = {"__init__": __init__}
    if call is not None:
        members["__call__"] = lambda self: call()
    return type(name, (), members)


def patched(target, attribute, replacement, operation):
    """`operation` with `target.attribute` replaced around the call."""

    def run():
        original = getattr(target, attribute)
        setattr(target, attribute, replacement)
        try:
            operation()
        finally:
            setattr(target, attribute, original)

    return run


def without_logging(operation):
    """`operation` while the logging module cannot be imported."""

    def run():
        logging_module = sys.modules["logging"]
        sys.modules["logging"] = None
        try:
            operation()
        finally:
            sys.modules["logging"] = logging_module

    return run


def on_logger(level, replacement, operation):
    """`operation` with the Core logger's `level` method replaced by an instance attribute."""

    def run():
        setattr(CORE_LOGGER, level, replacement)
        try:
            operation()
        finally:
            delattr(CORE_LOGGER, level)

    return run


def boom(*args, **kwargs):
    raise Boom("raised by a replacement")


# ---------------------------------------------------------------------------------------------
# the cases: family -> [(id, build, exception raised or None)]; build(world) -> (operation, {name: object})
# ---------------------------------------------------------------------------------------------

CASES = {}


def case(family, name, raises=None):
    def add(build):
        CASES.setdefault(family, []).append((name, build, raises))
        return build

    return add


# --- construction and destruction ------------------------------------------------------------


@case("core", "new-core-with-classes-and-objects")
def _(world):
    Part = component_class()
    key = world.register(Part)
    config = {"a": {"__reference__": key, "x": Value()}}
    made = weakref.WeakSet()

    def operation():
        core = world.new_core()
        made.add(core.compose("a", config))

    return operation, {"class": Part, "config": config, "value": config["a"]["x"], "made": made}


@case("core", "properties")
def _(world):
    world.register(component_class())

    def operation():
        core = world.core
        return (core.compiler, core.concurrency, core.class_count, core.object_count, core.references)

    return operation, {}


@case("core", "init-called-again")
def _(world):
    Part = component_class()
    world.register(Part)
    world.core.compose("a", {"a": {"__reference__": f"{world.module}.Part"}})
    return world.core.__init__, {"class": Part}


@case("core", "logging-not-importable", ModuleNotFoundError)
def _(world):
    return without_logging(Core), {}


@case("core", "basicConfig-raises", Boom)
def _(world):
    return patched(logging, "basicConfig", boom, Core), {}


@case("core", "getLogger-raises", Boom)
def _(world):
    return patched(logging, "getLogger", boom, Core), {}


@case("core", "getLogger-gives-another-object")
def _(world):
    stand_in = Value()
    return patched(logging, "getLogger", lambda name: stand_in, Core), {"logger": stand_in}


@case("core", "uninitialised-instance", TypeError)
def _(world):
    bare = Core.__new__(Core)
    return (lambda: bare.class_count), {"instance": bare}


# --- registration ----------------------------------------------------------------------------


@case("register", "new-key")
def _(world):
    Part = component_class()
    Part.__module__ = world.module

    def operation():
        Core().register_class("", Part)

    return operation, {"class": Part}


@case("register", "repeated-key")
def _(world):
    Part = component_class()
    world.register(Part)
    return (lambda: world.core.register_class("", Part)), {"class": Part}


@case("register", "other-class-under-taken-key")
def _(world):
    first, second = component_class(), component_class()
    world.register(first, "Taken")
    second.__module__ = world.module
    name = fresh_text("Taken")
    return (lambda: world.core.register_class(name, second)), {"first": first, "second": second, "name": name}


@case("register", "bytes-name")
def _(world):
    Part = component_class()
    world.register(Part, "Alias")
    name = b"Alias"
    return (lambda: world.core.register_class(name, Part)), {"class": Part, "name": name}


@case("register", "not-a-class")
def _(world):
    thing = Value()
    return (lambda: world.core.register_class("x", thing)), {"object": thing}


@case("register", "module-not-text", RuntimeError)
def _(world):
    Part = component_class()
    module = Value()
    Part.__module__ = module
    return (lambda: world.core.register_class("", Part)), {"class": Part, "module": module}


@case("register", "name-attribute-not-text", RuntimeError)
def _(world):
    name = Value()
    Meta = type("Meta", (type,), {"__name__": property(lambda cls: name)})
    Part = Meta("Part", (), {"__module__": world.module})
    return (lambda: world.core.register_class("", Part)), {"class": Part, "metaclass": Meta, "name": name}


@case("register", "module-attribute-raises", Boom)
def _(world):
    Meta = type("Meta", (type,), {"__module__": property(boom)})
    Part = Meta("Part", (), {})
    return (lambda: world.core.register_class("", Part)), {"class": Part, "metaclass": Meta}


@case("register", "repr-of-non-class-raises", Boom)
def _(world):
    thing = Raising()
    return (lambda: world.core.register_class("x", thing)), {"object": thing}


@case("register", "bytes-name-not-utf8", UnicodeDecodeError)
def _(world):
    Part = component_class()
    Part.__module__ = world.module
    return (lambda: world.core.register_class(b"\xff", Part)), {"class": Part}


@case("register", "debug-notice-raises", Boom)
def _(world):
    Part = component_class()
    Part.__module__ = world.module
    return on_logger("debug", boom, lambda: world.core.register_class("", Part)), {"class": Part}


@case("register", "warning-raises", Boom)
def _(world):
    thing = Value()
    return on_logger("warning", boom, lambda: world.core.register_class("x", thing)), {"object": thing}


@case("register", "logger-without-debug", AttributeError)
def _(world):
    stand_in = Value()  # what getLogger gave the Core: no debug method
    made = []
    patched(logging, "getLogger", lambda name: stand_in, lambda: made.append(Core()))()
    (core,) = made
    Part = component_class()
    Part.__module__ = world.module
    return (lambda: core.register_class("", Part)), {"class": Part, "logger": stand_in, "its core": core}


@case("register", "wrong-arguments", TypeError)
def _(world):
    Part = component_class()
    return (lambda: world.core.register_class(arg0="x", arg1=Part)), {"class": Part}


# --- lookup ----------------------------------------------------------------------------------


@case("lookup", "registered-key")
def _(world):
    Part = component_class()
    key = fresh_text(world.register(Part))
    return (lambda: world.core[key]), {"class": Part, "key": key}


@case("lookup", "registered-bytes-key")
def _(world):
    Part = component_class()
    key = world.register(Part).encode()
    return (lambda: world.core[key]), {"class": Part, "key": key}


@case("lookup", "import-registers-the-class")
def _(world):
    Part = component_class()
    Part.__module__ = world.module
    module = types.ModuleType(world.module)
    sys.modules[world.module] = module
    original = builtins.__import__
    state = {}

    def importer(name, *args, **kwargs):
        if name == world.module:
            state["core"].register_class("", Part)
        return original(name, *args, **kwargs)

    def operation():
        state["core"] = Core()
        try:
            assert state["core"][f"{world.module}.Part"] is Part
        finally:
            state.clear()

    return patched(builtins, "__import__", importer, operation), {"class": Part, "module": module}


@case("lookup", "key-without-dot", ImportError)
def _(world):
    key = fresh_text("nodot")
    return (lambda: world.core[key]), {"key": key}


@case("lookup", "still-missing-after-import", IndexError)
def _(world):
    module = types.ModuleType(world.module)
    sys.modules[world.module] = module
    key = f"{world.module}.Missing"
    return (lambda: world.core[key]), {"key": key, "module": module}


def nowhere(operation):
    """`operation` with nowhere to import from: a module that is not loaded yet is not found, fast.

    The path finder alone stays on the meta path, so that no other finder (pytest's assertion
    rewriter interns a path for every name it is asked about) allocates on the way."""
    return patched(sys, "path", [], patched(sys, "meta_path", [importlib.machinery.PathFinder], operation))


@case("lookup", "module-not-found", ModuleNotFoundError)
def _(world):
    key = f"{world.module}_absent.C"
    return nowhere(lambda: world.core[key]), {"key": key}


@case("lookup", "import-raises", Boom)
def _(world):
    key = f"{world.module}.C"
    return patched(builtins, "__import__", boom, lambda: world.core[key]), {"key": key}


@case("lookup", "empty-module-name", ValueError)
def _(world):
    return (lambda: world.core[".C"]), {}


@case("lookup", "bytes-key-not-utf8", UnicodeDecodeError)
def _(world):
    key = b"\xff.C"
    return (lambda: world.core[key]), {"key": key}


@case("lookup", "key-not-text", TypeError)
def _(world):
    key = Value()
    return (lambda: world.core[key]), {"key": key}


# --- composition -----------------------------------------------------------------------------


def composing(world, config, name="a"):
    """compose(name, config) on the world's Core; the results are watched by `made`."""
    made = weakref.WeakSet()

    def operation():
        made.add(world.core.compose(name, config))

    return operation, made


@case("compose", "plain-repeated")
def _(world):
    Part = component_class()
    value = Value()
    config = {"a": {"__reference__": world.register(Part), "x": value, "___": value}}
    operation, made = composing(world, config)
    return operation, {
        "class": Part,
        "config": config,
        "component": config["a"],
        "value": value,
        "made": made,
    }


@case("compose", "marker-composed-on-demand")
def _(world):
    Part = component_class()
    key = world.register(Part)
    value = Value()
    config = {"a": {"__reference__": key, "__compose__": ["b"]}, "b": {"__reference__": key, "x": value}}
    made = weakref.WeakSet()

    def operation():
        made.add(world.new_core().compose("a", config))

    return operation, {
        "class": Part,
        "config": config,
        "a": config["a"],
        "b": config["b"],
        "value": value,
        "made": made,
    }


@case("compose", "marker-found-in-registry")
def _(world):
    Part = component_class()
    key = world.register(Part)
    config = {"a": {"__reference__": key, "b": "__compose__"}, "b": {"__reference__": key}}
    made = weakref.WeakSet()
    held = world.core.compose("b", config)

    def operation():
        made.add(world.core.compose("a", config))

    return operation, {"class": Part, "config": config, "held": held, "made": made}


@case("compose", "mirror")
def _(world):
    Part = component_class()
    value, renamed = Value(), Value("kw")
    mirror = {"x": "y", "z": renamed}
    config = {"a": {"__reference__": world.register(Part), "x": value, "z": value, "__mirror__": mirror}}
    operation, made = composing(world, config)
    return operation, {
        "class": Part,
        "config": config,
        "value": value,
        "mirror": mirror,
        "renamed": renamed,
        "made": made,
    }


@case("compose", "component-given-as-pairs")
def _(world):
    Part = component_class()
    value = Value()
    pairs = [("__reference__", world.register(Part)), ("x", value), ("__compose__", ())]
    config = {"a": pairs}
    operation, made = composing(world, config)
    return operation, {"class": Part, "config": config, "pairs": pairs, "value": value, "made": made}


@case("compose", "dict-subclass-and-bytes-name")
def _(world):
    Part = component_class()
    Config = type("Config", (dict,), {"__getitem__": lambda self, key: dict.__getitem__(self, key)})
    config = Config(a=Config(__reference__=world.register(Part).encode(), x=Value()))
    made = weakref.WeakSet()

    def operation():
        made.add(world.core.compose(b"a", config))

    return operation, {"class": Part, "config": config, "component": config["a"], "made": made}


@case("compose", "circular", ValueError)
def _(world):
    Part = component_class()
    key = world.register(Part)
    config = {
        "a": {"__reference__": key, "__compose__": ["b"]},
        "b": {"__reference__": key, "__compose__": ["a"]},
    }
    return composing(world, config)[0], {"class": Part, "config": config, "a": config["a"], "b": config["b"]}


@case("compose", "name-not-in-configuration", KeyError)
def _(world):
    config = {"a": {"__reference__": "m.C"}}
    name = fresh_text("nope")
    return (lambda: world.core.compose(name, config)), {"config": config, "name": name}


@case("compose", "component-refused-by-dict", TypeError)
def _(world):
    component = Value()
    config = {"a": component}
    return composing(world, config)[0], {"config": config, "component": component}


@case("compose", "no-reference", KeyError)
def _(world):
    value = Value()
    config = {"a": {"x": value}}
    return composing(world, config)[0], {"config": config, "value": value}


@case("compose", "reference-not-text", RuntimeError)
def _(world):
    reference = Value()
    config = {"a": {"__reference__": reference}}
    return composing(world, config)[0], {"config": config, "reference": reference}


@case("compose", "reference-not-utf8", RuntimeError)
def _(world):
    config = {"a": {"__reference__": "m.\ud800"}}
    return composing(world, config)[0], {"config": config}


@case("compose", "compose-entry-refused-by-list", TypeError)
def _(world):
    marked = Value()
    config = {"a": {"__reference__": "m.C", "__compose__": marked}}
    return composing(world, config)[0], {"config": config, "marked": marked}


@case("compose", "compose-element-unhashable", TypeError)
def _(world):
    marked = ["b", []]
    config = {"a": {"__reference__": "m.C", "__compose__": marked}}
    return composing(world, config)[0], {"config": config, "marked": marked}


@case("compose", "reference-without-module", ImportError)
def _(world):
    config = {"a": {"__reference__": "nodot", "__compose__": ["b"]}}
    return composing(world, config)[0], {"config": config, "component": config["a"]}


@case("compose", "reference-module-not-found", ModuleNotFoundError)
def _(world):
    config = {"a": {"__reference__": f"{world.module}_absent.C"}}
    return nowhere(composing(world, config)[0]), {"config": config}


@case("compose", "reference-still-missing", IndexError)
def _(world):
    module = types.ModuleType(world.module)
    sys.modules[world.module] = module
    config = {"a": {"__reference__": f"{world.module}.Missing"}}
    return composing(world, config)[0], {"config": config, "module": module}


@case("compose", "key-not-text", RuntimeError)
def _(world):
    Part = component_class()
    key, value = Value(), Value()
    config = {"a": {"__reference__": world.register(Part), key: value}}
    return composing(world, config)[0], {"class": Part, "config": config, "key": key, "value": value}


@case("compose", "key-not-utf8", RuntimeError)
def _(world):
    Part = component_class()
    value = Value()
    config = {"a": {"__reference__": world.register(Part), "\udcff": value}}
    return composing(world, config)[0], {"class": Part, "config": config, "value": value}


@case("compose", "mirror-refused-by-dict", TypeError)
def _(world):
    Part = component_class()
    mirror, value = Value(), Value()
    config = {"a": {"__reference__": world.register(Part), "x": value, "__mirror__": mirror}}
    return composing(world, config)[0], {"class": Part, "config": config, "mirror": mirror, "value": value}


@case("compose", "mirror-value-str-raises", Boom)
def _(world):
    Part = component_class()
    renamed, value = Raising(), Value()
    config = {"a": {"__reference__": world.register(Part), "x": value, "__mirror__": {"x": renamed}}}
    return composing(world, config)[0], {"class": Part, "config": config, "renamed": renamed, "value": value}


@case("compose", "mirror-value-not-utf8", RuntimeError)
def _(world):
    Part = component_class()
    value = Value()
    config = {"a": {"__reference__": world.register(Part), "x": value, "__mirror__": {"x": "\ud800"}}}
    return composing(world, config)[0], {"class": Part, "config": config, "value": value}


@case("compose", "on-demand-component-missing", KeyError)
def _(world):
    Part = component_class()
    value = Value()
    config = {"a": {"__reference__": world.register(Part), "x": value, "__compose__": ["b"]}}
    return composing(world, config)[0], {"class": Part, "config": config, "value": value}


@case("compose", "on-demand-class-raises", Boom)
def _(world):
    Part = component_class()
    Failing = type("Failing", (), {"__init__": boom})
    value = Value()
    config = {
        "a": {"__reference__": world.register(Part), "__compose__": ["b"]},
        "b": {"__reference__": world.register(Failing), "x": value},
    }
    return composing(world, config)[0], {"class": Part, "failing": Failing, "config": config, "value": value}


@case("compose", "logging-not-importable", ModuleNotFoundError)
def _(world):
    Part = component_class()
    value = Value()
    config = {"a": {"__reference__": world.register(Part), "x": value}}
    return without_logging(composing(world, config)[0]), {"class": Part, "config": config, "value": value}


@case("compose", "getLogger-raises", Boom)
def _(world):
    Part = component_class()
    value = Value()
    config = {"a": {"__reference__": world.register(Part), "x": value}}
    operation = patched(logging, "getLogger", boom, composing(world, config)[0])
    return operation, {"class": Part, "config": config, "value": value}


@case("compose", "warning-of-repeated-name-raises", Boom)
def _(world):
    Part = component_class()
    value = Value()
    config = {"a": {"__reference__": world.register(Part), "x": value}}
    held = world.core.compose("a", config)
    operation = on_logger("warning", boom, composing(world, config)[0])
    return operation, {"class": Part, "config": config, "value": value, "held": held}


@case("compose", "class-call-raises", Boom)
def _(world):
    Failing = type("Failing", (), {"__init__": boom})
    value = Value()
    config = {"a": {"__reference__": world.register(Failing), "x": value}}
    return composing(world, config)[0], {"class": Failing, "config": config, "value": value}


@case("compose", "configuration-not-a-dict", TypeError)
def _(world):
    config = [("a", {"__reference__": "m.C"})]
    return (lambda: world.core.compose("a", config)), {"config": config}


# --- execution -------------------------------------------------------------------------------


def act(name, enable=True):
    return {"__name__": name, "__enable__": enable}


def runnable(world, returns=None, cls=None):
    """Composes the component "t" whose call returns `returns`; gives the plan that runs it."""
    cls = cls or component_class("Task", call=lambda: returns)
    world.core.compose("t", {"t": {"__reference__": world.register(cls)}})
    action = act("t")
    plan = {"__rule__": "linear", "__action__": [action]}
    return plan, {"class": cls, "plan": plan, "action": action, "actions": plan["__action__"]}


def executing(world, plan):
    return lambda: world.core.execute(plan)


@case("execute", "result-none")
def _(world):
    plan, tracked = runnable(world)
    return executing(world, plan), tracked


@case("execute", "result-dict")
def _(world):
    value = Value()
    result = {"count": value, fresh_text("other"): value}
    plan, tracked = runnable(world, result)
    return executing(world, plan), {**tracked, "result": result, "value": value}


@case("execute", "result-other")
def _(world):
    result = Value()
    plan, tracked = runnable(world, result)
    return executing(world, plan), {**tracked, "result": result}


@case("execute", "disabled-and-default-rule")
def _(world):
    plan, tracked = runnable(world)
    off = act("never-composed", enable=[])
    plan.update({"__rule__": fresh_text("default"), "__action__": [off, plan["__action__"][0]]})
    return executing(world, plan), {**tracked, "off": off}


@case("execute", "actions-as-generator-and-pairs")
def _(world):
    plan, tracked = runnable(world)
    pairs = [("__name__", "t"), ("__enable__", 1)]
    rule = Value("linear")

    def operation():
        world.core.execute({"__rule__": rule, "__action__": (a for a in [pairs, tracked["action"]])})

    return operation, {**tracked, "pairs": pairs, "rule": rule}


@case("execute", "plan-not-a-dict", TypeError)
def _(world):
    plan, tracked = runnable(world)
    pairs = list(plan.items())
    return (lambda: world.core.execute(pairs)), {**tracked, "pairs": pairs}


@case("execute", "rule-missing", KeyError)
def _(world):
    plan, tracked = runnable(world)
    del plan["__rule__"]
    return executing(world, plan), tracked


@case("execute", "rule-str-raises", Boom)
def _(world):
    plan, tracked = runnable(world)
    plan["__rule__"] = rule = Raising()
    return executing(world, plan), {**tracked, "rule": rule}


@case("execute", "rule-not-utf8", RuntimeError)
def _(world):
    plan, tracked = runnable(world)
    plan["__rule__"] = "linear\ud800"
    return executing(world, plan), tracked


@case("execute", "actions-missing", KeyError)
def _(world):
    plan, tracked = runnable(world)
    del plan["__action__"]
    return executing(world, plan), tracked


@case("execute", "actions-refused-by-list", TypeError)
def _(world):
    plan, tracked = runnable(world)
    plan["__action__"] = actions = Value()
    return executing(world, plan), {**tracked, "actions": actions}


@case("execute", "unknown-rule", ImportError)
def _(world):
    plan, tracked = runnable(world)
    plan["__rule__"] = fresh_text("Linear")
    return executing(world, plan), tracked


@case("execute", "action-refused-by-dict", TypeError)
def _(world):
    plan, tracked = runnable(world)
    bad = Value()
    plan["__action__"].append(bad)
    return executing(world, plan), {**tracked, "bad": bad}


@case("execute", "name-missing", KeyError)
def _(world):
    plan, tracked = runnable(world)
    bad = {"__enable__": True}
    plan["__action__"].append(bad)
    return executing(world, plan), {**tracked, "bad": bad}


@case("execute", "name-not-text", RuntimeError)
def _(world):
    plan, tracked = runnable(world)
    name = Value()
    bad = act(name, enable=False)
    plan["__action__"].append(bad)
    return executing(world, plan), {**tracked, "bad": bad, "name": name}


@case("execute", "name-not-utf8", RuntimeError)
def _(world):
    plan, tracked = runnable(world)
    bad = act("\ud800")
    plan["__action__"].append(bad)
    return executing(world, plan), {**tracked, "bad": bad}


@case("execute", "enable-missing", KeyError)
def _(world):
    plan, tracked = runnable(world)
    bad = {"__name__": "t"}
    plan["__action__"].append(bad)
    return executing(world, plan), {**tracked, "bad": bad}


@case("execute", "enable-truth-raises", Boom)
def _(world):
    plan, tracked = runnable(world)
    enable = Raising()
    bad = act("t", enable)
    plan["__action__"].append(bad)
    return executing(world, plan), {**tracked, "bad": bad, "enable": enable}


@case("execute", "not-composed", ImportError)
def _(world):
    plan, tracked = runnable(world)
    bad = act(fresh_text("never-composed"))
    plan["__action__"].append(bad)
    return executing(world, plan), {**tracked, "bad": bad}


@case("execute", "not-callable", ValueError)
def _(world):
    Still = component_class("Still")
    world.core.compose("s", {"s": {"__reference__": world.register(Still)}})
    plan = {"__rule__": "linear", "__action__": [act("s")]}
    return executing(world, plan), {"class": Still, "plan": plan}


@case("execute", "call-raises", Boom)
def _(world):
    plan, tracked = runnable(world, cls=component_class("Task", call=boom))
    return executing(world, plan), tracked


@case("execute", "no-instance-dictionary", AttributeError)
def _(world):
    result = Value()
    Slotted = type(
        "Slotted",
        (),
        {"__slots__": ("kwargs",), "__init__": lambda self, **kw: None, "__call__": lambda self: result},
    )
    plan, tracked = runnable(world, cls=Slotted)
    return executing(world, plan), {**tracked, "result": result}


@case("execute", "instance-dictionary-refuses", TypeError)
def _(world):
    value = Value()
    members = {
        "__init__": lambda self, **kwargs: None,
        "__call__": lambda self: {"count": value},
        # Instances keep a real dictionary; "__dict__" read on one gives a read-only view.
        "__dict__": property(lambda self: types.MappingProxyType({})),
    }
    Guarded = type("Guarded", (), members)
    plan, tracked = runnable(world, cls=Guarded)
    return executing(world, plan), {**tracked, "value": value}


ALL_CASES = [
    pytest.param(build, raises, id=f"{family}-{name}")
    for family, rows in CASES.items()
    for name, build, raises in rows
]


# ---------------------------------------------------------------------------------------------
# measuring
# ---------------------------------------------------------------------------------------------


def checked(operation, raises):
    """One call of `operation`, which must raise exactly `raises` (or nothing when it is None)."""

    def once():
        try:
            operation()
        except BaseException as error:
            if raises is None or type(error) is not raises:
                raise
        else:
            if raises is not None:
                pytest.fail(f"{raises.__name__} was not raised")

    return once


def reference_counts(tracked):
    gc.collect()
    return {name: sys.getrefcount(obj) for name, obj in tracked.items()}


def state(world):
    return world.core.class_count, world.core.object_count, world.core.references


@pytest.mark.parametrize("build, raises", ALL_CASES)
def test_reference_counts_stay_put(build, raises):
    world = World()
    operation, tracked = build(world)
    made = tracked.pop("made", None)
    tracked.update({"core": world.core, "core logger": CORE_LOGGER})
    tracked.update({f"class {cls.__name__}": cls for _, cls in world.registered})
    tracked.update({f"logger {key}": logging.getLogger(key) for key in world.core.references})
    once = checked(operation, raises)
    for _ in range(WARM_UP):
        once()
    registries = state(world)
    before = reference_counts(tracked)
    blocks = sys.getallocatedblocks()
    for _ in range(ROUNDS):
        once()
    after = reference_counts(tracked)
    grown = sys.getallocatedblocks() - blocks
    assert after == before
    assert state(world) == registries
    # A Python object kept by every call would add ROUNDS blocks at least; caches of the
    # interpreter and the binding library settle to a few dozen.
    assert grown < ROUNDS // 4, f"{grown} more blocks of Python objects after {ROUNDS} calls"
    if made is not None:
        # What compose made and then replaced (or handed back only) is gone.
        assert len(made) <= world.core.object_count


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class _Mallinfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


def _heap_in_use():
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except AttributeError:  # not glibc, or glibc before 2.33
        return None
    mallinfo2.restype = _Mallinfo2
    mallinfo2.argtypes = []

    def in_use():
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    return in_use


heap_in_use = _heap_in_use()


@pytest.mark.serial
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps freed memory in quarantine")
@pytest.mark.parametrize("family", list(CASES))
def test_memory_stays_flat(family):
    """All cases of one family, mixed, for MEMORY_ROUNDS rounds after a warm-up.

    Measured here, once warm the figures stay within a few dozen blocks and a few hundred bytes
    of heap whatever the number of rounds; a leak of 32 bytes or of one Python object per call in
    any one case gives 16 kB of C heap or 500 blocks.
    """
    calls = []
    for _, build, raises in CASES[family]:
        operation, _ = build(World())
        calls.append(checked(operation, raises))

    def rounds(count):
        for _ in range(count):
            for once in calls:
                once()

    rounds(MEMORY_WARM_UP)
    gc.collect()
    resident, blocks = rss(), sys.getallocatedblocks()
    heap = heap_in_use() if heap_in_use else 0
    rounds(MEMORY_ROUNDS)
    gc.collect()
    grown_rss = rss() - resident
    grown_blocks = sys.getallocatedblocks() - blocks
    grown_heap = (heap_in_use() if heap_in_use else 0) - heap
    print(
        f"{family}: {MEMORY_ROUNDS} rounds of {len(calls)} calls: rss {grown_rss:+d} B, "
        f"blocks {grown_blocks:+d}, heap {grown_heap:+d} B"
    )
    calls_made = MEMORY_ROUNDS * len(calls)
    assert grown_blocks < MEMORY_ROUNDS // 3, f"{grown_blocks} more Python blocks after {calls_made} calls"
    assert grown_heap < 8 * 1024, f"C heap grew by {grown_heap} bytes after {calls_made} calls"
    assert grown_rss < 4 * 1024 * 1024, f"resident set grew by {grown_rss} bytes after {calls_made} calls"


def test_cores_in_reference_cycles_are_collected():
    """A component holding its own Core: only the garbage collector can free the pair."""
    Part = component_class()
    Part.__module__ = "leak_cycles"
    gone = []
    for _ in range(200):
        core = Core()
        core.register_class("", Part)
        part = core.compose("a", {"a": {"__reference__": "leak_cycles.Part", "core": core}})
        gone.append((weakref.ref(core), weakref.ref(part)))
        del core, part
    gc.collect()
    assert [pair for pair in gone if pair[0]() is not None or pair[1]() is not None] == []


def test_dropped_core_frees_its_objects_and_classes():
    """Dropping a Core drops its references: composed objects die, classes fall back to their count."""
    Part = component_class()
    Part.__module__ = "leak_drop"
    config = {
        "a": {"__reference__": "leak_drop.Part", "__compose__": ["b"]},
        "b": {"__reference__": "leak_drop.Part"},
    }
    baseline = sys.getrefcount(Part)
    core = Core()
    core.register_class("", Part)
    core.register_class("Alias", Part)
    watched = [weakref.ref(core.compose(name, config)) for name in ("a", "b", "a")]
    assert sys.getrefcount(Part) > baseline
    del core
    assert [ref() for ref in watched] == [None, None, None]
    assert sys.getrefcount(Part) == baseline
