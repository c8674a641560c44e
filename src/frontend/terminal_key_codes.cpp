// What a terminal or a page sends, turned into DOS console codes: the keys with DOS codes,
// characters in code page 437, and Esc followed within the escape delay by x as Alt-X.
// Shared by the front ends; it knows nothing of curses.
#include "frontend/terminal.h"

#include "platform/cp437.h"

namespace {

constexpr uint8_t DOS_ESCAPE = 27;
constexpr uint8_t DOS_BACKSPACE = 8;
constexpr uint8_t DOS_ENTER = 13;

void push_extended(std::vector<uint8_t>& codes, uint8_t scan)
{
    codes.push_back(0);
    codes.push_back(scan);
}

void push_host_key(HostKey key, std::vector<uint8_t>& codes)
{
    switch (key) {
    case HostKey::ENTER: codes.push_back(DOS_ENTER); return;
    case HostKey::BACKSPACE: codes.push_back(DOS_BACKSPACE); return;
    case HostKey::UP: push_extended(codes, 0x48); return;
    case HostKey::DOWN: push_extended(codes, 0x50); return;
    case HostKey::LEFT: push_extended(codes, 0x4B); return;
    case HostKey::RIGHT: push_extended(codes, 0x4D); return;
    case HostKey::HOME: push_extended(codes, 0x47); return;
    case HostKey::END: push_extended(codes, 0x4F); return;
    case HostKey::PAGE_UP: push_extended(codes, 0x49); return;
    case HostKey::PAGE_DOWN: push_extended(codes, 0x51); return;
    case HostKey::INSERT: push_extended(codes, 0x52); return;
    case HostKey::DELETE: push_extended(codes, 0x53); return;
    case HostKey::F1: case HostKey::F2: case HostKey::F3: case HostKey::F4: case HostKey::F5:
    case HostKey::F6: case HostKey::F7: case HostKey::F8: case HostKey::F9: case HostKey::F10:
        push_extended(codes, uint8_t(0x3B + (int(key) - int(HostKey::F1))));   // F1 is scan code 59
        return;
    case HostKey::OTHER: return;
    }
}

void push_character(char32_t ch, std::vector<uint8_t>& codes)
{
    if (ch == 127 || ch == 8) {
        codes.push_back(DOS_BACKSPACE);
    } else if (ch >= 1 && ch <= 26) {   // Ctrl-A ... Ctrl-Z, Tab and Enter among them
        codes.push_back(uint8_t(ch));
    } else if (ch >= 0x20 && ch < 0x7F) {
        codes.push_back(uint8_t(ch));
    } else if (ch >= 0x80) {
        const int code = cp437_from_unicode(ch);
        if (code > 0) codes.push_back(uint8_t(code));
    }
}

}  // namespace

void decode_input(KeyDecoder& decoder, const TermInput& in, std::vector<uint8_t>& codes)
{
    if (decoder.escape_pending) {
        decoder.escape_pending = false;
        if (!in.is_key) {
            if (in.ch == U'x' || in.ch == U'X') {
                push_extended(codes, SCAN_ALT_X);
            } else if (in.ch == DOS_ESCAPE) {
                codes.push_back(DOS_ESCAPE);
                decoder.escape_pending = true;
            }
            // A meta form of any other character has no DOS code.
            return;
        }
        codes.push_back(DOS_ESCAPE);   // Esc, then a key of its own
    }
    if (in.is_key) {
        push_host_key(in.key, codes);
    } else if (in.ch == DOS_ESCAPE) {
        decoder.escape_pending = true;
    } else {
        push_character(in.ch, codes);
    }
}

void decode_escape_timeout(KeyDecoder& decoder, std::vector<uint8_t>& codes)
{
    if (!decoder.escape_pending) return;
    decoder.escape_pending = false;
    codes.push_back(DOS_ESCAPE);
}
