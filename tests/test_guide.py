"""The user guide (docs/guide.md) and the README stay true: their Python blocks and their command
examples run, and print what they show. The guide's run on the small application that the guide
shows and this test ships (tests/guide_app/, which must be what the guide's file blocks of the same
names hold); the README's in a folder holding a copy of examples/, as if from the checkout's folder.

How the guide's blocks are read; a new section of the guide follows these rules:

- A ```python block runs as a script of its own (`python block.py`) in a fresh folder that holds a
  copy of tests/guide_app/ (the module `app` with the classes `Source`, `Report`, `Store`,
  `Writer`, `Sample`, `A`, `B`, and the text `data.txt`, which the guide shows as file blocks) and
  every file that the guide's file blocks define (below). A block that uses `core` without
  making it (no line `core = ...`) runs after `import _morvel` and `core = _morvel.Core()`.
- What the script prints on standard output must be exactly the lines the block shows, and a
  block that shows nothing must print nothing; standard error (the log lines) is not compared:
  - `print(...)  # TEXT`: that call prints the line TEXT;
  - comment lines `# TEXT` right after a `print(...)` line: the lines that call prints;
  - a last line `# SomeError: message`: the block's last statement raises that exception with
    that message, and the script ends with it.
- A block whose first line is the comment `# NAME.py` is a file of the guide's examples: it is
  written into every block's folder, and is not run itself, except `main.py`, which runs as
  `python main.py` by the rules above.
- An indented block whose every line starts with `morvel ` holds commands: each line (up to two
  blanks and a `#`) runs in bash in the folder, `morvel` being `python -m morvel` (so a
  redirection, `morvel schema > app.schema.json`, writes into the folder), and must exit with
  status 0. A command that draws SVG or PNG is skipped where Graphviz's `dot` is missing.
- An HTML comment on the line before a block (it does not show on the rendered page) says more:
  - `<!-- guide-test: skip REASON -->`: the block is not run (a fragment, a signature, output that
    varies from run to run);
  - `<!-- guide-test: output not shown -->`: the Python block runs and must succeed, but what it
    prints is not compared (its comments describe the output rather than show it);
  - `<!-- guide-test: file NAME -->`: the block, in any language, is the file NAME, written into
    every block's folder (the application file `app.json` that the command's examples use);
  - `<!-- guide-test: output of morvel ARGS -->`: the block is exactly what the command prints
    (standard output, then standard error) when run in the folder; its exit status is not compared.
- Every other block (a fenced block in another language, an indented block of other text) is
  text, and is not run.

The README's blocks follow the same rules, except that an indented block that is no block of
`morvel` commands (`bash scripts/run-tests.sh`, `pip install .`) must say with a skip comment why
it is not run here; what its commands write must be what git ignores in the checkout. The guide's
contents list names each `##` and `###` heading, in order, and every link to a heading of the
guide, from the guide or the README, names one that exists.
"""

from __future__ import annotations

import dataclasses
import importlib.metadata
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

import pytest
from test_cli_support import PACKAGE_DIR, RUNTIME_DIR

ROOT = pathlib.Path(__file__).resolve().parent.parent
GUIDE = ROOT / "docs" / "guide.md"
README = ROOT / "README.md"
APP = pathlib.Path(__file__).resolve().parent / "guide_app"
PRELUDE = "import _morvel\ncore = _morvel.Core()\n"
MARKER = re.compile(
    r"^<!-- guide-test: (?P<what>skip|output not shown|file|output of)\b\s*(?P<arg>.*?)\s*-->$"
)
FENCE = re.compile(r"^```(?P<lang>\S*)\s*$")
FILE_LINE = re.compile(r"^# (?P<name>[\w.-]+\.py)$")
RAISES = re.compile(r"^# (?P<error>[A-Za-z_][\w.]*(?:Error|Exception|Interrupt|Exit)): (?P<message>.*)$")
PRINTED = re.compile(r"^\s*print\(.*\)\s+# ?(?P<text>.*)$")
COMMENT = re.compile(r"^\s*# ?(?P<text>.*)$")


@dataclasses.dataclass
class Block:
    line: int  # of the opening fence, or of the block's first line
    kind: str  # a fence's language ("python", "json", ""), or "indented"
    text: str
    marker: str = ""  # the guide-test marker before the block
    arg: str = ""
    id: str = ""  # the section's heading and the block's place in it: "cycles-1"


def read_blocks(text: str) -> list[Block]:
    lines = text.splitlines()
    blocks: list[Block] = []
    number = 0
    section, in_section = "top", 0

    def add(block: Block) -> None:
        nonlocal in_section
        in_section += 1
        block.id = f"{section}-{in_section}"
        blocks.append(block)

    def marker_before(index: int) -> tuple[str, str]:
        previous = index - 1
        while previous >= 0 and not lines[previous].strip():
            previous -= 1
        found = MARKER.match(lines[previous].strip()) if previous >= 0 else None
        return (found["what"], found["arg"]) if found else ("", "")

    while number < len(lines):
        line = lines[number]
        fence = FENCE.match(line)
        if fence:
            end = number + 1
            while end < len(lines) and lines[end].rstrip() != "```":
                end += 1
            body = "\n".join(lines[number + 1 : end]) + "\n"
            add(Block(number + 1, fence["lang"], body, *marker_before(number)))
            number = end + 1
        elif line.startswith("    ") and (number == 0 or not lines[number - 1].strip()):
            end = number
            while end < len(lines) and (lines[end].startswith("    ") or not lines[end].strip()):
                end += 1
            while not lines[end - 1].strip():
                end -= 1
            body = "\n".join(row[4:] for row in lines[number:end]) + "\n"
            add(Block(number + 1, "indented", body, *marker_before(number)))
            number = end
        else:
            if line.startswith("#"):
                section = re.sub(r"[^a-z0-9]+", "-", line.lstrip("#").strip().lower()).strip("-")
                in_section = 0
            number += 1
    return blocks


BLOCKS = read_blocks(GUIDE.read_text(encoding="utf-8"))
README_BLOCKS = read_blocks(README.read_text(encoding="utf-8"))


def file_name(block: Block) -> str | None:
    if block.marker == "file":
        return block.arg
    first = block.text.splitlines()[0] if block.kind == "python" and block.text.strip() else ""
    found = FILE_LINE.match(first)
    return found["name"] if found else None


FILES = {name: block.text for block in BLOCKS if (name := file_name(block))}


def is_commands(block: Block) -> bool:
    rows = [row for row in block.text.splitlines() if row.strip()]
    return block.kind == "indented" and bool(rows) and all(row.startswith("morvel ") for row in rows)


def shown(block: Block) -> tuple[list[str], tuple[str, str] | None]:
    """The lines the block shows its script printing, and the exception it shows it raising."""
    rows = block.text.rstrip("\n").splitlines()
    raised = None
    if rows and (found := RAISES.match(rows[-1].strip())):
        raised = (found["error"], found["message"])
        rows = rows[:-1]
    printed: list[str] = []
    following_print = False
    for row in rows:
        if found := PRINTED.match(row):
            printed.append(found["text"])
            following_print = False
        elif row.strip().startswith("print("):
            following_print = True
        elif following_print and (found := COMMENT.match(row)):
            printed.append(found["text"])
        else:
            following_print = False
    return printed, raised


def folder_for(tmp_path: pathlib.Path) -> pathlib.Path:
    folder = tmp_path / "guide"
    shutil.copytree(APP, folder, ignore=shutil.ignore_patterns("__pycache__"))
    for name, text in FILES.items():
        (folder / name).write_text(text, encoding="utf-8")
    return folder


def environment() -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        filter(None, [str(PACKAGE_DIR), str(RUNTIME_DIR), env.get("PYTHONPATH")])
    )
    env["PYTHONIOENCODING"] = "utf-8"
    return env


def run(args: list[str], folder: pathlib.Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        args, cwd=folder, env=environment(), capture_output=True, text=True, encoding="utf-8", timeout=120
    )


def report(proc: subprocess.CompletedProcess[str]) -> str:
    return f"exit {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"


# `morvel` in a command line is this interpreter's `python -m morvel`.
SHELL_PRELUDE = 'morvel() { "$MORVEL_PYTHON" -m morvel "$@"; }\n'


def run_command(command: str, folder: pathlib.Path) -> subprocess.CompletedProcess[str]:
    """Runs a command line of a block (without its comment) in bash in the folder."""
    line = re.sub(r"\s{2,}#.*$", "", command)
    assert shlex.split(line)[0] == "morvel", command
    env = environment()
    env["MORVEL_PYTHON"] = sys.executable
    return subprocess.run(
        ["bash", "-c", SHELL_PRELUDE + line],
        cwd=folder,
        env=env,
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=120,
    )


def draws_with_graphviz(command: str) -> bool:
    return bool(re.search(r"\.(svg|png)\b|--format[= ](svg|png)\b", command))


SELECTED = {
    "python": lambda block: block.kind == "python" and file_name(block) in (None, "main.py"),
    "commands": lambda block: is_commands(block) and not block.marker,
    "output": lambda block: block.marker == "output of",
}


def cases(test: str, blocks: list[Block] = BLOCKS) -> list[object]:
    chosen = [block for block in blocks if block.marker not in ("skip", "file") and SELECTED[test](block)]
    return [pytest.param(block, id=block.id) for block in chosen]


def test_the_guide_has_blocks_of_each_kind() -> None:
    # The rules above find what they are meant to: a change to the guide's layout or to this
    # reader that leaves a kind of block unread fails here, not silently.
    assert cases("python") and cases("commands") and cases("output")
    assert "app.json" in FILES and "main.py" in FILES
    for block in BLOCKS:
        if block.marker == "output not shown":
            assert block.kind == "python", f"line {block.line}: 'output not shown' is for Python blocks"


def test_the_guide_shows_the_application_its_examples_run_on() -> None:
    # A reader who writes the guide's files has the folder that its examples run in here: every
    # file of tests/guide_app/ is one of them, with the same text.
    shipped = {path.name for path in APP.iterdir() if path.is_file()}
    assert {"app.py", "data.txt"} <= shipped
    assert shipped <= set(FILES), f"the guide does not show {sorted(shipped - set(FILES))}"
    for name in shipped:
        assert FILES[name] == (APP / name).read_text(encoding="utf-8"), (
            f"the guide's {name} differs from tests/guide_app/{name}"
        )


def run_python_block(block: Block, folder: pathlib.Path, where: str) -> None:
    name = file_name(block)
    if name is None:
        script = block.text
        if re.search(r"\bcore\b", script) and not re.search(r"(?m)^core\s*=", script):
            script = PRELUDE + script
        name = "block.py"
        (folder / name).write_text(script, encoding="utf-8")
    proc = run([sys.executable, name], folder)
    printed, raised = shown(block)
    if raised is None:
        assert proc.returncode == 0, f"{where} line {block.line}: {report(proc)}"
    else:
        last = proc.stderr.rstrip("\n").splitlines()[-1:] or [""]
        assert proc.returncode == 1 and last[0] == f"{raised[0]}: {raised[1]}", (
            f"{where} line {block.line} shows {raised[0]}: {raised[1]}\n{report(proc)}"
        )
    if block.marker != "output not shown":
        assert proc.stdout.splitlines() == printed, f"{where} line {block.line}: {report(proc)}"


def run_commands(block: Block, folder: pathlib.Path, where: str) -> None:
    for command in block.text.splitlines():
        if draws_with_graphviz(command) and shutil.which("dot") is None:
            continue  # drawing SVG or PNG needs Graphviz
        proc = run_command(command, folder)
        assert proc.returncode == 0, f"{where} line {block.line}: {command}\n{report(proc)}"


@pytest.mark.parametrize("block", cases("python"))
def test_python_block_prints_what_the_guide_shows(block: Block, tmp_path: pathlib.Path) -> None:
    run_python_block(block, folder_for(tmp_path), "guide")


@pytest.mark.parametrize("block", cases("commands"))
def test_commands_run(block: Block, tmp_path: pathlib.Path) -> None:
    run_commands(block, folder_for(tmp_path), "guide")


@pytest.mark.parametrize("block", cases("output"))
def test_command_prints_what_the_guide_shows(block: Block, tmp_path: pathlib.Path) -> None:
    folder = folder_for(tmp_path)
    proc = run_command(block.arg, folder)
    assert (proc.stdout + proc.stderr).splitlines() == block.text.splitlines(), (
        f"guide line {block.line}: {block.arg}\n{report(proc)}"
    )


# The README.


def readme_folder(tmp_path: pathlib.Path) -> pathlib.Path:
    """A folder standing for the checkout's, with what the README's commands read: examples/."""
    folder = tmp_path / "checkout"
    shutil.copytree(ROOT / "examples", folder / "examples", ignore=shutil.ignore_patterns("__pycache__"))
    return folder


def files_in(folder: pathlib.Path) -> set[str]:
    return {path.relative_to(folder).as_posix() for path in folder.rglob("*") if not path.is_dir()}


def is_checkout(folder: pathlib.Path) -> bool:
    if shutil.which("git") is None:
        return False
    proc = subprocess.run(
        ["git", "-C", str(folder), "rev-parse", "--show-toplevel"], capture_output=True, text=True
    )
    return proc.returncode == 0 and pathlib.Path(proc.stdout.strip()).resolve() == folder


def test_every_readme_block_runs_or_says_why_not() -> None:
    assert cases("python", README_BLOCKS) and cases("commands", README_BLOCKS)
    for block in README_BLOCKS:
        runs = SELECTED["python"](block) or is_commands(block)
        if block.kind in ("indented", "python") and not runs:
            assert block.marker == "skip" and block.arg, (
                f"README line {block.line}: a block not run says why: <!-- guide-test: skip REASON -->"
            )


@pytest.mark.parametrize("block", cases("python", README_BLOCKS))
def test_readme_python_block_prints_what_the_readme_shows(block: Block, tmp_path: pathlib.Path) -> None:
    run_python_block(block, readme_folder(tmp_path), "README")


@pytest.mark.parametrize("block", cases("commands", README_BLOCKS))
def test_readme_commands_run_and_write_only_what_git_ignores(block: Block, tmp_path: pathlib.Path) -> None:
    folder = readme_folder(tmp_path)
    before = files_in(folder)
    run_commands(block, folder, "README")
    written = sorted(files_in(folder) - before)
    # Run from the checkout's folder, what the commands write must leave `git status` clean. Where
    # the tests run outside a git checkout (from a source distribution), there is no .gitignore.
    if written and is_checkout(ROOT):
        proc = subprocess.run(
            ["git", "-C", str(ROOT), "check-ignore", "--no-index", "--verbose", "--non-matching", *written],
            capture_output=True,
            text=True,
        )
        assert proc.returncode in (0, 1), proc.stderr
        not_ignored = [line.split("\t")[-1] for line in proc.stdout.splitlines() if line.startswith("::")]
        assert not_ignored == [], f"README line {block.line}: git does not ignore what it writes"


def test_the_readme_set_up_puts_morvel_into_the_environment_it_activates() -> None:
    # The README's set-up (scripts/run-tests.sh) makes .venv and runs this suite in it; its
    # commands then need `. .venv/bin/activate`, or `.venv/bin/morvel`.
    venv = ROOT / ".venv"
    if pathlib.Path(sys.prefix).resolve() != venv.resolve():
        pytest.skip("the suite runs in an environment other than the set-up's .venv")
    version = f"morvel {importlib.metadata.version('morvel')}"
    direct = subprocess.run([str(venv / "bin" / "morvel"), "--version"], capture_output=True, text=True)
    assert (direct.returncode, direct.stdout.strip()) == (0, version), direct.stderr
    outside = os.pathsep.join(
        entry
        for entry in os.environ.get("PATH", "").split(os.pathsep)
        if entry and pathlib.Path(entry).resolve() != (venv / "bin").resolve()
    )
    env = {key: value for key, value in os.environ.items() if key not in ("VIRTUAL_ENV", "PYTHONHOME")}
    env["PATH"] = outside
    activated = subprocess.run(
        ["bash", "-c", ". .venv/bin/activate && command -v morvel && morvel --version"],
        cwd=ROOT,
        env=env,
        capture_output=True,
        text=True,
    )
    assert activated.returncode == 0, activated.stderr
    assert activated.stdout.splitlines() == [str(venv / "bin" / "morvel"), version]


# The guide's headings: its contents list and the links to them.


def headings(text: str) -> list[tuple[int, str]]:
    """The Markdown headings of a text, outside fenced blocks: (level, title)."""
    found, fenced = [], False
    for line in text.splitlines():
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and (heading := re.match(r"^(#{1,6}) (.+)$", line)):
            found.append((len(heading[1]), heading[2].strip()))
    return found


def anchor(title: str) -> str:
    """The anchor that the rendered page gives a heading: lower case, punctuation dropped, blanks as
    hyphens."""
    return re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")


GUIDE_TEXT = GUIDE.read_text(encoding="utf-8")


def test_the_guides_contents_list_its_sections_in_order() -> None:
    start = GUIDE_TEXT.index("\n## Contents\n")
    end = GUIDE_TEXT.index("\n## ", start + 1)
    listed = re.findall(r"\]\(#([^)]+)\)", GUIDE_TEXT[start:end])
    sections = [
        anchor(title) for level, title in headings(GUIDE_TEXT) if level in (2, 3) and title != "Contents"
    ]
    assert listed == sections


@pytest.mark.parametrize(
    ("document", "link"),
    [(GUIDE, r"\]\(#([^)]+)\)"), (README, r"\]\(docs/guide\.md#([^)]+)\)")],
    ids=["the guide", "the README"],
)
def test_links_to_the_guide_name_its_headings(document: pathlib.Path, link: str) -> None:
    targets = {anchor(title) for _, title in headings(GUIDE_TEXT)}
    linked = re.findall(link, document.read_text(encoding="utf-8"))
    assert linked and sorted(set(linked) - targets) == []
