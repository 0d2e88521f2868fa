"""The type stubs of ``_morvel`` agree with the module; the examples and the ``morvel`` package
type-check, and the package types the code that uses it.

mypy runs in a subprocess. The stub package ``stubs/_morvel-stubs`` is found the
way an installed one is (PEP 561): the ``stubs`` directory of this source tree is
put first on the subprocess's PYTHONPATH, which mypy searches like site-packages,
so the stubs of this tree win over any installed copy. The directory holding the
runtime module comes next, so that stubtest can import it.
"""

from __future__ import annotations

import ast
import filecmp
import os
import pathlib
import re
import subprocess
import sys
import sysconfig

import _morvel
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUBS = ROOT / "stubs"
STUB_FILE = STUBS / "_morvel-stubs" / "__init__.pyi"
EXAMPLES = ROOT / "examples"
PACKAGE = ROOT / "python" / "morvel"
RUNTIME_DIR = pathlib.Path(_morvel.__file__).resolve().parent


def run_mypy(
    tool: str, *args: str, cwd: pathlib.Path, cache: pathlib.Path, paths: tuple[pathlib.Path, ...] = ()
) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    env["PYTHONPATH"] = os.pathsep.join([str(STUBS), str(RUNTIME_DIR), *map(str, paths)])
    env["MYPY_CACHE_DIR"] = str(cache)
    return subprocess.run(
        [sys.executable, "-m", tool, *args],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )


def report(proc: subprocess.CompletedProcess[str]) -> str:
    return f"exit {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"


def test_stubtest_finds_no_mismatch(tmp_path: pathlib.Path) -> None:
    proc = run_mypy("mypy.stubtest", "_morvel", cwd=tmp_path, cache=tmp_path / "cache")
    assert proc.returncode == 0, report(proc)
    assert "Success" in proc.stdout, report(proc)


def stub_members() -> dict[str, ast.FunctionDef]:
    tree = ast.parse(STUB_FILE.read_text(encoding="utf-8"))
    (core,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Core"]
    return {node.name: node for node in core.body if isinstance(node, ast.FunctionDef)}


def annotation_base(node: ast.expr | None) -> str:
    # "list[str]" -> "list", "str | bytes" -> "str | bytes", "None" -> "None"
    if isinstance(node, ast.Subscript):
        node = node.value
    return "None" if node is None else ast.unparse(node)


RENDERED = re.compile(r"^(?:\w+)?\s*\((?P<params>.*)\) -> (?P<result>\w+)$")
# How a type that pybind11 renders is spelled in the stubs: a parameter rendered
# `str` also takes `bytes`, and the object a member returns is typed `Any`.
PARAMETER = {"str": "str | bytes", "object": "object", "dict": "dict"}
RESULT = {"None": "None", "object": "Any", "type": "type", "str": "str", "int": "int", "list": "list"}


def test_stub_signatures_match_rendered_signatures() -> None:
    # stubtest cannot read the parameters of pybind11 functions (they have no
    # __text_signature__), so compare the stubs with the signatures that
    # pybind11 renders into each member's docstring.
    members = stub_members()
    runtime = {
        name: value
        for name, value in vars(_morvel.Core).items()
        if not name.startswith("__") or name in ("__init__", "__getitem__")
    }
    assert sorted(runtime) == sorted(members), "members differ between the stubs and the module"
    for name, node in members.items():
        value = runtime[name]
        is_property = isinstance(value, property)
        assert is_property == any(
            isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list
        ), name
        doc = (value.fget if is_property else value).__doc__
        match = RENDERED.match(doc.strip().splitlines()[0])
        assert match, (name, doc)
        rendered = [p.split(": ")[1] for p in match["params"].split(", ")]
        assert rendered[0] == "_morvel.Core", (name, doc)
        args = node.args
        params = args.posonlyargs + args.args
        assert len(params) == len(rendered), (name, doc)
        assert not (args.kwonlyargs or args.vararg or args.kwarg or args.defaults), name
        # No member takes keyword arguments: whatever follows self is positional-only.
        assert len(params) == 1 or not args.args, f"{name}: parameters must be positional-only"
        for param, spelled in zip(params[1:], rendered[1:], strict=False):
            assert annotation_base(param.annotation) == PARAMETER[spelled], (name, param.arg, doc)
        assert annotation_base(node.returns) == RESULT[match["result"]], (name, doc)


def test_stubs_reject_misuse(tmp_path: pathlib.Path) -> None:
    # The stubs must be strict enough to catch the mistakes the module refuses
    # at run time, and loose enough to accept what it takes.
    (tmp_path / "use.py").write_text(
        "import _morvel\n"
        "core = _morvel.Core()\n"
        "core.register_class(b'', int)\n"
        "cls: type = core['builtins.int']\n"
        "keys: list[str] = core.references\n"
        "config: dict[str, dict[str, object]] = {'x': {'__reference__': 'builtins.int'}}\n"
        "obj = core.compose('x', config)\n"
        "core.execute({'__rule__': 'linear', '__action__': [{'__name__': 'x', '__enable__': False}]})\n"
        "total: int = core.class_count + core.object_count + core.concurrency\n"
        "text: str = core.compiler\n"
        "core.compose(name='x', config=config)  # E: keyword\n"
        "core.class_count = 1  # E: read-only\n"
        "core.register_class(1, int)  # E: name type\n"
        "core.execute([])  # E: plan type\n",
        encoding="utf-8",
    )
    proc = run_mypy(
        "mypy",
        "--strict",
        "--no-incremental",
        "--show-error-codes",
        "use.py",
        cwd=tmp_path,
        cache=tmp_path / "cache",
    )
    flagged = sorted({int(line.split(":")[1]) for line in proc.stdout.splitlines() if ": error:" in line})
    expected = sorted(
        number
        for number, line in enumerate((tmp_path / "use.py").read_text().splitlines(), 1)
        if "# E:" in line
    )
    assert flagged == expected, report(proc)


def test_examples_pass_mypy_strict(tmp_path: pathlib.Path) -> None:
    target = EXAMPLES / "wordfreq"
    assert target.is_dir(), f"missing {target}"
    proc = run_mypy(
        "mypy",
        "--strict",
        "--no-incremental",
        str(target),
        cwd=EXAMPLES,
        cache=tmp_path / "cache",
    )
    assert proc.returncode == 0, report(proc)


def test_the_morvel_package_passes_mypy_strict(tmp_path: pathlib.Path) -> None:
    proc = run_mypy(
        "mypy", "--strict", "--no-incremental", str(PACKAGE), cwd=PACKAGE.parent, cache=tmp_path / "cache"
    )
    assert proc.returncode == 0, report(proc)


def test_a_bare_mypy_at_the_root_checks_the_package_strictly(tmp_path: pathlib.Path) -> None:
    # pyproject.toml's [tool.mypy] names what to check, how strictly, and where the stubs are: no
    # PYTHONPATH, no arguments. A strictness lost from it shows as the planted untyped function.
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    env.pop("PYTHONPATH", None)
    env["MYPY_CACHE_DIR"] = str(tmp_path / "cache")
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental"],
        cwd=ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, report(proc)
    checked = int(re.search(r"in (\d+) source files", proc.stdout)[1])
    assert checked >= len(list(PACKAGE.glob("*.py"))), report(proc)
    planted = tmp_path / "planted.py"
    planted.write_text("def untyped(x):\n    return x\n", encoding="utf-8")
    strict = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", str(planted)],
        cwd=ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert "[no-untyped-def]" in strict.stdout, report(strict)


def test_the_morvel_package_types_its_users(tmp_path: pathlib.Path) -> None:
    # The package as a user's code sees it, found (like an installed one) by its py.typed marker.
    (tmp_path / "use.py").write_text(
        "import morvel\n"
        "app: morvel.Application = morvel.load('app.json', overrides=['report.top=5'], paths=['lib'])\n"
        "found: morvel.Report = morvel.check(app, imports=True)\n"
        "problems: list[morvel.Problem] = found.errors\n"
        "result: morvel.RunResult = morvel.run(app, check_first=False, reporter=morvel.Reporter())\n"
        "dot: str = morvel.graph.to_dot(morvel.graph.build(app))\n"
        "@morvel.component\n"
        "class A: ...\n"
        "@morvel.component('Alias')\n"
        "class B: ...\n"
        "kept: type[A] = A\n"
        "morvel.run(app, check_first='yes')  # E: flag type\n"
        "morvel.check(app, imports=True, strict=True)  # E: no such keyword\n"
        "morvel.component(5)  # E: not a class or name\n"
        "text: str = found.problems  # E: problems are no text\n",
        encoding="utf-8",
    )
    proc = run_mypy(
        "mypy",
        "--strict",
        "--no-incremental",
        "use.py",
        cwd=tmp_path,
        cache=tmp_path / "cache",
        paths=(PACKAGE.parent,),
    )
    flagged = sorted({int(line.split(":")[1]) for line in proc.stdout.splitlines() if ": error:" in line})
    expected = sorted(
        number
        for number, line in enumerate((tmp_path / "use.py").read_text().splitlines(), 1)
        if "# E:" in line
    )
    assert flagged == expected, report(proc)


def installed_in_site_packages() -> pathlib.Path | None:
    paths = sysconfig.get_paths()
    for key in ("purelib", "platlib"):
        site = pathlib.Path(paths[key]).resolve()
        if site == RUNTIME_DIR:
            return site
    return None


@pytest.mark.skipif(
    installed_in_site_packages() is None, reason="_morvel is not installed into site-packages"
)
def test_installed_module_ships_the_stubs() -> None:
    site = installed_in_site_packages()
    assert site is not None
    installed = site / "_morvel-stubs" / "__init__.pyi"
    assert installed.is_file(), f"{installed} is missing beside {_morvel.__file__}"
    assert filecmp.cmp(installed, STUB_FILE, shallow=False), "installed stubs differ from the source tree"
