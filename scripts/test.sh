#!/usr/bin/env bash
# The test command: installs what is missing, builds, runs every test,
# installs the Debian package, burns with it and removes it again, then runs
# the tests again under AddressSanitizer + UndefinedBehaviorSanitizer and the
# fuzz targets for a few seconds each.
#   scripts/test.sh           everything
#   scripts/test.sh --quick   the plain build and its tests only
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
[ "${1:-}" = "--quick" ] && quick=1

scripts/deps.sh
jobs=$(nproc)
# The line-of-stations test starts its own PostgreSQL cluster; here it must
# not be skipped.
export VORLANE_REQUIRE_POSTGRESQL=1

echo "== build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 900

[ $quick -eq 1 ] && exit 0

echo "== package round trip"
scripts/package-test.sh build

echo "== sanitizer build and test"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORLANE_SANITIZE=ON \
      -DVORLANE_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 1800

if command -v clang++ >/dev/null; then
    echo "== fuzz targets"
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVORLANE_FUZZ=ON -DVORLANE_BENCH=OFF -DVORLANE_GUI=OFF >/dev/null
    cmake --build build-fuzz -j "$jobs" --target vorlane_fuzzers
    for fuzzer in build-fuzz/fuzz/*_fuzzer; do
        [ -x "$fuzzer" ] || continue
        echo "-- $(basename "$fuzzer")"
        corpus="build-fuzz/corpus/$(basename "$fuzzer")"
        mkdir -p "$corpus"
        "$fuzzer" "$corpus" -max_total_time="${VORLANE_FUZZ_SECONDS:-10}" -rss_limit_mb=4096 \
            -print_final_stats=0 2>&1 | tail -n 2
    done
    # The sparse corpus against simg2img, through the sanitizer build.
    if [ -d build-fuzz/corpus/sparse_fuzzer ]; then
        VORLANE_SPARSE_CORPUS=build-fuzz/corpus/sparse_fuzzer \
            ctest --test-dir build-asan -R SparseAgainstSimg2img --output-on-failure
    fi
fi
echo "all tests passed"
