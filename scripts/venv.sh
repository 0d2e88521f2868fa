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
  # One line per requirement file installed into DIR: the file's path and a digest of its content
  # and of every file of requirements/, so that a change to any of them installs it again. A file
  # that another one includes (-r) is installed with it and gets its line too: after the tests'
  # set (which includes build.txt), the example's build.txt is installed already, with no pip call.
  local stamp=$venv/.morvel-requirements missing=() file files=() line
  for file in "$@"; do
    grep -qxF "$(morvel_requirement_line "$file")" "$stamp" 2>/dev/null || missing+=("$file")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "$morvel_me: installing ${missing[*]} into $venv" >&2
  for file in "${missing[@]}"; do files+=(-r "$file"); done
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "${files[@]}"
  for file in "${missing[@]}"; do
    while read -r line; do
      # In place of the line of an earlier content of the same file.
      { awk -v path="${line#* }" 'substr($0, index($0, " ") + 1) != path' "$stamp" 2>/dev/null || true
        echo "$line"; } >"$stamp.new"
      mv -f "$stamp.new" "$stamp"
    done < <(morvel_requirement_files "$file" | while read -r file; do morvel_requirement_line "$file"; done)
  done
}

# morvel_requirement_files FILE: FILE and every file it includes with `-r` (or `--requirement`),
# recursively, one absolute path a line.
morvel_requirement_files() {
  local file dir words
  file=$(cd -- "$(dirname -- "$1")" && pwd)/$(basename -- "$1")
  printf '%s\n' "$file"
  dir=$(dirname -- "$file")
  while read -r -a words || [ ${#words[@]} -gt 0 ]; do
    if [[ ${words[0]:-} =~ ^(-r|--requirement)$ && -n ${words[1]:-} ]]; then
      case ${words[1]} in
        /*) morvel_requirement_files "${words[1]}" ;;
        *) morvel_requirement_files "$dir/${words[1]}" ;;
      esac
    fi
  done <"$file"
}

# morvel_requirement_line FILE: the stamp's line for FILE (a digest, then its absolute path).
morvel_requirement_line() {
  local file
  file=$(cd -- "$(dirname -- "$1")" && pwd)/$(basename -- "$1")
  echo "$(cat "$file" "$morvel_root"/requirements/*.txt | sha256sum | cut -d' ' -f1) $file"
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
