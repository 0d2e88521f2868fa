"""Differential tests: random scenarios run against ``_morvel.Core`` and the
pure-Python model in ``model.py``, which must agree on everything observable.

A scenario is plain data (tuples of tokens), drawn by hypothesis.  ``run``
builds it afresh for one implementation (classes, modules that can be
imported on demand, configuration dictionaries, action plans), runs its
operations and returns a transcript: every event in order (log records,
imports, constructor calls with their keyword arguments, calls of composed
objects, item reads and writes on traced dict subclasses, results of re-entrant
calls), the outcome of every operation with the registry state after it, and
the final state (which object each name resolves to, the instance dictionaries
of every object made, the caller's configuration dictionaries).  The two
transcripts must be equal.

``MORVEL_FUZZ_EXAMPLES`` sets the number of examples (200 by default);
``fuzz/differential.py`` runs the same check for as long as asked.
"""

import functools
import importlib
import importlib.util
import logging
import os
import random
import sys

import _morvel
import model
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

CORE_LOGGER = "morvel::Core::Core"
PREFIX = "mvfz_"

# ---------------------------------------------------------------------------
# the world one run lives in
# ---------------------------------------------------------------------------


class World:
    """What one run of a scenario has made and seen, reachable from the
    component classes and the import hook while the run lasts."""

    def __init__(self, scenario):
        self.scenario = scenario
        self.events = []
        self.instances = []  # (object, label, serial)
        self.ids = {}
        self.core = None
        self.configs = []
        self.depth = 0
        self.plans = []

    def event(self, item):
        self.events.append(item)

    def new_instance(self, obj, kwargs):
        serial = len(self.instances)
        self.instances.append((obj, obj._label, serial))
        self.ids[id(obj)] = serial
        self.event(("new", obj._label, serial, tuple((k, desc(v)) for k, v in kwargs.items())))
        return serial

    def serial_of(self, obj):
        serial = self.ids.get(id(obj))
        if serial is not None and self.instances[serial][0] is obj:
            return serial
        return None


WORLD = None


def desc(value, depth=0):
    """A comparable description of a value, the same for equivalent objects
    of the two runs."""
    if depth > 6:
        return ("...",)
    world = WORLD
    if world is not None:
        serial = world.serial_of(value)
        if serial is not None:
            return ("instance", value._label, serial)
    if issubclass(type(value), type):
        return ("class", value.__dict__.get("_label", value.__qualname__))
    if isinstance(value, logging.Logger):
        return ("logger", value.name)
    if type(value) in (list, TList):
        return (type(value).__name__,) + tuple(desc(v, depth + 1) for v in list.__iter__(value))
    if type(value) is tuple:
        return ("tuple",) + tuple(desc(v, depth + 1) for v in value)
    if isinstance(value, dict):
        return (type(value).__name__,) + tuple(
            (desc(k, depth + 1), desc(v, depth + 1)) for k, v in dict.items(value)
        )
    text = repr(value)
    if " at 0x" in text:  # an address differs from run to run
        text = f"<{type(value).__name__}>"
    return (type(value).__name__, text)


# ---------------------------------------------------------------------------
# values with behaviour
# ---------------------------------------------------------------------------


class SubStr(str):
    """A str subclass whose str() lies: its own text must be used."""

    def __str__(self):
        return "WRONG"


class SubBytes(bytes):
    def __bytes__(self):
        return b"WRONG"

    def __str__(self):
        return "WRONG"


class StrObj:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text

    def __repr__(self):
        return f"StrObj({self.text!r})"


class BadStr:
    def __str__(self):
        raise RuntimeError("mvfz str failed")

    def __repr__(self):
        return "BadStr()"


class BadBool:
    def __bool__(self):
        raise RuntimeError("mvfz bool failed")

    def __repr__(self):
        return "BadBool()"


class Plain:
    def __repr__(self):
        return "<plain>"


class Liar:
    """Not a class, though its __class__ says so."""

    @property
    def __class__(self):
        return type

    def __repr__(self):
        return "<liar>"


class BadRepr:
    def __repr__(self):
        raise RuntimeError("mvfz repr failed")


class NonStrRepr:
    def __repr__(self):
        return 5


class TDict(dict):
    """A dict subclass that reports item reads and writes, and whose own
    iteration and membership would give away a caller that uses them
    instead of the dict's storage."""

    __slots__ = ("tag",)

    def __getitem__(self, key):
        WORLD.event(("get", self.tag, desc(key)))
        return dict.__getitem__(self, key)

    def __setitem__(self, key, value):
        WORLD.event(("set", self.tag, desc(key), desc(value)))
        dict.__setitem__(self, key, value)

    def __contains__(self, key):
        WORLD.event(("contains", self.tag, desc(key)))
        return dict.__contains__(self, key)

    def __iter__(self):
        WORLD.event(("iter", self.tag))
        return iter(list(dict.keys(self))[::-1])

    def keys(self):
        WORLD.event(("keys", self.tag))
        return list(dict.keys(self))[::-1]

    def items(self):
        WORLD.event(("items", self.tag))
        return list(dict.items(self))[::-1]

    def __len__(self):
        WORLD.event(("len", self.tag))
        return dict.__len__(self)


class TList(list):
    __slots__ = ("tag",)

    def __iter__(self):
        WORLD.event(("iter", self.tag))
        return iter(list(list.__iter__(self))[::-1])

    def __len__(self):
        WORLD.event(("len", self.tag))
        return list.__len__(self)

    def __getitem__(self, index):
        WORLD.event(("getitem", self.tag, desc(index)))
        return list.__getitem__(self, index)


def tdict(tag, items=()):
    d = TDict()
    d.tag = tag
    for k, v in items:
        dict.__setitem__(d, k, v)
    return d


def tlist(tag, items=()):
    lst = TList(items)
    lst.tag = tag
    return lst


def value(tok, tag="v"):
    """Build the object a token stands for."""
    kind = tok[0]
    if kind == "s":
        return tok[1]
    if kind == "b":
        return tok[1].encode("utf-8")
    if kind == "S":
        return SubStr(tok[1])
    if kind == "B":
        return SubBytes(tok[1].encode("utf-8"))
    if kind == "i":
        return tok[1]
    if kind == "f":
        return tok[1]
    if kind == "T":
        return True
    if kind == "F":
        return False
    if kind == "none":
        return None
    if kind == "surr":
        return "x\ud800"
    if kind == "raw":
        return tok[1]
    if kind == "ba":
        return bytearray(tok[1].encode("utf-8"))
    if kind == "strobj":
        return StrObj(tok[1])
    if kind == "badstr":
        return BadStr()
    if kind == "badbool":
        return BadBool()
    if kind == "list":
        return [value(t, tag) for t in tok[1]]
    if kind == "tuple":
        return tuple(value(t, tag) for t in tok[1])
    if kind == "tlist":
        return tlist(tag, [value(t, tag) for t in tok[1]])
    if kind == "mdict":
        return {value(k): value(v) for k, v in tok[1]}
    if kind == "mtdict":
        return tdict(tag, [(value(k), value(v)) for k, v in tok[1]])
    if kind == "mpairs":
        return [(value(k), value(v)) for k, v in tok[1]]
    raise AssertionError(tok)


# ---------------------------------------------------------------------------
# component classes
# ---------------------------------------------------------------------------

RESULTS = {
    "none": lambda obj: None,
    "dict": lambda obj: {"count": 1, "k": "v"},
    "empty": lambda obj: {},
    "list": lambda obj: [1, 2],
    "int": lambda obj: 7,
    "str": lambda obj: "s",
    "tdict": lambda obj: tdict("result", [("p", 1), ("q", 2)]),
    "intkey": lambda obj: {1: "one", "__return__": "r"},
}


class Base:
    __slots__ = ()
    _label = "?"

    def __init__(self, **kwargs):
        WORLD.new_instance(self, kwargs)
        logger = kwargs.get("logger")
        if isinstance(logger, logging.Logger):
            logger.debug("mvfz made %s", self._label)

    def __repr__(self):
        return "<" + self._label + ">"


class Callable(Base):
    __slots__ = ()

    def __call__(self):
        world = WORLD
        world.event(("call", self._label, world.serial_of(self)))
        token = world.results.get(self._label, "dict")
        if token == "raise":
            raise RuntimeError("mvfz call failed " + self._label)
        if token == "append":
            for plan in world.plans:
                actions = dict.get(plan, "__action__")
                if isinstance(actions, list):
                    list.append(actions, {"__name__": "a", "__enable__": True})
            return None
        if token == "recompose":
            try:
                got = world.core.compose(world.reenter_target, world.configs[0])
                world.event(("recomposed", desc(got)))
            except Exception as exc:  # noqa: BLE001 - the outcome is what is compared
                world.event(("recomposed", outcome_of(exc)))
            return {"recomposed": True}
        return RESULTS[token](self)


class RecBase(Callable):
    @property
    def count(self):
        return "property"


class NoCallBase(Base):
    pass


class BoomBase(Base):
    def __init__(self, **kwargs):
        Base.__init__(self, **kwargs)
        raise ValueError("mvfz boom " + self._label)


class SlotsBase(Callable):
    __slots__ = ()


class ReenterBase(Callable):
    def __init__(self, **kwargs):
        Base.__init__(self, **kwargs)
        world = WORLD
        if world.depth < 2 and world.configs:
            world.depth += 1
            try:
                got = world.core.compose(world.reenter_target, world.configs[0])
                world.event(("reentered", desc(got)))
            except Exception as exc:  # noqa: BLE001
                world.event(("reentered", outcome_of(exc)))
            finally:
                world.depth -= 1


class GrowBase(RecBase):
    """Adds an entry to every component dict of the first configuration while
    it is being composed: a walk under way must visit it."""

    def __init__(self, **kwargs):
        Base.__init__(self, **kwargs)
        world = WORLD
        serial = world.serial_of(self)
        for comp in dict.values(world.configs[0]) if world.configs else ():
            if isinstance(comp, dict):
                dict.__setitem__(comp, f"grown{serial}", serial)


class MetaT(type):
    pass


BASES = {
    "Rec": RecBase,
    "NoCall": NoCallBase,
    "Boom": BoomBase,
    "Slots": SlotsBase,
    "Meta": RecBase,
    "Reenter": ReenterBase,
    "Grow": GrowBase,
}
KINDS = tuple(BASES)


def weird_meta(what):
    def fail(cls):
        raise RuntimeError("mvfz attribute failed")

    attribute, result = {
        "name_bytes": ("__name__", lambda cls: b"NB"),
        "name_int": ("__name__", lambda cls: 5),
        "name_raises": ("__name__", fail),
        "module_raises": ("__module__", fail),
        "module_int": ("__module__", lambda cls: 7),
    }[what]
    return type("WeirdMeta", (type,), {attribute: property(result)})


def make_class(kind, module, name, label, weird=None):
    namespace = {"__module__": module, "__qualname__": name, "_label": label}
    if kind == "Slots":
        namespace["__slots__"] = ()
    meta = MetaT if kind == "Meta" else type
    if weird is not None:
        meta = weird_meta(weird)
    return meta(name, (BASES[kind],), namespace)


# ---------------------------------------------------------------------------
# modules imported on demand
# ---------------------------------------------------------------------------

MODULES = ("mvfz_a", "mvfz_b", "mvfz_p", "mvfz_p.sub", "mvfz_none")


class Loader:
    def create_module(self, module_spec):
        return None

    def exec_module(self, module):
        world = WORLD
        name = module.__name__
        world.event(("import", name))
        for kind in KINDS:
            setattr(module, kind, make_class(kind, name, kind, name + ":" + kind))
        mode, regs, fail = world.scenario["modules"].get(name, ("some", (), False))
        if mode == "all":
            regs = tuple((("s", ""), kind) for kind in KINDS) + regs
        for reg_name, kind in regs:
            world.core.register_class(value(reg_name), getattr(module, kind))
        if fail:
            raise RuntimeError("mvfz import failed " + name)


class Finder:
    loader = Loader()

    def find_spec(self, name, path=None, target=None):
        if WORLD is None or name not in MODULES:
            return None
        return importlib.util.spec_from_loader(name, self.loader, is_package=(name == "mvfz_p"))

    def invalidate_caches(self):
        pass


FINDER = Finder()
if not any(isinstance(f, Finder) for f in sys.meta_path):
    sys.meta_path.insert(0, FINDER)


def purge_modules():
    for name in [n for n in sys.modules if n.startswith(PREFIX)]:
        del sys.modules[name]


# ---------------------------------------------------------------------------
# running a scenario
# ---------------------------------------------------------------------------


def outcome_of(exc):
    message = str(exc)
    if isinstance(exc, TypeError) and "incompatible function arguments" in message:
        message = "<arguments refused>"
    return ("raised", type(exc).__name__, message)


class Capture(logging.Handler):
    def emit(self, record):
        message = record.getMessage()
        if record.name == CORE_LOGGER or message.startswith("mvfz"):
            WORLD.event(("log", record.name, record.levelname, message))


def build_config(index, kind, components):
    tag = f"c{index}"
    config = tdict(tag) if kind == "tdict" else {}
    for name, comp in components:
        ctag = tag + "/" + name
        ckind = comp[0]
        if ckind == "alias":
            if comp[1] not in config:
                continue
            item = config[comp[1]] if type(config) is dict else dict.__getitem__(config, comp[1])
        elif ckind == "bad":
            item = value(comp[1])
        else:
            entries = [(value(k), value(v, ctag + "/" + repr(k[1:]))) for k, v in comp[1]]
            if ckind == "dict":
                item = dict(entries)
            elif ckind == "tdict":
                item = tdict(ctag, entries)
            else:
                item = entries
        dict.__setitem__(config, name, item)
    return config


def build_action(tag, action):
    kind, name, enable = action
    entries = []
    if name is not None:
        entries.append(("__name__", value(name)))
    if enable is not None:
        entries.append(("__enable__", value(enable)))
    if kind == "dict":
        return dict(entries)
    if kind == "tdict":
        return tdict(tag, entries)
    if kind == "pairs":
        return entries
    return 3


def build_plan(index, plan):
    kind, rule, actions = plan
    tag = f"p{index}"
    built = tdict(tag) if kind == "tdict" else {}
    if rule is not None:
        dict.__setitem__(built, "__rule__", value(rule))
    if actions is not None:
        container, items = actions
        items = [build_action(f"{tag}/{i}", a) for i, a in enumerate(items)]
        if container == "tuple":
            items = tuple(items)
        elif container == "tlist":
            items = tlist(tag + "/actions", items)
        elif container == "gen":
            items = (a for a in items)
        elif container == "bad":
            items = 5
        dict.__setitem__(built, "__action__", items)
    return built


def non_class(tok):
    return {
        "int": lambda: 3,
        "none": lambda: None,
        "str": lambda: "text",
        "plain": Plain,
        "liar": Liar,
        "badrepr": BadRepr,
        "nonstrrepr": NonStrRepr,
    }[tok]()


def run_op(core, op, locals_, plans):
    kind = op[0]
    if kind == "register":
        _, name, target = op
        if target[0] == "local":
            cls = locals_[target[1] % len(locals_)] if locals_ else int
        elif target[0] == "module":
            cls = getattr(importlib.import_module(target[1]), target[2])
        else:
            cls = non_class(target[1])
        return core.register_class(value(name), cls)
    if kind == "lookup":
        return core[value(op[1])]
    if kind == "compose":
        _, name, index, as_list = op
        config = WORLD.configs[index % len(WORLD.configs)]
        if as_list:
            config = list(dict.items(config))
        return core.compose(value(name), config)
    if kind == "execute":
        _, index, not_a_dict = op
        plan = plans[index % len(plans)]
        if not_a_dict:
            plan = list(dict.items(plan))
        return core.execute(plan)
    if kind == "patch":
        setattr(logging.getLogger(CORE_LOGGER), op[1], _failing_log)
        return None
    if kind == "unpatch":
        _unpatch_logger()
        return None
    if kind == "calls":
        return core.execute(
            {"__rule__": "linear", "__action__": [{"__name__": n, "__enable__": 1} for n in op[1]]}
        )
    raise AssertionError(op)


def _failing_log(message):
    raise RuntimeError("mvfz logger failed")


def _unpatch_logger():
    logger = logging.getLogger(CORE_LOGGER)
    for level in ("debug", "warning"):
        logger.__dict__.pop(level, None)


def run(core_class, scenario):
    """Run a scenario against one implementation of Core; return its transcript."""
    global WORLD
    purge_modules()
    world = WORLD = World(scenario)
    world.results = dict(scenario["results"])
    world.reenter_target = scenario["reenter"]
    root = logging.getLogger()
    core_logger = logging.getLogger(CORE_LOGGER)
    saved = root.level, core_logger.level, core_logger.disabled, logging.root.manager.disable
    handler = Capture(logging.DEBUG)
    root.addHandler(handler)
    root.setLevel(logging.DEBUG)
    core_logger.setLevel(logging.NOTSET)
    core_logger.disabled = False
    logging.disable(logging.NOTSET)
    try:
        core = world.core = core_class()
        locals_ = [
            make_class(kind, value(module) if isinstance(module, tuple) else module, name, f"L{i}", weird)
            for i, (kind, module, name, weird) in enumerate(scenario["locals"])
        ]
        world.configs = [build_config(i, *c) for i, c in enumerate(scenario["configs"])]
        plans = world.plans = [build_plan(i, p) for i, p in enumerate(scenario["plans"])]
        for i, op in enumerate(scenario["ops"]):
            try:
                result = ("returned", desc(run_op(core, op, locals_, plans)))
            except Exception as exc:  # noqa: BLE001
                result = outcome_of(exc)
            world.event(("op", i, op[0], result, tuple(core.references), core.class_count, core.object_count))
        _unpatch_logger()
        # which object each name resolves to now
        for name in NAMES:
            try:
                core.execute({"__rule__": "linear", "__action__": [{"__name__": name, "__enable__": True}]})
                result = ("returned",)
            except Exception as exc:  # noqa: BLE001
                result = outcome_of(exc)
            world.event(("resolve", name, result))
        for obj, label, serial in world.instances:
            state = getattr(obj, "__dict__", None)
            state = None if state is None else desc(state)
            world.event(("instance", label, serial, state))
        for i, config in enumerate(world.configs):
            world.event(("config", i, desc(config)))
        for i, plan in enumerate(plans):
            world.event(("plan", i, desc(plan)))
        world.event(("final", tuple(core.references), core.class_count, core.object_count))
        return world.events
    finally:
        _unpatch_logger()
        root.removeHandler(handler)
        root.setLevel(saved[0])
        core_logger.setLevel(saved[1])
        core_logger.disabled = saved[2]
        logging.disable(saved[3])
        WORLD = None
        purge_modules()


def check(scenario):
    """Run the scenario on both implementations and compare the transcripts."""
    real = run(_morvel.Core, scenario)
    expected = run(model.Core, scenario)
    if real != expected:
        raise AssertionError(explain(real, expected, scenario))


def explain(real, expected, scenario):
    i = 0
    while i < min(len(real), len(expected)) and real[i] == expected[i]:
        i += 1
    lines = [f"module and model disagree at event {i}", f"scenario: {scenario!r}", "context:"]
    for event in real[max(0, i - 4) : i]:
        lines.append(f"    both:   {event!r}")
    lines.append("    module: {!r}".format(real[i] if i < len(real) else "<end>"))
    lines.append("    model:  {!r}".format(expected[i] if i < len(expected) else "<end>"))
    return "\n".join(lines)


# ---------------------------------------------------------------------------
# the grammar of scenarios
# ---------------------------------------------------------------------------

NAMES = ("a", "b", "c", "d", "é", "x.y", "", "__zz", "n\x00ul")
COMMON_NAMES = NAMES[:4]
GOOD_REFERENCES = (
    "mvfz_a.Rec",
    "mvfz_b.Rec",
    "mvfz_p.sub.Rec",
    "mvfz_a.Reenter",
    "mvfz_a.NoCall",
    "mvfz_b.Slots",
    "mvfz_a.Grow",
    "mvfz_p.Meta",
    "mvfz_b.Boom",
)
REFERENCES = (
    "mvfz_a.Alias",
    "mvfz_a.a.b",
    "mvfz_a.é",
    "mvfz_p.none.Rec",
    "mvfz_none.Rec",
    "mvfz_gone.Rec",
    "mvfz_m.L1",
    "mvfz_m.Alias",
    "mvfz_m.a.b",
    "mvfz_a.L1",
    "mvfz_b.L2",
    ".L1",
    "nodot",
    "",
    "mvfz_é.L1",
)
LOCAL_MODULES = ("mvfz_m", "mvfz_a", "", ("b", "mvfz_b"), ("i", 5), "mvfz_p.sub")
LOCAL_NAMES = ("L1", "L2", "é")
REG_NAMES = ("", "", "", "Alias", "a.b", "é", "L1")
OTHER_KEYS = ("x", "y", "_", "__", "___", "__x", "x__", "____", "__other__", "logger", "count")
KEYS = NAMES + OTHER_KEYS
LABELS = tuple(m + ":" + k for m in MODULES for k in KINDS) + ("L0", "L1", "L2", "L3")
PLAIN_VALUES = (
    ("i", 1),
    ("i", 2),
    ("s", "v"),
    ("b", "__compose__"),
    ("s", "__compose__ "),
    ("none",),
    ("T",),
    ("strobj", "x"),
    ("list", (("i", 1),)),
)


class Flat:
    """A weighted choice among tokens, drawn by hypothesis in one draw: a
    flat list in which each token appears about as often as its weight says.
    Flat choices combine (``flat``, ``product``) without adding draws."""

    SIZE = 1000

    def __init__(self, weights):
        total = sum(weights.values())
        self.weights = {token: w / total for token, w in weights.items()}  # token -> probability
        self._strategy = None

    @property
    def st(self):
        if self._strategy is None:
            items = []
            for token, p in self.weights.items():
                items += [token] * max(1, round(p * self.SIZE))
            # hypothesis favours small indices of a long list: shuffled, that
            # bias falls on no group in particular; the likeliest token comes
            # first, as the one a failing example shrinks to
            random.Random(len(items)).shuffle(items)
            items.insert(0, max(self.weights, key=self.weights.get))
            self._strategy = st.sampled_from(items)
        return self._strategy


def flat(*groups):
    """Groups of (weight, tokens or Flat), each group taken with its weight;
    groups of weight 0 are left out."""
    groups = [(weight, group) for weight, group in groups if weight and len(getattr(group, "weights", group))]
    total = sum(weight for weight, _ in groups)
    weights = {}
    for weight, group in groups:
        inner = group.weights if isinstance(group, Flat) else {t: 1 / len(group) for t in group}
        for token, p in inner.items():
            weights[token] = weights.get(token, 0) + p * weight / total
    return Flat(weights)


def product(*flats):
    """Independent flat choices as one choice of tuples."""
    weights = {(): 1.0}
    for f in flats:
        weights = {t + (a,): p * q for t, p in weights.items() for a, q in f.weights.items()}
    return Flat(weights)


def weighted(*groups):
    """A strategy: groups of (weight, tokens, Flat or strategy)."""
    groups = [(weight, group) for weight, group in groups if weight]
    if all(not isinstance(g, st.SearchStrategy) for _, g in groups):
        return flat(*groups).st
    if len(groups) == 1:
        group = groups[0][1]
        return group if isinstance(group, st.SearchStrategy) else flat(*groups).st
    index = Flat({i: weight for i, (weight, _) in enumerate(groups)}).st
    choices = [
        g if isinstance(g, st.SearchStrategy) else g.st if isinstance(g, Flat) else st.sampled_from(g)
        for _, g in groups
    ]
    return index.flatmap(choices.__getitem__)


def one(*tokens):
    return flat((1, tokens))


def grammar(rough):
    """The scenarios. A clean one has no value that any operation must
    refuse (so most compositions go through); a rough one has now and then
    a value of the wrong type, a failing import, a broken logger and so on."""

    def r(weight):
        return weight if rough else 0

    def texts(pool, bad=(), bad_weight=3):
        """Text tokens: mostly str, sometimes bytes or a subclass of either,
        and in a rough scenario now and then a value that is no text."""
        return flat(
            (80, [("s", t) for t in pool]),
            (8, [("b", t) for t in pool]),
            (6, [("S", t) for t in pool]),
            (6, [("B", t) for t in pool]),
            (r(bad_weight), tuple(bad)),
        )

    name_tok = flat(
        (70, texts(COMMON_NAMES)),
        (30, texts(NAMES, (("i", 5), ("surr",), ("ba", "x"), ("none",), ("raw", b"\xff")))),
    )
    marker_tok = flat((85, one(("s", "__compose__"))), (15, one(("S", "__compose__"))))
    value_tok = flat((5, marker_tok), (94, PLAIN_VALUES), (r(1), (("surr",),)))
    named_value_tok = flat((50, marker_tok), (49, PLAIN_VALUES), (r(1), (("surr",),)))
    key_tok = texts(OTHER_KEYS, (("i", 1), ("surr",), ("raw", b"\xffk")), bad_weight=1)
    name_key_tok = flat((90 - r(20), texts(COMMON_NAMES)), (10 + r(20), texts(NAMES)))
    reference_tok = flat(
        (90 - r(20), texts(GOOD_REFERENCES)),
        (5 + r(15), texts(REFERENCES)),
        (r(5), (("i", 5), ("surr",), ("raw", b"\xff.Rec"), ("raw", b"mvfz_a.\xff"), ("none",))),
    ).st
    compose_tok = weighted(
        (
            95,
            st.tuples(
                st.sampled_from(("list",) * 6 + ("tuple", "tlist")),
                st.lists(name_key_tok.st, max_size=3).map(tuple),
            ),
        ),
        (4, (("s", "ab"), ("s", "a"), ("list", (("s", "__x"),)), ("list", (("s", "logger"),)))),
        (r(2), (("i", 5), ("list", (("list", ()),)), ("list", (("i", 1),)))),
    )
    mirror_target = flat(
        (65, texts(KEYS + ("kw", "other"))),
        (30, (("i", 7), ("b", "kw"), ("strobj", "fromstr"), ("S", "sub"), ("B", "kw"))),
        (r(2), (("badstr",), ("surr",))),
    )
    every_key = flat((1, tuple(("s", k) for k in KEYS)))

    @functools.cache
    def mirror_of(own):
        """A "__mirror__" value, mostly for keys of the component's own entries."""
        keys = flat((90, own), (10, every_key))
        targets = flat((60, mirror_target), (40, own))
        return weighted(
            (
                95,
                st.tuples(
                    st.sampled_from(("mdict",) * 6 + ("mtdict", "mpairs")),
                    st.lists(product(keys, targets).st, min_size=1, max_size=3).map(tuple),
                ),
            ),
            (r(1), (("i", 5),)),
        )

    special_key = weighted(
        (97, (("s", "__reference__"),)), (r(3), (("b", "__reference__"), ("S", "__reference__")))
    )
    compose_key = weighted(
        (97, (("s", "__compose__"),)), (r(3), (("b", "__compose__"), ("S", "__compose__")))
    )
    component_kind = weighted(
        (70, ("dict",)), (10, ("tdict",)), (8, ("pairs",)), (6, ("alias",)), (r(1), ("bad",))
    )
    bad_component = st.sampled_from((("i", 5), ("s", "ab"), ("list", (("i", 1),))))
    entry_tok = flat((50, product(name_key_tok, named_value_tok)), (50, product(key_tok, value_tok)))
    entries_tok = st.lists(entry_tok.st, max_size=3)
    has_reference = weighted((99, (True,)), (r(1), (False,)))
    has_mirror = weighted((40, (True,)), (60, (False,)))
    has_compose = weighted((40, (True,)), (60, (False,)))

    @st.composite
    def component(draw):
        kind = draw(component_kind)
        if kind == "bad":
            return ("bad", draw(bad_component))
        if kind == "alias":
            return ("alias", draw(st.sampled_from(NAMES)))
        entries = draw(entries_tok)
        if draw(has_mirror):
            own = tuple(("s", key[1]) for key, _ in entries if key[0] in "sbSB" and isinstance(key[1], str))
            entries.append((("s", "__mirror__"), draw(mirror_of(own))))
        if draw(has_reference):
            entries.append((draw(special_key), draw(reference_tok)))
        if draw(has_compose):
            entries.append((draw(compose_key), draw(compose_tok)))
        if len(entries) > 1:
            entries = draw(st.permutations(entries))
        return (kind, tuple(entries))

    config_kind = weighted((80, ("dict",)), (20, ("tdict",)))
    components = component()
    often = weighted((100 - r(15), (True,)), (r(15), (False,)))
    rarely = weighted((30, (True,)), (70, (False,)))

    @st.composite
    def configuration(draw):
        """Components for most of the common names and a few of the others."""
        kind = draw(config_kind)
        names = [n for n in NAMES if draw(often if n in COMMON_NAMES else rarely)]
        if len(names) > 1:
            names = draw(st.permutations(names))
        return (kind, tuple((name, draw(components)) for name in names))

    enable_tok = flat(
        (60, (("T",),)),
        (
            30,
            (
                ("F",),
                ("i", 1),
                ("i", 0),
                ("f", 0.0),
                ("s", ""),
                ("s", "no"),
                ("s", "False"),
                ("list", (("i", 0),)),
                ("list", ()),
                ("none",),
            ),
        ),
        (r(4), (("badbool",), None)),
    )
    action = product(
        flat((80, ("dict",)), (10, ("tdict",)), (8, ("pairs",)), (r(2), ("bad",))),
        flat((97, texts(NAMES)), (r(3), (("i", 1), ("surr",), None, ("raw", b"\xff")))),
        enable_tok,
    ).st
    rule_tok = weighted(
        (45, (("s", "linear"),)),
        (30, (("s", "default"),)),
        (5 + r(5), (("s", "Linear"), ("s", "linear "), ("s", ""), ("s", "defaults"), ("b", "linear"))),
        (10, (("strobj", "linear"), ("strobj", "default"), ("strobj", "x"), ("S", "linear"), ("S", "x"))),
        (r(3), (("i", 5), ("surr",), ("badstr",), None)),
    )
    actions = st.tuples(
        weighted((80, ("list",)), (5, ("tuple",)), (5, ("tlist",)), (5, ("gen",)), (r(2), ("bad",))),
        st.lists(action, max_size=4).map(tuple),
    )
    plan = st.tuples(
        weighted((80, ("dict",)), (20, ("tdict",))),
        rule_tok,
        weighted((95, actions), (r(3), (None,))),
    )
    register_op = product(
        one("register"),
        texts(REG_NAMES, (("i", 3), ("surr",), ("raw", b"\xff"))),
        flat(
            (40, [("local", i) for i in range(4)]),
            (45, [("module", m, k) for m in MODULES for k in KINDS]),
            (15, [("other", t) for t in ("int", "none", "str", "plain", "liar", "badrepr", "nonstrrepr")]),
        ),
    )
    compose_op = product(one("compose"), name_tok, one(0, 1, 2), flat((100, (False,)), (r(3), (True,))))
    execute_op = product(one("execute"), one(0, 1), flat((100, (False,)), (r(3), (True,))))
    calls_op = st.tuples(
        st.just("calls"),
        st.lists(weighted((80, COMMON_NAMES), (20, NAMES)), min_size=1, max_size=3).map(tuple),
    )
    lookup_op = product(
        one("lookup"),
        flat(
            (50, texts(GOOD_REFERENCES)),
            (
                50,
                texts(
                    REFERENCES, (("i", 1), ("surr",), ("raw", b"\xff.x"), ("raw", b"\xff"), ("s", "x\x00"))
                ),
            ),
        ),
    )
    operation = weighted(
        (15, register_op),
        (5, lookup_op),
        (40, compose_op),
        (15, execute_op),
        (20, calls_op),
        (r(2), (("patch", "debug"), ("patch", "warning"), ("unpatch",))),
    )
    local_class = st.tuples(
        st.sampled_from(KINDS),
        st.sampled_from(LOCAL_MODULES),
        st.sampled_from(LOCAL_NAMES),
        weighted(
            (95, (None,)), (r(5), ("name_bytes", "name_int", "name_raises", "module_raises", "module_int"))
        ),
    )
    module_spec = st.tuples(
        weighted((95 - r(15), ("all",)), (5 + r(15), ("some",))),
        st.lists(
            product(texts(REG_NAMES, (("i", 3), ("raw", b"\xff")), bad_weight=1), one(*KINDS)).st, max_size=3
        ).map(tuple),
        weighted((100, (False,)), (r(4), (True,))),
    )
    result_tok = weighted((80, tuple(RESULTS)), (10, ("recompose",)), (5, ("append",)), (5, ("raise",)))

    @st.composite
    def scenario(draw):
        return {
            "locals": tuple(draw(st.lists(local_class, max_size=4))),
            "modules": {m: draw(module_spec) for m in MODULES if m != "mvfz_none"},
            "results": tuple(draw(st.lists(st.tuples(st.sampled_from(LABELS), result_tok), max_size=6))),
            "reenter": draw(st.sampled_from(NAMES)),
            "configs": tuple(draw(st.lists(configuration(), min_size=1, max_size=2))),
            "plans": tuple(draw(st.lists(plan, min_size=1, max_size=2))),
            "ops": tuple(draw(st.lists(operation, min_size=3, max_size=12))),
        }

    return scenario()


_SCENARIOS = st.one_of(grammar(rough=False), grammar(rough=True))


def scenarios():
    """A scenario: the classes, modules, configurations and plans that one
    run builds afresh, and the operations it runs on a new Core."""
    return _SCENARIOS


EXAMPLES = int(os.environ.get("MORVEL_FUZZ_EXAMPLES", "200"))


@settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
@given(scenarios())
def test_module_and_model_agree(scenario):
    check(scenario)


# ---------------------------------------------------------------------------
# the model pinned to documented examples that random scenarios do not judge
# (both implementations could agree and be wrong) or rarely reach
# ---------------------------------------------------------------------------

IMPLEMENTATIONS = [pytest.param(_morvel.Core, id="module"), pytest.param(model.Core, id="model")]


class Made:
    """Keeps its keyword arguments; called, runs the hook set on the class."""

    hook = None

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        if type(self).hook is not None:
            type(self).hook(self)

    def __call__(self):
        return None


def made_class(core, name="Made", hook=None):
    cls = type(name, (Made,), {"__module__": "mvfz_pin", "hook": staticmethod(hook) if hook else None})
    core.register_class("", cls)
    return cls


def chain(names, reference="mvfz_pin.Made"):
    """A configuration in which each name marks the next one."""
    config = {
        n: {"__reference__": reference, "__compose__": [m]} for n, m in zip(names, names[1:], strict=False)
    }
    config[names[-1]] = {"__reference__": reference}
    return config


@pytest.mark.parametrize("core_class", IMPLEMENTATIONS)
@pytest.mark.parametrize(
    "config, name, message",
    [
        (
            {
                "a": {"__reference__": "mvfz_pin.Made", "b": "__compose__"},
                "b": {"__reference__": "mvfz_pin.Made", "a": "__compose__"},
            },
            "a",
            'Circular composition: "a" -> "b" -> "a".',
        ),
        (
            {"a": {"__reference__": "mvfz_pin.Made", "__compose__": "a"}},
            "a",
            'Circular composition: "a" -> "a".',
        ),
        (
            {
                "c": {"__reference__": "mvfz_pin.Made", "a": "__compose__"},
                "a": {"__reference__": "mvfz_pin.Made", "b": "__compose__"},
                "b": {"__reference__": "mvfz_pin.Made", "a": "__compose__"},
            },
            "c",
            'Circular composition: "a" -> "b" -> "a".',
        ),
    ],
    ids=["two-names", "marks-itself", "path-starts-at-the-repeated-name"],
)
def test_cycle_message_names_the_loop(core_class, config, name, message):
    core = core_class()
    made_class(core)
    with pytest.raises(ValueError) as raised:
        core.compose(name, config)
    assert str(raised.value) == message
    assert core.object_count == 0


@pytest.mark.parametrize("core_class", IMPLEMENTATIONS)
def test_constructor_that_composes_starts_a_composition_of_its_own(core_class):
    # "b"'s constructor composes "c" while "a" waits for "b". That is a composition of its own:
    # from a configuration where "b" is plain it ends, and the outer "b" replaces the inner one;
    # from the same configuration it composes "b" again and again, until the recursion limit.
    core = core_class()
    other = {
        "c": {"__reference__": "mvfz_pin.Made", "b": "__compose__"},
        "b": {"__reference__": "mvfz_pin.Made"},
    }
    config = {
        "a": {"__reference__": "mvfz_pin.Made", "b": "__compose__"},
        "b": {"__reference__": "mvfz_pin.Hook"},
        "c": {"__reference__": "mvfz_pin.Made", "b": "__compose__"},
    }
    inner = []
    made_class(core)
    made_class(core, "Hook", lambda obj: inner.append(core.compose("c", other)))
    a = core.compose("a", config)
    assert inner[0].kwargs["b"] is not a.kwargs["b"]
    assert core.object_count == 3

    looping = core_class()
    made_class(looping)
    made_class(looping, "Hook", lambda obj: looping.compose("c", config))
    with pytest.raises(RecursionError):
        looping.compose("a", config)
    assert looping.object_count == 0


@pytest.mark.parametrize("core_class", IMPLEMENTATIONS)
def test_deep_chain_composes(core_class):
    core = core_class()
    made_class(core)
    names = [f"n{i}" for i in range(3000)]
    top = core.compose(names[0], chain(names))
    assert core.object_count == len(names)
    depth = 0
    while f"n{depth + 1}" in top.kwargs:
        top = top.kwargs[f"n{depth + 1}"]
        depth += 1
    assert depth == len(names) - 1


@pytest.mark.parametrize("core_class", IMPLEMENTATIONS)
def test_entries_added_during_the_walk_are_passed(core_class):
    core = core_class()
    shared = {"__reference__": "mvfz_pin.Made", "x": 1, "b": "__compose__"}
    made_class(core)
    made_class(core, "Grow", lambda obj: shared.update(late=2))
    config = {"a": shared, "b": {"__reference__": "mvfz_pin.Grow"}}
    a = core.compose("a", config)
    assert list(a.kwargs) == ["x", "b", "late", "logger"]


@pytest.mark.parametrize("core_class", IMPLEMENTATIONS)
def test_actions_appended_during_a_run_do_not_run(core_class):
    core = core_class()
    calls = []

    class Grow(Made):
        def __call__(self):
            calls.append(len(plan["__action__"]))
            plan["__action__"].append({"__name__": "g", "__enable__": True})
            return {"n": len(calls)}

    Grow.__module__ = "mvfz_pin"
    core.register_class("", Grow)
    g = core.compose("g", {"g": {"__reference__": "mvfz_pin.Grow"}})
    plan = {"__rule__": "linear", "__action__": [{"__name__": "g", "__enable__": True}] * 2}
    core.execute(plan)
    assert calls == [2, 3]
    assert g.__dict__["n"] == 2


@pytest.mark.parametrize("core_class", IMPLEMENTATIONS)
def test_not_executable_message_lists_the_mro(core_class):
    core = core_class()

    class Still:
        def __init__(self, **kwargs):
            pass

    Still.__module__, Still.__qualname__ = "mvfz_pin", "Still"
    core.register_class("", Still)
    core.compose("s", {"s": {"__reference__": "mvfz_pin.Still"}})
    with pytest.raises(ValueError) as raised:
        core.execute({"__rule__": "default", "__action__": [{"__name__": "s", "__enable__": 1}]})
    assert str(raised.value) == (
        "Composed \"s\" is not a executable, mro: <class 'mvfz_pin.Still'> <class 'object'> "
    )


@pytest.mark.parametrize("core_class", IMPLEMENTATIONS)
def test_references_are_in_byte_order(core_class):
    core = core_class()
    for name in ("b", "é", "a", "B", "a.b", "C2"):
        core.register_class(name, Made)
    prefix = Made.__module__ + "."
    assert core.references == [prefix + n for n in ("B", "C2", "a", "a.b", "b", "é")]


UNINITIALISED = "Core instance is not initialised: create it with Core()"
MEMBERS = [
    pytest.param(lambda c: c.register_class("x", Made), id="register_class"),
    pytest.param(lambda c: c.compose("x", {}), id="compose"),
    pytest.param(lambda c: c.concurrency, id="concurrency"),
    pytest.param(lambda c: c["m.C"], id="getitem"),
    pytest.param(lambda c: c.execute({}), id="execute"),
    pytest.param(lambda c: c.compiler, id="compiler"),
    pytest.param(lambda c: c.class_count, id="class_count"),
    pytest.param(lambda c: c.object_count, id="object_count"),
    pytest.param(lambda c: c.references, id="references"),
]


@pytest.mark.parametrize("core_class", IMPLEMENTATIONS)
@pytest.mark.parametrize("member", MEMBERS)
def test_uninitialised_instance_refuses_every_member(core_class, member):
    derived = type("Derived", (core_class,), {})
    for instance in (core_class.__new__(core_class), derived.__new__(derived)):
        with pytest.raises(TypeError) as raised:
            member(instance)
        assert str(raised.value) == UNINITIALISED
