#!/usr/bin/env bash
# Extraction benchmark: the layer against `unzip -o -q` and `bsdtar -xf` on the same
# generated packages, on the same file system (this build folder). After one untimed warm-up
# of each tool, RUNS rounds run each tool once, in an order that rotates from round to round.
# Every extraction goes into a fresh, empty folder; removing the previous tree, and writing that
# removal to the disk, is not timed. Each tool's time ends once its files are on the disk: the
# extraction, then one `sync -f` of the file system. The layer hands its data to the disk's
# writeback as it goes and the others leave it all dirty, so only the synced times compare what
# each costs. Prints the median of those times, the part of it the sync took, and the peak memory
# (maximum resident set size) of each tool, and the layer's time as a fraction of each reference
# tool's.
# Usage: bench/extract/run.sh [BUILD_DIR] [RUNS]   (build the zipextract_bench target first;
# RUNS defaults to 3)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../common.sh"
build="$(cd "${1:-$here/../../build}" && pwd)"
runs="${2:-3}"
bench="$build/bench/extract"
layer="$bench/zipextract_bench"
[ -x "$layer" ] || { echo "missing $layer: build the zipextract_bench target" >&2; exit 2; }
packages="$bench/packages"
out="$bench/out"

python3 "$here/makepackages.py" "$packages"

tools=(layer unzip bsdtar)
declare -A names=([layer]=layer [unzip]="unzip -o -q" [bsdtar]="bsdtar -xf")

now() { date +%s.%N; }

# One extraction of the archive by a tool into a fresh, empty folder, then the sync of its file
# system; prints "seconds sync-seconds kilobytes", seconds counting both.
# Like the other tools, the layer unpacks into the current folder.
extract() { # TOOL ARCHIVE
    rm -rf "$out"
    mkdir -p "$out"
    sync -f "$bench"
    local start synced_from end
    start=$(now)
    case "$1" in
    layer) (cd "$out" && /usr/bin/time -f "%M" -o "$bench/memory.txt" "$layer" "$2" . >/dev/null) ;;
    unzip) (cd "$out" && /usr/bin/time -f "%M" -o "$bench/memory.txt" unzip -o -q "$2" >/dev/null) ;;
    bsdtar) (cd "$out" && /usr/bin/time -f "%M" -o "$bench/memory.txt" bsdtar -xf "$2" >/dev/null) ;;
    esac
    synced_from=$(now)
    sync -f "$out"
    end=$(now)
    awk -v a="$start" -v b="$synced_from" -v c="$end" -v kb="$(cat "$bench/memory.txt")" \
        'BEGIN { printf "%.3f %.3f %d\n", c - a, c - b, kb }'
}

printf '%-10s %-14s %9s %9s %14s %14s\n' package tool "median s" "sync s" "peak RSS MB" "layer / tool"
for package in large small; do
    archive="$packages/$package.zip"
    # A warm-up of every tool, untimed: the archive and the tools are read into the cache for all.
    for tool in "${tools[@]}"; do extract "$tool" "$archive" >/dev/null; done
    for tool in "${tools[@]}"; do rm -f "$bench/$tool.runs"; done
    # Round after round, each tool once, in an order that turns by one each round: no tool
    # always runs first (or right after the same other one).
    for round in $(seq "$runs"); do
        for tool in $(bench_turn "$round" "${tools[@]}"); do
            extract "$tool" "$archive" >>"$bench/$tool.runs"
        done
    done
    declare -A seconds sync_seconds kilobytes
    for tool in "${tools[@]}"; do
        seconds[$tool]=$(awk '{ print $1 }' "$bench/$tool.runs" | median)
        sync_seconds[$tool]=$(awk '{ print $2 }' "$bench/$tool.runs" | median)
        kilobytes[$tool]=$(awk '{ print $3 }' "$bench/$tool.runs" | median)
    done
    row() { awk -v p="$package" -v t="$1" -v s="$2" -v y="$3" -v kb="$4" -v r="$5" \
        'BEGIN { printf "%-10s %-14s %9.2f %9.2f %14.1f %14s\n", p, t, s, y, kb / 1024, r }'; }
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
    row layer "${seconds[layer]}" "${sync_seconds[layer]}" "${kilobytes[layer]}" "-"
    for tool in unzip bsdtar; do
        row "${names[$tool]}" "${seconds[$tool]}" "${sync_seconds[$tool]}" "${kilobytes[$tool]}" \
            "$(ratio "${seconds[layer]}" "${seconds[$tool]}")"
    done
done
echo "(medians of $runs rounds after a warm-up of each tool, each time up to its files on the disk;"
echo " the tools take turns in a rotating order)"

# How often each tool asks the system for a folder on the small package, untimed, under strace.
mkdir_calls() { # TOOL ARCHIVE: prints "calls failed"
    rm -rf "$out" && mkdir -p "$out"
    local command
    case "$1" in
    layer) command=("$layer" "$2" .) ;;
    unzip) command=(unzip -o -q "$2") ;;
    bsdtar) command=(bsdtar -xf "$2") ;;
    esac
    (cd "$out" && strace -f -c -e trace=mkdir -o "$bench/strace.txt" "${command[@]}" >/dev/null)
    awk '$NF == "mkdir" { print $4, (NF == 6 ? $5 : 0) }' "$bench/strace.txt"
}
if command -v strace >/dev/null; then
    files=$(unzip -Z1 "$packages/small.zip" | grep -vc '/$')
    for tool in "${tools[@]}"; do
        read -r calls failed < <(mkdir_calls "$tool" "$packages/small.zip")
        printf 'small: %-14s asks for a folder %6d times, %6d of them failing, for %d files\n' \
            "${names[$tool]}" "$calls" "$failed" "$files"
    done
fi
rm -rf "$out" "$bench/"*.runs "$bench/memory.txt" "$bench/strace.txt"
