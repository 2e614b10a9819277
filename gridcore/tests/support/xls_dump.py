#!/usr/bin/python3
"""Canonical text dump of .xls files through xlrd (formatting_info=True).

  xls_dump.py FILE...

One line per fact, for each file in turn after a line "file NAME":
  sheet I NAME
  cell S R C TYPE VALUE | FORMAT | FONT   (formula cells show "formula": saved
                                           files hold no cached results)
  hbreak S ROW FIRSTCOL LASTCOL
  merged S R1 R2 C1 C2
  colw S C WIDTH
  rowh S R HEIGHT CUSTOM
  name NAME SCOPE FORMULA-HEX
"""
import struct
import sys

import olefile
import xlrd


def formula_cells(path):
    data = olefile.OleFileIO(path).openstream('Workbook').read()
    out, sheet, pos = set(), -2, 0
    while pos + 4 <= len(data):
        rid, size = struct.unpack_from('<HH', data, pos)
        if rid == 0:
            break
        if rid == 0x0809:
            sheet += 1
        elif rid == 0x0006:
            r, c = struct.unpack_from('<HH', data, pos + 4)
            out.add((sheet, r, c))
        pos += 4 + size
    return out


def dump(path):
    book = xlrd.open_workbook(path, formatting_info=True)
    formulas = formula_cells(path)
    print('file', path.rsplit('/', 1)[-1])
    for si in range(book.nsheets):
        sh = book.sheet_by_index(si)
        print('sheet', si, sh.name)
        for r in range(sh.nrows):
            for c in range(sh.ncols):
                cell = sh.cell(r, c)
                if cell.ctype == xlrd.XL_CELL_EMPTY:
                    continue
                xf = book.xf_list[cell.xf_index]
                fmt = book.format_map[xf.format_key].format_str
                f = book.font_list[xf.font_index]
                font = '%s %d w%d i%d c%d' % (f.name, f.height, f.weight, f.italic, f.colour_index)
                # Saved formulas carry a placeholder result: readers recalculate.
                kind = 'formula' if (si, r, c) in formulas else '%d %r' % (cell.ctype, cell.value)
                print('cell', si, r, c, kind, '|', fmt, '|', font)
        for (r1, r2, c1, c2) in sorted(sh.merged_cells):
            print('merged', si, r1, r2, c1, c2)
        for b in sh.horizontal_page_breaks:
            print('hbreak', si, *b)
        for c in sorted(sh.colinfo_map):
            print('colw', si, c, sh.colinfo_map[c].width)
        for r in sorted(sh.rowinfo_map):
            ri = sh.rowinfo_map[r]
            print('rowh', si, r, ri.height, ri.has_default_height)
    for n in book.name_obj_list:
        print('name', n.name, n.scope, n.raw_formula.hex())


for p in sys.argv[1:]:
    dump(p)
