"""`type-mismatch`: values against their classes' annotations, with --import."""

from __future__ import annotations

import json
import os
import pathlib
import textwrap
import typing
from collections.abc import Callable, Mapping, Sequence
from typing import Any, Literal, Optional

import pytest
from morvel.typecheck import fits
from test_cli_support import command, morvel, plan_of, report, write_app

T = typing.TypeVar("T")


class Base:
    pass


class Derived(Base):
    pass


# (annotation, value read from a file, whether it fits: None where it is not checked)
FITS = [
    (str, "x", True),
    (str, 5, False),
    (str, None, False),
    (int, 5, True),
    (int, True, True),  # a bool is an int to Python
    (int, 2.5, False),
    (int, "5", False),
    (float, 5, True),
    (float, 2.5, True),
    (float, "x", False),
    (complex, 1, True),
    (bool, True, True),
    (bool, 1, False),
    (None, None, True),
    (None, 0, False),
    (Optional[str], None, True),  # noqa: UP045
    (Optional[str], 1, False),  # noqa: UP045
    (str | None, "x", True),
    (list[int], [1, 2], True),
    (list[int], [1, "a"], False),
    (list[int], "ab", False),
    (list, [], True),
    (tuple[int, ...], [1, 2], True),
    (tuple[int, str], [1, "a"], True),
    (tuple[int, str], [1], False),
    (tuple, {"a": 1}, False),
    (Sequence[str], ["a"], True),
    (Sequence[str], "abc", True),  # a str is a sequence of str
    (Sequence[str], 5, False),
    (dict[str, int], {"a": 1}, True),
    (dict[str, int], {"a": "b"}, False),
    (dict[str, int], [1], False),
    (Mapping[str, Any], {}, True),
    (Mapping, 3, False),
    (Literal["a", "b"], "a", True),
    (Literal["a", "b"], "c", False),
    (Literal[1], True, False),
    (int | str, "a", True),
    (int | str, 2.5, False),
    (list[int] | None, None, True),
    (typing.Annotated[int, "meta"], "x", False),
    (pathlib.Path, "data/x.csv", True),
    (pathlib.Path, 3, False),
    (os.PathLike, "x", True),
    (Base, "x", False),
    (Any, b"bytes", True),
    (object, 3, True),
    (Callable[[], int], 3, False),  # no number can be called
    (list[Callable[[], int]], [3], False),
    (T, 3, None),
    (int | T, "x", None),
    (typing.Iterable[int], [1], True),
    (set[int], [1], False),
]


@pytest.mark.parametrize("annotation, value, verdict", FITS, ids=[f"{a!r}-{v!r}" for a, v, _ in FITS])
def test_fits(annotation: Any, value: Any, verdict: bool | None) -> None:
    assert fits(annotation, value) is verdict


PARTS = textwrap.dedent(
    """
    from __future__ import annotations

    from pathlib import Path
    from typing import Literal, Optional


    class Reader:
        def __init__(self, url: str, retries: int = 3, mode: Literal["r", "rw"] = "r", logger=None):
            self.url, self.retries = url, retries

        def __call__(self):
            return {"read": self.url}


    class Special(Reader):
        pass


    class Other:
        def __init__(self, logger=None):
            pass


    class Writer:
        def __init__(self, source: Reader, path: Path, backup: Optional[Reader] = None,
                     unknown: NoSuchName = None, logger=None):
            self.received = (source, path, backup, unknown)

        def __call__(self):
            return None
    """
)


@pytest.fixture
def folder(tmp_path: pathlib.Path) -> pathlib.Path:
    (tmp_path / "mvtyped.py").write_text(PARTS, encoding="utf-8")
    return tmp_path


def reader(**entries: Any) -> dict[str, Any]:
    return {"__reference__": "mvtyped.Reader", "url": "db://x", **entries}


CASES = [
    pytest.param({"r": reader()}, [], id="clean"),
    pytest.param(
        {"r": reader(url=5)},
        [("components.r.url", "mvtyped.Reader takes 'url' as str, not an int (5)")],
        id="a number for a text",
    ),
    pytest.param(
        {"r": reader(mode="w", retries="3")},
        [
            ("components.r.mode", "mvtyped.Reader takes 'mode' as Literal['r', 'rw'], not a str ('w')"),
            ("components.r.retries", "mvtyped.Reader takes 'retries' as int, not a str ('3')"),
        ],
        id="a literal and an int",
    ),
    pytest.param(
        {
            "r": reader(),
            "o": {"__reference__": "mvtyped.Other"},
            "w": {
                "__reference__": "mvtyped.Writer",
                "__compose__": ["o"],
                "source": "__compose__",
                "__mirror__": {"o": "backup", "file": "path"},
                "file": 7,
                "unknown": 1,
            },
        },
        [
            ("components.w.file", "mvtyped.Writer takes 'path' as pathlib.Path, not an int (7)"),
            (
                "components.w.o",
                "mvtyped.Writer takes 'backup' as mvtyped.Reader | None, and the component 'o' "
                "injected here is a mvtyped.Other",
            ),
        ],
        id="injected components and renamed entries",
    ),
    pytest.param(
        {
            "source": {"__reference__": "mvtyped.Special", "url": "x"},
            "w": {"__reference__": "mvtyped.Writer", "__compose__": ["source"], "path": "out.csv"},
        },
        [],
        id="a subclass injected, a text for a Path",
    ),
]


@pytest.mark.parametrize("components, expected", CASES)
def test_type_mismatches_with_imports(folder: pathlib.Path, components: Any, expected: Any) -> None:
    path = write_app(folder, components, plan_of(*components))
    app = morvel.load_files([path])
    found = [
        (p.where, p.message) for p in morvel.check(app, imports=True).problems if p.code == "type-mismatch"
    ]
    assert sorted(found) == sorted(expected)
    assert all(p.code != "type-mismatch" for p in morvel.check(app).problems), "only with imports"


def test_what_is_flagged_is_what_the_class_receives(folder: pathlib.Path) -> None:
    components = {
        "r": reader(url=5),
        "o": {"__reference__": "mvtyped.Other"},
        "w": {
            "__reference__": "mvtyped.Writer",
            "__compose__": ["r", "o"],
            "__mirror__": {"r": "source", "o": "backup"},
            "path": 3,
        },
    }
    path = write_app(folder, components, plan_of("w"))
    refused = command("run", str(path), cwd=folder)
    assert refused.returncode == 1 and "error[type-mismatch]" in refused.stderr, report(refused)
    assert refused.stderr.count("type-mismatch") == 3, report(refused)
    # Without the check the run goes on, and the class receives the very values the check judged.
    app = morvel.load_files([path])
    result = morvel.run(app, check_first=False)
    source, received_path, backup, _ = result.objects["w"].received  # type: ignore[attr-defined]
    assert not isinstance(source.url, str) and source.url == 5
    assert received_path == 3 and not isinstance(backup, source.__class__)
    assert command("run", str(path), "--no-check", "-q", cwd=folder).returncode == 0


def test_check_command_reports_type_mismatches_at_their_values(folder: pathlib.Path) -> None:
    path = folder / "app.json"
    path.write_text(json.dumps({"components": {"r": reader(url=5)}, "plan": plan_of("r")}, indent=2))
    proc = command("check", str(path), "--import", cwd=folder)
    assert proc.returncode == 1, report(proc)
    assert proc.stdout.splitlines()[0] == (
        f"{path}:5:7: components.r.url: error[type-mismatch]: "
        "mvtyped.Reader takes 'url' as str, not an int (5)"
    ), report(proc)
