#!/usr/bin/env bash
# The update from the previous package over an emulated long, lossy path (the netpath emulator:
# two network namespaces joined by a link that delays, drops and limits), side by side with the
# same update by another build of the driver (TOLVA_BENCH_BASELINE, e.g. one built from an older
# commit), alternating, in one run, with the round trips from the request for the package's end
# to the first request for changed bytes; then the same update from lighttpd, which serves 10
# ranges an answer, beside nginx: the requests and the request headers' bytes each needed; and
# from nginx over TLS with one range a request (max_ranges 1), with HTTP/2 and without.
# Packages: 2,004 files of 4 KB to 1 MiB (225 MB), 2 % of them changed.
# Usage: bench/incremental/netpath.sh [BUILD_DIR] [RUNS]
#   TOLVA_BENCH_BASELINE=PATH   the other incrementaldriver (none: this build's alone)
#   TOLVA_NETPATH=PATH          the emulator's path.sh (default: ../shared/netpath/path.sh)
#   TOLVA_NETPATH_ID=I          the path's number, 1..9 (default 7): one nobody else uses
#   TOLVA_BENCH_PATHS="lossy long" the paths ("" none): lossy = 100 ms, 0.5 % loss, 100 Mbit/s;
#                               long = 200 ms, 1 % loss, 100 Mbit/s
#   TOLVA_BENCH_TLS=0           leaves out the single-range host over TLS
# Needs root, vde2, nginx and lighttpd; build the incrementaldriver target first.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../common.sh"
build="$(cd "${1:-$here/../../build}" && pwd)"
runs="${2:-3}"
driver="$build/bench/incremental/incrementaldriver"
baseline="${TOLVA_BENCH_BASELINE:-}"
netpath="${TOLVA_NETPATH:-$here/../../../shared/netpath/path.sh}"
[ -x "$netpath" ] || netpath=/work/shared/netpath/path.sh
id="${TOLVA_NETPATH_ID:-7}"
work="$build/bench/incremental/work-netpath"
[ -x "$driver" ] || { echo "missing $driver: build the incrementaldriver target" >&2; exit 2; }
for tool in nginx lighttpd vde_switch wirefilter openssl; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is needed" >&2; exit 2; }
done

python3 "$here/makepackages.py" "$work/packages" 2004 1048576
v1="$work/packages/v1.zip"
v2="$work/packages/v2.zip"
client=npc$id
server=nps$id
address=10.77.$id.2
export NETPATH_DIR="$work/wire"

rm -rf "$work/www" "$work/client" "$work/nginx" "$work/lighttpd" "$work/tls"
mkdir -p "$work/www" "$work/client" "$work/nginx/tmp" "$work/lighttpd" "$work/tls/certs"
ln "$v2" "$work/www/Tolva.zip"

cleanup() {
    [ -s "$work/nginx/nginx.pid" ] && kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true
    [ -s "$work/lighttpd/lighttpd.pid" ] && kill "$(cat "$work/lighttpd/lighttpd.pid")" 2>/dev/null || true
    "$netpath" "$id" down >/dev/null 2>&1 || true
}
trap cleanup EXIT
"$netpath" "$id" down >/dev/null 2>&1 || true
"$netpath" "$id" up

cat >"$work/nginx/nginx.conf" <<CONF
user root;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 256; }
http {
    default_type application/zip;
    log_format counted '\$status \$body_bytes_sent "\$http_range" \$request_length \$msec \$request_time';
    access_log $work/nginx/access.log counted;
    client_body_temp_path $work/nginx/tmp/body;
    proxy_temp_path $work/nginx/tmp/proxy;
    fastcgi_temp_path $work/nginx/tmp/fastcgi;
    uwsgi_temp_path $work/nginx/tmp/uwsgi;
    scgi_temp_path $work/nginx/tmp/scgi;
    sendfile on;
    keepalive_requests 10000;
    server { listen $address:8080; root $work/www; }
    # One range a request over TLS, with HTTP/2 offered in the handshake and without.
    ssl_certificate $work/tls/server.pem;
    ssl_certificate_key $work/tls/server.key;
    server { listen $address:8443 ssl http2; root $work/www; max_ranges 1; }
    server { listen $address:8444 ssl; root $work/www; max_ranges 1; }
}
CONF
# A CA of this run's own, which the driver trusts through the system's certificate folder as
# its mount namespace sees it (see update).
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=netpath-ca -keyout "$work/tls/ca.key" \
    -out "$work/tls/certs/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=$address" -keyout "$work/tls/server.key" -out "$work/tls/server.csr" 2>/dev/null
openssl x509 -req -in "$work/tls/server.csr" -CA "$work/tls/certs/ca.pem" -CAkey "$work/tls/ca.key" -CAcreateserial \
    -days 2 -extfile <(printf 'subjectAltName=IP:%s\n' "$address") -out "$work/tls/server.pem" 2>/dev/null
openssl rehash "$work/tls/certs"
cat >"$work/lighttpd/lighttpd.conf" <<CONF
server.modules = ( "mod_accesslog" )
server.bind = "$address"
server.port = 8081
server.document-root = "$work/www"
server.pid-file = "$work/lighttpd/lighttpd.pid"
server.errorlog = "$work/lighttpd/error.log"
accesslog.filename = "$work/lighttpd/access.log"
accesslog.format = "%s %b \"%{Range}i\" %I"
mimetype.assign = ( ".zip" => "application/zip" )
CONF
ip netns exec "$server" nginx -c "$work/nginx/nginx.conf"
ip netns exec "$server" lighttpd -f "$work/lighttpd/lighttpd.conf"
sleep 0.5

# Round trips from the request for the package's end to the first request for changed bytes, in
# nginx's access log from line FROM on (see roundtrips.py).
round_trips() { # LOG FROM RTT_MS
    tail -n +"$(($2 + 1))" "$1" | python3 "$here/roundtrips.py" "$v1" "$v2" "$3"
}

# Bytes of request headers in the access log from line FROM on (the last field of lighttpd's
# lines, the fourth of nginx's).
request_bytes() { # LOG FROM HOST
    tail -n +"$(($2 + 1))" "$1" | awk -v host="$3" '{ sum += (host == "lighttpd" ? $NF : $(NF - 2)) } END { print sum + 0 }'
}

# One update: "seconds requests fetched" on stdout.
update() { # DRIVER URL
    rm -f "$work/client/"*
    cp "$v1" "$work/client/Tolva.zip"
    cat "$v1" "$v2" >/dev/null
    # ip netns exec runs it in a mount namespace of its own: the folder bound there is the
    # system's certificate folder for the driver alone.
    ip netns exec "$client" sh -c 'mount --bind "$1" /etc/ssl/certs && shift && exec "$@"' sh "$work/tls/certs" \
        "$1" "$2" "$work/client" >"$work/out" 2>"$work/err" \
        || { echo "the update did not finish: $(cat "$work/out" "$work/err")" >&2; exit 1; }
    cmp -s "$work/client/Tolva.zip" "$v2" || { echo "the update's package differs" >&2; exit 1; }
    awk '{ print $2, $8, $4 }' "$work/out"
}

sides="new"
[ -n "$baseline" ] && sides="new baseline"
printf 'package: %d bytes, 2004 files; next version: 40 changed, 4 added, 4 removed\n\n' "$(stat -c %s "$v2")"
printf '%-32s %-10s %12s %12s %9s %12s\n' path build 'median s' 'runs s' requests 'round trips'
for path in ${TOLVA_BENCH_PATHS-lossy long}; do
    case $path in
        lossy) "$netpath" "$id" wire -d 50 -l 0.5 -b 12500000 >/dev/null; rtt=100; label='100 ms, 0.5 % loss, 100 Mbit/s' ;;
        long) "$netpath" "$id" wire -d 100 -l 1 -b 12500000 >/dev/null; rtt=200; label='200 ms, 1 % loss, 100 Mbit/s' ;;
    esac
    rm -f "$work/"*.runs
    for round in $(seq "$runs"); do
        for side in $(bench_turn "$round" $sides); do
            program=$driver
            [ "$side" = baseline ] && program=$baseline
            before=$(wc -l <"$work/nginx/access.log" 2>/dev/null || echo 0)
            result=$(update "$program" "http://$address:8080/Tolva.zip")
            sleep 0.5
            echo "$result $(round_trips "$work/nginx/access.log" "$before" "$rtt")" >>"$work/$side.runs"
        done
    done
    for side in $sides; do
        m=$(awk '{ print $1 }' "$work/$side.runs" | median)
        all=$(awk '{ printf "%s%.1f", (NR > 1 ? "," : ""), $1 }' "$work/$side.runs")
        r=$(awk '{ print $2 }' "$work/$side.runs" | median)
        trips=$(awk '{ printf "%s%s", (NR > 1 ? "," : ""), $4 }' "$work/$side.runs")
        printf '%-32s %-10s %12.2f %12s %9d %12s\n' "$label" "$side" "$m" "$all" "$r" "$trips"
        eval "seconds_${path}_${side}=$m"
    done
    if [ -n "$baseline" ]; then
        awk -v n="$(eval echo "\$seconds_${path}_new")" -v b="$(eval echo "\$seconds_${path}_baseline")" \
            -v l="$label" 'BEGIN { printf "%s: %.2f x the baseline'"'"'s time\n", l, n / b }'
    fi
done

# The same update from nginx and from lighttpd, at 100 ms and 0.5 % loss: the requests each
# needed (the server's own count: the package's ranges and the chunk index's 404).
"$netpath" "$id" wire -d 50 -l 0.5 -b 12500000 >/dev/null
echo
printf '%-22s %-10s %9s %16s %12s\n' host build requests 'request bytes' seconds
for side in $sides; do
    program=$driver
    [ "$side" = baseline ] && program=$baseline
    for host in nginx lighttpd; do
        port=8080; [ "$host" = lighttpd ] && port=8081
        log="$work/$host/access.log"
        # lighttpd writes its log in batches: counted by the lines of this run once it wrote them.
        before=$(wc -l <"$log" 2>/dev/null || echo 0)
        result=$(update "$program" "http://$address:$port/Tolva.zip")
        sleep 2
        if [ "$host" = lighttpd ]; then
            kill -HUP "$(cat "$work/lighttpd/lighttpd.pid")" 2>/dev/null || true
            sleep 1
        fi
        after=$(wc -l <"$log")
        printf '%-22s %-10s %9d %16d %12.2f\n' "$host" "$side" $((after - before)) \
            "$(request_bytes "$log" "$before" "$host")" "$(echo "$result" | awk '{ print $1 }')"
        eval "requests_${host}_${side}=$((after - before))"
    done
    awk -v l="$(eval echo "\$requests_lighttpd_${side}")" -v n="$(eval echo "\$requests_nginx_${side}")" -v s="$side" \
        'BEGIN { printf "%s: lighttpd %.2f x nginx'"'"'s requests (goal: at most 1.5)\n", s, l / n }'
done
# One range a request over TLS at 100 ms and 0.5 % loss: every range a request of its own,
# six at once on six connections over HTTP/1.1, or many at once on one over HTTP/2.
if [ "${TOLVA_BENCH_TLS:-1}" != 0 ]; then
    echo
    printf '%-36s %-10s %12s %12s %9s\n' host build 'median s' 'runs s' requests
    rm -f "$work/"*.tls
    for round in $(seq "$runs"); do
        for side in $(bench_turn "$round" $sides); do
            program=$driver
            [ "$side" = baseline ] && program=$baseline
            update "$program" "https://$address:8443/Tolva.zip" >>"$work/$side-h2.tls"
            [ "$side" = new ] && update "$program" "https://$address:8444/Tolva.zip" >>"$work/$side-h1.tls"
        done
    done
    for run in new-h2 new-h1 baseline-h2; do
        [ -s "$work/$run.tls" ] || continue
        case $run in
            new-h2) label='max_ranges 1, TLS, h2 and HTTP/1.1' ;;
            new-h1) label='max_ranges 1, TLS, HTTP/1.1 only' ;;
            baseline-h2) label='max_ranges 1, TLS, h2 and HTTP/1.1' ;;
        esac
        m=$(awk '{ print $1 }' "$work/$run.tls" | median)
        all=$(awk '{ printf "%s%.1f", (NR > 1 ? "," : ""), $1 }' "$work/$run.tls")
        r=$(awk '{ print $2 }' "$work/$run.tls" | median)
        printf '%-36s %-10s %12.2f %12s %9d\n' "$label" "${run%-*}" "$m" "$all" "$r"
    done
fi
echo "(the emulator's path $id; each side of a round starts with the previous package in place and both"
echo " packages in the page cache; the sides take turns in going first; seconds from start to"
echo " signalFinished; requests on the path: the package's ranges and the chunk index's 404, with"
echo " their header bytes as the server counts them; round trips: from the start of the request for"
echo " the package's end to that of the first request for changed bytes, each run, by nginx's log)"
