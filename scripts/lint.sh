#!/usr/bin/env bash
# Lints the whole tree: clang-format (check only) and clang-tidy on the C++ sources, ruff on the
# Python code. Prints nothing and exits 0 when all is clean; otherwise prints what each tool found
# and exits non-zero. `--fix` rewrites instead of checking.
#
# Installs what it needs: clang-format and clang-tidy from Debian when missing, ruff and the build
# requirements (requirements/lint.txt) into .venv (scripts/venv.sh creates it if missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh
fix=${1:-}
if ! command -v clang-format >/dev/null || ! command -v clang-tidy >/dev/null; then
  echo "lint.sh: installing clang-format and clang-tidy" >&2
  apt-get update -qq && apt-get install -y -qq clang-format clang-tidy >/dev/null
fi
morvel_venv .venv requirements/lint.txt
export PATH=$PWD/.venv/bin:$PATH

sources=(src/morvel/*.cpp src/morvel/*.hpp)
if [ "$fix" = --fix ]; then
  clang-format -i "${sources[@]}"
  ruff format --quiet .
  ruff check --quiet --fix .
  exit 0
fi

# Runs a command with its output held back, and shows the output only when the command fails.
quiet() {
  local output status=0
  output=$("$@" 2>&1) || status=$?
  if [ "$status" != 0 ]; then
    printf '%s\n' "$output" >&2
    echo "lint.sh: failed: $*" >&2
  fi
  return "$status"
}

status=0
clang-format --dry-run --Werror "${sources[@]}" || status=1
# A configure-only CMake run gives clang-tidy the real compile flags. clang-tidy counts the
# warnings it suppressed in other people's headers even with --quiet: its output is shown only when
# it fails (every check is an error, .clang-tidy).
quiet cmake -S . -B build-lint -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" || exit 1
quiet clang-tidy -p build-lint --quiet src/morvel/*.cpp || status=1
ruff format --check --quiet . || status=1
ruff check --quiet . || status=1
exit "$status"
