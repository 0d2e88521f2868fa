"""The package's import graph against its table of layers (`morvel._layers`): every module
placed, no import circle, no import from a higher layer, none of the command layer from outside
it. The graph is read from the sources, every import counted: inside functions, under
`TYPE_CHECKING`, and `importlib.import_module` of a name the code spells out."""

from __future__ import annotations

import ast
import pathlib
import re
from collections.abc import Iterator

import pytest
from test_cli_support import ROOT

from morvel import _layers

PACKAGE = "morvel"
SOURCES = ROOT / "python" / PACKAGE
TOP = "__init__"


def module_names(root: pathlib.Path) -> dict[str, pathlib.Path]:
    """Every module of the package by its dotted name inside it (a sub-package by its own name,
    the package itself as `__init__`), with its source; a native module by its stub."""
    found: dict[str, pathlib.Path] = {}
    for path in sorted(root.rglob("*.py*")):
        if path.suffix not in (".py", ".pyi") or "__pycache__" in path.parts:
            continue
        parts = list(path.relative_to(root).with_suffix("").parts)
        if parts[-1] == "__init__" and len(parts) > 1:
            parts.pop()
        name = ".".join(parts)
        if path.suffix == ".py" or name not in found:
            found[name] = path
    return found


def is_package(name: str, modules: dict[str, pathlib.Path]) -> bool:
    return modules[name].stem == "__init__"


class Imports:
    """The package's modules each imports, read from its source."""

    def __init__(self, modules: dict[str, pathlib.Path]) -> None:
        self.modules = modules

    def full(self, name: str) -> str:
        return PACKAGE if name == TOP else f"{PACKAGE}.{name}"

    def inside(self, dotted: str) -> str | None:
        """A dotted name of the interpreter's as a module of the package, or None."""
        if dotted == PACKAGE:
            return TOP
        if dotted.startswith(PACKAGE + "."):
            return dotted[len(PACKAGE) + 1 :]
        return None

    def base(self, name: str, level: int) -> str:
        """The package that `level` dots stand for in module `name`."""
        package = self.full(name) if is_package(name, self.modules) else self.full(name).rpartition(".")[0]
        for _ in range(level - 1):
            package = package.rpartition(".")[0]
        return package

    def of(self, name: str) -> Iterator[str]:
        tree = ast.parse(self.modules[name].read_bytes(), str(self.modules[name]))
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                for alias in node.names:
                    found = self.inside(alias.name)
                    if found is not None:
                        yield found
            elif isinstance(node, ast.ImportFrom):
                if node.level:
                    source = self.base(name, node.level) + (f".{node.module}" if node.module else "")
                else:
                    source = node.module or ""
                found = self.inside(source)
                if found is None:
                    continue
                # `from P import a`: the module P.a where there is one, else P's own attribute.
                attributes = False
                for alias in node.names:
                    sub = self.inside(f"{source}.{alias.name}")
                    if sub is not None and sub in self.modules:
                        yield sub
                    else:
                        attributes = True
                if attributes:
                    yield found
            elif isinstance(node, ast.Call) and _is_import_module(node.func) and node.args:
                dotted = self.spelled(name, node.args[0])
                found = self.inside(dotted) if dotted is not None else None
                if found is not None:
                    yield found

    def spelled(self, name: str, node: ast.expr) -> str | None:
        """A module name given as a constant or an f-string of `__name__` and constants."""
        if isinstance(node, ast.Constant) and isinstance(node.value, str):
            return node.value
        if isinstance(node, ast.JoinedStr):
            text = ""
            for part in node.values:
                if isinstance(part, ast.Constant) and isinstance(part.value, str):
                    text += part.value
                elif (
                    isinstance(part, ast.FormattedValue)
                    and isinstance(part.value, ast.Name)
                    and part.value.id == "__name__"
                ):
                    text += self.full(name)
                else:
                    return None
            return text
        return None


def _is_import_module(func: ast.expr) -> bool:
    if isinstance(func, ast.Attribute):
        return (
            func.attr == "import_module" and isinstance(func.value, ast.Name) and func.value.id == "importlib"
        )
    return isinstance(func, ast.Name) and func.id == "import_module"


def placement(layers: tuple[tuple[str, tuple[str, ...]], ...], modules: list[str]) -> dict[str, int]:
    """The index of each module's layer: its own entry, else that of the nearest sub-package
    that holds it."""
    entries = {entry: index for index, (_, names) in enumerate(layers) for entry in names}
    placed: dict[str, int] = {}
    for module in modules:
        prefix = module
        while prefix:
            if prefix in entries:
                placed[module] = entries[prefix]
                break
            prefix = prefix.rpartition(".")[0]
    return placed


def circles(graph: dict[str, set[str]]) -> list[set[str]]:
    """The strongly connected parts of more than one module, or of one that imports itself
    (Tarjan's, by an explicit stack)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found: list[set[str]] = []
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = len(index)
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(sorted(graph[successor]))))
                    break
                if successor in on_stack:
                    low[node] = min(low[node], index[successor])
            else:
                work.pop()
                if work:
                    parent = work[-1][0]
                    low[parent] = min(low[parent], low[node])
                if low[node] == index[node]:
                    part: set[str] = set()
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        part.add(member)
                        if member == node:
                            break
                    if len(part) > 1 or node in graph[node]:
                        found.append(part)
    return found


MODULES = module_names(SOURCES)
IMPORTS = Imports(MODULES)
GRAPH = {name: set(IMPORTS.of(name)) for name in MODULES}
PLACED = placement(_layers.LAYERS, list(MODULES))
LAYER_NAMES = [name for name, _ in _layers.LAYERS]
COMMANDS = LAYER_NAMES.index(_layers.COMMANDS)


def test_every_module_is_placed_and_every_entry_names_one() -> None:
    assert sorted(set(MODULES) - set(PLACED)) == []
    entries = [entry for _, names in _layers.LAYERS for entry in names]
    assert sorted(e for e in entries if not any(m == e or m.startswith(e + ".") for m in MODULES)) == []
    assert len(entries) == len(set(entries))


def test_every_import_of_the_package_names_a_module_of_it() -> None:
    assert {name: sorted(GRAPH[name] - set(MODULES)) for name in MODULES if GRAPH[name] - set(MODULES)} == {}


def test_nothing_imports_the_table_of_layers() -> None:
    assert sorted(name for name in MODULES if "_layers" in GRAPH[name]) == []


def test_no_import_circle() -> None:
    assert [sorted(part) for part in circles(GRAPH)] == []


def _upward(name: str) -> list[str]:
    """The modules of higher layers that `name` imports, and those of the command layer that a
    module outside it imports."""
    own = PLACED[name]
    return sorted(
        target
        for target in GRAPH[name]
        if target in PLACED and (PLACED[target] > own or (PLACED[target] == COMMANDS and own != COMMANDS))
    )


def test_the_layers_of_a_small_tree(tmp_path: pathlib.Path) -> None:
    """Reading and placing as the package's own tree is read: a sub-package placed whole and one
    of its modules on its own, relative imports of each depth, attributes of the package, and an
    import spelled out."""
    root = tmp_path / PACKAGE
    (root / "sub").mkdir(parents=True)
    (root / "__init__.py").write_text("from .low import x\n")
    (root / "low.py").write_text("import importlib\nM = importlib.import_module(f'{__name__}s')\n")
    (root / "sub" / "__init__.py").write_text("from ..low import x\n")
    (root / "sub" / "a.py").write_text(
        "from . import b\nfrom .. import low, __version__\nimport morvel.sub\n"
    )
    (root / "sub" / "b.py").write_text("def f():\n    from morvel import low, top\n")
    (root / "top.pyi").write_text("")
    modules = module_names(root)
    assert sorted(modules) == ["__init__", "low", "sub", "sub.a", "sub.b", "top"]
    imports = Imports(modules)
    assert {name: sorted(imports.of(name)) for name in modules} == {
        "__init__": ["low"],
        "low": ["lows"],  # no module: the test of the package's imports tells it
        "sub": ["low"],
        "sub.a": ["__init__", "low", "sub", "sub.b"],
        "sub.b": ["low", "top"],
        "top": [],
    }
    layers = (("low", ("low", "sub.b")), ("mid", ("sub",)), ("top", ("top", "__init__")))
    assert placement(layers, list(modules)) == {
        "__init__": 2,
        "low": 0,
        "sub": 1,
        "sub.a": 1,
        "sub.b": 0,
        "top": 2,
    }
    assert circles({"a": {"b"}, "b": {"a", "c"}, "c": set(), "d": {"d"}}) == [{"a", "b"}, {"d"}]


@pytest.mark.parametrize("name", list(MODULES))
def test_imports_go_down_the_layers(name: str) -> None:
    if name not in PLACED:
        pytest.fail(f"{name} has no layer")
    assert _upward(name) == []


def test_the_architecture_names_every_module_in_its_layer() -> None:
    """ARCHITECTURE.md's table of the package gives each module a row under its layer."""
    text = (ROOT / "ARCHITECTURE.md").read_text(encoding="utf-8")
    table = text[text.index("## The package: `python/morvel/`") :]
    table = table[: table.index("\n\n", table.index("| layer |"))]
    layer = ""
    shown: dict[str, str] = {}
    for row in table.splitlines():
        cells = [cell.strip() for cell in row.strip("|").split("|")]
        if len(cells) < 3 or cells[0] in ("layer", "---"):
            continue
        layer = cells[0] or layer
        for named in re.findall(r"`([\w./]+)`", cells[1]):
            shown[named.removesuffix(".py").rstrip("/").replace("/", ".")] = layer
    # A sub-package's modules are told in its row.
    names = [name for name in MODULES if name.split(".")[0] == name or name.split(".")[0] not in shown]
    layers = dict(_layers.LAYERS)
    expected = {name: next(n for n, members in layers.items() if name in members) for name in names}
    assert {name: shown.get(name) for name in names} == expected
