#!/bin/sh
# Serves the same static file from rodi's web server and from nginx, both on the
# loopback with one worker, and runs wrk against each: requests per second, the 99th
# percentile of the latency and the ratio. Both close the connection after each
# response (rodi speaks HTTP/1.0, one request per connection), so that the comparison
# is of like with like. Then a small script page against rodi's own static rate, and
# the shipped calls.html, logged in as the administrator and as a login restricted to a
# few extensions, side by side, over a main database of many calls: the first
# page, a page deep in the list (reached by its Older link, and by its number alone),
# a page number past the end of the list and a one-day filter, each beside the script
# page's rate measured just before it and the target.
#
#   bench/http_bench.sh [seconds] [connections] [calls]   (default 10 s, 50 connections, 100000 calls)
#
# Needs wrk, nginx and curl (scripts/install-deps --bench). Builds http_bench_server
# in a Release build without sanitizers under build/bench-release ($BENCH_BUILD).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
seconds=${1:-10}
connections=${2:-50}
calls=${3:-100000}
build=${BENCH_BUILD:-$repo/build/bench-release}

for tool in wrk nginx curl; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "http_bench.sh: $tool not found (scripts/install-deps --bench)" >&2
    exit 2
  fi
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

mkdir -p "$build"
if ! { cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DRODI_SANITIZE=OFF &&
  cmake --build "$build" --target http_bench_server -j4; } >"$build/http_bench_build.log" 2>&1; then
  cat "$build/http_bench_build.log" >&2
  exit 1
fi

work=$(mktemp -d)
# nginx's workers run as another user (nobody) when the bench runs as root: the folder
# mktemp made for this user alone, and everything below it, must be theirs to read.
chmod 755 "$work"
umask 022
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
# The shipped pages for calls.html.
for page in global.js calls.html index.html style.css; do
  cp "$repo/webroot/$page" "$work/rodi/HTML/"
done
"$build/bin/http_bench_server" "$work/rodi" 0 "$calls" >"$work/rodi.port" &
rodi_pid=$!
tries=0
while [ ! -s "$work/rodi.port" ] && [ "$tries" -lt 1200 ]; do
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

# Requests per second and the 99th percentile of wrk against a URL ("rps p99").
measure() {
  url=$1
  shift
  wrk -t2 -c"$connections" -d"${seconds}s" --latency -H 'Connection: close' "$@" "$url" |
    awk '/^Requests\/sec:/ { rps = $2 } $1 == "99%" { p99 = $2 } / requests in / { n = $1 } END { print rps, p99, n }'
}

# CPU time (user and system, all threads) a process has used, in clock ticks.
cpu_ticks() {
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

# Microseconds of a server's CPU per request, from its ticks before and after a run.
cpu_per_request() {
  awk -v a="$1" -v b="$2" -v n="$3" -v hz="$(getconf CLK_TCK)" 'BEGIN { if (n > 0) printf "%.1f", (b - a) * 1000000 / hz / n; else print "-" }'
}

# The status and the body's length of a GET of a URL, e.g. "200 4096" ("000 0": no answer).
answer() {
  curl -s -o /dev/null -H 'Connection: close' -w '%{http_code} %{size_download}' "$1" 2>/dev/null || true
}

# Why a server's answer to a URL is not the file of that many bytes; nothing when it is.
not_the_file() {
  got=$(answer "$2")
  [ "$got" = "200 $3" ] || echo "$1 answered $2 with \"$got\" (status and bytes), not 200 and its $3 bytes"
}

# rodi must answer a URL with the file of that many bytes: nothing is measured otherwise.
rodi_serves() {
  wrong=$(not_the_file rodi "$1" "$2")
  if [ -n "$wrong" ]; then
    echo "http_bench.sh: $wrong" >&2
    exit 1
  fi
}

# A ratio compares the two only when both served the file itself: a refusal (a 403 of
# nginx's workers that cannot read it) is cheaper to send and would flatter it.
size=$(wc -c <"$work/rodi/HTML/bench.txt")
rodi_serves "http://127.0.0.1:$rodi_port$file" "$size"
nginx_wrong=$(not_the_file nginx "http://127.0.0.1:$nginx_port$file" "$size")

ratio() {
  awk -v r="$1" -v n="$2" 'BEGIN { if (n > 0) printf "%.2f", r / n; else print "-" }'
}

# Besides the rates, each server's CPU time per request: what the machine's other load
# shifts least.
nginx_worker=$(pgrep -P "$(cat "$work/nginx/nginx.pid")" | head -n 1)
before=$(cpu_ticks "$rodi_pid")
set -- $(measure "http://127.0.0.1:$rodi_port$file")
rodi_rps=$1 rodi_p99=$2 rodi_cpu=$(cpu_per_request "$before" "$(cpu_ticks "$rodi_pid")" "$3")
echo "static file $file ($size bytes), $connections connections, ${seconds} s each:"
echo "  rodi:  $rodi_rps requests/s, p99 $rodi_p99, CPU $rodi_cpu us/request"
if [ -z "$nginx_wrong" ]; then
  before=$(cpu_ticks "$nginx_worker")
  set -- $(measure "http://127.0.0.1:$nginx_port$file")
  nginx_rps=$1 nginx_p99=$2 nginx_cpu=$(cpu_per_request "$before" "$(cpu_ticks "$nginx_worker")" "$3")
  echo "  nginx: $nginx_rps requests/s, p99 $nginx_p99, CPU $nginx_cpu us/request (one worker)"
  echo "  rodi/nginx: $(ratio "$rodi_rps" "$nginx_rps"); in CPU per request, nginx/rodi: $(ratio "$nginx_cpu" "$rodi_cpu")"
else
  echo "  nginx: not measured and no ratio: $nginx_wrong"
fi

# A small script page: two blocks and an expression, no database work.
printf '<html><body><%% var n = 6 * 7; %%><p><%%= n %%></p><%%= 1 + 1 %%></body></html>\n' >"$work/rodi/HTML/small.html"
# The same bytes as a static file for nginx, so the ratio shows what the script layer costs.
printf '<html><body><p>42</p>2</body></html>\n' >"$work/rodi/HTML/small.txt"
small=$(wc -c <"$work/rodi/HTML/small.txt")
rodi_serves "http://127.0.0.1:$rodi_port/small.html" "$small"
nginx_small_wrong=$(not_the_file nginx "http://127.0.0.1:$nginx_port/small.txt" "$small")
set -- $(measure "http://127.0.0.1:$rodi_port/small.html")
page_rps=$1 page_p99=$2
echo "script page /small.html against nginx serving its output as a file:"
echo "  rodi:  $page_rps requests/s, p99 $page_p99"
if [ -z "$nginx_small_wrong" ]; then
  set -- $(measure "http://127.0.0.1:$nginx_port/small.txt")
  nginx_small_rps=$1
  echo "  nginx: $nginx_small_rps requests/s"
  echo "  rodi/nginx: $(ratio "$page_rps" "$nginx_small_rps")"
else
  echo "  nginx: not measured and no ratio: $nginx_small_wrong"
fi
echo "  script page / static file (rodi): $(ratio "$page_rps" "$rodi_rps")"

# calls.html after a login through the shipped form, as the administrator and as a login
# restricted to 3 of the 50 extensions.
login() {
  curl -s -D - -o /dev/null --data "user=$1&password=$1" "http://127.0.0.1:$rodi_port/index.html" |
    tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: *\([^;]*\).*/\1/p' | head -n 1
}
cookie=$(login bench)
clerk=$(login clerk)
if [ -z "$cookie" ] || [ -z "$clerk" ]; then
  echo "http_bench.sh: the login did not answer with a session cookie" >&2
  exit 1
fi
day=$(date -d "@$(($(date +%s) - calls * 30))" +%Y-%m-%d)
# The deep page as its Older link reaches it: the link of the page above carries where it
# starts. The same page by its number alone is counted from the top.
older_link() {
  link=$(curl -s -H "Cookie: $1" "http://127.0.0.1:$rodi_port/calls.html?page=$(($2 - 1))" |
    sed -n 's/.*id="older" href="calls.html\([^"]*\)".*/\1/p' | sed 's/&amp;/\&/g')
  if [ -z "$link" ]; then
    echo "http_bench.sh: calls.html?page=$(($2 - 1)) has no Older link" >&2
    exit 1
  fi
  echo "$link"
}
deep=$((calls / 40))
deep_clerk=$((calls * 3 / 50 / 40))
older=$(older_link "$cookie" "$deep")
older_clerk=$(older_link "$clerk" "$deep_clerk")
echo "calls.html, logged in, $calls calls stored (target 1000 requests/s); each case as the administrator and as"
echo "the restricted login (3 of 50 extensions), beside the script page measured just before it:"
set -- "|" "$older|$older_clerk" "?page=$deep|?page=$deep_clerk" "?page=$((calls / 20 + 100))|?page=$((calls / 20 + 100))" \
  "?from=$day&to=$day|?from=$day&to=$day"
for pair in "$@"; do
  admin_query=${pair%%|*}
  clerk_query=${pair#*|}
  for check in "$cookie $admin_query" "$clerk $clerk_query"; do
    if ! curl -s -H "Cookie: ${check%% *}" "http://127.0.0.1:$rodi_port/calls.html${check#* }" | grep -q 'id="calls"'; then
      echo "http_bench.sh: calls.html${check#* } shows no call table" >&2
      exit 1
    fi
  done
  anchor=$(measure "http://127.0.0.1:$rodi_port/small.html" | cut -d' ' -f1)
  admin=$(measure "http://127.0.0.1:$rodi_port/calls.html$admin_query" -H "Cookie: $cookie")
  restricted=$(measure "http://127.0.0.1:$rodi_port/calls.html$clerk_query" -H "Cookie: $clerk")
  echo "  calls.html$admin_query: administrator $(echo "$admin" | cut -d' ' -f1) requests/s (p99 $(echo "$admin" | cut -d' ' -f2));" \
    "calls.html$clerk_query: restricted $(echo "$restricted" | cut -d' ' -f1) requests/s (p99 $(echo "$restricted" | cut -d' ' -f2));" \
    "script page $anchor requests/s; restricted / target $(ratio "$(echo "$restricted" | cut -d' ' -f1)" 1000)"
done
