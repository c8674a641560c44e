// The page in a real browser (Debian's Chromium, headless, driven by playwright-core),
// against the site served on 127.0.0.1 by this test: for each case of keys the screen the
// page shows at every key wait, read cell by cell, equals the native headless transcript
// of the same keys; the zip handed back holds exactly the files the native run installs;
// the page's own drawing of cells follows the font and the attributes; the page asks
// for nothing outside its own origin.
// usage: node tests/web/page_test.mjs SITE_DIR NATIVE_VELMINST DEMO_DIST_DIR
//   VELM_CHROMIUM: the browser (default: chromium on PATH; see web/browser.mjs)
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const webDir = path.resolve(here, '../../web');
const { launchBrowser, requireFromWeb } = await import(path.join(webDir, 'browser.mjs'));
const { serveSite } = await import(path.join(webDir, 'serve.mjs'));
const fflate = requireFromWeb('fflate');

const [siteDir, nativeVelminst, demoDist] = process.argv.slice(2).map((a) => path.resolve(a));
if (process.argv.length !== 5) {
    console.error('usage: node tests/web/page_test.mjs SITE_DIR NATIVE_VELMINST DEMO_DIST_DIR');
    process.exit(2);
}
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velm-page-test-'));
let failures = 0;
const fail = (what) => { console.error(`FAIL: ${what}`); failures += 1; };

// ---- The keys of a case: what the browser presses and the DOS codes native velminst reads ----

// [browser key, DOS codes]; text is typed character by character.
const KEY = {
    enter: ['Enter', [13]], up: ['ArrowUp', [0, 0x48]], down: ['ArrowDown', [0, 0x50]],
    left: ['ArrowLeft', [0, 0x4B]], backspace: ['Backspace', [8]], altX: ['Alt+x', [0, 0x2D]],
    escX: [['Escape', 'x'], [0, 0x2D]], f5: ['F5', [0, 0x3F]], f12: ['F12', []],
    // Esc with nothing after it within the escape delay: the Esc key itself.
    escAlone: ['Escape', [27], 250],
};
const text = (s) => ({ text: s });
const dosCodes = (keys) => keys.flatMap((k) => (k.text ? [...Buffer.from(k.text, 'latin1')] : KEY[k][1]));
const answers = (saves, sound) => ['enter', 'up', 'enter', text(saves), 'enter', ...(sound ? [sound] : []), 'enter', 'enter'];

const CASES = [
    { name: 'adlib', keys: answers('3', 'down') },
    { name: 'roland on ega', query: 'adapter=ega', keys: answers('8', 'up') },
    { name: 'none on mda, F5 and F12 ignored', query: 'adapter=mda', keys: ['f5', 'f12', ...answers('1', null)] },
    { name: 'change with editing keys', keys: ['down', 'enter', text('C:\\VELMX'), 'backspace', text('S'), 'left', 'escAlone', text('Q'), 'backspace', 'backspace',
                                               'enter', 'up', 'enter', text('2'), 'enter', 'enter', 'enter'] },
    { name: 'no, then start again', query: 'adapter=cga', keys: ['enter', 'enter', 'enter'], again: true },
    { name: 'Esc x at the first screen, 50 rows', query: 'adapter=vga&rows=50', keys: ['escX'] },
    { name: 'alt-x at the sound question', keys: ['enter', 'up', 'enter', text('3'), 'enter', 'altX'] },
    { name: 'alt-x ignored at saves', query: 'adapter=hercules', keys: ['enter', 'up', 'enter', 'altX', ...answers('2', 'down').slice(3)] },
    { name: 'missing file', zipWithout: 'mchfax', keys: answers('3', null) },
    { name: 'from a floppy image', image: true, keys: answers('4', 'down') },
    { name: 'write error', block: 'VELM93/HISCORES', keys: answers('3', null) },
];

// ---- Native runs ----

function nativeRun(c) {
    const dir = path.join(work, `native-${CASES.indexOf(c)}`);
    fs.mkdirSync(path.join(dir, 'c'), { recursive: true });
    const dist = path.join(dir, 'dist');
    fs.cpSync(demoDist, dist, { recursive: true });
    if (c.zipWithout) fs.rmSync(path.join(dist, c.zipWithout));
    if (c.block) fs.mkdirSync(path.join(dir, 'c', c.block), { recursive: true });
    const image = path.join(dir, 'dist.img');
    if (c.image) {
        // A 1.44 MB floppy with the set in its root, made by mtools.
        spawnSync('mformat', ['-C', '-f', '1440', '-i', image, '::'], { stdio: 'inherit' });
        spawnSync('mcopy', ['-i', image, ...fs.readdirSync(dist).map((f) => path.join(dist, f)), '::/'], { stdio: 'inherit' });
        c.imageBytes = fs.readFileSync(image);
    }
    const args = ['--headless', '--transcript=cells', `--drive=A=${c.image ? image : dist}`, `--drive=C=${path.join(dir, 'c')}`];
    for (const [name, value] of new URLSearchParams(c.query || '')) args.push(`--${name}=${value}`);
    const r = spawnSync(nativeVelminst, args, { cwd: dir, input: Buffer.from(dosCodes(c.keys)), maxBuffer: 1 << 26 });
    return { status: r.status, transcript: r.stdout.toString('utf8'), c: path.join(dir, 'c') };
}

function treeFiles(root, prefix = '') {
    const out = new Map();
    for (const name of fs.readdirSync(root).sort()) {
        const p = path.join(root, name), rel = prefix ? `${prefix}/${name}` : name;
        if (fs.statSync(p).isDirectory()) for (const [k, v] of treeFiles(p, rel)) out.set(k, v);
        else out.set(rel, fs.readFileSync(p));
    }
    return out;
}

// The snapshots of a transcript in cells form: one string per snapshot.
const snapshots = (transcript) => transcript.split(/(?=^=== )/m).filter((s) => s.startsWith('=== '));
const hex = (n, w) => n.toString(16).padStart(w, '0');
function frameText(f, number) {
    let out = `=== ${number} ${f.kind} mode=${hex(f.mode, 2)} rows=${f.rows} cursor=${f.cursorRow},${f.cursorColumn} ` +
              `shape=${hex(f.cursorShape, 4)}\n`;
    for (let row = 0; row < f.rows; ++row)
        out += `${Array.from(f.cells.slice(row * f.columns, (row + 1) * f.columns), (c) => hex(c, 4)).join(' ')}\n`;
    return out;
}

// ---- The browser ----

const server = await serveSite(siteDir, 0);
const origin = `http://127.0.0.1:${server.address().port}`;
const context = await launchBrowser();
const foreign = [];
context.on('request', (r) => {
    const url = r.url();
    if (!url.startsWith(`${origin}/`) && !url.startsWith(`blob:${origin}/`) && !url.startsWith('data:')) foreign.push(url);
});
const page = await context.newPage();
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(e.message));
// A request the Content-Security-Policy blocks, among others, is reported on the console.
page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(m.text()); });

async function press(keys) {
    for (const k of keys) {
        if (k.text) await page.keyboard.type(k.text);
        else for (const p of [KEY[k][0]].flat()) await page.keyboard.press(p);
        if (KEY[k] && KEY[k][2]) await page.waitForTimeout(KEY[k][2]);
    }
}

function zipOfDemoWithout(name) {
    const entries = {};
    for (const f of fs.readdirSync(demoDist)) if (f !== name) entries[`VELMDIST/${f}`] = fs.readFileSync(path.join(demoDist, f));
    return Buffer.from(fflate.zipSync(entries));
}

try {
    // The server gives the site's files and nothing outside them.
    for (const name of ['/%2e%2e/web/page/velminst.js', '/..%2fweb%2fpage%2fvelminst.js']) {
        const r = await fetch(`${origin}${name}`);
        if (r.status !== 404) fail(`the server answers ${name} with ${r.status}`);
    }
    for (const c of CASES) {
        const native = nativeRun(c);
        const query = [c.query, c.zipWithout || c.block || c.image ? 'source=wait' : ''].filter(Boolean).join('&');
        await page.goto(`${origin}/${query ? `?${query}` : ''}`);
        await page.waitForFunction(() => window.velmTest && document.getElementById('status').textContent !== 'Loading…');
        if (c.block) {
            await page.evaluate((block) => window.velmTest.beforeRun((fsys, root) => {
                let dir = root;
                for (const part of block.split('/')) { dir = `${dir}/${part}`; fsys.mkdir(dir); }
            }), c.block);
            await page.click('#use-demo');
        } else if (c.image) {
            await page.setInputFiles('#pick-file', { name: 'disk1.img', mimeType: 'application/octet-stream', buffer: c.imageBytes });
        } else if (c.zipWithout) {
            await page.setInputFiles('#pick-file', { name: 'velmdist.zip', mimeType: 'application/zip',
                                                     buffer: zipOfDemoWithout(c.zipWithout) });
        }
        await page.waitForFunction(() => window.velmTest.frames.length > 0);
        await page.focus('#screen');
        await press(c.keys);
        await page.waitForFunction(() => !window.velmTest.running(), null, { timeout: 20000 }).catch(async (e) => {
            const shown = await page.evaluate(() => window.velmTest.screenText());
            throw new Error(`${c.name}: the run did not end (${await page.textContent('#status')}):\n${shown}`);
        });
        const frames = await page.evaluate(() => window.velmTest.frames.map((f) => ({ ...f, cells: Array.from(f.cells) })));
        const want = snapshots(native.transcript);
        const got = frames.map((f, i) => frameText(f, i + 1));
        if (got.length !== want.length) fail(`${c.name}: ${got.length} screens in the page, ${want.length} native`);
        for (let i = 0; i < Math.min(got.length, want.length); ++i) {
            if (got[i] !== want[i]) {
                fail(`${c.name}: screen ${i + 1} differs:\n${want[i].split('\n')[0]}\n${got[i].split('\n')[0]}`);
                break;
            }
        }
        // The screen drawn as the adapter shows text: 9 dots a cell on the VGA and the
        // monochrome adapters, 8 on the CGA and EGA, 16 lines a row.
        const adapter = new URLSearchParams(c.query || '').get('adapter') || 'vga';
        const canvas = await page.evaluate(() => ({ width: document.getElementById('screen').width,
                                                    height: document.getElementById('screen').height,
                                                    adapter: window.velmTest.screen().adapter }));
        const last = frames[frames.length - 1], dots = ['cga', 'ega'].includes(adapter) ? 8 : 9;
        if (canvas.adapter !== adapter || canvas.width !== last.columns * dots || canvas.height !== last.rows * 16)
            fail(`${c.name}: a ${canvas.width}x${canvas.height} screen of the ${canvas.adapter}`);
        if (c.again) {
            // Start again: a fresh run, whose screens are counted from its own first one.
            await page.click('#start');
            await page.waitForFunction(() => window.velmTest.running() && window.velmTest.frames.length > 0);
            const again = await page.evaluate(() => window.velmTest.frames.map((f) => ({ ...f, cells: Array.from(f.cells) })));
            if (again.length !== 1 || frameText(again[0], 1) !== want[0]) fail(`${c.name}: started again, ${again.length} screens`);
            await press(['altX']);
            await page.waitForFunction(() => !window.velmTest.running());
        }
        // The zip handed back: exactly the native run's files, or nothing when it did not finish.
        const nativeFiles = treeFiles(native.c);
        const finished = [...nativeFiles.keys()].some((p) => p.endsWith('/VL.BAT'));
        const canDownload = await page.isEnabled('#download');
        if (canDownload !== finished) fail(`${c.name}: download offered: ${canDownload}, native finished: ${finished}`);
        if (finished && canDownload) {
            const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
            const zipped = fflate.unzipSync(new Uint8Array(fs.readFileSync(await download.path())));
            const names = Object.keys(zipped);
            if (names.join('\n') !== [...nativeFiles.keys()].filter((p) => !p.endsWith('VL.BAT'))
                .concat([...nativeFiles.keys()].filter((p) => p.endsWith('VL.BAT'))).join('\n'))
                fail(`${c.name}: the zip holds ${names.join(' ')}; native installed ${[...nativeFiles.keys()].join(' ')}`);
            for (const [name, bytes] of nativeFiles)
                if (!zipped[name] || Buffer.compare(Buffer.from(zipped[name]), bytes) !== 0) fail(`${c.name}: ${name} differs in the zip`);
        }
    }

    // Settings that velminst refuses are refused by the page, with velminst's reason.
    await page.goto(`${origin}/?adapter=cga&rows=50`);
    await page.waitForFunction(() => window.velmTest && !/^(Loading|Installing)/.test(document.getElementById('status').textContent));
    const refused = await page.evaluate(() => [document.getElementById('status').textContent, window.velmTest.frames.length]);
    if (!refused[0].startsWith('velminst: --rows') || refused[1] !== 0) fail(`rows=50 on the CGA: '${refused[0]}', ${refused[1]} screens`);

    // The page's own rules, each a table: browser keys to the key decoder's inputs, cell
    // attributes to colours, cursor shapes to scan lines.
    await page.goto(`${origin}/?source=wait`);
    await page.waitForFunction(() => window.velmTest && document.getElementById('status').textContent !== 'Loading…');
    const ENTER = [1, 1, 0], OTHER = [1, 0, 0], ESC = [0, 0, 27];
    const keyCases = [
        [{ key: 'Enter' }, [ENTER]], [{ key: 'ArrowUp' }, [[1, 2, 0]]], [{ key: 'ArrowLeft' }, [[1, 4, 0]]],
        [{ key: 'PageDown' }, [[1, 9, 0]]], [{ key: 'Delete' }, [[1, 11, 0]]], [{ key: 'Backspace' }, [[1, 12, 0]]],
        [{ key: 'F1' }, [[1, 13, 0]]], [{ key: 'F10' }, [[1, 22, 0]]], [{ key: 'F11' }, [OTHER]],
        [{ key: 'MediaPlayPause' }, [OTHER]], [{ key: 'Shift' }, []], [{ key: 'Alt' }, []],
        [{ key: 'Escape' }, [ESC]], [{ key: 'Tab' }, [[0, 0, 9]]], [{ key: 'a' }, [[0, 0, 97]]],
        [{ key: 'é' }, [[0, 0, 0xE9]]], [{ key: 'x', altKey: true, code: 'KeyX' }, [ESC, [0, 0, 120]]],
        [{ key: '≈', altKey: true, code: 'KeyX' }, [ESC, [0, 0, 120]]], [{ key: 'q', altKey: true, code: 'KeyQ' }, [ESC, [0, 0, 113]]],
        [{ key: 'c', ctrlKey: true }, [[0, 0, 3]]], [{ key: 'Z', ctrlKey: true, shiftKey: true }, [[0, 0, 26]]],
        [{ key: '1', ctrlKey: true }, []], [{ key: 'a', isComposing: true }, []],
    ];
    const lookCases = [   // attribute, mono, [foreground, background, underline, invisible, blink]
        [0x1F, false, [0xFFFFFF, 0x0000AA, false, false, false]], [0x9E, false, [0xFFFF55, 0x0000AA, false, false, true]],
        [0xF0, false, [0x000000, 0xAAAAAA, false, false, true]], [0x4C, false, [0xFF5555, 0xAA0000, false, false, false]],
        [0x07, true, [0xAAAAAA, 0x000000, false, false, false]], [0x0F, true, [0xFFFFFF, 0x000000, false, false, false]],
        [0x01, true, [0xAAAAAA, 0x000000, true, false, false]], [0x89, true, [0xFFFFFF, 0x000000, true, false, true]],
        [0x70, true, [0x000000, 0xAAAAAA, false, false, false]], [0x78, true, [0x000000, 0xFFFFFF, false, false, false]],
        [0x00, true, [0x000000, 0x000000, false, true, false]], [0x88, true, [0x000000, 0x000000, false, true, true]],
        [0x17, true, [0xAAAAAA, 0x000000, false, false, false]],
    ];
    const cursorCases = [   // shape, mono, [top, bottom] or null
        [0x0607, false, [12, 15]], [0x0007, false, [0, 15]], [0x0000, false, [0, 1]], [0x0B0C, true, [12, 14]],
        [0x000D, true, [0, 15]], [0x2607, false, null], [0x0706, false, null], [0x1F1F, false, [15, 15]],
    ];
    const rules = await page.evaluate(([keys, looks, cursors]) => {
        const t = window.velmTest;
        return {
            keys: keys.map(([e]) => t.keyInputs({ ctrlKey: false, altKey: false, shiftKey: false, isComposing: false, code: '', ...e })),
            looks: looks.map(([a, mono]) => { const l = t.cellLook(a, mono); return [l.foreground, l.background, l.underline, l.invisible, l.blink]; }),
            cursors: cursors.map(([shape, mono]) => { const c = t.cursorLines(shape, mono); return c && [c.top, c.bottom]; }),
        };
    }, [keyCases, lookCases, cursorCases]);
    const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
    keyCases.forEach(([e, want], i) => same(rules.keys[i], want) || fail(`key ${JSON.stringify(e)}: ${JSON.stringify(rules.keys[i])}`));
    lookCases.forEach(([a, mono, want], i) => same(rules.looks[i], want) ||
        fail(`attribute ${hex(a, 2)}${mono ? ' mono' : ''}: ${JSON.stringify(rules.looks[i])}`));
    cursorCases.forEach(([shape, mono, want], i) => same(rules.cursors[i], want) ||
        fail(`cursor ${hex(shape, 4)}${mono ? ' mono' : ''}: ${JSON.stringify(rules.cursors[i])}`));

    // Writing into a folder (File System Access API; here the origin's private folder): a
    // clean run keeps the file it replaces in the kept folder (numbered, as an earlier one
    // has its name) and writes every file, the launcher last; a run whose k-th write fails,
    // for every k, leaves the folder as it was (a file replaced gets its old bytes back).
    const folderIssues = await page.evaluate(async () => {
        const t = window.velmTest, issues = [], enc = (x) => new TextEncoder().encode(x);
        const files = [['VELM93/VL.BAT', enc('vlexe.exe\r\n')], ['VELM93/HISCORES', enc('new scores')],
                       ['VELM93/SUB/PICTURE1.LBM', enc('picture')], ['TOP.DAT', enc('top')]];
        const root = await navigator.storage.getDirectory();
        const entries = async (dir, prefix) => {
            const out = [];
            for await (const [name, h] of dir.entries()) {
                if (h.kind === 'directory') out.push(`${prefix}${name}/`, ...await entries(h, `${prefix}${name}/`));
                else out.push(`${prefix}${name}=${await (await h.getFile()).text()}`);
            }
            return out;
        };
        const listing = async (dir) => (await entries(dir, '')).sort().join(' ');
        // The folder's handles, with every write counted and the one numbered `failAt` failing.
        const faulty = (dir, log, failAt) => new Proxy(dir, { get(target, prop) {
            if (prop === 'getDirectoryHandle') return async (...a) => faulty(await target.getDirectoryHandle(...a), log, failAt);
            if (prop === 'getFileHandle') return async (name, o) => {
                const file = await target.getFileHandle(name, o);
                return new Proxy(file, { get(f, p) {
                    if (p !== 'createWritable') return typeof f[p] === 'function' ? f[p].bind(f) : f[p];
                    return async () => {
                        const w = await f.createWritable();
                        return { write: async (b) => { log.push(name); if (log.length === failAt) throw new Error('disk full'); return w.write(b); },
                                 close: () => w.close(), abort: () => w.abort() };
                    };
                } });
            };
            return typeof target[prop] === 'function' ? target[prop].bind(target) : target[prop];
        } });
        const put = async (dir, name, text) => {
            const w = await (await dir.getFileHandle(name, { create: true })).createWritable();
            await w.write(enc(text));
            await w.close();
        };
        const writes = files.length + 1;   // and the kept copy
        for (let failAt = 0; failAt <= writes + 1; ++failAt) {
            for await (const name of root.keys()) await root.removeEntry(name, { recursive: true });
            await put(await root.getDirectoryHandle('VELM93', { create: true }), 'HISCORES', 'old scores');
            await put(await root.getDirectoryHandle('KEPT', { create: true }), 'OLD', 'earlier');
            const before = await listing(root), log = [];
            let error = null, result = null;
            await t.writeIntoFolder(faulty(root, log, failAt), files, 'KEPT').then((r) => { result = r; }, (e) => { error = e; });
            const after = await listing(root);
            if (failAt >= 1 && failAt <= writes) {
                if (!error) issues.push(`write ${failAt} failed, yet the call succeeded`);
                if (after !== before) issues.push(`write ${failAt} failed: the folder is ${after}, was ${before}`);
            } else {
                if (error) issues.push(`a clean run failed: ${error.message}`);
                if (log[log.length - 1] !== 'VL.BAT' || log.length !== writes) issues.push(`writes in the order ${log.join(' ')}`);
                const want = 'KEPT-2/ KEPT-2/VELM93/ KEPT-2/VELM93/HISCORES=old scores KEPT/ KEPT/OLD=earlier TOP.DAT=top VELM93/ ' +
                             'VELM93/HISCORES=new scores VELM93/SUB/ VELM93/SUB/PICTURE1.LBM=picture VELM93/VL.BAT=vlexe.exe\r\n';
                if (after !== want) issues.push(`a clean run left ${after}`);
                if (!result || result.count !== 1 || result.kept !== 'KEPT-2') issues.push(`a clean run gave ${JSON.stringify(result)}`);
            }
        }
        if (!/^replaced-by-velminst-\d{8}T\d{6}Z$/.test(t.keptFolderName())) issues.push(`the kept folder is ${t.keptFolderName()}`);
        return issues;
    });
    folderIssues.forEach((issue) => fail(`writing into a folder: ${issue}`));

    // The cells as drawn, read back dot by dot from the canvas, in both blink phases: the
    // real screen of the saves question (frame corner, title letter, blank, the cursor's
    // cell), and frames of the page's own on the 8-dot EGA and the monochrome adapter.
    const font = fs.readFileSync(path.join(siteDir, 'font.bin'));
    // The font in code page 437 order, upright: blank, full block, lower and upper half blocks.
    const rows = (code) => Array.from(font.subarray(code * 16, code * 16 + 16));
    for (const [code, top, bottom] of [[0x20, 0, 0], [0xDB, 0xFF, 0xFF], [0xDC, 0, 0xFF], [0xDF, 0xFF, 0]]) {
        const r = rows(code);
        if (r[0] !== top || r[15] !== bottom || (top === bottom && r.some((x) => x !== top)))
            fail(`font.bin: glyph ${hex(code, 2)} is ${r.map((x) => hex(x, 2)).join(' ')}`);
    }
    const frame = (adapter, mono, cells, cursor = 0x2000) => ({ mode: mono ? 7 : 3, rows: 1, columns: cells.length, cursorRow: 0,
        cursorColumn: 0, cursorShape: cursor, cursorVisible: !(cursor & 0x2000), mono, adapter, fontHeight: 16, cells });
    const drawCases = [   // frame or null (the screen), cells [row, column, fg, bg, underline, blinks, width, cursor lines]
        [null, [[0, 0, 0xFFFFFF, 0x0000AA, false, false, 9], [1, 25, 0xFF5555, 0x0000AA, false, false, 9],
                [20, 40, 0xFFFFFF, 0x0000AA, false, false, 9]]],
        [frame('ega', false, [0x9E41, 0x1FC4], 0x0607), [[0, 0, 0xFFFF55, 0x0000AA, false, true, 8, [12, 15]],
                                                         [0, 1, 0xFFFFFF, 0x0000AA, false, false, 8]]],
        [frame('mda', true, [0x0141, 0x70C4, 0x0041, 0x8F42, 0x07DF, 0x07BF]),
         [[0, 0, 0xAAAAAA, 0, true, false, 9], [0, 1, 0, 0xAAAAAA, false, false, 9], [0, 2, 0, 0, false, false, 9],
          [0, 3, 0xFFFFFF, 0, false, true, 9], [0, 4, 0xAAAAAA, 0, false, false, 9], [0, 5, 0xAAAAAA, 0, false, false, 9]]],
    ];
    await page.goto(`${origin}/`);
    await page.waitForFunction(() => window.velmTest && window.velmTest.frames.length > 0);
    await page.focus('#screen');
    await press(['enter', 'up', 'enter']);   // the saves question: its cursor is shown
    await page.waitForFunction(() => window.velmTest.screen().cursorVisible);
    const screen = await page.evaluate(() => { const f = window.velmTest.screen(); return { ...f, cells: Array.from(f.cells) }; });
    const shape = screen.cursorShape;
    const COLOURS = [0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
                     0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF];
    const under = screen.cells[screen.cursorRow * screen.columns + screen.cursorColumn] >> 8;
    drawCases[0][1].push([screen.cursorRow, screen.cursorColumn, COLOURS[under & 15], COLOURS[(under >> 4) & 7], false, false, 9,
                          [((shape >> 8) & 0x1F) * 2, Math.min(15, ((shape & 0x1F) + 1) * 2 - 1)]]);
    for (const [f, cells] of drawCases) {
        const shown = f || screen;
        const dots = await page.evaluate(([f, cells]) => {
            const t = window.velmTest;
            if (f) t.drawFrame({ ...f, cells: Uint16Array.from(f.cells) });
            return cells.map(([r, c]) => [true, false].map((on) => { t.setPhase(on, on); return t.cellDots(r, c); }));
        }, [f, cells]);
        cells.forEach(([r, c, fg, bg, underline, blinks, width, lines], i) => {
            const code = shown.cells[r * shown.columns + c] & 0xFF;
            [true, false].forEach((on, phase) => {
                const got = dots[i][phase];
                if (got.length !== width * 16) return fail(`cell ${r},${c}: ${got.length / 16} dots wide, not ${width}`);
                for (let y = 0; y < 16; ++y) {
                    let bits = blinks && !on ? 0 : font[code * 16 + y];
                    if (underline && (on || !blinks) && y === 15) bits = 0xFF;
                    if (lines && on && y >= lines[0] && y <= lines[1]) bits = 0xFF;
                    for (let x = 0; x < width; ++x) {
                        const lit = x < 8 ? (bits & (0x80 >> x)) !== 0 : code >= 0xC0 && code <= 0xDF && (bits & 1) !== 0;
                        if (got[y * width + x] !== (lit ? fg : bg)) {
                            fail(`${shown.adapter} cell ${r},${c} (${hex(shown.cells[r * shown.columns + c], 4)}) ` +
                                 `${on ? 'shown' : 'blinked off'}: dot ${x},${y} is ${hex(got[y * width + x], 6)}`);
                            return;
                        }
                    }
                }
            });
        });
    }
} finally {
    await context.close();
    server.close();
    fs.rmSync(work, { recursive: true, force: true });
}

if (foreign.length) fail(`requests outside the page's origin: ${foreign.join(' ')}`);
if (pageErrors.length) fail(`errors in the page: ${pageErrors.join('; ')}`);
if (failures) process.exit(1);
console.log(`web page_test: ok (${CASES.length} key cases)`);
