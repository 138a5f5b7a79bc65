#!/bin/sh
# Load and save times and peak memory of the XML model for descriptions of
# 1,000 and 10,000 updates, and their ratios (near 10 when the cost is linear).
# Usage: bench/model_bench.sh [build-dir (build)]
set -eu
cd "$(dirname "$0")/.."
dir="${1:-build}"
cmake --build "$dir" --target model_bench >/dev/null
bench="$dir/model_bench"
[ -x "$bench" ] || bench="$dir/bench/model_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
export VORLUND_LOG_DIR="$work" VORLUND_CONFIG_DIR="$work" HOME="$work" TMPDIR="$work" XDG_CONFIG_HOME="$work"

small=$("$bench" 1000 "$work")
large=$("$bench" 10000 "$work")
echo "$small"
echo "$large"
printf '%s\n%s\n' "$small" "$large" | awk '
    { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[NR, kv[1]] = kv[2] } }
    END {
        printf "ratio 10000/1000: load %.1f  save %.1f  bytes %.1f  (near 10 is linear)\n",
            v[2, "load_ms"] / v[1, "load_ms"], v[2, "save_ms"] / v[1, "save_ms"], v[2, "bytes"] / v[1, "bytes"]
        printf "peak memory: %.1f MiB for 1000, %.1f MiB for 10000\n", v[1, "peak_rss_kib"] / 1024, v[2, "peak_rss_kib"] / 1024
    }'
