#!/bin/sh
# The web server's memory and answer under large forms posted to a script page: its
# resident memory idle, then its peak (VmHWM) once the page has answered, the time from
# the request's start to that answer, and the 99th percentile and the slowest of the
# static pages fetched meanwhile (beside the same figures idle). First one url-encoded
# form of the given size under a MaxFormSize raised for it, whose values stay in the
# body's temporary file until a page reads them; then, under the default limit, the
# same form url-encoded and a field of that size in a multipart form, which are
# refused 413.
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
printf '[Web]\nRoot=%s\nPort=0\nMaxBodySize=%s\nMaxFormSize=%s\n' "$work/server/HTML" \
  "$((megabytes * 1000000 + 1000000))" "$((megabytes * 1000000 + 1000000))" >"$work/server/rodi.ini"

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
p99() {
  sort -g "$1" | awk '{ v[NR] = $1 } END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.1f ms", v[i] * 1000 }'
}
# "static p99 ..., slowest ..." of the times in file $1.
statics() { echo "static p99 $(p99 "$1"), slowest $(slowest "$1")"; }
slowest() { sort -g "$1" | tail -n 1 | awk '{ printf "%.1f ms", $1 * 1000 }'; }
post() {
  curl -s -o "$3" -w '%{http_code} %{time_total}\n' -X POST -H 'Expect:' -H "Content-Type: $2" \
    --data-binary "@$1" "http://127.0.0.1:$port/form.html"
}
# Static pages fetched one after another into the file $1 until stopped.
poll_static() {
  while :; do
    curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$port/a.txt" >>"$1" || true
  done
}

# A first request of each kind, so that the idle figure includes what serving takes.
curl -s -o /dev/null "http://127.0.0.1:$port/a.txt"
printf 'a=1&z=2' >"$work/small.txt"
post "$work/small.txt" application/x-www-form-urlencoded /dev/null >/dev/null
idle_rss=$(kb VmRSS)
idle_hwm=$(kb VmHWM)
poll_static "$work/idle.times" &
poller_pid=$!
sleep 5
kill "$poller_pid" 2>/dev/null || true
wait "$poller_pid" 2>/dev/null || true
poller_pid=""

# One post ($1 file, $2 type) with static pages fetched meanwhile: "status seconds".
measure() {
  # The peak counts from here (VmHWM set back to the present size).
  echo 5 >"/proc/$server_pid/clear_refs" 2>/dev/null || true
  : >"$work/static.times"
  poll_static "$work/static.times" &
  poller_pid=$!
  result=$(post "$1" "$2" "$work/answer.txt")
  kill "$poller_pid" 2>/dev/null || true
  wait "$poller_pid" 2>/dev/null || true
  poller_pid=""
  echo "$result"
}

echo "web server memory and static pages, forms of $megabytes MB to a script page (Release, http_bench_server):"
echo "  idle:        VmRSS $(mb "$idle_rss") MB, VmHWM $(mb "$idle_hwm") MB; $(statics "$work/idle.times")"

result=$(measure "$work/form.txt" application/x-www-form-urlencoded)
status=${result% *}
answer=$(cat "$work/answer.txt")
if [ "$status" != 200 ] || [ "$answer" != "a=Jörg M|f=v7|z=end!" ]; then
  echo "form_bench.sh: the page answered $status: $answer" >&2
  exit 1
fi
hwm=$(kb VmHWM)
echo "  url-encoded, MaxFormSize raised: $status in ${result#* } s; VmHWM $(mb "$hwm") MB; $(statics "$work/static.times")"

# The default limit again; the settings are read afresh once the file has changed.
printf '[Web]\nRoot=%s\nPort=0\nMaxBodySize=%s\n' "$work/server/HTML" "$((megabytes * 1000000 + 1000000))" \
  >"$work/server/rodi.ini"
sleep 1.5
boundary=b0und4ry
{
  printf -- '--%s\r\nContent-Disposition: form-data; name="a"\r\n\r\nJ\r\n' "$boundary"
  printf -- '--%s\r\nContent-Disposition: form-data; name="user"\r\n\r\n' "$boundary"
  yes 'x' | tr -d '\n' | head -c "$((megabytes * 1000000))"
  printf -- '\r\n--%s--\r\n' "$boundary"
} >"$work/multipart.txt"
for kind in url-encoded multipart; do
  if [ "$kind" = url-encoded ]; then
    result=$(measure "$work/form.txt" application/x-www-form-urlencoded)
  else
    result=$(measure "$work/multipart.txt" "multipart/form-data; boundary=$boundary")
  fi
  hwm=$(kb VmHWM)
  echo "  $kind, default limit: ${result% *} in ${result#* } s; VmHWM $(mb "$hwm") MB; $(statics "$work/static.times")"
done
