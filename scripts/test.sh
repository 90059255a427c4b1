#!/usr/bin/env bash
# Installs what is needed, then runs the whole test suite: the C++ unit tests
# (Release, then again under AddressSanitizer and UndefinedBehaviorSanitizer)
# and the Python tests against the installed module. Exits non-zero on any
# failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
bash scripts/setup.sh
hash -r

JOBS=$(nproc)

echo "== Python module and C++ tests (Release)"
# One Release build serves both: pip builds the module with the C++ tests
# enabled in build/release, and ctest runs them from there.
install_module --config-settings=build-dir=build/release \
  --config-settings=cmake.define.KIVO_BUILD_TESTS=ON
ctest --test-dir build/release --output-on-failure --parallel "$JOBS"

echo "== C++ tests (ASan + UBSan)"
# Line tables only (-g1): reports keep file and line, the build takes half
# the time of full debug information.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DKIVO_BUILD_TESTS=ON -DKIVO_BUILD_PYTHON=OFF -DKIVO_SANITIZE=ON
cmake --build build/asan --parallel "$JOBS"
ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure --parallel "$JOBS"

echo "== Python tests"
if [[ ! -d tests/python ]]; then
  echo "warning: no tests/python folder"
  exit 0
fi
set +e
python3 -m pytest -q tests/python
rc=$?
set -e
if ((rc == 5)); then
  echo "warning: pytest collected no Python tests"
  rc=0
fi
exit "$rc"
