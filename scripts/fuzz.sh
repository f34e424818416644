#!/usr/bin/env bash
# Fuzzes the config reader with libFuzzer for SECONDS (default 60), after
# replaying every kept regression input, then the web server's request path
# for WEB_SECONDS (default 20) the same way. New crashes land in
# build-fuzz/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
web_seconds=${2:-20}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DAMCAST_FUZZ=ON -DAMCAST_TESTS=OFF -DAMCAST_BENCH=OFF >/dev/null
cmake --build build-fuzz --target config_fuzz web_fuzz -j "$(nproc)"
regressions=(tests/fuzz/regressions/*)
if [ -e "${regressions[0]}" ]; then
  ./build-fuzz/tests/fuzz/config_fuzz "${regressions[@]}"
fi
mkdir -p build-fuzz/corpus build-fuzz/crashes
./build-fuzz/tests/fuzz/config_fuzz -max_total_time="$seconds" -max_len=4096 \
  -artifact_prefix=build-fuzz/crashes/ -print_final_stats=1 build-fuzz/corpus tests/fuzz/corpus
web_regressions=(tests/fuzz/web_regressions/*)
if [ -e "${web_regressions[0]}" ]; then
  ./build-fuzz/tests/fuzz/web_fuzz "${web_regressions[@]}"
fi
mkdir -p build-fuzz/web_corpus
./build-fuzz/tests/fuzz/web_fuzz -max_total_time="$web_seconds" -max_len=20000 -timeout=60 \
  -artifact_prefix=build-fuzz/crashes/web- -print_final_stats=1 build-fuzz/web_corpus \
  tests/fuzz/web_corpus
