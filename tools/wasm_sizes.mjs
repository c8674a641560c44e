// A size profile of a WebAssembly module linked with function names (emcc --profiling-funcs):
// the bytes of code of each part of the program, by the name of its functions, the data,
// and with --functions N the N largest functions.
// usage: node tools/wasm_sizes.mjs MODULE.wasm [--functions N]
import fs from 'node:fs';

// The parts, by the first pattern that a function's name matches.
const PARTS = [
    ['streams and locales (iostream, sstream, locale)', /basic_(i|o|io)stream|basic_(string|stream)buf|basic_ios|ios_base|locale|ctype|num_(get|put)|codecvt|collate|moneypunct|money_(get|put)|time_(get|put)|messages|numpunct|__num_|__stdinbuf|__stdoutbuf/],
    ['std::filesystem', /__fs::filesystem|filesystem::/],
    ['printf and scanf families', /printf|scanf|fmt_fp|pop_arg|__floatscan|__intscan|strtod|strtof|strtold|wcsto|__shgetc/],
    ['exceptions and unwinding', /__cxa_|_Unwind|__cxxabiv1|__gxx_personality|typeinfo|std::exception|bad_alloc|bad_function_call|logic_error|runtime_error|system_error|error_category/],
    ['C library', /^(mem|str|wcs|mbs|mbr|wc|__libc|__lock|__unlock|malloc|free|dlmalloc|dlfree|realloc|calloc|sbrk|emscripten_builtin|__syscall|__stdio|__towrite|__toread|fwrite|fread|fopen|fclose|fflush|fseek|ftell|open|close|read|write|lseek|stat|fstat|getcwd|mkdir|rmdir|unlink|rename|opendir|readdir|closedir|__wasi|__time|__tm|__secs|__year|__month|localtime|gmtime|mktime|strftime|time|clock|qsort|abort|exit|atexit|__errno|isatty|getenv|__unlist|__ofl|__env)/],
    ['the decoder and velmpack', /Lzw|lzw|unpack|velmpack|Packed|packed|store_file|load_file|distribution|Spool|spool|Sink|Source/],
    ['drives (host, FAT image, archive, overlay)', /Drive|drive|Fat|fat_|Image|image|Overlay|overlay|Archive|archive|UnnamedFile|kept|Kept/],
    ['DOS services', /dos_|Dos|DOS/],
    ['screen library and installer', /scr_|Screen|installer|Installer|manifest|program_data|question|answer|Answer/],
    ['virtual PC', /Machine|machine|bios|Bios|video|Video|port_|mem_|KeyQueue|crt|Crt|display_snapshot/],
    ['front end and settings', /settings|Settings|parse_|command_line|CommandLine|start_check|distribution_set|failure_line|outcome|headless|frontend|velm_page|decode_input|KeyDecoder|report|shown_value|shell_word|dos_text/],
    ['std containers, strings, functions', /std::__2::|std::/],
];

function leb(bytes, at) {
    let value = 0, shift = 0, b;
    do {
        b = bytes[at++];
        value += (b & 0x7F) * 2 ** shift;
        shift += 7;
    } while (b & 0x80);
    return [value, at];
}

export function wasmSizes(bytes) {
    const sections = [], names = new Map(), bodies = [];
    let imported = 0, dataBytes = 0;
    for (let at = 8; at < bytes.length;) {
        const id = bytes[at];
        let size;
        [size, at] = leb(bytes, at + 1);
        const start = at, end = at + size;
        if (id === 2) {   // imports: functions are numbered after them
            let count, p;
            [count, p] = leb(bytes, start);
            for (let i = 0; i < count; ++i) {
                for (let k = 0; k < 2; ++k) { let n; [n, p] = leb(bytes, p); p += n; }
                const kind = bytes[p++];
                if (kind === 0) { imported += 1; [, p] = leb(bytes, p); }
                else if (kind === 1) { p += 1; const flags = bytes[p++]; [, p] = leb(bytes, p); if (flags & 1) [, p] = leb(bytes, p); }
                else if (kind === 2) { const flags = bytes[p++]; [, p] = leb(bytes, p); if (flags & 1) [, p] = leb(bytes, p); }
                else p += 2;
            }
        } else if (id === 10) {
            let count, p;
            [count, p] = leb(bytes, start);
            for (let i = 0; i < count; ++i) {
                let n;
                [n, p] = leb(bytes, p);
                bodies.push(n + 1);
                p += n;
            }
        } else if (id === 11) {
            dataBytes = size;
        } else if (id === 0) {
            let n, p;
            [n, p] = leb(bytes, start);
            const name = new TextDecoder().decode(bytes.subarray(p, p + n));
            p += n;
            while (name === 'name' && p < end) {
                const sub = bytes[p];
                let subSize;
                [subSize, p] = leb(bytes, p + 1);
                if (sub === 1) {
                    let count, q = p;
                    [count, q] = leb(bytes, q);
                    for (let i = 0; i < count; ++i) {
                        let index, len;
                        [index, q] = leb(bytes, q);
                        [len, q] = leb(bytes, q);
                        names.set(index, new TextDecoder().decode(bytes.subarray(q, q + len)));
                        q += len;
                    }
                }
                p += subSize;
            }
        }
        sections.push([id, size]);
        at = end;
    }
    const functions = bodies.map((size, i) => ({ name: names.get(imported + i) || `function ${imported + i}`, size }));
    const parts = new Map(PARTS.map(([part]) => [part, 0]));
    parts.set('other', 0);
    for (const f of functions) {
        const part = (PARTS.find(([, pattern]) => pattern.test(f.name)) || ['other'])[0];
        parts.set(part, parts.get(part) + f.size);
    }
    return { functions, parts, dataBytes, codeBytes: bodies.reduce((a, b) => a + b, 0) };
}

if (import.meta.url === `file://${process.argv[1]}`) {
    const [file, option, count] = process.argv.slice(2);
    if (!file) {
        console.error('usage: node tools/wasm_sizes.mjs MODULE.wasm [--functions N]');
        process.exit(2);
    }
    const r = wasmSizes(fs.readFileSync(file));
    const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
    console.log(`code ${kib(r.codeBytes)}, data ${kib(r.dataBytes)}`);
    for (const [part, size] of [...r.parts].sort((a, b) => b[1] - a[1])) if (size) console.log(`${kib(size).padStart(10)}  ${part}`);
    if (option === '--functions') {
        for (const f of [...r.functions].sort((a, b) => b.size - a.size).slice(0, Number(count || 30)))
            console.log(`${String(f.size).padStart(8)}  ${f.name}`);
    }
}
