#!/usr/bin/python3
"""oracle.py DB PDFDIR PDFOPS: checks report PDFs against totals computed here with
Python's own sqlite3 module over the same database (plain SQL, none of the report
functions). PDFDIR holds UserTotal.pdf, DepartmentTotal.pdf, DailyStat.pdf and
TopNCalls-<order>.pdf for the orders 1, 2 and 3 (N = 10). Prints every mismatch;
exit status 1 when there is one."""
import json
import re
import sqlite3
import subprocess
import sys
from decimal import ROUND_CEILING, Decimal

db_path, pdf_dir, pdfops = sys.argv[1:4]
db = sqlite3.connect(db_path)
failures = []


def check(what, got, want):
    if got != want:
        failures.append("%s: got %r, want %r" % (what, got, want))


def raw(v):
    # A sum reaches the report as SQL text, 15 significant digits.
    return float("%.15g" % (v or 0))


def money(v):
    # Rounded up to the cent; decimal arithmetic, so a binary value a hair above a
    # whole number of cents (1.10) stays that number of cents.
    d = Decimal(raw(v)).quantize(Decimal("0.000001"))
    return str(d.quantize(Decimal("0.01"), rounding=ROUND_CEILING))


def clock(s):
    return "%02d:%02d:%02d" % (s // 3600, s % 3600 // 60, s % 60)


def texts(pdf):
    out = subprocess.run(["/usr/bin/python3", pdfops, pdf], check=True, capture_output=True, text=True).stdout
    items = []
    page = 0
    for line in out.splitlines():
        if line.startswith("page "):
            page = int(line.split()[1])
            continue
        m = re.match(r'^text (\S+) (\S+) (\S+) \S+ (".*")( matrix .*)?$', line)
        if m and not m.group(5):
            items.append((page, float(m.group(1)), float(m.group(2)), m.group(3), json.loads(m.group(4))))
    return items


def rows(pdf, xs):
    lines = {}
    for page, x, y, font, text in texts(pdf):
        if font == "Times-Roman":
            lines.setdefault((page, -y), {})[x] = text
    out = []
    for key in sorted(lines):
        cells = lines[key]
        if sorted(cells) == sorted(xs):
            out.append([cells[x] for x in xs])
    return out


def summary(pdf):
    for page, x, y, font, text in texts(pdf):
        if font == "Times-Bold" and text.startswith("Report summary:"):
            return text
    return None


SECONDS = "DuHour*3600+DuMin*60+DuSec"
WIDE = [50, 280, 390, 500]


def grouped(key, name):
    got = db.execute("select %s, count(*), sum(%s), sum(Grand) from calls group by %s" % (name, SECONDS, key))
    return [(n, c, s, g) for n, c, s, g in got]


def check_summary(report, groups, order_key, label):
    want = sorted(groups, key=order_key)
    pdf = "%s/%s.pdf" % (pdf_dir, report)
    check(report + " rows", rows(pdf, WIDE), [[n, clock(s), money(g), str(c)] for n, c, s, g in want])
    # The total rounds the sum of the stored costs, not the sum of the rounded rows.
    cost = money(sum(raw(g) for n, c, s, g in want))
    seconds = sum(s for n, c, s, g in want)
    check(report + " summary", summary(pdf),
          "Report summary:    %s=%s$      Total duration=%s" % (label, cost, clock(seconds)))


check_summary("UserTotal", grouped("Ext, UserName", "UserName||'/'||Ext"), lambda g: g[0], "Total grand")
check_summary("DepartmentTotal", grouped("UserDeptID", "UserDeptName"), lambda g: g[0], "Cost total")

# DailyStat: half-hour buckets of outgoing, incoming and missed calls.
counts = [[0, 0, 0] for _ in range(48)]
start = "THour*3600+TMin*60+TSec"
for (b, n) in db.execute("select (%s)/1800, count(*) from calls group by 1" % start):
    if 0 <= b < 48:
        counts[b][0] = n
for (b, n) in db.execute("select (%s)/1800, count(*) from incoming group by 1" % start):
    if 0 <= b < 48:
        counts[b][1] = n
for (b, n) in db.execute("select (%s)/1800, count(*) from incoming where %s<=0 and comment>0 group by 1" % (start, SECONDS)):
    if 0 <= b < 48:
        counts[b][2] = n


def cell(n):
    return str(n) if n else "--"


daily = rows("%s/DailyStat.pdf" % pdf_dir, [50, 200, 290, 380, 470])
check("DailyStat rows", [r[1:] for r in daily], [[cell(o), cell(i), cell(o + i), cell(m)] for o, i, m in counts])

# TopNCalls: the ten biggest users by each key; equal keys may come in any order, so
# the keys are compared in order and every row against its user's own totals.
users = {}
for n, c, s, g in db.execute("select UserName||'/'||Ext, count(*), sum(%s), sum(Grand) from calls "
                             "group by Ext, UserName" % SECONDS):
    users[n] = (c, s, g)
for order, index in (("3", 0), ("2", 1), ("1", 2)):
    got = rows("%s/TopNCalls-%s.pdf" % (pdf_dir, order), WIDE)
    check("TopNCalls %s row count" % order, len(got), 10)
    for n, t, m, c in got:
        if n not in users:
            failures.append("TopNCalls %s: unknown row %s" % (order, n))
            continue
        uc, us, ug = users[n]
        check("TopNCalls %s %s" % (order, n), [t, m, c], [clock(us), money(ug), str(uc)])
    want_keys = sorted((u[index] for u in users.values()), reverse=True)[:10]
    got_keys = [users[r[0]][index] for r in got if r[0] in users]
    check("TopNCalls %s keys" % order, got_keys, want_keys)

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
