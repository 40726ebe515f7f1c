#!/usr/bin/env bash
# A host that serves no ranges: nginx with `max_ranges 0` answers every Range request with the
# whole file. What the whole update costs there, by the test build of the program: the update
# from the previous package (its first request a suffix range), and a first installation
# (whose staging reads the package's end by a range first). Each run counts the body bytes
# nginx sent for the package (its access log's body_bytes_sent, summed), in per cent of the
# package, the requests for it and the wall time; for packages of SIZES MiB (random, stored),
# as fast as the loopback goes and over an emulated link of 100 Mbit/s with a round trip of
# 40 ms (/work/shared/netpath: two network namespaces joined by wirefilter; as root, with
# vde2, which the script installs; left out otherwise; NETPATH_NUMBER picks the path, 6 by
# default). With BASELINE_BUILD, the same by an earlier build, alternating with this one.
# Usage: bench/noranges/run.sh [BUILD_DIR] [RUNS] [BASELINE_BUILD] [SIZES]
#   (build the TolvaUpdateTest target first; needs nginx and zip)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../common.sh"
build="$(cd "${1:-$here/../../build}" && pwd)"
runs="${2:-3}"
baseline="${3:-}"
[ -z "$baseline" ] || baseline="$(cd "$baseline" && pwd)"
sizes="${4:-8 64}"
program="$build/tests/app/TolvaUpdateTest"
work="$build/bench/noranges/work"
[ -x "$program" ] || { echo "missing $program: build the TolvaUpdateTest target" >&2; exit 2; }
[ -z "$baseline" ] || [ -x "$baseline/tests/app/TolvaUpdateTest" ] \
    || { echo "missing $baseline/tests/app/TolvaUpdateTest" >&2; exit 2; }
command -v zip >/dev/null || { echo "zip is needed (scripts/install-deps)" >&2; exit 2; }
mkdir -p "$work"

# make_package FILE MIB: the four programs and MIB MiB of random bytes, stored.
make_package() {
    local stage="$work/stage"
    [ -s "$1" ] && return 0
    rm -rf "$stage" && mkdir -p "$stage/data"
    for name in TolvaServer1.exe TolvaServer2.exe TolvaClient1.exe TolvaClient2.exe; do
        printf '#!/bin/sh\necho %s\n' "$name" >"$stage/$name"
    done
    head -c $(($2 * 1048576)) /dev/urandom >"$stage/data/blob.bin"
    (cd "$stage" && zip -q -0 -X -r "$1.tmp" .)
    mv "$1.tmp" "$1"
    rm -rf "$stage"
}

make_package "$work/previous.zip" 1
for size in $sizes; do
    mkdir -p "$work/www/$size"
    make_package "$work/www/$size/Tolva.zip" "$size"
done

# The link: nginx in the server's namespace, the program in the client's.
netpath=/work/shared/netpath/path.sh
path=${NETPATH_NUMBER:-6}
export NETPATH_DIR="$work/netpath"
speeds=(loop)
if [ "$(id -u)" != 0 ] || [ ! -x "$netpath" ]; then
    echo "not root or no $netpath: the emulated link is left out" >&2
elif ip netns list | grep -qw "npc$path"; then
    # Another run's (the machine is shared): never taken down from here.
    echo "the emulated path $path is in use: the emulated link is left out (set NETPATH_NUMBER)" >&2
else
    command -v wirefilter >/dev/null && command -v ethtool >/dev/null \
        || DEBIAN_FRONTEND=noninteractive apt-get install -y vde2 ethtool >/dev/null
    "$netpath" "$path" up
    "$netpath" "$path" wire -d 20 -b 12500000 >/dev/null
    bench_nginx_netns="nps$path" bench_nginx_address="10.77.$path.2" bench_nginx_start "$work/nginx-link" "$work/www" 'max_ranges 0;'
    link_port=$nginx_port link_pid=$nginx_pid
    speeds+=(link)
fi
bench_nginx_start "$work/nginx" "$work/www" 'max_ranges 0;'
loop_port=$nginx_port loop_pid=$nginx_pid
stop_all() {
    nginx_pid=$loop_pid bench_nginx_stop
    if [ -n "${link_pid:-}" ]; then
        nginx_pid=$link_pid bench_nginx_stop
        "$netpath" "$path" down
    fi
    rm -rf "$work/sandbox"
}
trap stop_all EXIT

# The server and the way to it for each speed: nginx_folder (its log), the URL's base, and what
# runs the program.
use_speed() {
    case "$1" in
    loop) nginx_folder="$work/nginx" base="http://127.0.0.1:$loop_port/" in_netns=() ;;
    link) nginx_folder="$work/nginx-link" base="http://10.77.$path.2:$link_port/" in_netns=(ip netns exec "npc$path") ;;
    esac
}

# update PROGRAM URL PACKAGE previous|first: one update in a fresh sandbox; prints
# "<wall s> <bytes nginx sent for the package> <requests for it>".
update() {
    local sandbox="$work/sandbox" lines start end
    rm -rf "$sandbox" && mkdir -p "$sandbox/home/Desktop" "$sandbox/home/Tolva" "$sandbox/tmp" "$sandbox/runtime"
    chmod 700 "$sandbox/runtime"
    printf 'old\n' >"$sandbox/home/Tolva/readme.txt"
    [ "$4" = first ] || cp "$work/previous.zip" "$sandbox/tmp/Tolva.zip"
    cat "$3" >/dev/null
    lines=$(nginx_log_lines)
    start=$(date +%s.%N)
    "${in_netns[@]}" env HOME="$sandbox/home" TMPDIR="$sandbox/tmp" XDG_RUNTIME_DIR="$sandbox/runtime" QT_QPA_PLATFORM=offscreen \
        TOLVA_TEST_PACKAGE_URL="$2" "$1" >/dev/null 2>&1 || { echo "the update by $1 from $2 failed" >&2; exit 1; }
    end=$(date +%s.%N)
    cmp -s "$sandbox/tmp/Tolva.zip" "$3" || { echo "the package left by $1 differs" >&2; exit 1; }
    if [ "$4" = previous ] && ! grep -q 'updating from the previous package' "$sandbox/tmp/TolvaUpdate.log"; then
        echo "$1 did not try the update from the previous package" >&2; exit 1
    fi
    tail -n +$((lines + 1)) "$nginx_folder/access.log" |
        awk -v a="$start" -v b="$end" '$1 ~ /Tolva\.zip$/ { sent += $3; n++ } END { printf "%.2f %d %d\n", b - a, sent, n }'
}

read -r -a sides <<<"this"
[ -z "$baseline" ] || sides+=(baseline)
rm -f "$work"/*.runs
for size in $sizes; do
    for speed in "${speeds[@]}"; do
        use_speed "$speed"
        for road in previous first; do
            for i in $(seq "$runs"); do
                for side in $(bench_turn "$i" "${sides[@]}"); do
                    bin="$program"
                    [ "$side" = this ] || bin="$baseline/tests/app/TolvaUpdateTest"
                    update "$bin" "$base$size/Tolva.zip" "$work/www/$size/Tolva.zip" "$road" \
                        >>"$work/$size.$speed.$road.$side.runs"
                done
            done
        done
    done
done

col() { awk -v c="$2" '{ print $c }' "$1" | median; }
printf 'a host without ranges (nginx max_ranges 0): what nginx sent for the package, medians of %d alternating runs (load: %s)\n' \
    "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '  %-8s %-10s %-27s %-9s %11s %7s %9s %8s\n' package path road build sent 'of it' requests seconds
for size in $sizes; do
    bytes=$(stat -c %s "$work/www/$size/Tolva.zip")
    for speed in "${speeds[@]}"; do
        for road in previous first; do
            for side in "${sides[@]}"; do
                f="$work/$size.$speed.$road.$side.runs"
                awk -v s="$size MiB" -v sp="$([ $speed = loop ] && echo loopback || echo '100Mb/40ms')" \
                    -v r="$([ $road = previous ] && echo 'from the previous package' || echo 'first installation')" \
                    -v b="$side" -v w="$(col "$f" 1)" -v sent="$(col "$f" 2)" -v n="$(col "$f" 3)" -v p="$bytes" \
                    'BEGIN { printf "  %-8s %-10s %-27s %-9s %8.1f MB %5.0f %% %9d %8.2f\n", s, sp, r, b, sent / 1e6, 100 * sent / p, n, w }'
            done
        done
    done
done
