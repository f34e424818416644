#!/usr/bin/env bash
# Builds amcast and runs every test: a formatting check, a short bounded run
# of the config reader fuzzer, the optimised build's suite, then the whole
# suite again under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer.
# AMCAST_QUICK=1 runs only the optimised build's suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
# End-to-end tests mostly wait on real-time input; run more of them than cores.
test_jobs=$((jobs < 4 ? 4 : jobs))

build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$test_jobs" --output-on-failure --timeout 600)
}

if git rev-parse --git-dir >/dev/null 2>&1; then
  echo "== formatting (.clang-format)"
  git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
fi

if [ "${AMCAST_QUICK:-0}" != 1 ]; then
  echo "== config reader fuzzer"
  bash scripts/fuzz.sh 30
fi

echo "== optimised build"
build_and_test build
if [ "${AMCAST_QUICK:-0}" != 1 ]; then
  echo "== address and undefined behaviour sanitizers"
  build_and_test build-asan -DAMCAST_SANITIZE=address -DAMCAST_BENCH=OFF
  echo "== thread sanitizer"
  TSAN_OPTIONS="halt_on_error=1" build_and_test build-tsan -DAMCAST_SANITIZE=thread -DAMCAST_BENCH=OFF
fi
