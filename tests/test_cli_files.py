"""Several application files merged in order, and `morvel show` of the final application."""

from __future__ import annotations

import json
import pathlib
import sys
from typing import Any

import pytest
from test_cli_support import command, morvel, report

yaml = pytest.importorskip("yaml")

BASE = {
    "components": {
        "reader": {"__reference__": "app.Reader", "url": "db://base", "options": {"retries": 3, "wait": 1}},
        "writer": {"__reference__": "app.Writer", "__compose__": ["reader"], "columns": ["a", "b"]},
    },
    "plan": {
        "__rule__": "linear",
        "__action__": [
            {"__name__": "reader", "__enable__": True},
            {"__name__": "writer", "__enable__": True},
        ],
    },
}


def write(folder: pathlib.Path, name: str, document: Any) -> pathlib.Path:
    path = folder / name
    if name.endswith(".json"):
        path.write_text(json.dumps(document, indent=2), encoding="utf-8")
    else:
        path.write_text(yaml.safe_dump(document, sort_keys=False), encoding="utf-8")
    return path


@pytest.mark.parametrize(
    ("later", "expected"),
    [
        pytest.param(
            {"components": {"reader": {"url": "db://site"}}},
            {"url": "db://site", "options": {"retries": 3, "wait": 1}},
            id="a value replaced, the rest of the table kept",
        ),
        pytest.param(
            {"components": {"reader": {"options": {"wait": 5}}}},
            {"url": "db://base", "options": {"retries": 3, "wait": 5}},
            id="tables merged recursively",
        ),
        pytest.param(
            {"components": {"reader": {"options": None}}},
            {"url": "db://base", "options": None},
            id="a table replaced by a value",
        ),
        pytest.param(
            {"plan": {"__rule__": "default"}},
            {"url": "db://base", "options": {"retries": 3, "wait": 1}},
            id="a file of plan only",
        ),
    ],
)
def test_later_files_merge_into_earlier_ones(tmp_path: pathlib.Path, later: Any, expected: Any) -> None:
    base = write(tmp_path, "base.json", BASE)
    site = write(tmp_path, "site.yaml", later)
    app = morvel.load_files([base, site])
    reader = dict(app.components["reader"])
    assert reader.pop("__reference__") == "app.Reader"
    assert reader == expected
    assert app.components["writer"]["columns"] == ["a", "b"]
    assert app.plan["__rule__"] == later.get("plan", {}).get("__rule__", "linear")
    assert json.loads(base.read_text()) == BASE  # the files' documents are untouched


def test_lists_are_replaced_whole_and_overrides_apply_after_the_merge(tmp_path: pathlib.Path) -> None:
    base = write(tmp_path, "base.json", BASE)
    site = write(tmp_path, "site.json", {"components": {"writer": {"columns": ["z"]}}})
    app = morvel.load_files([base, site], overrides=["writer.columns.0=y", "+reader.extra=1"])
    assert app.components["writer"]["columns"] == ["y"]
    assert app.origins is not None
    assert app.origins.origin(("components", "writer", "columns", 0)) == site
    assert app.origins.origin(("components", "reader", "url")) == base
    assert app.origins.origin(("components", "reader", "extra")) == base  # added by --set


def test_a_problem_names_the_file_that_gave_the_value(tmp_path: pathlib.Path) -> None:
    base = write(tmp_path, "base.json", BASE)
    site = write(tmp_path, "site.yaml", {"components": {"writer": {"__compose__": ["raeder"]}}})
    proc = command("check", str(base), str(site), cwd=tmp_path)
    assert proc.returncode == 1, report(proc)
    assert proc.stdout.startswith(f"{site}:4:7: components.writer.raeder: error[missing-component]"), report(
        proc
    )


# Three files that give a component's table, replace it with a text, then give a table again;
# an override adds back the entry that only the first file's table held.
REPLACED = [
    {"components": {"s": {"__reference__": "mvplain.Part", "extra": 1}}, "plan": {"__rule__": "linear"}},
    {"components": {"s": "replaced"}},
    {"components": {"s": {"__reference__": "mvplain.Part"}}, "plan": {"__action__": []}},
]


@pytest.mark.parametrize(
    ("place", "given_by"),
    [
        pytest.param(("components", "s", "extra"), 2, id="an entry of a table an earlier file replaced"),
        pytest.param(("components", "s", "__reference__"), 2, id="an entry the last table holds"),
        pytest.param(("components", "s"), 2, id="the table the last file gave"),
        pytest.param(("plan", "__rule__"), 0, id="an entry only the first file gave"),
        pytest.param(("plan", "__action__", 0), 2, id="an item the last file's list would hold"),
        pytest.param(("nothing",), 0, id="a place no file holds"),
    ],
)
def test_a_place_comes_from_the_file_that_gave_its_final_value(
    tmp_path: pathlib.Path, place: tuple[object, ...], given_by: int
) -> None:
    files = [write(tmp_path, f"f{i}.json", document) for i, document in enumerate(REPLACED)]
    app = morvel.load_files(files, overrides=["+s.extra=2"])
    assert app.origins is not None
    assert app.origins.origin(place) == files[given_by]


def test_a_problem_in_a_value_a_later_file_replaced_is_placed_in_the_later_file(
    tmp_path: pathlib.Path,
) -> None:
    (tmp_path / "mvplain.py").write_text("class Part:\n    def __init__(self, logger): ...\n")
    files = [write(tmp_path, f"f{i}.json", document) for i, document in enumerate(REPLACED)]
    proc = command("check", *map(str, files), "--import", "--set", "+s.extra=2", "--json", cwd=tmp_path)
    assert proc.returncode == 1, report(proc)
    [problem] = json.loads(proc.stdout)["problems"]
    assert problem["code"] == "unknown-keyword" and problem["file"] == str(files[2]), report(proc)
    assert (problem["line"], problem["column"]) == (3, 5), report(proc)  # the table "s" of the last file


DUPLICATED = (
    '{"components": {"s": {"__reference__": "app.Part", "k": 1, "k": 2}},\n'
    ' "plan": {"__rule__": "linear", "__action__": []}}\n'
)


@pytest.mark.parametrize(
    "names",
    [
        pytest.param(["app.json", "app.json"], id="the same name"),
        pytest.param(["app.json", "./app.json", "../{folder}/app.json"], id="other names of the same path"),
        pytest.param(["app.json", "link.json"], id="a link to it"),
    ],
)
def test_a_file_given_twice_is_read_once_for_its_keys_given_twice(
    tmp_path: pathlib.Path, names: list[str]
) -> None:
    (tmp_path / "app.json").write_text(DUPLICATED)
    (tmp_path / "link.json").symlink_to("app.json")
    given = [name.format(folder=tmp_path.name) for name in names]
    proc = command("check", *given, "--json", cwd=tmp_path)
    assert proc.returncode == 1, report(proc)
    problems = json.loads(proc.stdout)["problems"]
    assert [(p["code"], p["file"], p["line"], p["column"]) for p in problems] == [
        ("duplicate-key", "app.json", 1, DUPLICATED.index('"k": 2') + 1)
    ], report(proc)


def test_two_files_alike_are_each_read_for_their_keys_given_twice(tmp_path: pathlib.Path) -> None:
    for name in ("a.json", "b.json"):
        (tmp_path / name).write_text(DUPLICATED)
    proc = command("check", "a.json", "b.json", "--json", cwd=tmp_path)
    problems = json.loads(proc.stdout)["problems"]
    assert [(p["code"], p["file"]) for p in problems] == [
        ("duplicate-key", "a.json"),
        ("duplicate-key", "b.json"),
    ], report(proc)


@pytest.mark.parametrize(
    ("documents", "message"),
    [
        pytest.param([{"components": {}}], "no 'plan' table", id="no plan"),
        pytest.param(
            [BASE, {"plan": []}], "'plan' must be a table, not a list", id="a section that is no table"
        ),
        pytest.param([BASE, {"plna": {}}], 'did you mean "plan"?', id="a misspelt section"),
    ],
)
def test_files_that_do_not_make_an_application(tmp_path: pathlib.Path, documents: Any, message: str) -> None:
    paths = [str(write(tmp_path, f"f{i}.json", d)) for i, d in enumerate(documents)]
    proc = command("show", *paths, cwd=tmp_path)
    assert proc.returncode == 2, report(proc)
    assert message in proc.stderr and "Traceback" not in proc.stderr, report(proc)


def test_a_schema_key_is_accepted_and_not_shown(tmp_path: pathlib.Path) -> None:
    path = write(tmp_path, "app.json", {"$schema": "./app.schema.json", **BASE})
    assert morvel.load(path).components == BASE["components"]
    proc = command("show", str(path), cwd=tmp_path)
    assert proc.returncode == 0, report(proc)
    assert json.loads(proc.stdout) == BASE


# -- show -----------------------------------------------------------------------------------------


@pytest.mark.parametrize("fmt", ["json", "toml", "yaml"])
def test_show_writes_the_final_application_in_each_format(tmp_path: pathlib.Path, fmt: str) -> None:
    base = write(tmp_path, "base.json", BASE)
    site = write(tmp_path, "site.yaml", {"components": {"reader": {"url": "db://site"}}})
    proc = command(
        "show", str(base), str(site), "--set", "writer.columns=[1, 2.5, true]", "--format", fmt, cwd=tmp_path
    )
    assert proc.returncode == 0, report(proc)
    shown = tmp_path / f"shown.{fmt}"
    shown.write_text(proc.stdout, encoding="utf-8")
    back = morvel.load(shown)  # what is shown reads back as the same application
    assert back.components["reader"]["url"] == "db://site"
    assert back.components["writer"]["columns"] == [1, 2.5, True]
    assert back.components["reader"]["options"] == {"retries": 3, "wait": 1}
    assert back.plan == BASE["plan"]


def test_show_uses_the_first_file_format_by_default(tmp_path: pathlib.Path) -> None:
    path = write(tmp_path, "app.yaml", BASE)
    proc = command("show", str(path), cwd=tmp_path)
    assert proc.returncode == 0, report(proc)
    assert yaml.safe_load(proc.stdout) == BASE


@pytest.mark.parametrize(
    ("entry", "fmt", "message"),
    [
        pytest.param(
            "null", "toml", "components.reader.url is null, which TOML cannot hold", id="null in TOML"
        ),
        pytest.param("NaN", "json", "components.reader.url is nan, which JSON cannot hold", id="NaN in JSON"),
    ],
)
def test_show_refuses_what_a_format_cannot_hold(
    tmp_path: pathlib.Path, entry: str, fmt: str, message: str
) -> None:
    path = write(tmp_path, "app.json", BASE)
    text = path.read_text().replace('"db://base"', entry)
    path.write_text(text)
    proc = command("show", str(path), "--format", fmt, cwd=tmp_path)
    assert proc.returncode == 2, report(proc)
    # At the value's place in the file: line 5, `"url": ...`.
    assert proc.stderr == (
        f"morvel: error: {path}:5:7: cannot show the application as {fmt.upper()}: {message}\n"
    ), report(proc)


def test_show_refuses_dates_in_json_and_keys_that_are_no_text(tmp_path: pathlib.Path) -> None:
    path = tmp_path / "app.yaml"
    path.write_text(yaml.safe_dump(BASE).replace("db://base", "2024-05-01") + "\n", encoding="utf-8")
    proc = command("show", str(path), "--format", "json", cwd=tmp_path)
    assert proc.returncode == 2 and "is a date, which JSON cannot hold" in proc.stderr, report(proc)
    assert command("show", str(path), "--format", "toml", cwd=tmp_path).returncode == 0
    path.write_text(yaml.safe_dump(BASE).replace("url:", "1:"), encoding="utf-8")
    proc = command("show", str(path), "--format", "toml", cwd=tmp_path)
    assert proc.returncode == 2 and "TOML takes only text keys, not int" in proc.stderr, report(proc)


SHARED = """
components:
  reader: {__reference__: app.Reader, options: &opts {retries: 3}}
  writer: {__reference__: app.Writer, options: *opts}
plan: {__rule__: linear, __action__: []}
"""


def test_show_keeps_shared_values_as_anchors_in_yaml(tmp_path: pathlib.Path) -> None:
    path = tmp_path / "app.yaml"
    path.write_text(SHARED, encoding="utf-8")
    proc = command("show", str(path), cwd=tmp_path)
    assert proc.returncode == 0, report(proc)
    assert proc.stdout.count("&") == 1 and proc.stdout.count("*") == 1, proc.stdout
    shown = yaml.safe_load(proc.stdout)
    assert shown["components"]["reader"]["options"] is shown["components"]["writer"]["options"]
    as_json = command("show", str(path), "--format", "json", cwd=tmp_path)
    assert json.loads(as_json.stdout)["components"]["writer"]["options"] == {"retries": 3}


def test_show_refuses_json_that_shared_values_would_blow_up(tmp_path: pathlib.Path) -> None:
    lines = ["a0: &a0 [x, x, x, x, x, x, x, x, x, x]"]
    lines += [f"a{i}: &a{i} [{', '.join([f'*a{i - 1}'] * 8)}]" for i in range(1, 9)]
    body = "\n".join("    " + line for line in lines)
    path = tmp_path / "bomb.yaml"
    path.write_text(
        f"components:\n  c:\n    __reference__: app.C\n    bomb:\n{body}\n"
        "plan: {__rule__: linear, __action__: []}\n",
        encoding="utf-8",
    )
    proc = command("show", str(path), "--format", "json", cwd=tmp_path, timeout=60)
    assert proc.returncode == 2, report(proc)
    assert "show it as YAML, which keeps them shared" in proc.stderr, report(proc)
    assert command("show", str(path), cwd=tmp_path, timeout=60).returncode == 0


def test_show_refuses_a_value_within_itself_in_json_and_toml() -> None:
    from morvel import show

    loop: list[Any] = []
    loop.append(loop)
    document = {"components": {"c": {"__reference__": "app.C", "loop": loop}}, "plan": {}}
    for fmt in ("json", "toml"):
        with pytest.raises(show.CannotShow, match=r"components\.c\.loop\[0\] holds itself"):
            show.dump(document, fmt)  # type: ignore[arg-type]


def test_toml_output_of_odd_keys_and_nested_tables_reads_back() -> None:
    from morvel import show

    tomllib: Any = pytest.importorskip("tomllib" if sys.version_info >= (3, 11) else "tomli")
    document = {
        "components": {
            "my.part": {"__reference__": "app.P", "a b": {"x": [{"k": 1}], "y": {}}, "n": -1.5e300}
        },
        "plan": {
            "__rule__": "linear",
            "__action__": [{"__name__": "my.part", "__enable__": False, "t": {"u": 1}}],
        },
    }
    assert tomllib.loads(show.dump(document, "toml")) == document


def test_show_refuses_a_document_nested_too_deeply_for_its_writer() -> None:
    from morvel import show

    deep: list[Any] = []
    inner = deep
    for _ in range(100_000):
        inner.append([])
        inner = inner[0]
    document = {"components": {"c": {"__reference__": "app.C", "deep": deep}}, "plan": {}}
    for fmt in ("json", "toml", "yaml"):
        with pytest.raises(show.CannotShow, match="nested too deeply"):
            show.dump(document, fmt)  # type: ignore[arg-type]


MERGE_PARTS = """
class Reader:
    def __init__(self, url, options=None, logger=None):
        self.url, self.options = url, options

    def __call__(self):
        return {"seen": [self.url, self.options]}


class Writer:
    def __init__(self, reader, columns, logger=None):
        self.reader, self.columns = reader, columns

    def __call__(self):
        return [self.reader.url, self.columns]
"""


def test_a_run_of_several_files_is_the_run_of_what_show_prints(tmp_path: pathlib.Path) -> None:
    (tmp_path / "app.py").write_text(MERGE_PARTS, encoding="utf-8")
    base = write(tmp_path, "base.json", BASE)
    site = write(
        tmp_path,
        "site.yaml",
        {"components": {"reader": {"options": {"wait": 9}}, "writer": {"columns": ["z"]}}},
    )
    shown = command("show", str(base), str(site), "--set", "reader.url=db://set", cwd=tmp_path)
    assert shown.returncode == 0, report(shown)
    merged = tmp_path / "merged.json"
    merged.write_text(shown.stdout, encoding="utf-8")
    for files in ([str(base), str(site), "--set", "reader.url=db://set"], [str(merged)]):
        proc = command("run", *files, "-q", "--print", "writer", "--print", "reader.seen", cwd=tmp_path)
        assert proc.returncode == 0, report(proc)
        assert proc.stdout.splitlines() == ["['db://set', ['z']]", "['db://set', {'retries': 3, 'wait': 9}]"]
