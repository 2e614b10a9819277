#!/usr/bin/python3
"""Compares saved workbooks with their originals through xlrd and olefile.

  xls_corpus_check.py MANIFEST

Each line of MANIFEST: ORIGINAL SAVED OPERATION, where OPERATION is
  same                          the saved file should read as the original
  copy:FIRST:LAST:DEST:COUNT    rows FIRST..LAST (0-based) were copied COUNT
                                times to DEST on the active sheet
  delete:FIRST:COUNT            rows FIRST.. were deleted on the active sheet

For every line it prints "ok SAVED", "FAIL SAVED: reason", or, when xlrd
cannot read the original either, "unread SAVED: xlrd's reason" (the saved file
then fails the same way or reads). Compared: sheet names, every cell's type
and value (a formula cell only as a formula: saved formulas carry a
placeholder result that readers recalculate), merged cells, and every
compound-file stream other than "Workbook" byte for byte.
"""
import struct
import sys

import olefile
import xlrd


def biff(path):
    ole = olefile.OleFileIO(path)
    try:
        streams = {}
        for entry in ole.listdir(streams=True, storages=False):
            streams['/'.join(entry)] = ole.openstream(entry).read()
        return streams
    finally:
        ole.close()


def records(data, pos=0):
    while pos + 4 <= len(data):
        rid, size = struct.unpack_from('<HH', data, pos)
        if rid == 0:
            return
        yield pos, rid, data[pos + 4:pos + 4 + size]
        pos += 4 + size


def sheet_layout(data):
    """Sheet names in BOUNDSHEET order with their offsets, and the active sheet."""
    names, active = [], 0
    for pos, rid, body in records(data):
        if rid == 0x0085:
            off = struct.unpack_from('<I', body)[0]
            n, flags = body[6], body[7]
            name = body[8:8 + 2 * n].decode('utf-16-le') if flags & 1 else body[8:8 + n].decode('latin-1')
            names.append((name, off))
        elif rid == 0x003D:
            active = struct.unpack_from('<H', body, 10)[0]
        elif rid == 0x000A:
            break
    return names, active


def formula_cells(data, offset):
    """(row, col) of the FORMULA records of the sheet section at offset."""
    out, depth = set(), 0
    for pos, rid, body in records(data, offset):
        if rid == 0x0809:
            depth += 1
        elif rid == 0x000A:
            depth -= 1
            if depth == 0:
                break
        elif rid == 0x0006 and depth == 1:
            out.add(struct.unpack_from('<HH', body))
    return out


def model(path):
    streams = biff(path)
    data = streams.pop('Workbook')
    names, active = sheet_layout(data)
    book = xlrd.open_workbook(path, formatting_info=True)
    sheets = {}
    for sh in book.sheets():
        off = dict(names)[sh.name]
        formulas = formula_cells(data, off)
        cells = {}
        for r in range(sh.nrows):
            for c in range(sh.row_len(r)):
                cell = sh.cell(r, c)
                if cell.ctype == xlrd.XL_CELL_EMPTY:
                    continue
                cells[(r, c)] = ('formula',) if (r, c) in formulas else (cell.ctype, cell.value)
        for (r, c) in formulas:
            cells[(r, c)] = ('formula',)
        # xlrd's bounds are exclusive; ours are the last row and column.
        merged = sorted((r1, r2 - 1, c1, c2 - 1) for (r1, r2, c1, c2) in sh.merged_cells)
        sheets[sh.name] = {'cells': cells, 'merged': merged}
    active_name = names[active][0] if active < len(names) else None
    return [n for n, _ in names], sheets, active_name, streams


def clamp(v):
    return max(0, min(65535, v))


def copied(sheet, first, last, dest, count):
    rows = last - first + 1
    n = rows * count
    shift = n if first >= dest else 0
    cells = {}
    for (r, c), v in sheet['cells'].items():
        cells[(r + n if r >= dest else r, c)] = v
        if first <= r <= last:
            for k in range(count):
                cells[(dest + k * rows + r - first, c)] = v
    merged = []
    b1 = first + shift
    for (r1, r2, c1, c2) in sheet['merged']:
        if r1 >= dest:
            r1 = clamp(r1 + n)
        if r2 >= dest:
            r2 = max(r1, clamp(r2 + n))
        merged.append((r1, r2, c1, c2))
        if r1 >= b1 and r2 <= b1 + rows - 1:
            for k in range(count):
                merged.append((r1 - b1 + dest + k * rows, r2 - b1 + dest + k * rows, c1, c2))
    return {'cells': cells, 'merged': sorted(merged)}


def deleted(sheet, first, count):
    cells = {}
    for (r, c), v in sheet['cells'].items():
        if r < first:
            cells[(r, c)] = v
        elif r >= first + count:
            cells[(r - count, c)] = v
    merged = []
    for (r1, r2, c1, c2) in sheet['merged']:
        if r1 >= first and r2 < first + count:
            continue
        # A one-column range that would keep a single row goes too.
        if c1 == c2 and r1 >= first and r2 == first + count:
            continue
        if r1 >= first:
            r1 = max(first, r1 - count)
        if r2 >= first:
            r2 = max(r1, r2 - count)
        merged.append((r1, r2, c1, c2))
    return {'cells': cells, 'merged': sorted(merged)}


def expected(orig, op):
    names, sheets, active, streams = orig
    parts = op.split(':')
    if parts[0] != 'same' and active in sheets:
        args = [int(x) for x in parts[1:]]
        sheets = dict(sheets)
        sheets[active] = copied(sheets[active], *args) if parts[0] == 'copy' else deleted(sheets[active], *args)
    return names, sheets, active, streams


def differences(want, got):
    if want[0] != got[0]:
        return 'sheet names %r != %r' % (want[0], got[0])
    if sorted(want[3]) != sorted(got[3]):
        return 'streams %r != %r' % (sorted(want[3]), sorted(got[3]))
    for name in want[3]:
        if want[3][name] != got[3][name]:
            return 'stream %s differs' % name
    for name, sheet in want[1].items():
        other = got[1].get(name)
        if other is None:
            return 'sheet %s not read' % name
        if sheet['merged'] != other['merged']:
            return 'sheet %s merged %r != %r' % (name, sheet['merged'][:8], other['merged'][:8])
        for key in sorted(set(sheet['cells']) | set(other['cells'])):
            a, b = sheet['cells'].get(key), other['cells'].get(key)
            if a != b:
                return 'sheet %s cell %r: %r != %r' % (name, key, a, b)
    return None


def main(manifest):
    originals = {}
    failed = 0
    for line in open(manifest):
        orig, saved, op = line.split()
        if orig not in originals:
            try:
                originals[orig] = model(orig)
            except Exception as e:  # xlrd refuses the original: nothing to compare with
                originals[orig] = '%s: %s' % (type(e).__name__, e)
        if isinstance(originals[orig], str):
            try:
                model(saved)
                why = None
            except Exception as e:
                why = '%s: %s' % (type(e).__name__, e)
                if why == originals[orig]:
                    why = None
            if why:
                failed += 1
                print('FAIL %s: %s' % (saved, why))
            else:
                print('unread %s: %s' % (saved, originals[orig]))
            continue
        try:
            why = differences(expected(originals[orig], op), model(saved))
        except Exception as e:  # a reader's refusal is a finding, not a crash
            why = '%s: %s' % (type(e).__name__, e)
        if why:
            failed += 1
            print('FAIL %s: %s' % (saved, why))
        else:
            print('ok %s' % saved)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
