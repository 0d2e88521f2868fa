"""The bounds of a sweep: how many jobs it takes (--max-jobs), what it holds of their output
(each job's log streamed to its log.txt), how long a job may run (--timeout), how many workers
it starts, and what ends with a job: its whole process group, on Ctrl-C however often it is
pressed, at its time limit, and when it ends by itself."""

from __future__ import annotations

import json
import os
import pathlib
import resource
import signal
import subprocess
import sys
import time
import uuid
from typing import Any

import pytest
from morvel.launchers.dask import cluster_shape
from test_cli_support import PACKAGE_DIR, RUNTIME_DIR, command, default_sigint, report, write_app
from test_sweep import SANITIZED, alive, engine_or_skip, summary_of

from morvel import sweep

# A component that prints, sleeps, and may start a child process of its own; it leaves a file
# named after its pid (and its child's) in `marks` once it is under way.
WORKER = """
import os
import pathlib
import subprocess
import sys
import time


class Worker:
    def __init__(self, logger, value=0, sleep=0.0, child=False, megabytes=0, crash=False, marks=None):
        self.crash = crash
        self.value = value
        self.sleep = sleep
        self.child = child
        self.megabytes = megabytes
        self.marks = marks

    def __call__(self):
        print("worker printed", self.value, flush=True)
        line = "x" * 1023 + "\\n"
        for _ in range(self.megabytes * 1024):
            sys.stdout.write(line)
        if self.crash:
            print("the last words", flush=True)
            os._exit(3)
        pids = [os.getpid()]
        if self.child:
            pids.append(subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"]).pid)
        if self.marks:
            mark = pathlib.Path(self.marks, f"{os.getpid()}.tmp")
            mark.write_text(" ".join(map(str, pids)), encoding="utf-8")
            mark.rename(mark.with_suffix(".pids"))
        began = time.time()
        time.sleep(self.sleep)
        return {"value": self.value, "began": began, "ended": time.time()}
"""


@pytest.fixture
def folder(tmp_path: pathlib.Path) -> pathlib.Path:
    """A folder with an application of one component, "worker", and a folder for its marks."""
    name = f"mvworker_{uuid.uuid4().hex[:10]}"
    (tmp_path / f"{name}.py").write_text(WORKER, encoding="utf-8")
    components = {
        "worker": {
            "__reference__": f"{name}.Worker",
            "value": 0,
            "sleep": 0.0,
            "child": False,
            "megabytes": 0,
            "crash": False,
            "marks": str(tmp_path / "marks"),
        }
    }
    plan = {"__rule__": "linear", "__action__": [{"__name__": "worker", "__enable__": True}]}
    write_app(tmp_path, components, plan)
    (tmp_path / "marks").mkdir()
    return tmp_path


def sweep_of(folder: pathlib.Path, *args: str, **keywords: Any) -> subprocess.CompletedProcess[str]:
    return command(
        "run", "app.json", "--multirun", "--output-dir", "o", *args, cwd=folder, timeout=240, **keywords
    )


def started_sweep(folder: pathlib.Path, *args: str) -> subprocess.Popen[str]:
    """The sweep in a process of its own, Ctrl-C reaching it as from a terminal."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_DIR), str(RUNTIME_DIR)]))
    return subprocess.Popen(
        [sys.executable, "-m", "morvel", "run", "app.json", "--multirun", "--output-dir", "o", *args],
        cwd=folder,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=default_sigint,
    )


def marks_of(folder: pathlib.Path, count: int, proc: subprocess.Popen[str] | None) -> list[list[int]]:
    """Waits for `count` jobs to be under way (each leaves its pids in a mark); their pids."""
    marks = folder / "marks"
    deadline = time.monotonic() + 180
    while len(list(marks.glob("*.pids"))) < count and (proc is None or proc.poll() is None):
        assert time.monotonic() < deadline, "the jobs did not start"
        time.sleep(0.05)
    found = [[int(pid) for pid in mark.read_text(encoding="utf-8").split()] for mark in marks.glob("*.pids")]
    assert len(found) >= count, (found, proc and proc.poll())
    return found


def all_gone(pids: list[int]) -> bool:
    """Whether every process is gone, waiting a while for the system to see them end (an
    orphan killed is reaped by another process)."""
    deadline = time.monotonic() + 30
    while any(map(alive, pids)) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not any(map(alive, pids))


def statuses(folder: pathlib.Path) -> list[str]:
    return [job["status"] for job in summary_of(folder / "o")["jobs"]]


# How many jobs a sweep takes.


@pytest.mark.parametrize(
    "args, message",
    [
        (
            [f"--set=worker.{key}=0,1,2,3,4,5,6,7,8,9" for key in ("value", "sleep", "child", "megabytes")]
            + ["--set=+worker.a=0,1,2,3,4,5,6,7,8,9", "--set=+worker.b=0,1,2,3,4,5,6,7,8,9"],
            "1000000 jobs, more than the 10000 that a sweep runs without --max-jobs "
            "(--max-jobs 1000000 runs them all)",
        ),
        (
            ["--set=worker.value=1,2,3,4", "--max-jobs", "3"],
            "4 jobs, more than the 3 that a sweep runs without --max-jobs (--max-jobs 4 runs them all)",
        ),
    ],
    ids=["a-million-by-default", "above-max-jobs"],
)
def test_a_sweep_of_too_many_jobs_is_refused_before_any_is_prepared(
    folder: pathlib.Path, args: list[str], message: str
) -> None:
    proc = sweep_of(folder, *args)
    assert proc.returncode == 2, report(proc)
    assert proc.stderr == f"morvel: error: {message}\n", report(proc)
    assert not (folder / "o").exists()


def test_max_jobs_raises_the_limit(folder: pathlib.Path) -> None:
    proc = sweep_of(folder, "--set=worker.value=1,2,3,4", "--max-jobs", "4", "--quiet")
    assert proc.returncode == 0, report(proc)
    assert statuses(folder) == ["ok"] * 4


def test_jobs_are_counted_without_being_made() -> None:
    items = [f"a.k{place}=" + ",".join(map(str, range(100))) for place in range(20)]
    assert sweep.count_jobs(items) == 100**20
    assert sweep.count_jobs([]) == 1 and sweep.count_jobs(["a.b=[1,2],[3]", "~c"]) == 2


@pytest.mark.parametrize("given", [False, True], ids=["new-folder", "empty-folder-given"])
def test_a_sweep_refused_at_its_last_job_leaves_no_folders(folder: pathlib.Path, given: bool) -> None:
    # Every job's folder is made as its combination passes; the refusal of the last removes
    # them all (and keeps an empty folder given as it was).
    out = folder / "deep" / "o"
    if given:
        out.mkdir(parents=True)
    with pytest.raises(sweep.SweepError, match=r"job 2 \(~worker.value=1\)"):
        sweep.prepare([folder / "app.json"], ["~worker.value=0,0,1"], output_dir=out)
    assert (list(out.iterdir()) == []) if given else not (folder / "deep").exists()


# What the sweep holds of its jobs' output.


def test_a_jobs_log_is_written_as_it_runs(folder: pathlib.Path) -> None:
    proc = started_sweep(folder, "--set=worker.value=7", "--set=worker.sleep=600")
    try:
        marks_of(folder, 1, proc)
        # The job is still running, and what it printed is in its log already.
        assert "worker printed 7" in (folder / "o" / "0" / "log.txt").read_text(encoding="utf-8")
    finally:
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=120)
    assert proc.returncode == 130


def test_jobs_that_print_more_than_the_sweep_may_hold_leave_their_whole_logs(folder: pathlib.Path) -> None:
    # Two jobs of 150 MB of output each, the sweep's process (and each job's) limited to an
    # address space of 512 MB, which holding both jobs' output would pass.
    limit = 512 * 1024 * 1024

    def limited() -> None:
        if not SANITIZED:  # the sanitizer's runtime reserves terabytes of address space
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_DIR), str(RUNTIME_DIR)]))
    proc = subprocess.run(
        [sys.executable, "-m", "morvel", "run", "app.json", "--multirun", "--output-dir", "o"]
        + ["--set=worker.value=1,2", "--set=worker.megabytes=150", "--jobs=2"],
        cwd=folder,
        env=env,
        capture_output=True,
        text=True,
        timeout=240,
        preexec_fn=limited,
    )
    try:
        assert proc.returncode == 0, report(proc)
        assert statuses(folder) == ["ok", "ok"]
        for index, value in enumerate((1, 2)):
            log = folder / "o" / str(index) / "log.txt"
            assert log.stat().st_size >= 150 * 1024 * 1024
            with log.open(encoding="utf-8") as text:
                assert text.readline() == f"worker printed {value}\n"
    finally:
        for log in (folder / "o").glob("*/log.txt"):
            log.unlink()


def test_a_failures_line_comes_from_the_end_of_a_long_log(folder: pathlib.Path) -> None:
    # A job that ends without its account, after megabytes of output: its failure is told by
    # its log's last line, from the end of the log that the worker brings back.
    proc = sweep_of(folder, "--set=worker.megabytes=3,0", "--set=worker.crash=true")
    assert proc.returncode == 1, report(proc)
    jobs = summary_of(folder / "o")["jobs"]
    assert [(job["status"], job["exit_status"], job["error"]) for job in jobs] == [
        ("failed", 3, "the last words")
    ] * 2, jobs
    assert not (folder / "o" / "0" / "account.json").exists()


# How long a job may run.


def test_a_job_past_its_time_limit_is_stopped_and_recorded(folder: pathlib.Path) -> None:
    proc = sweep_of(
        folder, "--set=worker.value=1,2", "--set=worker.sleep=600", "--set=worker.child=true", "--timeout=1"
    )
    assert proc.returncode == 1, report(proc)
    jobs = summary_of(folder / "o")["jobs"]
    assert [(job["status"], job["error"]) for job in jobs] == [
        ("timed out", "stopped after the time limit of 1 s (--timeout)")
    ] * 2, jobs
    assert all(job["seconds"] >= 1 for job in jobs), jobs
    assert ": 0 done, 0 failed, 2 timed out; results in o" in proc.stderr, report(proc)
    for index, value in enumerate((1, 2)):
        line = f"morvel: job {index} timed out (worker.value={value}): stopped after the time limit of 1 s"
        assert line in proc.stderr, report(proc)
    # The jobs and the processes they started are gone.
    pids = [pid for mark in marks_of(folder, 2, None) for pid in mark]
    assert len(pids) == 4 and all_gone(pids), pids


def test_a_job_within_its_time_limit_runs_to_its_end(folder: pathlib.Path) -> None:
    proc = sweep_of(folder, "--set=worker.value=1,2", "--timeout=600", "--quiet")
    assert proc.returncode == 0, report(proc)
    assert statuses(folder) == ["ok", "ok"]


# What ends with a job.


def test_ctrl_c_ends_each_jobs_process_group_promptly(folder: pathlib.Path) -> None:
    # Each job starts a child that sleeps for ten minutes and would hold the job's output open.
    proc = started_sweep(
        folder, "--set=worker.value=1,2,3", "--set=worker.sleep=600", "--set=worker.child=true", "--jobs=2"
    )
    pids = [pid for mark in marks_of(folder, 2, proc) for pid in mark]
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=120)  # well before the children's ten minutes
    assert proc.returncode == 130, err
    assert "morvel: interrupted, the running jobs stopped" in err and "Traceback" not in err, err
    assert sorted(statuses(folder)) == ["not run", "stopped", "stopped"]
    assert len(pids) == 4 and all_gone(pids), pids


def test_what_a_job_leaves_running_ends_with_it(folder: pathlib.Path) -> None:
    proc = sweep_of(folder, "--set=worker.value=1,2", "--set=worker.child=true", "--quiet")
    assert proc.returncode == 0, report(proc)
    pids = [pid for mark in marks_of(folder, 2, None) for pid in mark]
    assert len(pids) == 4 and all_gone(pids), pids


@pytest.mark.parametrize("presses", [1, 4], ids=["once", "four-times"])
def test_every_jobs_end_is_recorded_however_often_ctrl_c_comes(folder: pathlib.Path, presses: int) -> None:
    proc = started_sweep(
        folder, "--set=worker.value=1,2,3,4", "--set=worker.sleep=600", "--set=worker.child=true", "--jobs=2"
    )
    pids = [pid for mark in marks_of(folder, 2, proc) for pid in mark]
    for press in range(presses):
        if press:
            time.sleep(0.05)  # the keys pressed 50 ms apart: the stimulus, not a wait
        proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 130, err
    assert "Traceback" not in err, err
    found = summary_of(folder / "o")["jobs"]
    assert sorted(job["status"] for job in found) == ["not run", "not run", "stopped", "stopped"], found
    assert all(job["seconds"] is not None for job in found if job["status"] == "stopped"), found
    assert all_gone(pids), pids


# How many workers a sweep starts.


@pytest.mark.parametrize(
    "slots, cores, shape",
    [
        (1, 15, (1, 1)),
        (6, 15, (6, 1)),
        (15, 15, (15, 1)),
        (30, 15, (15, 2)),
        (100000, 15, (15, 6667)),
        (7, 4, (4, 2)),
    ],
    ids=["one", "under-cores", "cores", "twice-cores", "huge", "uneven"],
)
def test_a_local_clusters_workers_are_no_more_than_the_cores(
    slots: int, cores: int, shape: tuple[int, int]
) -> None:
    workers, threads = cluster_shape(slots, cores)
    assert (workers, threads) == shape
    assert workers <= cores and workers * threads >= slots


@pytest.mark.parametrize("launcher", ["local", "dask"])
def test_no_more_jobs_run_at_a_time_than_a_sweep_has(folder: pathlib.Path, launcher: str) -> None:
    if launcher == "dask":
        engine_or_skip("distributed")
    proc = sweep_of(folder, "--set=worker.value=1", "--jobs=100000", f"--launcher={launcher}")
    assert proc.returncode == 0, report(proc)
    assert f"morvel: 1 job, 1 at a time ({launcher}); results in o" in proc.stderr, report(proc)
    assert statuses(folder) == ["ok"]


@pytest.mark.parametrize("launcher", ["local", "dask", "ray"])
def test_no_more_than_n_jobs_run_at_a_time_on_any_launcher(folder: pathlib.Path, launcher: str) -> None:
    # On Ray, a task that waits on Ray lends its CPU to another: a job must not.
    if launcher != "local":
        engine_or_skip({"dask": "distributed", "ray": "ray"}[launcher])
    proc = sweep_of(
        folder, "--set=worker.value=1,2,3,4,5", "--set=worker.sleep=1", "--jobs=2", f"--launcher={launcher}"
    )
    assert proc.returncode == 0, report(proc)
    spans = []
    for index in range(5):
        account = json.loads((folder / "o" / str(index) / "account.json").read_text(encoding="utf-8"))
        stored = account["actions"][0]["stored"]
        spans.append((float(stored["began"]), float(stored["ended"])))
    overlap = max(sum(began <= moment < ended for began, ended in spans) for moment, _ in spans)
    assert overlap <= 2, spans
