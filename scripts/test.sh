#!/bin/sh
# Sets everything up and runs every test: a normal build (build/) and an
# AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/), each with
# the whole suite through CTest. Exits non-zero when anything failed.
set -eu
cd "$(dirname "$0")/.."

sh scripts/install-deps.sh
sh scripts/build.sh build
sh scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DVLD_SANITIZE=ON

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$(pwd)/tests/lsan.supp:print_suppressions=0"

status=0
echo "== normal build =="
ctest --test-dir build --output-on-failure -j "$(nproc)" </dev/null || status=1
echo "== sanitizer build =="
ctest --test-dir build-asan --output-on-failure -j "$(nproc)" </dev/null || status=1
exit $status
