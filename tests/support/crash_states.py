#!/usr/bin/env python3
"""Power-cut states of a run, and the checks that must hold in each of them.

Runs COMMAND under strace, recording every file-system system call it makes (the kernel's
boundary, so nothing of the program is trusted: stdio, libstdc++ and our own code all end
there). From the trace it builds the states a power cut could leave below ROOT at every
point of the run, under a conservative model of the file system:
  - what was there before the run, and every operation made durable before the point, is
    there: a file's data by fsync/fdatasync of that file, a directory's entries (creates,
    renames, links, unlinks, mkdirs) by fsync of that directory, everything by syncfs/sync;
  - every other operation may be there or not, as long as each file's data is a prefix of
    its writes and each directory's operations persist in the order they were made (an
    operation on two directories, a rename between them, in both orders).
Per point it explores each single dropped operation, each prefix of the pending ones and
RANDOM_STATES random subsets (a fixed seed), and checks the invariants named on the command
line in each state. The replay of the whole trace must give the tree the run left, byte for
byte, so a call the model misses cannot pass unnoticed; a call it cannot model on a file
below ROOT (a shared writable mapping, an unknown ioctl, ...) fails the run.

usage: crash_states.py --root DIR [--cwd DIR] [--quiet] [--whole PATH]... [--set DIR]...
                       [--install DEST --kept DIR] [--exit-status N] -- COMMAND...
Prints "points P, states S, violations V"; exit status 0 only when V is 0 and the trace
was modelled whole.
"""
import argparse
import hashlib
import os
import random
import re
import subprocess
import sys
import tempfile

RANDOM_STATES = 200
SEED = 26
TRACED = ("open,openat,openat2,creat,write,writev,pwrite64,pwritev,pwritev2,read,readv,pread64,"
          "preadv,preadv2,lseek,ftruncate,truncate,rename,renameat,renameat2,link,linkat,symlink,"
          "symlinkat,unlink,unlinkat,mkdir,mkdirat,rmdir,fsync,fdatasync,syncfs,sync,"
          "sync_file_range,close,close_range,copy_file_range,sendfile,splice,tee,fallocate,ioctl,"
          "mmap,dup,dup2,dup3,fcntl,chdir,fchdir,clone,clone3,fork,vfork,io_uring_setup,"
          "name_to_handle_at,open_by_handle_at,mknod,mknodat")
RAW = "read,readv,pread64,preadv,preadv2"
# ioctls that change nothing in a file.
READ_ONLY_IOCTLS = {"TCGETS", "TIOCGWINSZ", "FIONREAD", "FS_IOC_GETFLAGS", "FIGETBSZ", "FS_IOC_FIEMAP",
                    "BLKGETSIZE64", "BLKSSZGET", "TCSETS", "TCSETSW", "TIOCGPGRP", "FIOCLEX", "FIONCLEX",
                    "FS_IOC_GETVERSION", "FS_IOC_FSGETXATTR"}


class Unmodelled(Exception):
    pass


# ---------------------------------------------------------------- trace parsing

HEX = re.compile(r'\\x([0-9a-f]{2})')


def unhex(s):
    """The bytes of a strace string argument written with -xx ("\\x41\\x42")."""
    return bytes(int(h, 16) for h in HEX.findall(s))


def split_args(text):
    """Top-level arguments of a call, split at commas outside quotes and brackets."""
    out, depth, cur, quoted, i = [], 0, [], False, 0
    while i < len(text):
        c = text[i]
        if quoted:
            cur.append(c)
            if c == '\\':
                cur.append(text[i + 1])
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
            cur.append(c)
        elif c in '[{(<':
            depth += 1
            cur.append(c)
        elif c in ']})>':
            depth -= 1
            cur.append(c)
        elif c == ',' and depth == 0:
            out.append(''.join(cur).strip())
            cur = []
        else:
            cur.append(c)
        i += 1
    if cur or out:
        out.append(''.join(cur).strip())
    return out


LINE = re.compile(r'^(\d+) +(\w+)\((.*)\) += (.*)$')


def trace_lines(path):
    """(pid, name, args, result) of each finished call, resumed calls joined."""
    pending = {}
    with open(path, encoding='ascii', errors='replace') as f:
        for raw in f:
            raw = raw.rstrip('\n')
            m = re.match(r'^(\d+) +(.*)$', raw)
            if not m:
                continue
            pid, rest = m.group(1), m.group(2)
            if rest.startswith('+++') or rest.startswith('---'):
                continue
            if rest.endswith('<unfinished ...>'):
                pending[pid] = rest[:-len('<unfinished ...>')].rstrip()
                continue
            r = re.match(r'^<\.\.\. \w+ resumed>(.*)$', rest)
            if r:
                rest = pending.pop(pid, '') + r.group(1)
            full = LINE.match(pid + ' ' + rest)
            if not full:
                raise Unmodelled('cannot read the trace line: ' + raw[:200])
            yield int(full.group(1)), full.group(2), full.group(3), full.group(4)


def result_value(result):
    """The call's return value (an int), or None when it failed."""
    head = result.split(' ', 1)[0].split('<', 1)[0]
    if head.startswith('-1') and ('E' in result or '?' in result):
        return None
    try:
        return int(head, 0)
    except ValueError:
        return None


def fd_of(arg):
    """The descriptor number of an argument like 3</path> or 0x3 or AT_FDCWD<...>."""
    head = arg.split('<', 1)[0]
    if head == 'AT_FDCWD':
        return 'AT_FDCWD'
    return int(head, 0)


def decorated_path(arg):
    """The path strace put after a descriptor with -y (3<\\x2f...>)."""
    if '<' not in arg:
        return None
    return os.fsdecode(unhex(arg[arg.index('<') + 1:]))


# ---------------------------------------------------------------- the model of the run

class Op:
    __slots__ = ('kind', 'a', 'chains', 'text')

    def __init__(self, kind, a, chains, text):
        self.kind, self.a, self.chains, self.text = kind, a, chains, text


class Run:
    """The live model: replays the trace on the tree as it was, collecting the operations
    below the root with the chains (directories and files) each belongs to."""

    def __init__(self, root, cwd, before):
        self.root = root
        self.ns = {}         # path -> ('f', inode) | ('d', dir id) | ('l', target)
        self.data = {}       # inode -> bytearray (live contents)
        self.base = {}       # inode -> bytes before the run ("" for made ones)
        self.next_id = 1
        for path, entry in before.items():
            if entry[0] == 'd':
                self.ns[path] = ('d', self.new_id())
            elif entry[0] == 'l':
                self.ns[path] = ('l', entry[1])
            else:
                ino = self.new_id()
                self.ns[path] = ('f', ino)
                self.data[ino] = bytearray(entry[1])
                self.base[ino] = bytes(entry[1])
        self.ns.setdefault(root, ('d', self.new_id()))
        self.initial_ns = dict(self.ns)
        self.ops = []
        self.stderr_marks = []    # (op index, bytes) of writes to standard error
        self.fds = {}             # pid -> table: fd -> [path, inode|dir id|None, offset cell, append]
        self.cwd = {}
        self.first_cwd = cwd

    def new_id(self):
        self.next_id += 1
        return self.next_id

    def under(self, path):
        return path == self.root or path.startswith(self.root + '/')

    def table(self, pid):
        if pid not in self.fds:
            self.fds[pid] = {0: ['<stdin>', None, [0], False], 1: ['<stdout>', None, [0], False],
                             2: ['<stderr>', None, [0], False]}
            self.cwd[pid] = self.first_cwd
        return self.fds[pid]

    def resolve(self, pid, dirarg, patharg):
        path = os.fsdecode(unhex(patharg))
        if path.startswith('/'):
            return os.path.normpath(path)
        if dirarg is None or fd_of(dirarg) == 'AT_FDCWD':
            base = self.cwd.get(pid, self.first_cwd)
        else:
            base = decorated_path(dirarg)
            entry = self.table(pid).get(fd_of(dirarg))
            if entry:
                base = entry[0]
        if base is None:
            raise Unmodelled('a path relative to an unknown directory: ' + patharg)
        return os.path.normpath(os.path.join(base, path))

    def parent_chain(self, path):
        entry = self.ns.get(os.path.dirname(path))
        if not entry or entry[0] != 'd':
            raise Unmodelled('a directory operation in a directory the model lacks: ' + path)
        return ('d', entry[1])

    def add(self, kind, a, chains, text):
        self.ops.append(Op(kind, a, tuple(chains) if chains is not None else None, self.describe(kind, a, chains)))

    def shown(self, path):
        return os.path.relpath(path, self.root)

    def name_of(self, ino):
        for p, e in self.ns.items():
            if e[0] != 'l' and e[1] == ino:
                return self.shown(p)
        return f'#{ino}'

    def describe(self, kind, a, chains):
        if kind == 'write':
            return f'write {self.name_of(a[0])} at {a[1]}, {len(a[2])} bytes'
        if kind == 'trunc':
            return f'truncate {self.name_of(a[0])} to {a[1]}'
        if kind == 'sync':
            return 'sync all' if chains is None else 'sync ' + self.name_of(chains[0][1])
        if kind == 'rename':
            return f'rename {self.shown(a[0])} -> {self.shown(a[1])}'
        return f'{kind} {self.shown(a[0])}'

    # -- data
    def write(self, ino, offset, data, text):
        buf = self.data[ino]
        if offset > len(buf):
            buf.extend(b'\0' * (offset - len(buf)))
        buf[offset:offset + len(data)] = data
        self.add('write', (ino, offset, bytes(data)), [('i', ino)], text)

    def truncate(self, ino, size, text):
        buf = self.data[ino]
        if size < len(buf):
            del buf[size:]
        else:
            buf.extend(b'\0' * (size - len(buf)))
        self.add('trunc', (ino, size), [('i', ino)], text)

    def sync(self, chains, text):
        self.add('sync', None, chains, text)

    # -- names
    def create(self, path, text):
        ino = self.new_id()
        self.data[ino] = bytearray()
        self.base[ino] = b''
        self.add('create', (path, ino), [self.parent_chain(path)], text)
        self.ns[path] = ('f', ino)
        return ino

    def rename(self, src, dst, text):
        if src not in self.ns:
            raise Unmodelled('a rename of a name the model lacks: ' + src)
        if src == dst:
            return
        chains = {self.parent_chain(src), self.parent_chain(dst)}
        self.add('rename', (src, dst), sorted(chains), text)
        apply_rename(self.ns, src, dst)

    def remove(self, path, text):
        if path not in self.ns:
            raise Unmodelled('a removal of a name the model lacks: ' + path)
        self.add('unlink', (path,), [self.parent_chain(path)], text)
        del self.ns[path]

    def mkdir(self, path, text):
        d = self.new_id()
        # Only in its parent's order: a sync of the new directory keeps what is in it, not
        # its own name, and what is in a directory whose name is lost is lost with it.
        self.add('mkdir', (path, d), [self.parent_chain(path)], text)
        self.ns[path] = ('d', d)

    def link(self, src, dst, text):
        entry = self.ns.get(src)
        if not entry or entry[0] != 'f':
            raise Unmodelled('a link of a name the model lacks: ' + src)
        self.add('link', (dst, entry[1]), [self.parent_chain(dst)], text)
        self.ns[dst] = entry

    def symlink(self, target, path, text):
        self.add('symlink', (path, target), [self.parent_chain(path)], text)
        self.ns[path] = ('l', target)


def apply_rename(ns, src, dst):
    moved = {p: e for p, e in ns.items() if p == src or p.startswith(src + '/')}
    if dst in ns and ns[dst][0] == 'd':
        for p in [p for p in ns if p.startswith(dst + '/')]:
            del ns[p]
    for p in moved:
        del ns[p]
    for p, e in moved.items():
        ns[dst + p[len(src):]] = e


def flags_of(arg):
    return set(arg.split('|'))


def handle(run, pid, name, args, result, text):
    """Applies one call to the live model."""
    table = run.table(pid)
    ok = result_value(result)
    if ok is None and name not in ('close',):
        return
    if name in ('clone', 'clone3', 'fork', 'vfork'):
        child = ok
        shared = 'CLONE_FILES' in (args[0] if name == 'clone3' else ' '.join(args))
        run.fds[child] = table if shared else {k: list(v) for k, v in table.items()}
        run.cwd[child] = run.cwd.get(pid, run.first_cwd)
        return
    if name in ('open', 'openat', 'creat', 'openat2'):
        if name == 'open':
            dirarg, patharg, flags = None, args[0], flags_of(args[1])
        elif name == 'creat':
            dirarg, patharg, flags = None, args[0], {'O_WRONLY', 'O_CREAT', 'O_TRUNC'}
        elif name == 'openat':
            dirarg, patharg, flags = args[0], args[1], flags_of(args[2])
        else:
            dirarg, patharg = args[0], args[1]
            flags = flags_of(re.search(r'flags=([A-Z_|0-9]+)', args[2]).group(1))
        path = run.resolve(pid, dirarg, patharg)
        fd = ok
        if 'O_TMPFILE' in flags or '__O_TMPFILE' in flags:
            ino = run.new_id()
            run.data[ino] = bytearray()
            run.base[ino] = b''
            table[fd] = [path + '/<unnamed>', ino if run.under(path) else None, [0], False]
            return
        if not run.under(path):
            table[fd] = [path, None, [0], 'O_APPEND' in flags]
            return
        entry = run.ns.get(path)
        if entry and entry[0] == 'l':
            raise Unmodelled('an open through a symbolic link below the root: ' + path)
        if entry is None:
            if 'O_CREAT' not in flags:
                raise Unmodelled('an open of a name the model lacks: ' + path)
            ino = run.create(path, text)
            table[fd] = [path, ino, [0], 'O_APPEND' in flags]
            return
        if entry[0] == 'd':
            table[fd] = [path, ('d', entry[1]), [0], False]
            return
        ino = entry[1]
        if 'O_TRUNC' in flags and ('O_WRONLY' in flags or 'O_RDWR' in flags) and run.data[ino]:
            run.truncate(ino, 0, text)
        table[fd] = [path, ino, [0], 'O_APPEND' in flags]
        return
    if name in ('dup', 'dup2', 'dup3') or (name == 'fcntl' and args[1].startswith('F_DUPFD')):
        src = table.get(fd_of(args[0]))
        if src is not None:
            table[ok] = src[:2] + [src[2], src[3]]
        return
    if name == 'fcntl':
        return
    if name == 'close':
        table.pop(fd_of(args[0]), None)
        return
    if name == 'close_range':
        lo, hi = int(args[0], 0), int(args[1], 0)
        for fd in [f for f in table if lo <= f <= hi]:
            del table[fd]
        return
    if name == 'chdir':
        run.cwd[pid] = run.resolve(pid, None, args[0])
        return
    if name == 'fchdir':
        run.cwd[pid] = table[fd_of(args[0])][0]
        return
    if name in ('read', 'readv'):
        e = table.get(fd_of(args[0]))
        if e is not None:
            e[2][0] += ok
        return
    if name in ('pread64', 'preadv', 'preadv2'):
        return
    if name == 'lseek':
        e = table.get(fd_of(args[0]))
        if e is not None:
            e[2][0] = ok
        return
    if name in ('write', 'writev', 'pwrite64', 'pwritev', 'pwritev2'):
        fd = fd_of(args[0])
        e = table.get(fd)
        if name in ('write', 'pwrite64'):
            data = unhex(args[1])[:ok]
        else:
            data = b''.join(unhex(m) for m in re.findall(r'iov_base="([^"]*)"', args[1]))[:ok]
        if e is None:
            raise Unmodelled('a write to a descriptor the model lacks: ' + text)
        if fd == 2 or e[0] == '<stderr>':
            run.stderr_marks.append((len(run.ops), data))
            return
        ino = e[1]
        if ino is None:
            return
        if isinstance(ino, tuple):
            raise Unmodelled('a write to a directory: ' + text)
        if name in ('pwrite64', 'pwritev', 'pwritev2'):
            offset = int(args[-1] if name == 'pwrite64' else args[3], 0)
            if name == 'pwritev2':
                offset = int(args[3], 0)
        else:
            offset = len(run.data[ino]) if e[3] else e[2][0]
            e[2][0] = offset + ok
        if ok:
            run.write(ino, offset, data, text)
        return
    if name in ('ftruncate', 'truncate', 'fallocate'):
        if name == 'truncate':
            path = run.resolve(pid, None, args[0])
            if not run.under(path):
                return
            ino = run.ns[path][1]
        else:
            e = table.get(fd_of(args[0]))
            if e is None or e[1] is None:
                return
            ino = e[1]
        if name == 'fallocate':
            mode = args[1]
            if mode not in ('0',):
                raise Unmodelled('a fallocate with mode ' + mode + ' below the root')
            end = int(args[2], 0) + int(args[3], 0)
            if end > len(run.data[ino]):
                run.truncate(ino, end, text)
            return
        run.truncate(ino, int(args[1], 0), text)
        return
    if name in ('copy_file_range', 'sendfile', 'splice', 'tee'):
        if name != 'copy_file_range':
            src, dst = table.get(fd_of(args[1] if name == 'sendfile' else args[0])), \
                table.get(fd_of(args[0] if name == 'sendfile' else args[2]))
            if dst is not None and dst[1] is not None:
                raise Unmodelled('a ' + name + ' into a file below the root: ' + text)
            return
        src, dst = table.get(fd_of(args[0])), table.get(fd_of(args[2]))
        if dst is None or dst[1] is None:
            return
        if src is None or src[1] is None:
            raise Unmodelled('a copy into a file below the root from outside it: ' + text)
        # An offset given is shown as it was on entry ("[0]", or "[0 => 50000]").
        off_in = int(args[1].strip('[]').split(' ')[0], 0) if args[1] != 'NULL' else src[2][0]
        off_out = int(args[3].strip('[]').split(' ')[0], 0) if args[3] != 'NULL' else dst[2][0]
        if args[1] == 'NULL':
            src[2][0] += ok
        if args[3] == 'NULL':
            dst[2][0] += ok
        data = bytes(run.data[src[1]][off_in:off_in + ok])
        if ok:
            run.write(dst[1], off_out, data, text)
        return
    if name == 'ioctl':
        e = table.get(fd_of(args[0]))
        request = args[1]
        if e is None or e[1] is None:
            return
        if request.split(' or ')[-1] == 'FICLONE':
            src = table.get(fd_of(args[2]))
            if src is None or src[1] is None:
                raise Unmodelled('a clone into a file below the root from outside it: ' + text)
            data = bytes(run.data[src[1]])
            run.truncate(e[1], 0, text)
            if data:
                run.write(e[1], 0, data, text)
            return
        if request.split(',')[0] not in READ_ONLY_IOCTLS:
            raise Unmodelled('an ioctl the model does not know on a file below the root: ' + text)
        return
    if name == 'mmap':
        if len(args) < 5 or args[4].startswith('-1'):
            return
        e = table.get(fd_of(args[4]))
        if e is not None and e[1] is not None and 'MAP_SHARED' in args[3] and 'PROT_WRITE' in args[2]:
            raise Unmodelled('a shared writable mapping of a file below the root: ' + text)
        return
    if name in ('fsync', 'fdatasync'):
        e = table.get(fd_of(args[0]))
        if e is None or e[1] is None:
            return
        run.sync([e[1] if isinstance(e[1], tuple) else ('i', e[1])], text)
        return
    if name in ('syncfs', 'sync'):
        if name == 'syncfs':
            e = table.get(fd_of(args[0]))
            if e is None or not run.under(e[0].replace('/<unnamed>', '')):
                # Another file system, unless the root lives there too: the test keeps them one.
                if e is None or os.stat(run.root).st_dev != os.stat(os.path.dirname(e[0]) or '/').st_dev:
                    return
        run.sync(None, text)
        return
    if name == 'sync_file_range':
        return
    if name in ('rename', 'renameat', 'renameat2'):
        if name == 'rename':
            src, dst = run.resolve(pid, None, args[0]), run.resolve(pid, None, args[1])
        else:
            src, dst = run.resolve(pid, args[0], args[1]), run.resolve(pid, args[2], args[3])
            if name == 'renameat2' and 'RENAME_EXCHANGE' in args[4]:
                raise Unmodelled('an exchange of names below the root: ' + text)
        if run.under(src) != run.under(dst):
            raise Unmodelled('a rename across the root: ' + text)
        if run.under(src):
            run.rename(src, dst, text)
        return
    if name in ('unlink', 'unlinkat', 'rmdir'):
        path = run.resolve(pid, None, args[0]) if name != 'unlinkat' else run.resolve(pid, args[0], args[1])
        if run.under(path):
            run.remove(path, text)
        return
    if name in ('mkdir', 'mkdirat'):
        path = run.resolve(pid, None, args[0]) if name == 'mkdir' else run.resolve(pid, args[0], args[1])
        if run.under(path):
            run.mkdir(path, text)
        return
    if name in ('link', 'linkat'):
        if name == 'link':
            src, dst = run.resolve(pid, None, args[0]), run.resolve(pid, None, args[1])
        else:
            if 'AT_EMPTY_PATH' in args[4]:
                raise Unmodelled('a link of an open descriptor: ' + text)
            src, dst = run.resolve(pid, args[0], args[1]), run.resolve(pid, args[2], args[3])
        if run.under(dst):
            run.link(src, dst, text)
        return
    if name in ('symlink', 'symlinkat'):
        target = os.fsdecode(unhex(args[0]))
        path = run.resolve(pid, None, args[1]) if name == 'symlink' else run.resolve(pid, args[1], args[2])
        if run.under(path):
            run.symlink(target, path, text)
        return
    if name in ('mknod', 'mknodat', 'io_uring_setup', 'name_to_handle_at', 'open_by_handle_at'):
        raise Unmodelled('a call the model does not know: ' + text)


# ---------------------------------------------------------------- the tree on disk

def snapshot(root):
    """path -> ('d',) | ('f', bytes) | ('l', target) for everything below root."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        out[os.path.normpath(dirpath)] = ('d',)
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            if os.path.islink(p):
                out[p] = ('l', os.readlink(p))
            elif os.path.isfile(p):
                with open(p, 'rb') as f:
                    out[p] = ('f', f.read())
        dirnames[:] = [d for d in dirnames if not os.path.islink(os.path.join(dirpath, d))]
    return out


# ---------------------------------------------------------------- crash states

class States:
    """Chains of the operations, and the states at a point built from cuts of them."""

    def __init__(self, run):
        self.run = run
        ops = run.ops
        self.pos = []         # op -> {chain: position in it}
        self.chain_ops = {}   # chain -> [op index]
        for i, op in enumerate(ops):
            if op.kind == 'sync':
                self.pos.append({})
                continue
            d = {}
            for c in op.chains:
                lst = self.chain_ops.setdefault(c, [])
                d[c] = len(lst)
                lst.append(i)
            self.pos.append(d)
        self.memo = {}
        self.current = {}

    def synced_cuts(self, point):
        """Per chain, how many of its operations before `point` a sync made durable, with
        what they need of other chains (an operation durable in one chain of its own is
        durable, and what came before it in every chain it belongs to)."""
        ops = self.run.ops
        synced = {}
        count = {}
        for i in range(point):
            op = ops[i]
            if op.kind == 'sync':
                if op.chains is None:
                    synced = dict(count)
                else:
                    for c in op.chains:
                        if c in count:
                            synced[c] = count[c]
                continue
            for c in op.chains:
                count[c] = count.get(c, 0) + 1
        forced = dict(synced)
        changed = True
        while changed:
            changed = False
            for c, n in list(forced.items()):
                for j in self.chain_ops[c][:n]:
                    for c2, p in self.pos[j].items():
                        if forced.get(c2, 0) < p + 1:
                            forced[c2] = p + 1
                            changed = True
        return count, forced

    def settle(self, cuts):
        """Lowers the cuts until every operation kept is kept in all its chains."""
        changed = True
        while changed:
            changed = False
            for c, n in list(cuts.items()):
                lst = self.chain_ops[c]
                for k in range(n):
                    j = lst[k]
                    if any(p >= cuts.get(c2, 0) for c2, p in self.pos[j].items()):
                        cuts[c] = k
                        changed = True
                        break
        return cuts

    def persisted(self, cuts):
        keep = set()
        for c, n in cuts.items():
            keep.update(self.chain_ops[c][:n])
        return keep

    def content(self, ino, n):
        """A digest of inode `ino` after the first `n` of its data operations."""
        key = (ino, n)
        if key in self.memo:
            return self.memo[key]
        k, buf = self.current.get(ino, (None, None))
        if k is None or k > n:
            k, buf = 0, bytearray(self.run.base.get(ino, b''))
        ops = self.chain_ops.get(('i', ino), [])
        while k < n:
            op = self.run.ops[ops[k]]
            if op.kind == 'write':
                _, off, data = op.a
                if off > len(buf):
                    buf.extend(b'\0' * (off - len(buf)))
                buf[off:off + len(data)] = data
            else:
                size = op.a[1]
                if size < len(buf):
                    del buf[size:]
                else:
                    buf.extend(b'\0' * (size - len(buf)))
            k += 1
        self.current[ino] = (k, buf)
        self.memo[key] = digest(buf)
        return self.memo[key]

    def view(self, cuts):
        """The tree of a state: path -> ('d',) | ('f', bytes) | ('l', target)."""
        keep = self.persisted(cuts)
        ns = dict(self.run.initial_ns)
        for j in sorted(keep):
            op = self.run.ops[j]
            if op.kind == 'create':
                ns[op.a[0]] = ('f', op.a[1])
            elif op.kind == 'mkdir':
                ns[op.a[0]] = ('d', op.a[1])
            elif op.kind == 'link':
                ns[op.a[0]] = ('f', op.a[1])
            elif op.kind == 'symlink':
                ns[op.a[0]] = ('l', op.a[1])
            elif op.kind == 'unlink':
                for p in [p for p in ns if p == op.a[0] or p.startswith(op.a[0] + '/')]:
                    del ns[p]
            elif op.kind == 'rename':
                if op.a[0] in ns:
                    apply_rename(ns, op.a[0], op.a[1])
        tree = {}
        for p in sorted(ns, key=lambda p: p.count('/')):
            parent = os.path.dirname(p)
            if p != self.run.root and (parent not in ns or ns[parent][0] != 'd'):
                del ns[p]
        for p, e in ns.items():
            if e[0] == 'f':
                tree[p] = ('f', self.content(e[1], cuts.get(('i', e[1]), 0)))
            else:
                tree[p] = e if e[0] == 'l' else ('d',)
        return tree


# ---------------------------------------------------------------- invariants

def digest(data):
    return hashlib.sha1(data).digest()


def digests(tree):
    return {p: ('f', digest(e[1])) if e[0] == 'f' else e for p, e in tree.items()}


def file_at(tree, p):
    e = tree.get(p)
    return e[1] if e and e[0] == 'f' else None


def check_whole(path, before, after, at_end):
    old, new = file_at(before, path), file_at(after, path)

    def check(tree, point_is_end):
        got = file_at(tree, path)
        if point_is_end and at_end and got == old and old != new:
            return f'{path}: not the new file when the run had ended'
        if got == old or got == new:
            return None
        return f'{path}: neither the old file nor the new one' + (' (missing)' if got is None else '')
    return check


def check_set(dist, before, after, at_end):
    names = sorted(p for p in after if os.path.dirname(p) == dist and after[p][0] == 'f'
                   and not os.path.basename(p).startswith('.'))

    def check(tree, point_is_end):
        got = {n: file_at(tree, n) for n in names}
        marks = [p for p in tree if os.path.dirname(p) == dist and os.path.basename(p).startswith('.velmpack-old-')
                 and tree[p][0] == 'd']
        if all(got[n] == file_at(after, n) for n in names):
            if point_is_end and at_end and any(m not in after for m in marks):
                return f'{dist}: the mark of a set being replaced is still there when the run had ended'
            return None
        if point_is_end and at_end:
            return f'{dist}: not the new set when the run had ended'
        if all(got[n] == file_at(before, n) for n in names):
            return None
        if not marks:
            return f'{dist}: a mix of the old and the new set, unmarked'
        for n in names:
            old, new = file_at(before, n), file_at(after, n)
            kept = old is not None and any(file_at(tree, os.path.join(m, os.path.basename(n))) == old for m in marks)
            if got[n] in (new, None) and (old is None or kept):
                continue
            if got[n] == old:
                continue
            return f'{n}: in a set being replaced, neither the old file (whole somewhere) nor the new one'
        return None
    return check


def check_install(dest, kept, before, after, marks, ops_count):
    launcher = os.path.join(dest, 'VL.BAT')
    there_before = sorted(p for p in before if p.startswith(dest + '/') and before[p][0] == 'f' and p != launcher)
    final = sorted(p for p in after if p.startswith(dest + '/') and after[p][0] == 'f' and p != launcher)
    copies = sorted(p for p in after if p.startswith(kept + '/') and after[p][0] == 'f'
                    and not os.path.basename(p).startswith('.'))
    named_at = min([i for i, data in marks if b'kept' in data], default=None)

    def kept_whole(tree, p):
        rel = p[len(dest):]
        old = file_at(before, p)
        return any(q.endswith(rel) and q.startswith(kept + '/') and file_at(tree, q) == old for q in tree)

    def check(tree, point, point_is_end):
        for p in there_before:
            got = file_at(tree, p)
            if got != file_at(before, p) and not kept_whole(tree, p):
                return f'{p}: was there before, and neither it nor a kept copy of it is whole'
        if file_at(tree, launcher) is not None:
            old_install = all(file_at(tree, p) == file_at(before, p) for p in there_before) and \
                all(file_at(tree, p) in (None, file_at(before, p)) for p in final)
            new_install = all(file_at(tree, p) == file_at(after, p) for p in final)
            if not old_install and not new_install:
                bad = next(p for p in final if file_at(tree, p) != file_at(after, p))
                return f'{launcher} is there while {bad} is not whole'
        if named_at is not None and point > named_at:
            for q in copies:
                if file_at(tree, q) != file_at(after, q):
                    return f'{q}: a kept copy named on standard error is not whole'
        return None
    return check


# ---------------------------------------------------------------- exploring

def explore(run, checks, phase, limit_violations=5):
    st = States(run)
    ops = run.ops
    rng = random.Random(SEED)
    seen = set()
    points = states = violations = 0
    shown = []
    n = len(ops)
    for point in range(n + 1):
        if point < n and ops[point].kind == 'sync' and point > 0 and ops[point - 1].kind == 'sync':
            continue
        points += 1
        count, forced = st.synced_cuts(point)
        chains = sorted(count)
        pending = [i for i in range(point) if ops[i].kind != 'sync' and any(
            st.pos[i][c] >= forced.get(c, 0) for c in st.pos[i])]
        candidates = [dict(count)]
        for i in pending:                       # each single dropped operation
            cuts = dict(count)
            for c, p in st.pos[i].items():
                cuts[c] = min(cuts[c], p)
            candidates.append(cuts)
        cuts = dict(forced)
        for i in pending:                       # each prefix of the pending operations
            candidates.append(dict(cuts))
            for c, p in st.pos[i].items():
                cuts[c] = max(cuts.get(c, 0), p + 1)
        if pending:
            for _ in range(RANDOM_STATES):      # random subsets
                cuts = {c: rng.randint(forced.get(c, 0), count[c]) for c in chains}
                candidates.append(cuts)
        for cuts in candidates:
            for c in chains:
                cuts[c] = max(min(cuts.get(c, 0), count[c]), 0)
            # What a sync made durable stays whatever else is cut.
            for c, f in forced.items():
                cuts[c] = max(cuts[c], f)
            cuts = st.settle(cuts)
            key = (point == n, phase(point), tuple(sorted(cuts.items())))
            if key in seen:
                continue
            seen.add(key)
            states += 1
            tree = st.view(cuts)
            for check, wants_point in checks:
                why = check(tree, point, point == n) if wants_point else check(tree, point == n)
                if why:
                    violations += 1
                    # The first state of each kind of violation.
                    kind = re.sub(r'^\S+: ', '', why)
                    if len(shown) < limit_violations and all(re.sub(r'^\S+: ', '', w) != kind for _, w, _ in shown):
                        dropped = sorted(set(range(point)) - st.persisted(cuts) -
                                         {i for i in range(point) if ops[i].kind == 'sync'})
                        shown.append((point, why, dropped))
                    break
            if violations >= 1000:
                break
    return points, states, violations, shown


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--root', required=True)
    ap.add_argument('--cwd')
    ap.add_argument('--whole', action='append', default=[])
    ap.add_argument('--set', action='append', default=[])
    ap.add_argument('--install')
    ap.add_argument('--kept')
    ap.add_argument('--exit-status', type=int, default=0)
    ap.add_argument('--log')
    ap.add_argument('--quiet', action='store_true', help="the command's standard output goes nowhere")
    ap.add_argument('command', nargs='+')
    a = ap.parse_args()
    root = os.path.realpath(a.root)
    cwd = os.path.realpath(a.cwd or os.getcwd())
    before_bytes = snapshot(root)
    before = digests(before_bytes)
    fd, log = tempfile.mkstemp(prefix='crash-trace-')
    os.close(fd)
    try:
        proc = subprocess.run(['strace', '-f', '-qq', '-o', log, '-y', '-xx', '-s', '67108864',
                               '-e', 'raw=' + RAW, '-e', 'trace=' + TRACED, '--'] + a.command, cwd=cwd,
                              stdout=subprocess.DEVNULL if a.quiet else None)
        if proc.returncode != a.exit_status:
            print(f'crash_states: the command ended with status {proc.returncode}, not {a.exit_status}')
            return 1
        after = digests(snapshot(root))
        run = Run(root, cwd, before_bytes)
        try:
            for pid, name, args, result in trace_lines(log):
                handle(run, pid, name, split_args(args), result, f'{name}({args[:120]}) = {result[:40]}')
        except Unmodelled as e:
            print('crash_states: cannot model the run:', e)
            return 2
        if a.log:
            with open(a.log, 'w') as f:
                for i, op in enumerate(run.ops):
                    f.write(f'{i} {op.text}\n')
    finally:
        os.unlink(log)
    if not run.ops:
        print('crash_states: the run made no change below the root')
        return 2
    # The model must explain the run: its replay is the tree the run left.
    st = States(run)
    replay = st.view({c: len(v) for c, v in st.chain_ops.items()})
    for p in sorted(set(replay) | set(after)):
        if replay.get(p) != after.get(p):
            print(f'crash_states: the trace does not explain the run: {p} differs')
            return 2
    checks = []
    for p in a.whole:
        checks.append((check_whole(os.path.join(root, p), before, after, True), False))
    for d in a.set:
        checks.append((check_set(os.path.join(root, d), before, after, True), False))
    if a.install:
        checks.append((check_install(os.path.join(root, a.install), os.path.join(root, a.kept), before, after,
                                     run.stderr_marks, len(run.ops)), True))
    named_at = min([i for i, data in run.stderr_marks if b'kept' in data], default=len(run.ops) + 1)
    points, states, violations, shown = explore(run, checks, lambda point: point > named_at)
    print(f'points {points}, states {states}, violations {violations}')
    for point, why, dropped in shown:
        print(f'  after operation {point}: {why}')
        print('    lost: ' + '; '.join(run.ops[i].text for i in dropped[:6]) + (' ...' if len(dropped) > 6 else ''))
    return 0 if violations == 0 else 1


if __name__ == '__main__':
    sys.exit(main())
