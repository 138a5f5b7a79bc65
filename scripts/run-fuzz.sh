#!/bin/sh
# Builds the libFuzzer target of the XML model and the proxy settings readers
# with clang in a tree of its own and runs it for a bounded time, starting
# from the model fixtures and a few proxy settings.
# Usage: run-fuzz.sh [build-dir (build-fuzz)] [seconds (60)]
# Exits 77 (skipped) when clang is not installed; a finding fails the run and
# leaves the input as <build-dir>/crash-* (or leak-*, timeout-*).
set -eu
cd "$(dirname "$0")/.."
dir="${1:-build-fuzz}"
seconds="${2:-60}"

if ! command -v clang++ >/dev/null 2>&1; then
    echo "clang++ not found: fuzzing skipped"
    exit 77
fi

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVLD_FUZZ=ON >/dev/null
cmake --build "$dir" --target fuzz_model

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/corpus" "$work/config"
cp tests/fixtures/model/*.xml "$work/corpus/"
# Proxy settings: one variable a line (auto_proxy, http_proxy, https_proxy,
# all_proxy, HTTPS_PROXY, ALL_PROXY; "-" leaves one unset).
printf '%s\n' 'http://pac.example/proxy.pac' 'http://user:pw@proxy.example:3128/' '-' 'socks5://s.example:1080' \
    >"$work/corpus/proxy-env"
printf '%s\n' '' '-' 'proxy.example:8080' > "$work/corpus/proxy-detect"
printf '%s' 'http=h.example:80;https=s.example:443;f.example:8' > "$work/corpus/proxy-list"
printf '%s' 'PROXY a.example:3128; HTTPS b.example; PROXY [::1]; DIRECT' > "$work/corpus/pac-answer"
# A signature (data, then the .minisig text) and a public key as minisign
# writes them, when minisign is there to make them.
if command -v minisign >/dev/null 2>&1; then
    printf 'fuzz' >"$work/data"
    minisign -G -W -p "$work/seed.pub" -s "$work/seed.key" >/dev/null
    minisign -S -s "$work/seed.key" -m "$work/data" >/dev/null
    cp "$work/seed.pub" "$work/corpus/minisign-key"
    cat "$work/data" "$work/data.minisig" >"$work/corpus/minisign-signature"
    rm -f "$work/seed.key"
fi

# Nothing the targets do may reach the real system's log or configuration.
# The log is pointed where it cannot be created at all: the proxy readers log
# a line or two for every input, millions over a run.
export VORLUND_LOG_DIR=/proc/vld-fuzz-no-log XDG_DATA_HOME=/proc/vld-fuzz-no-log \
    VORLUND_CONFIG_DIR="$work/config" HOME="$work" TMPDIR="$work" XDG_CONFIG_HOME="$work"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$(pwd)/tests/lsan.supp:print_suppressions=0"

"$dir/fuzz_model" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
    -dict=tests/fuzz/model.dict -print_final_stats=1 -artifact_prefix="$dir/" "$work/corpus" </dev/null
