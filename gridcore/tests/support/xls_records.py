#!/usr/bin/python3
"""Independent record lister for .xls files (olefile, not gridcore).

  xls_records.py FILE            one line per record: offset, id (hex), data size
  xls_records.py --data FILE     the same with the record's data in hex
  xls_records.py --sheets FILE   one line per BOUNDSHEET: stored offset, and the
                                 id found at that offset with the section type
  xls_records.py --streams FILE  every stream of the compound file: path, size, md5
  xls_records.py --extract FILE DIR
                                 every stream written to DIR/<n>; prints
                                 "<n> <path> <size>" with the path's characters
                                 as hex when they are not printable
"""
import hashlib
import struct
import sys

import olefile


def workbook(path):
    ole = olefile.OleFileIO(path)
    try:
        return ole.openstream('Workbook').read()
    finally:
        ole.close()


def records(data):
    pos = 0
    while pos + 4 <= len(data):
        rid, size = struct.unpack_from('<HH', data, pos)
        if rid == 0:
            break
        yield pos, rid, data[pos + 4:pos + 4 + size]
        pos += 4 + size


def main(argv):
    if argv[1] == '--streams':
        ole = olefile.OleFileIO(argv[2])
        for entry in ole.listdir(streams=True, storages=False):
            data = ole.openstream(entry).read()
            print('/'.join(entry), len(data), hashlib.md5(data).hexdigest())
        ole.close()
        return 0
    if argv[1] == '--extract':
        ole = olefile.OleFileIO(argv[2])
        for n, entry in enumerate(ole.listdir(streams=True, storages=False)):
            data = ole.openstream(entry).read()
            with open('%s/%d' % (argv[3], n), 'wb') as f:
                f.write(data)
            name = '/'.join(''.join(c if ' ' < c < '~' else '\\x%02x' % ord(c) for c in part) for part in entry)
            print(n, name, len(data))
        ole.close()
        return 0
    if argv[1] == '--sheets':
        data = workbook(argv[2])
        for pos, rid, body in records(data):
            if rid == 0x0085:
                off = struct.unpack_from('<I', body, 0)[0]
                at_id, = struct.unpack_from('<H', data, off) if off + 2 <= len(data) else (0,)
                kind = struct.unpack_from('<H', data, off + 6)[0] if off + 8 <= len(data) else 0
                print(off, '%04x' % at_id, '%04x' % kind)
        return 0
    with_data = argv[1] == '--data'
    data = workbook(argv[2] if with_data else argv[1])
    for pos, rid, body in records(data):
        if with_data:
            print(pos, '%04x' % rid, len(body), body.hex() or '-')
        else:
            print(pos, '%04x' % rid, len(body))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
