"""What the command writes when writing fails: a full, closed or ASCII-only standard output, a
file size limit (a full disk as one process sees it), a folder it may not write, a name too
long, a current folder that was removed. Each case runs the command in a child process under
the real condition and asks for its documented exit status, one line on standard error and no
traceback, and nothing half-written: no temporary file left, and each file it names either
whole or as it was."""

from __future__ import annotations

import json
import os
import pathlib
import re
import resource
import shutil
import signal
import subprocess
import sys
import textwrap
import types
from collections.abc import Callable
from dataclasses import dataclass, field

import pytest
from test_cli_support import PACKAGE_DIR, RUNTIME_DIR

SECONDS = 120  # far beyond what any case takes, short of a hang

PARTS = textwrap.dedent(
    """
    import sys


    class Thing:
        def __init__(self, logger, size=1, lines=0, pad=""):
            self.size, self.lines = size, lines

        def __call__(self):
            for _ in range(self.lines):
                print("x" * 100, file=sys.stderr)
            return self.size
    """
)
# A component name that no ASCII stream can write as it is.
NAME = "thé"
APP = {
    "components": {
        NAME: {"__reference__": "faultparts.Thing", "size": 2},
        "word": {"__reference__": "faultparts.Thing", "size": "café"},
    },
    "plan": {
        "__rule__": "linear",
        "__action__": [{"__name__": NAME, "__enable__": True}, {"__name__": "word", "__enable__": True}],
    },
}
LONG = "d" * 300  # longer than a file name may be
ASCII = {"LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONIOENCODING": ""}


def environment(extra: dict[str, str]) -> dict[str, str]:
    found = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_DIR), str(RUNTIME_DIR)]))
    for name in ("LANG", "LC_CTYPE", "PYTHONIOENCODING", "PYTHONUTF8"):
        found.pop(name, None)
    found.update(extra)
    return found


def morvel(
    args: list[str],
    cwd: pathlib.Path,
    *,
    stdout: str = "pipe",
    stderr: str = "pipe",
    file_size: int | None = None,
    gone: pathlib.Path | None = None,
    env: dict[str, str] | None = None,
) -> subprocess.CompletedProcess[bytes]:
    """The command in a child process whose standard output (or error) is a pipe, /dev/full
    or closed, under a file size limit of `file_size` bytes, in the folder `gone` removed."""

    def set_up() -> None:
        for number, how in ((1, stdout), (2, stderr)):
            if how == "closed":
                os.close(number)
        if file_size is not None:
            # Past the limit a write fails with EFBIG; Python ignores the signal that would
            # otherwise end the process, and is told so here for the fork before exec.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))
        if gone is not None:
            os.chdir(gone)
            os.rmdir(gone)

    with open("/dev/full", "wb") as full:
        return subprocess.run(
            [sys.executable, "-m", "morvel", *args],
            cwd=cwd,
            env=environment(env or {}),
            stdin=subprocess.DEVNULL,
            stdout=full if stdout == "full" else subprocess.PIPE,
            stderr=full if stderr == "full" else subprocess.PIPE,
            timeout=SECONDS,
            preexec_fn=set_up,
        )


def shown(proc: subprocess.CompletedProcess[bytes]) -> str:
    out = (proc.stdout or b"").decode("utf-8", "replace")
    err = (proc.stderr or b"").decode("utf-8", "replace")
    return f"exit {proc.returncode}\n--- stdout\n{out[-3000:]}\n--- stderr\n{err[-3000:]}"


def one_line(proc: subprocess.CompletedProcess[bytes], pattern: str) -> None:
    """Standard error holds one line, without a traceback, that says `pattern`."""
    import re

    err = proc.stderr.decode("utf-8")
    assert "Traceback" not in err, shown(proc)
    assert len(err.splitlines()) == 1, shown(proc)
    assert re.search(pattern, err), shown(proc)


def leftovers(folder: pathlib.Path) -> list[str]:
    """The temporary files of writes that did not end."""
    return sorted(str(path.relative_to(folder)) for path in folder.rglob(".morvel-*"))


@pytest.fixture
def folder(tmp_path: pathlib.Path) -> pathlib.Path:
    (tmp_path / "faultparts.py").write_text(PARTS, encoding="utf-8")
    (tmp_path / "app.json").write_text(json.dumps(APP, ensure_ascii=False), encoding="utf-8")
    return tmp_path


# -- standard output ---------------------------------------------------------------------------------

COMMANDS = {
    "show": ["show", "app.json"],
    "show toml": ["show", "app.json", "-f", "toml"],
    "check": ["check", "app.json"],
    "check --json": ["check", "--json", "app.json"],
    "graph": ["graph", "app.json"],
    "schema": ["schema"],
    "schema FILE": ["schema", "app.json"],
    "run --json": ["run", "--json", "app.json"],
    "run --print": ["run", "-q", "app.json", "--print", NAME],
    "sweep --json": ["run", "-m", "--json", "app.json", f"--set={NAME}.size=1,2", "--output-dir=out"],
    "help": ["--help"],
    "version": ["--version"],
}
STREAMS = {
    "full": ("full", r"^morvel: error: cannot write standard output: No space left on device$"),
    "closed": ("closed", r"^morvel: error: cannot write standard output: it is closed$"),
}


@pytest.mark.parametrize("command", COMMANDS.values(), ids=COMMANDS.keys())
@pytest.mark.parametrize("stream", STREAMS.values(), ids=STREAMS.keys())
def test_output_that_cannot_be_written_is_a_failure(
    folder: pathlib.Path, command: list[str], stream: tuple[str, str]
) -> None:
    how, said = stream
    proc = morvel(command, folder, stdout=how)
    assert proc.returncode == 1, shown(proc)
    one_line(proc, said)


# What each command writes on a stream that encodes ASCII alone: JSON with \u escapes, the same
# document; a printed value with Python's escapes; a drawing as UTF-8 bytes, as always; TOML,
# which would need escapes of its own that its writer does not make, is refused. (The arguments
# are ASCII: the interpreter reads others in that locale as surrogates.)
ENCODED = {
    "show": (["show", "app.json"], "json"),
    "check --json": (["check", "--json", "app.json", "--fail-on=error"], "json"),
    "schema FILE": (["schema", "app.json"], "json"),
    "run --json": (["run", "--json", "app.json"], "json"),
    "sweep --json": (
        ["run", "-m", "--json", "app.json", "--set=word.size=1,2", "--output-dir=out"],
        "json",
    ),
    "graph": (["graph", "app.json"], "bytes"),
    "run --print": (["run", "-q", "app.json", "--print", "word"], "text"),
    "show toml": (["show", "app.json", "-f", "toml"], "refused"),
}


@pytest.mark.parametrize(("command", "kind"), ENCODED.values(), ids=ENCODED.keys())
def test_an_ascii_locale_gets_escapes_that_read_back_or_a_refusal(
    folder: pathlib.Path, command: list[str], kind: str
) -> None:
    plain = morvel(command, folder)
    assert plain.returncode == 0, shown(plain)
    if "out" in command[-1]:
        shutil.rmtree(folder / "out")
    proc = morvel(command, folder, env=ASCII)
    if kind == "refused":
        assert proc.returncode == 1, shown(proc)
        one_line(
            proc,
            r"^morvel: error: cannot write standard output: its encoding \(ascii\) cannot write '\\xe9'$",
        )
        assert proc.stdout == b"", shown(proc)
        return
    assert proc.returncode == 0, shown(proc)
    assert b"Traceback" not in proc.stderr, shown(proc)
    if kind == "json":
        assert proc.stdout.isascii(), shown(proc)
        assert untimed(json.loads(proc.stdout)) == untimed(json.loads(plain.stdout))
    elif kind == "bytes":
        assert proc.stdout == plain.stdout
    else:
        assert (plain.stdout, proc.stdout) == ("café\n".encode(), b"caf\\xe9\n")


def untimed(document: object) -> object:
    """A document without its times and moments, which differ from run to run."""
    if isinstance(document, dict):
        return {
            key: untimed(value)
            for key, value in document.items()
            if not (key.endswith("seconds") or key == "started")
        }
    if isinstance(document, list):
        return [untimed(value) for value in document]
    return document


def test_a_full_standard_error_keeps_the_exit_status(folder: pathlib.Path) -> None:
    proc = morvel(["check", "missing.json"], folder, stderr="full")
    assert proc.returncode == 2
    proc = morvel(["check", "missing.json"], folder, stderr="closed")
    assert proc.returncode == 2
    assert proc.stdout == b""


def test_a_reader_that_goes_away_ends_the_command_without_a_word(folder: pathlib.Path) -> None:
    # `morvel schema | head -c 1`: the pipe is closed after the first bytes.
    reader = subprocess.Popen(["head", "-c", "1"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    assert reader.stdin is not None
    proc = subprocess.run(
        [sys.executable, "-m", "morvel", "schema"],
        cwd=folder,
        env=environment({}),
        stdout=reader.stdin,
        stderr=subprocess.PIPE,
        timeout=SECONDS,
    )
    reader.stdin.close()
    reader.wait(SECONDS)
    assert proc.returncode in (0, 1), shown(proc)  # 0 when it was all in the pipe already
    assert proc.stderr == b"", shown(proc)


# -- files ---------------------------------------------------------------------------------------


def read_only(path: pathlib.Path) -> Callable[[], None]:
    """Makes a folder that the command cannot write into, and returns what undoes it: its mode
    for a user, the immutable attribute for root (whom a mode does not stop)."""
    path.mkdir(exist_ok=True)
    if os.geteuid() != 0:
        path.chmod(0o555)
        return lambda: path.chmod(0o755)
    if shutil.which("chattr") is None:
        pytest.skip("as root only the immutable attribute stops a write, and chattr is missing")
    done = subprocess.run(["chattr", "+i", str(path)], capture_output=True)
    if done.returncode != 0:
        pytest.skip(f"chattr +i does not work here: {done.stderr.decode(errors='replace').strip()}")
    return lambda: subprocess.run(["chattr", "-i", str(path)], check=True)


@dataclass
class Case:
    args: list[str]
    status: int
    stderr: str  # a pattern of the one line on standard error
    file_size: int | None = None
    make: Callable[[pathlib.Path], Callable[[], None] | None] | None = None
    gone: bool = False  # run in a folder removed before the command starts
    absent: list[str] = field(default_factory=list)  # what the failed command must not leave
    kept: dict[str, str] = field(default_factory=dict)  # files as they were before it


def existing_graph(folder: pathlib.Path) -> None:
    (folder / "old.dot").write_text("the old drawing\n", encoding="utf-8")


def many_components(folder: pathlib.Path) -> None:
    components = {f"c{i}": {"__reference__": "faultparts.Thing"} for i in range(200)}
    app = {"components": components, "plan": {"__rule__": "linear", "__action__": []}}
    (folder / "many.json").write_text(json.dumps(app), encoding="utf-8")


def a_file_named(name: str) -> Callable[[pathlib.Path], None]:
    def make(folder: pathlib.Path) -> None:
        (folder / name).write_text("a file\n", encoding="utf-8")

    return make


# A folder's mode refuses a user; its immutable attribute refuses root.
REFUSED = "(Permission denied|Operation not permitted)"
SIZES = ",".join(str(i) for i in range(200))  # 200 jobs: a multirun.json of some 40 kB
PAD = "p" * 20_000  # an application.json of some 20 kB

FILES = {
    "graph -o past the size limit": Case(
        ["graph", "many.json", "-o", "many.dot"],
        2,
        r"^morvel: error: cannot write many.dot: File too large$",
        file_size=4096,
        make=many_components,
        absent=["many.dot"],
    ),
    "graph -o over a file, past the size limit": Case(
        ["graph", "many.json", "-o", "old.dot"],
        2,
        r"^morvel: error: cannot write old.dot: File too large$",
        file_size=4096,
        make=lambda folder: (many_components(folder), existing_graph(folder))[-1],
        kept={"old.dot": "the old drawing\n"},
    ),
    "graph -o in a read-only folder": Case(
        ["graph", "app.json", "-o", "locked/app.dot"],
        2,
        rf"^morvel: error: cannot write locked/app.dot: {REFUSED}$",
        make=lambda folder: read_only(folder / "locked"),
    ),
    "graph -o under a file": Case(
        ["graph", "app.json", "-o", "plain/app.dot"],
        2,
        r"^morvel: error: cannot write plain/app.dot: Not a directory$",
        make=a_file_named("plain"),
    ),
    "graph -o with a name too long": Case(
        ["graph", "app.json", "-o", f"{LONG}.dot"],
        2,
        r"^morvel: error: cannot write d+\.dot: File name too long$",
    ),
    "sweep: multirun.json past the size limit before any job": Case(
        ["run", "-m", "-q", "app.json", f"--set={NAME}.size={SIZES}", "--output-dir=out"],
        2,
        r"^morvel: error: cannot write out/multirun.json: File too large$",
        file_size=16_384,
        absent=["out"],
    ),
    "sweep: application.json past the size limit": Case(
        [
            "run",
            "-m",
            "-q",
            "app.json",
            f"--set={NAME}.size=1,2",
            f"--set=+{NAME}.pad={PAD}",
            "--output-dir=out",
        ],
        2,
        r"^morvel: error: cannot write out/0/application.json: File too large$",
        file_size=16_384,
        absent=["out"],
    ),
    "sweep: --output-dir in a read-only folder": Case(
        ["run", "-m", "-q", "app.json", f"--set={NAME}.size=1,2", "--output-dir=locked/out"],
        2,
        rf"^morvel: error: --output-dir locked/out: cannot be made: {REFUSED}$",
        make=lambda folder: read_only(folder / "locked"),
    ),
    "sweep: --output-dir under a file": Case(
        ["run", "-m", "-q", "app.json", f"--set={NAME}.size=1,2", "--output-dir=plain/out"],
        2,
        r"^morvel: error: --output-dir plain/out: cannot be made: Not a directory$",
        make=a_file_named("plain"),
    ),
    "sweep: --output-dir with a name too long": Case(
        ["run", "-m", "-q", "app.json", f"--set={NAME}.size=1,2", f"--output-dir={LONG}"],
        2,
        r"^morvel: error: --output-dir d+: cannot be made: File name too long$",
    ),
    "sweep in a removed folder": Case(
        ["run", "-m", "-q", "../app.json", f"--set={NAME}.size=1,2"],
        2,
        r"^morvel: error: the current folder cannot be read \(was it removed\?\): No such file or directory$",
        gone=True,
    ),
    "--path with a name too long": Case(
        ["check", "app.json", "--path", LONG],
        2,
        r"^morvel: error: --path d+: File name too long$",
    ),
    "--path under a file": Case(
        ["run", "app.json", "--path", "plain/lib"],
        2,
        r"^morvel: error: --path plain/lib: no such folder$",
        make=a_file_named("plain"),
    ),
    "-C a folder with a name too long": Case(
        ["-C", LONG, "check", "app.json"],
        2,
        r"^morvel: error: -C d+: File name too long$",
    ),
}


@pytest.mark.parametrize("case", FILES.values(), ids=FILES.keys())
def test_a_file_that_cannot_be_written_is_named_and_left_as_it_was(folder: pathlib.Path, case: Case) -> None:
    undo = case.make(folder) if case.make is not None else None
    gone = None
    if case.gone:
        gone = folder / "gone"
        gone.mkdir()
    try:
        proc = morvel(case.args, folder, file_size=case.file_size, gone=gone)
    finally:
        if undo is not None:
            undo()
    assert proc.returncode == case.status, shown(proc)
    one_line(proc, case.stderr)
    assert leftovers(folder) == []
    for name in case.absent:
        assert not (folder / name).exists(), name
    for name, text in case.kept.items():
        assert (folder / name).read_text(encoding="utf-8") == text


def test_a_job_whose_log_cannot_be_written_failed(folder: pathlib.Path) -> None:
    # Job 1 writes some 30 kB to its log, past the limit; job 0 writes nothing. The log is the
    # job's own output, streamed to its file as it runs: the job's write fails, and so the job.
    proc = morvel(
        ["run", "-m", "-q", "app.json", f"--set=+{NAME}.lines=0,300", "--output-dir=out"],
        folder,
        file_size=16_384,
    )
    assert proc.returncode == 1, shown(proc)
    failure = rf'running "{NAME}" failed: OSError: \[Errno 27\] File too large'
    one_line(proc, rf"^morvel: job 1 failed \(\+{NAME}.lines=300\): {failure}$")
    assert leftovers(folder) == []
    summary = json.loads((folder / "out" / "multirun.json").read_text(encoding="utf-8"))
    jobs = {job["index"]: job for job in summary["jobs"]}
    assert (jobs[0]["status"], jobs[0]["error"]) == ("ok", None)
    assert jobs[1]["status"] == "failed"
    assert re.fullmatch(failure, jobs[1]["error"]), jobs[1]
    assert (folder / "out" / "0" / "log.txt").read_text(encoding="utf-8") == ""
    assert (folder / "out" / "1" / "log.txt").stat().st_size <= 16_384  # what fitted
    json.loads((folder / "out" / "1" / "account.json").read_text(encoding="utf-8"))


def start_size(summary: dict[str, object]) -> int:
    """The size of a sweep's `multirun.json` as written before its jobs run, told from the
    one written after them: the same, with nothing known yet of each job."""
    started = dict(summary, seconds=0.0)
    jobs = started["jobs"]
    assert isinstance(jobs, list)
    started["jobs"] = [
        dict(job, status="waiting", seconds=None, exit_status=None, error=None) for job in jobs
    ]
    return len((json.dumps(started, indent=2, ensure_ascii=False) + "\n").encode("utf-8"))


def test_a_sweep_whose_summary_cannot_be_written_at_the_end_failed(folder: pathlib.Path) -> None:
    # The summary grows as the jobs end (their times and statuses): a limit between its size
    # before and after the jobs lets the first write through and stops the last one.
    args = ["run", "-m", "app.json", f"--set={NAME}.size={','.join(map(str, range(20)))}", "--output-dir=out"]
    whole = morvel(args, folder)
    assert whole.returncode == 0, shown(whole)
    summary = json.loads((folder / "out" / "multirun.json").read_text(encoding="utf-8"))
    before, after = start_size(summary), (folder / "out" / "multirun.json").stat().st_size
    assert after > before + 100
    shutil.rmtree(folder / "out")
    proc = morvel(args, folder, file_size=before + 50)
    assert proc.returncode == 1, shown(proc)
    err = proc.stderr.decode("utf-8")
    assert "Traceback" not in err, shown(proc)
    # The summary says that the records are not all there.
    assert "results in out, but not all: cannot write out/multirun.json: File too large" in err, shown(proc)
    assert err.splitlines()[-1] == "morvel: error: cannot write out/multirun.json: File too large", shown(
        proc
    )
    assert leftovers(folder) == []
    # What is on disk is the whole summary written before the jobs ran.
    kept = json.loads((folder / "out" / "multirun.json").read_text(encoding="utf-8"))
    assert {job["status"] for job in kept["jobs"]} == {"waiting"}


# -- the writer of whole files -----------------------------------------------------------------------


def test_a_file_written_again_keeps_its_mode_and_a_link_its_target(tmp_path: pathlib.Path) -> None:
    from morvel.writing import write_file

    old = tmp_path / "old.json"
    old.write_text("old\n", encoding="utf-8")
    old.chmod(0o600)
    write_file(old, "new\n")
    assert (old.read_text(encoding="utf-8"), old.stat().st_mode & 0o777) == ("new\n", 0o600)
    link = tmp_path / "link.json"
    link.symlink_to(old.name)
    write_file(link, b"through\n")
    assert link.is_symlink()
    assert old.read_text(encoding="utf-8") == "through\n"
    assert leftovers(tmp_path) == []


class Stop(BaseException):
    """Stands in for Ctrl-C, without pytest taking it for one."""


WRITES_THAT_FAIL = {
    "onto a folder": ("folder", None, r"^cannot write .*folder: Is a directory$"),
    "into a missing folder": ("missing/app.json", None, r"^cannot write .*missing/app.json: No such file"),
    "interrupted while writing": ("app.json", Stop, None),
    "the disk full while writing": (
        "app.json",
        OSError(28, "No space left on device"),
        r"app.json: No space",
    ),
}


@pytest.mark.parametrize(("name", "raised", "said"), WRITES_THAT_FAIL.values(), ids=WRITES_THAT_FAIL.keys())
def test_a_write_that_fails_leaves_nothing_of_itself(
    tmp_path: pathlib.Path,
    monkeypatch: pytest.MonkeyPatch,
    name: str,
    raised: type[BaseException] | BaseException | None,
    said: str | None,
) -> None:
    import re

    from morvel import writing

    (tmp_path / "folder").mkdir()
    (tmp_path / "folder" / "inside").write_text("kept\n", encoding="utf-8")
    (tmp_path / "app.json").write_text("kept\n", encoding="utf-8")
    if raised is not None:
        real = os.write
        calls = []

        def write(descriptor: int, data: bytes) -> int:
            calls.append(len(data))
            if len(calls) == 2:  # part of the file is written by then
                raise raised
            return real(descriptor, bytes(data)[:3])

        # The writer's own `os` alone, so that nothing else of this process sees the fault.
        system = types.SimpleNamespace(
            **{key: getattr(os, key) for key in dir(os) if not key.startswith("__")}
        )
        system.write = write
        monkeypatch.setattr(writing, "os", system)
    with pytest.raises(writing.WriteFailed if said else Stop) as caught:
        writing.write_file(tmp_path / name, "a new text\n")
    if said is not None:
        assert re.search(said, str(caught.value)), str(caught.value)
    assert leftovers(tmp_path) == []
    assert (tmp_path / "app.json").read_text(encoding="utf-8") == "kept\n"
    assert (tmp_path / "folder" / "inside").read_text(encoding="utf-8") == "kept\n"
