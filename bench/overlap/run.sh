#!/usr/bin/env bash
# Install-while-downloading benchmark: the whole update of a package by the test builds of the
# program (the shipped program with the package URL from the environment), side by side with
# curl then bsdtar on the same nginx, in one run, alternating the sides:
#   - a 1 GiB package of random data stored without compression, and a 500 MB package of 5,000
#     text files that deflate shrinks (both with the four programs every package holds);
#   - served as fast as the loopback goes, and at 100 MB/s (nginx's limit_rate);
#   - without a key and with one (TolvaUpdateSignedTest, its package signed with the test key);
#   - and the same update without writing the staged files to the disk before the swap
#     (TOLVA_TEST_NO_FLUSH), to show what that costs.
# Beside them: curl alone (the download alone) and, when BASELINE_BUILD is given, the same
# update by an earlier build, for the time and the peak memory it took.
# Usage: bench/overlap/run.sh [BUILD_DIR] [RUNS] [BASELINE_BUILD]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../common.sh"
build="$(cd "${1:-$here/../../build}" && pwd)"
runs="${2:-3}"
baseline="${3:-}"
[ -z "$baseline" ] || baseline="$(cd "$baseline" && pwd)"
work="$build/bench/overlap/work"
program="$build/tests/app/TolvaUpdateTest"
signed_program="$build/tests/app/TolvaUpdateSignedTest"
key="$build/tests/app/signing/test.key"
for file in "$program" "$signed_program" "$key"; do
    [ -e "$file" ] || { echo "missing $file: build the TolvaUpdateTest and TolvaUpdateSignedTest targets" >&2; exit 2; }
done
for tool in curl bsdtar zip minisign; do
    command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/install-deps)" >&2; exit 2; }
done
mkdir -p "$work/www/stored" "$work/www/deflated"

add_programs() {
    for name in TolvaServer1.exe TolvaServer2.exe TolvaClient1.exe TolvaClient2.exe; do
        printf '#!/bin/sh\necho %s\n' "$name" >"$1/$name"
    done
}

make_stored() {
    local stage="$work/stage"
    rm -rf "$stage" && mkdir -p "$stage/data"
    add_programs "$stage"
    for i in 1 2 3 4 5 6 7 8; do head -c $((128 * 1048576)) /dev/urandom >"$stage/data/part$i.bin"; done
    (cd "$stage" && zip -q -0 -r "$1.tmp" .)
    mv "$1.tmp" "$1"
    rm -rf "$stage"
}

make_deflated() {
    local stage="$work/stage" folder
    rm -rf "$stage" && mkdir -p "$stage"
    add_programs "$stage"
    # 100 kB of base64 text each: deflate takes it to some three quarters.
    for i in $(seq 0 4999); do
        folder="$stage/data/set$((i / 100))"
        [ -d "$folder" ] || mkdir -p "$folder"
        head -c 75000 /dev/urandom | base64 -w 76 >"$folder/file$i.txt"
    done
    (cd "$stage" && zip -q -6 -r "$1.tmp" .)
    mv "$1.tmp" "$1"
    rm -rf "$stage"
}

for kind in stored deflated; do
    package="$work/www/$kind/Tolva.zip"
    [ -s "$package" ] || "make_$kind" "$package"
    # Signed again after the test build is configured again: its oldest accepted signing time
    # is the time of configuring.
    if [ ! "$package.minisig" -nt "$package" ] || [ ! "$package.minisig" -nt "$signed_program" ]; then
        minisign -S -s "$key" -m "$package" >/dev/null </dev/null
    fi
done

bench_nginx_start "$work/nginx" "$work/www" "location /slow/ { alias $work/www/; limit_rate 100m; }"
trap 'bench_nginx_stop; rm -rf "$work/sandbox" "$work/reference"' EXIT

# update PROGRAM URL [ENV...]: a whole update in a fresh sandbox; prints "<wall s> <peak KiB>".
update() {
    local run_program="$1" url="$2" sandbox="$work/sandbox"
    shift 2
    rm -rf "$sandbox" && mkdir -p "$sandbox/home/Tolva" "$sandbox/home/Desktop" "$sandbox/tmp" "$sandbox/runtime"
    chmod 700 "$sandbox/runtime"
    echo old >"$sandbox/home/Tolva/old.txt"
    sync
    env HOME="$sandbox/home" TMPDIR="$sandbox/tmp" XDG_RUNTIME_DIR="$sandbox/runtime" QT_QPA_PLATFORM=offscreen \
        TOLVA_TEST_PACKAGE_URL="$url" "$@" \
        /usr/bin/time -f '%e %M' -o "$work/time" "$run_program" >/dev/null 2>&1 \
        || { echo "the update by $run_program from $url failed" >&2; exit 1; }
    [ -f "$sandbox/home/Tolva/TolvaClient2.exe" ] || { echo "nothing installed from $url" >&2; exit 1; }
    cat "$work/time"
}

reference() { # URL [unpack]: curl, then bsdtar; prints "<wall s> <peak KiB of bsdtar>"
    local dir="$work/reference"
    rm -rf "$dir" && mkdir -p "$dir/out"
    sync
    local start end
    start=$(date +%s.%N)
    curl -s -o "$dir/Tolva.zip" "$1"
    if [ "${2:-}" = unpack ]; then
        /usr/bin/time -f '%M' -o "$work/time" bsdtar -xf "$dir/Tolva.zip" -C "$dir/out"
    else
        echo 0 >"$work/time"
    fi
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" -v m="$(cat "$work/time")" 'BEGIN { print b - a, m }'
}

# OVERLAP_SIDES and OVERLAP_KINDS narrow a run down (the report then shows those alone).
read -r -a sides <<<"${OVERLAP_SIDES:-curl+bsdtar curl plain plain-noflush signed signed-noflush}"
read -r -a kinds <<<"${OVERLAP_KINDS:-stored deflated}"
[ -n "$baseline" ] && sides+=(baseline-plain baseline-signed)

run_side() { # SIDE KIND SPEED
    local url="http://127.0.0.1:$nginx_port/$3$2/Tolva.zip"
    case "$1" in
    curl+bsdtar) reference "$url" unpack ;;
    curl) reference "$url" ;;
    plain) update "$program" "$url" ;;
    plain-noflush) update "$program" "$url" TOLVA_TEST_NO_FLUSH=1 ;;
    signed) update "$signed_program" "$url" ;;
    signed-noflush) update "$signed_program" "$url" TOLVA_TEST_NO_FLUSH=1 ;;
    baseline-plain) update "$baseline/tests/app/TolvaUpdateTest" "$url" ;;
    baseline-signed) update "$baseline/tests/app/TolvaUpdateSignedTest" "$url" ;;
    esac
}

rm -f "$work"/*.runs
for kind in "${kinds[@]}"; do
    for speed in "" slow/; do
        label="$kind-${speed:-full/}"
        label="${label%/}"
        run_side curl "$kind" "$speed" >/dev/null # warm-up: the package in the page cache
        for i in $(seq "$runs"); do
            for side in $(bench_turn "$i" "${sides[@]}"); do
                run_side "$side" "$kind" "$speed" >>"$work/$label.$side.runs"
            done
        done
    done
done

col() { awk -v c="$2" '{ print $c }' "$1" | median; }
printf 'whole update against curl then bsdtar, medians of %d alternating runs (load while measuring: %s)\n' \
    "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)"
for kind in "${kinds[@]}"; do
    printf '\n%s package, %d MiB\n' "$kind" $(($(stat -c %s "$work/www/$kind/Tolva.zip") / 1048576))
    for speed in full slow; do
        label="$kind-$speed"
        reference_s=$(col "$work/$label.curl+bsdtar.runs" 1)
        download_s=$(col "$work/$label.curl.runs" 1)
        printf '  %s: curl then bsdtar %.2f s, curl alone %.2f s\n' \
            "$([ $speed = full ] && echo 'as fast as the loopback goes' || echo 'at 100 MB/s')" "$reference_s" "$download_s"
        printf '    %-16s %8s %12s %14s %10s\n' side seconds '/ curl+bsdtar' '/ curl alone' 'peak MiB'
        for side in "${sides[@]}"; do
            case "$side" in curl*) continue ;; esac
            s=$(col "$work/$label.$side.runs" 1)
            m=$(col "$work/$label.$side.runs" 2)
            awk -v n="$side" -v s="$s" -v r="$reference_s" -v d="$download_s" -v m="$m" \
                'BEGIN { printf "    %-16s %8.2f %11.2fx %13.2fx %10.1f\n", n, s, s / r, s / d, m / 1024 }'
        done
    done
done
