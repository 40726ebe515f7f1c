#!/usr/bin/env bash
# Whole-update benchmark: what checking the package's signature adds to the update of a 1 GiB
# package. nginx serves the package and its minisign signature on 127.0.0.1; updatedriver runs
# the whole update (download, check, moving aside, unpacking, shortcuts) without and with the
# public key, alternating, RUNS times each, in a fresh sandbox every time. The package holds
# random data stored without compression: unpacking it is as fast as unpacking gets, so the
# check's share of the whole is the largest it can be.
# Prints the medians, the share the check adds, and beside them the reference tools over the
# same file: b2sum (BLAKE2b-512, what a prehashed signature covers), `minisign -V` (a check
# that reads the package once more) and the updater's own hasher reading the file.
# RATE limits what nginx sends per second (its limit_rate, e.g. 119m for a link of 1 Gbit/s);
# without it the package comes over the loopback as fast as the machine allows.
# Usage: bench/update/run.sh [BUILD_DIR] [RUNS] [RATE]   (build the updatedriver target first)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../common.sh"
build="$(cd "${1:-$here/../../build}" && pwd)"
runs="${2:-3}"
rate="${3:-}"
driver="$build/bench/update/updatedriver"
work="$build/bench/update/work"
[ -x "$driver" ] || { echo "missing $driver: build the updatedriver target" >&2; exit 2; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx is not installed (scripts/install-deps)" >&2; exit 2; }
mkdir -p "$work/www" "$work/keys"

package="$work/www/Tolva.zip"
if [ ! -s "$package" ]; then
    stage="$work/stage"
    rm -rf "$stage" && mkdir -p "$stage/data"
    for name in TolvaServer1.exe TolvaServer2.exe TolvaClient1.exe TolvaClient2.exe; do
        printf '#!/bin/sh\necho %s\n' "$name" >"$stage/$name"
    done
    for i in 1 2 3 4 5 6 7 8; do head -c $((128 * 1048576)) /dev/urandom >"$stage/data/part$i.bin"; done
    (cd "$stage" && zip -q -0 -r "$package.tmp" .)
    mv "$package.tmp" "$package"
    rm -rf "$stage"
fi
if [ ! -s "$work/keys/bench.key" ]; then
    minisign -G -f -W -p "$work/keys/bench.pub" -s "$work/keys/bench.key" >/dev/null
fi
key="$(sed -n 2p "$work/keys/bench.pub")"
minisign -S -s "$work/keys/bench.key" -m "$package" >/dev/null

bench_nginx_start "$work/nginx" "$work/www" "${rate:+limit_rate $rate;}"
trap 'bench_nginx_stop; rm -rf "$work/sandbox"' EXIT
url="http://127.0.0.1:$nginx_port/Tolva.zip"

update() { # plain|signed
    rm -rf "$work/sandbox" && mkdir -p "$work/sandbox"
    sync
    local args=(update "$url" "$work/sandbox")
    [ "$1" = signed ] && args+=("$key")
    /usr/bin/time -f '%U %S' -o "$work/time" "$driver" "${args[@]}" 2>/dev/null >"$work/out" \
        || { echo "the $1 update failed" >&2; exit 1; }
    cmp -s "$work/sandbox/Tolva/data/part8.bin" <(unzip -p "$package" data/part8.bin) \
        || { echo "the $1 update installed something else" >&2; exit 1; }
    echo "$(awk '{ print $2, $4, $6 }' "$work/out") $(awk '{ print $1 + $2 }' "$work/time")" >>"$work/$1.runs"
}

rm -f "$work/plain.runs" "$work/signed.runs"
update plain; update signed # warm-up: the package in the page cache
rm -f "$work/plain.runs" "$work/signed.runs"
for i in $(seq "$runs"); do
    for side in $(bench_turn "$i" plain signed); do update "$side"; done
done

for _ in $(seq "$runs"); do
    wall_seconds b2sum "$package" >>"$work/b2sum.runs"
    wall_seconds minisign -V -p "$work/keys/bench.pub" -m "$package" >>"$work/minisign.runs"
    "$driver" hash "$package" | awk '{ print $2 }' >>"$work/hasher.runs"
done

col() { awk -v c="$2" '{ print $c }' "$work/$1.runs" | median; }
mib=$(($(stat -c %s "$package") / 1048576))
plain=$(col plain 1); signed=$(col signed 1)
served="as fast as the loopback goes"
[ -n "$rate" ] && served="at $rate/s"
printf 'whole update of a %d MiB package served %s, medians of %d alternating runs (seconds)\n' \
    "$mib" "$served" "$runs"
printf '%-12s %10s %14s %18s %12s\n' run total 'downloaded at' 'installing from' 'CPU (u+s)'
printf '%-12s %10.2f %14.2f %18.2f %12.2f\n' 'no key' "$plain" "$(col plain 2)" "$(col plain 3)" "$(col plain 4)"
printf '%-12s %10.2f %14.2f %18.2f %12.2f\n' 'with key' "$signed" "$(col signed 2)" "$(col signed 3)" "$(col signed 4)"
awk -v p="$plain" -v s="$signed" 'BEGIN { printf "the check adds %.2f s: %.1f %% of the whole update (budget 3 %%)\n", s - p, (s - p) / p * 100 }'
printf '(machine load while measuring: %s)\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '\nreading and hashing the package once more, for comparison (medians, seconds)\n'
for tool in b2sum minisign hasher; do
    s=$(median <"$work/$tool.runs")
    awk -v t="$tool" -v s="$s" -v m="$mib" 'BEGIN { printf "%-12s %10.2f %10.0f MiB/s\n", t, s, m / s }'
done
rm -f "$work"/*.runs
