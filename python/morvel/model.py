"""One reading of an application, which the check, the run and the graph all read.

`Model` reads the components and the plan as the Core reads them, each part once and only
when it is first asked for: a component's class key and its marked edges (the component each
marked entry receives, under which keyword), the plan's steps, and the compose calls a run
makes, in the order it makes them. Where the Core would refuse a part, the model holds what
can be read and leaves the rest out: `morvel.check` says what is wrong.

A place in the application is a path of keys and list positions, `("components", "report",
"top")`; where that lies in the file is found apart from the model, only for the places that a
problem reports.
"""

from __future__ import annotations

from collections.abc import Iterator, Mapping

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
    marked_targets,
    plain_marks,
    text,
)

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


Place = tuple["str | int", ...]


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

    `plain` says whether it is of the usual kind, which holds no problem of its own but those
    of its class key and its marked entries (see `plain`), and `keywords` are then the
    keywords composing passes its class, but "logger": its keys but "__reference__" and
    "__compose__", in order, then the names "__compose__" adds; None when it is not plain."""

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


def _reserved_str(key: str) -> bool:
    if not (key[:2] == "__" or key[-2:] == "__"):
        return False
    return len(key) >= 4 or len(key.encode("utf-8", "surrogatepass")) >= 4


def plain(component: dict[Any, Any]) -> bool:
    """Whether a component table is of the usual kind: ASCII `str` keys of which none is
    reserved but "__reference__" (an ASCII class key) and "__compose__" (a list of ASCII
    names, none reserved, none "logger"), no "__mirror__", no "logger", and no value that is
    a str of other characters or a str subclass."""
    reference = component.get(REFERENCE)
    if (
        reference.__class__ is not str
        or not reference.isascii()
        or MIRROR in component
        or LOGGER in component
    ):
        return False
    for key, value in component.items():
        if key.__class__ is not str or not key.isascii():
            return False
        if len(key) >= 4 and (key[:2] == "__" or key[-2:] == "__") and key != REFERENCE and key != COMPOSE:
            return False
        if isinstance(value, str) and (value.__class__ is not str or not value.isascii()):
            return False
    marked = component.get(COMPOSE)
    if marked is None:
        return COMPOSE not in component
    if marked.__class__ is not list:
        return False
    for element in marked:
        if element.__class__ is not str or not element.isascii() or element == LOGGER:
            return False
        if len(element) >= 4 and (element[:2] == "__" or element[-2:] == "__"):
            return False
    return True


def plain_keys(component: dict[Any, Any]) -> tuple[str, ...] | None:
    """The keys that `plain` allows, but "__reference__" and "__compose__", when all of a
    component's keys are such and it has "__reference__"; None otherwise."""
    if REFERENCE not in component or MIRROR in component or LOGGER in component:
        return None
    for key in component:
        if key.__class__ is not str or not key.isascii():
            return None
        if len(key) >= 4 and (key[:2] == "__" or key[-2:] == "__") and key != REFERENCE and key != COMPOSE:
            return None
    return tuple(key for key in component if key != REFERENCE and key != COMPOSE)


def _keywords(config: dict[str, Any]) -> tuple[str, ...]:
    """The keywords of a plain component (see `Component`)."""
    keys = tuple(key for key in config if key != REFERENCE and key != COMPOSE)
    added = config.get(COMPOSE)
    if not added:
        return keys
    return tuple(dict.fromkeys((*keys, *added)))


def read_component(name: str, raw: object) -> Component:
    """A component read as composing reads it; see `Component`."""
    if raw.__class__ is dict:
        config: dict[Any, Any] | None = raw
        is_plain = plain(raw)
    else:
        is_plain = False
        try:
            config = as_dict(raw)
        except Exception:
            return Component(name, None, None, [])
    assert config is not None
    keywords = _keywords(config) if is_plain else None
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
        return Component(name, config, class_key, list(marked_targets(config)), is_plain, keywords)
    if not marks:
        return Component(name, config, class_key, [], is_plain, keywords)
    for element in marks:
        # The usual list: names of no entry of the component, none of them reserved.
        if element.__class__ is not str or element in config or _reserved_str(element):
            return Component(name, config, class_key, list(marked_targets(config)), is_plain, keywords)
    return Component(name, config, class_key, [(e, e) for e in dict.fromkeys(marks)], is_plain, keywords)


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
        enabled = False
        try:
            readable = as_dict(action)
        except Exception:
            steps.append(Step(place, None, False))
            continue
        try:
            name = text(readable[NAME]).decode("utf-8")
        except Exception:
            name = None
        try:
            enabled = bool(readable[ENABLE])
        except Exception:
            enabled = False
        steps.append(Step(place, name, enabled))
    return steps


class Model:
    """The application's one reading; see the module's description."""

    def __init__(self, components: dict[Any, Any], plan: dict[Any, Any]) -> None:
        self.configuration = components
        self.plan = plan
        self._components: dict[str, Component] = {}
        self._steps: list[Step] | None = None
        self._keys: dict[str, str | None] | None = None

    def component(self, name: str) -> Component | None:
        """The component of this name, None when the configuration has none."""
        found = self._components.get(name)
        if found is None:
            configuration = self.configuration
            if name not in configuration:
                return None
            found = self._components[name] = read_component(name, configuration[name])
        return found

    def components(self) -> Iterator[Component]:
        """Every component whose name is a `str`, in file order."""
        for name in self.configuration:
            if name.__class__ is str or isinstance(name, str):
                found = self.component(name)
                if found is not None:
                    yield found

    def class_key(self, name: str | None) -> str | None:
        """The class key of a component (None when it has none that is text, or there is no
        such component)."""
        found = self._components.get(name) if name is not None else None
        if found is not None:
            return found.class_key
        raw = self.configuration.get(name) if name.__class__ is str else None
        if raw.__class__ is dict:
            reference = raw.get(REFERENCE)
            if reference.__class__ is str and reference.isascii():
                return reference
        if name is None or name not in self.configuration:
            return None
        found = self.component(name)
        return found.class_key if found is not None else None

    def class_keys(self) -> dict[str, str | None]:
        """The class key of every component, by name (read once, quick for the usual ones)."""
        found = self._keys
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

    def calls(self) -> list[Call]:
        """The compose calls a run makes: one for each enabled action's component that no
        earlier call has composed, with what composing on demand composes in it. A call that
        meets a cycle or a missing component ends the list: composing fails there."""
        calls: list[Call] = []
        composed: set[str] = set()
        for root in self.roots():
            if root in composed:
                continue
            done = self.composed_by(root, composed)
            if done is None:
                calls.append(Call(root, [root]))
                break
            calls.append(Call(root, done))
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
        return [name for call in self.calls() for name in call.composed]
