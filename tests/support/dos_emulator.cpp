#include "support/dos_emulator.h"

#include "support/drive_images.h"
#include "support/sample_install.h"
#include "support/velminst_process.h"
#include "velmpack/distribution.h"
#include "sample_game.h"

#include <cstdlib>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr size_t PROGRAM_BYTES = 256;
constexpr size_t HEADER_BYTES = 32;       // two paragraphs
constexpr uint16_t CODE_OFFSET = 0x60;    // in the load image: file offset 0x80, the second half
constexpr uint16_t FIRST_TEXT = 0x00;     // file offset 0x20, the first half
constexpr uint16_t SECOND_TEXT = 0xA2;
constexpr uint16_t FILE_NAME = 0xB0;
const std::string FIRST = "first part|";
const std::string SECOND = "|second part\r\n";

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

void put_text(std::vector<uint8_t>& b, size_t at, const std::string& s)
{
    for (size_t i = 0; i < s.size(); ++i) b[at + i] = uint8_t(s[i]);
}

}  // namespace

std::vector<uint8_t> ran_marker_program()
{
    std::vector<uint8_t> b(PROGRAM_BYTES, 0);
    // MZ header, words: signature, bytes in the last 512-byte page, pages, relocations,
    // header paragraphs, least and most extra paragraphs, SS, SP, checksum, IP, CS,
    // relocation table offset, overlay. The load image is 224 bytes (14 paragraphs); the
    // stack takes the 16 extra paragraphs after it.
    b[0] = 'M';
    b[1] = 'Z';
    const uint16_t header[] = {PROGRAM_BYTES % 512, 1, 0, HEADER_BYTES / 16, 0x0010, 0xFFFF, 0x000E, 0x0100,
                               0, CODE_OFFSET, 0x0000, 0x001C, 0};
    for (size_t i = 0; i < std::size(header); ++i) put16(b, 2 + 2 * i, header[i]);

    // At the start DS = ES = the program's PSP; CS is the load image, so offsets below are
    // from its first byte.
    const uint8_t code[] = {
        0x0E,                    // push cs
        0x1F,                    // pop ds                  ; DS: the load image
        0xB4, 0x3C,              // mov ah,3Ch              ; create file
        0x31, 0xC9,              // xor cx,cx               ; no attributes
        0xBA, uint8_t(FILE_NAME), 0x00,   // mov dx,FILE_NAME
        0xCD, 0x21,              // int 21h
        0x72, 0x30,              // jc fail                 ; +48: the last mov
        0x89, 0xC3,              // mov bx,ax               ; the handle
        0xB4, 0x40,              // mov ah,40h              ; write
        0xB9, uint8_t(FIRST.size()), 0x00,   // mov cx,length of the first text
        0xBA, uint8_t(FIRST_TEXT), 0x00,     // mov dx,FIRST_TEXT
        0xCD, 0x21,              // int 21h
        0x1E,                    // push ds
        0x06,                    // push es
        0x1F,                    // pop ds                  ; DS: the PSP
        0x8A, 0x0E, 0x80, 0x00,  // mov cl,[0080h]          ; length of the command tail
        0x30, 0xED,              // xor ch,ch
        0xBA, 0x81, 0x00,        // mov dx,0081h            ; the tail
        0xB4, 0x40,              // mov ah,40h
        0xCD, 0x21,              // int 21h
        0x1F,                    // pop ds                  ; the load image again
        0xB4, 0x40,              // mov ah,40h
        0xB9, uint8_t(SECOND.size()), 0x00,  // mov cx,length of the second text
        0xBA, uint8_t(SECOND_TEXT), 0x00,    // mov dx,SECOND_TEXT
        0xCD, 0x21,              // int 21h
        0xB4, 0x3E,              // mov ah,3Eh              ; close
        0xCD, 0x21,              // int 21h
        0xB8, 0x00, 0x4C,        // mov ax,4C00h            ; end, status 0
        0xCD, 0x21,              // int 21h
        0xB8, 0x01, 0x4C,        // fail: mov ax,4C01h      ; end, status 1
        0xCD, 0x21,              // int 21h
    };
    static_assert(sizeof code == SECOND_TEXT - CODE_OFFSET);
    for (size_t i = 0; i < sizeof code; ++i) b[HEADER_BYTES + CODE_OFFSET + i] = code[i];
    put_text(b, HEADER_BYTES + FIRST_TEXT, FIRST);
    put_text(b, HEADER_BYTES + SECOND_TEXT, SECOND);
    put_text(b, HEADER_BYTES + FILE_NAME, "RAN.TXT");   // the zero after it is there
    return b;
}

std::string ran_marker_text(const std::string& tail) { return FIRST + tail + SECOND; }

std::string make_small_game(const fs::path& base)
{
    const fs::path game = base / "game";
    fs::create_directories(game);
    uint8_t seed = 1;
    for (const SampleFile& f : sample_game_files()) {
        std::vector<uint8_t> bytes;
        if (f.name == "vlexe.exe") {
            bytes = ran_marker_program();
        } else {
            bytes.resize(200 + 37 * size_t(seed));
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * seed + seed);
        }
        ++seed;
        write_bytes(game / f.name, bytes);
    }
    std::string error;
    if (!make_distribution(game, base / "dist", &error)) return error;
    return "";
}

int install_playable(const fs::path& base, char drive, const std::string& drive_setting, const std::string& sound,
                     const fs::path& config, std::string& err, const std::string& more, std::string* out)
{
    const fs::path err_file = base / "velminst.err", out_file = base / "velminst.out";
    const std::string command = "cd " + shell_quoted((base / "dist").string()) + " && HOME=" +
                                shell_quoted(base.string()) + " VELM_KEEP_REPLACED=0 " + VELMINST_EXE +
                                " --headless --drive " + shell_quoted(drive_setting) + " --destination " +
                                std::string(1, drive) + ":\\\\VELM93 --saves 2 --sound " + sound +
                                " --yes --emulator-config " + shell_quoted(config.string()) + " " + more +
                                " </dev/null >" + shell_quoted(out_file.string()) + " 2>" + shell_quoted(err_file.string());
    const int status = std::system(command.c_str());
    const std::vector<uint8_t> said = read_bytes(err_file);
    err.assign(said.begin(), said.end());
    if (out != nullptr) {
        const std::vector<uint8_t> printed = read_bytes(out_file);
        out->assign(printed.begin(), printed.end());
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string emulator_missing()
{
    if (std::system("command -v dosbox >/dev/null 2>&1") != 0) return "dosbox is not installed (scripts/deps.sh test)";
    return "";
}

int run_emulator(const fs::path& base, const std::vector<fs::path>& configs, std::string& log)
{
    const fs::path home = base / "emulator-home", log_file = base / "emulator.log";
    fs::create_directories(home);
    std::string command = "HOME=" + shell_quoted(home.string()) +
                          " SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 60 dosbox";
    for (const fs::path& c : configs) command += " -conf " + shell_quoted(c.string());
    command += " >" + shell_quoted(log_file.string()) + " 2>&1 </dev/null";
    const int status = std::system(command.c_str());
    const std::vector<uint8_t> said = read_bytes(log_file);
    log.assign(said.begin(), said.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string copy_out_config(const std::string& config, const fs::path& out)
{
    std::istringstream in(config);
    std::string text, line;
    while (std::getline(in, line) && line != "call VL.BAT") text += line + "\n";
    return text + "mount Y \"" + out.string() + "\"\ncopy *.* Y:\\\nexit\n";
}
