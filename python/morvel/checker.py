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
"""

from __future__ import annotations

import json
import re
from collections.abc import Iterator, Mapping

from . import registry
from .app import Application
from .model import Model
from .model import plain as _plain
from .model import plain_keys as _plain_keys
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
    plain_marks,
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
    from typing import Any, Literal

    Severity = Literal["error", "warning"]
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


_JUST_STR = frozenset({str})
_is_str = str.__instancecheck__


def _safe_target(name: str) -> bool:
    """Whether a component name may be the element of a plain component's "__compose__"."""
    return (
        name.__class__ is str
        and name.isascii()
        and name != LOGGER
        and not (len(name) >= 4 and (name[:2] == "__" or name[-2:] == "__"))
    )


class _Shown:
    """A class key with its signature, made into text only when a problem shows it."""

    def __init__(self, key: str, signature: inspect.Signature) -> None:
        self.key = key
        self.signature = signature

    def __format__(self, format_spec: str) -> str:
        return self.key + short_signature(self.signature)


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


class _Accepts:
    """What a class's call takes, from its signature (None where Python cannot tell)."""

    def __init__(self, cls: type) -> None:
        self.callable = any("__call__" in vars(k) for k in cls.__mro__)
        self.signature = registry.signature(cls)
        parameters = self.signature.parameters.values() if self.signature is not None else ()
        import inspect

        keyword_kinds = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)
        self.takes_any = any(p.kind is inspect.Parameter.VAR_KEYWORD for p in parameters)
        self.named = {p.name: None for p in parameters if p.kind in keyword_kinds}
        needed = [p for p in parameters if p.default is inspect.Parameter.empty]
        self.positional = [p.name for p in needed if p.kind is inspect.Parameter.POSITIONAL_ONLY]
        self.required = [p.name for p in needed if p.kind in keyword_kinds]
        # For `fits`: per set of plain keys, whether they are all taken, and the required
        # keywords they leave to the marked entries.
        self.by_keys: dict[tuple[str, ...], tuple[bool, tuple[str, ...]]] = {}
        self.quiet = (
            self.signature is not None and self.takes_any and not self.required and not self.positional
        )

    def fits(self, keys: tuple[str, ...], marked: list[str] | None) -> bool:
        """Whether `_Checker.call` finds nothing to report, but `not-callable`, for a plain
        component with these keys (but "__reference__" and "__compose__") and marked names."""
        if self.quiet:
            return True
        if self.signature is None:
            return False
        if self.positional or not (self.takes_any or LOGGER in self.named):
            return False
        verdict = self.by_keys.get(keys)
        if verdict is None:
            taken = self.takes_any or all(k in self.named for k in keys)
            left = tuple(n for n in self.required if n != LOGGER and n not in keys)
            verdict = self.by_keys[keys] = (taken, left)
        taken, left = verdict
        if not taken:
            return False
        if not marked:
            return not left
        if not self.takes_any and not all(e in self.named for e in marked):
            return False
        return not left or all(n in marked for n in left)

    def fits_any(self, keys: tuple[str, ...]) -> bool:
        """Whether `fits` holds for these keys whatever the marked names are (once it has
        been asked about them)."""
        if self.quiet:
            return True
        verdict = self.by_keys.get(keys)
        return verdict is not None and self.takes_any and not self.positional and not verdict[1]


class _Checker:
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
        self.unreadable: set[str] = set()  # class keys whose signature cannot be read
        self.deferred: list[Problem] = []
        self.hint_budget = 100_000  # the names under way, by their place in `under_way`
        self.finished: list[str] = []
        self.visited_by_plan: set[str] = set()
        self.actions: list[Mapping[Any, Any]] = []
        self.run_names: dict[str, None] = {}  # the components the plan runs, in plan order
        self.classes: dict[str, type | None] = {}
        self.accepts: dict[type, _Accepts] = {}
        # For `quick`: the components done whose names a plain "__compose__" may hold, and
        # for each tuple of `str` keys met, its plain keys (None if it has others) and the
        # class keys under which components of those keys have nothing to report.
        self.targets: set[str] = set()
        self.shapes: dict[tuple[str, ...], tuple[tuple[str, ...] | None, dict[str, None]]] = {}
        self.same_keys: dict[tuple[int, ...], tuple[tuple[str, ...] | None, dict[str, None]]] = {}
        self.kept: list[tuple[str, ...]] = []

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

    def report(
        self, code: str, severity: Severity, place: Place, message: str, suggestion: str | None = None
    ) -> None:
        self.problems.append(Problem(code, severity, place, message, suggestion))

    # -- the plan -----------------------------------------------------------------------

    def keys_execute_ignores(self, table: Mapping[Any, Any], known: tuple[str, ...], where: Place) -> None:
        """Reports the keys of the plan or of an action that look like a slip for one of `known`."""
        for key in table:
            if key in known or not isinstance(key, str):
                continue
            meant = _reserved_hint(key, known, table)
            if meant is not None:
                self.report("ignored-key", "warning", (*where, key), "execute ignores this key", meant)

    def read_plan(self) -> None:
        plan = self.plan
        where: Place = ("plan",)
        self.keys_execute_ignores(plan, PLAN_KEYS, where)
        # In the order execute reads the plan: the rule as text, the actions as a list, and only
        # then the rule's value.
        rule_text: str | None = None
        if RULE not in plan:
            self.report(
                "missing-rule", "error", where, f'the plan has no "{RULE}"', 'add "__rule__": "linear"'
            )
        else:
            rule = plan[RULE]
            try:
                rule_text = rule_text_of(rule)
                text(rule_text)
            except Exception as error:
                self.report(
                    "bad-rule", "error", (*where, RULE), f"the rule cannot be read as text: {_why(error)}"
                )
                rule_text = None
        actions: list[Any] | None = None
        if ACTION not in plan:
            self.report(
                "missing-actions", "error", where, f'the plan has no "{ACTION}"', 'add "__action__": [...]'
            )
        else:
            try:
                actions = as_list(plan[ACTION])
            except Exception as error:
                self.report(
                    "actions-not-list",
                    "error",
                    (*where, ACTION),
                    f'"{ACTION}" must be a list of actions, not {_a(plan[ACTION])} ({_why(error)})',
                )
            else:
                if not isinstance(plan[ACTION], list):
                    self.report(
                        "actions-not-list",
                        "warning",
                        (*where, ACTION),
                        f'"{ACTION}" is {_a(plan[ACTION])}, read as the list {short(actions)}',
                        "write a list of actions",
                    )
        if rule_text is not None and rule_text not in RULES:
            self.report(
                "bad-rule",
                "error",
                (*where, RULE),
                f'the rule {short(plan[RULE])} is neither "linear" nor "default" (execute refuses it: '
                '"Please select a schedule rule in linear (or default).")',
                did_you_mean(rule_text, RULES) or 'write "linear"',
            )
        if actions is None:
            return
        components, run_names = self.components, self.run_names
        for position, raw in enumerate(actions):
            if raw.__class__ is dict and len(raw) == 2:  # the usual action, told quickly
                named, flag = raw.get(NAME), raw.get(ENABLE)
                if (
                    named.__class__ is str
                    and named.isascii()
                    and flag.__class__ is bool
                    and named in components
                ):
                    if flag:
                        run_names[named] = None
                    continue
            self.read_action(position, raw)

    def read_action(self, position: int, raw: object) -> None:
        where: Place = ("plan", ACTION, position)
        if isinstance(raw, dict):
            action: dict[Any, Any] = raw
        else:
            try:
                action = as_dict(raw)
            except Exception as error:
                self.report(
                    "action-not-mapping",
                    "error",
                    where,
                    f"an action must be a table, not {_a(raw)} ({_why(error)})",
                    'write {"__name__": ..., "__enable__": true}',
                )
                return
            self.report(
                "action-not-mapping",
                "warning",
                where,
                f"the action is {_a(raw)}, read as the table {short(action)}",
                "write a table",
            )
        self.keys_execute_ignores(action, ACTION_KEYS, where)
        name: str | None = None
        if NAME not in action:
            self.report("missing-name", "error", where, f'the action has no "{NAME}"')
        else:
            try:
                name = text(action[NAME]).decode("utf-8")
            except (NotText, UnicodeDecodeError) as error:
                self.report(
                    "name-not-text",
                    "error",
                    (*where, NAME),
                    f"the action's name must be text, not {_why(error)}",
                )
        if ENABLE not in action:
            self.report(
                "missing-enable",
                "error",
                where,
                f'the action has no "{ENABLE}" (a disabled action needs one too)',
                'add "__enable__": true',
            )
            enabled = False
        else:
            flag = action[ENABLE]
            enabled = _enabled(action)
            if isinstance(flag, str) and flag.strip().lower() in ("false", "no", "off", "0", "none", "null"):
                self.report(
                    "enable-text",
                    "warning",
                    (*where, ENABLE),
                    f"{short(flag)} is text, and any text but the empty one enables the action",
                    "write false",
                )
        if name is None:
            return
        if name not in self.components:
            hint = self.name_hint(name)
            if enabled:
                self.report(
                    "unknown-action",
                    "error",
                    (*where, NAME),
                    f'no component "{name}" to run',
                    hint,
                )
            else:
                self.report(
                    "unknown-action",
                    "warning",
                    (*where, NAME),
                    f'no component "{name}" (the action is disabled, so nothing fails yet)',
                    hint,
                )
        elif enabled:
            self.run_names[name] = None

    # -- the components ---------------------------------------------------------------------

    def read_names(self) -> None:
        if all(map(_is_str, self.components)):
            return
        for key in self.components:
            if not isinstance(key, str):
                kind = "bytes" if isinstance(key, bytes) else type(key).__name__
                self.report(
                    "component-name",
                    "error",
                    ("components", _name(key)),
                    f"a component's name must be a str, not {kind}: the Core looks components up by str, "
                    "so nothing can compose or run this one",
                    f'name it "{key.decode("utf-8", "replace") if isinstance(key, bytes) else key}"',
                )

    def compose(self, name: str) -> None:
        """Follows the composition of `name` as the Core would carry it out, without a stack
        frame per component: each component's steps run as a generator, which hands back the
        name of each component its marked entries need before it goes on."""
        stack = [self.steps(name)]
        self.on_path[name] = len(self.under_way)
        self.under_way.append(name)
        self.done.add(name)
        while stack:
            child = next(stack[-1], None)
            if child is None:
                stack.pop()
                finished = self.under_way.pop()
                del self.on_path[finished]
                self.finished.append(finished)
                if _safe_target(finished):
                    self.targets.add(finished)
                continue
            self.on_path[child] = len(self.under_way)
            self.under_way.append(child)
            self.done.add(child)
            stack.append(self.steps(child))
        self.problems += self.deferred
        self.deferred = []

    def quick(self, name: str) -> bool:
        """`compose` of a plain component (see `_plain`) that needs no component but those
        done already, told without its steps: False, having done nothing, for any other. Only
        while no component is under way."""
        component = self.components[name]
        if component.__class__ is not dict:
            return False
        # The shape of the very key objects met before (a JSON file's components share theirs),
        # or else of equal keys, once they are known to be `str`.
        ids = tuple(map(id, component))
        shape = self.same_keys.get(ids)
        if shape is None:
            if not _JUST_STR.issuperset(map(type, component)):
                return False
            shape = self.shapes.get(tuple(component))
            if shape is None:
                shape = self.shapes[tuple(component)] = (_plain_keys(component), {})
            self.same_keys[ids] = shape
            self.kept.append(tuple(component))  # so that the ids stay theirs
        keys, fine = shape
        if keys is None:
            return False
        marked = plain_marks(component)
        if (
            marked is None
            or not "".join(filter(_is_str, component.values())).isascii()
            or not _JUST_STR.issuperset(map(type, marked))
            or not self.targets.issuperset(marked)
        ):
            return False
        reference = component[REFERENCE]
        if reference.__class__ is not str:
            return False
        self.done.add(name)
        if reference not in fine:
            self.quick_call(name, reference, keys, marked, fine)
        self.finished.append(name)
        if ("__" not in name and name != LOGGER and name.isascii()) or _safe_target(name):
            self.targets.add(name)
        return True

    def quick_call(
        self,
        name: str,
        reference: str,
        keys: tuple[str, ...],
        marked: list[str] | None,
        fine: dict[str, None],
    ) -> None:
        """`find_class` and `call` for `quick`; a class key under which any component of these
        keys has nothing to report goes into `fine`."""
        if "." not in reference or (self.imports and reference not in self.classes):
            self.find_class(reference, ("components", name))
        if "." not in reference:
            return
        cls = self.classes.get(reference)
        if cls is None:
            fine[reference] = None
            return
        accepts = self.accepts.get(cls)
        if accepts is None:
            accepts = self.accepts[cls] = _Accepts(cls)
        if accepts.fits(keys, marked) and (accepts.callable or name not in self.run_names):
            if accepts.callable and accepts.fits(keys, None) and accepts.fits_any(keys):
                fine[reference] = None
            return
        keywords: dict[str, object] = {key: key for key in keys}
        for element in marked or ():
            keywords.setdefault(element, element)
        self.call(name, reference, keywords, ("components", name))

    def steps(self, name: str) -> Iterator[str]:
        where: Place = ("components", name)
        raw = self.components[name]
        if raw.__class__ is dict and _plain(raw):
            return self.plain_steps(name, raw, where)
        return self.full_steps(name, raw, where)

    def plain_steps(self, name: str, component: dict[str, Any], where: Place) -> Iterator[str]:
        """`full_steps` for a plain component (see `_plain`), which can hold no problem of its
        own but a class key without a module and those of its class and marked entries."""
        key_text: str = component[REFERENCE]
        entries = component
        marked = component.get(COMPOSE)
        if marked is not None:
            entries = dict(component)
            for element in marked:
                entries[element] = "__compose__"
        self.find_class(key_text, where)
        keywords: dict[str, object] = {}
        for key, value in entries.items():
            if key in COMPONENT_KEYS:
                continue
            keywords[key] = key
            if value.__class__ is not str or value != "__compose__":
                continue
            target = self.marked(key, key, where)
            if target is not None:
                yield target
        self.call(name, key_text, keywords, where)

    def marked(self, key: object, target: str, where: Place, note: str = "") -> str | None:
        """A marked entry: its component, when that is to be composed now, or None when it is
        composed already or cannot be (a cycle, a missing component: reported here)."""
        if target in self.on_path:
            start = self.on_path[target]
            path = " -> ".join(f'"{n}"' for n in [*self.under_way[start:], target])
            self.report("cycle", "error", (*where, _name(key)), f"Circular composition: {path}.")
        elif target in self.done:
            return None
        elif target not in self.components:
            hint = self.name_hint(target)
            self.report(
                "missing-component",
                "error",
                (*where, _name(key)),
                f'the marked entry "{target}" names no component{note}',
                hint,
            )
        else:
            return target
        return None

    def full_steps(self, name: str, raw: object, where: Place) -> Iterator[str]:
        if isinstance(raw, dict):
            component: dict[Any, Any] = raw
        else:
            try:
                component = as_dict(raw)
            except Exception as error:
                self.report(
                    "component-not-mapping",
                    "error",
                    where,
                    f"a component configuration must be a table, not {_a(raw)} ({_why(error)})",
                )
                return
            self.report(
                "component-not-mapping",
                "warning",
                where,
                f"the component configuration is {_a(raw)}, read as the table {short(component)}",
                "write a table",
            )
        key_text: str | None = None
        if REFERENCE not in component:
            meant = [k for k in component if isinstance(k, str) and closest(k.strip("_"), ["reference"])]
            self.report(
                "missing-reference",
                "error",
                where,
                f'the component has no "{REFERENCE}", the class key of its class',
                f'rename "{meant[0]}" to "{REFERENCE}"' if meant else None,
            )
        else:
            reference = component[REFERENCE]
            try:
                key_text = text(reference).decode("utf-8")
            except (NotText, UnicodeDecodeError) as error:
                self.report(
                    "reference-not-text",
                    "error",
                    (*where, REFERENCE),
                    f"a class key must be text, not {_why(error)}",
                )
        self.mirror_marked: Place | None = None
        self.later: list[Problem] = []
        self.spelled: set[Any] = set()
        entries = self.markers(component, where)
        later, spelled, self.later, self.spelled = self.later, self.spelled, [], set()
        if key_text is not None:
            self.find_class(key_text, where)
        self.ignored_keys(component, where)
        mirror, unreadable = self.mirror(component, entries, where)
        keywords: dict[str, object] = {}
        spelled_failed = False
        for key, value in entries:
            if key.__class__ is str and key.isascii():  # the usual key, told quickly
                key_bytes = b""
                if len(key) >= 4 and (key[:2] == "__" or key[-2:] == "__"):
                    continue
            else:
                try:
                    key_bytes = text(key)
                except NotText as error:
                    self.report(
                        "key-not-text",
                        "error",
                        (*where, _name(key)),
                        f"a key must be text, not {_why(error)}",
                    )
                    continue
                if reserved(key_bytes):
                    continue
            if unreadable is not None:
                # Composition reads "__mirror__" for the first entry it passes, and fails there.
                self.problems.append(unreadable)
                unreadable = None
            if mirror is None and not key_bytes:
                keyword: str | None = key
            else:
                keyword = self.keyword(key, key_bytes or text(key), mirror, where)
            if value.__class__ is str and value.isascii():
                marked = value == "__compose__"
            else:
                try:
                    marked = is_marker(value)
                except NotText as error:
                    self.report(
                        "value-not-text", "error", (*where, _name(key)), f"the value is {_why(error)}"
                    )
                    continue
            if keyword is not None:
                keywords[keyword] = key
            if not marked:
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

    def markers(self, component: dict[Any, Any], where: Place) -> list[tuple[Any, Any]]:
        """The entries composition walks, "__compose__" applied."""
        if COMPOSE not in component:
            return list(component.items())
        marked = component[COMPOSE]
        try:
            elements = as_list(marked)
        except Exception as error:
            self.report(
                "compose-not-list",
                "error",
                (*where, COMPOSE),
                f'"{COMPOSE}" must be a list of entry names, not {_a(marked)} ({_why(error)})',
            )
            return [(k, v) for k, v in component.items()]
        if not isinstance(marked, list):
            suggestion = None
            if isinstance(marked, str):
                suggestion = f"write [{cut(json.dumps(marked), 80)}]"
            self.report(
                "compose-not-list",
                "warning",
                (*where, COMPOSE),
                f'"{COMPOSE}" is {_a(marked)}, read as the list {short(elements)}'
                + (": it marks one entry per character" if isinstance(marked, str) else ""),
                suggestion,
            )
        spelled = isinstance(marked, str)
        entries = dict(component)
        for position, element in enumerate(elements):
            place = (*where, COMPOSE, position)
            try:
                hash(element)
            except TypeError:
                self.report(
                    "compose-element",
                    "error",
                    place,
                    f"an entry name must be text, not {_a(element)}",
                )
                return [(k, v) for k, v in component.items()]
            if element.__class__ is str and element.isascii():
                reserved_element = len(element) >= 4 and (element[:2] == "__" or element[-2:] == "__")
            else:
                reserved_element = is_text(element) and reserved(text(element))
            if reserved_element:
                self.reserved_element(component, element, place)
            entries[element] = "__compose__"
        if spelled:
            self.spelled = {e for e in elements if e not in component}
        return list(entries.items())

    def reserved_element(self, component: dict[Any, Any], element: object, place: Place) -> None:
        """A reserved key named in "__compose__". Composing stores the marker text under it
        before it reads any entry, and the marker stays in a table of the caller's: what that
        does depends on the key."""
        kept = isinstance(self.components.get(place[1]), dict)  # the caller's own table, written
        if isinstance(element, str) and element == MIRROR:
            # Read as the "__mirror__" table for the first entry passed: `mirror` reports it there.
            self.mirror_marked = place
            return
        if kept and isinstance(element, str) and element == REFERENCE:
            self.later.append(
                Problem(
                    "compose-element",
                    "error",
                    place,
                    f'"{REFERENCE}" is a reserved key: composing stores the marker text under it, so '
                    f'composing this configuration again fails (Wrong reference "{MARKER}" without a '
                    "module.)",
                    f'remove "{REFERENCE}" from the list',
                )
            )
            return
        if kept and isinstance(element, str) and element == COMPOSE:
            letters = [c for c in dict.fromkeys(MARKER) if c not in self.components]
            if letters:
                self.later.append(
                    Problem(
                        "compose-element",
                        "error",
                        place,
                        f'"{COMPOSE}" is a reserved key: composing replaces the list with the marker '
                        "text, so composing this configuration again marks one entry per character "
                        f'and fails ("{letters[0]}" names no component)',
                        f'remove "{COMPOSE}" from the list',
                    )
                )
                return
        self.report(
            "compose-element",
            "warning",
            place,
            f'"{short(element)[1:-1] if isinstance(element, str) else short(element)}" is a reserved key: '
            "it is marked, but composition never fills it",
        )

    def ignored_keys(self, component: dict[Any, Any], where: Place) -> None:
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
            if not reserved(key_bytes):
                if key_bytes == LOGGER.encode() and MIRROR not in component:
                    self.report(
                        "logger-entry",
                        "warning",
                        (*where, _name(key)),
                        'an entry named "logger" never reaches the class: every component receives '
                        "its own logger under that keyword",
                    )
                continue
            shown = key_bytes.decode("utf-8", "replace")
            meant = _reserved_hint(shown, COMPONENT_KEYS, component)
            if meant is not None:
                self.report(
                    "ignored-key",
                    "warning",
                    (*where, _name(key)),
                    "composition ignores this key (it begins or ends with two underscores)",
                    meant,
                )
            elif not (shown.startswith("__") and shown.endswith("__")):
                bare = shown.strip("_")
                self.report(
                    "ignored-key",
                    "warning",
                    (*where, _name(key)),
                    "composition ignores this key: a key of four bytes or more that begins or ends "
                    'with "__" is reserved',
                    f'write "{bare}" to pass it, or "__{bare}__" for a comment' if bare else None,
                )

    def mirror(
        self, component: dict[Any, Any], entries: list[tuple[Any, Any]], where: Place
    ) -> tuple[dict[Any, Any] | None, Problem | None]:
        """The "__mirror__" table (None when there is none or it cannot be read), and the
        error of one that cannot be read, for the walk to report where composing meets it."""
        marked_at = self.mirror_marked
        if MIRROR not in component and marked_at is None:
            return None, None
        raw = MARKER if marked_at is not None else component[MIRROR]
        walked = [k for k, _ in entries if is_text(k) and not reserved(text(k))]
        try:
            mirror = as_dict(raw)
        except Exception as error:
            if walked and marked_at is not None:
                return None, Problem(
                    "compose-element",
                    "error",
                    marked_at,
                    f'"{MIRROR}" is a reserved key: composing stores the marker text under it, then '
                    f'reads that text as the "{MIRROR}" table and fails ({_why(error)})',
                    f'remove "{MIRROR}" from the list',
                )
            if marked_at is not None:
                self.report(
                    "compose-element",
                    "warning",
                    marked_at,
                    f'"{MIRROR}" is a reserved key: composing stores the marker text under it, which '
                    "is never read here, since the component has no entry to pass",
                )
                return None, None
            if walked:
                return None, Problem(
                    "mirror-not-dict",
                    "error",
                    (*where, MIRROR),
                    f'"{MIRROR}" must be a table of entry -> keyword, not {_a(raw)} ({_why(error)})',
                )
            self.report(
                "mirror-not-dict",
                "warning",
                (*where, MIRROR),
                f'"{MIRROR}" is {_a(raw)}, which is no table (composing never reads it here, '
                "since the component has no entry to pass)",
            )
            return None, None
        if not isinstance(raw, dict):
            self.report(
                "mirror-not-dict",
                "warning",
                (*where, MIRROR),
                f'"{MIRROR}" is {_a(raw)}, read as the table {short(mirror)}',
                "write a table",
            )
        names = {text(k).decode("utf-8", "replace") for k in walked}
        for key, renamed in mirror.items():
            if key not in names:
                hint = did_you_mean(str(key), sorted(names))
                self.report(
                    "mirror-unused",
                    "warning",
                    (*where, MIRROR, _name(key)),
                    f"renames {short(key)}, which is no entry of the component",
                    hint,
                )
            elif (renamed if isinstance(renamed, str) else str(renamed)) == LOGGER:
                self.report(
                    "logger-entry",
                    "warning",
                    (*where, MIRROR, _name(key)),
                    f'passes {short(key)} as "logger", which never reaches the class: every component '
                    "receives its own logger under that keyword",
                )
        return mirror, None

    def keyword(
        self, key: object, key_bytes: bytes, mirror: dict[Any, Any] | None, where: Place
    ) -> str | None:
        try:
            name = key_bytes.decode("utf-8")
        except UnicodeDecodeError:
            self.report("key-not-text", "error", (*where, _name(key)), "the key's bytes are no UTF-8 text")
            return None
        if mirror is None or name not in mirror:
            return name
        renamed = mirror[name]
        try:
            return text(renamed if isinstance(renamed, str) else str(renamed)).decode("utf-8")
        except Exception as error:
            self.report(
                "keyword-not-text",
                "error",
                (*where, MIRROR, name),
                f"the keyword it gives must be text, not {_why(error)}",
            )
            return None

    # -- classes (with imports) -----------------------------------------------------------

    def find_class(self, key: str, where: Place) -> None:
        if "." not in key:
            self.report(
                "reference-without-module",
                "error",
                (*where, REFERENCE),
                f'the class key "{key}" has no module part (composing raises: Wrong reference "{key}" '
                "without a module.)",
                'write "<module>.<class>"',
            )
            return
        if not self.imports or key in self.classes:
            return
        cls: type | None = None
        try:
            cls = registry.find(key)
        except registry.Unresolved as error:
            self.report(
                "unresolved-class", "error", (*where, REFERENCE), f'"{key}" names no class: {_why(error)}'
            )
        except Exception as error:
            self.report(
                "unresolved-class",
                "error",
                (*where, REFERENCE),
                f'"{key}" names no class: importing its module raised {type(error).__name__}: {_why(error)}',
                registry.alias_hint(key),
            )
        self.classes[key] = cls

    def call(self, name: str, key: str, keywords: dict[str, object], where: Place) -> None:
        cls = self.classes.get(key)
        if cls is None:
            return
        accepts = self.accepts.get(cls)
        if accepts is None:
            accepts = self.accepts[cls] = _Accepts(cls)
        if name in self.run_names and not accepts.callable:
            self.report(
                "not-callable",
                "error",
                where,
                f"the plan runs this component, but {key} objects cannot be called (they have no __call__)",
            )
        if accepts.signature is None:
            if key not in self.unreadable:
                self.unreadable.add(key)
                self.report(
                    "signature-unknown",
                    "warning",
                    where,
                    f"the signature of {key} cannot be read, so the keywords composing passes it are "
                    "not checked",
                )
            return
        if accepts.takes_any and not accepts.required and not accepts.positional:
            return
        shown = _Shown(key, accepts.signature)
        if not accepts.takes_any:
            if LOGGER not in accepts.named:
                self.report(
                    "no-logger",
                    "error",
                    where,
                    f'{shown} takes no "logger": every component receives its logger under that keyword',
                    "add a logger parameter (or **kwargs)",
                )
            free = [n for n in accepts.named if n not in keywords and n != LOGGER]
            for keyword, key_obj in keywords.items():
                if keyword in accepts.named:
                    continue
                entry = _name(key_obj)
                renamed = f" (renamed from {entry!r} by {MIRROR})" if entry != keyword else ""
                self.report(
                    "unknown-keyword",
                    "error",
                    (*where, entry),
                    f"{shown} takes no keyword {keyword!r}{renamed}",
                    did_you_mean(keyword, free),
                )
        for n in accepts.positional:
            self.report(
                "missing-keyword",
                "error",
                where,
                f"{shown} needs the positional argument {n!r}, and composing passes keywords only",
            )
        for n in accepts.required:
            if n not in keywords and n != LOGGER:
                self.report(
                    "missing-keyword", "error", where, f"{shown} needs the keyword {n!r}", f'add "{n}": ...'
                )

    # -- the whole --------------------------------------------------------------------------

    def run(self) -> Report:
        self.read_plan()
        self.read_names()
        done, quick, compose = self.done, self.quick, self.compose
        for name in self.run_names:
            if name not in done and not quick(name):
                compose(name)
        planned = frozenset(done)
        order = tuple(self.finished)
        if not done.issuperset(self.components):
            for name in self.components:
                if isinstance(name, str) and name not in done and not quick(name):
                    compose(name)
        return Report(tuple(self.problems), planned, order, self.model)


def check(app: Application, *, imports: bool = False) -> Report:
    """Check an application without building it; see the module's description.

    With `imports=True` the classes' modules are imported, with the application's `paths`
    importable.
    """
    from .findings import complete

    if not imports:
        return complete(app, _Checker(app, False).run(), imports=False)
    with app.importable():
        return complete(app, _Checker(app, True).run(), imports=True)
