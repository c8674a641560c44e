// The page's front end: the display drawn from the virtual PC's cells, the keys turned into
// the inputs of the terminal's key decoder, the distribution set put into the in-memory
// file system and the installed game handed back. Everything else runs in the WebAssembly
// of the native programs (velminst.wasm).
'use strict';

// ---- Keys ----

// The key codes of the key decoder (HostKey in src/frontend/terminal.h), in its order.
const HOST_KEY = Object.freeze({
    OTHER: 0, ENTER: 1, UP: 2, DOWN: 3, LEFT: 4, RIGHT: 5, HOME: 6, END: 7, PAGE_UP: 8, PAGE_DOWN: 9,
    INSERT: 10, DELETE: 11, BACKSPACE: 12, F1: 13,
});
const ESCAPE = 27;
// What the terminal front end waits after an Esc for the x that makes it Alt-X.
const ESCAPE_DELAY_MS = 100;

// The browser's names of the keys that the terminal reports as key codes.
const NAMED_KEYS = Object.freeze({
    Enter: HOST_KEY.ENTER, ArrowUp: HOST_KEY.UP, ArrowDown: HOST_KEY.DOWN, ArrowLeft: HOST_KEY.LEFT,
    ArrowRight: HOST_KEY.RIGHT, Home: HOST_KEY.HOME, End: HOST_KEY.END, PageUp: HOST_KEY.PAGE_UP,
    PageDown: HOST_KEY.PAGE_DOWN, Insert: HOST_KEY.INSERT, Delete: HOST_KEY.DELETE, Backspace: HOST_KEY.BACKSPACE,
});
// Keys that only modify others, and keys of the browser or the system: they give nothing.
const SILENT_KEYS = new Set(['Shift', 'Control', 'Alt', 'AltGraph', 'Meta', 'CapsLock', 'NumLock', 'ScrollLock',
                             'Dead', 'Unidentified', 'Process', 'ContextMenu', 'OS', 'Fn']);

// The decoder inputs of one key press: [isKey, hostKey, codePoint] triples, as a terminal
// would send them (Alt and a character: Esc, then the character). Empty: nothing to send.
function keyInputs(event) {
    const key = event.key;
    if (event.isComposing || SILENT_KEYS.has(key)) return [];
    if (key in NAMED_KEYS) return [[1, NAMED_KEYS[key], 0]];
    const fkey = /^F([0-9]+)$/.exec(key);
    if (fkey) {
        const n = Number(fkey[1]);
        return [[1, n >= 1 && n <= 10 ? HOST_KEY.F1 + n - 1 : HOST_KEY.OTHER, 0]];
    }
    if (key === 'Escape') return [[0, 0, ESCAPE]];
    if (key === 'Tab') return [[0, 0, 9]];
    const chars = Array.from(key);
    if (chars.length !== 1) return [[1, HOST_KEY.OTHER, 0]];
    let ch = chars[0].codePointAt(0);
    if (event.ctrlKey && !event.altKey) {
        // Ctrl and a letter: its control code, as a terminal sends it.
        const lower = chars[0].toLowerCase();
        if (lower < 'a' || lower > 'z') return [];
        ch = lower.charCodeAt(0) - 96;
    }
    if (event.altKey && !event.ctrlKey) {
        // Alt X on a layout where Alt changes the character still is Alt-X.
        const base = event.code === 'KeyX' ? 'x'.charCodeAt(0) : ch;
        return [[0, 0, ESCAPE], [0, 0, base]];
    }
    return [[0, 0, ch]];
}

// ---- Display ----

// Attribute: bits 0-3 foreground, 4-6 background, 7 blink (colour); on a monochrome
// adapter 0x00 and its intensity/blink forms are blank, 0x70 reverse video, foreground 1
// underlined, bit 3 bright.
const TEXT_COLOURS = [
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
];
const MONO_NORMAL = 0xAAAAAA, MONO_BRIGHT = 0xFFFFFF, MONO_BLACK = 0x000000;
const GLYPH_HEIGHT = 16;
// Adapters as the machine numbers them (Adapter in src/platform/machine.h).
const ADAPTERS = ['cga', 'mda', 'hercules', 'ega', 'vga'];
// The VGA and the monochrome adapters show text 9 dots wide: the ninth repeats the eighth
// for the line-drawing characters 0xC0-0xDF and is background otherwise.
const NINE_DOT_ADAPTERS = new Set(['vga', 'mda', 'hercules']);

// How a cell looks: colours 0xRRGGBB, underline, and whether it blinks.
function cellLook(attribute, mono) {
    const blink = (attribute & 0x80) !== 0;
    if (!mono) {
        return { foreground: TEXT_COLOURS[attribute & 0x0F], background: TEXT_COLOURS[(attribute >> 4) & 0x07],
                 underline: false, invisible: false, blink };
    }
    const a = attribute & 0x77;
    if (a === 0x00) return { foreground: MONO_BLACK, background: MONO_BLACK, underline: false, invisible: true, blink };
    if (a === 0x70) {
        return { foreground: MONO_BLACK, background: (attribute & 0x08) ? MONO_BRIGHT : MONO_NORMAL,
                 underline: false, invisible: false, blink };
    }
    return { foreground: (attribute & 0x08) ? MONO_BRIGHT : MONO_NORMAL, background: MONO_BLACK,
             underline: (attribute & 0x07) === 0x01, invisible: false, blink };
}

// The cursor's scan lines in a 16-line cell: the BIOS shape counts lines of the adapter's
// character box (8 in the colour modes, 14 in mode 7); bit 13 or start past end hides it.
function cursorLines(shape, mono) {
    const start = (shape >> 8) & 0x1F, end = shape & 0x1F;
    if ((shape & 0x2000) !== 0 || start > end) return null;
    const box = mono ? 14 : 8;
    const top = Math.min(GLYPH_HEIGHT - 1, Math.floor(start * GLYPH_HEIGHT / box));
    const bottom = Math.min(GLYPH_HEIGHT - 1, Math.floor(((end + 1) * GLYPH_HEIGHT + box - 1) / box) - 1);
    return { top, bottom };
}

// Display record of velm_page_display: a header of these words, then the cells.
const FRAME = Object.freeze({ MODE: 0, ROWS: 1, COLUMNS: 2, CURSOR_ROW: 3, CURSOR_COLUMN: 4, CURSOR_SHAPE: 5,
                              CURSOR_VISIBLE: 6, MONO: 7, ADAPTER: 8, FONT_HEIGHT: 9, HEADER: 10 });

function readFrame(module) {
    const at = module._velm_page_display();
    if (!at) return null;
    const h = module.HEAPU16.subarray(at >> 1, (at >> 1) + FRAME.HEADER);
    const rows = h[FRAME.ROWS], columns = h[FRAME.COLUMNS];
    const first = (at >> 1) + FRAME.HEADER;
    return {
        mode: h[FRAME.MODE], rows, columns, cursorRow: h[FRAME.CURSOR_ROW], cursorColumn: h[FRAME.CURSOR_COLUMN],
        cursorShape: h[FRAME.CURSOR_SHAPE], cursorVisible: h[FRAME.CURSOR_VISIBLE] !== 0, mono: h[FRAME.MONO] !== 0,
        adapter: ADAPTERS[h[FRAME.ADAPTER]] || 'vga', fontHeight: h[FRAME.FONT_HEIGHT],
        cells: module.HEAPU16.slice(first, first + rows * columns),
    };
}

// Draws a frame into the canvas: the cells, blinking text in its phase, the cursor in
// its own phase (both as the VGA times them: text 16 frames on and 16 off, the cursor 8
// and 8, at 70 frames a second).
class Display {
    constructor(canvas, font) {
        this.canvas = canvas;
        this.context = canvas.getContext('2d', { alpha: false });
        this.font = font;           // 256 glyphs of 16 rows, one byte a row
        this.frame = null;          // the frame shown
        this.textOn = true;
        this.cursorOn = true;
        this.image = null;
        this.frozen = false;        // the blink phases are held (tests)
    }

    cellWidth() { return this.frame && NINE_DOT_ADAPTERS.has(this.frame.adapter) ? 9 : 8; }

    show(frame) {
        this.frame = frame;
        this.draw();
    }

    draw() {
        const f = this.frame;
        if (!f) return;
        const cw = this.cellWidth();
        const width = f.columns * cw, height = f.rows * GLYPH_HEIGHT;
        if (this.canvas.width !== width || this.canvas.height !== height) {
            this.canvas.width = width;
            this.canvas.height = height;
            this.image = null;
            fitScreen();
        }
        if (!this.image) this.image = this.context.createImageData(width, height);
        const dots = new Uint32Array(this.image.data.buffer);
        const rgba = (rgb) => 0xFF000000 | ((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF);
        const cursor = f.cursorVisible && this.cursorOn ? cursorLines(f.cursorShape, f.mono) : null;
        for (let row = 0; row < f.rows; ++row) {
            for (let column = 0; column < f.columns; ++column) {
                const cell = f.cells[row * f.columns + column];
                const code = cell & 0xFF, look = cellLook(cell >> 8, f.mono);
                const fg = rgba(look.foreground), bg = rgba(look.background);
                const hideText = look.invisible || (look.blink && !this.textOn);
                const lineGraphics = code >= 0xC0 && code <= 0xDF;
                const here = cursor && row === f.cursorRow && column === f.cursorColumn;
                for (let y = 0; y < GLYPH_HEIGHT; ++y) {
                    let bits = hideText ? 0 : this.font[code * GLYPH_HEIGHT + y];
                    if (look.underline && !hideText && y === GLYPH_HEIGHT - 1) bits = 0xFF;
                    if (here && y >= cursor.top && y <= cursor.bottom) bits = 0xFF;
                    const base = (row * GLYPH_HEIGHT + y) * width + column * cw;
                    for (let x = 0; x < 8; ++x) dots[base + x] = (bits & (0x80 >> x)) ? fg : bg;
                    if (cw === 9) dots[base + 8] = (lineGraphics && (bits & 1)) ? fg : bg;
                }
            }
        }
        this.context.putImageData(this.image, 0, 0);
    }

    // The dots of one cell as drawn: 16 rows of cellWidth() dots, each 0xRRGGBB.
    cellDots(row, column) {
        const cw = this.cellWidth();
        const data = this.context.getImageData(column * cw, row * GLYPH_HEIGHT, cw, GLYPH_HEIGHT).data;
        const out = [];
        for (let i = 0; i < data.length; i += 4) out.push((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
        return out;
    }
}

// The screen's size on the page for a canvas of `width` x `height` dots in a room of
// `room` CSS pixels: in whole multiples of its dots (square), or at 4:3 like a monitor of
// the time (4:3), its width a whole multiple and its height never fewer lines than the
// dots'. No dot row or column is dropped: where even the least of these does not fit,
// the screen keeps that size and its box scrolls. { width, height, scrolls }.
function screenSize(width, height, room, aspect) {
    if (aspect === '4:3') {
        const least = Math.max(1, Math.ceil((height * 4) / (width * 3)));
        const most = Math.floor(Math.min(room.width / width, (room.height * 4) / (width * 3)));
        const k = Math.max(least, most);
        return { width: k * width, height: Math.round((k * width * 3) / 4), scrolls: most < least };
    }
    const k = Math.floor(Math.min(room.width / width, room.height / height));
    return { width: Math.max(k, 1) * width, height: Math.max(k, 1) * height, scrolls: k < 1 };
}

// The screen as large as the window allows below the page's other parts, which stay in it.
function fitScreen() {
    const canvas = $('screen'), box = $('screen-box');
    if (!canvas.width) return;
    const others = document.querySelector('main').getBoundingClientRect().height - box.getBoundingClientRect().height;
    const room = { width: document.documentElement.clientWidth - 24, height: window.innerHeight - others - 4 };
    const size = screenSize(canvas.width, canvas.height, room, $('aspect').value);
    canvas.style.width = `${size.width}px`;
    canvas.style.height = `${size.height}px`;
    box.style.maxHeight = `${Math.max(room.height, 64)}px`;
    box.classList.toggle('scrolls', size.scrolls);
}

// ---- Files ----

const DIST_DIR = '/dist';
const DIST_IMAGE = '/dist.img';
const C_ROOT = '/c';
const C_IMAGE = '/c.img';
const LAUNCHER = 'VL.BAT';

function removeTree(fs, path) {
    if (!fs.analyzePath(path).exists) return;
    const node = fs.stat(path);
    if (fs.isDir(node.mode)) {
        for (const name of fs.readdir(path)) if (name !== '.' && name !== '..') removeTree(fs, `${path}/${name}`);
        fs.rmdir(path);
    } else {
        fs.unlink(path);
    }
}

function writeTree(fs, root, files) {
    for (const { path, bytes } of files) {
        const parts = path.split('/').filter((p) => p !== '' && p !== '.' && p !== '..');
        if (parts.length === 0) continue;
        let dir = root;
        for (const part of parts.slice(0, -1)) {
            dir = `${dir}/${part}`;
            if (!fs.analyzePath(dir).exists) fs.mkdir(dir);
        }
        fs.writeFile(`${dir}/${parts[parts.length - 1]}`, bytes);
    }
}

// The files below `root`, as [path relative to root, bytes], in name order per directory.
function readTree(fs, root, prefix = '') {
    const out = [];
    const names = fs.readdir(root).filter((n) => n !== '.' && n !== '..').sort();
    for (const name of names) {
        const path = `${root}/${name}`, rel = prefix ? `${prefix}/${name}` : name;
        if (fs.isDir(fs.stat(path).mode)) out.push(...readTree(fs, path, rel));
        else out.push([rel, fs.readFile(path)]);
    }
    return out;
}

// The files to hand back in the order they are written: the launcher of each directory
// last, so that a game whose launcher is there is whole.
function handBackOrder(files) {
    const isLauncher = ([path]) => path.split('/').pop().toUpperCase() === LAUNCHER;
    return [...files.filter((f) => !isLauncher(f)), ...files.filter(isLauncher)];
}

// Archives that the page does not read, by their first bytes.
const OTHER_ARCHIVES = [
    ['a 7z archive', [0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C]], ['a RAR archive', [0x52, 0x61, 0x72, 0x21]],
    ['a gzip-compressed file', [0x1F, 0x8B]], ['a bzip2-compressed file', [0x42, 0x5A, 0x68]],
    ['an xz-compressed file', [0xFD, 0x37, 0x7A, 0x58, 0x5A]], ['a cab archive', [0x4D, 0x53, 0x43, 0x46]],
];
const startsWith = (b, magic) => b.length >= magic.length && magic.every((x, i) => b[i] === x);
const isZip = (b) => startsWith(b, [0x50, 0x4B]) && (b[2] === 3 || b[2] === 5) && (b[3] === 4 || b[3] === 6);
const SOURCE_KINDS = 'a folder, a zip (stored or deflated) or a FAT disk image';

// Reads a zip in a worker (unzip.js) within the bounds of the WebAssembly's drives:
// { files, refused, error }, the status line telling how far it is.
function readZip(name, bytes) {
    return new Promise((resolve, reject) => {
        const worker = new Worker('unzip.js');
        worker.onmessage = ({ data }) => {
            if (data.progress !== undefined) {
                status(`Reading ${name}: ${Math.round(data.progress / 2 ** 20)} of ${Math.round(data.of / 2 ** 20)} MiB unpacked`);
                return;
            }
            worker.terminate();
            resolve(data);
        };
        worker.onerror = (e) => {
            worker.terminate();
            reject(new Error(e.message));
        };
        const m = page.module;
        worker.postMessage({ bytes: bytes.buffer, memberBytes: m._velm_page_member_bytes(), totalBytes: m._velm_page_unpacked_bytes() },
                           [bytes.buffer]);
    });
}

// Writes the whole file through its handle: the browser puts the bytes in place when they
// are all written, and leaves the file as it was when the write is given up.
async function writeWhole(handle, bytes) {
    const w = await handle.createWritable({ keepExistingData: false });
    try {
        await w.write(bytes);
        await w.close();
    } catch (e) {
        await w.abort().catch(() => {});
        throw e;
    }
}

// The folder, in the folder written into, that keeps the files a write replaced, as they
// were: its name says so and when (UTC), sortable by time.
function keptFolderName(date = new Date()) {
    return `replaced-by-velminst-${date.toISOString().replace(/[-:]/g, '').replace(/\.\d+Z$/, 'Z')}`;
}

// Writes the files into a folder of the user's (File System Access API) by the rules of a
// host drive: the launcher last; a file replaced is kept first, as it was, in the folder
// `kept` (made in `folder` when needed, the same path below it; `kept-2` and on where the
// name is taken). On a failure every file and folder made is removed and every file
// replaced gets its old bytes back. { count: files kept, kept: their folder's name }.
async function writeIntoFolder(folder, files, kept = keptFolderName()) {
    const made = [];       // [directory handle, name, kind] of entries this call created
    const replaced = [];   // [directory handle, name, old bytes]
    const exists = async (dir, name, kind) => {
        try {
            return kind === 'directory' ? await dir.getDirectoryHandle(name) : await dir.getFileHandle(name);
        } catch (e) {
            if (e.name === 'NotFoundError') return null;
            throw e;
        }
    };
    // The directory at `parts` below `top`, made where missing.
    const directory = async (top, parts) => {
        let dir = top;
        for (const part of parts) {
            let next = await exists(dir, part, 'directory');
            if (!next) {
                next = await dir.getDirectoryHandle(part, { create: true });
                made.push([dir, part, 'directory']);
            }
            dir = next;
        }
        return dir;
    };
    const newFile = async (dir, name) => {
        const file = await dir.getFileHandle(name, { create: true });
        made.push([dir, name, 'file']);
        return file;
    };
    // The kept folder's name: `kept`, or with a number after it where that name is taken.
    let keptName = null;
    const taken = async (name) => {
        try {
            await folder.getDirectoryHandle(name);
            return true;
        } catch (e) {
            return e.name !== 'NotFoundError';
        }
    };
    const keptRoot = async () => {
        for (let n = 2; keptName === null; ++n) {
            const name = n === 2 ? kept : `${kept}-${n - 1}`;
            if (!await taken(name)) keptName = name;
        }
        return keptName;
    };
    try {
        for (const [path, bytes] of handBackOrder(files)) {
            const parts = path.split('/');
            const dir = await directory(folder, parts.slice(0, -1));
            const name = parts[parts.length - 1];
            let file = await exists(dir, name, 'file');
            if (file) {
                const old = new Uint8Array(await (await file.getFile()).arrayBuffer());
                const keptDir = await directory(folder, [await keptRoot(), ...parts.slice(0, -1)]);
                await writeWhole(await newFile(keptDir, name), old);
                replaced.push([dir, name, old]);
            } else {
                file = await newFile(dir, name);
            }
            await writeWhole(file, bytes);
        }
        return { count: replaced.length, kept: keptName };
    } catch (e) {
        for (const [dir, name, old] of replaced.reverse())
            await writeWhole(await dir.getFileHandle(name), old).catch(() => {});
        for (const [dir, name] of made.reverse()) await dir.removeEntry(name).catch(() => {});
        throw e;
    }
}

function download(name, bytes, type = 'application/zip') {
    const url = URL.createObjectURL(new Blob([bytes], { type }));
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// ---- The page ----

const page = {
    module: null,
    display: null,
    source: { kind: 'demo', name: 'the demo set', files: [], image: null },
    keyWaiter: null,           // resolves the installer's wait for keys
    escapeTimer: 0,
    running: null,             // the promise of the run in progress
    installed: null,           // [path, bytes] of the last finished installation
    frames: [],                // every frame shown at a key wait or at the end, for the tests
    firstDrawn: 0,             // performance.now() of the first frame drawn
    lastKeyAt: 0,              // performance.now() of the last key taken
    beforeRun: null,           // the tests' hook: called with the file system, drives ready
    compiled: null,            // the promise of the compiled WebAssembly module
    generation: 0,             // counts the runs left by Start again
};

const $ = (id) => document.getElementById(id);
function status(text) { $('status').textContent = text; }

function wakeKeyWaiter() {
    if (page.keyWaiter && page.module._velm_page_typed() > 0) {
        const resolve = page.keyWaiter;
        page.keyWaiter = null;
        resolve();
    }
}

function pressKey(event) {
    if (!page.module) return;
    // Tab (and Shift+Tab) leave the screen for the page's controls, as on any page.
    if (event.key === 'Tab' && !event.ctrlKey && !event.altKey && !event.metaKey) return;
    const inputs = keyInputs(event);
    // Every key the screen takes is its own: no browser shortcut, scrolling or focus move.
    event.preventDefault();
    if (inputs.length === 0) return;
    clearTimeout(page.escapeTimer);
    page.lastKeyAt = performance.now();
    for (const [isKey, key, ch] of inputs) page.module._velm_page_key(isKey, key, ch);
    const [last] = inputs.slice(-1);
    if (inputs.length === 1 && last[0] === 0 && last[2] === ESCAPE) {
        page.escapeTimer = setTimeout(() => {
            page.module._velm_page_escape_timeout();
            wakeKeyWaiter();
        }, ESCAPE_DELAY_MS);
    }
    wakeKeyWaiter();
}

function showFrame() {
    const frame = readFrame(page.module);
    if (!frame) return;
    page.display.show(frame);
    if (!page.firstDrawn) page.firstDrawn = performance.now();
    page.frames.push({ kind: page.module._velm_page_running() ? 'key' : 'exit', at: performance.now(), ...frame });
}

function settingsOptions() {
    const options = [`--adapter=${$('adapter').value}`, `--rows=${$('rows').value}`];
    const mode = $('video-mode').value.trim(), free = $('free-memory').value.trim();
    if (mode) options.push(`--video-mode=${mode}`);
    if (free) options.push(`--free-memory=${free}`);
    if ($('multitasker').checked) options.push('--multitasker=1');
    return options;
}

// Puts the chosen distribution set on drive A: and an empty drive C:; the options naming them.
function prepareDrives() {
    const fs = page.module.FS;
    removeTree(fs, C_ROOT);
    removeTree(fs, C_IMAGE);
    removeTree(fs, DIST_DIR);
    removeTree(fs, DIST_IMAGE);
    let c = C_ROOT;
    if (page.cImage) {
        fs.writeFile(C_IMAGE, page.cImage.bytes);
        c = C_IMAGE;
    } else {
        fs.mkdir(C_ROOT);
    }
    const s = page.source;
    if (s.kind === 'image') {
        fs.writeFile(DIST_IMAGE, s.image);
        return [`--drive=A=${DIST_IMAGE}`, `--drive=C=${c}`];
    }
    if (s.kind === 'demo') {
        if (page.module.ccall('velm_page_make_demo', 'number', ['string'], [DIST_DIR]) !== 0)
            throw new Error(page.module.UTF8ToString(page.module._velm_page_message()));
    } else {
        fs.mkdir(DIST_DIR);
        writeTree(fs, DIST_DIR, s.files);
    }
    return [`--drive=A=${DIST_DIR}`, `--drive=C=${c}`];
}

// The hard-disk image that is drive C: (null: an empty folder is): its name, its bytes,
// and where the browser lets the page write it back, the file's handle and what the file
// was when read (its size and time, to find it changed since).
async function chooseCImage(file, handle = null) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    const why = imageProblem(bytes);
    if (why) {
        status(`${file.name} ${why}. Drive C: is still ${page.cImage ? page.cImage.name : 'an empty folder'}`);
        return;
    }
    page.cImage = { name: file.name, bytes, handle, size: file.size, lastModified: file.lastModified };
    $('c-name').textContent = file.name;
    $('c-clear').hidden = false;
    if (!page.running) start();
    else status(`${file.name} is drive C: from the next start`);
}

// Writes the changed image back into the file it came from, all or nothing (the browser
// writes a copy and puts it in place when it is closed), unless the file has changed since
// it was read.
async function writeImageBack(image, bytes) {
    const now = await image.handle.getFile();
    if (now.size !== image.size || now.lastModified !== image.lastModified)
        throw new Error(`${image.name} has changed since it was given to the page`);
    await writeWhole(image.handle, bytes);
    const written = await image.handle.getFile();
    image.size = written.size;
    image.lastModified = written.lastModified;
    image.bytes = bytes;
}

// How a run ended: velminst's exit statuses (run_outcome.h), from velm_page_outcome.
const OUTCOME = Object.freeze({ INSTALLED: 0, LEFT: 4, NOT_INSTALLED: 5 });
// What velm_page_run returns (PageRun in page_main.cpp).
const RUN = Object.freeze({ RAN: 0, REFUSED: 2, NO_SET: 3 });

// A DOS directory below the top of the source ("A:\\VELMDIST\\DISK1") as the page names it
// ("VELMDIST/DISK1").
const folderName = (dosDir) => dosDir.replace(/^[A-Z]:\\?/, '').replaceAll('\\', '/');

// Where velm_page_run looked for the set: { complete, names: [the set's files], holders:
// [DOS directories] }.
function setSearch(module) {
    const lines = module.UTF8ToString(module._velm_page_set_search()).split('\n').filter(Boolean);
    return { complete: lines[1] === 'complete', names: lines[2].split(' '), holders: lines.slice(3) };
}

function showSetChoice(holders) {
    const select = $('set-folder');
    select.replaceChildren(...holders.map((dir) => Object.assign(document.createElement('option'),
        { value: dir, textContent: folderName(dir) })));
    $('set-choice').hidden = holders.length === 0;
}

// Runs the installer from the chosen source, in its folder `cwd` (a DOS directory) when
// one is chosen. Before the first question the set is looked for as velminst looks for
// it: at the top of the source, else in the folders below: one is taken, from several the
// user chooses, none is said.
async function start(cwd = page.source.cwd, note = '') {
    if (page.running) return startAgain();
    page.installed = page.installedImage = null;
    page.frames.length = 0;
    $('download').disabled = $('write-folder').disabled = $('write-image').disabled = true;
    $('result-note').textContent = '';
    showSetChoice([]);
    let options;
    try {
        options = [...prepareDrives(), ...settingsOptions(), ...(cwd ? [`--cwd=${cwd}`] : [])];
        if (page.beforeRun) page.beforeRun(page.module.FS, C_ROOT);
    } catch (e) {
        status(`The distribution set cannot be used: ${e.message}`);
        return;
    }
    const from = cwd ? `the folder ${folderName(cwd)} of ${page.source.name}` : page.source.name;
    status(note || `Installing from ${from}`);
    $('screen').focus();
    const generation = page.generation;
    page.running = page.module.ccall('velm_page_run', 'number', ['string'], [options.join('\n')], { async: true });
    const result = await page.running;
    if (generation !== page.generation) return;   // left by Start again
    page.running = null;
    if (result === RUN.NO_SET) {
        const found = setSearch(page.module);
        if (found.holders.length === 1 && found.complete && !cwd) {
            const [dir] = found.holders;
            page.source.cwd = dir;
            await start(dir, `The distribution set is in the folder ${folderName(dir)} of ${page.source.name}: installing from there`);
        } else if (found.holders.length > 0 && !cwd) {
            showSetChoice(found.holders);
            const n = found.holders.length;
            status(`${page.source.name} holds a distribution set in ${n} folder${n === 1 ? ' (of those looked at)' : 's'}: ` +
                   'choose the one to install from');
        } else {
            status(`${page.source.name} holds no distribution set (none of its files, ${found.names.slice(0, 3).join(', ')}, ...) ` +
                   `at its top or in the folders below it`);
        }
        return;
    }
    if (result !== RUN.RAN) {
        status(page.module.UTF8ToString(page.module._velm_page_message()));
        return;
    }
    const outcome = page.module._velm_page_outcome();
    if (outcome === OUTCOME.INSTALLED && page.cImage) {
        page.installedImage = page.module.FS.readFile(C_IMAGE);
        $('download').disabled = false;
        $('write-image').disabled = !page.cImage.handle;
        status(`The game is installed into ${page.cImage.name}: download the image` + (page.cImage.handle ? ', or write it back' : ''));
    } else if (outcome === OUTCOME.INSTALLED) {
        page.installed = readTree(page.module.FS, C_ROOT);
        $('download').disabled = false;
        $('write-folder').disabled = !('showDirectoryPicker' in window);
        status('The game is installed: download it, or write it into a folder');
    } else if (outcome === OUTCOME.NOT_INSTALLED) {
        let line = page.module.UTF8ToString(page.module._velm_page_message()).replace(/^velminst: /, '');
        if (page.cImage) line = line.replaceAll(C_IMAGE, page.cImage.name);
        status(`The installation could not be done: ${line}. Nothing to hand back`);
    } else {
        status('The installer was left without installing (Alt-X or NO): nothing to hand back');
    }
}

// The source the page is given: a folder (its files), or one file: a zip or a disk image.
// One it cannot read is not taken, and the status says why in words about that file.
async function chooseFiles(list) {
    const files = [];
    for (const f of list) {
        const path = f.webkitRelativePath || f.relativePath || f.name;
        files.push({ path, bytes: new Uint8Array(await f.arrayBuffer()) });
    }
    let source, refused = [];
    if (files.length === 1 && !files[0].path.includes('/')) {
        const { path, bytes } = files[0];
        const other = OTHER_ARCHIVES.find(([, magic]) => startsWith(bytes, magic));
        if (other) return notTaken(`${path} is ${other[0]}, which the page does not read: give it ${SOURCE_KINDS}`);
        if (isZip(bytes)) {
            status(`Reading ${path}`);
            const zip = await readZip(path, bytes).catch((e) => ({ error: `cannot be read: ${e.message}` }));
            if (zip.error) return notTaken(`${path} ${zip.error}`);
            source = { kind: 'files', name: path, files: zip.files };
            refused = zip.refused;
        } else {
            const why = imageProblem(bytes);
            if (why) return notTaken(`${path} ${why}`);
            source = { kind: 'image', name: path, image: bytes };
        }
    } else {
        // A folder: its files, without the folder's own name.
        const top = files.length ? files[0].path.split('/')[0] : '';
        const inFolder = files.every((f) => f.path.startsWith(`${top}/`));
        source = { kind: 'files', name: inFolder ? top : 'the files dropped',
                   files: files.map((f) => ({ path: inFolder ? f.path.slice(top.length + 1) : f.path, bytes: f.bytes })) };
    }
    page.source = source;
    $('source-name').textContent = source.name;
    $('source-note').textContent = refused.length ? `Left out of ${source.name}: ${refused.join('; ')}` : '';
    if (!page.running) start();
    else status(`${source.name} is chosen: it is used from the next start`);
}

function notTaken(why) {
    status(`${why}. The source is still ${page.source.name}`);
    $('source-note').textContent = '';
}

// Why the file is no disk image the page can use as drive A:, or ''.
function imageProblem(bytes) {
    const fs = page.module.FS, probe = '/probe.img';   // the file velm_page_image_problem reads
    fs.writeFile(probe, bytes);
    try {
        const kind = page.module._velm_page_image_problem();
        if (kind === 0) return '';
        if (kind === 2) return `is neither a zip nor a FAT disk image: give it ${SOURCE_KINDS}`;
        return `cannot be read as a FAT disk image: it ${page.module.UTF8ToString(page.module._velm_page_message())}`;
    } finally {
        fs.unlink(probe);
    }
}

// The files of a dropped folder (its entries read recursively) or of dropped files.
async function droppedFiles(items) {
    const out = [];
    const walk = async (entry, prefix) => {
        if (entry.isFile) {
            const file = await new Promise((ok, bad) => entry.file(ok, bad));
            out.push(Object.assign(file, { relativePath: prefix + entry.name }));
        } else if (entry.isDirectory) {
            const reader = entry.createReader();
            for (;;) {
                const batch = await new Promise((ok, bad) => reader.readEntries(ok, bad));
                if (batch.length === 0) break;
                for (const e of batch) await walk(e, `${prefix}${entry.name}/`);
            }
        }
    };
    for (const entry of items.map((i) => i.webkitGetAsEntry && i.webkitGetAsEntry()).filter(Boolean)) await walk(entry, '');
    return out;
}

// A fresh instance of the WebAssembly (its memory, its file system, its machine), from the
// module compiled once; `hooks` replace the page's drawing and key wait.
function newModule(hooks = {}) {
    if (!page.compiled) page.compiled = WebAssembly.compileStreaming(fetch('velminst.wasm'));
    return velmModule({
        velmShow: showFrame,
        velmWaitForKeys: () => new Promise((resolve) => {
            page.keyWaiter = resolve;
            wakeKeyWaiter();
        }),
        ...hooks,
        instantiateWasm: (imports, receive) => {
            page.compiled.then((m) => WebAssembly.instantiate(m, imports)).then((instance) => receive(instance),
                (e) => status(`The page cannot start: ${e.message}`));
            return {};
        },
        print: (t) => console.log(t),
        printErr: (t) => console.warn(t),
    });
}

// The browser compiles the WebAssembly quickly first and optimises a function only once it
// has run a while: a first installation would run its copy in the quick compilation. So,
// while the first question waits, the demo installation runs once unseen in an instance of
// its own (the compiled module, and what the browser optimised of it, are shared), its
// answers given, its last key pressed by its own key wait.
async function warmUp() {
    const m = await newModule({
        velmShow: () => {},
        velmWaitForKeys: () => {
            m._velm_page_key(1, HOST_KEY.ENTER, 0);
            return Promise.resolve();
        },
    });
    if (m.ccall('velm_page_make_demo', 'number', ['string'], [DIST_DIR]) !== 0) return;
    m.FS.mkdir(C_ROOT);
    const options = [`--drive=A=${DIST_DIR}`, `--drive=C=${C_ROOT}`, '--destination=C:\\VELM93', '--yes=1', '--saves=3',
                     '--sound=adlib'];
    await m.ccall('velm_page_run', 'number', ['string'], [options.join('\n')], { async: true });
}

// Start again, at any moment: a run in progress (waiting for a key, in a question or a
// line input) is left where it is, with the instance it runs in, and a fresh one starts.
async function startAgain() {
    if (page.running) {
        page.generation += 1;
        page.running = null;
        page.keyWaiter = null;
        clearTimeout(page.escapeTimer);
        page.module = await newModule();
    }
    return start();
}

async function main() {
    if (window.location.protocol === 'file:') {
        status('The page must be served, not opened from a file: run scripts/web.sh --serve and open the address it gives');
        return;
    }
    const font = new Uint8Array(await (await fetch('font.bin')).arrayBuffer());
    page.display = new Display($('screen'), font);
    page.module = await newModule();
    const screen = $('screen');
    screen.addEventListener('keydown', pressKey);
    screen.addEventListener('click', () => screen.focus());
    $('keys-back').addEventListener('click', () => screen.focus());
    const keysHint = () => {
        const has = document.activeElement === screen;
        $('keys-back').hidden = has;
        $('keys-hint').textContent = has ? 'The installer has the keys: Tab leaves the screen' : '';
    };
    screen.addEventListener('focus', keysHint);
    screen.addEventListener('blur', keysHint);
    keysHint();
    $('aspect').addEventListener('change', fitScreen);
    window.addEventListener('resize', fitScreen);
    // The controls change height as they wrap and as notes come and go: the screen follows.
    new ResizeObserver(() => fitScreen()).observe($('controls'));
    const blink = (phase) => () => {
        if (page.display.frozen) return;
        page.display[phase] = !page.display[phase];
        page.display.draw();
    };
    setInterval(blink('textOn'), 16000 / 70);
    setInterval(blink('cursorOn'), 8000 / 70);

    $('use-demo').addEventListener('click', () => {
        page.source = { kind: 'demo', name: 'the demo set', files: [], image: null };
        $('source-name').textContent = page.source.name;
        if (!page.running) start();
    });
    $('pick-folder').addEventListener('change', (e) => chooseFiles([...e.target.files]));
    $('pick-file').addEventListener('change', (e) => chooseFiles([...e.target.files]));
    $('start').addEventListener('click', () => startAgain());
    $('use-folder').addEventListener('click', () => {
        page.source.cwd = $('set-folder').value;
        start();
    });
    document.addEventListener('dragover', (e) => { e.preventDefault(); document.body.classList.add('dropping'); });
    document.addEventListener('dragleave', () => document.body.classList.remove('dropping'));
    document.addEventListener('drop', async (e) => {
        e.preventDefault();
        document.body.classList.remove('dropping');
        chooseFiles(await droppedFiles([...e.dataTransfer.items]));
    });
    $('download').addEventListener('click', () => {
        if (page.installedImage) download(page.cImage.name, page.installedImage, 'application/octet-stream');
        if (!page.installed) return;
        const entries = {};
        for (const [path, bytes] of handBackOrder(page.installed)) entries[path] = [bytes, { level: 6 }];
        download('velm93.zip', fflate.zipSync(entries));
    });
    // Drive C: from a hard-disk image: picked where the browser can write it back, else read.
    $('pick-c-image').addEventListener('click', async (e) => {
        if (!('showOpenFilePicker' in window)) return;
        e.preventDefault();
        try {
            const [handle] = await window.showOpenFilePicker({ multiple: false });
            await chooseCImage(await handle.getFile(), handle);
        } catch (err) {
            if (err.name !== 'AbortError') status(`The image cannot be used: ${err.message}`);
        }
    });
    $('pick-c-image').addEventListener('change', (e) => e.target.files[0] && chooseCImage(e.target.files[0]));
    $('c-clear').addEventListener('click', () => {
        page.cImage = null;
        $('c-name').textContent = 'an empty folder';
        $('c-clear').hidden = true;
        if (!page.running) start();
    });
    $('write-image').addEventListener('click', async () => {
        if (!page.installedImage || !page.cImage.handle) return;
        try {
            await writeImageBack(page.cImage, page.installedImage);
            $('result-note').textContent = `written back into ${page.cImage.name}`;
        } catch (e) {
            $('result-note').textContent = `not written back (${e.message}): ${page.cImage.name} is as it was`;
        }
    });
    $('write-folder').addEventListener('click', async () => {
        if (!page.installed) return;
        let folder;
        try {
            folder = await window.showDirectoryPicker({ mode: 'readwrite' });
        } catch (e) {
            return;   // no folder chosen
        }
        try {
            const { count, kept } = await writeIntoFolder(folder, page.installed);
            $('result-note').textContent = `written into ${folder.name}` + (count === 0 ? '' :
                `; the ${count === 1 ? 'file it replaced is' : `${count} files it replaced are`} kept as before in ${folder.name}/${kept}`);
        } catch (e) {
            $('result-note').textContent = `not written (${e.message}): the folder is as it was`;
        }
    });
    // Settings in the address (?adapter=mda&rows=25...) fill the panel; source=wait starts
    // nothing until a distribution set is chosen.
    const query = new URLSearchParams(window.location.search);
    for (const id of ['adapter', 'rows', 'video-mode', 'free-memory', 'aspect']) if (query.has(id)) $(id).value = query.get(id);
    if (query.get('multitasker') === '1') $('multitasker').checked = true;
    if (query.get('source') === 'wait') status('Choose a distribution set');
    else start();
    setTimeout(() => warmUp().catch(() => {}), 0);
}

// For the tests: what the page shows, read back.
window.velmTest = {
    frames: page.frames,
    screen: () => page.display && page.display.frame,
    // The characters shown, a line a row (printable ASCII, '.' for the others).
    screenText: () => {
        const f = page.display.frame;
        const line = (r) => Array.from(f.cells.slice(r * f.columns, (r + 1) * f.columns), (c) => (c & 0xFF) >= 32 && (c & 0xFF) < 127 ? String.fromCharCode(c & 0xFF) : '.').join('');
        return Array.from({ length: f.rows }, (_, r) => line(r)).join('\n');
    },
    cellDots: (row, column) => page.display.cellDots(row, column),
    drawFrame: (frame) => page.display.show(frame),
    // Holds the blink phases still: text shown or not, the cursor shown or not.
    setPhase: (textOn, cursorOn) => {
        Object.assign(page.display, { frozen: true, textOn, cursorOn });
        page.display.draw();
    },
    firstDrawnMs: () => page.firstDrawn,
    lastKeyMs: () => page.lastKeyAt,
    running: () => page.running !== null,
    finished: () => page.running || Promise.resolve(null),
    // Unpacks a packed file with the decoder of the WebAssembly: its bytes unpacked (-1: damaged
    // or past `capacity`) and the milliseconds the decoder took.
    unpack: (packed, capacity) => {
        const m = page.module, at = m._malloc(packed.length + capacity), out = at + packed.length;
        try {
            m.HEAPU8.set(packed, at);
            const t0 = performance.now();
            const bytes = m._velm_page_unpack(at, packed.length, out, capacity);
            return { bytes, ms: performance.now() - t0 };
        } finally {
            m._free(at);
        }
    },
    keyInputs,
    screenSize,
    cellLook,
    cursorLines,
    beforeRun: (hook) => { page.beforeRun = hook; },
    // Drive C: from an image through a file handle (as the file picker gives it).
    useCImage: async (handle) => chooseCImage(await handle.getFile(), handle),
    writeIntoFolder,
    keptFolderName,
    handBackOrder,
};

main().catch((e) => status(`The page cannot start: ${e.message}`));
