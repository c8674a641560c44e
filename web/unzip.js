// Reads a zip for the page, off its main thread (a Worker): the listing at its end first,
// then member by member within bounds, as the native archive drive keeps them: a member's
// data up to a bound, the whole unpacked size up to another; a zip whose entries overlap
// (several names over the same data) is refused, and so is one cut short.
//   in:  { bytes: ArrayBuffer, memberBytes, totalBytes }
//   out: { progress: bytes unpacked so far, of: bytes listed } ... then
//        { files: [{ path, bytes }], refused: [phrase], error: phrase or '' }
// A phrase follows the zip's name: "is cut short: ...", "BIG.DAT: is 1 GiB, ...".
'use strict';

// Signatures and fixed lengths of the zip format (little-endian).
const END_SIGNATURE = 0x06054B50, END_BYTES = 22, END_SEARCH_BYTES = END_BYTES + 0xFFFF;
const ENTRY_SIGNATURE = 0x02014B50, ENTRY_BYTES = 46;
const LOCAL_SIGNATURE = 0x04034B50, LOCAL_BYTES = 30;
const STORED = 0, DEFLATED = 8;
const FLAG_ENCRYPTED = 0x0001, FLAG_UTF8 = 0x0800;
// Compressed data is fed in pieces this long, so that what one piece unpacks to (deflate
// reaches about 1032:1) stays near the bound before the bound is looked at.
const PIECE_BYTES = 16 * 1024;

// "1 GiB (1073741824 bytes)" for a message.
function inUnits(bytes) {
    const exact = `${bytes} bytes`;
    if (bytes < 1 << 20) return exact;
    const unit = bytes >= 1 << 30 ? ['GiB', 2 ** 30] : ['MiB', 2 ** 20];
    return `${Math.floor(bytes / unit[1])}${bytes % unit[1] ? '+' : ''} ${unit[0]} (${exact})`;
}

const CRC_TABLE = Uint32Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
    return c;
});
function crc32(crc, bytes) {
    let c = ~crc;
    for (let i = 0; i < bytes.length; ++i) c = CRC_TABLE[(c ^ bytes[i]) & 0xFF] ^ (c >>> 8);
    return ~c >>> 0;
}

class ZipRefused extends Error {}

// The entries of the listing: { name, method, flags, crc, packed, size, at (its local
// header), data (start of its data), end (end of its data) }.
function listing(bytes) {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    let end = -1;
    for (let i = bytes.length - END_BYTES; i >= Math.max(0, bytes.length - END_SEARCH_BYTES); --i)
        if (view.getUint32(i, true) === END_SIGNATURE) { end = i; break; }
    if (end < 0) throw new ZipRefused('is cut short or no zip: the end of its listing is missing');
    const count = view.getUint16(end + 10, true), size = view.getUint32(end + 12, true), first = view.getUint32(end + 16, true);
    if (count === 0xFFFF || size === 0xFFFFFFFF || first === 0xFFFFFFFF)
        throw new ZipRefused('is a zip in the ZIP64 form (over 4 GiB or 65535 entries), which the page does not read');
    if (first + size > end) throw new ZipRefused('is cut short: its listing lies past its end');
    const decoders = { utf8: new TextDecoder('utf-8'), other: new TextDecoder('latin1') };
    const entries = [];
    for (let at = first, n = 0; n < count; ++n) {
        if (at + ENTRY_BYTES > first + size || view.getUint32(at, true) !== ENTRY_SIGNATURE)
            throw new ZipRefused(`is damaged: entry ${n + 1} of its listing is not there`);
        const flags = view.getUint16(at + 8, true);
        const nameBytes = view.getUint16(at + 28, true), extra = view.getUint16(at + 30, true), comment = view.getUint16(at + 32, true);
        const name = decoders[flags & FLAG_UTF8 ? 'utf8' : 'other'].decode(bytes.subarray(at + ENTRY_BYTES, at + ENTRY_BYTES + nameBytes));
        const e = { name, flags, method: view.getUint16(at + 10, true), crc: view.getUint32(at + 16, true),
                    packed: view.getUint32(at + 20, true), size: view.getUint32(at + 24, true), at: view.getUint32(at + 42, true) };
        if (e.at + LOCAL_BYTES > end || view.getUint32(e.at, true) !== LOCAL_SIGNATURE)
            throw new ZipRefused(`is damaged: the data of ${name} is not where its listing says`);
        e.data = e.at + LOCAL_BYTES + view.getUint16(e.at + 26, true) + view.getUint16(e.at + 28, true);
        e.end = e.data + e.packed;
        if (e.end > end) throw new ZipRefused(`is cut short: the data of ${name} goes past its end`);
        entries.push(e);
        at += ENTRY_BYTES + nameBytes + extra + comment;
    }
    // Each entry's data its own: none begins inside another's.
    const inOrder = [...entries].sort((a, b) => a.at - b.at);
    for (let i = 1; i < inOrder.length; ++i) {
        if (inOrder[i].at < inOrder[i - 1].end)
            throw new ZipRefused(`is a zip whose entries overlap (${inOrder[i - 1].name} and ${inOrder[i].name} share their data): ` +
                                 'it is refused');
    }
    return entries;
}

// The path of a member as the page stores it (components joined by '/'), or null when it
// would lead outside the set (an absolute path, a '..').
function memberPath(name) {
    const parts = name.replaceAll('\\', '/').split('/');
    if (parts[0] === '' || /^[A-Za-z]:$/.test(parts[0])) return null;
    const kept = parts.filter((p) => p !== '' && p !== '.');
    return kept.length && !kept.includes('..') ? kept.join('/') : null;
}

// The data of a member, unpacked and checked, or a phrase on why not. `room`: what the
// whole unpacked size still allows.
function unpack(bytes, e, memberBytes, room, progress) {
    if (e.flags & FLAG_ENCRYPTED) return 'is encrypted';
    if (e.size > memberBytes) return `is ${inUnits(e.size)}, more than the ${inUnits(memberBytes)} the page unpacks of a member`;
    if (e.size > room) return `is ${inUnits(e.size)}, more than the zip's ${inUnits(room)} the page still unpacks in all`;
    const packed = bytes.subarray(e.data, e.end);
    let out;
    if (e.method === STORED) {
        if (e.packed !== e.size) return 'is stored with two different sizes in the listing';
        out = packed.slice();
    } else if (e.method === DEFLATED) {
        out = new Uint8Array(e.size);
        let got = 0, over = false;
        const inflate = new fflate.Inflate((chunk) => {
            if (over || got + chunk.length > e.size) { over = true; return; }
            out.set(chunk, got);
            got += chunk.length;
        });
        try {
            for (let i = 0; i < packed.length && !over; i += PIECE_BYTES) {
                inflate.push(packed.subarray(i, i + PIECE_BYTES), i + PIECE_BYTES >= packed.length);
                progress(got);
            }
        } catch (err) {
            return `is damaged: its data cannot be unpacked (${err.message})`;
        }
        if (over) return `unpacks to more than the ${e.size} bytes its listing gives`;
        if (got !== e.size) return `unpacks to ${got} bytes, not the ${e.size} its listing gives`;
    } else {
        return `is packed with method ${e.method}, which the page does not unpack (it unpacks stored and deflated members)`;
    }
    if (crc32(0, out) !== e.crc) return 'is damaged: its data does not match its checksum';
    return out;
}

function readZip(bytes, memberBytes, totalBytes, post) {
    const files = [], refused = [];
    let entries;
    try {
        entries = listing(bytes);
    } catch (err) {
        if (!(err instanceof ZipRefused)) throw err;
        return { files, refused, error: err.message };
    }
    const listed = entries.reduce((sum, e) => sum + Math.min(e.size, memberBytes), 0);
    let unpacked = 0, lastPost = 0;
    for (const e of entries) {
        if (e.name.endsWith('/')) continue;
        const path = memberPath(e.name);
        if (path === null) {
            refused.push(`${e.name}: leads outside the zip's folders`);
            continue;
        }
        const data = unpack(bytes, e, memberBytes, totalBytes - unpacked, (n) => {
            if (unpacked + n - lastPost >= 1 << 20) post({ progress: (lastPost = unpacked + n), of: listed });
        });
        if (typeof data === 'string') {
            refused.push(`${path}: ${data}`);
            continue;
        }
        unpacked += data.length;
        files.push({ path, bytes: data });
    }
    return { files, refused, error: '' };
}

if (typeof WorkerGlobalScope !== 'undefined' && self instanceof WorkerGlobalScope) {
    importScripts('fflate.js');
    self.onmessage = ({ data }) => {
        const result = readZip(new Uint8Array(data.bytes), data.memberBytes, data.totalBytes, (m) => self.postMessage(m));
        self.postMessage(result, result.files.map((f) => f.bytes.buffer));
    };
}
