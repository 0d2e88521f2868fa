"""The command's subcommands spell the same thing the same way: -f/--format for the output's
format (with --json kept beside it), examples and the guide's section in each one's help,
schema's options that need a FILE; and --version, which -v makes tell the build."""

from __future__ import annotations

import contextlib
import io
import json
import pathlib
import re
import shlex
import sys
import textwrap

import _morvel
import pytest
from test_cli_support import command, plan_of, report, write_app

import morvel
from morvel import cli

PARTS = textwrap.dedent(
    """
    class Step:
        def __init__(self, size=1, logger=None):
            self.size = size

        def __call__(self):
            return self.size
    """
)


@pytest.fixture
def app(tmp_path: pathlib.Path) -> pathlib.Path:
    (tmp_path / "mvsteps.py").write_text(PARTS, encoding="utf-8")
    components = {
        "first": {"__reference__": "mvsteps.Step", "size": 2},
        "second": {"__reference__": "mvsteps.Step"},
    }
    return write_app(tmp_path, components, plan_of("first", "second"))


def _help(*words: str) -> str:
    out = io.StringIO()
    with contextlib.redirect_stdout(out), pytest.raises(SystemExit):
        cli.main([*words, "--help"])
    return out.getvalue()


# -- one spelling for the output's format -----------------------------------------------------------


@pytest.mark.parametrize(
    "spellings",
    [
        pytest.param([["--json"], ["--format", "json"], ["-f", "json"], ["--format=json"]], id="check json"),
        pytest.param([["--format", "github"], ["-f", "github"]], id="check github"),
        pytest.param([[], ["-f", "text"]], id="check text"),
    ],
)
def test_check_takes_the_format_in_each_spelling(app: pathlib.Path, spellings: list[list[str]]) -> None:
    (tmp_path := app.parent / "slip.json").write_text(
        json.dumps({"components": {"first": {"__refrence__": "mvsteps.Step"}}, "plan": plan_of("first")}),
        encoding="utf-8",
    )
    printed = {tuple(words): command("check", str(tmp_path), *words, cwd=app.parent) for words in spellings}
    outputs = {(proc.returncode, proc.stdout) for proc in printed.values()}
    assert len(outputs) == 1, "\n".join(report(proc) for proc in printed.values())
    assert next(iter(outputs))[0] == 1


@pytest.mark.parametrize("words", [["--format", "json"], ["-f", "json"]], ids=["--format json", "-f json"])
def test_run_takes_format_json_as_json(app: pathlib.Path, words: list[str]) -> None:
    told = command("run", str(app), *words, cwd=app.parent)
    account = command("run", str(app), "--json", cwd=app.parent)
    assert told.returncode == account.returncode == 0, report(told)
    given, expected = json.loads(told.stdout), json.loads(account.stdout)
    assert given.keys() == expected.keys() and given["status"] == "ok"
    assert (
        [a["name"] for a in given["actions"]]
        == [a["name"] for a in expected["actions"]]
        == ["first", "second"]
    )


def test_run_format_text_reports_as_a_plain_run(app: pathlib.Path) -> None:
    proc = command("run", str(app), "-f", "text", cwd=app.parent)
    assert proc.returncode == 0 and proc.stdout == "", report(proc)
    assert "morvel: ran 2 actions" in proc.stderr, report(proc)


@pytest.mark.parametrize(
    "words",
    [
        pytest.param(["run", "-f", "json", "-q"], id="run: a format and quiet"),
        pytest.param(["run", "--json", "-f", "text"], id="run: --json and a format"),
        pytest.param(["run", "-f", "yaml"], id="run: no such format"),
        pytest.param(["check", "--json", "-f", "github"], id="check: --json and a format"),
    ],
)
def test_formats_that_contradict_are_usage_errors(app: pathlib.Path, words: list[str]) -> None:
    proc = command(words[0], str(app), *words[1:], cwd=app.parent)
    assert proc.returncode == 2 and "Traceback" not in proc.stderr, report(proc)
    assert len(proc.stderr.strip().splitlines()[-1:]) == 1


def test_the_output_format_is_one_option_in_every_subcommand_that_has_one() -> None:
    for name, entry in cli.COMMAND_TABLE.items():
        flags = {option.flags for option in entry.arguments() if "--format" in option.flags}
        if name in ("run", "check", "graph", "show", "results"):
            assert flags == {("-f", "--format")}, name
        else:
            assert flags == set(), name


# -- help -------------------------------------------------------------------------------------------


@pytest.mark.parametrize("name", list(cli.COMMAND_TABLE))
def test_each_subcommands_help_ends_with_examples_and_the_guides_section(
    name: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv("COLUMNS", "100")
    shown = _help(name)
    examples = shown.split("\nexamples:\n", 1)[1].split("\n\n")[0].splitlines()
    assert examples == [f"  {example}" for example in cli.COMMAND_TABLE[name].examples]
    assert 2 <= len(examples) <= 3
    section = re.search(r'section "([^"]+)"\n$', shown)
    assert section is not None, shown
    headings = (
        pathlib.Path(__file__)
        .resolve()
        .parent.parent.joinpath("docs", "guide.md")
        .read_text(encoding="utf-8")
    )
    assert re.search(rf"^#+ `?{re.escape(section[1])}`?", headings.replace("`", ""), re.M), section[1]
    assert ") (" not in shown and "))" not in shown, shown


@pytest.mark.parametrize(
    ("name", "example"),
    [
        pytest.param(name, example, id=example)
        for name, entry in cli.COMMAND_TABLE.items()
        for example in entry.examples
    ],
)
def test_the_examples_in_the_help_are_commands_the_parser_takes(name: str, example: str) -> None:
    words = shlex.split(example, comments=True)
    words = words[: words.index(">")] if ">" in words else words
    assert words[:2] == ["morvel", name]
    err = io.StringIO()
    with contextlib.redirect_stderr(err):
        parsed = cli._parser().parse_args(words[1:])
    assert parsed.command == name, err.getvalue()


def test_schema_groups_the_options_that_need_a_file(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("COLUMNS", "100")
    shown = _help("schema")
    grouped = shown.split("\nwith FILE only", 1)[1].split("\n\nexamples:")[0]
    for flag in ("--set", "--path", "--enable", "--disable", "--only", "--import", "--log-level"):
        assert f"  {flag}" in grouped or f", {flag}" in grouped, flag


@pytest.mark.parametrize(
    ("words", "told"),
    [
        pytest.param(["--set", "first.size=3"], "--set", id="--set"),
        pytest.param(["--only", "first"], "--only", id="--only"),
        pytest.param(["--import"], "--import", id="--import"),
        pytest.param(["--path", "."], "--path", id="--path"),
    ],
)
def test_schema_refuses_the_options_of_a_file_without_one(
    app: pathlib.Path, words: list[str], told: str
) -> None:
    proc = command("schema", *words, cwd=app.parent)
    assert proc.returncode == 2, report(proc)
    assert (
        proc.stderr
        == f"morvel: error: schema {told}: only with a FILE, whose application it describes: name one\n"
    )


def test_schema_reads_the_plan_options_as_the_other_commands_do(app: pathlib.Path) -> None:
    proc = command("schema", str(app), "--only", "firstt", cwd=app.parent)
    assert proc.returncode == 2 and 'did you mean "first"' in proc.stderr, report(proc)
    proc = command("schema", str(app), "--only", "first", "--import", cwd=app.parent)
    assert proc.returncode == 0 and "components" in json.loads(proc.stdout)["properties"], report(proc)


# -- --version --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "words", [["-v", "--version"], ["--version", "-v"], ["-v", "--version", "-v"]], ids=" ".join
)
def test_a_verbose_version_tells_the_python_and_the_build(tmp_path: pathlib.Path, words: list[str]) -> None:
    proc = command(*words, cwd=tmp_path)
    assert proc.returncode == 0, report(proc)
    name, python, built = proc.stdout.splitlines()
    assert name == f"morvel {morvel.__version__}"
    assert python.startswith(f"Python {sys.version.splitlines()[0]}") and python.endswith(
        f"({sys.executable})"
    )
    assert built == f"_morvel built by {_morvel.Core().compiler} ({_morvel.__file__})"


@pytest.mark.parametrize(
    "words",
    [["-v"], ["-v", "run", "app.json"], ["run", "-v", "app.json"]],
    ids=" ".join,
)
def test_verbose_goes_with_version_only(tmp_path: pathlib.Path, words: list[str]) -> None:
    proc = command(*words, cwd=tmp_path)
    assert proc.returncode == 2 and "Traceback" not in proc.stderr, report(proc)
