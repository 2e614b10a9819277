#!/bin/sh
# The XLS benchmark: gridcore (Release, no sanitizers) against python3-xlwt and
# python3-xlrd on the same 65,000 x 10 cells, in one run, with the ratios.
#
#   bench/xls_bench.sh        (builds build/release/bin/xls_bench when needed)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${BENCH_BUILD:-$repo/build/release}
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j4 --target xls_bench >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$build/bin/xls_bench" "$repo/gridcore/tests/data/lo_blank.xls" "$tmp/gridcore.xls" >"$tmp/g.txt"
/usr/bin/python3 "$here/xls_bench.py" write "$tmp/xlwt.xls" >"$tmp/pw.txt"
/usr/bin/python3 "$here/xls_bench.py" read "$tmp/xlwt.xls" >"$tmp/pr.txt"
/usr/bin/python3 "$here/xls_bench.py" check "$tmp/gridcore.xls" >"$tmp/check.txt" || true
"$build/bin/xls_bench" --handle "$repo/gridcore/tests/data/lo_blank.xls" "$tmp/handle.xls" >"$tmp/h.txt"
"$build/bin/xls_bench" --generate "$here/data/xls_bench_band.xls" "$tmp/gen.xls" >"$tmp/gen.txt"
/usr/bin/python3 "$here/xls_bench.py" check "$tmp/handle.xls" >"$tmp/hcheck.txt" || true
/usr/bin/python3 "$here/xls_bench.py" check "$tmp/gen.xls" >"$tmp/gcheck.txt" || true

get() { awk -v k="$2" '$1 == k { print $2 }' "$1"; }
gw=$(get "$tmp/g.txt" write_s); gr=$(get "$tmp/g.txt" read_s); gp=$(get "$tmp/g.txt" peak_kb)
pw=$(get "$tmp/pw.txt" write_s); pr=$(get "$tmp/pr.txt" read_s)
ppw=$(get "$tmp/pw.txt" peak_kb); ppr=$(get "$tmp/pr.txt" peak_kb)
gs=$(stat -c %s "$tmp/gridcore.xls"); ps=$(stat -c %s "$tmp/xlwt.xls")
echo "65,000 rows x 10 columns                 gridcore      xlwt/xlrd    ratio (anchor/gridcore)"
awk -v a="$gw" -v b="$pw" 'BEGIN { printf "write + save (s)                  %12.3f   %12.3f   %8.1fx\n", a, b, b / a }'
awk -v a="$gr" -v b="$pr" 'BEGIN { printf "load + read every cell (s)        %12.3f   %12.3f   %8.1fx\n", a, b, b / a }'
awk -v a="$gs" -v b="$ps" 'BEGIN { printf "file size (bytes)                 %12d   %12d   %8.2fx\n", a, b, b / a }'
awk -v a="$gp" -v b="$ppw" -v c="$ppr" 'BEGIN { m = b > c ? b : c; printf "peak RSS (kB, VmHWM)              %12d   %12d   %8.2fx\n", a, m, m / a }'
echo "gridcore checksum: $(get "$tmp/g.txt" checksum) (expected $(get "$tmp/g.txt" expected)); xlrd anchor checksum: $(get "$tmp/pr.txt" checksum)"
echo "xlrd reading gridcore's file: $(cat "$tmp/check.txt")"
hw=$(get "$tmp/h.txt" write_s); hp=$(get "$tmp/h.txt" peak_kb)
ew=$(get "$tmp/gen.txt" write_s); ep=$(get "$tmp/gen.txt" peak_kb)
echo "The two roads (goal: each under 3 s)  gridcore      xlwt         ratio (anchor/gridcore)"
awk -v a="$hw" -v b="$pw" 'BEGIN { printf "handle functions: open, set, save (s) %9.3f   %12.3f   %8.1fx\n", a, b, b / a }'
awk -v a="$ew" -v b="$pw" 'BEGIN { printf "gridcoreGenerate, typed provider (s)  %9.3f   %12.3f   %8.1fx\n", a, b, b / a }'
awk -v a="$hp" -v b="$ppw" 'BEGIN { printf "peak RSS, handle road (kB)            %9d   %12d   %8.2fx\n", a, b, b / a }'
awk -v a="$ep" -v b="$ppw" 'BEGIN { printf "peak RSS, generator road (kB)         %9d   %12d   %8.2fx\n", a, b, b / a }'
echo "xlrd reading the handle road's file: $(cat "$tmp/hcheck.txt")"
echo "xlrd reading the generator road's file: $(cat "$tmp/gcheck.txt")"
