#!/usr/bin/python3
"""Writes the spreadsheet report templates from templates.txt.

Usage: make_templates.py [OUTPUT_DIR]   (default: webroot/templates of the repository)

Every cell a report writes exists here as a formatted cell, because the reports write
with the cell's own format. Captions of the filter values sit in the value cells' text
formats, so the values stay clean for readers. xlwt sets every compound-file time stamp
to zero, so the output depends on templates.txt alone.
"""
import configparser
import os
import sys

import xlwt

HERE = os.path.dirname(os.path.abspath(__file__))


def style(fmt="@", bold=False, border=False, size=None):
    st = xlwt.XFStyle()
    st.num_format_str = fmt
    font = xlwt.Font()
    font.bold = bold
    if size:
        font.height = size * 20
    st.font = font
    if border:
        b = xlwt.Borders()
        b.top = b.bottom = xlwt.Borders.THIN
        st.borders = b
    return st


TEXT = style()
TITLE = style(bold=True, size=14)
CAPTION = style(bold=True, border=True)
HEADER = style(bold=True)
SUBTOTAL = style(bold=True, border=True)
MONEY = style("0.00")
COUNT = style("0")
TOTAL_COUNT = style("0", bold=True, border=True)


def cells(text):
    """"r,c r,c" -> set of (row, col), 1-based."""
    out = set()
    for item in text.split():
        r, c = item.split(",")
        out.add((int(r), int(c)))
    return out


def quoted_format(caption):
    return '"' + caption.replace('"', '""') + '"@'


def put(ws, row, col, value, st):
    ws.write(row - 1, col - 1, value, st)


def make(cfg, name, path):
    sec = cfg[name]
    fam = cfg[sec["family"]]
    columns = sec["columns"].split("|")
    widths = [int(w) for w in sec["widths"].split()]
    ncols = max(len(columns), len(widths), 6 if sec["family"] == "detail" else len(columns))
    wb = xlwt.Workbook(encoding="utf-8")
    ws = wb.add_sheet("Report")
    if sec["family"] == "detail":
        # A detail sheet is wider than a portrait page: printed on A4, its columns are
        # fitted to the page width, with as many pages down as the rows need.
        ws.paper_size_code = 9
        ws.portrait = True
        ws.fit_num_pages = 1
        ws.fit_width_to_pages = 1
        ws.fit_height_to_pages = 0
    for i, w in enumerate(widths):
        ws.col(i).width = w * 256
    put(ws, 1, 1, sec["title"], TITLE)
    put(ws, 2, 1, None, TEXT)
    value_cells = {}
    if "filter" in sec:
        value_cells.update(cfg[sec["filter"]])
    if sec.get("extra"):
        k, v = sec["extra"].split("=", 1)
        value_cells[k] = v
    for key, caption in value_cells.items():
        r, c = (int(x) for x in key.split(","))
        put(ws, r, c, None, style(quoted_format(caption.strip() + " ")))
    for i, caption in enumerate(columns):
        put(ws, 7, i + 1, caption, CAPTION)
    money = cells(sec.get("money", fam.get("money", "")))
    counts = cells(sec.get("counts", fam.get("counts", "")))
    rows = int(fam["rows"])
    first = int(fam["data"]) if "header" not in fam else int(fam["header"])
    bold_rows = {int(fam[k]) for k in ("header", "inner_header") if k in fam}
    border_rows = {int(fam[k]) for k in ("inner_subtotal", "subtotal", "total") if k in fam}
    summary_cols = {}
    if "summary_columns" in fam:
        caps = sec.get("summary_captions", fam["summary_captions"])
        summary_cols = {int(k): v for k, v in (item.split("=", 1) for item in caps.split("|"))}
        put(ws, int(fam["summary_caption"]), 1, "Summary", HEADER)
    for r in range(first, rows + 1):
        if r == int(fam.get("summary_caption", 0)) or r == int(fam.get("summary_caption", 0)) - 1:
            continue
        for c in range(1, ncols + 1):
            if r == int(fam.get("summary_columns", 0)):
                put(ws, r, c, summary_cols.get(c), CAPTION)
            elif (r, c) in money:
                put(ws, r, c, None, MONEY)
            elif (r, c) in counts:
                put(ws, r, c, None, TOTAL_COUNT if r in border_rows else COUNT)
            elif r in border_rows:
                put(ws, r, c, None, SUBTOTAL)
            elif r in bold_rows:
                put(ws, r, c, None, HEADER)
            else:
                put(ws, r, c, None, TEXT)
    wb.save(path)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "webroot", "templates")
    cfg = configparser.ConfigParser(delimiters=("=",), comment_prefixes=("#",), interpolation=None,
                                    inline_comment_prefixes=None, empty_lines_in_values=False)
    cfg.optionxform = str
    cfg.read(os.path.join(HERE, "templates.txt"), encoding="utf-8")
    os.makedirs(out, exist_ok=True)
    for name in cfg.sections():
        if "family" in cfg[name]:
            make(cfg, name, os.path.join(out, name + ".xls"))


if __name__ == "__main__":
    main()
