#!/usr/bin/env bash
# Network benchmark: the update on long, lossy paths, side by side with curl and
# `aria2c -x 8 -s 8` in one run, alternating the sides. The paths are those of the netpath
# emulator (two network namespaces joined by a link that delays, drops and limits); nginx (and
# lighttpd) serve a package of about 221 MB in 2,004 entries from the server's namespace, and
# every client runs in the client's. The items:
#   1  100 ms round trip, 0.5 % loss, 100 Mbit/s: the whole update against curl and aria2c
#   2  200 ms, 1 % loss, 100 Mbit/s: the same
#   3  30 ms without loss, at the emulator's ceiling: the same
#   4  100 ms without loss, 100 Mbit/s: the same
#   5  the update from the previous package at the paths of 1 and 2: time, requests, bytes
#   6  that update from lighttpd against the same from nginx, at the path of 1: requests, bytes, time
#   7  three mirrors, the first down and the second stale (the previous release, signed
#      earlier), at the path of 4: the signed update's time against one good mirror's
# Each item checks its path before measuring (ping idle and under load, iperf3 -R with one and
# eight streams) and notes the machine's load while it measures. Items with different path
# numbers are independent: several runs of this script may measure at once.
#
# Usage: bench/net/run.sh [BUILD_DIR]
#   (build TolvaUpdateTest and TolvaUpdateSignedTest first; run as root; installs vde2, iperf3,
#    aria2 and lighttpd when missing)
# Environment:
#   TOLVA_NETPATH      the emulator's folder, holding path.sh (default: ../shared/netpath beside
#                      the repository)
#   NET_ITEMS          the items to measure (default "1 2 3 4 5 6 7")
#   NET_RUNS           rounds of each item (default 1: a lossy single-connection download takes
#                      a quarter of an hour at 1, half an hour at 2)
#   NET_PACKAGE_MB     the package's size in MB (default 221)
#   NET_PATH_<item>    the emulator's path number for an item (default: the item's number)
#   NET_BASELINE       a build folder of an earlier version: its test builds run as one more side
#   NET_BASELINE_ITEMS the items that get that side (default: all)
#   NET_VERIFY_SECONDS the length of each iperf3 run of the check (default 15)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$here/../common.sh"
build="$(cd "${1:-$root/build}" && pwd)"
netpath="${TOLVA_NETPATH:-$root/../shared/netpath}"
items="${NET_ITEMS:-1 2 3 4 5 6 7}"
runs="${NET_RUNS:-1}"
package_mb="${NET_PACKAGE_MB:-221}"
baseline="${NET_BASELINE:-}"
[ -z "$baseline" ] || baseline="$(cd "$baseline" && pwd)"
baseline_items="${NET_BASELINE_ITEMS:-$items}"
verify_seconds="${NET_VERIFY_SECONDS:-15}"
program="$build/tests/app/TolvaUpdateTest"
signed_program="$build/tests/app/TolvaUpdateSignedTest"
key="$build/tests/app/signing/test.key"

[ -x "$netpath/path.sh" ] || { echo "no emulator at $netpath/path.sh: set TOLVA_NETPATH to its folder" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "the emulator's namespaces need root" >&2; exit 2; }
for file in "$program" "$signed_program" "$key"; do
    [ -e "$file" ] || { echo "missing $file: build the TolvaUpdateTest and TolvaUpdateSignedTest targets" >&2; exit 2; }
done

install_missing() {
    local packages=(vde2 iperf3 aria2 lighttpd ethtool iproute2 iputils-ping nginx curl minisign python3 time) missing=() p
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=900 update -qq
    apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
}
install_missing

work="$build/bench/net/work"
packages="$build/bench/net/packages-$package_mb"
mkdir -p "$work"
# Runs of this script measuring other items at once share the packages: made under a lock.
(flock 9; python3 "$here/makepackages.py" "$packages" "$package_mb") 9>"$work/packages.lock"
v1="$packages/v1.zip"
v2="$packages/v2.zip"
size=$(stat -c %s "$v2")

# The stale mirror's release was signed a little before the good one's.
sign() { # PACKAGE TIMESTAMP
    minisign -S -s "$key" -m "$1" -t "timestamp:$2" >/dev/null </dev/null
}

path_wire() { # ITEM-PATH: the emulator's options for the path of an item
    case "$1" in
    1) echo "-d 50 -l 0.5 -b 12500000" ;;
    2) echo "-d 100 -l 1 -b 12500000" ;;
    3) echo "-d 15" ;;
    4) echo "-d 50 -b 12500000" ;;
    esac
}
path_label() {
    case "$1" in
    1) echo "100 ms round trip, 0.5 % loss, 100 Mbit/s" ;;
    2) echo "200 ms round trip, 1 % loss, 100 Mbit/s" ;;
    3) echo "30 ms round trip, no loss, the emulator's ceiling" ;;
    4) echo "100 ms round trip, no loss, 100 Mbit/s" ;;
    esac
}

# --- the path and its servers -------------------------------------------------------------

server_pids=()
background_pids=()
path_number=
cleanup() {
    local pid
    for pid in "${background_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    background_pids=()
    for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    server_pids=()
    if [ -n "$path_number" ]; then
        [ -s "$work/iperf$path_number.pid" ] && kill "$(cat "$work/iperf$path_number.pid")" 2>/dev/null || true
        "$netpath/path.sh" "$path_number" down || true
        path_number=
    fi
}
trap cleanup EXIT

client() { ip netns exec "npc$path_number" "$@"; }
server_address() { echo "10.77.$path_number.2"; }

path_up() { # NUMBER
    if ip netns list | grep -qw "npc$1"; then
        echo "path $1 is in use (its namespaces exist): choose another with NET_PATH_<item>" >&2
        exit 2
    fi
    path_number=$1
    "$netpath/path.sh" "$1" up
}

# nginx in the server's namespace: the release at :8080, the stale mirror at :8081, the good
# mirror at :8082 (nothing listens at :8083, the mirror that is down).
start_nginx() { # FOLDER
    local folder="$1" address; address=$(server_address)
    rm -rf "$folder/nginx" && mkdir -p "$folder/nginx/tmp"
    cat >"$folder/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
user root;
worker_processes 1;
pid $folder/nginx/nginx.pid;
error_log $folder/nginx/error.log warn;
events { worker_connections 512; }
http {
    default_type application/zip;
    log_format counted '\$server_port \$request_uri \$status \$body_bytes_sent "\$http_range"';
    access_log $folder/nginx/access.log counted;
    client_body_temp_path $folder/nginx/tmp/body;
    proxy_temp_path $folder/nginx/tmp/proxy;
    fastcgi_temp_path $folder/nginx/tmp/fastcgi;
    uwsgi_temp_path $folder/nginx/tmp/uwsgi;
    scgi_temp_path $folder/nginx/tmp/scgi;
    sendfile on;
    keepalive_requests 10000;
    server { listen $address:8080; root $folder/www/release; }
    server { listen $address:8081; root $folder/www/stale; }
    server { listen $address:8082; root $folder/www/good; }
}
CONF
    : >"$folder/nginx/access.log"
    ip netns exec "nps$path_number" nginx -p "$folder/nginx" -e "$folder/nginx/error.log" -c "$folder/nginx/nginx.conf" &
    server_pids+=($!)
    wait_for "http://$address:8080/Tolva.zip" || { echo "nginx did not start: $(cat "$folder/nginx/error.log")" >&2; exit 1; }
}

start_lighttpd() { # FOLDER
    local folder="$1" address; address=$(server_address)
    rm -rf "$folder/lighttpd" && mkdir -p "$folder/lighttpd"
    cat >"$folder/lighttpd/lighttpd.conf" <<CONF
server.modules = ("mod_accesslog")
server.document-root = "$folder/www/release"
server.bind = "$address"
server.port = 8090
server.pid-file = "$folder/lighttpd/lighttpd.pid"
server.errorlog = "$folder/lighttpd/error.log"
accesslog.filename = "$folder/lighttpd/access.log"
accesslog.format = "%U %s %b \"%{Range}i\""
server.max-keep-alive-requests = 10000
mimetype.assign = (".zip" => "application/zip")
CONF
    : >"$folder/lighttpd/access.log"
    ip netns exec "nps$path_number" lighttpd -D -f "$folder/lighttpd/lighttpd.conf" &
    lighttpd_pid=$!
    server_pids+=($lighttpd_pid)
    wait_for "http://$address:8090/Tolva.zip" || { echo "lighttpd did not start: $(cat "$folder/lighttpd/error.log")" >&2; exit 1; }
}

wait_for() { # URL: until a HEAD of it answers 200 through the path
    local attempt
    for attempt in $(seq 100); do
        [ "$(client curl -s -o /dev/null -I -w '%{http_code}' --max-time 3 "$1" || true)" = 200 ] && return 0
        sleep 0.2
    done
    return 1
}

# lighttpd writes its access log in its own time: stopped, it has written every line.
stop_lighttpd() {
    kill "$lighttpd_pid" 2>/dev/null || true
    wait "$lighttpd_pid" 2>/dev/null || true
}

# The path as measured before anything else runs on it: the round trip idle and under the load
# of eight streams, and what one and eight streams of iperf3 carry from the server.
verify_path() { # LABEL
    local address; address=$(server_address)
    local pidfile="$work/iperf$path_number.pid"
    rm -f "$pidfile"
    ip netns exec "nps$path_number" iperf3 -s -D -B "$address" -p 5201 --pidfile "$pidfile" >/dev/null
    sleep 0.5
    local idle one eight loaded
    idle=$(client ping -q -c 20 -i 0.2 "$address" | ping_summary)
    one=$(client iperf3 -c "$address" -p 5201 -R -t "$verify_seconds" -J | iperf_mbits)
    client iperf3 -c "$address" -p 5201 -R -P 8 -t "$verify_seconds" -J >"$work/iperf8.$path_number.json" &
    local iperf=$!
    background_pids+=($iperf)
    # From the third second of the eight streams to a second before their end.
    sleep 2
    loaded=$(client ping -q -c $((verify_seconds > 5 ? (verify_seconds - 3) * 5 : 10)) -i 0.2 "$address" | ping_summary)
    wait "$iperf"
    background_pids=()
    eight=$(iperf_mbits <"$work/iperf8.$path_number.json")
    kill "$(cat "$pidfile")" 2>/dev/null || true
    rm -f "$pidfile"
    printf '  path %s (%s): ping idle %s; under 8 streams %s; iperf3 -R 1 stream %s Mbit/s, 8 streams %s Mbit/s\n' \
        "$path_number" "$1" "$idle" "$loaded" "$one" "$eight"
}
ping_summary() {
    awk -F'[ /]' '/packet loss/ { for (i = 1; i <= NF; i++) if ($i ~ /%$/) loss = $i }
                  /^rtt/ { avg = $8; mdev = $10 }
                  END { printf "%s ms avg (mdev %s), %s lost", avg, mdev, loss }'
}
iperf_mbits() { python3 -c 'import json, sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))'; }

load() { cut -d' ' -f1 /proc/loadavg; }

# --- the sides ----------------------------------------------------------------------------

# update PROGRAM URL FOLDER previous|whole: one update in a fresh sandbox in the client's
# namespace; prints "<s to the package> <s in all> <requests> <bytes sent> <load>" (the last
# three from the access log ACCESS_LOG, which the caller sets).
update() {
    local run_program="$1" url="$2" folder="$3" kind="$4" sandbox="$3/sandbox" log lines load_at
    rm -rf "$sandbox" && mkdir -p "$sandbox/home/Desktop" "$sandbox/tmp" "$sandbox/runtime"
    chmod 700 "$sandbox/runtime"
    if [ "$kind" = previous ]; then
        cp -al "$folder/installed" "$sandbox/home/Tolva"
        cp "$v1" "$sandbox/tmp/Tolva.zip"
    else
        mkdir -p "$sandbox/home/Tolva" && echo old >"$sandbox/home/Tolva/old.txt"
    fi
    sync
    lines=$(wc -l <"$ACCESS_LOG")
    load_at=$(load)
    local start; start=$(date +%s.%N)
    client env HOME="$sandbox/home" TMPDIR="$sandbox/tmp" XDG_RUNTIME_DIR="$sandbox/runtime" QT_QPA_PLATFORM=offscreen \
        TOLVA_TEST_PACKAGE_URL="$url" "$run_program" >"$folder/update.out" 2>&1 \
        || { echo "the update by $run_program from $url failed: $(tail -n 3 "$folder/update.out")" >&2; exit 1; }
    local end; end=$(date +%s.%N)
    [ -z "${ACCESS_LOG_FLUSH:-}" ] || "$ACCESS_LOG_FLUSH"
    cmp -s "$sandbox/tmp/Tolva.zip" "$EXPECTED" || { echo "the package left by $run_program from $url differs" >&2; exit 1; }
    [ -f "$sandbox/home/Tolva/TolvaClient2.exe" ] || { echo "nothing installed from $url" >&2; exit 1; }
    log="$sandbox/tmp/TolvaUpdate.log"
    if [ "$kind" = previous ] && grep -q 'falls back' "$log"; then
        echo "the update from the previous package fell back: $(grep 'falls back' "$log")" >&2; exit 1
    fi
    cp "$log" "$folder/last-$kind.log"
    awk -v start="$(date -d "@$start" +%H:%M:%S.%N)" -v wall="$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" \
        -v requests="$(tail -n +$((lines + 1)) "$ACCESS_LOG" | wc -l)" \
        -v sent="$(tail -n +$((lines + 1)) "$ACCESS_LOG" | awk '{ s += $(NF - 1) } END { print s + 0 }')" -v load="$load_at" '
        function seconds(t,  p) { split(t, p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] }
        / Download finished\.$/ && !package { package = seconds($2) }
        END { s = seconds(start); if (package < s) package += 86400; printf "%.2f %.2f %d %d %s\n", package - s, wall, requests, sent, load }' "$log"
}

fetch_curl() { # URL FOLDER: prints "<s> <s> 0 0 <load>"
    local out="$2/curl.zip" load_at seconds
    rm -f "$out"; sync
    load_at=$(load)
    seconds=$(client curl -s -o "$out" -w '%{time_total}' "$1")
    cmp -s "$out" "$EXPECTED" || { echo "curl's file differs" >&2; exit 1; }
    rm -f "$out"
    echo "$seconds $seconds 0 0 $load_at"
}

fetch_aria2() { # URL FOLDER
    local dir="$2/aria2" load_at seconds
    rm -rf "$dir" && mkdir -p "$dir"; sync
    load_at=$(load)
    seconds=$(wall_seconds client aria2c -q -x 8 -s 8 --file-allocation=none --allow-overwrite=true \
        --auto-file-renaming=false --summary-interval=0 -d "$dir" -o Tolva.zip "$1")
    cmp -s "$dir/Tolva.zip" "$EXPECTED" || { echo "aria2c's file differs" >&2; exit 1; }
    rm -rf "$dir"
    echo "$seconds $seconds 0 0 $load_at"
}

has_baseline() { [ -n "$baseline" ] && [[ " $baseline_items " == *" $1 "* ]]; }

# The release and the mirrors, as hard links to the packages (signed for the mirrors).
prepare_www() { # FOLDER
    local folder="$1" now
    rm -rf "$folder/www" && mkdir -p "$folder/www/release" "$folder/www/stale" "$folder/www/good"
    ln "$v2" "$folder/www/release/Tolva.zip"
    cp "$v1" "$folder/www/stale/Tolva.zip"
    cp "$v2" "$folder/www/good/Tolva.zip"
    now=$(date +%s)
    sign "$folder/www/stale/Tolva.zip" $((now - 86400))
    sign "$folder/www/good/Tolva.zip" "$now"
}

prepare_installed() { # FOLDER: the previous release, installed as an update leaves it
    if [ ! -d "$1/installed" ] || [ "$1/installed" -ot "$v1" ]; then
        rm -rf "$1/installed" && mkdir -p "$1/installed"
        (cd "$1/installed" && unzip -q "$v1")
    fi
}

col() { awk -v c="$2" '{ print $c }' "$1" | median; }
load_range() { awk '{ print $5 }' "$@" | sort -g | awk 'NR == 1 { a = $1 } { b = $1 } END { printf "%s to %s", a, b }'; }

# --- the items ----------------------------------------------------------------------------

# Items 1 to 4: the whole update against curl and aria2c.
measure_whole() { # ITEM
    local item=$1 folder="$work/item$1"
    mkdir -p "$folder" && rm -f "$folder"/*.runs
    path_up "${!path_var:-$item}"
    "$netpath/path.sh" "$path_number" wire $(path_wire "$item") >/dev/null
    prepare_www "$folder"
    start_nginx "$folder"
    echo "item $item: the whole update, $(path_label "$item"); $(date '+%F %T')"
    verify_path "$(path_label "$item")"
    ACCESS_LOG="$folder/nginx/access.log"
    EXPECTED="$v2"
    local url="http://$(server_address):8080/Tolva.zip" sides=(updater curl aria2c)
    has_baseline "$item" && sides+=(baseline)
    # The package in the page cache, read on this machine: over a lossy path one connection
    # would take as long as curl's own turn.
    cat "$v2" >/dev/null
    for i in $(seq "$runs"); do
        for side in $(bench_turn "$i" "${sides[@]}"); do
            case "$side" in
            updater) update "$program" "$url" "$folder" whole ;;
            baseline) update "$baseline/tests/app/TolvaUpdateTest" "$url" "$folder" whole ;;
            curl) fetch_curl "$url" "$folder" ;;
            aria2c) fetch_aria2 "$url" "$folder" ;;
            esac >>"$folder/$side.runs"
        done
    done
    local reference=aria2c
    [ "$item" -ge 3 ] && reference=curl
    local reference_s; reference_s=$(col "$folder/$reference.runs" 1)
    printf '  %-10s %10s %10s %8s %12s %10s\n' side 'package s' 'MB/s' "/ $reference" 'update s' requests
    for side in "${sides[@]}"; do
        local s t r
        s=$(col "$folder/$side.runs" 1); t=$(col "$folder/$side.runs" 2); r=$(col "$folder/$side.runs" 3)
        awk -v n="$side" -v s="$s" -v t="$t" -v r="$r" -v ref="$reference_s" -v size="$size" \
            'BEGIN { printf "  %-10s %10.1f %10.3f %7.2fx %12.1f %10s\n", n, s, size / s / 1e6, ref / s, t, (r > 0 ? r : "-") }'
    done
    printf '  (%d round(s), medians; rate of the package; load %s)\n\n' "$runs" "$(load_range "$folder"/*.runs)"
    cleanup
}

# Item 5: the update from the previous package at the paths of items 1 and 2.
measure_previous() {
    local folder="$work/item5"
    mkdir -p "$folder" && rm -f "$folder"/*.runs
    path_up "${NET_PATH_5:-5}"
    prepare_www "$folder"
    prepare_installed "$folder"
    echo "item 5: the update from the previous package (40 of 2,000 files changed); $(date '+%F %T')"
    local sides=(updater) wire
    has_baseline 5 && sides+=(baseline)
    ACCESS_LOG="$folder/nginx/access.log"
    EXPECTED="$v2"
    for wire in 1 2; do
        "$netpath/path.sh" "$path_number" wire $(path_wire "$wire") >/dev/null
        [ ${#server_pids[@]} -gt 0 ] || start_nginx "$folder"
        verify_path "$(path_label "$wire")"
        local url="http://$(server_address):8080/Tolva.zip"
        client curl -s -o /dev/null "$url"
        for i in $(seq "$runs"); do
            for side in $(bench_turn "$i" "${sides[@]}"); do
                case "$side" in
                updater) update "$program" "$url" "$folder" previous ;;
                baseline) update "$baseline/tests/app/TolvaUpdateTest" "$url" "$folder" previous ;;
                esac >>"$folder/$wire.$side.runs"
            done
        done
        printf '  %-10s %10s %12s %10s %12s\n' side 'package s' 'update s' requests 'bytes sent'
        for side in "${sides[@]}"; do
            local f="$folder/$wire.$side.runs"
            printf '  %-10s %10.1f %12.1f %10d %12d\n' "$side" "$(col "$f" 1)" "$(col "$f" 2)" "$(col "$f" 3)" "$(col "$f" 4)"
        done
        printf '  (%d round(s), medians; load %s; %s)\n' "$runs" "$(load_range "$folder/$wire".*.runs)" \
            "$(grep -o '[0-9]* requests, [0-9]* local headers predicted' "$folder/last-previous.log" | tail -n 1)"
    done
    echo
    cleanup
}

# Item 6: the same update from lighttpd and from nginx, at the path of item 1.
measure_hosts() {
    local folder="$work/item6"
    mkdir -p "$folder" && rm -f "$folder"/*.runs
    path_up "${NET_PATH_6:-6}"
    "$netpath/path.sh" "$path_number" wire $(path_wire 1) >/dev/null
    prepare_www "$folder"
    prepare_installed "$folder"
    start_nginx "$folder"
    echo "item 6: the update from the previous package from lighttpd and from nginx, $(path_label 1); $(date '+%F %T')"
    verify_path "$(path_label 1)"
    EXPECTED="$v2"
    local sides=(nginx lighttpd)
    has_baseline 6 && sides+=(baseline-nginx baseline-lighttpd)
    for i in $(seq "$runs"); do
        for side in $(bench_turn "$i" "${sides[@]}"); do
            local run_program="$program" host="${side#baseline-}"
            [ "$side" = "$host" ] || run_program="$baseline/tests/app/TolvaUpdateTest"
            if [ "$host" = nginx ]; then
                ACCESS_LOG="$folder/nginx/access.log"
                update "$run_program" "http://$(server_address):8080/Tolva.zip" "$folder" previous
            else
                start_lighttpd "$folder"
                ACCESS_LOG="$folder/lighttpd/access.log"
                ACCESS_LOG_FLUSH=stop_lighttpd update "$run_program" "http://$(server_address):8090/Tolva.zip" "$folder" previous
            fi >>"$folder/$side.runs"
            grep -o '[0-9]* requests, [0-9]* local headers predicted' "$folder/last-previous.log" | tail -n 1 >"$folder/$side.predicted"
        done
    done
    local nginx_requests; nginx_requests=$(col "$folder/nginx.runs" 3)
    printf '  %-18s %10s %12s %10s %10s %12s  %s\n' side 'package s' 'update s' requests '/ nginx' 'bytes sent' 'the updater says'
    for side in "${sides[@]}"; do
        local f="$folder/$side.runs"
        printf '  %-18s %10.1f %12.1f %10d %9.2fx %12d  %s\n' "$side" "$(col "$f" 1)" "$(col "$f" 2)" "$(col "$f" 3)" \
            "$(awk -v a="$(col "$f" 3)" -v b="$nginx_requests" 'BEGIN { print a / b }')" "$(col "$f" 4)" "$(cat "$folder/$side.predicted")"
    done
    printf '  (%d round(s), medians; load %s)\n\n' "$runs" "$(load_range "$folder"/*.runs)"
    cleanup
}

# Item 7: three mirrors, the first down, the second stale, against the good one alone.
measure_mirrors() {
    local folder="$work/item7"
    mkdir -p "$folder" && rm -f "$folder"/*.runs
    path_up "${NET_PATH_7:-7}"
    "$netpath/path.sh" "$path_number" wire $(path_wire 4) >/dev/null
    prepare_www "$folder"
    start_nginx "$folder"
    echo "item 7: the signed update from three mirrors (down, stale, good) and from the good one, $(path_label 4); $(date '+%F %T')"
    verify_path "$(path_label 4)"
    ACCESS_LOG="$folder/nginx/access.log"
    EXPECTED="$v2"
    local a; a=$(server_address)
    local mirrors="http://$a:8083/Tolva.zip;http://$a:8081/Tolva.zip;http://$a:8082/Tolva.zip"
    local good="http://$a:8082/Tolva.zip"
    local sides=(mirrors good)
    has_baseline 7 && sides+=(baseline-good)
    for i in $(seq "$runs"); do
        for side in $(bench_turn "$i" "${sides[@]}"); do
            case "$side" in
            mirrors) update "$signed_program" "$mirrors" "$folder" whole ;;
            good) update "$signed_program" "$good" "$folder" whole ;;
            baseline-good) update "$baseline/tests/app/TolvaUpdateSignedTest" "$good" "$folder" whole ;;
            esac >>"$folder/$side.runs"
        done
    done
    local good_s; good_s=$(col "$folder/good.runs" 2)
    printf '  %-14s %10s %12s %10s %10s %12s\n' side 'package s' 'update s' '/ good' requests 'bytes sent'
    for side in "${sides[@]}"; do
        local f="$folder/$side.runs"
        printf '  %-14s %10.1f %12.1f %9.2fx %10d %12d\n' "$side" "$(col "$f" 1)" "$(col "$f" 2)" \
            "$(awk -v a="$(col "$f" 2)" -v b="$good_s" 'BEGIN { print a / b }')" "$(col "$f" 3)" "$(col "$f" 4)"
    done
    printf '  (%d round(s), medians; load %s)\n\n' "$runs" "$(load_range "$folder"/*.runs)"
    cleanup
}

printf 'network benchmark: package %d bytes (%s entries), build %s\n\n' "$size" \
    "$(unzip -l "$v2" | tail -n 1 | awk '{ print $2 }')" "$build"
for item in $items; do
    path_var="NET_PATH_$item"
    case "$item" in
    1 | 2 | 3 | 4) measure_whole "$item" ;;
    5) measure_previous ;;
    6) measure_hosts ;;
    7) measure_mirrors ;;
    *) echo "no item $item" >&2; exit 2 ;;
    esac
done
