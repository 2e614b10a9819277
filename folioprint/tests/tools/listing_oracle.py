#!/usr/bin/python3
"""listing_oracle.py DB REPORT: the summary table of a call listing, computed from the
calls table alone, one line per group and a last line for the report:

  NAME|HH:MM:SS|COST|CALLS
  TOTAL|HH:MM:SS|COST|CALLS

REPORT is UserDetail (a group per user and extension, in order of user name and
extension) or DepartmentDetail (a group per department id, named by the department).
Costs are the summed Grand values (NULL or empty counts 0) rounded up to the cent, a
total rounding the sum of all calls, not of the rounded groups; durations are
hours, minutes and seconds of the summed call durations, hours not folded into days.
"""
import sqlite3
import sys
from decimal import ROUND_CEILING, Decimal


def duration(seconds):
    return "%02d:%02d:%02d" % (seconds // 3600, seconds % 3600 // 60, seconds % 60)


def money(value):
    # Decimal arithmetic: a binary sum a hair above a whole number of cents stays it.
    d = Decimal(value).quantize(Decimal("0.000001"))
    return str(d.quantize(Decimal("0.01"), rounding=ROUND_CEILING))


def cost(value):
    if value is None or value == "":
        return 0.0
    return float(value)


def main(path, report):
    db = sqlite3.connect(path)
    rows = db.execute(
        "select UserName, Ext, UserDeptID, UserDeptName, DuHour, DuMin, DuSec, Grand from calls").fetchall()
    groups = {}
    for name, ext, dept, dept_name, h, m, s, grand in rows:
        if report == "UserDetail":
            key = (name.encode(), ext.encode())
            label = "%s/%s" % (name, ext)
        else:
            key = (-1 if dept is None else dept,)
            label = "unknown" if dept_name is None else dept_name
        g = groups.setdefault(key, [label, 0, 0.0, 0])
        g[1] += h * 3600 + m * 60 + s
        g[2] += cost(grand)
        g[3] += 1
    total = [0, 0.0, 0]
    for key in sorted(groups):
        label, seconds, cost_sum, calls = groups[key]
        print("%s|%s|%s|%d" % (label, duration(seconds), money(cost_sum), calls))
        total[0] += seconds
        total[1] += cost_sum
        total[2] += calls
    print("TOTAL|%s|%s|%d" % (duration(total[0]), money(total[1]), total[2]))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
