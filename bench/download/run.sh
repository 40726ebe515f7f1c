#!/usr/bin/env bash
# Download benchmark: the Download worker against curl, same local server, same bodies.
# Prints, side by side, the transfer throughput of both (medians of alternating runs) and the
# worker's peak resident memory for a 16 MiB and a 1 GiB body. Then the 1 GiB body once more, the
# server closing the connection at 25 %, 50 % and 75 % of it and the worker started again after
# 1 s, 2 s and 4 s, as the update flow does: the bytes the server sent and the time it took, against
# the unbroken download.
# Usage: bench/download/run.sh [BUILD_DIR] [RUNS]   (build the downloaddriver target first)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../common.sh"
build="$(cd "${1:-$here/../../build}" && pwd)"
runs="${2:-5}"
driver="$build/bench/download/downloaddriver"
work="$build/bench/download/work"
[ -x "$driver" ] || { echo "missing $driver: build the downloaddriver target" >&2; exit 2; }
mkdir -p "$work/www" "$work/worker" "$work/curl"

make_body() { # NAME MIB
    local file="$work/www/$1"
    if [ "$(stat -c %s "$file" 2>/dev/null || echo 0)" -ne $(($2 * 1048576)) ]; then
        head -c $(($2 * 1048576)) /dev/urandom >"$file"
    fi
}
make_body body16M.bin 16
make_body body1G.bin 1024

rm -f "$work/port"
python3 "$here/serve.py" "$work/www" "$work/port" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
base="http://127.0.0.1:$(cat "$work/port")"


# One run each, alternating; every run appends "seconds peak_kib" to its list.
run_worker() { # NAME
    /usr/bin/time -f '%M' -o "$work/time" "$driver" "$base/$1" "$work/worker" >"$work/out" 2>/dev/null
    echo "$(awk '{ print $2 }' "$work/out") $(tail -n 1 "$work/time")" >>"$work/worker.runs"
}
run_curl() { # NAME
    /usr/bin/time -f '%M' -o "$work/time" \
        curl -s -o "$work/curl/$1" -w '%{time_total}' "$base/$1" >"$work/out"
    echo "$(cat "$work/out") $(tail -n 1 "$work/time")" >>"$work/curl.runs"
}

printf '%-8s %14s %14s %8s %16s %14s\n' body 'worker MiB/s' 'curl MiB/s' ratio 'worker peak MiB' 'curl peak MiB'
declare -A peak
for body in body16M.bin body1G.bin; do
    rm -f "$work/worker.runs" "$work/curl.runs"
    run_worker "$body"; run_curl "$body" # warm-up
    cmp -s "$work/www/$body" "$work/worker/$body" || { echo "worker's file differs from $body" >&2; exit 1; }
    rm -f "$work/worker.runs" "$work/curl.runs"
    for _ in $(seq "$runs"); do run_worker "$body"; run_curl "$body"; done
    mib=$(($(stat -c %s "$work/www/$body") / 1048576))
    worker_s=$(awk '{ print $1 }' "$work/worker.runs" | median)
    curl_s=$(awk '{ print $1 }' "$work/curl.runs" | median)
    worker_kib=$(awk '{ print $2 }' "$work/worker.runs" | median)
    curl_kib=$(awk '{ print $2 }' "$work/curl.runs" | median)
    peak[$body]=$worker_kib
    unbroken_s=$worker_s
    awk -v n="$body" -v m="$mib" -v w="$worker_s" -v c="$curl_s" -v wk="$worker_kib" -v ck="$curl_kib" \
        'BEGIN { printf "%-8s %14.0f %14.0f %8.2f %16.1f %14.1f\n", n, m / w, m / c, c / w, wk / 1024, ck / 1024 }'
done
awk -v a="${peak[body16M.bin]}" -v b="${peak[body1G.bin]}" \
    'BEGIN { printf "worker peak memory, 1 GiB minus 16 MiB: %.1f MiB\n", (b - a) / 1024 }'
echo "(medians of $runs alternating runs; throughput over transfer time: the worker from start to signalFinished, curl its time_total)"
rm -f "$work/worker/"* "$work/curl/"*

echo
echo "body1G.bin broken at 25 %, 50 %, 75 %; attempts again after 1 s, 2 s, 4 s"
rm -f "$work/broken.runs"
for run in $(seq "$runs"); do
    id="$$-$run"
    rm -f "$work/worker/"*
    /usr/bin/time -f '%M' -o "$work/time" \
        "$driver" "$base/body1G.bin?breaks=25,50,75&run=$id" "$work/worker" 1,2,4 >"$work/out" 2>/dev/null
    cmp -s "$work/www/body1G.bin" "$work/worker/body1G.bin" || { echo "worker's file differs from body1G.bin after breaks" >&2; exit 1; }
    echo "$(awk '{ print $2, $6 }' "$work/out") $(curl -s "$base/sent?run=$id") $(tail -n 1 "$work/time") $(awk '{ print $8 }' "$work/out")" >>"$work/broken.runs"
done
size=$(stat -c %s "$work/www/body1G.bin")
broken_s=$(awk '{ print $1 }' "$work/broken.runs" | median)
attempts=$(awk '{ print $2 }' "$work/broken.runs" | median)
sent=$(awk '{ print $3 }' "$work/broken.runs" | median)
sent_max=$(awk '{ print $3 }' "$work/broken.runs" | sort -g | tail -n 1)
broken_kib=$(awk '{ print $4 }' "$work/broken.runs" | median)
waited_s=$(awk '{ print $5 }' "$work/broken.runs" | median)
awk -v s="$size" -v t="$sent" -v m="$sent_max" -v a="$attempts" \
    'BEGIN { printf "attempts %d; bytes sent by the server: %d = package + %d (%.3f %%), at most + %d (%.3f %%)\n", a, t, t - s, (t - s) * 100 / s, m - s, (m - s) * 100 / s }'
awk -v b="$broken_s" -v u="$unbroken_s" -v k="$broken_kib" -v w="$waited_s" \
    'BEGIN { printf "wall time %.2f s against %.2f s unbroken: %+.2f s, of which %.2f s waiting between attempts (measured; 7 s asked); peak memory %.1f MiB\n", b, u, b - u, w, k / 1024 }'
echo "(medians of $runs runs)"
rm -f "$work/worker/"*
