"""The counts that tell a JSON file free of keys given twice, and the type step's quick answer.

The entries of a document are counted natively (`morvel._scan.entries_reaching`), held here
against the Python count that stays in `morvel.duplicates` as its reference, on drawn documents,
on hostile ones (subclasses whose methods raise, nesting 100,000 deep) and at every `enough`.
The file's bytes are counted as they are on disk (CRLF, non-ASCII text): the proof on bytes
must find what the proof on the text finds, and what reading every key finds. The type step
tells "no class has annotations" from the check's model; it must find what it finds without.
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from test_cli_support import PACKAGE_DIR, RUNTIME_DIR, morvel, plan_of, twice_by_reading, write_app

from morvel import duplicates, findings

_scan = morvel.model._scan


class Table(dict):  # type: ignore[type-arg]
    """A table the count must not look into: its methods raise."""

    def __len__(self) -> int:
        raise AssertionError("len of a dict subclass")

    def values(self) -> Any:
        raise AssertionError("values of a dict subclass")

    def __iter__(self) -> Any:
        raise AssertionError("iteration of a dict subclass")


class Items(list):  # type: ignore[type-arg]
    def __len__(self) -> int:
        raise AssertionError("len of a list subclass")

    def __iter__(self) -> Any:
        raise AssertionError("iteration of a list subclass")


class Key(str):
    """A key that tells when it is hashed or compared."""

    calls = 0

    def __hash__(self) -> int:
        Key.calls += 1
        return id(self)

    def __eq__(self, other: object) -> bool:
        Key.calls += 1
        return self is other


SCALARS = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.text(max_size=3),
    st.tuples(st.integers()),  # looked into by neither count
    st.builds(lambda: Table(a=Table(b=1))),
    st.builds(lambda: Items([{"a": 1}])),
)
KEYS = st.one_of(st.text(max_size=2), st.integers())
DOCUMENTS = st.recursive(
    SCALARS,
    lambda inner: st.one_of(st.lists(inner, max_size=5), st.dictionaries(KEYS, inner, max_size=5)),
    max_leaves=40,
)


def agree(document: object) -> None:
    """The native count against the Python one, at every `enough` up to beyond the whole."""
    every = duplicates.entries_reaching(document, sys.maxsize)
    assert _scan.entries_reaching(document, sys.maxsize) == every
    for enough in range(-1, every + 2):
        native, python = (
            _scan.entries_reaching(document, enough),
            duplicates.entries_reaching(document, enough),
        )
        if python < enough:
            assert native == python == every
        else:
            assert enough <= native <= every


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(document=DOCUMENTS)
def test_the_native_count_is_the_python_count(document: object) -> None:
    agree(document)


@pytest.mark.parametrize(
    "document, every",
    [
        pytest.param({"a": 1, "b": {"c": [1, {"d": 2, "e": []}]}}, 5, id="tables and lists"),
        pytest.param([[[[{"a": 1}]]], [], {}], 1, id="lists at the top"),
        pytest.param({"a": Table(x=1, y=2), "b": Items([{"z": 1}])}, 2, id="subclasses not looked into"),
        pytest.param(Table(x=1), 0, id="a subclass at the top"),
        pytest.param("text", 0, id="no table at all"),
        pytest.param({"a": ({"b": 1},), "c": {1, 2}}, 2, id="tuples and sets not looked into"),
    ],
)
def test_only_exact_tables_and_lists_are_counted(document: object, every: int) -> None:
    assert _scan.entries_reaching(document, sys.maxsize) == every
    agree(document)


def test_keys_are_never_hashed_or_compared() -> None:
    document = {Key("k"): 1, Key("j"): {Key("i"): [{Key("h"): 2}]}}
    Key.calls = 0
    assert _scan.entries_reaching(document, sys.maxsize) == 4
    assert _scan.entries_reaching(document, 2) >= 2
    assert Key.calls == 0


def test_a_shared_table_counts_at_each_place_as_in_python() -> None:
    shared = {"a": 1, "b": 2}
    document = {"x": shared, "y": [shared, shared]}
    assert _scan.entries_reaching(document, sys.maxsize) == 8
    agree(document)


def selfish() -> object:
    held: list[object] = []
    held.append(held)
    return held


def doubling() -> object:
    document: list[object] = []
    for _ in range(80):  # 2**80 places, of 80 lists
        document = [document, document]
    return document


@pytest.mark.parametrize("make", [selfish, doubling], ids=["holding-itself", "sharing-its-parts"])
def test_a_document_walked_without_end_is_counted_short_and_the_text_read_again(make: Any) -> None:
    document = make()
    assert _scan.entries_reaching(document, 5, 1000) == 0
    text = '{"a": 1, "a": 2}'
    assert duplicates.json_duplicates(text, document) == [((), "a")]
    assert duplicates.json_duplicates(text.encode(), document) == [((), "a")]


@pytest.mark.parametrize("kind", ["tables", "lists", "both"])
def test_a_document_nested_100000_deep_is_counted_without_the_c_stack(kind: str) -> None:
    # In a child interpreter: a count that recursed would overflow its stack and kill it.
    code = (
        "import sys\n"
        "from morvel import duplicates\n"
        "from morvel.model import _scan\n"
        f"kind = {kind!r}\n"
        "document = leaf = {'end': 0}\n"
        "for depth in range(100_000):\n"
        "    table = kind == 'tables' or (kind == 'both' and depth % 2 == 0)\n"
        "    document = {'next': document, 'n': depth} if table else [document, depth]\n"
        "every = duplicates.entries_reaching(document, sys.maxsize)\n"
        "print(_scan.entries_reaching(document, sys.maxsize), every)\n"
        "print(_scan.entries_reaching(document, 1000) >= min(1000, every))\n"
    )
    path = os.pathsep.join(filter(None, [str(PACKAGE_DIR), str(RUNTIME_DIR), os.environ.get("PYTHONPATH")]))
    done = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ, PYTHONPATH=path),
    )
    assert done.returncode == 0, done.stderr[-2000:]
    tables = {"tables": 100_000, "lists": 0, "both": 50_000}[kind]
    assert done.stdout.split() == [str(1 + 2 * tables)] * 2 + ["True"]


@settings(max_examples=300, deadline=None)
@given(data=st.binary(max_size=200), byte=st.integers(0, 255))
def test_the_byte_count_is_bytes_count(data: bytes, byte: int) -> None:
    assert _scan.byte_count(data, byte) == data.count(bytes([byte]))


def test_the_byte_count_takes_bytes_only() -> None:
    big = b"a:" * 100_003 + b":"
    assert _scan.byte_count(big, ord(":")) == 100_004
    # Counted by blocks of 240 bytes: blocks of nothing else, and a part of one left over.
    for size in (239, 240, 241, 480, 481, 1000):
        assert _scan.byte_count(b":" * size, ord(":")) == size
        assert _scan.byte_count(b"x" * size + b":", ord(":")) == 1
    with pytest.raises(TypeError):
        _scan.byte_count(":", ord(":"))  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        _scan.byte_count(b":", 256)


# -- the proof on the file's bytes ------------------------------------------------------------------

# Keys mostly of one or two letters, so that tables often hold one twice; texts with colons,
# quotes, backslashes, line breaks and non-ASCII characters (whose UTF-8 bytes are no ASCII).
WORDS = st.sampled_from(["a", "b", "é", "ü", "a:b", 'q"', "\\", "x\r\ny", "日本", "", "\U0001f600"])


def _encoded(value: Any, space: str) -> str:
    """A JSON text of `value`, where a table is a list of (key, value) pairs: keys may repeat."""
    if isinstance(value, tuple):
        return "[" + ",".join(_encoded(v, space) for v in value) + "]"
    if isinstance(value, list):
        pairs = (f"{json.dumps(k, ensure_ascii=False)}{space}:{space}{_encoded(v, space)}" for k, v in value)
        return "{" + f",{space}".join(pairs) + "}"
    return json.dumps(value, ensure_ascii=False)


VALUES = st.recursive(
    st.one_of(st.integers(-3, 3), WORDS, st.none()),
    lambda inner: st.one_of(
        st.lists(inner, max_size=4).map(tuple), st.lists(st.tuples(WORDS, inner), max_size=4)
    ),
    max_leaves=25,
)


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    top=st.lists(st.tuples(WORDS, VALUES), max_size=5),
    space=st.sampled_from(["", " ", "\n", "\t "]),
    crlf=st.booleans(),
)
def test_the_proof_on_bytes_finds_what_the_proof_on_the_text_finds(
    top: list[tuple[str, Any]], space: str, crlf: bool
) -> None:
    text = _encoded(top, space)
    # The file's bytes as written (maybe with CRLF), the text as read (universal newlines).
    data = (text.replace("\n", "\r\n") if crlf else text).encode("utf-8")
    document = json.loads(text)
    found = duplicates.json_duplicates(text, document)
    assert duplicates.json_duplicates(data, document) == found
    # Reading every key also finds those of tables that a later equal key threw away.
    read = twice_by_reading(text)
    assert {key for _, key in found} <= set(read)
    keys = [key for key, _ in top]
    assert {key for place, key in found if place == ()} == {key for key in keys if keys.count(key) > 1}


@pytest.mark.parametrize("newline", ["\n", "\r\n"], ids=["LF", "CRLF"])
@pytest.mark.parametrize("twice", [False, True], ids=["clean", "a key twice"])
def test_a_file_of_non_ascii_text_is_checked_from_its_bytes(
    tmp_path: pathlib.Path, newline: str, twice: bool
) -> None:
    lines = [
        '{"components": {',
        '  "é": {"__reference__": "m.A", "url": "db://hôte:5432/日本", "ü": "a\\": b"'
        + (', "ü": 2' if twice else "")
        + "}},",
        ' "plan": {"__rule__": "linear", "__action__": []}}',
    ]
    path = tmp_path / "app.json"
    path.write_bytes(newline.join(lines).encode("utf-8"))
    found = [(p.where, p.line, p.column) for p in morvel.check(morvel.load(path)).problems]
    assert found == ([("components.é.ü", 2, 76)] if twice else [])


def test_a_file_no_longer_utf8_when_checked_is_not_read_for_duplicates(tmp_path: pathlib.Path) -> None:
    path = tmp_path / "app.json"
    text = '{"components": {"a": {"__reference__": "m.A", "x": 1, "x": 2}}, "plan": {"__rule__": "linear"}}'
    path.write_text(text)
    app = morvel.load(path)
    path.write_bytes(text.encode() + b" \xff\xfe ::::")
    assert [p for p in morvel.check(app).problems if p.code == "duplicate-key"] == []


# -- the type step's quick answer ---------------------------------------------------------------------


class Sub(dict):  # type: ignore[type-arg]
    pass


TYPED = """
class Typed:
    def __init__(self, logger, size: int):
        pass

    def __call__(self):
        pass

class Plain:
    def __init__(self, logger, size):
        pass

    def __call__(self):
        pass
"""


@pytest.mark.parametrize(
    "key",
    ["mvclosing.Typed", b"mvclosing.Typed", "mvclosing.Plain", "mvclosing.\udcff", ["mvclosing.Typed"], 5],
    ids=["annotated", "annotated, as bytes", "plain", "a lone surrogate", "a list", "a number"],
)
@pytest.mark.parametrize("kind", [dict, Sub], ids=["a table", "a dict subclass"])
def test_the_models_class_keys_tell_what_the_raw_keys_tell(
    tmp_path: pathlib.Path, key: Any, kind: type
) -> None:
    (tmp_path / "mvclosing.py").write_text(TYPED, encoding="utf-8")
    components = {
        "plain": {"__reference__": "mvclosing.Plain", "size": "x"},
        "odd": dict.__new__(kind),
    }
    dict.update(components["odd"], {"__reference__": key, "size": "ten"})
    path = write_app(tmp_path, {"plain": components["plain"]}, plan_of("plain"))
    app = morvel.load(path)
    app.components["odd"] = components["odd"]
    with app.importable():
        report = morvel.check(app)
        assert report.model is not None
        with_model = findings.type_mismatches(app, report.model)
        assert with_model == findings.type_mismatches(app)
    sys.modules.pop("mvclosing", None)
    expected = key == "mvclosing.Typed"
    assert [p.where for p in with_model] == (["components.odd.size"] if expected else [])


def test_a_check_of_classes_without_annotations_does_not_import_the_type_checker(
    tmp_path: pathlib.Path,
) -> None:
    (tmp_path / "mvclosing.py").write_text(TYPED, encoding="utf-8")
    components = {
        "p": {"__reference__": "mvclosing.Plain", "size": 1},
        "q": {"__reference__": "mvclosing.Nowhere"},
        "t": {"__reference__": "mvclosing.Typed", "size": "ten"},
    }
    code = (
        "import sys, morvel\n"
        "app = morvel.load(sys.argv[1])\n"
        "codes = [p.code for p in morvel.check(app, imports=True).problems]\n"
        "print(codes, 'morvel.typecheck' in sys.modules)\n"
    )
    path = os.pathsep.join(filter(None, [str(PACKAGE_DIR), str(RUNTIME_DIR), os.environ.get("PYTHONPATH")]))
    for names, expected in (
        (["p", "q"], "['unresolved-class'] False"),
        (["p", "t"], "['type-mismatch'] True"),
    ):
        app = write_app(tmp_path, {name: components[name] for name in names}, plan_of(*names))
        done = subprocess.run(
            [sys.executable, "-c", code, str(app)],
            capture_output=True,
            text=True,
            timeout=60,
            env=dict(os.environ, PYTHONPATH=path),
        )
        assert done.stdout.strip() == expected, done.stderr[-2000:]
