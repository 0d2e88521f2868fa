"""Run, check and draw `_morvel` applications from their files.

An application file holds the configuration dictionary of its components and its action plan:
`{"components": {name: component configuration, ...}, "plan": {"__rule__": ..., "__action__":
[...]}}`, in JSON, TOML or YAML. The `morvel` command (`python -m morvel`) runs, checks and draws
one; the functions below do the same from Python:

    app = morvel.load("pipeline.json", overrides=["report.top=5"])
    report = morvel.check(app, imports=True)   # every problem, nothing built
    result = morvel.run(app)                    # compose the plan's components, execute the plan
    dot = morvel.graph.to_dot(morvel.graph.build(app))

A module registers its classes for the Cores that morvel runs with `@morvel.component`.
"""

from __future__ import annotations

import importlib

from ._version import __version__
from .app import Application, ApplicationError, load, read
from .checker import Problem, Report, check
from .files import load_files
from .registry import component, use
from .runner import ActionResult, Composed, Refused, Reporter, RunFailed, RunResult, run

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


if TYPE_CHECKING:
    from . import graph, plot, results, sweep
    from .graph import GraphvizMissing
    from .overrides import Override, OverrideError

__all__ = [
    "ActionResult",
    "Application",
    "ApplicationError",
    "Composed",
    "GraphvizMissing",
    "Override",
    "OverrideError",
    "Problem",
    "Refused",
    "Report",
    "Reporter",
    "RunFailed",
    "RunResult",
    "__version__",
    "check",
    "component",
    "graph",
    "load",
    "load_files",
    "plot",
    "read",
    "results",
    "run",
    "sweep",
    "use",
]


def __getattr__(name: str) -> Any:
    # The graph, sweep, results and plot modules are imported when they are first asked for, so
    # that running or checking an application does not pay for them.
    if name in ("graph", "GraphvizMissing"):
        graph = importlib.import_module(f"{__name__}.graph")
        return graph if name == "graph" else graph.GraphvizMissing
    if name in ("sweep", "results", "plot"):
        return importlib.import_module(f"{__name__}.{name}")
    if name in ("Override", "OverrideError"):  # what --set reads, imported with its first use
        return getattr(importlib.import_module(f"{__name__}.overrides"), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
