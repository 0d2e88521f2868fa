"""Where a sweep's jobs run: one launcher per module, each an `Engine` class (`base.py`), and
the table of them by their `--launcher` name, `LAUNCHERS`, which the sweep and the command's
options read.

    launcher = morvel.launchers.check("dask", jobs=4, address=None)   # the options make sense
    runner = launcher.start(4)               # starts a local Dask cluster of 4 workers

An entry says what is known of a launcher before it is used (what it runs jobs on, the kind of
cluster that `--address` names for it, the package it needs), so that the command can describe
the launchers without importing them; its engine's module is imported when the sweep uses it.
A new launcher is a module with its `Engine` class and one entry below.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence

    from .base import Engine

__all__ = ["LAUNCHERS", "Launcher", "addressed", "check", "either", "get"]


class Launcher:
    """One launcher: its `--launcher` name; what it runs jobs on (`shown`, also the name of the
    package it needs); the kind of cluster that `--address` names for it (`cluster_kind`, None
    for a launcher that takes no address); the module it needs beyond the standard library
    (`extra`, looked for without importing it) and where its engine is, `module:Class` within
    this package."""

    __slots__ = ("cluster_kind", "extra", "name", "shown", "where")

    def __init__(
        self, name: str, shown: str, where: str, cluster_kind: str | None = None, extra: str | None = None
    ) -> None:
        self.name = name
        self.shown = shown
        self.where = where
        self.cluster_kind = cluster_kind
        self.extra = extra

    @property
    def takes_address(self) -> bool:
        """Whether the jobs may run on a cluster that is already running, at `--address`."""
        return self.cluster_kind is not None

    def engine(self) -> type[Engine]:
        """The launcher's engine, its module imported."""
        import importlib

        module, _, name = self.where.partition(":")
        found: type[Engine] = getattr(importlib.import_module(f"{__name__}.{module}"), name)
        return found

    def start(
        self, slots: int, address: str | None = None, resources: dict[str, float] | None = None
    ) -> Engine:
        """The launcher's engine, started: `slots` jobs at a time, or on the cluster at
        `address`; each job taking `resources` of its worker (dask, ray)."""
        return self.engine()(self, slots, address, resources)


LAUNCHERS: dict[str, Launcher] = {
    launcher.name: launcher
    for launcher in (
        Launcher("local", "local processes", "local:LocalEngine"),
        Launcher("dask", "Dask distributed", "dask:DaskEngine", cluster_kind="Dask", extra="distributed"),
        Launcher("ray", "Ray", "ray:RayEngine", cluster_kind="Ray", extra="ray"),
    )
}


def either(words: Sequence[str]) -> str:
    """`a`, `a or b`, `a, b or c`."""
    return " or ".join(filter(None, (", ".join(words[:-1]), words[-1]))) if words else ""


def get(name: str) -> Launcher:
    """The launcher named so; `SweepError` for a name no launcher has."""
    try:
        return LAUNCHERS[name]
    except KeyError:
        from .base import SweepError

        raise SweepError(f"--launcher {name!r}: choose one of {', '.join(LAUNCHERS)}") from None


def addressed() -> list[Launcher]:
    """The launchers that run jobs on a cluster at an address."""
    return [launcher for launcher in LAUNCHERS.values() if launcher.takes_address]


def check(
    name: str,
    jobs: int | None = None,
    address: str | None = None,
    resources: dict[str, float] | None = None,
    devices: Sequence[str] = (),
) -> Launcher:
    """The launcher named, once its options make sense and its engine is installed (without
    importing it); raises `SweepError` (`MissingExtra` for an engine not installed) otherwise.
    `resources` are what each job takes of a worker ("CPU", "GPU": dask and ray), `devices`
    the local jobs' own devices."""
    from .base import SweepError

    launcher = get(name)
    if jobs is not None and jobs < 1:
        raise SweepError(f"--jobs {jobs}: at least one job must run at a time")
    for kind, amount in (resources or {}).items():
        flag = f"--{kind.lower()}s-per-job"
        if not amount > 0 or amount == float("inf"):
            raise SweepError(f"{flag} {amount:g}: give a number above 0")
        if name == "local":
            raise SweepError(
                f"{flag} is a task resource of a dask or ray worker: locally, use --threads-per-job "
                "and --gpus"
            )
    if devices:
        if name != "local":
            raise SweepError(
                f"--gpus gives local jobs their devices: with --launcher {name}, use --gpus-per-job"
            )
        if jobs is not None and jobs > len(devices):
            raise SweepError(
                f"--jobs {jobs} with --gpus {','.join(devices)}: each job at a time has a device of its "
                f"own, so at most {len(devices)} run at a time"
            )
    if address is not None and not launcher.takes_address:
        clusters = [str(other.cluster_kind) for other in addressed()]
        raise SweepError(
            f"--address names a {either(clusters)} cluster: use it with --launcher "
            + either([other.name for other in addressed()])
        )
    launcher.engine().check(launcher, jobs, address)
    return launcher
