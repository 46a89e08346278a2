// SPDX-License-Identifier: MIT
// Files with several names in a walk: shredded once when every name lies
// in the tree, left whole when any name lies outside it.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "shred.h"

namespace {

using testing_support::exists;
using testing_support::fresh_outcome;
using testing_support::make_dir;
using testing_support::options_of;
using testing_support::read_file;
using testing_support::write_file;

class links : public testing_support::shred_test {
protected:
    // tree/a and tree/sub/b, plus `extra` more names of tree/a given by path.
    void make_tree(const std::vector<std::string> &extra) {
        make_dir(path("tree"));
        make_dir(path("tree/sub"));
        make_dir(path("outside"));
        write_file(path("tree/a"), "secret data");
        write_file(path("tree/plain"), "plain");
        ASSERT_EQ(link(path("tree/a").c_str(), path("tree/sub/b").c_str()), 0);
        for (const std::string &name : extra)
            ASSERT_EQ(link(path("tree/a").c_str(), path(name).c_str()), 0);
    }
};

struct link_case {
    const char *name;
    std::vector<std::string> extra;  // more names of the file
    uint32_t flags;
    int32_t threads;
    bool all_inside;
};

TEST_F(links, every_name_inside_goes_and_one_outside_keeps_them_all) {
    const link_case cases[] = {
        {"two names in the tree", {}, 0, 1, true},
        {"two names in the tree, 4 threads", {}, 0, 4, true},
        {"three names in the tree", {"tree/sub/c"}, 0, 1, true},
        {"a third name outside", {"outside/c"}, 0, 1, false},
        {"a third name outside, 4 threads", {"outside/c"}, 0, 4, false},
    };
    for (const link_case &c : cases) {
        SCOPED_TRACE(c.name);
        make_tree(c.extra);
        shred_options options = options_of(SHRED_FLAG_RECURSIVE | c.flags, c.threads);
        shred_outcome outcome = fresh_outcome();
        int32_t result = shred_path(path("tree").c_str(), &options, &outcome);
        if (c.all_inside) {
            EXPECT_EQ(result, 0) << outcome.message;
            EXPECT_FALSE(exists(path("tree")));
            EXPECT_EQ(outcome.files_shredded, 2);  // the file once, and "plain"
            EXPECT_EQ(outcome.files_left, 0);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(outcome.error, EMLINK);
            EXPECT_EQ(read_file(path("tree/a")), "secret data");
            EXPECT_EQ(read_file(path("tree/sub/b")), "secret data");
            EXPECT_EQ(read_file(path("outside/c")), "secret data");
            EXPECT_EQ(outcome.files_left, 2);
            EXPECT_FALSE(exists(path("tree/plain")));
        }
        unlink(path("outside/c").c_str());
        ASSERT_EQ(system(("rm -rf " + path("tree")).c_str()), 0);
        ASSERT_EQ(rmdir(path("outside").c_str()), 0);
    }
}

// The dry run says what the real run does, and changes nothing; the first
// tier keeps leaving every multi-link file in place.
TEST_F(links, dry_run_predicts_it_and_the_first_tier_keeps_refusing) {
    make_tree({});
    shred_options options = options_of(SHRED_FLAG_RECURSIVE | SHRED_FLAG_DRY_RUN);
    shred_outcome outcome = fresh_outcome();
    EXPECT_EQ(shred_path(path("tree").c_str(), &options, &outcome), 0) << outcome.message;
    EXPECT_EQ(outcome.files_shredded, 2);
    EXPECT_EQ(read_file(path("tree/sub/b")), "secret data");

    EXPECT_EQ(shred_directory_recursive(path("tree").c_str(), SHRED_METHOD_QUICK), -1);
    EXPECT_EQ(read_file(path("tree/a")), "secret data");
    EXPECT_EQ(read_file(path("tree/sub/b")), "secret data");
}

}  // namespace

namespace {

// Several paths in one call: names of one file among them count as one
// file when all its names are there.
TEST_F(links, paths_naming_every_name_of_a_file_shred_it_once) {
    struct paths_case {
        const char *name;
        std::vector<std::string> named;  // relative to the test directory
        bool third_outside;
        int32_t result;
    } cases[] = {
        {"both names", {"a", "b", "plain"}, false, 0},
        {"both names, the other first", {"b", "plain", "a"}, false, 0},
        {"one name only", {"a", "plain"}, false, -1},
        {"both, a third outside", {"a", "b", "plain"}, true, -1},
        {"both, and a missing path", {"a", "missing", "b"}, false, -1},
    };
    for (const paths_case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("a"), "secret data");
        write_file(path("plain"), "plain");
        ASSERT_EQ(link(path("a").c_str(), path("b").c_str()), 0);
        make_dir(path("outside"));
        if (c.third_outside) {
            ASSERT_EQ(link(path("a").c_str(), path("outside/c").c_str()), 0);
        }
        std::vector<std::string> full;
        for (const std::string &name : c.named) full.push_back(path(name));
        std::vector<const char *> paths;
        for (const std::string &name : full) paths.push_back(name.c_str());

        shred_options options = options_of();
        shred_outcome outcome = fresh_outcome();
        EXPECT_EQ(shred_paths(paths.data(), paths.size(), &options, &outcome), c.result)
            << outcome.message;
        const bool gone = c.result == 0 || std::string(c.name).find("missing") != std::string::npos;
        EXPECT_EQ(exists(path("a")), !gone);
        EXPECT_EQ(exists(path("b")), !gone);
        if (!gone) {
            EXPECT_EQ(read_file(path("a")), "secret data");
            EXPECT_EQ(outcome.error, EMLINK);
        }
        unlink(path("a").c_str());
        unlink(path("b").c_str());
        unlink(path("plain").c_str());
        unlink(path("outside/c").c_str());
        ASSERT_EQ(rmdir(path("outside").c_str()), 0);
    }
}

}  // namespace

namespace {

// One name spelled twice ("a", "./a") is one name: with the file's other
// name outside, nothing is shredded.
TEST_F(links, one_name_spelled_twice_never_counts_as_two) {
    write_file(path("a"), "secret data");
    make_dir(path("outside"));
    ASSERT_EQ(link(path("a").c_str(), path("outside/c").c_str()), 0);
    const std::string first = path("a"), second = dir_.path() + "/./a";
    const char *paths[] = {first.c_str(), second.c_str()};
    shred_options options = options_of();
    shred_outcome outcome = fresh_outcome();
    EXPECT_EQ(shred_paths(paths, 2, &options, &outcome), -1);
    EXPECT_EQ(outcome.error, EMLINK);
    EXPECT_EQ(read_file(path("outside/c")), "secret data");
    EXPECT_EQ(read_file(path("a")), "secret data");
}

}  // namespace

namespace {

// Moves one name out of what was named, once, at the first open for
// writing: after the names were counted or resolved, before any byte of
// the file is written.
struct move_out {
    std::string from, to;
    bool moved = false;
    static void run(void *argument) {
        move_out &m = *static_cast<move_out *>(argument);
        if (m.moved) return;
        m.moved = true;
        rename(m.from.c_str(), m.to.c_str());
    }
};

void move_at_first_write(move_out &m) {
    interpose::match_path(interpose::fn::open, "/proc/self/fd/");
    interpose::match_writing(interpose::fn::open, true);
    interpose::set_hook(interpose::fn::open, move_out::run, &m);
}

// A name moved out after the count, by one rename that keeps the link
// count. Before the first write, the data under the moved name stays
// whole and the file is left in place; during the passes (at the first
// sync), the file fails and keeps its name. Never is it reported done.
TEST_F(links, a_name_moved_out_after_the_count_never_goes_with_the_file) {
    for (const bool during_passes : {false, true})
        for (const int32_t threads : {1, 8}) {
            SCOPED_TRACE(testing_support::msg("during passes %d, %d threads", during_passes,
                                              threads));
            // No other file: the first open for writing, and the first
            // sync, are this file's.
            make_tree({});
            ASSERT_EQ(unlink(path("tree/plain").c_str()), 0);
            move_out m{path("tree/sub/b"), path("outside/b")};
            if (during_passes)
                interpose::set_hook(interpose::fn::fdatasync, move_out::run, &m);
            else
                move_at_first_write(m);
            testing_support::event_log log;
            shred_options options = options_of(SHRED_FLAG_RECURSIVE, threads);
            options.on_event = testing_support::event_log::record;
            options.user = &log;
            shred_outcome outcome = fresh_outcome();
            EXPECT_EQ(shred_path(path("tree").c_str(), &options, &outcome), -1);
            interpose::reset();
            EXPECT_TRUE(m.moved);
            EXPECT_TRUE(exists(path("outside/b")));
            EXPECT_FALSE(log.has(SHRED_EVENT_FILE_DONE, path("tree/a")));
            EXPECT_FALSE(log.has(SHRED_EVENT_FILE_DONE, path("tree/sub/b")));
            EXPECT_EQ(outcome.files_shredded, 0);
            // The name the walk met first is the one written; the moved
            // name, where the walk met it first, is the one left or failed.
            const bool moved_first = log.has(SHRED_EVENT_ENTRY_LEFT, path("tree/sub/b"), EMLINK) ||
                                     log.has(SHRED_EVENT_FILE_FAILED, path("tree/sub/b"), ESTALE);
            if (during_passes) {
                EXPECT_TRUE(exists(path(moved_first ? "tree/sub" : "tree/a")));
                EXPECT_EQ(outcome.files_failed, 1);
                EXPECT_TRUE(log.has(SHRED_EVENT_FILE_FAILED,
                                    path(moved_first ? "tree/sub/b" : "tree/a"), ESTALE));
            } else {
                EXPECT_EQ(outcome.error, EMLINK);
                EXPECT_EQ(read_file(path("outside/b")), "secret data");
                EXPECT_EQ(read_file(path("tree/a")), "secret data");
                EXPECT_TRUE(log.has(SHRED_EVENT_ENTRY_LEFT, path("tree/a"), EMLINK));
                EXPECT_EQ(outcome.files_left, moved_first ? 2 : 1);
            }
            ASSERT_TRUE(testing_support::remove_tree(path("tree")));
            ASSERT_TRUE(testing_support::remove_tree(path("outside")));
        }
}

// The same for names given as paths: each was resolved up front.
TEST_F(links, a_path_moved_out_before_the_first_write_keeps_the_file_whole) {
    write_file(path("a"), "secret data");
    ASSERT_EQ(link(path("a").c_str(), path("b").c_str()), 0);
    make_dir(path("outside"));
    move_out m{path("b"), path("outside/b")};
    move_at_first_write(m);
    const std::string a = path("a"), b = path("b");
    const char *paths[] = {a.c_str(), b.c_str()};
    testing_support::event_log log;
    shred_options options = options_of();
    options.on_event = testing_support::event_log::record;
    options.user = &log;
    shred_outcome outcome = fresh_outcome();
    EXPECT_EQ(shred_paths(paths, 2, &options, &outcome), -1);
    interpose::reset();
    EXPECT_TRUE(m.moved);
    EXPECT_EQ(outcome.error, EMLINK);
    EXPECT_EQ(read_file(path("outside/b")), "secret data");
    EXPECT_EQ(read_file(path("a")), "secret data");
    EXPECT_FALSE(log.has(SHRED_EVENT_FILE_DONE, a));
    EXPECT_TRUE(log.has(SHRED_EVENT_ENTRY_LEFT, a, EMLINK));
    EXPECT_EQ(outcome.files_shredded, 0);
}

}  // namespace

namespace {

// A name renamed out of the tree and back while the walk runs, round after
// round, judged by what each round ends with. The file's data goes only
// after the walk has found every name inside (its FILE_STARTED comes after
// that check): a name outside at the end keeps the data unless the file
// was started; data that stayed whole was never reported done; and a call
// that succeeded left nothing of the tree. A name moved out after the last
// check (the window every removal by name has) may end outside, emptied,
// after a call that succeeded: the walk passes over a name gone.
TEST_F(links, a_name_renamed_in_and_out_during_walks_never_loses_data_unchecked) {
    constexpr int kRounds = 50;
    for (const int32_t threads : {1, 8})
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(testing_support::msg("%d threads, round %d", threads, round));
            make_tree({});
            for (int k = 0; k < 4; ++k)
                write_file(path(testing_support::msg("tree/sub/f%d", k)), "f");
            const std::string inside = path("tree/sub/b"), outside = path("outside/b");
            std::atomic<bool> done{false};
            std::thread mover([&] {
                for (bool out = true; !done.load(); out = !out)
                    rename(out ? inside.c_str() : outside.c_str(),
                           out ? outside.c_str() : inside.c_str());
            });
            testing_support::event_log log;
            shred_options options = options_of(SHRED_FLAG_RECURSIVE, threads);
            options.on_event = testing_support::event_log::record;
            options.user = &log;
            shred_outcome outcome = fresh_outcome();
            const int32_t result = shred_path(path("tree").c_str(), &options, &outcome);
            done.store(true);
            mover.join();
            const bool started = log.has(SHRED_EVENT_FILE_STARTED, path("tree/a")) ||
                                 log.has(SHRED_EVENT_FILE_STARTED, inside);
            const bool reported_done = log.has(SHRED_EVENT_FILE_DONE, path("tree/a")) ||
                                       log.has(SHRED_EVENT_FILE_DONE, inside);
            if (exists(outside) && read_file(outside) != "secret data") {
                EXPECT_TRUE(started);
            }
            if (exists(outside) && read_file(outside) == "secret data") {
                EXPECT_FALSE(reported_done);
                EXPECT_EQ(result, -1);
            }
            if (result == 0) {
                EXPECT_FALSE(exists(path("tree")));
            }
            ASSERT_TRUE(testing_support::remove_tree(path("tree")));
            ASSERT_TRUE(testing_support::remove_tree(path("outside")));
        }
}

}  // namespace

namespace {

// With other names allowed, each name of a file is shredded as met: a name
// met while a worker still has its file waits for that file, then goes
// with its own event and count, as with one thread.
TEST_F(links, with_other_names_allowed_every_name_goes_with_any_thread_count) {
    constexpr int kFiles = 64;
    shred_outcome outcomes[2];
    const int32_t thread_counts[] = {1, 8};
    for (int t = 0; t < 2; ++t) {
        SCOPED_TRACE(thread_counts[t]);
        make_dir(path("tree"));
        for (int k = 0; k < kFiles; ++k) {
            const std::string name = path(testing_support::msg("tree/f%d", k));
            write_file(name, "secret data");
            ASSERT_EQ(link(name.c_str(), path(testing_support::msg("tree/g%d", k)).c_str()), 0);
        }
        testing_support::event_log log;
        shred_options options =
            options_of(SHRED_FLAG_RECURSIVE | SHRED_FLAG_ALLOW_HARD_LINKS, thread_counts[t]);
        options.on_event = testing_support::event_log::record;
        options.user = &log;
        outcomes[t] = fresh_outcome();
        EXPECT_EQ(shred_path(path("tree").c_str(), &options, &outcomes[t]), 0)
            << outcomes[t].message;
        EXPECT_FALSE(exists(path("tree")));
        for (int k = 0; k < kFiles; ++k) {
            EXPECT_TRUE(log.has(SHRED_EVENT_FILE_DONE, path(testing_support::msg("tree/f%d", k))));
            EXPECT_TRUE(log.has(SHRED_EVENT_FILE_DONE, path(testing_support::msg("tree/g%d", k))));
        }
        EXPECT_EQ(outcomes[t].files_shredded, 2 * kFiles);
        EXPECT_EQ(outcomes[t].files_failed, 0);
        EXPECT_EQ(outcomes[t].files_left, 0);
        EXPECT_EQ(outcomes[t].dirs_removed, 1);
        if (exists(path("tree"))) {
            ASSERT_TRUE(testing_support::remove_tree(path("tree")));
        }
    }
    EXPECT_EQ(outcomes[1].bytes_written, outcomes[0].bytes_written);
    EXPECT_EQ(outcomes[1].passes_completed, outcomes[0].passes_completed);
}

}  // namespace
