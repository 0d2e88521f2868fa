#!/usr/bin/env bash
# Lints the whole tree: clang-format (check only) and clang-tidy on the C++ sources, ruff on the
# Python code, codespell on every file git tracks (.codespellrc). Prints nothing and exits 0 when all is clean; otherwise prints what each tool found
# and exits non-zero. `--fix` rewrites instead of checking.
#
# Installs what it needs, as the pinned wheels of requirements/lint.txt (clang-format, clang-tidy,
# ruff, codespell, pre-commit and the build requirements) into .venv (scripts/venv.sh creates it if missing):
# no system package and no root. clang-tidy runs over the sources in parallel, MORVEL_LINT_JOBS
# processes at a time (the number of processors by default).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh
fix=${1:-}
morvel_venv .venv requirements/lint.txt
# The pinned tools, not whatever else is on PATH.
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
# it fails (every check is an error, .clang-tidy). One process per source file, each file's output
# held back and shown whole, so that the reports of parallel runs do not interleave.
quiet cmake -S . -B build-lint -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" || exit 1
jobs=${MORVEL_LINT_JOBS:-$(nproc)}
tidy_out=$(mktemp -d "${TMPDIR:-/tmp}/morvel-tidy.XXXXXX")
trap 'rm -rf "$tidy_out"' EXIT
export tidy_out
# shellcheck disable=SC2016
printf '%s\0' src/morvel/*.cpp | xargs -0 -n 1 -P "$jobs" bash -c '
  out=$tidy_out/$(basename "$1").log
  clang-tidy -p build-lint --quiet "$1" >"$out" 2>&1 || echo "$1" >"$out.failed"' tidy || status=1
for failed in "$tidy_out"/*.failed; do
  [ -e "$failed" ] || continue
  cat "${failed%.failed}" >&2
  echo "lint.sh: failed: clang-tidy $(cat "$failed")" >&2
  status=1
done
ruff format --check --quiet . || status=1
ruff check --quiet . || status=1
# The files git tracks (so nothing built or installed in the tree); the whole tree outside a
# checkout. Its ignore list and the skipped paths are in .codespellrc.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z | xargs -0 codespell || status=1
else
  codespell . || status=1
fi
exit "$status"
