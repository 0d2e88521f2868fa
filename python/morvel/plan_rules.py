"""The rules about the plan and its actions, each asked about the reading of its part:
`PlanReading`, the plan as execute reads it, and `ActionReading`, one action.

Execute reads the plan in three steps, and the plan's checks are asked in that order: the rule
read as text, then the actions read as a list, then whether the rule names one.
"""

from __future__ import annotations

from collections.abc import Iterator, Mapping
from itertools import compress
from operator import itemgetter

from .problems import Place, Problem, a_kind, why
from .rulebook import also, rule
from .rules import (
    ACTION,
    ACTION_KEYS,
    ENABLE,
    NAME,
    PLAN_KEYS,
    RULE,
    RULES,
    NotText,
    as_dict,
    as_list,
    enabled,
    text,
)
from .rules import rule_text as rule_text_of
from .suggest import closest, did_you_mean, meant
from .values import short

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any


def reserved_hint(key: str, candidates: tuple[str, ...], present: Mapping[Any, Any]) -> str | None:
    """A did-you-mean for the reserved key that `key` is probably a slip for: one that `present`
    lacks first, else one it holds too (a slip beside the real key, ignored all the same)."""
    absent = {c.strip("_"): c for c in candidates if c not in present}
    found = closest(key.strip("_"), absent)
    if found is not None:
        return meant(absent[found])
    held = {c.strip("_"): c for c in candidates if c in present}
    found = closest(key.strip("_"), held)
    if found is not None:
        return meant(held[found]) + " That key is set as well; this one does nothing"
    return None


_NAME_OF, _ENABLE_OF = itemgetter(NAME), itemgetter(ENABLE)


def usual_actions(actions: list[Any], components: Mapping[Any, Any]) -> dict[str, None] | None:
    """The components the plan runs, in plan order, when every action is the usual one, in
    which none of `model.USUAL_ACTION_TRIGGERS` is (a table of exactly a "__name__" that names
    a component in ASCII text and an "__enable__" that is true or false); None when one is not.
    Told a pass at a time over all of them, each pass in C."""
    if not actions or set(map(type, actions)) != {dict} or set(map(len, actions)) != {2}:
        return None
    try:
        names = list(map(_NAME_OF, actions))
        flags = list(map(_ENABLE_OF, actions))
    except KeyError:
        return None
    if set(map(type, names)) != {str} or set(map(type, flags)) != {bool}:
        return None
    if not "".join(names).isascii() or not all(map(components.__contains__, names)):
        return None
    return dict.fromkeys(compress(names, flags))


# -- the plan ---------------------------------------------------------------------------------


class PlanReading:
    """The plan as execute reads it: the rule as text (or why it cannot be), then the actions
    as a list (or why they cannot be)."""

    __slots__ = ("table", "rule_text", "rule_error", "actions", "actions_error")

    def __init__(self, table: Mapping[Any, Any]) -> None:
        self.table = table
        self.rule_text: str | None = None
        self.rule_error: Exception | None = None
        if RULE in table:
            try:
                self.rule_text = rule_text_of(table[RULE])
                text(self.rule_text)
            except Exception as error:
                self.rule_text, self.rule_error = None, error
        self.actions: list[Any] | None = None
        self.actions_error: Exception | None = None
        if ACTION in table:
            try:
                self.actions = as_list(table[ACTION])
            except Exception as error:
                self.actions_error = error


def _ignored(table: Mapping[Any, Any], where: Place, known: tuple[str, ...]) -> Iterator[Problem]:
    for key in table:
        if key in known or not isinstance(key, str):
            continue
        meant = reserved_hint(key, known, table)
        if meant is not None:
            yield Problem("ignored-key", "warning", (*where, key), "execute ignores this key", meant)


@rule("ignored-key", "warning", "plan, action, component", on="plan")
def ignored_key(plan: PlanReading) -> Iterator[Problem]:
    """A key that execute or composing ignores although it looks meant: in the plan or an
    action, a slip for one of their reserved keys; in a component, a reserved key (four bytes
    or more, beginning or ending with "__") that composing does not read, unless it is a
    comment ("__note__").

    Bad::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt", "__refrence__": "y"}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt", "__note__": "y"}}}
    """
    yield from _ignored(plan.table, ("plan",), PLAN_KEYS)


@rule("missing-rule", "error", "plan", on="plan")
def missing_rule(plan: PlanReading) -> Iterator[Problem]:
    """The plan has no "__rule__", and execute refuses a plan without one.

    Bad::

        {"plan": {"__action__": []}}

    Good::

        {"plan": {"__rule__": "linear", "__action__": []}}
    """
    if RULE not in plan.table:
        yield Problem(
            "missing-rule", "error", ("plan",), f'the plan has no "{RULE}"', 'add "__rule__": "linear"'
        )


@rule("bad-rule", "error", "plan", on="plan")
def bad_rule(plan: PlanReading) -> Iterator[Problem]:
    """The plan's "__rule__" cannot be read as text, or names no rule ("linear" and "default"
    are the ones there are).

    Execute reads the rule as text before the actions, and tells whether it names a rule
    after them: this is the first step, `unknown_rule` the second.

    Bad::

        {"plan": {"__rule__": "lineer", "__action__": []}}

    Good::

        {"plan": {"__rule__": "linear", "__action__": []}}
    """
    if plan.rule_error is not None:
        yield Problem(
            "bad-rule", "error", ("plan", RULE), f"the rule cannot be read as text: {why(plan.rule_error)}"
        )


@rule("missing-actions", "error", "plan", on="plan")
def missing_actions(plan: PlanReading) -> Iterator[Problem]:
    """The plan has no "__action__", and execute refuses a plan without one.

    Bad::

        {"plan": {"__rule__": "linear"}}

    Good::

        {"plan": {"__rule__": "linear", "__action__": []}}
    """
    if ACTION not in plan.table:
        yield Problem(
            "missing-actions", "error", ("plan",), f'the plan has no "{ACTION}"', 'add "__action__": [...]'
        )


@rule("actions-not-list", "error or warning", "plan", on="plan")
def actions_not_list(plan: PlanReading) -> Iterator[Problem]:
    """The plan's "__action__" is no list: an error when execute cannot read it as one, a
    warning when it can (a table is read as the list of its keys).

    Bad::

        {"plan": {"__rule__": "linear", "__action__": {"__name__": "s", "__enable__": true}}}

    Good::

        {"plan": {"__rule__": "linear", "__action__": [{"__name__": "s", "__enable__": true}]},
         "components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    if ACTION not in plan.table:
        return
    raw = plan.table[ACTION]
    where: Place = ("plan", ACTION)
    if plan.actions_error is not None:
        yield Problem(
            "actions-not-list",
            "error",
            where,
            f'"{ACTION}" must be a list of actions, not {a_kind(raw)} ({why(plan.actions_error)})',
        )
    elif not isinstance(raw, list):
        yield Problem(
            "actions-not-list",
            "warning",
            where,
            f'"{ACTION}" is {a_kind(raw)}, read as the list {short(plan.actions)}',
            "write a list of actions",
        )


@also("bad-rule", on="plan")
def unknown_rule(plan: PlanReading) -> Iterator[Problem]:
    """`bad-rule`, once execute has read the actions: the rule, read as text, names no rule."""
    if plan.rule_text is not None and plan.rule_text not in RULES:
        yield Problem(
            "bad-rule",
            "error",
            ("plan", RULE),
            f'the rule {short(plan.table[RULE])} is neither "linear" nor "default" (execute refuses it: '
            '"Please select a schedule rule in linear (or default).")',
            did_you_mean(plan.rule_text, RULES) or 'write "linear"',
        )


# -- an action --------------------------------------------------------------------------------


class ActionReading:
    """An action as execute reads it: as a table (or why it cannot be), its name as text (or
    why it cannot be), whether it is enabled; `components` are the configuration's, and
    `hint` gives a did-you-mean among their names."""

    __slots__ = ("raw", "where", "table", "error", "name", "name_error", "enabled", "components", "hint")

    def __init__(
        self,
        raw: object,
        position: int,
        components: Mapping[Any, Any] | None = None,
        hint: Callable[[str], str | None] | None = None,
    ) -> None:
        self.raw = raw
        self.where: Place = ("plan", ACTION, position)
        self.table: dict[Any, Any] | None = None
        self.error: Exception | None = None
        self.name: str | None = None
        self.name_error: Exception | None = None
        self.enabled = False
        self.components: Mapping[Any, Any] = components if components is not None else {}
        self.hint = hint
        try:
            self.table = as_dict(raw)
        except Exception as error:
            self.error = error
            return
        if NAME in self.table:
            try:
                self.name = text(self.table[NAME]).decode("utf-8")
            except (NotText, UnicodeDecodeError) as error:
                self.name_error = error
        self.enabled = enabled(self.table)


@rule("action-not-mapping", "error or warning", "action", on="action", triggers=("no table",))
def action_not_mapping(action: ActionReading) -> Iterator[Problem]:
    """An action is no table: an error when execute cannot read it as one, a warning when it
    can (a list of pairs).

    Bad::

        {"plan": {"__rule__": "linear", "__action__": ["s"]},
         "components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}

    Good::

        {"plan": {"__rule__": "linear", "__action__": [{"__name__": "s", "__enable__": true}]},
         "components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    if action.error is not None:
        yield Problem(
            "action-not-mapping",
            "error",
            action.where,
            f"an action must be a table, not {a_kind(action.raw)} ({why(action.error)})",
            'write {"__name__": ..., "__enable__": true}',
        )
    elif not isinstance(action.raw, dict):
        yield Problem(
            "action-not-mapping",
            "warning",
            action.where,
            f"the action is {a_kind(action.raw)}, read as the table {short(action.table)}",
            "write a table",
        )


@also("ignored-key", on="action", triggers=("other key",))
def ignored_action_key(action: ActionReading) -> Iterator[Problem]:
    """`ignored-key` in an action."""
    if action.table is not None:
        yield from _ignored(action.table, action.where, ACTION_KEYS)


@rule("missing-name", "error", "action", on="action", triggers=("no name",))
def missing_name(action: ActionReading) -> Iterator[Problem]:
    """An action has no "__name__", the component it runs.

    Bad::

        {"plan": {"__rule__": "linear", "__action__": [{"__enable__": true}]}}

    Good::

        {"plan": {"__rule__": "linear", "__action__": [{"__name__": "s", "__enable__": true}]},
         "components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    if action.table is not None and NAME not in action.table:
        yield Problem("missing-name", "error", action.where, f'the action has no "{NAME}"')


@rule("name-not-text", "error", "action", on="action", triggers=("odd name",))
def name_not_text(action: ActionReading) -> Iterator[Problem]:
    """An action's "__name__" is no text (a `str` or `bytes` of UTF-8).

    Bad::

        {"plan": {"__rule__": "linear", "__action__": [{"__name__": 1, "__enable__": true}]}}

    Good::

        {"plan": {"__rule__": "linear", "__action__": [{"__name__": "s", "__enable__": true}]},
         "components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    if action.name_error is not None:
        yield Problem(
            "name-not-text",
            "error",
            (*action.where, NAME),
            f"the action's name must be text, not {why(action.name_error)}",
        )


@rule("missing-enable", "error", "action", on="action", triggers=("no flag",))
def missing_enable(action: ActionReading) -> Iterator[Problem]:
    """An action has no "__enable__": execute needs one in every action, a disabled one too.

    Bad::

        {"plan": {"__rule__": "linear", "__action__": [{"__name__": "s"}]},
         "components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}

    Good::

        {"plan": {"__rule__": "linear", "__action__": [{"__name__": "s", "__enable__": false}]},
         "components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    if action.table is not None and ENABLE not in action.table:
        yield Problem(
            "missing-enable",
            "error",
            action.where,
            f'the action has no "{ENABLE}" (a disabled action needs one too)',
            'add "__enable__": true',
        )


@rule("enable-text", "warning", "action", on="action", triggers=("odd flag",))
def enable_text(action: ActionReading) -> Iterator[Problem]:
    """An action's "__enable__" is text that reads as "no" ("false", "off", ...), but any
    text except the empty one enables the action.

    Bad::

        {"plan": {"__rule__": "linear", "__action__": [{"__name__": "s", "__enable__": "false"}]},
         "components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}

    Good::

        {"plan": {"__rule__": "linear", "__action__": [{"__name__": "s", "__enable__": false}]},
         "components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    flag = action.table.get(ENABLE) if action.table is not None else None
    if isinstance(flag, str) and flag.strip().lower() in ("false", "no", "off", "0", "none", "null"):
        yield Problem(
            "enable-text",
            "warning",
            (*action.where, ENABLE),
            f"{short(flag)} is text, and any text but the empty one enables the action",
            "write false",
        )


@rule("unknown-action", "error or warning", "action", on="action", triggers=("unknown name",))
def unknown_action(action: ActionReading) -> Iterator[Problem]:
    """An action names no component: an error when it is enabled (execute fails on it), a
    warning when it is disabled.

    Bad::

        {"plan": {"__rule__": "linear", "__action__": [{"__name__": "sourc", "__enable__": true}]},
         "components": {"source": {"__reference__": "app.Source", "file": "data.txt"}}}

    Good::

        {"plan": {"__rule__": "linear", "__action__": [{"__name__": "source", "__enable__": true}]},
         "components": {"source": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    name = action.name
    if name is None or name in action.components:
        return
    where: Place = (*action.where, NAME)
    hint = action.hint(name) if action.hint is not None else None
    if action.enabled:
        yield Problem("unknown-action", "error", where, f'no component "{name}" to run', hint)
    else:
        yield Problem(
            "unknown-action",
            "warning",
            where,
            f'no component "{name}" (the action is disabled, so nothing fails yet)',
            hint,
        )
