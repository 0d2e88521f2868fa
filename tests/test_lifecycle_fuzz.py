"""The lifecycle fuzzer (fuzz/lifecycle.py): a short run with a fixed seed, and the failures it must
report rather than pass over (a crash, a hang, a leak, an exception no operation may raise, a
daemon thread that dies at exit), each in a scenario written for it and replayed."""

import os
import subprocess
import sys
import textwrap

import pytest

FUZZER = os.path.join(os.path.dirname(__file__), "..", "fuzz", "lifecycle.py")
SANITIZED = os.environ.get("MORVEL_SANITIZED") == "1"


def fuzz(*args, timeout=600, env=None):
    return subprocess.run(
        [sys.executable, FUZZER, *args], capture_output=True, text=True, timeout=timeout, check=False, env=env
    )


def plain_segfaults():
    """The environment for a scenario that crashes on purpose with a segmentation fault: under the
    sanitizers, AddressSanitizer leaves the signal alone, so the crash is the plain one the fuzzer
    tells apart and leaves no report, which the sanitizer run would count as a fault."""
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":handle_segv=0"
    return env


def test_a_short_run_finds_nothing(tmp_path):
    # Every shape and feature is drawn in 60 scenarios of this seed; the sanitizer build takes longer.
    ran = fuzz("--seed", "20240", "--examples", "30" if SANITIZED else "60", "--save", str(tmp_path))
    assert ran.returncode == 0, ran.stdout[-6000:] + ran.stderr[-2000:]
    assert "lifecycle fuzzing: seed 20240" in ran.stdout
    done = [line for line in ran.stdout.splitlines() if line.startswith("done: ")]
    assert done and " 0 failures" in done[0], ran.stdout[-3000:]
    assert int(done[0].split()[1]) >= 30


SCENARIOS = {
    "crash": (
        """
        def body(Core, R):
            core = R.make(Core)
            import os
            os.abort()
        """,
        "=== crash in scenario 0",
    ),
    "hang": (
        """
        def body(Core, R):
            import time
            time.sleep(60)
        """,
        "=== hang in scenario 0",
    ),
    "leak": (
        """
        KEPT = []

        def body(Core, R):
            core = R.make(Core)
            KEPT.append(core)
        """,
        "still alive after the scenario: ['the Core main']",
    ),
    "count": (
        """
        def body(Core, R):
            core = R.make(Core)
            class A(R.Component):
                pass
            R.do(core, "register", "", A)
            R.keys["main"].add("lcfz.Missing")
            R.check(core)
        """,
        "references of main are ['lcfz.A'], the keys registered ['lcfz.A', 'lcfz.Missing']",
    ),
    "unexpected-error": (
        """
        def body(Core, R):
            core = R.make(Core)
            R.do(core, "compose", "a", {})
        """,
        "compose('a', {}) on main raised KeyError: 'a'",
    ),
    "forked-child-fails": (
        """
        def body(Core, R):
            core = R.make(Core)
            class A(R.Component):
                fork = True
            R.do(core, "register", "", A)
            R.do(core, "compose", "a", {"a": {"__reference__": "lcfz.A", "tag": "a"}})
            if R.fork_pipe is not None:
                R.fail("seen in the child only")
        """,
        "[module] [forked child] seen in the child only",
    ),
    "forked-child-hangs": (
        """
        def body(Core, R):
            core = R.make(Core)
            class A(R.Component):
                fork = True
            R.do(core, "register", "", A)
            R.do(core, "compose", "a", {"a": {"__reference__": "lcfz.A", "tag": "a"}})
            if R.fork_pipe is not None:
                import time
                time.sleep(60)
        """,
        "the child forked in a compose made no progress for 1 s: a hang",
    ),
    "subinterpreter-fails": (
        """
        def body(Core, R):
            R.sub("import _morvel\\nassert _morvel.Core().object_count == 1, 'counted'", True)
        """,
        "in a subinterpreter (isolated=True): <class 'AssertionError'>: counted",
    ),
    "daemon-dies-at-exit": (
        """
        # shape: exit
        def body(Core, R):
            def daemon():
                raise RuntimeError("gone")
            R.thread(daemon, daemon=True)
            R.exit_now(0.05)
        """,
        "a thread raised RuntimeError: gone",
    ),
    "exit-status": (
        """
        # shape: exit
        def body(Core, R):
            import atexit, os
            atexit.register(os._exit, 3)
            R.exit_now(0)
        """,
        "=== exit in scenario 0",
    ),
    "segfault-at-exit": (
        """
        # shape: exit
        def body(Core, R):
            import atexit, ctypes
            atexit.register(ctypes.string_at, 0)
            R.exit_now(0)
        """,
        "=== exit in scenario 0",
    ),
}


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_a_failure_is_reported_with_its_scenario(tmp_path, name):
    source, expected = SCENARIOS[name]
    scenario = tmp_path / f"{name}.py"
    scenario.write_text(textwrap.dedent(source))
    ran = fuzz(
        "--replay", str(scenario), "--timeout", "3", "--save", str(tmp_path / "saved"), env=plain_segfaults()
    )
    assert ran.returncode == 1, ran.stdout + ran.stderr
    assert expected in ran.stdout, ran.stdout
    assert "--- scenario ---" in ran.stdout and "def body(Core, R):" in ran.stdout
    assert "--replay" in ran.stdout  # the command that runs it again
    assert list((tmp_path / "saved").iterdir()), "the failing scenario's source is saved"


def test_a_segfault_at_exit_that_does_not_come_back_is_the_interpreters_race(tmp_path):
    # CPython 3.10 can crash at exit as a daemon thread wakes (pure Python too, rarely): a crash at
    # exit that its child's replays never show again is told apart, and not counted.
    first = tmp_path / "crashed-once"
    scenario = tmp_path / "once.py"
    scenario.write_text(
        textwrap.dedent(
            f"""
            # shape: exit
            def body(Core, R):
                import atexit, ctypes, os
                if not os.path.exists({str(first)!r}):
                    open({str(first)!r}, "w").close()
                    atexit.register(ctypes.string_at, 0)
                R.exit_now(0)
            """
        )
    )
    ran = fuzz(
        "--replay", str(scenario), "--timeout", "3", "--save", str(tmp_path / "saved"), env=plain_segfaults()
    )
    assert ran.returncode == 0, ran.stdout + ran.stderr
    assert "the interpreter's own race with daemon threads at exit, not counted" in ran.stdout
    assert " 0 failures" in ran.stdout and first.exists()
