#!/usr/bin/env python3
"""Independent reader of registry-database files: prints a database in the
text form of tools/regdb ("dump"), working from the file format alone
(block container header, key and value records, the scrambler of protected
databases). Used by the tests as an outside check of what the engine writes
and of which damaged files it refuses.

A file is refused (message on stderr, exit status 1) unless it is sound:
the container header describes a blocks area inside the file, every key
and value below the root is reached exactly once, every record is in use
and lies inside its block, every stored name ends with its only zero byte
and matches its hash, and every key name is non-empty, has no backslash,
is unique among its siblings (case aside) and gives a path of at most 259
characters.

usage: regdb-read.py DB
"""
import struct
import sys

SCRAMBLER = bytes.fromhex('E9278C3FA6145D4BA291C73E60D52B17')
MAX_PATH = 260


class Damaged(Exception):
    pass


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


def name_hash(raw):
    return sum(c - 32 if 0x61 <= c <= 0x7A else c for c in raw)


def read(path):
    data = open(path, 'rb').read()

    def words(offset, n):
        if offset + 4 * n > len(data):
            raise Damaged('read past the end of the file at %d' % offset)
        return struct.unpack_from('<%dI' % n, data, offset)

    if len(data) < 40 or data[:8] != b'VBDFILE\0':
        raise Damaged('not a block container file')
    free_head, end, header_size, last_block = words(24, 4)
    if header_size != 1064 or end < header_size or end > len(data) or last_block > end:
        raise Damaged('container header does not describe the file')
    if free_head and not header_size <= free_head <= end - 16:
        raise Damaged('free list starts outside the blocks area')
    db_id, kind, protection = words(40, 3)
    if protection == 4:
        decode = lambda b: b
    elif protection == 3 and kind in (1, 3) and all(
            data[52 + 16 * i:68 + 16 * i] == SCRAMBLER for i in range(3)):
        decode = scramble
    else:
        raise Damaged('unknown protection')

    def first_block(start):
        if end == header_size:
            return 0
        pos = header_size if start == 0 else start
        if pos >= end:
            pos = 0
        while pos and pos + 16 < end:
            if words(pos, 1)[0] == 0xFEFE:
                return pos
            pos += 1
        return 0

    def capacity(offset):
        at = offset - 16
        if at < header_size or at > end or end - at < 16:
            return 0
        magic, size, state, _ = words(at, 4)
        if magic != 0xFEFE or state != 0x4E or size < 16 or size > end - at:
            return 0
        return size - 16

    def record(offset, is_value):
        cap = capacity(offset)
        if cap < 32:
            raise Damaged('link to %d names no block in use' % offset)
        rec = words(offset, 8)
        name_size = rec[3]
        if not 1 <= name_size <= min(MAX_PATH, cap - 32):
            raise Damaged('bad name size at %d' % offset)
        if is_value and rec[5] > cap - 32 - name_size:
            raise Damaged('value data runs past its block at %d' % offset)
        return rec

    def name_at(offset, size, stored_hash, key_name):
        raw = decode(data[offset:offset + size])
        if len(raw) != size or raw.find(0) != size - 1:
            raise Damaged('name at %d does not end with its only zero' % offset)
        raw = raw[:-1]
        if name_hash(raw) != stored_hash:
            raise Damaged('name at %d does not match its hash' % offset)
        if key_name and (not raw or 0x5C in raw):
            raise Damaged('key name at %d cannot be named in a path' % offset)
        return raw

    # The root is the first block in use.
    at = first_block(0)
    root = 0
    while at:
        _, size, state, _ = words(at, 4)
        if state == 0x4E:
            root = at + 16
            break
        nxt = at + size if 16 <= size <= end - at else at + 1
        at = 0 if nxt >= end else first_block(nxt)
    if not root:
        raise Damaged('no root key')
    rec = record(root, False)
    if name_at(root + 32, rec[3], rec[2], True).upper() != b'DEVELOPER REGISTRY':
        raise Damaged('first block is not the root key')

    seen = {root}
    lines = ['tag id=0x%08X kind=%d protection=%s' % (db_id, kind, 'protected' if protection == 3 else 'plain')]

    def visit(offset):
        if offset in seen:
            raise Damaged('block %d is reached twice' % offset)
        seen.add(offset)

    # Check the whole tree first, as the engine does when it opens the file.
    tree = {}
    pending = [root]
    while pending:
        key = pending.pop()
        deleted, sig, _, _, _, first_value, _, first_child = record(key, False)
        if deleted or not sig:
            raise Damaged('key at %d is not in use' % key)
        values = []
        v = first_value
        while v:
            rec = record(v, True)
            visit(v)
            in_use, vsig, vhash, vname_size, vtype, vsize, _, nxt = rec
            if in_use != 1 or not vsig:
                raise Damaged('value at %d is not in use' % v)
            name = name_at(v + 32, vname_size, vhash, False)
            raw = decode(data[v + 32 + vname_size:v + 32 + vname_size + vsize])
            values.append((name, vtype, raw))
            v = nxt
        children = []
        c = first_child
        while c:
            rec = record(c, False)
            visit(c)
            pending.append(c)
            children.append(c)
            c = rec[6]
        names = []
        for c in children:
            rec = record(c, False)
            deleted, sig = rec[0], rec[1]
            if deleted or not sig:
                raise Damaged('key at %d is not in use' % c)
            name = name_at(c + 32, rec[3], rec[2], True)
            if name.upper() in names:
                raise Damaged('two subkeys named %s' % name.decode('latin-1'))
            names.append(name.upper())
        tree[key] = (values, children)

    def dump(key, path):
        lines.append('[%s]' % path)
        values, children = tree[key]
        for name, vtype, raw in values:
            text = '@' if not name else '"%s"' % escape(name)
            if vtype == 1:
                text += '="%s"' % escape(raw.split(b'\0')[0])
            elif vtype == 0 and len(raw) == 4:
                text += '=dword:%08x' % struct.unpack('<I', raw)[0]
            else:
                text += '=hex:' + ','.join('%02x' % b for b in raw)
            lines.append(text)
        for c in children:
            rec = record(c, False)
            cname = decode(data[c + 32:c + 32 + rec[3]])[:-1].decode('latin-1')
            sub = cname if not path else path + '\\' + cname
            if len(sub) >= MAX_PATH:
                raise Damaged('key path longer than %d characters' % (MAX_PATH - 1))
            dump(c, sub)

    dump(root, '')
    return '\n'.join(lines)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    try:
        text = read(sys.argv[1])
    except Damaged as e:
        sys.exit('regdb-read: %s: %s' % (sys.argv[1], e))
    print(text)


if __name__ == '__main__':
    main()
