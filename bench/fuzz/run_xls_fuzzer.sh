#!/bin/sh
# Builds gridcore's XLS fuzzer with clang's libFuzzer and runs it for a bounded
# time. Not part of CI; the CI test gridcore_fuzz_replay_test replays the
# findings kept in gridcore/tests/data/fuzz/.
#
#   bench/fuzz/run_xls_fuzzer.sh [seconds] [jobs]     (default 120, 1)
#
# Seeds: the committed fixtures (first byte 0: a compound file) and their
# Workbook streams (first byte 1). Output goes to build/fuzz-xls or $FUZZ_OUT;
# a crash leaves its input there as crash-<hash>.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
seconds=${1:-120}
jobs=${2:-1}
out=${FUZZ_OUT:-$repo/build/fuzz-xls}
cxx=${FUZZ_CXX:-clang++}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "run_xls_fuzzer.sh: $cxx not found (apt-get install -y clang)" >&2
  exit 2
fi
mkdir -p "$out/corpus"
/usr/bin/python3 - "$repo/gridcore/tests/data" "$out/corpus" <<'PY'
import glob, os, sys, olefile
src, dst = sys.argv[1], sys.argv[2]
for path in glob.glob(os.path.join(src, '*.xls')):
    name = os.path.basename(path)
    data = open(path, 'rb').read()
    open(os.path.join(dst, 'file-' + name), 'wb').write(b'\x00' + data)
    wb = olefile.OleFileIO(path).openstream('Workbook').read()
    open(os.path.join(dst, 'stream-' + name), 'wb').write(b'\x01' + wb)
PY
g=$repo/gridcore
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$g" -I"$g/include" -I"$here" \
  "$here/xls_fuzzer.cpp" "$here/xls_fuzz_entry.cpp" \
  "$g"/storage/*.cpp "$g"/records/*.cpp "$g"/workbook/*.cpp \
  -o "$out/xls_fuzzer"
cd "$out"
exec ./xls_fuzzer -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
  -dict="$here/xls.dict" -print_final_stats=1 -jobs="$jobs" -workers="$jobs" corpus
