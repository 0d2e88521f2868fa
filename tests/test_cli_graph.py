"""`morvel graph`: the composition graph as DOT and Mermaid, and drawn by Graphviz."""

from __future__ import annotations

import pathlib
import shutil
import subprocess
from typing import Any

import pytest
from test_cli_support import PIPELINE, app_of, command, morvel, report, write_app

needs_dot = pytest.mark.skipif(shutil.which("dot") is None, reason="Graphviz's dot is not installed")

COMPONENTS: dict[str, Any] = {
    "store": {"__reference__": "app.Store"},
    "clock": {"__reference__": "app.Clock"},
    "writer": {
        "__reference__": "app.Writer",
        "__compose__": ["store", "ghost"],
        "clock": "__compose__",
        "__mirror__": {"store": "backend"},
        "mode": "w",
    },
    'odd "name"': {"__reference__": "app.Odd<T>", "writer": "__compose__"},
}
PLAN = {
    "__rule__": "linear",
    "__action__": [
        {"__name__": "writer", "__enable__": True},
        {"__name__": "clock", "__enable__": False},
        {"__name__": "writer", "__enable__": True},
    ],
}


def test_the_graph_holds_components_injections_and_the_plan() -> None:
    graph = morvel.graph.build(app_of(COMPONENTS, PLAN))
    assert {name: (node.class_key, node.steps, node.missing) for name, node in graph.nodes.items()} == {
        "store": ("app.Store", [], False),
        "clock": ("app.Clock", [(2, False)], False),
        "writer": ("app.Writer", [(1, True), (3, True)], False),
        'odd "name"': ("app.Odd<T>", [], False),
        "ghost": (None, [], True),
    }
    # An arrow from the injected component to the one receiving it, labelled with the keyword.
    assert [(e.source, e.target, e.keyword) for e in graph.edges] == [
        ("clock", "writer", "clock"),
        ("store", "writer", "backend"),
        ("ghost", "writer", "ghost"),
        ("writer", 'odd "name"', "writer"),
    ]
    assert graph.order == ["writer"]
    assert graph.nodes["writer"].plan == "steps 1, 3"
    assert graph.nodes["clock"].plan == "step 2 (disabled)"


def test_dot_output() -> None:
    dot = morvel.graph.to_dot(morvel.graph.build(app_of(COMPONENTS, PLAN)), title="my app")
    assert dot.startswith("digraph morvel {\n")
    assert '  "store" -> "writer" [label="backend"];' in dot
    assert '  "writer" -> "odd \\"name\\"" [label="writer"];' in dot
    assert "<b>odd &quot;name&quot;</b>" in dot and "app.Odd&lt;T&gt;" in dot
    assert (
        '"ghost" [label=<<b>ghost</b><br/><font point-size="10">no such component</font>>, style="dashed"'
        in dot
    )
    assert "steps 1, 3" in dot and "step 2 (disabled)" in dot
    assert 'label="my app"' in dot


@needs_dot
def test_graphviz_reads_the_dot_output(tmp_path: pathlib.Path) -> None:
    dot = morvel.graph.to_dot(morvel.graph.build(app_of(COMPONENTS, PLAN)))
    proc = subprocess.run(["dot", "-Tcanon"], input=dot, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""


def test_mermaid_output() -> None:
    mermaid = morvel.graph.to_mermaid(morvel.graph.build(app_of(COMPONENTS, PLAN)), title="my app")
    lines = mermaid.splitlines()
    assert lines[:4] == ["---", 'title: "my app"', "---", "flowchart LR"]
    assert '  n2["writer<br/>app.Writer<br/>steps 1, 3"]' in lines
    assert '  n3["odd #quot;name#quot;<br/>app.Odd#lt;T#gt;"]' in lines
    assert '  n0 -->|"backend"| n2' in lines
    assert '  n4 -->|"ghost"| n2' in lines
    assert "  class n2 run" in lines and "  class n4 missing" in lines


@pytest.mark.parametrize(
    ("args", "start"),
    [([], b"digraph morvel {"), (["-f", "mermaid"], b"flowchart LR"), (["-o", "out.mmd"], b"flowchart LR")],
    ids=["dot to stdout", "mermaid to stdout", "mermaid by extension"],
)
def test_graph_command_writes_text_formats(tmp_path: pathlib.Path, args: list[str], start: bytes) -> None:
    proc = command("graph", str(PIPELINE), *args, cwd=tmp_path)
    assert proc.returncode == 0, report(proc)
    written = (tmp_path / "out.mmd").read_bytes() if "-o" in args else proc.stdout.encode()
    assert written.startswith(start)
    assert b"wordfreq_app.text.Tokenizer" in written


@needs_dot
@pytest.mark.parametrize(
    ("name", "magic"), [("g.svg", b"<svg"), ("g.png", b"\x89PNG\r\n\x1a\n")], ids=["svg", "png"]
)
def test_graph_command_draws_with_graphviz(tmp_path: pathlib.Path, name: str, magic: bytes) -> None:
    proc = command("graph", str(PIPELINE), "-o", name, cwd=tmp_path)
    assert proc.returncode == 0, report(proc)
    assert magic in (tmp_path / name).read_bytes()[:400]


def test_graph_command_without_graphviz_says_what_to_install(tmp_path: pathlib.Path) -> None:
    empty = tmp_path / "bin"
    empty.mkdir()
    proc = command("graph", str(PIPELINE), "-f", "svg", cwd=tmp_path, env={"PATH": str(empty)})
    assert proc.returncode == 2, report(proc)
    assert proc.stderr.strip() == (
        "morvel: error: drawing SVG needs Graphviz's dot, which is not installed (on Debian: apt-get install "
        "graphviz); --format dot or mermaid need nothing"
    ), report(proc)


def test_the_api_without_graphviz_names_the_forms_not_the_option(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("PATH", "")
    with pytest.raises(morvel.graph.GraphvizMissing) as raised:
        morvel.graph.render(morvel.graph.build(morvel.load(PIPELINE)), "png")
    assert raised.value.form == "png"
    message = str(raised.value)
    assert message.startswith("drawing PNG needs Graphviz's dot") and "--format" not in message


def test_graph_draws_a_broken_application_as_far_as_it_reads(tmp_path: pathlib.Path) -> None:
    path = write_app(
        tmp_path,
        {"a": {"__reference__": "m.A", "__compose__": 5, "b": "__compose__"}, "b": 7, 3: {}},
        {"__rule__": "linear", "__action__": "nonsense"},
    )
    proc = command("graph", str(path), cwd=tmp_path)
    assert proc.returncode == 0, report(proc)
    assert '"a" [' in proc.stdout and '"b" [' in proc.stdout, report(proc)


@pytest.mark.parametrize(
    "name",
    ["\x1b[31mred\x1b[0m", "lone\udc80surrogate", "tab\tand\nnewline", "bell\x07", "c1\x9bcontrol"],
    ids=["escape sequence", "lone surrogate", "tab and newline", "bell", "C1 control"],
)
@pytest.mark.parametrize("form", ["dot", "mermaid"])
def test_a_drawing_holds_no_control_character_and_encodes(name: str, form: str) -> None:
    components = {
        name: {"__reference__": f"m.{name}", "__compose__": [f"{name}!"]},
        "other": {"__reference__": "m.X", name: "__compose__"},
    }
    plan = {"__rule__": "linear", "__action__": [{"__name__": name, "__enable__": True}]}
    graph = morvel.graph.build(morvel.Application(components, plan))
    drawn = morvel.graph.render(graph, form, title=name).decode("utf-8")
    assert not [c for c in drawn if c != "\n" and not c.isprintable()], drawn
    assert "\\x1b" in drawn or "\\udc80" in drawn or "\\x" in drawn
