#!/usr/bin/env bash
# The window closed while it installs: how long the player looks at it after the click, and
# how long until the program has ended with nothing left of its staging folder, side by side
# with an earlier build (BASELINE_REV, by default the commit before the close went prompt),
# alternating, RUNS times each, on the same file system (this build folder):
#   - 5,000 files in 500 MB and 20,000 small files in deep folders (the extraction benchmark's
#     packages, with the four programs), closed at the window's first installing report, and
#     the 20,000 files once all of them are staged (its last report);
#   - one entry of 1 GiB that deflate shrinks, closed while it inflates.
# The package is served by nginx with ranges, so it is staged while it downloads, as players
# get it. Before every run the previous installation is laid out afresh.
# Usage: bench/install/close.sh [BUILD_DIR] [RUNS] [BASELINE_REV]   (build the closedriver target first)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../common.sh"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-3}"
baseline_rev="${3:-606092c}"
driver="$build/bench/install/closedriver"
[ -x "$driver" ] || { echo "missing $driver: build the closedriver target" >&2; exit 2; }
work="$build/bench/install/close"
packages="$build/bench/extract/packages"
mkdir -p "$work"
python3 "$here/../extract/makepackages.py" "$packages" >/dev/null

# The earlier build: its sources at BASELINE_REV, this driver, its library.
baseline="$work/baseline-$baseline_rev"
if [ ! -x "$baseline/build/bench/install/closedriver" ]; then
    rm -rf "$baseline" && mkdir -p "$baseline/src"
    git -C "$root" archive "$baseline_rev" | tar -x -C "$baseline/src"
    cp "$here/closedriver.cpp" "$baseline/src/bench/install/"
    grep -q closedriver "$baseline/src/bench/install/CMakeLists.txt" || cat >>"$baseline/src/bench/install/CMakeLists.txt" <<'CMAKE'
add_executable(closedriver closedriver.cpp)
target_link_libraries(closedriver PRIVATE tolvaupdate_buildsettings tolvaupdate)
CMAKE
    cmake -S "$baseline/src" -B "$baseline/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVA_BUILD_TESTS=OFF >/dev/null
    cmake --build "$baseline/build" --target closedriver --parallel 6 >/dev/null
fi

programs="$work/programs"
rm -rf "$programs" && mkdir -p "$programs"
for program in TolvaServer1.exe TolvaServer2.exe TolvaClient1.exe TolvaClient2.exe; do
    head -c 65536 /dev/urandom >"$programs/$program"
done
with_programs() { # SOURCE TARGET
    [ -s "$2" ] && return
    cp "$1" "$2.part"
    (cd "$programs" && zip -q -g "$2.part" ./*.exe)
    mv "$2.part" "$2"
}
mkdir -p "$work/www"
with_programs "$packages/large.zip" "$work/www/files5000.zip"
with_programs "$packages/small.zip" "$work/www/files20000.zip"
if [ ! -s "$work/www/entry1g.zip" ]; then
    python3 - "$work/www/entry1g.zip.part" <<'PY'
import random, sys, zipfile
rng = random.Random(7)
words = b"update install package server client window progress download archive folder entry".split()
text = b" ".join(rng.choice(words) for _ in range(200000))
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as archive:
    with archive.open("data/huge.pak", "w", force_zip64=True) as entry:
        written = 0
        while written < 1 << 30:
            piece = text[rng.randrange(1000):] + rng.randbytes(len(text) // 4)
            entry.write(piece)
            written += len(piece)
PY
    (cd "$programs" && zip -q -g "$work/www/entry1g.zip.part" ./*.exe)
    mv "$work/www/entry1g.zip.part" "$work/www/entry1g.zip"
fi
rm -rf "$programs"

bench_nginx_start "$work/nginx" "$work/www"
trap bench_nginx_stop EXIT

run_one() { # DRIVER PACKAGE FRACTION
    rm -rf "$work/run" && mkdir -p "$work/run/tmp" "$work/run/Tolva"
    echo "the previous installation" >"$work/run/Tolva/readme.txt"
    rm -f "$work/www/Tolva.zip" && ln -s "$2" "$work/www/Tolva.zip"
    sync
    QT_QPA_PLATFORM=offscreen "$1" "http://127.0.0.1:$nginx_port/Tolva.zip" "$work/run/Tolva" "$work/run/tmp" "$3" \
        2>"$work/run.log" || { cat "$work/run.log" >&2; exit 1; }
    [ "$(cat "$work/run/Tolva/readme.txt")" = "the previous installation" ] || { echo "the installation changed" >&2; exit 1; }
}

printf '%-34s %-10s %12s %12s %10s %8s\n' "package, closed" "build" "window ms" "end s" "unpacked" "left"
for case in files5000:0 files20000:0 files20000:1 entry1g:0.3; do
    package="${case%:*}"
    fraction="${case#*:}"
    rm -f "$work/result.now" "$work/result.before"
    for _ in $(seq "$runs"); do
        for side in before now; do
            program="$driver"
            [ "$side" = before ] && program="$baseline/build/bench/install/closedriver"
            run_one "$program" "$work/www/$package.zip" "$fraction" >>"$work/result.$side"
        done
    done
    for side in before now; do
        label="$baseline_rev"
        [ "$side" = now ] && label="this"
        printf '%-34s %-10s %12s %12s %10s %8s\n' "$package at $fraction" "$label" \
            "$(awk '{ print $1 }' "$work/result.$side" | median)" "$(awk '{ print $2 }' "$work/result.$side" | median)" \
            "$(awk '{ print $3 }' "$work/result.$side" | median)" "$(awk '{ s += $4 } END { print s }' "$work/result.$side")"
    done
done
rm -rf "$work/run" "$work/run.log" "$work/result.now" "$work/result.before" "$work/www/Tolva.zip"
