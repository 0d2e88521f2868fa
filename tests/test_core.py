"""The Core object: construction and logging set-up, build information, counts, lifetime."""

import gc
import logging
import re
import subprocess
import sys
import textwrap
import weakref

import pytest
from _morvel import Core

FORMAT = "(%(asctime)s)[%(levelname)s][%(process)d][%(thread)d][%(name)s]: %(message)s"


def run_fresh(source):
    """Runs `source` in a fresh interpreter (logging set-up is per process); returns stdout."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_new_core_is_empty(core):
    assert (core.class_count, core.object_count, core.references) == (0, 0, [])


def test_first_core_configures_root_logging():
    out = run_fresh(
        f"""
        import logging, _morvel
        _morvel.Core()
        root = logging.getLogger()
        print(root.level == logging.INFO, len(root.handlers), root.handlers[0].formatter._fmt == {FORMAT!r})
        _morvel.Core()
        print(len(root.handlers))
        """
    )
    assert out.split() == ["True", "1", "True", "1"]


def test_configured_root_logging_is_left_alone():
    out = run_fresh(
        """
        import logging, _morvel
        logging.basicConfig(level=logging.ERROR, format="%(message)s")
        _morvel.Core()
        root = logging.getLogger()
        print(root.level == logging.ERROR, len(root.handlers), root.handlers[0].formatter._fmt)
        """
    )
    assert out.split() == ["True", "1", "%(message)s"]


def test_basic_config_receives_level_and_format_by_keyword():
    out = run_fresh(
        """
        import logging, _morvel
        calls = []
        logging.basicConfig = lambda *args, **kwargs: calls.append((args, kwargs))
        _morvel.Core()
        print(calls)
        """
    )
    assert out.strip() == repr([((), {"level": "INFO", "format": FORMAT})])


def test_cores_share_one_logger(records):
    class C:
        pass

    first, second = Core(), Core()
    first.register_class("", C)
    second.register_class("", C)
    assert {name for name, _, _ in records.records} == {"morvel::Core::Core"}
    assert len(records.records) == 4


@pytest.mark.parametrize(
    ("patch", "error"),
    [
        ("del logging.basicConfig", AttributeError),
        ("del logging.getLogger", AttributeError),
        ("def boom(*a, **k): raise KeyError('nope')\nlogging.getLogger = boom", KeyError),
        ("def boom(*a, **k): raise OSError('nope')\nlogging.basicConfig = boom", OSError),
        ("import sys; sys.modules['logging'] = None", ImportError),
    ],
    ids=[
        "no-basicConfig",
        "no-getLogger",
        "getLogger-raises",
        "basicConfig-raises",
        "logging-not-importable",
    ],
)
def test_construction_failure_leaves_no_instance(patch, error):
    out = run_fresh(
        f"""
        import gc, logging, _morvel
        {textwrap.indent(patch, " " * 8).strip()}
        try:
            _morvel.Core()
        except {error.__name__} as e:
            print("raised")
        print(sum(type(o) is _morvel.Core for o in gc.get_objects()))
        """
    )
    assert out.split() == ["raised", "0"]


def test_replaced_get_logger_supplies_the_logger():
    out = run_fresh(
        """
        import logging, _morvel
        class Plain:
            pass
        class C:
            pass
        logging.getLogger = lambda name: Plain()
        core = _morvel.Core()
        try:
            core.register_class("", C)
        except AttributeError as e:
            print("AttributeError", "debug" in str(e))
        print(core.class_count)
        """
    )
    assert out.split() == ["AttributeError", "True", "0"]


def test_level_method_is_looked_up_on_every_call(core, records):
    class C:
        pass

    seen = []
    logger = logging.getLogger("morvel::Core::Core")
    logger.debug = seen.append
    try:
        core.register_class("", C)
    finally:
        del logger.debug
    assert seen == [f"Register src/morvel\\core: {C.__module__}.C.", f"Cast {C.__module__}.Cto type."]
    assert records.records == []


def test_compiler_text(core):
    text = core.compiler
    match = re.fullmatch(r"(GCC|Clang|MSVC) (\d+) ([A-Z][a-z]{2} [ \d]\d \d{4}) (\d{2}:\d{2}:\d{2})", text)
    assert match, text
    assert Core().compiler == text == core.compiler


def test_concurrency_is_hardware_threads(core):
    import os

    assert core.concurrency == (os.cpu_count() or 0)


UNINITIALISED_CALLS = {
    "register_class": lambda c: c.register_class("", int),
    "compose": lambda c: c.compose("a", {}),
    "getitem": lambda c: c["m.C"],
    "execute": lambda c: c.execute({}),
    "compiler": lambda c: c.compiler,
    "concurrency": lambda c: c.concurrency,
    "class_count": lambda c: c.class_count,
    "object_count": lambda c: c.object_count,
    "references": lambda c: c.references,
}


class DerivedCore(Core):
    pass


@pytest.mark.parametrize("call", UNINITIALISED_CALLS.values(), ids=UNINITIALISED_CALLS.keys())
@pytest.mark.parametrize(
    "make",
    [lambda: Core.__new__(Core), lambda: DerivedCore.__new__(DerivedCore)],
    ids=["new", "derived-new"],
)
def test_uninitialised_instance_raises_type_error(make, call):
    instance = make()
    with pytest.raises(TypeError, match=r"^Core instance is not initialised: create it with Core\(\)$"):
        call(instance)


def test_late_init_makes_an_instance_usable():
    instance = Core.__new__(Core)
    instance.__init__()
    assert instance.class_count == 0


def test_destruction_releases_objects_then_classes_then_logger():
    out = run_fresh(
        """
        import logging, sys, types, weakref, _morvel
        # Classes live in reference cycles of their own, so the registry's hold on one shows in
        # its reference count, not in its finalisation.
        order = []
        class Registered:
            pass
        def held():
            return sys.getrefcount(Registered) - baseline
        class CoreLogger:
            def debug(self, message): pass
            def warning(self, message): pass
            def __del__(self):
                order.append(("logger", held()))
        get_logger = logging.getLogger
        logging.getLogger = lambda name: CoreLogger() if name == "morvel::Core::Core" else get_logger(name)
        sys.modules["app"] = types.ModuleType("app")
        class Part:
            def __init__(self, logger):
                pass
            def __del__(self):
                order.append(("object", held()))
        Part.__module__ = "app"
        core = _morvel.Core()
        core.register_class("", Part)
        core.register_class("", Registered)
        baseline = sys.getrefcount(Registered)
        core.compose("p", {"p": {"__reference__": "app.Part"}})
        del core
        print(order)
        """
    )
    assert out.strip() == "[('object', 0), ('logger', -1)]"


def test_core_held_by_its_component_is_collected():
    freed = []

    class Holder:
        def __init__(self, logger, core):
            self.core = core

    Holder.__module__ = __name__
    core = Core()
    core.register_class("", Holder)
    holder = core.compose("h", {"h": {"__reference__": f"{__name__}.Holder", "core": core}})
    weakref.finalize(holder, freed.append, "holder")
    ref = weakref.ref(core)
    del core, holder
    gc.collect()
    assert ref() is None
    assert freed == ["holder"]


def test_collected_cycle_releases_in_destruction_order():
    order = []

    class Part:
        def __init__(self, logger, core):
            self.core = core

        def __del__(self):
            order.append("object")

    Part.__module__ = __name__
    core = Core()
    core.register_class("", Part)
    core.compose("p", {"p": {"__reference__": f"{__name__}.Part", "core": core}})
    cls_ref = weakref.ref(Part)
    del Part, core
    gc.collect()
    assert order == ["object"]
    assert cls_ref() is None


def test_weak_reference_revival_during_destruction_is_impossible():
    out = run_fresh(
        """
        import sys, types, weakref, _morvel
        mod = types.ModuleType("app"); sys.modules["app"] = mod
        seen = []
        class Part:
            def __init__(self, logger):
                pass
            def __del__(self):
                seen.append(ref())
        Part.__module__ = "app"
        core = _morvel.Core()
        ref = weakref.ref(core)
        core.register_class("", Part)
        core.compose("p", {"p": {"__reference__": "app.Part"}})
        del core
        print(seen)
        """
    )
    assert out.strip() == "[None]"
