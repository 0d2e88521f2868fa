"""One reading of an application, which the check, the run and the graph all read.

`Model` reads the components and the plan as the Core reads them, each part once and only
when it is first asked for: a component's class key and its marked edges (the component each
marked entry receives, under which keyword), the plan's steps, and the compose calls a run
makes, in the order it makes them. Where the Core would refuse a part, the model holds what
can be read and leaves the rest out: `morvel.check` says what is wrong.

The reading is native (`morvel._scan`, built from the Core's own reading code): one pass over
the components when the model is made. A component it cannot read without running Python code
(anything but a `dict` of exact `str` keys, `str` values and a `list` of names, or one with
"__mirror__") it hands back, and the Python reading below reads that one; a table whose keys
are not all exact `str` is read here whole.

A place in the application is a path of keys and list positions, `("components", "report",
"top")`; where that lies in the file is found apart from the model, only for the places that a
problem reports.
"""

from __future__ import annotations

from collections.abc import Iterator, Mapping

try:
    from . import _scan as _scan  # also the walk's
except ImportError:  # pragma: no cover - a build beside the sources, found below
    _scan = None  # type: ignore[assignment]
from .rules import (
    ACTION,
    COMPOSE,
    ENABLE,
    LOGGER,
    MIRROR,
    NAME,
    REFERENCE,
    as_dict,
    as_list,
    enabled,
    marked_targets,
    plain_marks,
    reserved_str,
    text,
)

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


Place = tuple["str | int", ...]


def _built_beside() -> Any:
    """`morvel._scan` from a CMake build folder on the path, whose `scan/` holds it, as the
    sanitizer build (scripts/sanitize.sh) and the plain build of CMakeLists.txt make it."""
    import importlib.machinery
    import importlib.util
    import os
    import sys

    for entry in sys.path:
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            path = os.path.join(entry or ".", "scan", "_scan" + suffix)
            spec = (
                importlib.util.spec_from_file_location("morvel._scan", path) if os.path.isfile(path) else None
            )
            if spec is not None and spec.loader is not None:
                module = importlib.util.module_from_spec(spec)
                sys.modules["morvel._scan"] = module
                spec.loader.exec_module(module)
                return module
    raise ImportError(
        "morvel._scan is not built: install the project, or put a CMake build folder on the path"
    )


if _scan is None:
    _scan = _built_beside()  # type: ignore[unreachable]


class Edge:
    """A marked entry: `target` receives the component `source` under `keyword`."""

    __slots__ = ("source", "target", "keyword")

    def __init__(self, source: str, target: str, keyword: str) -> None:
        self.source = source
        self.target = target
        self.keyword = keyword

    def __repr__(self) -> str:
        return f"Edge({self.source!r} -> {self.target!r} as {self.keyword!r})"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Edge) and (self.source, self.target, self.keyword) == (
            other.source,
            other.target,
            other.keyword,
        )

    def __hash__(self) -> int:
        return hash((self.source, self.target, self.keyword))


class Component:
    """A component as composing reads it: `config` is the table composition uses (None when
    it is no table), `class_key` its "__reference__" as text (None when it has none or it is
    no text), `marked` the components its marked entries receive, with their keywords, in the
    order composition walks them.

    `plain` tells a component of the usual kind, which holds none of `PLAIN_TRIGGERS`: a dict
    of ASCII `str` keys none of them reserved but "__reference__" (an ASCII `str` class key)
    and "__compose__" (a list of ASCII `str` names, none reserved, none "logger"), no
    "__mirror__", no "logger", no value that is a str of other characters or a str subclass
    (False for every component of a model made with `plain=False`). For such a one,
    `keywords` are the keyword
    names composing passes to its class but the logger (its keys but those two, in order, then
    the marked names that are none of them, in order); None for any other."""

    __slots__ = ("name", "config", "class_key", "marked", "plain", "keywords")

    def __init__(
        self,
        name: str,
        config: dict[Any, Any] | None,
        class_key: str | None,
        marked: list[tuple[str, str]],
        plain: bool = False,
        keywords: tuple[str, ...] | None = None,
    ) -> None:
        self.name = name
        self.config = config
        self.class_key = class_key
        self.marked = marked
        self.plain = plain
        self.keywords = keywords

    @property
    def place(self) -> Place:
        return ("components", self.name)


class Step:
    """An action of the plan: its place (from 1), its component's name (None when it cannot be
    read as text) and whether execute runs it."""

    __slots__ = ("place", "name", "enabled")

    def __init__(self, place: int, name: str | None, enabled: bool) -> None:
        self.place = place
        self.name = name
        self.enabled = enabled


class Call:
    """One compose call of a run: `root`, the enabled action's component it composes, and
    `composed`, every component the call composes (on demand first), in the order they are
    completed, the root last."""

    __slots__ = ("root", "composed")

    def __init__(self, root: str, composed: list[str]) -> None:
        self.root = root
        self.composed = composed


# What in a component can make a rule find something that the walk of a plain component does
# not look for, as the plain test below (and the native one, `_scan.TRIGGERS`) tells it absent:
PLAIN_TRIGGERS = (
    "no table",  # the configuration is no `dict`
    "no class key",  # no "__reference__"
    "odd class key",  # a "__reference__" that is no ASCII `str`
    "odd compose",  # a "__compose__" that is no `list` of ASCII `str` names
    "reserved key",  # a reserved key but "__reference__" and "__compose__", or one listed
    "logger",  # an entry named "logger", or "logger" listed
    "mirror",  # "__mirror__"
    "odd key",  # a key that is no ASCII `str`
    "odd value",  # a value that is a `str` of other characters, or of a subclass of `str`
)

# What in an action can make a rule about it find something, as the usual actions' test of the
# check (and the native one, `_scan.ACTION_TRIGGERS`) tells it absent from all of them:
USUAL_ACTION_TRIGGERS = (
    "no table",  # the action is no `dict`
    "other key",  # a key but "__name__" and "__enable__"
    "no name",  # no "__name__"
    "odd name",  # a "__name__" that is no ASCII `str`
    "unknown name",  # a "__name__" that names no component
    "no flag",  # no "__enable__"
    "odd flag",  # an "__enable__" that is no `bool`
)


def _plain(component: dict[Any, Any]) -> bool:
    """`Component.plain` of a dict, read in Python: none of `PLAIN_TRIGGERS` in it."""
    reference = component.get(REFERENCE)
    if (
        reference.__class__ is not str  # no class key, odd class key
        or not reference.isascii()  # odd class key
        or MIRROR in component  # mirror
        or LOGGER in component  # logger
    ):
        return False
    for key, value in component.items():
        if key.__class__ is not str or not key.isascii():  # odd key
            return False
        if reserved_str(key) and key != REFERENCE and key != COMPOSE:  # reserved key
            return False
        if isinstance(value, str) and (value.__class__ is not str or not value.isascii()):  # odd value
            return False
    if COMPOSE not in component:
        return True
    marked = component[COMPOSE]
    if marked.__class__ is not list:  # odd compose
        return False
    for element in marked:
        if element.__class__ is not str or not element.isascii():  # odd compose
            return False
        if element == LOGGER or reserved_str(element):  # logger, reserved key
            return False
    return True


def _keywords(component: dict[Any, Any]) -> tuple[str, ...]:
    """`Component.keywords` of a plain component."""
    keywords = dict.fromkeys(key for key in component if key != REFERENCE and key != COMPOSE)
    keywords.update(dict.fromkeys(component.get(COMPOSE, ())))
    return tuple(keywords)


def read_component(name: str, raw: object) -> Component:
    """A component read as composing reads it, in Python; see `Component`."""
    found = _read_component(name, raw)
    if found.config is not None and raw.__class__ is dict and _plain(found.config):
        found.plain = True
        found.keywords = _keywords(found.config)
    return found


def _read_component(name: str, raw: object) -> Component:
    if raw.__class__ is dict:
        config: dict[Any, Any] | None = raw
    else:
        try:
            config = as_dict(raw)
        except Exception:
            return Component(name, None, None, [])
    assert config is not None
    reference = config.get(REFERENCE)
    if reference.__class__ is str and reference.isascii():
        class_key: str | None = reference
    else:
        try:
            class_key = text(reference).decode("utf-8")
        except Exception:
            class_key = None
    marks = plain_marks(config) if MIRROR not in config else None
    if marks is None:
        return Component(name, config, class_key, list(marked_targets(config)))
    if not marks:
        return Component(name, config, class_key, [])
    for element in marks:
        # The usual list: names of no entry of the component, none of them reserved.
        if element.__class__ is not str or element in config or reserved_str(element):
            return Component(name, config, class_key, list(marked_targets(config)))
    return Component(name, config, class_key, [(e, e) for e in dict.fromkeys(marks)])


def read_steps(plan: Mapping[Any, Any]) -> list[Step]:
    """The plan's actions as execute reads them: those that are no table, or name nothing
    that is text, have no name; an action is enabled when its "__enable__" is true."""
    try:
        actions = as_list(plan[ACTION])
    except Exception:
        return []
    steps: list[Step] = []
    for place, action in enumerate(actions, 1):
        if action.__class__ is dict:  # the usual action, told quickly
            found, flag = action.get(NAME), action.get(ENABLE)
            if found.__class__ is str and found.isascii() and flag.__class__ is bool:
                steps.append(Step(place, found, flag))
                continue
        name: str | None = None
        try:
            readable = as_dict(action)
        except Exception:
            steps.append(Step(place, None, False))
            continue
        try:
            name = text(readable[NAME]).decode("utf-8")
        except Exception:
            name = None
        steps.append(Step(place, name, enabled(readable)))
    return steps


class Model:
    """The application's one reading; see the module's description.

    With `plain=False` no component is told plain (`Component.plain`): for a check whose rules
    can find something that the plain test does not look for (`PLAIN_TRIGGERS`)."""

    def __init__(self, components: dict[Any, Any], plan: dict[Any, Any], plain: bool = True) -> None:
        self.configuration = components
        self.plan = plan
        self.plain = plain
        self._components: dict[str, Component] = {}
        self._steps: list[Step] | None = None
        self._keys: dict[str, str | None] | None = None
        self._reading = _scan.read(components)
        self._all = False
        self._roots: tuple[list[str], int] | None = None

    def _native(self, name: str, found: tuple[Any, ...]) -> Component:
        if len(found) != 5:
            return self._python(name)
        _, class_key, marked, plain, keywords = found
        if not self.plain:
            plain, keywords = False, None
        return Component(name, self.configuration.get(name), class_key, marked, plain, keywords)

    def _python(self, name: str) -> Component:
        found = read_component(name, self.configuration.get(name))
        if not self.plain:
            found.plain, found.keywords = False, None
        return found

    @property
    def native(self) -> _scan.Reading | None:
        """The native reading (`morvel._scan.Reading`), None when the components are read in
        Python."""
        return self._reading

    def component(self, name: str) -> Component | None:
        """The component of this name, None when the configuration has none."""
        found = self._components.get(name)
        if found is None:
            if self._reading is not None:
                if self._all:
                    return None
                native = self._reading.component(name)
                if native is None:
                    if name.__class__ is not str:
                        # Another kind of name may equal a component's.
                        self._read_all()
                        return self._components.get(name)
                    if name not in self.configuration:
                        return None
                    native = (name,)  # a name that is no text: read in Python
                found = self._components[name] = self._native(name, native)
                return found
            if name not in self.configuration:
                return None
            found = self._components[name] = self._python(name)
        return found

    def _read_all(self) -> None:
        """Every component of the native reading, in file order, by one call (those it hands
        back read in Python)."""
        assert self._reading is not None
        known = self._components
        found: dict[str, Component] = {}
        for native in self._reading.components():
            name = native[0]
            done = known.get(name)
            if done is None:
                done = self._native(name, native)
            found[name] = done
        self._components = found
        self._all = True

    def components(self) -> Iterator[Component]:
        """Every component whose name is a `str`, in file order."""
        if self._reading is not None:
            if not self._all:
                self._read_all()
            yield from self._components.values()
            return
        for name in self.configuration:
            if name.__class__ is str or isinstance(name, str):
                found = self.component(name)
                if found is not None:
                    yield found

    def class_key(self, name: str | None) -> str | None:
        """The class key of a component (None when it has none that is text, or there is no
        such component)."""
        if name is None:
            return None
        if self._reading is not None:
            return self.class_keys().get(name)
        found = self._components.get(name)
        if found is not None:
            return found.class_key
        raw = self.configuration.get(name) if name.__class__ is str else None
        if raw.__class__ is dict:
            reference = raw.get(REFERENCE)
            if reference.__class__ is str and reference.isascii():
                return reference
        if name not in self.configuration:
            return None
        found = self.component(name)
        return found.class_key if found is not None else None

    def class_keys(self) -> dict[str, str | None]:
        """The class key of every component, by name (read once, quick for the usual ones)."""
        found = self._keys
        if found is None and self._reading is not None:
            found = self._reading.class_keys()
            returned = self._reading.returned()
            if returned:
                # In file order, those handed back read in Python.
                for name in returned:
                    found[name] = self._python_key(name)
                found = {name: found[name] for name in self.configuration}
            self._keys = found
        if found is None:
            found = self._keys = {}
            class_key = self.class_key
            for name, raw in self.configuration.items():
                reference = raw.get(REFERENCE) if raw.__class__ is dict else None
                if reference.__class__ is str and reference.isascii():
                    found[name] = reference
                elif isinstance(name, str):
                    found[name] = class_key(name)
        return found

    def _python_key(self, name: str) -> str | None:
        found = self._components.get(name)
        if found is None:
            found = self._components[name] = self._python(name)
        return found.class_key

    @property
    def steps(self) -> list[Step]:
        if self._steps is None:
            self._steps = read_steps(self.plan)
        return self._steps

    def edges(self) -> Iterator[Edge]:
        """Every marked edge of the components, in file order and walk order."""
        for component in self.components():
            for target, keyword in component.marked:
                yield Edge(target, component.name, keyword)

    def roots(self) -> list[str]:
        """The components of the enabled actions, in plan order, each once, those of no
        component of the configuration left out (execute refuses them itself)."""
        native = self.enabled()
        if native is not None:
            return native[0]
        configuration = self.configuration
        plan = self.plan
        actions = plan.get(ACTION) if plan.__class__ is dict and self._steps is None else None
        if actions.__class__ is list:
            # The usual actions, told without their steps.
            names: dict[str, None] = {}
            for action in actions:
                if action.__class__ is not dict:
                    break
                flag = action.get(ENABLE)
                if flag is False:
                    continue
                name = action.get(NAME)
                if flag is not True or name.__class__ is not str:
                    break
                if name in configuration:
                    names[name] = None
            else:
                return list(names)
        return list(
            dict.fromkeys(
                step.name
                for step in self.steps
                if step.enabled and step.name is not None and step.name in configuration
            )
        )

    def tell_roots(self, actions: object, names: list[str], count: int) -> None:
        """Keeps what the native reading told of these usual actions (`Reading.usual_plan`: the
        components they run, in order, each once, and the number of enabled actions) as
        `enabled()`, where they are the plan's own and the plan is read natively (a table of
        ASCII `str` keys), as `roots` would read them."""
        plan = self.plan
        if (
            self._roots is None
            and self._reading is not None
            and plan.__class__ is dict
            and plan.get(ACTION) is actions
            and all(key.__class__ is str and key.isascii() for key in plan)
        ):
            self._roots = (names, count)

    def class_key_set(self) -> set[str | None]:
        """The distinct class keys of the components, None among them when one has none that
        is text: the values of `class_keys()`, without a dictionary of every component."""
        if self._keys is not None or self._reading is None:
            return set(self.class_keys().values())
        found = self._reading.class_key_set()
        for name in self._reading.returned():
            found.add(self._python_key(name))
        return found

    def enabled(self) -> tuple[list[str], int] | None:
        """`roots()` of the usual plan read natively, with the number of enabled actions (None
        for any other plan)."""
        found = self._roots
        if found is None and self._reading is not None:
            found = self._roots = self._reading.roots(self.plan)
        return found

    def calls(self) -> list[Call]:
        """The compose calls a run makes: one for each enabled action's component that no
        earlier call has composed, with what composing on demand composes in it. A call that
        meets a cycle or a missing component ends the list: composing fails there."""
        return [Call(done[-1], done) for done in self.call_lists()]

    def call_lists(self) -> list[list[str]]:
        """`calls()` as lists: what each call composes, its root last."""
        called, order = self.planned()
        lists: list[list[str]] = []
        start = 0
        for root in called:
            end = order.index(root, start) + 1
            lists.append(order[start:end])
            start = end
        return lists

    def planned(self) -> tuple[list[str], list[str]]:
        """`calls()` as two lists: their roots, and every component they compose, in order."""
        reading = self._reading
        native = reading.calls(self.roots()) if reading is not None else None
        if native is not None:
            return native
        calls = self._python_calls()
        return [done[-1] for done in calls], [name for done in calls for name in done]

    def _python_calls(self) -> list[list[str]]:
        calls: list[list[str]] = []
        composed: set[str] = set()
        for root in self.roots():
            if root in composed:
                continue
            done = self.composed_by(root, composed)
            if done is None:
                calls.append([root])
                break
            calls.append(done)
        return calls

    def composed_by(self, root: str, composed: set[str]) -> list[str] | None:
        """What `compose(root)` composes, in the order it completes them, with `composed` in
        the object registry already (and added to it); None when it fails on a cycle or a
        marked entry that names no component."""
        top = self.component(root)
        if top is None:
            return None
        if not top.marked or all(target in composed for target, _ in top.marked):
            composed.add(root)
            return [root]
        done: list[str] = []
        on_path = {root}
        stack: list[tuple[str, Iterator[tuple[str, str]]]] = [(root, iter(top.marked))]
        while stack:
            name, targets = stack[-1]
            for target, _ in targets:
                if target in composed:
                    continue
                if target in on_path:
                    return None
                child = self.component(target)
                if child is None:
                    return None
                on_path.add(target)
                stack.append((target, iter(child.marked)))
                break
            else:
                stack.pop()
                on_path.discard(name)
                composed.add(name)
                done.append(name)
        return done

    def order(self) -> list[str]:
        """Every component a run composes, in the order composing completes them."""
        return self.planned()[1]
