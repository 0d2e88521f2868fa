"""Sweeps on clusters whose workers do not see the launch folder: what a job carries (the
files `.gitignore` leaves, read here against git's own reading), the archive unpacked safely
on either side, what comes back from a worker checked, the workers' versions, and a real Dask
cluster and Ray instance whose processes run where the launch folder is hidden (a mount
namespace with an empty file system over it), one of whose workers is killed mid-job."""

from __future__ import annotations

import io
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tarfile
import textwrap
import time
import uuid
from collections.abc import Iterator
from typing import Any

import pytest
from morvel.launchers import ship
from morvel.launchers.base import Outcome, Returned
from test_cli_support import PACKAGE_DIR, RUNTIME_DIR, report, write_app
from test_sweep import DASK_CLUSTER, RAY_ENV, RAY_INSTANCE, engine_or_skip, start_engine

# Which files a job carries.


GITIGNORE_CASES = [
    ("secret.txt\n", ["secret.txt", "a/secret.txt", "keep.txt"]),
    ("/top.txt\n", ["top.txt", "a/top.txt"]),
    ("build/\n", ["build/x.o", "a/build/y.o", "build.txt"]),
    ("*.log\n!keep.log\n", ["a.log", "keep.log", "d/b.log", "d/keep.log"]),
    ("logs/\n!logs/keep.txt\n", ["logs/a.txt", "logs/keep.txt"]),
    ("a/**/z.txt\n", ["a/z.txt", "a/b/z.txt", "a/b/c/z.txt", "b/a/z.txt"]),
    ("**/cache\n", ["cache/x", "d/cache/y", "d/cached"]),
    ("doc/*.md\n", ["doc/a.md", "doc/sub/b.md", "a.md"]),
    ("x?.txt\n[ab].dat\n[!c]2.bin\n", ["x1.txt", "x12.txt", "a.dat", "c.dat", "a2.bin", "c2.bin"]),
    (
        "# a comment\n\n\\#hash\nspace\\ \n\\!bang\n",
        ["#hash", "space ", "a comment", "space", "!bang", "bang"],
    ),
    ("*\n!*/\n!*.py\n", ["m.py", "d/n.py", "d/data.csv", "top.csv"]),
    ("sub/\n", ["sub/file", "other/sub/file"]),
]


@pytest.mark.parametrize(
    "rules, names", GITIGNORE_CASES, ids=[f"rules-{n}" for n in range(len(GITIGNORE_CASES))]
)
def test_the_gitignore_reading_leaves_out_what_git_does(
    tmp_path: pathlib.Path, rules: str, names: list[str]
) -> None:
    git = shutil.which("git")
    if git is None:
        pytest.skip("git is not installed: the reading has nothing to be held to")
    folder = tmp_path / "f"
    for name in names:
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text(name, encoding="utf-8")
    (folder / ".gitignore").write_text(rules, encoding="utf-8")
    (folder / "nested").mkdir()
    (folder / "nested" / ".gitignore").write_text("*.tmp\n", encoding="utf-8")
    (folder / "nested" / "n.tmp").write_text("", encoding="utf-8")
    (folder / "nested" / "n.txt").write_text("", encoding="utf-8")
    ours = sorted(name for name, _ in ship.walk_listed(folder.resolve(), lambda path: False))
    subprocess.run([git, "init", "-q", str(folder)], check=True)
    listed = ship.git_listed(folder.resolve(), lambda path: False)
    assert listed is not None
    assert ours == sorted(name for name, _ in listed)


def test_the_output_folder_git_and_multirun_stay_home(tmp_path: pathlib.Path) -> None:
    for name in ("a.py", "out/0/log.txt", "multirun/2026-01-01/x", ".git/config", "d/.git/HEAD", "d/b.py"):
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text("", encoding="utf-8")
    found = ship.listing({"launch": tmp_path.resolve()}, [tmp_path / "out"], 2**20)
    assert [name for name, _ in found.files] == ["launch/a.py", "launch/d/b.py"]
    assert found.how == (f"{tmp_path.resolve()}: .gitignore",)


def test_the_limit_counts_what_the_archive_holds(tmp_path: pathlib.Path) -> None:
    """What fits by the listing's count packs whole, and unpacks within the same limit."""
    source = tmp_path / "source"
    for name in ("a/b/c.txt", "a/d.txt", "e.txt"):
        (source / name).parent.mkdir(parents=True, exist_ok=True)
        (source / name).write_bytes(b"x" * 100)
    # launch, launch/a, launch/a/b and three files: six entries, and 300 bytes.
    exact = 6 * ship.HEADER + 300
    found = ship.listing({"launch": source.resolve()}, [], exact)
    assert found.size == exact
    data, left_out = ship.pack_files(found.files, exact)
    assert left_out == []
    (tmp_path / "into").mkdir()
    assert ship.unpack(data, tmp_path / "into", exact) == []
    assert (tmp_path / "into" / "launch" / "a" / "b" / "c.txt").read_bytes() == b"x" * 100
    with pytest.raises(ship.ShipError, match="more than --ship-limit"):
        ship.listing({"launch": source.resolve()}, [], exact - 1)


def test_more_than_the_limit_is_refused_naming_the_limit_and_the_largest(tmp_path: pathlib.Path) -> None:
    (tmp_path / "big.bin").write_bytes(b"x" * 5000)
    (tmp_path / "small.txt").write_text("y", encoding="utf-8")
    with pytest.raises(
        ship.ShipError, match=r"more than --ship-limit 4 KiB \(the largest: .*big\.bin \(4\.9 KiB\)"
    ):
        ship.listing({"launch": tmp_path.resolve()}, [], 4096)


@pytest.mark.parametrize(
    "text, size",
    [
        ("1048576", 2**20),
        ("200M", 200 * 2**20),
        ("1.5G", 3 * 2**29),
        ("64k", 64 * 2**10),
        ("2MiB", 2**21),
        ("3 GB", 3 * 2**30),
    ],
)
def test_sizes(text: str, size: int) -> None:
    assert ship.parse_size(text) == size


@pytest.mark.parametrize("text", ["", "M", "-1M", "0", "1X", "1.2.3"])
def test_sizes_refused(text: str) -> None:
    with pytest.raises(ship.ShipError, match="--ship-limit"):
        ship.parse_size(text)


# Unpacking, on a worker and here.


def archive(*members: tuple[tarfile.TarInfo, bytes | None]) -> bytes:
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as tar:
        for info, data in members:
            if data is not None:
                info.size = len(data)
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return buffer.getvalue()


def member(
    name: str, kind: bytes = tarfile.REGTYPE, link: str = "", size: int | None = None
) -> tarfile.TarInfo:
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = link
    if size is not None:
        info.size = size
    return info


HOSTILE = [
    ("absolute", [(member("/etc/evil"), b"x")], "outside"),
    ("dot-dot", [(member("a/../../evil"), b"x")], "outside"),
    ("symlink-out", [(member("link", tarfile.SYMTYPE, "/etc"), None), (member("link/evil"), b"x")], "link"),
    ("hard-link", [(member("hard", tarfile.LNKTYPE, "/etc/passwd"), None)], "link"),
    ("device", [(member("dev", tarfile.CHRTYPE), None)], "special"),
    ("fifo", [(member("fifo", tarfile.FIFOTYPE), None)], "special"),
    ("past-the-limit", [(member("a"), b"x" * 3000), (member("b"), b"y" * 3000)], "past the limit"),
]


@pytest.mark.parametrize("members, told", [(m, t) for _, m, t in HOSTILE], ids=[i for i, _, _ in HOSTILE])
def test_unpacking_writes_nothing_outside_its_folder(tmp_path: pathlib.Path, members: Any, told: str) -> None:
    into = tmp_path / "into"
    into.mkdir()
    problems = ship.unpack(archive(*members), into, 4096)
    assert problems and told in " ".join(problems), problems
    outside = sorted(
        p.relative_to(tmp_path) for p in tmp_path.rglob("*") if into not in p.parents and p != into
    )
    assert outside == []
    assert all(not p.is_symlink() and (p.is_file() or p.is_dir()) for p in into.rglob("*"))


def test_a_damaged_or_unbounded_archive_is_refused(tmp_path: pathlib.Path) -> None:
    good = archive((member("a/b.txt"), b"hello"))
    assert ship.unpack(good, tmp_path, 4096) == [] and (tmp_path / "a" / "b.txt").read_bytes() == b"hello"
    assert "damaged" in " ".join(ship.unpack(good[: len(good) // 2], tmp_path / "x", 4096))
    assert "damaged" in " ".join(ship.unpack(b"not an archive", tmp_path, 4096))
    # A file that claims to be far larger than the limit, and many that are empty.
    huge = archive((member("huge", size=2**40), None))
    assert "past the limit" in " ".join(ship.unpack(huge, tmp_path / "h", 4096))
    many = archive(*((member(f"e{n}"), b"") for n in range(100)))
    (tmp_path / "m").mkdir()
    assert "past the limit" in " ".join(ship.unpack(many, tmp_path / "m", 4096))
    assert len(list((tmp_path / "m").iterdir())) == 4096 // ship.HEADER


def test_unpacking_replaces_a_link_instead_of_writing_through_it(tmp_path: pathlib.Path) -> None:
    target = tmp_path / "target.txt"
    target.write_text("mine", encoding="utf-8")
    into = tmp_path / "into"
    into.mkdir()
    (into / "log.txt").symlink_to(target)
    (into / "sub").symlink_to(tmp_path)
    problems = ship.unpack(archive((member("log.txt"), b"theirs"), (member("sub/x"), b"x")), into, 4096)
    assert target.read_text(encoding="utf-8") == "mine" and not (tmp_path / "x").exists()
    assert (into / "log.txt").read_bytes() == b"theirs" and not (into / "log.txt").is_symlink()
    assert problems == ["sub/x: sub is a link or a file, not a folder"]


def returned(index: int = 3, **changes: Any) -> Returned:
    folder = archive(
        (member("log.txt"), b"the log\n"), (member("out/r.txt"), b"result"), (member("account.json"), b"{}")
    )
    outcome = Outcome(index, 0, 1.5, '{"status": "ok"}', "tail")
    fields: dict[str, Any] = {"outcome": outcome, "worker": "tcp://w:1", "folder": folder, "left_out": ()}
    fields.update(changes)
    return Returned(**fields)


def cargo(limit: int = 2**20) -> ship.Cargo:
    return ship.Cargo(b"", (("/nowhere", "launch"),), "launch", limit, ship.Listing((), (), 0))


def test_a_job_folder_comes_back_whole(tmp_path: pathlib.Path) -> None:
    (tmp_path / "application.json").write_text("{}", encoding="utf-8")
    outcome, missing = cargo().receive(returned(), 3, tmp_path)
    assert missing == [] and outcome is not None and outcome.log_written
    assert (tmp_path / "out" / "r.txt").read_bytes() == b"result" and (tmp_path / "log.txt").is_file()
    assert not (tmp_path / "account.json").exists()  # the sweep writes it from the outcome
    assert not (tmp_path / ship.INCOMPLETE).exists()


@pytest.mark.parametrize(
    "answer, told",
    [
        ("text", "not what a worker sends back"),
        (returned(index=4), "not the outcome of this job"),
        (returned(outcome=Outcome(3, "0", 1.0, "", "")), "exit_status is no int"),  # type: ignore[arg-type]
        (returned(folder="x"), "not an archive"),
        (returned(folder=b"\0" * (3 * 2**20)), "not an archive"),
        (returned(worker=1), "no text"),
    ],
    ids=["no-record", "another-job", "bad-field", "folder-not-bytes", "folder-too-large", "worker-not-text"],
)
def test_an_answer_from_a_worker_is_checked_before_anything_is_written(
    tmp_path: pathlib.Path, answer: object, told: str
) -> None:
    outcome, missing = cargo().receive(answer, 3, tmp_path)
    assert outcome is None and told in missing[0]
    assert sorted(p.name for p in tmp_path.iterdir()) == [ship.INCOMPLETE]
    assert told in (tmp_path / ship.INCOMPLETE).read_text(encoding="utf-8")


def test_a_folder_that_does_not_fit_comes_back_marked_incomplete(tmp_path: pathlib.Path) -> None:
    job = tmp_path / "job"
    (job / "sub").mkdir(parents=True)
    (job / "log.txt").write_text("log", encoding="utf-8")
    (job / "sub" / "big.bin").write_bytes(b"z" * 5000)
    (job / "link").symlink_to("/etc/passwd")
    data, left_out = ship.pack_folder(job, 4096)
    here = tmp_path / "here"
    here.mkdir()
    outcome, missing = cargo(4096).receive(returned(folder=data, left_out=tuple(left_out)), 3, here)
    assert outcome is not None and (here / "log.txt").read_text(encoding="utf-8") == "log"
    assert not (here / "sub" / "big.bin").exists() and not (here / "link").exists()
    marker = (here / ship.INCOMPLETE).read_text(encoding="utf-8")
    assert "sub/big.bin: past the limit of 4 KiB" in marker and "link: a link or special file" in marker
    assert missing == marker.splitlines()[1:] or all(line in marker for line in missing)


# The workers' versions.

HERE = {"python": "3.10.13", "morvel": "0.1.0"}


@pytest.mark.parametrize(
    "answer, told",
    [
        ({"python": "3.10.2", "morvel": "0.1.0"}, None),
        (
            {"python": "3.11.1", "morvel": "0.1.0"},
            "has morvel 0.1.0 and Python 3.11.1; this machine has morvel 0.1.0",
        ),
        ({"python": "3.10.13", "morvel": "0.0.9"}, "has morvel 0.0.9 and Python 3.10.13"),
        (
            {"python": "3.10.13", "morvel": None, "error": "ModuleNotFoundError: No module named 'morvel'"},
            "has no morvel (Python 3.10.13: ModuleNotFoundError",
        ),
        (RuntimeError("gone"), "could not tell its versions (RuntimeError: gone)"),
        ("garbage", "could not tell its versions (nothing readable)"),
    ],
    ids=["same", "other-python", "other-morvel", "no-morvel", "raised", "garbage"],
)
def test_a_worker_with_other_versions_is_named(answer: object, told: str | None) -> None:
    found = ship.refusals({"tcp://w:1": answer}, HERE)
    if told is None:
        assert found == []
    else:
        assert len(found) == 1 and found[0].startswith("the worker tcp://w:1 ") and told in found[0], found


def test_the_probe_runs_without_morvel(tmp_path: pathlib.Path) -> None:
    """Sent by value, it needs nothing of morvel's on the worker: here, an interpreter that
    cannot import it."""
    cloudpickle = pytest.importorskip("cloudpickle", reason="Dask and Ray send functions with it")
    pickled = tmp_path / "probe.pickle"
    pickled.write_bytes(cloudpickle.dumps(ship.probe_function()))
    script = (
        "import pickle, sys; sys.modules['morvel'] = None; "
        f"print(pickle.loads(open({str(pickled)!r}, 'rb').read())())"
    )
    found = subprocess.run([sys.executable, "-I", "-c", script], capture_output=True, text=True, timeout=60)
    assert found.returncode == 0, found.stderr
    assert "'morvel': None" in found.stdout and "ModuleNotFoundError" in found.stdout


# Real clusters whose workers do not see the launch folder.


HIDE = 'mount -t tmpfs -o size=1m morvel-hidden "$0" && exec "$@"'


@pytest.fixture(scope="module")
def hidden(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """A launch folder that processes started under `hiding(folder)` do not see; skips where
    this machine gives no mount namespace."""
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed: no worker can be started where the launch folder is hidden")
    folder = tmp_path_factory.mktemp("launch")
    (folder / "seen").write_text("", encoding="utf-8")
    tried = subprocess.run(
        [*hiding(folder), "sh", "-c", 'test ! -e "$0/seen"', str(folder)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    if tried.returncode != 0:
        pytest.skip(
            f"this machine gives no mount namespace to hide the launch folder in: {tried.stderr.strip()}"
        )
    return folder


def hiding(folder: pathlib.Path) -> tuple[str, ...]:
    return ("unshare", "--mount", "--propagation", "private", "sh", "-c", HIDE, str(folder))


@pytest.fixture(scope="module")
def marks(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """A folder that the workers and the test both see."""
    return tmp_path_factory.mktemp("marks")


@pytest.fixture(scope="module")
def hidden_dask(tmp_path_factory: pytest.TempPathFactory, hidden: pathlib.Path) -> Iterator[str]:
    engine_or_skip("distributed")
    yield from start_engine(DASK_CLUSTER, tmp_path_factory.mktemp("dask"), prefix=hiding(hidden))


@pytest.fixture(scope="module")
def hidden_ray(tmp_path_factory: pytest.TempPathFactory, hidden: pathlib.Path) -> Iterator[str]:
    engine_or_skip("ray")
    yield from start_engine(RAY_INSTANCE, tmp_path_factory.mktemp("ray"), RAY_ENV, prefix=hiding(hidden))


@pytest.fixture(params=["dask", "ray"])
def hidden_cluster(request: pytest.FixtureRequest) -> tuple[str, str]:
    launcher: str = request.param
    return launcher, request.getfixturevalue(f"hidden_{launcher}")


PROBE = """
import os
import pathlib
import time

from {helper} import helped


class Probe:
    def __init__(self, logger, value, launch, marks, written, hold=False):
        self.logger, self.value, self.launch, self.marks, self.hold = logger, value, launch, marks, hold
        self.written = written

    def __call__(self):
        self.logger.warning("probe has value %s", self.value)
        job = pathlib.Path(os.environ["MORVEL_JOB_DIR"])
        (job / "result.txt").write_text(f"value {{self.value}} {{helped()}}", encoding="utf-8")
        pathlib.Path(self.written).write_text(str(self.value), encoding="utf-8")
        (job / "deep" / "er").mkdir(parents=True)
        (job / "deep" / "er" / "data.bin").write_bytes(bytes(range(256)) * 64)
        marks = pathlib.Path(self.marks)
        (marks / f"{{self.value}}-{{os.getppid()}}.started").write_text("", encoding="utf-8")
        deadline = time.time() + 120
        while self.hold and not (marks / "release").exists() and time.time() < deadline:
            time.sleep(0.05)
        return {{
            "got": self.value,
            "input": pathlib.Path("data", "input.txt").read_text(encoding="utf-8") == "the input",
            "secret": os.path.exists("secret.txt"),
            "sees_launch": os.path.exists(os.path.join(self.launch, "app.json")),
            "job_dir_here": str(job).startswith(self.launch),
        }}
"""


@pytest.fixture
def shipped_project(hidden: pathlib.Path, marks: pathlib.Path) -> tuple[pathlib.Path, pathlib.Path]:
    """A project in the hidden launch folder: its class in a module of the folder, a helper in
    a --path folder, data read by a relative path, a file that .gitignore leaves home; and a
    folder of marks of its own that the workers see: (project, marks)."""
    name = uuid.uuid4().hex[:10]
    folder = hidden / f"p{name}"
    (folder / "lib").mkdir(parents=True)
    (folder / "data").mkdir()
    (folder / f"shipmod_{name}.py").write_text(PROBE.format(helper=f"shiphelp_{name}"), encoding="utf-8")
    (folder / "lib" / f"shiphelp_{name}.py").write_text(
        "def helped():\n    return 'helped'\n", encoding="utf-8"
    )
    (folder / "data" / "input.txt").write_text("the input", encoding="utf-8")
    (folder / "secret.txt").write_text("stays home", encoding="utf-8")
    (folder / ".gitignore").write_text("secret.txt\n", encoding="utf-8")
    own_marks = marks / name
    own_marks.mkdir()
    components = {
        "probe": {
            "__reference__": f"shipmod_{name}.Probe",
            "value": 0,
            "launch": str(folder),
            "marks": str(own_marks),
            "written": "${job.dir}/by-interpolation.txt",  # the worker's folder, resolved there
        }
    }
    write_app(
        folder, components, {"__rule__": "linear", "__action__": [{"__name__": "probe", "__enable__": True}]}
    )
    return folder, own_marks


def sweep_command(folder: pathlib.Path, launcher: str, address: str, *args: str) -> list[str]:
    return [
        sys.executable,
        "-m",
        "morvel",
        "run",
        "app.json",
        "--path",
        "lib",
        "--multirun",
        "--launcher",
        launcher,
        "--address",
        address,
        "--output-dir",
        "out",
        *args,
    ]


def environment(launcher: str) -> dict[str, str]:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_DIR), str(RUNTIME_DIR)]))
    if launcher == "ray":
        env.update(RAY_ENV)
    return env


def results(out: pathlib.Path) -> list[dict[str, Any]]:
    found: list[dict[str, Any]] = json.loads((out / "multirun.json").read_text(encoding="utf-8"))["jobs"]
    return found


@pytest.mark.xdist_group("shipped-engines")
def test_a_sweep_on_workers_that_do_not_see_the_launch_folder(
    shipped_project: tuple[pathlib.Path, pathlib.Path], hidden_cluster: tuple[str, str]
) -> None:
    launcher, address = hidden_cluster
    folder, _ = shipped_project
    proc = subprocess.run(
        sweep_command(folder, launcher, address, "--set", "probe.value=1,2,3"),
        cwd=folder,
        env=environment(launcher),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, report(proc)
    # app.json, the module, the helper, the data and .gitignore; not secret.txt.
    assert "morvel: each job carries 5 files, " in proc.stderr, report(proc)
    assert f"KiB (the files chosen by {folder}: .gitignore) to its worker" in proc.stderr, report(proc)
    out = folder / "out"
    assert [job["status"] for job in results(out)] == ["ok"] * 3
    for index, value in enumerate((1, 2, 3)):
        job = out / str(index)
        account = json.loads((job / "account.json").read_text(encoding="utf-8"))
        stored = account["actions"][0]["stored"]
        assert stored["got"] == str(value) and stored["input"] == "True", stored
        assert stored["secret"] == "False" and stored["sees_launch"] == "False", stored
        assert stored["job_dir_here"] == "False", stored  # the worker's own folder
        assert (job / "result.txt").read_text(encoding="utf-8") == f"value {value} helped"
        assert (job / "by-interpolation.txt").read_text(encoding="utf-8") == str(value)
        assert (job / "deep" / "er" / "data.bin").read_bytes() == bytes(range(256)) * 64
        assert "probe has value" in (job / "log.txt").read_text(encoding="utf-8")
        assert not (job / ship.INCOMPLETE).exists()
        assert (
            json.loads((job / "application.json").read_text(encoding="utf-8"))["components"]["probe"]["value"]
            == value
        )


def wait_for(found: Any, proc: subprocess.Popen[str], seconds: float = 180) -> Any:
    """What `found` gives once it is something, while the sweep runs."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and proc.poll() is None:
        value = found()
        if value:
            return value
        time.sleep(0.05)
    proc.kill()
    out, err = proc.communicate()
    raise AssertionError(f"waited in vain: exit {proc.returncode}\n{out}\n{err}")


@pytest.mark.xdist_group("shipped-engines")
@pytest.mark.parametrize("retries", [0, 1], ids=["recorded", "run-again"])
def test_a_worker_killed_mid_job(
    shipped_project: tuple[pathlib.Path, pathlib.Path], hidden_cluster: tuple[str, str], retries: int
) -> None:
    launcher, address = hidden_cluster
    folder, marks = shipped_project
    args = ("--set", "probe.value=1,2", "--set", "+probe.hold=true", "--retries", str(retries))
    proc = subprocess.Popen(
        sweep_command(folder, launcher, address, *args),
        cwd=folder,
        env=environment(launcher),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        started = wait_for(lambda: sorted(marks.glob("1-*.started")), proc)
        worker = int(started[0].name.split("-")[1].split(".")[0])
        os.kill(worker, signal.SIGKILL)
        wait_for(lambda: not alive(worker), proc)
        (marks / "release").write_text("", encoding="utf-8")
        out, err = proc.communicate(timeout=240)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    jobs = results(folder / "out")
    told = f"exit {proc.returncode}\n{out}\n{err}"
    if retries == 0:
        assert proc.returncode == 1, told
        assert [job["status"] for job in jobs] == ["failed", "ok"], told
        assert "WorkerLost: the worker " in jobs[0]["error"], jobs[0]
        assert jobs[0]["error"].endswith(("running it died", "running it left the cluster")), jobs[0]
        assert "morvel: job 0 failed (probe.value=1)" in err, told
    else:
        assert proc.returncode == 0, told
        assert [job["status"] for job in jobs] == ["ok", "ok"], told
        assert (folder / "out" / "0" / "result.txt").read_text(encoding="utf-8") == "value 1 helped"


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stat:
        return stat.read().rsplit(")", 1)[-1].split()[0] != "Z"


def test_a_sweep_whose_files_are_too_large_is_refused_before_it_starts(tmp_path: pathlib.Path) -> None:
    engine_or_skip("distributed")
    write_app(tmp_path, {}, {"__rule__": "linear", "__action__": []})
    (tmp_path / "lib").mkdir()
    (tmp_path / "big.bin").write_bytes(b"\0" * 3000)
    proc = subprocess.run(
        sweep_command(tmp_path, "dask", "tcp://127.0.0.1:9", "--ship-limit", "2K"),
        cwd=tmp_path,
        env=environment("dask"),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 2, report(proc)
    assert "more than --ship-limit 2 KiB" in proc.stderr and "big.bin" in proc.stderr, report(proc)
    assert not (tmp_path / "out").exists()
    assert textwrap.dedent(proc.stderr).count("\n") == 1, report(proc)


# A worker as one whose morvel is another version: it is told so as it starts.
OTHER_MORVEL = """
import sys
import types

other = types.ModuleType("morvel")
other.__version__ = "0.0.9"
sys.modules["morvel"] = other
"""

DASK_OTHER_MORVEL = """
import pathlib
import sys
from distributed import LocalCluster

if __name__ == "__main__":
    preload = str(pathlib.Path("other_morvel.py").resolve())
    cluster = LocalCluster(
        n_workers=1, threads_per_worker=1, dashboard_address=None, scheduler_kwargs={"dashboard": False},
        preload=[preload],
    )
    print(cluster.scheduler_address, flush=True)
    sys.stdin.read()
    cluster.close()
"""


@pytest.fixture(scope="module")
def other_morvel_dask(tmp_path_factory: pytest.TempPathFactory) -> Iterator[str]:
    engine_or_skip("distributed")
    folder = tmp_path_factory.mktemp("other-dask")
    (folder / "other_morvel.py").write_text(OTHER_MORVEL, encoding="utf-8")
    yield from start_engine(DASK_OTHER_MORVEL, folder)


def test_workers_with_another_morvel_are_refused_before_any_job_runs(
    tmp_path: pathlib.Path, other_morvel_dask: str
) -> None:
    write_app(tmp_path, {}, {"__rule__": "linear", "__action__": []})
    (tmp_path / "lib").mkdir()
    proc = subprocess.run(
        sweep_command(tmp_path, "dask", other_morvel_dask, "--set", "+x=1,2"),
        cwd=tmp_path,
        env=environment("dask"),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 2, report(proc)
    assert f"error: the worker {other_morvel_dask.rsplit(':', 1)[0]}:" in proc.stderr, report(proc)
    assert (
        " has morvel 0.0.9 and Python " in proc.stderr
        and f"this machine has morvel {ship.versions_here()['morvel']}" in proc.stderr
    )
    assert [job["status"] for job in results(tmp_path / "out")] == ["not run"] * 2
    assert not (tmp_path / "out" / "0" / "account.json").exists()


@pytest.mark.xdist_group("shipped-engines")
def test_a_job_folder_past_the_limit_comes_back_marked_incomplete(
    shipped_project: tuple[pathlib.Path, pathlib.Path], hidden_dask: str
) -> None:
    folder, _ = shipped_project
    # The files fit in 12 KiB; the 16 KiB that the job writes do not.
    proc = subprocess.run(
        sweep_command(folder, "dask", hidden_dask, "--set", "probe.value=1", "--ship-limit", "12K"),
        cwd=folder,
        env=environment("dask"),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 1, report(proc)
    [job] = results(folder / "out")
    assert job["status"] == "failed" and "its folder came back incomplete (INCOMPLETE.txt)" in job["error"], (
        job
    )
    back = folder / "out" / "0"
    assert "deep/er/data.bin: past the limit of 12 KiB" in (back / ship.INCOMPLETE).read_text(
        encoding="utf-8"
    )
    assert (back / "result.txt").read_text(encoding="utf-8") == "value 1 helped"
    assert not (back / "deep" / "er" / "data.bin").exists()
    assert json.loads((back / "account.json").read_text(encoding="utf-8"))["status"] == "ok"


# One worker, which nothing starts again once it is killed.
DASK_LONE_WORKER = """
import subprocess
import sys
from distributed import LocalCluster

if __name__ == "__main__":
    cluster = LocalCluster(n_workers=0, dashboard_address=None, scheduler_kwargs={"dashboard": False})
    worker = subprocess.Popen(
        [sys.executable, "-m", "distributed.cli.dask_worker", cluster.scheduler_address, "--no-nanny",
         "--nthreads", "2", "--no-dashboard", "--death-timeout", "60"],
        stdin=subprocess.DEVNULL,
    )
    cluster.wait_for_workers(1, timeout=120)
    print(cluster.scheduler_address, flush=True)
    sys.stdin.read()
    worker.kill()
    worker.wait()
    cluster.close()
"""


@pytest.fixture(scope="module")
def lone_dask(tmp_path_factory: pytest.TempPathFactory, hidden: pathlib.Path) -> Iterator[str]:
    engine_or_skip("distributed")
    yield from start_engine(DASK_LONE_WORKER, tmp_path_factory.mktemp("lone"), prefix=hiding(hidden))


@pytest.mark.xdist_group("shipped-engines")
def test_a_job_whose_worker_leaves_no_other_ends_and_so_does_the_sweep(
    shipped_project: tuple[pathlib.Path, pathlib.Path], lone_dask: str
) -> None:
    folder, marks = shipped_project
    proc = subprocess.Popen(
        sweep_command(folder, "dask", lone_dask, "--set", "probe.value=1", "--set", "+probe.hold=true"),
        cwd=folder,
        env=environment("dask"),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        started = wait_for(lambda: sorted(marks.glob("1-*.started")), proc)
        os.kill(int(started[0].name.split("-")[1].split(".")[0]), signal.SIGKILL)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 1, f"{out}\n{err}"
    [job] = results(folder / "out")
    assert job["status"] == "failed" and job["error"].endswith("running it left the cluster"), job
