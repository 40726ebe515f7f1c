#!/usr/bin/env bash
# Chunked update benchmark, the whole road: a game-like installation (four asset archives of
# 200 MB x SCALE, two random and two compressible, and 3000 x SCALE small files) and its next
# version (40 scattered edits in each archive, 2 % of the small files changed), both published
# with tolva-publish and served by nginx at full speed and at 10 MB/s per connection. Prints side
# by side the bytes the server sent and the wall time of: the update from the previous package
# with the chunk index, without it (entry by entry: here it fetches too much and the updater
# downloads the whole package instead, so its cost is the try plus a whole download), and the
# whole download; then tolva-publish's time against zip -r -6 on the same folder, and the
# chunker's throughput on one core.
# Usage: bench/chunked/run.sh [BUILD_DIR] [SCALE]   (SCALE 1: about 1 GiB; default 1)
#   (build the tolva-publish, incrementaldriver, downloaddriver and chunkerbench targets first;
#    needs nginx, zip and about 6 x SCALE GB of disk)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../common.sh"
build="$(cd "${1:-$here/../../build}" && pwd)"
scale="${2:-1}"
publish="$build/src/publish/tolva-publish"
incremental="$build/bench/incremental/incrementaldriver"
full="$build/bench/download/downloaddriver"
chunker="$build/bench/chunking/chunkerbench"
work="$build/bench/chunked/work"
for program in "$publish" "$incremental" "$full" "$chunker"; do
    [ -x "$program" ] || { echo "missing $program: build it first" >&2; exit 2; }
done
command -v nginx >/dev/null || { echo "nginx is needed (scripts/install-deps)" >&2; exit 2; }

python3 "$here/makegame.py" "$work/game" "$scale"
echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# The tool against zip -r -6 on the same folder, both from the page cache.
seconds() { /usr/bin/time -f %e -o "$work/time" "$@" >"$work/tool.out" 2>&1; cat "$work/time"; }
rm -rf "$work/v1" "$work/v2" "$work/zip" && mkdir -p "$work/zip"
cat "$work/game/v2"/data/* >/dev/null
publish_v1=$(seconds "$publish" "$work/game/v1" "$work/v1")
publish_v2=$(seconds "$publish" "$work/game/v2" "$work/v2")
zip_v2=$(cd "$work/game/v2" && seconds zip -q -r -6 "$work/zip/v2.zip" .)
"$publish" "$work/game/v2" "$work/v2-again" --previous "$work/v1" --replace >"$work/estimate"
cmp -s "$work/v2/Tolva.zip" "$work/v2-again/Tolva.zip" || { echo "tolva-publish is not deterministic" >&2; exit 1; }
v1="$work/v1/Tolva.zip"
v2="$work/v2/Tolva.zip"
size=$(stat -c %s "$v2")
files=$(find "$work/game/v2" -type f | wc -l)

rm -rf "$work/www" "$work/client"
mkdir -p "$work/www/fast" "$work/www/slow" "$work/client"
for rate in fast slow; do
    for name in Tolva.zip Tolva.zip.index; do ln "$work/v2/$name" "$work/www/$rate/$name"; done
done
bench_nginx_start "$work/nginx" "$work/www" 'location /slow/ { limit_rate 10m; }'
trap bench_nginx_stop EXIT
port=$nginx_port

# The previous release as the updater left it: its package, and its index beside it.
prepare_client() {
    rm -rf "$work/client" && mkdir -p "$work/client"
    cp "$v1" "$work/client/Tolva.zip"
    cp "$work/v1/Tolva.zip.index" "$work/client/Tolva.zip.index"
    sync
}
# Prints "seconds bytes requests": seconds from the start to signalFinished, or to the fall-back.
run_chunked() { # RATE IN_FLIGHT [--without-index]
    prepare_client
    local before start; before=$(nginx_log_lines); start=$(date +%s.%N)
    "$incremental" ${3:-} "http://127.0.0.1:$port/$1/Tolva.zip" "$work/client" "$2" >"$work/out" 2>"$work/err" || true
    local wall; wall=$(echo "$(date +%s.%N) - $start" | bc)
    if [ -z "${3:-}" ]; then
        grep -q "outcome finished" "$work/out" || { echo "update did not finish: $(cat "$work/out" "$work/err")" >&2; exit 1; }
        cmp -s "$work/client/Tolva.zip" "$v2" || { echo "updated package differs" >&2; exit 1; }
        wall=$(awk '{ print $2 }' "$work/out")
    fi
    echo "$wall $(nginx_sent_since "$before") $(nginx_requests_since "$before")"
}
run_full() { # RATE
    prepare_client
    local before; before=$(nginx_log_lines)
    "$full" "http://127.0.0.1:$port/$1/Tolva.zip" "$work/client" >"$work/out" 2>/dev/null
    cmp -s "$work/client/Tolva.zip" "$v2" || { echo "downloaded package differs" >&2; exit 1; }
    echo "$(awk '{ print $2 }' "$work/out") $(nginx_sent_since "$before") $(nginx_requests_since "$before")"
}
# An update without the index: its try, which falls back here, and then the whole download.
without_index() { # RATE IN_FLIGHT
    local try whole
    try=$(run_chunked "$1" "$2" --without-index)
    whole=$(run_full "$1")
    awk -v a="$try" -v w="$whole" 'BEGIN { split(a, x, " "); split(w, y, " ");
        printf "%.2f %d %d\n", x[1] + y[1], x[2] + y[2], x[3] + y[3] }'
}

printf 'package: %d bytes (%.0f MiB), %d files; next version: 40 edits in each of 4 archives, 2 %% of the small files changed\n\n' \
    "$size" "$(awk -v s="$size" 'BEGIN { print s / 1048576 }')" "$files"
printf '%-11s %-40s %14s %10s %9s %9s\n' rate method 'bytes sent' 'of package' seconds requests
declare -A result
for rate in fast slow; do
    case $rate in fast) label='full speed'; inflight=4 ;; *) label='10 MB/s'; inflight=1 ;; esac
    result[$rate.index]=$(run_chunked "$rate" "$inflight")
    result[$rate.entries]=$(without_index "$rate" "$inflight")
    result[$rate.whole]=$(run_full "$rate")
    for method in index entries whole; do
        case $method in
            index) name='with the chunk index' ;;
            entries) name='without it (entry by entry, then whole)' ;;
            *) name='whole download' ;;
        esac
        echo "${result[$rate.$method]}" | awk -v l="$label" -v m="$name" -v p="$size" \
            '{ printf "%-11s %-40s %14d %9.2f%% %9.2f %9d\n", l, m, $2, 100 * $2 / p, $1, $3 }'
    done
done

echo
echo "tolva-publish's own estimate: $(grep -o 'fetches.*' "$work/estimate")"
awk -v i="${result[fast.index]}" -v p="$size" 'BEGIN { split(i, x, " "); printf "bytes with the index: %.2f%% of the package (goal: at most 3%%)\n", 100 * x[2] / p }'
awk -v i="${result[slow.index]}" -v w="${result[slow.whole]}" 'BEGIN { split(i, x, " "); split(w, y, " ");
    printf "at 10 MB/s: %.3f x the whole download'"'"'s time (goal: at most 0.1)\n", x[1] / y[1] }'
printf 'publishing: tolva-publish %s s (v1 %s s) against zip -r -6 %s s on the same folder (goal: no slower); zip -r -6 makes %d bytes\n' \
    "$publish_v2" "$publish_v1" "$zip_v2" "$(stat -c %s "$work/zip/v2.zip")"
echo "chunking, one core (processor time of the thread):"
"$chunker" 256
echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
