// The page's care for what it is given, in a real browser (Debian's Chromium, headless):
// the distribution set looked for before the first question as velminst looks for it, the
// reasons it gives when a run or a source fails, the headers it is served with.
// usage: node tests/web/page_care_test.mjs SITE_DIR NATIVE_VELMINST DEMO_DIST_DIR
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const webDir = path.resolve(here, '../../web');
const { launchBrowser, requireFromWeb } = await import(path.join(webDir, 'browser.mjs'));
const { serveSite } = await import(path.join(webDir, 'serve.mjs'));
const fflate = requireFromWeb('fflate');

if (process.argv.length !== 5) {
    console.error('usage: node tests/web/page_care_test.mjs SITE_DIR NATIVE_VELMINST DEMO_DIST_DIR');
    process.exit(2);
}
const [siteDir, nativeVelminst, demoDist] = process.argv.slice(2).map((a) => path.resolve(a));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velm-page-care-'));
let failures = 0;
const fail = (what) => { console.error(`FAIL: ${what}`); failures += 1; };
const demoFiles = fs.readdirSync(demoDist).sort();

// ---- Sources ----

// A zip of the demo set in each of `dirs` ('' its top), beside the files of `extra`.
function zipOf(dirs, extra = {}) {
    const entries = {};
    for (const dir of dirs) for (const f of demoFiles) entries[`${dir}${dir ? '/' : ''}${f}`] = fs.readFileSync(path.join(demoDist, f));
    for (const [name, text] of Object.entries(extra)) entries[name] = Buffer.from(text);
    return Buffer.from(fflate.zipSync(entries));
}

// A folder on the host with the demo set in each of `dirs`.
function folderOf(name, dirs, extra = {}) {
    const top = path.join(work, name);
    for (const dir of dirs) fs.cpSync(demoDist, path.join(top, dir), { recursive: true });
    for (const [file, text] of Object.entries(extra)) {
        fs.mkdirSync(path.dirname(path.join(top, file)), { recursive: true });
        fs.writeFileSync(path.join(top, file), text);
    }
    return top;
}

// A zip written member by member: [{ name, data (deflated unless `stored`), size, crc, packed
// (default: the data's length) }], and `aliases`: further listing entries over the data of
// the first member. Sizes and offsets are what the members say, true or not.
function craftZip(members, aliases = []) {
    const u16 = (n) => { const b = Buffer.alloc(2); b.writeUInt16LE(n); return b; };
    const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32LE(n >>> 0); return b; };
    const locals = [], central = [];
    let at = 0;
    const entry = (m, offset, name) => Buffer.concat([u32(0x02014B50), u16(20), u16(20), u16(0), u16(m.method ?? (m.stored ? 0 : 8)),
        u32(0), u32(m.crc || 0), u32(m.packed ?? m.data.length), u32(m.size), u16(Buffer.byteLength(name)), u16(0), u16(0),
        u16(0), u16(0), u32(0), u32(offset), Buffer.from(name)]);
    const offsets = [];
    for (const m of members) {
        const local = Buffer.concat([u32(0x04034B50), u16(20), u16(0), u16(m.method ?? (m.stored ? 0 : 8)), u32(0), u32(m.crc || 0),
            u32(m.packed ?? m.data.length), u32(m.size), u16(Buffer.byteLength(m.name)), u16(0), Buffer.from(m.name), m.data]);
        offsets.push(at);
        central.push(entry(m, at, m.name));
        locals.push(local);
        at += local.length;
    }
    for (const name of aliases) central.push(entry(members[0], offsets[0], name));
    const listing = Buffer.concat(central);
    return Buffer.concat([...locals, listing, u32(0x06054B50), u16(0), u16(0), u16(central.length), u16(central.length),
                          u32(listing.length), u32(at), u16(0)]);
}
// Deflated zeros, `mebibytes` MiB of them, in a few bytes a MiB: one block of a MiB of
// zeros, its dictionary reset after it, repeated; then an empty last block.
function deflatedZeros(mebibytes) {
    const block = zlib.deflateRawSync(Buffer.alloc(1 << 20), { finishFlush: zlib.constants.Z_FULL_FLUSH });
    return Buffer.concat([...Array(mebibytes).fill(block), zlib.deflateRawSync(Buffer.alloc(0))]);
}
const demoMembers = () => demoFiles.map((f) => {
    const data = fs.readFileSync(path.join(demoDist, f));
    return { name: f, data: zlib.deflateRawSync(data), size: data.length, crc: zlib.crc32(data) };
});

// The pixels of a PNG screenshot (8-bit RGB or RGBA, not interlaced, as the browser writes
// it): { width, height, at(x, y) -> 0xRRGGBB }.
function decodePng(png) {
    let at = 8, width = 0, height = 0, channels = 0;
    const idat = [];
    while (at < png.length) {
        const length = png.readUInt32BE(at), type = png.toString('latin1', at + 4, at + 8), body = png.subarray(at + 8, at + 8 + length);
        if (type === 'IHDR') {
            width = body.readUInt32BE(0);
            height = body.readUInt32BE(4);
            channels = { 2: 3, 6: 4 }[body[9]];
            if (body[8] !== 8 || !channels || body[12] !== 0) throw new Error('a PNG of another form');
        }
        if (type === 'IDAT') idat.push(body);
        at += 12 + length;
    }
    const raw = zlib.inflateSync(Buffer.concat(idat)), stride = width * channels, out = Buffer.alloc(height * stride);
    for (let y = 0; y < height; ++y) {
        const filter = raw[y * (stride + 1)], line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
        for (let x = 0; x < stride; ++x) {
            const a = x >= channels ? out[y * stride + x - channels] : 0, b = y ? out[(y - 1) * stride + x] : 0;
            const c = x >= channels && y ? out[(y - 1) * stride + x - channels] : 0;
            const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
            const predict = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter];
            out[y * stride + x] = (line[x] + predict) & 0xFF;
        }
    }
    return { width, height, at: (x, y) => out.readUIntBE(y * stride + x * channels, 3) };
}

// A 1.44 MB floppy image (mtools) with the demo set in each of `dirs`.
function imageOf(dirs) {
    const image = path.join(work, `image-${dirs.join('-') || 'top'}.img`);
    const run = (...args) => {
        const r = spawnSync(args[0], args.slice(1));
        if (r.status !== 0) throw new Error(`${args.join(' ')}: ${r.stderr}`);
    };
    run('mformat', '-C', '-f', '1440', '-i', image, '::');
    for (const dir of dirs) {
        if (dir) run('mmd', '-i', image, `::/${dir}`);
        run('mcopy', '-i', image, ...demoFiles.map((f) => path.join(demoDist, f)), `::/${dir}`);
    }
    return fs.readFileSync(image);
}

// ---- The browser ----

const server = await serveSite(siteDir, 0);
const origin = `http://127.0.0.1:${server.address().port}`;
const context = await launchBrowser();
const page = await context.newPage();
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(e.message));
page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(m.text()); });

const statusText = () => page.textContent('#status');
// The page opened afresh, waiting for a source.
async function openPage(query = '') {
    await page.goto(`${origin}/?source=wait${query}`);
    await page.waitForFunction(() => window.velmTest && document.getElementById('status').textContent !== 'Loading…');
}
// Gives the page a source, and waits until it has looked at it: the installer's first
// screen, or a word in the status line with nothing drawn.
async function give(source) {
    await page.evaluate(() => { document.getElementById('status').textContent = 'Choose'; });
    if (source.folder) await page.setInputFiles('#pick-folder', source.folder);
    else await page.setInputFiles('#pick-file', { name: source.name, mimeType: 'application/octet-stream', buffer: source.bytes });
    await page.waitForFunction(() => window.velmTest.frames.length > 0 ||
        !/^(Loading|Choose|Installing|Reading)/.test(document.getElementById('status').textContent));
    return { status: await statusText(), frames: await page.evaluate(() => window.velmTest.frames.length) };
}
async function endRun() {
    if (await page.evaluate(() => window.velmTest.running())) {
        await page.focus('#screen');
        await page.keyboard.press('Alt+x');
        await page.waitForFunction(() => !window.velmTest.running());
    }
}

try {
    // The headers the page is served with.
    const r = await fetch(`${origin}/`);
    const csp = r.headers.get('content-security-policy') || '';
    const wantHeaders = [['x-content-type-options', 'nosniff'], ['referrer-policy', 'no-referrer'],
                         ['cross-origin-opener-policy', 'same-origin'], ['x-frame-options', 'DENY']];
    for (const [name, value] of wantHeaders) if (r.headers.get(name) !== value) fail(`header ${name}: ${r.headers.get(name)}`);
    if (!/(^|; )frame-ancestors 'none'(;|$)/.test(csp) || !/(^|; )default-src 'none'(;|$)/.test(csp)) fail(`policy header: ${csp}`);

    // Opened from a file, the page says that it must be served, and how.
    await page.goto(`file://${path.join(siteDir, 'index.html')}`);
    await page.waitForFunction(() => document.getElementById('status').textContent !== 'Loading…');
    if (!/must be served.*scripts\/web\.sh --serve/.test(await statusText())) fail(`opened from a file: '${await statusText()}'`);
    pageErrors.length = 0;   // the browser's own words on the file's scripts

    // The set looked for as velminst does: at the top of what was given, else in the folders
    // below it; one is taken (and said), from several the user chooses, none is said.
    const SET_CASES = [   // name, source, the status wanted (a pattern), whether the installer starts
        ['zip, no set', { name: 'notes.zip', bytes: zipOf([], { 'README.TXT': 'no set here' }) },
         /^notes\.zip holds no distribution set \(none of its files, [A-Z]+, .*the folders below it$/, false],
        ['zip, two folders down', { name: 'sets.zip', bytes: zipOf(['SETS/VELMDIST']) },
         /^The distribution set is in the folder SETS\/VELMDIST of sets\.zip: installing from there$/, true],
        ['zip, at the top', { name: 'top.zip', bytes: zipOf(['']) }, /^Installing from top\.zip$/, true],
        ['folder, one down', { folder: folderOf('game', ['DISK1'], { 'NOTES/A.TXT': 'x' }) },
         /^The distribution set is in the folder DISK1 of game: installing from there$/, true],
        ['folder, none', { folder: folderOf('empty', [], { 'A.TXT': 'x' }) }, /^empty holds no distribution set/, false],
        ['image, one down', { name: 'disk.img', bytes: imageOf(['INSTALL']) },
         /^The distribution set is in the folder INSTALL of disk\.img: installing from there$/, true],
        ['zip, two candidates', { name: 'two.zip', bytes: zipOf(['OLD', 'NEW/SET']) },
         /^two\.zip holds a distribution set in 2 folders: choose the one to install from$/, false],
    ];
    for (const [name, source, want, starts] of SET_CASES) {
        await openPage();
        const got = await give(source);
        if (!want.test(got.status) || (got.frames > 0) !== starts) fail(`${name}: '${got.status}', ${got.frames} screens`);
        await endRun();
    }
    // From the two candidates the user picks one: the installer starts there, and Start
    // again keeps it.
    const choices = await page.$$eval('#set-folder option', (os) => os.map((o) => o.textContent));
    if (choices.join(' ') !== 'OLD NEW/SET' || await page.isHidden('#set-choice')) fail(`the choice offered: ${choices.join(' ')}`);
    await page.selectOption('#set-folder', { label: 'NEW/SET' });
    await page.click('#use-folder');
    await page.waitForFunction(() => window.velmTest.frames.length > 0);
    if (await statusText() !== 'Installing from the folder NEW/SET of two.zip' || !await page.isHidden('#set-choice'))
        fail(`after the choice: '${await statusText()}'`);
    await endRun();
    await page.click('#start');
    await page.waitForFunction(() => window.velmTest.frames.length > 0);
    if (await statusText() !== 'Installing from the folder NEW/SET of two.zip') fail(`started again: '${await statusText()}'`);
    await endRun();

    // How a run ended, told apart, and after an error box the reason line of native
    // velminst's stderr (without the host places, which the page's user never saw).
    const ANSWERS = ['Enter', 'ArrowUp', 'Enter', '3', 'Enter', 'Enter', 'Enter', 'Enter'];
    const DOS_KEYS = { Enter: [13], ArrowUp: [0, 0x48], 'Alt+x': [0, 0x2D], 3: [0x33] };
    const ENDING_CASES = [   // name, keys, set-up, the status wanted ('' the native reason line)
        ['finished', ANSWERS, {}, 'The game is installed: download it, or write it into a folder'],
        ['NO', ['Enter', 'Enter', 'Enter'], {}, 'The installer was left without installing (Alt-X or NO): nothing to hand back'],
        ['Alt-X', ['Alt+x'], {}, 'The installer was left without installing (Alt-X or NO): nothing to hand back'],
        ['write error', ANSWERS, { block: 'VELM93/HISCORES' }, ''],
        ['missing file', ANSWERS, { without: 'mchfax' }, ''],
    ];
    for (const [name, keys, setup, want] of ENDING_CASES) {
        const dir = path.join(work, `native-${name.replace(/\W/g, '')}`);
        fs.cpSync(demoDist, path.join(dir, 'dist'), { recursive: true });
        fs.mkdirSync(path.join(dir, 'c', setup.block || ''), { recursive: true });
        if (setup.without) fs.rmSync(path.join(dir, 'dist', setup.without));
        const native = spawnSync(nativeVelminst, ['--headless', `--drive=A=${dir}/dist`, `--drive=C=${dir}/c`],
                                 { input: Buffer.from(keys.flatMap((k) => DOS_KEYS[k])) });
        const reason = native.stderr.toString().split('\n').find((l) => l.startsWith('velminst: cannot')) || '';
        const wanted = want || `The installation could not be done: ${reason.replace(/^velminst: /, '').replace(/ \([^)]*\)/, '')}. ` +
                              'Nothing to hand back';
        if (!want && !reason) fail(`${name}: native velminst gave no reason (${native.stderr})`);
        await openPage();
        if (setup.block) {
            await page.evaluate((block) => window.velmTest.beforeRun((fsys, root) => {
                let d = root;
                for (const part of block.split('/')) { d = `${d}/${part}`; fsys.mkdir(d); }
            }), setup.block);
            await page.click('#use-demo');
        } else {
            await give({ name: 'set.zip', bytes: craftZip(demoMembers().filter((m) => m.name !== setup.without)) });
        }
        await page.waitForFunction(() => window.velmTest.frames.length > 0);
        await page.focus('#screen');
        for (const k of keys) await page.keyboard.press(k);
        await page.waitForFunction(() => !window.velmTest.running());
        if (await statusText() !== wanted) fail(`${name}: the page says '${await statusText()}', not '${wanted}'`);
    }

    // A source the page cannot read is not taken, and the status says why in words about
    // the file given: no option, no path of the page's own.
    const setZip = craftZip(demoMembers());
    const pastEnd = craftZip(demoMembers().map((m, i) => (i === 1 ? { ...m, packed: m.data.length + 1e6 } : m)));
    const GiB = 1024;
    const huge = { name: 'BIG.DAT', data: deflatedZeros(GiB), size: 2 ** 30 };
    const SOURCE_CASES = [   // name, bytes, the status wanted (a pattern)
        ['cut.zip', setZip.subarray(0, setZip.length >> 1), /^cut\.zip is cut short or no zip: the end of its listing is missing\./],
        ['past.zip', pastEnd, new RegExp(`^past\\.zip is cut short: the data of ${demoFiles[1]} goes past its end\\.`)],
        ['set.7z', Buffer.from([0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0, 4, 1, 2, 3]),
         /^set\.7z is a 7z archive, which the page does not read: give it a folder, a zip .* or a FAT disk image\./],
        ['notes.txt', Buffer.from('just some notes\n'.repeat(100)), /^notes\.txt is neither a zip nor a FAT disk image/],
        ['bomb.zip', craftZip([huge], ['A.DAT', 'B.DAT', 'C.DAT']),
         /^bomb\.zip is a zip whose entries overlap \(BIG\.DAT and [ABC]\.DAT share their data\): it is refused\./],
        ['floppy.img', (() => { const b = imageOf(['']); return b.subarray(0, 2048); })(), /^floppy\.img cannot be read as a FAT disk image: it /],
    ];
    await openPage();
    for (const [name, bytes, want] of SOURCE_CASES) {
        const got = await give({ name, bytes });
        if (!want.test(got.status) || got.frames !== 0 || /--|\/dist|\/c\b|\.img'/.test(got.status.replace(name, '')))
            fail(`${name}: '${got.status}', ${got.frames} screens`);
        if (!got.status.endsWith('The source is still the demo set')) fail(`${name}: the source changed: ${got.status}`);
    }

    // The zip reader's bounds and checks, member by member, with small bounds: a member's
    // size, what is left of the whole, the checksum, the path, the packing method.
    const member = (name, size, extra = {}) => {
        const data = Buffer.alloc(size, name.charCodeAt(0));
        return { name, data: extra.stored ? data : zlib.deflateRawSync(data), size, crc: zlib.crc32(data), ...extra };
    };
    const boundsZip = craftZip([member('A.DAT', 600), member('B.DAT', 600, { stored: true }), member('C.DAT', 600),
                                member('D.DAT', 1001), member('E.DAT', 100, { crc: 1 }), member('../F.DAT', 10),
                                member('G.DAT', 10, { method: 9 }), member('SUB/H.DAT', 200)]);
    const boundsRead = await page.evaluate((b64) => new Promise((resolve) => {
        const worker = new Worker('unzip.js');
        worker.onmessage = ({ data }) => {
            if (data.progress !== undefined) return;
            worker.terminate();
            resolve({ files: data.files.map((f) => `${f.path}=${f.bytes.length}`), refused: data.refused, error: data.error });
        };
        const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        worker.postMessage({ bytes: bytes.buffer, memberBytes: 1000, totalBytes: 1500 }, [bytes.buffer]);
    }), boundsZip.toString('base64'));
    const wantRead = { files: ['A.DAT=600', 'B.DAT=600', 'SUB/H.DAT=200'], refused: [
        'C.DAT: is 600 bytes, more than the zip\'s 300 bytes the page still unpacks in all',
        'D.DAT: is 1001 bytes, more than the 1000 bytes the page unpacks of a member',
        'E.DAT: is damaged: its data does not match its checksum', '../F.DAT: leads outside the zip\'s folders',
        'G.DAT: is packed with method 9, which the page does not unpack (it unpacks stored and deflated members)'], error: '' };
    if (JSON.stringify(boundsRead) !== JSON.stringify(wantRead)) fail(`the zip reader's bounds: ${JSON.stringify(boundsRead)}`);

    // A member of 1 GiB (a megabyte of deflated zeros) is left out, and said; the rest of
    // the zip is taken. A member that unpacks past the size it is listed with is cut off
    // there and left out: its reading runs in a worker, the page answering meanwhile.
    const lying = { name: 'LIAR.DAT', data: deflatedZeros(GiB), size: 48 << 20 };
    await openPage();
    const reading = give({ name: 'big.zip', bytes: craftZip([huge, lying, ...demoMembers()]) });
    await page.waitForFunction(() => /^Reading big\.zip/.test(document.getElementById('status').textContent));
    const answered = await page.evaluate(() => document.getElementById('status').textContent);
    const read = await reading;
    const note = await page.textContent('#source-note');
    const wantNote = 'Left out of big.zip: BIG.DAT: is 1 GiB (1073741824 bytes), more than the 64 MiB (67108864 bytes) the page ' +
                     'unpacks of a member; LIAR.DAT: unpacks to more than the 50331648 bytes its listing gives';
    if (note !== wantNote || read.frames === 0) fail(`big.zip: '${note}', '${read.status}', ${read.frames} screens`);
    if (!/^Reading big\.zip/.test(answered)) fail(`the page answered only after reading: '${answered}'`);
    await endRun();

    // Start again at any moment, also in a line input (the saves question, which takes no
    // Alt-X): a fresh run from its first screen, which then installs.
    await page.goto(`${origin}/`);
    await page.waitForFunction(() => window.velmTest && window.velmTest.frames.length > 0);
    const first = await page.evaluate(() => window.velmTest.screenText());
    await page.focus('#screen');
    for (const k of ['Enter', 'ArrowUp', 'Enter', '1']) await page.keyboard.press(k);
    await page.waitForFunction(() => window.velmTest.screen().cursorVisible);
    await page.click('#start');
    await page.waitForFunction(() => window.velmTest.frames.length === 1);
    if (await page.evaluate(() => window.velmTest.screenText()) !== first) fail('Start again in a line input: not the first screen');
    await page.focus('#screen');
    for (const k of ANSWERS) await page.keyboard.press(k);
    await page.waitForFunction(() => !window.velmTest.running());
    if (await statusText() !== ENDING_CASES[0][3] || !await page.isEnabled('#download')) fail(`started again: '${await statusText()}'`);

    // Tab leaves the screen, and the screen says how to give it the keys back; a click on
    // that hint (or on the screen) does.
    await page.goto(`${origin}/`);
    await page.waitForFunction(() => window.velmTest && window.velmTest.frames.length > 0);
    await page.focus('#screen');
    const focus = async () => page.evaluate(() => ({ on: document.activeElement.id, back: !document.getElementById('keys-back').hidden,
                                                     hint: document.getElementById('keys-hint').textContent,
                                                     frames: window.velmTest.frames.length }));
    const held = await focus();
    if (held.on !== 'screen' || held.back || !/Tab leaves the screen/.test(held.hint)) fail(`the screen's keys: ${JSON.stringify(held)}`);
    await page.keyboard.press('Tab');
    await page.keyboard.press('ArrowDown');
    const left = await focus();
    if (left.on === 'screen' || !left.back || left.frames !== held.frames) fail(`after Tab: ${JSON.stringify(left)}`);
    await page.click('#keys-back');
    await page.keyboard.press('ArrowDown');
    await page.waitForFunction((n) => window.velmTest.frames.length > n, held.frames);
    const back = await focus();
    if (back.on !== 'screen' || back.back) fail(`after the hint's click: ${JSON.stringify(back)}`);

    // The screen's size: whole multiples of its dots, or at 4:3 with no line fewer; the
    // least of these and a scrolling box where the room is smaller.
    const SIZE_CASES = [   // canvas, room, aspect, [width, height, scrolls]
        [[720, 400], [1500, 900], 'square', [1440, 800, false]], [[720, 400], [1439, 900], 'square', [720, 400, false]],
        [[720, 400], [569, 316], 'square', [720, 400, true]], [[640, 200], [1300, 1000], 'square', [1280, 400, false]],
        [[720, 400], [1000, 700], '4:3', [720, 540, false]], [[720, 400], [1500, 1080], '4:3', [1440, 1080, false]],
        [[720, 800], [1000, 560], '4:3', [1440, 1080, true]], [[640, 400], [700, 500], '4:3', [640, 480, false]],
    ];
    const sizes = await page.evaluate((cases) => cases.map(([[w, h], [rw, rh], aspect]) => {
        const r = window.velmTest.screenSize(w, h, { width: rw, height: rh }, aspect);
        return [r.width, r.height, r.scrolls];
    }), SIZE_CASES);
    SIZE_CASES.forEach((c, i) => JSON.stringify(sizes[i]) === JSON.stringify(c[3]) || fail(`screen size ${JSON.stringify(c)}: ${sizes[i]}`));

    // At 1024x768, at every row count and shape, the controls stay in the window; the
    // screen, where it scrolls, shows its dots as drawn, one for one.
    await page.setViewportSize({ width: 1024, height: 768 });
    for (const [rows, adapter] of [[25, 'vga'], [43, 'ega'], [50, 'vga']]) {
        for (const aspect of ['square', '4:3']) {
            await page.goto(`${origin}/?rows=${rows}&adapter=${adapter}&aspect=${aspect}`);
            await page.waitForFunction(() => window.velmTest && window.velmTest.frames.length > 0);
            const layout = await page.evaluate(() => {
                const ids = ['start', 'download', 'write-folder', 'use-demo', 'rows', 'aspect'];
                const canvas = document.getElementById('screen'), shown = canvas.getBoundingClientRect();
                return { outside: ids.filter((id) => document.getElementById(id).getBoundingClientRect().bottom > window.innerHeight),
                         dots: [canvas.width, canvas.height], shown: [shown.width, shown.height] };
            });
            const [w, h] = layout.dots, [sw, sh] = layout.shown;
            const whole = aspect === 'square' ? sw % w === 0 && sh / h === sw / w : sw % w === 0 && Math.abs(sw * 3 - sh * 4) <= 4 && sh >= h;
            if (layout.outside.length || !whole) fail(`${rows} rows, ${aspect}: ${JSON.stringify(layout)}`);
        }
    }
    await page.goto(`${origin}/?rows=25`);
    await page.waitForFunction(() => window.velmTest && window.velmTest.frames.length > 0);
    await page.setViewportSize({ width: 600, height: 500 });   // about 0.79 of the screen's width
    await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
    await page.evaluate(() => window.velmTest.setPhase(true, false));
    const box = await page.evaluate(() => {
        const c = document.getElementById('screen').getBoundingClientRect(), b = document.getElementById('screen-box').getBoundingClientRect();
        const x = Math.max(c.x, b.x), y = Math.max(c.y, b.y);
        return { x, y, width: Math.min(c.right, b.right) - x, height: Math.min(c.bottom, b.bottom) - y, dx: x - c.x, dy: y - c.y };
    });
    const shot = decodePng(await page.screenshot({ clip: { x: box.x, y: box.y, width: box.width, height: box.height } }));
    const drawn = await page.evaluate(([dx, dy, w, h]) => {
        const d = document.getElementById('screen').getContext('2d').getImageData(dx, dy, w, h).data;
        return Array.from({ length: w * h }, (_, i) => (d[i * 4] << 16) | (d[i * 4 + 1] << 8) | d[i * 4 + 2]);
    }, [box.dx, box.dy, shot.width, shot.height]);
    let differ = 0;
    for (let y = 0; y < shot.height; ++y) for (let x = 0; x < shot.width; ++x) if (shot.at(x, y) !== drawn[y * shot.width + x]) ++differ;
    if (differ || shot.width < 500) fail(`in a window of 0.79 of the screen: ${differ} of ${shot.width}x${shot.height} dots shown otherwise than drawn`);

    // A FAT hard-disk image as drive C:: the installation goes into it and the image comes
    // back whole, checked by fsck.fat and read by mtools, the file on it before kept; a run
    // left unfinished hands nothing back. Written back through a file handle (here of the
    // origin's private files), unless the file changed since it was given.
    await page.setViewportSize({ width: 1280, height: 900 });
    const disk = path.join(work, 'disk.img');
    spawnSync('mkfs.fat', ['-C', disk, '8192'], { stdio: 'ignore' });
    fs.writeFileSync(path.join(work, 'OTHER.TXT'), 'kept\r\n');
    spawnSync('mcopy', ['-i', disk, path.join(work, 'OTHER.TXT'), '::/OTHER.TXT']);
    const diskBytes = fs.readFileSync(disk);
    const nativeC = path.join(work, 'native-finished', 'c');
    const installedFiles = fs.readdirSync(path.join(nativeC, 'VELM93')).sort();
    const checkImage = (file, what) => {
        const fsck = spawnSync('fsck.fat', ['-n', file]);
        if (fsck.status !== 0) fail(`${what}: fsck.fat -n: ${fsck.stdout}`);
        const out = path.join(work, `from-${what.replace(/\W/g, '')}`);
        fs.mkdirSync(out);
        const copy = spawnSync('mcopy', ['-s', '-n', '-i', file, '::/*', out]);
        if (copy.status !== 0) fail(`${what}: mcopy: ${copy.stderr}`);
        const got = fs.existsSync(path.join(out, 'VELM93')) ? fs.readdirSync(path.join(out, 'VELM93')).sort() : [];
        if (got.join(' ') !== installedFiles.join(' ')) return fail(`${what}: the image holds ${got.join(' ') || 'no VELM93'}`);
        for (const f of installedFiles)
            if (Buffer.compare(fs.readFileSync(path.join(out, 'VELM93', f)), fs.readFileSync(path.join(nativeC, 'VELM93', f))))
                fail(`${what}: VELM93/${f} differs from the native installation`);
        if (fs.readFileSync(path.join(out, 'OTHER.TXT'), 'latin1') !== 'kept\r\n') fail(`${what}: OTHER.TXT is lost`);
    };
    await page.goto(`${origin}/`);
    await page.waitForFunction(() => window.velmTest && window.velmTest.frames.length > 0);
    await page.setInputFiles('#pick-c-image', { name: 'disk.img', mimeType: 'application/octet-stream', buffer: diskBytes });
    await page.waitForFunction(() => window.velmTest.frames.length === 1 && window.velmTest.running() &&
                               document.getElementById('c-name').textContent === 'disk.img');
    await page.focus('#screen');
    await page.keyboard.press('Alt+x');
    await page.waitForFunction(() => !window.velmTest.running());
    if (await page.isEnabled('#download')) fail('a run left by Alt-X hands the image back');
    await page.click('#start');
    await page.waitForFunction(() => window.velmTest.frames.length === 1 && window.velmTest.running());
    await page.focus('#screen');
    for (const k of ANSWERS) await page.keyboard.press(k);
    await page.waitForFunction(() => !window.velmTest.running());
    if (await statusText() !== 'The game is installed into disk.img: download the image') fail(`into the image: '${await statusText()}'`);
    const [image] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
    if (image.suggestedFilename() !== 'disk.img') fail(`the image is handed back as ${image.suggestedFilename()}`);
    checkImage(await image.path(), 'the image downloaded');

    // Bytes between the test and the page, as base64.
    await page.evaluate(() => {
        window.fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
        window.toBase64 = (bytes) => {
            let text = '';
            for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
            return btoa(text);
        };
    });
    const handedBack = await page.evaluate(async (bytes) => {
        const root = await navigator.storage.getDirectory();
        for await (const name of root.keys()) await root.removeEntry(name, { recursive: true });
        const handle = await root.getFileHandle('disk.img', { create: true });
        const w = await handle.createWritable();
        await w.write(window.fromBase64(bytes));
        await w.close();
        await window.velmTest.useCImage(handle);
        return true;
    }, diskBytes.toString('base64'));
    await page.waitForFunction(() => window.velmTest.frames.length === 1 && window.velmTest.running());
    await page.focus('#screen');
    for (const k of ANSWERS) await page.keyboard.press(k);
    await page.waitForFunction(() => !window.velmTest.running());
    // Changed since: refused, the file as it is.
    const refusedBack = await page.evaluate(async () => {
        const handle = await (await navigator.storage.getDirectory()).getFileHandle('disk.img');
        const before = new Uint8Array(await (await handle.getFile()).arrayBuffer());
        const w = await handle.createWritable({ keepExistingData: true });
        await w.write({ type: 'write', position: before.length, data: new Uint8Array(512) });
        await w.close();
        document.getElementById('write-image').click();
        await new Promise((ok) => setTimeout(ok, 200));
        const after = await (await handle.getFile()).arrayBuffer();
        return { note: document.getElementById('result-note').textContent, size: after.byteLength, was: before.length };
    });
    if (!handedBack || !/^not written back \(disk\.img has changed since/.test(refusedBack.note) || refusedBack.size !== refusedBack.was + 512)
        fail(`written back over a changed file: ${JSON.stringify(refusedBack)}`);
    // Given again, installed again, written back.
    await page.evaluate(async () => window.velmTest.useCImage(await (await navigator.storage.getDirectory()).getFileHandle('disk.img')));
    await page.waitForFunction(() => window.velmTest.frames.length === 1 && window.velmTest.running());
    await page.focus('#screen');
    for (const k of ANSWERS) await page.keyboard.press(k);
    await page.waitForFunction(() => !window.velmTest.running());
    await page.click('#write-image');
    await page.waitForFunction(() => document.getElementById('result-note').textContent !== '');
    const written = await page.evaluate(async () => {
        const file = await (await (await navigator.storage.getDirectory()).getFileHandle('disk.img')).getFile();
        return { note: document.getElementById('result-note').textContent, bytes: window.toBase64(new Uint8Array(await file.arrayBuffer())) };
    });
    if (written.note !== 'written back into disk.img') fail(`written back: '${written.note}'`);
    fs.writeFileSync(path.join(work, 'back.img'), Buffer.from(written.bytes, 'base64'));
    checkImage(path.join(work, 'back.img'), 'the image written back');
} finally {
    await context.close();
    server.close();
    fs.rmSync(work, { recursive: true, force: true });
}

if (pageErrors.length) fail(`errors in the page: ${pageErrors.join('; ')}`);
if (failures) process.exit(1);
console.log('web page_care_test: ok');
