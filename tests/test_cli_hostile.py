"""Hostile application files and arguments: each one, run as the command in a child process
under a time and a memory limit, ends in a clean answer (one line on stderr and exit 2, or
the problem report and exit 1, or a run), never a traceback, a hang or a blown memory limit,
and the command writes nothing that a terminal would obey or a stream could not encode."""

from __future__ import annotations

import json
import os
import pathlib
import re
import resource
import subprocess
import sys
import textwrap
from collections.abc import Callable
from dataclasses import dataclass, field

import pytest
from test_cli_support import PACKAGE_DIR, RUNTIME_DIR, plan_of

SECONDS = 60  # far beyond what any case takes, short of a hang
MEMORY = 256 << 20  # address space: the interpreter needs about 100 MiB, no case more than a few
DEEP = 100_000  # nesting levels, far past the interpreter's recursion limit
NEAR = 700  # nesting levels that the JSON reader takes
NEAR_YAML = 200  # and PyYAML, which takes several calls a level
SANITIZED = os.environ.get("MORVEL_SANITIZED") == "1"

PARTS = textwrap.dedent(
    """
    class X:
        def __init__(self, logger, **entries):
            self.entries = entries

        def __call__(self):
            return {"same": self.entries.get("v")}
    """
)

# A list of ten lists, each the same list of ten ..., nine levels: 10**10 items when expanded,
# a few hundred bytes as written.
PILE = (
    "["
    + ", ".join(
        [f"&a0 [{', '.join(['x'] * 10)}]"]
        + [f"&a{i} [{', '.join([f'*a{i - 1}'] * 10)}]" for i in range(1, 10)]
    )
    + "]"
)
LAUGHS = textwrap.dedent(
    f"""
    components:
      c: {{__reference__: hostileparts.X, pile: {PILE}, v: *a9}}
    plan: {{__rule__: linear, __action__: [{{__name__: c, __enable__: true}}]}}
    """
)
# The same with merge keys: each mapping merges the one before it ten times.
MERGES = (
    "components:\n  m0: &m0 {"
    + ", ".join(f"k{i}: {i}" for i in range(10))
    + "}\n"
    + "".join(f"  m{i}: &m{i} {{<<: [{', '.join([f'*m{i - 1}'] * 10)}]}}\n" for i in range(1, 9))
    + "plan: {__rule__: linear, __action__: []}\n"
)
# The pile as the plan's rule, which execute reads as text.
RULE_PILE = textwrap.dedent(
    f"""
    components:
      c: {{__reference__: hostileparts.X}}
    plan: {{__rule__: {PILE}, __action__: [{{__name__: c, __enable__: true}}]}}
    """
)
SELF = textwrap.dedent(
    """
    components:
      a: {__reference__: hostileparts.X, x: &x [*x]}
    plan: {__rule__: linear, __action__: []}
    """
)
# A component name with a lone surrogate, an escape sequence and a C1 control (CSI), and an
# action naming it.
ODD = "\ud800\x1b[31mred\x9b2J"
ODD_JSON = json.dumps(
    {
        "components": {ODD: {"__refrence__": "m.A"}, "fine": {"__reference__": "hostileparts.X"}},
        "plan": plan_of(ODD, "fine"),
    }
)
APP = {"components": {"a": {"__reference__": "hostileparts.X", "x": 1}}, "plan": plan_of("a")}


def interpolations(count: int, value: str, last: object, **more: object) -> str:
    """An application of `count` components, each holding as its entry v the text `value`
    (`{i}` and `{j}` its number and the next); the last one's v is `last`, and `more` more."""
    components: dict[str, object] = {
        f"c{i}": {"__reference__": "hostileparts.X", "v": value.format(i=i, j=(i + 1) % count)}
        for i in range(count)
    }
    components[f"c{count - 1}"] = {"__reference__": "hostileparts.X", "v": last}
    components.update(more)
    return json.dumps({"components": components, "plan": plan_of("c0")})


CHAIN = interpolations(DEEP // 2, "${{components.c{j}.v}}", 7)
CIRCLE = interpolations(DEEP // 2, "${{components.c{j}.v}}", "${components.c0.v}")
LONG_TEXT = interpolations(
    2, "", "x", long={"__reference__": "hostileparts.X", "v": "${components.c1.v}" * DEEP}
)
MISSPELT = interpolations(
    DEEP // 5,
    "${{components.c0.w{i}}}",
    1,
    c0={"__reference__": "hostileparts.X", **{f"w{i}x": i for i in range(DEEP // 5)}},
)
PATH = interpolations(
    DEEP // 10, "${{components.c{j}}}", {"x": 1}, far={"v": "${components.c0" + ".v" * (DEEP // 10) + "}"}
)
PILE_OF_INTERPOLATIONS = LAUGHS.replace("[x, x", "['${components.c.w}', x").replace(
    "{__reference__: hostileparts.X,", "{__reference__: hostileparts.X, w: 1,"
)


def app_json(value: str) -> str:
    """An application whose component a holds `value` (JSON text) as its entry v."""
    return (
        '{"components": {"a": {"__reference__": "hostileparts.X", "v": '
        + value
        + "}}, "
        + ('"plan": {"__rule__": "linear", "__action__": [{"__name__": "a", "__enable__": true}]}}')
    )


def app_yaml(value: str) -> str:
    return (
        f"components:\n  a: {{__reference__: hostileparts.X, v: {value}}}\n"
        "plan: {__rule__: linear, __action__: [{__name__: a, __enable__: true}]}\n"
    )


def app_toml(value: str) -> str:
    return (
        f'[components.a]\n__reference__ = "hostileparts.X"\nv = {value}\n'
        '[plan]\n__rule__ = "linear"\n__action__ = [{__name__ = "a", __enable__ = true}]\n'
    )


def fifo(folder: pathlib.Path) -> None:
    os.mkfifo(folder / "app.json")


def zero_link(folder: pathlib.Path) -> None:
    (folder / "app.json").symlink_to("/dev/zero")


def folder_named(folder: pathlib.Path) -> None:
    (folder / "app.json").mkdir()


@dataclass
class Case:
    args: list[str]
    status: int
    stderr: str | None = None  # a pattern for the one line on stderr (exit 2)
    files: dict[str, str] = field(default_factory=dict)
    make: Callable[[pathlib.Path], None] | None = None
    stdin: bytes = b""
    stdout: str | None = None  # a pattern searched in stdout


DEEP_JSON = "cannot be read as JSON: nested too deeply"
CASES = {
    # Nesting deeper than the recursion limit, in every reader and in --set.
    "json arrays": Case(["check", "app.json"], 2, DEEP_JSON, {"app.json": app_json("[" * DEEP + "]" * DEEP)}),
    "json objects": Case(
        ["check", "app.json"], 2, DEEP_JSON, {"app.json": app_json('{"k": ' * DEEP + "1" + "}" * DEEP)}
    ),
    "toml arrays": Case(
        ["check", "app.toml"],
        2,
        "cannot be read as TOML: nested",
        {"app.toml": app_toml("[" * DEEP + "]" * DEEP)},
    ),
    "toml inline tables": Case(
        ["check", "app.toml"],
        2,
        "cannot be read as TOML: nested",
        {"app.toml": app_toml("{b = " * DEEP + "1" + "}" * DEEP)},
    ),
    "yaml sequences": Case(
        ["check", "app.yaml"],
        2,
        "cannot be read as YAML: nested",
        {"app.yaml": app_yaml("[" * DEEP + "]" * DEEP)},
    ),
    "yaml mappings": Case(
        ["check", "app.yaml"],
        2,
        "cannot be read as YAML: nested",
        {"app.yaml": app_yaml("{b: " * DEEP + "1" + "}" * DEEP)},
    ),
    "--set list": Case(
        ["check", "app.json", "--set", "a.x=" + "[" * 30_000 + "]" * 30_000],
        2,
        r"^morvel: error: '\[\[\[+'\.\.\. is nested too deeply",
        {"app.json": json.dumps(APP)},
    ),
    "--set table": Case(
        ["check", "app.json", "--set", "a.x=" + '{"k":' * 20_000 + "1" + "}" * 20_000],
        2,
        "is nested too deeply",
        {"app.json": json.dumps(APP)},
    ),
    # Deep, but within what the readers take: every command works.
    "near the limit, check": Case(
        ["check", "--import", "app.json"], 0, files={"app.json": app_json("[" * NEAR + "]" * NEAR)}
    ),
    "near the limit, run --json": Case(
        ["run", "--json", "app.json"], 0, files={"app.json": app_json("[" * NEAR + "]" * NEAR)}, stdout='"ok"'
    ),
    "near the limit, yaml": Case(
        ["check", "app.yaml"], 0, files={"app.yaml": app_yaml("[" * NEAR_YAML + "]" * NEAR_YAML)}
    ),
    "near the limit, graph": Case(
        ["graph", "app.json"], 0, files={"app.json": app_json("[" * NEAR + "]" * NEAR)}
    ),
    # YAML aliases: loading keeps shared values shared; nothing expands them.
    "aliases, check --import": Case(["check", "--import", "app.yaml"], 0, files={"app.yaml": LAUGHS}),
    "aliases, check --json": Case(["check", "--json", "app.yaml"], 0, files={"app.yaml": LAUGHS}),
    "aliases, run": Case(["run", "app.yaml"], 0, files={"app.yaml": LAUGHS}),
    "aliases, run --json": Case(
        ["run", "--json", "app.yaml"], 0, files={"app.yaml": LAUGHS}, stdout='"same": "list of 10 items"'
    ),
    "aliases, run --no-check": Case(["run", "--no-check", "app.yaml"], 0, files={"app.yaml": LAUGHS}),
    "aliases, graph": Case(["graph", "app.yaml"], 0, files={"app.yaml": LAUGHS}),
    "aliases, --set ~": Case(
        ["check", "app.yaml", "--set", "~c.v=1"],
        2,
        r"""'~c.v=1': c.v holds \[+"x", "x".*\.\.\., not the value given$""",
        {"app.yaml": LAUGHS},
    ),
    "aliases, --enable": Case(
        ["run", "app.yaml", "--enable", "c"],
        0,
        files={"app.yaml": LAUGHS.replace("__enable__: true}", "__enable__: false, also: *a9}")},
    ),
    "aliases as the rule, check": Case(
        ["check", "app.yaml"], 1, files={"app.yaml": RULE_PILE}, stdout="bad-rule"
    ),
    "aliases as the rule, run --json": Case(
        ["run", "--json", "app.yaml"], 1, files={"app.yaml": RULE_PILE}, stdout="bad-rule"
    ),
    "aliases as the rule, run --no-check": Case(
        ["run", "--no-check", "app.yaml"], 1, "Please select a schedule rule", {"app.yaml": RULE_PILE}
    ),
    "merge keys": Case(["check", "app.yaml"], 1, files={"app.yaml": MERGES}, stdout="missing-reference"),
    "self-reference, --set ~": Case(
        ["check", "app.yaml", "--set", "~a.x=1"],
        2,
        r"'~a.x=1': a.x holds \[\[\[\[.*\.\.\., not the value given$",
        {"app.yaml": SELF},
    ),
    "self-reference, check": Case(["check", "--import", "app.yaml"], 0, files={"app.yaml": SELF}),
    # Paths that are no regular file.
    "/dev/zero": Case(
        ["check", "/dev/zero"], 2, r"^morvel: error: /dev/zero: is a character device, not a file"
    ),
    "a link to /dev/zero": Case(
        ["run", "app.json"], 2, "app.json: is a character device, not a file", make=zero_link
    ),
    "a named pipe": Case(["check", "app.json"], 2, "app.json: is a named pipe, not a file", make=fifo),
    "a folder": Case(["check", "app.json"], 2, "app.json: is a folder, not a file$", make=folder_named),
    # Standard input, explicitly.
    "stdin, json": Case(
        ["check", "-"], 0, stdin=json.dumps(APP).encode(), stdout="^<stdin>: no problems found"
    ),
    "stdin, yaml": Case(
        ["run", "-", "--stdin-format", "yaml"], 0, stdin=app_yaml("[1, 2]").encode(), files={}
    ),
    "stdin, yaml read as json": Case(
        ["check", "-"],
        2,
        r"^morvel: error: <stdin>:1:1: not valid JSON: .* "
        r"\(standard input is read as JSON unless told otherwise\)$",
        stdin=app_yaml("1").encode(),
    ),
    "--stdin-format with a file": Case(
        ["check", "app.json", "--stdin-format", "toml"], 2, "--stdin-format", {"app.json": json.dumps(APP)}
    ),
    # Lone surrogates and control characters in names: shown escaped, in text and JSON.
    "odd names, check": Case(
        ["check", "app.json"], 1, files={"app.json": ODD_JSON}, stdout=r"\\ud800\\u001b\[31mred\\x9b2J"
    ),
    "odd names, check --json": Case(["check", "--json", "app.json"], 1, files={"app.json": ODD_JSON}),
    "odd names, run": Case(["run", "app.json"], 1, files={"app.json": ODD_JSON}),
    "odd names, run --json": Case(["run", "--json", "app.json"], 1, files={"app.json": ODD_JSON}),
    "odd names, run --no-check": Case(["run", "--no-check", "app.json"], 1, files={"app.json": ODD_JSON}),
    "odd names, check --format github": Case(
        ["check", "--format", "github", "app.json"], 1, files={"app.json": ODD_JSON}
    ),
    "odd names, show": Case(["show", "app.json"], 0, files={"app.json": ODD_JSON}, stdout=r"\\ud800"),
    "odd names, show yaml": Case(["show", "--format", "yaml", "app.json"], 0, files={"app.json": ODD_JSON}),
    "odd names, show toml": Case(
        ["show", "--format", "toml", "app.json"],
        2,
        "a lone surrogate, which TOML cannot write",
        {"app.json": ODD_JSON},
    ),
    "aliases, show": Case(["show", "app.yaml"], 0, files={"app.yaml": LAUGHS}),
    # Interpolations: long chains, circles, texts and paths, and many misspelt places.
    "interpolation chain, show": Case(["show", "app.json"], 0, files={"app.json": CHAIN}, stdout='"v": 7'),
    "interpolation chain, run": Case(["run", "-q", "app.json"], 0, files={"app.json": CHAIN}),
    "interpolation circle, check": Case(
        ["check", "app.json"], 1, files={"app.json": CIRCLE}, stdout=r"error\[interpolation-cycle\]"
    ),
    "interpolation circle, run --no-check": Case(
        ["run", "--no-check", "app.json"], 1, files={"app.json": CIRCLE}
    ),
    "a long text of interpolations, show": Case(["show", "app.json"], 0, files={"app.json": LONG_TEXT}),
    "many misspelt places, check": Case(
        ["check", "app.json"], 1, files={"app.json": MISSPELT}, stdout=r"error\[unknown-place\]"
    ),
    # Each text that is one interpolation of a table takes that table itself, shared: JSON would
    # write the tables of tables out again and again.
    "a place through many texts, show": Case(["show", "app.json"], 2, "shares values", {"app.json": PATH}),
    "a place through many texts, show yaml": Case(
        ["show", "-f", "yaml", "app.json"], 2, "nested too deeply", {"app.json": PATH}
    ),
    "a place through many texts, run": Case(["run", "-q", "app.json"], 0, files={"app.json": PATH}),
    "aliases holding an interpolation, show": Case(
        ["show", "app.yaml"], 0, files={"app.yaml": PILE_OF_INTERPOLATIONS}
    ),
    "aliases, show json": Case(
        ["show", "--format", "json", "app.yaml"], 2, "shares values", {"app.yaml": LAUGHS}
    ),
    # Values that the readers' constructors refuse.
    "json digits": Case(
        ["check", "app.json"],
        2,
        "app.json: cannot be read as JSON: .*4300",
        {"app.json": app_json("9" * 5000)},
    ),
    "toml digits": Case(
        ["check", "app.toml"],
        2,
        "app.toml: cannot be read as TOML: .*4300",
        {"app.toml": app_toml("9" * 5000)},
    ),
    "yaml digits": Case(
        ["check", "app.yaml"],
        2,
        r"app.yaml:2:\d+: not valid YAML: cannot be read as !!int",
        {"app.yaml": app_yaml("9" * 5000)},
    ),
    "yaml date": Case(
        ["check", "app.yaml"],
        2,
        r"app.yaml:2:\d+: not valid YAML: "
        r"cannot be read as !!timestamp \(ValueError: day is out of range for month\)$",
        {"app.yaml": app_yaml("2001-02-30")},
    ),
    "yaml !!bool": Case(
        ["check", "app.yaml"],
        2,
        r"app.yaml:2:\d+: not valid YAML: cannot be read as !!bool \(KeyError: 'maybe'\)$",
        {"app.yaml": app_yaml("!!bool maybe")},
    ),
    "yaml !!timestamp": Case(
        ["check", "app.yaml"],
        2,
        r"app.yaml:2:\d+: not valid YAML: cannot be read as !!timestamp",
        {"app.yaml": app_yaml("!!timestamp x")},
    ),
}


def limited(args: list[str], cwd: pathlib.Path, stdin: bytes) -> subprocess.CompletedProcess[bytes]:
    """The command in a child process limited to SECONDS and MEMORY."""

    def limit() -> None:
        # The sanitizer's runtime reserves terabytes of address space for its shadow memory, so
        # there only the time is limited; the plain run bounds the memory.
        if not SANITIZED:
            resource.setrlimit(resource.RLIMIT_AS, (MEMORY, MEMORY))

    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_DIR), str(RUNTIME_DIR)]))
    return subprocess.run(
        [sys.executable, "-m", "morvel", *args],
        cwd=cwd,
        env=environment,
        input=stdin,
        capture_output=True,
        timeout=SECONDS,
        preexec_fn=limit,
    )


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_a_hostile_input_gets_a_clean_answer(tmp_path: pathlib.Path, case: Case) -> None:
    (tmp_path / "hostileparts.py").write_text(PARTS)
    for name, text in case.files.items():
        (tmp_path / name).write_text(text, encoding="utf-8")
    if case.make is not None:
        case.make(tmp_path)
    proc = limited(case.args, tmp_path, case.stdin)
    # What the command writes is UTF-8 (no lone surrogate got through) and holds no control
    # character but the line ends.
    stdout, stderr = proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")
    shown = f"exit {proc.returncode}\n--- stdout\n{stdout[-3000:]}\n--- stderr\n{stderr[-3000:]}"
    assert proc.returncode == case.status, shown
    assert "Traceback" not in stderr, shown
    assert not re.search("[\x00-\x08\x0b-\x1f\x7f-\x9f]", stdout + stderr), shown
    if case.stderr is not None:
        assert len(stderr.splitlines()) == 1, shown
        assert re.search(case.stderr, stderr.rstrip("\n")), shown
    if case.stdout is not None:
        assert re.search(case.stdout, stdout, re.MULTILINE), shown
    if "--json" in case.args and proc.returncode != 2:
        document = json.loads(stdout)  # one document, nothing else
        if case.files.get("app.json") == ODD_JSON:
            named = [p["component"] for p in document["problems"]] + [
                p["path"][1] for p in document["problems"]
            ]
            assert ODD in named, shown  # the escapes read back as the name


def test_a_reader_that_goes_away_ends_the_command_quietly(tmp_path: pathlib.Path) -> None:
    components = {f"c{i}": {} for i in range(5000)}  # 5000 problems, more than a pipe holds
    (tmp_path / "app.json").write_text(json.dumps({"components": components, "plan": plan_of()}))
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_DIR), str(RUNTIME_DIR)]))
    proc = subprocess.run(
        ["bash", "-c", f'"{sys.executable}" -m morvel check app.json | head -n 1; exit "${{PIPESTATUS[0]}}"'],
        cwd=tmp_path,
        env=environment,
        capture_output=True,
        text=True,
        timeout=SECONDS,
    )
    assert proc.returncode == 1, proc.stderr
    assert re.match(r"app.json:(\d+:\d+: )?components.c0: error\[missing-reference\]", proc.stdout), (
        proc.stdout
    )
    assert proc.stderr == "", proc.stderr


@pytest.mark.parametrize("encoding", ["ascii", "latin-1", "utf-8"])
@pytest.mark.parametrize("form", ["text", "json"])
def test_names_a_stream_cannot_encode_are_escaped(tmp_path: pathlib.Path, encoding: str, form: str) -> None:
    names = ["café", "名前", ODD]
    components = {name: {"__refrence__": "m.A"} for name in names}
    (tmp_path / "app.json").write_text(json.dumps({"components": components, "plan": plan_of(*names)}))
    args = ["check", "app.json"] + (["--json"] if form == "json" else [])
    environment = dict(os.environ, PYTHONIOENCODING=encoding)
    environment["PYTHONPATH"] = os.pathsep.join([str(PACKAGE_DIR), str(RUNTIME_DIR)])
    proc = subprocess.run(
        [sys.executable, "-m", "morvel", *args],
        cwd=tmp_path,
        env=environment,
        capture_output=True,
        timeout=SECONDS,
    )
    stdout, stderr = proc.stdout.decode(encoding), proc.stderr.decode(encoding)
    assert proc.returncode == 1 and "Traceback" not in stderr, stderr
    if form == "json":
        named = {problem["component"] for problem in json.loads(stdout)["problems"]}
        assert named >= set(names), stdout
    else:
        assert ("café" in stdout) == (encoding != "ascii"), stdout
        assert ("名前" in stdout) == (encoding == "utf-8"), stdout
        assert "\\ud800\\u001b[31mred\\x9b2J" in stdout, stdout
