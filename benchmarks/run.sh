#!/usr/bin/env bash
# Runs the benchmarks on a fresh machine. The first run creates .venv-bench at the project root
# from Python 3.10 (scripts/venv.sh) and installs the pinned peers (benchmarks/requirements.txt), the
# build requirements and the project itself into it; later runs reuse it.
#
#   benchmarks/run.sh [--rebuild] [--quick] [other bench.py options]
#
# The project is installed as a release wheel would install it (not editable), built in
# build/<wheel tag>/, and installed again when _morvel cannot be imported from the environment,
# when a source file is newer than the installed module, or when --rebuild is given. PYTHON names
# the interpreter for a new .venv-bench (python3.10). The results go to stdout and to
# benchmarks/results.md and benchmarks/results.png.
set -euo pipefail

root="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/venv.sh"
venv="$root/.venv-bench"
python="$venv/bin/python"

rebuild=0
args=()
for arg in "$@"; do
    case "$arg" in
        --rebuild) rebuild=1 ;;
        *) args+=("$arg") ;;
    esac
done

morvel_venv "$venv" "$root/benchmarks/requirements.txt" "$root/requirements/build.txt"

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
    PATH="$venv/bin:$PATH" "$python" -m pip install --quiet --disable-pip-version-check \
        --no-build-isolation "$root"
fi

# -E -s: measure what the environment holds, whatever PYTHONPATH says.
exec "$python" -E -s "$root/benchmarks/bench.py" ${args[@]+"${args[@]}"}
