#!/bin/sh
# Builds the drawing and row-operation fuzzer with clang's libFuzzer and runs
# it for a bounded time. Not part of CI; gridcore_drawing_fuzz_replay replays
# the findings kept in gridcore/drawing/tests/data/fuzz/.
#
#   bench/fuzz/run_drawing_fuzzer.sh [seconds] [jobs]     (default 120, 1)
#
# Seeds: the drawing fixtures and the core's fixtures, as compound files (first
# byte 0) and as Workbook streams (first byte 1), each followed by six bytes of
# row choices. Output goes to build/fuzz-drawing or $FUZZ_OUT.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
seconds=${1:-120}
jobs=${2:-1}
out=${FUZZ_OUT:-$repo/build/fuzz-drawing}
cxx=${FUZZ_CXX:-clang++}
mkdir -p "$out/corpus"
/usr/bin/python3 - "$out/corpus" "$repo/gridcore/drawing/tests/data" "$repo/gridcore/tests/data" <<'PY'
import glob, os, sys, olefile
dst = sys.argv[1]
rows = bytes([3, 0x40, 5, 0x20, 9, 0x08])
for src in sys.argv[2:]:
    for path in glob.glob(os.path.join(src, '*.xls')):
        name = os.path.basename(path)
        data = open(path, 'rb').read()
        open(os.path.join(dst, 'file-' + name), 'wb').write(b'\x00' + data + rows)
        wb = olefile.OleFileIO(path).openstream('Workbook').read()
        open(os.path.join(dst, 'stream-' + name), 'wb').write(b'\x01' + wb + rows)
PY
g=$repo/gridcore
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$g" -I"$g/include" -I"$g/drawing" -I"$g/drawing/fuzz" \
  "$here/drawing_fuzzer.cpp" "$g/drawing/fuzz/drawing_fuzz_entry.cpp" \
  "$g"/storage/*.cpp "$g"/records/*.cpp "$g"/workbook/*.cpp "$g"/drawing/*.cpp \
  -o "$out/drawing_fuzzer"
cd "$out"
exec ./drawing_fuzzer -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 -jobs="$jobs" -workers="$jobs" corpus
