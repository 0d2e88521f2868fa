"""The word-frequency example runs end to end and reports what it counted.

Each test runs examples/wordfreq/main.py in a fresh interpreter (this one, with the
``_morvel`` under test), from a directory of its own, and checks the printed table against
counts made here with a plain Counter.
"""

from __future__ import annotations

import json
import os
import pathlib
import re
import subprocess
import sys
from collections import Counter

import _morvel
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "wordfreq"
BUNDLED = EXAMPLE / "data" / "gull_rock.txt"
SETTINGS = json.loads((EXAMPLE / "pipeline.json").read_text(encoding="utf-8"))["components"]
STOPWORDS = set(SETTINGS["words"]["stopwords"])
MIN_LENGTH = SETTINGS["words"]["min_length"]
DEFAULT_TOP = SETTINGS["report"]["top"]
BAR_WIDTH = SETTINGS["report"]["bar_width"]
# The example must use the module under test, also when that one is found through a
# relative PYTHONPATH that means nothing from the example's working directory.
RUNTIME_DIR = pathlib.Path(_morvel.__file__).resolve().parent

# One row of the table: rank, word, count, bar.
ROW = re.compile(r"^ +(\d+)  (\S+) +(\d+)  (#+)$", re.MULTILINE)


def run_example(*args: str, cwd: pathlib.Path) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(RUNTIME_DIR), env.get("PYTHONPATH")]))
    return subprocess.run(
        [sys.executable, str(EXAMPLE / "main.py"), *args],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=120,
    )


def report(proc: subprocess.CompletedProcess[str]) -> str:
    return f"exit {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"


def count_words(text: str) -> Counter[str]:
    """Lower-case runs of letters, without the stop words and the short words."""
    words = "".join(c if c.isalpha() else " " for c in text.lower()).split()
    return Counter(w for w in words if len(w) >= MIN_LENGTH and w not in STOPWORDS)


def expected_rows(counts: Counter[str], top: int) -> list[tuple[int, str, int]]:
    ranked = sorted(counts.items(), key=lambda item: (-item[1], item[0]))[:top]
    return [(rank, word, count) for rank, (word, count) in enumerate(ranked, 1)]


def table_rows(stdout: str) -> list[tuple[int, str, int]]:
    return [(int(rank), word, int(count)) for rank, word, count, _ in ROW.findall(stdout)]


def test_bundled_text_gives_the_table_and_the_stored_results(tmp_path: pathlib.Path) -> None:
    proc = run_example(cwd=tmp_path)
    assert proc.returncode == 0, report(proc)

    text = BUNDLED.read_text(encoding="utf-8")
    counts = count_words(text)
    total, distinct = sum(counts.values()), len(counts)
    lines = len(text.splitlines())

    assert proc.stdout.startswith(f"Word frequencies in {BUNDLED.name}\n"), report(proc)
    assert f"{lines:,} lines, {total:,} words counted, {distinct:,} distinct" in proc.stdout
    assert table_rows(proc.stdout) == expected_rows(counts, DEFAULT_TOP), report(proc)
    bars = [len(bar) for *_, bar in ROW.findall(proc.stdout)]
    assert bars[0] == BAR_WIDTH and bars == sorted(bars, reverse=True), report(proc)

    # What each component's call left on it, as the plan stored it.
    table = proc.stdout.split("\n\nThe plan (linear) ran source -> words -> counts -> report")[0]
    for line in [
        f"wordfreq_app.sources.TextFile  text = str of {len(text):,} characters, lines = {lines}",
        f"wordfreq_app.text.Tokenizer    __return__ = list of {total:,} items",
        f"wordfreq_app.text.WordCounter  counts = Counter of {distinct:,} items, "
        f"total = {total}, distinct = {distinct}",
        f"wordfreq_app.report.Report     __return__ = str of {len(table):,} characters",
    ]:
        assert line in proc.stdout, report(proc)

    # The component modules came in through their class keys, not through main.py.
    for line in [
        "Imported on demand while composing: wordfreq_app.report, wordfreq_app.text, wordfreq_app.sources",
        "Classes registered: 0 before composing, 4 after",
        'Components composed: 4; "words" and "report" were given the same object as "source"',
    ]:
        assert line in proc.stdout, report(proc)

    # Each component logged at INFO through the logger named after its class key.
    logged = re.sub(r"\[\d+\]", "", proc.stderr)  # without the process and thread ids
    found = len("".join(c if c.isalpha() else " " for c in text).split())
    for line in [
        f"[INFO][wordfreq_app.sources.TextFile]: Read {len(text)} characters in {lines} lines from {BUNDLED}",
        f"[INFO][wordfreq_app.text.Tokenizer]: Kept {total} of {found} words",
        f"[INFO][wordfreq_app.text.WordCounter]: Counted {total} words, {distinct} of them distinct",
        f"[INFO][wordfreq_app.report.Report]: Ranked the top {DEFAULT_TOP} of {distinct} distinct words",
    ]:
        assert line in logged, report(proc)


@pytest.mark.parametrize("top", [2, 50], ids=["top 2", "more than there are"])
def test_user_file_and_top(tmp_path: pathlib.Path, top: int) -> None:
    # Mixed case, punctuation, an inner apostrophe, a stop word and short words.
    words = ["zebra"] * 5 + ["keeper's"] * 3 + ["quokka"] * 3 + ["axolotl"]
    text = "The Zebra, an ox. " + " ".join(w.upper() if i % 2 else w for i, w in enumerate(words)) + "!\n"
    path = tmp_path / "animals.txt"
    path.write_text(text, encoding="utf-8")
    expected = Counter(words + ["zebra"])  # and the zebra of the opening line

    proc = run_example(str(path), "--top", str(top), cwd=tmp_path)
    assert proc.returncode == 0, report(proc)

    assert proc.stdout.startswith("Word frequencies in animals.txt\n"), report(proc)
    assert table_rows(proc.stdout) == expected_rows(expected, top), report(proc)
    assert f"{sum(expected.values())} words counted, {len(expected)} distinct" in proc.stdout
    assert f"from {path}" in proc.stderr, report(proc)


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["no-such-file.txt"], "no such file: no-such-file.txt"),
        (["--top", "0"], "--top must be at least 1"),
    ],
    ids=["missing file", "top zero"],
)
def test_bad_arguments_are_refused_before_anything_runs(
    tmp_path: pathlib.Path, args: list[str], message: str
) -> None:
    proc = run_example(*args, cwd=tmp_path)
    assert proc.returncode == 2, report(proc)
    assert message in proc.stderr, report(proc)
    assert proc.stdout == "", report(proc)
