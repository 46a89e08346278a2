// SPDX-License-Identifier: MIT
// What reaches the device, and when: each pass's data sync before the next
// pass and the truncation, one directory sync per directory after its
// removals, direct I/O and its fallbacks, and a crash emulation on ext4.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "shred.h"

namespace {

using interpose::fn;
using interpose::traced;
using testing_support::fresh_outcome;
using testing_support::make_dir;
using testing_support::options_of;
using testing_support::read_file;
using testing_support::write_file;

constexpr size_t kChunk = SHRED_BUFFER_SIZE;
constexpr size_t kMiB = size_t{1} << 20;

class durability : public testing_support::shred_test {};

ino_t inode_of(const std::string &path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// Marks every pass's start in the trace, with its file's inode (the file
// still has its name then).
int32_t mark_passes(const shred_event *event, void *) {
    struct stat st;
    if (event->kind == SHRED_EVENT_PASS_STARTED && lstat(event->path, &st) == 0)
        interpose::mark(event->pass_index, st.st_ino);
    return 0;
}

// Checks the trace file by file (a worker has several files under way):
// after a write, a data sync of the file must return (or, through a ring,
// be handed on, the file taken up again only from its completion) before
// the next pass starts and before the truncation. Returns the data syncs
// seen.
int check_passes_synced(const std::vector<traced> &trace) {
    std::map<ino_t, bool> dirty;
    int data_syncs = 0;
    for (size_t k = 0; k < trace.size(); ++k) {
        const traced &t = trace[k];
        switch (t.f) {
            case fn::write:
            case fn::io_uring_submit: dirty[t.inode] = true; break;
            case fn::fdatasync:
                dirty[t.inode] = false;
                ++data_syncs;
                break;
            case fn::mark:
                if (t.value > 0) {
                    EXPECT_FALSE(dirty[t.inode]) << "pass " << t.value << " at " << k;
                }
                break;
            case fn::ftruncate: EXPECT_FALSE(dirty[t.inode]) << "truncation at " << k; break;
            case fn::fsync: EXPECT_TRUE(t.directory) << "a file's fsync at " << k; break;
            default: break;
        }
    }
    return data_syncs;
}

// Every directory in `dirs` is synced exactly once (a sync that failed, as
// one of a path-only descriptor does, not counted), after its last unlink.
void check_directories_synced(const std::vector<traced> &trace, const std::set<ino_t> &dirs) {
    std::map<ino_t, size_t> last_unlink, sync_at;
    std::map<ino_t, int> syncs;
    for (size_t k = 0; k < trace.size(); ++k) {
        const traced &t = trace[k];
        if (t.f == fn::unlinkat) last_unlink[t.inode] = k;
        if (t.f == fn::fsync && t.directory && t.value == 0) {
            ++syncs[t.inode];
            sync_at[t.inode] = k;
        }
    }
    for (ino_t dir : dirs) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(syncs[dir], 1);
        if (last_unlink.count(dir)) {
            EXPECT_GT(sync_at[dir], last_unlink[dir]);
        }
    }
    EXPECT_EQ(syncs.size(), dirs.size());
}

// The two write paths of a large file, each forced whatever the device's
// choice made earlier in the process: written behind (O_DIRECT refused at
// the reopening), or direct (sync_file_range refused).
enum class large_path { any, behind, direct };

void force_path(large_path path) {
    if (path == large_path::behind) {
        interpose::match_path(fn::open, "/proc/self/fd/");
        interpose::match_flags(fn::open, O_DIRECT);
        interpose::fail(fn::open, EINVAL);
    }
    if (path == large_path::direct) interpose::fail(fn::sync_file_range, ENOSYS);
}

TEST_F(durability, each_pass_is_synced_before_the_next_and_the_directory_after_the_unlink) {
    struct case_t {
        const char *name;
        size_t size;
        large_path path;
        bool refuse_uring;
    } cases[] = {
        {"through the page cache", 2 * kChunk + 3, large_path::any, false},
        {"written behind", 2 * kMiB + 4097, large_path::behind, false},
        {"direct, in flight together", 2 * kMiB + 4097, large_path::direct, false},
        {"direct, one write at a time", 2 * kMiB + 4097, large_path::direct, true},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string victim = path("victim");
        write_file(victim, std::string(c.size, 'v'));
        force_path(c.path);
        if (c.refuse_uring) interpose::fail(fn::io_uring_setup, ENOSYS);
        shred_options options = options_of();
        options.method = SHRED_METHOD_DOD_3PASS;
        options.on_event = mark_passes;
        shred_outcome outcome = fresh_outcome();
        interpose::start_trace();
        ASSERT_EQ(shred_path(victim.c_str(), &options, &outcome), 0) << outcome.message;
        const std::vector<traced> trace = interpose::stop_trace();
        const bool pushed = interpose::calls(fn::sync_file_range) > 1;  // past the capability check
        const bool queued = interpose::calls(fn::io_uring_submit) > 0;
        interpose::reset();
        EXPECT_EQ(check_passes_synced(trace), 3);
        check_directories_synced(trace, {inode_of(dir_.path())});
        EXPECT_EQ(outcome.bytes_written, 3 * static_cast<int64_t>(c.size));
        EXPECT_EQ(pushed, c.path == large_path::behind);
        EXPECT_EQ(queued, c.path == large_path::direct && !c.refuse_uring);
    }
}

// Through the workers' rings or on their own threads, the walk makes the
// same syncs as one thread does.
TEST_F(durability, a_walk_syncs_each_directory_once_after_its_removals) {
    struct case_t {
        const char *name;
        int32_t threads;
        bool refuse_uring;
        bool through_rings;  // the data syncs went through the workers' rings
    } cases[] = {
        {"1 thread", 1, false, false},
        {"4 threads", 4, false, true},
        {"4 threads, io_uring refused", 4, true, false},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string top = path("top");
        make_dir(top);
        make_dir(top + "/a");
        make_dir(top + "/a/b");
        make_dir(top + "/empty");
        for (int k = 0; k < 6; ++k) {
            write_file(top + "/f" + std::to_string(k), std::string(100 + k, 'v'));
            write_file(top + "/a/f" + std::to_string(k), std::string(kChunk + k, 'v'));
            write_file(top + "/a/b/f" + std::to_string(k), "");
        }
        const std::set<ino_t> dirs = {inode_of(dir_.path()), inode_of(top),
                                      inode_of(top + "/a"), inode_of(top + "/a/b"),
                                      inode_of(top + "/empty")};
        interpose::reset();
        if (c.refuse_uring) interpose::fail(fn::io_uring_setup, ENOSYS);
        shred_options options = options_of(SHRED_FLAG_RECURSIVE, c.threads);
        options.on_event = mark_passes;
        shred_outcome outcome = fresh_outcome();
        interpose::start_trace();
        ASSERT_EQ(shred_path(top.c_str(), &options, &outcome), 0) << outcome.message;
        const std::vector<traced> trace = interpose::stop_trace();
        EXPECT_EQ(interpose::calls(fn::io_uring_submit) > 0, c.through_rings);
        interpose::reset();
        EXPECT_EQ(check_passes_synced(trace), 12);  // the empty files have no pass to sync
        check_directories_synced(trace, dirs);
        EXPECT_EQ(outcome.files_shredded, 18);
        EXPECT_EQ(outcome.dirs_removed, 4);
        EXPECT_FALSE(testing_support::exists(top));
    }
}

// A walk of one large file starts one worker, whose ring the file's direct
// writes borrow: one ring in all, and the file's passes synced as always.
TEST_F(durability, a_walk_of_one_large_file_starts_one_worker_and_one_ring) {
    const std::string top = path("top");
    make_dir(top);
    write_file(top + "/large", std::string(2 * kMiB + 4097, 'v'));
    force_path(large_path::direct);
    shred_options options = options_of(SHRED_FLAG_RECURSIVE, 4);
    options.method = SHRED_METHOD_DOD_3PASS;
    options.on_event = mark_passes;
    shred_outcome outcome = fresh_outcome();
    interpose::start_trace();
    ASSERT_EQ(shred_path(top.c_str(), &options, &outcome), 0) << outcome.message;
    const std::vector<traced> trace = interpose::stop_trace();
    const int threads = interpose::calls(fn::pthread_create);
    const int rings = interpose::calls(fn::io_uring_setup);
    const int queued = interpose::calls(fn::io_uring_submit);
    interpose::reset();
    EXPECT_EQ(threads, 1);
    EXPECT_EQ(rings, 1);
    EXPECT_GT(queued, 0);
    EXPECT_EQ(check_passes_synced(trace), 3);
    EXPECT_EQ(outcome.files_shredded, 1);
    EXPECT_FALSE(testing_support::exists(top));
}

// A directory that cannot be synced after the removal fails the call: the
// entries are gone, but their removal may not last.
TEST_F(durability, a_directory_sync_that_fails_is_a_failure) {
    for (bool tree : {false, true}) {
        SCOPED_TRACE(tree);
        const std::string top = path("top"), victim = top + "/victim";
        make_dir(top);
        write_file(victim, "secret");
        interpose::fail(fn::fsync, EIO, /*skip=*/0, /*times=*/1);
        shred_options options = options_of(tree ? SHRED_FLAG_RECURSIVE : 0);
        shred_outcome outcome = fresh_outcome();
        const std::string named = tree ? top : victim;
        EXPECT_EQ(shred_path(named.c_str(), &options, &outcome), -1);
        interpose::reset();
        EXPECT_EQ(outcome.error, EIO);
        EXPECT_EQ(std::string(outcome.message),
                  testing_support::msg("Removed, but the directory could not be synced: %s (%s)",
                                       tree ? top.c_str() : victim.c_str(), strerror(EIO)));
        EXPECT_FALSE(testing_support::exists(victim));
        if (tree) {
            EXPECT_EQ(outcome.dirs_kept, 1);  // emptied, kept: its sync failed
        } else {
            EXPECT_EQ(outcome.files_failed, 1);
        }
        rmdir(top.c_str());
    }
}

// A large file with a second name, its truncation failing, so that the
// second name shows what the passes left: Custom 2 passes, 0x00 then 0xFF.
struct witnessed {
    std::string victim, witness;
    size_t size;
};

witnessed large_victim(const std::string &dir, size_t size) {
    witnessed w{dir + "/victim", dir + "/witness", size};
    write_file(w.victim, std::string(size, 'v'));
    EXPECT_EQ(link(w.victim.c_str(), w.witness.c_str()), 0);
    return w;
}

int32_t shred_two_fixed_passes(const witnessed &w, shred_outcome *outcome) {
    shred_options options = options_of(SHRED_FLAG_ALLOW_HARD_LINKS);
    options.method = SHRED_METHOD_CUSTOM;
    options.passes = 2;
    *outcome = fresh_outcome();
    return shred_path(w.victim.c_str(), &options, outcome);
}

// Every way off the direct path ends in the same bytes: io_uring refused
// (ENOSYS, EPERM), O_DIRECT refused at the reopening, or at the first
// write; and the unaligned tail is overwritten as well.
TEST_F(durability, direct_io_falls_back_and_overwrites_the_unaligned_tail) {
    struct case_t {
        const char *name;
        fn f;
        int error;
        const char *path;
        large_path write_path;
    } cases[] = {
        {"written behind", fn::count_, 0, nullptr, large_path::behind},
        {"direct, io_uring allowed", fn::count_, 0, nullptr, large_path::direct},
        {"io_uring missing", fn::io_uring_setup, ENOSYS, nullptr, large_path::direct},
        {"io_uring refused", fn::io_uring_setup, EPERM, nullptr, large_path::direct},
        {"no O_DIRECT at the reopening", fn::open, EINVAL, "/proc/self/fd/", large_path::direct},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        const witnessed w = large_victim(dir_.path(), 3 * kMiB + 4096 + 17);
        force_path(c.write_path);
        if (c.f != fn::count_) {
            interpose::match_path(c.f, c.path);
            if (c.f == fn::open) interpose::match_flags(c.f, O_DIRECT);
            interpose::fail(c.f, c.error);
        }
        interpose::fail(fn::ftruncate, EIO);
        shred_outcome outcome;
        ASSERT_EQ(shred_two_fixed_passes(w, &outcome), 0) << outcome.message;
        const bool uring_used = interpose::calls(fn::io_uring_submit) > 0;
        interpose::reset();
        EXPECT_EQ(read_file(w.witness), std::string(w.size, '\xff'));
        EXPECT_EQ(outcome.bytes_written, 2 * static_cast<int64_t>(w.size));
        if (c.f == fn::io_uring_setup || c.f == fn::open) {
            EXPECT_FALSE(uring_used);
        }
        unlink(w.witness.c_str());
    }
}

// A file system that takes O_DIRECT at the open but refuses the write
// (EINVAL): the pass goes on through the page cache, every byte counted
// once.
TEST_F(durability, a_refused_direct_write_continues_through_the_page_cache) {
    const witnessed w = large_victim(dir_.path(), 2 * kMiB + 5);
    force_path(large_path::direct);
    interpose::fail(fn::io_uring_setup, ENOSYS);
    interpose::fail(fn::write, EINVAL, /*skip=*/1, /*times=*/1);  // the second direct chunk
    interpose::fail(fn::ftruncate, EIO);
    shred_outcome outcome;
    ASSERT_EQ(shred_two_fixed_passes(w, &outcome), 0) << outcome.message;
    interpose::reset();
    EXPECT_EQ(read_file(w.witness), std::string(w.size, '\xff'));
    EXPECT_EQ(outcome.bytes_written, 2 * static_cast<int64_t>(w.size));
}

// ---------------------------------------------------------------------------
// Crash emulation: an ext4 image on a loop device is shut down without
// flushing its journal (what a power cut leaves) at each step of a shred,
// then mounted again. No byte of a victim whose pass sync had returned may
// be anywhere on the image.

#ifndef EXT4_IOC_SHUTDOWN
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, __u32)
#endif
#ifndef EXT4_GOING_FLAGS_NOLOGFLUSH
#define EXT4_GOING_FLAGS_NOLOGFLUSH 0x2
#endif

int run_quietly(const std::string &command) {
    return system((command + " >/dev/null 2>&1").c_str());
}

// One ext4 image, attached and mounted for one round.
class ext4_image {
public:
    ext4_image(const std::string &dir) : image_(dir + "/ext4.img"), mount_(dir + "/mnt") {}
    ~ext4_image() { detach(); }
    ext4_image(const ext4_image &) = delete;
    ext4_image &operator=(const ext4_image &) = delete;

    // An empty string, or why the image cannot be had here.
    std::string attach() {
        if (geteuid() != 0) return "needs root for loop devices and mount";
        if (run_quietly("truncate -s 64M " + image_) != 0) return "truncate failed";
        if (run_quietly("mkfs.ext4 -q -F " + image_) != 0) return "mkfs.ext4 missing or failed";
        FILE *out = popen(("losetup -f --show " + image_ + " 2>/dev/null").c_str(), "r");
        if (out == nullptr) return "losetup missing";
        char line[128] = {};
        const bool got = fgets(line, sizeof line, out) != nullptr;
        pclose(out);
        if (!got) return "no loop device";
        device_ = std::string(line, strcspn(line, "\n"));
        mkdir(mount_.c_str(), 0755);
        if (mount(device_.c_str(), mount_.c_str(), "ext4", 0, nullptr) != 0)
            return std::string("mount failed: ") + strerror(errno);
        mounted_ = true;
        return "";
    }
    const std::string &dir() const { return mount_; }
    // Shuts the file system down as a power cut would: the running
    // journal transaction is lost.
    void crash() {
        int fd = open(mount_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        __u32 flags = EXT4_GOING_FLAGS_NOLOGFLUSH;
        if (fd >= 0 && ioctl(fd, EXT4_IOC_SHUTDOWN, &flags) == 0) crashed_ = true;
        if (fd >= 0) close(fd);
    }
    bool crashed() const { return crashed_; }
    // Unmounts, mounts again (the journal is replayed), and detaches.
    void replay() {
        if (mounted_) umount2(mount_.c_str(), 0);
        mounted_ = mount(device_.c_str(), mount_.c_str(), "ext4", 0, nullptr) == 0;
        EXPECT_TRUE(mounted_) << strerror(errno);
        detach();
    }
    // The whole image, as the device holds it.
    std::string contents() const { return read_file(image_); }

private:
    void detach() {
        if (mounted_) umount2(mount_.c_str(), 0);
        mounted_ = false;
        if (!device_.empty()) run_quietly("losetup -d " + device_);
        device_.clear();
    }
    std::string image_, mount_, device_;
    bool mounted_ = false, crashed_ = false;
};

ext4_image *g_crashing = nullptr;
int g_crash_at = 0;
std::atomic<int> g_steps{0};

// Runs before each step's call: the image goes down before the n-th one.
void crash_before(void *) {
    if (g_steps.fetch_add(1) + 1 == g_crash_at && g_crashing != nullptr) g_crashing->crash();
}

std::string marker_of(int k) { return "VICTIM-" + std::to_string(k) + "-MARKER-"; }

std::string victim_bytes(int k, size_t size) {
    std::string bytes;
    while (bytes.size() < size) bytes += marker_of(k);
    bytes.resize(size);
    return bytes;
}

// Whether this kernel shuts ext4 down on request, asked once of an image of
// its own: an empty string, or why the crash cannot be emulated here.
std::string shutdown_unavailable(const std::string &dir) {
    ext4_image image(dir);
    const std::string why = image.attach();
    if (!why.empty()) return "no ext4 loop image: " + why;
    image.crash();
    if (!image.crashed()) return "EXT4_IOC_SHUTDOWN is not available";
    image.replay();
    return "";
}

TEST_F(durability, a_crash_at_any_step_leaves_no_victim_bytes_that_were_synced_over) {
    const std::string unavailable = shutdown_unavailable(dir_.path());
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    // The steps after the first data sync, each before its own call:
    // the truncation, the rename, the unlink, the directory's sync.
    const fn steps[] = {fn::ftruncate, fn::renameat, fn::unlinkat, fn::fsync};
    struct shape {
        const char *name;
        bool tree;
        size_t size;
        int32_t threads;  // more than 1: the syncs of several files in flight together
        large_path path;
    } shapes[] = {{"a large file written behind", false, 2 * kMiB + 4097, 1, large_path::behind},
                  {"a large file written direct", false, 2 * kMiB + 4097, 1, large_path::direct},
                  {"a tree", true, 4096, 1, large_path::any},
                  {"a tree with 4 workers", true, 4096, 4, large_path::any}};
    constexpr int kTreeFiles = 5;
    for (const shape &s : shapes) {
        for (fn step : steps) {
            // The calls of the step every schedule makes: one truncation and
            // one rename per file; one sync per directory (the tree's, and
            // the mount's after the tree's removal); of the victims' own
            // unlinks, only one for sure, as a worker's chain of names
            // removes the names before its last by renaming onto them.
            const int files = s.tree ? kTreeFiles : 1;
            int reliable = 1;
            if (step == fn::ftruncate || step == fn::renameat) reliable = files;
            if (step == fn::fsync) reliable = s.tree ? 2 : 1;
            for (int nth : std::set<int>{1, std::min(3, reliable), reliable}) {
                SCOPED_TRACE(std::string(s.name) + ", before call " + std::to_string(nth) +
                             " of step " + std::to_string(static_cast<int>(step)));
                ext4_image image(dir_.path());
                const std::string why = image.attach();
                ASSERT_TRUE(why.empty()) << why;
                const std::string top = image.dir() + "/top";
                std::map<ino_t, int> marker_of_inode;
                make_dir(top);
                for (int k = 0; k < files; ++k) {
                    const std::string file = top + "/f" + std::to_string(k);
                    write_file(file, victim_bytes(k, s.size));
                    marker_of_inode[inode_of(file)] = k;
                }
                sync();
                // The scan sees what the file system wrote: the victims are there.
                ASSERT_NE(image.contents().find(marker_of(files - 1)), std::string::npos);
                g_crashing = &image;
                g_crash_at = nth;
                g_steps.store(0);
                force_path(s.path);
                interpose::set_hook(step, crash_before, nullptr);
                // Only the victims' own renames and unlinks count.
                if (step == fn::unlinkat) interpose::match_path(step, "__shred_");
                shred_options options = options_of(s.tree ? SHRED_FLAG_RECURSIVE : 0, s.threads);
                shred_outcome outcome = fresh_outcome();
                interpose::start_trace();
                const std::string named = s.tree ? top : top + "/f0";
                shred_path(named.c_str(), &options, &outcome);
                const std::vector<traced> trace = interpose::stop_trace();
                interpose::reset();
                g_crashing = nullptr;
                // The shutdown works here (asked up front): a crash that did
                // not happen is a step that was not reached.
                ASSERT_TRUE(image.crashed())
                    << "the step was called " << g_steps.load() << " times, not " << nth;
                // The victims whose data sync returned before the crash. A
                // worker's ring shows a sync as it is handed on, not as it
                // returns: there a victim counts once it was truncated,
                // which follows its syncs' completions.
                const fn returned = s.threads > 1 ? fn::ftruncate : fn::fdatasync;
                std::set<int> synced;
                for (const traced &t : trace) {
                    if (t.f == returned && t.value == 0 && marker_of_inode.count(t.inode))
                        synced.insert(marker_of_inode[t.inode]);
                }
                image.replay();
                const std::string device = image.contents();
                EXPECT_FALSE(synced.empty());
                for (int k : synced)
                    EXPECT_EQ(device.find(marker_of(k)), std::string::npos) << "victim " << k;
            }
        }
    }
}

}  // namespace

namespace {

// A sparse file far larger than its file system's free space, with data at
// both ends: only the data is written, pass after pass, so the shred ends
// without filling the file system, and every byte of data is overwritten.
TEST_F(durability, a_sparse_file_larger_than_the_free_space_is_shredded_whole) {
    const std::string mnt = path("small");
    make_dir(mnt);
    if (mount("none", mnt.c_str(), "tmpfs", 0, "size=16m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(errno);
    const std::string victim = mnt + "/sparse", witness = mnt + "/witness";
    const int64_t size = int64_t{1} << 30, end_data = 4096;
    {
        const int fd = open(victim.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::string head(kMiB, 'h'), tail(end_data, 't');
        EXPECT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
        EXPECT_EQ(pwrite(fd, tail.data(), tail.size(), size - end_data),
                  static_cast<ssize_t>(tail.size()));
        close(fd);
    }
    ASSERT_EQ(link(victim.c_str(), witness.c_str()), 0);
    interpose::fail(fn::ftruncate, EIO);  // the witness keeps what the passes left
    shred_options options = options_of(SHRED_FLAG_ALLOW_HARD_LINKS);
    options.method = SHRED_METHOD_CUSTOM;
    options.passes = 2;  // 0x00, then 0xFF
    shred_outcome outcome = fresh_outcome();
    EXPECT_EQ(shred_path(victim.c_str(), &options, &outcome), 0) << outcome.message;
    interpose::reset();
    EXPECT_EQ(outcome.bytes_written, 2 * (static_cast<int64_t>(kMiB) + end_data));
    const int fd = open(witness.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string head(kMiB, '\0'), tail(end_data, '\0'), middle(4096, 'x');
    EXPECT_EQ(pread(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(pread(fd, tail.data(), tail.size(), size - end_data),
              static_cast<ssize_t>(tail.size()));
    EXPECT_EQ(pread(fd, middle.data(), middle.size(), size / 2),
              static_cast<ssize_t>(middle.size()));
    close(fd);
    EXPECT_EQ(head, std::string(kMiB, '\xff'));
    EXPECT_EQ(tail, std::string(end_data, '\xff'));
    EXPECT_EQ(middle, std::string(4096, '\0'));  // the hole stayed a hole
    umount2(mnt.c_str(), MNT_DETACH);
}

}  // namespace
