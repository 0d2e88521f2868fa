#!/usr/bin/env bash
# Runs the word-frequency example. The first run creates .venv at the project root with Python 3.10
# and installs the project into it as the test command does (scripts/venv.sh: an editable install
# whose module is rebuilt when a source changed); later runs reuse both.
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
morvel_rebuild "$venv"

# -E -s: run against what the environment holds, whatever PYTHONPATH says.
exec "$python" -E -s "$root/examples/wordfreq/main.py" ${args[@]+"${args[@]}"}
