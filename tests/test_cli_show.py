"""`morvel show` in each format reads back as the same application, or refuses at a place.

What `show` prints is meant to be run in place of its files: read back, it must give the same
components and plan (the same entries, in the same order, of the same types and values), or
`show` must refuse it in one line naming the place of the value it cannot write.
"""

from __future__ import annotations

import datetime
import json
import math
import pathlib
import re
import sys
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from test_cli_support import command, morvel, report

pytest.importorskip("yaml")

from morvel import app as app_files  # noqa: E402
from morvel import show  # noqa: E402

FORMATS = ("json", "toml", "yaml")
PLAN = {"__rule__": "linear", "__action__": [{"__name__": "a", "__enable__": True}]}


def _key(key: object) -> tuple[str, str]:
    return (type(key).__name__, repr(key))


def differences(first: object, second: object) -> str | None:
    """Where two documents differ (None when they do not): in the kind of a value, a value, or
    the order of a table's keys. NaN is NaN; dates are compared as written (with their offset).
    A pair of tables or lists is compared once: values shared or within themselves are compared
    as the values they stand for, written out or not."""
    compared: set[tuple[int, int]] = set()
    stack: list[tuple[object, object, str]] = [(first, second, "")]
    while stack:
        a, b, where = stack.pop()
        if type(a) is not type(b):
            return f"{where}: a {type(a).__name__} and a {type(b).__name__}"
        if isinstance(a, (dict, list, tuple)):
            assert isinstance(b, (dict, list, tuple))
            if (id(a), id(b)) in compared:
                continue
            compared.add((id(a), id(b)))
            if len(a) != len(b):
                return f"{where}: {len(a)} entries and {len(b)}"
            if isinstance(a, dict):
                assert isinstance(b, dict)
                if [_key(k) for k in a] != [_key(k) for k in b]:
                    return f"{where}: the keys {list(a)!r} and {list(b)!r}"
                stack += [(v, w, f"{where}.{k!r}") for (k, v), w in zip(a.items(), b.values(), strict=True)]
            else:
                stack += [(v, w, f"{where}[{i}]") for i, (v, w) in enumerate(zip(a, b, strict=True))]
        elif isinstance(a, float):
            assert isinstance(b, float)
            if not (math.isnan(a) and math.isnan(b)) and repr(a) != repr(b):
                return f"{where}: {a!r} and {b!r}"
        elif isinstance(a, (datetime.date, datetime.time)):
            assert isinstance(b, (datetime.date, datetime.time))
            if a.isoformat() != b.isoformat():
                return f"{where}: {a.isoformat()} and {b.isoformat()}"
        elif isinstance(a, set):
            assert isinstance(b, set)
            if {_key(k) for k in a} != {_key(k) for k in b}:
                return f"{where}: {a!r} and {b!r}"
        elif a != b:
            return f"{where}: {a!r} and {b!r}"
    return None


def test_the_comparison_tells_what_equality_does_not() -> None:
    loop: list[Any] = []
    loop.append(loop)
    other: list[Any] = []
    other.append([other, 1])
    utc = datetime.timezone.utc
    for first, second in [
        ({"a": 1, "b": 2}, {"b": 2, "a": 1}),
        ({"a": 1}, {"a": True}),
        ({"a": 1.0}, {"a": 1}),
        ([("k", 1)], [["k", 1]]),
        ({"d": datetime.datetime(2024, 1, 1, 10, tzinfo=utc)}, {"d": datetime.datetime(2024, 1, 1, 10)}),
        ([-0.0], [0.0]),
        (loop, other),
    ]:
        assert differences(first, second) is not None, (first, second)
    unrolled: list[Any] = []
    unrolled.append([unrolled])
    shared = {"k": [1]}
    assert differences([math.nan, loop, {"x": {1}}], [math.nan, unrolled, {"x": {1}}]) is None
    assert differences([shared, shared], [{"k": [1]}, {"k": [1]}]) is None


# -- a table of hostile documents ---------------------------------------------------------------------


def _yaml_app(body: str) -> str:
    """A YAML application whose component `a` holds the lines of `body` (indented by 4)."""
    lines = "".join(f"    {line}\n" for line in body.splitlines())
    return (
        f"components:\n  a:\n    __reference__: app.A\n{lines}plan:\n  __rule__: linear\n  __action__: []\n"
    )


def _json_app(entries: dict[str, Any]) -> str:
    return json.dumps({"components": {"a": {"__reference__": "app.A", **entries}}, "plan": PLAN})


# (id, file name, text, {format: the place its refusal names}); every other format must read
# back as the same application.
DOCUMENTS: list[tuple[str, str, str, dict[str, str]]] = [
    (
        "ordinary",
        "app.json",
        json.dumps(
            {
                "components": {
                    "z": {"__reference__": "app.Z", "url": "db://x", "options": {"retries": 3}},
                    "a": {"__reference__": "app.A", "__compose__": ["z"], "columns": ["a", 1, 2.5, True]},
                },
                "plan": PLAN,
            }
        ),
        {},
    ),
    (
        "tables before later entries",
        "app.json",
        _json_app({"t": {"x": 1}, "v": 2, "l": [{"k": 1}, {"k": 2}], "w": 3, "last": {"y": {}}}),
        {},
    ),
    (
        "two entries mirrored to one keyword",
        "app.json",
        _json_app({"first": {"n": 1}, "second": "two", "__mirror__": {"first": "value", "second": "value"}}),
        {},
    ),
    (
        "a plan whose actions come before its rule",
        "app.json",
        json.dumps(
            {
                "components": {"a": {"__reference__": "app.A"}},
                "plan": {"__action__": [{"__name__": "a", "__enable__": True}], "__rule__": "linear"},
            }
        ),
        {},
    ),
    (
        "Unicode line breaks in keys",
        "app.json",
        _json_app({"x\u0085y": 1, "x y": 2, "p\u2028q": 3, "p q": 4, "r\u2029s": 5}),
        {},
    ),
    (
        "Unicode line breaks in values",
        "app.json",
        _json_app({"nel": "a\u0085b", "ls": "a\u2028b", "ps": "\u2029", "list": ["\u0085", " \u2028 "]}),
        {},
    ),
    (
        "control characters, DEL and C1",
        "app.json",
        _json_app({"del": "a\u007fb", "nul": "\u0000", "esc": "\u001b[31m", "csi": "\u009b2J", "k\u007f": 1}),
        {},
    ),
    (
        "texts that read as other values",
        "app.json",
        _json_app(
            {
                "values": [
                    *("0x10", "1_000", "0o7", "012", "1e3", ".5", "+1", "12:30:00", "12:30", "yes", "off"),
                    *("~", "null", "true", "nan", "inf", "-inf", "2024-01-01", "2024-01-01 10:00:00", "<<"),
                    *(
                        "=",
                        "- a",
                        ": b",
                        "#c",
                        "'q'",
                        '"q"',
                        "   ",
                        "",
                        "\t",
                        "a\n",
                        "\n\n",
                        " x ",
                        "\\",
                        "!tag",
                    ),
                    *("&anchor", "*alias", "%YAML", "---", "...", "[a]", "{a: 1}", "a: b", "\ufeffbom"),
                ],
                "<<": "not a merge",
                "": "empty key",
                "a.b": 1,
                "[x]": 2,
                "#": 3,
                "'": 4,
                '"': 5,
                "true": 6,
                "1": 7,
                "ключ": 8,
            }
        ),
        {},
    ),
    (
        "a long text",
        "app.json",
        _json_app({"long": ("word " * 40 + "\n") * 50 + "  trailing  ", "wide": "x" * 10_000}),
        {},
    ),
    (
        "numbers at their edges",
        "app.json",
        _json_app({"n": [0, -1, 2**63 - 1, -(2**63), -0.0, 1e300, 5e-324, 1.5e-7, 0.1, 123456789.125]}),
        {},
    ),
    ("an integer past 64 bits", "app.json", _json_app({"big": 2**64}), {"toml": "components.a.big"}),
    (
        "an integer of 4,000 hex digits",
        "app.yaml",
        _yaml_app(f"x: 0x{'f' * 4000}\nlist: [-0x{'a' * 4000}]"),
        {"json": "components.a.x", "toml": "components.a.x"},
    ),
    ("null", "app.json", _json_app({"nothing": None}), {"toml": "components.a.nothing"}),
    (
        "NaN and infinities",
        "app.yaml",
        _yaml_app("nan: .nan\ninf: [.inf, -.inf]"),
        {"json": "components.a.nan"},
    ),
    (
        "a value within itself",
        "app.yaml",
        _yaml_app("x: &loop [1, *loop]\ny: &self {me: *self}"),
        {"json": "components.a.x[1]", "toml": "components.a.x[1]"},
    ),
    (
        "a value shared by two places",
        "app.yaml",
        _yaml_app("x: &shared {k: [1, 2]}\ny: *shared\nz: [*shared, *shared]"),
        {},
    ),
    (
        "an ordered map",
        "app.yaml",
        _yaml_app("x: !!omap [p: 1, q: [1, 2], r: !!omap [s: 2]]\ny: !!pairs [a: 1, a: 2]"),
        {"json": "components.a.x[0]", "toml": "components.a.x[0]"},
    ),
    (
        "keys that are no text",
        "app.yaml",
        _yaml_app("x: {1: a, null: b, true: c, 2.5: d, 2024-01-01: e}"),
        {"json": "components.a.x[1]", "toml": "components.a.x[1]"},
    ),
    (
        "binary and sets",
        "app.yaml",
        _yaml_app("data: !!binary aGVsbG8=\nset: !!set {p, q}"),
        {"json": "components.a.data", "toml": "components.a.data"},
    ),
    (
        "dates and times from YAML",
        "app.yaml",
        _yaml_app("day: 2024-02-29\nmoment: 2024-02-29 10:30:00.25+05:30\nlocal: 2024-02-29 10:30:00"),
        {"json": "components.a.day"},
    ),
    (
        "dates and times from TOML",
        "app.toml",
        '[components.a]\n__reference__ = "app.A"\nday = 1979-05-27\nat = 1979-05-27T07:32:00Z\n'
        'local = 1979-05-27T07:32:00.5\n[plan]\n__rule__ = "linear"\n__action__ = []\n',
        {"json": "components.a.day"},
    ),
    (
        "a TOML time",
        "app.toml",
        '[components.a]\n__reference__ = "app.A"\nwhen = 07:32:00\n'
        '[plan]\n__rule__ = "linear"\n__action__ = []\n',
        {"json": "components.a.when", "yaml": "components.a.when"},
    ),
    ("a lone surrogate", "app.json", _json_app({"s": "x\ud800y"}), {"toml": "components.a.s"}),
    (
        "a lone surrogate in a key",
        "app.json",
        _json_app({"k\udfff": 1}),
        {"toml": "components.a"},
    ),
    (
        "empty tables and lists",
        "app.json",
        _json_app({"e": {}, "l": [], "nested": [{}, [], [[]], {"x": {}}], "after": 1, "end": {}}),
        {},
    ),
    (
        "nested a hundred deep",
        "app.json",
        _json_app(
            {"deep": json.loads('{"d": ' * 100 + "1" + "}" * 100), "list": json.loads("[" * 100 + "]" * 100)}
        ),
        {},
    ),
]


@pytest.fixture(scope="module")
def shown(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    return tmp_path_factory.mktemp("shown")


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize(("name", "text", "refused"), [pytest.param(*c[1:], id=c[0]) for c in DOCUMENTS])
def test_show_reads_back_as_the_same_application_or_refuses_at_a_place(
    tmp_path: pathlib.Path, name: str, text: str, refused: dict[str, str], fmt: str
) -> None:
    source = tmp_path / name
    source.write_text(text, encoding="utf-8")
    proc = command("show", str(source), "--format", fmt, cwd=tmp_path)
    if fmt in refused:
        assert proc.returncode in (1, 2) and proc.stdout == "", report(proc)
        lines = proc.stderr.splitlines()
        assert len(lines) == 1 and "Traceback" not in proc.stderr, report(proc)
        # At the value's line and column in its file.
        start = f"morvel: error: {source}:LINE:COL: cannot show the application as {fmt.upper()}: "
        pattern = re.escape(start).replace("LINE", "[0-9]+").replace("COL", "[0-9]+")
        assert re.match(pattern, lines[0]), report(proc)
        assert refused[fmt] in lines[0], report(proc)
        return
    assert proc.returncode == 0, report(proc)
    out = tmp_path / f"out.{fmt}"
    out.write_text(proc.stdout, encoding="utf-8")
    original, back = morvel.load(source), morvel.load(out)
    assert differences(original.components, back.components) is None, (
        differences(original.components, back.components),
        proc.stdout[:2000],
    )
    assert differences(original.plan, back.plan) is None, (differences(original.plan, back.plan), proc.stdout)


MIRRORED = """
class A:
    def __init__(self, value=None, logger=None):
        self.value = value

    def __call__(self):
        return self.value
"""


@pytest.mark.parametrize("fmt", FORMATS)
def test_what_show_prints_runs_as_its_file_does_where_order_decides(tmp_path: pathlib.Path, fmt: str) -> None:
    # "__mirror__" passes both entries as `value`: the later one wins, so their order decides.
    (tmp_path / "app.py").write_text(MIRRORED, encoding="utf-8")
    source = tmp_path / "app.json"
    source.write_text(
        _json_app({"first": {"n": 1}, "second": "two", "__mirror__": {"first": "value", "second": "value"}}),
        encoding="utf-8",
    )
    proc = command("show", str(source), "--format", fmt, cwd=tmp_path)
    assert proc.returncode == 0, report(proc)
    out = tmp_path / f"shown.{fmt}"
    out.write_text(proc.stdout, encoding="utf-8")
    for path in (source, out):
        run = command("run", str(path), "-q", "--print", "a", cwd=tmp_path)
        assert run.returncode == 0, report(run)
        assert run.stdout.splitlines() == ["two"], (path, report(run))


# -- generated documents ------------------------------------------------------------------------------

# Texts from an alphabet that holds what formats treat specially: quotes, escapes, control
# characters, Unicode's line breaks, a lone surrogate, characters beyond the BMP.
_CHARACTERS = st.sampled_from(
    list("ab :#-'\"\\\t\n\r\x00\x1b\x7f\x85\x9b\xa0\u2028\u2029\ufeff\ufffe\ud800\U0001f600.=<[{&*!%|>,?~")
)
_TEXTS = st.text(_CHARACTERS, max_size=12) | st.sampled_from(
    ["yes", "null", "0x1f", "1e3", "12:30", "2024-01-01"]
)
_NUMBERS = (
    st.integers(min_value=-(2**63), max_value=2**63 - 1)
    | st.integers(min_value=2**63, max_value=2**70)
    | st.sampled_from([16**3000, -(16**3000) + 1])
    | st.floats(allow_nan=True, allow_infinity=True)
)
# Fixed offsets, some of them of seconds, which neither TOML nor YAML writes.
_ZONES = st.builds(
    datetime.timezone,
    st.timedeltas(min_value=datetime.timedelta(hours=-23), max_value=datetime.timedelta(hours=23)),
)
_DATES = st.dates() | st.datetimes(timezones=st.none() | _ZONES) | st.times(timezones=st.none() | _ZONES)
_SCALARS = st.none() | st.booleans() | _NUMBERS | _TEXTS | _DATES


def _documents(
    scalars: st.SearchStrategy[Any], keys: st.SearchStrategy[Any], names: st.SearchStrategy[str] = _TEXTS
) -> st.SearchStrategy[Any]:
    values = st.recursive(
        scalars,
        lambda inner: st.lists(inner, max_size=4) | st.dictionaries(keys, inner, max_size=4),
        max_leaves=12,
    )
    components = st.dictionaries(names, st.dictionaries(keys, values, max_size=5), max_size=3)
    plans = st.dictionaries(keys, values, max_size=3)
    return st.builds(lambda c, p: {"components": c, "plan": p}, components, plans)


def _read_back(text: str, fmt: str) -> Any:
    return app_files.PARSERS[fmt.upper()](text, pathlib.Path(f"shown.{fmt}"))


def _place_of(message: str) -> str:
    return message.partition(" ")[0].partition(":")[0]


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(document=_documents(_SCALARS, _TEXTS | st.integers(-3, 3) | st.none()), fmt=st.sampled_from(FORMATS))
def test_a_generated_document_reads_back_the_same_or_is_refused_at_a_place(document: Any, fmt: str) -> None:
    try:
        text = show.dump(document, fmt)  # type: ignore[arg-type]
    except show.CannotShow as error:
        message = str(error)
        assert "\n" not in message
        place = _place_of(message)
        assert place.startswith(("components", "plan")), message
        return
    back = _read_back(text, fmt)
    assert differences(document, back) is None, (differences(document, back), text)


# What every format holds: booleans, 64-bit integers, finite floats, texts without a lone
# surrogate.
_PLAIN_TEXTS = _TEXTS.filter(lambda text: "\ud800" not in text)
_COMMON = (
    st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**63 - 1)
    | st.floats(allow_nan=False, allow_infinity=False)
    | _PLAIN_TEXTS
)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(document=_documents(_COMMON, _PLAIN_TEXTS, _PLAIN_TEXTS), fmt=st.sampled_from(FORMATS))
def test_a_generated_document_of_common_values_reads_back_in_every_format(document: Any, fmt: str) -> None:
    back = _read_back(show.dump(document, fmt), fmt)  # type: ignore[arg-type]
    assert differences(document, back) is None, differences(document, back)


# -- values given with --set --------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("value", "read"),
    [
        pytest.param("NaN", "NaN", id="NaN is text"),
        pytest.param("Infinity", "Infinity", id="Infinity is text"),
        pytest.param("-Infinity", "-Infinity", id="-Infinity is text"),
        pytest.param("1e308", 1e308, id="a large float"),
        pytest.param(str(2**64), 2**64, id="an integer past 64 bits"),
    ],
)
def test_a_set_value_is_read_as_json_or_as_text(tmp_path: pathlib.Path, value: str, read: Any) -> None:
    source = tmp_path / "app.json"
    source.write_text(_json_app({"x": 0}), encoding="utf-8")
    proc = command("show", str(source), "--set", f"a.x={value}", "--format", "json", cwd=tmp_path)
    assert proc.returncode == 0, report(proc)
    shown = json.loads(proc.stdout)["components"]["a"]["x"]
    assert shown == read and type(shown) is type(read), report(proc)


@pytest.mark.parametrize(
    ("value", "message"),
    [
        pytest.param("1e400", "'1e400' is a number beyond the range of a float", id="a float past its range"),
        pytest.param("[1, -1e999]", "'-1e999' is a number beyond the range of a float", id="within a list"),
        pytest.param("9" * 5000, "is a number of more digits than the interpreter reads", id="5,000 digits"),
        pytest.param("[NaN]", "is neither JSON nor text", id="NaN within a list"),
    ],
)
def test_a_set_value_that_json_cannot_give_is_refused_in_one_line(
    tmp_path: pathlib.Path, value: str, message: str
) -> None:
    source = tmp_path / "app.json"
    source.write_text(_json_app({"x": 0}), encoding="utf-8")
    for subcommand in ("show", "run"):
        proc = command(subcommand, str(source), "--set", f"a.x={value}", cwd=tmp_path)
        assert proc.returncode == 2 and proc.stdout == "", report(proc)
        assert len(proc.stderr.splitlines()) == 1 and message in proc.stderr, report(proc)


def test_toml_writes_what_its_reader_refuses_raw_as_escapes() -> None:
    tomllib: Any = pytest.importorskip("tomllib" if sys.version_info >= (3, 11) else "tomli")
    document = {"components": {"a": {"s": '\x7f\x00\x1b"\\\x85\u2028', "k\x7f": 1}}, "plan": {}}
    text = show.dump(document, "toml")
    assert "\x7f" not in text and "\x85" not in text and "\u2028" not in text, text
    assert tomllib.loads(text) == document


@pytest.mark.parametrize(
    ("args", "where"),
    [
        pytest.param([], "site.yaml:3:5: ", id="at the file that gave the value"),
        pytest.param(["--set", "a.x=null"], "", id="not where --set gave it"),
        pytest.param(
            ["--set", 'a={"__reference__": "app.A", "x": null}'], "", id="not where --set gave its table"
        ),
        pytest.param(["--set", "+a.y=1"], "site.yaml:3:5: ", id="another entry set"),
    ],
)
def test_a_refusal_names_the_line_and_column_of_the_value(
    tmp_path: pathlib.Path, args: list[str], where: str
) -> None:
    (tmp_path / "base.json").write_text(_json_app({"x": 1}), encoding="utf-8")
    (tmp_path / "site.yaml").write_text("components:\n  a:\n    x: null\n", encoding="utf-8")
    proc = command("show", "base.json", "site.yaml", *args, "--format", "toml", cwd=tmp_path)
    assert proc.returncode == 2, report(proc)
    assert proc.stderr == (
        f"morvel: error: {where}cannot show the application as TOML: "
        "components.a.x is null, which TOML cannot hold\n"
    ), report(proc)
