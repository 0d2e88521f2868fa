"""The registry of the check's rules.

Each kind of problem is one `Rule`, registered under its code with its severity and the part
of the application it is about, and documented by its function's docstring (what it means,
with a bad and a good example). A rule's checks are functions of one signature per part: each
takes that part's reading and gives the problems it finds there, owning its whole condition.
The walk (`morvel.walk`) reads the application part by part, in the order composing and
executing read it, and asks each part's checks in the order they are registered here.

The parts, in that order: the `plan`, each `action`, the `components` table, each `component`
(its table, class key and "__compose__"), the `class key` it names (looked up), each of its
own `key`s, its `mirror` ("__mirror__") and each `rename` it holds, each `entry` composing
walks and each `marked` entry among them, the `class` call composing makes and the class's
`signature`, and at the end the `file`s.

A component of the usual kind is passed over by the walk's quick path (`morvel.model`'s
`Component.plain`, read natively by `morvel._scan`): the parts `PLAIN_PASSES` are not asked
about it. So every check of those parts declares its `triggers`, what in a component can make
it find something, and a component is plain only when none of the triggers of the rules asked
is present: the readers' plain tests cover a declared list of triggers (`model.PLAIN_TRIGGERS`,
`_scan.TRIGGERS`), and when the rules asked declare one they do not cover, no component is
plain. The plan's actions of the usual kind are passed over likewise (`USUAL_PASSES`, against
`model.USUAL_ACTION_TRIGGERS`).
"""

from __future__ import annotations

from collections.abc import Callable, Collection, Iterable
from itertools import count

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, TypeVar

    from .problems import Problem

    _F = TypeVar("_F", bound=Callable[..., Any])


PARTS = (
    "plan",
    "action",
    "components",
    "component",
    "class key",
    "key",
    "mirror",
    "rename",
    "entry",
    "marked",
    "class",
    "signature",
    "file",
)

# The modules that hold the rules, in the order the registry lists them (whatever order they
# are imported in); a rule registered elsewhere comes after theirs.
MODULES = ("morvel.plan_rules", "morvel.component_rules", "morvel.class_rules", "morvel.findings")

# The parts a plain component's walk does not ask about it, and those a usual action's.
PLAIN_PASSES = frozenset({"component", "key", "mirror", "rename", "entry"})
USUAL_PASSES = frozenset({"action"})


class Rule:
    """A problem kind: its `code`, its `severity` ("error", "warning", or "error or warning"
    for a kind that is an error where composing or executing fails on it and a warning where
    they pass over it), the `part` of the application it is about as the guide shows it, and
    `check`, the function that tells it, whose docstring says what the problem means, with a
    bad and a good example (an application file: JSON, or YAML where JSON cannot say it).

    `checks` are its functions, each with the part it is asked about and its triggers (a rule
    about several parts, or about a part read in steps, has one for each)."""

    __slots__ = ("code", "severity", "part", "check", "checks")

    def __init__(self, code: str, severity: str, part: str, check: Callable[..., Any]) -> None:
        self.code = code
        self.severity = severity
        self.part = part
        self.check = check
        self.checks: list[Check] = []

    @property
    def triggers(self) -> frozenset[str] | None:
        """What can make its checks find something (None: anything can)."""
        found: set[str] = set()
        for check in self.checks:
            if check.triggers is None:
                return None
            found |= check.triggers
        return frozenset(found)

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


class Check:
    """One function of a rule: the part it is asked about, what in a component or an action
    can make it find something (`triggers`; None: anything can), and the function, which
    takes the part's reading and gives the problems it finds."""

    __slots__ = ("code", "part", "triggers", "function", "order")

    def __init__(
        self, code: str, part: str, triggers: frozenset[str] | None, function: Callable[..., Any]
    ) -> None:
        self.code = code
        self.part = part
        self.triggers = triggers
        self.function = function
        module = getattr(function, "__module__", "")
        self.order = (MODULES.index(module) if module in MODULES else len(MODULES), next(_COUNT))


_COUNT = count()

REGISTRY: dict[str, Rule] = {}

# The checks of each part, in the order they are asked.
_ASKED: dict[str, list[Check]] = {part: [] for part in PARTS}
_unsorted: list[Check] = []  # those registered since the registry was last put in order


def rule(
    code: str, severity: str, part: str, *, on: str, triggers: Iterable[str] | None = ()
) -> Callable[[_F], _F]:
    """Registers a problem kind under its code, with its function, asked about the part `on`;
    see `Rule`. A check of the parts that quick paths pass over declares its `triggers`."""

    def register(function: _F) -> _F:
        assert code not in REGISTRY, code
        REGISTRY[code] = Rule(code, severity, part, function)
        return also(code, on=on, triggers=triggers)(function)

    return register


def also(code: str, *, on: str, triggers: Iterable[str] | None = ()) -> Callable[[_F], _F]:
    """Registers another function of a registered rule, asked about the part `on`: a rule
    about several parts, or about a part read in two steps, has one for each."""

    def register(function: _F) -> _F:
        assert on in _ASKED, on
        check = Check(code, on, None if triggers is None else frozenset(triggers), function)
        REGISTRY[code].checks.append(check)
        _ASKED[on].append(check)
        _unsorted.append(check)
        return function

    return register


def settle() -> None:
    """Puts the rules registered since last asked in their order, in `REGISTRY` and among the
    checks of each part (told once, whatever order their modules are imported in)."""
    if not _unsorted:
        return
    _unsorted.clear()
    listed = sorted(REGISTRY.values(), key=_first_order)
    REGISTRY.clear()
    REGISTRY.update([(found.code, found) for found in listed])
    for checks in _ASKED.values():
        checks.sort(key=_order)


def _first_order(found: Rule) -> tuple[int, int]:
    return found.checks[0].order


def _order(check: Check) -> tuple[int, int]:
    return check.order


def unregister(code: str) -> None:
    """Takes a rule out of the registry again (for a rule registered for a while)."""
    found = REGISTRY.pop(code)
    for check in found.checks:
        _ASKED[check.part].remove(check)


def asked(part: str, codes: Collection[str] | None = None) -> tuple[Callable[..., Any], ...]:
    """The checks asked about a part, in order: those of the rules of `codes` (None: all)."""
    settle()
    return tuple(check.function for check in _ASKED[part] if codes is None or check.code in codes)


def triggers(passes: Collection[str], codes: Collection[str] | None = None) -> frozenset[str] | None:
    """What can make the rules of `codes` (None: all) find something in a part that a quick
    path passes over (`passes`: the parts it does not ask); None when one of their checks
    declares nothing, so that anything can."""
    settle()
    found: set[str] = set()
    for part in passes:
        for check in _ASKED[part]:
            if codes is None or check.code in codes:
                if check.triggers is None:
                    return None
                found |= check.triggers
    return frozenset(found)


def selected(select: Iterable[str] | None, ignore: Iterable[str] | None) -> frozenset[str] | None:
    """The codes of the rules a check asks: those of `select` (all when None) but those of
    `ignore`; None for all of them. Raises `ValueError` for a code that names no rule."""
    if select is None and ignore is None:
        return None
    settle()
    chosen = set(REGISTRY) if select is None else _codes(select, "select")
    if ignore is not None:
        chosen -= _codes(ignore, "ignore")
    return frozenset(chosen)


def _codes(given: Iterable[str], option: str) -> set[str]:
    if isinstance(given, str):
        given = [given]
    codes = set()
    for code in given:
        if code not in REGISTRY:
            from .suggest import did_you_mean

            hint = did_you_mean(str(code), REGISTRY)
            raise ValueError(f"{option}: no rule {code!r}" + (f" ({hint})" if hint else ""))
        codes.add(code)
    return codes


def rules_table() -> str:
    """The rules as the guide lists them: a Markdown table of code, severity and meaning."""
    settle()
    rows = ["| code | severity | part | meaning |", "|---|---|---|---|"]
    for found in REGISTRY.values():
        rows.append(f"| `{found.code}` | {found.severity} | {found.part} | {found.summary} |")
    return "\n".join(rows) + "\n"


def found(checks: Iterable[Callable[[Any], Iterable[Problem]]], reading: object) -> list[Problem]:
    """What the checks find about one reading, in their order."""
    problems: list[Problem] = []
    for check in checks:
        problems += check(reading)
    return problems
