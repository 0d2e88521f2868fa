#!/usr/bin/env bash
# Builds the distributions of a release and checks them; uploads nothing.
#
#   bash scripts/release.sh
#
# dist/ receives only what may be published: the sdist. The wheels to publish are built by
# cibuildwheel on the standard manylinux_2_28 image ([tool.cibuildwheel] in pyproject.toml), in
# containers, so on a machine with Docker or Podman:
#
#   .venv-release/bin/cibuildwheel --platform linux --output-dir wheelhouse
#
# This script builds a wheel of its own only to check it, and keeps it in build/release/, out of
# dist/: its platform tag comes from the glibc and libstdc++ of the machine that built it, a
# floor too high to publish on a current distribution (manylinux_2_34_x86_64 on the development
# machine, Debian 12 with glibc 2.36 and GCC 12).
#
#  1. the sdist, and a wheel built from that sdist (so anything the sdist lacks fails the build);
#  2. `auditwheel repair` turns the wheel into a manylinux wheel (the oldest platform tag that the
#     module's symbols allow), into build/release/. The cibuildwheel configuration is checked all
#     the same: `cibuildwheel --print-build-identifiers` must list the CPython 3.10 manylinux build;
#  3. `twine check` of the sdist and the repaired wheel;
#  4. each installed into a fresh virtual environment outside the tree (the wheel as it is, the
#     sdist built by pip as a user's install builds it), the module imported from there and the
#     example application run with a copy of examples/wordfreq in a temporary directory.
#
# Run it on a clean checkout: the sdist takes every file of the tree that .gitignore does not
# exclude. The tools (requirements/release.txt) go into .venv-release (scripts/venv.sh). Building
# needs no network once they are there; the installs of step 4 fetch the project's dependencies,
# and for the sdist its build requirements, from the package index, as a user's install does.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/venv.sh
venv=$root/.venv-release
morvel_venv "$venv" requirements/release.txt
export PATH=$venv/bin:$PATH
py=$venv/bin/python
dist=$root/dist
local_wheels=$root/build/release
work=$(mktemp -d "${TMPDIR:-/tmp}/morvel-release.XXXXXX")
trap 'rm -rf "$work"' EXIT
say() { echo "release.sh: $*" >&2; }

rm -rf "$dist" "$local_wheels"
mkdir -p "$dist" "$local_wheels"
say "building the sdist and a wheel from it"
"$py" -m build --no-isolation --outdir "$work/built" . >"$work/build.log" 2>&1 || {
  cat "$work/build.log" >&2
  exit 1
}
sdist=$(find "$work/built" -name 'morvel-*.tar.gz' -print -quit)
wheel=$(find "$work/built" -name 'morvel-*.whl' -print -quit)
cp "$sdist" "$dist/"
sdist=$dist/$(basename "$sdist")

say "repairing $(basename "$wheel")"
auditwheel repair --wheel-dir "$local_wheels" "$wheel" >"$work/repair.log" 2>&1 || {
  cat "$work/repair.log" >&2
  exit 1
}
repaired=$(find "$local_wheels" -name 'morvel-*manylinux*.whl' -print -quit)
if [ -z "$repaired" ]; then
  cat "$work/repair.log" >&2
  say "auditwheel made no manylinux wheel"
  exit 1
fi
auditwheel show "$repaired" | sed 's/^/  /' >&2

say "checking the metadata (twine check)"
twine check --strict "$sdist" "$repaired"

identifiers=$(cibuildwheel --print-build-identifiers --platform linux --archs x86_64 "$root")
say "cibuildwheel would build: $(echo $identifiers)"
if ! grep -qx 'cp310-manylinux_x86_64' <<<"$identifiers" || grep -qv '^cp310-' <<<"$identifiers"; then
  say "the cibuildwheel configuration should build cp310-manylinux_x86_64 and no other interpreter"
  exit 1
fi

# Installs $2 into a fresh environment $1 and runs the example against it, from outside the tree.
check_install() {
  local env=$1 dist_file=$2
  say "installing $(basename "$dist_file") into a fresh environment"
  "${PYTHON:-python3.10}" -m venv "$env"
  "$env/bin/python" -m pip install --quiet --disable-pip-version-check "$dist_file"
  (
    cd "$work"
    module=$("$env/bin/python" -E -s -c 'import _morvel; _morvel.Core(); print(_morvel.__file__)')
    case "$module" in
      "$env"/*) ;;
      *) say "_morvel came from $module, not from $env"; exit 1 ;;
    esac
    rm -rf "$work/wordfreq"
    cp -r "$root/examples/wordfreq" "$work/wordfreq"
    "$env/bin/python" -E -s "$work/wordfreq/main.py" --top 3 >"$work/example.out" 2>"$work/example.err" || {
      cat "$work/example.out" "$work/example.err" >&2
      exit 1
    }
    grep -q '^Word frequencies in gull_rock.txt' "$work/example.out"
  )
}
check_install "$work/venv-wheel" "$repaired"
check_install "$work/venv-sdist" "$sdist"

say "checked. To publish: the sdist in dist/,"
ls -l "$dist" | sed 1d >&2
say "and the wheels that cibuildwheel builds in its manylinux_2_28 containers (needs Docker or Podman):"
say "  .venv-release/bin/cibuildwheel --platform linux --output-dir wheelhouse"
say "The wheel checked here, $(basename "$repaired"), stays in build/release/: not for publishing."
