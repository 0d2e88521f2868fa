"""`morvel schema`: JSON Schemas (draft 2020-12) of the application format and of one
application's components, as editors use them."""

from __future__ import annotations

import copy
import json
import pathlib
import textwrap
from typing import Any

import pytest
from test_cli_support import HOSTILE_MODULES, PIPELINE, command, hostile_app, plan_of, report, write_app

jsonschema = pytest.importorskip("jsonschema")

PARTS = textwrap.dedent(
    """
    from __future__ import annotations

    from typing import Literal


    class Reader:
        def __init__(self, url: str, retries: int = 3, mode: Literal["r", "rw"] = "r", logger=None):
            pass


    class Writer:
        def __init__(self, source: Reader, columns: list[str], logger=None):
            pass


    class Open:
        def __init__(self, logger=None, **options):
            pass
    """
)

GOOD: dict[str, Any] = {
    "components": {
        "reader": {"__reference__": "mvschema.Reader", "url": "db://x", "__note__": "a comment"},
        "writer": {
            "__reference__": "mvschema.Writer",
            "__compose__": ["source"],
            "columns": ["a"],
            "__mirror__": {"source": "source"},
        },
        "source": {"__reference__": "mvschema.Reader", "url": "db://y", "mode": "rw"},
        "open": {"__reference__": "mvschema.Open", "anything": [1, 2]},
    },
    "plan": plan_of(),
}


@pytest.fixture
def folder(tmp_path: pathlib.Path) -> pathlib.Path:
    (tmp_path / "mvschema.py").write_text(PARTS, encoding="utf-8")
    return tmp_path


def schema_of(folder: pathlib.Path, *args: str) -> dict[str, Any]:
    proc = command("schema", *args, cwd=folder)
    assert proc.returncode == 0, report(proc)
    schema: dict[str, Any] = json.loads(proc.stdout)
    jsonschema.Draft202012Validator.check_schema(schema)
    return schema


def valid(schema: dict[str, Any], document: Any) -> bool:
    return bool(jsonschema.Draft202012Validator(schema).is_valid(document))


def changed(path: tuple[str, ...], value: Any) -> dict[str, Any]:
    document = copy.deepcopy(GOOD)
    node = document
    for part in path[:-1]:
        node = node[part]
    if value is KeyError:
        del node[path[-1]]
    else:
        node[path[-1]] = value
    return document


FORMAT_CASES = [
    pytest.param(("$schema",), "./app.schema.json", True, id="a $schema key"),
    pytest.param(("plan", "__rule__"), "parallel", False, id="an unknown rule"),
    pytest.param(("components", "reader", "__reference__"), KeyError, False, id="no class key"),
    pytest.param(("components", "reader", "__compose__"), "source", False, id="__compose__ as text"),
    pytest.param(("plan", "__action__"), [{"__name__": "reader"}], False, id="an action without __enable__"),
    pytest.param(("plna",), {}, False, id="an unknown top-level key"),
]


@pytest.mark.parametrize("path, value, ok", FORMAT_CASES)
def test_the_format_schema(folder: pathlib.Path, path: tuple[str, ...], value: Any, ok: bool) -> None:
    schema = schema_of(folder)
    assert schema["$schema"] == "https://json-schema.org/draft/2020-12/schema"
    assert valid(schema, GOOD) and valid(schema, json.loads(PIPELINE.read_text()))
    assert valid(schema, changed(path, value)) is ok


COMPONENT_CASES = [
    pytest.param(("components", "reader", "url"), 5, False, id="a number for a text"),
    pytest.param(("components", "reader", "url"), KeyError, False, id="a required keyword missing"),
    pytest.param(("components", "reader", "urll"), "x", False, id="a keyword the class does not take"),
    pytest.param(("components", "reader", "mode"), "w", False, id="a literal"),
    pytest.param(("components", "reader", "__other__"), 1, True, id="reserved keys allowed"),
    pytest.param(("components", "reader", "__é"), 1, True, id="a reserved key counted in bytes"),
    pytest.param(("components", "reader", "é__"), 1, True, id="a reserved key counted in bytes at its end"),
    pytest.param(("components", "reader", "___"), 1, False, id="three underscores are no reserved key"),
    pytest.param(("components", "reader", "retries"), "__compose__", True, id="a marker is allowed"),
    pytest.param(("components", "writer", "columns"), [1], False, id="list items"),
    pytest.param(("components", "open", "more"), {"x": 1}, True, id="**kwargs takes any entry"),
]


@pytest.mark.parametrize("path, value, ok", COMPONENT_CASES)
def test_the_schema_of_a_file_with_imports(
    folder: pathlib.Path, path: tuple[str, ...], value: Any, ok: bool
) -> None:
    file = write_app(folder, GOOD["components"], GOOD["plan"])
    schema = schema_of(folder, str(file), "--import")
    assert valid(schema, GOOD), "the file's own application fits its schema"
    assert valid(schema, changed(path, value)) is ok
    assert valid(schema_of(folder, str(file)), changed(path, value)), "without --import, only the format"


def test_schema_import_needs_a_file(folder: pathlib.Path) -> None:
    proc = command("schema", "--import", cwd=folder)
    assert proc.returncode == 2 and "name one" in proc.stderr, report(proc)


def test_a_file_naming_its_schema_is_read_and_checked(folder: pathlib.Path) -> None:
    (folder / "app.schema.json").write_text(command("schema", cwd=folder).stdout)
    path = folder / "app.json"
    path.write_text(json.dumps({"$schema": "./app.schema.json", **GOOD}))
    proc = command("check", str(path), "--import", cwd=folder)
    assert proc.returncode == 0, report(proc)


# The schema of the hostile module's component (its description), or None for the general
# one of a component whose class names no class; what is left on standard error.
HOSTILE_SCHEMAS = {
    "prints at import": ("mvhostile.Part(size: int = 1)", "printed at import"),
    "exits at import": (None, ""),
    "a default whose repr raises": ("mvhostile.Part(size=<a Default>)", ""),
    "a metaclass whose signature raises": (None, ""),
}


@pytest.mark.parametrize("case", HOSTILE_MODULES)
def test_a_module_that_misbehaves_at_its_lookup_leaves_the_schema_whole(
    tmp_path: pathlib.Path, case: str
) -> None:
    description, printed = HOSTILE_SCHEMAS[case]
    path = hostile_app(tmp_path, case)
    proc = command("schema", str(path), "--import", cwd=tmp_path)
    assert proc.returncode == 0 and "Traceback" not in proc.stderr, report(proc)
    schema = json.loads(proc.stdout)  # nothing the module printed on it
    jsonschema.Draft202012Validator.check_schema(schema)
    components = schema["properties"]["components"]["properties"]
    if description is None:
        assert components.get("part", {"$ref": "#/$defs/component"}) == {"$ref": "#/$defs/component"}, (
            components
        )
    else:
        assert components["part"]["description"] == description, components
        assert valid(schema, json.loads(path.read_text()))
    assert proc.stderr.strip() == printed, report(proc)
