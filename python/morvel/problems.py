"""The check's records: a `Problem` (one finding, with its place) and the `Report` of a whole
check, and how a place and a value are shown in a message. Everything that reports a problem
imports them from here; this module imports nothing that reports.
"""

from __future__ import annotations

import json
import re

from .values import cut, short

TYPE_CHECKING = False
if TYPE_CHECKING:
    from dataclasses import dataclass, field
    from typing import Literal

    from .model import Model

    Severity = Literal["error", "warning"]
else:
    from ._record import dataclass, field


Place = tuple["str | int", ...]

# A name a place shows as it is: no dot, bracket, space or quote (the pattern is compiled when
# a place is first shown, not by every start-up).
_IDENTIFIER = r"[^.\[\]\s\"]+"


def render_place(place: Place) -> str:
    """`("components", "report", "top")` as components.report.top; list positions and odd
    names in brackets: plan.__action__[2].__name__, components["my.part"].top."""
    out = ""
    for part in place:
        if isinstance(part, int):
            out += f"[{part}]"
        elif re.fullmatch(_IDENTIFIER, part):
            out += f".{part}" if out else part
        else:
            out += f"[{json.dumps(part, ensure_ascii=False)}]"
    return out


def a_kind(value: object) -> str:
    """The kind of a value with its article: "a str", "an int"."""
    kind = type(value).__name__
    return ("an " if kind[:1] in "aeiou" else "a ") + kind


def shown_name(value: object) -> str | int:
    """A name as a place shows it: a `str` or an `int` as it is, anything else by its `repr`
    (cut short)."""
    return value if isinstance(value, (str, int)) else short(value)


def why(error: BaseException) -> str:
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
