#!/bin/sh
# Cost of "check -d" as the description grows: wall time (best of 3) and peak
# memory for generated descriptions of 1,000 and 10,000 applicable updates,
# and the 10,000 / 1,000 ratios (about 10 means linear).
#
# Usage: bench/check_bench.sh [path/to/vld_updater_ctl]
# (default: $VLD_BIN, else build/vld_updater_ctl)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${VLD_BIN:-$top/build/vld_updater_ctl}}
[ -x "$bin" ] || { echo "no program at $bin" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vld-check-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
for d in home tmp xdg config log; do mkdir -p "$work/$d"; done

# Runs check on COUNT updates three times; prints "seconds peak_kb" of the
# fastest run.
measure() {
    count=$1
    python3 "$top/tests/fixtures/check/make_description.py" "$count" "$work/descr-$count.xml"
    best=""
    for i in 1 2 3; do
        # The run deletes the description it read; give it a fresh copy.
        cp "$work/descr-$count.xml" "$work/check.xml"
        rm -f "$work/config/.vorlund_updater.xml"
        env -i PATH="$PATH" HOME="$work/home" TMPDIR="$work/tmp" XDG_CONFIG_HOME="$work/xdg" \
            VORLUND_CONFIG_DIR="$work/config" VORLUND_LOG_DIR="$work/log" TZ=UTC LANG=C \
            /usr/bin/time -f "%e %M" -o "$work/time" \
            "$bin" check -u home -d "$work/check.xml" >"$work/out" 2>"$work/err" || {
            echo "check of $count updates failed:" >&2; cat "$work/err" >&2; exit 1; }
        lines=$(wc -l <"$work/out")
        [ "$lines" -eq $((count + 1)) ] || { echo "expected $((count + 1)) report lines, got $lines" >&2; exit 1; }
        read -r secs kb <"$work/time"
        if [ -z "$best" ] || awk "BEGIN { exit !($secs < $best_secs) }"; then
            best="$secs $kb"; best_secs=$secs
        fi
    done
    echo "$best"
}

best_secs=0
small=$(measure 1000)
large=$(measure 10000)
echo "$small" "$large" | awk '{
    printf "updates   seconds   peak KiB\n"
    printf "%7d   %7.2f   %8d\n", 1000, $1, $2
    printf "%7d   %7.2f   %8d\n", 10000, $3, $4
    printf "ratio 10000/1000: time %.1f, memory %.1f\n", ($1 > 0 ? $3 / $1 : 0), ($2 > 0 ? $4 / $2 : 0)
}'
