#!/usr/bin/env bash
# Runs the test suite (and a short differential fuzzing run, when the harness is there) against a
# build of the module with AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   bash scripts/sanitize.sh [pytest arguments]      e.g. bash scripts/sanitize.sh -k compose
#
# On a fresh machine it creates .venv-asan from Python 3.10 (PYTHON names another interpreter),
# installs the test dependencies (requirements/test.txt, pybind11 among them) into it, and builds
# the module with CMake into build-asan/ (-DMORVEL_SANITIZE=ON); later runs reuse both and rebuild
# only what changed.
# The interpreter is not instrumented, so the sanitizer runtime is preloaded into it and into every
# process it starts; PYTHONMALLOC=malloc hands Python's own allocations to that runtime too.
# Leak detection is off (the interpreter keeps memory until exit by design; tests/test_leaks.py
# checks the module's own leaks). MORVEL_SANITIZED=1 is set for tests that cannot run under the
# sanitizer (memory figures are meaningless with its allocator).
#
# Every sanitizer report of every process goes to build-asan/reports/; the script prints them and
# exits non-zero if there is any, if a test fails, or if the fuzzing run finds a difference.
# MORVEL_FUZZ_SECONDS sets the length of the fuzzing run (60; 0 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
venv=$root/.venv-asan
build=$root/build-asan
reports=$build/reports
fuzz_seconds=${MORVEL_FUZZ_SECONDS:-60}

started=$(date +%s)
elapsed() { echo $(($(date +%s) - started)); }

# The test dependencies, pybind11 among them; the module itself is not installed (it is imported
# from build-asan/).
source scripts/venv.sh
morvel_venv "$venv" requirements/test.txt
py=$venv/bin/python

generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
# RelWithDebInfo: NDEBUG as in a release build (pybind11's error texts depend on it), debug
# information, and no stripping; the sanitizer options set -O1.
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEL_SANITIZE=ON \
  -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$build" --parallel
echo "sanitize.sh: built in $(elapsed) s" >&2

module=$(find "$build" -maxdepth 1 -name '_morvel*.so' -print -quit)
# The runtimes the module was linked against. The sanitizer's must be loaded before anything else;
# the C++ runtime must be there when it starts too, or it cannot find the real __cxa_throw (the
# interpreter does not load the C++ runtime itself) and aborts at the module's first exception.
linked() { ldd "$module" | awk -v name="$1" 'index($1, name) == 1 { print $3 }'; }
asan=$(linked libasan.so)
cxx=$(linked libstdc++.so)
if [ -z "$asan" ] || [ ! -f "$asan" ] || [ -z "$cxx" ] || [ ! -f "$cxx" ]; then
  echo "sanitize.sh: $module is not linked against libasan and libstdc++" >&2
  exit 1
fi

rm -rf "$reports"
mkdir -p "$reports"
export LD_PRELOAD=$asan:$cxx${LD_PRELOAD:+:$LD_PRELOAD}
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=0:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1:log_path=$reports/asan
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan
export PYTHONMALLOC=malloc
export PYTHONPATH=$build${PYTHONPATH:+:$PYTHONPATH}
export MORVEL_SANITIZED=1

imported=$("$py" -c 'import _morvel; print(_morvel.__file__)')
if [ "$(dirname "$(readlink -f "$imported")")" != "$(readlink -f "$build")" ]; then
  echo "sanitize.sh: _morvel came from $imported, not from $build" >&2
  exit 1
fi

status=0
tests_started=$(date +%s)
"$py" -m pytest "$@" || status=$?
echo "sanitize.sh: test suite took $(($(date +%s) - tests_started)) s (exit $status)" >&2

if [ -f fuzz/differential.py ] && [ "$fuzz_seconds" != 0 ]; then
  if "$py" fuzz/differential.py --help 2>&1 | grep -q -- '--seconds'; then
    fuzz_started=$(date +%s)
    fuzz_status=0
    # The scenario about to run is written first: a sanitizer abort leaves it behind.
    "$py" fuzz/differential.py --seconds "$fuzz_seconds" --trace "$build/fuzz-scenario.txt" || fuzz_status=$?
    echo "sanitize.sh: fuzzing took $(($(date +%s) - fuzz_started)) s (exit $fuzz_status)" >&2
    if [ "$fuzz_status" != 0 ]; then
      echo "sanitize.sh: the last scenario the fuzzer ran is in $build/fuzz-scenario.txt" >&2
      status=$fuzz_status
    fi
  else
    echo "sanitize.sh: fuzz/differential.py has no --seconds option; the fuzzing run is not done" >&2
    status=1
  fi
fi

# Lifecycle fuzzing: weak references, collections, finalisers, threads, exit, pickling. Its scenarios
# run in child interpreters, which inherit the sanitizer environment above, so their reports land
# in $reports too. MORVEL_LIFECYCLE_SECONDS sets its length (60; 0 skips it), MORVEL_LIFECYCLE_SEED
# its seed (random, printed).
lifecycle_seconds=${MORVEL_LIFECYCLE_SECONDS:-60}
if [ -f fuzz/lifecycle.py ] && [ "$lifecycle_seconds" != 0 ]; then
  lifecycle_seed=${MORVEL_LIFECYCLE_SEED:-$((RANDOM * 32768 + RANDOM))}
  lifecycle_started=$(date +%s)
  lifecycle_status=0
  "$py" fuzz/lifecycle.py --seconds "$lifecycle_seconds" --seed "$lifecycle_seed" --keep-going \
    --trace "$build/lifecycle-scenario.py" --save "$build/lifecycle-failures" || lifecycle_status=$?
  echo "sanitize.sh: lifecycle fuzzing (seed $lifecycle_seed) took" \
    "$(($(date +%s) - lifecycle_started)) s (exit $lifecycle_status)" >&2
  if [ "$lifecycle_status" != 0 ]; then
    echo "sanitize.sh: the failing scenarios are in $build/lifecycle-failures/" >&2
    status=$lifecycle_status
  fi
fi

found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
  echo "sanitize.sh: sanitizer reports:" >&2
  for report in $found; do
    echo "===== $report" >&2
    cat "$report" >&2
  done
  status=1
fi
echo "sanitize.sh: done in $(elapsed) s (exit $status)" >&2
exit "$status"
