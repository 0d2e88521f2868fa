"""`morvel run --multirun`: the grammar of swept values, the jobs and their order, the check of
every combination before anything runs, what a sweep leaves, failures, Ctrl-C, and the three
launchers: local processes, and a real Dask cluster and Ray instance (started once per module,
in processes of their own, and reached with --address; morvel's own local clusters are started
by the command itself)."""

from __future__ import annotations

import json
import os
import pathlib
import select
import signal
import subprocess
import sys
import textwrap
import time
import uuid
from collections.abc import Iterator
from typing import Any

import pytest
from test_cli_support import PACKAGE_DIR, RUNTIME_DIR, command, default_sigint, on_terminal, report, write_app

from morvel import sweep

SANITIZED = os.environ.get("MORVEL_SANITIZED") == "1"

PROBE = """
import os
import pathlib
import time

MADE = 0


class Probe:
    def __init__(self, logger, value=0, fail=False, sleep=0.0, marks=None):
        global MADE
        MADE += 1
        self.logger = logger
        self.value = value
        self.fail = fail
        self.sleep = sleep
        self.marks = marks

    def __call__(self):
        self.logger.warning("probe has value %s", self.value)
        print("probe printed", self.value)
        if self.marks:
            pathlib.Path(self.marks, f"{os.getpid()}.pid").write_text("", encoding="utf-8")
        began = time.time()
        time.sleep(self.sleep)
        if self.fail:
            raise RuntimeError(f"probe {self.value} was asked to fail")
        return {"got": self.value, "made": MADE, "pid": os.getpid(), "began": began, "ended": time.time()}
"""


SIDE = """
class Side:
    def __init__(self, logger):
        pass

    def __call__(self):
        return {"beside": "the file"}
"""


@pytest.fixture
def project(tmp_path: pathlib.Path) -> tuple[pathlib.Path, str]:
    """A folder with an application file whose component "probe" comes from a module of a
    folder given with --path: (folder, module name)..."""
    name = f"mvprobe_{uuid.uuid4().hex[:10]}"
    lib = tmp_path / "lib"
    lib.mkdir()
    (lib / f"{name}.py").write_text(PROBE, encoding="utf-8")
    # and a second one, "side", from a module beside the file.
    (tmp_path / f"{name}_side.py").write_text(SIDE, encoding="utf-8")
    components = {
        "probe": {"__reference__": f"{name}.Probe", "value": 0, "fail": False, "sleep": 0.0},
        "side": {"__reference__": f"{name}_side.Side"},
    }
    plan = {
        "__rule__": "linear",
        "__action__": [{"__name__": "probe", "__enable__": True}, {"__name__": "side", "__enable__": True}],
    }
    write_app(tmp_path, components, plan)
    return tmp_path, name


def multirun(
    folder: pathlib.Path, *args: str, env: dict[str, str] | None = None
) -> subprocess.CompletedProcess[str]:
    return command("run", "app.json", "--path", "lib", "--multirun", *args, cwd=folder, env=env, timeout=240)


def summary_of(out: pathlib.Path) -> dict[str, Any]:
    found: dict[str, Any] = json.loads((out / "multirun.json").read_text(encoding="utf-8"))
    return found


def stored(out: pathlib.Path, index: int) -> dict[str, str]:
    """What "probe" stored in job `index` (which succeeded, "side" with it)."""
    account = json.loads((out / str(index) / "account.json").read_text(encoding="utf-8"))
    assert account["status"] == "ok", account
    assert account["actions"][1]["stored"] == {"beside": "'the file'"}, account
    values: dict[str, str] = account["actions"][0]["stored"]
    return values


# The grammar of swept values.


@pytest.mark.parametrize(
    "text, values",
    [
        ("a", ["a"]),
        ("a,b", ["a", "b"]),
        ("1,2.5,true,null", ["1", "2.5", "true", "null"]),
        ("[1,2],[3]", ["[1,2]", "[3]"]),
        ('{"k": 1, "j": 2},{}', ['{"k": 1, "j": 2}', "{}"]),
        ("'a,b'", ["'a,b'"]),
        ("'a,b',c", ["'a,b'", "c"]),
        ('"a,b",c', ['"a,b"', "c"]),
        ('"say \\",\\" twice",x', ['"say \\",\\" twice"', "x"]),
        ("[[1,2],[3,4]]", ["[[1,2],[3,4]]"]),
        ("data/a b.csv,data/c.csv", ["data/a b.csv", "data/c.csv"]),
        ("", [""]),
    ],
    ids=[
        "one",
        "two",
        "json-scalars",
        "lists",
        "tables",
        "quoted-comma",
        "quoted-and-plain",
        "double-quoted",
        "escaped-quote",
        "nested-list",
        "paths",
        "empty-alone",
    ],
)
def test_commas_outside_brackets_and_quotes_separate_values(text: str, values: list[str]) -> None:
    assert sweep.split_values(text) == values


@pytest.mark.parametrize("text", ["a,,b", "a,", ",a", "1, ,2"], ids=["inner", "trailing", "leading", "blank"])
def test_an_empty_value_in_a_list_is_refused(text: str) -> None:
    with pytest.raises(sweep.SweepError, match="empty value"):
        sweep.split_values(text)


def test_combinations_vary_the_last_item_fastest_and_keep_the_others() -> None:
    assert sweep.combinations(["a.x=1,2", "+b.y=p,q", "~c.z", "d.w=[1,2]"]) == [
        ("a.x=1", "+b.y=p", "~c.z", "d.w=[1,2]"),
        ("a.x=1", "+b.y=q", "~c.z", "d.w=[1,2]"),
        ("a.x=2", "+b.y=p", "~c.z", "d.w=[1,2]"),
        ("a.x=2", "+b.y=q", "~c.z", "d.w=[1,2]"),
    ]
    assert sweep.combinations([]) == [()]


# A sweep on local processes.


def test_a_sweep_runs_every_combination_and_leaves_its_folders(project: tuple[pathlib.Path, str]) -> None:
    folder, module = project
    proc = multirun(folder, "--set", "probe.value=1,2", "--set", "probe.sleep=0,0.01", "--output-dir", "out")
    assert proc.returncode == 0, report(proc)
    out = folder / "out"
    document = summary_of(out)
    assert [(job["index"], job["overrides"], job["status"], job["folder"]) for job in document["jobs"]] == [
        (0, ["probe.value=1", "probe.sleep=0"], "ok", "0"),
        (1, ["probe.value=1", "probe.sleep=0.01"], "ok", "1"),
        (2, ["probe.value=2", "probe.sleep=0"], "ok", "2"),
        (3, ["probe.value=2", "probe.sleep=0.01"], "ok", "3"),
    ]
    assert all(job["seconds"] > 0 and job["exit_status"] == 0 for job in document["jobs"])
    assert document["launcher"] == "local"
    for index, (value, sleep) in enumerate([(1, 0), (1, 0.01), (2, 0), (2, 0.01)]):
        job = out / str(index)
        application = json.loads((job / "application.json").read_text(encoding="utf-8"))
        assert application["components"]["probe"] == {
            "__reference__": f"{module}.Probe",
            "value": value,
            "fail": False,
            "sleep": sleep,
        }
        assert application["plan"]["__action__"][0] == {"__name__": "probe", "__enable__": True}
        assert stored(out, index)["got"] == str(value)
        log = (job / "log.txt").read_text(encoding="utf-8")
        assert f"[{module}.Probe]: probe has value {value}" in log  # the component's logger
        assert f"probe printed {value}" in log  # and what it printed, kept out of the account
    # Plain lines on a stream that is no terminal, and a summary.
    assert "morvel: 4 jobs, " in proc.stderr and "(local); results in out" in proc.stderr, report(proc)
    assert proc.stderr.count(" done in ") == 4, report(proc)
    assert "morvel: 4 jobs in " in proc.stderr and ": 4 done, 0 failed; results in out" in proc.stderr


def test_several_files_and_plan_options_reach_every_job(project: tuple[pathlib.Path, str]) -> None:
    folder, _ = project
    (folder / "site.json").write_text('{"components": {"probe": {"value": 7}}}', encoding="utf-8")
    args = ["app.json", "site.json", "--path", "lib", "--set", "probe.sleep=0,0.01", "--only", "probe"]
    proc = command("run", *args, "--multirun", "--output-dir", "o", "--log-level", "ERROR", cwd=folder)
    assert proc.returncode == 0, report(proc)
    for index, sleep in enumerate(["0", "0.01"]):
        shown = command("show", *args[:-4], f"--set=probe.sleep={sleep}", "--only", "probe", cwd=folder)
        assert shown.returncode == 0, report(shown)
        # application.json is what `morvel show --format json` prints for the job.
        assert (folder / "o" / str(index) / "application.json").read_text(encoding="utf-8") == shown.stdout
        account = json.loads((folder / "o" / str(index) / "account.json").read_text(encoding="utf-8"))
        assert [(a["name"], a["enabled"]) for a in account["actions"]] == [("probe", True), ("side", False)]
        assert account["actions"][0]["stored"]["got"] == "7"
        log = (folder / "o" / str(index) / "log.txt").read_text(encoding="utf-8")
        assert "probe has value" not in log and "probe printed 7" in log  # --log-level ERROR


def test_jobs_share_nothing_and_run_at_most_n_at_a_time(project: tuple[pathlib.Path, str]) -> None:
    folder, _ = project
    proc = multirun(folder, "--set", "probe.value=1,2,3,4,5,6", "--set", "probe.sleep=0.8", "--jobs", "2")
    assert proc.returncode == 0, report(proc)
    (out,) = (folder / "multirun").glob("*/*")  # the default: a dated folder under multirun/
    jobs = [stored(out, index) for index in range(6)]
    # Each job composes its own component in a process of its own.
    assert [job["made"] for job in jobs] == ["1"] * 6
    assert len({job["pid"] for job in jobs}) == 6 and str(os.getpid()) not in {job["pid"] for job in jobs}
    spans = [(float(job["began"]), float(job["ended"])) for job in jobs]
    overlap = max(sum(began <= moment < ended for began, ended in spans) for moment, _ in spans)
    assert overlap <= 2, spans
    assert overlap == 2, spans  # six jobs of 0.8 s, two at a time, do meet


def test_a_failing_job_does_not_stop_the_others(project: tuple[pathlib.Path, str]) -> None:
    folder, _ = project
    proc = multirun(
        folder, "--set", "probe.value=1,2,3", "--set", "probe.fail=false,true", "--output-dir", "o"
    )
    assert proc.returncode == 1, report(proc)
    jobs = summary_of(folder / "o")["jobs"]
    assert [job["status"] for job in jobs] == ["ok", "failed"] * 3
    assert jobs[1]["error"] == 'running "probe" failed: RuntimeError: probe 1 was asked to fail'
    assert jobs[1]["exit_status"] == 1
    account = json.loads((folder / "o" / "3" / "account.json").read_text(encoding="utf-8"))
    assert account["status"] == "failed" and account["failure"]["message"] == "probe 2 was asked to fail"
    listed = [line for line in proc.stderr.splitlines() if line.startswith("morvel: job ")]
    assert listed == [
        f'morvel: job {i} failed (probe.value={v} probe.fail=true): running "probe" failed: '
        f"RuntimeError: probe {v} was asked to fail"
        for i, v in ((1, 1), (3, 2), (5, 3))
    ], report(proc)


def test_json_writes_the_sweeps_document(project: tuple[pathlib.Path, str]) -> None:
    folder, _ = project
    proc = multirun(folder, "--set", "probe.value=1,2", "--json", "--output-dir", "o")
    assert proc.returncode == 0, report(proc)
    assert json.loads(proc.stdout) == summary_of(folder / "o")
    assert proc.stderr == ""


# Every combination is checked before any job starts.


def test_a_combination_the_check_refuses_stops_the_sweep_before_anything_runs(
    project: tuple[pathlib.Path, str],
) -> None:
    folder, module = project
    proc = multirun(
        folder,
        "--set",
        "probe.value=1,2",
        "--set",
        f"probe.__reference__={module}.Probe,{module}.Prob",
        "--output-dir",
        "o",
    )
    assert proc.returncode == 1, report(proc)
    assert f"morvel: not run: job 1 (probe.value=1 probe.__reference__={module}.Prob): 1 error found" in (
        proc.stderr
    ), report(proc)
    assert "unresolved-class" in proc.stderr and "did you mean" in proc.stderr, report(proc)
    assert not (folder / "o").exists()


def test_the_rules_chosen_hold_for_the_sweeps_check_and_each_job(project: tuple[pathlib.Path, str]) -> None:
    folder, module = project
    proc = multirun(
        folder,
        "--set",
        "probe.value=1,2",
        "--set",
        f"probe.__reference__={module}.Probe,{module}.Prob",
        "--ignore",
        "unresolved-class",
        "--output-dir",
        "o",
    )
    # Neither the sweep nor job 1's own run refuses it: job 1 fails where composing fails.
    assert proc.returncode == 1, report(proc)
    assert "not run" not in proc.stderr and "unresolved-class" not in proc.stderr, report(proc)
    assert "morvel: job 1 failed (" in proc.stderr and 'composing "probe" failed' in proc.stderr, report(proc)
    assert json.loads((folder / "o" / "0" / "account.json").read_text(encoding="utf-8"))["status"] == "ok"


@pytest.mark.parametrize(
    "args, message",
    [
        (["--set", "~probe.value=0,1"], "job 1 (~probe.value=1): '~probe.value=1': probe.value holds 0"),
        (["--set", "probe.valeu=1,2"], "job 0 (probe.valeu=1): 'probe.valeu=1': probe has no entry 'valeu'"),
        (["--set", "probe.value=1,,2"], "an empty value in a list of values"),
        (["--set", "probe.value=1,2", "--jobs", "0"], "--jobs 0: at least one job must run at a time"),
        (["--address", "127.0.0.1:1"], "--address names a Dask or Ray cluster"),
        (["--launcher", "ray", "--address", "127.0.0.1:1", "--jobs", "2"], "--jobs sets the size of a local"),
        (["--print", "probe"], "--print does not go with --multirun"),
        (["--timeout", "0"], "--timeout 0: give a number of seconds above 0"),
        (["--timeout", "nan"], "--timeout nan: give a number of seconds above 0"),
        (["--max-jobs", "0"], "--max-jobs 0: a sweep has at least one job"),
        (["--ship-limit", "10M"], "--ship-limit bounds what a job carries to a cluster at --address"),
        (
            ["--launcher", "dask", "--address", "127.0.0.1:1", "--ship-limit", "ten"],
            "--ship-limit 'ten': give a size",
        ),
        (["--retries", "-1"], "--retries -1: give 0 or more"),
        (["--no-ship"], "--no-ship is for a cluster at --address"),
        (
            ["--launcher", "dask", "--address", "127.0.0.1:1", "--no-ship", "--ship-limit", "1M"],
            "not with --no-ship",
        ),
    ],
    ids=[
        "conditional-remove",
        "misspelt-path",
        "empty-value",
        "no-jobs",
        "address-local",
        "jobs-address",
        "print",
        "no-time",
        "timeout-nan",
        "no-max-jobs",
        "ship-limit-local",
        "ship-limit-no-size",
        "negative-retries",
        "no-ship-local",
        "no-ship-and-limit",
    ],
)
def test_usage_errors_exit_2_before_anything_runs(
    project: tuple[pathlib.Path, str], args: list[str], message: str
) -> None:
    folder, _ = project
    proc = multirun(folder, *args, "--output-dir", "o")
    assert proc.returncode == 2, report(proc)
    assert proc.stderr.startswith("morvel: error: ") and message in proc.stderr, report(proc)
    assert proc.stderr.count("\n") == 1 and "Traceback" not in proc.stderr, report(proc)
    assert not (folder / "o").exists()


def test_standard_input_is_no_application_for_a_sweep(tmp_path: pathlib.Path) -> None:
    with pytest.raises(sweep.SweepError, match="not from -"):
        sweep.prepare(["-"], ["a.b=1,2"], output_dir=tmp_path / "o")
    assert not (tmp_path / "o").exists()


@pytest.mark.parametrize(
    "option",
    [
        ["--jobs", "2"],
        ["--launcher", "dask"],
        ["--timeout", "5"],
        ["--max-jobs", "5"],
        ["--ship-limit", "5M"],
        ["--retries", "1"],
        ["--no-ship"],
    ],
)
def test_sweep_options_need_multirun(project: tuple[pathlib.Path, str], option: list[str]) -> None:
    folder, _ = project
    proc = command("run", "app.json", "--path", "lib", *option, cwd=folder)
    assert proc.returncode == 2, report(proc)
    assert "only with --multirun" in proc.stderr, report(proc)


def test_an_output_folder_that_holds_files_is_refused(project: tuple[pathlib.Path, str]) -> None:
    folder, _ = project
    (folder / "o").mkdir()
    (folder / "o" / "old.txt").write_text("", encoding="utf-8")
    proc = multirun(folder, "--set", "probe.value=1,2", "--output-dir", "o")
    assert proc.returncode == 2, report(proc)
    assert "the folder holds files already" in proc.stderr, report(proc)


def test_a_commas_value_is_one_text_without_multirun(project: tuple[pathlib.Path, str]) -> None:
    folder, _ = project
    proc = command("run", "app.json", "--path", "lib", "--set", "probe.value=1,2", "--json", cwd=folder)
    assert proc.returncode == 0, report(proc)
    # Standard output is the JSON document alone; what the component prints goes to stderr.
    assert "probe printed 1,2" in proc.stderr.splitlines(), report(proc)
    assert json.loads(proc.stdout)["actions"][0]["stored"]["got"] == "'1,2'"


def test_a_missing_engine_names_its_extra(project: tuple[pathlib.Path, str]) -> None:
    folder, _ = project
    blocker = textwrap.dedent(
        """
        import sys
        class Missing:
            def find_spec(self, name, path=None, target=None):
                if name.partition(".")[0] in ("distributed", "ray"):
                    raise ModuleNotFoundError(f"No module named {name!r}")
        sys.meta_path.insert(0, Missing())
        from morvel.cli import main
        sys.exit(main(sys.argv[1:]))
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_DIR), str(RUNTIME_DIR)]))
    for launcher, extra, name in (("dask", "dask", "Dask distributed"), ("ray", "ray", "Ray")):
        proc = subprocess.run(
            [sys.executable, "-c", blocker, "run", "app.json", "--path", "lib", "--multirun"]
            + ["--launcher", launcher, "--output-dir", "o"],
            cwd=folder,
            env=env,
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert proc.returncode == 2, report(proc)
        assert proc.stderr == (
            f"morvel: error: --launcher {launcher} needs {name}, which is not installed: "
            f"install the extra with `pip install 'morvel[{extra}]'`\n"
        ), report(proc)
        assert not (folder / "o").exists()


def test_the_live_table_on_a_terminal(project: tuple[pathlib.Path, str]) -> None:
    folder, _ = project
    status, shown = on_terminal(
        ["run", "app.json", "--path", "lib", "--multirun"]
        + ["--set", "probe.value=1,2,3", "--set", "probe.fail=false,true", "--set", "probe.sleep=0.3"],
        folder,
    )
    assert status == 1, shown
    assert "  done  failed  running  waiting   slowest running\r\n" in shown, shown
    assert "\r\x1b[K     0       0        " in shown, shown  # the row, redrawn in place
    assert "\r\x1b[K     3       3        0        0   -\r\n" in shown, repr(shown[-1000:])
    assert shown.count("failed in") == 3 and ": 3 done, 3 failed; results in " in shown, repr(shown[-1000:])


# Ctrl-C stops the running jobs, then the sweep, with 130.


def alive(pid: int) -> bool:
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state not in ("Z", "X")


def interrupt_a_sweep(folder: pathlib.Path, *args: str) -> tuple[subprocess.Popen[str], str, list[int]]:
    marks = folder / "marks"
    marks.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_DIR), str(RUNTIME_DIR)]))
    proc = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "morvel",
            "run",
            "app.json",
            "--path",
            "lib",
            "--multirun",
            "--output-dir",
            "o",
        ]
        + [
            "--set",
            "probe.value=1,2,3,4",
            "--set",
            "probe.sleep=120",
            "--set",
            f"+probe.marks={marks}",
            *args,
        ],
        cwd=folder,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=default_sigint,
    )
    deadline = time.monotonic() + 120
    while len(list(marks.iterdir())) < 2 and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.1)
    pids = [int(mark.stem) for mark in marks.iterdir()]
    assert len(pids) == 2, (pids, proc.poll())
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    return proc, err, pids


def check_stopped(folder: pathlib.Path, proc: subprocess.Popen[str], err: str, pids: list[int]) -> None:
    assert proc.returncode == 130, err
    assert "morvel: interrupted, the running jobs stopped" in err and "Traceback" not in err, err
    statuses = [job["status"] for job in summary_of(folder / "o")["jobs"]]
    assert statuses[:2] == ["stopped", "stopped"] and statuses[2:] == ["not run", "not run"], statuses
    deadline = time.monotonic() + 20
    while any(map(alive, pids)) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not any(map(alive, pids)), pids


def test_ctrl_c_stops_the_running_jobs_and_exits_130(project: tuple[pathlib.Path, str]) -> None:
    folder, _ = project
    proc, err, pids = interrupt_a_sweep(folder, "--jobs", "2")
    check_stopped(folder, proc, err, pids)


# Dask and Ray: real engines.


def engine_or_skip(module: str) -> None:
    if SANITIZED:
        # They pass there too, in about 90 s more; the jobs' runs on the module are what the
        # sanitizer is for, and the local launcher's tests make those.
        pytest.skip(f"{module}: the engines are tested in the plain run, not under the sanitizer")
    try:
        __import__(module)
    except ImportError:
        if os.environ.get("CI"):
            pytest.fail(f"{module} is not installed, and CI must test it (requirements/test.txt pins it)")
        pytest.skip(
            f"{module} is not installed (pip install -r requirements/test.txt): the launcher is not tested"
        )


DASK_CLUSTER = """
import sys
from distributed import LocalCluster

if __name__ == "__main__":
    cluster = LocalCluster(
        n_workers=2, threads_per_worker=1, dashboard_address=None, scheduler_kwargs={"dashboard": False}
    )
    print(cluster.scheduler_address, flush=True)
    sys.stdin.read()
    cluster.close()
"""

# A Ray instance started by ray.init() asks for its token (kept in ~/.ray), which a driver that
# names its address sends only with token authentication asked for.
RAY_ENV = {"RAY_AUTH_MODE": "token"}

# A folder of its own (short: Ray's sockets live in it) and ports that Ray chooses free, so that
# another Ray instance of the machine is no concern of the test's.
RAY_INSTANCE = """
import shutil
import sys
import tempfile
import ray

folder = tempfile.mkdtemp(prefix="mvtest-ray-")
ray.init(address="local", num_cpus=2, include_dashboard=False, logging_level="ERROR", _temp_dir=folder)
print(ray.get_runtime_context().gcs_address, flush=True)
sys.stdin.read()
ray.shutdown()
shutil.rmtree(folder, ignore_errors=True)
"""


def start_engine(
    source: str, tmp: pathlib.Path, env: dict[str, str] | None = None, prefix: tuple[str, ...] = ()
) -> Iterator[str]:
    """Runs an engine in a process of its own (so that the test process imports neither) and
    gives its address; closing its standard input stops it. `prefix` is the command it runs
    under."""
    script = tmp / "engine.py"
    script.write_text(source, encoding="utf-8")
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_DIR), str(RUNTIME_DIR)]))
    environment.update(env or {})
    proc = subprocess.Popen(
        [*prefix, sys.executable, str(script)],
        cwd=tmp,
        env=environment,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    assert proc.stdout is not None and proc.stdin is not None
    ready, _, _ = select.select([proc.stdout], [], [], 180)
    address = proc.stdout.readline().strip() if ready else ""
    try:
        assert address, "the engine did not start"
        yield address
    finally:
        proc.stdin.close()
        try:
            proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdout.close()


@pytest.fixture(scope="module")
def dask_address(tmp_path_factory: pytest.TempPathFactory) -> Iterator[str]:
    engine_or_skip("distributed")
    yield from start_engine(DASK_CLUSTER, tmp_path_factory.mktemp("dask"))


@pytest.fixture(scope="module")
def ray_address(tmp_path_factory: pytest.TempPathFactory) -> Iterator[str]:
    engine_or_skip("ray")
    yield from start_engine(RAY_INSTANCE, tmp_path_factory.mktemp("ray"), RAY_ENV)


@pytest.fixture(params=["dask", "ray"])
def cluster(request: pytest.FixtureRequest) -> tuple[str, str]:
    """(launcher, address) of a running engine."""
    launcher: str = request.param
    return launcher, request.getfixturevalue(f"{launcher}_address")


@pytest.mark.xdist_group("sweep-engines")  # one Dask cluster and one Ray instance for them all
@pytest.mark.parametrize("shipped", [True, False], ids=["shipped", "no-ship"])
def test_a_sweep_on_a_cluster_at_an_address(
    project: tuple[pathlib.Path, str], cluster: tuple[str, str], shipped: bool
) -> None:
    launcher, address = cluster
    folder, module = project
    proc = multirun(
        folder,
        *([] if shipped else ["--no-ship"]),
        "--set",
        "probe.value=1,2,3",
        "--set",
        "probe.fail=false,true",
        "--launcher",
        launcher,
        "--address",
        address,
        "--output-dir",
        "o",
        env=RAY_ENV if launcher == "ray" else None,
    )
    assert proc.returncode == 1, report(proc)
    document = summary_of(folder / "o")
    assert document["launcher"] == launcher
    assert [(job["overrides"], job["status"]) for job in document["jobs"]] == [
        ([f"probe.value={v}", f"probe.fail={f}"], "ok" if f == "false" else "failed")
        for v in (1, 2, 3)
        for f in ("false", "true")
    ]
    # The classes came from the --path folder and the file's, in processes of their own.
    jobs = [stored(folder / "o", index) for index in (0, 2, 4)]
    assert [job["got"] for job in jobs] == ["1", "2", "3"] and {job["made"] for job in jobs} == {"1"}
    assert len({job["pid"] for job in jobs}) == 3
    log = (folder / "o" / "2" / "log.txt").read_text(encoding="utf-8")
    assert f"[{module}.Probe]: probe has value 2" in log
    assert "morvel: job 5 failed (probe.value=3 probe.fail=true)" in proc.stderr, report(proc)
    assert "2 at a time" in proc.stderr, report(proc)  # the cluster's two workers
    assert ("each job carries" in proc.stderr) == shipped, report(proc)


@pytest.mark.parametrize("launcher", ["dask", "ray"])
def test_a_local_cluster_is_started_and_stopped_and_ctrl_c_stops_its_jobs(
    project: tuple[pathlib.Path, str], launcher: str
) -> None:
    engine_or_skip({"dask": "distributed", "ray": "ray"}[launcher])
    folder, _ = project
    proc, err, pids = interrupt_a_sweep(folder, "--jobs", "2", "--launcher", launcher)
    check_stopped(folder, proc, err, pids)


# Each job's own folder: ${job.dir}, ${job.index}, ${job.name} and MORVEL_JOB_DIR.

RESULTS = """
import json
import os
import pathlib


class Results:
    def __init__(self, logger, out, index: int, name, value):
        self.out, self.index, self.name, self.value = out, index, name, value

    def __call__(self):
        # What every job writes at the same relative place: only its folder tells them apart.
        path = pathlib.Path(self.out)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps({
            "index": self.index, "name": self.name, "value": self.value,
            "folder": os.environ["MORVEL_JOB_DIR"], "cwd": os.getcwd(),
        }), encoding="utf-8")
"""


@pytest.mark.xdist_group("sweep-engines")  # the engines' tests share one Dask cluster and Ray instance
@pytest.mark.parametrize("launcher", ["local", "dask", "ray"])
def test_every_job_writes_under_its_own_folder_and_every_result_is_kept(
    tmp_path: pathlib.Path, launcher: str, request: pytest.FixtureRequest
) -> None:
    name = f"mvresults_{uuid.uuid4().hex[:10]}"
    (tmp_path / f"{name}.py").write_text(RESULTS, encoding="utf-8")
    results = {
        "__reference__": f"{name}.Results",
        "out": "${job.dir}/results/metrics.json",
        "index": "${job.index}",
        "name": "${job.name}",
        "value": 0,
    }
    plan = {"__rule__": "linear", "__action__": [{"__name__": "results", "__enable__": True}]}
    write_app(tmp_path, {"results": results}, plan)
    where = ["--jobs", "3"]
    if launcher != "local":
        where = ["--launcher", launcher, "--address", request.getfixturevalue(f"{launcher}_address")]
    proc = command(
        "run",
        "app.json",
        "--multirun",
        "--set",
        "results.value=1,2,3,4,5,6",
        "--output-dir",
        "o",
        *where,
        cwd=tmp_path,
        env=RAY_ENV if launcher == "ray" else None,
        timeout=240,
    )
    assert proc.returncode == 0, report(proc)
    out = (tmp_path / "o").resolve()
    found = [
        json.loads((out / str(i) / "results" / "metrics.json").read_text(encoding="utf-8")) for i in range(6)
    ]
    if launcher != "local":
        # At an address a job runs in a fresh folder of its worker, whose job folder comes back.
        assert all(job["folder"].endswith("/job") for job in found), found
        assert all(job["cwd"].endswith("/files/launch") for job in found), found
        found = [{**job, "folder": str(out / str(job["index"])), "cwd": str(tmp_path)} for job in found]
    assert found == [
        {
            "index": i,
            "name": f"results.value={i + 1}",
            "value": i + 1,
            "folder": str(out / str(i)),
            "cwd": str(tmp_path),
        }
        for i in range(6)
    ]
    # The parent checked each job with its own values, and recorded them.
    shown = json.loads((out / "3" / "application.json").read_text(encoding="utf-8"))["components"]["results"]
    assert (shown["out"], shown["index"], shown["name"]) == (
        str(out / "3" / "results" / "metrics.json"),
        3,
        "results.value=4",
    )
    assert not (tmp_path / "results").exists()


# A component that writes down the variables it finds, in a file named after its process.
SEEN = """
import json
import os
import pathlib


class Seen:
    def __init__(self, logger, marks, value=0):
        self.marks = marks

    def __call__(self):
        found = {name: os.environ.get(name) for name in ("MV_TOKEN", "MV_HUB_HOME", "MV_OTHER")}
        pathlib.Path(self.marks, f"{os.getpid()}.json").write_text(json.dumps(found), encoding="utf-8")
"""


@pytest.mark.xdist_group("sweep-engines")
def test_env_passes_the_shells_variables_to_jobs_on_a_cluster(
    tmp_path: pathlib.Path, cluster: tuple[str, str]
) -> None:
    launcher, address = cluster
    name = f"mvseen_{uuid.uuid4().hex[:10]}"
    (tmp_path / f"{name}.py").write_text(SEEN, encoding="utf-8")
    (tmp_path / "marks").mkdir()
    components = {"seen": {"__reference__": f"{name}.Seen", "marks": str(tmp_path / "marks"), "value": 0}}
    plan = {"__rule__": "linear", "__action__": [{"__name__": "seen", "__enable__": True}]}
    write_app(tmp_path, components, plan)
    secrets = {"MV_TOKEN": "s3cr3t-token", "MV_HUB_HOME": "/s3cr3t/home", "MV_OTHER": "s3cr3t-other"}
    proc = command(
        "run", "app.json", "--multirun", "--set", "seen.value=1,2", "--env", "MV_TOKEN", "--env", "MV_HUB_*",
        "--launcher", launcher, "--address", address, "--output-dir", "o",
        cwd=tmp_path, env={**secrets, **(RAY_ENV if launcher == "ray" else {})}, timeout=240,
    )  # fmt: skip
    assert proc.returncode == 0, report(proc)
    found = [json.loads(path.read_text(encoding="utf-8")) for path in (tmp_path / "marks").glob("*.json")]
    passed = {"MV_TOKEN": "s3cr3t-token", "MV_HUB_HOME": "/s3cr3t/home", "MV_OTHER": None}
    assert found and all(seen == passed for seen in found)
    records = "".join(p.read_text(encoding="utf-8") for p in (tmp_path / "o").rglob("*") if p.is_file())
    assert "s3cr3t" not in records + proc.stdout + proc.stderr
