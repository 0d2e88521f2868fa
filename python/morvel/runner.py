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
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any, Literal

import _morvel

from . import registry
from .app import Application
from .checker import Problem, check
from .rules import ACTION, ENABLE, NAME, REFERENCE, RULE, RULES, as_dict, as_list, marked_names, text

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


def composition_order(components: Mapping[Any, Any], roots: list[str], composed: set[str]) -> list[str]:
    """The components to compose for `roots`, each after those its marked entries need, in the
    order composing on demand meets them; `composed` are there already. A cycle among them
    leaves its root alone in the list, for the Core to compose on demand and refuse."""
    order: list[str] = []
    seen = set(composed)
    for root in roots:
        if root in seen:
            continue
        first = _marked(components, root)
        if all(target in seen for target in first):  # the usual case: what it needs came before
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
        try:
            action = as_dict(action)
            if not action[ENABLE]:
                continue
            names[text(action[NAME]).decode("utf-8")] = None
        except Exception:
            continue
    return list(names)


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
            order = (
                list(report.order)
                if report is not None
                else composition_order(
                    components, [n for n in _enabled_names(plan) if n in components], set()
                )
            )
            class_keys = {name: _class_key(components, name) for name in order}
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
            result.composed = [Composed(name, class_keys[name]) for name in order]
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
    # Reporters that show nothing as an action starts are not asked.
    starting = (
        reporter.action_started if type(reporter).action_started is not Reporter.action_started else None
    )
    for place, action in enumerate(actions, 1):
        name: str | None = None
        enabled = False
        try:
            readable = action if action.__class__ is dict else as_dict(action)
            found = readable[NAME]
            name = found if found.__class__ is str else text(found).decode("utf-8")
            enabled = bool(readable[ENABLE])
        except Exception:
            pass  # the Core tells what is wrong with the action when it runs it
        class_key = (
            class_keys[name] if name is not None and name in class_keys else _class_key(components, name)
        )
        if starting is not None:
            starting(place, total, name, class_key, enabled)
        state = getattr(objects.get(name), "__dict__", None) if enabled and name is not None else None
        before = state.copy() if isinstance(state, dict) else None
        began = clock()
        try:
            execute({RULE: rule, ACTION: [action]})
        except Exception as error:
            result.execute_seconds = clock() - started
            raise RunFailed("running", error, result, name=name, class_key=class_key, place=place) from error
        seconds = clock() - began
        stored: dict[str, str] = {}
        if before is not None and state is not None:
            stored = {
                str(key): describe(value)
                for key, value in state.items()
                if key not in before or before[key] is not value
            }
        item = ActionResult(place, name, class_key, enabled, seconds, stored)
        done.append(item)
        reporter.action_finished(item, total)
    result.execute_seconds = clock() - started
