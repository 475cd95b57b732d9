#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test through CTest.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/ensure_packages.sh
ensure_debs "${BUILD_DEBS[@]}" "${TEST_DEBS[@]}"
ensure_node
if [ -f tests/e2e/package.json ]; then
  (cd tests/e2e && { [ -d node_modules/playwright-core ] || npm install --no-audit --no-fund --silent; })
fi

cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQVR_SANITIZE=ON -DCMAKE_CXX_FLAGS="-O1 -g" >/dev/null
cmake --build build-test -j2
# Leaks are checked by ASan at exit; a slow machine gets generous time-outs per test.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir build-test --output-on-failure -j2 --timeout 300 "$@"
