# Sourced by the benchmarks' run.sh scripts: a private nginx and the timing helpers they share.

# bench_nginx_start FOLDER ROOT [SERVER_DIRECTIVES]
# Starts nginx serving ROOT on 127.0.0.1 at a free port, with its configuration, pid, logs and
# temporary files in FOLDER (made afresh), and waits until it answers at its port as itself, so
# that another server holding the port is never measured in its place. Sets nginx_port and
# nginx_pid. SERVER_DIRECTIVES go into the server block (locations, limit_rate ...). The access
# log has one line per request, "<uri> <status> <body bytes sent>"; see nginx_log_lines.
# With bench_nginx_netns set, nginx runs in that network namespace and listens at
# bench_nginx_address (an address of that namespace) instead of 127.0.0.1.
bench_nginx_start() {
    local folder="$1" root="$2" directives="${3:-}" program token attempt
    local address="${bench_nginx_address:-127.0.0.1}" in_netns=()
    [ -z "${bench_nginx_netns:-}" ] || in_netns=(ip netns exec "$bench_nginx_netns")
    program="$(command -v nginx || echo /usr/sbin/nginx)"
    [ -x "$program" ] || { echo "nginx is needed (scripts/install-deps)" >&2; exit 2; }
    nginx_folder="$folder"
    for attempt in 1 2 3 4 5; do
        rm -rf "$folder" && mkdir -p "$folder/tmp"
        # The port may be taken between this probe and nginx's bind; nginx then ends, and another
        # port is tried.
        nginx_port=$("${in_netns[@]}" python3 -c 'import socket, sys; s = socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "$address")
        token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
        cat >"$folder/nginx.conf" <<CONF
daemon off;
master_process off;
user root;
worker_processes 1;
pid $folder/nginx.pid;
error_log $folder/error.log warn;
events { worker_connections 256; }
http {
    default_type application/octet-stream;
    log_format counted '\$request_uri \$status \$body_bytes_sent';
    access_log $folder/access.log counted;
    client_body_temp_path $folder/tmp/body;
    proxy_temp_path $folder/tmp/proxy;
    fastcgi_temp_path $folder/tmp/fastcgi;
    uwsgi_temp_path $folder/tmp/uwsgi;
    scgi_temp_path $folder/tmp/scgi;
    sendfile on;
    keepalive_requests 10000;
    server {
        listen $address:$nginx_port;
        root $root;
        location = /$token { access_log off; default_type text/plain; return 200 "$token"; }
        $directives
    }
}
CONF
        : >"$folder/access.log"
        "${in_netns[@]}" "$program" -p "$folder" -e "$folder/error.log" -c "$folder/nginx.conf" &
        nginx_pid=$!
        for _ in $(seq 200); do
            [ "$("${in_netns[@]}" curl -s --max-time 1 "http://$address:$nginx_port/$token" || true)" = "$token" ] && return 0
            kill -0 "$nginx_pid" 2>/dev/null || break
            sleep 0.05
        done
        bench_nginx_stop
    done
    echo "nginx did not start: $(cat "$folder/error.log")" >&2
    exit 1
}

bench_nginx_stop() {
    [ -n "${nginx_pid:-}" ] || return 0
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
}

# bench_game_releases BUILD WORK: the game-like installation of the chunked benchmark (about
# 1 GiB, made once in BUILD/bench/chunked/work/game and shared) and its two releases published by
# BUILD's tolva-publish into WORK/v1 and WORK/v2, with release 1 unpacked into WORK/installed;
# each made again only when older than what it comes from.
bench_game_releases() {
    local build="$1" work="$2" game version
    game="$build/bench/chunked/work/game"
    python3 "$(dirname "${BASH_SOURCE[0]}")/chunked/makegame.py" "$game" 1
    for version in v1 v2; do
        [ "$work/$version/Tolva.zip" -nt "$game/done-1.0" ] \
            || "$build/src/publish/tolva-publish" "$game/$version" "$work/$version" --replace >/dev/null
    done
    if [ ! -d "$work/installed" ] || [ "$work/installed" -ot "$work/v1/Tolva.zip" ]; then
        rm -rf "$work/installed" && mkdir -p "$work/installed"
        bsdtar -xf "$work/v1/Tolva.zip" -C "$work/installed"
    fi
}

# The access log's length, and what was served since it had $1 lines.
nginx_log_lines() { wc -l <"$nginx_folder/access.log"; }
nginx_sent_since() { tail -n +$(($1 + 1)) "$nginx_folder/access.log" | awk '{ s += $3 } END { print s + 0 }'; }
nginx_requests_since() { tail -n +$(($1 + 1)) "$nginx_folder/access.log" | wc -l; }

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# bench_turn ROUND SIDE...: the sides in the order round ROUND (from 1) runs them, each round
# starting with the next one, so that no side always follows the same other.
bench_turn() {
    local round=$1
    shift
    local start=$(((round - 1) % $#)) i
    local sides=("$@")
    for ((i = 0; i < $#; i++)); do printf '%s ' "${sides[$(((start + i) % $#))]}"; done
    echo
}

# Prints the wall seconds the command takes; its output is dropped.
wall_seconds() {
    local start end
    start=$(date +%s.%N); "$@" >/dev/null 2>&1; end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
