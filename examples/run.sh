#!/usr/bin/env bash
# Runs the word-frequency example. The first run creates .venv at the project root
# with Python 3.10 and builds and installs the project into it; later runs reuse both.
#
#   examples/run.sh [--rebuild] [FILE] [--top N]
#
# Without FILE the example reads its bundled text. The project is (re)installed when
# _morvel cannot be imported, when a source file is newer than the installed module,
# or when --rebuild is given. PYTHON names the interpreter for a new .venv (python3.10).
set -euo pipefail

root="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)"
venv="$root/.venv"
python="$venv/bin/python"
base_python="${PYTHON:-python3.10}"

rebuild=0
args=()
for arg in "$@"; do
    case "$arg" in
        --rebuild) rebuild=1 ;;
        *) args+=("$arg") ;;
    esac
done

if [[ ! -x "$python" ]]; then
    if ! command -v "$base_python" >/dev/null; then
        echo "run.sh: $base_python is needed to create $venv (with pyenv: pyenv install 3.10)" >&2
        exit 1
    fi
    echo "run.sh: creating $venv" >&2
    (cd "$root" && "$base_python" -m venv .venv)
fi

# -I: ask the environment itself, not PYTHONPATH or the current directory.
if module="$("$python" -I -c "import _morvel; print(_morvel.__file__)" 2>/dev/null)"; then
    if [[ -n "$(find "$root/src" "$root/stubs" "$root/CMakeLists.txt" "$root/pyproject.toml" \
            -newer "$module" -print -quit)" ]]; then
        rebuild=1
    fi
else
    rebuild=1
fi
if (( rebuild )); then
    echo "run.sh: building and installing the project into $venv (this takes a minute)" >&2
    "$python" -m pip install --quiet --disable-pip-version-check "$root"
fi

# -E -s: run against what the environment holds, whatever PYTHONPATH says.
exec "$python" -E -s "$root/examples/wordfreq/main.py" ${args[@]+"${args[@]}"}
