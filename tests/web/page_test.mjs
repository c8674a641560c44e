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
};
const text = (s) => ({ text: s });
const dosCodes = (keys) => keys.flatMap((k) => (k.text ? [...Buffer.from(k.text, 'latin1')] : KEY[k][1]));
const answers = (saves, sound) => ['enter', 'up', 'enter', text(saves), 'enter', ...(sound ? [sound] : []), 'enter', 'enter'];

const CASES = [
    { name: 'adlib', keys: answers('3', 'down') },
    { name: 'roland on ega', query: 'adapter=ega', keys: answers('8', 'up') },
    { name: 'none on mda, F5 and F12 ignored', query: 'adapter=mda', keys: ['f5', 'f12', ...answers('1', null)] },
    { name: 'change with editing keys', keys: ['down', 'enter', text('C:\\VELMX'), 'backspace', text('S'), 'left',
                                               'enter', 'up', 'enter', text('2'), 'enter', 'enter', 'enter'] },
    { name: 'no', query: 'adapter=cga', keys: ['enter', 'enter', 'enter'] },
    { name: 'Esc x at the first screen, 50 rows', query: 'adapter=vga&rows=50', keys: ['escX'] },
    { name: 'alt-x at the sound question', keys: ['enter', 'up', 'enter', text('3'), 'enter', 'altX'] },
    { name: 'alt-x ignored at saves', query: 'adapter=hercules', keys: ['enter', 'up', 'enter', 'altX', ...answers('2', 'down').slice(3)] },
    { name: 'missing file', zipWithout: 'mchfax', keys: answers('3', null) },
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
    const args = ['--headless', '--transcript=cells', `--drive=A=${dist}`, `--drive=C=${path.join(dir, 'c')}`];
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
const page = context.pages()[0] || await context.newPage();
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(e.message));

async function press(keys) {
    for (const k of keys) {
        if (k.text) await page.keyboard.type(k.text);
        else for (const p of [KEY[k][0]].flat()) await page.keyboard.press(p);
    }
}

function zipOfDemoWithout(name) {
    const entries = {};
    for (const f of fs.readdirSync(demoDist)) if (f !== name) entries[`VELMDIST/${f}`] = fs.readFileSync(path.join(demoDist, f));
    return Buffer.from(fflate.zipSync(entries));
}

try {
    for (const c of CASES) {
        const native = nativeRun(c);
        const query = [c.query, c.zipWithout || c.block ? 'source=wait' : ''].filter(Boolean).join('&');
        await page.goto(`${origin}/${query ? `?${query}` : ''}`);
        await page.waitForFunction(() => window.velmTest && document.getElementById('status').textContent !== 'Loading…');
        if (c.block) {
            await page.evaluate((block) => window.velmTest.beforeRun((fsys, root) => {
                let dir = root;
                for (const part of block.split('/')) { dir = `${dir}/${part}`; fsys.mkdir(dir); }
            }), c.block);
            await page.click('#use-demo');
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

    // The page's drawing of cells: the main screen's cells drawn from the font in their
    // colours, the ninth dot, blinking text and the cursor in its phases.
    await page.goto(`${origin}/`);
    await page.waitForFunction(() => window.velmTest && window.velmTest.frames.length > 0);
    await page.focus('#screen');
    await press(['enter', 'up', 'enter']);   // the saves question: its cursor is shown
    await page.waitForFunction(() => window.velmTest.screen().cursorVisible);
    const font = fs.readFileSync(path.join(siteDir, 'font.bin'));
    const drawn = await page.evaluate(() => {
        const t = window.velmTest, f = t.screen();
        const probe = (row, column, textOn, cursorOn) => { t.setPhase(textOn, cursorOn); return t.cellDots(row, column); };
        // A frame corner (0xC9), a letter of the title, a blank, and the cursor's cell.
        const cells = [[0, 0], [0, 1], [12, 40], [f.cursorRow, f.cursorColumn]];
        return { frame: { ...f, cells: Array.from(f.cells) },
                 dots: cells.map(([r, c]) => ({ r, c, on: probe(r, c, true, true), off: probe(r, c, false, false) })) };
    });
    const colours = [0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
                     0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF];
    for (const { r, c, on, off } of drawn.dots) {
        const f = drawn.frame, cell = f.cells[r * f.columns + c], code = cell & 0xFF, a = cell >> 8;
        const fg = colours[a & 15], bg = colours[(a >> 4) & 7];
        const cursorHere = f.cursorVisible && r === f.cursorRow && c === f.cursorColumn && !(f.cursorShape & 0x2000);
        const start = (f.cursorShape >> 8) & 0x1F, end = f.cursorShape & 0x1F;
        for (const [phase, dots] of [['on', on], ['off', off]]) {
            const textShown = phase === 'on' || !(a & 0x80);
            for (let y = 0; y < 16; ++y) {
                let bits = textShown ? font[code * 16 + y] : 0;
                if (phase === 'on' && cursorHere && y >= Math.floor(start * 2) && y <= Math.min(15, (end + 1) * 2 - 1)) bits = 0xFF;
                for (let x = 0; x < 9; ++x) {
                    const lit = x < 8 ? (bits & (0x80 >> x)) !== 0 : code >= 0xC0 && code <= 0xDF && (bits & 1) !== 0;
                    if (dots[y * 9 + x] !== (lit ? fg : bg)) {
                        fail(`cell ${r},${c} (${hex(cell, 4)}) blink ${phase}: dot ${x},${y} is ${hex(dots[y * 9 + x], 6)}`);
                        y = 16;
                        break;
                    }
                }
            }
        }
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
