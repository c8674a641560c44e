// Serves the site's directory on 127.0.0.1, for trying the page and for its tests:
// GET and HEAD of the files in it, nothing outside it, with the headers a host of the page
// should send (docs/web.md lists them).
// usage: node web/serve.mjs SITE_DIR [PORT]   (PORT 0: any free port, printed on stdout)
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';

const TYPES = {
    '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
    '.wasm': 'application/wasm', '.bin': 'application/octet-stream', '.png': 'image/png',
};

// The page's policy: its own scripts, styles and font, its WebAssembly compiled, workers of
// its own, no frame around it, no form or base that leads elsewhere.
export const CONTENT_SECURITY_POLICY = ["default-src 'none'", "script-src 'self' 'wasm-unsafe-eval'", "worker-src 'self'",
    "connect-src 'self'", "style-src 'self'", "img-src 'self' data: blob:", "form-action 'none'", "base-uri 'none'",
    "frame-ancestors 'none'"].join('; ');
export const SECURITY_HEADERS = Object.freeze({
    'Content-Security-Policy': CONTENT_SECURITY_POLICY,
    'X-Content-Type-Options': 'nosniff',
    'Referrer-Policy': 'no-referrer',
    'Cross-Origin-Opener-Policy': 'same-origin',
    'Cross-Origin-Resource-Policy': 'same-origin',
    'X-Frame-Options': 'DENY',
    'Permissions-Policy': 'camera=(), microphone=(), geolocation=(), usb=(), serial=(), payment=()',
});

export function serveSite(root, port = 0) {
    const top = path.resolve(root);
    const server = createServer(async (request, response) => {
        if (request.method !== 'GET' && request.method !== 'HEAD') {
            response.writeHead(405, { ...SECURITY_HEADERS, Allow: 'GET, HEAD' }).end();
            return;
        }
        let name;
        try {
            name = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname);
        } catch {
            response.writeHead(400, SECURITY_HEADERS).end();
            return;
        }
        if (name.endsWith('/')) name += 'index.html';
        const file = path.resolve(top, `.${name}`);
        const type = TYPES[path.extname(file)];
        if (!file.startsWith(top + path.sep) || !type) {
            response.writeHead(404, SECURITY_HEADERS).end();
            return;
        }
        try {
            const body = await readFile(file);
            response.writeHead(200, { ...SECURITY_HEADERS, 'Content-Type': type, 'Content-Length': body.length, 'Cache-Control': 'no-cache' });
            response.end(request.method === 'HEAD' ? undefined : body);
        } catch {
            response.writeHead(404, SECURITY_HEADERS).end();
        }
    });
    return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, '127.0.0.1', () => resolve(server));
    });
}

if (import.meta.url === `file://${process.argv[1]}`) {
    const [root, port] = process.argv.slice(2);
    if (!root) {
        console.error('usage: node web/serve.mjs SITE_DIR [PORT]');
        process.exit(2);
    }
    const server = await serveSite(root, Number(port || 0));
    console.log(`http://127.0.0.1:${server.address().port}/`);
}
