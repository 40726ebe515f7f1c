#!/usr/bin/env bash
# Extraction benchmark: the layer against `unzip -o -q` and `bsdtar -xf` on the same
# generated packages, one after the other on the same file system (this build folder).
# Every extraction goes into a fresh, empty folder; removing the previous tree is not
# timed. Prints the median wall time and peak memory (maximum resident set size) of
# RUNS runs per tool, and the layer's time as a fraction of each reference tool's.
# Usage: bench/extract/run.sh [BUILD_DIR] [RUNS]   (build the zipextract_bench target first;
# RUNS defaults to 3)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
runs="${2:-3}"
bench="$build/bench/extract"
layer="$bench/zipextract_bench"
[ -x "$layer" ] || { echo "missing $layer: build the zipextract_bench target" >&2; exit 2; }
packages="$bench/packages"
out="$bench/out"

python3 "$here/makepackages.py" "$packages"

# Prints "seconds kilobytes" of the median run (by time) of the command given.
measure() {
    local i
    for i in $(seq "$runs"); do
        rm -rf "$out"
        mkdir -p "$out"
        (cd "$out" && /usr/bin/time -f "%e %M" -o "$bench/time.txt" "$@" >/dev/null)
        cat "$bench/time.txt"
    done | sort -n | sed -n "$(((runs + 1) / 2))p"
}

printf '%-10s %-14s %9s %14s %14s\n' package tool "median s" "peak RSS MB" "layer / tool"
for package in large small; do
    archive="$packages/$package.zip"
    # Like the other tools, the layer unpacks into the current folder.
    read -r layer_s layer_kb < <(measure "$layer" "$archive" .)
    read -r unzip_s unzip_kb < <(measure unzip -o -q "$archive")
    read -r bsdtar_s bsdtar_kb < <(measure bsdtar -xf "$archive")
    row() { awk -v p="$package" -v t="$1" -v s="$2" -v kb="$3" -v r="$4" \
        'BEGIN { printf "%-10s %-14s %9.2f %14.1f %14s\n", p, t, s, kb / 1024, r }'; }
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
    row layer "$layer_s" "$layer_kb" "-"
    row "unzip -o -q" "$unzip_s" "$unzip_kb" "$(ratio "$layer_s" "$unzip_s")"
    row "bsdtar -xf" "$bsdtar_s" "$bsdtar_kb" "$(ratio "$layer_s" "$bsdtar_s")"
done
rm -rf "$out"
