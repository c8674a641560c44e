// The page's goals, measured (not tested): the first screen after opening the page, the
// demo installation's copy run in the page against native headless velminst (the first
// installation in a fresh browser, and after reloads), the decoder
// in the page against the native one on 50 MB of text, and the site's compressed size.
// Prints a row for each with the goal and whether it is met; the exit status is 1 when one
// is not.
// usage: node bench/web_goals.mjs SITE_DIR NATIVE_VELMINST DEMO_DIST PACKED_TEXT LZW_BENCH
// (LZW_BENCH: the benchmark program, whose --time-unpack unpacks the same text natively)
// VELM_GOALS_RUNS: the decoders' turns (15); VELM_GOALS_VERBOSE: every turn's times too.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../web');
const { launchBrowser } = await import(path.join(webDir, 'browser.mjs'));
const { serveSite } = await import(path.join(webDir, 'serve.mjs'));
const [siteDir, velminst, demoDist, packedText, lzwBench] = process.argv.slice(2, 7).map((a) => path.resolve(a));
const TEXT_BYTES = 50000000;
const TURNS = Number(process.env.VELM_GOALS_RUNS || 15);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velm-goals-'));

// Native headless: the whole run on the keys, and the run that ends at the sound question
// (input ends there); the difference is the copy run and the closing box.
const KEYS_TO_SOUND = Buffer.from('\r\0\x48\r3\r\0\x50', 'latin1');
const KEYS_ALL = Buffer.concat([KEYS_TO_SOUND, Buffer.from('\r\r', 'latin1')]);
function nativeMs(keys) {
    const c = path.join(work, 'c');
    fs.rmSync(c, { recursive: true, force: true });
    fs.mkdirSync(c);
    const t0 = process.hrtime.bigint();
    spawnSync(velminst, ['--headless', `--drive=A=${demoDist}`, `--drive=C=${c}`], { input: keys, cwd: work });
    return Number(process.hrtime.bigint() - t0) / 1e6;
}
const nativeCopy = [];
for (let i = 0; i < 7; ++i) nativeCopy.push(nativeMs(KEYS_ALL) - nativeMs(KEYS_TO_SOUND));

// The native decoder, unpacking the text into memory on request: one run, its milliseconds.
function nativeDecoder() {
    const child = spawn(lzwBench, ['--time-unpack', packedText], { stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
    return {
        run: async () => {
            child.stdin.write('\n');
            const { value, done } = await lines.next();
            if (done) throw new Error(`${lzwBench} --time-unpack ended without a time`);
            return Number(value);
        },
        close: () => child.stdin.end(),
    };
}

// The page, served with the packed text beside it.
const served = path.join(work, 'site');
fs.cpSync(siteDir, served, { recursive: true });
fs.copyFileSync(packedText, path.join(served, 'packed-text.bin'));
const server = await serveSite(served, 0);
const origin = `http://127.0.0.1:${server.address().port}`;
// One installation in the page: the first screen's time after opening it, and the copy
// run's (from the key that starts it to the closing box).
async function install(page) {
    await page.goto(`${origin}/`);
    await page.waitForFunction(() => window.velmTest && window.velmTest.frames.length > 0);
    const screen = await page.evaluate(() => window.velmTest.firstDrawnMs());
    await page.focus('#screen');
    for (const k of ['Enter', 'ArrowUp', 'Enter', '3', 'Enter', 'ArrowDown']) await page.keyboard.press(k);
    await page.waitForFunction(() => window.velmTest.frames.length === 7);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.velmTest.frames.length === 8);
    return { screen, copy: await page.evaluate(() => window.velmTest.frames[7].at - window.velmTest.lastKeyMs()) };
}
// The first installation of a new tab in a fresh browser (a new profile: nothing of the
// page compiled or cached), then the page's reloads in one browser.
const freshCopy = [];
for (let i = 0; i < 5; ++i) {
    const fresh = await launchBrowser();
    try {
        freshCopy.push((await install(await fresh.newPage())).copy);
    } finally {
        await fresh.close();
    }
}
const browser = await launchBrowser();
const page = await browser.newPage();
const firstScreen = [], pageCopy = [];
try {
    await install(page);
    for (let i = 0; i < 5; ++i) {
        const r = await install(page);
        firstScreen.push(r.screen);
        pageCopy.push(r.copy);
    }
    // The decoders take turns, one run each, so that a busy moment of the machine hits both
    // alike; the first runs of each only warm up (the browser compiles the WebAssembly
    // again, optimised, once it has run for a while). Each page run is a task of its own.
    await page.evaluate(async () => {
        window.velmPacked = new Uint8Array(await (await fetch('packed-text.bin')).arrayBuffer());
    });
    const pageRun = async () => {
        const r = await page.evaluate(async (capacity) => {
            await new Promise((resolve) => setTimeout(resolve, 20));
            return window.velmTest.unpack(window.velmPacked, capacity);
        }, TEXT_BYTES);
        if (r.bytes !== TEXT_BYTES) throw new Error(`the page unpacked ${r.bytes} bytes`);
        return r.ms;
    };
    const native = nativeDecoder();
    const pageDecode = [], nativeDecode = [];
    try {
        for (let i = 0; i < 3; ++i) {
            await native.run();
            await pageRun();
        }
        for (let i = 0; i < TURNS; ++i) {
            nativeDecode.push(await native.run());
            pageDecode.push(await pageRun());
        }
    } finally {
        native.close();
    }
    if (process.env.VELM_GOALS_VERBOSE) {
        console.log(`page:   ${pageDecode.map((ms) => ms.toFixed(1)).join(' ')}`);
        console.log(`native: ${nativeDecode.map((ms) => ms.toFixed(1)).join(' ')}`);
    }

    let gzipped = 0, raw = 0;
    for (const f of fs.readdirSync(siteDir)) {
        const bytes = fs.readFileSync(path.join(siteDir, f));
        raw += bytes.length;
        gzipped += zlib.gzipSync(bytes, { level: 9 }).length;
    }
    let missed = 0;
    const row = (what, value, goal, met) => {
        if (met === false) ++missed;
        console.log(`${what.padEnd(44)} ${value.padEnd(30)} ${goal.padEnd(14)} ${met === undefined ? '' : met ? 'met' : 'MISSED'}`);
    };
    const ratio = (a, b) => `${a.toFixed(a < 100 ? 1 : 0)} / ${b.toFixed(b < 100 ? 1 : 0)} ms = ${(a / b).toFixed(2)}x`;
    const screen = median(firstScreen);
    row('first screen after opening the page', `${screen.toFixed(0)} ms`, 'goal: 500 ms', screen <= 500);
    const fresh = median(freshCopy) / median(nativeCopy);
    row('demo copy run, fresh browser: page / native', ratio(median(freshCopy), median(nativeCopy)), 'goal: 3x', fresh <= 3);
    const copy = median(pageCopy) / median(nativeCopy);
    row('demo copy run, reloaded: page / native', ratio(median(pageCopy), median(nativeCopy)), 'goal: 2x', copy <= 2);
    const decode = median(pageDecode) / median(nativeDecode);
    row(`decoder, 50 MB text: page / native, median`, ratio(median(pageDecode), median(nativeDecode)), 'goal: 2x', decode <= 2);
    row(`  the best of the ${TURNS} turns`, ratio(Math.min(...pageDecode), Math.min(...nativeDecode)), '');
    row('site, gzip -9 (raw)', `${(gzipped / 1024).toFixed(1)} KiB (${(raw / 1024).toFixed(0)} KiB)`, 'goal: 192 KiB',
        gzipped <= 192 * 1024);
    process.exitCode = missed ? 1 : 0;
} finally {
    await browser.close();
    server.close();
    fs.rmSync(work, { recursive: true, force: true });
}
