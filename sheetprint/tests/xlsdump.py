#!/usr/bin/python3
"""Prints every cell of an XLS file's first sheet, one tab-separated line each:
row, column (both 1-based), xlrd cell type, value, XF index, format string."""
import sys

import xlrd


def main():
    book = xlrd.open_workbook(sys.argv[1], formatting_info=True)
    sheet = book.sheet_by_index(0)
    for r in range(sheet.nrows):
        for c in range(sheet.ncols):
            cell = sheet.cell(r, c)
            if cell.ctype == xlrd.XL_CELL_EMPTY:
                continue
            fmt = book.format_map[book.xf_list[cell.xf_index].format_key].format_str
            value = cell.value
            if isinstance(value, float) and value.is_integer():
                value = int(value)
            text = str(value).replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")
            sys.stdout.write("%d\t%d\t%d\t%s\t%d\t%s\n" % (r + 1, c + 1, cell.ctype, text, cell.xf_index, fmt))


if __name__ == "__main__":
    main()
