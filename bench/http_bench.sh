#!/bin/sh
# Serves the same static file from rodi's web server and from nginx, both on the
# loopback with one worker, and runs wrk against each: requests per second and the
# ratio. Both close the connection after each response (rodi speaks HTTP/1.0, one
# request per connection), so that the comparison is of like with like.
#
#   bench/http_bench.sh [seconds] [connections]        (default 10 s, 50 connections)
#
# Needs wrk and nginx (apt-get install -y wrk nginx-light). Builds http_bench_server
# in a Release build without sanitizers under build/bench-release ($BENCH_BUILD).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
seconds=${1:-10}
connections=${2:-50}
build=${BENCH_BUILD:-$repo/build/bench-release}

for tool in wrk nginx; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "http_bench.sh: $tool not found (apt-get install -y wrk nginx-light)" >&2
    exit 2
  fi
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

mkdir -p "$build"
if ! { cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DRODI_SANITIZE=OFF &&
  cmake --build "$build" --target http_bench_server -j"$(nproc)"; } >"$build/http_bench_build.log" 2>&1; then
  cat "$build/http_bench_build.log" >&2
  exit 1
fi

work=$(mktemp -d)
rodi_pid=""
cleanup() {
  [ -n "$rodi_pid" ] && kill "$rodi_pid" 2>/dev/null || true
  [ -f "$work/nginx/nginx.pid" ] && kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The file: 4 KB of text, a typical page asset.
mkdir -p "$work/rodi/HTML" "$work/nginx"
i=0
while [ "$i" -lt 64 ]; do
  printf '%063d\n' "$i"
  i=$((i + 1))
done >"$work/rodi/HTML/bench.txt"
file=/bench.txt

# rodi's server, its settings read from rodi.ini as in the program.
printf '[Web]\nRoot=%s\nPort=0\n' "$work/rodi/HTML" >"$work/rodi/rodi.ini"
"$build/bin/http_bench_server" "$work/rodi" 0 >"$work/rodi.port" &
rodi_pid=$!
tries=0
while [ ! -s "$work/rodi.port" ] && [ "$tries" -lt 100 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
rodi_port=$(head -n 1 "$work/rodi.port")

# nginx: one worker, no keep-alive, no access log, everything in the temp folder.
nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  sendfile on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/plain txt; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/rodi/HTML;
  }
}
CONF
"$NGINX" -c "$work/nginx/nginx.conf" -p "$work/nginx" -e "$work/nginx/error.log"
sleep 0.3

# Requests per second of wrk against a URL.
measure() {
  wrk -t2 -c"$connections" -d"${seconds}s" -H 'Connection: close' "$1" | awk '/^Requests\/sec:/ { print $2 }'
}

# Both must serve the file before they are measured.
for url in "http://127.0.0.1:$rodi_port$file" "http://127.0.0.1:$nginx_port$file"; do
  if ! wrk -t1 -c1 -d1s "$url" | grep -q '^Requests/sec'; then
    echo "http_bench.sh: $url does not answer" >&2
    exit 1
  fi
done

rodi_rps=$(measure "http://127.0.0.1:$rodi_port$file")
nginx_rps=$(measure "http://127.0.0.1:$nginx_port$file")
echo "static file $file (4096 bytes), $connections connections, ${seconds} s each:"
echo "  rodi:  $rodi_rps requests/s"
echo "  nginx: $nginx_rps requests/s"
awk -v r="$rodi_rps" -v n="$nginx_rps" 'BEGIN { if (n > 0) printf "  rodi/nginx: %.2f\n", r / n }'

# A small script page: two blocks and an expression, no database work.
printf '<html><body><%% var n = 6 * 7; %%><p><%%= n %%></p><%%= 1 + 1 %%></body></html>\n' >"$work/rodi/HTML/small.html"
# The same bytes as a static file for nginx, so the ratio shows what the script layer costs.
printf '<html><body><p>42</p>2</body></html>\n' >"$work/rodi/HTML/small.txt"
page_rps=$(measure "http://127.0.0.1:$rodi_port/small.html")
nginx_small_rps=$(measure "http://127.0.0.1:$nginx_port/small.txt")
echo "script page /small.html against nginx serving its output as a file:"
echo "  rodi:  $page_rps requests/s"
echo "  nginx: $nginx_small_rps requests/s"
awk -v r="$page_rps" -v n="$nginx_small_rps" 'BEGIN { if (n > 0) printf "  rodi/nginx: %.2f\n", r / n }'
awk -v r="$page_rps" -v n="$rodi_rps" 'BEGIN { if (n > 0) printf "  script page / static file (rodi): %.2f\n", r / n }'
