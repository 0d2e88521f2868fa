"""Classes the application did not write as components: a class named by the public path its
package exports it under (defined in a private module), and a class that takes no logger,
composed by `morvel run` as any other (the Core's contract unchanged: the run registers what
the Core calls), and checked by `check --import` against its signature."""

from __future__ import annotations

import json
import pathlib
import uuid

import pytest
from test_cli_support import command, plan_of, report, write_app

IMPL = """
class Scale:
    '''Takes no logger.'''

    def __init__(self, factor=2, text=None):
        self.factor = factor
        self.text = text

    def __call__(self):
        return {"scaled": self.factor * 21, "said": self.text.substitute(who="you") if self.text else None}


class Logged:
    def __init__(self, logger, factor=2):
        self.logger = logger
        self.factor = factor

    def __call__(self):
        return {"scaled": self.factor * 21, "said": type(self.logger).__name__}
"""


@pytest.fixture
def library(tmp_path: pathlib.Path) -> str:
    """A package of the test's own whose classes live in a private module."""
    name = f"mvlib_{uuid.uuid4().hex[:10]}"
    package = tmp_path / name
    package.mkdir()
    (package / "__init__.py").write_text("from ._impl import Logged, Scale\n", encoding="utf-8")
    (package / "_impl.py").write_text(IMPL, encoding="utf-8")
    return name


@pytest.mark.parametrize(
    "cls, said", [("Scale", "hello you"), ("Logged", "Logger")], ids=["without-logger", "with-logger"]
)
@pytest.mark.parametrize("checked", [True, False], ids=["checked", "unchecked"])
def test_a_library_class_by_its_public_path_is_composed(
    tmp_path: pathlib.Path, library: str, cls: str, said: str, checked: bool
) -> None:
    components = {
        "scale": {"__reference__": f"{library}.{cls}", "factor": 2},
        # a class of the standard library, exported by `string`, injected into the one planned
        "text": {"__reference__": "string.Template", "template": "hello $who"},
    }
    if cls == "Scale":
        components["scale"]["text"] = "__compose__"
    write_app(tmp_path, components, plan_of("scale"))
    proc = command("run", "app.json", "--json", *([] if checked else ["--no-check"]), cwd=tmp_path)
    assert proc.returncode == 0, report(proc)
    account = json.loads(proc.stdout)
    assert account["composed"][-1] == {"name": "scale", "class_key": f"{library}.{cls}"}, account
    printed = command(
        "run", "app.json", "-q", "--print", "scale.scaled", "--print", "scale.said", cwd=tmp_path
    )
    assert printed.stdout.splitlines() == ["42", said], report(printed)


@pytest.mark.parametrize("cls", ["Scale", "Logged"])
def test_check_reads_a_library_classs_keywords_from_its_signature(
    tmp_path: pathlib.Path, library: str, cls: str
) -> None:
    write_app(tmp_path, {"scale": {"__reference__": f"{library}.{cls}", "factr": 2}}, plan_of("scale"))
    proc = command("check", "app.json", "--import", "--json", cwd=tmp_path)
    assert proc.returncode == 1, report(proc)
    problems = json.loads(proc.stdout)["problems"]
    assert [(p["code"], p["suggestion"]) for p in problems] == [("unknown-keyword", 'did you mean "factor"?')]
    assert problems[0]["message"].startswith(f"{library}.{cls}("), problems
