#!/usr/bin/env python3
"""Writes help strings into the enumerators of a compiled type library.

    tlb-enum-help.py TABLE IN.tlb OUT.tlb

widl takes no helpstring on an enum value, so this build step adds them to the
.tlb it wrote. TABLE has one line per enumerator: enumeration, value,
enumerator, "help string". Anything unexpected stops the build: a table line
that matches nothing, an enumerator of a listed enumeration without a line, a
value that differs, or a file laid out otherwise than below.

The file (MSFT):
  header (0x54 bytes), one more int (help-DLL string) if varflags has 0x100,
  one int per type info (its place in the type-info table),
  the segment directory: 15 x {offset, length, -1, 0x0f},
  the segments, then each type info's member block at its memoffset:
      int infolen; records (infolen bytes); then n ints each of
      member ids, name offsets, record offsets (n = functions + variables).
  A variable record is 5 ints (size | index << 16, type, flags,
  kind | descsize << 16, value) and then optional ints in a fixed order:
  help context, help string, ... A reader takes the optional ones the size
  covers, so a help string needs a record of at least 7 ints.
  The string table is a run of pieces: int16 length, ANSI bytes, padded
  with 'W' to a multiple of 4 and to at least 8 bytes. Readers walk it
  from the start, so new pieces go at its end. It has no hash (names do).

Only the segment directory and the memoffsets hold file positions; everything
else is relative to its segment. So the enum blocks and the string table are
rebuilt and the file is laid out again in its own order, every segment and
block keeping its bytes and only those positions changing.
"""

import os
import shlex
import struct
import sys

HEADER_SIZE = 0x54
HELP_DLL_FLAG = 0x100
SEGMENTS = 15
SEG_TYPEINFO, SEG_NAME, SEG_STRING, SEG_CUSTDATA = 0, 7, 8, 11
TKIND_ENUM = 0
VAR_CONST = 2
VT_I4 = 3
VAR_HELPCONTEXT = 0x14  # first optional field; the mandatory part ends here
VAR_HELPSTRING = 0x18


class PatchError(Exception):
    pass


def i32(buf, off):
    return struct.unpack_from('<i', buf, off)[0]


def u32(buf, off):
    return struct.unpack_from('<I', buf, off)[0]


def put32(buf, off, value):
    struct.pack_into('<i', buf, off, value)


def read_table(path):
    """{enumeration: {enumerator: (value, help string)}}"""
    table = {}
    with open(path, encoding='utf-8') as f:
        for n, line in enumerate(f, 1):
            fields = shlex.split(line, comments=True)
            if not fields:
                continue
            where = f'{path}:{n}'
            if len(fields) != 4:
                raise PatchError(f'{where}: want enumeration, value, enumerator, "help string"')
            enum, value, name, text = fields
            try:
                value = int(value)
            except ValueError:
                raise PatchError(f'{where}: value {value!r} is not a number')
            # The library keeps its strings in its ANSI code page; ASCII reads the same in all.
            if not text.isascii() or len(text) > 0x7fff:
                raise PatchError(f'{where}: help string must be ASCII and shorter than 32768')
            if name in table.setdefault(enum, {}):
                raise PatchError(f'{where}: {enum}.{name} listed twice')
            table[enum][name] = (value, text)
    return table


def piece_size(length):
    return max(8, (2 + length + 3) & ~3)


def string_piece(text):
    raw = text.encode('ascii')
    piece = struct.pack('<H', len(raw)) + raw
    return piece + b'W' * (piece_size(len(raw)) - len(piece))


class StringTable:
    """The string segment, grown by the pieces not in it yet."""

    def __init__(self, seg):
        self.data = bytearray(seg)
        self.offsets = {}
        off = 0
        while off < len(seg):
            size = piece_size(struct.unpack_from('<H', seg, off)[0])
            self.offsets.setdefault(bytes(seg[off:off + size]), off)
            off += size
        if off != len(seg):
            raise PatchError('string table does not end on a whole string')

    def add(self, text):
        piece = string_piece(text)
        if piece not in self.offsets:
            self.offsets[piece] = len(self.data)
            self.data += piece
        return self.offsets[piece]


class TypeLib:
    def __init__(self, data):
        if data[:4] != b'MSFT':
            raise PatchError('not an MSFT type library')
        self.data = data
        count = i32(data, 0x20)
        pos = HEADER_SIZE + (4 if i32(data, 0x14) & HELP_DLL_FLAG else 0)
        self.ti_offsets = struct.unpack_from(f'<{count}i', data, pos)
        self.segdir = pos + 4 * count
        self.prefix_end = self.segdir + 16 * SEGMENTS
        self.segs = [struct.unpack_from('<2i', data, self.segdir + 16 * i) for i in range(SEGMENTS)]

    def seg(self, i):
        off, length = self.segs[i]
        return self.data[off:off + length] if off != -1 else b''

    def name(self, name_offset):
        # Each name: hreftype, next in hash chain, length (low byte) | hash << 16, text.
        off = self.segs[SEG_NAME][0] + name_offset
        length = u32(self.data, off + 8) & 0xff
        return self.data[off + 12:off + 12 + length].decode('ascii')

    def typeinfos(self):
        """(position of the type info record in the file, kind, memoffset, functions, variables)"""
        for ti in self.ti_offsets:
            at = self.segs[SEG_TYPEINFO][0] + ti
            elements = u32(self.data, at + 0x18)
            yield at, i32(self.data, at) & 0xf, i32(self.data, at + 4), elements & 0xffff, elements >> 16

    def block_size(self, memoffset, members):
        return 4 + i32(self.data, memoffset) + 12 * members

    def const_value(self, value):
        # A small value is kept in the field itself (bit 31, type in 26..30);
        # any other lives in the custom-data segment as type (2 bytes) and value.
        if value < 0:
            return (value >> 26) & 0x1f, value & 0x3ffffff
        at = self.segs[SEG_CUSTDATA][0] + value
        return struct.unpack_from('<H', self.data, at)[0], i32(self.data, at + 2)


def rebuild_enum_block(lib, memoffset, variables, enum, helps, strings):
    """The enum's member block with every variable record carrying its help string."""
    block = lib.data[memoffset:memoffset + lib.block_size(memoffset, variables)]
    infolen = i32(block, 0)
    records = block[4:4 + infolen]
    arrays = block[4 + infolen:]
    names = struct.unpack_from(f'<{variables}i', arrays, 4 * variables)
    offsets = struct.unpack_from(f'<{variables}i', arrays, 8 * variables)
    out = bytearray()
    new_offsets = []
    expected = 0
    seen = set()
    for i in range(variables):
        # Readers step from one record to the next by its size, so records stay in order.
        if offsets[i] != expected:
            raise PatchError(f'{enum}: variable records out of order')
        size = u32(records, expected) & 0xffff
        if size < VAR_HELPCONTEXT or expected + size > infolen:
            raise PatchError(f'{enum}: bad variable record size {size}')
        record = bytearray(records[expected:expected + size])
        expected += size

        name = lib.name(names[i])
        if name not in helps:
            raise PatchError(f'{enum}.{name} has no help string in the table')
        want, text = helps[name]
        seen.add(name)
        if u32(record, 12) & 0xffff != VAR_CONST:
            raise PatchError(f'{enum}.{name} is not a constant')
        vt, value = lib.const_value(i32(record, 16))
        if (vt, value) != (VT_I4, want):
            raise PatchError(f'{enum}.{name} is {value} (type {vt}), the table says {want}')

        if size < VAR_HELPSTRING + 4:
            defaults = struct.pack('<ii', 0, -1)  # help context none, help string none
            record += defaults[size - VAR_HELPCONTEXT:]
            put32(record, 0, (u32(record, 0) & ~0xffff) | len(record))
        put32(record, VAR_HELPSTRING, strings.add(text))
        new_offsets.append(len(out))
        out += record
    if expected != infolen:
        raise PatchError(f'{enum}: records other than its variables')
    missing = set(helps) - seen
    if missing:
        raise PatchError(f'{enum} has no enumerator {", ".join(sorted(missing))}')
    return (struct.pack('<i', len(out)) + out + arrays[:8 * variables]
            + struct.pack(f'<{variables}i', *new_offsets))


def patch(data, table):
    lib = TypeLib(data)

    # Every byte after the segment directory belongs to a segment or a member block.
    regions = {}
    for i, (off, length) in enumerate(lib.segs):
        if off != -1:
            regions[('seg', i)] = (off, length)
    for _, _, memoffset, functions, variables in lib.typeinfos():
        if functions + variables:
            size = lib.block_size(memoffset, functions + variables)
            if regions.setdefault(('block', memoffset), (memoffset, size)) != (memoffset, size):
                raise PatchError(f'member blocks at {memoffset:#x} differ in size')
    order = sorted(regions, key=lambda k: regions[k])
    pos = lib.prefix_end
    for key in order:
        off, length = regions[key]
        if off != pos:
            raise PatchError(f'bytes at {pos:#x} belong to no segment or member block')
        pos += length
    if pos != len(data):
        raise PatchError(f'bytes at {pos:#x} belong to no segment or member block')
    if lib.segs[SEG_STRING][0] == -1:
        raise PatchError('the library has no string table')

    contents = {}
    strings = StringTable(lib.seg(SEG_STRING))
    found = set()
    for at, kind, memoffset, functions, variables in lib.typeinfos():
        name = lib.name(i32(data, at + 0x34))
        if kind != TKIND_ENUM or name not in table:
            continue
        if name in found:
            raise PatchError(f'two enumerations named {name}')
        found.add(name)
        if functions or not variables:
            raise PatchError(f'{name}: an enumeration with functions or without values')
        contents[('block', memoffset)] = rebuild_enum_block(
            lib, memoffset, variables, name, table[name], strings)
    missing = set(table) - found
    if missing:
        raise PatchError(f'no enumeration named {", ".join(sorted(missing))}')
    contents[('seg', SEG_STRING)] = bytes(strings.data)

    # Lay the regions out again in their own order; map each old start to its new one.
    moved = {}
    pos = lib.prefix_end
    for key in order:
        off, length = regions[key]
        moved.setdefault(off, pos)
        pos += len(contents[key]) if key in contents else length
    moved[len(data)] = pos

    head = bytearray(data[:lib.prefix_end])
    for i, (off, _) in enumerate(lib.segs):
        if off != -1:
            put32(head, lib.segdir + 16 * i, moved[off])
            put32(head, lib.segdir + 16 * i + 4, len(contents.get(('seg', i), lib.seg(i))))
    typeinfo_seg = bytearray(lib.seg(SEG_TYPEINFO))
    for at, _, memoffset, _, _ in lib.typeinfos():
        # An empty type info points where its block would be: a region start or the end.
        if memoffset not in moved:
            raise PatchError(f'memoffset {memoffset:#x} points into the middle of a block')
        put32(typeinfo_seg, at - lib.segs[SEG_TYPEINFO][0] + 4, moved[memoffset])
    contents[('seg', SEG_TYPEINFO)] = bytes(typeinfo_seg)

    out = bytearray(head)
    for key in order:
        off, length = regions[key]
        out += contents.get(key, data[off:off + length])
    return bytes(out)


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    table_path, in_path, out_path = argv[1:]
    try:
        with open(in_path, 'rb') as f:
            data = f.read()
        patched = patch(data, read_table(table_path))
    except (PatchError, struct.error, UnicodeDecodeError) as e:
        sys.stderr.write(f'{argv[0]}: {in_path}: cannot write enumerator help strings: {e}\n')
        return 1
    # Through a temporary file: a failed run must leave no output make would take as done.
    tmp = out_path + '.tmp'
    with open(tmp, 'wb') as f:
        f.write(patched)
    os.replace(tmp, out_path)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
