#!/bin/sh
# Real workbooks (gridcore/tests/data/xls-corpus, or the folder given) opened and saved
# again through gridcore (Release, no sanitizers), beside xlrd reading the
# same files with formatting_info, in one run.
#
#   bench/xls_corpus_bench.sh [CORPUS_DIR]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
corpus=${1:-$repo/gridcore/tests/data/xls-corpus}
build=${BENCH_BUILD:-$repo/build/release}
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j4 --target xls_corpus_bench >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$build/bin/xls_corpus_bench" "$corpus" "$tmp" 3 >"$tmp/g.txt"
/usr/bin/python3 - "$corpus" >"$tmp/x.txt" 2>/dev/null <<'PY'
import os, sys, time, xlrd
files = sorted(os.path.join(sys.argv[1], f) for f in os.listdir(sys.argv[1]) if f.endswith('.xls'))
t0, n = time.perf_counter(), 0
for _ in range(3):
    for f in files:
        try:
            xlrd.open_workbook(f, formatting_info=True, logfile=open(os.devnull, 'w'))
        except Exception:
            pass
        n += 1
s = time.perf_counter() - t0
print('files_per_s %.1f' % (n / s))
PY
get() { awk -v k="$2" '$1 == k { print $2 }' "$1"; }
gf=$(get "$tmp/g.txt" files_per_s); xf=$(get "$tmp/x.txt" files_per_s)
echo "corpus: $(get "$tmp/g.txt" files) files, $(get "$tmp/g.txt" bytes) bytes, refused by gridcore: $(get "$tmp/g.txt" refused)"
echo "                                      gridcore      xlrd (read only)   ratio (gridcore/xlrd)"
awk -v a="$gf" -v b="$xf" 'BEGIN { printf "files per second (open + save)   %10.1f      %10.1f          %6.2fx\n", a, b, a / b }'
echo "gridcore MB per second: $(get "$tmp/g.txt" mb_per_s)"
