#!/bin/sh
# Cost of "download -u file" against "curl -o" followed by "md5sum" (what a
# careful user would do by hand), for a 512 MiB and a 2 GiB file served by a
# private nginx on 127.0.0.1. The two alternate, 3 rounds each; every result
# is checked against the source's MD5 outside the timing. Prints per size the
# medians of wall time and peak memory of both, and the median ratios
# (program / curl+md5sum) of wall time and of peak memory.
#
# A third row, "vld home", downloads the same file as the update of a served
# description with its MD5 ("download -u home -l"), so the program verifies
# the checksum as curl+md5sum does; its ratio is printed as well.
#
# Usage: bench/download_bench.sh [path/to/vld_updater_ctl]
# (default: $VLD_BIN; else the program is built from this checkout into
# build/ first, so the numbers are those of the current source)
# Environment: SIZES_MIB (default "512 2048"), ROUNDS (default 3).
# Needs about 3 times the largest size free in TMPDIR (the served file and
# the two downloads); every file is deleted as soon as it has been checked.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${VLD_BIN:-}}
if [ -z "$bin" ]; then
    bin=$top/build/vld_updater_ctl
    [ -f "$top/build/build.ninja" ] ||
        cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$top/build" --target vld_updater_ctl >/dev/null || {
        echo "building $bin failed" >&2; exit 2; }
fi
sizes=${SIZES_MIB:-"512 2048"}
rounds=${ROUNDS:-3}
[ -x "$bin" ] || { echo "no program at $bin" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time)" >&2; exit 2; }
for tool in nginx curl md5sum python3; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vld-download-bench.XXXXXX")
nginx_pid=""
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
for d in www home tmp xdg config log run out-vld out-home out-curl; do mkdir -p "$work/$d"; done
# The instance guard's private place, instead of the system's.
chmod 700 "$work/run"

largest=0
for s in $sizes; do [ "$s" -gt "$largest" ] && largest=$s; done
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
[ "$free_kib" -gt $((largest * 1024 * 3 + 65536)) ] || {
    echo "not enough room in $work for ${largest} MiB three times" >&2; exit 2; }

# --- nginx on a free port -----------------------------------------------
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
user=""
[ "$(id -u)" -eq 0 ] && user="user root;"
# Every temp path into the work dir, for the modules this nginx has.
temp_paths=""
for m in proxy fastcgi uwsgi scgi; do
    nginx -V 2>&1 | grep -q -- "--without-http_${m}_module" ||
        temp_paths="$temp_paths    ${m}_temp_path $work/tmp-$m;
"
done
cat >"$work/nginx.conf" <<EOF
$user
worker_processes 1;
pid $work/nginx.pid;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $work/tmp-body;
$temp_paths
    default_type application/octet-stream;
    sendfile on;
    server {
        listen 127.0.0.1:$port;
        root $work/www;
    }
}
EOF
nginx -p "$work" -e stderr -c "$work/nginx.conf" -g 'daemon off; error_log stderr;' 2>"$work/nginx.err" &
nginx_pid=$!
i=0
until curl -s -o /dev/null "http://127.0.0.1:$port/"; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "nginx did not start:" >&2; cat "$work/nginx.err" >&2; exit 1; }
    sleep 0.1
done

# Non-root runs need -ui (the plain download is an administrator's action).
ui=""
[ "$(id -u)" -eq 0 ] || ui="-ui"

# run_vld URL -> "seconds peak_kib" on stdout; checks the result.
run_vld() {
    env -i PATH="$PATH" HOME="$work/home" TMPDIR="$work/tmp" XDG_CONFIG_HOME="$work/xdg" \
        VORLUND_CONFIG_DIR="$work/config" VORLUND_LOG_DIR="$work/log" VORLUND_RUN_DIR="$work/run" LANG=C \
        /usr/bin/time -f "%e %M" -o "$work/time" \
        "$bin" download -u file -f "$1" -p "$work/out-vld" $ui >/dev/null 2>"$work/err" || {
        echo "download failed:" >&2; cat "$work/err" >&2; exit 1; }
    check "$work/out-vld/file.bin"
    cat "$work/time"
}

# run_home DESCRIPTION_URL -> "seconds peak_kib"; the update's checksum is
# verified by the program itself.
run_home() {
    rm -f "$work/config/.vorlund_updater.xml"
    env -i PATH="$PATH" HOME="$work/home" TMPDIR="$work/tmp" XDG_CONFIG_HOME="$work/xdg" \
        VORLUND_CONFIG_DIR="$work/config" VORLUND_LOG_DIR="$work/log" VORLUND_RUN_DIR="$work/run" LANG=C \
        /usr/bin/time -f "%e %M" -o "$work/time" \
        "$bin" download -u home -l "$1" -p "$work/out-home" $ui >/dev/null 2>"$work/err" || {
        echo "download -u home failed:" >&2; cat "$work/err" >&2; exit 1; }
    check "$work/out-home/file.bin"
    cat "$work/time"
}

# describe URL -> the description of one update at URL with the source's MD5.
describe() {
    fixtures="$top/tests/fixtures/download"
    update=$(sed -e "s|@UUID@|{00000000-0000-0000-0000-0000000b3e7c}|" -e "s|@NAME@|Bench|" -e "s|@TYPE@|0|" \
        -e "s|@FILE_URL@|$1|" -e "s|@FILE_SIZE_KB@|$((size * 1024))|" -e "s|@CHECKSUM@|$want|" \
        "$fixtures/update.xml.in")
    awk -v update="$update" '{ if ($0 == "@UPDATES@") print update; else print }' \
        "$fixtures/description.xml.in" >"$work/www/updates.xml"
}

run_curl() {
    /usr/bin/time -f "%e %M" -o "$work/time" \
        sh -c 'curl -s -S -o "$1" "$2" && md5sum "$1" >/dev/null' sh "$work/out-curl/file.bin" "$1" ||
        { echo "curl failed" >&2; exit 1; }
    check "$work/out-curl/file.bin"
    cat "$work/time"
}

check() {
    got=$(md5sum "$1" | cut -d' ' -f1)
    [ "$got" = "$want" ] || { echo "$1: md5 $got, expected $want" >&2; exit 1; }
    rm -f "$1"
}

echo "program: $bin"
printf "%-8s %-12s %10s %10s\n" size tool "median s" "peak KiB"
for size in $sizes; do
    head -c "${size}M" /dev/urandom >"$work/www/file.bin"
    want=$(md5sum "$work/www/file.bin" | cut -d' ' -f1)
    url="http://127.0.0.1:$port/file.bin"
    describe "$url"
    : >"$work/results"
    r=1
    while [ $r -le "$rounds" ]; do
        # Alternate who goes first, so neither always meets a warmer cache.
        if [ $((r % 2)) -eq 1 ]; then
            v=$(run_vld "$url"); c=$(run_curl "$url"); h=$(run_home "http://127.0.0.1:$port/updates.xml")
        else
            h=$(run_home "http://127.0.0.1:$port/updates.xml"); c=$(run_curl "$url"); v=$(run_vld "$url")
        fi
        echo "$v $c $h" >>"$work/results"
        r=$((r + 1))
    done
    rm -f "$work/www/file.bin"
    python3 - "$size" "$work/results" <<'EOF'
import statistics, sys
size, path = sys.argv[1], sys.argv[2]
rows = [list(map(float, line.split())) for line in open(path) if line.strip()]
vt, vm, ct, cm, ht, hm = zip(*rows)
med = statistics.median


def ratios(label, t, m):
    print("%-8s %-12s ratio wall time %.2f, peak memory %.2f (medians of %d rounds)"
          % (size + "M", label, med(a / b for a, b in zip(t, ct)), med(a / b for a, b in zip(m, cm)), len(rows)))


print("%-8s %-12s %10.2f %10d" % (size + "M", "vld file", med(vt), med(vm)))
print("%-8s %-12s %10.2f %10d" % (size + "M", "vld home", med(ht), med(hm)))
print("%-8s %-12s %10.2f %10d" % (size + "M", "curl+md5sum", med(ct), med(cm)))
ratios("vld file", vt, vm)
ratios("vld home", ht, hm)
EOF
done
