"""Reading application files (JSON, TOML, YAML) and changing them with overrides."""

from __future__ import annotations

import json
import pathlib
import random
import sys
from typing import Any

import pytest
from test_cli_support import command, morvel, report

from morvel import app as morvel_app

DOCUMENT = {
    "components": {
        "source": {"__reference__": "app.Source", "__mirror__": {"file": "path"}, "file": "data.txt"},
        "report": {"__reference__": "app.Report", "__compose__": ["source"], "top": 10, "tags": ["a", "b"]},
    },
    "plan": {
        "__rule__": "linear",
        "__action__": [
            {"__name__": "source", "__enable__": True},
            {"__name__": "report", "__enable__": False},
        ],
    },
}

TOML = """
[components.source]
__reference__ = "app.Source"
__mirror__ = { file = "path" }
file = "data.txt"

[components.report]
__reference__ = "app.Report"
__compose__ = ["source"]
top = 10
tags = ["a", "b"]

[plan]
__rule__ = "linear"

[[plan.__action__]]
__name__ = "source"
__enable__ = true

[[plan.__action__]]
__name__ = "report"
__enable__ = false
"""

YAML = """
components:
  source:
    __reference__: app.Source
    __mirror__: {file: path}
    file: data.txt
  report:
    __reference__: app.Report
    __compose__: [source]
    top: 10
    tags: [a, b]
plan:
  __rule__: linear
  __action__:
    - {__name__: source, __enable__: true}
    - {__name__: report, __enable__: false}
"""


@pytest.mark.parametrize(
    ("name", "text"),
    [("app.json", json.dumps(DOCUMENT)), ("app.toml", TOML), ("app.yaml", YAML), ("APP.YML", YAML)],
    ids=["json", "toml", "yaml", "yml, upper case"],
)
def test_every_format_reads_the_same_application(tmp_path: pathlib.Path, name: str, text: str) -> None:
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    app = morvel.load(path)
    assert app.components == DOCUMENT["components"]
    assert app.plan == DOCUMENT["plan"]
    assert app.source == path
    assert app.paths == (tmp_path.resolve(),)


@pytest.mark.parametrize(
    ("name", "text", "format"),
    [("app.txt", YAML, "yaml"), ("app.json", TOML, "toml"), ("app.cfg", json.dumps(DOCUMENT), "JSON")],
    ids=["yaml from .txt", "toml from .json", "json, upper case"],
)
def test_load_reads_a_file_as_the_format_named(
    tmp_path: pathlib.Path, name: str, text: str, format: str
) -> None:
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    app = morvel.load(path, format=format)
    assert (app.components, app.plan) == (DOCUMENT["components"], DOCUMENT["plan"])


@pytest.mark.parametrize(
    ("name", "text", "message"),
    [
        (
            "app.txt",
            "{}",
            "cannot tell the format from the extension '.txt': name the file .json, .toml, .yaml, .yml",
        ),
        (
            "app.json",
            '{"components": {}, "plan": {}',
            "app.json:1:30: not valid JSON: Expecting ',' delimiter",
        ),
        (
            "app.toml",
            "[components\n",
            "app.toml: not valid TOML: Expected ']' at the end of a table declaration",
        ),
        ("app.yaml", "components: [\n", "app.yaml:2:1: not valid YAML: expected the node content"),
        ("app.json", "[]", "the top level must be a table with 'components' and 'plan', not a list"),
        (
            "app.json",
            '{"components": {}, "plan": {}, "plna": 1}',
            "unknown top-level entry 'plna'; did you mean \"plan\"?",
        ),
        ("app.json", '{"components": {}}', "app.json: no 'plan' table"),
        ("app.json", '{"components": [], "plan": {}}', "'components' must be a table, not a list"),
        ("app.json", "", "app.json:1:1: not valid JSON: Expecting value"),
    ],
    ids=[
        "extension",
        "json",
        "toml",
        "yaml",
        "not a table",
        "unknown section",
        "no plan",
        "section",
        "empty",
    ],
)
def test_a_file_that_is_no_application_is_refused(
    tmp_path: pathlib.Path, name: str, text: str, message: str
) -> None:
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    with pytest.raises(morvel.ApplicationError) as raised:
        morvel.load(path)
    assert message in str(raised.value)


def test_files_that_cannot_be_read(tmp_path: pathlib.Path) -> None:
    with pytest.raises(morvel.ApplicationError, match="no such file"):
        morvel.load(tmp_path / "missing.json")
    (tmp_path / "folder.json").mkdir()
    with pytest.raises(morvel.ApplicationError, match="is a folder, not a file"):
        morvel.load(tmp_path / "folder.json")
    (tmp_path / "latin.json").write_bytes(b'{"components": {"caf\xe9": {}}, "plan": {}}')
    with pytest.raises(
        morvel.ApplicationError, match=r"not UTF-8 text \(invalid continuation byte at byte 20\)"
    ):
        morvel.load(tmp_path / "latin.json")
    (tmp_path / "ok.json").write_text(json.dumps(DOCUMENT))
    # The API's errors speak of its parameters (the command's of its options).
    with pytest.raises(morvel.ApplicationError, match="^paths: .*nowhere: no such folder$"):
        morvel.load(tmp_path / "ok.json", paths=[tmp_path / "nowhere"])
    proc = command("check", "ok.json", "--path", "nowhere", cwd=tmp_path)
    assert proc.returncode == 2, report(proc)
    assert proc.stderr == "morvel: error: --path nowhere: no such folder\n", report(proc)


def test_yaml_without_pyyaml_names_the_extra(tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setitem(sys.modules, "yaml", None)  # an import of yaml now fails as if it were missing
    path = tmp_path / "app.yaml"
    path.write_text(YAML)
    with pytest.raises(morvel.ApplicationError) as raised:
        morvel.load(path)
    assert "reading YAML needs PyYAML, which is not installed" in str(raised.value)
    assert "pip install 'morvel[yaml]'" in str(raised.value)
    assert "pip install '.[yaml]'" in str(raised.value)


def test_the_folder_and_the_paths_are_importable_while_needed(tmp_path: pathlib.Path) -> None:
    extra = tmp_path / "extra"
    extra.mkdir()
    (tmp_path / "app.json").write_text(json.dumps(DOCUMENT))
    app = morvel.load(tmp_path / "app.json", paths=[extra])
    before = list(sys.path)
    with app.importable():
        assert sys.path[:2] == [str(tmp_path.resolve()), str(extra.resolve())]
    assert sys.path == before


# -- overrides ---------------------------------------------------------------------------------------

SET_CASES = [
    ("report.top=5", ("report", "top"), 5),
    ("report.top=2.5", ("report", "top"), 2.5),
    ("report.top=null", ("report", "top"), None),
    ("report.top=true", ("report", "top"), True),
    ('report.top="5"', ("report", "top"), "5"),
    ("report.top='true'", ("report", "top"), "true"),
    ("report.top=ten", ("report", "top"), "ten"),
    ("report.top=", ("report", "top"), ""),
    ("report.top=a=b", ("report", "top"), "a=b"),
    ('report.tags=["x", 1]', ("report", "tags"), ["x", 1]),
    ('report.tags={"k": [1]}', ("report", "tags"), {"k": [1]}),
    ("report.tags.1=z", ("report", "tags"), ["a", "z"]),
    ("source.file=data/my file.txt", ("source", "file"), "data/my file.txt"),
    ("+report.title=Birds", ("report", "title"), "Birds"),
    ("++report.title=Birds", ("report", "title"), "Birds"),
    ("++report.top=3", ("report", "top"), 3),
    ("source.__mirror__.file=name", ("source", "__mirror__"), {"file": "name"}),
]


@pytest.mark.parametrize(("override", "path", "value"), SET_CASES, ids=[c[0] for c in SET_CASES])
def test_overrides_set_values(override: str, path: tuple[str, ...], value: Any) -> None:
    components = json.loads(json.dumps(DOCUMENT["components"]))
    morvel.overrides.apply_all(components, [override])
    target: Any = components
    for part in path:
        target = target[part]
    assert target == value
    assert type(target) is type(value)


@pytest.mark.parametrize(
    ("override", "gone"),
    [("~report.top", ("report", "top")), ("~report.top=10", ("report", "top")), ("~source", ("source",))],
    ids=["entry", "entry holding the value", "component"],
)
def test_overrides_remove_entries(override: str, gone: tuple[str, ...]) -> None:
    components = json.loads(json.dumps(DOCUMENT["components"]))
    morvel.overrides.apply_all(components, [override])
    target: Any = components
    for part in gone[:-1]:
        target = target[part]
    assert gone[-1] not in target


@pytest.mark.parametrize(
    ("override", "message"),
    [
        ("report.top", "expected path=value (for example report.top=5)"),
        ("report..top=1", "the path 'report..top' has an empty part"),
        (
            "report.topp=1",
            "report has no entry 'topp'; did you mean \"top\"? (to add one, write +report.topp=...)",
        ),
        ("reprot.top=1", "no component 'reprot'; did you mean \"report\"?"),
        (
            "+report.top=1",
            "report.top is set already (to replace it, write report.top=... or ++report.top=...)",
        ),
        ("~report.topp", "report has no entry 'topp'; did you mean \"top\"?"),
        ("~report.top=11", "report.top holds 10, not the value given"),
        ("report.top.x=1", "report.top is an int, which has no entries"),
        ("report.tags.5=1", "report.tags is a list of 2; '5' is not an index in it"),
        ("+report.tags.5=1", "report.tags is a list; replace an item (report.tags.5=...) instead"),
        ("report.tags=[a, b]", 'a list or table must be written as JSON (["a", "b"])'),
    ],
    ids=[
        "no value",
        "empty part",
        "missing entry",
        "missing component",
        "adding what exists",
        "removing what is missing",
        "removing another value",
        "into a number",
        "past a list",
        "adding to a list",
        "list that is no JSON",
    ],
)
def test_overrides_that_cannot_apply_say_why(override: str, message: str) -> None:
    components = json.loads(json.dumps(DOCUMENT["components"]))
    with pytest.raises(morvel.OverrideError) as raised:
        morvel.overrides.apply_all(components, [override])
    assert message in str(raised.value)
    assert components == DOCUMENT["components"]


# -- file and usage errors from the command -----------------------------------------------------------


@pytest.mark.parametrize("subcommand", ["run", "check", "graph"])
@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["missing.json"], "morvel: error: missing.json: no such file"),
        (["app.json", "--set", "report.topp=1"], "report has no entry 'topp'"),
        (["app.json", "--path", "nowhere"], "nowhere: no such folder"),
        (["bad.json"], "morvel: error: bad.json:1:2: not valid JSON"),
    ],
    ids=["missing file", "bad override", "bad path", "bad JSON"],
)
def test_file_and_usage_errors_exit_2(
    tmp_path: pathlib.Path, subcommand: str, args: list[str], message: str
) -> None:
    (tmp_path / "app.json").write_text(json.dumps(DOCUMENT))
    (tmp_path / "bad.json").write_text("{,}")
    proc = command(subcommand, *args, cwd=tmp_path)
    assert proc.returncode == 2, report(proc)
    assert message in proc.stderr, report(proc)
    assert proc.stdout == "", report(proc)


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["run"],
        ["frobnicate", "app.json"],
        ["check", "app.json", "--bogus"],
        ["run", "app.json", "--json", "-q"],
    ],
    ids=["no command", "no file", "unknown command", "unknown option", "json and quiet"],
)
def test_usage_errors_exit_2(tmp_path: pathlib.Path, args: list[str]) -> None:
    (tmp_path / "app.json").write_text(json.dumps(DOCUMENT))
    proc = command(*args, cwd=tmp_path)
    assert proc.returncode == 2, report(proc)
    assert "usage: morvel" in proc.stderr, report(proc)


def _merging_document(seed: int) -> str:
    """A YAML document of mappings that merge earlier ones (`<<`), often the same one again."""
    rng = random.Random(seed)
    lines = []
    for index in range(6):
        entries = [f"k{rng.randrange(5)}: {rng.randrange(100)}" for _ in range(rng.randrange(4))]
        earlier = [f"*m{rng.randrange(index)}" for _ in range(rng.randrange(4))] if index else []
        if earlier:
            entries.insert(rng.randrange(len(entries) + 1), f"<<: [{', '.join(earlier)}]")
        lines.append(f"m{index}: &m{index} {{{', '.join(entries)}}}")
    return "\n".join(lines) + "\n"


def test_merge_keys_read_as_pyyaml_reads_them() -> None:
    # Repeated merges are not copied (they grew a file exponentially), and the tables read are
    # the same, in the same order of keys.
    import yaml

    for seed in range(300):
        text = _merging_document(seed)
        expected = yaml.load(text, Loader=yaml.SafeLoader)
        found = morvel_app._parse_yaml(text, pathlib.Path("m.yaml"))
        assert found == expected, text
        assert [list(t) for t in found.values()] == [list(t) for t in expected.values()], text


def test_an_override_changes_one_place_of_a_shared_yaml_value(tmp_path: pathlib.Path) -> None:
    path = tmp_path / "app.yaml"
    path.write_text(
        "components:\n"
        "  a: &table {__reference__: m.A, top: 1, tags: &tags [x, y]}\n"
        "  b: *table\n"
        "  c: {__reference__: m.A, tags: *tags, me: &me [*me]}\n"
        "plan: {__rule__: linear, __action__: []}\n"
    )
    shared = morvel.load(path).components
    assert shared["a"] is shared["b"] and shared["a"]["tags"] is shared["c"]["tags"]  # loaded as written
    app = morvel.load(path, overrides=["a.top=5", "c.tags.0=z", "~a.tags.1", "c.me.0=1"])
    components = app.components
    assert components["a"]["top"] == 5 and components["b"]["top"] == 1
    assert components["a"]["tags"] == ["x"] and components["b"]["tags"] == ["x", "y"]
    assert components["c"]["tags"] == ["z", "y"]
    assert components["c"]["me"] == [1]
