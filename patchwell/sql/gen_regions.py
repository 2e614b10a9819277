#!/usr/bin/python3
"""Writes the region reference data of the main database from libphonenumber's metadata.

Run by hand with Debian's interpreter (python3-phonenumbers serves /usr/bin/python3 only):

    /usr/bin/python3 patchwell/sql/gen_regions.py patchwell/sql

It writes three scripts, which are committed:

- 136_regions.sql: every country that has areas below it, and the main country of every
  calling code that others share, as a top region (ids 1.. in name order), then the areas:
  geographic area codes as 'Settlement' regions (type 1) and mobile prefixes as 'Mobile'
  regions (type 2), nested under the longest code above them.
- 146_regions_extended.sql: every country once more, each added with the next free id only
  when no top region has its name or its code yet.
- 147_regions_prefixes.sql: further codes of the countries (regions3_codes): additional
  dialling codes (type 1), the international call prefix (type 2) and the national trunk
  prefix (type 3).

A country's code is its calling code; a country that shares the code of a larger one gets the
calling code followed by its own leading digits ('1876' for Jamaica). A territory without
leading digits of its own keeps the bare calling code when it has a numbering plan of its own
(Canada: its area codes tell its numbers apart); a small one (Guernsey, Jersey, ...) would
only make every number of the larger country ambiguous, so it is folded into that country and
its area codes become areas of it. The output depends only on the package's data: sampling
is seeded.
"""

import os
import random
import sys

import phonenumbers as pn
from phonenumbers import PhoneNumberType
from phonenumbers.carrierdata import CARRIER_DATA
from phonenumbers.geodata import GEOCODE_DATA
from phonenumbers.geodata.locale import LOCALE_DATA

# Areas per country: a country keeps its shortest codes, and longer ones while the total
# stays within AREA_CAP; a country whose shortest codes alone exceed SHORTEST_CAP keeps none
# (such lists name exchanges, not areas).
AREA_CAP = 150
SHORTEST_CAP = 400
# A territory sharing a calling code with fewer geographic codes than this is folded.
FOLD_BELOW = 10
# Mobile prefixes are looked for down to this many digits of the national number.
MOBILE_DEPTH = 4
SAMPLES = 24

# Regions that the English territory names lack.
EXTRA_NAMES = {"AC": "Ascension Island", "TA": "Tristan da Cunha", "XK": "Kosovo"}


def q(text):
    return "'" + text.replace("'", "''") + "'"


def region_name(region):
    names = LOCALE_DATA.get(region, {})
    name = names.get("en")
    if name and name.startswith("*"):
        name = names.get(name[1:])
    return (name or EXTRA_NAMES[region]).upper()


class Unbounded(Exception):
    pass


def expand(pattern):
    """The finite set of digit strings a leading-digits pattern stands for, in pattern order.

    Understands digits, [..] classes, (?:..) groups and |; anything else (quantifiers, \\d)
    raises Unbounded.
    """
    pos = 0

    def alternation():
        nonlocal pos
        out = sequence()
        while pos < len(pattern) and pattern[pos] == "|":
            pos += 1
            out += sequence()
        return out

    def sequence():
        nonlocal pos
        out = [""]
        while pos < len(pattern) and pattern[pos] not in "|)":
            c = pattern[pos]
            if c.isdigit():
                part = [c]
                pos += 1
            elif c == "[":
                end = pattern.index("]", pos)
                body = pattern[pos + 1:end]
                part = []
                i = 0
                while i < len(body):
                    if i + 2 < len(body) and body[i + 1] == "-":
                        part += [str(d) for d in range(int(body[i]), int(body[i + 2]) + 1)]
                        i += 3
                    elif body[i].isdigit():
                        part.append(body[i])
                        i += 1
                    else:
                        raise Unbounded(pattern)
                pos = end + 1
            elif pattern.startswith("(?:", pos):
                pos += 3
                part = alternation()
                if pos >= len(pattern) or pattern[pos] != ")":
                    raise Unbounded(pattern)
                pos += 1
            else:
                raise Unbounded(pattern)
            if pos < len(pattern) and pattern[pos] in "?*+{":
                raise Unbounded(pattern)
            out = [a + b for a in out for b in part]
        return out

    result = alternation()
    if pos != len(pattern):
        raise Unbounded(pattern)
    return result


def finite(pattern):
    try:
        return expand(pattern) if pattern else None
    except (Unbounded, ValueError):
        return None


def known_numbers(data, full_code):
    return sum(1 for k in data if k.startswith(full_code))


class Country:
    def __init__(self, region):
        self.region = region
        self.meta = pn.PhoneMetadata.metadata_for_region(region)
        self.cc = str(self.meta.country_code)
        self.name = region_name(region)
        self.main = pn.region_code_for_country_code(self.meta.country_code) == region
        self.extra_codes = []
        self.folded_into = None
        if self.main:
            self.code = self.cc
        else:
            lead = finite(self.meta.leading_digits)
            if lead:
                # The shortest prefix; among equals the one with the most known numbers.
                shortest = min(len(p) for p in lead)
                primary = max((p for p in lead if len(p) == shortest),
                              key=lambda p: (known_numbers(GEOCODE_DATA, self.cc + p),
                                             known_numbers(CARRIER_DATA, self.cc + p)))
                self.code = self.cc + primary
                self.extra_codes = [self.cc + p for p in lead if not p.startswith(primary)]
            else:
                self.code = self.cc
        self.pending = {}  # geographic codes found for the country: full code -> name
        self.areas = {}  # chosen: full code -> (name, type)


def sample_numbers(cc, national_prefix, lengths, rng):
    for length in lengths:
        rest = length - len(national_prefix)
        if rest < 1:
            continue
        for _ in range(max(1, SAMPLES // len(lengths))):
            digits = national_prefix + "".join(rng.choice("0123456789") for _ in range(rest))
            try:
                yield pn.parse("+" + cc + digits)
            except pn.NumberParseException:
                continue


def calling_code(full_code):
    return next(c for c in (full_code[:1], full_code[:2], full_code[:3]) if int(c) in pn.COUNTRY_CODE_TO_REGION_CODE)


def owner_of(full_code, by_region):
    """The country that the numbers behind a full code belong to, or None."""
    cc = calling_code(full_code)
    regions = pn.COUNTRY_CODE_TO_REGION_CODE[int(cc)]
    if len(regions) == 1:
        return by_region.get(regions[0])
    rng = random.Random("owner:" + full_code)
    lengths = sorted({l for r in regions for l in pn.PhoneMetadata.metadata_for_region(r).general_desc.possible_length})
    votes = {}
    for number in sample_numbers(cc, full_code[len(cc):], lengths, rng):
        if pn.is_valid_number(number):
            r = pn.region_code_for_number(number)
            votes[r] = votes.get(r, 0) + 1
    if not votes:
        return by_region.get(regions[0])
    return by_region[max(sorted(votes), key=lambda r: votes[r])]


def mobile_prefixes(country, members):
    """National prefixes whose numbers are mobile numbers of the country (or of what it absorbed)."""
    meta = country.meta
    if meta.mobile is None or not meta.mobile.possible_length or meta.mobile.possible_length == (-1,):
        return []
    lengths = sorted(set(meta.mobile.possible_length))
    found = []

    def visit(prefix):
        rng = random.Random("mobile:%s:%s" % (country.region, prefix))
        kinds = []
        for number in sample_numbers(country.cc, prefix, lengths, rng):
            if pn.is_valid_number(number) and pn.region_code_for_number(number) in members:
                kinds.append(pn.number_type(number) == PhoneNumberType.MOBILE)
        if not kinds or not any(kinds):
            return
        share = sum(kinds) / len(kinds)
        if share == 1.0 and len(kinds) >= 3:
            found.append(prefix)
            return
        if len(prefix) >= MOBILE_DEPTH:
            if share >= 0.5:
                found.append(prefix)
            return
        for d in "0123456789":
            visit(prefix + d)

    start = country.code[len(country.cc):]
    if start:
        visit(start)
    else:
        for d in "0123456789":
            visit(d)
    return found


def choose_areas(entries):
    """The shortest geographic codes of one country (see AREA_CAP)."""
    by_len = sorted({len(code) for code in entries})
    keep_len = by_len[0]
    if sum(1 for code in entries if len(code) == keep_len) > SHORTEST_CAP:
        return {}
    for length in by_len:
        if sum(1 for code in entries if len(code) <= length) <= AREA_CAP:
            keep_len = length
    chosen = {}
    for code in sorted((c for c in entries if len(c) <= keep_len), key=lambda c: (len(c), c)):
        name = entries[code]
        parent = next((code[:i] for i in range(len(code) - 1, 0, -1) if code[:i] in chosen), None)
        if parent is not None and chosen[parent] == name:
            continue  # says nothing its parent does not
        chosen[code] = name
    return chosen


def build():
    countries = [Country(r) for r in sorted(pn.SUPPORTED_REGIONS)]
    by_region = {c.region: c for c in countries}
    mains = {c.code: c for c in countries if c.main}

    # Geographic areas, each given to the country that owns its numbers. Only codes a few
    # digits longer than the shortest of their calling code can be chosen, so only those are
    # looked at (finding the owner of a shared code costs samples).
    shortest = {}
    for full_code, names in GEOCODE_DATA.items():
        if "en" in names:
            cc = calling_code(full_code)
            shortest[cc] = min(shortest.get(cc, 99), len(full_code) - len(cc))
    for full_code, names in sorted(GEOCODE_DATA.items()):
        if "en" not in names:
            continue
        cc = calling_code(full_code)
        if len(full_code) - len(cc) > shortest[cc] + 2:
            continue
        owner = owner_of(full_code, by_region)
        if owner is not None:
            owner.pending[full_code] = names["en"]

    # A territory that would only repeat a larger country's code is folded into it, unless
    # it has a numbering plan of its own (Canada).
    for c in countries:
        if not c.main and c.code in mains and len(c.pending) < FOLD_BELOW:
            c.folded_into = mains[c.code]
            c.folded_into.pending.update(c.pending)
            c.pending = {}
    for c in countries:
        pending = {k: v for k, v in c.pending.items() if k.startswith(c.code) and k != c.code}
        if pending:
            for code, name in choose_areas(pending).items():
                c.areas[code] = (name, 1)

    for c in countries:
        if c.folded_into:
            continue
        members = {c.region} | {o.region for o in countries if o.folded_into is c}
        for prefix in mobile_prefixes(c, members):
            full = c.cc + prefix
            if full not in c.areas and full != c.code:
                c.areas[full] = ("Mobile", 2)
    return countries


def region_rows(countries):
    """Rows of 136: the top regions first, then each country's areas."""
    top = sorted((c for c in countries if not c.folded_into and (c.areas or (c.main and any(
        o.cc == c.cc and o is not c for o in countries)))), key=lambda c: c.name)
    rows = []
    names = {}
    next_id = 1
    for c in top:
        c.id = next_id
        next_id += 1
        rows.append((c.id, c.name, c.code, 1, -1, c.id, "-1", c.code, 0, ""))
    for c in top:
        placed = {c.code: (c.id, "-1", 0, "")}
        for code in sorted(c.areas, key=lambda k: (len(k), k)):
            name, kind = c.areas[code]
            parent_code = next(code[:i] for i in range(len(code) - 1, 0, -1) if code[:i] in placed)
            pid, ppath, plevel, pdisp = placed[parent_code]
            parent_name = c.name if pid == c.id else names[pid]
            path = "%s,%d" % (ppath, pid)
            disp = (pdisp + "~" if pdisp else "") + parent_name
            rid = next_id
            next_id += 1
            names[rid] = name
            placed[code] = (rid, path, plevel + 1, disp)
            rows.append((rid, name, code[len(parent_code):], kind, pid, c.id, path, code, plevel + 1, disp))
    return top, rows


def write(path, header, lines):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(header)
        for line in lines:
            f.write(line + "\n")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    source = "libphonenumber metadata %s (Debian python3-phonenumbers)" % pn.__version__
    countries = build()
    top, rows = region_rows(countries)

    write(os.path.join(out, "136_regions.sql"),
          "-- Countries and their areas. Generated by gen_regions.py from %s; do not edit.\n" % source,
          ["insert into regions3(ID, Name, TelCode, Type, ParentID, CountID, Path, FullCode, FullCodeLen, Level, DispPath) "
           "values(%d, %s, %s, %d, %d, %d, %s, %s, %d, %d, %s);"
           % (rid, q(name), q(tel), kind, pid, cid, q(path), q(full), len(full), level, q(disp))
           for (rid, name, tel, kind, pid, cid, path, full, level, disp) in rows])

    ext = []
    for c in sorted(countries, key=lambda c: c.name):
        ext.append(
            "insert into regions3(ID, Name, TelCode, Type, ParentID, CountID, Path, FullCode, FullCodeLen, Level, DispPath) "
            "select n.ID, %s, %s, 1, -1, n.ID, '-1', %s, %d, 0, '' from (select ifnull(max(ID), 0) + 1 as ID from regions3) n "
            "where not exists (select 1 from regions3 where ParentID = -1 and (Name = %s or TelCode = %s));"
            % (q(c.name), q(c.code), q(c.code), len(c.code), q(c.name), q(c.code)))
    write(os.path.join(out, "146_regions_extended.sql"),
          "-- Every country, added when no top region has its name or its code yet.\n"
          "-- Generated by gen_regions.py from %s; do not edit.\n" % source, ext)

    codes = []
    next_code = 1

    def add(c, kind, code, desc):
        nonlocal next_code
        codes.append("insert into regions3_codes(ID, RegID, Type, Code, Desc) select %d, ID, %d, %s, %s "
                     "from regions3 where ParentID = -1 and Name = %s;" % (next_code, kind, q(code), q(desc), q(c.name)))
        next_code += 1

    for c in sorted(countries, key=lambda c: c.name):
        if c.folded_into:
            continue
        for extra in c.extra_codes:
            add(c, 1, extra, "Additional dialling code")
        meta = c.meta
        idd = meta.preferred_international_prefix
        if not idd or not idd.isdigit():  # "8~10" waits for a dial tone; keep digits only
            alternatives = finite(meta.international_prefix)
            idd = alternatives[0] if alternatives else None
        if idd:
            add(c, 2, idd, "International call prefix")
        if meta.national_prefix:
            add(c, 3, meta.national_prefix, "National trunk prefix")
    write(os.path.join(out, "147_regions_prefixes.sql"),
          "-- Further codes of the countries: 1 additional dialling code, 2 international call prefix,\n"
          "-- 3 national trunk prefix. Generated by gen_regions.py from %s; do not edit.\n" % source, codes)

    print("%d top regions and %d areas in 136, %d countries in 146, %d codes in 147"
          % (len(top), len(rows) - len(top), len(ext), len(codes)))


if __name__ == "__main__":
    main()
