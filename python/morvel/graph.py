"""The composition graph of an application, as DOT or Mermaid, or drawn by Graphviz.

Components are the nodes, each labelled with its class key and, when the plan names it, with
its steps in the plan (the components the plan runs are shaded; a disabled step is marked so).
Marked entries are the edges: an arrow from A to B labelled k says that B receives the
component A as its keyword k (after "__mirror__"). A marked entry that names no component
points from a dashed node of that name.
"""

from __future__ import annotations

import json

from .app import Application
from .model import Component, Model
from .rules import REFERENCE

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from dataclasses import dataclass, field
    from typing import Literal

    Format = Literal["dot", "mermaid", "svg", "png"]
else:
    from ._record import dataclass, field


FORMATS: tuple[Format, ...] = ("dot", "mermaid", "svg", "png")


class GraphvizMissing(RuntimeError):
    """Graphviz's `dot` is needed to draw SVG or PNG (`form`) and is not installed."""

    def __init__(self, form: str) -> None:
        self.form = form
        super().__init__(
            f"drawing {form.upper()} needs Graphviz's dot, which is not installed "
            '(on Debian: apt-get install graphviz); the forms "dot" and "mermaid" need nothing'
        )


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
        return "\n".join(clean(part) for part in filter(None, [self.name, self.kind, self.plan]))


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


def build(app: Application, model: Model | None = None) -> Graph:
    """The graph of an application as far as it can be read: what `check` reports as errors
    is drawn where it can be (a missing component as a dashed node) or left out."""
    model = model or Model(app.components, app.plan)
    mask = _masker(app)
    nodes = {c.name: Node(c.name, mask(c.class_key or _shown_key(c))) for c in model.components()}
    edges: list[Edge] = []
    for edge in model.edges():
        if edge.source not in nodes:
            nodes[edge.source] = Node(edge.source, None, missing=True)
        edges.append(Edge(edge.source, edge.target, mask(edge.keyword) or edge.keyword))
    order: list[str] = []
    for step in model.steps:
        name = step.name
        if name is not None and name in nodes and not nodes[name].missing:
            nodes[name].steps.append((step.place, step.enabled))
            if step.enabled and name not in order:
                order.append(name)
    return Graph(nodes, edges, order)


def _masker(app: Application) -> Callable[[str | None], str | None]:
    """What draws a class key or a keyword that the environment gave as its reference
    (`morvel.interpolation.masker`); the value itself for any other."""
    found = None
    if app.resolution is not None:
        from .interpolation import masker

        found = masker(app.resolution.masks)
    if found is None:
        return lambda text: text
    mask = found
    return lambda text: mask(text) if text is not None else None


def _shown_key(component: Component) -> str | None:
    """A class key of bytes that are no UTF-8 text, shown with replacement characters."""
    reference = component.config.get(REFERENCE) if component.config is not None else None
    return reference.decode("utf-8", "replace") if isinstance(reference, bytes) else None


_CONTROL = {c: f"\\x{c:02x}" for c in [*range(0x20), *range(0x7F, 0xA0)]}


def clean(value: str) -> str:
    """A text as a drawing may hold it: control characters (a file's escape sequences among
    them) and lone surrogates written as escapes."""
    if value.isprintable() and value.isascii():
        return value
    value = value.translate(_CONTROL)
    return value.encode("utf-8", "backslashreplace").decode("utf-8")


def _dot_text(value: str) -> str:
    value = clean(value)
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def _html(value: str) -> str:
    value = clean(value)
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
    """A Mermaid label of cleaned lines (see `clean`)."""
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
        lines.append(f"  {ids[edge.source]} -->|{_mermaid_text(clean(edge.keyword))}| {ids[edge.target]}")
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
        raise GraphvizMissing(form)
    proc = subprocess.run(
        [dot, f"-T{form}"], input=to_dot(graph, title=title).encode(), capture_output=True, check=False
    )
    if proc.returncode != 0:
        raise RuntimeError(
            f"dot failed (exit {proc.returncode}): {proc.stderr.decode(errors='replace').strip()}"
        )
    return proc.stdout
