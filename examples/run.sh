#!/usr/bin/env bash
# Runs the word-frequency example. The first run creates .venv at the project root with Python 3.10
# and installs the project into it as the test command does (scripts/venv.sh: an editable install
# that rebuilds the module on import when a source changed); later runs reuse both.
#
#   examples/run.sh [--rebuild] [FILE] [--top N] [--config PIPELINE] [-- ARGS...]
#
# Without FILE the example reads its bundled text. --rebuild installs the project again from
# scratch; everything after `--` goes to the example unread (`-- --rebuild` is a file name). PYTHON
# names the interpreter for a new .venv (python3.10).
set -euo pipefail

root="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/venv.sh"
venv="$root/.venv"
python="$venv/bin/python"

rebuild=0
args=()
while (($#)); do
    case "$1" in
        --) args+=("$@"); break ;;
        --rebuild) rebuild=1 ;;
        *) args+=("$1") ;;
    esac
    shift
done

morvel_venv "$venv" "$root/requirements/build.txt"
if ((rebuild)); then
    rm -f "$venv/.morvel-editable"
    rm -rf "$root/build/editable"
fi
morvel_editable "$venv"

# The rebuild that importing the module makes calls `cmake`: the one pinned into .venv. Make it
# here, with a word, when a source is newer than the module, rather than silently inside the example.
export PATH="$venv/bin:$PATH"
module=$(find "$root/build/editable/install" -name '_morvel*.so' -print -quit 2>/dev/null || true)
if [[ -z "$module" || -n "$(find "$root/src" "$root/stubs" "$root/CMakeLists.txt" -newer "$module" -print -quit)" ]]; then
    echo "run.sh: rebuilding the module" >&2
fi
"$python" -I -c "import _morvel"

# -E -s: run against what the environment holds, whatever PYTHONPATH says.
exec "$python" -E -s "$root/examples/wordfreq/main.py" ${args[@]+"${args[@]}"}
