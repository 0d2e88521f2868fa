#!/usr/bin/env bash
# Runs the test suite on a fresh machine: creates .venv from Python 3.10 if it is missing,
# builds and installs the module with its test dependencies, then runs pytest.
# Extra arguments go to pytest (e.g. `bash scripts/run-tests.sh -k compose`).
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3.10}
if [ ! -x .venv/bin/python ]; then
  "$python" -m venv .venv
fi
.venv/bin/python -m pip install --quiet --disable-pip-version-check ".[test]"
exec .venv/bin/python -m pytest "$@"
