# Sourced by the project's shell scripts: the one place that creates a virtual environment and keeps
# it in step with the pinned requirements (requirements/*.txt), and that makes the editable install.
#
#   source scripts/venv.sh
#   morvel_venv DIR [REQUIREMENTS...]   creates DIR from Python 3.10 when it has no interpreter, and
#                                       installs the requirement files when they changed since the
#                                       last install into DIR
#   morvel_editable DIR                 installs the project into DIR as an editable install
#   morvel_rebuild DIR                  rebuilds the editable install's module if a source changed
#
# PYTHON names the interpreter for a new environment (python3.10). Messages go to stderr, prefixed
# with the name of the script that sourced this file. An environment that is up to date costs no
# pip call, so the scripts run offline once their environment is set up.

morvel_root=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)
morvel_me=$(basename -- "$0")

morvel_venv() {
  local venv=$1
  shift
  local base=${PYTHON:-python3.10}
  if [ ! -x "$venv/bin/python" ]; then
    if ! command -v "$base" >/dev/null; then
      echo "$morvel_me: $base is needed to create $venv (with pyenv: pyenv install 3.10)" >&2
      exit 1
    fi
    echo "$morvel_me: creating $venv" >&2
    "$base" -m venv "$venv"
  fi
  [ $# -gt 0 ] || return 0
  # One line per set of files installed: the files named and every file they may include (-r), by
  # content, so that the scripts sharing an environment do not reinstall each other's sets.
  local stamp=$venv/.morvel-requirements want
  want=$(cat "$@" "$morvel_root"/requirements/*.txt | sha256sum)
  if ! grep -qxF "$want" "$stamp" 2>/dev/null; then
    echo "$morvel_me: installing $* into $venv" >&2
    local files=()
    for file in "$@"; do files+=(-r "$file"); done
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "${files[@]}"
    echo "$want" >>"$stamp"
  fi
}

# The editable install: the project's Python files are used from the tree, and the module is built in
# build/editable/ with the CMake, Ninja and pybind11 of DIR (no build isolation, so DIR must hold
# requirements/build.txt) and installed into DIR's site-packages. It is made again when
# pyproject.toml changes, when the build directory is gone, or when the install is not this tree's
# editable one. After that, morvel_rebuild keeps the module up to date.
morvel_editable() {
  local venv=$1
  local stamp=$venv/.morvel-editable want
  local options=(--no-build-isolation --config-settings=build-dir=build/editable)
  want="$morvel_root ${options[*]} $(sha256sum <"$morvel_root/pyproject.toml")"
  if [ "$(cat "$stamp" 2>/dev/null)" = "$want" ] && [ -f "$morvel_root/build/editable/CMakeCache.txt" ] &&
    "$venv/bin/python" -I - "$morvel_root" <<'EOF'; then
import importlib.metadata
import json
import pathlib
import sys

try:
    url = json.loads(importlib.metadata.distribution("morvel").read_text("direct_url.json") or "{}")
except importlib.metadata.PackageNotFoundError:
    sys.exit(1)
here = pathlib.Path(sys.argv[1]).as_uri()
sys.exit(0 if url.get("dir_info", {}).get("editable") and url.get("url") == here else 1)
EOF
    return 0
  fi
  echo "$morvel_me: installing the project into $venv (editable; the first build takes a minute)" >&2
  PATH=$venv/bin:$PATH "$venv/bin/python" -m pip install --quiet --disable-pip-version-check \
    "${options[@]}" -e "$morvel_root"
  echo "$want" >"$stamp"
}

# morvel_rebuild DIR: recompiles what changed since the editable install's last build (CMake reruns
# its configuration itself when CMakeLists.txt changed) and installs the module into DIR again.
# Quiet when nothing changed; the build's output is shown when it fails.
morvel_rebuild() {
  local venv=$1 build=$morvel_root/build/editable site output
  site=$("$venv/bin/python" -I -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
  if [ -n "$(PATH=$venv/bin:$PATH cmake --build "$build" -- -n 2>&1 | grep -v 'no work to do')" ]; then
    echo "$morvel_me: rebuilding the module" >&2
  fi
  if ! output=$(PATH=$venv/bin:$PATH cmake --build "$build" 2>&1); then
    printf '%s\n' "$output" >&2
    echo "$morvel_me: the module's build failed" >&2
    return 1
  fi
  PATH=$venv/bin:$PATH cmake --install "$build" --prefix "$site" >/dev/null
}
