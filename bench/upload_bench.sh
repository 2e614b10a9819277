#!/bin/sh
# The web server's memory under large uploads: its resident memory idle, then its peak
# (VmHWM) after several uploads of the same size sent at once, first to a static file
# (the body is read and dropped) and then to a script page that parses the multipart
# form and saves the upload. A body too long for memory waits in a temporary file, so
# the peak should stay near the idle figure whatever the uploads' size.
#
#   bench/upload_bench.sh [uploads] [megabytes]   (default 5 uploads of 60 MB)
#
# Needs curl. Builds http_bench_server in a Release build without sanitizers under
# build/bench-release ($BENCH_BUILD), as bench/http_bench.sh does.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
uploads=${1:-5}
megabytes=${2:-60}
build=${BENCH_BUILD:-$repo/build/bench-release}

if ! command -v curl >/dev/null 2>&1; then
  echo "upload_bench.sh: curl not found (apt-get install -y curl)" >&2
  exit 2
fi

mkdir -p "$build"
if ! { cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DRODI_SANITIZE=OFF &&
  cmake --build "$build" --target http_bench_server -j4; } >"$build/upload_bench_build.log" 2>&1; then
  cat "$build/upload_bench_build.log" >&2
  exit 1
fi

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/server/HTML"
printf 'static\n' >"$work/server/HTML/a.txt"
: >"$work/server/HTML/global.js"
printf "<%%=Form('up[0]')%%> <%%=MPFormSave('up', 'saved.bin')%%>" >"$work/server/HTML/save.html"
printf '[Web]\nRoot=%s\nPort=0\n' "$work/server/HTML" >"$work/server/rodi.ini"

# One multipart body of the given size, sent by every upload.
boundary=----upl0adb0undary
{
  printf -- '--%s\r\nContent-Disposition: form-data; name="up"; filename="big.bin"\r\n' "$boundary"
  printf 'Content-Type: application/octet-stream\r\n\r\n'
  head -c "$((megabytes * 1000000))" /dev/urandom
  printf -- '\r\n--%s--\r\n' "$boundary"
} >"$work/body.bin"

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

# A first request of each kind, so that the idle figure includes what serving takes.
curl -s -o /dev/null "http://127.0.0.1:$port/a.txt"
printf -- '--%s\r\nContent-Disposition: form-data; name="up"; filename="s.bin"\r\n\r\nsmall\r\n--%s--\r\n' \
  "$boundary" "$boundary" >"$work/small.bin"
curl -s -o /dev/null -X POST -H 'Expect:' -H "Content-Type: multipart/form-data; boundary=$boundary" \
  -T "$work/small.bin" "http://127.0.0.1:$port/save.html"
idle_rss=$(kb VmRSS)
idle_hwm=$(kb VmHWM)

# uploads at once to path; every one must be answered 200.
send_all() {
  pids=""
  i=0
  while [ "$i" -lt "$uploads" ]; do
    curl -s -o /dev/null -w '%{http_code}\n' -X POST -H 'Expect:' \
      -H "Content-Type: multipart/form-data; boundary=$boundary" -T "$work/body.bin" \
      "http://127.0.0.1:$port$1" >"$work/status.$i" &
    pids="$pids $!"
    i=$((i + 1))
  done
  wait $pids
  if [ "$(cat "$work"/status.* | grep -c '^200$')" -ne "$uploads" ]; then
    echo "upload_bench.sh: not every upload to $1 was answered 200:" $(cat "$work"/status.*) >&2
    exit 1
  fi
  rm -f "$work"/status.*
}

send_all /a.txt
static_hwm=$(kb VmHWM)
send_all /save.html
page_hwm=$(kb VmHWM)
saved=$(stat -c %s "$work/server/saved.bin" 2>/dev/null || echo 0)
left=$(find "$work/server" -maxdepth 1 -name 'httpbody-*' | wc -l)

echo "web server memory, $uploads uploads of $megabytes MB at once (Release, http_bench_server):"
echo "  idle:                            VmRSS $(mb "$idle_rss") MB, VmHWM $(mb "$idle_hwm") MB"
echo "  peak after the uploads to a file: VmHWM $(mb "$static_hwm") MB ($(awk -v a="$static_hwm" -v b="$idle_hwm" 'BEGIN { printf "%.2f", a / b }') x idle)"
echo "  peak after the uploads to a page: VmHWM $(mb "$page_hwm") MB ($(awk -v a="$page_hwm" -v b="$idle_hwm" 'BEGIN { printf "%.2f", a / b }') x idle)"
echo "  the page saved $saved bytes of each upload; body files left behind: $left"
