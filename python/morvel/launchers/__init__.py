"""Where a sweep's jobs run: one launcher per module, each an `Engine` (`base.py`) that says
what it needs and which options it takes, registered by its `--launcher` name in `LAUNCHERS`.

    engine = morvel.launchers.get("dask")        # the class; checks no option
    morvel.launchers.check("dask", jobs=4, address=None)
    runner = engine(4, None)                      # starts a local Dask cluster of 4 workers

A new launcher is a module with its `Engine` class and one entry below.
"""

from __future__ import annotations

from .base import Engine, SweepError, either
from .dask import DaskEngine
from .local import LocalEngine
from .ray import RayEngine

__all__ = [
    "LAUNCHERS",
    "DaskEngine",
    "Engine",
    "LocalEngine",
    "RayEngine",
    "addressed",
    "check",
    "either",
    "get",
]

LAUNCHERS: dict[str, type[Engine]] = {engine.name: engine for engine in (LocalEngine, DaskEngine, RayEngine)}


def get(name: str) -> type[Engine]:
    """The launcher named so; `SweepError` for a name no launcher has."""
    try:
        return LAUNCHERS[name]
    except KeyError:
        raise SweepError(f"--launcher {name!r}: choose one of {', '.join(LAUNCHERS)}") from None


def addressed() -> list[type[Engine]]:
    """The launchers that run jobs on a cluster at an address."""
    return [engine for engine in LAUNCHERS.values() if engine.takes_address()]


def check(name: str, jobs: int | None = None, address: str | None = None) -> type[Engine]:
    """The launcher named, once its options make sense and its engine is installed (without
    importing it); raises `SweepError` (`MissingExtra` for an engine not installed) otherwise."""
    engine = get(name)
    if jobs is not None and jobs < 1:
        raise SweepError(f"--jobs {jobs}: at least one job must run at a time")
    if address is not None and not engine.takes_address():
        clusters = [str(e.cluster_kind) for e in addressed()]
        raise SweepError(
            f"--address names a {either(clusters)} cluster: use it with --launcher "
            + either([e.name for e in addressed()])
        )
    engine.check(jobs, address)
    return engine
