// SPDX-License-Identifier: MIT
// The refusal rules, tried adversarially: raced directories and names,
// hard links, mounts, kernel files, growing files, removals that cannot
// happen, the working directory's ancestors, deep trees and the job table.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "gate.h"
#include "shred.h"
#include "swap.h"

namespace {

using interpose::fn;
using testing_support::cwd_guard;
using testing_support::exists;
using testing_support::file_mode;
using testing_support::file_size;
using testing_support::kNobody;
using testing_support::list_dir;
using testing_support::make_dir;
using testing_support::msg;
using testing_support::read_file;
using testing_support::run_in_child;
using testing_support::write_file;

// Races run for this many rounds, or this long, whichever ends first.
constexpr int kRaceRounds = 3000;
constexpr auto kRaceTime = std::chrono::seconds(4);

bool names_temporary(const std::string &dir) {
    for (const std::string &name : list_dir(dir))
        if (name.starts_with("__shred_")) return true;
    return false;
}

bool race_over(int round, std::chrono::steady_clock::time_point start) {
    return round >= kRaceRounds || std::chrono::steady_clock::now() - start > kRaceTime;
}

class safety : public testing_support::shred_test {
protected:
    void open_dir_to_everyone() { ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0); }
};

// ---------------------------------------------------------------------------
// A named file's directory, exchanged with a link to another directory

// "p" keeps trading places with "q", a link to the canary's directory, while
// "p/victim" is shredded again and again. The directory is looked up once,
// so a round may shred the canary whole when the swap came first; what may
// never happen is a canary that loses its name without being overwritten,
// or one overwritten yet left under its name. A witness link outside shows
// the canary's data after its name is gone. Every odd round the canary is
// a symbolic link, which must keep its name and its target's content.
// Both tiers: the first-tier engine, and the extended call with four
// threads (a small file takes one, so this checks the shared lookup).
class raced_named_file : public safety, public testing::WithParamInterface<int32_t> {};

TEST_P(raced_named_file, is_shredded_whole_or_not_at_all) {
    const int32_t threads = GetParam();
    make_dir(path("work"));
    make_dir(path("work/p"));
    make_dir(path("canary"));
    make_dir(path("witness"));
    write_file(path("target"), "TARGET");
    ASSERT_EQ(symlink("../canary", path("work/q").c_str()), 0);
    int work = open(path("work").c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(work, 0);
    int real_dir = openat(work, "p", O_PATH | O_DIRECTORY);
    ASSERT_GE(real_dir, 0);
    const std::string victim = path("work/p/victim");
    int untouched = 0, whole = 0;
    {
        testing_support::racer swapper([work] { renameat2(work, "p", work, "q", RENAME_EXCHANGE); },
                                       1 << 30);
        auto start = std::chrono::steady_clock::now();
        for (int round = 0; !race_over(round, start); ++round) {
            const std::string canary = path("canary/victim");
            const std::string witness = path("witness/w" + std::to_string(round));
            const bool canary_is_link = round % 2 == 1;
            if (canary_is_link) {
                ASSERT_EQ(symlink(path("target").c_str(), canary.c_str()), 0);
            } else {
                write_file(canary, "CANARY");
                ASSERT_EQ(link(canary.c_str(), witness.c_str()), 0);
            }
            int fd = openat(real_dir, "victim", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "victim", 6), 6);
            close(fd);

            if (threads == 0) {
                shred_file_internal(victim.c_str(), SHRED_METHOD_QUICK, 0, nullptr);
            } else {
                shred_options options = testing_support::options_of(0, threads);
                shred_path(victim.c_str(), &options, nullptr);
            }

            if (canary_is_link) {
                struct stat status;
                ASSERT_EQ(lstat(canary.c_str(), &status), 0) << "round " << round;
                EXPECT_TRUE(S_ISLNK(status.st_mode));
                ASSERT_EQ(unlink(canary.c_str()), 0);
            } else if (exists(canary)) {
                ASSERT_EQ(read_file(canary), "CANARY") << "overwritten but left, round " << round;
                ++untouched;
                ASSERT_EQ(unlink(canary.c_str()), 0);
            } else {
                ASSERT_EQ(file_size(witness), 0) << "unlinked unshredded, round " << round;
                ++whole;
            }
            EXPECT_EQ(read_file(path("target")), "TARGET");
            unlinkat(real_dir, "victim", 0);
        }
    }
    EXPECT_GT(untouched, 0);
    EXPECT_FALSE(names_temporary(path("canary")));
    int probe = openat(real_dir, ".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(probe, 0);
    DIR *stream = fdopendir(probe);
    for (dirent *entry; (entry = readdir(stream)) != nullptr;)
        EXPECT_FALSE(std::string(entry->d_name).starts_with("__shred_")) << entry->d_name;
    closedir(stream);
    close(real_dir);
    close(work);
    RecordProperty("shredded_whole", whole);
}

INSTANTIATE_TEST_SUITE_P(tiers, raced_named_file, testing::Values(0, 4),
                         [](const testing::TestParamInfo<int32_t> &param) {
                             return param.param == 0 ? std::string("first_tier")
                                                     : std::string("extended_4_threads");
                         });

// A bare name is pinned too: another thread's chdir() in the middle of the
// work moves nothing (here it comes at the open for writing).
struct chdir_at_call {
    std::string to;
    std::atomic<bool> done{false};
    static void run(void *arg) {
        auto *self = static_cast<chdir_at_call *>(arg);
        if (self->done.exchange(true)) return;
        if (chdir(self->to.c_str()) != 0) ADD_FAILURE() << "chdir " << self->to;
    }
};

TEST_F(safety, bare_name_stays_in_the_working_directory_it_started_in) {
    make_dir(path("a"));
    make_dir(path("b"));
    write_file(path("a/victim"), "victim");
    write_file(path("b/victim"), "CANARY");
    cwd_guard here(path("a"));
    chdir_at_call move{path("b")};
    interpose::set_hook(fn::openat, chdir_at_call::run, &move);
    EXPECT_EQ(shred_file_internal("victim", SHRED_METHOD_QUICK, 0, nullptr), 0)
        << shred_last_error();
    interpose::reset();
    EXPECT_TRUE(move.done.load());
    EXPECT_FALSE(exists(path("a/victim")));
    EXPECT_EQ(read_file(path("b/victim")), "CANARY");
    EXPECT_EQ(list_dir(path("b")), std::vector<std::string>{"victim"});
}

// ---------------------------------------------------------------------------
// The mode change, raced against a private file

// As an unprivileged owner: a private 0600 file takes the read-only victim's
// name at the very moment of the mode change (and, in a second case, a
// racer keeps exchanging the two names). The mode changes through a
// descriptor of the examined file, so the private file's mode never does.
TEST_F(safety, mode_change_never_reaches_a_file_swapped_in) {
    open_dir_to_everyone();
    int status = run_in_child(
        [&] {
            write_file(path("victim"), "victim", 0444);
            write_file(path("private"), "private", 0600);
            int private_fd = open(path("private").c_str(), O_PATH);
            if (private_fd < 0) return 10;
            testing_support::swap_at_call swap{path("victim"), path("private"), 0, true};
            interpose::set_hook(fn::fchmodat, testing_support::swap_at_call::run, &swap);
            int32_t result =
                shred_file_internal(path("victim").c_str(), SHRED_METHOD_QUICK, 0, nullptr);
            interpose::set_hook(fn::fchmodat, nullptr, nullptr);
            struct stat opened;
            if (fstat(private_fd, &opened) != 0) return 11;
            if (!swap.done || swap.error.load() != 0) return 12;
            if (result != -1) return 13;
            return (opened.st_mode & 07777) == 0600 && read_file(path("victim")) == "private" ? 0
                                                                                              : 1;
        },
        /*as_nobody=*/true);
    EXPECT_EQ(status, 0);
}

// ---------------------------------------------------------------------------
// Hard links, mounts and kernel files in a walk

TEST_F(safety, walk_leaves_a_file_with_other_links_and_fails) {
    make_dir(path("tree"));
    write_file(path("outside"), "OUTSIDE DATA");
    ASSERT_EQ(link(path("outside").c_str(), path("tree/inside").c_str()), 0);
    write_file(path("tree/plain"), "plain");

    EXPECT_EQ(shred_directory_recursive(path("tree").c_str(), SHRED_METHOD_QUICK), -1);
    EXPECT_EQ(shred_last_error(),
              msg("Safety violation: refusing to shred a file with other hard links: %s",
                  path("tree/inside").c_str()));
    EXPECT_EQ(read_file(path("outside")), "OUTSIDE DATA");
    EXPECT_EQ(list_dir(path("tree")), std::vector<std::string>{"inside"});
}

// Mounts need CAP_SYS_ADMIN; each is undone at the end of its case.
class mounted {
public:
    mounted(const std::string &source, const std::string &target, const char *type,
            unsigned long flags)
        : target_(target), ok_(mount(source.c_str(), target.c_str(), type, flags, nullptr) == 0) {}
    ~mounted() {
        if (ok_) umount2(target_.c_str(), MNT_DETACH);
    }
    mounted(const mounted &) = delete;
    mounted &operator=(const mounted &) = delete;
    bool ok() const { return ok_; }

private:
    std::string target_;
    bool ok_;
};

TEST_F(safety, walk_stays_on_the_mount_of_its_top) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    struct case_t {
        const char *name;
        bool file;  // a single file bind-mounted, else a directory
        const char *type;
        unsigned long flags;
    } cases[] = {
        {"bind-mounted directory", false, nullptr, MS_BIND},
        {"bind-mounted file", true, nullptr, MS_BIND},
        {"another file system", false, "tmpfs", 0},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        make_dir(path("elsewhere"));
        write_file(path("elsewhere/kept"), "KEPT");
        write_file(path("lone"), "LONE");
        make_dir(path("tree"));
        write_file(path("tree/plain"), "plain");
        std::string point = path(c.file ? "tree/point" : "tree/point");
        if (c.file)
            write_file(point, "");
        else
            make_dir(point);
        const std::string source = c.type != nullptr ? "none" : path(c.file ? "lone" : "elsewhere");
        mounted mount_point(source, point, c.type, c.flags);
        if (!mount_point.ok()) GTEST_SKIP() << "mount failed: " << strerror(errno);
        if (c.type != nullptr) write_file(point + "/kept", "KEPT");

        EXPECT_EQ(shred_directory_recursive(path("tree").c_str(), SHRED_METHOD_QUICK), -1);
        EXPECT_EQ(
            shred_last_error(),
            msg("Safety violation: refusing to cross into another file system: %s", point.c_str()));
        if (c.file)
            EXPECT_EQ(read_file(point), "LONE");
        else
            EXPECT_EQ(read_file(point + "/kept"), "KEPT");
        EXPECT_EQ(list_dir(path("tree")), std::vector<std::string>{"point"});
        EXPECT_EQ(read_file(path("elsewhere/kept")), "KEPT");
        EXPECT_EQ(read_file(path("lone")), "LONE");
        umount2(point.c_str(), MNT_DETACH);
        ASSERT_EQ(system(("rm -rf '" + path("tree") + "' '" + path("elsewhere") + "' '" +
                          path("lone") + "'")
                             .c_str()),
                  0);
    }
}

TEST_F(safety, kernel_pseudo_files_receive_no_byte) {
    const std::string comm = "/proc/self/comm";
    const std::string before = read_file(comm);
    EXPECT_EQ(shred_file_internal(comm.c_str(), SHRED_METHOD_QUICK, 0, nullptr), -1);
    EXPECT_EQ(shred_last_error(),
              msg("Safety violation: refusing to write into a kernel pseudo file system: %s",
                  comm.c_str()));
    EXPECT_EQ(read_file(comm), before);
    EXPECT_EQ(interpose::calls(fn::write), 0);

    EXPECT_EQ(shred_directory_recursive("/proc/self/fdinfo", SHRED_METHOD_QUICK), -1);
    EXPECT_EQ(shred_last_error(),
              msg("Safety violation: refusing to write into a kernel pseudo file system: %s",
                  "/proc/self/fdinfo"));
}

// ---------------------------------------------------------------------------
// A file that grows while it is shredded

struct appender {
    std::string path;
    std::atomic<bool> done{false};
    static void run(void *arg) {
        auto *self = static_cast<appender *>(arg);
        if (self->done.exchange(true)) return;
        int fd = open(self->path.c_str(), O_WRONLY | O_APPEND);
        std::string tail(1 << 20, 'A');
        if (fd >= 0 && write(fd, tail.data(), tail.size()) != static_cast<ssize_t>(tail.size()))
            ADD_FAILURE() << "append failed";
        if (fd >= 0) close(fd);
    }
};

TEST_F(safety, what_a_file_grew_by_is_overwritten_too) {
    const std::string victim = path("victim"), witness = path("witness");
    write_file(victim, std::string(3 * SHRED_BUFFER_SIZE + 7, 'S'));
    ASSERT_EQ(link(victim.c_str(), witness.c_str()), 0);
    appender grow{victim};
    // The append lands during the first pass; the truncation is held back so
    // that the witness shows what the passes left.
    interpose::set_hook(fn::write, appender::run, &grow);
    interpose::fail(fn::ftruncate, EIO);

    // Custom, two passes: 0x00, then 0xFF over every byte.
    EXPECT_EQ(shred_file_internal(victim.c_str(), SHRED_METHOD_CUSTOM, 2, nullptr), 0);
    interpose::reset();
    const std::string left = read_file(witness);
    EXPECT_EQ(left.size(), 3 * SHRED_BUFFER_SIZE + 7 + (1u << 20));
    EXPECT_EQ(left.find_first_not_of('\xFF'), std::string::npos);
}

// ---------------------------------------------------------------------------
// Removals that do not happen

TEST_F(safety, directory_that_cannot_be_removed_fails_the_walk) {
    open_dir_to_everyone();
    make_dir(path("locked"), 0755);
    make_dir(path("locked/top"), 0755);
    write_file(path("locked/top/file"), "data", 0644);
    ASSERT_EQ(chown(path("locked/top").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(path("locked/top/file").c_str(), kNobody, kNobody), 0);
    const std::string top = path("locked/top");
    int status = run_in_child(
        [&] {
            if (shred_directory_recursive(top.c_str(), SHRED_METHOD_QUICK) != -1) return 1;
            return shred_last_error() ==
                           msg("Failed to remove directory: %s (%s)", top.c_str(), strerror(EACCES))
                       ? 0
                       : 2;
        },
        /*as_nobody=*/true);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(list_dir(top).empty());
}

// ---------------------------------------------------------------------------
// The working directory and its ancestors

TEST_F(safety, walk_refuses_dot_components_and_ancestors_of_the_working_directory) {
    make_dir(path("a"));
    make_dir(path("a/b"));
    make_dir(path("a/b/c"));
    write_file(path("a/file"), "A");
    write_file(path("a/b/c/file"), "C");
    cwd_guard here(path("a/b/c"));
    const std::string absolute_a = path("a");
    const char *refused[] = {
        "..", "../..", "../../", "./.", "../../b/..", absolute_a.c_str(), "../../../a"};
    for (const char *target : refused) {
        SCOPED_TRACE(target);
        EXPECT_EQ(shred_directory_recursive(target, SHRED_METHOD_QUICK), -1);
        EXPECT_EQ(shred_last_error(),
                  msg("Safety violation: refusing to shred root or working directory: %s", target));
    }
    EXPECT_EQ(read_file(path("a/file")), "A");
    EXPECT_EQ(read_file(path("a/b/c/file")), "C");
}

// ---------------------------------------------------------------------------
// A deep tree on a small stack

struct deep_walk {
    std::string top;
    int32_t result = 1;
    static void *run(void *arg) {
        auto *self = static_cast<deep_walk *>(arg);
        self->result = shred_directory_recursive(self->top.c_str(), SHRED_METHOD_QUICK);
        return nullptr;
    }
};

TEST_F(safety, deep_tree_walks_on_a_64_kib_stack) {
    constexpr int kLevels = 2000;
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t needed = kLevels + 64;
    if (limit.rlim_cur < needed) {
        struct rlimit raised = limit;
        raised.rlim_cur = needed;
        if (raised.rlim_max < needed) raised.rlim_max = needed;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) GTEST_SKIP() << "cannot open enough files";
    }
    make_dir(path("d"));
    int fd = open(path("d").c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int level = 1; level < kLevels; ++level) {
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << level;
        int next = openat(fd, "d", O_PATH | O_DIRECTORY);
        ASSERT_GE(next, 0);
        close(fd);
        fd = next;
    }
    int file = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "deep", 4), 4);
    close(file);
    close(fd);

    deep_walk walk{path("d")};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, deep_walk::run, &walk), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    setrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_EQ(walk.result, 0) << shred_last_error();
    EXPECT_FALSE(exists(path("d")));
}

// ---------------------------------------------------------------------------
// The job table

TEST_F(safety, finished_job_keeps_its_status_while_free_slots_remain) {
    shred_async_init();
    write_file(path("first"), "first");
    int32_t first = shred_file_async(path("first").c_str(), SHRED_METHOD_QUICK);
    ASSERT_GT(first, 0);
    ASSERT_EQ(testing_support::wait_finished(first), SHRED_JOB_DONE);
    std::vector<int32_t> later;
    for (int k = 0; k < SHRED_MAX_JOBS - 1; ++k) {
        const std::string name = path("f" + std::to_string(k));
        write_file(name, "x");
        later.push_back(shred_file_async(name.c_str(), SHRED_METHOD_QUICK));
        ASSERT_GT(later.back(), 0);
        EXPECT_EQ(shred_is_complete(first), SHRED_JOB_DONE) << k;
    }
    for (int32_t job : later) EXPECT_EQ(testing_support::wait_finished(job), SHRED_JOB_DONE);
    EXPECT_EQ(shred_is_complete(first), SHRED_JOB_DONE);
    shred_cleanup();
}

TEST_F(safety, two_cleanups_at_once_both_return) {
    shred_async_init();
    testing_support::gate writes;
    for (int k = 0; k < 3; ++k)
        write_file(path("big" + std::to_string(k)), std::string(4 * SHRED_BUFFER_SIZE, 'b'));
    interpose::set_hook(fn::write, testing_support::gate::hook, &writes);
    for (int k = 0; k < 3; ++k)
        ASSERT_GT(shred_file_async(path("big" + std::to_string(k)).c_str(), SHRED_METHOD_GUTMANN),
                  0);
    ASSERT_TRUE(writes.wait_arrivals(3));
    // The first join lets the held writes go; the stop request then ends
    // every job at its next chunk.
    interpose::set_hook(fn::pthread_join, testing_support::gate::open_hook, &writes);
    auto one = std::async(std::launch::async, [] { shred_cleanup(); });
    auto two = std::async(std::launch::async, [] { shred_cleanup(); });
    EXPECT_EQ(one.wait_for(testing_support::kPatience), std::future_status::ready);
    EXPECT_EQ(two.wait_for(testing_support::kPatience), std::future_status::ready);
    interpose::set_hook(fn::pthread_join, nullptr, nullptr);
    interpose::set_hook(fn::write, nullptr, nullptr);
}

}  // namespace
