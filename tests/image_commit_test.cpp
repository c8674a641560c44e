// The commit of a writable disk image: one run holds the image from its start to its
// commit; the commit comes when the launcher is closed and puts in every change or none;
// another program's change to the image is never lost; an ending during the commit leaves
// the image as it was and nothing beside it; what would stop the commit is found at start;
// and on file systems that share blocks the commit costs only what changed.
#include "dos/dos.h"
#include "dos/drives/drive.h"
#include "dos/drives/image.h"
#include "frontend/endings.h"
#include "frontend/headless.h"
#include "frontend/run_outcome.h"
#include "host/out_of_memory.h"
#include "installer/program_data.h"
#include "support/sample_install.h"
#include "support/test_support.h"
#include "support/velminst_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint8_t DRIVE_D = 3;
const std::vector<uint8_t> INSTALL_KEYS = answers("d:\\velm93", "2", 13) + keys::ENTER;

std::string quoted(const fs::path& p) { return shell_quoted(p.string()); }

bool shell(const std::string& command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0; }

// Whether any row of the display holds `text`.
bool shown(const DisplaySnapshot& s, const std::string& text)
{
    for (int row = 0; row < s.rows; ++row)
        if (row_text(s, row).find(text) != std::string::npos) return true;
    return false;
}

// A FAT volume of `kib` KiB made by mkfs.fat at `path`, holding OLD.TXT; "" or why not.
std::string make_fat(const fs::path& path, int kib = 8192, const std::string& fat = "12")
{
    fs::remove(path);
    if (!shell("command -v mkfs.fat && command -v mcopy")) return "skip: mkfs.fat or mcopy is missing";
    const fs::path old = path.parent_path() / "OLD.TXT";
    write_bytes(old, std::vector<uint8_t>(3000, 'o'));
    if (!shell("mkfs.fat -C -F " + fat + " " + quoted(path) + " " + std::to_string(kib)) ||
        !shell("MTOOLS_SKIP_CHECK=1 mcopy -i " + quoted(path) + " " + quoted(old) + " ::/OLD.TXT"))
        return "mkfs.fat or mcopy failed";
    fs::remove(old);
    return "";
}

// What is wrong with the installation in \`dir` of the image (read back by mtools, the
// volume checked by fsck.fat); "" when it is whole and OLD.TXT is as it was.
std::string installation_problems(const fs::path& image, const std::string& dir, const fs::path& scratch)
{
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    if (!shell("fsck.fat -n " + quoted(image))) return "fsck.fat finds faults";
    if (!shell("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + quoted(image) + " ::/" + dir + " ::/OLD.TXT " + quoted(scratch)))
        return "mcopy cannot read " + dir;
    if (read_bytes(scratch / "OLD.TXT") != std::vector<uint8_t>(3000, 'o')) return "OLD.TXT changed";
    return full_installation_problems(scratch / dir);
}

// The entries of the image's directory other than those given.
std::set<std::string> beside(const fs::path& image, const std::set<std::string>& but = {})
{
    std::set<std::string> out;
    for (const std::string& name : Install::listing(image.parent_path()))
        if (name != image.filename().string() && !but.contains(name)) out.insert(name);
    return out;
}

struct Ran {
    int status = -1;   // the exit status; 128 + N for signal N
    std::string err;
};

// velminst as a process, its standard output to `out_file` (none: /dev/null).
Ran run_velminst(const Install& r, const std::vector<uint8_t>& keys, const std::vector<std::string>& env,
                 std::optional<rlim_t> file_limit = {}, std::optional<std::pair<uid_t, gid_t>> user = {},
                 const fs::path& out_file = "/dev/null")
{
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    VelminstProcess p(r, key_file(r, keys), out, file_limit, env, user);
    const int status = p.wait();
    ::close(out);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1, p.error_text()};
}

// Whether another open file description holds a lock on the file.
bool locked(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool held = fd >= 0 && ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    if (fd >= 0) ::close(fd);
    return held;
}

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + i / 4096);
    return v;
}

// An image file of plain bytes with one change held, ready to be committed.
struct HeldImage {
    fs::path path;
    std::unique_ptr<ImageFile> file;
    std::string prepared;
    bool replaced = false;

    explicit HeldImage(const fs::path& at, bool make = true) : path(at)
    {
        if (make) write_bytes(path, pattern(64 << 10));
        file = std::make_unique<ImageFile>(::open(path.c_str(), O_RDONLY | O_CLOEXEC), 1u << 20);
        file->changes_beside(path.string());
    }
    std::string prepare() { return prepared = file->prepare_commit(path.string(), replaced); }
    bool change() { return file->write_at(8190, reinterpret_cast<const uint8_t*>("ours"), 4); }
};

std::vector<uint8_t> with_our_change(std::vector<uint8_t> bytes)
{
    std::copy_n("ours", 4, bytes.begin() + 8190);
    return bytes;
}

// One run at a time: a second is refused while the first holds the image, also after the
// first has renamed its new copy in (the lock goes with the copy); a run that opened the
// image before that rename and locks it after finds the path names another file and is
// told to open it again; once the first is gone, the next run may write.
TEST(ImageCommit, OneRunHoldsTheImageFromItsStartToItsEnd)
{
    TempDir dir;
    HeldImage first(dir.path / "hdd.img");
    ASSERT_EQ(first.prepare(), "");
    HeldImage opened_before(first.path, false);
    const std::string in_use = "is being written by another run of velminst";
    {
        HeldImage second(first.path, false);
        EXPECT_NE(second.prepare().find(in_use), std::string::npos) << second.prepared;
        EXPECT_FALSE(second.replaced);
    }
    ASSERT_TRUE(first.change());
    ASSERT_EQ(first.file->commit(first.path.string()), "");
    EXPECT_EQ(read_bytes(first.path), with_our_change(pattern(64 << 10)));
    EXPECT_TRUE(locked(first.path));
    opened_before.prepare();
    EXPECT_TRUE(opened_before.replaced) << opened_before.prepared;
    {
        // The first run's next commit renames its copy in just before this one locks the
        // file it opened: the lock is had, on a file the path no longer names.
        HeldImage locking_late(first.path, false);
        locking_late.file->before_lock = [&] {
            ASSERT_TRUE(first.change());
            ASSERT_EQ(first.file->commit(first.path.string()), "");
        };
        locking_late.prepare();
        EXPECT_TRUE(locking_late.replaced) << locking_late.prepared;
    }
    {
        HeldImage after_the_rename(first.path, false);
        EXPECT_NE(after_the_rename.prepare().find(in_use), std::string::npos) << after_the_rename.prepared;
    }
    first.file.reset();
    HeldImage next(first.path, false);
    EXPECT_EQ(next.prepare(), "");
    EXPECT_EQ(beside(first.path), std::set<std::string>{});
}

// Another program that changes the image while the commit makes its copy: the commit is
// refused at its rename, the other program's change stays, and nothing is left beside it.
TEST(ImageCommit, AnotherProgramsChangeDuringTheCommitIsKept)
{
    const std::vector<uint8_t> theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    const struct {
        const char* name;
        std::function<void(const fs::path&)> other;
        std::string reason;
    } cases[] = {
        {"nothing", [](const fs::path&) {}, ""},
        {"bytes written in place",
         [&](const fs::path& p) {
             const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
             EXPECT_EQ(::pwrite(fd, theirs.data(), theirs.size(), 100), ssize_t(theirs.size()));
             ::close(fd);
         },
         "was changed by another program during the run"},
        {"the file grown", [&](const fs::path& p) { fs::resize_file(p, (64 << 10) + 512); },
         "was changed by another program during the run"},
        {"its mode changed (its change time moves)", [](const fs::path& p) { fs::permissions(p, fs::perms(0600)); },
         "was changed by another program during the run"},
        {"replaced by another file",
         [&](const fs::path& p) {
             write_bytes(p.string() + ".new", theirs);
             fs::rename(p.string() + ".new", p);
         },
         "was replaced by another file during the run"},
        {"removed", [](const fs::path& p) { fs::remove(p); }, "cannot be found again: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        HeldImage image(dir.path / "hdd.img");
        ASSERT_EQ(image.prepare(), "");
        ASSERT_TRUE(image.change());
        std::optional<std::vector<uint8_t>> left;
        image.file->copy_made = [&] {
            c.other(image.path);
            if (fs::exists(image.path)) left = read_bytes(image.path);
        };
        EXPECT_EQ(image.file->commit(image.path.string()), c.reason);
        if (c.reason.empty()) {
            EXPECT_EQ(read_bytes(image.path), with_our_change(pattern(64 << 10)));
        } else if (left) {
            EXPECT_EQ(read_bytes(image.path), *left);
        } else {
            EXPECT_FALSE(fs::exists(image.path));
        }
        EXPECT_EQ(beside(image.path), std::set<std::string>{});
    }
}

// A file system made in a file and mounted on a loop device for the test; `skip` says
// why not where the kernel, the tools or the rights lack.
struct LoopMount {
    fs::path file, at;
    std::string skip;

    LoopMount(const fs::path& dir, const std::string& type, uint64_t mib, const std::string& options)
        : file(dir / (type + ".fs")), at(dir / type)
    {
        if (::geteuid() != 0) {
            skip = "mounting a file system needs the superuser";
            return;
        }
        if (!shell("command -v mkfs." + type)) {
            skip = "mkfs." + type + " is missing";
            return;
        }
        fs::create_directories(at);
        std::ofstream(file).close();
        fs::resize_file(file, mib << 20);
        if (!shell("mkfs." + type + " " + options + " " + quoted(file))) {
            skip = "mkfs." + type + " failed";
        } else if (!shell("mount -o loop " + quoted(file) + " " + quoted(at))) {
            skip = "cannot mount " + type + " on a loop device (the kernel or the container lacks it)";
        }
    }
    ~LoopMount()
    {
        if (skip.empty()) shell("umount " + quoted(at));
    }
    uint64_t used_bytes() const
    {
        struct statvfs v{};
        ::statvfs(at.c_str(), &v);
        return (v.f_blocks - v.f_bfree) * v.f_frsize;
    }
};

// Where the file system makes no unnamed files the copy is named beside the image from the
// start: the commit puts it in place, and an ending at any point of the commit (the
// handlers remove the name they are told of, then the process ends) leaves nothing.
TEST(ImageCommit, ANamedCopyGoesWithAnEnding)
{
    TempDir dir;
    for (int poll = 1;; ++poll) {
        SCOPED_TRACE("an ending at the commit's poll " + std::to_string(poll));
        HeldImage image(dir.path / "hdd.img");
        image.file->unnamed_copies = false;
        ASSERT_EQ(image.prepare(), "");
        EXPECT_EQ(beside(image.path), std::set<std::string>{});
        ASSERT_TRUE(image.change());
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int n = 0;
            const std::string why = image.file->commit(image.path.string(), [&] {
                if (++n == poll) {
                    remove_unfinished_copies();
                    _exit(9);
                }
            });
            _exit(why.empty() && locked(image.path) ? 0 : 1);
        }
        image.file.reset();
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(beside(image.path), std::set<std::string>{});
        if (WEXITSTATUS(status) == 0) {
            EXPECT_EQ(read_bytes(image.path), with_our_change(pattern(64 << 10)));
            EXPECT_GE(poll, 3);   // a piece of the copy, and the last poll before the rename
            break;
        }
        EXPECT_EQ(WEXITSTATUS(status), 9);
        EXPECT_EQ(read_bytes(image.path), pattern(64 << 10));
        ASSERT_LT(poll, 10);
    }
}

// A FAT12 image as drive D: of the test's own virtual PC.
struct ImageRun {
    Install r;
    fs::path image = r.dir.path / "disks" / "hdd.img";
    std::string made;
    std::vector<uint8_t> pristine;

    ImageRun()
    {
        fs::create_directories(image.parent_path());
        made = make_fat(image);
        if (made.empty()) pristine = read_bytes(image);
    }
    std::string setting() const { return "VELM_DRIVE_D=" + image.string(); }
    // Opens the image writable as D:.
    DriveOpen open()
    {
        DriveOpen d = open_drive_file(image.string(), {}, true);
        if (d.drive) {
            MachineConfig config = r.machine->config;
            config.drive_roots[DRIVE_D] = image.string();
            config.drive_images[DRIVE_D] = d.drive;
            r.restart(config);
        }
        return d;
    }
};

#define SKIP_UNLESS_MADE(run)                                          \
    if ((run).made.starts_with("skip: ")) GTEST_SKIP() << (run).made; \
    ASSERT_EQ((run).made, "")

// The image changed in place by another program during the run: the launcher's commit
// fails with the write-error box instead of the closing box, and the change is kept.
TEST(ImageCommit, AnImageChangedDuringTheRunEndsInTheWriteErrorBox)
{
    ImageRun s;
    SKIP_UNLESS_MADE(s);
    std::vector<uint8_t> theirs;
    ASSERT_TRUE(s.open().drive);
    // A byte of the boot code, same size and the same file.
    std::vector<uint8_t> bytes = read_bytes(s.image);
    bytes[100] ^= 0xFF;
    write_bytes(s.image, bytes);
    s.r.press(INSTALL_KEYS);
    s.r.run();
    EXPECT_EQ(outcome_status(), EXIT_NOT_INSTALLED);
    EXPECT_FALSE(program.finished_destination);
    EXPECT_TRUE(shown(s.r.last(), "Unable to write to"));
    EXPECT_FALSE(shown(s.r.last(), "To play"));
    EXPECT_EQ(failure_line(*s.r.machine),
              "velminst: cannot write D:\\VELM93\\VL.BAT (VELM93/VL.BAT in " + s.image.string() + "): the disk image " +
                  s.image.string() + " (drive D:) cannot be written, and is as it was: was changed by another program "
                                     "during the run");
    EXPECT_EQ(read_bytes(s.image), bytes);
    EXPECT_EQ(beside(s.image), std::set<std::string>{});
}

// An ending at each point of the commit (each time it asks whether the run goes on, the
// last time with the ending signals held just before its rename), in a child with the
// headless front end's endings: SIGTERM, SIGINT, SIGHUP, or no memory. The image is as it
// was, or (an ending that came while the signals were held) holds the whole installation;
// nothing is left beside it.
TEST(ImageCommit, AnEndingDuringTheCommitLeavesTheImageWholeAndNothingBesideIt)
{
    ImageRun s;
    SKIP_UNLESS_MADE(s);
    // The DOS calls of a run that finishes: the commit's polls come after the last.
    ASSERT_TRUE(s.open().drive);
    s.r.press(INSTALL_KEYS);
    ASSERT_EQ(s.r.run(), 0);
    const uint32_t calls = dos_faults(*s.r.machine).total_calls;
    MachineConfig config = s.r.machine->config;
    config.drive_images[DRIVE_D] = nullptr;
    config.drive_roots[DRIVE_D].clear();
    s.r.restart(config);

    const struct {
        const char* name;
        int sig;   // 0: no memory
    } endings[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}, {"no memory", 0}};
    for (const auto& e : endings) {
        int whole = 0, as_it_was = 0;
        for (int poll = 1;; ++poll) {
            SCOPED_TRACE(std::string(e.name) + " at the commit's poll " + std::to_string(poll));
            write_bytes(s.image, s.pristine);
            std::fflush(nullptr);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                if (!s.open().drive) _exit(98);
                Machine& m = *s.r.machine;
                HeadlessFrontEnd front;
                front.input_fd = ::open("/dev/null", O_RDONLY);
                front.output_fd = ::open("/dev/null", O_WRONLY);
                headless_begin(m, front);
                on_out_of_memory(end_out_of_memory);
                int n = 0;
                const std::function<void()> front_end = m.hooks.dos_activity;
                m.hooks.dos_activity = [&, front_end] {
                    if (dos_faults(m).total_calls == calls && ++n == poll) {
                        if (e.sig == 0) run_out_of_memory();
                        raise(e.sig);
                    }
                    front_end();
                };
                s.r.press(INSTALL_KEYS);
                s.r.run();
                _exit(headless_end(m, front) && report_outcome(m) == 0 ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_EQ(beside(s.image), std::set<std::string>{});
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;   // past the commit's last poll
            if (e.sig) {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == e.sig) << status;
            } else {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EXIT_NOT_INSTALLED) << status;
            }
            if (read_bytes(s.image) == s.pristine) {
                ++as_it_was;
            } else {
                ++whole;
                EXPECT_EQ(installation_problems(s.image, "VELM93", s.r.dir.path / "out"), "");
            }
            ASSERT_LT(poll, 100);
        }
        // The copy's pieces and the last poll before the rename were all reached.
        EXPECT_GE(as_it_was, 1) << e.name;
        EXPECT_EQ(whole, e.sig ? 1 : 0) << e.name;
    }
}

// velminst itself over an image as D:, shape by shape.
TEST(ImageCommit, ShapesOfARealRun)
{
    ImageRun s;
    SKIP_UNLESS_MADE(s);
    const Install& r = s.r;
    const fs::path& image = s.image;
    const fs::path disks = image.parent_path();
    const std::string d = s.setting();
    const struct {
        const char* name;
        std::vector<uint8_t> keys;
        std::vector<std::string> env;
        int status;
        std::string said;                       // in stderr
        bool installed;                         // the image holds the installation after
        std::function<void()> prepare = [] {};
        std::function<void()> after = [] {};
        std::optional<rlim_t> file_limit = {};
    } shapes[] = {
        {"input ends at the closing box: installed as into a directory", answers("d:\\velm93", "2", 13), {d}, 3,
         "input ended while waiting for a key", true},
        {"a file-size limit: the commit's write fails", INSTALL_KEYS, {d}, 5,
         "cannot write D:\\VELM93\\VL.BAT (VELM93/VL.BAT in " + image.string() + "): the disk image " + image.string() +
             " (drive D:) cannot be written, and is as it was: cannot write its new copy: File too large",
         false, [] {}, [] {}, rlim_t(1) << 20},
        {"a second name", INSTALL_KEYS, {d}, 2, "it has 2 names (hard links)", false,
         [&] { fs::create_hard_link(image, disks / "other.img"); }, [&] { fs::remove(disks / "other.img"); }},
        {"the other name read-only", keys::ALT_X, {d + ":ro"}, 4, "", false,
         [&] { fs::create_hard_link(image, disks / "other.img"); }, [&] { fs::remove(disks / "other.img"); }},
        {"given through a symbolic link: its target written, the link kept", INSTALL_KEYS,
         {"VELM_DRIVE_D=" + (r.dir.path / "link.img").string()}, 0, "", true,
         [&] { fs::create_symlink(image, r.dir.path / "link.img"); },
         [&] {
             EXPECT_TRUE(fs::is_symlink(r.dir.path / "link.img"));
             fs::remove(r.dir.path / "link.img");
         }},
        {"another user's image installed into by the superuser: owner, group and mode kept", INSTALL_KEYS, {d}, 0, "",
         true, [&] {
             ASSERT_EQ(::chown(image.c_str(), 4242, 4243), 0);
             fs::permissions(image, fs::perms(0640));
         },
         [&] {
             struct stat st{};
             ASSERT_EQ(::stat(image.c_str(), &st), 0);
             EXPECT_EQ(st.st_uid, 4242u);
             EXPECT_EQ(st.st_gid, 4243u);
             EXPECT_EQ(st.st_mode & 07777, 0640u);
             ASSERT_EQ(::chown(image.c_str(), 0, 0), 0);
         }},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        if (std::string(shape.name).find("superuser") != std::string::npos && ::geteuid() != 0) continue;
        write_bytes(image, s.pristine);
        shape.prepare();
        const Ran ran = run_velminst(r, shape.keys, shape.env, shape.file_limit);
        EXPECT_EQ(ran.status, shape.status) << ran.err;
        EXPECT_NE(ran.err.find(shape.said), std::string::npos) << ran.err;
        if (shape.installed) {
            EXPECT_EQ(installation_problems(image, "VELM93", r.dir.path / "out"), "");
        } else {
            EXPECT_TRUE(read_bytes(image) == s.pristine);
        }
        shape.after();
        EXPECT_EQ(beside(image), std::set<std::string>{});
    }
}

// Two installations started together into one image (C:\AA and C:\BB): while the first
// waits at its questions holding the image, the second is refused at start naming the
// image; once the first is done, the second runs, and both are on the image.
TEST(ImageCommit, TwoInstallationsAtOnceLoseNeither)
{
    Install r;
    const fs::path image = r.dir.path / "hdd.img";
    const std::string made = make_fat(image);
    if (made.starts_with("skip: ")) GTEST_SKIP() << made;
    ASSERT_EQ(made, "");
    const fs::path fifo = r.dir.path / "keys.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string d = "VELM_DRIVE_D=" + image.string();
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    VelminstProcess first(r, fifo, out, {}, {d}, {}, "first.err");
    const int keys_in = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(keys_in, 0);
    for (int i = 0; i < 1000 && !locked(image); ++i) ::usleep(10000);
    ASSERT_TRUE(locked(image));
    const std::vector<uint8_t> to_bb = answers("d:\\bb", "2", 13) + keys::ENTER;
    const Ran refused = run_velminst(r, to_bb, {d});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "velminst: VELM_DRIVE_D: " + shell_quoted(image.string()) +
                               " is being written by another run of velminst, or is in use by another program that "
                               "locked it (one run writes an image at a time; with :ro it is read as it is)\n");
    const std::vector<uint8_t> to_aa = answers("d:\\aa", "2", 13) + keys::ENTER;
    ASSERT_EQ(::write(keys_in, to_aa.data(), to_aa.size()), ssize_t(to_aa.size()));
    ::close(keys_in);
    const int status = first.wait();
    ::close(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << first.error_text();
    const Ran second = run_velminst(r, to_bb, {d});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(installation_problems(image, "AA", r.dir.path / "out"), "");
    EXPECT_EQ(installation_problems(image, "BB", r.dir.path / "out"), "");
}

// What a user who is not the superuser meets at start, before any question: an image
// whose new copy could not keep its owner, or whose directory takes no new file, is
// refused as writable (with :ro it is read); the dry run says the same.
TEST(ImageCommit, AnImageThatCannotBeReplacedIsRefusedAtStart)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser, to run as another user";
    ImageRun s;
    SKIP_UNLESS_MADE(s);
    const Install& r = s.r;
    constexpr uid_t USER = 4244;
    constexpr gid_t GROUP = 4245;
    // The other user reads the set and writes its own home.
    for (fs::path p = r.dir.path; p != p.parent_path() && p != fs::temp_directory_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(r.dir.path, ec))
        fs::permissions(e.path(), fs::perms::others_read | (e.is_directory() ? fs::perms::others_exec : fs::perms::none),
                        fs::perm_options::add);
    const fs::path home = r.dir.path / "home";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), USER, GROUP), 0);
    const fs::path& image = s.image;
    const fs::path disks = image.parent_path();
    const std::string d = s.setting();
    const struct {
        const char* name;
        fs::perms dir_mode;
        uid_t owner;
        std::string said;
    } cases[] = {
        {"owned by another user, writable by the group",
         fs::perms(0775), 0, "cannot be written: its new copy cannot be given its owner and group (0:4245): Operation not permitted"},
        {"a directory that takes no new file", fs::perms(0755), USER,
         "cannot be written: no new file can be made beside it in " + disks.string() + ": Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chown(disks.c_str(), 0, GROUP), 0);
        fs::permissions(disks, c.dir_mode);
        ASSERT_EQ(::chown(image.c_str(), c.owner, GROUP), 0);
        fs::permissions(image, fs::perms(0664));
        for (const std::vector<std::string>& env :
             {std::vector<std::string>{d, "HOME=" + home.string()}, {d, "HOME=" + home.string(), "VELM_DRY_RUN=1"}}) {
            const Ran ran = run_velminst(r, INSTALL_KEYS, env, {}, std::make_pair(USER, GROUP));
            EXPECT_EQ(ran.status, 2) << ran.err;
            EXPECT_EQ(ran.err, "velminst: VELM_DRIVE_D: " + shell_quoted(image.string()) + " " + c.said +
                                   " (with :ro it is read as it is)\n");
        }
        const Ran read_only = run_velminst(r, keys::ALT_X, {d + ":ro", "HOME=" + home.string()}, {}, std::make_pair(USER, GROUP));
        EXPECT_EQ(read_only.status, 4) << read_only.err;
        EXPECT_TRUE(read_bytes(image) == s.pristine);
        EXPECT_EQ(beside(image), std::set<std::string>{});
    }
}

// An image on a small tmpfs (no clones there: the commit copies the image's data, and each
// block the run writes into a hole takes room besides). Room for the data at start, and
// for the clusters the installation writes (a full image) or not (a sparse one): the dry
// run foresees what the run meets, and where there is no room both end at the launcher in
// the write-error box, the image as it was.
TEST(ImageCommit, TheRoomForTheCopyIsForeseenByTheDryRun)
{
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs the superuser";
    Install r;
    const fs::path made = r.dir.path / "made.img";
    const std::string fat = make_fat(made);
    if (fat.starts_with("skip: ")) GTEST_SKIP() << fat;
    ASSERT_EQ(fat, "");
    const struct {
        const char* name;
        bool sparse;
        int status;
        std::string dry_said, said;
    } cases[] = {
        {"a sparse image", true, 5, "its new copy would need", "cannot write its new copy: No space left on device"},
        {"a full image", false, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path small = r.dir.path / "small";
        fs::create_directories(small);
        const fs::path image = small / "hdd.img";
        const fs::path staged = r.dir.path / "staged.img";
        ASSERT_TRUE(shell(std::string("cp --sparse=") + (c.sparse ? "always " : "never ") + quoted(made) + " " + quoted(staged)));
        struct stat st{};
        ASSERT_EQ(::stat(staged.c_str(), &st), 0);
        const uint64_t data = uint64_t(st.st_blocks) * 512;
        // The image, its copy's data and 512 KiB besides: less than the installation's clusters.
        const uint64_t size_kib = (2 * data + (512u << 10)) >> 10;
        if (::mount("tmpfs", small.c_str(), "tmpfs", 0, ("size=" + std::to_string(size_kib) + "k").c_str()) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        // Unmounted however the case ends.
        const std::unique_ptr<const fs::path, void (*)(const fs::path*)> mounted(&small, [](const fs::path* at) {
            ::umount(at->c_str());
        });
        ASSERT_TRUE(shell(std::string("cp --sparse=") + (c.sparse ? "always " : "never ") + quoted(staged) + " " + quoted(image)));
        const std::vector<uint8_t> pristine = read_bytes(image);
        const std::string d = "VELM_DRIVE_D=" + image.string();
        const fs::path account = r.dir.path / "account.txt";
        const Ran dry = run_velminst(r, INSTALL_KEYS, {d, "VELM_DRY_RUN=1"}, {}, {}, account);
        // Its account gives the room the copy would take beside what is free.
        const std::vector<uint8_t> account_bytes = read_bytes(account);
        const std::string text(account_bytes.begin(), account_bytes.end());
        const size_t line = text.find("\ncommit\tD:\t");
        ASSERT_NE(line, std::string::npos) << text;
        uint64_t needed = 0, free = 0;
        ASSERT_EQ(std::sscanf(text.c_str() + line, "\ncommit\tD:\t%" SCNu64 "\t%" SCNu64, &needed, &free), 2) << text;
        ASSERT_EQ(::stat(image.c_str(), &st), 0);
        EXPECT_GE(needed, uint64_t(st.st_blocks) * 512);
        // A sparse image's copy takes, beside its data, the clusters the installation writes
        // into its holes: the room the dry run's space line gives.
        const size_t space = text.find("\nspace\tD:\t");
        uint64_t space_need = 0;
        ASSERT_NE(space, std::string::npos) << text;
        ASSERT_EQ(std::sscanf(text.c_str() + space, "\nspace\tD:\t%" SCNu64, &space_need), 1) << text;
        if (c.sparse) {
            EXPECT_EQ(needed, uint64_t(st.st_blocks) * 512 + space_need) << text;
        }
        EXPECT_EQ(needed > free, c.status != 0) << text;
        EXPECT_NE(text.find("\t" + image.string() + "\n", line), std::string::npos) << text;
        const Ran ran = run_velminst(r, INSTALL_KEYS, {d});
        for (const auto& [run, said] : {std::pair{&dry, c.dry_said}, std::pair{&ran, c.said}}) {
            EXPECT_EQ(run->status, c.status) << run->err;
            if (c.status == 0) continue;
            EXPECT_NE(run->err.find("velminst: cannot write D:\\VELM93\\VL.BAT"), std::string::npos) << run->err;
            EXPECT_NE(run->err.find(said), std::string::npos) << run->err;
        }
        if (c.status == 0) {
            EXPECT_EQ(installation_problems(image, "VELM93", r.dir.path / "out"), "");
        } else {
            EXPECT_TRUE(read_bytes(image) == pristine);
        }
        EXPECT_EQ(beside(image), std::set<std::string>{});
    }
}

// The commit on ext4, XFS and btrfs made in the test: an image whose data takes most of the
// file system is installed into where the file system clones it (only the changed blocks
// take room) and refused at start where a copy would need its data again; a sparse image
// keeps its holes.
TEST(ImageCommit, OnRealFileSystems)
{
    Install r;
    const struct {
        const char* type;
        uint64_t fs_mib;
        bool clones;
        const char* options;
    } systems[] = {{"ext4", 96, false, "-F -q"}, {"xfs", 320, true, "-q -f"}, {"btrfs", 320, true, "-q -f"}};
    for (const auto& sys : systems) {
        SCOPED_TRACE(sys.type);
        LoopMount mount(r.dir.path, sys.type, sys.fs_mib, sys.options);
        if (!mount.skip.empty()) {
            std::printf("skipped on %s: %s\n", sys.type, mount.skip.c_str());
            continue;
        }
        const fs::path image = mount.at / "hdd.img";
        // A sparse FAT16 image first: its holes stay holes.
        ASSERT_EQ(make_fat(image, 32768, "16"), "");
        const uint64_t sparse_bytes = uint64_t(fs::file_size(image));
        struct stat before{};
        ASSERT_EQ(::stat(image.c_str(), &before), 0);
        const std::string d = "VELM_DRIVE_D=" + image.string();
        Ran ran = run_velminst(r, INSTALL_KEYS, {d});
        ASSERT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(installation_problems(image, "VELM93", r.dir.path / "out"), "");
        struct stat after{};
        ASSERT_EQ(::stat(image.c_str(), &after), 0);
        EXPECT_EQ(uint64_t(after.st_size), sparse_bytes);
        EXPECT_LT(uint64_t(after.st_blocks) * 512, uint64_t(before.st_blocks) * 512 + (4u << 20));

        // Then an image whose free clusters hold data: most of the file system.
        const uint64_t data_mib = sys.fs_mib * 5 / 8;
        ASSERT_EQ(make_fat(image, int(data_mib << 10), "16"), "");
        ASSERT_TRUE(shell("dd if=/dev/urandom of=" + quoted(image) + " bs=1M seek=8 count=" + std::to_string(data_mib - 8) +
                          " conv=notrunc"));
        const std::vector<uint8_t> pristine = read_bytes(image);
        // A clone of the image keeps its blocks taken after the commit: the room the commit
        // took is then what the file system's room went down by.
        const fs::path kept = mount.at / "kept.img";
        if (sys.clones) {
            ASSERT_TRUE(shell("cp --reflink=always " + quoted(image) + " " + quoted(kept)));
        }
        ::sync();
        const uint64_t used_before = mount.used_bytes();
        ran = run_velminst(r, INSTALL_KEYS, {d});
        if (!sys.clones) {
            EXPECT_EQ(ran.status, 2) << ran.err;
            EXPECT_NE(ran.err.find("cannot be written: its new copy needs "), std::string::npos) << ran.err;
            EXPECT_TRUE(read_bytes(image) == pristine);
        } else {
            EXPECT_EQ(ran.status, 0) << ran.err;
            EXPECT_EQ(installation_problems(image, "VELM93", r.dir.path / "out"), "");
            ::sync();
            // The blocks changed, no more: not a copy of the data, nor room taken ahead.
            const std::vector<uint8_t> now = read_bytes(image);
            ASSERT_EQ(now.size(), pristine.size());
            uint64_t changed = 0;
            for (size_t at = 0; at < now.size(); at += 4096)
                if (std::memcmp(now.data() + at, pristine.data() + at, std::min<size_t>(4096, now.size() - at)) != 0)
                    changed += 4096;
            EXPECT_LE(mount.used_bytes(), used_before + changed + (64u << 10)) << used_before << " " << changed;
            // The file keeps its own copy-on-write setting.
            const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
            fsxattr attr{};
            if (::ioctl(fd, FS_IOC_FSGETXATTR, &attr) == 0) {
                EXPECT_EQ(attr.fsx_xflags & FS_XFLAG_COWEXTSIZE, 0u);
            }
            ::close(fd);
            fs::remove(kept);
        }
        EXPECT_EQ(beside(image, {"lost+found"}), std::set<std::string>{});
        fs::remove(image);
    }
}

}  // namespace
