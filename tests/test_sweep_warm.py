"""Sweeps of jobs that import a slow module: each worker imports it once and forks every job
from that state (or, with --fresh, each job imports it in an interpreter of its own), and no
job sees what an earlier one left; each job's share of the threads and its own device; the
variables of the launching shell that --env passes, never written down; and the refusals of a
sweep's options, told before anything is imported."""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
import uuid
from typing import Any

import pytest
from morvel.launchers import resources
from test_cli_support import PACKAGE_DIR, RUNTIME_DIR, command, on_terminal, report, write_app

# A stand-in for a heavy library: a second to import. Each import leaves its process's id in
# imports.txt beside it; each job leaves what it found in marks/<value>.json, then leaves state
# behind (a counter, a logging handler, another current folder) for a later job to find.
STANDIN = """
import json
import logging
import os
import pathlib
import random
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
with open(HERE / "imports.txt", "a", encoding="utf-8") as imports:
    imports.write(f"{os.getpid()}\\n")
WORKER = "morvel._job" in sys.modules and sys.argv[1:2] != [] and sys.argv[1].isdigit()
if WORKER and os.environ.get("MV_KILL_THE_WORKER"):
    os.kill(os.getpid(), 9)  # a worker that dies as it imports
if WORKER and os.environ.get("MV_THREAD_IN_THE_WORKER"):
    import threading

    threading.Thread(target=time.sleep, args=(600,), daemon=True).start()  # a library's thread
time.sleep(1.0)
os.environ["MV_SET_AS_IMPORTED"] = str(os.getpid())  # as torch sets variables: the sweep's too
COUNT = 0
NAMES = ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS", "CUDA_VISIBLE_DEVICES",
         "MV_TOKEN", "MV_HUB_HOME", "MV_HUB_CACHE", "MV_OTHER")


class Job:
    def __init__(self, logger, value=0, sleep=0.0):
        self.value = value
        self.sleep = sleep

    def __call__(self):
        global COUNT
        COUNT += 1
        extra = logging.getLogger("standin.extra")
        began = time.time()
        found = {
            "count": COUNT,
            "handlers": len(extra.handlers),
            "cwd": os.getcwd(),
            "random": random.random(),
            "pid": os.getpid(),
            "environment": {name: os.environ.get(name) for name in NAMES},
            "began": began,
        }
        extra.addHandler(logging.NullHandler())
        os.chdir(HERE.anchor)
        time.sleep(self.sleep)
        found["ended"] = time.time()
        (HERE / "marks" / f"{self.value}.json").write_text(json.dumps(found), encoding="utf-8")
        return {"value": self.value}
"""


@pytest.fixture
def standin(tmp_path: pathlib.Path) -> pathlib.Path:
    """A folder with an application of one component, "job", of the stand-in module."""
    name = f"mvstandin_{uuid.uuid4().hex[:10]}"
    (tmp_path / f"{name}.py").write_text(STANDIN, encoding="utf-8")
    (tmp_path / "marks").mkdir()
    components = {"job": {"__reference__": f"{name}.Job", "value": 0, "sleep": 0.0}}
    write_app(
        tmp_path, components, {"__rule__": "linear", "__action__": [{"__name__": "job", "__enable__": True}]}
    )
    return tmp_path


def sweep(
    folder: pathlib.Path, *args: str, env: dict[str, str] | None = None
) -> subprocess.CompletedProcess[str]:
    """The sweep as the command, from a shell that sets none of the thread variables but those
    of `env`."""
    shell = {name: value for name, value in os.environ.items() if name not in resources.THREAD_VARIABLES}
    shell.update(env or {})
    shell["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PACKAGE_DIR), str(RUNTIME_DIR)]))
    return subprocess.run(
        [sys.executable, "-m", "morvel", "run", "app.json", "--multirun", "--output-dir", "o", *args],
        cwd=folder,
        env=shell,
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=240,
    )


def marks(folder: pathlib.Path, count: int) -> list[dict[str, Any]]:
    return [json.loads((folder / "marks" / f"{v}.json").read_text(encoding="utf-8")) for v in range(count)]


def imports(folder: pathlib.Path) -> list[str]:
    path = folder / "imports.txt"
    return path.read_text(encoding="utf-8").split() if path.exists() else []


@pytest.mark.parametrize("fresh", [False, True], ids=["warm", "fresh"])
def test_jobs_import_once_per_worker_and_find_nothing_an_earlier_job_left(
    standin: pathlib.Path, fresh: bool
) -> None:
    args = ["--set", "job.value=0,1,2,3", "--jobs", "2"] + (["--fresh"] if fresh else [])
    proc = sweep(standin, *args)
    assert proc.returncode == 0, report(proc)
    jobs = marks(standin, 4)
    # Each of the two workers imports the module once (and checks the sweep with it); or the
    # sweep's check imports it, and each job.
    assert len(imports(standin)) == (1 + 4 if fresh else 2), imports(standin)
    assert [job["count"] for job in jobs] == [1] * 4  # the module's counter as it was imported
    assert [job["handlers"] for job in jobs] == [0] * 4  # no handler an earlier job added
    assert {job["cwd"] for job in jobs} == {str(standin)}  # not the folder an earlier job went to
    assert len({job["random"] for job in jobs}) == 4  # a random state of its own
    assert len({job["pid"] for job in jobs}) == 4


def test_a_worker_that_dies_fails_its_jobs_and_the_sweep_ends(standin: pathlib.Path) -> None:
    proc = sweep(standin, "--set", "job.value=0,1", "--jobs", "1", env={"MV_KILL_THE_WORKER": "1"})
    assert proc.returncode == 1, report(proc)
    assert "the warm worker running the job ended (killed by signal 9)" in proc.stderr, report(proc)
    assert "--fresh" in (standin / "o" / "0" / "log.txt").read_text(encoding="utf-8")
    fresh = sweep(
        standin,
        "--set",
        "job.value=0,1",
        "--jobs",
        "1",
        "--fresh",
        "--output-dir",
        "p",
        env={"MV_KILL_THE_WORKER": "1"},
    )
    assert fresh.returncode == 0, report(fresh)


def test_a_worker_that_an_import_gave_a_thread_runs_its_jobs_in_new_interpreters(
    standin: pathlib.Path,
) -> None:
    proc = sweep(standin, "--set", "job.value=0,1,2", "--jobs", "1", env={"MV_THREAD_IN_THE_WORKER": "1"})
    assert proc.returncode == 0, report(proc)
    # The worker's import (the check's too), then each job's own: none forked from a threaded process.
    assert len(imports(standin)) == 1 + 3, imports(standin)
    assert [job["count"] for job in marks(standin, 3)] == [1, 1, 1]


def share(slots: int) -> str:
    return str(resources.share(slots, resources.cores()))


@pytest.mark.parametrize(
    "args, shell, expected",
    [
        (["--jobs", "2"], {}, {"OMP_NUM_THREADS": share(2), "MKL_NUM_THREADS": share(2)}),
        (
            ["--jobs", "3"],
            {"OMP_NUM_THREADS": "7"},
            {"OMP_NUM_THREADS": "7", "OPENBLAS_NUM_THREADS": share(3)},
        ),
        (
            ["--jobs", "2", "--threads-per-job", "5"],
            {"OMP_NUM_THREADS": "7"},
            {"OMP_NUM_THREADS": "5", "MKL_NUM_THREADS": "5", "OPENBLAS_NUM_THREADS": "5"},
        ),
        (["--jobs", "2", "--fresh"], {}, {"OMP_NUM_THREADS": share(2)}),
    ],
    ids=["the-cores-shared", "what-the-shell-set-is-kept", "threads-per-job", "fresh"],
)
def test_each_job_gets_its_share_of_the_threads(
    standin: pathlib.Path, args: list[str], shell: dict[str, str], expected: dict[str, str]
) -> None:
    proc = sweep(standin, "--set", "job.value=0,1,2", *args, env=shell)
    assert proc.returncode == 0, report(proc)
    for job in marks(standin, 3):
        found = job["environment"]
        assert {name: found[name] for name in expected} == expected


def test_each_job_at_a_time_has_a_device_of_its_own(standin: pathlib.Path) -> None:
    proc = sweep(standin, "--set", "job.value=0,1,2,3", "--set", "job.sleep=0.5", "--gpus", "0,1")
    assert proc.returncode == 0, report(proc)
    assert "2 at a time" in proc.stderr, report(proc)  # one job per device
    jobs = marks(standin, 4)
    assert {job["environment"]["CUDA_VISIBLE_DEVICES"] for job in jobs} <= {"0", "1"}
    for job in jobs:
        beside = [o for o in jobs if o is not job and o["began"] < job["ended"] and job["began"] < o["ended"]]
        assert all(
            o["environment"]["CUDA_VISIBLE_DEVICES"] != job["environment"]["CUDA_VISIBLE_DEVICES"]
            for o in beside
        )


SECRETS = {
    "MV_TOKEN": "s3cr3t-token-value",
    "MV_HUB_HOME": "/s3cr3t/hub/home",
    "MV_HUB_CACHE": "s3cr3t-cache",
}


def written(folder: pathlib.Path) -> str:
    """Everything a sweep wrote under its output folder."""
    return "".join(
        path.read_text(encoding="utf-8") for path in sorted((folder / "o").rglob("*")) if path.is_file()
    )


@pytest.mark.parametrize("fresh", [False, True], ids=["warm", "fresh"])
def test_env_passes_the_variables_it_names_and_no_record_holds_their_values(
    standin: pathlib.Path, fresh: bool
) -> None:
    shell = {**SECRETS, "MV_OTHER": "s3cr3t-other"}
    args = ["--set", "job.value=0,1", "--env", "MV_TOKEN", "--env", "MV_HUB_*", "--json"]
    proc = sweep(standin, *args, *(["--fresh"] if fresh else []), env=shell)
    assert proc.returncode == 0, report(proc)
    for job in marks(standin, 2):
        assert {name: job["environment"][name] for name in SECRETS} == SECRETS
    everything = written(standin) + proc.stdout + proc.stderr
    assert "s3cr3t" not in everything


@pytest.mark.parametrize(
    "args, message",
    [
        (["--jobs", "0"], "--jobs 0: at least one job must run at a time"),
        (["--threads-per-job", "0"], "--threads-per-job 0: give a number of threads above 0"),
        (
            ["--env", "MV_NOT_SET_ANYWHERE"],
            "--env MV_NOT_SET_ANYWHERE: no such variable in this shell's environment",
        ),
        (["--env", "MV TOKEN"], "--env 'MV TOKEN': give a variable's name or a pattern of names"),
        (["--gpus", "0,,1"], "--gpus '0,,1': give the devices separated by commas"),
        (["--gpus", "0,0"], "--gpus '0,0': a device is named twice"),
        (
            ["--gpus", "0,1", "--jobs", "3"],
            "--jobs 3 with --gpus 0,1: each job at a time has a device of its own",
        ),
        (["--gpus", "0", "--launcher", "ray"], "--gpus gives local jobs their devices: with --launcher ray"),
        (["--cpus-per-job", "2"], "--cpus-per-job is a task resource of a dask or ray worker"),
        (["--gpus-per-job", "0", "--launcher", "dask"], "--gpus-per-job 0: give a number above 0"),
        (["--output-dir", "full"], "--output-dir full: the folder holds files already"),
        (["--log-level", "standin=LOUD"], "invalid choice: 'standin=LOUD'"),
        (["--fresh", "--multirun"], None),
    ],
    ids=[
        "jobs",
        "threads",
        "env-not-set",
        "env-no-name",
        "gpus-empty",
        "gpus-twice",
        "gpus-fewer-than-jobs",
        "gpus-elsewhere",
        "cpus-locally",
        "gpus-per-job",
        "output-dir",
        "log-level",
        "ok",
    ],
)
def test_a_sweeps_options_are_refused_before_anything_is_imported(
    standin: pathlib.Path, args: list[str], message: str | None
) -> None:
    (standin / "full").mkdir()
    (standin / "full" / "x").write_text("", encoding="utf-8")
    proc = sweep(standin, "--set", "job.value=0,1", *args)
    if message is None:  # the table's control: the same sweep, its options right, imports
        assert proc.returncode == 0, report(proc)
        assert imports(standin), report(proc)
        return
    assert proc.returncode == 2, report(proc)
    assert message in proc.stderr, report(proc)
    assert imports(standin) == [], report(proc)


FAILING = """
class Fails:
    def __init__(self, logger, value=0):
        pass

    def __call__(self):
        raise RuntimeError("the first line\\nthe second line")
"""


def test_a_message_of_several_lines_is_spelt_alike_by_a_run_and_a_sweep(tmp_path: pathlib.Path) -> None:
    (tmp_path / "mvfails.py").write_text(FAILING, encoding="utf-8")
    plan = {"__rule__": "linear", "__action__": [{"__name__": "f", "__enable__": True}]}
    write_app(tmp_path, {"f": {"__reference__": "mvfails.Fails", "value": 0}}, plan)
    spelt = "RuntimeError: the first line\\nthe second line"  # the line break as \\n
    run = subprocess.run(
        [sys.executable, "-m", "morvel", "run", "app.json"],
        cwd=tmp_path,
        env={**os.environ, "PYTHONPATH": os.pathsep.join([str(PACKAGE_DIR), str(RUNTIME_DIR)])},
        capture_output=True,
        text=True,
        timeout=120,
    )
    swept = sweep(tmp_path, "--set", "f.value=1,2")
    for proc in (run, swept):
        assert proc.returncode == 1, report(proc)
        assert spelt in proc.stderr and "the first line\nthe second line" not in proc.stderr, report(proc)
    assert swept.stderr.count(spelt) == 4, report(swept)  # its line as it ends, and in the list at the end


def module_of(folder: pathlib.Path) -> str:
    return next(folder.glob("mvstandin_*.py")).stem


@pytest.mark.parametrize(
    "args, told",
    [
        (["run", "app.json"], "checking: importing"),
        (
            ["run", "app.json", "--multirun", "--set", "job.value=0,1", "--output-dir", "o"],
            "checking: importing",
        ),
        (["check", "app.json", "--import"], "importing"),
    ],
    ids=["run", "sweep", "check"],
)
def test_the_live_line_names_the_module_being_imported(
    standin: pathlib.Path, args: list[str], told: str
) -> None:
    status, seen = on_terminal(args, standin)
    assert status == 0, seen
    assert f"\r\x1b[K{told} {module_of(standin)}..." in seen, seen


def test_the_account_and_the_summary_tell_the_imports_apart_from_the_check(standin: pathlib.Path) -> None:
    proc = command("run", "app.json", "--json", cwd=standin)
    assert proc.returncode == 0, report(proc)
    account = json.loads(proc.stdout)
    assert account["import_seconds"] >= 1.0 > account["check_seconds"], account  # the import sleeps 1 s
    text = command("run", "app.json", cwd=standin)
    assert "s; imported the classes' modules in 1." in text.stderr, report(text)
