#!/usr/bin/env bash
# Delta benchmark, two parts, side by side in one run.
#
# Rebuilt programs: this repository's own program, TolvaUpdate, built at the latest commit that
# changed it and at the 1st, 10th and 50th commit before that one that changed it too (commits
# that touch only scripts, tests or the README build the same program), each in a temporary
# clone; on Linux as built (RelWithDebInfo, with its debug information) and stripped, and for
# Windows stripped when the Windows library cache is complete. Each pair is published by
# tolva-publish as the four programs of a package, the newer with --previous the older, and
# served by nginx: the bytes the updater fetches with the deltas, with the chunks alone and
# whole, against zstd --patch-from -19 --long and bsdiff on the same files (four times, one for
# each program).
#
# Applying a delta to a program of some 200 MB: ten builds of TolvaUpdate with ten sets of
# compiler flags, laid end to end, at the latest commit and at the 10th before it: the time the
# updater's patching takes (inflating the previous entry, decompressing, deflating every piece
# again with the recorded level, proving it) on one core and on four, and the peak of its
# memory; beside it gzip -6 and zstd -d --patch-from on the same bytes.
#
# Usage: bench/delta/run.sh [BUILD_DIR]   (TOLVA_BENCH_NEWEST: another commit to count back from)
#   (build the tolva-publish, incrementaldriver and patchdriver targets first; needs nginx, zstd,
#    git, and installs bsdiff; about 3 GB of disk under BUILD_DIR/bench/delta, the builds kept
#    for the next run)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../common.sh"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
publish="$build/src/publish/tolva-publish"
incremental="$build/bench/incremental/incrementaldriver"
patcher="$build/bench/delta/patchdriver"
work="$build/bench/delta/work"
builds="$build/bench/delta/builds"
for program in "$publish" "$incremental" "$patcher"; do
    [ -x "$program" ] || { echo "missing $program: build it first" >&2; exit 2; }
done
command -v nginx >/dev/null || { echo "nginx is needed (scripts/install-deps)" >&2; exit 2; }
command -v zstd >/dev/null || { echo "zstd is needed" >&2; exit 2; }
if ! command -v bsdiff >/dev/null; then
    SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends bsdiff
fi
mkdir -p "$work" "$builds"
echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# ---- builds ----
# The commits that changed the program, newest first.
mapfile -t program_commits < <(git -C "$root" log --format=%H "${TOLVA_BENCH_NEWEST:-HEAD}" -- src CMakeLists.txt | head -n 51)
newest="${program_commits[0]}"

# Windows builds need the library cache of scripts/windows-check, complete.
windows_env="$work/windows-libraries.env"
windows=0
if command -v x86_64-w64-mingw32-g++-posix >/dev/null \
        && "$root/scripts/windows/build-libraries" --check-only "$windows_env" 2>/dev/null; then
    windows=1
    . "$windows_env"
fi

# build_program COMMIT KIND [FLAGS]: builds/<commit>-<kind>/TolvaUpdate(.exe), once.
#   KIND linux: RelWithDebInfo; windows: Release for Windows; flags-<n>: Linux with FLAGS
build_program() {
    local commit="$1" kind="$2" flags="${3:-}" out="$builds/$1-$2" clone
    [ -e "$out/.complete" ] && return 0
    rm -rf "$out" && mkdir -p "$out"
    clone="$(mktemp -d -p "$build/bench/delta")"
    git clone -q --no-checkout "$root" "$clone/src"
    git -C "$clone/src" checkout -q "$commit"
    local epoch args=(-DTOLVA_BUILD_TESTS=OFF -DTOLVA_BUILD_BENCHMARKS=OFF -DTOLVA_BUILD_TOOLS=OFF)
    epoch="$(git -C "$clone/src" log -1 --format=%ct)"
    case "$kind" in
        linux) args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
        windows) args+=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$clone/src/cmake/mingw-w64.cmake"
                        -DTOLVA_WIN64_PREFIXES="$TOLVA_WIN64_PREFIXES") ;;
        flags-*) args+=(-DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags") ;;
    esac
    if SOURCE_DATE_EPOCH="$epoch" cmake -S "$clone/src" -B "$clone/build" "${args[@]}" >"$out/build.log" 2>&1 \
            && nice cmake --build "$clone/build" --parallel 6 --target TolvaUpdate >>"$out/build.log" 2>&1; then
        if [ "$kind" = windows ]; then
            x86_64-w64-mingw32-strip -o "$out/TolvaUpdate.exe" "$clone/build/src/TolvaUpdate.exe"
        else
            cp "$clone/build/src/TolvaUpdate" "$out/TolvaUpdate"
            strip -o "$out/TolvaUpdate.stripped" "$out/TolvaUpdate"
        fi
        touch "$out/.complete"
    else
        echo "cannot build $commit ($kind): see $out/build.log" >&2
    fi
    rm -rf "$clone"
}

# ---- rebuilt programs ----
# publish_pair OLD_FILE NEW_FILE NAME: publishes both as the four programs of a package, the
# newer with the deltas from the older, into $work/NAME/{old,new}; prints the tool's seconds.
publish_pair() {
    local old="$1" new="$2" name="$3" program
    rm -rf "$work/$name" && mkdir -p "$work/$name/game-old" "$work/$name/game-new"
    for program in TolvaServer1.exe TolvaServer2.exe TolvaClient1.exe TolvaClient2.exe; do
        cp "$old" "$work/$name/game-old/$program"
        cp "$new" "$work/$name/game-new/$program"
    done
    "$publish" "$work/$name/game-old" "$work/$name/old" >/dev/null
    /usr/bin/time -f %e -o "$work/time" "$publish" "$work/$name/game-new" "$work/$name/new" \
        --previous "$work/$name/old" >"$work/$name/publish.out"
    cat "$work/time"
}

# update NAME [OPTIONS]: the update from the old package to the new one through nginx; prints the
# bytes nginx sent and the driver's line. An update that fetches too much falls back to the whole
# download: then its bytes are those of the try and of the whole package.
update() {
    local name="$1" before line sent outcome
    shift
    rm -rf "$work/client" && mkdir -p "$work/client"
    cp "$work/$name/old/Tolva.zip" "$work/$name/old/Tolva.zip.index" "$work/client/"
    before=$(nginx_log_lines)
    line=$("$incremental" "$@" "http://127.0.0.1:$nginx_port/$name/new/Tolva.zip" "$work/client" 2>/dev/null || true)
    sent=$(nginx_sent_since "$before")
    outcome=$(echo "$line" | field outcome)
    if [ "$outcome" = fell-back ]; then
        sent=$((sent + $(stat -c %s "$work/$name/new/Tolva.zip")))
    elif [ "$outcome" != finished ] || ! cmp -s "$work/client/Tolva.zip" "$work/$name/new/Tolva.zip"; then
        echo "the update of $name did not end with the package: $line" >&2
        exit 1
    fi
    echo "$sent $line"
}

field() { awk -v k="$1" '{ for (i = 1; i < NF; i++) if ($i == k) { print $(i + 1); exit } }'; }

bench_nginx_start "$work/nginx" "$work"
trap bench_nginx_stop EXIT

printf '\nRebuilt programs: TolvaUpdate at the newest commit that changed it (%s) and at the Nth commit\n' "${newest:0:7}"
printf 'that changed it before; four copies of the program in a package. Bytes the update fetched\n'
printf '(nginx body bytes), and the patch tools on the same program (times four):\n\n'
printf '%-26s %10s %10s %10s %10s %10s %10s %10s %10s %9s %9s %8s\n' pair program package whole chunks deltas "our 4x" "zstd 4x" "bsdiff 4x" "vs zstd" "vs chunk" "tool s"
sum_ratio=0
pairs=0
forms=(linux stripped)
[ "$windows" -eq 1 ] && forms+=(windows)
for apart in 1 10 50; do
    older="${program_commits[$apart]:-}"
    [ -n "$older" ] || continue
    for form in "${forms[@]}"; do
        kind=linux; [ "$form" = windows ] && kind=windows
        build_program "$newest" "$kind"
        build_program "$older" "$kind"
        case "$form" in
            linux) file=TolvaUpdate ;; stripped) file=TolvaUpdate.stripped ;; windows) file=TolvaUpdate.exe ;;
        esac
        old="$builds/$older-$kind/$file"
        new="$builds/$newest-$kind/$file"
        [ -e "$old" ] && [ -e "$new" ] || { echo "no $form builds for $apart apart" >&2; continue; }
        name="apart$apart-$form"
        tool=$(publish_pair "$old" "$new" "$name")
        with=$(update "$name")
        chunks=$(update "$name" --without-deltas)
        whole=$(stat -c %s "$work/$name/new/Tolva.zip")
        deltas=$(stat -c %s "$work/$name/new/Tolva.zip".from-* 2>/dev/null | awk '{ s += $1 } END { print s + 0 }')
        zstd -q -19 --long=31 --patch-from="$old" "$new" -o "$work/$name/patch.zst" -f 2>/dev/null
        bsdiff "$old" "$new" "$work/$name/patch.bsdiff"
        zstd4=$((4 * $(stat -c %s "$work/$name/patch.zst")))
        bsdiff4=$((4 * $(stat -c %s "$work/$name/patch.bsdiff")))
        fetched=${with%% *}
        chunked=${chunks%% *}
        [ "$(echo "$with" | field patched)" -gt 0 ] || echo "($name: no entry went by its delta)" >&2
        printf '%-26s %10d %10d %10d %10d %10d %10d %10d %10d %8.2fx %8.2fx %8s\n' \
            "$apart apart, $form" "$(stat -c %s "$new")" "$whole" "$whole" "$chunked" "$fetched" "$deltas" "$zstd4" "$bsdiff4" \
            "$(awk -v a="$fetched" -v b="$zstd4" 'BEGIN { print a / b }')" \
            "$(awk -v a="$fetched" -v b="$chunked" 'BEGIN { print a / b }')" "$tool"
        sum_ratio=$(awk -v s="$sum_ratio" -v a="$fetched" -v b="$chunked" 'BEGIN { print s + a / b }')
        pairs=$((pairs + 1))
    done
done
printf '\n(chunks: with the chunk index alone, a try and the whole download where that fetches too much;\n'
printf ' deltas: all the update fetched with the deltas: the end of the package, the chunk index, the\n'
printf ' description, local headers and the deltas; "our 4x": the delta file alone, beside zstd and bsdiff)\n'
printf 'mean of deltas / chunks over the %d pairs: %.3f\n' "$pairs" "$(awk -v s="$sum_ratio" -v n="$pairs" 'BEGIN { print s / n }')"

# ---- applying a delta to a program of some 200 MB ----
flag_sets=("-O2 -g" "-O0 -g" "-O1 -g" "-O3 -g" "-Os -g" "-O2 -g -fno-inline" "-O1 -g -fno-inline"
           "-O0 -g -fno-inline" "-O2 -g -fno-omit-frame-pointer" "-O3 -g -funroll-loops")
older="${program_commits[10]}"
rm -f "$work/large-old" "$work/large-new"
for i in "${!flag_sets[@]}"; do
    for commit in "$older" "$newest"; do
        build_program "$commit" "flags-$i" "${flag_sets[$i]}"
    done
    cat "$builds/$older-flags-$i/TolvaUpdate" >>"$work/large-old"
    cat "$builds/$newest-flags-$i/TolvaUpdate" >>"$work/large-new"
done
size=$(stat -c %s "$work/large-new")
# One large program is enough here (the others three would be the same entry patched again).
rm -rf "$work/large1" && mkdir -p "$work/large1/game-old" "$work/large1/game-new"
for program in TolvaServer1.exe TolvaServer2.exe TolvaClient1.exe TolvaClient2.exe; do
    printf '#!/bin/sh\n' >"$work/large1/game-old/$program"
    printf '#!/bin/sh\n' >"$work/large1/game-new/$program"
done
cp "$work/large-old" "$work/large1/game-old/TolvaServer1.exe"
cp "$work/large-new" "$work/large1/game-new/TolvaServer1.exe"
"$publish" "$work/large1/game-old" "$work/large1/old" >/dev/null
/usr/bin/time -f %e -o "$work/time" "$publish" "$work/large1/game-new" "$work/large1/new" --previous "$work/large1/old" >/dev/null
tool=$(cat "$work/time")
deltas=$(stat -c %s "$work/large1/new/Tolva.zip".from-*)
zstd -q -19 --long=31 --patch-from="$work/large-old" "$work/large-new" -o "$work/large.zst" -f 2>/dev/null

printf '\nApplying a delta to a program of %d bytes (ten builds with other flags end to end, 10 commits\n' "$size"
printf 'apart; delta %d bytes, zstd --patch-from -19 --long %d; tool %s s): median of 3 runs\n\n' \
    "$deltas" "$(stat -c %s "$work/large.zst")" "$tool"
printf '%-40s %9s %10s %11s %11s %11s\n' "" seconds "MB/s" "peak MiB" "anon MiB" "file MiB"
patch_row() {
    local label="$1" runs=() line i
    shift
    for i in 1 2 3; do
        line=$("$patcher" "$work/large1/old" "$work/large1/new" "$@")
        runs+=("$line")
    done
    line=$(printf '%s\n' "${runs[@]}" | sort -t' ' -k2 -g | sed -n 2p)
    printf '%-40s %9.2f %10.1f %11.1f %11.1f %11.1f\n' "$label" "$(echo "$line" | field seconds)" \
        "$(awk -v m="$(echo "$line" | field made)" -v s="$(echo "$line" | field seconds)" 'BEGIN { print m / s / 1e6 }')" \
        "$(awk -v k="$(echo "$line" | field peak-kib)" 'BEGIN { print k / 1024 }')" \
        "$(awk -v k="$(echo "$line" | field anonymous-kib)" 'BEGIN { print k / 1024 }')" \
        "$(awk -v k="$(echo "$line" | field file-kib)" 'BEGIN { print k / 1024 }')"
}
patch_row "patching, one core" 1
patch_row "patching, four threads" 4
patch_row "every piece made again, one core" 1 --every-piece
patch_row "every piece made again, four threads" 4 --every-piece
cat "$work/large-new" >/dev/null
gzip_s=$(wall_seconds sh -c "gzip -6 -c '$work/large-new' >/dev/null")
zstd_s=$(wall_seconds zstd -q -d --long=31 --patch-from="$work/large-old" "$work/large.zst" -o "$work/large.out" -f)
printf '%-40s %9.2f %10.1f\n' "gzip -6 of the new program" "$gzip_s" "$(awk -v m="$size" -v s="$gzip_s" 'BEGIN { print m / s / 1e6 }')"
printf '%-40s %9.2f %10.1f\n' "zstd -d --patch-from (no deflation)" "$zstd_s" "$(awk -v m="$size" -v s="$zstd_s" 'BEGIN { print m / s / 1e6 }')"
printf '\n(MB/s: the new entry'"'"'s uncompressed bytes over the time; peak: VmHWM of the patching process;\n'
printf ' anon / file: the largest anonymous and file-backed resident parts seen, sampled every 5 ms;\n'
printf ' the previous entry, %d bytes, is inflated into a file and mapped)\n' "$(stat -c %s "$work/large-old")"
rm -f "$work/large.out" "$work/large.zst"
