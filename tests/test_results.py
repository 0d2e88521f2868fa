"""What a run keeps of the values its actions stored, and `morvel results`: a sweep's jobs in a
table in each format, sorted with the best marked, grouped over a seed with mean and deviation,
drawn as PNG and SVG, and the errors of folders, records and choices that cannot be used.

One sweep of a small training stand-in (`TRAINER`: accuracy and loss from the learning rate and
the seed, one job made to fail) runs once for the module; the tests read its folder, or a copy
they damage."""

from __future__ import annotations

import csv
import io
import json
import os
import pathlib
import shutil
import statistics
import struct
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from typing import Any

import pytest
from test_cli_support import PACKAGE_DIR, RUNTIME_DIR, app_of, command, plan_of, report, write_app

import morvel
from morvel import cli, results, values

TRAINER = """
import os

import numpy


class Trainer:
    def __init__(self, logger, lr=0.01, seed=0, hidden=16):
        self.lr, self.seed, self.hidden = lr, seed, hidden

    def __call__(self):
        if os.path.exists(f"fail-{self.lr}-{self.seed}"):
            raise RuntimeError(f"diverged at lr {self.lr}")
        accuracy = 0.9 - abs(self.lr - 0.01) + self.seed / 100
        self.metrics = {"accuracy": accuracy, "loss": numpy.float64(1 - accuracy)}
        self.curve = numpy.array([1.0, 0.5, 1 - accuracy])
        self.label = f"lr {self.lr}"
        self.weights = numpy.zeros(100_000)
"""

LRS = (0.001, 0.01, 0.1)
SEEDS = (0, 1, 2)
FAILING = (0.1, 2)  # the job of this learning rate and seed fails


def accuracy(lr: float, seed: int) -> float:
    return 0.9 - abs(lr - 0.01) + seed / 100


@pytest.fixture(scope="module")
def swept(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """The folder of a sweep of 9 jobs (3 learning rates, 3 seeds), one of which failed."""
    folder = tmp_path_factory.mktemp("results")
    (folder / "trainer.py").write_text(TRAINER, encoding="utf-8")
    write_app(
        folder, {"trainer": {"__reference__": "trainer.Trainer", "lr": 0.01, "seed": 0}}, plan_of("trainer")
    )
    (folder / f"fail-{FAILING[0]}-{FAILING[1]}").write_text("", encoding="utf-8")
    lrs, seeds = ",".join(map(str, LRS)), ",".join(map(str, SEEDS))
    args = ["run", "app.json", "-m", "--set", f"trainer.lr={lrs}", "--set", f"trainer.seed={seeds}", "-q"]
    proc = command(*args, "--output-dir", "out", cwd=folder, timeout=240)
    assert proc.returncode == 1, report(proc)  # the failing job
    return folder


def results_of(folder: pathlib.Path, *args: str) -> Any:
    return command("results", *args, cwd=folder)


# What an account keeps.


@pytest.mark.parametrize(
    ("value", "kept"),
    [
        (5, 5),
        (2.5, 2.5),
        (True, True),
        (None, None),
        ("text", "text"),
        ((1, [2, (3,)]), [1, [2, [3]]]),
        ({"a": {"b": 1}, 2: "two"}, {"a": {"b": 1}, "2": "two"}),
    ],
    ids=["int", "float", "bool", "None", "str", "tuples as lists", "tables, int keys as texts"],
)
def test_json_values_are_kept_as_they_are(value: object, kept: object) -> None:
    assert values.as_json(value) == kept


def test_numpy_scalars_and_small_arrays_are_kept_as_numbers_and_lists() -> None:
    numpy = pytest.importorskip("numpy")
    assert values.as_json(numpy.float32(0.5)) == 0.5 and type(values.as_json(numpy.float32(0.5))) is float
    assert values.as_json(numpy.int64(3)) == 3 and type(values.as_json(numpy.int64(3))) is int
    assert values.as_json(numpy.bool_(True)) is True
    assert values.as_json(numpy.arange(6).reshape(2, 3)) == [[0, 1, 2], [3, 4, 5]]
    assert values.as_json({"m": numpy.array([0.25])}) == {"m": [0.25]}


class _Tolist:
    """An array of another library, as duck typing sees it."""

    shape = (2,)
    dtype = "weird"

    def tolist(self) -> list[object]:
        raise RuntimeError("no list today")


def _holding_itself() -> list[object]:
    loop: list[object] = []
    loop.append(loop)
    return loop


@pytest.mark.parametrize(
    ("value", "why"),
    [
        (float("nan"), "nan, which JSON has not"),
        ([float("inf")], "inf, which JSON has not"),
        (_holding_itself(), "it holds itself"),
        ("x" * 70_000, "larger than the 64 KiB an account keeps of a value"),
        (list(range(40_000)), "larger than the 64 KiB"),
        ({(1, 2): 3}, "a key that JSON cannot hold"),
        ({1: "a", "1": "b"}, "one text in JSON"),
        (object(), "an object is no JSON value"),
        (_Tolist(), "reading it raised RuntimeError"),
        (10**100_000, "larger than the 64 KiB"),
    ],
    ids=[
        "NaN",
        "infinity inside",
        "itself",
        "a long text",
        "a long list",
        "a tuple key",
        "keys that meet",
        "an object",
        "tolist raises",
        "a huge int",
    ],
)
def test_values_json_cannot_hold_or_too_large_keep_only_their_description(value: object, why: str) -> None:
    with pytest.raises(values.NotKept, match=None) as raised:
        values.as_json(value)
    assert why in str(raised.value)


def test_deep_values_and_large_arrays_are_not_kept() -> None:
    numpy = pytest.importorskip("numpy")
    deep: list[object] = []
    for _ in range(200):
        deep = [deep]
    with pytest.raises(values.NotKept, match="deeper than 50 levels"):
        values.as_json(deep)
    with pytest.raises(values.NotKept, match="an array of 100,000 elements"):
        values.as_json(numpy.zeros((100, 1000)))


class _Frame:
    """A data frame, as duck typing sees it (pandas is not needed)."""

    shape = (10, 3)
    dtypes = ["int64", "float64", "int64"]


class _Tensor:
    shape = (2, 3)
    dtype = "torch.float32"


@pytest.mark.parametrize(
    ("value", "shown"),
    [
        ("1", "'1'"),
        ("", "''"),
        ("x" * 41, "str of 41 characters"),
        (_Tensor(), "_Tensor of shape (2, 3), torch.float32"),
        (_Frame(), "_Frame of shape (10, 3), int64, float64"),
    ],
    ids=["a short text", "an empty text", "a long text", "a tensor", "a data frame"],
)
def test_stored_values_are_described_by_type_shape_and_dtype(value: object, shown: str) -> None:
    assert values.describe(value) == shown


def test_numpy_values_are_described_with_shape_and_dtype() -> None:
    numpy = pytest.importorskip("numpy")
    assert values.describe(numpy.zeros((3, 4), dtype=numpy.float32)) == "ndarray of shape (3, 4), float32"
    assert values.describe(numpy.arange(5)) == "ndarray of shape (5,), int64"
    assert values.describe(numpy.float32(0.5)) == "0.5"


def test_an_account_keeps_values_within_its_room(make_module: Any) -> None:
    name = make_module(
        """
class Keeper:
    def __init__(self, logger):
        pass

    def __call__(self):
        for n in range(40):
            setattr(self, f"v{n:02}", "x" * 60_000)   # 40 values of 60 KB: past the room of 1 MiB
        self.small = {"a": 1}
        self.thing = object()
"""
    )
    app = app_of({"keeper": {"__reference__": f"{name}.Keeper"}}, plan_of("keeper"))
    account = morvel.run(app).as_json()["actions"][0]  # type: ignore[index]
    kept, unkept = account["values"], account["not_kept"]
    assert len(json.dumps(kept)) <= morvel.runner.ACCOUNT_VALUES_LIMIT
    assert [k for k in kept if k.startswith("v")] == [f"v{n:02}" for n in range(17)]
    assert unkept["v39"].endswith("of stored values, spent")
    assert unkept["thing"] == "an object is no JSON value"
    assert set(account["stored"]) == set(kept) | set(unkept)


# The table.


def _rows(folder: pathlib.Path, *args: str) -> list[dict[str, str]]:
    proc = results_of(folder, "out", "-f", "csv", *args)
    assert proc.returncode == 0, report(proc)
    return list(csv.DictReader(io.StringIO(proc.stdout)))


def test_one_row_per_job_with_its_swept_and_stored_values(swept: pathlib.Path) -> None:
    rows = _rows(swept)
    assert [row["job"] for row in rows] == [str(n) for n in range(9)]
    assert list(rows[0]) == [
        "job",
        "status",
        "trainer.lr",
        "trainer.seed",
        "trainer.metrics.accuracy",
        "trainer.metrics.loss",
        "trainer.label",
        "seconds",
    ]
    for row in rows:
        lr, seed = float(row["trainer.lr"]), int(row["trainer.seed"])
        if (lr, seed) == FAILING:
            # A job that failed shows so, and no value.
            assert row["status"] == "failed" and row["trainer.metrics.accuracy"] == "", row
            continue
        assert row["status"] == "ok" and float(row["seconds"]) > 0
        assert float(row["trainer.metrics.accuracy"]) == pytest.approx(accuracy(lr, seed))
        # A NumPy scalar, kept as a number.
        assert float(row["trainer.metrics.loss"]) == pytest.approx(1 - accuracy(lr, seed))
        assert row["trainer.label"] == f"lr {lr}"


def test_chosen_places_a_list_and_a_value_kept_only_as_its_description(swept: pathlib.Path) -> None:
    rows = _rows(
        swept, "--value", "trainer.curve", "--value", "trainer.weights", "--value", "trainer.metrics"
    )
    assert list(rows[0])[4:7] == ["trainer.curve", "trainer.weights", "trainer.metrics"]
    assert json.loads(rows[0]["trainer.curve"])[:2] == [1.0, 0.5]
    assert rows[0]["trainer.weights"] == "ndarray of shape (100000,), float64"
    assert json.loads(rows[0]["trainer.metrics"])["accuracy"] == pytest.approx(accuracy(0.001, 0))


@pytest.mark.parametrize("best", ["max", "min"])
def test_sorting_puts_the_best_first_and_marks_it(swept: pathlib.Path, best: str) -> None:
    place = "trainer.metrics.accuracy"
    rows = _rows(swept, "--sort", place, "--best", best, "--value", place)
    ran = [(lr, seed) for lr in LRS for seed in SEEDS if (lr, seed) != FAILING]
    expected = sorted(ran, key=lambda job: accuracy(*job), reverse=best == "max")
    assert [(float(r["trainer.lr"]), int(r["trainer.seed"])) for r in rows[:8]] == expected
    assert rows[-1]["status"] == "failed"  # no value: last
    assert [r["best"] for r in rows] == ["*"] + [""] * 8


def test_over_a_seed_gives_mean_deviation_and_count(swept: pathlib.Path) -> None:
    place = "trainer.metrics.accuracy"
    proc = results_of(swept, "out", "-f", "json", "--over", "trainer.seed", "--value", place)
    assert proc.returncode == 0, report(proc)
    rows = json.loads(proc.stdout)["rows"]
    assert [row["trainer.lr"] for row in rows] == [str(lr) for lr in LRS]
    for row, lr in zip(rows, LRS, strict=True):
        numbers = [accuracy(lr, seed) for seed in SEEDS if (lr, seed) != FAILING]
        assert row["jobs"] == 3 and row[f"{place} n"] == len(numbers)
        assert row[f"{place} mean"] == pytest.approx(statistics.mean(numbers))
        assert row[f"{place} sd"] == pytest.approx(statistics.stdev(numbers))
        assert row["status"] == ("2 ok, 1 failed" if lr == FAILING[0] else "3 ok")


def test_the_table_in_each_format(swept: pathlib.Path, tmp_path: pathlib.Path) -> None:
    place = "trainer.metrics.accuracy"
    args = ["--value", place, "--sort", place]
    text = results_of(swept, "out", *args)
    lines = text.stdout.splitlines()
    assert text.returncode == 0 and lines[0].split() == [
        "best",
        "job",
        "status",
        "trainer.lr",
        "trainer.seed",
        place,
        "seconds",
    ]
    assert lines[1].split()[:3] == ["*", "5", "ok"] and len(lines) == 10  # lr 0.01, seed 2
    markdown = results_of(swept, "out", *args, "-f", "markdown").stdout.splitlines()
    assert markdown[0].startswith("| best | job | status |") and markdown[1].startswith("|---|---:|---|")
    assert markdown[2].startswith("| * | 5 | ok |") and len(markdown) == 11
    document = json.loads(results_of(swept, "out", *args, "-f", "json").stdout)
    assert document["sorted_by"] == place and document["rows"][0]["best"] is True
    assert document["rows"][0][place] == pytest.approx(accuracy(0.01, 2))
    # Written to a file, the format follows its extension; the file is whole.
    for suffix, starts in ((".csv", "best,job,"), (".md", "| best |"), (".json", "{")):
        target = tmp_path / f"table{suffix}"
        proc = results_of(swept, "out", *args, "-o", str(target))
        assert proc.returncode == 0 and proc.stdout == "", report(proc)
        assert target.read_text(encoding="utf-8").startswith(starts)
        assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (
            ["--value", "trainer.metrics.accuracyy"],
            '--value trainer.metrics.accuracyy: no job stored it; did you mean "trainer.metrics.accuracy"?',
        ),
        (["--sort", "trainer.metric.accuracy"], 'did you mean "trainer.metrics.accuracy"?'),
        (
            ["--over", "trainer.sed"],
            "--over trainer.sed: not a key of the sweep (swept: trainer.lr, trainer.seed); "
            'did you mean "trainer.seed"?',
        ),
        (["--x", "trainer.lr"], "--x: only with --plot FILE"),
        (["--plot", "p.png", "--x", "trainer.lr"], "name both"),
        (
            ["--plot", "p.gif", "--x", "trainer.lr", "--y", "trainer.metrics.accuracy"],
            "name a .png or .svg file",
        ),
        (
            ["--plot", "p.png", "--x", "trainer.lx", "--y", "trainer.metrics.accuracy"],
            'did you mean "trainer.lr"?',
        ),
    ],
    ids=[
        "a misspelt place",
        "a misspelt sort",
        "a misspelt key",
        "--x alone",
        "no --y",
        "a gif",
        "a misspelt --x",
    ],
)
def test_choices_that_cannot_be_used_are_one_line_and_exit_2(
    swept: pathlib.Path, args: list[str], message: str
) -> None:
    proc = results_of(swept, "out", *args)
    assert proc.returncode == 2 and proc.stdout == "", report(proc)
    assert (
        proc.stderr.startswith("morvel: error: ") and message in proc.stderr and proc.stderr.count("\n") == 1
    )


def _damaged(swept: pathlib.Path, tmp_path: pathlib.Path) -> pathlib.Path:
    shutil.copytree(swept / "out", tmp_path / "out")
    return tmp_path / "out"


@pytest.mark.parametrize(
    ("damage", "message"),
    [
        (lambda out: (out / "multirun.json").unlink(), "holds no multirun.json: not the folder of a sweep"),
        (
            lambda out: (out / "multirun.json").write_text('{"jobs": [\n  {"index": 0,,}]}'),
            "out/multirun.json:2:15: not valid JSON",
        ),
        (lambda out: (out / "multirun.json").write_text('{"jobs": {}}'), "holds no list of jobs"),
        (lambda out: (out / "multirun.json").write_text("[" * 100_000 + "]" * 100_000), "nested too deeply"),
        (
            lambda out: (out / "multirun.json").write_text('{"jobs": [{"index": true, "status": "ok"}]}'),
            "out/multirun.json:1:12: a job's index is a whole number",
        ),
        (
            lambda out: (out / "multirun.json").write_text(
                '{"jobs": [{"index": 0, "status": "ok", "folder": "../x"}]}'
            ),
            "a job's folder lies outside the sweep's, where none may",
        ),
        (
            lambda out: (out / "multirun.json").write_text('{"jobs": [{"index": 0, "status": "fine"}]}'),
            "a job's status is one of ok, failed",
        ),
        (lambda out: (out / "multirun.json").write_bytes(b'{"jobs": "\xff"}'), "not UTF-8 text"),
    ],
    ids=[
        "no record",
        "invalid JSON",
        "no list",
        "nested deeply",
        "a bool index",
        "a folder outside",
        "a status",
        "not UTF-8",
    ],
)
def test_a_record_that_cannot_be_used_is_one_line_with_its_place(
    swept: pathlib.Path, tmp_path: pathlib.Path, damage: Any, message: str
) -> None:
    damage(_damaged(swept, tmp_path))
    proc = results_of(tmp_path, "out")
    assert proc.returncode == 2 and proc.stdout == "", report(proc)
    assert message in proc.stderr and proc.stderr.count("\n") == 1, report(proc)


def test_no_folder_and_a_file_for_a_folder(tmp_path: pathlib.Path) -> None:
    (tmp_path / "file").write_text("", encoding="utf-8")
    assert "morvel: error: nothing: no such folder" in results_of(tmp_path, "nothing").stderr
    assert "morvel: error: file: is no folder" in results_of(tmp_path, "file").stderr


def test_a_damaged_account_leaves_its_job_without_values_and_says_so(
    swept: pathlib.Path, tmp_path: pathlib.Path
) -> None:
    out = _damaged(swept, tmp_path)
    (out / "3" / "account.json").write_text('{"status": "ok", "actions": [}', encoding="utf-8")
    (out / "4" / "account.json").write_text('{"status": "ok", "actions": [{"name": 5}, 7]}', encoding="utf-8")
    record = json.loads((out / "multirun.json").read_text(encoding="utf-8"))
    record["jobs"][6]["status"] = "not run"  # a job that did not run: no account
    (out / "6" / "account.json").unlink()
    (out / "multirun.json").write_text(json.dumps(record), encoding="utf-8")
    proc = results_of(tmp_path, "out", "-f", "csv", "--value", "trainer.metrics.accuracy")
    assert proc.returncode == 1, report(proc)
    why = "not valid JSON: Expecting value: job 3 is shown without its values"
    assert proc.stderr == f"morvel: out/3/account.json:1:30: {why}\n"
    rows = list(csv.DictReader(io.StringIO(proc.stdout)))
    assert [(r["status"], r["trainer.metrics.accuracy"]) for r in rows[3:7]] == [
        ("ok", ""),
        ("ok", ""),
        ("ok", rows[5]["trainer.metrics.accuracy"]),
        ("not run", ""),
    ]


def test_a_large_sweep_folder_is_read_in_one_pass(tmp_path: pathlib.Path) -> None:
    out = tmp_path / "big"
    out.mkdir()
    jobs = []
    for index in range(2000):
        (out / str(index)).mkdir()
        action = {"name": "m", "stored": {"x": str(index)}, "values": {"x": index}, "not_kept": {}}
        (out / str(index) / "account.json").write_text(json.dumps({"status": "ok", "actions": [action]}))
        jobs.append(
            {
                "index": index,
                "overrides": [f"m.seed={index % 10}", f"m.n={index // 10}"],
                "status": "ok",
                "seconds": 1.0,
                "folder": str(index),
            }
        )
    (out / "multirun.json").write_text(json.dumps({"jobs": jobs}), encoding="utf-8")
    found = results.read(out)
    grouped = results.table(found, ["m.x"], over="m.seed", sort="m.x")
    assert len(grouped.rows) == 200 and grouped.best == [True] + [False] * 199
    assert grouped.rows[0][:4] == ["199", 10, "10 ok", statistics.mean(range(1990, 2000))]


# The picture.


def _png_size(data: bytes) -> tuple[int, int]:
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    width, height = struct.unpack(">II", data[16:24])
    return width, height


@pytest.mark.parametrize("by", [[], ["--by", "trainer.seed"]], ids=["one line", "a line per seed"])
def test_a_png_and_an_svg_of_a_value_against_a_swept_key(
    swept: pathlib.Path, tmp_path: pathlib.Path, by: list[str]
) -> None:
    pytest.importorskip("matplotlib")
    drawn = {}
    for suffix in ("png", "svg"):
        target = tmp_path / f"accuracy.{suffix}"
        proc = results_of(
            swept, "out", "--plot", str(target), "--x", "trainer.lr", "--y", "trainer.metrics.accuracy", *by
        )
        assert proc.returncode == 0 and proc.stdout == "" and proc.stderr == "", report(proc)
        drawn[suffix] = target.read_bytes()
    assert _png_size(drawn["png"]) == (700, 450)
    svg = ElementTree.fromstring(drawn["svg"])
    assert svg.tag == "{http://www.w3.org/2000/svg}svg" and (svg.get("width"), svg.get("height")) == (
        "504pt",
        "324pt",
    )
    # A line through the points (matplotlib's ids name them), one per seed with --by.
    lines = [e for e in svg.iter() if (e.get("id") or "").startswith("line2d_")]
    assert len(lines) > len(by and SEEDS)


def test_the_picture_names_its_places() -> None:
    pytest.importorskip("matplotlib")
    found = results.Results(
        pathlib.Path("."),
        [
            results.Job(0, "ok", {"o.lr": "0.1"}, {"m.acc": 0.5}),
            results.Job(1, "ok", {"o.lr": "0.2"}, {"m.acc": 0.7}),
        ],
        ["o.lr"],
        ["m.acc"],
    )
    from matplotlib.figure import Figure

    from morvel import plot

    shown: list[str] = []
    real = Figure.savefig

    def spy(self: Any, *args: Any, **kwargs: Any) -> Any:
        axes = self.axes[0]
        shown.extend([axes.get_title(), axes.get_xlabel(), axes.get_ylabel()])
        return real(self, *args, **kwargs)

    Figure.savefig = spy  # type: ignore[method-assign]
    try:
        plot.draw(found, "o.lr", "m.acc")
    finally:
        Figure.savefig = real  # type: ignore[method-assign]
    assert shown == ["m.acc against o.lr", "o.lr", "m.acc"]


def test_without_matplotlib_the_extra_is_named(
    swept: pathlib.Path,
    tmp_path: pathlib.Path,
    monkeypatch: pytest.MonkeyPatch,
    capsys: pytest.CaptureFixture[str],
) -> None:
    for name in [m for m in sys.modules if m == "matplotlib" or m.startswith("matplotlib.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # import matplotlib: ImportError
    target = tmp_path / "p.png"
    args = [
        "results",
        str(swept / "out"),
        "--plot",
        str(target),
        "--x",
        "trainer.lr",
        "--y",
        "trainer.metrics.accuracy",
    ]
    assert cli.main(args) == 2
    shown = capsys.readouterr()
    assert (
        shown.err
        == "morvel: error: --plot needs matplotlib, which is not installed: pip install 'morvel[plot]'\n"
    )
    assert shown.out == "" and not target.exists()


def test_other_commands_do_not_import_results_or_matplotlib(tmp_path: pathlib.Path) -> None:
    write_app(tmp_path, {}, plan_of())
    script = (
        "import sys, morvel.cli as c; c.main(['check', 'app.json']); c.main(['run', 'app.json', '-q']); "
        "print([m for m in ('morvel.results', 'morvel.plot', 'matplotlib') if m in sys.modules])"
    )
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(
        filter(None, [str(PACKAGE_DIR), str(RUNTIME_DIR), environment.get("PYTHONPATH")])
    )
    shown = subprocess.run(
        [sys.executable, "-c", script],
        cwd=tmp_path,
        env=environment,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert shown.stdout.splitlines()[-1:] == ["[]"], shown.stdout + shown.stderr


# Writing what cannot be written.


@pytest.mark.parametrize(
    ("stream", "said"),
    [("full", "No space left on device"), ("closed", "it is closed")],
    ids=["a full disk", "closed"],
)
def test_a_table_that_cannot_reach_standard_output_is_a_failure(
    swept: pathlib.Path, stream: str, said: str
) -> None:
    from test_cli_faults import morvel as faulty
    from test_cli_faults import one_line, shown

    proc = faulty(["results", "out"], swept, stdout=stream)
    assert proc.returncode == 1, shown(proc)
    one_line(proc, f"^morvel: error: cannot write standard output: {said}$")


@pytest.mark.parametrize(
    "args",
    [
        ["-o", "table.csv"],
        ["--plot", "table.png", "--x", "trainer.lr", "--y", "trainer.metrics.accuracy"],
        ["--plot", "table.svg", "--x", "trainer.lr", "--y", "trainer.metrics.accuracy"],
    ],
    ids=["a table", "a PNG", "an SVG"],
)
def test_a_file_past_the_size_limit_is_absent_not_cut(
    swept: pathlib.Path, tmp_path: pathlib.Path, args: list[str]
) -> None:
    from test_cli_faults import leftovers, one_line, shown
    from test_cli_faults import morvel as faulty

    if "--plot" in args:
        pytest.importorskip("matplotlib")
    shutil.copytree(swept / "out", tmp_path / "out")
    proc = faulty(["results", "out", *args], tmp_path, file_size=300)
    assert proc.returncode == 2, shown(proc)
    one_line(proc, rf"^morvel: error: cannot write {args[1]}: File too large$")
    assert not (tmp_path / args[1]).exists() and leftovers(tmp_path) == []


def test_without_value_the_first_places_are_shown_and_the_others_counted(tmp_path: pathlib.Path) -> None:
    out = tmp_path / "out"
    (out / "0").mkdir(parents=True)
    stored = {f"k{n:02}": n for n in range(15)}
    action = {"name": "m", "stored": {k: str(v) for k, v in stored.items()}, "values": stored, "not_kept": {}}
    (out / "0" / "account.json").write_text(
        json.dumps({"status": "ok", "actions": [action]}), encoding="utf-8"
    )
    (out / "multirun.json").write_text(json.dumps({"jobs": [{"index": 0, "status": "ok"}]}), encoding="utf-8")
    proc = results_of(tmp_path, "out", "-f", "csv")
    assert proc.returncode == 0, report(proc)
    assert (
        proc.stdout.splitlines()[0] == "job,status," + ",".join(f"m.k{n:02}" for n in range(12)) + ",seconds"
    )
    assert proc.stderr == "morvel: 3 more stored values not shown: --value PLACE chooses the columns\n"
    assert results_of(tmp_path, "out", "--value", "m.k14").stdout.split()[:3] == ["job", "status", "m.k14"]


def test_places_and_keys_complete_from_the_folder_on_the_line(
    swept: pathlib.Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    monkeypatch.chdir(swept)
    cases = {
        ("--sort", "trainer.metrics."): ["trainer.metrics.accuracy", "trainer.metrics.loss"],
        ("--y", "trainer.c"): ["trainer.curve"],
        ("--over", "trainer."): ["trainer.lr", "trainer.seed"],
        ("--by", "trainer.s"): ["trainer.seed"],
    }
    for (option, typed), expected in cases.items():
        assert cli.main(["__complete", "bash", "4", "morvel", "results", "out", option, typed]) == 0
        assert capsys.readouterr().out.splitlines() == ["words", *expected], option
    # A folder that is no sweep's completes nothing, silently.
    assert cli.main(["__complete", "bash", "4", "morvel", "results", "nowhere", "--x", ""]) == 0
    assert capsys.readouterr() == ("words\n", "")
