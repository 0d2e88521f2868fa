"""What the tests of the morvel package and command (tests/test_cli_*.py) share; no tests here.

The package under test is the installed one; where it is not installed (a run against a build
directory, as the sanitizer run does), the one in this source tree.
"""

from __future__ import annotations

import json
import os
import pathlib
import pty
import select
import signal
import subprocess
import sys
from typing import Any

import _morvel

ROOT = pathlib.Path(__file__).resolve().parent.parent
try:
    import morvel
except ModuleNotFoundError:
    sys.path.insert(0, str(ROOT / "python"))
    import morvel

PACKAGE_DIR = pathlib.Path(morvel.__file__).resolve().parent.parent
RUNTIME_DIR = pathlib.Path(_morvel.__file__).resolve().parent
EXAMPLE = ROOT / "examples" / "wordfreq"
PIPELINE = EXAMPLE / "pipeline.json"


def command(
    *args: str, cwd: pathlib.Path, env: dict[str, str] | None = None, timeout: float = 120
) -> subprocess.CompletedProcess[str]:
    """`python -m morvel ARGS` in a fresh interpreter, with this package and module."""
    environment = dict(os.environ)
    environment.update(env or {})
    environment["PYTHONPATH"] = os.pathsep.join(
        filter(None, [str(PACKAGE_DIR), str(RUNTIME_DIR), environment.get("PYTHONPATH")])
    )
    return subprocess.run(
        [sys.executable, "-m", "morvel", *args],
        cwd=cwd,
        env=environment,
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=timeout,
    )


def report(proc: subprocess.CompletedProcess[str]) -> str:
    return f"exit {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"


def write_app(folder: pathlib.Path, components: Any, plan: Any, name: str = "app.json") -> pathlib.Path:
    path = folder / name
    path.write_text(json.dumps({"components": components, "plan": plan}, indent=2), encoding="utf-8")
    return path


def plan_of(*names: str, rule: str = "linear") -> dict[str, Any]:
    return {"__rule__": rule, "__action__": [{"__name__": n, "__enable__": True} for n in names]}


def app_of(components: dict[Any, Any], plan: dict[Any, Any] | None = None) -> morvel.Application:
    return morvel.Application(components, plan if plan is not None else plan_of())


def codes(found: morvel.Report) -> list[tuple[str, str, str]]:
    """(code, severity, place) of each problem, in the order reported."""
    return [(p.code, p.severity, p.where) for p in found.problems]


def default_sigint() -> None:
    """For `preexec_fn`: a shell starts background jobs with SIGINT ignored, and the interpreter
    then leaves it so; a command that a test interrupts is started as from a terminal, where
    Ctrl-C reaches it."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def on_terminal(args: list[str], cwd: pathlib.Path, seconds: float = 120) -> tuple[int, str]:
    """Runs `python -m morvel ARGS` with its standard error on a pseudo-terminal, as a user sees
    it; its exit status and everything the terminal was sent."""
    main, child = pty.openpty()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_DIR), str(RUNTIME_DIR)]))
    proc = subprocess.Popen(
        [sys.executable, "-m", "morvel", *args],
        cwd=cwd,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=child,
    )
    os.close(child)
    seen = b""
    try:
        while select.select([main], [], [], seconds)[0]:
            try:
                chunk = os.read(main, 65536)
            except OSError:  # the other end closed
                break
            if not chunk:
                break
            seen += chunk
        return proc.wait(60), seen.decode()
    finally:
        os.close(main)


def twice_by_reading(text: str) -> list[str]:
    """Every key a table of the JSON text holds twice, found by reading every key."""
    found: list[str] = []

    def pairs(items: list[tuple[str, Any]]) -> dict[str, Any]:
        keys = [key for key, _ in items]
        found.extend(sorted({key for key in keys if keys.count(key) > 1}))
        return dict(items)

    json.loads(text, object_pairs_hook=pairs)
    return sorted(found)


# -- drawn components, for the tests that compare readings ------------------------------------------


def inserted(draw: Any, component: dict[Any, Any], key: str, value: object) -> dict[Any, Any]:
    """The component with `key` put in at a drawn place among its entries."""
    from hypothesis import strategies as st

    items = list(component.items())
    items.insert(draw(st.integers(0, len(items))), (key, value))
    return dict(items)


def drawn_table(draw: Any, entries: Any, references: Any) -> dict[Any, Any]:
    """A component of up to four drawn entries, and a drawn "__reference__" (none for None)."""
    from hypothesis import strategies as st

    component: dict[Any, Any] = dict(draw(st.lists(entries, max_size=4)))
    reference = draw(references)
    return inserted(draw, component, "__reference__", reference) if reference is not None else component


def shaped(component: dict[Any, Any], shape: str) -> object:
    """The component as a table ("table"), or in a shape that is no plain table."""
    if shape == "pairs":
        return list(component.items())
    if shape == "number":
        return 5
    if shape == "text":
        return "ab"
    if shape == "subclass":
        return type("Table", (dict,), {})(component)
    return component


# Modules that misbehave as `--import` looks their classes up, each with a class `Part`:
# name -> source.
HOSTILE_MODULES = {
    "prints at import": (
        'print("printed at import")\n\nclass Part:\n    def __init__(self, size: int = 1): ...\n'
    ),
    "exits at import": "import sys\n\nsys.exit(3)\n",
    "a default whose repr raises": (
        "class Default:\n"
        "    def __repr__(self):\n"
        '        raise RuntimeError("no repr")\n\n'
        "class Part:\n"
        "    def __init__(self, size: int = Default()): ...\n"
    ),
    "a metaclass whose signature raises": (
        "class Meta(type):\n"
        "    @property\n"
        "    def __signature__(cls):\n"
        '        raise RuntimeError("no signature")\n\n'
        "class Part(metaclass=Meta):\n"
        "    def __init__(self, size: int = 1): ...\n"
    ),
}


def hostile_app(folder: pathlib.Path, case: str, **entries: object) -> pathlib.Path:
    """An application of one component of the hostile module `case`, module `mvhostile`,
    with more `entries` if given."""
    (folder / "mvhostile.py").write_text(HOSTILE_MODULES[case], encoding="utf-8")
    return write_app(folder, {"part": {"__reference__": "mvhostile.Part", "size": 2, **entries}}, plan_of())
