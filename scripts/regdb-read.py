#!/usr/bin/env python3
"""Independent reader of registry-database files: prints a database in the
text form of tools/regdb ("dump"), working from the file format alone
(block container header, key and value records, the scrambler of protected
databases). Used by the tests as an outside check of what the engine writes.

usage: regdb-read.py DB
"""
import struct
import sys


def scramble(data):
    return bytes(b ^ ((0xA5 + 61 * i) & 0xFF) for i, b in enumerate(data))


def escape(raw):
    out = []
    for c in raw:
        if c in (0x5C, 0x22):
            out.append('\\' + chr(c))
        elif c < 0x20 or c > 0x7E:
            out.append('\\x%02X' % c)
        else:
            out.append(chr(c))
    return ''.join(out)


def main(path):
    data = open(path, 'rb').read()
    if data[:8] != b'VBDFILE\0':
        sys.exit('not a block container file')
    version, = struct.unpack_from('<I', data, 8)
    free_head, end, header_size, last_block = struct.unpack_from('<4I', data, 24)
    if version != 1000 or header_size != 1064 or end > len(data):
        sys.exit('unexpected header')
    db_id, kind, protection = struct.unpack_from('<3I', data, 40)
    decode = scramble if protection == 3 else (lambda b: b)

    def block_in_use(offset):
        magic, size, state, _ = struct.unpack_from('<4I', data, offset - 16)
        return magic == 0xFEFE and state == 0x4E and offset - 16 + size <= end

    def name_at(offset, size):
        raw = decode(data[offset:offset + size])
        assert raw[-1] == 0, 'name without terminator'
        return raw[:-1]

    # The root is the first block in use.
    pos = header_size
    while pos + 16 < end:
        magic, size, state, _ = struct.unpack_from('<4I', data, pos)
        if magic == 0xFEFE and state == 0x4E:
            break
        pos = pos + size if magic == 0xFEFE else pos + 1
    root = pos + 16
    assert name_at(root + 32, struct.unpack_from('<I', data, root + 12)[0]) == b'DEVELOPER REGISTRY'

    lines = ['tag id=0x%08X kind=%d protection=%s' % (db_id, kind, 'protected' if protection == 3 else 'plain')]

    def dump(key, path):
        assert block_in_use(key)
        deleted, sig, _, name_size, _, first_value, _, first_child = struct.unpack_from('<8I', data, key)
        assert deleted == 0 and sig != 0
        lines.append('[%s]' % path)
        v = first_value
        while v:
            assert block_in_use(v)
            in_use, vsig, _, vname_size, vtype, vsize, _, nxt = struct.unpack_from('<8I', data, v)
            assert in_use == 1 and vsig != 0
            name = name_at(v + 32, vname_size)
            raw = decode(data[v + 32 + vname_size:v + 32 + vname_size + vsize])
            text = '@' if not name else '"%s"' % escape(name)
            if vtype == 1:
                text += '="%s"' % escape(raw.split(b'\0')[0])
            elif vtype == 0 and vsize == 4:
                text += '=dword:%08x' % struct.unpack('<I', raw)[0]
            else:
                text += '=hex:' + ','.join('%02x' % b for b in raw)
            lines.append(text)
            v = nxt
        c = first_child
        while c:
            assert block_in_use(c)
            cname_size, = struct.unpack_from('<I', data, c + 12)
            cname = name_at(c + 32, cname_size).decode('latin-1')
            dump(c, cname if not path else path + '\\' + cname)
            c = struct.unpack_from('<I', data, c + 24)[0]

    dump(root, '')
    print('\n'.join(lines))


if __name__ == '__main__':
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
