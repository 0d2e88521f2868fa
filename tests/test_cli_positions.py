"""Problems at their file, line and column (JSON, TOML, YAML), --format github, and keys given
twice (duplicate-key)."""

from __future__ import annotations

import json
import pathlib
from typing import Any

import pytest
from test_cli_support import command, morvel, report

from morvel import positions

pytest.importorskip("yaml")

JSON = """{
  "components": {
    "source": {"__reference__": "app.Source", "file": "a.txt"},
    "my.part": {
      "__reference__": "app.Part",
      "options": {"deep": {"x": 1}},
      "tags": ["a", "b", {"k": 2}]
    }
  },
  "plan": {"__rule__": "linear", "__action__": [
    {"__name__": "source", "__enable__": true},
    {"__name__": "my.part", "__enable__": true}
  ]}
}
"""

TOML = """# an application
[components.source]
__reference__ = "app.Source"
file = "a.txt"

[components."my.part"]
__reference__ = "app.Part"
options = { deep = { x = 1 } }
tags = ["a", "b", { k = 2 }]

[plan]
__rule__ = "linear"

[[plan.__action__]]
__name__ = "source"
__enable__ = true

[[plan.__action__]]
__name__ = "my.part"
__enable__ = true
"""

YAML = """components:
  source: {__reference__: app.Source, file: a.txt}
  my.part:
    __reference__: app.Part
    options:
      deep: {x: 1}
    tags: [a, b, {k: 2}]
plan:
  __rule__: linear
  __action__:
    - __name__: source
      __enable__: true
    - {__name__: my.part, __enable__: true}
"""

# (place, what the text holds at the position found: the key, or the list item)
PLACES = [
    (("components",), "components"),
    (("components", "source"), "source"),
    (("components", "source", "file"), "file"),
    (("components", "my.part"), "my.part"),
    (("components", "my.part", "options", "deep", "x"), "x"),
    (("components", "my.part", "tags", 1), "b"),
    (("components", "my.part", "tags", 2, "k"), "k"),
    (("plan", "__rule__"), "__rule__"),
    (("plan", "__action__", 1), "{"),
    (("plan", "__action__", 1, "__name__"), "__name__"),
]


def token_at(text: str, line: int, column: int) -> str:
    rest = text.splitlines()[line - 1][column - 1 :]
    return rest.lstrip("\"'")


@pytest.mark.parametrize("kind, text", [("json", JSON), ("toml", TOML), ("yaml", YAML)])
@pytest.mark.parametrize("place, token", PLACES, ids=[".".join(map(str, p)) for p, _ in PLACES])
def test_a_place_is_found_at_its_key_or_item(kind: str, text: str, place: Any, token: str) -> None:
    held, found = positions.find(text, kind, place)
    assert held == len(place) and len(found) == 1, (held, found)
    line, column = found[0]
    if kind == "toml" and place == ("plan", "__action__", 1):
        token = "[[plan.__action__]]"  # an element of an array of tables is its header
    if kind == "yaml" and place == ("plan", "__action__", 1):
        token = "{__name__"
    assert token_at(text, line, column).startswith(token), (line, column, text.splitlines()[line - 1])


@pytest.mark.parametrize("kind, text", [("json", JSON), ("toml", TOML), ("yaml", YAML)])
def test_a_place_the_file_lacks_is_found_at_its_nearest_entry(kind: str, text: str) -> None:
    held, found = positions.find(text, kind, ("components", "source", "added", "deeper"))
    assert held == 2 and token_at(text, *found[0]).startswith("source")
    assert positions.find(text, kind, ("nothing",)) == (0, [])


@pytest.mark.parametrize("suffix, text", [(".json", JSON), (".toml", TOML), (".yaml", YAML)])
def test_check_places_every_problem(tmp_path: pathlib.Path, suffix: str, text: str) -> None:
    path = tmp_path / f"app{suffix}"
    path.write_text(
        text.replace("app.Part", "Part").replace('"linear"', '"Linear"').replace("linear", "Linear")
    )
    proc = command("check", str(path), "--json", cwd=tmp_path)
    assert proc.returncode == 1, report(proc)
    problems = json.loads(proc.stdout)["problems"]
    assert {p["code"] for p in problems} == {"bad-rule", "reference-without-module"}
    for problem in problems:
        assert problem["file"] == str(path) and problem["line"] and problem["column"], problem
        expected = problem["path"][-1]
        assert token_at(path.read_text(), problem["line"], problem["column"]).startswith(expected), problem
    text_lines = command("check", str(path), cwd=tmp_path).stdout.splitlines()
    assert all(line.startswith(f"{path}:") and line.split(":")[1].isdigit() for line in text_lines[:-1])


def test_github_annotations(tmp_path: pathlib.Path) -> None:
    path = tmp_path / "app,1.json"
    path.write_text(JSON.replace('"app.Source"', '"Source"').replace('"file"', '"__file__":1, "logger"'))
    proc = command("check", str(path), "--format", "github", cwd=tmp_path)
    assert proc.returncode == 1, report(proc)
    lines = proc.stdout.splitlines()
    assert lines[0] == (
        f"::error file={str(path).replace(',', '%2C')},line=3,col=16,title=morvel reference-without-module::"
        'components.source.__reference__: the class key "Source" has no module part (composing raises: '
        'Wrong reference "Source" without a module.) (write "<module>.<class>")'
    )
    assert lines[1].startswith("::warning file=") and "title=morvel logger-entry::" in lines[1], lines


def test_a_clean_check_looks_for_no_position(tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch) -> None:
    path = tmp_path / "app.json"
    path.write_text(JSON)

    def refuse(*args: object) -> None:
        raise AssertionError("a position was looked for")

    monkeypatch.setattr(positions, "find", refuse)
    assert morvel.check(morvel.load_files([path])).clean


def test_problems_of_an_application_made_from_dictionaries_have_no_position() -> None:
    app = morvel.Application({"a": {"__reference__": "nomodule"}}, {"__rule__": "linear", "__action__": []})
    (problem,) = morvel.check(app).problems
    assert (problem.file, problem.line, problem.column) == (None, None, None)
    assert str(problem).startswith("components.a.__reference__: error[reference-without-module]")


# -- duplicate keys --------------------------------------------------------------------------------

DUPLICATES = [
    pytest.param(
        "app.json",
        '{"components": {\n "a": {"__reference__": "m.A", "x": 1, "x": 2},\n'
        ' "b": {"__reference__": "m.B"},\n "b": {"__reference__": "m.C"}},\n'
        ' "plan": {"__rule__": "linear", "__action__": [{"__name__": "a", '
        '"__enable__": true, "__enable__": false}]}}',
        [
            ("components.a.x", 2, 40, "line 2, column 32"),
            ("components.b", 4, 2, "line 3, column 2"),
            ("plan.__action__[0].__enable__", 5, 86, "line 5, column 66"),
        ],
        id="JSON",
    ),
    pytest.param(
        "app.yaml",
        "components:\n  a:\n    __reference__: m.A\n    x: 1\n    x: 2\n"
        "  base: &base {__reference__: m.B, y: 1}\n  c:\n    <<: *base\n    y: 2\n"
        "plan: {__rule__: linear, __action__: [], __rule__: default}\n",
        [("components.a.x", 5, 5, "line 4, column 5"), ("plan.__rule__", 10, 42, "line 10, column 8")],
        id="YAML, merge keys are no duplicates",
    ),
]


@pytest.mark.parametrize("name, text, expected", DUPLICATES)
def test_duplicate_keys_are_errors_with_both_places(
    tmp_path: pathlib.Path, name: str, text: str, expected: list[tuple[str, int, int, str]]
) -> None:
    path = tmp_path / name
    path.write_text(text)
    found = morvel.check(morvel.load_files([path]))
    duplicates = [p for p in found.problems if p.code == "duplicate-key"]
    assert [(p.where, p.line, p.column) for p in duplicates] == [e[:3] for e in expected]
    for problem, (*_, first) in zip(duplicates, expected, strict=True):
        assert problem.severity == "error" and f"(first at {first})" in problem.message, problem
    assert found.blocking(), "a duplicate of a planned component blocks the run"


@pytest.mark.parametrize(
    "text",
    ["http://host:80/a.txt", 'say \\": twice', "trailing \\\\"],
    ids=["colons in a text", "an escaped quote before a colon", "an escaped backslash"],
)
def test_texts_with_colons_and_quotes_hide_no_duplicate(tmp_path: pathlib.Path, text: str) -> None:
    path = tmp_path / "app.json"
    path.write_text(JSON.replace("a.txt", text))
    assert morvel.check(morvel.load_files([path])).clean
    path.write_text(JSON.replace('"file": "a.txt"', f'"file": "{text}", "file": "{text}"'))
    (problem,) = morvel.check(morvel.load_files([path])).problems
    assert (problem.code, problem.where) == ("duplicate-key", "components.source.file")


def test_toml_refuses_duplicate_keys_itself(tmp_path: pathlib.Path) -> None:
    path = tmp_path / "app.toml"
    path.write_text(TOML.replace('file = "a.txt"', 'file = "a.txt"\nfile = "b.txt"'))
    proc = command("check", str(path), cwd=tmp_path)
    assert proc.returncode == 2 and "not valid TOML" in proc.stderr, report(proc)


@pytest.mark.parametrize(
    "overrides",
    [[], ["+a.y=1"], ["++b={}"], ["~a.z"]],
    ids=["as read", "an entry added", "a component added", "an entry removed"],
)
def test_duplicates_are_found_after_overrides_and_plan_options(
    tmp_path: pathlib.Path, overrides: list[str]
) -> None:
    from morvel import planning

    path = tmp_path / "app.json"
    path.write_text(
        '{"components": {"a": {"__reference__": "m.A", "x": 1, "z": 3, "x": 2}}, '
        '"plan": {"__rule__": "linear", "__action__": [{"__name__": "a", "__enable__": 1}, '
        '["__name__", "a"]]}}'
    )
    app = morvel.load(path, overrides=overrides)
    planning.select(app, only=["a"])
    assert [(p.code, p.where) for p in morvel.check(app).problems if p.code == "duplicate-key"] == [
        ("duplicate-key", "components.a.x")
    ]


class _Stdin:
    def __init__(self, data: bytes) -> None:
        import io

        self.buffer = io.BytesIO(data)


@pytest.mark.parametrize(
    ("text", "form", "code", "line", "column"),
    [
        (
            '{"components": {"a": {"__reference__": "nomodule"}},\n'
            ' "plan": {"__rule__": "linear", "__action__": []}}',
            None,
            "reference-without-module",
            1,
            23,
        ),
        (
            '{"components": {"a": {"__reference__": "m.A", "x": 1,\n  "x": 2}},\n'
            ' "plan": {"__rule__": "linear", "__action__": []}}',
            None,
            "duplicate-key",
            2,
            3,
        ),
        (
            "components:\n  a:\n    __reference__: nomodule\nplan:\n  __rule__: linear\n  __action__: []\n",
            "yaml",
            "reference-without-module",
            3,
            5,
        ),
    ],
    ids=["json", "json-duplicate", "yaml"],
)
def test_standard_input_has_positions(
    monkeypatch: pytest.MonkeyPatch, text: str, form: str | None, code: str, line: int, column: int
) -> None:
    if form == "yaml":
        pytest.importorskip("yaml")
    monkeypatch.setattr("sys.stdin", _Stdin(text.encode()))
    app = morvel.load("-", format=form)
    found = [p for p in morvel.check(app).problems if p.code == code]
    assert [(p.file, p.line, p.column) for p in found] == [("<stdin>", line, column)]


# Texts holding characters that some readers break lines at (U+2028, U+0085, U+2029) before
# a class key without a module; where its problem stands: each format's own line breaks.
ODD_BREAKS = "a\u2028b\u0085c\u2029d"


@pytest.mark.parametrize(
    ("name", "text", "position"),
    [
        pytest.param(
            "app.toml",
            f'[components.z]\nnote = "{ODD_BREAKS}"\n[components.a]\n__reference__ = "Part"\n'
            '[plan]\n__rule__ = "linear"\n__action__ = []\n',
            (4, 1),
            id="TOML breaks at LF only",
        ),
        pytest.param(
            "app.toml",
            f'[components.z]\r\nnote = "{ODD_BREAKS}"\r\n[components.a]\r\n__reference__ = "Part"\r\n'
            '[plan]\r\n__rule__ = "linear"\r\n__action__ = []\r\n',
            (4, 1),
            id="TOML, CRLF",
        ),
        pytest.param(
            "app.json",
            f'{{"components": {{"z": {{"note": "{ODD_BREAKS}"}},\n'
            ' "a": {"__reference__": "Part"}},\n "plan": {"__rule__": "linear", "__action__": []}}\n',
            (2, 8),
            id="JSON breaks at LF",
        ),
        pytest.param(
            "app.json",
            f'{{"components": {{"z": {{"note": "{ODD_BREAKS}"}},\r'
            ' "a": {"__reference__": "Part"}},\r "plan": {"__rule__": "linear", "__action__": []}}\r',
            (2, 8),
            id="JSON breaks at CR",
        ),
        pytest.param(
            "app.yaml",
            'components:\n  z: {note: "a\u2028b"}\n  a: {__reference__: Part}\n'
            "plan: {__rule__: linear, __action__: []}\n",
            (4, 7),
            id="YAML 1.1 breaks at LS as well, as its reader counts",
        ),
        pytest.param(
            "app.yaml",
            'components:\n  z: {note: "a\u0085b\u2029c"}\n  a: {__reference__: Part}\n'
            "plan: {__rule__: linear, __action__: []}\n",
            (5, 7),
            id="YAML 1.1 breaks at NEL and PS",
        ),
    ],
)
def test_lines_are_counted_at_the_formats_own_line_breaks(
    tmp_path: pathlib.Path, name: str, text: str, position: tuple[int, int]
) -> None:
    path = tmp_path / name
    path.write_bytes(text.encode("utf-8"))
    proc = command("check", name, "--json", cwd=tmp_path)
    assert proc.returncode == 1, report(proc)
    located = [(p["code"], p["line"], p["column"]) for p in json.loads(proc.stdout)["problems"]]
    assert ("reference-without-module", *position) in located, report(proc)
