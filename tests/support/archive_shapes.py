#!/usr/bin/env python3
"""Archives of shapes that archive drives must take or refuse, each a few hundred bytes.

usage: archive_shapes.py SHAPE OUT     writes one shape to OUT
       archive_shapes.py --all DIR     writes every shape to DIR/SHAPE (fuzz seeds)
"""
import gzip
import io
import random
import struct
import sys
import tarfile
import zipfile
import zlib


def crc16(data):
    """The CRC-16 of LHA headers and data (polynomial 0xA001, reflected)."""
    c = 0
    for b in data:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
    return c


def lha0(name, data):
    """An LHA level 0 member, stored: the name as raw bytes, no character set given."""
    h = b'-lh0-' + struct.pack('<IIIBB', len(data), len(data), 0x21, 0x20, 0)
    h += bytes([len(name)]) + name + struct.pack('<H', crc16(data))
    return bytes([len(h), sum(h) & 0xFF]) + h + data


def lha2(extensions, data, os_id=b'M'):
    """An LHA level 2 member, stored, named by its extended headers."""
    def ext(kind, body):
        return struct.pack('<H', 3 + len(body)) + bytes([kind]) + body
    crc_ext = ext(0x00, b'\0\0\0')
    rest = b''.join(ext(k, b) for k, b in extensions) + b'\0\0'
    h = bytearray(struct.pack('<H', 0) + b'-lh0-' + struct.pack('<IIIBB', len(data), len(data), 0, 0x20, 2)
                  + struct.pack('<H', crc16(data)) + os_id + struct.pack('<H', len(crc_ext)) + crc_ext[2:] + rest)
    struct.pack_into('<H', h, 0, len(h))
    struct.pack_into('<H', h, 27, crc16(bytes(h)))   # the header CRC, over the header with it zero
    return bytes(h) + data


OK_LHA = lha2([(0x01, b'OK.TXT')], b'ok\r\n')
CP932_NAME = bytes.fromhex('836583588367') + b'.TXT'   # three katakana in code page 932


def tar_header(name, size, kind, offset=0):
    """A GNU tar header block."""
    h = bytearray(512)
    h[0:len(name)] = name
    h[100:108] = b'0000644\0'
    h[108:116] = b'0000000\0'
    h[116:124] = b'0000000\0'
    h[124:136] = b'%011o\0' % size
    h[136:148] = b'%011o\0' % 0
    h[156:157] = kind
    h[257:265] = b'ustar  \0'
    h[369:381] = b'%011o\0' % offset
    h[148:156] = b' ' * 8
    h[148:156] = b'%06o\0 ' % sum(h)
    return bytes(h)


def tar_of(members, **options):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode='w', **options) as t:
        for info, data in members:
            t.addfile(info, io.BytesIO(data) if data is not None else None)
    return out.getvalue()


def tar_file(name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    return info, data


def tar_link(name, target, kind):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = target
    return info, None


def cpio_newc(members):
    out = b''
    for i, (name, data) in enumerate(members + [(b'TRAILER!!!', b'')]):
        mode = 0o100644 if data or name != b'TRAILER!!!' else 0
        fields = [i + 1, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0]
        h = b'070701' + b''.join(b'%08X' % f for f in fields) + name + b'\0'
        out += h + b'\0' * (-len(h) % 4) + data + b'\0' * (-len(data) % 4)
    return out


def zip_with_bad_utf8_name():
    """A zip whose first name claims UTF-8 (flag bit 11) but is not, then OK.TXT."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, 'w') as z:
        z.writestr('BAD.TXT', b'bad\r\n')
        z.writestr('OK.TXT', b'ok\r\n')
    b = bytearray(out.getvalue().replace(b'BAD.TXT', b'\xff\xfe\xfd.TXT'))
    for signature, flags in ((b'PK\x03\x04', 6), (b'PK\x01\x02', 8)):
        at = b.find(signature)
        while at >= 0:
            struct.pack_into('<H', b, at + flags, struct.unpack_from('<H', b, at + flags)[0] | 0x800)
            at = b.find(signature, at + 4)
    return bytes(b)


def xar_link_twice():
    """A xar whose one file says twice that it is the original of a hard link."""
    toc = (b'<?xml version="1.0" encoding="UTF-8"?>\n<xar><toc><file id="1"><name>A.TXT</name>'
           b'<type link="original">file</type><type link="original">file</type></file></toc></xar>\n')
    packed = zlib.compress(toc)
    return struct.pack('>IHHQQI', 0x78617221, 28, 1, len(packed), len(toc), 0) + packed


def lzma_big_dictionary():
    """A tar in the .lzma form whose header asks for a 128 MiB dictionary."""
    import lzma
    raw = bytearray(lzma.compress(tar_of([tar_file('A.TXT', b'hello\r\n')], format=tarfile.USTAR_FORMAT),
                                  format=lzma.FORMAT_ALONE,
                                  filters=[{'id': lzma.FILTER_LZMA1, 'dict_size': 1 << 20}]))
    struct.pack_into('<I', raw, 1, 1 << 27)
    return bytes(raw)


def xz_dictionary(props):
    """A tar in the .xz form whose LZMA2 filter asks for the dictionary `props` says
    (2 ** (props / 2 + 12) bytes for an even value): its block header made to say so."""
    import lzma
    raw = bytearray(lzma.compress(tar_of([tar_file('A.TXT', b'hello\r\n')], format=tarfile.USTAR_FORMAT),
                                  format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32,
                                  filters=[{'id': lzma.FILTER_LZMA2, 'dict_size': 1 << 20}]))
    size = (raw[12] + 1) * 4   # the block header, after the 12 bytes of the stream header
    at = raw.index(b'\x21\x01', 12, 12 + size) + 2   # LZMA2, one byte of properties
    raw[at] = props
    struct.pack_into('<I', raw, 12 + size - 4, zlib.crc32(bytes(raw[12:12 + size - 4])))
    return bytes(raw)


def zstd_window(window_log):
    """A zstd frame of one raw block holding a tar, with a window of 2 ** window_log bytes."""
    data = tar_of([tar_file('A.TXT', b'hello\r\n')], format=tarfile.USTAR_FORMAT)
    header = struct.pack('<IBB', 0xFD2FB528, 0, (window_log - 10) << 3)   # no content size
    return header + struct.pack('<I', (len(data) << 3) | 1)[:3] + data   # last block, raw


def rpm():
    """An RPM package: the lead, two empty headers, and a gzip cpio payload holding A.TXT."""
    lead = bytes([0xED, 0xAB, 0xEE, 0xDB, 3, 0]) + struct.pack('>HH', 0, 1) + b'velm'.ljust(66, b'\0')
    lead += struct.pack('>HH', 1, 5) + bytes(16)
    header = bytes([0x8E, 0xAD, 0xE8, 0x01]) + bytes(4) + struct.pack('>II', 0, 0)
    return lead + header + header + gzip.compress(cpio_newc([(b'A.TXT', b'hi\r\n')]))


SHAPES = {
    # Names in legacy code pages: raw bytes, a declared code page, UTF-16.
    'lha-raw-cp932': lambda: lha0(CP932_NAME, b'kanji\r\n') + OK_LHA + b'\0',
    'lha-codepage-cp932': lambda: lha2([(0x46, struct.pack('<I', 932)), (0x01, CP932_NAME)], b'kanji\r\n')
    + OK_LHA + b'\0',
    'lha-utf16': lambda: lha2([(0x44, 'テスト.TXT'.encode('utf-16le'))], b'utf16\r\n', b'w') + OK_LHA + b'\0',
    'zip-bad-utf8': zip_with_bad_utf8_name,
    # Shapes that make the library loop or grow.
    'xar-link-twice': xar_link_twice,
    'lzma-big-dictionary': lzma_big_dictionary,
    # The largest dictionaries of common presets (xz -9e and 7z -mx=9: 64 MiB; zstd --ultra
    # -22: a window of 128 MiB), and one of 1 GiB.
    'xz-64m-dictionary': lambda: xz_dictionary(28),
    'zstd-128m-window': lambda: zstd_window(27),
    'xz-1g-dictionary': lambda: xz_dictionary(36),
    # A tar.gz of 20,000 bytes that do not pack: zlib's window is taken as its data comes.
    'tar-gz-random': lambda: gzip.compress(tar_of([tar_file('R.BIN', random.Random(7).randbytes(20000))]), mtime=0),
    # Compressions read through an outside program (a header is enough to ask for it).
    'lzo-header': lambda: bytes.fromhex('894c5a4f000d0a1a0a1030206009400105030000010000') + bytes.fromhex('81a4') + bytes(12),
    'rpm': rpm,
    # Paths: one longer than a host path may be, ones that climb out, and many of some length.
    'tar-long-name': lambda: tar_of([tar_file('DIR/' + 'x' * 5000, b'long\r\n'), tar_file('DIR/OK.TXT', b'ok\r\n')],
                                    format=tarfile.PAX_FORMAT),
    'tar-dotdot': lambda: tar_of([tar_file('../EVIL.TXT', b'evil'), tar_file('DIR/../../EVIL2.TXT', b'evil'),
                                  tar_file('DIR/IN.TXT', b'in\r\n'), tar_file('OK.TXT', b'ok\r\n')]),
    'tar-many-names': lambda: tar_of([tar_file('N%03d' % i + 'n' * 96, b'%d' % i) for i in range(100)],
                                     format=tarfile.PAX_FORMAT),
    # Empty archives.
    'zip-empty': lambda: zipfile_empty(),
    'gzip-empty': lambda: gzip.compress(b''),
    'tar-label-only': lambda: tar_header(b'MYLABEL', 0, b'V') + bytes(1024),
    'tar-later-volume': lambda: tar_header(b'BIG.DAT', 512, b'M', offset=4096) + b'v' * 512 + bytes(1024),
    # Links: hard links read their target's data; symbolic links are not files here. And a
    # name given twice: the later member wins.
    'tar-links': lambda: tar_of([tar_file('DATA.BIN', bytes(range(256)) * 12), tar_link('LINK.BIN', 'DATA.BIN', tarfile.LNKTYPE),
                                 tar_link('SUB/DEEP.BIN', 'DATA.BIN', tarfile.LNKTYPE),
                                 tar_link('SYM.BIN', 'DATA.BIN', tarfile.SYMTYPE),
                                 tar_file('TWICE.TXT', b'first\r\n'), tar_file('TWICE.TXT', b'second\r\n')],
                                format=tarfile.GNU_FORMAT),
}


def zipfile_empty():
    out = io.BytesIO()
    zipfile.ZipFile(out, 'w').close()
    return out.getvalue()


def main(argv):
    if len(argv) == 3 and argv[1] == '--all':
        for name, make in SHAPES.items():
            with open(f'{argv[2]}/{name}', 'wb') as f:
                f.write(make())
        return 0
    if len(argv) != 3 or argv[1] not in SHAPES:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[2], 'wb') as f:
        f.write(SHAPES[argv[1]]())
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
