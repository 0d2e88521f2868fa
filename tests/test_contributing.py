"""The contributor's tools work offline and without root: the pre-commit hooks are local and run
the lint tools that requirements/lint.txt pins, and the lint script installs no system package."""

import pathlib
import re
import shlex

import yaml

ROOT = pathlib.Path(__file__).resolve().parent.parent


def pinned(requirements: pathlib.Path) -> dict[str, str]:
    pins = {}
    for line in requirements.read_text(encoding="utf-8").splitlines():
        found = re.match(r"^([A-Za-z0-9_.-]+)==(\S+)", line.strip())
        if found:
            pins[found[1].lower()] = found[2]
    return pins


def test_pre_commit_hooks_are_local_and_run_the_pinned_tools() -> None:
    config = yaml.safe_load((ROOT / ".pre-commit-config.yaml").read_text(encoding="utf-8"))
    pins = pinned(ROOT / "requirements" / "lint.txt")
    hooks = []
    for repo in config["repos"]:
        # A hook from another repository is downloaded when it first runs: no commit offline.
        assert repo["repo"] == "local", repo["repo"]
        hooks += repo["hooks"]
    assert {"clang-format", "clang-tidy", "ruff-format", "ruff-check", "codespell"} <= {
        hook["id"] for hook in hooks
    }
    for hook in hooks:
        assert hook["language"] == "system", hook["id"]
        tool = shlex.split(hook["entry"])[0]
        assert tool.startswith(".venv/bin/"), hook["id"]
        assert tool.removeprefix(".venv/bin/") in pins, f"{hook['id']}: {tool} is not pinned in lint.txt"


def test_the_lint_tools_come_from_the_pinned_wheels() -> None:
    pins = pinned(ROOT / "requirements" / "lint.txt")
    assert {"clang-format", "clang-tidy", "ruff", "codespell", "pre-commit"} <= set(pins)
    script = (ROOT / "scripts" / "lint.sh").read_text(encoding="utf-8")
    assert not re.search(r"^[^#]*\b(apt-get|apt|sudo)\b", script, re.MULTILINE)
