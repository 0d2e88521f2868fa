"""A Core shared by threads: a class call may release the interpreter lock mid-composition."""

import threading

import pytest


@pytest.fixture
def shared_core(core, monkeypatch):
    import sys
    import types

    module = types.ModuleType("threaded_app")
    monkeypatch.setitem(sys.modules, "threaded_app", module)
    entered, released = threading.Event(), threading.Event()

    class Slow:
        def __init__(self, logger):
            self.thread = threading.current_thread().name
            if self.thread == "first":
                entered.set()
                released.wait(10)  # lets the other thread run while this one is composing

    class User:
        def __init__(self, logger, x):
            self.dep = x

    for cls in (Slow, User):
        cls.__module__ = "threaded_app"
        core.register_class("", cls)
    return core, entered, released


def test_compositions_on_other_threads_are_not_cycles(shared_core):
    core, entered, released = shared_core
    config = {
        "x": {"__reference__": "threaded_app.Slow"},
        "y": {"__reference__": "threaded_app.User", "x": "__compose__"},
    }
    results = {}

    def first():
        results["first"] = core.compose("x", config)

    def second():
        entered.wait(10)
        try:
            results["second"] = core.compose("y", config)
        except Exception as error:  # a false cycle report would land here
            results["second"] = error
        finally:
            released.set()

    threads = [threading.Thread(target=first, name="first"), threading.Thread(target=second, name="second")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(20)
    y = results["second"]
    assert not isinstance(y, Exception), y
    # "x" was not composed yet when the second thread needed it, so it got one of its own.
    assert y.dep.thread == "second"
    assert results["first"].thread == "first"
    # The first thread's composition ended last and replaced the entry.
    assert core.object_count == 2
