#!/usr/bin/env bash
# Runs the test suite on a fresh machine: creates .venv from Python 3.10 if it is missing, installs
# the test dependencies (requirements/test.txt) and the project as an editable install, rebuilds the
# module if a source changed, then runs pytest. Extra arguments go to pytest
# (e.g. `bash scripts/run-tests.sh -k compose`).
#
# Later runs reuse all of it: nothing is installed again unless a requirement file or pyproject.toml
# changed, and the build only recompiles what changed (scripts/venv.sh). So once it has run, it
# runs offline.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh
morvel_venv .venv requirements/test.txt
morvel_editable .venv
morvel_rebuild .venv
exec .venv/bin/python -m pytest "$@"
