"""Running an application: compose what its plan needs, then execute the plan.

A run is compose and execute calls on a new `_morvel.Core`: for each enabled action of the
plan, in plan order, whose component no earlier call has composed, one `compose` of that
component (which composes what its marked entries need on demand, as the Core does), in the
order the model plans them; then the plan is executed by the Core. A run whose reporter follows
the actions (the command's live line, `--json`, its Ctrl-C message) executes them one at a time,
so that each is timed and what it stored on its object reported as it ends; any other executes
the plan by one call, and `RunResult.actions` is made when first read, from what each enabled
action's object held before (its `seconds` then are None: only a run that follows its actions
one by one times each). Nothing
is looked up or composed ahead of those calls, and a failure is the Core's own exception, named
by the action's component.

Before that, by default, the application is checked (`morvel.check`, classes imported): a run
that would fail on an error of its plan or of a component it composes does not start. The
checked run makes the same calls. An interpolation that could not be resolved refuses the run
unchecked too.
"""

from __future__ import annotations

import contextlib
import gc
import time
from collections.abc import Callable, Iterable, Iterator, Mapping

import _morvel

from . import registry
from .app import Application
from .checker import Problem, check, selected
from .model import Model, Step, _scan
from .rules import ACTION, ENABLE, NAME, RULE, RULES, as_list, rule_text
from .values import NotKept, as_json, cut, describe, shown_key

TYPE_CHECKING = False
if TYPE_CHECKING:
    from dataclasses import dataclass, field
    from types import CodeType
    from typing import Any, Literal, NoReturn, cast

    Stage = Literal["resolving", "composing", "plan", "running"]
else:
    from ._record import dataclass, field

    def cast(_: object, value: object) -> object:
        return value


@dataclass(slots=True)
class Composed:
    name: str
    class_key: str | None


@dataclass(slots=True)
class ActionResult:
    """One action of the plan: its place (from 1), component, whether it ran, how long the
    Core took over it (None where the plan was executed by one call, which times only the
    whole), and the attributes its call stored on its object (name -> account), with the
    values themselves (`values`, name -> value), which the run's JSON account keeps as JSON
    where it can (`kept_values`)."""

    place: int
    name: str | None
    class_key: str | None
    enabled: bool
    seconds: float | None
    stored: dict[str, str] = field(default_factory=dict)
    values: dict[str, object] = field(default_factory=dict, repr=False, compare=False)


ACCOUNT_VALUES_LIMIT = 1024 * 1024  # characters of JSON, about, of stored values in one account


def kept_values(actions: Iterable[ActionResult]) -> list[tuple[dict[str, object], dict[str, str]]]:
    """For each action, the values it stored as JSON (`values.as_json`) and, for those kept
    only as their description, why: not JSON, larger than a value may be, or past the room of
    the whole account (`ACCOUNT_VALUES_LIMIT`)."""
    import json

    room = ACCOUNT_VALUES_LIMIT
    found: list[tuple[dict[str, object], dict[str, str]]] = []
    for action in actions:
        kept: dict[str, object] = {}
        unkept: dict[str, str] = {}
        for key, value in action.values.items():
            try:
                converted = as_json(value)
            except NotKept as why:
                unkept[key] = str(why)
                continue
            size = len(json.dumps(converted))
            if size > room:
                unkept[key] = f"the account keeps {ACCOUNT_VALUES_LIMIT // 1024} KiB of stored values, spent"
                room = 0
                continue
            room -= size
            kept[key] = converted
        found.append((kept, unkept))
    return found


class RunResult:
    """What a run did. `composed` and `actions` are made when first read: a run that nobody
    asks about them pays only for what they are made from."""

    def __init__(
        self,
        composed: list[Composed] | None = None,
        actions: list[ActionResult] | None = None,
        warnings: list[Problem] | None = None,
        check_seconds: float = 0.0,
        compose_seconds: float = 0.0,
        execute_seconds: float = 0.0,
        objects: dict[str, object] | None = None,
        core: _morvel.Core | None = None,
        import_seconds: float = 0.0,
    ) -> None:
        self._composed = composed if composed is not None else []
        self._actions = actions if actions is not None else []
        self._pending_composed: Callable[[], list[Composed]] | None = None
        self._pending_actions: Callable[[], list[ActionResult]] | None = None
        self.warnings = warnings if warnings is not None else []
        self.check_seconds = check_seconds  # the check's own, without its imports
        self.import_seconds = import_seconds  # what the check spent importing the classes' modules
        self.compose_seconds = compose_seconds
        self.execute_seconds = execute_seconds
        self.objects = objects if objects is not None else {}
        self.core = core

    @property
    def composed(self) -> list[Composed]:
        pending = self._pending_composed
        if pending is not None:
            self._pending_composed = None
            self._composed = pending()
        return self._composed

    @composed.setter
    def composed(self, value: list[Composed]) -> None:
        self._pending_composed = None
        self._composed = value

    @property
    def actions(self) -> list[ActionResult]:
        pending = self._pending_actions
        if pending is not None:
            self._pending_actions = None
            self._actions = pending()
        return self._actions

    @actions.setter
    def actions(self, value: list[ActionResult]) -> None:
        self._pending_actions = None
        self._actions = value

    _FIELDS = (
        "composed",
        "actions",
        "warnings",
        "check_seconds",
        "import_seconds",
        "compose_seconds",
        "execute_seconds",
        "objects",
        "core",
    )

    def __repr__(self) -> str:
        shown = ", ".join(f"{name}={getattr(self, name)!r}" for name in self._FIELDS)
        return f"RunResult({shown})"

    def __eq__(self, other: object) -> bool:
        if other.__class__ is not self.__class__:
            return NotImplemented
        return all(getattr(self, name) == getattr(other, name) for name in self._FIELDS)

    __hash__ = None  # type: ignore[assignment]

    def as_json(self) -> dict[str, object]:
        actions = self.actions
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
                    "values": kept,
                    "not_kept": unkept,
                }
                for a, (kept, unkept) in zip(actions, kept_values(actions), strict=True)
            ],
            "warnings": [w.as_json() for w in self.warnings],
            "check_seconds": self.check_seconds,
            "import_seconds": self.import_seconds,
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
        hint: str | None = None,
    ) -> None:
        self.stage = stage
        self.hint = hint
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
        try:
            message = cut(str(self.error))
        except Exception:
            message = ""
        hint = f"; {self.hint}" if self.hint else ""
        return (
            f"{what}{subject} failed: {type(self.error).__name__}"
            + (f": {message}" if message else "")
            + hint
        )


class Reporter:
    """What a run tells as it goes; the methods do nothing here, subclasses show it."""

    def checked(self, seconds: float, warnings: list[Problem]) -> None:
        pass

    def importing(self, module: str) -> None:
        """The check is about to import `module` (to find a class)."""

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

    def executing(self, where: Callable[[BaseException], tuple[int, str] | None]) -> None:
        """Told before a plan executed by one call: `where(error)` tells the enabled action
        (its place and name) from whose call an exception raised in it came, None when that
        cannot be told. A reporter that overrides this and follows the actions only to tell
        where the run is gets this call instead of those of each action, where the run keeps
        no records (`records=False`) and each action can be told by its object."""


def _asked(method: Callable[..., None], default: Callable[..., None]) -> Callable[..., None] | None:
    """A reporter's method, or None where it is the base class's, which does nothing."""
    return None if getattr(method, "__func__", None) is default else method


def composition_order(components: Mapping[Any, Any], roots: list[str], composed: set[str]) -> list[str]:
    """The components that composing `roots` one after another composes, each after those
    its marked entries need, with `composed` in the object registry already."""
    model = Model(dict(components), {ACTION: [{NAME: r, ENABLE: True} for r in roots]})
    done = set(composed)
    order: list[str] = []
    for root in model.roots():
        if root in done:
            continue
        found = model.composed_by(root, done)
        if found is None:
            order.append(root)
            break
        order += found
    return order


def run(
    app: Application,
    *,
    check_first: bool = True,
    reporter: Reporter | None = None,
    records: bool = True,
    select: Iterable[str] | None = None,
    ignore: Iterable[str] | None = None,
) -> RunResult:
    """Run an application; see the module's description.

    With `records=False` (and a reporter that shows no action) the plan is executed by one
    call and `RunResult.actions` stays empty: the run costs little more than the calls.
    `select` and `ignore` choose the rules of the check by their codes, as `check`'s do.

    Raises `Refused` when the check finds errors on the run's way (nothing is built), and
    `RunFailed` when a component or the plan fails (what ran before stays done).
    """
    reporter = reporter or Reporter()
    result = RunResult()
    components, plan = app.components, app.plan
    composing = -1  # the number of components the run composes, as the check found it
    with app.importable():
        if check_first:
            started, imported = time.perf_counter(), registry.import_seconds()
            # The check makes no garbage that needs the collector, and its passes over a large
            # application's document would cost more than the check itself: it waits until after.
            collecting = gc.isenabled()
            gc.disable()
            try:
                with registry.announcing(_asked(reporter.importing, Reporter.importing)):
                    report = check(app, imports=True, select=select, ignore=ignore)
            finally:
                if collecting:
                    gc.enable()
            result.import_seconds = registry.import_seconds() - imported
            result.check_seconds = max(time.perf_counter() - started - result.import_seconds, 0.0)
            result.warnings = report.warnings
            blocking = report.blocking()
            if blocking:
                raise Refused(blocking, report.warnings)
            reporter.checked(result.check_seconds, result.warnings)
            model = report.model or Model(components, plan)
            composing = len(report.order)
            # What the check alone needed (what it found done, and in what order) goes before
            # composing starts, which makes the run's largest objects.
            del report
        else:
            if select is not None or ignore is not None:
                selected(select, ignore)  # the codes are told unknown all the same
            if app.resolution is not None and app.resolution.problems:
                # An interpolation that could not be resolved is refused unchecked too: its text
                # would reach the class as written.
                from .interpolation import CODES

                raise Refused(check(app, select=CODES).errors, [])
            model = Model(components, plan)
        core = _morvel.Core()
        result.core = core
        # The classes found without importing anything are registered first; any other key is
        # the Core's lookup's to import, which registers the classes of the modules it imports.
        keys = cast("frozenset[str]", frozenset(model.class_key_set()) - _NONE)
        registry.prepare(core, keys)
        with registry.serving(core, keys), _settled():
            if _asked(reporter.composing, Reporter.composing) is not None:
                reporter.composing(composing if composing >= 0 else len(model.order()))
            started = time.perf_counter()
            order = _compose(core, model, components, result, started)
            if _asked(reporter.composed, Reporter.composed) is not None:
                result.composed = _composed(model, order)
                reporter.composed(result.composed)
            else:
                result._pending_composed = lambda: _composed(model, order)
            result.compose_seconds = time.perf_counter() - started
            following = (
                _asked(reporter.action_started, Reporter.action_started) is not None
                or _asked(reporter.action_finished, Reporter.action_finished) is not None
            )
            locating = not records and _asked(reporter.executing, Reporter.executing) is not None
            if following and locating and _execute_located(core, model, plan, result, reporter):
                pass
            elif following or (records and not _execute_recorded(core, model, plan, result)):
                _execute(core, model, plan, result, reporter)
            elif not records:
                _execute_at_once(core, plan, result)
    return result


_NONE = frozenset({None})


@contextlib.contextmanager
def _settled() -> Iterator[None]:
    """While the run composes and executes, what was alive before it (the application's
    document above all, which nothing composing makes can free) is out of the collector's
    passes (`gc.freeze`), which otherwise go over all of it each time the objects composed add
    up to a quarter of it; what the run's calls make is collected as it would be. Not where the
    program froze objects of its own, which unfreezing would let go with the run's."""
    settle = gc.isenabled() and gc.get_freeze_count() == 0
    if settle:
        gc.freeze()
    try:
        yield
    finally:
        if settle:
            gc.unfreeze()


def _composed(model: Model, order: list[str]) -> list[Composed]:
    key_of = model.class_keys().get
    return [Composed(n, key_of(n)) for n in order]


def _compose(
    core: _morvel.Core, model: Model, components: dict[Any, Any], result: RunResult, started: float
) -> list[str]:
    """The run's compose calls, as the model orders them; the components composed, in the order
    composing completed them."""
    objects, compose = result.objects, core.compose
    called, order = model.planned()
    for root in called:
        try:
            objects[root] = compose(root, components)
        except Exception as error:
            # What the calls before this one composed.
            before = called[called.index(root) - 1] if root is not called[0] else None
            done = order[: order.index(before) + 1] if before is not None else []
            _failed(core, model, result, started, done, root, error)
    # The model ends its calls at one it sees fail; should that one succeed all the same (a class
    # changed the configuration meanwhile), the rest are made as they come.
    order = list(order)
    roots = model.roots()
    # A root the calls did not compose as theirs was composed on demand by an earlier one.
    if any(root not in objects for root in roots) and not set(order).issuperset(roots):
        composed = set(order)
        for root in roots:
            if root in composed:
                continue
            try:
                objects[root] = compose(root, components)
            except Exception as error:
                _failed(core, model, result, started, order, root, error)
            order += model.composed_by(root, composed) or [root]
            composed.add(root)
    return order


def _failed(
    core: _morvel.Core,
    model: Model,
    result: RunResult,
    started: float,
    order: list[str],
    root: str,
    error: Exception,
) -> NoReturn:
    result.compose_seconds = time.perf_counter() - started
    result.composed = [Composed(n, model.class_key(n)) for n in order]
    hint = _unfound(core, model, root) if isinstance(error, IndexError) else None
    raise RunFailed(
        "composing", error, result, name=root, class_key=model.class_key(root), hint=hint
    ) from error


def _execute_at_once(core: _morvel.Core, plan: dict[Any, Any], result: RunResult) -> None:
    started = time.perf_counter()
    try:
        core.execute(plan)
    except Exception as error:
        result.execute_seconds = time.perf_counter() - started
        raise RunFailed("running", error, result) from error
    result.execute_seconds = time.perf_counter() - started


def _execute_located(
    core: _morvel.Core, model: Model, plan: dict[Any, Any], result: RunResult, reporter: Reporter
) -> bool:
    """The plan executed by one call, the reporter told how to find the action an exception
    came from (`Reporter.executing`). Only where each enabled action names a different
    component that was composed, in the usual plan (else False, having done nothing)."""
    native = model.enabled() if plan is model.plan else None
    if native is None or len(native[0]) != native[1]:
        return False
    roots = native[0]
    objects = result.objects
    try:
        targets = [objects[name] for name in roots]
    except KeyError:
        return False

    def where(error: BaseException) -> tuple[int, str] | None:
        place, name = _failing_action(error, model, roots, targets, _execute_at_once.__code__)
        return (place, name) if place is not None and name is not None else None

    reporter.executing(where)
    _execute_at_once(core, plan, result)
    return True


def _execute_recorded(core: _morvel.Core, model: Model, plan: dict[Any, Any], result: RunResult) -> bool:
    """The plan executed by one call, its records made when they are first read, from what each
    enabled action's object's attributes held before (`morvel._scan.states`). Only where that
    tells each action exactly as running it alone would: every enabled action names a different
    component that was composed, is callable and keeps its attributes in a dict, and the plan is
    the usual one (else False, having done nothing)."""
    native = model.enabled() if plan is model.plan else None
    if native is None:
        return False
    roots, enabled = native
    objects = result.objects
    if len(roots) != enabled:
        return False
    try:
        targets = [objects[name] for name in roots]
    except KeyError:
        return False
    states = _scan.states(targets)
    if states is None:
        return False
    started = time.perf_counter()
    try:
        core.execute(plan)
    except Exception as error:
        result.execute_seconds = time.perf_counter() - started
        place, failing = _failing_action(error, model, roots, targets, _execute_recorded.__code__)
        if place is not None:
            result._pending_actions = lambda: _records(model, roots, states, place)
        raise RunFailed(
            "running", error, result, name=failing, class_key=model.class_key(failing), place=place
        ) from error
    result.execute_seconds = time.perf_counter() - started
    result._pending_actions = lambda: _records(model, roots, states, None)
    return True


def _failing_action(
    error: BaseException, model: Model, roots: list[str], targets: list[object], caller: CodeType
) -> tuple[int | None, str | None]:
    """The enabled action whose call raised `error`: the one whose object is `self` of the first
    frame the Core's execute call entered from the function of code `caller`; (None, None) when
    that cannot be told."""
    traceback = error.__traceback__
    while traceback is not None and traceback.tb_frame.f_code is not caller:
        traceback = traceback.tb_next
    entered = traceback.tb_next if traceback is not None else None
    if entered is None:
        return None, None
    try:
        me = entered.tb_frame.f_locals.get("self")
    except Exception:
        return None, None
    found = [name for name, target in zip(roots, targets, strict=True) if target is me]
    if len(found) != 1:
        return None, None
    for step in model.steps:
        if step.enabled and step.name == found[0]:
            return step.place, step.name
    return None, None


def _records(model: Model, roots: list[str], states: _scan.States, failed: int | None) -> list[ActionResult]:
    """The actions' records of a plan executed by one call: what each enabled action's object
    stored, against its attributes before the call, up to the failing action when one failed.
    No action is timed (`seconds` is None): only a run that follows its actions one by one
    times each."""
    steps = model.steps if failed is None else model.steps[: failed - 1]
    class_key = model.class_key
    index = {name: place for place, name in enumerate(roots)}
    records: list[ActionResult] = []
    for step in steps:
        name = step.name
        stored: dict[str, str] = {}
        values: dict[str, object] = {}
        if step.enabled and name is not None and name in index:
            for key, value in (states.stored(index[name]) or {}).items():
                shown = shown_key(key)
                stored[shown] = describe(value)
                values[shown] = value
        records.append(ActionResult(step.place, name, class_key(name), step.enabled, None, stored, values))
    return records


def _unfound(core: _morvel.Core, model: Model, root: str) -> str | None:
    """Why the Core's lookup found no class, for the first class key of the components that
    composing `root` reaches that names none: the explanation the check gives."""
    try:
        registered = set(core.references)
        for name in model.composed_by(root, set()) or [root]:
            key = model.class_key(name)
            if key is not None and "." in key and key not in registered:
                reason = registry.unfound(key)
                if reason is not None:
                    return f'"{key}" names no class: {reason}'
    except Exception:
        return None
    return None


def _execute(
    core: _morvel.Core, model: Model, plan: dict[Any, Any], result: RunResult, reporter: Reporter
) -> None:
    started = time.perf_counter()
    try:
        # Read as the Core reads the plan; a plan it cannot read, or a rule it refuses, gives the
        # Core's own error before any action runs.
        rule = plan[RULE]
        as_text = rule_text(rule)
        actions = list(as_list(plan[ACTION]))
        if as_text not in RULES or not actions:
            # The rule as its text, which the Core refuses as it would refuse the rule itself.
            core.execute({RULE: as_text, ACTION: []})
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
    steps: list[Step] | None = None
    class_key_of, objects_get = model.class_key, objects.get
    for place, action in enumerate(actions, 1):
        # What execute reads of the action (the usual action told quickly); one it cannot read,
        # it tells about when it runs it.
        name = action.get(NAME) if action.__class__ is dict else None
        enabled = action.get(ENABLE) if name.__class__ is str else None
        if enabled.__class__ is not bool:
            if steps is None:
                steps = model.steps
            known = steps[place - 1] if place <= len(steps) else None
            name = known.name if known is not None else None
            enabled = known.enabled if known is not None else False
        class_key = class_key_of(name)
        if starting is not None:
            starting(place, total, name, class_key, enabled)
        state = getattr(objects_get(name), "__dict__", None) if enabled and name is not None else None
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
        values: dict[str, object] = {}
        if before is not None and state is not None:
            for key, value in state.items():
                if key not in before or before[key] is not value:
                    shown = shown_key(key)
                    stored[shown] = describe(value)
                    values[shown] = value
        item = ActionResult(place, name, class_key, enabled, seconds, stored, values)
        done.append(item)
        if finishing is not None:
            finishing(item, total)
    result.execute_seconds = clock() - started
