"""The command on a terminal (a pseudo-terminal here) and on its streams: the live line, its
width and its timer, a failing or interrupted run, and standard output kept for the JSON
document."""

from __future__ import annotations

import fcntl
import json
import os
import pathlib
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import textwrap
import time
from typing import Any

import pytest
from test_cli_support import PACKAGE_DIR, RUNTIME_DIR, command, default_sigint, report, write_app

PARTS = textwrap.dedent(
    """
    import pathlib, time

    class Step:
        def __init__(self, logger, seconds=0.0, say=None, fail=False, mark=None, value=None):
            self.seconds, self.say, self.fail, self.mark, self.value = seconds, say, fail, mark, value

        def __call__(self):
            if self.mark:
                pathlib.Path(self.mark).write_text("started")
            if self.say:
                time.sleep(self.seconds / 2)
                print(self.say, flush=True)
            time.sleep(self.seconds / 2 if self.say else self.seconds)
            if self.fail:
                raise RuntimeError("went wrong")
            return {"done": True} if self.value is None else self.value
    """
)
SECONDS = 60


def step(**entries: Any) -> dict[str, Any]:
    return {"__reference__": "termparts.Step", **entries}


def plan(*names: str) -> dict[str, Any]:
    return {"__rule__": "linear", "__action__": [{"__name__": n, "__enable__": True} for n in names]}


@pytest.fixture
def folder(tmp_path: pathlib.Path) -> pathlib.Path:
    (tmp_path / "termparts.py").write_text(PARTS)
    return tmp_path


def environment() -> dict[str, str]:
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_DIR), str(RUNTIME_DIR)]))


def on_terminal(
    args: list[str], cwd: pathlib.Path, columns: int = 100, interrupt_when: pathlib.Path | None = None
) -> tuple[int, str]:
    """The command with its standard output and error on a pseudo-terminal `columns` wide:
    its exit status and all it wrote. With `interrupt_when`, SIGINT is sent once that file
    exists."""
    main, child = pty.openpty()
    fcntl.ioctl(child, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    proc = subprocess.Popen(
        [sys.executable, "-m", "morvel", *args],
        cwd=cwd,
        env=environment(),
        stdin=subprocess.DEVNULL,
        stdout=child,
        stderr=child,
        preexec_fn=default_sigint,
    )
    os.close(child)
    seen = b""
    deadline = time.monotonic() + SECONDS
    try:
        while time.monotonic() < deadline:
            if interrupt_when is not None and interrupt_when.exists():
                time.sleep(0.2)  # into the action's sleep
                proc.send_signal(signal.SIGINT)
                interrupt_when = None
            ready, _, _ = select.select([main], [], [], 0.1)
            if not ready:
                continue
            try:
                chunk = os.read(main, 65536)
            except OSError:  # the other end closed
                break
            if not chunk:
                break
            seen += chunk
        status = proc.wait(SECONDS)
    finally:
        os.close(main)
        if proc.poll() is None:
            proc.kill()
    return status, seen.decode()


def screen(raw: str, columns: int) -> list[str]:
    """The rows a terminal `columns` wide shows after `raw` (carriage returns, erasing to the
    end of the row, line feeds, wrapping at the last column), blank rows at the end dropped."""
    rows, column, index = [""], 0, 0
    while index < len(raw):
        if raw.startswith("\x1b[K", index):
            rows[-1] = rows[-1][:column]
            index += 3
            continue
        char = raw[index]
        index += 1
        if char == "\r":
            column = 0
        elif char == "\n":
            rows.append("")
            column = 0
        else:
            if column >= columns:
                rows.append("")
                column = 0
            row = rows[-1].ljust(column)
            rows[-1] = row[:column] + char + row[column + 1 :]
            column += 1
    while rows and not rows[-1].strip():
        rows.pop()
    return rows


@pytest.mark.parametrize(
    "mode",
    ["terminal", "quiet", "json", "traceback"],
)
def test_ctrl_c_during_an_action_tells_where_in_one_line(folder: pathlib.Path, mode: str) -> None:
    mark = folder / "started"
    path = write_app(
        folder, {"quick": step(), "pause": step(seconds=SECONDS, mark=str(mark))}, plan("quick", "pause")
    )
    line = 'morvel: interrupted during action 2 "pause"'
    if mode == "terminal":
        status, raw = on_terminal(["run", str(path)], folder, interrupt_when=mark)
        assert status == 130, raw
        assert "Traceback" not in raw, raw
        rows = screen(raw, 100)
        assert rows[-1] == line, rows
        assert not [row for row in rows if "running..." in row], rows
        return
    extra = {"quiet": ["-q"], "json": ["--json"], "traceback": ["-q", "--traceback"]}[mode]
    proc = subprocess.Popen(
        [sys.executable, "-m", "morvel", "run", str(path), *extra],
        cwd=folder,
        env=environment(),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=default_sigint,
    )
    deadline = time.monotonic() + SECONDS
    while not mark.exists() and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.05)
    time.sleep(0.2)
    proc.send_signal(signal.SIGINT)
    stdout, stderr = proc.communicate(timeout=SECONDS)
    assert proc.returncode == 130, stderr
    assert stderr.splitlines()[-1] == line, stderr
    assert stdout == ""
    if mode == "traceback":
        assert stderr.startswith("Traceback (most recent call last):") and "KeyboardInterrupt" in stderr, (
            stderr
        )
    else:
        assert stderr == line + "\n", stderr


def test_a_failing_actions_live_line_is_cleared_before_its_error(folder: pathlib.Path) -> None:
    name = "fail\x1b[2Jing"  # an escape sequence in the name is shown, not obeyed
    path = write_app(folder, {"quick": step(), name: step(fail=True, seconds=0.2)}, plan("quick", name))
    status, raw = on_terminal(["run", str(path)], folder, columns=160)
    assert status == 1, raw
    assert "\x1b[2J" not in raw, raw
    rows = screen(raw, 160)
    assert rows[-1] == (
        'morvel: running action 2 "fail\\x1b[2Jing" (termparts.Step) failed: RuntimeError: went wrong '
        "(--traceback shows where)"
    ), rows
    assert not [row for row in rows if "running..." in row], rows


def test_the_live_line_is_cut_to_a_narrow_terminal(folder: pathlib.Path) -> None:
    long = "a_component_with_a_name_longer_than_the_terminal"
    path = write_app(folder, {long: step(seconds=0.3), "next": step()}, plan(long, "next"))
    status, raw = on_terminal(["run", str(path)], folder, columns=30)
    assert status == 0, raw
    # Every drawing of the live line (an erased row, then text that no line end follows) fits
    # in the row with room to spare (for the echo of a Ctrl-C), so that erasing it erases all.
    drawn = [part for part in re.split(r"\r\x1b\[K", raw)[1:] if "\n" not in part and part]
    assert drawn and all(len(part) <= 27 for part in drawn), drawn
    assert any(part.endswith("...") for part in drawn), drawn
    rows = screen(raw, 30)
    assert not [row for row in rows if "running" in row], rows
    assert rows[-1].startswith("morvel: ran 2 actions") or "morvel: ran 2 actions" in "".join(rows[-3:]), rows


def test_a_long_action_shows_its_time_ticking_and_its_output_whole(folder: pathlib.Path) -> None:
    path = write_app(folder, {"slow": step(seconds=3.0, say="half way")}, plan("slow"))
    status, raw = on_terminal(["run", str(path)], folder)
    assert status == 0, raw
    ticks = re.findall(r"running\.\.\. (\d+\.\d) s", raw)
    assert len(set(ticks)) >= 5 and float(ticks[0]) >= 1.0 and float(ticks[-1]) >= 2.0, ticks
    rows = screen(raw, 100)
    assert "half way" in rows, rows
    assert not [row for row in rows if "running" in row], rows
    assert rows.index("half way") < next(i for i, row in enumerate(rows) if row.startswith("[1/1] slow")), (
        rows
    )


def test_run_json_keeps_standard_output_one_document(folder: pathlib.Path) -> None:
    components = {"talk": step(say="said on stdout"), "value": step(value={"__return__": "the answer"})}
    path = write_app(folder, components, plan("talk", "value"))
    proc = command("run", str(path), "--json", "--print", "value", "--print", "talk.done", cwd=folder)
    assert proc.returncode == 0, report(proc)
    document = json.loads(proc.stdout)
    assert document["status"] == "ok"
    assert document["printed"] == {"value": "the answer", "talk.done": "True"}
    assert "said on stdout" in proc.stderr, report(proc)  # the application's own output

    missing = command("run", str(path), "--json", "--print", "value.nothing", cwd=folder)
    assert missing.returncode == 1, report(missing)
    assert json.loads(missing.stdout)["printed"] == {}
    assert missing.stderr.splitlines()[-1] == "morvel: --print value: its object has no 'nothing'"


@pytest.mark.parametrize(
    ("text", "width", "shown"),
    [
        ("[1/2] source  running...", 40, "[1/2] source  running..."),
        ("[1/2] source  running...", 12, "[1/2] sou..."),
        ("[1/2] 名前の長い部品  running...", 14, "[1/2] 名前..."),  # wide characters take two columns
        ("e\u0301te\u0301 running...", 8, "e\u0301te\u0301 r..."),  # combining accents take none
    ],
    ids=["fits", "cut", "wide", "combining"],
)
def test_the_live_line_is_cut_by_columns(text: str, width: int, shown: str) -> None:
    from morvel import terminal

    assert terminal.cut(text, width) == shown
    assert terminal.columns(terminal.cut(text, width)) <= width
