// The page's goals, measured (not tested): the first screen after opening the page, the
// demo installation's copy run in the page against native headless velminst, the decoder
// in the page against the native one on 50 MB of text, and the site's compressed size.
// usage: node bench/web_goals.mjs SITE_DIR NATIVE_VELMINST DEMO_DIST PACKED_TEXT NATIVE_DECODE_MS
// (NATIVE_DECODE_MS: the least time of the native decoder benchmark on the same text)
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../web');
const { launchBrowser } = await import(path.join(webDir, 'browser.mjs'));
const { serveSite } = await import(path.join(webDir, 'serve.mjs'));
const [siteDir, velminst, demoDist, packedText] = process.argv.slice(2, 6).map((a) => path.resolve(a));
const nativeDecodeMs = Number(process.argv[7 - 1]);
const TEXT_BYTES = 50000000;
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

// The page, served with the packed text beside it.
const served = path.join(work, 'site');
fs.cpSync(siteDir, served, { recursive: true });
fs.copyFileSync(packedText, path.join(served, 'packed-text.bin'));
const server = await serveSite(served, 0);
const origin = `http://127.0.0.1:${server.address().port}`;
const browser = await launchBrowser();
const page = await browser.newPage();
const firstScreen = [], pageCopy = [];
try {
    for (let i = 0; i < 5; ++i) {
        await page.goto(`${origin}/`);
        await page.waitForFunction(() => window.velmTest && window.velmTest.frames.length > 0);
        firstScreen.push(await page.evaluate(() => window.velmTest.firstDrawnMs()));
        await page.focus('#screen');
        for (const k of ['Enter', 'ArrowUp', 'Enter', '3', 'Enter', 'ArrowDown']) await page.keyboard.press(k);
        await page.waitForFunction(() => window.velmTest.frames.length === 7);
        await page.keyboard.press('Enter');
        await page.waitForFunction(() => window.velmTest.frames.length === 8);
        pageCopy.push(await page.evaluate(() => window.velmTest.frames[7].at - window.velmTest.lastKeyMs()));
    }
    const decode = await page.evaluate(async ([capacity, count]) => {
        const packed = new Uint8Array(await (await fetch('packed-text.bin')).arrayBuffer());
        const runs = [];
        // Each run a task of its own: between them the browser can put in the optimised
        // code that its compiler made meanwhile.
        for (let i = 0; i < count; ++i) {
            runs.push(window.velmTest.unpack(packed, capacity));
            await new Promise((resolve) => setTimeout(resolve, 200));
        }
        return runs;
    }, [TEXT_BYTES, Number(process.env.VELM_GOALS_RUNS || 9)]);
    if (decode.some((r) => r.bytes !== TEXT_BYTES)) throw new Error(`the page unpacked ${decode[0].bytes} bytes`);
    if (process.env.VELM_GOALS_VERBOSE) console.log(decode.map((r) => r.ms.toFixed(1)).join(" "));
    const pageDecodeMs = Math.min(...decode.map((r) => r.ms));   // the least disturbed run, as natively
    const pageDecodeMedian = median(decode.map((r) => r.ms));

    let gzipped = 0, raw = 0;
    for (const f of fs.readdirSync(siteDir)) {
        const bytes = fs.readFileSync(path.join(siteDir, f));
        raw += bytes.length;
        gzipped += zlib.gzipSync(bytes, { level: 9 }).length;
    }
    const row = (what, value, goal) => console.log(`${what.padEnd(44)} ${value.padEnd(26)} ${goal}`);
    row('first screen after opening the page', `${median(firstScreen).toFixed(0)} ms`, 'goal: 500 ms');
    row('demo copy run: page / native headless', `${median(pageCopy).toFixed(1)} / ${median(nativeCopy).toFixed(1)} ms = ` +
        `${(median(pageCopy) / median(nativeCopy)).toFixed(2)}x`, 'goal: 3x');
    row('decoder, 50 MB text: page / native', `${pageDecodeMs.toFixed(0)} / ${nativeDecodeMs.toFixed(0)} ms = ` +
        `${(pageDecodeMs / nativeDecodeMs).toFixed(2)}x`, 'goal: 2x');
    row('  the page\'s median run', `${pageDecodeMedian.toFixed(0)} ms = ${(pageDecodeMedian / nativeDecodeMs).toFixed(2)}x`, '');
    row('site, gzip -9 (raw)', `${(gzipped / 1024).toFixed(1)} KiB (${(raw / 1024).toFixed(0)} KiB)`, 'goal: 256 KiB');
} finally {
    await browser.close();
    server.close();
    fs.rmSync(work, { recursive: true, force: true });
}
