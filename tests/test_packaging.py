"""The source distribution is complete and builds a wheel that holds the module and its stubs."""

import email
import os
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
pytestmark = pytest.mark.skipif(
    os.environ.get("MORVEL_SANITIZED") == "1",
    reason="builds a plain wheel: nothing for the sanitizers to check, and slow under them",
)


@pytest.fixture(scope="module")
def dists(tmp_path_factory):
    if not (ROOT / ".git").exists():
        pytest.skip("needs the source tree")
    out = tmp_path_factory.mktemp("dist")
    subprocess.run(
        [sys.executable, "-m", "build", "--sdist", "--outdir", str(out), str(ROOT)],
        check=True,
        capture_output=True,
        timeout=600,
    )
    (sdist,) = out.glob("*.tar.gz")
    # The wheel is built from the sdist, so anything the sdist lacks breaks the build.
    subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "--quiet", "-w", str(out), str(sdist)],
        check=True,
        capture_output=True,
        timeout=600,
    )
    (wheel,) = out.glob("*.whl")
    return sdist, wheel


def test_wheel_holds_module_stubs_and_metadata(dists):
    _, wheel = dists
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        (metadata,) = [n for n in names if n.endswith(".dist-info/METADATA")]
        meta = email.message_from_bytes(archive.read(metadata))
    assert any(n.startswith("_morvel.cpython-310-") and n.endswith(".so") for n in names)
    assert "_morvel-stubs/__init__.pyi" in names
    assert wheel.name.startswith("morvel-") and "-cp310-cp310-" in wheel.name
    assert meta["Requires-Python"] == "<3.11,>=3.10"
    classifiers = meta.get_all("Classifier")
    assert "Programming Language :: Python :: 3.10" in classifiers
    assert "Programming Language :: Python :: Implementation :: CPython" in classifiers
    assert "composition container" in meta.get_payload()  # the README is the long description


def test_sdist_carries_sources_tests_and_docs(dists):
    sdist, _ = dists
    with tarfile.open(sdist) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
    for needed in [
        "CMakeLists.txt",
        "pyproject.toml",
        "README.md",
        "src/morvel/module.cpp",
        "stubs/_morvel-stubs/__init__.pyi",
        "docs/guide.md",
        "tests/conftest.py",
    ]:
        assert needed in names
