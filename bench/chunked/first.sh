#!/usr/bin/env bash
# The first update after a whole download against the second update, by the test build of the
# program: the game-like installation of the chunked benchmark (makegame.py, a 514 MB package
# of about 1 GiB installed) and its next version, both published with tolva-publish and served
# by nginx, in one run, alternating the sides: as fast as the loopback goes; at 10 MB/s for each
# connection (nginx's limit_rate, as the other benchmarks); and over a link of 10 MB/s that all
# connections share (/work/shared/netpath: two network namespaces joined by wirefilter, no delay,
# no loss; as root, with vde2, which the script installs; left out otherwise).
#   first:  a fresh sandbox installs release 1 by a whole download (as every new player's first
#           installation does; it keeps the package's chunk index beside the package), then
#           updates to release 2;
#   second: the sandbox as an update from the previous package leaves it (release 1 installed,
#           its package and its published index in the temporary folder), then the same update;
#   without the index: release 1's package alone, as a whole download left it before it kept
#           the index, then the same update.
# Prints the medians of the bytes nginx sent for the update (everything: the package's end, the
# chunks, the index, whole downloads after a fall-back) and of the seconds from the start to
# "Download finished." and to the end of the installation, from the support log; and what the
# whole download of the first side cost beside it (the index).
# Usage: bench/chunked/first.sh [BUILD_DIR] [RUNS]
#   (build the TolvaUpdateTest and tolva-publish targets first; needs nginx, bsdtar and about
#    6 GB of disk; NETPATH_NUMBER picks the emulated path, 8 by default)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../common.sh"
build="$(cd "${1:-$here/../../build}" && pwd)"
runs="${2:-3}"
program="$build/tests/app/TolvaUpdateTest"
publish="$build/src/publish/tolva-publish"
work="$build/bench/chunked/first"
for file in "$program" "$publish"; do
    [ -x "$file" ] || { echo "missing $file: build the TolvaUpdateTest and tolva-publish targets" >&2; exit 2; }
done
command -v bsdtar >/dev/null || { echo "bsdtar is needed (scripts/install-deps)" >&2; exit 2; }

# The game is the chunked benchmark's; its packages and the installed first release are made once.
bench_game_releases "$build" "$work"
size=$(stat -c %s "$work/v2/Tolva.zip")
rm -rf "$work/www" && mkdir -p "$work/www/v1" "$work/www/v2"
for version in v1 v2; do ln "$work/$version/Tolva.zip" "$work/$version/Tolva.zip.index" "$work/www/$version/"; done

# The link: nginx in the server's namespace, the program in the client's.
netpath=/work/shared/netpath/path.sh
path=${NETPATH_NUMBER:-8}
export NETPATH_DIR="$work/netpath"
speeds=(full conn)
if [ "$(id -u)" != 0 ] || [ ! -x "$netpath" ]; then
    echo "not root or no $netpath: the shared link is left out" >&2
elif ip netns list | grep -qw "npc$path"; then
    # Another run's (the machine is shared): never taken down from here.
    echo "the emulated path $path is in use: the shared link is left out (set NETPATH_NUMBER)" >&2
else
    command -v wirefilter >/dev/null && command -v ethtool >/dev/null \
        || DEBIAN_FRONTEND=noninteractive apt-get install -y vde2 ethtool >/dev/null
    "$netpath" "$path" up
    "$netpath" "$path" wire -b 10000000 >/dev/null
    bench_nginx_netns="nps$path" bench_nginx_address="10.77.$path.2" bench_nginx_start "$work/nginx-link" "$work/www"
    link_port=$nginx_port link_pid=$nginx_pid
    speeds+=(link)
fi
bench_nginx_start "$work/nginx" "$work/www" "location /slow/ { alias $work/www/; limit_rate 10m; }"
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
    full) nginx_folder="$work/nginx" base="http://127.0.0.1:$loop_port/" in_netns=() ;;
    conn) nginx_folder="$work/nginx" base="http://127.0.0.1:$loop_port/slow/" in_netns=() ;;
    link) nginx_folder="$work/nginx-link" base="http://10.77.$path.2:$link_port/" in_netns=(ip netns exec "npc$path") ;;
    esac
}

sandbox="$work/sandbox"
fresh_sandbox() {
    rm -rf "$sandbox" && mkdir -p "$sandbox/home/Desktop" "$sandbox/tmp" "$sandbox/runtime"
    chmod 700 "$sandbox/runtime"
}

# run URL: one run of the program in the sandbox; prints "<bytes sent> <s to the package>
# <s to the end of the installation> <peak KiB>".
run() {
    local before start log
    cat "$work/v1/Tolva.zip" "$work/v2/Tolva.zip" >/dev/null
    sync
    before=$(nginx_log_lines)
    rm -f "$sandbox/tmp/TolvaUpdate.log"
    start=$(date +%s.%N)
    "${in_netns[@]}" env HOME="$sandbox/home" TMPDIR="$sandbox/tmp" XDG_RUNTIME_DIR="$sandbox/runtime" QT_QPA_PLATFORM=offscreen \
        TOLVA_TEST_PACKAGE_URL="$1" /usr/bin/time -f '%M' -o "$work/time" "$program" >/dev/null 2>&1 \
        || { echo "the update from $1 failed" >&2; exit 1; }
    log="$sandbox/tmp/TolvaUpdate.log"
    awk -v start="$(date -d "@$start" +%H:%M:%S.%N)" -v sent="$(nginx_sent_since "$before")" -v peak="$(cat "$work/time")" '
        function seconds(t,  p) { split(t, p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] }
        / Download finished\.$/ && !package { package = seconds($2) }
        / installation ended: / { ended = seconds($2) }
        END { s = seconds(start); printf "%d %.2f %.2f %d\n", sent, package - s, ended - s, peak }' "$log"
}

# side NAME SPEED: prepares the sandbox as the side has it, updates to release 2 and checks the
# result; prints the update's figures (and, for the first side, those of its whole download
# into $work/SPEED.install.runs).
side() {
    local figures
    use_speed "$2"
    fresh_sandbox
    case "$1" in
    first)
        run "${base}v1/Tolva.zip" >>"$work/$2.install.runs"
        cmp -s "$sandbox/tmp/Tolva.zip.index" "$work/v1/Tolva.zip.index" \
            || { echo "the whole download kept no index: $(grep 'index' "$sandbox/tmp/TolvaUpdate.log")" >&2; exit 1; }
        ;;
    second)
        cp -al "$work/installed" "$sandbox/home/Tolva"
        cp "$work/v1/Tolva.zip" "$work/v1/Tolva.zip.index" "$sandbox/tmp/"
        ;;
    unindexed)
        cp -al "$work/installed" "$sandbox/home/Tolva"
        cp "$work/v1/Tolva.zip" "$sandbox/tmp/"
        ;;
    esac
    figures=$(run "${base}v2/Tolva.zip")
    cmp -s "$sandbox/tmp/Tolva.zip" "$work/v2/Tolva.zip" || { echo "the package left by the $1 side differs" >&2; exit 1; }
    grep -q 'updating from the previous package' "$sandbox/tmp/TolvaUpdate.log" \
        || { echo "the $1 side did not update from the previous package" >&2; exit 1; }
    echo "$figures"
}

sides=(first second unindexed)
rm -f "$work"/*.runs
for speed in "${speeds[@]}"; do
    for i in $(seq "$runs"); do
        for s in $(bench_turn "$i" "${sides[@]}"); do
            side "$s" "$speed" >>"$work/$speed.$s.runs"
        done
    done
done

col() { awk -v c="$2" '{ print $c }' "$1" | median; }
printf 'the update of a game-like installation (%d MiB package, %d bytes), medians of %d alternating runs (load: %s)\n' \
    $((size / 1048576)) "$size" "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)"
for speed in "${speeds[@]}"; do
    case $speed in
    full) printf '\n  as fast as the loopback goes\n' ;;
    conn) printf '\n  at 10 MB/s for each connection (nginx limit_rate)\n' ;;
    link) printf '\n  over a link of 10 MB/s that all connections share\n' ;;
    esac
    printf '    %-46s %12s %8s %10s %10s %9s\n' side 'bytes sent' 'of pkg' 'package s' 'total s' 'peak MiB'
    for s in "${sides[@]}" install; do
        case "$s" in
        first) name='first update after a whole download' ;;
        second) name='second update (after an update)' ;;
        unindexed) name='first update, no index kept (as before)' ;;
        install) name='(the whole download before the first update)' ;;
        esac
        f="$work/$speed.$s.runs"
        awk -v n="$name" -v b="$(col "$f" 1)" -v p="$(col "$f" 2)" -v t="$(col "$f" 3)" -v m="$(col "$f" 4)" -v size="$size" \
            'BEGIN { printf "    %-46s %12d %7.2f%% %10.2f %10.2f %9.1f\n", n, b, 100 * b / size, p, t, m / 1024 }'
    done
done
echo
awk -v f="$(col "$work/full.first.runs" 1)" -v s="$(col "$work/full.second.runs" 1)" -v size="$size" \
    'BEGIN { printf "the first update fetches %.2f%% of the package, the second %.2f%% (goal: at most 3%% from the first update on)\n", 100 * f / size, 100 * s / size }'
echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
