"""Running an application: compose what its plan needs, then execute the plan.

`run` composes the components of the plan's enabled actions, in plan order, into a new
`_morvel.Core`: each one after the components that its marked entries need, so that every
component is composed by a call of its own (and a failure names its component) while the
objects and their sharing are those that composing on demand gives. A disabled action's
component is composed only when another one needs it. The plan is then executed by the Core,
one action at a time, so that each can be timed and what it stored on its object reported.

Before that, by default, the application is checked (`morvel.check`, classes imported): a run
that would fail on an error of its plan or of a component it composes does not start.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any, Literal

import _morvel

from . import registry
from .app import Application
from .checker import Problem, check
from .rules import (
    ACTION,
    ENABLE,
    NAME,
    REFERENCE,
    RULE,
    RULES,
    as_dict,
    as_list,
    marked_names,
    plain_marks,
    text,
)

Stage = Literal["resolving", "composing", "plan", "running"]


def describe(value: object) -> str:
    """A short account of a stored value."""
    if isinstance(value, str):
        return f"str of {len(value):,} characters"
    if isinstance(value, (list, tuple, dict, set, frozenset)):
        return f"{type(value).__name__} of {len(value):,} items"
    if value is None or isinstance(value, (bool, int, float)):
        text_ = repr(value)
        return text_ if len(text_) <= 40 else text_[:37] + "..."
    kind = type(value).__name__
    return ("an " if kind[:1].lower() in "aeiou" else "a ") + kind


@dataclass(slots=True)
class Composed:
    name: str
    class_key: str | None


@dataclass(slots=True)
class ActionResult:
    """One action of the plan: its place (from 1), component, whether it ran, how long the
    Core took over it, and the attributes its call stored on its object (name -> account)."""

    place: int
    name: str | None
    class_key: str | None
    enabled: bool
    seconds: float
    stored: dict[str, str] = field(default_factory=dict)


@dataclass
class RunResult:
    composed: list[Composed] = field(default_factory=list)
    actions: list[ActionResult] = field(default_factory=list)
    warnings: list[Problem] = field(default_factory=list)
    check_seconds: float = 0.0
    compose_seconds: float = 0.0
    execute_seconds: float = 0.0
    objects: dict[str, object] = field(default_factory=dict)
    core: _morvel.Core | None = None

    def as_json(self) -> dict[str, object]:
        return {
            "composed": [{"name": c.name, "class_key": c.class_key} for c in self.composed],
            "actions": [
                {
                    "place": a.place,
                    "name": a.name,
                    "class_key": a.class_key,
                    "enabled": a.enabled,
                    "seconds": a.seconds,
                    "stored": a.stored,
                }
                for a in self.actions
            ],
            "warnings": [w.as_json() for w in self.warnings],
            "check_seconds": self.check_seconds,
            "compose_seconds": self.compose_seconds,
            "execute_seconds": self.execute_seconds,
        }


class Refused(Exception):
    """The check found errors that the run would meet; nothing was built."""

    def __init__(self, problems: list[Problem], warnings: list[Problem]) -> None:
        super().__init__(f"{len(problems)} error{'s' * (len(problems) != 1)} found before running")
        self.problems = problems
        self.warnings = warnings


class RunFailed(Exception):
    """A component (or the plan) failed; `error` is the exception it raised, `result` what ran
    before it."""

    def __init__(
        self,
        stage: Stage,
        error: BaseException,
        result: RunResult,
        *,
        name: str | None = None,
        class_key: str | None = None,
        place: int | None = None,
    ) -> None:
        self.stage = stage
        self.error = error
        self.result = result
        self.name = name
        self.class_key = class_key
        self.place = place
        super().__init__(self.describe())

    def describe(self) -> str:
        what = {
            "resolving": "finding the class of component",
            "composing": "composing component",
            "plan": "reading the plan",
            "running": "running action",
        }[self.stage]
        subject = ""
        if self.place is not None:
            subject += f" {self.place}"
        if self.name is not None:
            subject += f' "{self.name}"'
        if self.class_key is not None:
            subject += f" ({self.class_key})"
        message = str(self.error)
        return f"{what}{subject} failed: {type(self.error).__name__}" + (f": {message}" if message else "")


class Reporter:
    """What a run tells as it goes; the methods do nothing here, subclasses show it."""

    def checked(self, seconds: float, warnings: list[Problem]) -> None:
        pass

    def composing(self, count: int) -> None:
        pass

    def composed(self, items: list[Composed]) -> None:
        pass

    def action_started(
        self, place: int, total: int, name: str | None, class_key: str | None, enabled: bool
    ) -> None:
        pass

    def action_finished(self, result: ActionResult, total: int) -> None:
        pass


_UNKNOWN: Any = object()


def _asked(method: Callable[..., None], default: Callable[..., None]) -> Callable[..., None] | None:
    """A reporter's method, or None where it is the base class's, which does nothing."""
    return None if getattr(method, "__func__", None) is default else method


def _class_key(components: Mapping[Any, Any], name: str | None) -> str | None:
    try:
        component = components[name]
        reference = component[REFERENCE] if component.__class__ is dict else as_dict(component)[REFERENCE]
        return reference if reference.__class__ is str else text(reference).decode("utf-8", "replace")
    except Exception:
        return None


def _marked(components: Mapping[Any, Any], name: str) -> list[str]:
    try:
        component = components[name]
        if component.__class__ is not dict:
            component = as_dict(component)
    except Exception:
        return []
    return [target for target in marked_names(component) if target in components]


def _received_before(components: Mapping[Any, Any], name: str, seen: set[str]) -> bool:
    """Whether every component that `name`'s marked entries need is in `seen`, told without
    `marked_names` for a plain configuration: a dict whose marked entries are the ones its
    "__compose__" list of `str` names (no value is the marker text). False where unsure."""
    marked = plain_marks(components.get(name)) if components.__class__ is dict else None
    if marked is None:
        return False
    for element in marked:
        if element.__class__ is not str or (element not in seen and element in components):
            return False
    return True


def composition_order(components: Mapping[Any, Any], roots: list[str], composed: set[str]) -> list[str]:
    """The components to compose for `roots`, each after those its marked entries need, in the
    order composing on demand meets them; `composed` are there already. A cycle among them
    leaves its root alone in the list, for the Core to compose on demand and refuse."""
    order: list[str] = []
    seen = set(composed)
    for root in roots:
        if root in seen:
            continue
        if _received_before(components, root, seen):  # the usual case, told quickly
            seen.add(root)
            order.append(root)
            continue
        first = _marked(components, root)
        if all(target in seen for target in first):  # what it needs came before
            seen.add(root)
            order.append(root)
            continue
        found: list[str] = []
        on_path = {root}
        # (component, its marked components, how many of them are done), without recursion.
        stack: list[tuple[str, list[str], list[int]]] = [(root, first, [0])]
        cycle = False
        while stack and not cycle:
            name, targets, done = stack[-1]
            while done[0] < len(targets):
                target = targets[done[0]]
                done[0] += 1
                if target in on_path:
                    cycle = True
                    break
                if target not in seen:
                    on_path.add(target)
                    stack.append((target, _marked(components, target), [0]))
                    break
            else:
                stack.pop()
                on_path.discard(name)
                seen.add(name)
                found.append(name)
        if cycle:
            seen.difference_update(found)
            found = [root]
            seen.add(root)
        order += found
    return order


def _enabled_names(plan: Mapping[Any, Any]) -> list[str]:
    """The components of the enabled actions, each once, in plan order."""
    names: dict[str, None] = {}
    try:
        actions = as_list(plan[ACTION])
    except Exception:
        return []
    for action in actions:
        if action.__class__ is dict:  # the usual action, told quickly
            flag, found = action.get(ENABLE), action.get(NAME)
            if flag is True and found.__class__ is str and found.isascii():
                names[found] = None
                continue
            if flag is False or flag is None:  # disabled, or no "__enable__": not composed
                continue
        try:
            action = as_dict(action)
            if not action[ENABLE]:
                continue
            names[text(action[NAME]).decode("utf-8")] = None
        except Exception:
            continue
    return list(names)


def _class_keys(components: Mapping[Any, Any], order: Iterable[str]) -> dict[str, str | None]:
    """The class key of each component of `order` (None where it has none), in that order."""
    class_keys: dict[str, str | None] = {}
    plain = components.__class__ is dict
    for name in order:
        component = components.get(name) if plain else None
        reference = component.get(REFERENCE) if component.__class__ is dict else None
        class_keys[name] = reference if reference.__class__ is str else _class_key(components, name)
    return class_keys


def _plain_order(components: Mapping[Any, Any], plan: Mapping[Any, Any]) -> dict[str, str | None] | None:
    """`composition_order` of the plan's enabled actions with their class keys, in one pass,
    for the usual application: actions that are dicts naming their components by ASCII `str`
    with a `bool` "__enable__", each component a dict with a `str` class key whose marked
    entries are those its "__compose__" list names (no value is the marker text), all of them
    components of earlier enabled actions. None for any other, which the general way orders."""
    actions = plan.get(ACTION) if plan.__class__ is dict else None
    if components.__class__ is not dict or actions.__class__ is not list:
        return None
    class_keys: dict[str, str | None] = {}
    for action in actions:
        if action.__class__ is not dict:
            return None
        flag = action.get(ENABLE)
        if flag is not True:
            if flag is False:
                continue
            return None
        name = action.get(NAME)
        if name.__class__ is not str or not name.isascii():
            return None
        if name in class_keys:
            continue
        component: Any = components.get(name)
        marked = plain_marks(component)
        if marked is None:
            return None
        for element in marked:
            if element.__class__ is not str or element not in class_keys:
                return None
        reference = component.get(REFERENCE)
        if reference.__class__ is not str:
            return None
        class_keys[name] = reference
    return class_keys


def run(app: Application, *, check_first: bool = True, reporter: Reporter | None = None) -> RunResult:
    """Run an application; see the module's description.

    Raises `Refused` when the check finds errors on the run's way (nothing is built), and
    `RunFailed` when a component or the plan fails (what ran before stays done).
    """
    reporter = reporter or Reporter()
    result = RunResult()
    components, plan = app.components, app.plan
    report = None
    with app.importable():
        if check_first:
            started = time.perf_counter()
            report = check(app, imports=True)
            result.check_seconds = time.perf_counter() - started
            result.warnings = report.warnings
            blocking = report.blocking()
            if blocking:
                raise Refused(blocking, report.warnings)
            reporter.checked(result.check_seconds, result.warnings)
        core = _morvel.Core()
        result.core = core
        with registry.use(core):
            # A clean check has followed composition already, in the order that is needed here.
            if report is not None:
                class_keys = _class_keys(components, report.order)
            else:
                quick = _plain_order(components, plan)
                class_keys = (
                    quick
                    if quick is not None
                    else _class_keys(
                        components,
                        composition_order(
                            components, [n for n in _enabled_names(plan) if n in components], set()
                        ),
                    )
                )
            order = list(class_keys)
            resolved: set[str] = set()
            for name, class_key in class_keys.items():
                if class_key is None or class_key in resolved:
                    continue
                try:
                    registry.resolve(core, class_key)
                except Exception as error:
                    raise RunFailed("resolving", error, result, name=name, class_key=class_key) from error
                resolved.add(class_key)
            reporter.composing(len(order))
            started = time.perf_counter()
            objects, compose = result.objects, core.compose
            for name in order:
                try:
                    objects[name] = compose(name, components)
                except Exception as error:
                    result.compose_seconds = time.perf_counter() - started
                    result.composed = [Composed(n, class_keys[n]) for n in objects]
                    raise RunFailed(
                        "composing", error, result, name=name, class_key=class_keys[name]
                    ) from error
            result.composed = list(map(Composed, class_keys, class_keys.values()))
            reporter.composed(result.composed)
            result.compose_seconds = time.perf_counter() - started
            _execute(core, components, plan, result, reporter, class_keys)
    return result


def _execute(
    core: _morvel.Core,
    components: Mapping[Any, Any],
    plan: dict[Any, Any],
    result: RunResult,
    reporter: Reporter,
    class_keys: Mapping[str, str | None],
) -> None:
    started = time.perf_counter()
    try:
        # Read as the Core reads the plan; a plan it cannot read, or a rule it refuses, gives the
        # Core's own error before any action runs.
        rule = plan[RULE]
        rule_text = rule if isinstance(rule, str) else str(rule)
        actions = list(as_list(plan[ACTION]))
        if rule_text not in RULES or not actions:
            core.execute({RULE: rule, ACTION: []})
    except Exception as error:
        raise RunFailed("plan", error, result) from error
    total = len(actions)
    objects, done, execute, clock = result.objects, result.actions, core.execute, time.perf_counter
    # Reporters that show nothing are not asked.
    starting = (
        reporter.action_started if type(reporter).action_started is not Reporter.action_started else None
    )
    finishing = _asked(reporter.action_finished, Reporter.action_finished)
    # One plan of one action, refilled for each action: the Core reads the plan afresh each call.
    single: list[Any] = [None]
    step = {RULE: rule, ACTION: single}
    for place, action in enumerate(actions, 1):
        name: str | None = None
        enabled = False
        try:
            readable = action if action.__class__ is dict else as_dict(action)
            found = readable[NAME]
            name = found if found.__class__ is str else text(found).decode("utf-8")
            flag = readable[ENABLE]
            enabled = flag if flag.__class__ is bool else bool(flag)
        except Exception:
            pass  # the Core tells what is wrong with the action when it runs it
        class_key = class_keys.get(name, _UNKNOWN) if name is not None else _UNKNOWN
        if class_key is _UNKNOWN:
            class_key = _class_key(components, name)
        if starting is not None:
            starting(place, total, name, class_key, enabled)
        state = getattr(objects.get(name), "__dict__", None) if enabled and name is not None else None
        before = state.copy() if isinstance(state, dict) else None
        single[0] = action
        began = clock()
        try:
            execute(step)
        except Exception as error:
            result.execute_seconds = clock() - started
            raise RunFailed("running", error, result, name=name, class_key=class_key, place=place) from error
        seconds = clock() - began
        stored: dict[str, str] = {}
        if before is not None and state is not None:
            for key, value in state.items():
                if key not in before or before[key] is not value:
                    shown = str(key)
                    stored[shown] = describe(value)
        item = ActionResult(place, name, class_key, enabled, seconds, stored)
        done.append(item)
        if finishing is not None:
            finishing(item, total)
    result.execute_seconds = clock() - started
