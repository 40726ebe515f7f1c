#!/usr/bin/env bash
# Extraction benchmark: the layer against `unzip -o -q` and `bsdtar -xf` on the same
# generated packages, on the same file system (this build folder). After one untimed warm-up
# of each tool, RUNS rounds run each tool once, in an order that rotates from round to round.
# Every extraction goes into a fresh, empty folder; removing the previous tree is not
# timed. Prints the median wall time and peak memory (maximum resident set size) of each
# tool, and the layer's time as a fraction of each reference tool's.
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

# One extraction of the archive by a tool into a fresh, empty folder; prints "seconds kilobytes".
# Like the other tools, the layer unpacks into the current folder.
extract() { # TOOL ARCHIVE
    rm -rf "$out"
    mkdir -p "$out"
    case "$1" in
    layer) (cd "$out" && /usr/bin/time -f "%e %M" -o "$bench/time.txt" "$layer" "$2" . >/dev/null) ;;
    unzip) (cd "$out" && /usr/bin/time -f "%e %M" -o "$bench/time.txt" unzip -o -q "$2" >/dev/null) ;;
    bsdtar) (cd "$out" && /usr/bin/time -f "%e %M" -o "$bench/time.txt" bsdtar -xf "$2" >/dev/null) ;;
    esac
    cat "$bench/time.txt"
}


printf '%-10s %-14s %9s %14s %14s\n' package tool "median s" "peak RSS MB" "layer / tool"
for package in large small; do
    archive="$packages/$package.zip"
    # A warm-up of every tool, untimed: the archive and the tools are read into the cache for all.
    for tool in "${tools[@]}"; do extract "$tool" "$archive" >/dev/null; done
    for tool in "${tools[@]}"; do rm -f "$bench/$tool.runs"; done
    # Round after round, each tool once, in an order that turns by one each round: no tool
    # always runs first (or right after the same other one).
    for round in $(seq "$runs"); do
        for step in 0 1 2; do
            tool="${tools[$(((round + step) % 3))]}"
            extract "$tool" "$archive" >>"$bench/$tool.runs"
        done
    done
    declare -A seconds kilobytes
    for tool in "${tools[@]}"; do
        seconds[$tool]=$(awk '{ print $1 }' "$bench/$tool.runs" | median)
        kilobytes[$tool]=$(awk '{ print $2 }' "$bench/$tool.runs" | median)
    done
    row() { awk -v p="$package" -v t="$1" -v s="$2" -v kb="$3" -v r="$4" \
        'BEGIN { printf "%-10s %-14s %9.2f %14.1f %14s\n", p, t, s, kb / 1024, r }'; }
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
    row layer "${seconds[layer]}" "${kilobytes[layer]}" "-"
    for tool in unzip bsdtar; do
        row "${names[$tool]}" "${seconds[$tool]}" "${kilobytes[$tool]}" "$(ratio "${seconds[layer]}" "${seconds[$tool]}")"
    done
done
echo "(medians of $runs rounds after a warm-up of each tool; the tools take turns in a rotating order)"
rm -rf "$out" "$bench/"*.runs
