// The README's picture of the page, taken by headless Chromium: the demo set at the
// save-slot question, the cursor shown.
// usage: node tools/web_screenshot.mjs SITE_DIR OUT.png
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../web');
const { launchBrowser } = await import(path.join(webDir, 'browser.mjs'));
const { serveSite } = await import(path.join(webDir, 'serve.mjs'));
const [site, out] = process.argv.slice(2);
if (!out) {
    console.error('usage: node tools/web_screenshot.mjs SITE_DIR OUT.png');
    process.exit(2);
}
const server = await serveSite(site, 0);
const browser = await launchBrowser({ viewport: { width: 1000, height: 640 } });
try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.waitForFunction(() => window.velmTest && window.velmTest.frames.length > 0);
    await page.focus('#screen');
    for (const key of ['Enter', 'ArrowUp', 'Enter', '3']) await page.keyboard.press(key);
    await page.waitForFunction(() => window.velmTest.screen().cursorVisible);
    await page.evaluate(() => window.velmTest.setPhase(true, true));
    await page.screenshot({ path: out });
} finally {
    await browser.close();
    server.close();
}
