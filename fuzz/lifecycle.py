"""Lifecycle fuzzing of ``_morvel.Core``: random scenarios that vary, besides the data, how
objects live and die and who runs when.

    PYTHONPATH=build .venv/bin/python fuzz/lifecycle.py --seconds 120
    PYTHONPATH=build .venv/bin/python fuzz/lifecycle.py --seed 1234 --keep-going --skip exit,pickle
    PYTHONPATH=build .venv/bin/python fuzz/lifecycle.py --replay /tmp/morvel-lifecycle/1234-17.py

Each scenario is Python source, generated from a seed: weak references with callbacks that
collect, compose or register; collections forced from ``__init__``, ``__call__``, ``__del__``,
``__hash__`` and log handlers, or by tiny collector thresholds; finalisers that call back into
the Core and release the interpreter lock; Cores kept alive only by reference cycles; threads
sharing one Core under a tiny switch interval; daemon threads left inside calls when the
interpreter exits; pickling at every protocol and copying; Python subclasses of Core.

Scenarios run in child interpreters, a batch per child, so that a crash or a hang is reported
(with the seed, the scenario's source and a replay command) instead of ending the run.  Where
the model of ``tests/model.py`` can say what must happen (one thread, nothing re-entering the
Core at a moment that depends on the collector), the scenario runs against both and their
transcripts must agree.  Everywhere the scenario checks that no call raises anything it could
not cause, that ``class_count``, ``object_count`` and ``references`` agree with what succeeded
(``references`` in byte-wise UTF-8 order), that a "Circular composition" error names a real
chain of marks in the configuration of the call that raised it, and that nothing leaks: every
Core, class and composed object is gone once the scenario has dropped its references.
"""

import argparse
import collections
import copy
import faulthandler
import gc
import json
import logging
import os
import pickle
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import weakref

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")
CORE_LOGGER = "morvel::Core::Core"
PROTOCOL = "@@lifecycle "
MODULE = "lcfz"  # the __module__ of the scenarios' classes
FEATURES = (
    "weakref",
    "gc",
    "threshold",
    "finaliser",
    "threads",
    "exit",
    "pickle",
    "copy",
    "subclass",
    "assign",
    "subinterp",
    "fork",
    "model",
)
UNINITIALISED = "Core instance is not initialised"
CLEARED = "cleared by the garbage collector"

# ===========================================================================
# child side: what a scenario's source calls
# ===========================================================================


class Planned(Exception):
    """Raised on purpose by a scenario's class; the only exception an operation may always raise."""


class Failure(AssertionError):
    pass


RUN = None  # the Run of the scenario under way in this child
SUBS_PER_SCENARIO = 12  # subinterpreters a scenario runs at most


def hook(function=None, *, depth=1):
    """Marks a hook of a scenario: it runs at most `depth` times nested on one thread (None: no
    bound), so that a collection or a log record inside a hook does not run it again without
    end."""

    def wrap(function):
        def hooked(*args):
            run = RUN
            if run is None or (run.exiting and threading.current_thread() is threading.main_thread()):
                # hooks that finalisers run while the interpreter exits do nothing: a daemon
                # thread stopped there may hold a lock they need (logging's, for one)
                return None
            key = id(hooked)  # not the function: the count must not keep it alive
            if not run.enter(key, depth):
                return None
            try:
                return function(*args)
            finally:
                run.leave(key)

        hooked.__name__ = function.__name__
        return hooked

    return wrap(function) if function is not None else wrap


def desc(value, depth=0):
    """A description of a value that is the same for equivalent objects of two runs."""
    if depth > 4:
        return "..."
    if isinstance(value, Component):
        return ["obj", type(value).__name__, getattr(value, "tag", "?")]
    if isinstance(value, Fin):
        return ["fin", type(value).__name__]
    if isinstance(value, logging.Logger):
        return ["logger", value.name]
    if isinstance(value, type):
        return ["class", value.__qualname__]
    if isinstance(value, dict):
        return ["dict"] + [[desc(k, depth + 1), desc(v, depth + 1)] for k, v in dict.items(value)]
    if isinstance(value, (list, tuple)):
        return [type(value).__name__] + [desc(v, depth + 1) for v in value]
    if isinstance(value, (str, bytes, int, float, bool, type(None))):
        return repr(value)
    return "<" + type(value).__name__ + ">"


class Component:
    """Base of the scenarios' component classes: keyword arguments in, an event out."""

    core = "main"  # the label of the Core whose registry holds these
    boom = False  # __init__ raises Planned
    keep = False  # keeps its keyword arguments
    log = False  # logs through its own logger while it is made
    result = None  # what a call returns
    owner = None  # a Core this class keeps alive (a reference cycle through the registry)
    fork = False  # the process forks while this class is made (once a scenario)

    def __init__(self, tag, logger, **kwargs):
        if self.fork:
            RUN.fork_here()
        self.on_init()
        if self.boom:
            raise Planned("boom " + type(self).__name__)
        self.tag = tag
        if self.keep:
            self.kwargs = kwargs
        if self.log:
            logger.warning("made %s", tag)
        RUN.made(self, kwargs)

    def __call__(self):
        self.on_call()
        RUN.event(self.core, "call", type(self).__name__, self.tag)
        result = self.result
        if result == "dict":
            return {"n": 1, "k": "v"}
        if result == "raise":
            raise Planned("call " + type(self).__name__)
        return result

    def __repr__(self):
        return "<" + type(self).__name__ + ">"

    def on_init(self):
        pass

    def on_call(self):
        pass


class Fin:
    """A value with a finaliser; its class's `on_del` runs when it goes."""

    owner = None

    def __del__(self):
        self.on_del()

    def on_del(self):
        pass

    def __repr__(self):
        return type(self).__name__ + "()"


class HashKey(str):
    """A key whose hashing runs its class's `on_hash`."""

    owner = None

    def __hash__(self):
        self.on_hash()
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)

    def on_hash(self):
        pass


class Look:
    """A mapping look-alike that `dict()` converts: each read of a value that is a class of
    `Fin` gives a fresh instance, so the converted dictionary owns the only reference."""

    def __init__(self, items):
        self.items = items

    def keys(self):
        return list(self.items)

    def __getitem__(self, key):
        value = self.items[key]
        if isinstance(value, type) and issubclass(value, Fin):
            return value()
        return value


class Scratch(Component):
    core = "scratch"


Scratch.__module__ = MODULE


SCRATCH_CONFIG = {"s": {"__reference__": MODULE + ".Scratch", "tag": "s"}}


class Run:
    """What one run of a scenario has done and seen."""

    # what a scenario's source reaches through its `R`
    Component, Fin, HashKey, Look, Scratch, Planned = Component, Fin, HashKey, Look, Scratch, Planned
    SCRATCH_CONFIG = SCRATCH_CONFIG
    hook = staticmethod(hook)

    def __init__(self, impl, compared):
        self.impl = impl  # the Core class the body is given
        self.compared = compared
        self.transcript = []
        self.failures = []
        self.allowed = set()
        self.cores = {}  # label -> weak reference
        self.labels = {}  # id(core) -> (weak reference, label)
        self.inits = collections.defaultdict(list)  # core label -> tags of the objects made
        self.keys = collections.defaultdict(set)  # core label -> class keys registered
        self.tracked = []  # (what, weak reference): all must be dead at the end
        self.refs = []  # weak references and finalizers the scenario made
        self.kept = []  # objects a finaliser resurrected
        self.threads = []
        self.handlers = []
        self.active = threading.local()
        self.scratch_core = None
        self.closing = False
        self.exiting = False
        self.forked = None  # (pid, pipe) of the child forked from class code, in the parent
        self.fork_pipe = None  # in that child: where its failures go
        self.fork_base = 0
        self.handling = 0  # log handlers under way
        self.fork_timeout = 10.0  # seconds a child forked in a compose may go without progress
        self.fork_beat = 0.0  # in that child: when it last told the parent it made progress
        self.subs_left = SUBS_PER_SCENARIO

    # -- recording ------------------------------------------------------------

    def fail(self, message):
        self.failures.append(message)

    def event(self, label, *what):
        if self.compared and label == "main":
            self.transcript.append(list(what))

    def made(self, obj, kwargs):
        label = type(obj).core
        self.inits[label].append(obj.tag)
        self.track(obj)
        self.event(label, "new", type(obj).__name__, obj.tag, desc(kwargs))

    def track(self, obj, what=None):
        self.tracked.append((what or repr(obj), weakref.ref(obj)))
        return obj

    def allow(self, *kinds):
        self.allowed.update(kinds)

    def enter(self, key, depth):
        active = self.active.__dict__.setdefault("hooks", collections.Counter())
        if depth is not None and active[key] >= depth:
            return False
        active[key] += 1
        return True

    def leave(self, key):
        self.active.hooks[key] -= 1

    # -- cores ------------------------------------------------------------------

    def make(self, cls, label="main"):
        """An instance of `cls` (Core or a subclass), known by `label` to the hooks."""
        try:
            core = cls()
        except TypeError as exc:
            if "must be called when overriding __init__" in str(exc) and "forgets-init" in self.allowed:
                self.event(label, "new-core", "refused")
                return None
            raise
        self.name(core, label)
        return core

    def name(self, core, label):
        ref = weakref.ref(core)
        self.cores[label] = ref
        self.labels[id(core)] = (ref, label)
        self.track(core, "the Core " + label)

    def label_of(self, core):
        found = self.labels.get(id(core))
        if found is not None and found[0]() is core:
            return found[1]
        return "?"

    def main(self):
        ref = self.cores.get("main")
        return ref() if ref is not None else None

    def scratch(self):
        """A second Core, of the same implementation, that hooks may use at any time."""
        if self.closing:
            return None  # finalisers that run while the scenario's objects go make nothing new
        if self.scratch_core is None:
            core = self.impl()
            self.name(core, "scratch")
            core.register_class("", Scratch)
            self.keys["scratch"].add(MODULE + ".Scratch")
            self.scratch_core = core
        return self.scratch_core

    def keep(self, obj):
        self.kept.append(obj)

    # -- operations -------------------------------------------------------------

    def do(self, core, op, *args):
        """Runs one operation on `core`, records its outcome and judges any exception."""
        if core is None:
            return None
        self.progress()
        label = self.label_of(core)
        try:
            result = self.operate(core, label, op, args)
        except BaseException as exc:  # noqa: BLE001 - every outcome is judged below
            self.judge(label, op, args, exc)
            return None
        if self.compared:  # (describing a dict that another thread writes would fail)
            self.event(label, op, *[desc(a) for a in args], "->", desc(result))
        return result

    def via(self, core, op, *args):
        """`do` from a hook: nothing may leave a finaliser, a callback or a handler."""
        try:
            return self.do(core, op, *args)
        except RecursionError:
            if "recursion" not in self.allowed:
                raise
            return None
        except BaseException as exc:  # noqa: BLE001
            self.fail(f"{op} from a hook raised {exc!r}")
            return None

    def operate(self, core, label, op, args):
        if op == "compose":
            try:
                return core.compose(*args)
            except ValueError as exc:
                # class code catches what its own compose calls raise, so this call raised it
                if str(exc).startswith("Circular composition"):
                    self.check_cycle(str(exc), args[1])
                raise
        if op == "register":
            name, cls = args
            core.register_class(name, cls)
            if isinstance(cls, type):
                self.keys[label].add(cls.__module__ + "." + (name or cls.__name__))
            return None
        if op == "getitem":
            return core[args[0]]
        if op == "execute":
            return core.execute(args[0])
        if op == "references":
            refs = core.references
            if refs != sorted(refs, key=lambda k: k.encode("utf-8", "surrogatepass")):
                self.fail(f"references of {label} are not in byte order: {refs}")
            return refs
        if op == "counts":
            return [core.class_count, core.object_count]
        if op in ("pickle", "copy", "deepcopy", "reduce_ex"):
            return self.serialise(core, op, args)
        if op == "assign":
            return self.assign(core, label, *args)
        if op == "base":
            # pybind11's common base of bound instances, called as copyreg's protocol 0 and 1 do.
            base = next(t for t in type(core).__mro__ if t.__name__ == "pybind11_object")
            try:
                base()
            except Exception:  # noqa: BLE001 - an error is what is asked for; any error will do
                pass
            return None
        raise AssertionError(op)

    def serialise(self, core, op, args):
        try:
            if op == "pickle":
                twin = pickle.loads(pickle.dumps(core, args[0]))
            elif op == "reduce_ex":
                core.__reduce_ex__(args[0])
                twin = None
            else:
                twin = getattr(copy, op)(core)
        except TypeError:
            return "refused"
        except (AttributeError, pickle.PicklingError):
            if not getattr(type(core), "picklable", False):
                raise
            return "refused"  # pickle finds no local class by its name; copying does not need to
        if not getattr(type(core), "picklable", False):
            self.fail(f"{op}({', '.join(map(short, args))}) of {type(core).__name__} did not refuse")
        if twin is not None:
            try:
                count = twin.object_count
            except TypeError as exc:
                if UNINITIALISED not in str(exc):
                    raise
            else:
                self.fail(f"the {op} of a Core has a Core behind it, with {count} objects")
        return "made"

    def assign(self, core, label, cls, way):
        """`core.__class__ = cls`, one of three ways. Between Core and a subclass of the same
        layout it must succeed; a class that is no subclass of Core must be refused."""
        before = type(core)
        try:
            ASSIGN[way](core, cls)
        except TypeError as exc:
            if same_layout(before, cls):
                self.fail(f"{way}: assigning {cls.__name__} to {label}, a {before.__name__}, raised {exc}")
            return "refused"
        if not issubclass(cls, self.impl):
            self.fail(f"{way}: {label}, a {before.__name__}, took {cls.__name__}, no subclass of Core")
        return "assigned"

    def sub(self, code, isolated):
        """Runs `code` in a new subinterpreter; it checks itself. A scenario runs only so many
        (a log handler may ask for one at every message, and each costs a tenth of a second)."""
        import _xxsubinterpreters as interpreters

        if self.subs_left <= 0:
            return
        self.subs_left -= 1
        self.progress()
        interpreter = interpreters.create(isolated=isolated)
        try:
            interpreters.run_string(interpreter, code)
        except interpreters.RunFailedError as exc:
            self.fail(f"in a subinterpreter (isolated={isolated}): {exc}")
        finally:
            interpreters.destroy(interpreter)

    def first_import(self, code):
        """A fresh process whose first import of the module is in a subinterpreter, which must be
        refused at once; then the main interpreter's import and a subinterpreter running `code`."""
        limit = self.fork_timeout
        script = FIRST_IMPORT.replace("LIMIT", repr(limit)).replace("CODE", repr(code))
        try:
            done = subprocess.run(
                [sys.executable, "-c", script], capture_output=True, text=True, timeout=2 * limit, check=False
            )
        except subprocess.TimeoutExpired:
            self.fail(f"a first import in a subinterpreter: no answer in {2 * limit:.0f} s (a hang)")
            return
        if done.returncode != 0 or done.stdout.strip() != "refused; imported":
            self.fail(
                f"a first import in a subinterpreter: exit status {done.returncode}, output "
                f"{done.stdout.strip()[-300:]!r}, errors {done.stderr.strip()[-1500:]}"
            )

    def fork_here(self):
        """Forks once a scenario, from class code in the middle of a compose. The child goes on
        with the scenario and reports its failures to the parent when it ends (`forked_end`)."""
        if self.forked is not None or self.fork_pipe is not None or self.compared or self.closing:
            return
        if self.handling:
            return  # logging renews its handlers' locks in a child: the one held here would be lost
        sys.stdout.flush()
        sys.stderr.flush()
        # The sanitizers' allocator takes no lock for a fork: a child forked while another thread
        # is inside it (faulthandler's watchdog as it starts or ends, a scenario's thread) waits
        # for that thread's lock for ever. Under them the fork waits until this thread is the
        # process's only one, the watchdog stopped, and is left out when it does not come to that.
        faulthandler.cancel_dump_traceback_later()
        if SANITIZED and not alone():
            if WATCHDOG_SECONDS is not None:
                faulthandler.dump_traceback_later(WATCHDOG_SECONDS, exit=True)
            return
        read, write = os.pipe()
        pid = os.fork()
        if pid != 0 and WATCHDOG_SECONDS is not None:
            faulthandler.dump_traceback_later(WATCHDOG_SECONDS, exit=True)
        if pid == 0:
            os.close(read)
            self.fork_pipe = write
            self.fork_base = len(self.failures)  # what the parent has found already is its own
            # The parent's watchdog thread is not in the child (and faulthandler cannot be armed
            # again there: it would wait for that thread). An alarm ends a hung child before the
            # parent stops waiting, or, should the parent die, while it hangs alone.
            signal.signal(signal.SIGALRM, signal.SIG_DFL)
            signal.alarm(max(1, int(self.fork_timeout)))
            return
        os.close(write)
        self.forked = (pid, read)

    def progress(self):
        """In the forked child, at each operation: the alarm starts again, and the parent hears of
        it (at most twice a second, so that the pipe never fills while the parent is busy)."""
        if self.fork_pipe is None:
            return
        signal.alarm(max(1, int(self.fork_timeout)))
        now = time.monotonic()
        if now - self.fork_beat >= 0.5:
            self.fork_beat = now
            os.write(self.fork_pipe, b".")

    def forked_end(self):
        """In the forked child: its failures to the parent, after the beats, and the end of the
        process."""
        signal.alarm(0)
        with os.fdopen(self.fork_pipe, "w", encoding="utf-8") as pipe:
            pipe.write("\n" + json.dumps(self.failures[self.fork_base :]))
        os._exit(0)

    def wait_forked(self, timeout):
        if self.forked is None:
            return
        pid, read = self.forked
        self.forked = None
        # The child may take long (each subinterpreter it runs is slow under the sanitizers, and
        # two cores share its work with the parent's); it hangs only when it stops making progress.
        started = time.monotonic()
        deadline = started + timeout
        received = bytearray()
        os.set_blocking(read, False)
        while True:
            try:
                chunk = os.read(read, 65536)
            except BlockingIOError:
                chunk = None
            if chunk:
                received += chunk
                deadline = time.monotonic() + timeout
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            now = time.monotonic()
            if now > deadline or now > started + 3 * self.fork_timeout:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                os.close(read)
                still = (
                    f"made no progress for {timeout:.0f} s"
                    if now > deadline
                    else f"ran for {now - started:.0f} s"
                )
                self.fail(f"the child forked in a compose {still}: a hang")
                return
            if chunk is None:
                time.sleep(0.01)
        os.set_blocking(read, True)
        with os.fdopen(read, "rb") as pipe:
            received += pipe.read()
        text = received.decode("utf-8").partition("\n")[2]
        code = os.waitstatus_to_exitcode(status)
        if code == -signal.SIGALRM:
            self.fail(f"the child forked in a compose made no progress for {self.fork_timeout:.0f} s: a hang")
            return
        if code != 0:
            died = f"signal {signal.Signals(-code).name}" if code < 0 else f"exit status {code}"
            report = sanitizer_reports(pid)
            self.fail(f"the child forked in a compose died: {died}" + (f"\n{report[:3000]}" * bool(report)))
            return
        self.failures.extend(f"[forked child] {f}" for f in json.loads(text or "[]"))

    def judge(self, label, op, args, exc):
        kind = type(exc).__name__
        message = str(exc)
        if isinstance(exc, Planned):
            self.event(label, op, "raised", kind, message)
            return
        if isinstance(exc, RecursionError) and "recursion" in self.allowed:
            self.event(label, op, "raised", kind)
            return
        if isinstance(exc, TypeError) and CLEARED in message and "cleared" in self.allowed:
            return
        if isinstance(exc, TypeError) and UNINITIALISED in message and "uninit" in self.allowed:
            self.event(label, op, "raised", kind, message)
            return
        if isinstance(exc, ImportError) and message.startswith("Please compose"):
            self.event(label, op, "raised", kind, message)  # a plan run before its names were composed
            return
        if isinstance(exc, ValueError) and message.startswith("Circular composition"):
            self.event(label, op, "raised", kind, message)
            return  # judged where it was raised (check_cycle)
        detail = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__)[-6:])
        shown = ", ".join(short(a) for a in args)
        self.fail(f"{op}({shown}) on {label} raised {kind}: {message}\n{detail}")

    def check_cycle(self, message, config):
        """A cycle is a chain of marks that comes back to a name, all in one configuration."""
        names = re.findall(r'"((?:[^"\\]|\\.)*)"', message)
        for here, there in zip(names, names[1:], strict=False):
            if not marks(config.get(here), there):
                self.fail(
                    f"false cycle: {message!r}, but in the configuration of that call "
                    f"{here!r} does not mark {there!r}"
                )
                return

    # -- hooks ------------------------------------------------------------------

    def weak(self, obj, callback=None):
        if obj is not None:
            self.refs.append(weakref.ref(obj, callback))

    def finalize(self, obj, callback, *args):
        if obj is not None:
            self.refs.append(weakref.finalize(obj, callback, *args))

    def handler(self, name, function):
        run = self

        class Calling(logging.Handler):
            def emit(self, record):
                run.handling += 1
                try:
                    function(record.getMessage())
                finally:
                    run.handling -= 1

        h = Calling(logging.DEBUG)
        logger = logging.getLogger(name)
        self.handlers.append((logger, h, logger.level))
        logger.setLevel(logging.DEBUG)
        logger.addHandler(h)

    def thread(self, target, daemon=False):
        t = threading.Thread(target=self.guarded(target), daemon=daemon)
        self.threads.append(t)
        t.start()
        return t

    def guarded(self, target):
        def run():
            try:
                target()
            except BaseException as exc:  # noqa: BLE001
                self.fail("a thread raised " + "".join(traceback.format_exception_only(type(exc), exc)))
                # also where the parent sees it when the interpreter exits with this thread running
                traceback.print_exc()

        return run

    def join(self, timeout=60.0):
        deadline = time.monotonic() + timeout
        for t in self.threads:
            t.join(max(0.0, deadline - time.monotonic()))
            if t.is_alive():
                raise Failure("a thread did not finish: a hang")

    def exit_now(self, delay):
        """Ends the child interpreter after `delay` seconds, whatever its daemon threads do."""
        time.sleep(delay)
        self.exiting = True
        raise SystemExit(0)

    # -- checks -----------------------------------------------------------------

    def check(self, core):
        """Counts and listing against what succeeded."""
        label = self.label_of(core)
        refs = self.do(core, "references")
        counts = self.do(core, "counts")
        if refs is None or counts is None:
            return
        keys = sorted(self.keys[label], key=lambda k: k.encode("utf-8", "surrogatepass"))
        if refs != keys:
            self.fail(f"references of {label} are {refs}, the keys registered {keys}")
        if counts[0] != len(refs):
            self.fail(f"class_count of {label} is {counts[0]}, references list {len(refs)}")
        names = set(self.inits[label])
        if counts[1] != len(names):
            self.fail(f"object_count of {label} is {counts[1]}, names composed {sorted(names)}")

    # (each in a call of its own: no local variable of it may outlive what it drops)
    def drop_refs(self):
        while self.refs:
            ref = self.refs.pop()
            if isinstance(ref, weakref.finalize):
                ref.detach()  # its registry holds the callback, and through it the scenario

    def drop_handlers(self):
        while self.handlers:
            logger, h, level = self.handlers.pop()
            logger.removeHandler(h)
            logger.setLevel(level)

    def release(self):
        """Everything the scenario made must go once it has dropped its references."""
        self.closing = True
        self.drop_refs()
        self.scratch_core = None
        self.drop_handlers()
        for _ in range(3):
            self.kept.clear()  # what a finaliser resurrected in the last round goes in this one
            gc.collect()
        alive = [what for what, ref in self.tracked if ref() is not None]
        if alive:
            self.fail(f"still alive after the scenario: {alive[:8]}")


def short(value):
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def marks(component, name):
    """Whether a component configuration (as the scenario wrote it) marks `name`."""
    if isinstance(component, Look):
        component = component.items
    if isinstance(component, list):
        component = dict(component)
    if not isinstance(component, dict):
        return False
    if component.get(name) == "__compose__":
        return True
    listed = component.get("__compose__", ())
    return name in [str(e) for e in listed]


ASSIGN = {
    "attribute": lambda core, cls: setattr(core, "__class__", cls),
    "object.__setattr__": lambda core, cls: object.__setattr__(core, "__class__", cls),
    "descriptor": lambda core, cls: object.__dict__["__class__"].__set__(core, cls),
}


def same_layout(a, b):
    """Whether `b` is `a`, or one derives from the other adding nothing (`__slots__ = ()`)."""

    def adds_nothing(derived, base):
        return derived.__bases__ == (base,) and derived.__dict__.get("__slots__", None) == ()

    return a is b or adds_nothing(a, b) or adds_nothing(b, a)


# The child's program for a first import in a subinterpreter: refused, then imported.
FIRST_IMPORT = """
import faulthandler, sys
import _xxsubinterpreters as interpreters
faulthandler.dump_traceback_later(LIMIT, exit=True)  # a hang ends, whatever happens to the parent
interpreter = interpreters.create()
try:
    interpreters.run_string(interpreter, "import _morvel")
except interpreters.RunFailedError as error:
    if "ImportError" not in str(error) or "cannot be imported first in a subinterpreter" not in str(error):
        raise
    print("refused;", end=" ")
else:
    sys.exit("the first import in a subinterpreter was not refused")
import _morvel
_morvel.Core()
interpreters.run_string(interpreter, CODE)
interpreters.destroy(interpreter)
print("imported")
"""


class Child:
    """Runs scenario sources one after another, reporting over stdout."""

    def __init__(self, trace, timeout):
        self.trace = trace
        self.timeout = timeout
        sys.path.insert(0, TESTS)
        logging.getLogger().addHandler(logging.NullHandler())
        import _morvel
        import model

        self.module = _morvel.Core
        self.model = model.Core
        self.unraisable = []
        sys.unraisablehook = lambda u: self.unraisable.append(
            f"{u.exc_type.__name__}: {u.exc_value} in {u.object!r}"
        )
        faulthandler.enable()
        self.saved = (sys.getswitchinterval(), gc.get_threshold())

    def say(self, **what):
        sys.stdout.write(PROTOCOL + json.dumps(what) + "\n")
        sys.stdout.flush()

    def run(self, cases, deadline=None):
        for case in cases:
            if deadline is not None and time.time() >= deadline:
                self.say(stopped=case["id"])  # out of time: the rest of the batch is not run
                return
            self.say(begin=case["id"])
            if self.trace:
                with open(self.trace, "w", encoding="utf-8") as trace:
                    trace.write(case["source"])
            global WATCHDOG_SECONDS
            WATCHDOG_SECONDS = self.timeout
            faulthandler.dump_traceback_later(self.timeout, exit=True)
            try:
                failures = self.run_case(case)
            except SystemExit:
                # still armed: a hang while the interpreter exits is reported with every stack
                faulthandler.dump_traceback_later(self.timeout, exit=True)
                self.say(exiting=case["id"], failures=RUN.failures if RUN is not None else [])
                return  # the interpreter exits with the scenario's daemon threads inside calls
            faulthandler.cancel_dump_traceback_later()
            self.say(end=case["id"], failures=failures)

    def run_case(self, case):
        global RUN
        namespace = {"__name__": MODULE}
        exec(compile(case["source"], f"<scenario {case['id']}>", "exec"), namespace)  # noqa: S102
        body = namespace.pop("body")
        impls = [self.module] + ([type("Core", (self.model,), {})] if case["compare"] else [])
        runs = []
        failures = []
        for impl in impls:
            RUN = run = Run(impl, case["compare"])
            run.fork_timeout = self.timeout / 3  # its hang is reported before the scenario's
            self.unraisable.clear()
            try:
                body(impl, run)
                run.join()
            except SystemExit:
                run.failures.extend(f"[module] {f}" for f in self.unraisable)
                raise  # and RUN stays, for the report of what happened before the exit
            except Failure as exc:
                run.fail(str(exc))
            except BaseException as exc:  # noqa: BLE001
                run.fail("the scenario raised " + "".join(traceback.format_exception(type(exc), exc, None)))
            finally:
                sys.setswitchinterval(self.saved[0])
                gc.set_threshold(*self.saved[1])
                gc.enable()
            run.wait_forked(2 * run.fork_timeout)
            run.release()
            RUN = None
            for u in self.unraisable:
                if not (u.startswith("RecursionError") and "recursion" in run.allowed):
                    run.failures.append("unraisable: " + u)
            if run.fork_pipe is not None:
                run.forked_end()  # the forked child ends here
            who = "module" if impl is self.module else "model"
            failures.extend(f"[{who}] {f}" for f in run.failures)
            runs.append(run)
        for name in [n for n in sys.modules if n.startswith(MODULE + "_")]:
            del sys.modules[name]
        if len(runs) == 2 and not failures:
            failures.extend(compare(runs[0].transcript, runs[1].transcript))
        return failures


def compare(module, model):
    for i, (a, b) in enumerate(zip(module, model, strict=False)):
        if a != b:
            before = json.dumps(module[max(0, i - 3) : i])
            return [
                f"module and model disagree at event {i}:\n  module: {json.dumps(a)}\n"
                f"  model:  {json.dumps(b)}\n  before: {before}"
            ]
    if len(module) != len(model):
        extra = module[len(model)] if len(module) > len(model) else model[len(module)]
        return [f"module has {len(module)} events, model {len(model)}; the first extra: {json.dumps(extra)}"]
    return []


# ===========================================================================
# parent side: generating scenarios
# ===========================================================================

NAMES = ("a", "b", "c", "d", "e")
KEY_NAMES = ("A", "B", "C", "D", "E", "Z", "é", "ß", "ａ", "x.y", "\U0001f600")


class Scenario:
    """Source text for `def body(Core, R)`, built line by line."""

    def __init__(self, rng, features, shape):
        self.rng = rng
        self.features = set(features)
        self.shape = shape  # "model", "single", "threads" or "exit"
        self.compare = shape == "model"
        self.lines = []
        self.serial = 0
        self.allowed = set()
        self.classes = []  # component class names of the main Core
        self.fins = []
        self.hashkeys = []
        self.configs = []  # (variable, {name: component description})
        self.plans = []
        self.assign_targets = []  # classes a Core's __class__ is set to
        self.subs = []  # sources to run in subinterpreters
        self.used = set()  # features actually used

    def fresh(self, stem):
        self.serial += 1
        return f"{stem}{self.serial}"

    def emit(self, line="", indent=1):
        self.lines.append("    " * indent + line if line else "")

    def chance(self, p):
        return self.rng.random() < p

    def has(self, feature):
        return feature in self.features

    # -- hook bodies --------------------------------------------------------------

    def actions(self, where, targets):
        """One to three statements for a hook. `where` says what kind of hook: finalisers and
        callbacks of a compared scenario run when the collector decides, so they may only touch
        the scratch Core there."""
        rng = self.rng
        out = []
        for _ in range(rng.randint(1, 3)):
            choices = []
            if self.has("gc"):
                choices += ["gc.collect()", "gc.collect()", "gc.collect(0)"]
            if self.has("finaliser") or self.has("threads") or self.shape == "threads":
                choices += ["time.sleep(0)"]
            for target in targets:
                choices += self.reentries(target)
            if where == "sync":
                choices += self.sync_extras()
            if self.has("subclass") and where != "hash":
                choices += ["Core()"]  # a Core made and dropped inside the hook
            if not choices:
                choices = ["pass"]
            out.append(rng.choice(choices))
            if out[-1].startswith("gc."):
                self.used.add("gc")
        return out

    def reentries(self, target):
        if target == "R.scratch()":
            return [
                'R.via(R.scratch(), "compose", "s", R.SCRATCH_CONFIG)',
                'R.via(R.scratch(), "register", "", R.Scratch)',
                'R.via(R.scratch(), "counts")',
            ]
        out = [f'R.via({target}, "references")', f'R.via({target}, "counts")']
        for variable, comps in self.configs:
            for name in comps:
                out.append(f'R.via({target}, "compose", {name!r}, {variable})')
        for cls in self.classes:
            out.append(f'R.via({target}, "register", "", {cls})')
            out.append(f'R.via({target}, "getitem", "{MODULE}.{cls}")')
        for plan in self.plans:
            out.append(f'R.via({target}, "execute", {plan})')
        for cls in self.assign_targets:
            out.append(f'R.via({target}, "assign", {cls}, {self.rng.choice(list(ASSIGN))!r})')
        return out

    def sync_extras(self):
        """What class code and handlers may do besides calling a Core: run a subinterpreter."""
        if self.subs and self.shape == "single":
            return [f"R.sub({self.rng.choice(self.subs)}, {self.rng.random() < 0.5})"]
        return []

    def targets(self, timing):
        """Where a hook may call: `timing` is "sync" for hooks that run at the same points in
        both implementations, "gc" for finalisers and weak-reference callbacks."""
        if self.compare and timing == "gc":
            return ["R.scratch()"]
        return ["R.main()", "R.scratch()"] if not self.compare else ["R.main()"]

    def method(self, name, lines, indent, depth="1"):
        deco = "@R.hook" if depth == "1" else f"@R.hook(depth={depth})"
        self.emit(deco, indent)
        self.emit(f"def {name}(self):", indent)
        for line in lines:
            self.emit(line, indent + 1)

    # -- parts of a scenario --------------------------------------------------------

    def fin_classes(self):
        if not (self.has("finaliser") or self.has("gc")):
            return
        for _ in range(self.rng.randint(1, 2)):
            name = self.fresh("Fin")
            self.fins.append(name)
            self.emit(f"class {name}(R.Fin):")
            self.method("on_del", self.actions("gc", self.targets("gc")), 2)
            self.used.add("finaliser")

    def hash_classes(self):
        if not self.has("gc") or not self.chance(0.5):
            return
        name = self.fresh("Key")
        self.hashkeys.append(name)
        self.emit(f"class {name}(R.HashKey):")
        # the number of hash calls differs between implementations: only the scratch Core
        self.method(
            "on_hash", self.actions("hash", ["R.scratch()"] if self.compare else self.targets("gc")), 2
        )

    def component_classes(self, count):
        rng = self.rng
        for i in range(count):
            name = "ABCDE"[i]
            self.classes.append(name)
        self.forks = None
        if self.has("fork") and self.shape == "single" and not self.compare:
            self.forks = rng.choice(self.classes)
            self.used.add("fork")
        for name in self.classes:
            self.emit(f"class {name}(R.Component):")
            attrs = []
            if rng.random() < 0.5:
                attrs.append("keep = True")
            if rng.random() < 0.15:
                attrs.append("boom = True")
            if rng.random() < 0.3:
                attrs.append("log = True")
            if rng.random() < 0.5:
                attrs.append(f"result = {rng.choice(['None', repr('dict'), repr('raise'), '7'])}")
            if self.forks and name == self.forks:
                attrs.append("fork = True  # the process forks while it is composed")
            for attr in attrs:
                self.emit(attr, 2)
            if self.shape in ("threads", "exit") and rng.random() < 0.7:
                init = rng.choice([["time.sleep(0)"], ["for _ in range(50):", "    pass"]])
                self.method("on_init", init, 2)
            elif rng.random() < 0.5:
                self.method("on_init_later", ["pass"], 2)  # filled in once configurations exist
            if rng.random() < 0.4:
                self.method("on_call_later", ["pass"], 2)
            if not attrs and self.lines[-1].endswith(":"):
                self.emit("pass", 2)

    def fill_hooks(self):
        """Component hooks may re-enter with compose, so they are written once the
        configurations and plans exist."""
        lines = self.lines
        for i, line in enumerate(lines):
            stripped = line.strip()
            if stripped in ("def on_init_later(self):", "def on_call_later(self):"):
                reenter = self.targets("sync")
                body = self.actions("sync", reenter)
                depth = "2" if self.compare else "1"
                indent = line[: len(line) - len(line.lstrip())]
                lines[i] = indent + stripped.replace("_later", "")
                lines[i + 1] = indent + "    " + body[0]
                lines[i - 1] = indent + ("@R.hook" if depth == "1" else f"@R.hook(depth={depth})")
                for extra in reversed(body[1:]):
                    lines.insert(i + 2, indent + "    " + extra)
                return self.fill_hooks()

    def value(self):
        rng = self.rng
        choices = [repr(rng.randint(-5, 99)), repr(rng.choice(["x", "é", "", "__x"])), "None", "b'raw'"]
        if self.fins:
            choices += [f"{rng.choice(self.fins)}()"]
        return rng.choice(choices)

    def config(self, names):
        """A configuration for `names`, each marking only later names (rarely an earlier one:
        a cycle)."""
        rng = self.rng
        variable = self.fresh("cfg")
        comps = {}
        source = [f"{variable} = {{"]
        for index, name in enumerate(names):
            cls = rng.choice(self.classes)
            entries = [("__reference__", repr(f"{MODULE}.{cls}")), ("tag", repr(name))]
            for _ in range(rng.randint(0, 2)):
                entries.append((rng.choice(["x", "y", "_z"]), self.value()))
            later = list(names[index + 1 :])
            if self.shape != "exit" and rng.random() < 0.05:
                later += list(names[: index + 1])  # a cycle
                self.allowed.add("cycle")
            listed = []
            for other in rng.sample(later, min(len(later), rng.randint(0, 2))):
                if self.hashkeys and rng.random() < 0.5:
                    listed.append(f"{rng.choice(self.hashkeys)}({other!r})")
                elif rng.random() < 0.5:
                    listed.append(repr(other))
                else:
                    entries.append((other, repr("__compose__")))
            if listed:
                entries.append(("__compose__", "[" + ", ".join(listed) + "]"))
            form = rng.choice(["dict"] * 4 + ["look", "pairs"])
            if self.fins and self.shape == "threads" and rng.random() < 0.6:
                form = "look"
                entries.append(("v", rng.choice(self.fins)))  # a fresh finaliser per conversion
            if form == "dict":
                text = "{" + ", ".join(f"{k!r}: {v}" for k, v in entries) + "}"
            elif form == "look":
                text = "R.Look({" + ", ".join(f"{k!r}: {v}" for k, v in entries) + "})"
            else:
                text = "[" + ", ".join(f"({k!r}, {v})" for k, v in entries) + "]"
            source.append(f"    {name!r}: {text},")
            comps[name] = text
        source.append("}")
        for line in source:
            self.emit(line)
        self.configs.append((variable, comps))
        return variable

    def plan(self, names):
        variable = self.fresh("plan")
        actions = ", ".join(
            f'{{"__name__": {n!r}, "__enable__": {self.rng.random() < 0.8}}}'
            for n in self.rng.sample(names, len(names))
        )
        self.emit(f'{variable} = {{"__rule__": "linear", "__action__": [{actions}]}}')
        self.plans.append(variable)
        return variable

    def core_class(self):
        """The class of the main Core: Core itself or a Python subclass."""
        rng = self.rng
        if not self.has("subclass") or rng.random() < 0.4:
            return "Core"
        self.used.add("subclass")
        kind = rng.choice(["plain", "init", "del", "slots", "resurrect", "forgets-init", "getstate"])
        if self.compare and kind in ("del", "resurrect", "getstate"):
            kind = "init"
        self.emit(f"class MyCore(Core):  # {kind}")
        if kind == "plain":
            self.emit("pass", 2)
        elif kind == "slots":
            self.emit("__slots__ = ('extra',)", 2)
        elif kind == "init":
            self.emit("def __init__(self):", 2)
            self.emit("super().__init__()", 3)
            self.emit("self.extra = 1", 3)
        elif kind == "forgets-init":
            self.emit("def __init__(self):", 2)
            self.emit("pass", 3)
            self.allowed.add("forgets-init")
        elif kind == "getstate":
            self.emit("picklable = True  # its own __getstate__ lets copies be made, unconstructed", 2)
            self.emit("def __getstate__(self):", 2)
            self.emit("return {}", 3)
        elif kind == "del":
            self.emit("@R.hook", 2)
            self.emit("def __del__(self):", 2)
            # the dying Core itself is still whole while its finaliser runs
            self.emit('R.via(self, "counts")', 3)
            self.emit('R.via(self, "references")', 3)
            for line in self.actions("gc", ["R.scratch()"]):
                self.emit(line, 3)
        elif kind == "resurrect":
            self.emit("def __del__(self):", 2)
            self.emit("R.keep(self)", 3)
        return "MyCore"

    def assign_classes(self, cls):
        """Classes to assign to the main Core's `__class__`: derived from the instance base
        directly (always refused), a twin of its class that adds nothing (always allowed), its
        class and Core."""
        if not self.has("assign") or self.compare:
            return
        self.used.add("assign")
        slots = self.rng.choice(["__slots__ = ()", "__slots__ = ('a',)", "pass"])
        self.emit("class Bare(Core.__base__):  # no Core behind it")
        self.emit(slots, 2)
        self.emit(f"class Twin({cls}):  # {cls}'s layout")
        self.emit("__slots__ = ()", 2)
        self.assign_targets = ["Bare", "Twin", cls] + (["Core"] if cls != "Core" else [])

    def subinterpreters(self):
        """Sources for subinterpreters, run from the scenario or from class code; and, now and
        then, a fresh process whose first import of the module is in a subinterpreter."""
        if not self.has("subinterp") or self.compare or self.shape not in ("single", "threads"):
            return
        self.used.add("subinterp")
        for _ in range(self.rng.randint(1, 2)):
            name = self.fresh("sub")
            self.emit(f"{name} = {subinterpreter_source(self.rng)!r}")
            self.subs.append(name)
        if self.rng.random() < 0.2:
            self.emit(f"R.first_import({self.subs[0]})")

    def core_ops(self, var):
        """Pickling, copying and the base type's allocation, on an instance."""
        rng = self.rng
        ops = []
        if self.compare:
            return  # the model says nothing about pickling
        if self.has("pickle"):
            ops += [f'R.do({var}, "pickle", {p})' for p in range(6)]
            ops += [f'R.do({var}, "reduce_ex", {p})' for p in range(6)]
            ops += [f'R.do({var}, "base")']
        if self.has("copy"):
            ops += [f'R.do({var}, "copy")', f'R.do({var}, "deepcopy")']
        if not ops:
            return
        for op in rng.sample(ops, min(len(ops), rng.randint(1, 4))):
            self.emit(op)
            self.used.add("pickle" if "pickle" in op or "reduce" in op or "base" in op else "copy")

    def weak_on_core(self, var):
        if not self.has("weakref") or not self.chance(0.6):
            return
        self.used.add("weakref")
        for _ in range(self.rng.randint(1, 2)):
            name = self.fresh("on_core_gone")
            self.emit("@R.hook")
            self.emit(f"def {name}(*_):")
            # the main Core is dying: a callback can reach only the scratch Core (or make one)
            for line in self.actions("gc", ["R.scratch()"]):
                self.emit(line, 2)
            self.emit(
                self.rng.choice(
                    [f"R.weak({var}, {name})", f"R.finalize({var}, {name})", f"R.weak({var}, {name})"]
                )
            )

    def log_handler(self):
        if not (self.has("gc") or self.has("finaliser")) or not self.chance(0.4):
            return
        name = self.fresh("on_log")
        self.emit("@R.hook")
        self.emit(f"def {name}(message):")
        for line in self.actions("sync", self.targets("sync")):
            self.emit(line, 2)
        logger = self.rng.choice([CORE_LOGGER] + [f"{MODULE}.{c}" for c in self.classes])
        self.emit(f"R.handler({logger!r}, {name})")

    def operations(self, core, count, indent=1):
        rng = self.rng
        names = [n for _, comps in self.configs for n in comps]
        for _ in range(count):
            roll = rng.random()
            if roll < 0.45 and self.configs:
                variable, comps = rng.choice(self.configs)
                name = rng.choice(list(comps))
                if self.has("weakref") and rng.random() < 0.3:
                    obj = self.fresh("obj")
                    self.emit(f'{obj} = R.do({core}, "compose", {name!r}, {variable})', indent)
                    cb = self.fresh("on_obj_gone")
                    self.emit("@R.hook", indent)
                    self.emit(f"def {cb}(*_):", indent)
                    for line in self.actions("gc", self.targets("gc")):
                        self.emit(line, indent + 1)
                    self.emit(rng.choice([f"R.weak({obj}, {cb})", f"R.finalize({obj}, {cb})"]), indent)
                    self.emit(f"del {obj}", indent)
                    self.used.add("weakref")
                else:
                    self.emit(f'R.do({core}, "compose", {name!r}, {variable})', indent)
            elif roll < 0.6 and self.plans:
                self.emit(f'R.do({core}, "execute", {rng.choice(self.plans)})', indent)
            elif roll < 0.75:
                cls = rng.choice(self.classes)
                reg = rng.choice(['""', '""', repr(rng.choice(KEY_NAMES))])
                self.emit(f'R.do({core}, "register", {reg}, {cls})', indent)
            elif roll < 0.8:
                self.emit(f'R.do({core}, "getitem", "{MODULE}.{rng.choice(self.classes)}")', indent)
            elif roll < 0.85:
                self.emit(f'R.do({core}, "references")', indent)
            elif roll < 0.9 and self.has("gc"):
                self.emit("gc.collect()", indent)
            elif roll < 0.95 and self.assign_targets:
                cls = rng.choice(self.assign_targets)
                self.emit(f'R.do({core}, "assign", {cls}, {rng.choice(list(ASSIGN))!r})', indent)
            elif self.subs and indent == 1 and rng.random() < 0.5:
                self.emit(f"R.sub({rng.choice(self.subs)}, {rng.random() < 0.5})", indent)
            else:
                self.emit(f'R.do({core}, "counts")', indent)
        del names

    # -- shapes ------------------------------------------------------------------------

    def build(self):
        rng = self.rng
        if self.has("threshold") and rng.random() < 0.5:
            self.used.add("threshold")
            self.emit(
                f"gc.set_threshold({rng.choice([1, 2, 5, 20])}, {rng.randint(1, 3)}, {rng.randint(1, 3)})"
            )
        if self.shape == "threads":
            self.emit(f"sys.setswitchinterval({rng.choice(['1e-6', '1e-5', '1e-4'])})")
            self.used.add("threads")
        cls = self.core_class()
        self.assign_classes(cls)
        self.subinterpreters()
        self.fin_classes()
        self.hash_classes()
        self.component_classes(rng.randint(2, 4))
        self.emit(f"core = R.make({cls})")
        if "forgets-init" in self.allowed:
            self.emit("core = R.make(Core)")
        self.core_ops("core")
        self.weak_on_core("core")
        garbage = self.shape == "single" and self.has("gc") and rng.random() < 0.3
        if garbage:
            self.allowed.add("cleared")
            for c in self.classes + self.fins + self.hashkeys:
                self.emit(f"{c}.owner = core  # a cycle: the Core lives on until the collector clears it")
        names = list(NAMES[: rng.randint(2, 5)])
        self.config(names)
        if rng.random() < 0.5:
            self.config(rng.sample(names, rng.randint(1, len(names))))
        self.plan(names[: rng.randint(1, len(names))])
        self.fill_hooks()
        if self.shape == "single" and rng.random() < 0.15:
            self.endless_loop()
        if garbage:
            self.retarget_owner()
        for c in self.classes:
            self.emit(f'R.do(core, "register", "", {c})')
        self.log_handler()
        if self.shape == "threads":
            self.threads_part()
        elif self.shape == "exit":
            self.exit_part()
            return
        else:
            self.operations("core", rng.randint(3, 10))
        if rng.random() < 0.3:
            self.core_ops("core")
        if garbage:
            self.emit("del core")
            self.emit("gc.collect()")
            return
        self.emit("R.check(core)")
        if (
            "uninit" not in self.allowed
            and (self.has("pickle") or self.has("subclass"))
            and rng.random() < 0.2
        ):
            self.allowed.add("uninit")
            self.emit(f"bare = {cls}.__new__({cls})  # no Core behind it")
            self.emit('R.do(bare, "counts")')
            self.emit('R.do(bare, "compose", "a", {})')
            self.core_ops("bare")

    def endless_loop(self):
        """A class whose construction composes its own name again, without end: the interpreter's
        recursion limit must end it with a clean RecursionError."""
        self.allowed.add("recursion")
        self.classes.append("Loop")
        self.emit("class Loop(R.Component):")
        self.method("on_init", ['R.via(R.main(), "compose", "loop", loops)'], 2, depth="None")
        self.emit("loops = {")
        self.emit(f'    "loop": {{"__reference__": "{MODULE}.Loop", "tag": "loop"}},')
        self.emit(
            f'    "outer": {{"__reference__": "{MODULE}.Loop", "tag": "outer", "loop": "__compose__"}},'
        )
        self.emit("}")
        self.configs.append(("loops", {"loop": "", "outer": ""}))

    def retarget_owner(self):
        """In a garbage cycle the classes' hooks reach the Core through their `owner`, strongly,
        also while the collector clears it."""
        self.lines = [line.replace("R.main()", "type(self).owner") for line in self.lines]

    def threads_part(self):
        rng = self.rng
        workers = rng.randint(2, 4)
        for i in range(workers):
            self.emit(f"def worker{i}():")
            self.emit(f"for _ in range({rng.randint(2, 6)}):", 2)
            self.operations("core", rng.randint(2, 5), indent=3)
        for i in range(workers):
            self.emit(f"R.thread(worker{i})")
        self.operations("core", rng.randint(1, 4))
        self.emit("R.join()")

    def exit_part(self):
        rng = self.rng
        self.used.add("exit")
        variable, comps = self.configs[0]
        for name in comps:  # so that the plan finds what it names
            self.emit(f'R.do(core, "compose", {name!r}, {variable})')
        loops = []
        for _ in range(rng.randint(1, 3)):
            kind = rng.choice(["compose", "register", "execute", "getitem", "import", "construct"])
            name = self.fresh("daemon")
            self.emit(f"def {name}():")
            self.emit("while True:", 2)
            if kind == "compose":
                self.emit(f"core.compose({rng.choice(list(comps))!r}, {variable})", 3)
            elif kind == "register":
                self.emit(f'core.register_class("", {rng.choice(self.classes)})', 3)
            elif kind == "execute":
                self.emit(f"core.execute({self.plans[0]})", 3)
            elif kind == "getitem":
                self.emit(f'core["{MODULE}.{rng.choice(self.classes)}"]', 3)
            elif kind == "construct":
                self.emit("Core()  # construction calls into logging", 3)
            else:
                self.emit("try:", 3)
                self.emit(f'core["{MODULE}_absent.X"]  # the import machinery runs Python code', 4)
                self.emit("except ImportError:", 3)
                self.emit("pass", 4)
            loops.append(name)
        # the loops may raise a planned error: the daemons catch nothing else
        self.lines = [
            line.replace("boom = True", "boom = False").replace("'raise'", "None") for line in self.lines
        ]
        for name in loops:
            self.emit(f"R.thread({name}, daemon=True)")
        self.emit(f"R.exit_now({rng.choice([0, 0.001, 0.01, 0.05, 0.1])})")

    def source(self):
        header = [
            f"# shape: {self.shape}; features: {', '.join(sorted(self.used)) or 'none'}",
            "import gc, sys, time",
            "",
            "",
            "def body(Core, R):",
        ]
        if self.allowed:
            self.lines.insert(0, f"    R.allow({', '.join(repr(a) for a in sorted(self.allowed))})")
        return "\n".join(header + self.lines) + "\n"


def subinterpreter_source(rng):
    """A program for a subinterpreter that checks itself (an AssertionError fails the scenario):
    Cores and subclasses, compositions, errors out of the members, class assignment, weak
    references and collections; every Core gone once it has dropped them."""
    lines = [
        "import gc, weakref",
        "import _morvel",
        "class Plain:",
        "    def __init__(self, logger, **kwargs):",
        "        self.kwargs = kwargs",
        "    def __call__(self):",
        "        return {'n': 1}",
        "class Fails:",
        "    def __init__(self, logger):",
        "        raise KeyError('made')",
        "def raises(kind, call):",
        "    try:",
        "        call()",
        "    except kind:",
        "        return",
        "    raise AssertionError(f'{call} did not raise {kind.__name__}')",
        "gone = []",
    ]
    kind = rng.choice(["_morvel.Core", "Sub", "Slotted"])
    if kind == "Sub":
        lines += ["class Sub(_morvel.Core):", "    def __init__(self):", "        super().__init__()"]
    elif kind == "Slotted":
        lines += ["class Slotted(_morvel.Core):", "    __slots__ = ('extra',)"]
    if rng.random() < 0.3:
        lines.append(f"gc.set_threshold({rng.choice([1, 2, 5])}, 1, 1)")
    count = rng.randint(1, 4)
    lines += [
        f"for i in range({rng.randint(1, 3)}):",
        f"    core = {kind}()",
        "    gone.append(weakref.ref(core))",
        "    core.register_class('', Plain)",
        "    core.register_class('', Fails)",
        f"    config = {{f'p{{k}}': {{'__reference__': '__main__.Plain', 'k': k}} for k in range({count})}}",
        "    config['f'] = {'__reference__': '__main__.Fails'}",
        f"    config['top'] = {{'__reference__': '__main__.Plain', '__compose__': list(config)[:{count}]}}",
        "    top = core.compose('top', config)",
        f"    assert len(top.kwargs) == {count} and core.object_count == {count + 1}",
    ]
    parts = []  # each a block of lines, in random order
    if rng.random() < 0.6:
        parts.append(
            [
                "raises(KeyError, lambda: core.compose('f', config))",
                "raises(ImportError, lambda: core['nowhere_in_sight.X'])",
                "raises(ImportError, lambda: core.__getitem__('nowhere_in_sight.X'))",
                "dispatched = type(_morvel.Core.compose).__call__  # through pybind11's dispatcher",
                "raises(KeyError, lambda: dispatched(_morvel.Core.compose, core, 'f', config))",
            ]
        )
    if rng.random() < 0.5:
        parts.append(
            [
                "class Bare(_morvel.Core.__base__):",
                "    __slots__ = ()",
                "raises(TypeError, lambda: setattr(core, '__class__', Bare))",
                f"class Twin({kind}):",
                "    __slots__ = ()",
                "core.__class__ = Twin",
                "core.compose('again', {'again': {'__reference__': '__main__.Plain'}})",
            ]
        )
    if rng.random() < 0.5:
        parts.append(
            ["weakref.finalize(core, gc.collect)", "gone.append(weakref.ref(top, lambda ref: gc.collect()))"]
        )
    if rng.random() < 0.3:
        parts.append(["top.core = core  # a cycle that only the collector ends"])
    if rng.random() < 0.5:
        parts.append(
            ["core.execute({'__rule__': 'linear', '__action__': [dict(__name__='top', __enable__=1)]})"]
        )
    lines += ["    " + line for part in rng.sample(parts, len(parts)) for line in part]
    lines += [
        "    del core, top",
        "gc.collect()",
        "gc.set_threshold(700, 10, 10)",
        "assert [ref() for ref in gone] == [None] * len(gone), 'still alive in the subinterpreter'",
    ]
    return "\n".join(lines) + "\n"


def generate(seed, index, features):
    """Scenario `index` of the run with `seed`: (shape, compare, source)."""
    rng = random.Random(f"{seed}:{index}")
    shapes = ["single", "single"]
    if "model" in features:
        shapes += ["model", "model"]
    if "threads" in features:
        shapes.append("threads")
    if "exit" in features and rng.random() < 0.5:
        shapes.append("exit")
    shape = rng.choice(shapes)
    # each scenario uses a random part of what is enabled, so that a fault shows with few features
    others = [f for f in features if f not in ("model", "threads", "exit")]
    chosen = [f for f in others if rng.random() < 0.6]
    scenario = Scenario(rng, chosen, shape)
    scenario.build()
    if shape == "model":
        scenario.used.add("model")
    return shape, scenario.compare, scenario.source(), sorted(scenario.used)


# ===========================================================================
# parent side: running children and reporting
# ===========================================================================

KNOWN_SIGNS = (
    ("SUMMARY: AddressSanitizer: ([\\w-]+) \\S+ in (.{0,50})", "asan {} in {}"),
    ("AddressSanitizer: ([\\w-]+)", "asan {}"),
    ("runtime error: (.{0,60})", "ubsan: {}"),
    ("FATAL: exception not rethrown", "forced unwind swallowed"),
    ("terminate called after throwing an instance of '([^']+)'", "terminate: {}"),
    ("Fatal Python error: ([^\n]+)", "fatal: {}"),
)


SANITIZED = os.environ.get("MORVEL_SANITIZED") == "1"  # under scripts/sanitize.sh
WATCHDOG_SECONDS = None  # in a child: the scenario's faulthandler watchdog, which a fork stops and rearms


def alone(seconds=2.0):
    """Whether this thread becomes the process's only one (its threads as Linux counts them, C
    threads too) within `seconds`."""
    deadline = time.monotonic() + seconds
    while len(os.listdir("/proc/self/task")) > 1:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


RACE_REPLAYS = 20  # how often a child that died at exit of a segmentation fault is run again


def sign_of(text, returncode):
    for pattern, form in KNOWN_SIGNS:
        found = re.search(pattern, text)
        if found:
            return form.format(*found.groups())
    if returncode < 0:
        return "killed by " + signal.Signals(-returncode).name
    return f"exit status {returncode}"


def sanitizer_reports(pid):
    """What the sanitizers wrote for a child, when they write to files (log_path)."""
    texts = []
    for variable in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        found = re.search(r"log_path=([^:]+)", os.environ.get(variable, ""))
        if found:
            path = f"{found.group(1)}.{pid}"
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as report:
                    texts.append(report.read())
    return "\n".join(texts)


def output(err, pid):
    """The end of a child's error output, and the start of its sanitizer report (where the
    faulting frames are)."""
    text = "\n".join(err.strip().splitlines()[-30:])
    report = sanitizer_reports(pid)
    if report:
        text += "\n--- sanitizer report (start) ---\n" + "\n".join(report.strip().splitlines()[:40])
    return text


class Runner:
    def __init__(self, args):
        self.args = args
        self.features = [f for f in FEATURES if f not in args.skip]
        self.failures = []
        self.races = 0  # deaths at exit told apart as the interpreter's own race (exit_race)
        self.signs = {}  # sign -> (seconds into the run, scenario count)
        self.count = 0
        self.started = time.monotonic()
        self.save = args.save or os.path.join(tempfile.gettempdir(), "morvel-lifecycle")

    def child(self, cases):
        command = [sys.executable, os.path.abspath(__file__), "--child", "--timeout", str(self.args.timeout)]
        if self.args.trace:
            command += ["--trace", self.args.trace]
        if self.args.seconds is not None and self.args.examples is None:
            command += [
                "--deadline",
                str(time.time() + self.args.seconds - (time.monotonic() - self.started)),
            ]
        process = subprocess.Popen(
            command,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=os.environ.copy(),  # the sanitizers' LD_PRELOAD and options go along
        )
        limit = self.args.timeout * len(cases) + 60
        try:
            out, err = process.communicate(json.dumps(cases), timeout=limit)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
            err += f"\n[the child was killed after {limit} s]"
        return process.returncode, process.pid, out, err

    def run_batch(self, cases):
        """Runs cases in children until all have run; returns False to stop."""
        by_id = {c["id"]: c for c in cases}
        pending = list(cases)
        while pending:
            returncode, pid, out, err = self.child(pending)
            done = set()
            current = None
            exited = None
            stopped = False
            for line in out.splitlines():
                if not line.startswith(PROTOCOL):
                    continue
                message = json.loads(line[len(PROTOCOL) :])
                if "begin" in message:
                    current = message["begin"]
                elif "end" in message:
                    done.add(message["end"])
                    self.count += 1
                    current = None
                    failures = message["failures"]
                    if failures and not self.report(by_id[message["end"]], "check", "\n".join(failures), ""):
                        return False
                elif "stopped" in message:
                    stopped = True
                elif "exiting" in message:
                    exited = message["exiting"]
                    done.add(exited)
                    self.count += 1
                    current = None
                    failures = message["failures"]
                    if failures and not self.report(by_id[exited], "check", "\n".join(failures), ""):
                        return False
            if exited is not None:
                if returncode != 0 or "Traceback" in err:
                    details = output(err, pid)
                    summary = (
                        sign_of(err + sanitizer_reports(pid), returncode)
                        if returncode
                        else "a traceback while exiting"
                    )
                    if returncode and self.exit_race(pending, err, pid, returncode):
                        print(
                            f"=== exit in scenario {exited}: a segmentation fault as the interpreter "
                            f"ended, not seen in {RACE_REPLAYS} replays of its child: the interpreter's "
                            "own race with daemon threads at exit, not counted",
                            flush=True,
                        )
                        self.races += 1
                    elif not self.report(by_id[exited], "exit", summary, details, returncode):
                        return False
            elif returncode != 0 or current is not None:
                details = output(err, pid)
                if current is None:  # died between scenarios: blame the next one
                    current = next(c["id"] for c in pending if c["id"] not in done)
                done.add(current)
                self.count += 1
                kind = "hang" if "Timeout (" in err or "was killed after" in err else "crash"
                alone = self.alone(by_id[current]) if self.args.confirm else None
                if not self.report(
                    by_id[current],
                    kind,
                    sign_of(err + sanitizer_reports(pid), returncode),
                    details,
                    returncode,
                    alone,
                ):
                    return False
            pending = [] if stopped else [c for c in pending if c["id"] not in done]
        return True

    def exit_race(self, cases, err, pid, returncode):
        """Whether a child that died at exit met CPython 3.10's own race: a daemon thread that wakes
        in the interpreter's lock as the interpreter frees it dies of a segmentation fault, with no
        module code on its stack (it happens to pure Python programs too, a few times in a
        thousand). Told by replaying the same child: a crash of the module's making at exit comes
        back within the replays; the race does not. Other deaths at exit are never excused."""
        text = err + sanitizer_reports(pid)
        if -returncode != signal.SIGSEGV and "Segmentation fault" not in text and "SEGV" not in text:
            return False
        for _ in range(RACE_REPLAYS):
            again, _, _, err_again = self.child(cases)
            if again != 0 or "Traceback" in err_again:
                return False
        return True

    def alone(self, case):
        returncode, _, out, err = self.child([case])
        return f"alone in a fresh child: exit status {returncode}"

    def report(self, case, kind, summary, details, returncode=0, alone=None):
        first = summary.splitlines()[0] if summary else ""
        if kind == "check":  # the kind of check, not its figures
            first = re.sub(r"^\[\w+\] ", "", first)
            first = re.sub(r"\d+|'[^']*'|\"[^\"]*\"|\[[^\]]*\]", "_", first.split(":")[0])[:60]
        sign = kind + ": " + first
        elapsed = time.monotonic() - self.started
        new = sign not in self.signs
        if new:
            self.signs[sign] = (elapsed, self.count, case["id"])
        self.failures.append(sign)
        os.makedirs(self.save, exist_ok=True)
        path = os.path.join(self.save, f"{self.args.seed}-{case['id']}.py")
        with open(path, "w", encoding="utf-8") as saved:
            saved.write(case["source"])
        if new or self.args.verbose:
            skip = f" --skip {','.join(sorted(self.args.skip))}" if self.args.skip else ""
            print(f"=== {kind} in scenario {case['id']} of seed {self.args.seed} ({elapsed:.1f} s) ===")
            print(summary)
            if details:
                print("--- child's output (end) ---")
                print(details)
            if alone:
                print(alone)
            print("--- scenario ---")
            print(case["source"])
            print(f"saved as {path}; replay with")
            print(
                f"  PYTHONPATH={os.environ.get('PYTHONPATH', '')} {sys.executable} {__file__} --replay {path}"
            )
            print(f"  or: {sys.executable} {__file__} --seed {self.args.seed} --only {case['id']}{skip}")
            sys.stdout.flush()
        else:
            print(f"=== {kind} in scenario {case['id']} again: {sign}")
        return self.args.keep_going

    def cases(self):
        index = self.args.first
        while True:
            shape, compare, source, used = generate(self.args.seed, index, self.features)
            yield {"id": index, "shape": shape, "compare": compare, "source": source, "used": used}
            index += 1

    def main(self):
        args = self.args
        print(f"lifecycle fuzzing: seed {args.seed}, features {','.join(self.features)}", flush=True)
        if args.replay:
            with open(args.replay, encoding="utf-8") as f:
                source = f.read()
            shape = re.search(r"# shape: (\w+)", source)
            case = {"id": 0, "shape": shape.group(1) if shape else "single", "source": source}
            case["compare"] = case["shape"] == "model"
            self.run_batch([case])
            return self.finish()
        if args.only is not None:
            shape, compare, source, used = generate(args.seed, args.only, self.features)
            self.run_batch([{"id": args.only, "shape": shape, "compare": compare, "source": source}])
            return self.finish()
        batch = []
        last = time.monotonic()
        for case in self.cases():
            batch.append(case)
            if len(batch) < args.batch and case["shape"] != "exit":
                continue  # an exit scenario ends its child
            if not self.run_batch(batch):
                break
            batch = []
            if args.examples is not None and self.count >= args.examples:
                break
            if args.seconds is not None and time.monotonic() - self.started >= args.seconds:
                break
            if time.monotonic() - last > 10:
                last = time.monotonic()
                print(
                    f"{self.count} scenarios, {len(self.failures)} failures, {last - self.started:.0f} s",
                    flush=True,
                )
        return self.finish()

    def finish(self):
        elapsed = time.monotonic() - self.started
        for sign, (at, count, case) in sorted(self.signs.items(), key=lambda item: item[1]):
            print(f"found: {sign} -- first at {at:.1f} s, after {count} scenarios (scenario {case})")
        if self.races:
            print(f"the interpreter's exit race: {self.races} (not counted as failures)")
        print(
            f"done: {self.count} scenarios in {elapsed:.0f} s, {len(self.failures)} failures "
            f"(seed {self.args.seed}, features {','.join(self.features)})",
            flush=True,
        )
        return 1 if self.failures else 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, help="run for this long (default 60 unless --examples)")
    parser.add_argument("--examples", type=int, help="run at least this many scenarios")
    parser.add_argument("--seed", type=int, help="seed of the run (default: random)")
    parser.add_argument("--first", type=int, default=0, help="index of the first scenario")
    parser.add_argument("--batch", type=int, default=25, help="scenarios per child interpreter")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds a scenario may take")
    parser.add_argument(
        "--skip", default="", help=f"features to leave out, comma-separated: {','.join(FEATURES)}"
    )
    parser.add_argument("--keep-going", action="store_true", help="go on after a failure")
    parser.add_argument("--confirm", action="store_true", help="re-run a crashing scenario alone")
    parser.add_argument("--verbose", action="store_true", help="print every failure in full")
    parser.add_argument("--trace", help="write each scenario to this file before it runs")
    parser.add_argument("--save", help="directory for the sources of failing scenarios")
    parser.add_argument("--only", type=int, help="run only this scenario of the seed")
    parser.add_argument("--replay", help="run the scenario saved in this file")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--deadline", type=float, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        Child(args.trace, args.timeout).run(json.load(sys.stdin), args.deadline)
        return 0
    args.skip = {s for s in args.skip.split(",") if s}
    unknown = args.skip - set(FEATURES)
    if unknown:
        parser.error(f"unknown features {sorted(unknown)}; known: {', '.join(FEATURES)}")
    if args.seconds is None and args.examples is None:
        args.seconds = 60.0
    if args.seed is None:
        args.seed = random.randrange(2**32)
    return Runner(args).main()


if __name__ == "__main__":
    sys.exit(main())
