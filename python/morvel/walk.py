"""The check's walk: it reads the application as a run reads it and asks the rules about each
part, in that order, so the report's order is the order in which a run would meet the
problems.

The plan first, then the components' names, then the components in the order composing reaches
them: the components of the plan's enabled actions, in plan order, each with the components its
marked entries pull in, as the Core composes them on demand; then the components nothing in the
plan uses, in file order. Each part's checks are those the registry holds for it
(`morvel.rulebook`), in registry order, those of the rules selected.

A plain component (`Component.plain`) holds none of the triggers of the rules about keys and
values, so they are not asked about it; the rules about its class are asked once per class
key, keywords and whether the plan runs it, and their verdict is reused. The native reading
then walks the plain components whose class rules are known to find nothing (`silence`).
"""

from __future__ import annotations

from collections.abc import Collection, Iterable, Iterator

from . import registry
from ._record import replace
from .class_rules import ClassCall, ClassLookup, ClassReading
from .component_rules import (
    ComponentReading,
    ComponentsReading,
    EntryReading,
    KeyReading,
    MarkedReading,
    MirrorReading,
    RenameReading,
)
from .model import PLAIN_TRIGGERS, USUAL_ACTION_TRIGGERS, Component, Model, _scan
from .plan_rules import ActionReading, PlanReading, usual_actions
from .problems import Problem, Report
from .rulebook import PLAIN_PASSES, USUAL_PASSES, asked, triggers
from .rules import COMPOSE, LOGGER, MARKER, REFERENCE, NotText, reserved_str, text
from .suggest import did_you_mean

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from .app import Application

_is_str = str.__instancecheck__
_UNSEEN: Any = object()

# What the walk's quick test of a key of a component that is not plain tells absent: a key that
# is an ASCII `str`, not reserved (but "__reference__" and "__compose__") and not "logger"; and
# of an entry: one of an ASCII `str` key, of a component without "__mirror__", whose value is
# no `str` of other characters (nor of a subclass of `str`). The rules about keys, and about
# entries, are not asked about those when all they declare is among these.
USUAL_KEY_TRIGGERS = ("reserved key", "logger")
USUAL_ENTRY_TRIGGERS = ("odd key", "mirror", "odd value")


def covered(codes: Collection[str] | None, passes: Collection[str], known: Collection[str]) -> bool:
    """Whether a quick path that passes over the parts `passes` may be taken for the rules of
    `codes` (None: all): every trigger their checks of those parts declare is one that its test
    (`known`) tells absent."""
    found = triggers(passes, codes)
    return found is not None and found.issubset(known)


class Walk:
    """Walks the model as a run reads it and asks the rules about each part: the plan, the
    components' names, then the components in the order composing reaches them. `codes` are
    those of the rules asked (None: all)."""

    def __init__(self, app: Application, imports: bool, codes: Collection[str] | None = None) -> None:
        plain = covered(codes, PLAIN_PASSES, PLAIN_TRIGGERS) and covered(codes, PLAIN_PASSES, _scan.TRIGGERS)
        self.usual = covered(codes, USUAL_PASSES, USUAL_ACTION_TRIGGERS) and covered(
            codes, USUAL_PASSES, _scan.ACTION_TRIGGERS
        )
        self.usual_keys = covered(codes, ("key",), USUAL_KEY_TRIGGERS)
        self.usual_entries = covered(codes, ("entry",), USUAL_ENTRY_TRIGGERS)
        self.model = Model(app.components, app.plan, plain=plain)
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
        # The class rules' verdict for a plain component: by (class key, keywords, whether
        # the plan runs it), the problems they found, placed at a component named "".
        self.verdicts: dict[tuple[str, Collection[str], bool], tuple[Problem, ...]] = {}
        # What the native walk has been told finds nothing (`silence`).
        self.silenced: set[tuple[Any, ...]] = set()
        self.names_all_str = False
        # The checks of each part.
        self.on_plan = asked("plan", codes)
        self.on_action = asked("action", codes)
        self.on_components = asked("components", codes)
        self.on_component = asked("component", codes)
        self.on_class_key = asked("class key", codes)
        self.on_key = asked("key", codes)
        self.on_mirror = asked("mirror", codes)
        self.on_rename = asked("rename", codes)
        self.on_entry = asked("entry", codes)
        self.on_marked = asked("marked", codes)
        self.on_class = asked("class", codes)
        self.on_signature = asked("signature", codes)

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
        problems = self.problems
        plan = PlanReading(self.plan)
        for check in self.on_plan:
            problems += check(plan)
        if plan.actions is None:
            return
        if self.usual:
            native = self.model.native
            if native is not None:
                found = native.usual_plan(plan.actions)
                runs = None
                if found is not None:
                    runs = found[0]
                    self.model.tell_roots(plan.actions, list(runs), found[1])
            else:
                runs = usual_actions(plan.actions, self.components)
            if runs is not None:
                if self.run_names:
                    self.run_names.update(runs)
                else:
                    self.run_names = runs
                return
        for position, raw in enumerate(plan.actions):
            self.read_action(ActionReading(raw, position, self.components, self.name_hint))

    def read_action(self, action: ActionReading) -> None:
        action.components = self.components
        action.hint = self.name_hint
        problems = self.problems
        for check in self.on_action:
            problems += check(action)
        if action.name is not None and action.enabled and action.name in self.components:
            self.run_names[action.name] = None

    # -- the components ---------------------------------------------------------------------

    def read_names(self) -> None:
        self.names_all_str = all(map(_is_str, self.components))
        reading = ComponentsReading(self.components, self.names_all_str)
        for check in self.on_components:
            self.problems += check(reading)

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
        if cls.open:
            self.plain_call(found, cls)
            return
        # The usual class: the verdict kept for what it depends on.
        runs = found.name in self.run_names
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
        return self.full_steps(name, found)

    def plain_steps(self, component: Component) -> Iterator[str]:
        """The steps of a plain component: the key-and-value rules have nothing to say about
        it, only its class and its marked entries."""
        where = component.place
        cls = self.class_of(component.class_key, where)  # type: ignore[arg-type]
        for target, _ in component.marked:
            found = self.marked(MarkedReading(target, target, where, self))
            if found is not None:
                yield found
        if cls is not None:
            self.plain_call(component, cls)
        self.silence(component)

    def marked(self, marked: MarkedReading) -> str | None:
        """A marked entry: its component, when that is to be composed now, or None when it is
        composed already or cannot be (the rules about marked entries tell why)."""
        for check in self.on_marked:
            self.problems += check(marked)
        target = marked.target
        if target in self.done or target not in self.components:
            return None
        return target

    def full_steps(self, name: str, found: Component) -> Iterator[str]:
        problems = self.problems
        where = found.place
        component = ComponentReading(name, self.components[name], where, self.components)
        for check in self.on_component:
            problems += check(component)
        table = component.table
        if table is None:
            return
        key_text = found.class_key if REFERENCE in table else None
        if key_text is not None:
            self.class_of(key_text, where)
        self.keys(component)
        mirror = MirrorReading(component)
        for check in self.on_mirror:
            problems += check(mirror)
        if mirror.table is not None:
            for key, renamed in mirror.table.items():
                rename = RenameReading(mirror, key, renamed)
                for check in self.on_rename:
                    problems += check(rename)
        pending = mirror.pending
        keywords: dict[str, object] = {}
        spelled = component.spelled
        spelled_failed = False
        on_entry = self.on_entry
        usual = self.usual_entries and not mirror.present
        for key, value in component.entries:
            if (
                usual
                and key.__class__ is str
                and key.isascii()
                and ((value.__class__ is str and value.isascii()) or not isinstance(value, str))
            ):
                # The usual entry, in which none of the triggers of the rules about entries is.
                if reserved_str(key):
                    continue
                keywords[key] = key
                if value.__class__ is not str or value != MARKER:
                    continue
                target: str = key
            else:
                entry = EntryReading.read(where, key, value, mirror.table)
                if entry is None:
                    continue
                if entry.passed and pending:
                    # Composing reads "__mirror__" for the first entry it passes, and fails there.
                    problems += pending
                    pending = []
                for check in on_entry:
                    problems += check(entry)
                if not entry.passed or entry.value_error is not None:
                    continue
                if entry.keyword is not None and entry.keyword_error is None:
                    keywords[entry.keyword] = key
                if not entry.marker:
                    continue
                target = entry.target
            note = ""
            if spelled and key in spelled:
                # One slip, one problem: composing fails at the first letter that names nothing.
                if spelled_failed:
                    continue
                if key not in self.components:
                    spelled_failed = True
                    note = f' (the "{COMPOSE}" string marks one entry per character)'
            composed = self.marked(MarkedReading(key, target, where, self, note))
            if composed is not None:
                yield composed
        if key_text is not None:
            if spelled_failed:
                keywords = {k: v for k, v in keywords.items() if v not in spelled}
            self.call(name, key_text, keywords, where)
        # What only a later compose of the configuration fails on, after all this one meets.
        self.deferred += component.later

    def keys(self, component: ComponentReading) -> None:
        """The rules about each key of a component's own table that is text (but the usual
        ones, when their rules declare no trigger that the walk's quick test does not tell)."""
        problems, on_key, usual = self.problems, self.on_key, self.usual_keys
        assert component.table is not None
        for key in component.table:
            if key.__class__ is str and key.isascii():
                if usual and key != LOGGER and (not reserved_str(key) or key in (REFERENCE, COMPOSE)):
                    continue  # the usual key, in which none of the triggers of the rules about keys is
                key_text = key.encode()
            elif isinstance(key, (str, bytes)):
                try:
                    key_text = text(key)
                except NotText:
                    continue
            else:
                continue
            reading = KeyReading(component, key, key_text)
            for check in on_key:
                problems += check(reading)

    # -- classes ----------------------------------------------------------------------------

    def class_of(self, key: str, where: Any) -> ClassReading | None:
        """The class a class key names, looked up once (with imports), and the rules about
        the key asked."""
        lookup = ClassLookup(key, where)
        reading: ClassReading | None = None
        if "." not in key:
            pass  # composing refuses it before any lookup
        elif key in self.classes:
            reading = self.classes[key]
        elif self.imports:
            try:
                reading = ClassReading(key, registry.find(key))
            except Exception as error:
                lookup.error = error
            self.classes[key] = reading
            self.foresee(key, reading)
        else:
            self.classes[key] = None
            self.foresee(key, None)
        for check in self.on_class_key:
            self.problems += check(lookup)
        return reading

    def foresee(self, key: str, cls: ClassReading | None) -> None:
        """Tells the native walk, as soon as a class key is looked up, the plain components of
        it whose class rules will find nothing: those of a key that names no class (or is not
        looked up: the rules about its class are not asked), and, for a class whose signature
        is read and takes any keywords, those that give every keyword it needs, whose verdict is
        the same for all of them (`ClassReading.complete`), so it is asked now, before the walk
        goes down to them. A chain of such components, each receiving the next, is then walked
        natively from its top, instead of in Python down to its first component composed."""
        native = self.model.native
        if native is None or not self.model.plain:
            return
        if cls is None:
            for runs in (False, True):
                if (key, runs) not in self.silenced:
                    self.silenced.add((key, runs))
                    native.silence_class(key, runs, ())
            return
        if cls.parameters is None or not cls.takes_any:
            return
        keywords = tuple(cls.needed)
        for runs in (False, True):
            if (cls.key, runs) in self.silenced:
                continue
            verdict = cls.complete[runs]
            if verdict is None:
                verdict = self.verdict(cls, keywords, runs)
            if verdict:
                continue
            told = ClassCall(cls, {}, runs, ("components", ""))
            if any(list(check(told)) for check in self.on_signature):
                continue
            self.silenced.add((cls.key, runs))
            native.silence_class(cls.key, runs, keywords)

    def call(self, name: str, key: str, keywords: dict[str, object], where: Any) -> None:
        """The rules about the call composing makes of the class, with these keywords."""
        cls = self.classes.get(key)
        if cls is None:
            return
        call = ClassCall(cls, keywords, name in self.run_names, where)
        self.problems += self.class_problems(call)
        for check in self.on_signature:
            self.problems += check(call)

    def class_problems(self, call: ClassCall) -> list[Problem]:
        problems: list[Problem] = []
        for check in self.on_class:
            problems += check(call)
        return problems

    def plain_call(self, component: Component, cls: ClassReading) -> None:
        """`call` for a plain component: the class rules are asked once per class key, the
        keywords their verdict depends on (`ClassReading.depends`) and whether the plan runs
        the component, and their verdict is reused."""
        keywords = component.keywords
        assert keywords is not None
        runs = component.name in self.run_names
        depends = cls.depends(keywords)
        verdict = self.verdicts.get((cls.key, depends, runs)) if depends else cls.complete[runs]
        if verdict is None:
            verdict = self.verdict(cls, keywords, runs)
        if verdict:
            self.place_verdict(component, verdict)
        for check in self.on_signature:
            self.problems += check(ClassCall(cls, {}, runs, component.place))

    def verdict(self, cls: ClassReading, keywords: tuple[str, ...], runs: bool) -> tuple[Problem, ...]:
        """What the class rules find for a plain component of these keywords, placed at a
        component named "", and kept."""
        given = {k: k for k in keywords}
        found = tuple(self.class_problems(ClassCall(cls, given, runs, ("components", ""))))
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
