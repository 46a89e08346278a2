// SPDX-License-Identifier: MIT
// The refusal rules, tried adversarially: raced directories and names,
// hard links, mounts, kernel files, growing files, removals that cannot
// happen, the working directory's ancestors, deep trees and the job table;
// then the resolver and the checked changes: trailing slashes, followed
// links, hard links made while a walk queues files, directories, FIFOs and
// temporary names exchanged mid-call.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <mqueue.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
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

// ===========================================================================
// One resolver, every change checked against what was examined. Each group
// below guards one way in which a named path, or a name met in a walk,
// could lead the work to something that was not named.

constexpr const char *kDirSafety =
    "Safety violation: refusing to shred root or working directory: %s";

shred_options walk_options(uint32_t flags, testing_support::event_log *log = nullptr,
                           int32_t threads = 1) {
    shred_options options = testing_support::options_of(flags, threads);
    if (log != nullptr) {
        options.on_event = testing_support::event_log::record;
        options.user = log;
    }
    return options;
}

// ---------------------------------------------------------------------------
// Trailing slashes: "link/" names the link, and "dir/" is pinned as "dir"

// A link to a directory, named with one or two trailing slashes, is a link
// named directly: refused (ELOOP) unless the caller asks to follow it; then
// its target is walked and removed and the link stays.
TEST_F(safety, link_named_with_trailing_slashes_is_refused_unless_followed) {
    for (const char *slashes : {"/", "//"}) {
        SCOPED_TRACE(slashes);
        make_dir(path("target"));
        write_file(path("target/kept"), "TARGET");
        ASSERT_EQ(symlink("target", path("link").c_str()), 0);
        const std::string named = path("link") + slashes;

        shred_options options = walk_options(SHRED_FLAG_RECURSIVE);
        shred_outcome outcome = testing_support::fresh_outcome();
        errno = 0;
        EXPECT_EQ(shred_path(named.c_str(), &options, &outcome), -1);
        EXPECT_EQ(errno, ELOOP);
        EXPECT_EQ(outcome.error, ELOOP) << outcome.message;
        EXPECT_EQ(read_file(path("target/kept")), "TARGET");

        options = walk_options(SHRED_FLAG_RECURSIVE | SHRED_FLAG_FOLLOW_TOP_LINK);
        outcome = testing_support::fresh_outcome();
        EXPECT_EQ(shred_path(named.c_str(), &options, &outcome), 0) << outcome.message;
        EXPECT_FALSE(exists(path("target")));
        struct stat status;
        EXPECT_EQ(lstat(path("link").c_str(), &status), 0);
        EXPECT_TRUE(S_ISLNK(status.st_mode));
        unlink(path("link").c_str());
        testing_support::remove_tree(path("target"));
    }
}

// Exchanges two names in two ways, one round at a time: first at each
// lookup or change the work makes (round k: at the k-th such call, until a
// round makes fewer calls), then with a racer exchanging them again and
// again for a bounded number of rounds. `setup` runs before each round,
// `work` is the call under test, `judge` sees the end state of the round.
constexpr fn kSweptCalls[] = {fn::open,     fn::openat,   fn::statx,   fn::fstatat,
                              fn::fchmodat, fn::renameat, fn::unlinkat};

void exchange_at_every_call_then_race(const std::string &a, const std::string &b,
                                      const std::function<void()> &setup,
                                      const std::function<void()> &work,
                                      const std::function<void(const std::string &)> &judge) {
    for (int call = 0;; ++call) {
        setup();
        if (testing::Test::HasFatalFailure()) return;
        testing_support::swap_at_call swap{a, b, call, true};
        for (fn f : kSweptCalls) interpose::set_hook(f, testing_support::swap_at_call::run, &swap);
        work();
        for (fn f : kSweptCalls) interpose::set_hook(f, nullptr, nullptr);
        judge("exchanged at call " + std::to_string(call));
        if (testing::Test::HasFatalFailure() || !swap.done.load()) break;
    }
    auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 300 && !race_over(round, start); ++round) {
        setup();
        if (testing::Test::HasFatalFailure()) return;
        {
            testing_support::racer swapper([&] { testing_support::exchange_names(a, b); }, 1 << 30);
            work();
        }
        judge("raced, round " + std::to_string(round));
        if (testing::Test::HasFatalFailure()) return;
    }
}

// "work/dir/" is shredded while "dir" is exchanged with a link to a victim
// directory (every other round an empty one, which a removal by the path's
// text would take). The directory is pinned once: whatever the timing, the
// victims, their canary, the link and a sentinel stay.
TEST_F(safety, directory_named_with_a_slash_stays_pinned_while_swapped_for_a_link) {
    if (!testing_support::can_exchange(dir_.path())) GTEST_SKIP() << "no RENAME_EXCHANGE here";
    make_dir(path("victim"));
    write_file(path("victim/canary"), "CANARY");
    make_dir(path("empty_victim"));
    write_file(path("sentinel"), "SENTINEL");
    make_dir(path("work"));
    const std::string named = path("work/dir") + "/";
    int round = 0;
    auto setup = [&] {
        for (const std::string &name : list_dir(path("work")))
            ASSERT_TRUE(testing_support::remove_tree(path("work/" + name)));
        make_dir(path("work/dir"));
        write_file(path("work/dir/a"), "a");
        make_dir(path("work/dir/sub"));
        write_file(path("work/dir/sub/b"), "b");
        const std::string victim = path(++round % 2 == 0 ? "victim" : "empty_victim");
        ASSERT_EQ(symlink(victim.c_str(), path("work/swap").c_str()), 0);
    };
    auto work = [&] {
        shred_options options = walk_options(SHRED_FLAG_RECURSIVE);
        shred_path(named.c_str(), &options, nullptr);
    };
    auto judge = [&](const std::string &when) {
        ASSERT_EQ(read_file(path("victim/canary")), "CANARY") << when;
        ASSERT_EQ(list_dir(path("victim")), std::vector<std::string>{"canary"}) << when;
        ASSERT_TRUE(exists(path("empty_victim"))) << when;
        ASSERT_EQ(read_file(path("sentinel")), "SENTINEL") << when;
        int links = 0;
        for (const std::string &name : list_dir(path("work"))) {
            struct stat status;
            if (lstat(path("work/" + name).c_str(), &status) == 0 && S_ISLNK(status.st_mode))
                ++links;
        }
        ASSERT_EQ(links, 1) << when;
    };
    exchange_at_every_call_then_race(path("work/dir"), path("work/swap"), setup, work, judge);
}

// ---------------------------------------------------------------------------
// Following a link follows the object, not the link's text

// /proc/self/fd/N of an open, deleted file reads "<path> (deleted)"; a file
// of exactly that name stands beside it. Followed, the link leads to the
// deleted file, which has no name to remove: ESTALE, and the namesake stays.
// The first tier never follows a named link at all.
TEST_F(safety, descriptor_link_of_a_deleted_file_never_reaches_its_namesake) {
    write_file(path("f"), "DELETED");
    int fd = open(path("f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(path("f").c_str()), 0);
    const std::string namesake = path("f") + " (deleted)";
    write_file(namesake, "CANARY");
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[4096] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    ASSERT_EQ(std::string(target), namesake);

    shred_options options = walk_options(SHRED_FLAG_FOLLOW_TOP_LINK);
    shred_outcome outcome = testing_support::fresh_outcome();
    errno = 0;
    EXPECT_EQ(shred_path(link.c_str(), &options, &outcome), -1);
    EXPECT_EQ(errno, ESTALE);
    EXPECT_EQ(outcome.error, ESTALE) << outcome.message;
    EXPECT_EQ(read_file(namesake), "CANARY");

    EXPECT_EQ(shred_file_internal(link.c_str(), SHRED_METHOD_QUICK, 0, nullptr), -1);
    EXPECT_EQ(shred_last_error(),
              msg("Safety violation: refusing to shred symlink directly: %s", link.c_str()));
    EXPECT_EQ(read_file(namesake), "CANARY");
    EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"f (deleted)"});
    close(fd);
}

// ---------------------------------------------------------------------------
// The working directory's ancestors where it may not be searched

// As an unprivileged user whose working directory (w/a/b) has lost its
// search permission, ".." cannot be opened from it, but the kernel's path
// of it tells its ancestors: w is refused as one of them, and an unrelated
// tree is shredded, in both tiers and as a job (pinned at submission).
// Only where a level above it may not be searched either can nothing tell:
// the unrelated tree is then refused, saying why, and nothing changes.
TEST_F(safety, ancestors_of_an_unsearchable_working_directory_are_told_by_its_path) {
    open_dir_to_everyone();
    const std::string w = path("w"), other = path("other");
    make_dir(w);
    make_dir(w + "/a");
    make_dir(w + "/a/b");
    write_file(w + "/f", "F");
    for (const char *name : {"", "/a", "/a/b", "/f"})
        ASSERT_EQ(chown((w + name).c_str(), kNobody, kNobody), 0);
    const auto before = testing_support::tree_contents(w);
    const std::string unknown = msg(
        "Safety violation: refusing to shred %s: the working directory's ancestors could not be "
        "examined (%s)",
        other.c_str(), strerror(EACCES));
    struct case_t {
        const char *name;
        bool parent_shut;  // w/a may not be searched either
        bool ancestor;     // the target is w, not the unrelated tree
        std::string message;  // empty: the target is shredded
    } cases[] = {
        {"the ancestor", false, true, msg(kDirSafety, w.c_str())},
        {"an unrelated tree", false, false, ""},
        {"nothing can tell", true, false, unknown},
    };
    for (const case_t &c : cases) {
        for (int tier : {1, 3, 4}) {
            SCOPED_TRACE(std::string(c.name) + (tier == 1 ? ", first tier" : tier == 3 ? ", extended" : ", job"));
            make_dir(other);
            write_file(other + "/g", "G");
            ASSERT_EQ(chown(other.c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(chown((other + "/g").c_str(), kNobody, kNobody), 0);
            const std::string target = c.ancestor ? w : other;
            int status = run_in_child(
                [&] {
                    const int mark = testing_support::results_so_far();
                    if (chdir((w + "/a/b").c_str()) != 0) return 10;
                    if (chmod((w + "/a/b").c_str(), 0) != 0) return 11;
                    if (c.parent_shut && chmod((w + "/a").c_str(), 0) != 0) return 12;
                    shred_options options = walk_options(SHRED_FLAG_RECURSIVE);
                    shred_outcome outcome = testing_support::fresh_outcome();
                    int32_t result = -1;
                    std::string message;
                    if (tier == 1) {
                        result = shred_dir_internal(target.c_str(), SHRED_METHOD_QUICK, 0, 1, nullptr);
                        message = shred_last_error();
                    } else if (tier == 3) {
                        result = shred_path(target.c_str(), &options, &outcome);
                        message = outcome.message;
                    } else {
                        const int32_t job = shred_job_start(target.c_str(), &options, nullptr);
                        EXPECT_GT(job, 0);
                        while (shred_is_complete(job) == SHRED_JOB_RUNNING) usleep(1000);
                        EXPECT_EQ(shred_job_outcome(job, &outcome), 0);
                        result = outcome.error == 0 ? 0 : -1;
                        message = outcome.message;
                        // The job's worker is joined before the child exits.
                        shred_async_cleanup();
                    }
                    if (c.message.empty()) {
                        EXPECT_EQ(result, 0) << message;
                    } else {
                        EXPECT_EQ(result, -1);
                        EXPECT_EQ(message, c.message);
                        if (tier != 1) {
                            EXPECT_EQ(outcome.error, EPERM);
                        }
                    }
                    return testing_support::verdict_since(mark);
                },
                /*as_nobody=*/true);
            EXPECT_EQ(status, 0);
            ASSERT_EQ(chmod((w + "/a").c_str(), 0755), 0);
            ASSERT_EQ(chmod((w + "/a/b").c_str(), 0755), 0);
            EXPECT_EQ(testing_support::tree_contents(w), before);
            EXPECT_EQ(exists(other), c.ancestor || !c.message.empty());
            if (exists(other)) {
                EXPECT_EQ(read_file(other + "/g"), "G");
                unlink((other + "/g").c_str());
                rmdir(other.c_str());
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Hard links made while a walk with threads holds files in its queue

// At the first FILE_STARTED a backup tool (here: the callback) links every
// tree file from outside. A file that gets an outside name before its last
// check is left whole (EMLINK, ENTRY_LEFT with the hard-link reason), and
// its outside name keeps every byte. The only exception: a file that a
// worker had already taken past that check when the link appeared, at most
// one per thread, each with its FILE_STARTED; it goes whole.
struct link_everything {
    std::string tree, outside;
    std::vector<std::string> names = {};
    std::vector<bool> linked = {};
    testing_support::event_log log = {};
    bool done = false;

    static int32_t record(const shred_event *event, void *user) {
        auto *self = static_cast<link_everything *>(user);
        testing_support::event_log::record(event, &self->log);
        if (event->kind != SHRED_EVENT_FILE_STARTED || self->done) return 0;
        self->done = true;
        for (size_t k = 0; k < self->names.size(); ++k) {
            const std::string inside = self->tree + "/" + self->names[k];
            self->linked[k] =
                link(inside.c_str(), (self->outside + "/" + self->names[k]).c_str()) == 0;
            if (!self->linked[k] && errno != ENOENT)
                ADD_FAILURE() << "cannot link " << inside << ": " << strerror(errno);
        }
        return 0;
    }
};

TEST_F(safety, files_linked_from_outside_while_queued_are_left_whole) {
    constexpr int kThreads = 4;
    link_everything linker{path("tree"), path("outside")};
    make_dir(linker.tree);
    make_dir(linker.outside);
    std::vector<std::string> contents;
    for (int k = 0; k < 24; ++k) {
        linker.names.push_back("f" + std::to_string(k));
        contents.push_back(std::string(16384, static_cast<char>('a' + k)));
        write_file(linker.tree + "/" + linker.names.back(), contents.back());
    }
    linker.linked.assign(linker.names.size(), false);
    shred_options options = testing_support::options_of(SHRED_FLAG_RECURSIVE, kThreads);
    options.on_event = link_everything::record;
    options.user = &linker;
    shred_outcome outcome = testing_support::fresh_outcome();
    const int32_t result = shred_path(linker.tree.c_str(), &options, &outcome);

    ASSERT_TRUE(linker.done);
    int left = 0, taken_before = 0;
    for (size_t k = 0; k < linker.names.size(); ++k) {
        SCOPED_TRACE(linker.names[k]);
        const std::string inside = linker.tree + "/" + linker.names[k];
        if (!linker.linked[k]) {
            EXPECT_FALSE(exists(inside));
            continue;
        }
        const std::string outside = linker.outside + "/" + linker.names[k];
        if (exists(inside)) {
            ++left;
            EXPECT_EQ(read_file(outside), contents[k]);
            EXPECT_EQ(read_file(inside), contents[k]);
            EXPECT_TRUE(linker.log.has(SHRED_EVENT_ENTRY_LEFT, inside));
            for (const auto &event : linker.log.of(inside)) {
                if (event.kind == SHRED_EVENT_ENTRY_LEFT) {
                    EXPECT_EQ(event.reason, SHRED_REASON_HARD_LINKS);
                }
            }
        } else {
            ++taken_before;
            EXPECT_TRUE(linker.log.has(SHRED_EVENT_FILE_STARTED, inside));
        }
    }
    EXPECT_LE(taken_before, kThreads);
    EXPECT_GT(left, 0);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(outcome.files_left, left);
    EXPECT_EQ(outcome.error, EMLINK) << outcome.message;
}

// ---------------------------------------------------------------------------
// Pseudo file systems: refused before any change

// A read-only message queue file on a private mqueue mount, owned by the
// unprivileged caller: refused as a kernel file (EPERM) in both tiers,
// before the engine would give it the owner's write bit.
TEST_F(safety, read_only_file_on_a_private_mqueue_mount_keeps_its_mode) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    open_dir_to_everyone();
    make_dir(path("mq"));
    constexpr int kRefused = 77;
    const std::string queue = path("mq/victim");
    int status = run_in_child([&] {
        const int mark = testing_support::results_so_far();
        if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) return kRefused;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kRefused;
        if (mount("mqueue", path("mq").c_str(), "mqueue", 0, nullptr) != 0) return kRefused;
        mqd_t q = mq_open("/victim", O_CREAT | O_RDWR, 0644, nullptr);
        if (q == static_cast<mqd_t>(-1)) return kRefused;
        mq_close(q);
        if (chown(queue.c_str(), kNobody, kNobody) != 0 || chmod(queue.c_str(), 0444) != 0)
            return 10;
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) return 11;
        const std::string refused =
            msg("Safety violation: refusing to write into a kernel pseudo file system: %s",
                queue.c_str());
        shred_outcome outcome = testing_support::fresh_outcome();
        errno = 0;
        EXPECT_EQ(shred_path(queue.c_str(), nullptr, &outcome), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(outcome.error, EPERM);
        EXPECT_EQ(outcome.message, refused);
        EXPECT_EQ(file_mode(queue), 0444u);
        EXPECT_EQ(shred_file(queue.c_str(), SHRED_METHOD_QUICK), -1);
        EXPECT_EQ(shred_last_error(), refused);
        EXPECT_EQ(file_mode(queue), 0444u);
        return testing_support::verdict_since(mark);
    });
    if (status == kRefused) GTEST_SKIP() << "unshare or an mqueue mount is not allowed here";
    EXPECT_EQ(status, 0);
}

// ---------------------------------------------------------------------------
// Directory removal: the walked directory, checked by identity

// While tree/sub is walked, it is renamed away and an empty directory made
// in its place. The walk goes on through its pinned descriptor; the new
// directory is not the one walked, so it stays (ESTALE, DIR_KEPT).
struct replace_directory {
    std::string watched, from, to;
    testing_support::event_log log = {};
    bool done = false;

    void replace() {
        if (done) return;
        done = true;
        if (rename(from.c_str(), to.c_str()) != 0 || mkdir(from.c_str(), 0755) != 0)
            ADD_FAILURE() << "cannot replace " << from << ": " << strerror(errno);
    }
    static int32_t record(const shred_event *event, void *user) {
        auto *self = static_cast<replace_directory *>(user);
        testing_support::event_log::record(event, &self->log);
        if (event->kind == SHRED_EVENT_FILE_STARTED && self->watched == event->path)
            self->replace();
        return 0;
    }
};

replace_directory *g_replace = nullptr;

void replace_on_progress(int32_t, int32_t, int64_t, int64_t, int64_t) { g_replace->replace(); }

TEST_F(safety, directory_made_in_place_of_the_walked_one_is_left_alone) {
    for (int tier : {3, 1}) {
        SCOPED_TRACE(tier == 1 ? "first tier" : "extended");
        make_dir(path("tree"));
        make_dir(path("tree/sub"));
        write_file(path("tree/sub/f"), "f");
        make_dir(path("outside"));
        replace_directory swap{path("tree/sub/f"), path("tree/sub"), path("outside/moved")};
        if (tier == 3) {
            shred_options options = walk_options(SHRED_FLAG_RECURSIVE);
            options.on_event = replace_directory::record;
            options.user = &swap;
            shred_outcome outcome = testing_support::fresh_outcome();
            errno = 0;
            EXPECT_EQ(shred_path(path("tree").c_str(), &options, &outcome), -1);
            EXPECT_EQ(errno, ESTALE);
            EXPECT_EQ(outcome.error, ESTALE) << outcome.message;
            EXPECT_TRUE(swap.log.has(SHRED_EVENT_DIR_KEPT, path("tree/sub")));
            EXPECT_FALSE(swap.log.has(SHRED_EVENT_DIR_REMOVED, path("tree/sub")));
        } else {
            g_replace = &swap;
            shred_context context{nullptr, 0, replace_on_progress};
            EXPECT_EQ(shred_dir_internal(path("tree").c_str(), SHRED_METHOD_QUICK, 0, 1, &context),
                      -1);
            g_replace = nullptr;
        }
        EXPECT_TRUE(swap.done);
        EXPECT_TRUE(exists(path("tree/sub")));
        EXPECT_TRUE(list_dir(path("tree/sub")).empty());
        ASSERT_TRUE(testing_support::remove_tree(path("tree")));
        ASSERT_TRUE(testing_support::remove_tree(path("outside")));
    }
}

// ---------------------------------------------------------------------------
// The open: a checked object is reopened, a name is never opened to write

// The named file is exchanged with a FIFO (held open by the test, so that
// no open of it could block), at each call and by a racer. The library
// never opens the FIFO to read or write it (only O_PATH descriptors may
// refer to it), never removes it, and never reports success while the file
// is still there.
struct fifo_opens {
    std::atomic<int> count{0};
    static void seen(void *arg, int fd) {
        struct stat status;
        if (fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return;
        if ((fcntl(fd, F_GETFL) & O_PATH) == 0) static_cast<fifo_opens *>(arg)->count.fetch_add(1);
    }
};

// Whether `name` in `dir_fd` is now the object `ino`.
bool names_object(int dir_fd, const char *name, ino_t ino) {
    struct stat status;
    return fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_ino == ino;
}

TEST_F(safety, fifo_exchanged_for_a_named_file_is_never_opened) {
    make_dir(path("work"));
    int work_fd = open(path("work").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(work_fd, 0);
    ASSERT_EQ(mkfifoat(work_fd, "p", 0644), 0);
    int peer = openat(work_fd, "p", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(peer, 0);
    struct stat fifo_status;
    ASSERT_EQ(fstat(peer, &fifo_status), 0);
    const std::string named = path("work/f");
    fifo_opens watch;
    for (int tier : {3, 1}) {
        SCOPED_TRACE(tier == 1 ? "first tier" : "extended");
        ino_t file = 0;
        int32_t result = 0;
        shred_outcome outcome = testing_support::fresh_outcome();
        auto setup = [&] {
            for (const char *name : {"f", "p"})
                if (file != 0 && names_object(work_fd, name, file)) unlinkat(work_fd, name, 0);
            if (names_object(work_fd, "f", fifo_status.st_ino)) {
                ASSERT_EQ(renameat(work_fd, "f", work_fd, "p"), 0);
            }
            char drain[4096];
            while (read(peer, drain, sizeof drain) > 0) {
            }
            write_file(named, std::string(4096, 'f'));
            struct stat status;
            ASSERT_EQ(lstat(named.c_str(), &status), 0);
            file = status.st_ino;
        };
        auto work = [&] {
            outcome = testing_support::fresh_outcome();
            interpose::watch_opens(fifo_opens::seen, &watch);
            if (tier == 3) {
                shred_options options = walk_options(0);
                result = shred_path(named.c_str(), &options, &outcome);
            } else {
                result = shred_file_internal(named.c_str(), SHRED_METHOD_QUICK, 0, nullptr);
            }
            interpose::watch_opens(nullptr, nullptr);
        };
        auto judge = [&](const std::string &when) {
            ASSERT_EQ(watch.count.load(), 0) << "the FIFO was opened, " << when;
            ASSERT_TRUE(names_object(work_fd, "f", fifo_status.st_ino) ||
                        names_object(work_fd, "p", fifo_status.st_ino))
                << "the FIFO is gone, " << when;
            const bool file_left =
                names_object(work_fd, "f", file) || names_object(work_fd, "p", file);
            if (result == 0) {
                ASSERT_FALSE(file_left) << "success, yet the file stays, " << when;
            } else if (tier == 3) {
                // ESTALE: the exchange came after the examination; EINVAL:
                // before it, when the name was the FIFO's.
                ASSERT_TRUE(outcome.error == ESTALE || outcome.error == EINVAL)
                    << outcome.message << ", " << when;
            }
        };
        exchange_at_every_call_then_race(named, path("work/p"), setup, work, judge);
    }
    close(peer);
    close(work_fd);
}

// ---------------------------------------------------------------------------
// The temporary name: checked right before its unlink

// Once the emptied file is under its temporary name, that name is exchanged
// with a canary file, at the first look the library takes at the name (or
// at its unlink, if it takes none). The unlink that follows must not take
// the canary: it keeps its data and a name; the extended call fails ESTALE.
struct exchange_temporary {
    std::string dir, canary;
    std::atomic<bool> done{false};
    std::atomic<bool> exchanged{false};

    static void run(void *arg) {
        auto *self = static_cast<exchange_temporary *>(arg);
        if (self->done.load()) return;
        for (const std::string &name : list_dir(self->dir)) {
            if (!name.starts_with("__shred_") || self->done.exchange(true)) continue;
            self->exchanged.store(
                testing_support::exchange_names(self->dir + "/" + name, self->canary));
            return;
        }
    }
};

TEST_F(safety, temporary_name_exchanged_before_its_unlink_never_takes_the_canary) {
    for (int tier : {3, 1}) {
        SCOPED_TRACE(tier == 1 ? "first tier" : "extended");
        make_dir(path("work"));
        write_file(path("work/victim"), "victim");
        write_file(path("work/canary"), "CANARY");
        int canary = open(path("work/canary").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(canary, 0);
        exchange_temporary swap{path("work"), path("work/canary")};
        for (fn f : {fn::statx, fn::fstatat, fn::openat, fn::open, fn::unlinkat}) {
            interpose::match_path(f, "__shred_");
            interpose::set_hook(f, exchange_temporary::run, &swap);
        }
        int32_t result = 0;
        shred_outcome outcome = testing_support::fresh_outcome();
        if (tier == 3) {
            shred_options options = walk_options(0);
            result = shred_path(path("work/victim").c_str(), &options, &outcome);
        } else {
            result =
                shred_file_internal(path("work/victim").c_str(), SHRED_METHOD_QUICK, 0, nullptr);
        }
        interpose::reset();
        ASSERT_TRUE(swap.exchanged.load());
        struct stat status;
        ASSERT_EQ(fstat(canary, &status), 0);
        EXPECT_GE(status.st_nlink, 1u) << "the canary was unlinked";
        char content[16] = {};
        EXPECT_EQ(pread(canary, content, sizeof content, 0), 6);
        EXPECT_STREQ(content, "CANARY");
        if (tier == 3) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(outcome.error, ESTALE) << outcome.message;
        }
        close(canary);
        ASSERT_TRUE(testing_support::remove_tree(path("work")));
    }
}

// ---------------------------------------------------------------------------
// A walk's chain of names: each name checked before the rename that takes it

// A worker renames each file it empties onto the temporary name of the one
// it emptied before. Here that name is exchanged with a second name of a
// canary outside the tree, at a rename of the walk: before the checks (the
// held file is then found changed) or between them and the rename (the
// held file then keeps its name, which the confirmation finds). Either way
// the held file fails ESTALE, every file ends once, and the canary keeps
// its data under its other name.
struct exchange_chain_name {
    std::string dir, canary_link;
    std::atomic<bool> exchanged{false};

    static void run(void *arg) {
        auto *self = static_cast<exchange_chain_name *>(arg);
        if (self->exchanged.load()) return;
        for (const std::string &name : list_dir(self->dir)) {
            if (!name.starts_with("__shred_") || self->exchanged.exchange(true)) continue;
            if (!testing_support::exchange_names(self->dir + "/" + name, self->canary_link))
                self->exchanged.store(false);
            return;
        }
    }
};

TEST_F(safety, chain_name_exchanged_before_the_next_rename_never_takes_the_canary) {
    constexpr int kFiles = 60;
    const std::string tree = path("tree"), outside = path("outside");
    bool seen = false;
    for (int round = 0; round < 20 && !seen; ++round) {
        SCOPED_TRACE(round);
        make_dir(tree);
        make_dir(outside);
        for (int k = 0; k < kFiles; ++k) write_file(tree + "/f" + std::to_string(k), "");
        write_file(outside + "/canary", "CANARY");
        ASSERT_EQ(link((outside + "/canary").c_str(), (outside + "/link").c_str()), 0);
        exchange_chain_name swap{tree, outside + "/link"};
        interpose::match_path(fn::renameat, "f");
        interpose::set_hook(fn::renameat, exchange_chain_name::run, &swap);
        testing_support::event_log log;
        shred_options options = testing_support::options_of(SHRED_FLAG_RECURSIVE, 2);
        options.on_event = testing_support::event_log::record;
        options.user = &log;
        shred_outcome outcome = testing_support::fresh_outcome();
        const int32_t result = shred_path(tree.c_str(), &options, &outcome);
        interpose::reset();
        seen = swap.exchanged.load();
        EXPECT_EQ(read_file(outside + "/canary"), "CANARY");
        if (seen) {
            EXPECT_EQ(result, -1);
            bool stale = false;
            for (const auto &event : log.events)
                stale |= event.kind == SHRED_EVENT_FILE_FAILED && event.error == ESTALE;
            EXPECT_TRUE(stale) << outcome.message;
        }
        for (int k = 0; k < kFiles; ++k) {
            const std::string name = tree + "/f" + std::to_string(k);
            int ends = 0;
            for (const auto &event : log.of(name))
                ends += event.kind == SHRED_EVENT_FILE_DONE || event.kind == SHRED_EVENT_FILE_FAILED;
            EXPECT_EQ(ends, 1) << name;
        }
        EXPECT_EQ(outcome.files_shredded + outcome.files_failed, kFiles);
        ASSERT_TRUE(testing_support::remove_tree(tree));
        ASSERT_TRUE(testing_support::remove_tree(outside));
    }
    EXPECT_TRUE(seen) << "no chain's name was there to exchange in 20 rounds";
}

// ---------------------------------------------------------------------------
// A mount met in a walk: refused, and counted

TEST_F(safety, mount_inside_a_walk_is_left_and_counted) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    make_dir(path("tree"));
    write_file(path("tree/a"), "a");
    make_dir(path("tree/mnt"));
    mounted point("none", path("tree/mnt"), "tmpfs", 0);
    if (!point.ok()) GTEST_SKIP() << "mount failed: " << strerror(errno);
    write_file(path("tree/mnt/canary"), "CANARY");
    testing_support::event_log log;
    shred_options options = walk_options(SHRED_FLAG_RECURSIVE, &log);
    shred_outcome outcome = testing_support::fresh_outcome();
    EXPECT_EQ(shred_path(path("tree").c_str(), &options, &outcome), -1);
    EXPECT_EQ(outcome.dirs_left, 1);  // the outcome's count of directories left by a rule
    bool left_by_rule = false;
    for (const auto &event : log.of(path("tree/mnt")))
        if (event.kind == SHRED_EVENT_ENTRY_LEFT && event.reason == SHRED_REASON_OTHER_FS)
            left_by_rule = true;
    EXPECT_TRUE(left_by_rule);
    EXPECT_EQ(read_file(path("tree/mnt/canary")), "CANARY");
    EXPECT_FALSE(exists(path("tree/a")));
}

}  // namespace
