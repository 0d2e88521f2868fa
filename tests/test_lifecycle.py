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


def run_child(body: str, *, timeout: float = 60) -> subprocess.CompletedProcess[str]:
    source = PRELUDE + textwrap.dedent(body)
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
