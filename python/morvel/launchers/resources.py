"""What each job of a sweep is given of the machine and of the launching shell: its share of
the cores (the thread variables that OpenMP, MKL, OpenBLAS and the libraries built on them,
torch among them, read as they start), its own device locally (`--gpus`), and the variables
of the launching shell that `--env` names, which reach the jobs on every launcher (a Ray
worker does not inherit the shell's environment). The values are never shown: only names are.
"""

from __future__ import annotations

import os
import re

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence

# What the usual numerical libraries read for the size of their thread pools.
THREAD_VARIABLES = (
    "OMP_NUM_THREADS",
    "MKL_NUM_THREADS",
    "OPENBLAS_NUM_THREADS",
    "NUMEXPR_NUM_THREADS",
    "VECLIB_MAXIMUM_THREADS",
)
DEVICE_VARIABLE = "CUDA_VISIBLE_DEVICES"
_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
_PATTERN = re.compile(r"[A-Za-z0-9_*?\[\]!]+")


def share(slots: int, cores: int) -> int:
    """The threads each of `slots` jobs at a time gets of `cores`: an equal share, at least one."""
    return max(cores // max(slots, 1), 1)


def thread_variables(threads: int, given: Mapping[str, str], override: bool = False) -> dict[str, str]:
    """The thread variables set to `threads`, but those the shell set already (`given`) unless
    `override`."""
    return {name: str(threads) for name in THREAD_VARIABLES if override or name not in given}


def passed(patterns: Sequence[str], environ: Mapping[str, str]) -> dict[str, str]:
    """The variables of `environ` that `--env` names: each a name, which must be set, or a
    pattern (`HF_*`, with `*`, `?` and `[...]`), which takes every name it matches. Raises
    `ValueError` with the option's message for a name not set or a pattern that is no name's."""
    import fnmatch

    found: dict[str, str] = {}
    for pattern in patterns:
        if _NAME.fullmatch(pattern):
            if pattern not in environ:
                raise ValueError(f"--env {pattern}: no such variable in this shell's environment")
            found[pattern] = environ[pattern]
        elif _PATTERN.fullmatch(pattern):
            found.update(
                {name: value for name, value in environ.items() if fnmatch.fnmatchcase(name, pattern)}
            )
        else:
            raise ValueError(
                f"--env {pattern!r}: give a variable's name or a pattern of names "
                "(letters, digits, _, * and ?)"
            )
    return found


def devices(text: str) -> list[str]:
    """The devices of `--gpus 0,1`: each job at a time gets one of them as its own."""
    found = [part.strip() for part in text.split(",")]
    if not found or any(not part or not re.fullmatch(r"[A-Za-z0-9:_-]+", part) for part in found):
        raise ValueError(f"--gpus {text!r}: give the devices separated by commas, e.g. 0,1")
    if len(set(found)) != len(found):
        raise ValueError(f"--gpus {text!r}: a device is named twice")
    return found


def cores() -> int:
    """The number of cores this process may use."""
    try:
        return max(len(os.sched_getaffinity(0)), 1)
    except AttributeError:
        return os.cpu_count() or 1


def slots_of(jobs: int | None, count: int, devices: Sequence[str] = ()) -> int:
    """How many of `count` jobs run at a time locally: `jobs` (default: one per core, or per
    device), never more than there are."""
    wanted = jobs if jobs is not None else (len(devices) or cores())
    return max(min(wanted, count), 1)


def job_environment(
    *,
    slots: int | None,
    threads: int | None = None,
    cpus: int | None = None,
    passed: Mapping[str, str] | None = None,
    given: Mapping[str, str] | None = None,
) -> dict[str, str]:
    """The variables every job of a sweep gets: those `--env` passed, and the thread variables
    : `threads` each, else the `cpus` each job takes, else, for
    `slots` jobs at a time on this machine, their share of its cores; the ones the shell sets
    (`given`, default this process's environment) are kept but with `threads`."""
    shell = os.environ if given is None else given
    found = dict(passed or {})
    if threads is not None:
        found.update(thread_variables(threads, shell, override=True))
    elif cpus is not None:
        found.update(thread_variables(cpus, {**shell, **found}))
    elif slots is not None:
        found.update(thread_variables(share(slots, cores()), {**shell, **found}))
    return found
