#!/usr/bin/env bash
# Runs the word-frequency example. The first run creates .venv at the project root
# with Python 3.10 and builds and installs the project into it; later runs reuse both.
#
#   examples/run.sh [--rebuild] [FILE] [--top N]
#
# Without FILE the example reads its bundled text. The project is reinstalled when
# _morvel cannot be imported, when the sources changed since this script installed it,
# or when --rebuild is given.
set -euo pipefail

root="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)"
venv="$root/.venv"
python="$venv/bin/python"
stamp="$venv/.wordfreq-installed"

rebuild=0
args=()
for arg in "$@"; do
    case "$arg" in
        --rebuild) rebuild=1 ;;
        *) args+=("$arg") ;;
    esac
done

if [[ ! -x "$python" ]]; then
    if ! command -v python3.10 >/dev/null; then
        echo "run.sh: python3.10 is needed to create $venv (with pyenv: pyenv install 3.10)" >&2
        exit 1
    fi
    echo "run.sh: creating $venv" >&2
    (cd "$root" && python3.10 -m venv .venv)
fi

if [[ -f "$stamp" && -n "$(find "$root/src" "$root/stubs" "$root/CMakeLists.txt" "$root/pyproject.toml" \
        -newer "$stamp" -print -quit)" ]]; then
    rebuild=1
fi
# -I: ask the environment itself, not PYTHONPATH or the current directory.
if (( rebuild )) || ! "$python" -I -c "import _morvel" 2>/dev/null; then
    echo "run.sh: building and installing the project into $venv (this takes a minute)" >&2
    "$python" -m pip install -q "$root"
    touch "$stamp"
fi

# -E -s: run against what the environment holds, whatever PYTHONPATH says.
exec "$python" -E -s "$root/examples/wordfreq/main.py" ${args[@]+"${args[@]}"}
