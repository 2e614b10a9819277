#!/bin/sh
# The web server's memory and answer under one large url-encoded form posted to a script
# page: its resident memory idle, then its peak (VmHWM) once the page that reads three
# small fields of the form has answered, the time from the request's start to that
# answer, and the slowest of the static pages fetched meanwhile. The form's values stay
# in the body's temporary file until a page reads them, so the peak should stay near the
# idle figure whatever the form's size.
#
#   bench/form_bench.sh [megabytes]   (default 200)
#
# Needs curl. Builds http_bench_server in a Release build without sanitizers under
# build/bench-release ($BENCH_BUILD), as bench/http_bench.sh does.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
megabytes=${1:-200}
build=${BENCH_BUILD:-$repo/build/bench-release}

if ! command -v curl >/dev/null 2>&1; then
  echo "form_bench.sh: curl not found (apt-get install -y curl)" >&2
  exit 2
fi

mkdir -p "$build"
if ! { cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DRODI_SANITIZE=OFF &&
  cmake --build "$build" --target http_bench_server -j4; } >"$build/form_bench_build.log" 2>&1; then
  cat "$build/form_bench_build.log" >&2
  exit 1
fi

work=$(mktemp -d)
server_pid=""
poller_pid=""
cleanup() {
  [ -n "$poller_pid" ] && kill "$poller_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/server/HTML"
printf 'static\n' >"$work/server/HTML/a.txt"
: >"$work/server/HTML/global.js"
printf "a=<%%=Form('a')%%>|f=<%%=Form('f7')%%>|z=<%%=Form('z')%%>" >"$work/server/HTML/form.html"
printf '[Web]\nRoot=%s\nPort=0\nMaxBodySize=%s\n' "$work/server/HTML" "$((megabytes * 1000000 + 1000000))" \
  >"$work/server/rodi.ini"

# The form: a small field, one value of the given size made of escapes, pluses and
# "%%" pairs, then ten small fields more.
{
  printf 'a=J%%C3%%B6rg+M&big='
  yes '%41+%%' | tr -d '\n' | head -c "$((megabytes * 1000000))"
  i=0
  while [ "$i" -lt 10 ]; do
    printf '&f%d=v%d' "$i" "$i"
    i=$((i + 1))
  done
  printf '&z=end%%21'
} >"$work/form.txt"

"$build/bin/http_bench_server" "$work/server" 0 >"$work/server.port" 2>"$work/server.err" &
server_pid=$!
tries=0
while [ ! -s "$work/server.port" ] && [ "$tries" -lt 1200 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
port=$(head -n 1 "$work/server.port")
if [ -z "$port" ]; then
  cat "$work/server.err" >&2
  exit 1
fi

kb() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$server_pid/status"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
post() {
  curl -s -o "$2" -w '%{http_code} %{time_total}\n' -X POST -H 'Expect:' \
    -H 'Content-Type: application/x-www-form-urlencoded' --data-binary "@$1" "http://127.0.0.1:$port/form.html"
}

# A first request of each kind, so that the idle figure includes what serving takes.
curl -s -o /dev/null "http://127.0.0.1:$port/a.txt"
printf 'a=1&z=2' >"$work/small.txt"
post "$work/small.txt" /dev/null >/dev/null
idle_rss=$(kb VmRSS)
idle_hwm=$(kb VmHWM)

# Static pages fetched one after another while the form is sent and answered.
(
  while :; do
    curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$port/a.txt" >>"$work/static.times" || true
  done
) &
poller_pid=$!
result=$(post "$work/form.txt" "$work/answer.txt")
kill "$poller_pid" 2>/dev/null || true
wait "$poller_pid" 2>/dev/null || true
poller_pid=""
page_hwm=$(kb VmHWM)

status=${result% *}
seconds=${result#* }
answer=$(cat "$work/answer.txt")
if [ "$status" != 200 ] || [ "$answer" != "a=Jörg M|f=v7|z=end!" ]; then
  echo "form_bench.sh: the page answered $status: $answer" >&2
  exit 1
fi
slowest=$(sort -g "$work/static.times" | tail -n 1)
fetched=$(wc -l <"$work/static.times")

echo "web server memory, one url-encoded form of $megabytes MB to a script page (Release, http_bench_server):"
echo "  idle:                     VmRSS $(mb "$idle_rss") MB, VmHWM $(mb "$idle_hwm") MB"
echo "  peak after the form page: VmHWM $(mb "$page_hwm") MB ($(awk -v a="$page_hwm" -v b="$idle_hwm" 'BEGIN { printf "%.2f", a / b }') x idle)"
echo "  the page answered ${seconds} s after the request began (sending the form included)"
echo "  static pages meanwhile: $fetched fetched, the slowest in ${slowest} s"
