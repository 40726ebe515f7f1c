#!/usr/bin/env bash
# The whole update from the previous package, by the test build of the program: a game-like
# installation and its next version (bench/chunked/makegame.py, about 1 GiB installed, a 514 MB
# package), both published with tolva-publish; the previous release installed and its package
# and chunk index left in the temporary folder, as an update leaves them. The update from the
# previous package assembles the new package first and stages it after; beside it, the same
# update without a previous package, which stages while it downloads. Served by nginx as fast
# as the loopback goes and at 10 MB/s, in one run, alternating the sides. Prints the medians of
# the whole run and of its two halves from the support log: the package (from the start to
# "Download finished.") and the installation after it (the half-second pause, the staging, the
# flush and the swap). With BASELINE_BUILD, the same by an earlier build.
# Usage: bench/overlap/previous.sh [BUILD_DIR] [RUNS] [BASELINE_BUILD]
#   (build the TolvaUpdateTest and tolva-publish targets first; needs nginx, bsdtar and about
#    5 GB of disk)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../common.sh"
build="$(cd "${1:-$here/../../build}" && pwd)"
runs="${2:-3}"
baseline="${3:-}"
[ -z "$baseline" ] || baseline="$(cd "$baseline" && pwd)"
program="$build/tests/app/TolvaUpdateTest"
publish="$build/src/publish/tolva-publish"
work="$build/bench/overlap/previous"
for file in "$program" "$publish"; do
    [ -x "$file" ] || { echo "missing $file: build the TolvaUpdateTest and tolva-publish targets" >&2; exit 2; }
done
command -v bsdtar >/dev/null || { echo "bsdtar is needed (scripts/install-deps)" >&2; exit 2; }

# The game is shared with the chunked update benchmark; its packages and the installed previous
# release are made once.
bench_game_releases "$build" "$work"
rm -rf "$work/www" && mkdir -p "$work/www"
ln "$work/v2/Tolva.zip" "$work/v2/Tolva.zip.index" "$work/www/"

bench_nginx_start "$work/nginx" "$work/www" "location /slow/ { alias $work/www/; limit_rate 10m; }"
trap 'bench_nginx_stop; rm -rf "$work/sandbox"' EXIT

# update PROGRAM URL previous|whole: one update in a fresh sandbox holding the previous release;
# prints "<wall s> <peak KiB> <s to the package> <s of the installation>".
update() {
    local sandbox="$work/sandbox" log
    rm -rf "$sandbox" && mkdir -p "$sandbox/home/Desktop" "$sandbox/tmp" "$sandbox/runtime"
    chmod 700 "$sandbox/runtime"
    cp -al "$work/installed" "$sandbox/home/Tolva"
    [ "$3" = whole ] || cp "$work/v1/Tolva.zip" "$work/v1/Tolva.zip.index" "$sandbox/tmp/"
    cat "$work/v1/Tolva.zip" "$work/v2/Tolva.zip" >/dev/null
    sync
    local start; start=$(date +%s.%N)
    env HOME="$sandbox/home" TMPDIR="$sandbox/tmp" XDG_RUNTIME_DIR="$sandbox/runtime" QT_QPA_PLATFORM=offscreen \
        TOLVA_TEST_PACKAGE_URL="$2" /usr/bin/time -f '%e %M' -o "$work/time" "$1" >/dev/null 2>&1 \
        || { echo "the update by $1 from $2 failed" >&2; exit 1; }
    cmp -s "$sandbox/tmp/Tolva.zip" "$work/v2/Tolva.zip" || { echo "the package left by $1 differs" >&2; exit 1; }
    log="$sandbox/tmp/TolvaUpdate.log"
    if [ "$3" = previous ] && ! grep -q 'updating from the previous package' "$log"; then
        echo "$1 did not update from the previous package" >&2; exit 1
    fi
    grep -q 'fall.* back' "$log" && { echo "$1 fell back to the whole download: $(grep 'back' "$log")" >&2; exit 1; }
    # The log's times are the local time of day; the start is taken the same way.
    awk -v start="$(date -d "@$start" +%H:%M:%S.%N)" -v wall="$(cat "$work/time")" '
        function seconds(t,  p) { split(t, p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] }
        / Download finished\.$/ && !package { package = seconds($2) }
        / installation ended: / { ended = seconds($2) }
        END { s = seconds(start); printf "%s %.2f %.2f\n", wall, package - s, ended - package }' "$log"
}

read -r -a sides <<<"previous whole"
[ -z "$baseline" ] || sides+=(baseline-previous)
run_side() { # SIDE SPEED
    local url="http://127.0.0.1:$nginx_port/$2Tolva.zip"
    case "$1" in
    previous) update "$program" "$url" previous ;;
    whole) update "$program" "$url" whole ;;
    baseline-previous) update "$baseline/tests/app/TolvaUpdateTest" "$url" previous ;;
    esac
}

rm -f "$work"/*.runs
for speed in "" slow/; do
    label="${speed:-full/}"
    label="${label%/}"
    for i in $(seq "$runs"); do
        for side in $(bench_turn "$i" "${sides[@]}"); do
            run_side "$side" "$speed" >>"$work/$label.$side.runs"
        done
    done
done

col() { awk -v c="$2" '{ print $c }' "$1" | median; }
printf 'whole update of a game-like installation (%d MiB package), medians of %d alternating runs (load: %s)\n' \
    $(($(stat -c %s "$work/v2/Tolva.zip") / 1048576)) "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)"
for speed in full slow; do
    printf '\n  %s\n' "$([ $speed = full ] && echo 'as fast as the loopback goes' || echo 'at 10 MB/s')"
    printf '    %-34s %8s %10s %14s %10s\n' side seconds 'package' 'installation' 'peak MiB'
    for side in "${sides[@]}"; do
        case "$side" in
        previous) name='from the previous package' ;;
        whole) name='whole download, staged meanwhile' ;;
        baseline-previous) name='baseline, from the previous package' ;;
        esac
        f="$work/$speed.$side.runs"
        awk -v n="$name" -v s="$(col "$f" 1)" -v m="$(col "$f" 2)" -v p="$(col "$f" 3)" -v i="$(col "$f" 4)" \
            'BEGIN { printf "    %-34s %8.2f %10.2f %14.2f %10.1f\n", n, s, p, i, m / 1024 }'
    done
done
