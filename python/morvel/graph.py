"""The composition graph of an application, as DOT or Mermaid, or drawn by Graphviz.

Components are the nodes, each labelled with its class key and, when the plan names it, with
its steps in the plan (the components the plan runs are shaded; a disabled step is marked so).
Marked entries are the edges: an arrow from A to B labelled k says that B receives the
component A as its keyword k (after "__mirror__"). A marked entry that names no component
points from a dashed node of that name.
"""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Any, Literal

from .app import Application
from .rules import ACTION, ENABLE, NAME, REFERENCE, as_dict, as_list, marked_targets, text

Format = Literal["dot", "mermaid", "svg", "png"]
FORMATS: tuple[Format, ...] = ("dot", "mermaid", "svg", "png")


class GraphvizMissing(RuntimeError):
    """Graphviz's `dot` is needed to draw SVG or PNG and is not installed."""


@dataclass
class Node:
    name: str
    class_key: str | None
    steps: list[tuple[int, bool]] = field(default_factory=list)  # (place in the plan, enabled)
    missing: bool = False

    @property
    def kind(self) -> str:
        return self.class_key or ("no such component" if self.missing else "no class key")

    @property
    def plan(self) -> str | None:
        """The steps of the plan that name the component: "step 1", "steps 2, 4 (disabled)"."""
        if not self.steps:
            return None
        shown = ", ".join(f"{p}" if on else f"{p} (disabled)" for p, on in self.steps)
        return ("steps " if len(self.steps) > 1 else "step ") + shown

    @property
    def label(self) -> str:
        return "\n".join(filter(None, [self.name, self.kind, self.plan]))


@dataclass(frozen=True)
class Edge:
    source: str  # the injected component
    target: str  # the component that receives it
    keyword: str


@dataclass
class Graph:
    nodes: dict[str, Node]
    edges: list[Edge]
    order: list[str]  # the enabled actions' components, in plan order


def _dict(value: object) -> dict[Any, Any] | None:
    try:
        return as_dict(value)
    except Exception:
        return None


def build(app: Application) -> Graph:
    """The graph of an application as far as it can be read: what `check` reports as errors
    is drawn where it can be (a missing component as a dashed node) or left out."""
    nodes: dict[str, Node] = {}
    edges: list[Edge] = []
    configs: dict[str, dict[Any, Any]] = {}
    for key, raw in app.components.items():
        if not isinstance(key, str):
            continue
        component = _dict(raw) or {}
        configs[key] = component
        try:
            class_key: str | None = text(component.get(REFERENCE)).decode("utf-8", "replace")
        except Exception:
            class_key = None
        nodes[key] = Node(key, class_key)
    for name, component in configs.items():
        for target, keyword in marked_targets(component):
            if target not in nodes:
                nodes[target] = Node(target, None, missing=True)
            edges.append(Edge(target, name, keyword))
    order: list[str] = []
    try:
        actions = as_list(app.plan.get(ACTION, []))
    except Exception:
        actions = []
    for place, raw in enumerate(actions, 1):
        action = _dict(raw)
        if action is None:
            continue
        try:
            name = text(action.get(NAME)).decode("utf-8", "replace")
        except Exception:
            continue
        enabled = bool(action.get(ENABLE, False))
        if name in nodes and not nodes[name].missing:
            nodes[name].steps.append((place, enabled))
            if enabled and name not in order:
                order.append(name)
    return Graph(nodes, edges, order)


def _dot_text(value: str) -> str:
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def _html(value: str) -> str:
    return value.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def _dot_label(node: Node) -> str:
    """An HTML-like label: the name in bold, the class key and the plan's steps below it."""
    lines = [f"<b>{_html(node.name)}</b>", f'<font point-size="10">{_html(node.kind)}</font>']
    if node.plan:
        lines.append(f'<font point-size="10" color="#2060a0">{_html(node.plan)}</font>')
    return "<" + "<br/>".join(lines) + ">"


def to_dot(graph: Graph, *, title: str | None = None) -> str:
    lines = [
        "digraph morvel {",
        "  rankdir=LR;",
        '  node [shape=box, style="rounded,filled", fillcolor="#f4f4f4", fontname="Helvetica"];',
        '  edge [fontname="Helvetica", fontsize=10];',
    ]
    if title:
        lines.append(f'  label={_dot_text(title)}; labelloc=t; fontname="Helvetica";')
    for node in graph.nodes.values():
        attributes = [f"label={_dot_label(node)}"]
        if node.missing:
            attributes.append('style="dashed", color="#b00020", fontcolor="#b00020"')
        elif any(on for _, on in node.steps):
            attributes.append('fillcolor="#dbe9f6"')
        lines.append(f"  {_dot_text(node.name)} [{', '.join(attributes)}];")
    for edge in graph.edges:
        lines.append(
            f"  {_dot_text(edge.source)} -> {_dot_text(edge.target)} [label={_dot_text(edge.keyword)}];"
        )
    lines.append("}")
    return "\n".join(lines) + "\n"


def _mermaid_text(value: str) -> str:
    escaped = value.replace("&", "#amp;").replace('"', "#quot;").replace("<", "#lt;").replace(">", "#gt;")
    return '"' + escaped.replace("\n", "<br/>") + '"'


def to_mermaid(graph: Graph, *, title: str | None = None) -> str:
    ids = {name: f"n{i}" for i, name in enumerate(graph.nodes)}
    lines = []
    if title:
        lines += ["---", f"title: {json.dumps(title)}", "---"]
    lines.append("flowchart LR")
    for node in graph.nodes.values():
        lines.append(f"  {ids[node.name]}[{_mermaid_text(node.label)}]")
    for edge in graph.edges:
        lines.append(f"  {ids[edge.source]} -->|{_mermaid_text(edge.keyword)}| {ids[edge.target]}")
    missing = [ids[n.name] for n in graph.nodes.values() if n.missing]
    run = [ids[n.name] for n in graph.nodes.values() if any(on for _, on in n.steps)]
    if run:
        lines.append("  classDef run fill:#dbe9f6,stroke:#2060a0")
        lines.append(f"  class {','.join(run)} run")
    if missing:
        lines.append("  classDef missing stroke:#b00020,stroke-dasharray:4 3,color:#b00020")
        lines.append(f"  class {','.join(missing)} missing")
    return "\n".join(lines) + "\n"


def render(graph: Graph, form: Format, *, title: str | None = None) -> bytes:
    """The graph in the given format; SVG and PNG are drawn by Graphviz's `dot`."""
    if form == "dot":
        return to_dot(graph, title=title).encode()
    if form == "mermaid":
        return to_mermaid(graph, title=title).encode()
    import shutil
    import subprocess

    dot = shutil.which("dot")
    if dot is None:
        raise GraphvizMissing(
            f"drawing {form.upper()} needs Graphviz's dot, which is not installed "
            "(on Debian: apt-get install graphviz); --format dot or mermaid need nothing"
        )
    proc = subprocess.run(
        [dot, f"-T{form}"], input=to_dot(graph, title=title).encode(), capture_output=True, check=False
    )
    if proc.returncode != 0:
        raise RuntimeError(
            f"dot failed (exit {proc.returncode}): {proc.stderr.decode(errors='replace').strip()}"
        )
    return proc.stdout
