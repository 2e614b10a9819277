#!/bin/sh
# Builds the HTTP request parser fuzzer with clang's libFuzzer and runs it for a
# bounded time. Not part of CI.
#
#   bench/fuzz/run_request_fuzzer.sh [seconds]     (default 120)
#
# Output (binary, corpus, crash files) goes to build/fuzz, or to $FUZZ_OUT. A crash
# leaves its input there as crash-<hash>; rerun it with: <binary> <crash file>.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
seconds=${1:-120}
out=${FUZZ_OUT:-$repo/build/fuzz}
cxx=${FUZZ_CXX:-clang++}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "run_request_fuzzer.sh: $cxx not found (apt-get install -y clang)" >&2
  exit 2
fi
mkdir -p "$out/corpus"
cp "$here"/seeds/request/* "$out/corpus/"
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$repo/rodi" -I"$repo/platform/include" \
  "$here/request_fuzzer.cpp" "$repo/rodi/http/request.cpp" "$repo/rodi/http/request_body.cpp" \
  "$repo/rodi/http/response.cpp" \
  "$repo/rodi/app/utils.cpp" -lz -o "$out/request_fuzzer"
cd "$out"
exec ./request_fuzzer -max_total_time="$seconds" -max_len=4096 -dict="$here/http.dict" -print_final_stats=1 corpus
