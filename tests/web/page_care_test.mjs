// The page's care for what it is given, in a real browser (Debian's Chromium, headless):
// the distribution set looked for before the first question as velminst looks for it, the
// reasons it gives when a run or a source fails, the headers it is served with.
// usage: node tests/web/page_care_test.mjs SITE_DIR DEMO_DIST_DIR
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

if (process.argv.length !== 4) {
    console.error('usage: node tests/web/page_care_test.mjs SITE_DIR DEMO_DIST_DIR');
    process.exit(2);
}
const [siteDir, demoDist] = process.argv.slice(2).map((a) => path.resolve(a));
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
} finally {
    await context.close();
    server.close();
    fs.rmSync(work, { recursive: true, force: true });
}

if (pageErrors.length) fail(`errors in the page: ${pageErrors.join('; ')}`);
if (failures) process.exit(1);
console.log('web page_care_test: ok');
