#!/usr/bin/python3
"""Writes xlwt_cells.xls: cells of every kind, formats, widths, heights, 3D formulas."""
import datetime
import sys

import xlwt

out = sys.argv[1] if len(sys.argv) > 1 else 'xlwt_cells.xls'
wb = xlwt.Workbook(encoding='utf-8')
ws = wb.add_sheet('Cells')
other = wb.add_sheet('Other')

bold = xlwt.easyxf('font: bold on, height 280, name Arial; align: horiz center')
money = xlwt.easyxf(num_format_str='#,##0.00')
date = xlwt.easyxf(num_format_str='YYYY-MM-DD')
red = xlwt.easyxf('font: color red, italic on; pattern: pattern solid, fore_colour yellow;'
                  ' borders: left thin, right thin, top thin, bottom thin')
pct = xlwt.easyxf(num_format_str='0.00%')

ws.write(0, 0, 'Kind', bold)
ws.write(0, 1, 'Value', bold)
rows = [
    ('int', 42),
    ('negative', -7),
    ('half', 0.5),
    ('big', 1e10),
    ('pi', 3.14159),
    ('cents', 12345.67),
    ('tiny', 1.5e-300),
    ('text', 'hello'),
    ('latin', 'é à ü'),
    ('cyrillic', 'ґрунт'),
    ('bool', True),
    ('false', False),
]
for i, (k, v) in enumerate(rows, start=1):
    ws.write(i, 0, k)
    ws.write(i, 1, v)
r = len(rows) + 1
ws.write(r, 0, 'money')
ws.write(r, 1, 1234.5, money)
ws.write(r + 1, 0, 'date')
ws.write(r + 1, 1, datetime.date(2024, 2, 29), date)
ws.write(r + 2, 0, 'styled')
ws.write(r + 2, 1, 'red on yellow', red)
ws.write(r + 3, 0, 'percent')
ws.write(r + 3, 1, 0.125, pct)
ws.write(r + 4, 0, 'blank')
ws.write(r + 4, 1, None, red)
ws.write(r + 5, 0, 'error')
ws.row(r + 5).set_cell_error(1, '#DIV/0!')
ws.write(r + 6, 0, 'formula')
ws.write(r + 6, 1, xlwt.Formula('B2*2+Other!A1'))
ws.write(r + 7, 0, 'sum3d')
ws.write(r + 7, 1, xlwt.Formula('SUM(Other!A1:A3)'))
ws.write(r + 8, 0, 'text formula')
ws.write(r + 8, 1, xlwt.Formula('A2&"-"&A3'))
ws.write_merge(r + 9, r + 10, 0, 2, 'merged', bold)

ws.col(0).width = 256 * 14
ws.col(1).width = 256 * 20
for c in (3, 4, 5):
    ws.col(c).width = 256 * 8
ws.row(0).height_mismatch = True
ws.row(0).height = 600

other.write(0, 0, 10)
other.write(1, 0, 20)
other.write(2, 0, 30.25)
other.write(0, 1, 'Other text')
wb.save(out)
