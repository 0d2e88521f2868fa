#!/usr/bin/env bash
# Runs the benchmarks on a fresh machine. The first run creates .venv-bench at the project root
# from Python 3.10 and installs the project and the pinned peers (benchmarks/requirements.txt)
# into it; later runs reuse it.
#
#   benchmarks/run.sh [--rebuild] [--quick] [other bench.py options]
#
# The project is (re)installed when _morvel cannot be imported from the environment, when a
# source file is newer than the installed module, or when --rebuild is given. PYTHON names the
# interpreter for a new .venv-bench (python3.10). The results go to stdout and to
# benchmarks/results.md and benchmarks/results.png.
set -euo pipefail

root="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)"
venv="$root/.venv-bench"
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
    (cd "$root" && "$base_python" -m venv .venv-bench)
fi

pip=("$python" -m pip --quiet --disable-pip-version-check)
if ! "$python" -I -c "import hydra, dependency_injector, matplotlib" 2>/dev/null; then
    echo "run.sh: installing the benchmark's requirements into $venv" >&2
fi
"${pip[@]}" install -r "$root/benchmarks/requirements.txt"

# -I: ask the environment itself, not PYTHONPATH or the current directory.
if module="$("$python" -I -c "import _morvel; print(_morvel.__file__)" 2>/dev/null)"; then
    if [[ -n "$(find "$root/src" "$root/CMakeLists.txt" "$root/pyproject.toml" \
            -newer "$module" -print -quit)" ]]; then
        rebuild=1
    fi
else
    rebuild=1
fi
if (( rebuild )); then
    echo "run.sh: building and installing the project into $venv (this takes a minute)" >&2
    "${pip[@]}" install "$root"
fi

# -E -s: measure what the environment holds, whatever PYTHONPATH says.
exec "$python" -E -s "$root/benchmarks/bench.py" ${args[@]+"${args[@]}"}
