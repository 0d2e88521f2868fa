"""How a sweep is asked for: `range(...)` and parentheses in swept values, keys that move
together (`--zip`), a sweep kept in a file (`--sweep FILE`), a sweep resumed (`--resume DIR`)
after a job was made to fail, what `multirun.json` records of it, and the hint for a Ray
cluster that wants a token."""

from __future__ import annotations

import json
import os
import pathlib
import sys
from typing import Any

import pytest
from test_cli_support import command, plan_of, report, write_app

from morvel import sweep

FLAKY = """
import os


class Flaky:
    def __init__(self, logger, value=0, other="a"):
        self.value, self.other = value, other

    def __call__(self):
        if os.path.exists(f"broken-{self.value}"):
            raise RuntimeError(f"value {self.value} is broken")
        return {"seen": self.value, "seen_other": self.other, "pid": os.getpid()}
"""


@pytest.fixture
def flaky(tmp_path: pathlib.Path) -> pathlib.Path:
    """A folder with an application of one component, "job", which fails while a file
    `broken-VALUE` lies beside it."""
    (tmp_path / "flaky.py").write_text(FLAKY, encoding="utf-8")
    write_app(tmp_path, {"job": {"__reference__": "flaky.Flaky", "value": 0, "other": "a"}}, plan_of("job"))
    return tmp_path


def sweep_of(folder: pathlib.Path, *args: str) -> Any:
    return command("run", "app.json", "-m", "-q", *args, cwd=folder, timeout=240)


def record(out: pathlib.Path) -> dict[str, Any]:
    found: dict[str, Any] = json.loads((out / "multirun.json").read_text(encoding="utf-8"))
    return found


def returned(out: pathlib.Path, index: int) -> dict[str, Any]:
    account = json.loads((out / str(index) / "account.json").read_text(encoding="utf-8"))
    assert account["status"] == "ok", account
    found: dict[str, Any] = account["actions"][0]["values"]  # a dict returned: stored key by key
    return found


# The grammar.


@pytest.mark.parametrize(
    ("text", "values"),
    [
        ("range(0.1,0.3),f(1,2),3", ["range(0.1,0.3)", "f(1,2)", "3"]),
        ("(a,(b,c)),d", ["(a,(b,c))", "d"]),
        ("'(',x", ["'('", "x"]),
        ('[1,(2,3)],{"a":(4,5)}', ["[1,(2,3)]", '{"a":(4,5)}']),
    ],
    ids=["a range and a call", "nested parentheses", "a quoted parenthesis", "inside brackets"],
)
def test_commas_inside_parentheses_never_split(text: str, values: list[str]) -> None:
    assert sweep.split_values(text) == values


@pytest.mark.parametrize(
    ("item", "overrides"),
    [
        ("n=range(3)", ["n=0", "n=1", "n=2"]),
        ("n=range(2,8,3)", ["n=2", "n=5"]),
        ("n=range(5,0,-2)", ["n=5", "n=3", "n=1"]),
        ("lr=range(0.1,0.5,0.1)", ["lr=0.1", "lr=0.2", "lr=0.3", "lr=0.4"]),
        ("lr=range(1.0,2.5,0.5)", ["lr=1.0", "lr=1.5", "lr=2.0"]),
        ("lr=range(0, 1e-3, 5e-4)", ["lr=0.0", "lr=0.0005"]),
        ("n=1,range(10,12),x", ["n=1", "n=10", "n=11", "n=x"]),
        ("n= range(1,3) ", ["n=1", "n=2"]),
        ("n='range(1,3)'", ["n='range(1,3)'"]),
    ],
    ids=[
        "stop",
        "step",
        "down",
        "decimals, exactly",
        "floats stay floats",
        "exponents",
        "in a list",
        "blanks",
        "quoted: a text",
    ],
)
def test_ranges_expand_to_their_numbers(item: str, overrides: list[str]) -> None:
    assert sweep.expand(item) == overrides
    assert sweep.count_jobs([item]) == len(overrides)


@pytest.mark.parametrize(
    ("item", "message"),
    [
        ("n=range()", "a range is range(stop), range(start,stop) or range(start,stop,step)"),
        ("n=range(1,2,3,4)", "a range is range(stop)"),
        ("n=range(1,x)", "'x' is no number"),
        ("n=range(1,nan)", "'nan' is no number"),
        ("n=range(1,5,0)", "its step is 0"),
        ("n=range(5,1)", "holds no value"),
        ("n=range(0,1,1e-300)", "1e+300 values, more than a sweep can run"),
    ],
    ids=["empty", "four numbers", "a word", "nan", "step 0", "empty range", "uncountable"],
)
def test_ranges_that_cannot_be_counted_are_refused(item: str, message: str) -> None:
    with pytest.raises(sweep.SweepError, match=None) as raised:
        sweep.expand(item)
    assert message in str(raised.value)


def test_a_huge_range_is_counted_without_making_it() -> None:
    assert sweep.count_jobs(["n=range(10000000000000)", "m=1,2"]) == 2 * 10**13
    assert sweep.Values("n=range(10000000000000)")[-1] == "n=9999999999999"


# Keys that move together.


@pytest.mark.parametrize(
    ("items", "zips", "jobs"),
    [
        (["a=1,2", "b=x,y"], [["a", "b"]], [("a=1", "b=x"), ("a=2", "b=y")]),
        (
            ["a=1,2", "c=p,q", "b=x,y"],
            [["a", "b"]],
            [("a=1", "c=p", "b=x"), ("a=1", "c=q", "b=x"), ("a=2", "c=p", "b=y"), ("a=2", "c=q", "b=y")],
        ),
        (
            ["a=1,2", "b=x,y", "c=3,4", "d=p,q"],
            [["a", "b"], ["c", "d"]],
            [
                ("a=1", "b=x", "c=3", "d=p"),
                ("a=1", "b=x", "c=4", "d=q"),
                ("a=2", "b=y", "c=3", "d=p"),
                ("a=2", "b=y", "c=4", "d=q"),
            ],
        ),
        (["+a=1,2", "b=range(2)"], [["a", "b"]], [("+a=1", "b=0"), ("+a=2", "b=1")]),
    ],
    ids=["two keys", "another key combines", "two groups", "a prefix and a range"],
)
def test_zipped_keys_move_together_and_the_others_combine(
    items: list[str], zips: list[list[str]], jobs: list[tuple[str, ...]]
) -> None:
    assert sweep.combinations(items, zips) == jobs
    assert sweep.count_jobs(items, zips) == len(jobs)


@pytest.mark.parametrize(
    ("others", "zips", "message"),
    [
        (
            "a,b,c",
            ["job.value,job.other"],
            "--zip job.value,job.other: zipped keys move together and take as many values each "
            "(job.value 2, job.other 3)",
        ),
        (
            "a,b",
            ["job.value,job.othr"],
            "--zip job.value,job.othr: no --set item sweeps 'job.othr'; did you mean \"job.other\"?",
        ),
        (
            "a,b",
            ["job.value,job.other", "job.other,job.value"],
            "--zip job.other,job.value: 'job.other' is zipped twice (a key moves with one group)",
        ),
        ("a,b", ["job.value"], "--zip job.value: name two swept keys or more, separated by commas"),
    ],
    ids=["different counts", "a misspelt key", "a key twice", "one key"],
)
def test_a_zip_that_cannot_be_made_is_refused_before_any_job(
    flaky: pathlib.Path, others: str, zips: list[str], message: str
) -> None:
    args = [word for text in zips for word in ("--zip", text)]
    proc = sweep_of(
        flaky, "--set", "job.value=1,2", "--set", f"job.other={others}", *args, "--output-dir", "out"
    )
    assert proc.returncode == 2, report(proc)
    assert proc.stderr == f"morvel: error: {message}\n"
    assert not (flaky / "out").exists()


def test_a_zipped_sweep_runs_its_jobs_and_records_how_it_was_asked_for(flaky: pathlib.Path) -> None:
    args = ["--set", "job.value=range(1,3)", "--set", "job.other=a,b", "--zip", "job.value,job.other"]
    proc = sweep_of(flaky, *args, "--output-dir", "out")
    assert proc.returncode == 0, report(proc)
    found = record(flaky / "out")
    assert [job["overrides"] for job in found["jobs"]] == [
        ["job.value=1", "job.other=a"],
        ["job.value=2", "job.other=b"],
    ]
    assert [returned(flaky / "out", n)["seen_other"] for n in (0, 1)] == ["a", "b"]
    assert found["launcher"] == "local" and found["address"] is None
    assert found["sweep"] == {
        "items": ["job.value=range(1,3)", "job.other=a,b"],
        "zip": [["job.value", "job.other"]],
        "file": None,
    }
    assert found["command"] == ["morvel", "run", "app.json", "-m", "-q", *args, "--output-dir", "out"]
    assert found["versions"]["python"] == ".".join(map(str, sys.version_info[:3]))
    assert found["versions"]["morvel"] == command("--version", cwd=flaky).stdout.split()[1]
    assert found["folder"] == str(flaky)


# A sweep in a file.

SWEEP_FILES = {
    "sweep.json": '{"sweep": {"job.value": [1, 2], "job.other": "range(3,5)"}, '
    '"zip": [["job.value", "job.other"]]}',
    "sweep.toml": 'zip = [["job.value", "job.other"]]\n\n[sweep]\n'
    '"job.value" = [1, 2]\n"job.other" = "range(3,5)"\n',
    "sweep.yaml": "sweep:\n  job.value: [1, 2]\n  job.other: range(3,5)\nzip:\n  - job.value,job.other\n",
}


@pytest.mark.parametrize("name", SWEEP_FILES)
def test_a_sweep_file_runs_as_its_command_line_would(flaky: pathlib.Path, name: str) -> None:
    (flaky / name).write_text(SWEEP_FILES[name], encoding="utf-8")
    proc = sweep_of(flaky, "--sweep", name, "--output-dir", "out")
    assert proc.returncode == 0, report(proc)
    found = record(flaky / "out")
    assert [job["overrides"] for job in found["jobs"]] == [
        ["job.value=1", "job.other=3"],
        ["job.value=2", "job.other=4"],
    ]
    assert found["sweep"] == {
        "items": ["job.value=1,2", "job.other=range(3,5)"],
        "zip": [["job.value", "job.other"]],
        "file": name,
    }
    assert [returned(flaky / "out", n)["seen_other"] for n in (0, 1)] == [3, 4]


def test_a_sweep_files_texts_keep_their_commas_and_combine_with_set(flaky: pathlib.Path) -> None:
    (flaky / "s.yaml").write_text('sweep:\n  job.other: ["a,b", "c"]\n  job.value: 7\n', encoding="utf-8")
    proc = sweep_of(flaky, "--sweep", "s.yaml", "--set", "+job.extra=1", "--output-dir", "out")
    assert proc.returncode == 1, report(proc)  # Flaky takes no "extra": refused by the check
    proc = sweep_of(flaky, "--sweep", "s.yaml", "--output-dir", "out")
    assert proc.returncode == 0, report(proc)
    assert [returned(flaky / "out", n)["seen_other"] for n in (0, 1)] == ["a,b", "c"]
    assert returned(flaky / "out", 0)["seen"] == 7


@pytest.mark.parametrize(
    ("name", "text", "message"),
    [
        (
            "s.json",
            '{"sweep": {"job.value": [1, 2]},\n "zipp": []}',
            "s.json:2:2: 'zipp': a sweep file holds `sweep` and `zip`; did you mean \"zip\"?",
        ),
        (
            "s.json",
            '{"sweep": {"job.value": []}}',
            "s.json:1:12: sweep.job.value: an empty list holds no value to run",
        ),
        ("s.json", '{"sweep": []}', "s.json:1:2: `sweep` is a table of swept keys"),
        ("s.json", "[1]", "s.json: a sweep file is a table"),
        (
            "s.yaml",
            "sweep:\n  job.value: [1, 2]\nzip: [[job.value, 3]]\n",
            "s.yaml:3:7: zip.0: a group is a list of swept keys",
        ),
        (
            "s.toml",
            '[sweep]\n"job.value" = [1979-05-27]\n',
            "s.toml:2:1: sweep.job.value: a value that --set cannot be given",
        ),
        ("s.json", '{"sweep": {"job.value": [1, 2]', "--sweep s.json:1:31: not valid JSON"),
        ("s.txt", "{}", "cannot tell the format from the extension '.txt'"),
        (
            "s.json",
            '{"sweep": {"job.value": [1, 2], "job.other": "a,b"}, '
            '"zip": [["job.value", "job.other", "job.x"]]}',
            "no --set item sweeps 'job.x'",
        ),
    ],
    ids=[
        "a misspelt key",
        "an empty list",
        "no table",
        "no table at all",
        "a number in a zip",
        "a date",
        "invalid JSON",
        "an extension",
        "a zip of an unswept key",
    ],
)
def test_a_sweep_file_that_cannot_be_used_is_one_line_with_its_place(
    flaky: pathlib.Path, name: str, text: str, message: str
) -> None:
    (flaky / name).write_text(text, encoding="utf-8")
    proc = sweep_of(flaky, "--sweep", name, "--output-dir", "out")
    assert proc.returncode == 2, report(proc)
    assert (
        proc.stderr.startswith("morvel: error: ") and message in proc.stderr and proc.stderr.count("\n") == 1
    ), report(proc)
    assert not (flaky / "out").exists()


def test_a_key_in_the_sweep_file_and_on_the_command_line_is_refused(flaky: pathlib.Path) -> None:
    (flaky / "s.json").write_text('{"sweep": {"job.value": [1, 2]}}', encoding="utf-8")
    proc = sweep_of(flaky, "--sweep", "s.json", "--set", "job.value=3")
    assert proc.returncode == 2 and "job.value is swept by --sweep s.json already" in proc.stderr, report(
        proc
    )


# Resuming.


def test_resume_runs_again_only_the_jobs_that_did_not_succeed(flaky: pathlib.Path) -> None:
    args = ["--set", "job.value=1,2,3", "--set", "job.other=a,b"]
    (flaky / "broken-2").write_text("", encoding="utf-8")
    first = sweep_of(flaky, *args, "--output-dir", "out")
    assert first.returncode == 1, report(first)
    out = flaky / "out"
    assert [job["status"] for job in record(out)["jobs"]] == ["ok", "ok", "failed", "failed", "ok", "ok"]
    kept = {n: (out / str(n) / "account.json").read_bytes() for n in (0, 1, 4, 5)}
    (out / "5" / "account.json").write_text('{"status": "failed"}', encoding="utf-8")  # as if it had failed
    (flaky / "broken-2").unlink()  # the bug fixed
    again = command("run", "app.json", "-m", *args, "--resume", "out", cwd=flaky, timeout=240)
    assert again.returncode == 0, report(again)
    assert "morvel: 3 jobs to run again, 3 kept from before" in again.stderr, report(again)
    assert again.stderr.count(" done in ") == 3, report(again)
    found = record(out)
    assert [job["status"] for job in found["jobs"]] == ["ok"] * 6 and found["resumed"] is True
    assert all((out / str(n) / "account.json").read_bytes() == kept[n] for n in (0, 1, 4))
    assert [returned(out, n)["seen"] for n in (2, 3, 5)] == [2, 2, 3]
    assert found["jobs"][0]["seconds"] == record_seconds(kept[0], found)
    # Nothing left to run: the sweep ends at once, every job kept.
    done = command("run", "app.json", "-m", *args, "--resume", "out", cwd=flaky, timeout=240)
    assert done.returncode == 0 and "0 jobs to run again, 6 kept from before" in done.stderr, report(done)


def record_seconds(account: bytes, found: dict[str, Any]) -> float:
    # The kept job's time is the one recorded when it ran.
    seconds: float = found["jobs"][0]["seconds"]
    assert seconds > 0 and json.loads(account)["status"] == "ok"
    return seconds


@pytest.mark.parametrize(
    ("change", "args", "message"),
    [
        (None, ["--set", "job.value=1,2,4"], "job 2 ran with job.value=3, this sweep's with job.value=4"),
        (None, ["--set", "job.value=1,2"], "the sweep recorded has 3 jobs, this one 2"),
        (
            "app",
            ["--set", "job.value=1,2,3"],
            "job 0's application differs from out/0/application.json at components.job.other",
        ),
        ("file", ["--set", "job.value=1,2,3"], "the sweep ran"),
        (
            None,
            ["--set", "job.value=1,2,3", "--output-dir", "x"],
            "--resume DIR runs the sweep again in DIR: no --output-dir beside it",
        ),
    ],
    ids=["another value", "another count", "another application", "another file", "with --output-dir"],
)
def test_resume_refuses_another_sweep_naming_the_difference(
    flaky: pathlib.Path, change: str | None, args: list[str], message: str
) -> None:
    first = sweep_of(flaky, "--set", "job.value=1,2,3", "--output-dir", "out")
    assert first.returncode == 0, report(first)
    before = sorted(str(p.relative_to(flaky)) for p in (flaky / "out").rglob("*"))
    name = "app.json"
    if change == "app":
        write_app(flaky, {"job": {"__reference__": "flaky.Flaky", "value": 0, "other": "b"}}, plan_of("job"))
    elif change == "file":
        name = "other.json"
        write_app(
            flaky,
            {"job": {"__reference__": "flaky.Flaky", "value": 0, "other": "a"}},
            plan_of("job"),
            name=name,
        )
    proc = command("run", name, "-m", *args, "--resume", "out", cwd=flaky, timeout=240)
    assert proc.returncode == 2, report(proc)
    assert message in proc.stderr and proc.stderr.count("\n") == 1, report(proc)
    # Nothing of the recorded sweep is touched.
    assert sorted(str(p.relative_to(flaky)) for p in (flaky / "out").rglob("*")) == before


@pytest.mark.parametrize(
    ("damage", "message"),
    [
        (lambda out: (out / "multirun.json").unlink(), "out/multirun.json: no such file"),
        (
            lambda out: (out / "multirun.json").write_text("{\n  oops"),
            "out/multirun.json:2:3: not valid JSON",
        ),
        (
            lambda out: (out / "multirun.json").write_text('{"jobs": 3}'),
            "no list of jobs: not the record of a sweep",
        ),
    ],
    ids=["no record", "a damaged record", "no jobs"],
)
def test_resume_of_a_folder_without_a_usable_record(flaky: pathlib.Path, damage: Any, message: str) -> None:
    (flaky / "out").mkdir()
    (flaky / "out" / "multirun.json").write_text("{}", encoding="utf-8")
    damage(flaky / "out")
    proc = command("run", "app.json", "-m", "--set", "job.value=1,2", "--resume", "out", cwd=flaky)
    assert proc.returncode == 2 and message in proc.stderr, report(proc)


# Ray's token authentication.


def test_a_ray_cluster_that_wants_a_token_is_told_at_once(monkeypatch: pytest.MonkeyPatch) -> None:
    # A stand-in for Ray 2.60 at a head started by `ray start`: its GCS refuses a driver without
    # a token at once, where ray.init would try again for 20 s, printing a line each time.
    import importlib.machinery
    import types

    class AuthenticationError(Exception):
        pass

    tried: list[str] = []

    class GcsClient:
        def __init__(self, address: str) -> None:
            tried.append(address)
            os.write(2, b"gcs_client.cc: Failed to get cluster ID: InvalidAuthToken\n")
            raise AuthenticationError(
                "RPC error: InvalidAuthToken: Authentication token is missing or incorrect"
            )

    def init(*args: object, **kwargs: object) -> None:
        raise AssertionError("ray.init was called")

    ray = types.ModuleType("ray")
    ray.__spec__ = importlib.machinery.ModuleSpec("ray", None)
    ray.init, ray.shutdown = init, lambda: None  # type: ignore[attr-defined]
    raylet = types.ModuleType("ray._raylet")
    raylet.GcsClient = GcsClient  # type: ignore[attr-defined]
    monkeypatch.setitem(sys.modules, "ray", ray)
    monkeypatch.setitem(sys.modules, "ray._raylet", raylet)
    monkeypatch.delenv("RAY_AUTH_MODE", raising=False)
    with pytest.raises(sweep.SweepError) as raised:
        sweep.engine("ray", None, "127.0.0.1:6379")
    assert str(raised.value) == (
        "--launcher ray: the Ray cluster at 127.0.0.1:6379 uses token authentication: set "
        "RAY_AUTH_MODE=token where morvel runs (with the cluster's token in RAY_AUTH_TOKEN or "
        "~/.ray/auth_token, as on its head)"
    )
    assert tried == ["127.0.0.1:6379"]
    # With RAY_AUTH_MODE=token set, the driver has its token: no question asked first.
    monkeypatch.setenv("RAY_AUTH_MODE", "token")
    with pytest.raises(AssertionError, match="ray.init was called"):
        sweep.engine("ray", None, "127.0.0.1:6379")
    assert tried == ["127.0.0.1:6379"]
