"""Checking an application before anything is built.

`check` reads the components and the plan as composing and executing them would, without
constructing anything, and reports every problem at once, each with its place and, where one
fits, a suggestion. Errors are what composing or executing would fail on; warnings are what
they would silently pass over (an ignored key that looks like a misspelt reserved one, a
"__compose__" string that marks one entry per character).

Components are followed in the order a run composes them: the components of the plan's
enabled actions, in plan order, each with the components its marked entries pull in, as the
Core composes them on demand; then the components nothing in the plan uses, in file order. So
a cycle is reported with the very path the Core's error would give when the run meets it, and
the first error reported for the plan is the one composing it would raise first.

With `imports=True` the classes are looked up as well (which imports their modules, running
their code, but calls no class): class keys that name no class, keywords that the class's
signature cannot take (after renaming, with the injected components and "logger"), required
keywords that are missing, and components that the plan runs but whose objects cannot be
called.

Each kind of problem is one rule: a function registered under the problem's code
(`REGISTRY`), whose docstring says what it means with a bad and a good example. The driver
(`_Walk`) reads each part of the application as composing or executing reads it and asks the
rules about that part, in that order, so the report's order is the order in which a run would
meet the problems. A plain component (`Component.plain`) has nothing for the rules about keys
and values to say, so they are not asked about it; the rules about its class are asked once
per class key, keywords and whether the plan runs it, and their verdict is reused.
"""

from __future__ import annotations

import json
import re
from collections.abc import Callable, Collection, Iterable, Iterator, Mapping
from itertools import compress
from operator import itemgetter

from . import registry
from ._record import replace
from .app import Application
from .model import Component, Model
from .rules import (
    ACTION,
    ACTION_KEYS,
    COMPONENT_KEYS,
    COMPOSE,
    ENABLE,
    LOGGER,
    MARKER,
    MIRROR,
    NAME,
    PLAN_KEYS,
    REFERENCE,
    RULE,
    RULES,
    NotText,
    as_dict,
    as_list,
    is_marker,
    is_text,
    reserved,
    text,
)
from .rules import rule_text as rule_text_of
from .suggest import closest, did_you_mean
from .values import cut, short

TYPE_CHECKING = False
if TYPE_CHECKING:
    import inspect
    from dataclasses import dataclass, field
    from typing import Any, Literal, TypeVar

    Severity = Literal["error", "warning"]
    _F = TypeVar("_F", bound=Callable[..., Any])
else:
    from ._record import dataclass, field


Place = tuple["str | int", ...]

_IDENTIFIER = re.compile(r"[^.\[\]\s\"]+")


def render_place(place: Place) -> str:
    """`("components", "report", "top")` as components.report.top; list positions and odd
    names in brackets: plan.__action__[2].__name__, components["my.part"].top."""
    out = ""
    for part in place:
        if isinstance(part, int):
            out += f"[{part}]"
        elif _IDENTIFIER.fullmatch(part):
            out += f".{part}" if out else part
        else:
            out += f"[{json.dumps(part, ensure_ascii=False)}]"
    return out


def _a(value: object) -> str:
    """The kind of a value with its article: "a str", "an int"."""
    kind = type(value).__name__
    return ("an " if kind[:1] in "aeiou" else "a ") + kind


def _name(value: object) -> str | int:
    """A name as a place shows it: a `str` or an `int` as it is, anything else by its `repr`
    (cut short)."""
    return value if isinstance(value, (str, int)) else short(value)


def _why(error: BaseException) -> str:
    """An error's message, cut short; describing it never fails."""
    try:
        return cut(str(error), 200)
    except Exception:
        return type(error).__name__


@dataclass(frozen=True)
class Problem:
    """One finding: `code` names its kind, `place` the component and key (or the plan entry)
    it is about, `suggestion` what to write instead where one fits; `file`, `line` and
    `column` (from 1) where the place stands, when that is known."""

    code: str
    severity: Severity
    place: Place
    message: str
    suggestion: str | None = None
    file: str | None = None
    line: int | None = None
    column: int | None = None

    @property
    def component(self) -> str | None:
        """The component the problem is about, None for one of the plan."""
        if len(self.place) >= 2 and self.place[0] == "components":
            return str(self.place[1])
        return None

    @property
    def where(self) -> str:
        return render_place(self.place)

    def __str__(self) -> str:
        hint = f" ({self.suggestion})" if self.suggestion else ""
        return f"{self.where}: {self.severity}[{self.code}]: {self.message}{hint}"

    def as_json(self) -> dict[str, object]:
        return {
            "code": self.code,
            "severity": self.severity,
            "place": self.where,
            "path": list(self.place),
            "component": self.component,
            "message": self.message,
            "suggestion": self.suggestion,
            "file": self.file,
            "line": self.line,
            "column": self.column,
        }


@dataclass(frozen=True)
class Report:
    """What `check` found. `planned` holds the components that running the plan composes
    (the enabled actions' and those their marked entries pull in), and `order` the same in
    the order composing them on demand completes them, each after those it receives."""

    problems: tuple[Problem, ...]
    planned: frozenset[str] = field(default_factory=frozenset)
    order: tuple[str, ...] = ()
    model: Model | None = field(default=None, compare=False, repr=False)

    @property
    def errors(self) -> list[Problem]:
        return [p for p in self.problems if p.severity == "error"]

    @property
    def warnings(self) -> list[Problem]:
        return [p for p in self.problems if p.severity == "warning"]

    def blocking(self) -> list[Problem]:
        """The errors that a run of the plan would meet: those of the plan and of the
        components it composes."""
        return [p for p in self.errors if p.component is None or p.component in self.planned]

    @property
    def clean(self) -> bool:
        """Whether nothing was found."""
        return not self.problems


def _reserved_hint(key: str, candidates: tuple[str, ...], present: Mapping[Any, Any]) -> str | None:
    """A did-you-mean for the reserved key that `key` is probably a slip for: one that `present`
    lacks first, else one it holds too (a slip beside the real key, ignored all the same)."""
    absent = {c.strip("_"): c for c in candidates if c not in present}
    found = closest(key.strip("_"), absent)
    if found is not None:
        return f'did you mean "{absent[found]}"?'
    held = {c.strip("_"): c for c in candidates if c in present}
    found = closest(key.strip("_"), held)
    if found is not None:
        return f'did you mean "{held[found]}"? That key is set as well; this one does nothing'
    return None


def _enabled(action: Mapping[Any, Any]) -> bool:
    try:
        return bool(action[ENABLE])
    except Exception:
        return False


_NAME_OF, _ENABLE_OF = itemgetter(NAME), itemgetter(ENABLE)


def _usual_actions(actions: list[Any], components: Mapping[Any, Any]) -> dict[str, None] | None:
    """The components the plan runs, in plan order, when every action is the usual one, of
    which the action rules have nothing to tell (a table of exactly a "__name__" that names a
    component in ASCII text and an "__enable__" that is true or false); None when one is not.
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


class _Shown:
    """A class key with its class's signature, read and made into text only when a problem
    shows it."""

    def __init__(self, key: str, cls: type) -> None:
        self.key = key
        self.cls = cls

    def __format__(self, format_spec: str) -> str:
        signature = registry.signature(self.cls)
        assert signature is not None
        return self.key + short_signature(signature)


def short_signature(signature: inspect.Signature) -> str:
    """A signature as keyword messages show it: names, kinds and short defaults, no
    annotations: `(source, top=10, *, logger)`."""
    import inspect

    kind = inspect.Parameter
    parts: list[str] = []
    previous = None
    for parameter in signature.parameters.values():
        if previous is kind.POSITIONAL_ONLY and parameter.kind is not kind.POSITIONAL_ONLY:
            parts.append("/")
        if parameter.kind is kind.KEYWORD_ONLY and previous not in (kind.KEYWORD_ONLY, kind.VAR_POSITIONAL):
            parts.append("*")
        shown = parameter.name
        if parameter.kind is kind.VAR_POSITIONAL:
            shown = "*" + shown
        elif parameter.kind is kind.VAR_KEYWORD:
            shown = "**" + shown
        if parameter.default is not kind.empty:
            shown += "=" + short(parameter.default, 12)
        parts.append(shown)
        previous = parameter.kind
    if previous is kind.POSITIONAL_ONLY:
        parts.append("/")
    return "(" + ", ".join(parts) + ")"


# -- the registry ---------------------------------------------------------------------------


class Rule:
    """A problem kind: its `code`, its `severity` ("error", "warning", or "error or warning"
    for a kind that is an error where composing or executing fails on it and a warning where
    they pass over it), the `part` of the application it is asked about, and `check`, the
    function that tells it. The function's docstring says what the problem means, with a bad
    and a good example (an application file: JSON, or YAML where JSON cannot say it)."""

    __slots__ = ("code", "severity", "part", "check")

    def __init__(self, code: str, severity: str, part: str, check: Callable[..., Any]) -> None:
        self.code = code
        self.severity = severity
        self.part = part
        self.check = check

    @property
    def doc(self) -> str:
        import inspect

        return inspect.cleandoc(self.check.__doc__ or "")

    @property
    def summary(self) -> str:
        """The docstring's first paragraph, as one line."""
        return " ".join(self.doc.split("\n\n", 1)[0].split())

    def example(self, label: str) -> str:
        """The docstring's example under "Bad::" or "Good::"."""
        import textwrap

        lines = self.doc.splitlines()
        start = lines.index(f"{label}::") + 1
        block: list[str] = []
        for line in lines[start:]:
            if line and not line.startswith(" "):
                break
            block.append(line)
        return textwrap.dedent("\n".join(block)).strip() + "\n"


REGISTRY: dict[str, Rule] = {}


def rule(code: str, severity: str, part: str) -> Callable[[_F], _F]:
    """Registers a problem kind's function under its code; see `Rule`."""

    def register(check: _F) -> _F:
        assert code not in REGISTRY, code
        REGISTRY[code] = Rule(code, severity, part, check)
        return check

    return register


def rules_table() -> str:
    """The rules as the guide lists them: a Markdown table of code, severity and meaning."""
    rows = ["| code | severity | part | meaning |", "|---|---|---|---|"]
    for found in REGISTRY.values():
        rows.append(f"| `{found.code}` | {found.severity} | {found.part} | {found.summary} |")
    return "\n".join(rows) + "\n"


# -- the plan's rules -------------------------------------------------------------------------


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


@rule("ignored-key", "warning", "plan, action, component")
def ignored_key(
    table: Mapping[Any, Any], key: object, where: Place, known: tuple[str, ...]
) -> Iterator[Problem]:
    """A key that execute or composing ignores although it looks meant: in the plan or an
    action, a slip for one of their reserved keys; in a component, a reserved key (four bytes
    or more, beginning or ending with "__") that composing does not read, unless it is a
    comment ("__note__").

    Bad::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt", "__refrence__": "y"}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt", "__note__": "y"}}}
    """
    if known is not COMPONENT_KEYS:
        if key in known or not isinstance(key, str):
            return
        meant = _reserved_hint(key, known, table)
        if meant is not None:
            yield Problem("ignored-key", "warning", (*where, key), "execute ignores this key", meant)
        return
    shown = text(key).decode("utf-8", "replace")
    meant = _reserved_hint(shown, COMPONENT_KEYS, table)
    if meant is not None:
        yield Problem(
            "ignored-key",
            "warning",
            (*where, _name(key)),
            "composition ignores this key (it begins or ends with two underscores)",
            meant,
        )
    elif not (shown.startswith("__") and shown.endswith("__")):
        bare = shown.strip("_")
        yield Problem(
            "ignored-key",
            "warning",
            (*where, _name(key)),
            "composition ignores this key: a key of four bytes or more that begins or ends "
            'with "__" is reserved',
            f'write "{bare}" to pass it, or "__{bare}__" for a comment' if bare else None,
        )


@rule("missing-rule", "error", "plan")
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


@rule("bad-rule", "error", "plan")
def bad_rule(plan: PlanReading, named: bool) -> Iterator[Problem]:
    """The plan's "__rule__" cannot be read as text, or names no rule ("linear" and "default"
    are the ones there are).

    Execute reads the rule as text before the actions, and tells whether it names a rule
    after them: `named` says which of the two is asked.

    Bad::

        {"plan": {"__rule__": "lineer", "__action__": []}}

    Good::

        {"plan": {"__rule__": "linear", "__action__": []}}
    """
    where: Place = ("plan", RULE)
    if not named:
        if plan.rule_error is not None:
            yield Problem(
                "bad-rule", "error", where, f"the rule cannot be read as text: {_why(plan.rule_error)}"
            )
    elif plan.rule_text is not None and plan.rule_text not in RULES:
        yield Problem(
            "bad-rule",
            "error",
            where,
            f'the rule {short(plan.table[RULE])} is neither "linear" nor "default" (execute refuses it: '
            '"Please select a schedule rule in linear (or default).")',
            did_you_mean(plan.rule_text, RULES) or 'write "linear"',
        )


@rule("missing-actions", "error", "plan")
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


@rule("actions-not-list", "error or warning", "plan")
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
            f'"{ACTION}" must be a list of actions, not {_a(raw)} ({_why(plan.actions_error)})',
        )
    elif not isinstance(raw, list):
        yield Problem(
            "actions-not-list",
            "warning",
            where,
            f'"{ACTION}" is {_a(raw)}, read as the list {short(plan.actions)}',
            "write a list of actions",
        )


# -- an action's rules ------------------------------------------------------------------------


class ActionReading:
    """An action as execute reads it: as a table (or why it cannot be), its name as text (or
    why it cannot be), whether it is enabled."""

    __slots__ = ("raw", "where", "table", "error", "name", "name_error", "enabled")

    def __init__(self, raw: object, position: int) -> None:
        self.raw = raw
        self.where: Place = ("plan", ACTION, position)
        self.table: dict[Any, Any] | None = None
        self.error: Exception | None = None
        self.name: str | None = None
        self.name_error: Exception | None = None
        self.enabled = False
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
        self.enabled = _enabled(self.table)


@rule("action-not-mapping", "error or warning", "action")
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
            f"an action must be a table, not {_a(action.raw)} ({_why(action.error)})",
            'write {"__name__": ..., "__enable__": true}',
        )
    elif not isinstance(action.raw, dict):
        yield Problem(
            "action-not-mapping",
            "warning",
            action.where,
            f"the action is {_a(action.raw)}, read as the table {short(action.table)}",
            "write a table",
        )


@rule("missing-name", "error", "action")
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


@rule("name-not-text", "error", "action")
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
            f"the action's name must be text, not {_why(action.name_error)}",
        )


@rule("missing-enable", "error", "action")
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


@rule("enable-text", "warning", "action")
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


@rule("unknown-action", "error or warning", "action")
def unknown_action(action: ActionReading, hint: Callable[[str], str | None]) -> Iterator[Problem]:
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
    if name is None:
        return
    where: Place = (*action.where, NAME)
    if action.enabled:
        yield Problem("unknown-action", "error", where, f'no component "{name}" to run', hint(name))
    else:
        yield Problem(
            "unknown-action",
            "warning",
            where,
            f'no component "{name}" (the action is disabled, so nothing fails yet)',
            hint(name),
        )


# -- the components' rules --------------------------------------------------------------------


@rule("component-name", "error", "components")
def component_name(key: object) -> Iterator[Problem]:
    """A component's name is no `str` (a YAML or TOML key that is a number, say): the Core
    looks components up by `str`, so nothing can compose or run it.

    Bad::

        components:
          1: {__reference__: app.Source, file: data.txt}

    Good::

        components:
          "1": {__reference__: app.Source, file: data.txt}
    """
    if not isinstance(key, str):
        kind = "bytes" if isinstance(key, bytes) else type(key).__name__
        yield Problem(
            "component-name",
            "error",
            ("components", _name(key)),
            f"a component's name must be a str, not {kind}: the Core looks components up by str, "
            "so nothing can compose or run this one",
            f'name it "{key.decode("utf-8", "replace") if isinstance(key, bytes) else key}"',
        )


@rule("component-not-mapping", "error or warning", "component")
def component_not_mapping(raw: object, where: Place) -> Iterator[Problem]:
    """A component configuration is no table: an error when composing cannot read it as one,
    a warning when it can (a list of pairs).

    Bad::

        {"components": {"s": "app.Source"}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    if isinstance(raw, dict):
        return
    try:
        table = as_dict(raw)
    except Exception as error:
        yield Problem(
            "component-not-mapping",
            "error",
            where,
            f"a component configuration must be a table, not {_a(raw)} ({_why(error)})",
        )
        return
    yield Problem(
        "component-not-mapping",
        "warning",
        where,
        f"the component configuration is {_a(raw)}, read as the table {short(table)}",
        "write a table",
    )


@rule("missing-reference", "error", "component")
def missing_reference(component: dict[Any, Any], where: Place) -> Iterator[Problem]:
    """A component has no "__reference__", the class key of its class.

    Bad::

        {"components": {"s": {"__refrence__": "app.Source", "file": "data.txt"}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    if REFERENCE not in component:
        meant = [k for k in component if isinstance(k, str) and closest(k.strip("_"), ["reference"])]
        yield Problem(
            "missing-reference",
            "error",
            where,
            f'the component has no "{REFERENCE}", the class key of its class',
            f'rename "{meant[0]}" to "{REFERENCE}"' if meant else None,
        )


@rule("reference-not-text", "error", "component")
def reference_not_text(component: dict[Any, Any], where: Place) -> Iterator[Problem]:
    """A component's "__reference__" is no text.

    Bad::

        {"components": {"s": {"__reference__": ["app.Source"], "file": "data.txt"}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    if REFERENCE in component:
        try:
            text(component[REFERENCE]).decode("utf-8")
        except (NotText, UnicodeDecodeError) as error:
            yield Problem(
                "reference-not-text",
                "error",
                (*where, REFERENCE),
                f"a class key must be text, not {_why(error)}",
            )


@rule("compose-not-list", "error or warning", "component")
def compose_not_list(component: dict[Any, Any], where: Place) -> Iterator[Problem]:
    """A component's "__compose__" is no list: an error when composing cannot read it as
    one, a warning when it can (a string is read as the list of its characters, each a
    marked entry).

    Bad::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt"},
                        "r": {"__reference__": "app.Report", "top": 3, "__compose__": "source"}}}

    Good::

        {"components": {"source": {"__reference__": "app.Source", "file": "data.txt"},
                        "r": {"__reference__": "app.Report", "top": 3, "__compose__": ["source"]}}}
    """
    if COMPOSE not in component:
        return
    marked = component[COMPOSE]
    try:
        elements = as_list(marked)
    except Exception as error:
        yield Problem(
            "compose-not-list",
            "error",
            (*where, COMPOSE),
            f'"{COMPOSE}" must be a list of entry names, not {_a(marked)} ({_why(error)})',
        )
        return
    if not isinstance(marked, list):
        suggestion = f"write [{cut(json.dumps(marked), 80)}]" if isinstance(marked, str) else None
        yield Problem(
            "compose-not-list",
            "warning",
            (*where, COMPOSE),
            f'"{COMPOSE}" is {_a(marked)}, read as the list {short(elements)}'
            + (": it marks one entry per character" if isinstance(marked, str) else ""),
            suggestion,
        )


@rule("compose-element", "error or warning", "component")
def compose_element(
    components: Mapping[Any, Any], element: object, place: Place, mirror: Exception | bool | None = None
) -> Iterator[Problem]:
    """An element of "__compose__" that composing cannot mark as meant: one that is no name
    (an error), or a reserved key, which composing marks (storing the marker text under it)
    but never fills: a warning, or an error where that breaks composing this configuration
    again or reading its "__mirror__".

    `mirror` is given for "__mirror__" itself, once the component's entries are known: the
    error that reading the marker text as its table raised when there is an entry to pass,
    True when there is none.

    Bad::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt",
                              "__compose__": ["__note__"]}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt",
                              "__compose__": []}}}
    """
    if mirror is not None:
        if mirror is True:
            yield Problem(
                "compose-element",
                "warning",
                place,
                f'"{MIRROR}" is a reserved key: composing stores the marker text under it, which '
                "is never read here, since the component has no entry to pass",
            )
        elif mirror is not False:
            yield Problem(
                "compose-element",
                "error",
                place,
                f'"{MIRROR}" is a reserved key: composing stores the marker text under it, then '
                f'reads that text as the "{MIRROR}" table and fails ({_why(mirror)})',
                f'remove "{MIRROR}" from the list',
            )
        return
    try:
        hash(element)
    except TypeError:
        yield Problem("compose-element", "error", place, f"an entry name must be text, not {_a(element)}")
        return
    if element.__class__ is str and element.isascii():
        reserved_element = len(element) >= 4 and (element[:2] == "__" or element[-2:] == "__")
    else:
        reserved_element = is_text(element) and reserved(text(element))
    if not reserved_element or (isinstance(element, str) and element == MIRROR):
        return  # "__mirror__" is read as the table for the first entry passed: asked again then
    kept = isinstance(components.get(place[1]), dict)  # the caller's own table, written
    if kept and isinstance(element, str) and element == REFERENCE:
        yield Problem(
            "compose-element",
            "error",
            place,
            f'"{REFERENCE}" is a reserved key: composing stores the marker text under it, so '
            f'composing this configuration again fails (Wrong reference "{MARKER}" without a '
            "module.)",
            f'remove "{REFERENCE}" from the list',
        )
        return
    if kept and isinstance(element, str) and element == COMPOSE:
        letters = [c for c in dict.fromkeys(MARKER) if c not in components]
        if letters:
            yield Problem(
                "compose-element",
                "error",
                place,
                f'"{COMPOSE}" is a reserved key: composing replaces the list with the marker '
                "text, so composing this configuration again marks one entry per character "
                f'and fails ("{letters[0]}" names no component)',
                f'remove "{COMPOSE}" from the list',
            )
            return
    yield Problem(
        "compose-element",
        "warning",
        place,
        f'"{short(element)[1:-1] if isinstance(element, str) else short(element)}" is a reserved key: '
        "it is marked, but composition never fills it",
    )


@rule("logger-entry", "warning", "component")
def logger_entry(
    component: dict[Any, Any], key: object, where: Place, renamed: object = None, mirrored: bool = False
) -> Iterator[Problem]:
    """An entry named "logger", or one that "__mirror__" passes as "logger": it never reaches
    the class, since every component receives its own logger under that keyword.

    With `mirrored`, `key` is a key of "__mirror__" and `renamed` the keyword it gives.

    Bad::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt", "logger": "x"}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    if not mirrored:
        if text(key) == LOGGER.encode() and MIRROR not in component:
            yield Problem(
                "logger-entry",
                "warning",
                (*where, _name(key)),
                'an entry named "logger" never reaches the class: every component receives '
                "its own logger under that keyword",
            )
    elif (renamed if isinstance(renamed, str) else str(renamed)) == LOGGER:
        yield Problem(
            "logger-entry",
            "warning",
            (*where, MIRROR, _name(key)),
            f'passes {short(key)} as "logger", which never reaches the class: every component '
            "receives its own logger under that keyword",
        )


@rule("mirror-not-dict", "error or warning", "component")
def mirror_not_dict(
    raw: object, where: Place, error: Exception | None, passes: bool, table: dict[Any, Any] | None
) -> Iterator[Problem]:
    """A component's "__mirror__" is no table: an error when composing reads it (for the
    first entry it passes) and cannot read it as one, a warning when it can (a list of pairs)
    or never reads it.

    `error` is what reading it as a table raised, `table` what it gave, `passes` whether
    composing passes any entry (and so reads it).

    Bad::

        {"components": {"s": {"__reference__": "app.Source", "path": "data.txt",
                              "__mirror__": "path"}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "path": "data.txt",
                              "__mirror__": {"path": "file"}}}}
    """
    place: Place = (*where, MIRROR)
    if error is not None:
        if passes:
            yield Problem(
                "mirror-not-dict",
                "error",
                place,
                f'"{MIRROR}" must be a table of entry -> keyword, not {_a(raw)} ({_why(error)})',
            )
        else:
            yield Problem(
                "mirror-not-dict",
                "warning",
                place,
                f'"{MIRROR}" is {_a(raw)}, which is no table (composing never reads it here, '
                "since the component has no entry to pass)",
            )
    elif not isinstance(raw, dict):
        yield Problem(
            "mirror-not-dict",
            "warning",
            place,
            f'"{MIRROR}" is {_a(raw)}, read as the table {short(table)}',
            "write a table",
        )


@rule("mirror-unused", "warning", "component")
def mirror_unused(key: object, names: set[str], where: Place) -> Iterator[Problem]:
    """The component's "__mirror__" renames a key that is no entry of the component
    (`names` are its entries), so it renames nothing.

    Bad::

        {"components": {"s": {"__reference__": "app.Source", "path": "data.txt",
                              "__mirror__": {"pth": "file"}}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "path": "data.txt",
                              "__mirror__": {"path": "file"}}}}
    """
    if key not in names:
        yield Problem(
            "mirror-unused",
            "warning",
            (*where, MIRROR, _name(key)),
            f"renames {short(key)}, which is no entry of the component",
            did_you_mean(str(key), sorted(names)),
        )


@rule("key-not-text", "error", "entry")
def key_not_text(key: object, where: Place, error: Exception) -> Iterator[Problem]:
    """A component's key is no text: neither `str` nor `bytes`, or bytes that are no UTF-8.

    `error` is what reading it raised.

    Bad::

        components:
          s: {__reference__: app.Source, file: data.txt, 2: x}

    Good::

        components:
          s: {__reference__: app.Source, file: data.txt}
    """
    if isinstance(error, UnicodeDecodeError):
        yield Problem("key-not-text", "error", (*where, _name(key)), "the key's bytes are no UTF-8 text")
    else:
        yield Problem("key-not-text", "error", (*where, _name(key)), f"a key must be text, not {_why(error)}")


@rule("keyword-not-text", "error", "entry")
def keyword_not_text(name: str, where: Place, error: Exception) -> Iterator[Problem]:
    """The keyword that "__mirror__" gives an entry is no text (a `str` that is no UTF-8,
    say).

    `error` is what reading it raised.

    Bad::

        {"components": {"s": {"__reference__": "app.Source", "path": "data.txt",
                              "__mirror__": {"path": "\\ud800"}}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "path": "data.txt",
                              "__mirror__": {"path": "file"}}}}
    """
    yield Problem(
        "keyword-not-text",
        "error",
        (*where, MIRROR, name),
        f"the keyword it gives must be text, not {_why(error)}",
    )


@rule("value-not-text", "error", "entry")
def value_not_text(key: object, where: Place, error: Exception) -> Iterator[Problem]:
    """An entry's value is a `str` that is no UTF-8 text (it holds a lone surrogate), which
    composing cannot compare with the marker.

    Bad::

        {"components": {"s": {"__reference__": "app.Source", "file": "\\ud800"}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    yield Problem("value-not-text", "error", (*where, _name(key)), f"the value is {_why(error)}")


@rule("cycle", "error", "entry")
def cycle(key: object, where: Place, path: list[str]) -> Iterator[Problem]:
    """A marked entry names a component that is being composed already: composing fails
    with the Core's "Circular composition" error, naming the path from it to itself (`path`).

    Bad::

        {"components": {"a": {"__reference__": "app.A", "b": "__compose__"},
                        "b": {"__reference__": "app.B", "a": "__compose__"}},
         "plan": {"__rule__": "linear", "__action__": []}}

    Good::

        {"components": {"a": {"__reference__": "app.A", "b": "__compose__"},
                        "b": {"__reference__": "app.B", "a": 1}},
         "plan": {"__rule__": "linear", "__action__": []}}
    """
    shown = " -> ".join(f'"{n}"' for n in path)
    yield Problem("cycle", "error", (*where, _name(key)), f"Circular composition: {shown}.")


@rule("missing-component", "error", "entry")
def missing_component(
    key: object, target: str, where: Place, note: str, hint: str | None
) -> Iterator[Problem]:
    """A marked entry names no component of the configuration.

    Bad::

        {"components": {"r": {"__reference__": "app.Report", "top": 3, "source": "__compose__"}}}

    Good::

        {"components": {"r": {"__reference__": "app.Report", "top": 3, "source": "__compose__"},
                        "source": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    yield Problem(
        "missing-component",
        "error",
        (*where, _name(key)),
        f'the marked entry "{target}" names no component{note}',
        hint,
    )


# -- the classes' rules (with imports) --------------------------------------------------------


@rule("reference-without-module", "error", "class")
def reference_without_module(key: str, where: Place) -> Iterator[Problem]:
    """A class key has no module part, and composing refuses it.

    Bad::

        {"components": {"s": {"__reference__": "Source", "file": "data.txt"}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    if "." not in key:
        yield Problem(
            "reference-without-module",
            "error",
            (*where, REFERENCE),
            f'the class key "{key}" has no module part (composing raises: Wrong reference "{key}" '
            "without a module.)",
            'write "<module>.<class>"',
        )


@rule("unresolved-class", "error", "class")
def unresolved_class(key: str, where: Place, error: Exception) -> Iterator[Problem]:
    """A class key names no class (its module cannot be imported, or has no such class).

    `error` is what looking it up raised.

    Bad::

        {"components": {"s": {"__reference__": "app.Sorce", "file": "data.txt"}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    place: Place = (*where, REFERENCE)
    if isinstance(error, registry.Unresolved):
        yield Problem("unresolved-class", "error", place, f'"{key}" names no class: {_why(error)}')
    else:
        yield Problem(
            "unresolved-class",
            "error",
            place,
            f'"{key}" names no class: importing its module raised {type(error).__name__}: {_why(error)}',
            registry.alias_hint(key),
        )


class ClassReading:
    """A class with what its call takes, from its signature (None where Python cannot tell)."""

    def __init__(self, key: str, cls: type) -> None:
        self.key = key
        self.cls = cls
        self.callable = any("__call__" in vars(k) for k in cls.__mro__)
        self.parameters = registry.parameters(cls)
        parameters = self.parameters or ()
        keyword_kinds = (registry.POSITIONAL_OR_KEYWORD, registry.KEYWORD_ONLY)
        self.takes_any = any(kind == registry.VAR_KEYWORD for _, kind, _ in parameters)
        self.named = {name: None for name, kind, _ in parameters if kind in keyword_kinds}
        needed = [(name, kind) for name, kind, default in parameters if not default]
        self.positional = [name for name, kind in needed if kind == registry.POSITIONAL_ONLY]
        self.required = [name for name, kind in needed if kind in keyword_kinds]
        # Takes any keywords composing can pass: nothing to tell about them.
        self.open = self.parameters is None or (self.takes_any and not self.required and not self.positional)
        self.needed = frozenset(n for n in self.required if n != LOGGER)  # those entries can give
        # Those a plain component's own entries give when its table holds them all (none of
        # them its class key or its marker; of a class that needs one, no table tells it so).
        self.entries_needed = self.needed if not self.needed & {REFERENCE, COMPOSE} else {None}
        # The verdict for plain components that leave no required keyword missing, by
        # whether the plan runs them (for a class that takes any keywords).
        self.complete: list[tuple[Problem, ...] | None] = [None, None]

    def depends(self, keywords: tuple[str, ...]) -> Collection[str]:
        """What of these keywords the class rules' verdict depends on: none for a class that
        takes any keywords and needs none; the required ones missing for one that takes any;
        all of them otherwise."""
        if self.open:
            return ()
        if self.takes_any:
            return self.needed.difference(keywords)
        return keywords

    @property
    def shown(self) -> _Shown:
        return _Shown(self.key, self.cls)


@rule("not-callable", "error", "class")
def not_callable(cls: ClassReading, where: Place, runs: bool) -> Iterator[Problem]:
    """The plan runs a component whose objects cannot be called (its class has no
    `__call__`).

    Bad::

        {"components": {"store": {"__reference__": "app.Store", "path": "out"}}}

    Good::

        {"components": {"store": {"__reference__": "app.Store", "path": "out"}},
         "plan": {"__rule__": "linear", "__action__": []}}
    """
    if runs and not cls.callable:
        yield Problem(
            "not-callable",
            "error",
            where,
            f"the plan runs this component, but {cls.key} objects cannot be called (they have no __call__)",
        )


@rule("signature-unknown", "warning", "class")
def signature_unknown(cls: ClassReading, where: Place) -> Iterator[Problem]:
    """A class whose signature Python cannot read (a class written in C, say), so the
    keywords composing passes it are not checked; said once per class key.

    Bad::

        {"components": {"n": {"__reference__": "builtins.int"}},
         "plan": {"__rule__": "linear", "__action__": []}}

    Good::

        {"components": {"n": {"__reference__": "app.Store", "path": "out"}},
         "plan": {"__rule__": "linear", "__action__": []}}
    """
    if cls.parameters is None:
        yield Problem(
            "signature-unknown",
            "warning",
            where,
            f"the signature of {cls.key} cannot be read, so the keywords composing passes it are not checked",
        )


@rule("no-logger", "error", "class")
def no_logger(cls: ClassReading, where: Place) -> Iterator[Problem]:
    """A class that takes no "logger" keyword (nor `**kwargs`), which composing passes every
    component.

    Bad::

        {"components": {"t": {"__reference__": "string.Template", "template": "$x"}},
         "plan": {"__rule__": "linear", "__action__": []}}

    Good::

        {"components": {"s": {"__reference__": "app.Store", "path": "out"}},
         "plan": {"__rule__": "linear", "__action__": []}}
    """
    if not cls.open and not cls.takes_any and LOGGER not in cls.named:
        yield Problem(
            "no-logger",
            "error",
            where,
            f'{cls.shown} takes no "logger": every component receives its logger under that keyword',
            "add a logger parameter (or **kwargs)",
        )


@rule("unknown-keyword", "error", "class")
def unknown_keyword(cls: ClassReading, where: Place, keywords: Mapping[str, object]) -> Iterator[Problem]:
    """An entry (or a marked entry) passes a keyword that the class's signature does not
    take.

    `keywords` are those composing passes, each with its entry's key.

    Bad::

        {"components": {"s": {"__reference__": "app.Store", "pth": "out"}},
         "plan": {"__rule__": "linear", "__action__": []}}

    Good::

        {"components": {"s": {"__reference__": "app.Store", "path": "out"}},
         "plan": {"__rule__": "linear", "__action__": []}}
    """
    if cls.open or cls.takes_any:
        return
    named = cls.named
    free = [n for n in named if n not in keywords and n != LOGGER]
    for keyword, key in keywords.items():
        if keyword in named:
            continue
        entry = _name(key)
        renamed = f" (renamed from {entry!r} by {MIRROR})" if entry != keyword else ""
        yield Problem(
            "unknown-keyword",
            "error",
            (*where, entry),
            f"{cls.shown} takes no keyword {keyword!r}{renamed}",
            did_you_mean(keyword, free),
        )


@rule("missing-keyword", "error", "class")
def missing_keyword(cls: ClassReading, where: Place, keywords: Mapping[str, object]) -> Iterator[Problem]:
    """The class needs a keyword that no entry gives (or a positional argument, which
    composing never passes).

    Bad::

        {"components": {"s": {"__reference__": "app.Store"}},
         "plan": {"__rule__": "linear", "__action__": []}}

    Good::

        {"components": {"s": {"__reference__": "app.Store", "path": "out"}},
         "plan": {"__rule__": "linear", "__action__": []}}
    """
    if cls.open:
        return
    for n in cls.positional:
        yield Problem(
            "missing-keyword",
            "error",
            where,
            f"{cls.shown} needs the positional argument {n!r}, and composing passes keywords only",
        )
    for n in cls.required:
        if n not in keywords and n != LOGGER:
            yield Problem(
                "missing-keyword", "error", where, f"{cls.shown} needs the keyword {n!r}", f'add "{n}": ...'
            )


# -- what the check adds at its end -----------------------------------------------------------


@rule("duplicate-key", "error", "file")
def duplicate_key(app: Application, finder: Any) -> list[Problem]:
    """A key given twice in one table of the file: the reader keeps only the last.

    Bad::

        {"components": {"s": {"__reference__": "app.Source", "file": "a.txt", "file": "data.txt"}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    from .findings import duplicate_keys

    return duplicate_keys(app, finder)


@rule("type-mismatch", "error", "file")
def type_mismatch(app: Application) -> list[Problem]:
    """An entry's value is not of the type the class's annotation gives its keyword (with
    imports).

    Bad::

        {"components": {"s": {"__reference__": "app.Sample", "size": "ten"}},
         "plan": {"__rule__": "linear", "__action__": []}}

    Good::

        {"components": {"s": {"__reference__": "app.Sample", "size": 10}},
         "plan": {"__rule__": "linear", "__action__": []}}
    """
    from .findings import type_mismatches

    return type_mismatches(app)


# -- the driver -------------------------------------------------------------------------------


_is_str = str.__instancecheck__
_UNSEEN: Any = object()


def _hashable(value: object) -> bool:
    try:
        hash(value)
    except TypeError:
        return False
    return True


class _Walk:
    """Walks the model as a run reads it and asks the rules about each part: the plan, the
    components' names, then the components in the order composing reaches them."""

    def __init__(self, app: Application, imports: bool) -> None:
        self.model = Model(app.components, app.plan)
        self.components = app.components
        self.plan = app.plan
        self.imports = imports
        self.problems: list[Problem] = []
        self.done: set[str] = set()
        self.under_way: list[str] = []
        self.on_path: dict[str, int] = {}
        self.names: list[str] | None = None
        self.hint_budget = 100_000
        self.finished: list[str] = []
        self.deferred: list[Problem] = []
        self.run_names: dict[str, None] = {}  # the components the plan runs, in plan order
        self.classes: dict[str, ClassReading | None] = {}
        self.unreadable: set[str] = set()  # class keys whose unknown signature was told
        # The class rules' verdict for a plain component: by (class key, keywords, whether
        # the plan runs it), the problems they found, placed at a component named "".
        self.verdicts: dict[tuple[str, Collection[str], bool], tuple[Problem, ...]] = {}
        # What the native walk has been told finds nothing (`silence`).
        self.silenced: set[tuple[Any, ...]] = set()
        self.names_all_str = False

    def name_hint(self, word: str) -> str | None:
        """A did-you-mean among the component names. The names compared with, over the whole
        check, are bounded, so that a file of many slips is checked in time in proportion to
        its size."""
        if self.names is None:
            self.names = [k for k in self.components if isinstance(k, str)]
        if self.hint_budget < len(self.names):
            return None
        self.hint_budget -= len(self.names)
        return did_you_mean(word, self.names)

    # -- the plan -----------------------------------------------------------------------------

    def read_plan(self) -> None:
        table = self.plan
        problems = self.problems
        for key in table:
            problems += ignored_key(table, key, ("plan",), PLAN_KEYS)
        plan = PlanReading(table)
        problems += missing_rule(plan)
        problems += bad_rule(plan, named=False)
        problems += missing_actions(plan)
        problems += actions_not_list(plan)
        problems += bad_rule(plan, named=True)
        if plan.actions is None:
            return
        native = self.model.native
        runs = (
            native.usual_actions(plan.actions)
            if native is not None
            else _usual_actions(plan.actions, self.components)
        )
        if runs is not None:
            self.run_names.update(runs)
            return
        for position, raw in enumerate(plan.actions):
            self.read_action(ActionReading(raw, position))

    def read_action(self, action: ActionReading) -> None:
        problems = self.problems
        problems += action_not_mapping(action)
        if action.table is None:
            return
        for key in action.table:
            problems += ignored_key(action.table, key, action.where, ACTION_KEYS)
        problems += missing_name(action)
        problems += name_not_text(action)
        problems += missing_enable(action)
        problems += enable_text(action)
        if action.name is None:
            return
        if action.name not in self.components:
            problems += unknown_action(action, self.name_hint)
        elif action.enabled:
            self.run_names[action.name] = None

    # -- the components ---------------------------------------------------------------------

    def read_names(self) -> None:
        if all(map(_is_str, self.components)):
            self.names_all_str = True
            return
        for key in self.components:
            self.problems += component_name(key)

    def visit(self, names: Iterable[str]) -> None:
        """Follows the composition of each of `names` that is not done already. The native
        reading walks the plain components whose class rules are known to find nothing (see
        `silence`); the others are followed here."""
        done, component, finished = self.done, self.model.component, self.finished
        run_names, native = self.run_names, self.model.native
        names = names if names.__class__ is list else list(names)
        at, count = 0, len(names)
        while at < count:
            if native is not None:
                at = native.visit(names, at, done, finished, run_names)
                if at >= count:
                    break
            name = names[at]
            at += 1
            if name in done:
                continue
            found = component(name)
            if found is None or not found.plain:
                self.compose(name)
                continue
            for target, _ in found.marked:
                if target not in done:
                    break
            else:
                # A plain component whose marked entries are all composed already: only the
                # rules about its class have anything to say.
                done.add(name)
                self.plain_done(found)
                self.silence(found)
                finished.append(name)
                continue
            self.compose(name)

    def plain_done(self, found: Component) -> None:
        """The rules about the class of a plain component whose marked entries are all composed."""
        key: str = found.class_key  # type: ignore[assignment]
        cls = self.classes.get(key, _UNSEEN)
        if cls is _UNSEEN:
            cls = self.class_of(key, found.place)
        if cls is None:
            return
        runs = found.name in self.run_names
        if cls.open:
            if cls.parameters is None or (not cls.callable and runs):
                self.plain_call(found, cls)
            return
        # The usual class: the verdict kept for what it depends on.
        keywords: tuple[str, ...] = found.keywords  # type: ignore[assignment]
        verdicts = self.verdicts
        if not cls.takes_any:
            verdict = verdicts.get((key, keywords, runs))
        elif found.config.keys() >= cls.entries_needed:  # type: ignore[union-attr]
            verdict = cls.complete[runs]
        else:
            lacking = cls.needed.difference(keywords)
            verdict = verdicts.get((key, lacking, runs)) if lacking else cls.complete[runs]
        if verdict is None:
            verdict = self.verdict(cls, keywords, runs)
        if verdict:
            self.place_verdict(found, verdict)

    def silence(self, found: Component) -> None:
        """Tells the native reading which later plain components are like this one, whose class
        rules have found all they will: those of its class key and plan role (and, for a class
        whose verdict depends on every keyword, its keywords), which the native walk then passes
        over itself. Told only when another such component would find nothing, as this one's
        rules, asked again, show."""
        native = self.model.native
        key: str = found.class_key  # type: ignore[assignment]
        runs = found.name in self.run_names
        if native is None or (key, runs) in self.silenced:
            return
        cls = self.classes.get(key, _UNSEEN)
        if cls is _UNSEEN:
            return
        keywords: tuple[str, ...] = found.keywords  # type: ignore[assignment]
        exact = cls is not None and not cls.open and not cls.takes_any
        if exact and (key, keywords, runs) in self.silenced:
            return
        if cls is not None and not cls.open and cls.takes_any and cls.needed.difference(keywords):
            return
        problems, self.problems = self.problems, []
        try:
            self.plain_done(found)
            quiet = not self.problems
        finally:
            self.problems = problems
        if not quiet:
            return
        if exact:
            self.silenced.add((key, keywords, runs))
            native.silence(key, keywords, runs)
        else:
            self.silenced.add((key, runs))
            native.silence_class(key, runs, tuple(cls.needed) if cls is not None else ())

    def compose(self, name: str) -> None:
        """Follows the composition of `name` as the Core would carry it out, without a stack
        frame per component: each component's steps run as a generator, which hands back the
        name of each component its marked entries need before it goes on."""
        stack = [self.steps(name)]
        self.on_path[name] = len(self.under_way)
        self.under_way.append(name)
        self.done.add(name)
        native, done, finished_names, run_names, on_path = (
            self.model.native,
            self.done,
            self.finished,
            self.run_names,
            self.on_path,
        )
        while stack:
            child = next(stack[-1], None)
            if child is None:
                stack.pop()
                finished = self.under_way.pop()
                del self.on_path[finished]
                self.finished.append(finished)
                continue
            if native is not None and native.visit([child], 0, done, finished_names, run_names, on_path):
                continue  # composed by the native walk, with what it composes, finding nothing
            self.on_path[child] = len(self.under_way)
            self.under_way.append(child)
            self.done.add(child)
            stack.append(self.steps(child))
        self.problems += self.deferred
        self.deferred = []

    def steps(self, name: str) -> Iterator[str]:
        found = self.model.component(name)
        assert found is not None
        if found.plain:
            return self.plain_steps(found)
        return self.full_steps(name, self.components[name], found.place)

    def plain_steps(self, component: Component) -> Iterator[str]:
        """The steps of a plain component: the key-and-value rules have nothing to say about
        it, only its class and its marked entries."""
        where = component.place
        cls = self.class_of(component.class_key, where)  # type: ignore[arg-type]
        for target, _ in component.marked:
            found = self.marked(target, target, where)
            if found is not None:
                yield found
        if cls is not None:
            self.plain_call(component, cls)
        self.silence(component)

    def marked(self, key: object, target: str, where: Place, note: str = "") -> str | None:
        """A marked entry: its component, when that is to be composed now, or None when it is
        composed already or cannot be (a cycle, a missing component: reported here)."""
        if target in self.on_path:
            path = [*self.under_way[self.on_path[target] :], target]
            self.problems += cycle(key, where, path)
        elif target in self.done:
            return None
        elif target not in self.components:
            self.problems += missing_component(key, target, where, note, self.name_hint(target))
        else:
            return target
        return None

    def full_steps(self, name: str, raw: object, where: Place) -> Iterator[str]:
        problems = self.problems
        problems += component_not_mapping(raw, where)
        try:
            component = as_dict(raw)
        except Exception:
            return
        problems += missing_reference(component, where)
        problems += reference_not_text(component, where)
        found = self.model.component(name)
        key_text = found.class_key if found is not None and REFERENCE in component else None
        entries, spelled, mirror_marked, later = self.markers(component, where)
        if key_text is not None:
            self.class_of(key_text, where)
        self.keys(component, where)
        mirror, unreadable = self.mirror(component, entries, where, mirror_marked)
        keywords: dict[str, object] = {}
        spelled_failed = False
        for key, value in entries:
            if key.__class__ is str and key.isascii():  # the usual key: no reading can fail
                key_bytes = b""
                if len(key) >= 4 and (key[:2] == "__" or key[-2:] == "__"):
                    continue
            else:
                try:
                    key_bytes = text(key)
                except NotText as error:
                    problems += key_not_text(key, where, error)
                    continue
                if reserved(key_bytes):
                    continue
            if unreadable is not None:
                # Composing reads "__mirror__" for the first entry it passes, and fails there.
                problems.append(unreadable)
                unreadable = None
            if mirror is None and not key_bytes:
                keyword: str | None = key
            else:
                keyword = self.keyword(key, key_bytes or text(key), mirror, where)
            if value.__class__ is str and value.isascii():
                is_marked = value == MARKER
            else:
                try:
                    is_marked = is_marker(value)
                except NotText as error:
                    problems += value_not_text(key, where, error)
                    continue
            if keyword is not None:
                keywords[keyword] = key
            if not is_marked:
                continue
            note = ""
            if spelled and key in spelled:
                # One slip, one problem: composing fails at the first letter that names nothing.
                if spelled_failed:
                    continue
                if key not in self.components:
                    spelled_failed = True
                    note = f' (the "{COMPOSE}" string marks one entry per character)'
            target = self.marked(
                key, key if not key_bytes else key_bytes.decode("utf-8", "replace"), where, note
            )
            if target is not None:
                yield target
        if key_text is not None:
            if spelled_failed:
                keywords = {k: v for k, v in keywords.items() if v not in spelled}
            self.call(name, key_text, keywords, where)
        # What only a later compose of the configuration fails on, after all this one meets.
        self.deferred += later

    def markers(
        self, component: dict[Any, Any], where: Place
    ) -> tuple[list[tuple[Any, Any]], set[Any], Place | None, list[Problem]]:
        """The entries composing walks, "__compose__" applied; the entries a "__compose__"
        string adds; the place where "__compose__" names "__mirror__"; and the problems that
        only a later compose of the configuration meets."""
        problems = self.problems
        problems += compose_not_list(component, where)
        if COMPOSE not in component:
            return list(component.items()), set(), None, []
        marked = component[COMPOSE]
        try:
            elements = as_list(marked)
        except Exception:
            return list(component.items()), set(), None, []
        entries = dict(component)
        mirror_marked: Place | None = None
        later: list[Problem] = []
        for position, element in enumerate(elements):
            place = (*where, COMPOSE, position)
            found = compose_element(self.components, element, place)
            if not _hashable(element):
                problems += found
                return list(component.items()), set(), mirror_marked, later
            for problem in found:
                # A reserved key marked: composing this configuration again is what fails.
                (later if problem.severity == "error" else problems).append(problem)
            if isinstance(element, str) and element == MIRROR:
                mirror_marked = place
            entries[element] = MARKER
        spelled = {e for e in elements if e not in component} if isinstance(marked, str) else set()
        return list(entries.items()), spelled, mirror_marked, later

    def keys(self, component: dict[Any, Any], where: Place) -> None:
        """The rules about each key of a component that composing ignores or never passes."""
        problems = self.problems
        for key in component:
            if key.__class__ is str and key.isascii() and key != LOGGER:  # the usual key, told quickly
                if len(key) < 4 or not (key[:2] == "__" or key[-2:] == "__") or key in COMPONENT_KEYS:
                    continue
            elif not isinstance(key, (str, bytes)) or key in COMPONENT_KEYS:
                continue
            try:
                key_bytes = text(key)
            except NotText:
                continue
            if reserved(key_bytes):
                problems += ignored_key(component, key, where, COMPONENT_KEYS)
            else:
                problems += logger_entry(component, key, where)

    def mirror(
        self, component: dict[Any, Any], entries: list[tuple[Any, Any]], where: Place, marked_at: Place | None
    ) -> tuple[dict[Any, Any] | None, Problem | None]:
        """The "__mirror__" table (None when there is none or it cannot be read), and the
        error of one that cannot be read, for the walk to report where composing meets it."""
        if MIRROR not in component and marked_at is None:
            return None, None
        problems = self.problems
        raw = MARKER if marked_at is not None else component[MIRROR]
        walked = [k for k, _ in entries if is_text(k) and not reserved(text(k))]
        try:
            table = as_dict(raw)
        except Exception as error:
            if marked_at is not None:
                found = list(compose_element(self.components, MIRROR, marked_at, error if walked else True))
            else:
                found = list(mirror_not_dict(raw, where, error, bool(walked), None))
            if walked:
                return None, found[0]
            problems += found
            return None, None
        problems += mirror_not_dict(raw, where, None, bool(walked), table)
        names = {text(k).decode("utf-8", "replace") for k in walked}
        for key, renamed in table.items():
            if key not in names:
                problems += mirror_unused(key, names, where)
            else:
                problems += logger_entry(component, key, where, renamed, mirrored=True)
        return table, None

    def keyword(
        self, key: object, key_bytes: bytes, mirror: dict[Any, Any] | None, where: Place
    ) -> str | None:
        """The keyword an entry is passed under, None when it cannot be read (reported)."""
        try:
            name = key_bytes.decode("utf-8")
        except UnicodeDecodeError as error:
            self.problems += key_not_text(key, where, error)
            return None
        if mirror is None or name not in mirror:
            return name
        renamed = mirror[name]
        try:
            return text(renamed if isinstance(renamed, str) else str(renamed)).decode("utf-8")
        except Exception as error:
            self.problems += keyword_not_text(name, where, error)
            return None

    # -- classes ----------------------------------------------------------------------------

    def class_of(self, key: str, where: Place) -> ClassReading | None:
        """The class a class key names, looked up once (with imports): the rules about the
        key are asked the first time."""
        if "." not in key:
            self.problems += reference_without_module(key, where)
            return None
        if key in self.classes:
            return self.classes[key]
        if not self.imports:
            self.classes[key] = None
            return None
        reading: ClassReading | None = None
        try:
            reading = ClassReading(key, registry.find(key))
        except Exception as error:
            self.problems += unresolved_class(key, where, error)
        self.classes[key] = reading
        return reading

    def call(self, name: str, key: str, keywords: Mapping[str, object], where: Place) -> None:
        """The rules about the call composing makes of the class, with these keywords."""
        cls = self.classes.get(key)
        if cls is None:
            return
        self.problems += self.class_problems(cls, keywords, name in self.run_names, where)
        self.signature_told(cls, where)

    def class_problems(
        self, cls: ClassReading, keywords: Mapping[str, object], runs: bool, where: Place
    ) -> list[Problem]:
        problems = list(not_callable(cls, where, runs))
        if not cls.open:
            problems += no_logger(cls, where)
            problems += unknown_keyword(cls, where, keywords)
            problems += missing_keyword(cls, where, keywords)
        return problems

    def signature_told(self, cls: ClassReading, where: Place) -> None:
        """`signature-unknown`, once per class key."""
        if cls.parameters is None and cls.key not in self.unreadable:
            self.unreadable.add(cls.key)
            self.problems += signature_unknown(cls, where)

    def plain_call(self, component: Component, cls: ClassReading) -> None:
        """`call` for a plain component: the class rules are asked once per class key, the
        keywords their verdict depends on (`ClassReading.depends`) and whether the plan runs
        the component, and their verdict is reused."""
        keywords = component.keywords
        assert keywords is not None
        runs = component.name in self.run_names
        if not cls.open or (runs and not cls.callable):
            depends = cls.depends(keywords)
            verdict = self.verdicts.get((cls.key, depends, runs)) if depends else cls.complete[runs]
            if verdict is None:
                verdict = self.verdict(cls, keywords, runs)
            if verdict:
                self.place_verdict(component, verdict)
        if cls.parameters is None:
            self.signature_told(cls, component.place)

    def verdict(self, cls: ClassReading, keywords: tuple[str, ...], runs: bool) -> tuple[Problem, ...]:
        """What the class rules find for a plain component of these keywords, placed at a
        component named "", and kept."""
        given = {k: k for k in keywords}
        found = tuple(self.class_problems(cls, given, runs, ("components", "")))
        depends = cls.depends(keywords)
        if depends:
            self.verdicts[cls.key, depends, runs] = found
        else:
            cls.complete[runs] = found
        return found

    def place_verdict(self, component: Component, verdict: tuple[Problem, ...]) -> None:
        name = component.name
        self.problems += [replace(p, place=("components", name, *p.place[2:])) for p in verdict]

    # -- the whole --------------------------------------------------------------------------

    def run(self) -> Report:
        self.read_plan()
        self.read_names()
        done = self.done
        self.visit(self.run_names)
        planned = frozenset(done)
        order = tuple(self.finished)
        if not done.issuperset(self.components):
            components = self.components
            self.visit(
                list(components) if self.names_all_str else [n for n in components if isinstance(n, str)]
            )
        return Report(tuple(self.problems), planned, order, self.model)


def check(app: Application, *, imports: bool = False) -> Report:
    """Check an application without building it; see the module's description.

    With `imports=True` the classes' modules are imported, with the application's `paths`
    importable.
    """
    from .findings import complete

    if not imports:
        return complete(app, _Walk(app, False).run(), imports=False)
    with app.importable():
        return complete(app, _Walk(app, True).run(), imports=True)
