"""No crash, whatever the Core's lifecycle: weak references, the collector, pickling, threads, exit.

Each case runs in a child interpreter, where a crash (a signal, an abort, a sanitizer report)
shows as the child's exit status instead of taking the test run with it. A child prints "ok"
once its checks have passed, so a child that exits early, however cleanly, fails too.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

# The prelude of every child: the module, and a Core with a few classes to compose.
PRELUDE = """
import copy, gc, pickle, sys, threading, time, weakref
import _morvel

class Plain:
    def __init__(self, logger, **kwargs):
        self.kwargs = kwargs

    def __call__(self):
        return {"called": True}

class Busy:
    # A little bytecode, so that the interpreter may switch threads inside the class call.
    def __init__(self, logger, **kwargs):
        sum(range(50))

    def __call__(self):
        return sum(range(50))
"""


def run_child(body: str, *, timeout: float = 60, prelude: str = PRELUDE) -> subprocess.CompletedProcess[str]:
    source = prelude + textwrap.dedent(body)
    return subprocess.run(
        [sys.executable, "-c", source],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=dict(os.environ),
    )


def assert_ok(result: subprocess.CompletedProcess[str]) -> None:
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr}"
    assert result.stdout.splitlines()[-1:] == ["ok"], result.stdout + result.stderr
    assert "FATAL" not in result.stderr and "terminate called" not in result.stderr, result.stderr


# A Core dies while a weak-reference callback or a finaliser runs the collector.
WEAKREF_CASES = {
    "finalize-collects": """
        c = _morvel.Core()
        weakref.finalize(c, gc.collect)
        del c
    """,
    "ref-callback-collects": """
        c = _morvel.Core()
        r = weakref.ref(c, lambda ref: gc.collect())
        del c
        assert r() is None
    """,
    "subclass-finalize-collects": """
        class Sub(_morvel.Core):
            pass
        c = Sub()
        c.note = "a subclass has a __dict__"
        weakref.finalize(c, gc.collect)
        del c
    """,
    "callback-composes-and-registers-elsewhere": """
        other = _morvel.Core()
        other.register_class("", Plain)
        def callback(ref):
            gc.collect()
            other.compose("p", {"p": {"__reference__": "__main__.Plain"}})
            other.register_class("again", Plain)
        c = _morvel.Core()
        c.register_class("", Plain)
        c.compose("p", {"p": {"__reference__": "__main__.Plain"}})
        r = weakref.ref(c, callback)
        del c
        assert other.object_count == 1 and other.class_count == 2
    """,
    "composed-object-finaliser-collects": """
        class Collects:
            def __init__(self, logger):
                pass
            def __del__(self):
                gc.collect()
        c = _morvel.Core()
        c.register_class("", Collects)
        c.compose("x", {"x": {"__reference__": "__main__.Collects"}})
        weakref.finalize(c, gc.collect)
        del c
    """,
    "collection-while-the-first-instance-of-a-subclass-is-made": """
        # pybind11 fills its cache for a new subclass while it makes the first instance, which
        # can start a collection that visits the instance before its layout exists.
        thresholds = gc.get_threshold()
        gc.set_threshold(1, 1, 1)
        try:
            class Sub(_morvel.Core):
                pass
            Sub()
        finally:
            gc.set_threshold(*thresholds)
    """,
    "cycle-through-the-core": """
        class Holder:
            def __init__(self, logger):
                self.core = None
        c = _morvel.Core()
        c.register_class("", Holder)
        h = c.compose("h", {"h": {"__reference__": "__main__.Holder"}})
        h.core = c  # a reference cycle only the collector can end
        weakref.finalize(c, gc.collect)
        r = weakref.ref(h, lambda ref: gc.collect())
        del c, h
        gc.collect()
        assert r() is None
    """,
}


@pytest.mark.parametrize("body", WEAKREF_CASES.values(), ids=WEAKREF_CASES.keys())
def test_weak_references_and_collection_while_a_core_dies(body):
    # A freed instance shows only once its memory is reused, so each case runs many times.
    once = "def once():\n" + textwrap.indent(textwrap.dedent(body), "    ")
    assert_ok(
        run_child(
            once + "\nfor _ in range(200):\n    once()\n    junk = [[] for _ in range(100)]\n"
            "gc.collect()\nprint('ok')\n"
        )
    )


def test_pickling_and_copying_refuse_at_every_protocol():
    result = run_child("""
        class Sub(_morvel.Core):
            pass

        attempts = [(f"pickle protocol {p} of {cls.__name__}", lambda p=p, cls=cls: pickle.dumps(cls(), p))
                    for p in range(pickle.HIGHEST_PROTOCOL + 1) for cls in (_morvel.Core, Sub)]
        attempts += [
            ("__reduce_ex__(0)", lambda: _morvel.Core().__reduce_ex__(0)),
            ("__reduce_ex__(1)", lambda: _morvel.Core().__reduce_ex__(1)),
            ("the instance base", lambda: _morvel.Core.__base__()),
            ("the instance base's __new__", lambda: _morvel.Core.__base__.__new__(_morvel.Core.__base__)),
            ("a class derived from the base", lambda: type("Direct", (_morvel.Core.__base__,), {})()),
            ("copy.copy", lambda: copy.copy(_morvel.Core())),
            ("copy.deepcopy", lambda: copy.deepcopy(_morvel.Core())),
        ]
        for what, attempt in attempts:
            try:
                attempt()
            except TypeError as error:
                assert str(error), what
            else:
                raise AssertionError(f"{what} did not raise TypeError")
        # The instances and their class are untouched by all of this.
        core = _morvel.Core()
        core.register_class("", Plain)
        assert core.compose("p", {"p": {"__reference__": "__main__.Plain"}}).kwargs == {}
        print("ok")
    """)
    assert_ok(result)
    assert "cannot create 'pybind11_object' instances" not in result.stderr


# A daemon thread is inside a call when the interpreter exits: CPython ends it by unwinding its
# stack, which must pass through the module's frames.
DAEMON_LOOPS = {
    "construction": """
        def loop():
            while True:
                _morvel.Core()
    """,
    "compose": """
        core.register_class("", Busy)
        config = {"a": {"__reference__": "__main__.Busy"}}
        def loop():
            while True:
                core.compose("a", config)
    """,
    "register_class": """
        import logging
        class Handler(logging.Handler):
            def emit(self, record):
                sum(range(50))
        logging.getLogger("morvel::Core::Core").addHandler(Handler(logging.DEBUG))
        logging.getLogger("morvel::Core::Core").setLevel(logging.DEBUG)
        def loop():
            while True:
                core.register_class("", Busy)
    """,
    "execute": """
        core.register_class("", Busy)
        core.compose("a", {"a": {"__reference__": "__main__.Busy"}})
        plan = {"__rule__": "linear", "__action__": [{"__name__": "a", "__enable__": True}]}
        def loop():
            while True:
                core.execute(plan)
    """,
    "item-access": """
        import builtins
        original = builtins.__import__
        def hooked(*args, **kwargs):
            sum(range(50))
            return original(*args, **kwargs)
        builtins.__import__ = hooked
        def loop():
            while True:
                try:
                    core["json.Missing"]
                except IndexError:
                    pass
    """,
}


@pytest.mark.parametrize("loop", DAEMON_LOOPS.values(), ids=DAEMON_LOOPS.keys())
def test_daemon_thread_inside_a_call_at_exit(loop):
    body = (
        "core = _morvel.Core()\n"
        + textwrap.dedent(loop)
        + textwrap.dedent("""
        threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.1)
        print("ok")
    """)
    )
    for _ in range(3):  # the thread is caught at a different point each time
        assert_ok(run_child(body))


# Compositions on two threads, with finalisers that release the interpreter lock in between.
# `LookAlike` is a component configuration that composition converts with dict(): its values
# are fresh objects, freed as the composition's last frame goes.
THREAD_PRELUDE = """
class LookAlike:
    def __init__(self, value):
        self.value = value
    def keys(self):
        return ["__reference__", "x"]
    def __getitem__(self, key):
        return "__main__.Drops" if key == "__reference__" else self.value()

class Drops:
    def __init__(self, logger, x):
        pass

class Slow:
    def __init__(self, logger):
        time.sleep(0.005)

core = _morvel.Core()
for cls in (Plain, Drops, Slow):
    core.register_class("", cls)
"""

THREAD_CASES = {
    "finaliser-sleeps-while-the-other-thread-composes": """
        class Sleepy:
            def __del__(self):
                time.sleep(0.02)

        config = {"a": LookAlike(Sleepy), "s": {"__reference__": "__main__.Slow"}}
        errors = []
        def other():
            try:
                for _ in range(10):
                    core.compose("a", config)
            except BaseException as error:
                errors.append(error)
        t = threading.Thread(target=other)
        t.start()
        for _ in range(40):
            core.compose("s", config)
        t.join()
        assert not errors, errors
        assert core.object_count == 2
    """,
    "finaliser-composes-while-the-other-thread-composes": """
        class ComposesWhenFreed:
            def __del__(self):
                time.sleep(0)
                core.compose("p", config)

        config = {"a": LookAlike(ComposesWhenFreed), "p": {"__reference__": "__main__.Plain"},
                  "s": {"__reference__": "__main__.Slow"}}
        stop = threading.Event()
        def other():
            while not stop.is_set():
                core.compose("s", config)
        t = threading.Thread(target=other)
        t.start()
        for _ in range(40):
            core.compose("a", config)
            time.sleep(0.001)
        stop.set()
        t.join()
        assert core.object_count == 3
    """,
    "nested-compositions-on-two-threads": """
        sys.setswitchinterval(1e-6)
        class Leaf:
            def __init__(self, logger):
                sum(range(20))
        class Node:
            def __init__(self, logger, child):
                self.child = child
        core.register_class("", Leaf)
        core.register_class("", Node)
        def chain(prefix, depth):
            config = {f"{prefix}0": {"__reference__": "__main__.Leaf"}}
            for i in range(1, depth):
                below = f"{prefix}{i - 1}"
                config[f"{prefix}{i}"] = {"__reference__": "__main__.Node", "__compose__": [below],
                                          "__mirror__": {below: "child"}}
            return config
        errors = []
        def worker(prefix):
            try:
                for round in range(20):
                    config = chain(f"{prefix}{round}-", 40)
                    top = core.compose(f"{prefix}{round}-39", config)
                    depth = 1
                    while hasattr(top, "child"):
                        top, depth = top.child, depth + 1
                    assert depth == 40
            except BaseException as error:
                errors.append(error)
        threads = [threading.Thread(target=worker, args=(p,)) for p in "ab"]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors, errors
        assert core.object_count == 2 * 20 * 40
    """,
}


@pytest.mark.parametrize("body", THREAD_CASES.values(), ids=THREAD_CASES.keys())
def test_threads_and_finalisers_that_release_the_lock(body):
    assert_ok(run_child(THREAD_PRELUDE + textwrap.dedent(body) + "\nprint('ok')\n"))


def test_a_composition_made_by_class_code_is_one_of_its_own():
    # "a" is under way when its class composes "b" from another configuration, in which "b"
    # marks an "a" of its own: that composition ends, so it is no cycle.
    result = run_child("""
        class A:
            def __init__(self, logger):
                self.b = core.compose("b", other)
        class B:
            def __init__(self, logger, a):
                self.a = a
        class Probe:
            def __init__(self, logger, a, b):
                self.a, self.b = a, b
        core = _morvel.Core()
        for cls in (A, B, Plain, Probe):
            core.register_class("", cls)
        other = {"b": {"__reference__": "__main__.B", "__compose__": ["a"]},
                 "a": {"__reference__": "__main__.Plain"}}
        outer = core.compose("a", {"a": {"__reference__": "__main__.A"}})
        assert type(outer.b.a) is Plain
        probe_config = {"probe": {"__reference__": "__main__.Probe", "__compose__": ["a", "b"]}}
        probe = core.compose("probe", probe_config)
        assert probe.a is outer and probe.b is outer.b  # the outer "a" replaced the inner one
        assert core.object_count == 3
        print("ok")
    """)
    assert_ok(result)


def test_endless_reentrant_composition_ends_in_a_clean_recursion_error():
    result = run_child("""
        class Again:
            def __init__(self, logger):
                core.compose("again", config)
        core = _morvel.Core()
        core.register_class("", Again)
        core.register_class("", Plain)
        config = {"again": {"__reference__": "__main__.Again"}, "p": {"__reference__": "__main__.Plain"}}
        for _ in range(3):
            try:
                core.compose("again", config)
            except RecursionError:
                pass
            else:
                raise AssertionError("no RecursionError")
        assert core.object_count == 0
        # Within one composition a cycle is still found, and the Core goes on working.
        cyclic = {"x": {"__reference__": "__main__.Plain", "__compose__": ["y"]},
                  "y": {"__reference__": "__main__.Plain", "__compose__": ["x"]}}
        try:
            core.compose("x", cyclic)
        except ValueError as error:
            assert str(error) == 'Circular composition: "x" -> "y" -> "x".', error
        else:
            raise AssertionError("no cycle error")
        assert core.compose("p", config).kwargs == {}
        assert core.object_count == 1
        print("ok")
    """)
    assert_ok(result)


# `__class__` assignment. Core and its Python subclasses share one layout; a class derived from
# pybind11's instance base directly never has it, and its dealloc would skip the Core's.
CLASS_PRELUDE = """
Base = _morvel.Core.__base__

class Bare(Base):
    __slots__ = ()

class BareSlot(Base):
    __slots__ = ("a",)

class BareDict(Base):
    pass

class Sub(_morvel.Core):
    pass

class OtherSub(_morvel.Core):
    pass

class Slotted(_morvel.Core):
    __slots__ = ()

class OtherSlotted(_morvel.Core):
    __slots__ = ()

WAYS = {
    "attribute": lambda core, cls: setattr(core, "__class__", cls),
    "object.__setattr__": lambda core, cls: object.__setattr__(core, "__class__", cls),
    "the descriptor": lambda core, cls: object.__dict__["__class__"].__set__(core, cls),
}
"""

CLASS_ASSIGNMENTS = {
    "core-to-a-bare-base-class": ("_morvel.Core", "Bare", False),
    "core-to-a-base-class-with-a-slot": ("_morvel.Core", "BareSlot", False),
    "core-to-a-base-class-with-a-dict": ("_morvel.Core", "BareDict", False),
    "subclass-to-a-base-class": ("Sub", "BareDict", False),
    "slotted-subclass-to-a-bare-base-class": ("Slotted", "Bare", False),
    "core-to-a-slotted-subclass": ("_morvel.Core", "Slotted", True),
    "slotted-subclass-to-core": ("Slotted", "_morvel.Core", True),
    "subclass-to-another-subclass": ("Sub", "OtherSub", True),
    "slotted-to-another-slotted": ("Slotted", "OtherSlotted", True),
}


@pytest.mark.parametrize(("old", "new", "allowed"), CLASS_ASSIGNMENTS.values(), ids=CLASS_ASSIGNMENTS.keys())
def test_class_assignment_outside_core_is_refused_and_the_core_is_freed(old, new, allowed):
    body = f"""
    for way, assign in WAYS.items():
        for _ in range(50):
            core = {old}()
            core.register_class("", Plain)
            made = weakref.ref(core.compose("p", {{"p": {{"__reference__": "__main__.Plain"}}}}))
            gone = weakref.ref(core)
            try:
                assign(core, {new})
            except TypeError as error:
                assert not {allowed}, (way, error)
                assert type(core) is {old}, way
            else:
                assert {allowed}, f"{{way}} did not refuse"
                assert type(core) is {new}, way
            # whatever its class now, the instance works and frees its Core
            core.compose("q", {{"q": {{"__reference__": "__main__.Plain"}}}})
            assert core.object_count == 2, way
            del core
            junk = [[] for _ in range(100)]
            gc.collect()
            assert gone() is None and made() is None, way
    print("ok")
    """
    assert_ok(run_child(CLASS_PRELUDE + textwrap.dedent(body)))


# Subinterpreters. In them the module is a copy of what the main interpreter's import made.
SUBINTERPRETER_PRELUDE = """
import _xxsubinterpreters as interpreters

def run_in_new(code, isolated=True):
    interpreter = interpreters.create(isolated=isolated)
    try:
        interpreters.run_string(interpreter, f"ISOLATED = {isolated!r}\\n" + code)
    finally:
        interpreters.destroy(interpreter)
"""

# What each subinterpreter does: Cores, subclasses, weak references, class assignment, a thread
# (where the interpreter is not isolated), and a Python error out of every member that can raise
# one, by the quick path and by pybind11's dispatcher (a caught error is freed there).
IN_SUBINTERPRETER = """
import gc, logging, threading, weakref
import _morvel

class Plain:
    def __init__(self, logger, **kwargs):
        self.kwargs = kwargs
    def __call__(self):
        return {"called": True}

class Fails:
    def __init__(self, logger):
        raise KeyError("made")

class Calls:
    def __init__(self, logger):
        pass
    def __call__(self):
        raise KeyError("called")

class Sub(_morvel.Core):
    pass

class Bare(_morvel.Core.__base__):
    __slots__ = ()

class NoRepr:
    def __repr__(self):
        raise LookupError("no repr")

def raises(kind, call):
    try:
        call()
    except kind:
        return
    raise AssertionError(f"{call} did not raise {kind.__name__}")

config = {"p": {"__reference__": "__main__.Plain", "x": 1}, "f": {"__reference__": "__main__.Fails"}}
failing_plan = {"__rule__": "linear", "__action__": [{"__name__": "g", "__enable__": True}]}
cores = [_morvel.Core(), Sub()]
gone = [weakref.ref(c) for c in cores]
for core in cores:
    weakref.finalize(core, gc.collect)
    core.register_class("", Plain)
    core.register_class("", Fails)
    core.register_class("", Calls)
    assert core.compose("p", config).kwargs == {"x": 1}
    core.compose("g", {"g": {"__reference__": "__main__.Calls"}})
    raises(KeyError, lambda: core.compose("f", config))
    call = type(Sub.compose).__call__  # the function's own call: pybind11's dispatcher
    raises(KeyError, lambda: call(_morvel.Core.compose, core, "f", config))
    raises(ImportError, lambda: core["nowhere_in_sight.X"])
    raises(ImportError, lambda: core.__getitem__("nowhere_in_sight.X"))
    raises(IndexError, lambda: core["json.Missing"])
    raises(LookupError, lambda: core.register_class("", NoRepr()))
    core.compose("f", {"f": {"__reference__": "__main__.Plain"}})
    core.execute({"__rule__": "linear", "__action__": [{"__name__": "p", "__enable__": True}]})
    raises(KeyError, lambda: core.execute(failing_plan))
    raises(TypeError, lambda: setattr(core, "__class__", Bare))
    assert core.object_count == 3
    assert core.references == ["__main__.Calls", "__main__.Fails", "__main__.Plain"]

errors = []
def worker():
    try:
        core = _morvel.Core()
        core.register_class("", Plain)
        for i in range(20):
            core.compose(f"t{i}", {f"t{i}": {"__reference__": "__main__.Plain"}})
        raises(ImportError, lambda: core["nowhere_in_sight.Y"])
    except BaseException as error:
        errors.append(error)
if ISOLATED:  # an isolated interpreter starts no threads
    worker()
else:
    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
assert not errors, errors

original = logging.basicConfig
logging.basicConfig = lambda **kwargs: 1 / 0
raises(ZeroDivisionError, _morvel.Core)
logging.basicConfig = original

del cores, core
gc.collect()
assert [ref() for ref in gone] == [None, None]
"""


def test_a_first_import_in_a_subinterpreter_is_refused_without_a_hang():
    body = """
    early = interpreters.create()
    for _ in range(2):
        try:
            run_in_new("import _morvel")
        except interpreters.RunFailedError as error:
            assert "ImportError'>: _morvel cannot be imported first in a subinterpreter" in str(error), error
        else:
            raise AssertionError("the first import in a subinterpreter did not refuse")
    assert "_morvel" not in sys.modules
    import _morvel
    core = _morvel.Core()
    core.register_class("", Plain)
    core.compose("p", {"p": {"__reference__": "__main__.Plain"}})
    # an interpreter made before the main interpreter's import has the module now too
    interpreters.run_string(early, "ISOLATED = True\\n" + CODE)
    interpreters.destroy(early)
    print("ok")
    """
    source = SUBINTERPRETER_PRELUDE + f"CODE = {IN_SUBINTERPRETER!r}\n" + textwrap.dedent(body)
    assert_ok(run_child(source, prelude=PRELUDE.replace("import _morvel\n", "")))


@pytest.mark.parametrize("thread", [False, True], ids=["main-thread", "other-thread"])
def test_subinterpreters_after_the_main_interpreter_imported_the_module(thread):
    body = """
    errors = []
    def twenty():
        try:
            for i in range(20):
                run_in_new(CODE, isolated=i % 2 == 0)
        except BaseException as error:
            errors.append(error)
    if THREAD:
        worker = threading.Thread(target=twenty)
        worker.start()
        worker.join()
    else:
        twenty()
    assert not errors, errors
    core = _morvel.Core()
    core.register_class("", Plain)
    assert core.compose("p", {"p": {"__reference__": "__main__.Plain"}}).kwargs == {}
    print("ok")
    """
    source = SUBINTERPRETER_PRELUDE + f"CODE = {IN_SUBINTERPRETER!r}\nTHREAD = {thread!r}\n"
    assert_ok(run_child(source + textwrap.dedent(body)))


def test_fork_from_class_code_in_the_middle_of_a_compose():
    # The child goes on with the compose it was forked in, then checks what it has; the parent
    # finishes its own and waits for the child.
    result = run_child("""
        import os
        forked = []
        class Forks:
            def __init__(self, logger, **kwargs):
                if not forked:
                    sys.stdout.flush()
                    forked.append(os.fork())
        class Top:
            def __init__(self, logger, mid, last):
                self.mid, self.last = mid, last
        core = _morvel.Core()
        for cls in (Plain, Forks, Top):
            core.register_class("", cls)
        config = {
            "top": {"__reference__": "__main__.Top", "__compose__": ["mid", "last"]},
            "mid": {"__reference__": "__main__.Plain", "forks": "__compose__"},
            "forks": {"__reference__": "__main__.Forks"},
            "last": {"__reference__": "__main__.Plain"},
        }
        top = core.compose("top", config)
        assert type(top.mid.kwargs["forks"]) is Forks and type(top.last) is Plain
        assert core.object_count == 4
        made = weakref.ref(top)
        core.compose("top", {"top": {"__reference__": "__main__.Plain"}})
        del top
        gc.collect()
        assert made() is None
        if forked[0] == 0:
            core.execute({"__rule__": "linear", "__action__": [{"__name__": "last", "__enable__": True}]})
            assert core.references == ["__main__.Forks", "__main__.Plain", "__main__.Top"]
            os._exit(0)
        _, status = os.waitpid(forked[0], 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        print("ok")
    """)
    assert_ok(result)


def test_a_class_assigned_before_pybind11_has_seen_it_under_a_collection_threshold_of_one():
    # The first look-up of the new class fills pybind11's type cache, and the collection that
    # this starts visits the very instance while the cache is still empty.
    body = """
    for _ in range(50):
        core = _morvel.Core()
        core.register_class("", Plain)
        core.compose("p", {"p": {"__reference__": "__main__.Plain"}})
        core.__class__ = type("Twin", (_morvel.Core,), {"__slots__": ()})
        gc.set_threshold(1, 1, 1)
        try:
            assert core.object_count == 1
        finally:
            gc.set_threshold(700, 10, 10)
    print("ok")
    """
    assert_ok(run_child(body))
