#!/usr/bin/env bash
# Lints the whole tree: clang-format (check only) and clang-tidy on the C++ sources, ruff on the
# Python code. Installs what it needs: clang-format and clang-tidy from Debian when missing, ruff
# into .venv (created from Python 3.10 if missing). `--fix` rewrites instead of checking.
set -euo pipefail
cd "$(dirname "$0")/.."
fix=${1:-}
if ! command -v clang-format >/dev/null || ! command -v clang-tidy >/dev/null; then
  apt-get update -qq && apt-get install -y -qq clang-format clang-tidy >/dev/null
fi
[ -x .venv/bin/python ] || "${PYTHON:-python3.10}" -m venv .venv
.venv/bin/python -m pip install --quiet --disable-pip-version-check ruff==0.17.8 pybind11==2.13.5 cmake ninja

sources=(src/morvel/*.cpp src/morvel/*.hpp)
if [ "$fix" = --fix ]; then
  clang-format -i "${sources[@]}"
  .venv/bin/ruff format .
  .venv/bin/ruff check --fix .
  exit 0
fi
clang-format --dry-run --Werror "${sources[@]}"
# A configure-only CMake run gives clang-tidy the real compile flags.
cmake -S . -B build-lint -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" >/dev/null
clang-tidy -p build-lint --quiet src/morvel/*.cpp
.venv/bin/ruff format --check .
.venv/bin/ruff check .
echo "lint: clean"
