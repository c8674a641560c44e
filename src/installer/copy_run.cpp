// The copy run: every manifest entry is loaded whole into the transfer buffer and stored
// in the destination directory, save files once per slot; then the launcher batch file
// and the closing box. The launcher of an earlier installation is removed before the first
// file is stored and the new one is written last, once the files are durable; a file that cannot be read or written
// ends the run in a box, and then no launcher is written, so a broken installation never
// looks complete.
#include "installer/copy_run.h"

#include "installer/dialog.h"
#include "installer/program_data.h"
#include "dos/dos.h"
#include "screen/screen.h"
#include "transfer/transfer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {
constexpr size_t ENTRY_TEXT_BYTES = 160;
constexpr size_t DESTINATION_NAME_BYTES = 80;
constexpr size_t SLOT_NAME_BYTES = 40 + 80;   // "%sG%d" of a destination name

void print_at(uint16_t row, uint16_t column, const char* text)
{
    scr_goto(row, column);
    scr_printf("%s", text);
}

bool is_save_file(const char* destination_name)
{
    for (const char* name : SAVE_FILE_NAMES)
        if (std::strstr(destination_name, name)) return true;
    return false;
}

// Formats into a buffer; false when the text would not fit (it is then not used).
__attribute__((format(printf, 3, 4))) bool format_into(char* out, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out, size, format, args);
    va_end(args);
    return n >= 0 && size_t(n) < size;
}

// The directory the files would go to is the one they are read from: installing there
// would overwrite the distribution files with their unpacked contents.
bool is_source_directory(const char* destination)
{
    char probe[DESTINATION_NAME_BYTES + 8];
    if (!format_into(probe, sizeof probe, "%s\\X", destination)) return false;
    const std::string target = dos_host_path(probe);
    const std::string source = dos_host_path(".");
    if (target.empty() || source.empty()) return false;
    std::error_code ec;
    return std::filesystem::equivalent(std::filesystem::path(target).parent_path(), source, ec) && !ec;
}

// Closes a joined file's first part that a failure left open.
void close_open_part()
{
    if (store_state.store_handle != 0) (void)store_file("", program.transfer_buffer, 0, STORE_LAST_PART);
}

bool launcher_name(char (&name)[DESTINATION_NAME_BYTES], const char* destination)
{
    return format_into(name, sizeof name, "%s\\VL.BAT", destination);
}

// A destination file that was begun (and so emptied) but not completely written is
// removed, so no cut file stays behind looking installed.
void remove_lost_file(const char* name) { (void)dos_delete(name); }

// The launcher of an installation made there before goes before the first of its files
// is replaced, so until the new one is written last the directory never looks finished;
// its removal is made durable first, so that a power cut does not bring it back beside
// files cut short. False when one may still be there.
bool remove_old_launcher(const char* launcher)
{
    const DosError e = dos_delete(launcher);
    if (e == DosError::FILE_NOT_FOUND) return true;
    return e == DosError::NONE && dos_disk_reset() == DosError::NONE;
}

// A store that failed: a first part left open is closed, and what was begun is removed.
uint16_t store_failed(StoreStatus status, const char* name)
{
    close_open_part();
    if (status != StoreStatus::CREATE_FAILED) remove_lost_file(name);
    return show_write_error(name);
}
}  // namespace

bool ensure_directory(const char* path)
{
    if (runtime_dir_exists(path)) return true;
    return runtime_mkdir(path) == 0;
}

uint16_t show_write_error(const char* path) { return show_error_box("Unable to write to", path); }

uint16_t show_read_error(const char* name) { return show_error_box("Unable to read", name); }

void show_progress(const char* verb, const char* name)
{
    open_dialog_box();
    scr_printf("In Progress");
    print_at(12, 28, verb);
    print_at(13, 28, name);
}

StoreStatus write_launcher(const char* destination, int16_t sound_row)
{
    uint32_t length = 0;
    const FarPtr line = launcher_line(sound_row, &length);
    char name[DESTINATION_NAME_BYTES];
    if (!launcher_name(name, destination)) return StoreStatus::CREATE_FAILED;
    return store_file(name, line, length, STORE_WHOLE);
}

uint16_t show_closing_box(const char* destination)
{
    open_dialog_box();
    scr_printf("Information");
    print_at(11, 28, "To play \"Velmarsh `93\"");
    scr_goto(12, 28);
    scr_printf("enter %s", destination);
    print_at(13, 28, "and type \"VL\"");
    return read_menu_key();
}

uint16_t prompt_insert_disk(const char* label)
{
    scr_fill(0x0F20, 10, 24, 15, 55);
    scr_frame(FRAME_SINGLE, 0x0F, 10, 24, 15, 55);
    scr_set_colour(0x0F);
    print_at(10, 26, "Information");
    scr_goto(12, 28);
    scr_printf("Insert Disk %s", label);
    print_at(13, 28, "and press Enter");
    return read_menu_key();
}

std::vector<PlannedFile> planned_files(const Machine& m, const ProgramData::BegunCopy& copy,
                                       const ManifestEntry* manifest)
{
    std::vector<PlannedFile> files;
    const char* destination = copy.destination.c_str();
    char target[DESTINATION_NAME_BYTES];
    char slot_name[SLOT_NAME_BYTES];
    size_t joined = files.max_size();   // the file a first part began
    for (const ManifestEntry* e = manifest; (*e)[0] != PREFIX_END; ++e) {
        const char* name = manifest_source_name(*e);
        if (!name) continue;
        const char code = (*e)[0];
        const std::optional<DosFileStart> start = dos_file_start(m, name, PACKED_HEADER_BYTES);
        if (!start || (code != PREFIX_RAW && start->bytes.size() < PACKED_HEADER_BYTES)) continue;
        const uint32_t size = code == PREFIX_RAW ? start->size_bytes : packed_header_size(start->bytes.data());
        if (code == PREFIX_LAST_PART) {
            if (joined < files.size()) files[joined].size_bytes += size;
            continue;
        }
        if (!format_into(target, sizeof target, "%s\\%s", destination, name)) continue;
        if (code == PREFIX_FIRST_PART) joined = files.size();
        files.push_back({target, size});
        const int slots = code != PREFIX_FIRST_PART && is_save_file(target) ? copy.save_slots : 1;
        for (int slot = 2; slot <= slots; ++slot)
            if (format_into(slot_name, sizeof slot_name, "%sG%d", target, slot)) files.push_back({slot_name, size});
    }
    uint32_t launcher_bytes = 0;
    (void)launcher_line(copy.sound_row, &launcher_bytes);
    char launcher[DESTINATION_NAME_BYTES];
    if (launcher_name(launcher, destination)) files.push_back({launcher, launcher_bytes});
    return files;
}

uint16_t copy_files(InstallOptions& options, const ManifestEntry* manifest)
{
    char* const destination = options.destination;
    const size_t length = std::strlen(destination);
    if (length > 0 && destination[length - 1] == '\\') destination[length - 1] = 0;

    program.begun_copy = ProgramData::BegunCopy{destination, options.save_slots, options.sound_row};
    if (is_source_directory(destination)) return show_write_error(destination);
    if (!ensure_directory(destination)) return show_write_error(destination);
    char launcher[DESTINATION_NAME_BYTES];
    if (!launcher_name(launcher, destination)) return show_write_error(destination);
    if (!remove_old_launcher(launcher)) return show_write_error(launcher);

    char entry[ENTRY_TEXT_BYTES];
    char target[DESTINATION_NAME_BYTES];
    char joined[DESTINATION_NAME_BYTES] = "";   // the file a first part began
    char slot_name[SLOT_NAME_BYTES];
    for (const ManifestEntry* e = manifest; ; ++e) {
        if (!format_into(entry, sizeof entry, "%s", *e)) return show_read_error(*e);
        if (entry[0] == PREFIX_END) break;
        if (entry[0] == PREFIX_DISK) {
            prompt_insert_disk(entry + 1);
            continue;
        }
        if (entry[0] == PREFIX_SUBDIR) {
            // A subdirectory entry makes its directory and copies nothing.
            if (!format_into(target, sizeof target, "%s%s", destination, entry) || !ensure_directory(target))
                return show_write_error(destination);
            continue;
        }

        show_progress("Reading", entry);
        StoreMode mode = STORE_WHOLE;
        const char code = entry[0];
        const char* name = entry;
        if (code == PREFIX_RAW || code == PREFIX_FIRST_PART || code == PREFIX_LAST_PART) {
            if (code == PREFIX_FIRST_PART) mode = STORE_FIRST_PART;
            if (code == PREFIX_LAST_PART) mode = STORE_LAST_PART;
            std::memmove(entry, entry + 1, std::strlen(entry));
        }
        const LoadResult loaded = load_file(name, program.transfer_buffer, code == PREFIX_RAW ? 0 : program.work_area);
        if (loaded.status != LoadStatus::OK) {
            if (store_state.store_handle != 0) {
                close_open_part();
                remove_lost_file(joined);
            }
            program.failed_load = loaded.status;
            return show_read_error(name);
        }

        if (!format_into(target, sizeof target, "%s\\%s", destination, name)) {
            close_open_part();
            return show_write_error(destination);
        }
        show_progress("Writing", name);
        if (mode == STORE_FIRST_PART) std::memcpy(joined, target, sizeof joined);
        // What a failure names: the joined file for its second part.
        const char* written = mode == STORE_LAST_PART ? joined : target;
        // The joined executable is one file: it gets no slot copies.
        const int slots = mode == STORE_WHOLE && is_save_file(target) ? options.save_slots : 1;
        const StoreStatus stored = store_file(target, program.transfer_buffer, loaded.size_bytes, mode);
        if (stored != StoreStatus::OK) return store_failed(stored, written);
        for (int copy = 2; copy <= slots; ++copy) {
            if (!format_into(slot_name, sizeof slot_name, "%sG%d", target, copy)) return show_write_error(target);
            const StoreStatus copied = store_file(slot_name, program.transfer_buffer, loaded.size_bytes, mode);
            if (copied != StoreStatus::OK) return store_failed(copied, slot_name);
        }
    }

    // Every file durable before the launcher that says they are all there.
    if (dos_disk_reset() != DosError::NONE) return show_write_error(destination);
    const StoreStatus launched = write_launcher(destination, options.sound_row);
    if (launched != StoreStatus::OK) return store_failed(launched, launcher);
    program.finished_destination = destination;
    return show_closing_box(destination);
}
