#!/usr/bin/python3
"""pdfops.py FILE: one line per drawn item of each page, for layout tests.

  page N mediabox X0 Y0 X1 Y1 filter=F
  text X Y FONT SIZE "TEXT" [matrix A B C D]
  rect X Y W H op=OP fill=R,G,B stroke=R,G,B lw=W
  line X1 Y1 X2 Y2 op=OP fill=R,G,B stroke=R,G,B lw=W
  path op=OP fill=R,G,B stroke=R,G,B lw=W : m X Y l X Y c X1 Y1 X2 Y2 X3 Y3 ... h

Text positions are absolute (the text matrix tracked through Td, TD, Tm and T*); TEXT
is the shown bytes decoded by the font's encoding, as a JSON string. Colours are 0-255.
"""
import json
import sys

from pypdf import PdfReader
from pypdf.generic import ContentStream
from pypdf._codecs import adobe_glyphs


def num(v):
    v = round(float(v), 3)
    if v == int(v):
        return str(int(v))
    return ("%.3f" % v).rstrip("0").rstrip(".")


def colour(c):
    return ",".join(str(int(round(float(x) * 255))) for x in c)


def mul(m1, m2):
    a, b, c, d, e, f = m1
    A, B, C, D, E, F = m2
    return [a * A + b * C, a * B + b * D, c * A + d * C, c * B + d * D, e * A + f * C + E, e * B + f * D + F]


def font_decoder(font):
    enc = font.get("/Encoding")
    table = {i: bytes([i]).decode("cp1252", errors="replace") for i in range(256)}
    if enc is not None:
        enc = enc.get_object()
        if isinstance(enc, dict) or hasattr(enc, "get"):
            base = enc.get("/BaseEncoding")
            if base is not None and base != "/WinAnsiEncoding":
                table = {i: chr(i) for i in range(256)}
            diffs = enc.get("/Differences") or []
            code = 0
            for item in diffs:
                if isinstance(item, (int,)) or hasattr(item, "as_numeric"):
                    code = int(item)
                else:
                    name = str(item)
                    ch = adobe_glyphs.get(name)
                    if ch is None and name.startswith("/uni"):
                        try:
                            ch = chr(int(name[4:8], 16))
                        except ValueError:
                            ch = None
                    table[code] = ch if ch is not None else "?"
                    code += 1
    return lambda data: "".join(table[b] for b in data)


def main(path):
    reader = PdfReader(path)
    for n, page in enumerate(reader.pages, 1):
        box = page.mediabox
        contents = page.get("/Contents")
        filt = "none"
        if contents is not None:
            obj = contents.get_object()
            if hasattr(obj, "get") and obj.get("/Filter") is not None:
                f = obj.get("/Filter")
                filt = ",".join(str(x) for x in f) if isinstance(f, list) else str(f)
        print("page %d mediabox %s %s %s %s filter=%s" % (n, num(box.left), num(box.bottom), num(box.right), num(box.top), filt))
        fonts = {}
        res = page.get("/Resources")
        if res is not None and "/Font" in res:
            for key, ref in res["/Font"].items():
                f = ref.get_object()
                fonts[key] = (str(f.get("/BaseFont", "?")).lstrip("/"), font_decoder(f))
        if contents is None:
            continue
        ops = ContentStream(page.get_contents(), reader).operations
        fill, stroke, lw = (0, 0, 0), (0, 0, 0), 1.0
        stack = []
        font, size = ("?", lambda d: d.decode("latin-1")), 0
        tm = tlm = [1, 0, 0, 1, 0, 0]
        leading = 0
        path = []

        def show(data):
            text = font[1](bytes(data)) if not isinstance(data, str) else data
            line = "text %s %s %s %s %s" % (num(tm[4]), num(tm[5]), font[0], num(size), json.dumps(text, ensure_ascii=False))
            if [round(x, 4) for x in tm[:4]] != [1, 0, 0, 1]:
                line += " matrix " + " ".join(num(x) for x in tm[:4])
            print(line)

        for operands, op in ops:
            op = op.decode() if isinstance(op, bytes) else op
            if op == "q":
                stack.append((fill, stroke, lw))
            elif op == "Q":
                fill, stroke, lw = stack.pop()
            elif op == "rg":
                fill = tuple(operands)
            elif op == "RG":
                stroke = tuple(operands)
            elif op == "g":
                fill = tuple(operands) * 3
            elif op == "G":
                stroke = tuple(operands) * 3
            elif op == "w":
                lw = float(operands[0])
            elif op == "BT":
                tm = tlm = [1, 0, 0, 1, 0, 0]
            elif op == "Tf":
                font = fonts.get(operands[0], ("?", lambda d: d.decode("latin-1")))
                size = float(operands[1])
            elif op == "TL":
                leading = float(operands[0])
            elif op in ("Td", "TD"):
                tx, ty = float(operands[0]), float(operands[1])
                if op == "TD":
                    leading = -ty
                tlm = mul([1, 0, 0, 1, tx, ty], tlm)
                tm = tlm
            elif op == "Tm":
                tlm = [float(x) for x in operands]
                tm = tlm
            elif op == "T*":
                tlm = mul([1, 0, 0, 1, 0, -leading], tlm)
                tm = tlm
            elif op == "Tj":
                show(operands[0])
            elif op == "'":
                tlm = mul([1, 0, 0, 1, 0, -leading], tlm)
                tm = tlm
                show(operands[0])
            elif op == "TJ":
                show(b"".join(bytes(x) for x in operands[0] if not hasattr(x, "as_numeric")))
            elif op in ("m", "l", "c", "v", "y", "re"):
                path.append((op, [float(x) for x in operands]))
            elif op == "h":
                path.append(("h", []))
            elif op in ("S", "s", "f", "F", "f*", "B", "B*", "b", "b*", "n"):
                style = "op=%s fill=%s stroke=%s lw=%s" % (op, colour(fill), colour(stroke), num(lw))
                if len(path) == 1 and path[0][0] == "re":
                    print("rect %s %s" % (" ".join(num(x) for x in path[0][1]), style))
                elif len(path) == 2 and path[0][0] == "m" and path[1][0] == "l":
                    print("line %s %s %s" % (" ".join(num(x) for x in path[0][1]), " ".join(num(x) for x in path[1][1]), style))
                else:
                    print("path %s : %s" % (style, " ".join(s + ("" if not v else " " + " ".join(num(x) for x in v)) for s, v in path)))
                path = []


if __name__ == "__main__":
    main(sys.argv[1])
