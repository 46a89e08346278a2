// SPDX-License-Identifier: MIT
// A walk's file workers: any thread count ends a tree as one thread does,
// stops cleanly, and stays inside the tree.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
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

TEST_F(pool, a_tree_ends_the_same_with_any_thread_count) {
    std::vector<int64_t> first_counts;
    std::map<std::string, std::string> first_left;
    for (int32_t threads : {1, 2, 4, 8, 15}) {
        SCOPED_TRACE(threads);
        const std::string top = path("tree");
        make_tree(top);
        interpose::reset();
        interpose::match_path(fn::openat, "refused");
        interpose::fail(fn::openat, EACCES);
        shred_options options = options_of(SHRED_FLAG_RECURSIVE, threads);
        options.method = SHRED_METHOD_DOD_3PASS;
        shred_outcome outcome = fresh_outcome();
        EXPECT_EQ(shred_path(top.c_str(), &options, &outcome), -1);
        interpose::reset();
        if (threads == 1) {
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
