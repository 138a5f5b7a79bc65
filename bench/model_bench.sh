#!/bin/sh
# Load and save times and peak memory of the XML model for descriptions of
# 1,000 and 10,000 updates, and their ratios (near 10 when the cost is linear);
# then hostile documents and a real description of 100,000 updates against
# xmllint (needs xmllint and /usr/bin/time).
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

# Documents cheap to write and dear to parse, next to a real description of
# the same order of size: load time and peak memory of the model against
# xmllint (libxml2) parsing the same file. The model refuses the hostile ones
# before it parses them; a ratio near or below 1 means no more cost than a
# plain parse.
if ! command -v xmllint >/dev/null 2>&1 || ! [ -x /usr/bin/time ]; then
    echo "xmllint or /usr/bin/time not found: hostile documents skipped"
    exit 0
fi
python3 - "$work" <<'PY'
import sys
sys.path.insert(0, "tests/fixtures/check")
import make_description as md
work = sys.argv[1]
for name, text in (("attributes", md.hostile_description("attributes", 100000)),
                   ("elements", md.hostile_description("elements", 4 << 20)),
                   ("spread", md.hostile_description("spread", 200000))):
    with open("%s/hostile_%s.xml" % (work, name), "w") as f:
        f.write(text)
md.write_many(100000, "%s/hostile_real.xml" % work)
PY
peak() { # peak memory (KiB) and wall seconds of a command, as "kib seconds"
    /usr/bin/time -f '%M %e' "$@" 2>&1 >/dev/null | tail -1
}
printf '%-12s %10s %8s %10s %10s %8s %10s %8s %8s\n' document bytes result model_ms model_MiB \
    lint_s lint_MiB time_x memory_x
for name in attributes elements spread real; do
    file="$work/hostile_$name.xml"
    model=$("$bench" --load "$file")
    lint=$(peak xmllint --noout --huge "$file")
    printf '%s\n%s\n' "$model" "$lint" | awk -v name="$name" -v bytes="$(wc -c <"$file")" '
        NR == 1 { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } }
        NR == 2 { lint_kib = $1; lint_s = $2 }
        END {
            if (lint_s < 0.01) lint_s = 0.01
            printf "%-12s %10d %8s %10.1f %10.1f %8.2f %10.1f %8.2f %8.2f\n", name, bytes,
                v["result"] == 0 ? "read" : "refused", v["load_ms"], v["peak_rss_kib"] / 1024, lint_s,
                lint_kib / 1024, v["load_ms"] / 1000 / lint_s, v["peak_rss_kib"] / lint_kib
        }'
done
