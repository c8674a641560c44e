// Debian's Chromium, headless, through playwright-core, for the page's tests, measurements
// and screenshot: the browser found on PATH (or VELM_CHROMIUM), a fresh profile, nothing
// of the browser's own network traffic (updates, sync, field trials), and the sandbox
// off only for root, which it refuses to run under.
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const require = createRequire(fileURLToPath(new URL('package.json', import.meta.url)));
const { chromium } = require('playwright-core');

export const CHROMIUM_FLAGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                               '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export function chromiumPath() {
    if (process.env.VELM_CHROMIUM) return process.env.VELM_CHROMIUM;
    for (const name of ['chromium', 'chromium-browser']) {
        try {
            return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
        } catch { /* the next name */ }
    }
    throw new Error('no chromium on PATH: install it (scripts/deps.sh web) or set VELM_CHROMIUM');
}

// A browser context on a fresh profile (playwright-core gives the browser a new temporary
// --user-data-dir and removes it again): close() ends the browser.
export async function launchBrowser(options = {}) {
    const args = [...CHROMIUM_FLAGS];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    if (process.env.VELM_CHROMIUM_FLAGS) args.push(...process.env.VELM_CHROMIUM_FLAGS.split(' '));
    const browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args });
    const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 900 }, ...options });
    context.close = () => browser.close();
    return context;
}

export function requireFromWeb(name) { return require(name); }
