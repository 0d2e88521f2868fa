"""The source distribution is complete and builds a wheel that holds the module, its stubs, the licence
and the published metadata.

Both builds run without build isolation and with the package index switched off: they use the backend,
pybind11, CMake and Ninja that requirements/test.txt installed beside pytest, so the test runs offline.
"""

import email
import email.message
import os
import re
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
pytestmark = [
    pytest.mark.skipif(
        os.environ.get("MORVEL_SANITIZED") == "1",
        reason="builds a plain wheel: nothing for the sanitizers to check, and slow under them",
    ),
    # Under pytest-xdist these tests share one worker, and so one build of the distributions.
    pytest.mark.xdist_group("packaging"),
]


def run(*command: str) -> None:
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    # The CMake and Ninja installed beside this interpreter, not whatever else is on PATH.
    env["PATH"] = os.pathsep.join([str(Path(sys.executable).parent), env.get("PATH", "")])
    proc = subprocess.run(command, env=env, capture_output=True, text=True, timeout=900)
    if proc.returncode != 0:
        shown = " ".join(command)
        pytest.fail(
            f"{shown} exited {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}",
            pytrace=False,
        )


@pytest.fixture(scope="module")
def dists(tmp_path_factory):
    if not (ROOT / ".git").exists():
        pytest.skip("needs the source tree")
    out = tmp_path_factory.mktemp("dist")
    run(sys.executable, "-m", "build", "--no-isolation", "--sdist", "--outdir", str(out), str(ROOT))
    (sdist,) = out.glob("*.tar.gz")
    # The wheel is built from the sdist, so anything the sdist lacks breaks the build.
    run(sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "-w", str(out), str(sdist))
    (wheel,) = out.glob("*.whl")
    return sdist, wheel


def wheel_metadata(wheel: Path) -> tuple[list[str], email.message.Message]:
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        (metadata,) = [n for n in names if n.endswith(".dist-info/METADATA")]
        return names, email.message_from_bytes(archive.read(metadata))


def test_wheel_holds_module_stubs_and_licence(dists):
    _, wheel = dists
    names, meta = wheel_metadata(wheel)
    assert any(n.startswith("_morvel.cpython-310-") and n.endswith(".so") for n in names)
    assert "_morvel-stubs/__init__.pyi" in names
    # The package's own native reading, inside the package, with its types.
    assert any(n.startswith("morvel/_scan.cpython-310-") and n.endswith(".so") for n in names)
    assert {"morvel/_scan.pyi", "morvel/py.typed", "morvel/model.py"} <= set(names)
    assert wheel.name.startswith("morvel-") and "-cp310-cp310-" in wheel.name
    (licence,) = [n for n in names if n.endswith(".dist-info/licenses/LICENSE")]
    with zipfile.ZipFile(wheel) as archive:
        assert archive.read(licence) == (ROOT / "LICENSE").read_bytes()
    assert meta["License-Expression"] == "MIT"
    assert meta.get_all("License-File") == ["LICENSE"]


def test_wheel_metadata_describes_the_project_and_publishes_no_test_pins(dists):
    _, wheel = dists
    _, meta = wheel_metadata(wheel)
    assert meta["Requires-Python"] == "<3.11,>=3.10"
    classifiers = meta.get_all("Classifier")
    assert "Programming Language :: Python :: 3.10" in classifiers
    assert "Programming Language :: Python :: Implementation :: CPython" in classifiers
    assert "dependency injection" in meta["Keywords"].split(",")
    assert "composition container" in meta.get_payload()
    assert meta["Author"] == meta["Maintainer"] == "The morvel developers"
    # The test suite's tools are the developers' business, not an install's.
    assert "test" not in (meta.get_all("Provides-Extra") or [])
    required = {
        re.split(r"[^A-Za-z0-9_.-]", r, maxsplit=1)[0].lower() for r in meta.get_all("Requires-Dist") or []
    }
    assert not required & {"pytest", "hypothesis", "mypy", "build"}


def test_the_project_page_holds_nothing_that_needs_the_repository(dists):
    # The package index shows the long description without the repository beside it: a relative
    # link or image there is broken, and no web address of the project exists to make it absolute.
    _, wheel = dists
    _, meta = wheel_metadata(wheel)
    page = meta.get_payload()
    assert page == (ROOT / "docs" / "project-page.md").read_text(encoding="utf-8")
    assert meta["Description-Content-Type"] == "text/markdown"
    for pattern in [r"\]\(", r"!\[", r"<img\b", r"<a\b", r"^\[[^\]]+\]:", r"https?://"]:
        assert not re.search(pattern, page, re.MULTILINE), pattern
    opening = " ".join(page.splitlines()[:4])
    assert "CPython 3.10 only, by the module's design, on Linux x86_64" in opening


def test_sdist_carries_sources_tests_docs_and_licence(dists):
    sdist, _ = dists
    with tarfile.open(sdist) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
        (info,) = [m for m in archive.getmembers() if m.name.count("/") == 1 and m.name.endswith("/PKG-INFO")]
        pkg_info = email.message_from_bytes(archive.extractfile(info).read())
    for needed in [
        "CMakeLists.txt",
        "pyproject.toml",
        "README.md",
        "LICENSE",
        "requirements/test.txt",
        "src/morvel/module.cpp",
        "src/morvel/scan.cpp",
        "src/morvel/reading.hpp",
        "stubs/_morvel-stubs/__init__.pyi",
        "docs/guide.md",
        "docs/project-page.md",
        "CHANGELOG.md",
        "tests/conftest.py",
        "tests/guide_app/app.py",
    ]:
        assert needed in names
    assert pkg_info.get_all("License-File") == ["LICENSE"]


def test_build_requirements_pin_what_the_build_system_requires():
    # The builds without isolation (the editable install, this test's) use requirements/build.txt; they
    # must build with what an isolated build would install.
    pyproject = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    found = re.search(r"(?ms)^\[build-system\].*?^requires\s*=\s*\[([^\]]*)\]", pyproject)
    assert found is not None
    requires = set(re.findall(r'"([^"]+)"', found.group(1)))
    lines = (ROOT / "requirements" / "build.txt").read_text(encoding="utf-8").splitlines()
    pinned = {line.strip() for line in lines if line.strip() and not line.startswith("#")}
    assert requires <= pinned, f"requirements/build.txt lacks {sorted(requires - pinned)}"
