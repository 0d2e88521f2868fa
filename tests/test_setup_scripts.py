"""The set-up scripts do no needless work: scripts/venv.sh installs a requirement file only once into
an environment, also when it came in with another file that includes it, and .ci/graphviz says in
one line that Graphviz is missing when it cannot install it, and lets CI go on.

Both run here against stand-ins: an environment whose interpreter records its calls, and a PATH
whose `id` and `apt-get` play root or not and an install that works or fails. Nothing is
installed."""

from __future__ import annotations

import pathlib
import shutil
import stat
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
REQUIREMENTS = ROOT / "requirements"


def executable(path: pathlib.Path, text: str) -> None:
    path.write_text(text, encoding="utf-8")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


@pytest.fixture
def venv(tmp_path: pathlib.Path) -> pathlib.Path:
    """An environment whose python records the arguments of each call in `calls`, one call a line."""
    folder = tmp_path / "venv"
    (folder / "bin").mkdir(parents=True)
    executable(folder / "bin" / "python", '#!/bin/sh\necho "$@" >> "$(dirname "$0")/../calls"\n')
    return folder


def morvel_venv(venv: pathlib.Path, *files: pathlib.Path) -> list[str]:
    """Runs `morvel_venv VENV FILES...` and returns the pip calls it made."""
    script = f'set -euo pipefail\nsource "{ROOT}/scripts/venv.sh"\nmorvel_venv "$@"\n'
    proc = subprocess.run(
        ["bash", "-c", script, "setup", str(venv), *map(str, files)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    calls = venv / "calls"
    lines = calls.read_text(encoding="utf-8").splitlines() if calls.exists() else []
    calls.unlink(missing_ok=True)
    return lines


def installs(*files: pathlib.Path) -> list[str]:
    return ["-m pip install --quiet --disable-pip-version-check " + " ".join(f"-r {f}" for f in files)]


def test_a_requirement_file_is_installed_once_also_when_another_file_included_it(venv: pathlib.Path) -> None:
    test, build, lint = REQUIREMENTS / "test.txt", REQUIREMENTS / "build.txt", REQUIREMENTS / "lint.txt"
    assert "-r build.txt" in test.read_text(encoding="utf-8").splitlines()
    # The test command's set, then the example's: build.txt came in with test.txt.
    assert morvel_venv(venv, test) == installs(test)
    assert morvel_venv(venv, build) == []
    # A set of several files installs only those missing.
    assert morvel_venv(venv, build, lint) == installs(lint)
    assert morvel_venv(venv, lint, test, build) == []


def test_a_changed_requirement_file_is_installed_again(venv: pathlib.Path, tmp_path: pathlib.Path) -> None:
    extra = tmp_path / "extra.txt"
    extra.write_text(f"-r {REQUIREMENTS / 'build.txt'}\nsome-package==1.0\n", encoding="utf-8")
    assert morvel_venv(venv, extra) == installs(extra)
    assert morvel_venv(venv, REQUIREMENTS / "build.txt") == []
    extra.write_text(f"-r {REQUIREMENTS / 'build.txt'}\nsome-package==1.1\n", encoding="utf-8")
    assert morvel_venv(venv, extra) == installs(extra)
    assert morvel_venv(venv, extra) == []
    # One line a file: a later content's line replaces the earlier one's.
    stamp = (venv / ".morvel-requirements").read_text(encoding="utf-8").splitlines()
    assert sorted(line.split(" ", 1)[1] for line in stamp) == sorted(
        [str(extra), str(REQUIREMENTS / "build.txt")]
    )


@pytest.mark.parametrize(
    ("uid", "apt_get", "dot", "said", "apt_calls"),
    [
        ("1000", "exit 0", True, "", []),
        ("1000", "exit 0", False, "(not root, so apt-get cannot install it)", []),
        (
            "0",
            'echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 7" >&2; exit 100',
            False,
            "(apt-get failed: E: Could not get lock /var/lib/apt/lists/lock. It is held by process 7)",
            ["update -qq"],
        ),
        (
            "0",
            'case "$1" in install) printf "#!/bin/sh\\n" > "$BIN/dot"; chmod +x "$BIN/dot";; esac',
            False,
            "",
            ["update -qq", "install -y -qq graphviz"],
        ),
    ],
    ids=["dot on PATH", "not root", "apt-get fails", "apt-get installs it"],
)
def test_ci_says_in_one_line_that_graphviz_is_missing(
    tmp_path: pathlib.Path, uid: str, apt_get: str, dot: bool, said: str, apt_calls: list[str]
) -> None:
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("grep", "tail", "chmod"):
        found = shutil.which(tool)
        assert found is not None, tool
        (bin_dir / tool).symlink_to(found)
    executable(bin_dir / "id", f"#!/bin/sh\necho {uid}\n")
    executable(
        bin_dir / "apt-get", f'#!/bin/sh\nBIN={bin_dir}\necho "$@" >> "{tmp_path}/apt-calls"\n{apt_get}\n'
    )
    if dot:
        executable(bin_dir / "dot", "#!/bin/sh\n")
    bash = shutil.which("bash")
    assert bash is not None
    proc = subprocess.run(
        [bash, str(ROOT / ".ci" / "graphviz")],
        env={"PATH": str(bin_dir)},
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ""
    if said:
        assert proc.stderr == f"ci: Graphviz's dot is missing {said}; the tests that draw SVG and PNG skip\n"
    else:
        assert proc.stderr == ""
    calls = tmp_path / "apt-calls"
    assert (calls.read_text().splitlines() if calls.exists() else []) == apt_calls
