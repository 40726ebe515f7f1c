#!/usr/bin/env bash
# Incremental update benchmark: a package of about 1 GiB in 5,000 files and its next version
# (2 % of the files changed, 10 added, 10 removed), served by nginx on loopback at full speed,
# limited to 1 Gbit/s and to 10 MB/s per connection. Prints, side by side, the bytes the server
# sent and the wall time of: the incremental update from the previous package (at full speed
# also without the check of the copied entries, to show its cost), a whole download by the
# program's download worker, and curl fetching the whole package. Then the same incremental
# update from five kinds of host, by how they answer a request for several ranges: multipart
# (nginx), the whole file (nginx with max_ranges 1), the first range only, a multipart body of
# bare LF lines, and 501 (the last three by the test server, rangehost).
# Every side of a round starts alike: both packages read into the page cache, the disk synced;
# the order of the sides turns from one round to the next.
# Usage: bench/incremental/run.sh [BUILD_DIR] [RUNS_AT_FULL_SPEED_AND_1_GBIT]
#   TOLVA_BENCH_RATES="fast gbit" skips the runs at 10 MB/s (about 200 s); "" skips the comparison
#   with whole downloads.
#   TOLVA_BENCH_HOST_RATES="fast" skips the host kinds at 10 MB/s ("" skips the host kinds).
#   (build the incrementaldriver, downloaddriver and rangehost targets first; needs nginx and
#   ~5 GB of disk)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../common.sh"
build="$(cd "${1:-$here/../../build}" && pwd)"
runs="${2:-3}"
incremental="$build/bench/incremental/incrementaldriver"
full="$build/bench/download/downloaddriver"
rangehost="$build/bench/incremental/rangehost"
work="$build/bench/incremental/work"
for driver in "$incremental" "$full" "$rangehost"; do
    [ -x "$driver" ] || { echo "missing $driver: build the incrementaldriver, downloaddriver and rangehost targets" >&2; exit 2; }
done
command -v nginx >/dev/null || { echo "nginx is needed (scripts/install-deps)" >&2; exit 2; }

python3 "$here/makepackages.py" "$work/packages"
v1="$work/packages/v1.zip"
v2="$work/packages/v2.zip"
size=$(stat -c %s "$v2")

rm -rf "$work/www" "$work/client"
mkdir -p "$work/client"
for rate in fast gbit slow whole-fast whole-slow; do mkdir -p "$work/www/$rate"; ln "$v2" "$work/www/$rate/Tolva.zip"; done

bench_nginx_start "$work/nginx" "$work/www" '
        default_type application/zip;
        location /gbit/ { limit_rate 125m; }
        location /slow/ { limit_rate 10m; }
        # A request for several ranges is answered with the whole file.
        location /whole-fast/ { max_ranges 1; }
        location /whole-slow/ { max_ranges 1; limit_rate 10m; }'
trap bench_nginx_stop EXIT
port=$nginx_port

# Every side starts alike: the client folder as the side needs it, both packages in the page
# cache (the served one and the previous one), nothing left to write back.
prepare() { # WITH_PREVIOUS_PACKAGE
    rm -f "$work/client/"*
    [ "$1" = yes ] && cp "$v1" "$work/client/Tolva.zip"
    cat "$v1" "$v2" >/dev/null
    sync
}

# Each run appends "seconds bytes requests" to $work/<method>.runs.
run_incremental() { # PATH IN_FLIGHT [RUNS_FILE [DRIVER_OPTION]]
    prepare yes
    local before; before=$(nginx_log_lines)
    "$incremental" ${4:-} "http://127.0.0.1:$port/$1" "$work/client" "$2" >"$work/out" 2>"$work/err" \
        || { echo "incremental update did not finish: $(cat "$work/out" "$work/err")" >&2; exit 1; }
    cmp -s "$work/client/Tolva.zip" "$v2" || { echo "incremental result differs from the package" >&2; exit 1; }
    echo "$(awk '{ print $2 }' "$work/out") $(nginx_sent_since "$before") $(awk '{ print $8 }' "$work/out")" >>"$work/${3:-incremental}.runs"
}
run_full() { # PATH
    # As in a real update, the download replaces the previous package.
    prepare yes
    local before; before=$(nginx_log_lines)
    "$full" "http://127.0.0.1:$port/$1" "$work/client" >"$work/out" 2>/dev/null
    cmp -s "$work/client/Tolva.zip" "$v2" || { echo "downloaded package differs" >&2; exit 1; }
    echo "$(awk '{ print $2 }' "$work/out") $(nginx_sent_since "$before") 1" >>"$work/full.runs"
}
run_curl() { # PATH
    prepare no
    local before; before=$(nginx_log_lines)
    curl -s -o "$work/client/Tolva.zip" -w '%{time_total}' "http://127.0.0.1:$port/$1" >"$work/out"
    cmp -s "$work/client/Tolva.zip" "$v2" || { echo "curl's package differs" >&2; exit 1; }
    echo "$(cat "$work/out") $(nginx_sent_since "$before") 1" >>"$work/curl.runs"
}

printf 'package: %d bytes (%.0f MiB), 5000 files; next version: 100 changed, 10 added, 10 removed\n\n' \
    "$size" "$(awk -v s="$size" 'BEGIN { print s / 1048576 }')"
printf '%-12s %-32s %14s %10s %10s %9s\n' rate method 'bytes sent' 'of package' seconds requests
declare -A seconds bytes
for rate in ${TOLVA_BENCH_RATES-fast gbit slow}; do
    case $rate in
        fast) n=$runs; inflight=4; label='full speed'; methods='incremental unchecked full curl' ;;
        gbit) n=$runs; inflight=1; label='1 Gbit/s'; methods='incremental full curl' ;;
        *) n=1; inflight=1; label='10 MB/s'; methods='incremental full curl' ;;
    esac
    rm -f "$work/"*.runs
    for round in $(seq "$n"); do
        for method in $(bench_turn "$round" $methods); do
            case $method in
                incremental) run_incremental "$rate/Tolva.zip" "$inflight" ;;
                unchecked) run_incremental "$rate/Tolva.zip" "$inflight" unchecked --unchecked-copies ;;
                full) run_full "$rate/Tolva.zip" ;;
                curl) run_curl "$rate/Tolva.zip" ;;
            esac
        done
    done
    for method in $methods; do
        s=$(awk '{ print $1 }' "$work/$method.runs" | median)
        b=$(awk '{ print $2 }' "$work/$method.runs" | median)
        r=$(awk '{ print $3 }' "$work/$method.runs" | median)
        seconds[$rate.$method]=$s
        bytes[$rate.$method]=$b
        case $method in full) name='full download' ;; unchecked) name='incremental, copies not checked' ;; *) name=$method ;; esac
        awk -v l="$label" -v m="$name" -v b="$b" -v p="$size" -v s="$s" -v r="$r" \
            'BEGIN { printf "%-12s %-32s %14d %9.2f%% %10.2f %9d\n", l, m, b, 100 * b / p, s, r }'
    done
done
rm -f "$work/client/"*

echo
first=${TOLVA_BENCH_RATES-fast gbit slow}; first=${first%% *}
if [ -n "$first" ]; then
    awk -v b="${bytes[$first.incremental]}" -v p="$size" \
        'BEGIN { printf "bytes of the incremental update: %.2f%% of the package (goal: at most 3%%)\n", 100 * b / p }'
fi
if [ -n "${seconds[slow.incremental]:-}" ]; then
    awk -v i="${seconds[slow.incremental]}" -v f="${seconds[slow.full]}" \
        'BEGIN { printf "at 10 MB/s: incremental %.3f x the whole download'"'"'s time (goal: at most 0.1)\n", i / f }'
fi
if [ -n "${seconds[fast.incremental]:-}" ]; then
    awk -v i="${seconds[fast.incremental]}" -v f="${seconds[fast.full]}" -v u="${seconds[fast.unchecked]}" \
        'BEGIN { printf "at full speed: incremental %.2f x the whole download'"'"'s time (goal: at most 1); %.2f x without checking the copies\n", i / f, u / f }'
fi
if [ -n "${seconds[gbit.incremental]:-}" ]; then
    awk -v i="${seconds[gbit.incremental]}" -v f="${seconds[gbit.full]}" \
        'BEGIN { printf "at 1 Gbit/s: incremental %.2f x the whole download'"'"'s time\n", i / f }'
fi
if [ -n "$first" ]; then
    echo "(full speed and 1 Gbit/s: medians of $runs runs, 4 and 1 requests in flight; 10 MB/s: one run each, one request in flight,"
    echo " since nginx limits each connection and a real line is shared by all of them; seconds from start to"
    echo " signalFinished for the program, curl's time_total; every side starts with both packages in the"
    echo " page cache and the disk synced, the sides take turns in going first; for both runs of the"
    echo " program the previous package is replaced at the end)"
fi

# The same update from the kinds of host, by how they answer a request for several ranges.
host_rates=${TOLVA_BENCH_HOST_RATES-fast slow}
[ -n "$host_rates" ] || exit 0
hostout="$work/host.out"
run_host() { # KIND RATE IN_FLIGHT SINGLE_IN_FLIGHT -> "seconds bytes requests single"
    local kind=$1 rate=$2 url before host_pid="" bytes requests
    prepare yes
    case $kind.$rate in
        multipart.fast|whole.fast)
            local location=$rate
            [ "$kind" = whole ] && location=whole-$rate
            url="http://127.0.0.1:$port/$location/Tolva.zip"
            before=$(nginx_log_lines) ;;
        *)
            local limit=0
            [ "$rate" = slow ] && limit=10485760
            coproc HOST { exec "$rangehost" "$v2" "$kind" "$limit"; }
            host_pid=$HOST_PID
            read -r hostport <&"${HOST[0]}"
            url="http://127.0.0.1:$hostport/Tolva.zip" ;;
    esac
    "$incremental" --single-in-flight "$4" "$url" "$work/client" "$3" >"$work/out" 2>"$work/err" \
        || { echo "incremental update from the $kind host did not finish: $(cat "$work/out" "$work/err")" >&2; exit 1; }
    cmp -s "$work/client/Tolva.zip" "$v2" || { echo "incremental result ($kind host) differs from the package" >&2; exit 1; }
    if [ -n "$host_pid" ]; then
        echo counters >&"${HOST[1]}"
        read -r _ requests _ bytes <&"${HOST[0]}"
        kill "$host_pid"; wait "$host_pid" 2>/dev/null || true
    else
        bytes=$(nginx_sent_since "$before")
        requests=$(($(nginx_log_lines) - before))
    fi
    echo "$(awk '{ print $2 }' "$work/out") $bytes $requests $(awk '{ print $12 }' "$work/out")"
}

echo
printf '%-12s %-34s %14s %10s %10s %9s\n' rate 'host answers several ranges with' 'bytes sent' 'of package' seconds requests
kinds="multipart whole first-range bare-lf 501"
declare -A hseconds hbytes hrequests
for rate in $host_rates; do
    case $rate in
        fast) n=$runs; label='full speed' ;;
        *) n=1; label='10 MB/s' ;;
    esac
    rm -f "$work/"*.host
    for round in $(seq "$n"); do
        for kind in $(bench_turn "$round" $kinds); do run_host "$kind" "$rate" 4 "${TOLVA_BENCH_SINGLE_IN_FLIGHT:-6}" >>"$work/$kind.host"; done
    done
    for kind in $kinds; do
        s=$(awk '{ print $1 }' "$work/$kind.host" | median)
        b=$(awk '{ print $2 }' "$work/$kind.host" | median)
        r=$(awk '{ print $3 }' "$work/$kind.host" | median)
        hseconds[$rate.$kind]=$s; hbytes[$rate.$kind]=$b; hrequests[$rate.$kind]=$r
        case $kind.$rate in
            multipart.fast) name='multipart (nginx)' ;;
            whole.fast) name='the whole file (nginx max_ranges 1)' ;;
            multipart.*) name='multipart' ;;
            whole.*) name='the whole file' ;;
            first-range.*) name='the first range only' ;;
            bare-lf.*) name='multipart with bare LF lines' ;;
            *) name='501 Not Implemented' ;;
        esac
        awk -v l="$label" -v m="$name" -v b="$b" -v p="$size" -v s="$s" -v r="$r" \
            'BEGIN { printf "%-12s %-34s %14d %9.2f%% %10.2f %9d\n", l, m, b, 100 * b / p, s, r }'
    done
done
echo
for rate in $host_rates; do
    for kind in whole first-range bare-lf 501; do
        awk -v k="$kind" -v r="$rate" -v b="${hbytes[$rate.$kind]}" -v mb="${hbytes[$rate.multipart]}" \
            -v s="${hseconds[$rate.$kind]}" -v ms="${hseconds[$rate.multipart]}" -v q="${hrequests[$rate.$kind]}" \
            'BEGIN { printf "%-5s %-12s bytes %.2f x the multipart host'"'"'s (goal: at most 1.5), %d requests (goal: at most 200), time %.2f x%s\n",
                     r, k, b / mb, q, s / ms, r == "slow" ? " (goal at 10 MB/s: at most 1.3)" : "" }'
    done
done
echo "(full speed: medians of $runs runs, nginx for multipart and the whole file; 10 MB/s: one run each, all"
echo " by rangehost, whose rate all connections share as on a real line; 4 requests of several ranges or"
echo " ${TOLVA_BENCH_SINGLE_IN_FLIGHT:-6} single ranges in flight; bytes sent are the body bytes the server wrote,"
echo " aborted answers included)"
