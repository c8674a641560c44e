#!/usr/bin/env python3
"""Writes small FAT12 floppy images into the directory given, as seeds for the FAT drive's
fuzz target: one whole tree, and the same tree with the damage a hostile image carries
(chains that loop, directories and files whose chains cross, many directories along one
chain, a directory whose cluster the FAT calls free).

usage: fuzz/fat_seeds.py DIR
"""
import os
import struct
import sys

SECTOR = 512
CLUSTERS = 60   # one sector each
ROOT_ENTRIES = 32
FAT_SECTORS = 1
DATA = SECTOR * (1 + 2 * FAT_SECTORS + ROOT_ENTRIES * 32 // SECTOR)


class Floppy:
    def __init__(self):
        self.image = bytearray(DATA + CLUSTERS * SECTOR)
        boot = struct.pack('<3s8sHBHBHHBHHHLL', b'\xeb\x3c\x90', b'SEEDMAKE', SECTOR, 1, 1, 2, ROOT_ENTRIES,
                           len(self.image) // SECTOR, 0xF8, FAT_SECTORS, 9, 2, 0, 0)
        self.image[0:len(boot)] = boot
        self.image[510:512] = b'\x55\xaa'
        self.fat = [0xFF8, 0xFFF] + [0] * CLUSTERS

    def link(self, cluster, to):
        self.fat[cluster] = to

    def chain(self, first, count):
        for c in range(first, first + count - 1):
            self.link(c, c + 1)
        self.link(first + count - 1, 0xFFF)

    def entry(self, directory, index, name, attributes, cluster, size=0):
        at = DATA - ROOT_ENTRIES * 32 if directory == 0 else DATA + (directory - 2) * SECTOR
        self.image[at + 32 * index:at + 32 * index + 32] = struct.pack('<11sB14xHL', name, attributes, cluster, size)

    def file(self, directory, index, name, first, size):
        self.entry(directory, index, name, 0x20, first, size)
        clusters = (size + SECTOR - 1) // SECTOR
        self.chain(first, clusters)
        data = bytes((i * 7 + first) & 0xFF for i in range(size))
        self.image[DATA + (first - 2) * SECTOR:DATA + (first - 2) * SECTOR + size] = data

    def subdirectory(self, parent, index, name, cluster):
        self.entry(parent, index, name, 0x10, cluster)
        self.chain(cluster, 1)
        self.entry(cluster, 0, b'.          ', 0x10, cluster)
        self.entry(cluster, 1, b'..         ', 0x10, parent)

    def bytes(self):
        table = bytearray(FAT_SECTORS * SECTOR)
        for c, v in enumerate(self.fat):
            at = c + c // 2
            pair = table[at] | (table[at + 1] << 8)
            pair = (pair & 0x000F) | (v << 4) if c & 1 else (pair & 0xF000) | v
            table[at:at + 2] = struct.pack('<H', pair)
        out = bytearray(self.image)
        for copy in range(2):
            out[SECTOR * (1 + copy):SECTOR * (2 + copy)] = table
        return bytes(out)


def tree():
    """\\FILE.TXT (clusters 3-5), \\DIR (2) holding SUB (6) and B.TXT (7), \\DIR\\SUB holding C.TXT (8)."""
    f = Floppy()
    f.entry(0, 0, b'SEED       ', 0x08, 0)
    f.subdirectory(0, 1, b'DIR        ', 2)
    f.file(0, 2, b'FILE    TXT', 3, 1200)
    f.subdirectory(2, 2, b'SUB        ', 6)
    f.file(2, 3, b'B       TXT', 7, 300)
    f.file(6, 2, b'C       TXT', 8, 100)
    return f


def many_along_one_chain(f):
    for i in range(20):
        f.entry(0, 3 + i, b'D%-10d' % i, 0x10, 20 + i)
    f.chain(20, 20)


SHAPES = {
    'tree': lambda f: None,
    'directory-loop': lambda f: f.link(2, 2),
    'directories-cross': lambda f: f.link(2, 6),
    'file-loop': lambda f: f.link(4, 3),
    'files-cross': lambda f: f.link(3, 7),
    'file-into-directory': lambda f: f.link(4, 6),
    'directories-along-one-chain': many_along_one_chain,
    'directory-on-a-free-cluster': lambda f: f.link(6, 0),
}

if __name__ == '__main__':
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    os.makedirs(sys.argv[1], exist_ok=True)
    for name, spoil in SHAPES.items():
        f = tree()
        spoil(f)
        with open(os.path.join(sys.argv[1], 'seed-' + name + '.img'), 'wb') as out:
            out.write(f.bytes())
