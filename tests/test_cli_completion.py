"""Shell completion: the scripts of `morvel completion bash|zsh|fish` and the candidates they ask
the command for. Bash's completion function is driven as bash drives it (COMP_WORDS and
COMP_CWORD set, the function called, COMPREPLY read), in a folder holding an application; zsh's
and fish's scripts are run where those shells are installed."""

from __future__ import annotations

import contextlib
import io
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest
from test_cli_support import PACKAGE_DIR, RUNTIME_DIR, plan_of, write_app

from morvel import cli, completion, writers


def _script(shell: str) -> str:
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        assert cli.main(["completion", shell]) == 0
    return out.getvalue()


@pytest.fixture(scope="module")
def folder(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """An application beside files of other kinds, a folder with an application of its own, a
    broken application, and `morvel` as a program on the path."""
    root = tmp_path_factory.mktemp("completing")
    components = {
        "source": {"__reference__": "mvapp.Source", "file": "data.txt"},
        "report": {"__reference__": "mvapp.Report", "__compose__": ["source"], "top": 10, "title": "t"},
        "store": {"__reference__": "mvapp.Store"},
    }
    write_app(root, components, plan_of("source", "report"))
    (root / "site.yaml").write_text("components: {}\n", encoding="utf-8")
    (root / "notes.txt").write_text("not an application\n", encoding="utf-8")
    (root / "broken.json").write_text('{"components": {"a": ', encoding="utf-8")
    os.mkfifo(root / "pipe.json")  # read, it would wait for a writer
    (root / "nested").mkdir()
    write_app(root / "nested", {"inner": {"__reference__": "mvapp.Inner"}}, plan_of("inner"))
    bin_dir = root / "bin"
    bin_dir.mkdir()
    program = bin_dir / "morvel"
    path = os.pathsep.join([str(PACKAGE_DIR), str(RUNTIME_DIR)])
    program.write_text(
        f'#!/bin/sh\nPYTHONPATH="{path}" exec "{sys.executable}" -m morvel "$@"\n', encoding="utf-8"
    )
    program.chmod(0o755)
    return root


def _shell(command: list[str], folder: pathlib.Path) -> subprocess.CompletedProcess[str]:
    environment = dict(os.environ, PATH=os.pathsep.join([str(folder / "bin"), os.environ.get("PATH", "")]))
    return subprocess.run(command, cwd=folder, env=environment, capture_output=True, text=True, timeout=120)


BASH_DRIVER = """
source "$1"; shift
COMP_WORDS=("$@")
COMP_CWORD=$(( $# - 1 ))
_morvel_complete
printf '%s\\n' "${COMPREPLY[@]}"
"""


def bash_candidates(folder: pathlib.Path, *words: str) -> list[str]:
    """What bash's completion function offers for the last of `words` (typed after `morvel`)."""
    script = folder / "morvel.bash"
    if not script.exists():
        script.write_text(_script("bash"), encoding="utf-8")
    proc = _shell(["bash", "-c", BASH_DRIVER, "_", str(script), "morvel", *words], folder)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    return [line for line in proc.stdout.splitlines() if line]


def long_flags(options: list[cli.Option]) -> list[str]:
    return [flag for option in options for flag in option.flags if flag.startswith("--")]


@pytest.mark.parametrize(
    ("words", "expected"),
    [
        pytest.param([""], list(cli.COMMAND_TABLE), id="the subcommands"),
        pytest.param(["ch"], ["check"], id="a subcommand's prefix"),
        pytest.param(["--v"], ["--version"], id="the options before the command"),
        pytest.param(["run", "app.json", "--no"], ["--no-check", "--no-ship"], id="an option's prefix"),
        pytest.param(["check", "app.json", "--f"], ["--format", "--fail-on"], id="long options after --"),
        pytest.param(["run", "app.json", "--set", "rep"], ["report."], id="--set: a component"),
        pytest.param(
            ["run", "app.json", "--set", ""], ["source.", "report.", "store."], id="--set: every component"
        ),
        pytest.param(
            ["run", "app.json", "--set", "report.t"], ["report.top=", "report.title="], id="--set: entries"
        ),
        pytest.param(["run", "app.json", "-s", "+st"], ["+store."], id="--set: an added entry"),
        pytest.param(
            ["run", "app.json", "--set", "~report.to"], ["~report.top"], id="--set: a removed entry"
        ),
        pytest.param(
            ["show", "app.json", "--set", "=", "sou"], ["source."], id="--set=PATH as bash splits it"
        ),
        pytest.param(["run", "app.json", "--only", ""], ["source", "report"], id="--only: the plan's names"),
        pytest.param(["graph", "app.json", "--disable", "r"], ["report"], id="--disable"),
        pytest.param(["run", "app.json", "--print", "s"], ["source", "store"], id="--print: components"),
        pytest.param(["-C", "nested", "run", "app.json", "--enable", ""], ["inner"], id="a file in -C DIR"),
        pytest.param(["check", "app.json", "-f", ""], list(writers.WRITERS), id="a choice of values"),
        pytest.param(["run", "app.json", "--log-level", "W"], ["WARNING"], id="--log-level"),
        pytest.param(["completion", "z"], ["zsh"], id="the shells"),
        pytest.param(["check", "app.json", "--ignore", "cy"], ["cycle"], id="--ignore: a rule code"),
        pytest.param(
            ["run", "app.json", "--select", "cycle,missing-r"],
            ["cycle,missing-reference", "cycle,missing-rule"],
            id="--select: a further code",
        ),
        pytest.param(["run", "broken.json", "--only", ""], [], id="a broken file: nothing"),
        pytest.param(["run", "-", "--only", ""], [], id="standard input is not read"),
        pytest.param(["run", "pipe.json", "--only", ""], [], id="a pipe is not read"),
        pytest.param(["run", "app.json", "--set", "report.top="], [], id="a value: nothing"),
        pytest.param(["nonsense", ""], [], id="no such subcommand"),
    ],
)
def test_bash_completes_from_the_command_and_the_file(
    folder: pathlib.Path, words: list[str], expected: list[str]
) -> None:
    assert sorted(bash_candidates(folder, *words)) == sorted(expected)


def test_the_options_offered_are_the_commands_tables(folder: pathlib.Path) -> None:
    for name, entry in cli.COMMAND_TABLE.items():
        offered = bash_candidates(folder, name, "--")
        assert offered == [*long_flags(list(entry.arguments())), "--help"], name
    assert bash_candidates(folder, "--") == long_flags(list(cli._top_options())) + ["--help"]


@pytest.mark.parametrize(
    ("words", "expected"),
    [
        pytest.param(
            ["run", ""],
            ["app.json", "site.yaml", "broken.json", "pipe.json", "nested", "bin"],
            id="application files",
        ),
        pytest.param(["run", "app.json", "--path", ""], ["nested", "bin"], id="--path: folders"),
        pytest.param(["-C", ""], ["nested", "bin"], id="-C: folders"),
        pytest.param(["graph", "app.json", "-o", "n"], ["notes.txt", "nested"], id="-o: any file"),
    ],
)
def test_bash_completes_files_by_what_the_option_takes(
    folder: pathlib.Path, words: list[str], expected: list[str]
) -> None:
    offered = bash_candidates(folder, *words)
    assert sorted(set(offered)) == sorted(expected)


@pytest.mark.parametrize(
    ("words", "printed"),
    [
        pytest.param(
            ["bash", "4", "morvel", "run", "app.json", "--set", "rep"],
            "nospace\nreport.\n",
            id="no blank after a dot",
        ),
        pytest.param(
            ["bash", "4", "morvel", "run", "app.json", "--only", "rep"],
            "words\nreport\n",
            id="a blank after a name",
        ),
        pytest.param(["bash", "2", "morvel", "run", ""], "files\n", id="files, listed by the shell"),
        pytest.param(
            ["fish", "1", "morvel", "sh"],
            "words\nshow\tprint the application as it is checked and run\n",
            id="fish: with descriptions",
        ),
        pytest.param(
            ["zsh", "4", "morvel", "run", "broken.json", "--set", ""], "", id="a broken file: no output"
        ),
        pytest.param(
            ["zsh", "4", "morvel", "run", "missing.json", "--set", ""], "", id="a missing file: no output"
        ),
        pytest.param(["tcsh", "1", "morvel", ""], "", id="an unknown shell"),
        pytest.param(["bash", "x", "morvel"], "", id="no index"),
        pytest.param([], "", id="nothing"),
    ],
)
def test_the_candidates_the_scripts_are_given(
    folder: pathlib.Path,
    monkeypatch: pytest.MonkeyPatch,
    capsys: pytest.CaptureFixture[str],
    words: list[str],
    printed: str,
) -> None:
    monkeypatch.chdir(folder)
    assert cli.main(["__complete", *words]) == 0
    out, err = capsys.readouterr()
    assert (out, err) == (printed, "")


def test_the_bash_script_is_valid_and_registers_the_function(folder: pathlib.Path) -> None:
    script = folder / "checked.bash"
    script.write_text(_script("bash"), encoding="utf-8")
    assert _shell(["bash", "-n", str(script)], folder).returncode == 0
    proc = _shell(["bash", "-c", f'source "{script}"; complete -p morvel'], folder)
    assert proc.stdout.strip() == "complete -F _morvel_complete morvel", proc.stderr


def test_an_unknown_shell_is_a_usage_error(capsys: pytest.CaptureFixture[str]) -> None:
    with pytest.raises(SystemExit) as stop:
        cli.main(["completion", "tcsh"])
    assert stop.value.code == 2
    assert "invalid choice: 'tcsh'" in capsys.readouterr().err


ZSH_DRIVER = """
compdef() { :; }
source "$1"; shift
compadd() { print -rl -- "compadd $*"; }
_files() { print -r -- "_files $*"; }
words=("$@")
CURRENT=$#
_morvel
"""


@pytest.mark.skipif(shutil.which("zsh") is None, reason="zsh is not installed")
@pytest.mark.parametrize(
    ("words", "expected"),
    [
        pytest.param(["gr"], ["compadd -- graph"], id="a subcommand"),
        pytest.param(["run", "app.json", "--set", "rep"], ["compadd -S  -- report."], id="--set, no blank"),
        pytest.param(["run", ""], ["_files -g *.(json|toml|yaml|yml)"], id="application files"),
        pytest.param(["run", "broken.json", "--only", ""], [], id="a broken file"),
    ],
)
def test_the_zsh_script(folder: pathlib.Path, words: list[str], expected: list[str]) -> None:
    script = folder / "morvel.zsh"
    script.write_text(_script("zsh"), encoding="utf-8")
    assert _shell(["zsh", "-n", str(script)], folder).returncode == 0
    proc = _shell(["zsh", "-c", ZSH_DRIVER, "_", str(script), "morvel", *words], folder)
    assert proc.stdout.splitlines() == expected, proc.stderr


@pytest.mark.skipif(shutil.which("fish") is None, reason="fish is not installed")
@pytest.mark.parametrize(
    ("line", "expected"),
    [
        pytest.param(
            "morvel sch", ["schema\tprint a JSON Schema of the application format"], id="a subcommand"
        ),
        pytest.param("morvel run app.json --only ", ["report", "source"], id="--only"),
        pytest.param(
            "morvel run ",
            ["app.json", "bin/", "broken.json", "nested/", "pipe.json", "site.yaml"],
            id="application files",
        ),
    ],
)
def test_the_fish_script(folder: pathlib.Path, line: str, expected: list[str]) -> None:
    script = folder / "morvel.fish"
    script.write_text(_script("fish"), encoding="utf-8")
    assert _shell(["fish", "--no-execute", str(script)], folder).returncode == 0
    proc = _shell(["fish", "--no-config", "-c", f"source {script}; complete -C {json.dumps(line)}"], folder)
    assert sorted(proc.stdout.splitlines()) == sorted(expected), proc.stderr


@pytest.mark.parametrize(
    ("words", "index", "expected"),
    [
        pytest.param(
            ["morvel", "run", "a.json", "--set", "=", "x"],
            5,
            (["morvel", "run", "a.json"], "--set=x", 6),
            id="after =",
        ),
        pytest.param(["morvel", "run", "--set", "="], 3, (["morvel", "run"], "--set=", 5), id="on ="),
        pytest.param(
            ["morvel", "run", "--set", "a.b", "=", "1", "--only", ""],
            7,
            (["morvel", "run", "--set", "a.b=1", "--only"], "", 0),
            id="a value before",
        ),
        pytest.param(
            ["morvel", "-C", "c", ":", "x", "run"], 5, (["morvel", "-C", "c:x"], "run", 0), id="a colon"
        ),
        pytest.param(["morvel", ""], 1, (["morvel"], "", 0), id="nothing typed"),
    ],
)
def test_bash_words_are_glued_again_at_its_word_breaks(
    words: list[str], index: int, expected: tuple[list[str], str, int]
) -> None:
    assert completion.rejoined(words, index, "\"'><=;|&(:") == expected
