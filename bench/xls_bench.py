#!/usr/bin/python3
"""The anchor of the XLS benchmark: the same 65,000 x 10 cells through
python3-xlwt (write) and python3-xlrd (read), and the check of gridcore's file.

  xls_bench.py write OUT.xls    prints write_s, peak_kb
  xls_bench.py read IN.xls      prints read_s, peak_kb, checksum
  xls_bench.py check IN.xls     prints how many cells xlrd reads as written
"""
import sys
import time

ROWS, COLS = 65000, 10


def value(r, c):
    # The same values as bench/xls_bench.cpp's Value().
    if c == 0:
        return r * 7
    if c == 1:
        return ((r * 1301) % 1000000) / 100.0
    if c == 2:
        return 'Region %d' % (r % 200)
    if c == 3:
        return '+4930%d' % (1000000 + r * 37)
    if c == 4:
        return '%d:%02d:%02d' % (r % 5, r % 60, (r * 7) % 60)
    if c == 5:
        return r * 0.37 + 0.001
    if c == 6:
        return -r
    if c == 7:
        return 'Ext %d' % (200 + r % 20)
    if c == 8:
        return (r % 1000) + 0.99
    return r * 1234.5678


def peak_kb():
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith('VmHWM:'):
                return int(line.split()[1])
    return 0


def add(total, v):
    return total + (len(v) if isinstance(v, str) else float(v))


def main(mode, path):
    if mode == 'write':
        import xlwt
        t = time.monotonic()
        wb = xlwt.Workbook(encoding='utf-8')
        ws = wb.add_sheet('Sheet1')
        for r in range(ROWS):
            row = ws.row(r)
            for c in range(COLS):
                row.write(c, value(r, c))
        wb.save(path)
        print('write_s %.3f' % (time.monotonic() - t))
        print('peak_kb %d' % peak_kb())
        return 0
    import xlrd
    t = time.monotonic()
    book = xlrd.open_workbook(path)
    sh = book.sheet_by_index(0)
    if mode == 'read':
        total = 0.0
        for r in range(ROWS):
            for c in range(COLS):
                total = add(total, sh.cell_value(r, c))
        print('read_s %.3f' % (time.monotonic() - t))
        print('peak_kb %d' % peak_kb())
        print('checksum %.6f' % total)
        return 0
    matched = 0
    for r in range(min(ROWS, sh.nrows)):
        for c in range(min(COLS, sh.ncols)):
            want = value(r, c)
            got = sh.cell_value(r, c)
            if (isinstance(want, str) and got == want) or (not isinstance(want, str) and got == float(want)):
                matched += 1
    print('matched %d of %d' % (matched, ROWS * COLS))
    return 0 if matched == ROWS * COLS else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1], sys.argv[2]))
