"""What the command's start-up and the check's closing step leave out until they are needed: the
modules a plain run never uses, the other commands' options, the duplicate-key scan of a file
that cannot hold a key twice, and type checking for classes without annotations. Each cheap
way is held against the full one it stands for."""

from __future__ import annotations

import contextlib
import functools
import inspect
import io
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
from typing import Any

import pytest
from test_cli_support import PACKAGE_DIR, RUNTIME_DIR, plan_of, report, twice_by_reading, write_app

from morvel import cli, duplicates, registry, typecheck

GUIDE_APP = pathlib.Path(__file__).resolve().parent / "guide_app"

# -- the modules a run imports ----------------------------------------------------------------------

# Imported by nothing a plain run needs: argparse (its options are told without it) with
# gettext and locale, typing, dataclasses and the compression modules that shutil brings;
# inspect (a plain class's parameters are read from its `__init__`'s code); the other
# commands' modules; the positions' reader, used only to place problems; the writer of whole
# files and guarded streams, used only when a write fails or a file is written; the reader of
# `--set` overrides, used only when there are some; the terminal's safe text, used only to
# say something.
LAZY = (
    "argparse",
    "inspect",
    "gettext",
    "locale",
    "typing",
    "dataclasses",
    "shutil",
    "bz2",
    "lzma",
    "unicodedata",
    "morvel.positions",
    "morvel.planning",
    "morvel.graph",
    "morvel.show",
    "morvel.schema",
    "morvel.sweep",
    "morvel.writing",
    "morvel.overrides",
    "morvel.terminal",
)

PLAIN = textwrap.dedent(
    """
    class Part:
        def __init__(self, logger, a, b=2, **injected):
            self.a = a

        def __call__(self):
            return None
    """
)

ANNOTATED = textwrap.dedent(
    """
    class Part:
        def __init__(self, logger, a: int, b: list[str] | None = None):
            self.a = a

        def __call__(self):
            return None
    """
)

CHILD = """
import runpy, sys
sys.argv = ["morvel", *{args!r}]
status = 0
try:
    runpy.run_module("morvel", run_name="__main__", alter_sys=True)
except SystemExit as stop:
    status = stop.code
with open({out!r}, "w", encoding="utf-8") as out:
    out.write("\\n".join([str(status), *sorted(sys.modules)]))
"""


def imported(folder: pathlib.Path, *args: str) -> tuple[int, set[str], subprocess.CompletedProcess[str]]:
    """The exit status of `morvel ARGS` in a fresh interpreter and the modules it imported."""
    out = folder / "modules.txt"
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(
        filter(None, [str(PACKAGE_DIR), str(RUNTIME_DIR), environment.get("PYTHONPATH")])
    )
    proc = subprocess.run(
        [sys.executable, "-c", CHILD.format(args=list(args), out=str(out))],
        cwd=folder,
        env=environment,
        capture_output=True,
        text=True,
        timeout=120,
    )
    status, *modules = out.read_text(encoding="utf-8").splitlines()
    return int(status or 0), set(modules), proc


@pytest.fixture
def plain_app(tmp_path: pathlib.Path) -> pathlib.Path:
    (tmp_path / "mvplain.py").write_text(PLAIN, encoding="utf-8")
    components = {
        "first": {"__reference__": "mvplain.Part", "a": 1, "b": "text: two"},
        "second": {"__reference__": "mvplain.Part", "a": [1, 2], "__compose__": ["first"]},
    }
    return write_app(tmp_path, components, plan_of("first", "second"))


@pytest.fixture
def guide_app(tmp_path: pathlib.Path) -> pathlib.Path:
    """The guide's first application, on the guide's own classes (one of them annotated)."""
    for name in ("app.py", "data.txt"):
        shutil.copy(GUIDE_APP / name, tmp_path / name)
    components = {
        "source": {"__reference__": "app.Source", "file": "data.txt"},
        "report": {"__reference__": "app.Report", "__compose__": ["source"], "top": 10},
        "sample": {"__reference__": "app.Sample", "size": 3},
    }
    return write_app(tmp_path, components, plan_of("source", "report"))


@pytest.mark.parametrize(
    "options",
    [
        pytest.param(["run", "-q"], id="checked"),
        pytest.param(["run", "-q", "--no-check"], id="unchecked"),
        pytest.param(["check", "--import"], id="a check"),  # which writes its report (`writing`, `terminal`)
    ],
)
@pytest.mark.parametrize("app", ["plain_app", "guide_app"])
def test_a_quiet_run_of_a_plain_file_imports_none_of_the_lazy_modules(
    app: str, options: list[str], request: pytest.FixtureRequest
) -> None:
    path: pathlib.Path = request.getfixturevalue(app)
    status, modules, proc = imported(path.parent, options[0], str(path), *options[1:])
    assert status == 0, report(proc)
    assert "morvel.runner" in modules  # the child did run the command
    written = ["morvel.writing", "morvel.terminal"] if options[0] == "check" else []
    assert sorted(modules.intersection(LAZY).difference(written)) == []


@pytest.mark.parametrize("words", [["--version"], ["-v", "--version"]], ids=" ".join)
def test_the_version_is_told_without_argparse(tmp_path: pathlib.Path, words: list[str]) -> None:
    status, modules, proc = imported(tmp_path, *words)
    assert status == 0, report(proc)
    assert "argparse" not in modules and "morvel.cli" in modules


@pytest.mark.parametrize(
    ("setting", "status", "said"),
    [
        pytest.param("first.a=[3]", 0, "", id="applied"),
        pytest.param("plan.x=1", 2, "--set changes components", id="refused"),
        pytest.param("first.a", 2, "morvel: error:", id="unread"),
    ],
)
def test_an_override_loads_its_reader_when_given(
    plain_app: pathlib.Path, setting: str, status: int, said: str
) -> None:
    told, modules, proc = imported(plain_app.parent, "run", str(plain_app), "-q", "--set", setting)
    assert (told, "morvel.overrides" in modules) == (status, True), report(proc)
    assert said in proc.stderr and "Traceback" not in proc.stderr, report(proc)


def test_the_package_names_the_override_classes_of_their_module() -> None:
    import morvel
    from morvel import overrides

    assert (morvel.Override, morvel.OverrideError) == (overrides.Override, overrides.OverrideError)
    assert {"Override", "OverrideError"} <= set(morvel.__all__)


def test_a_problem_that_shows_a_signature_still_shows_it(tmp_path: pathlib.Path) -> None:
    (tmp_path / "mvplain.py").write_text(PLAIN, encoding="utf-8")
    components = {"first": {"__reference__": "mvplain.Part", "b": 3}}
    path = write_app(tmp_path, components, plan_of("first"))
    status, modules, proc = imported(tmp_path, "run", str(path), "-q")
    assert status == 1, report(proc)
    assert "mvplain.Part(logger, a, b=2, **injected) needs the keyword 'a'" in proc.stderr, report(proc)
    assert "inspect" in modules


def test_types_are_checked_without_typing_for_annotations_that_do_not_need_it(
    tmp_path: pathlib.Path,
) -> None:
    (tmp_path / "mvtyped.py").write_text(ANNOTATED, encoding="utf-8")
    components = {"part": {"__reference__": "mvtyped.Part", "a": "one", "b": ["x", 2]}}
    path = write_app(tmp_path, components, plan_of("part"))
    status, modules, proc = imported(tmp_path, "check", str(path), "--import")
    assert status == 1, report(proc)
    mismatched = [line for line in proc.stdout.splitlines() if "type-mismatch" in line]
    assert len(mismatched) == 2, report(proc)
    assert "takes 'a' as int, not a str ('one')" in mismatched[0], report(proc)
    assert "takes 'b' as list[str] | None, not a list ([" in mismatched[1], report(proc)
    assert "typing" not in modules


# -- the parser of the command given --------------------------------------------------------------


@pytest.mark.parametrize(
    ("words", "command"),
    [
        pytest.param(["run", "app.json", "-q"], "run", id="run"),
        pytest.param(["-C", "run", "check", "x.json"], "check", id="-C takes the word after it"),
        pytest.param(["-Cdir", "graph", "x.json"], "graph", id="-CDIR"),
        pytest.param(["-C=dir", "show", "x.json"], "show", id="-C=DIR"),
        pytest.param(["schema"], "schema", id="schema"),
        pytest.param(["--help"], None, id="help"),
        pytest.param(["--version", "run"], None, id="version before the command"),
        pytest.param(["-C"], None, id="-C alone"),
        pytest.param(["-C-x", "run"], None, id="-C with a dash value"),
        pytest.param(["--", "run"], None, id="double dash"),
        pytest.param(["ru", "x.json"], None, id="an abbreviation"),
        pytest.param([], None, id="nothing"),
    ],
)
def test_the_command_is_told_before_parsing_only_when_nothing_else_can_come_first(
    words: list[str], command: str | None
) -> None:
    assert cli._command_of(words) == command


def _parsed(parser: Any, words: list[str]) -> tuple[str, str, object]:
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            result: object = vars(parser.parse_args(words))
        except SystemExit as stop:
            result = ("exit", stop.code)
    return out.getvalue(), err.getvalue(), result


@pytest.mark.parametrize(
    "words",
    [
        *(pytest.param([name, "--help"], id=f"{name} --help") for name in cli.COMMANDS),
        pytest.param(["run", "a.json", "-q", "--no-check", "--set", "x.y=1"], id="run options"),
        pytest.param(["run", "a.json", "b.yaml", "--json", "--print", "x.y"], id="run, two files"),
        pytest.param(["run", "a.json", "--json", "-q"], id="run, exclusive options"),
        pytest.param(["run", "a.json", "--bogus"], id="run, an unknown option"),
        pytest.param(["run"], id="run, no file"),
        pytest.param(["-C", "d", "check", "a.json", "--format", "jsn"], id="check, a bad choice"),
        pytest.param(["graph", "a.json", "-o", "x.svg"], id="graph"),
        pytest.param(["show", "a.json", "-f", "toml", "--only", "x"], id="show"),
        pytest.param(["schema", "--import"], id="schema"),
    ],
)
def test_the_parser_of_one_command_parses_and_tells_as_the_whole_parser(
    words: list[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv("COLUMNS", "90")
    command = cli._command_of(words)
    assert command is not None
    assert _parsed(cli._parser(command), words) == _parsed(cli._parser(), words)


@pytest.mark.parametrize(
    ("words", "told"),
    [
        pytest.param(["run", "a.json"], True, id="a file"),
        pytest.param(["run", "a.json", "-q"], True, id="quiet"),
        pytest.param(["run", "-q", "a.json", "b.yaml", "--no-check"], True, id="options around the files"),
        pytest.param(["run", "a.json", "--json", "--traceback", "--json"], True, id="an option twice"),
        pytest.param(["run", "-", "--quiet"], True, id="standard input"),
        pytest.param(["run", "run", "check"], True, id="files named as commands"),
        pytest.param(["run", "a.json", "-q", "b.json"], False, id="a second group of files"),
        pytest.param(["run", "a.json", "-q", "--json"], False, id="exclusive options"),
        pytest.param(["run", "-q"], False, id="no file"),
        pytest.param(["run"], False, id="nothing"),
        pytest.param(["run", "a.json", "--qui"], False, id="an abbreviation"),
        pytest.param(["run", "a.json", "--quiet=1"], False, id="a value to a flag"),
        pytest.param(["run", "a.json", "-qm"], False, id="flags together"),
        pytest.param(["run", "a.json", "--set", "a.b=1"], False, id="an option with a value"),
        pytest.param(["run", "a.json", "-m"], False, id="a sweep"),
        pytest.param(["run", "--", "a.json"], False, id="double dash"),
        pytest.param(["run", "a.json", "-h"], False, id="help"),
        pytest.param(["-C", "d", "run", "a.json"], False, id="-C first"),
        pytest.param(["check", "a.json"], True, id="a check"),
        pytest.param(["check", "--import", "a.json", "b.toml", "--json"], True, id="a check's flags"),
        pytest.param(["check", "a.json", "-q"], False, id="a flag of the run's to a check"),
        pytest.param(["check", "a.json", "--no-check"], False, id="another flag of the run's"),
        pytest.param(["check", "a.json", "-f", "github"], False, id="a check's option with a value"),
        pytest.param(["graph", "a.json"], False, id="another command"),
    ],
)
def test_a_plain_run_is_told_as_the_parser_tells_it(words: list[str], told: bool) -> None:
    quick = cli._plain_run(words)
    assert (quick is not None) is told
    if quick is not None:
        assert vars(quick) == vars(cli._parser().parse_args(words))


@pytest.mark.parametrize("columns", [None, "", "0", "-3", "wide", "55", "200"])
def test_the_help_width_is_the_one_shutil_tells(columns: str | None, monkeypatch: pytest.MonkeyPatch) -> None:
    if columns is None:
        monkeypatch.delenv("COLUMNS", raising=False)
    else:
        monkeypatch.setenv("COLUMNS", columns)
    assert cli.terminal_columns() == shutil.get_terminal_size().columns


# -- keys given twice: the cheap proof against reading every key ------------------------------------


def _lists_first(count: int) -> str:
    # Many lists of plain values met before the list whose tables hold a key twice.
    scalars = ", ".join(f'"l{i}": [{i}, "x", [true, null]]' for i in range(count))
    return '{"a": {' + scalars + '}, "z": [{"k": 1}, {"k": 1, "k": 2}]}'


TEXTS = [
    pytest.param('{"a": 1, "b": 2}', id="flat"),
    pytest.param('{"a": 1, "a": 2}', id="flat, twice"),
    pytest.param('{\n  "a": {\n    "b": [1, 2],\n    "c": "x"\n  }\n}', id="indented"),
    pytest.param('{"a": {"b": 1, "c": {"d": 1, "d": 1}}}', id="nested, twice"),
    pytest.param('{"a": [{"b": 1}, {"b": 1, "b": 2}]}', id="in a list's table, twice"),
    pytest.param('{"a": [[[{"b": 1, "c": 2}]]], "b": [[], [{}]]}', id="deep lists"),
    pytest.param('{"a": [[[{"b": 1, "b": 2}]]]}', id="deep lists, twice"),
    pytest.param('{"a": 1, "\\u0061": 2}', id="a key and its escape"),
    pytest.param('{"\\u0061": 1, "b": 2}', id="an escaped key"),
    pytest.param('{"a": "\\"b\\": 1, \\"b\\": 2"}', id="keys in a text"),
    pytest.param('{"a": "\\"b\\": 1", "a": "\\"b\\": 2"}', id="keys in texts, twice"),
    pytest.param('{"url": "db://host:5432", "b": "c:d"}', id="colons in texts"),
    pytest.param('{"url": "db://host:5432", "url": "x"}', id="colons in texts, twice"),
    pytest.param('{"a" : 1, "b"\t:2, "c"\n:3, "d"\r\n: 4}', id="space before colons"),
    pytest.param('{"a" : 1, "a"\t: 2, "u": "::::"}', id="space before colons, twice"),
    pytest.param('{"a\\\\": 1, "b": "\\\\\\":"}', id="a key ending in a backslash"),
    pytest.param('{"a\\\\": 1, "a\\\\": 2, "b": ":"}', id="a key ending in a backslash, twice"),
    pytest.param('{"": 1, "": 2}', id="the empty key, twice"),
    pytest.param('[{"a": 1}, {"a": 1, "b": {"c": [1, {"d": 0}]}}]', id="a list at the top"),
    pytest.param('[{"a": 1}, {"a": 1, "b": {"c": [1, {"d": 0, "d": 1}]}}]', id="a list at the top, twice"),
    pytest.param(_lists_first(40), id="lists of plain values first, twice"),
    pytest.param(_lists_first(40).replace('"k": 1, "k"', '"k": 1, "j"'), id="lists of plain values first"),
]


@pytest.mark.parametrize("text", TEXTS)
def test_the_cheap_proof_tells_clean_only_what_reading_every_key_does(text: str) -> None:
    expected = twice_by_reading(text)
    found = duplicates.json_duplicates(text, json.loads(text))
    assert sorted(key for _, key in found) == expected


@pytest.mark.parametrize("text", TEXTS)
def test_the_counted_entries_reach_no_further_than_the_document_holds(text: str) -> None:
    document = json.loads(text)
    every = duplicates.entries(document)
    assert duplicates.entries_reaching(document, every + 1) == every
    for enough in range(every + 1):
        assert enough <= duplicates.entries_reaching(document, enough) <= every


def test_entries_added_after_reading_do_not_hide_a_key_given_twice() -> None:
    text = '{"a": {"b": 1, "b": 2}, "c": {}}'
    document = json.loads(text)
    document["c"].update(x=1, y=2, z=3)  # as --set adds entries, told as `changed`
    found = duplicates.json_duplicates(text, document, changed=3)
    assert found == [(("a",), "b")]


# -- types: classes without annotations are told so without inspect ---------------------------------


def _wrapping(function: Any) -> Any:
    @functools.wraps(function)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        return function(*args, **kwargs)

    return wrapper


class NoInit:
    pass


class Plain:
    def __init__(self, logger, a, b=2):  # type: ignore[no-untyped-def]
        pass


class LoggerAnnotated:
    def __init__(self, logger: object, a=1) -> None:  # type: ignore[no-untyped-def]
        pass


class Annotated:
    def __init__(self, a: int) -> None:
        pass


class Wrapped:
    @_wrapping
    def __init__(self, a: int) -> None:
        pass


class WrappedPlain:
    @_wrapping
    def __init__(self, a):  # type: ignore[no-untyped-def]
        pass


class WithNew:
    def __new__(cls, a: int) -> WithNew:
        return super().__new__(cls)

    def __init__(self, a):  # type: ignore[no-untyped-def]
        pass


class Meta(type):
    def __call__(cls, a: int) -> Any:
        return super().__call__()


class WithMeta(metaclass=Meta):
    def __init__(self):  # type: ignore[no-untyped-def]
        pass


class Signed:
    __signature__ = inspect.Signature(
        [inspect.Parameter("a", inspect.Parameter.KEYWORD_ONLY, annotation=int)]
    )

    def __init__(self, **kwargs):  # type: ignore[no-untyped-def]
        pass


@pytest.mark.parametrize(
    ("cls", "cheap"),
    [
        pytest.param(NoInit, True, id="no __init__"),
        pytest.param(Plain, True, id="plain"),
        pytest.param(LoggerAnnotated, True, id="only logger and return annotated"),
        pytest.param(Annotated, False, id="annotated"),
        pytest.param(Wrapped, False, id="a wrapped __init__"),
        pytest.param(WrappedPlain, False, id="a wrapped plain __init__"),
        pytest.param(WithNew, False, id="a __new__"),
        pytest.param(WithMeta, False, id="a metaclass __call__"),
        pytest.param(Signed, False, id="a __signature__"),
    ],
)
def test_a_class_is_told_unannotated_only_where_its_signature_has_no_annotation(
    cls: type, cheap: bool
) -> None:
    assert typecheck._unannotated(cls) is cheap
    signature = registry.signature(cls)
    assert signature is not None
    annotated = {
        p.name for p in signature.parameters.values() if p.annotation is not p.empty and p.name != "logger"
    }
    if cheap:
        assert annotated == set()
    assert typecheck.TypeChecker({}).annotations(cls) == {name: int for name in annotated}


# -- signatures: a plain class's parameters are read from its code, without inspect -----------------


class Defaults:
    def __init__(self, a, b=2, c=None):  # type: ignore[no-untyped-def]
        pass


class KeywordOnly:
    def __init__(self, a, *, b, c=3):  # type: ignore[no-untyped-def]
        pass


class PositionalOnly:
    def __init__(self, a, /, b, c=1):  # type: ignore[no-untyped-def]
        pass


class SelfPositionalOnly:
    def __init__(self, /, a):  # type: ignore[no-untyped-def]
        pass


class StarArgs:
    def __init__(self, *parts, a):  # type: ignore[no-untyped-def]
        pass


class StarFirst:
    def __init__(*args, **kwargs):  # type: ignore[no-untyped-def]
        pass


class StarStar:
    def __init__(self, a, **rest):  # type: ignore[no-untyped-def]
        pass


class Everything:
    def __init__(self, p, /, q=1, *args, k, m=2, **rest):  # type: ignore[no-untyped-def]
        local = (p, q, args, k, m, rest)
        self.local = local


class Locals:
    def __init__(self, a, b=1):  # type: ignore[no-untyped-def]
        first = a
        second = b
        self.both = (first, second)


class Inherited(KeywordOnly):
    def __call__(self) -> None:
        pass


class TextSigned:
    # A class without an `__init__` whose docstring gives its signature.
    __doc__ = "TextSigned(a, b=1)\n--\n\nTakes a and b."


class NoObject:
    def __init__(*, a):  # type: ignore[no-untyped-def]
        pass


class NoParameters:
    def __init__():  # type: ignore[misc,no-untyped-def]
        pass


class DictChild(dict):  # type: ignore[type-arg]
    def __init__(self, a):  # type: ignore[no-untyped-def]
        super().__init__()


class ListChild(list):  # type: ignore[type-arg]
    pass


class ExceptionChild(Exception):
    def __init__(self, message, code=1):  # type: ignore[no-untyped-def]
        super().__init__(message)


class Partial:
    _partialmethod = None

    def __init__(self, a):  # type: ignore[no-untyped-def]
        pass


def _dataclass() -> type:
    import dataclasses

    @dataclasses.dataclass
    class Record:
        a: int
        b: str = "x"
        c: list[int] = dataclasses.field(default_factory=list)

    return Record


def _pybind11_class() -> type:
    import _morvel

    return _morvel.Core


def _from_signature(cls: type) -> tuple[registry.Parameter, ...] | None:
    signature = registry.signature(cls)
    if signature is None:
        return None
    return tuple((p.name, int(p.kind), p.default is not p.empty) for p in signature.parameters.values())


@pytest.mark.parametrize(
    ("make", "plain"),
    [
        pytest.param(lambda: NoInit, True, id="no __init__"),
        pytest.param(lambda: Plain, True, id="plain"),
        pytest.param(lambda: Defaults, True, id="defaults"),
        pytest.param(lambda: KeywordOnly, True, id="keyword-only"),
        pytest.param(lambda: PositionalOnly, True, id="positional-only"),
        pytest.param(lambda: SelfPositionalOnly, True, id="self positional-only"),
        pytest.param(lambda: StarArgs, True, id="*args"),
        pytest.param(lambda: StarFirst, True, id="*args takes the object"),
        pytest.param(lambda: StarStar, True, id="**kwargs"),
        pytest.param(lambda: Everything, True, id="every kind"),
        pytest.param(lambda: Locals, True, id="local variables"),
        pytest.param(lambda: Inherited, True, id="inherited __init__"),
        pytest.param(lambda: Annotated, True, id="annotated"),
        pytest.param(_dataclass, True, id="a dataclass"),
        pytest.param(lambda: Wrapped, False, id="functools.wraps"),
        pytest.param(lambda: Signed, False, id="__signature__"),
        pytest.param(lambda: WithMeta, False, id="metaclass __call__"),
        pytest.param(lambda: WithNew, False, id="__new__"),
        pytest.param(lambda: TextSigned, False, id="a docstring's text signature"),
        pytest.param(lambda: NoObject, False, id="an __init__ that cannot take the object"),
        pytest.param(lambda: NoParameters, False, id="an __init__ without parameters"),
        pytest.param(lambda: Partial, False, id="a _partialmethod attribute"),
        pytest.param(_pybind11_class, False, id="a pybind11 class"),
        pytest.param(lambda: DictChild, False, id="a dict subclass"),
        pytest.param(lambda: ListChild, False, id="a list subclass"),
        pytest.param(lambda: ExceptionChild, False, id="an Exception subclass"),
    ],
)
def test_the_parameters_read_are_those_of_the_signature_the_class_is_called_with(
    make: Any, plain: bool
) -> None:
    cls = make()
    read = registry.plain_parameters(cls)
    assert (read is not None) is plain
    expected = _from_signature(cls)
    assert registry.parameters(cls) == expected
    if plain:
        assert read == expected
