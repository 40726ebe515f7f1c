#!/usr/bin/env bash
# Installation benchmark: an update of the extraction benchmark's large package (about 500 MB
# in 5,000 files, plus the four programs) over a previous installation of the same package, done the old way (the
# whole installation renamed aside in one step, the least that moving aside can cost, then unpacked
# in place) and the staged way (check, unpack into staging, journaled swap),
# alternating, on the same file system (this build folder). Before every run the previous
# installation is laid out afresh and the aside folder emptied; that is not timed.
# Prints the median wall time of RUNS runs per way, and the medians of the staged way's swap
# (plan, journal, 5,000 files moved aside and 5,000 placed) and of its clean-up (the emptied
# staging folder and the journal removed).
# Then the whole window downloads the package from a local server and installs it, RUNS
# times: the longest time its event loop was blocked while installing (goal: under 50 ms).
# Usage: bench/install/run.sh [BUILD_DIR] [RUNS]   (build the installdriver and windowdriver
# targets first; RUNS defaults to 3)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../common.sh"
build="$(cd "${1:-$here/../../build}" && pwd)"
runs="${2:-3}"
driver="$build/bench/install/installdriver"
window="$build/bench/install/windowdriver"
for program in "$driver" "$window"; do
    [ -x "$program" ] || { echo "missing $program: build the installdriver and windowdriver targets" >&2; exit 2; }
done
packages="$build/bench/extract/packages"
work="$build/bench/install/work"
python3 "$here/../extract/makepackages.py" "$packages" >/dev/null

# The large package with the four programs an installation insists on, made once.
package="$build/bench/install/update.zip"
if [ ! -s "$package" ]; then
    programs="$build/bench/install/programs"
    rm -rf "$programs" && mkdir -p "$programs"
    for program in TolvaServer1.exe TolvaServer2.exe TolvaClient1.exe TolvaClient2.exe; do
        head -c 65536 /dev/urandom >"$programs/$program"
    done
    cp "$packages/large.zip" "$package.part"
    (cd "$programs" && zip -q -g "$package.part" ./*.exe)
    mv "$package.part" "$package"
    rm -rf "$programs"
fi

# A previous installation of the package, and an empty temporary folder.
prepare() {
    rm -rf "$work"
    mkdir -p "$work/tmp" "$work/Tolva"
    (cd "$work/Tolva" && bsdtar -xf "$package")
    sync
}


rm -f "$work.today" "$work.staged" "$work.window"
for _ in $(seq "$runs"); do
    for way in today staged; do
        prepare
        "$driver" "$way" "$package" "$work/Tolva" "$work/tmp" >>"$work.$way"
        files=$(find "$work/Tolva" -type f | wc -l)
        [ "$files" -eq 5004 ] || { echo "$way: $files files installed, not 5004" >&2; exit 1; }
    done
done

# The window, with the package served over HTTP as a user gets it, under the name the
# installation opens.
rm -rf "$work.port" "$work.www" && mkdir -p "$work.www"
ln -s "$package" "$work.www/Tolva.zip"
python3 "$here/../download/serve.py" "$work.www" "$work.port" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$work.port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work.port")/Tolva.zip"
for _ in $(seq "$runs"); do
    prepare
    QT_QPA_PLATFORM=offscreen "$window" "$url" "$work/Tolva" "$work/tmp" >>"$work.window" 2>"$work.log" \
        || { cat "$work.log" >&2; exit 1; }
done
kill $server
rm -rf "$work" "$work.port" "$work.www" "$work.log"

today=$(awk '{ print $1 }' "$work.today" | median)
staged=$(awk '{ print $1 }' "$work.staged" | median)
swap=$(awk '{ print $2 }' "$work.staged" | median)
cleanup=$(awk '{ print $3 }' "$work.staged" | median)
printf '%-44s %9s\n' "500 MB / 5,000 files over the same" "median s"
printf '%-44s %9.2f\n' "today: rename aside, unpack in place" "$today"
printf '%-44s %9.2f\n' "staged: check, unpack, journaled swap" "$staged"
printf '%-44s %9.3f\n' "  of which the swap (5,000 + 5,000 moves)" "$swap"
printf '%-44s %9.3f\n' "  and its clean-up" "$cleanup"
awk -v a="$staged" -v b="$today" 'BEGIN { printf "%-44s %9.2f\n", "staged / today", a / b }'
longest=$(awk '{ print $1 }' "$work.window" | median)
worst=$(awk '{ print $1 }' "$work.window" | sort -g | tail -n 1)
over50=$(awk '{ print $3 }' "$work.window" | median)
printf '%-44s %9s\n' "window while installing (median of $runs)" "ms"
printf '%-44s %9s\n' "  longest event-loop block (worst run)" "$longest ($worst)"
printf '%-44s %9s\n' "  blocks over 50 ms" "$over50"
rm -f "$work.today" "$work.staged" "$work.window"
