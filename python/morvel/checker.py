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

Each kind of problem is one rule, registered under the problem's code (`REGISTRY`, in
`morvel.rulebook`), whose docstring says what it means with a bad and a good example: the rules
about the plan and its actions (`morvel.plan_rules`), the components (`morvel.component_rules`),
the classes (`morvel.class_rules`) and the files (`morvel.findings`). The walk (`morvel.walk`)
reads each part of the application as composing or executing reads it and asks the rules about
that part, in that order, so the report's order is the order in which a run would meet the
problems. `select` and `ignore` choose the rules asked, by their codes.

This module is the check's face: `check`, and the names its callers use; the rules are loaded
when a check or the registry is first asked for.
"""

from __future__ import annotations

import importlib

from .problems import Place, Problem, Report, render_place

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable
    from typing import Any

    from .app import Application
    from .class_rules import short_signature
    from .rulebook import REGISTRY, rules_table

__all__ = [
    "Place",
    "Problem",
    "REGISTRY",
    "Report",
    "check",
    "render_place",
    "rules_table",
    "short_signature",
]

# The names found in the modules of the rules, and the modules.
_ELSEWHERE = {
    "REGISTRY": ("rulebook", "REGISTRY"),
    "Rule": ("rulebook", "Rule"),
    "rule": ("rulebook", "rule"),
    "rules_table": ("rulebook", "rules_table"),
    "short_signature": ("class_rules", "short_signature"),
    "ClassReading": ("class_rules", "ClassReading"),
    "ActionReading": ("plan_rules", "ActionReading"),
    "PlanReading": ("plan_rules", "PlanReading"),
    "_usual_actions": ("plan_rules", "usual_actions"),
    "_Walk": ("walk", "Walk"),
}


def _rules() -> Any:
    """The walk, with every rule registered."""
    from . import (
        findings,  # noqa: F401  (the file rules)
        walk,
    )
    from .rulebook import settle

    settle()
    return walk


def __getattr__(name: str) -> Any:
    if name in _ELSEWHERE:
        _rules()
        module, attribute = _ELSEWHERE[name]
        return getattr(importlib.import_module(f"{__package__}.{module}"), attribute)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def check(
    app: Application,
    *,
    imports: bool = False,
    select: Iterable[str] | None = None,
    ignore: Iterable[str] | None = None,
) -> Report:
    """Check an application without building it; see the module's description.

    With `imports=True` the classes' modules are imported, with the application's `paths`
    importable. `select` names the rules asked by their codes (all when None), and `ignore`
    those not asked; a code that names no rule is a `ValueError`.
    """
    walk = _rules()
    codes = selected(select, ignore)
    if not imports:
        return _closed(app, walk.Walk(app, False, codes).run(), False, codes)
    with app.importable():
        return _closed(app, walk.Walk(app, True, codes).run(), True, codes)


def selected(select: Iterable[str] | None, ignore: Iterable[str] | None) -> frozenset[str] | None:
    """The codes of the rules a check with this `select` and `ignore` asks (None: all). Raises
    `ValueError` for a code that names no rule, with a did-you-mean."""
    _rules()
    from .rulebook import selected as chosen

    return chosen(select, ignore)


def _closed(app: Application, report: Report, imports: bool, codes: Any) -> Report:
    from . import findings

    if codes is None:
        return findings.complete(app, report, imports=imports)
    return findings.complete(app, report, imports=imports, codes=codes)
