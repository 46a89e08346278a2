// SPDX-License-Identifier: MIT
// A walk's file workers: any thread count ends a tree as one thread does,
// with or without io_uring, each directory after its files; they stop
// cleanly, stay inside the tree and within the descriptors allowed.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "shred.h"

namespace {

using interpose::fn;
using testing_support::exists;
using testing_support::file_size;
using testing_support::fresh_outcome;
using testing_support::list_dir;
using testing_support::make_dir;
using testing_support::options_of;
using testing_support::read_file;
using testing_support::tree_contents;
using testing_support::write_file;

constexpr int64_t kChunk = SHRED_BUFFER_SIZE;

// Everything but the time and the message, which names whichever failure
// came last.
std::vector<int64_t> counts_of(const shred_outcome &o) {
    return {o.error,          o.files_shredded, o.files_failed,    o.files_left,
            o.dirs_removed,   o.dirs_kept,      o.symlinks_left,   o.fifos_left,
            o.others_removed, o.bytes_written,  o.passes_completed};
}

class pool : public testing_support::shred_test {
protected:
    // A tree of many files at several levels, with entries that stay by
    // rule and one file whose opening fails.
    void make_tree(const std::string &top) {
        make_dir(top);
        for (int d = 0; d < 6; ++d) {
            const std::string sub = top + "/d" + std::to_string(d);
            make_dir(sub);
            make_dir(sub + "/deeper");
            for (int f = 0; f < 12; ++f)
                write_file(sub + "/f" + std::to_string(f), std::string(100 * f + d, 'x'));
            write_file(sub + "/deeper/big", std::string(3 * kChunk + d, 'b'));
        }
        make_dir(top + "/empty");
        write_file(top + "/d2/refused", "refused");
        ASSERT_EQ(symlink("f1", (top + "/d3/link").c_str()), 0);
        ASSERT_EQ(mkfifo((top + "/d4/fifo").c_str(), 0644), 0);
        write_file(path("outside"), "OUTSIDE");
        ASSERT_EQ(link(path("outside").c_str(), (top + "/d5/linked").c_str()), 0);
    }
};

// Every thread count, and every way a worker's ring may fail it, ends the
// tree as one thread does: a ring refused at its setup means syncs on the
// worker's own thread, and one that refuses a submission midway leaves its
// worker to sync that file and the rest itself.
TEST_F(pool, a_tree_ends_the_same_with_any_thread_count) {
    struct case_t {
        const char *name;
        int32_t threads;
        fn refused;  // fn::count_: nothing refused
        int error;
        int skip;
    } cases[] = {
        {"1 thread", 1, fn::count_, 0, 0},
        {"2 threads", 2, fn::count_, 0, 0},
        {"4 threads", 4, fn::count_, 0, 0},
        {"8 threads", 8, fn::count_, 0, 0},
        {"15 threads", 15, fn::count_, 0, 0},
        {"8 threads, io_uring refused", 8, fn::io_uring_setup, ENOSYS, 0},
        {"8 threads, submissions refused after the fifth", 8, fn::io_uring_submit, EBUSY, 5},
    };
    std::vector<int64_t> first_counts;
    std::map<std::string, std::string> first_left;
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string top = path("tree");
        make_tree(top);
        interpose::reset();
        interpose::match_path(fn::openat, "refused");
        interpose::fail(fn::openat, EACCES);
        if (c.refused != fn::count_) interpose::fail(c.refused, c.error, c.skip);
        shred_options options = options_of(SHRED_FLAG_RECURSIVE, c.threads);
        options.method = SHRED_METHOD_DOD_3PASS;
        shred_outcome outcome = fresh_outcome();
        EXPECT_EQ(shred_path(top.c_str(), &options, &outcome), -1);
        // The refusal was met, not passed by.
        if (c.refused != fn::count_) {
            EXPECT_GT(interpose::calls(c.refused), c.skip);
        }
        interpose::reset();
        if (c.threads == 1) {
            first_counts = counts_of(outcome);
            first_left = tree_contents(top);
        } else {
            EXPECT_EQ(counts_of(outcome), first_counts);
            EXPECT_EQ(tree_contents(top), first_left);
        }
        EXPECT_EQ(read_file(path("outside")), "OUTSIDE");
        ASSERT_EQ(system(("rm -rf '" + top + "' '" + path("outside") + "'").c_str()), 0);
    }
    EXPECT_EQ(first_counts[1], 6 * 13);  // every file but the two refused
}

// Paths before a tree, and files with two names inside it, with every
// thread count: each file counts once, as with one thread, whatever the
// call had counted before the workers started.
TEST_F(pool, paths_before_a_tree_count_once_with_any_thread_count) {
    std::vector<int64_t> first_counts;
    for (int32_t threads : {1, 4, 8}) {
        SCOPED_TRACE(threads);
        const std::string top = path("tree");
        make_tree(top);
        ASSERT_EQ(link((top + "/d1/f3").c_str(), (top + "/d0/f3-again").c_str()), 0);
        ASSERT_EQ(link((top + "/d2/f4").c_str(), (top + "/d2/f4-again").c_str()), 0);
        write_file(path("a"), std::string(kChunk, 'a'));
        write_file(path("b"), std::string(kChunk, 'b'));
        const std::string a = path("a"), b = path("b");
        const char *paths[] = {a.c_str(), b.c_str(), top.c_str()};
        shred_options options = options_of(SHRED_FLAG_RECURSIVE, threads);
        shred_outcome outcome = fresh_outcome();
        EXPECT_EQ(shred_paths(paths, 3, &options, &outcome), -1);
        if (threads == 1) {
            first_counts = counts_of(outcome);
            // Every file of the tree but the one with a name outside it,
            // each linked pair as one file, and the two paths before it.
            EXPECT_EQ(outcome.files_shredded, 6 * 13 + 1 + 2);
        } else {
            EXPECT_EQ(counts_of(outcome), first_counts);
        }
        EXPECT_FALSE(exists(a));
        EXPECT_EQ(read_file(path("outside")), "OUTSIDE");
        ASSERT_EQ(system(("rm -rf '" + top + "' '" + path("outside") + "'").c_str()), 0);
    }
}

// Directories end after their files, each once, whether it waits for them
// off the stack or, with too many waiting already, the walk waits for them
// in place. The leaves hang below a chain deeper than the directories that
// may wait at once: as the walk climbs back up the chain, each level still
// waits for the one below, so the walk runs out of room to let them wait.
TEST_F(pool, many_directories_end_once_each_after_their_files) {
    const std::string top = path("tree");
    std::set<std::string> dirs = {top};
    std::string bottom = top;
    make_dir(top);
    for (int level = 0; level < 130; ++level) {
        bottom += "/c";
        make_dir(bottom);
        dirs.insert(bottom);
    }
    constexpr int kLeaves = 300, kFilesEach = 3;
    for (int d = 0; d < kLeaves; ++d) {
        const std::string leaf = bottom + "/d" + std::to_string(d);
        make_dir(leaf);
        dirs.insert(leaf);
        for (int f = 0; f < kFilesEach; ++f)
            write_file(leaf + "/f" + std::to_string(f), std::string(10 * f + 1, 'x'));
    }
    testing_support::event_log log;
    shred_options options = options_of(SHRED_FLAG_RECURSIVE, 8);
    options.on_event = testing_support::event_log::record;
    options.user = &log;
    shred_outcome outcome = fresh_outcome();
    EXPECT_EQ(shred_path(top.c_str(), &options, &outcome), 0) << outcome.message;
    EXPECT_EQ(outcome.files_shredded, kLeaves * kFilesEach);
    EXPECT_EQ(outcome.files_failed, 0);
    EXPECT_EQ(outcome.dirs_removed, static_cast<int64_t>(dirs.size()));
    EXPECT_EQ(outcome.dirs_kept, 0);
    EXPECT_FALSE(exists(top));
    // Nothing is heard of an entry after its directory was reported gone.
    std::map<std::string, int> removed;
    for (const testing_support::logged_event &event : log.events) {
        EXPECT_EQ(removed.count(event.path.substr(0, event.path.rfind('/'))), 0u) << event.path;
        EXPECT_NE(event.kind, SHRED_EVENT_DIR_KEPT) << event.path;
        if (event.kind == SHRED_EVENT_DIR_REMOVED) ++removed[event.path];
    }
    for (const std::string &dir : dirs) EXPECT_EQ(removed[dir], 1) << dir;
    EXPECT_EQ(removed.size(), dirs.size());
}

// Holds the soft limit of descriptors at most at `soft` for one scope, and
// restores it on every way out.
class descriptor_limit {
public:
    explicit descriptor_limit(rlim_t soft) {
        if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        if (saved_.rlim_cur != RLIM_INFINITY && saved_.rlim_cur <= soft) {
            held_ = true;
            return;
        }
        struct rlimit limit = saved_;
        limit.rlim_cur = soft;
        restore_ = held_ = setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    ~descriptor_limit() {
        if (restore_) {
            EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved_), 0) << strerror(errno);
        }
    }
    descriptor_limit(const descriptor_limit &) = delete;
    descriptor_limit &operator=(const descriptor_limit &) = delete;
    bool held() const { return held_; }

private:
    struct rlimit saved_ {};
    bool held_ = false, restore_ = false;
};

// The most workers a call may have, under limits that leave each worker
// room for one file in flight, and for a few: every file's descriptors,
// and those of the directories waiting for their files, fit.
TEST_F(pool, many_workers_stay_within_the_descriptor_limit) {
    for (rlim_t soft : {rlim_t{512}, rlim_t{1024}}) {
        SCOPED_TRACE(soft);
        const std::string top = path("tree");
        make_dir(top);
        for (int d = 0; d < 100; ++d) {
            const std::string dir = top + "/d" + std::to_string(d);
            make_dir(dir);
            for (int f = 0; f < 4; ++f) write_file(dir + "/f" + std::to_string(f), "x");
        }
        const int open_before = testing_support::count_open_fds();
        shred_outcome outcome = fresh_outcome();
        int32_t result;
        {
            descriptor_limit limit(soft);
            ASSERT_TRUE(limit.held()) << strerror(errno);
            shred_options options = options_of(SHRED_FLAG_RECURSIVE, 64);
            result = shred_path(top.c_str(), &options, &outcome);
        }
        EXPECT_EQ(result, 0) << outcome.message;
        EXPECT_EQ(outcome.error, 0);
        EXPECT_EQ(outcome.files_shredded, 400);
        EXPECT_EQ(outcome.dirs_removed, 101);
        EXPECT_FALSE(exists(top));
        EXPECT_EQ(testing_support::count_open_fds(), open_before);
        ASSERT_TRUE(testing_support::remove_tree(top));
    }
}

// The walk lists the names of the workers' chains too, in the directory it
// reads: a name that held a file when the walk examined it may hold the
// worker's next file by the time the walk would queue it. Here the walk
// is held right after it examined such a name until every chain's name in
// the directory holds another file; it must pass over that name like a
// worker's own file, never fail it as a file that changed.
struct hold_after_chain_look {
    pid_t walker;
    std::string dir;
    std::atomic<int> caught{0};

    // The inode under each chain's name, or none.
    std::map<std::string, ino_t> chain_names() const {
        std::map<std::string, ino_t> names;
        for (const std::string &name : list_dir(dir)) {
            struct stat st;
            if (name.starts_with("__shred_") && lstat((dir + "/" + name).c_str(), &st) == 0)
                names[name] = st.st_ino;
        }
        return names;
    }
    static void run(void *arg) {
        auto *self = static_cast<hold_after_chain_look *>(arg);
        if (gettid() != self->walker) return;
        const std::map<std::string, ino_t> seen = self->chain_names();
        if (seen.empty()) return;
        // Bounded: a worker with no more files queued keeps its name as it is.
        for (int round = 0; round < 2000; ++round) {
            const std::map<std::string, ino_t> now = self->chain_names();
            bool all_moved = true;
            for (const auto &[name, inode] : seen) {
                auto found = now.find(name);
                all_moved &= found == now.end() || found->second != inode;
            }
            if (all_moved) {
                self->caught.fetch_add(1);
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
};

TEST_F(pool, a_chain_name_the_walk_lists_is_passed_over) {
    constexpr int kFiles = 2000;
    const std::string top = path("tree");
    hold_after_chain_look hold{gettid(), top};
    for (int round = 0; round < 20 && hold.caught.load() < 3; ++round) {
        SCOPED_TRACE(round);
        make_dir(top);
        for (int k = 0; k < kFiles; ++k) write_file(top + "/f" + std::to_string(k), "");
        interpose::match_path(fn::statx, "__shred_");
        interpose::set_after_hook(fn::statx, hold_after_chain_look::run, &hold);
        shred_options options = options_of(SHRED_FLAG_RECURSIVE, 2);
        shred_outcome outcome = fresh_outcome();
        EXPECT_EQ(shred_path(top.c_str(), &options, &outcome), 0) << outcome.message;
        interpose::reset();
        EXPECT_EQ(outcome.files_shredded, kFiles);
        EXPECT_EQ(outcome.files_failed, 0);
        EXPECT_FALSE(exists(top));
        ASSERT_TRUE(testing_support::remove_tree(top));
    }
    EXPECT_GT(hold.caught.load(), 0) << "the walk never listed a chain's name";
}

// Threads that cannot be created mean fewer threads, never a failure.
TEST_F(pool, without_threads_the_walk_does_the_work_itself) {
    for (int allowed : {0, 1}) {
        SCOPED_TRACE(allowed);
        const std::string top = path("tree");
        make_dir(top);
        for (int f = 0; f < 20; ++f) write_file(top + "/f" + std::to_string(f), "x");
        interpose::reset();
        interpose::fail(fn::pthread_create, EAGAIN, allowed);
        shred_options options = options_of(SHRED_FLAG_RECURSIVE, 8);
        shred_outcome outcome = fresh_outcome();
        EXPECT_EQ(shred_path(top.c_str(), &options, &outcome), 0) << outcome.message;
        interpose::reset();
        EXPECT_EQ(outcome.files_shredded, 20);
        EXPECT_FALSE(exists(top));
    }
}

// An entry removed by someone else between its examination and its opening
// is passed over, as one gone before its examination is, never a failure:
// here it goes at the first open that names it.
struct remove_at_call {
    std::string path;
    static void run(void *arg) { unlink(static_cast<remove_at_call *>(arg)->path.c_str()); }
};

TEST_F(pool, an_entry_gone_before_its_opening_is_passed_over) {
    const std::string top = path("tree");
    make_dir(top);
    for (int f = 0; f < 8; ++f) write_file(top + "/f" + std::to_string(f), "x");
    write_file(top + "/gone", "g");
    remove_at_call remover{top + "/gone"};
    interpose::match_path(fn::openat, "gone");
    interpose::set_hook(fn::openat, remove_at_call::run, &remover);
    shred_options options = options_of(SHRED_FLAG_RECURSIVE, 4);
    shred_outcome outcome = fresh_outcome();
    EXPECT_EQ(shred_path(top.c_str(), &options, &outcome), 0) << outcome.message;
    interpose::reset();
    EXPECT_EQ(outcome.files_shredded, 8);
    EXPECT_EQ(outcome.files_failed, 0);
    EXPECT_STREQ(outcome.message, "");
    EXPECT_FALSE(testing_support::exists(top));
}

// Cancels at a different point of each round, with a failing file in the
// tree: whatever the moment, every file is either gone and counted as
// shredded, or still there, and only a failed one may have changed.
TEST_F(pool, stops_and_failures_mid_tree_keep_the_counts_exact) {
    const std::string top = path("tree");
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        make_dir(top);
        for (int d = 0; d < 4; ++d) {
            make_dir(top + "/d" + std::to_string(d));
            for (int f = 0; f < 10; ++f)
                write_file(top + "/d" + std::to_string(d) + "/f" + std::to_string(f),
                           std::string(2 * kChunk, 'o'));
        }
        const auto before = tree_contents(top);
        interpose::reset();
        interpose::fail(fn::write, EIO, 7 * round, 1);
        struct stopper {
            std::atomic<int> seen{0};
            int at;
            static int32_t on_event(const shred_event *, void *user) {
                auto *self = static_cast<stopper *>(user);
                return self->seen.fetch_add(1) == self->at ? 1 : 0;
            }
        } stop{{0}, 40 + 25 * round};
        shred_options options = options_of(SHRED_FLAG_RECURSIVE, 4);
        options.on_event = stopper::on_event;
        options.user = &stop;
        shred_outcome outcome = fresh_outcome();
        EXPECT_EQ(shred_path(top.c_str(), &options, &outcome), -1);
        interpose::reset();
        const auto after = exists(top) ? tree_contents(top) : std::map<std::string, std::string>{};
        int64_t gone = 0, changed = 0;
        for (const auto &[name, content] : before) {
            if (!content.starts_with("file:")) continue;
            auto found = after.find(name);
            if (found == after.end())
                ++gone;
            else if (found->second != content)
                ++changed;
        }
        EXPECT_EQ(gone, outcome.files_shredded);
        EXPECT_LE(changed, outcome.files_failed);
        EXPECT_FALSE(after.empty() && exists(top));
        ASSERT_EQ(system(("rm -rf '" + top + "'").c_str()), 0);
    }
}

// A subdirectory keeps trading places with a link to a canary directory
// while the tree is walked with four threads: the canary stays whole.
TEST_F(pool, swapped_directories_never_lead_the_workers_outside) {
    make_dir(path("canary"));
    for (int k = 0; k < 8; ++k) write_file(path("canary/c" + std::to_string(k)), "CANARY");
    const std::string top = path("tree");
    const std::string sub = top + "/sub", spare = top + "/spare";
    auto start = std::chrono::steady_clock::now();
    for (int round = 0;
         round < 300 && std::chrono::steady_clock::now() - start < std::chrono::seconds(4);
         ++round) {
        make_dir(top);
        make_dir(sub);
        for (int k = 0; k < 8; ++k) write_file(sub + "/f" + std::to_string(k), "victim");
        ASSERT_EQ(symlink(path("canary").c_str(), spare.c_str()), 0);
        // The racer runs only while the walk does.
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop.load())
                renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE);
        });
        shred_options options = options_of(SHRED_FLAG_RECURSIVE, 4);
        shred_path(top.c_str(), &options, nullptr);
        stop.store(true);
        swapper.join();
        for (int k = 0; k < 8; ++k)
            ASSERT_EQ(read_file(path("canary/c" + std::to_string(k))), "CANARY") << round;
        ASSERT_EQ(list_dir(path("canary")).size(), 8u) << round;
        ASSERT_EQ(system(("rm -rf '" + top + "'").c_str()), 0);
    }
}

}  // namespace
