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
import stat
import subprocess
import sys
import unicodedata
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


def words_in(text: str) -> list[str]:
    """Words as a reader sees them, character by character: letters of any script with the combining
    marks that follow them, an apostrophe kept between two letters; composed forms, lower case."""
    text = unicodedata.normalize("NFC", text).lower()
    words, word = [], ""
    for i, c in enumerate(text):
        following = text[i + 1] if i + 1 < len(text) else ""
        mark = unicodedata.category(c).startswith("M")
        apostrophe = c in "'\u2019" and following.isalpha()
        if c.isalpha() or (word and (mark or apostrophe)):
            word += c
        elif word:
            words.append(word)
            word = ""
    return words + [word] if word else words


def count_words(text: str) -> Counter[str]:
    """The words of the text, without the stop words and the short words."""
    return Counter(w for w in words_in(text) if len(w) >= MIN_LENGTH and w not in STOPWORDS)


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
    found = len(words_in(text))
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


def test_words_of_every_script_are_counted_whole(tmp_path: pathlib.Path) -> None:
    # Accents composed and decomposed ("CAFE" + U+0301), Greek, Cyrillic, Devanagari (whose vowel signs
    # are combining marks), a typographic apostrophe; digits and "_" separate words.
    text = (
        "Café café CAFE\u0301 résumé! Ελληνικά ελληνικά, हिन्दी हिन्दी हिन्दी; Москва keeper\u2019s "
        "snake_case 2024 año\n"
    )
    expected = Counter(
        {"café": 3, "हिन्दी": 3, "ελληνικά": 2, "résumé": 1, "москва": 1, "keeper\u2019s": 1}
        | {"snake": 1, "case": 1, "año": 1}
    )
    assert count_words(text) == expected  # the reading of this file's own counter
    path = tmp_path / "scripts.txt"
    path.write_text(text, encoding="utf-8")

    proc = run_example(str(path), "--top", "50", cwd=tmp_path)
    assert proc.returncode == 0, report(proc)
    assert table_rows(proc.stdout) == expected_rows(expected, 50), report(proc)
    assert f"{sum(expected.values())} words counted, {len(expected)} distinct" in proc.stdout


# Each case: the files made in the working directory (bytes, or None for a directory), the arguments,
# the exit status and the problem reported after the file's name.
PIPELINE = (EXAMPLE / "pipeline.json").read_bytes()
WITHOUT_PLAN = json.dumps({"components": json.loads(PIPELINE)["components"]}).encode()
BAD_INPUT = [
    ("binary file", {"in.png": b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"}, ["in.png"], 1,
     "in.png: not utf-8 text (byte 0x89 at offset 0): a binary file, or text in another encoding"),
    ("latin-1 text", {"in.txt": "Un café crème".encode("latin-1")}, ["in.txt"], 1,
     "in.txt: not utf-8 text (byte 0xe9 at offset 6): a binary file, or text in another encoding"),
    ("empty text", {"in.txt": b""}, ["in.txt"], 1, "in.txt: is empty: no words to count"),
    ("no word left", {"in.txt": b"The and of, 42 !\n"}, ["in.txt"], 1,
     f"in.txt: no words to count: no word of {MIN_LENGTH} letters or more that is not a stop word"),
    ("missing file", {}, ["in.txt"], 2, "in.txt: no such file"),
    ("directory", {"in": None}, ["in"], 2, "in: is a directory, not a file"),
    ("option-like name after --", {}, ["--", "--rebuild"], 2, "--rebuild: no such file"),
    ("config: bad JSON", {"p.json": b'{"components": '}, ["--config", "p.json"], 1,
     "p.json: not valid JSON: Expecting value at line 1, column 16"),
    ("config: empty", {"p.json": b""}, ["--config", "p.json"], 1,
     'p.json: is empty, expected a JSON object with "components" and "plan"'),
    ("config: missing", {}, ["--config", "p.json"], 2, "p.json: no such file"),
    ("config: directory", {"p.json": None}, ["--config", "p.json"], 2, "p.json: is a directory, not a file"),
    ("config: not UTF-8", {"p.json": b"\xff{}"}, ["--config", "p.json"], 1,
     "p.json: not utf-8 text (byte 0xff at offset 0): a binary file, or text in another encoding"),
    ("config: not an object", {"p.json": b"[]"}, ["--config", "p.json"], 1,
     'p.json: expected a JSON object with "components" and "plan", not list'),
    ("config: no plan", {"p.json": WITHOUT_PLAN}, ["--config", "p.json"], 1, 'p.json: has no "plan" object'),
]  # fmt: skip


@pytest.mark.parametrize(
    ("files", "args", "status", "problem"), [c[1:] for c in BAD_INPUT], ids=[c[0] for c in BAD_INPUT]
)
def test_bad_input_gives_one_line_and_a_status_not_a_traceback(
    tmp_path: pathlib.Path, files: dict[str, bytes | None], args: list[str], status: int, problem: str
) -> None:
    for name, content in files.items():
        if content is None:
            (tmp_path / name).mkdir()
        else:
            (tmp_path / name).write_bytes(content)
    if "--config" in args:  # the bundled text, since the configuration is not read
        args = [str(BUNDLED), *args]

    proc = run_example(*args, cwd=tmp_path)
    assert proc.returncode == status, report(proc)
    assert proc.stdout == "", report(proc)
    assert "Traceback" not in proc.stderr, report(proc)
    errors = [line for line in proc.stderr.splitlines() if line.startswith("main.py:")]
    assert errors == [f"main.py: error: {problem}"], report(proc)


def test_top_below_one_is_a_usage_error(tmp_path: pathlib.Path) -> None:
    proc = run_example("--top", "0", cwd=tmp_path)
    assert proc.returncode == 2, report(proc)
    assert "main.py: error: --top must be at least 1" in proc.stderr, report(proc)
    assert proc.stdout == "", report(proc)


@pytest.fixture
def run_sh(tmp_path: pathlib.Path) -> pathlib.Path:
    """examples/run.sh in a tree of its own whose environment is set up already and whose interpreter
    records the arguments of each call, so its own options can be checked without building."""
    (tmp_path / "examples").mkdir()
    (tmp_path / "scripts").mkdir()
    (tmp_path / "examples" / "run.sh").write_bytes((EXAMPLE.parent / "run.sh").read_bytes())
    (tmp_path / "scripts" / "venv.sh").write_text(
        "morvel_venv() { :; }\nmorvel_editable() { :; }\nmorvel_rebuild() { :; }\n"
    )
    python = tmp_path / ".venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text('#!/bin/sh\nprintf "%s\\n" "$@" > "$(dirname "$0")/calls"\n')
    python.chmod(python.stat().st_mode | stat.S_IXUSR)
    (tmp_path / ".venv" / ".morvel-editable").write_text("installed\n")
    return tmp_path


@pytest.mark.parametrize(
    ("args", "passed", "rebuilt"),
    [
        (["--rebuild", "a.txt", "--top", "3"], ["a.txt", "--top", "3"], True),
        (["a.txt", "--", "--rebuild", "--top"], ["a.txt", "--", "--rebuild", "--top"], False),
        (["--", "--rebuild"], ["--", "--rebuild"], False),
    ],
    ids=["its own option", "after --", "only after --"],
)
def test_run_sh_takes_rebuild_only_before_double_dash(
    run_sh: pathlib.Path, args: list[str], passed: list[str], rebuilt: bool
) -> None:
    proc = subprocess.run(
        ["bash", str(run_sh / "examples" / "run.sh"), *args], capture_output=True, text=True, timeout=60
    )
    assert proc.returncode == 0, proc.stderr
    calls = (run_sh / ".venv" / "bin" / "calls").read_text().splitlines()
    assert calls == ["-E", "-s", str(run_sh / "examples" / "wordfreq" / "main.py"), *passed]
    # --rebuild drops the record of the editable install, so that it is made again.
    assert (run_sh / ".venv" / ".morvel-editable").exists() is not rebuilt
