// SPDX-License-Identifier: MIT
// The pace of PROGRESS events (progress_interval_ms) and the whole-walk
// count (SHRED_FLAG_WALK_TOTALS). Time is the interposed clock: fixed, or
// moved on by a step at every reading, so no case depends on how fast the
// machine is.
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fixture.h"
#include "shred.h"

namespace {

using testing_support::exists;
using testing_support::fresh_outcome;
using testing_support::make_dir;
using testing_support::write_file;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr long kClockSeconds = 1000000;

// Every event, with the clock as the callback read it for PROGRESS.
struct paced {
    std::mutex lock;  // workers of a walk call one at a time; kept plain
    std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> progress;  // done, total
    std::map<std::string, std::vector<int64_t>> shown_ms;
    std::map<shred_event_kind, int> kinds;
    std::vector<std::pair<int64_t, int64_t>> totals;  // walk files, walk bytes of each event

    static int32_t record(const shred_event *event, void *user) {
        auto &self = *static_cast<paced *>(user);
        std::lock_guard<std::mutex> hold(self.lock);
        ++self.kinds[event->kind];
        self.totals.emplace_back(event->walk_files_total, event->walk_bytes_total);
        if (event->kind != SHRED_EVENT_PROGRESS) return 0;
        self.progress[event->path].emplace_back(event->bytes_done, event->bytes_total);
        self.shown_ms[event->path].push_back(shred_get_time_ms());
        return 0;
    }
};

shred_options paced_options(paced &log, uint32_t interval_ms, uint32_t flags = 0,
                            int32_t threads = 1) {
    shred_options options = testing_support::options_of(flags, threads);
    options.on_event = paced::record;
    options.user = &log;
    options.progress_interval_ms = interval_ms;
    return options;
}

class pacing : public testing_support::shred_test {};

// A 64 MiB file: every chunk's PROGRESS without a pace; with one, the
// first chunk's, then one per interval at most, and always the last at the
// total. No other event is merged.
TEST_F(pacing, progress_of_a_64_mib_file_at_an_interval) {
    struct case_t {
        const char *name;
        uint32_t interval_ms;
        long step_us;  // the clock's move per reading; -1: the real clock
        size_t least, most;
    } cases[] = {
        {"every chunk", 0, -1, 64, SIZE_MAX},   // at least one per MiB written
        {"a clock that stands still", 100, 0, 2, 2},  // the first and the last
        {"a clock moving 1 ms per reading", 20, 1000, 3, SIZE_MAX},
        {"an interval longer than the work", 3600000, 1000, 2, 2},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.step_us >= 0) interpose::fake_time(kClockSeconds, 0, c.step_us);
        const std::string victim = path("big");
        write_file(victim, std::string(static_cast<size_t>(64 * kMiB), 'v'));
        paced log;
        shred_options options = paced_options(log, c.interval_ms);
        shred_outcome outcome = fresh_outcome();
        const int64_t began_ms = shred_get_time_ms();
        ASSERT_EQ(shred_path(victim.c_str(), &options, &outcome), 0) << outcome.message;
        const int64_t ended_ms = shred_get_time_ms();
        interpose::fake_time(-1, 0);
        EXPECT_FALSE(exists(victim));

        const auto &events = log.progress[victim];
        ASSERT_FALSE(events.empty());
        EXPECT_GE(events.size(), c.least);
        EXPECT_LE(events.size(), c.most);
        EXPECT_EQ(events.back().first, 64 * kMiB);
        EXPECT_EQ(events.back().second, 64 * kMiB);
        for (size_t k = 1; k < events.size(); ++k) EXPECT_GT(events[k].first, events[k - 1].first);
        if (c.interval_ms > 0 && c.step_us >= 0) {
            // Between two PROGRESS events before the last, at least the
            // interval; in all, no more than the time allows.
            const auto &times = log.shown_ms[victim];
            for (size_t k = 1; k + 1 < times.size(); ++k)
                EXPECT_GE(times[k] - times[k - 1], static_cast<int64_t>(c.interval_ms)) << k;
            EXPECT_LE(static_cast<int64_t>(events.size()),
                      2 + (ended_ms - began_ms) / static_cast<int64_t>(c.interval_ms));
        }
        EXPECT_EQ(log.kinds[SHRED_EVENT_FILE_STARTED], 1);
        EXPECT_EQ(log.kinds[SHRED_EVENT_PASS_STARTED], 1);
        EXPECT_EQ(log.kinds[SHRED_EVENT_SYNCING], 1);
        EXPECT_EQ(log.kinds[SHRED_EVENT_FILE_DONE], 1);
    }
}

// Each file of a walk keeps its own pace, on one thread or on several: with
// the clock standing still, every file of three chunks gets its first and
// its last PROGRESS, never a neighbour's merged away.
TEST_F(pacing, each_file_of_a_walk_keeps_its_own_pace) {
    for (int32_t threads : {1, 4}) {
        SCOPED_TRACE(threads);
        const std::string top = path("tree");
        make_dir(top);
        for (int k = 0; k < 6; ++k)
            write_file(top + "/f" + std::to_string(k), std::string(3 * SHRED_BUFFER_SIZE, 'x'));
        interpose::fake_time(kClockSeconds, 0);
        paced log;
        shred_options options = paced_options(log, 1000, SHRED_FLAG_RECURSIVE, threads);
        shred_outcome outcome = fresh_outcome();
        ASSERT_EQ(shred_path(top.c_str(), &options, &outcome), 0) << outcome.message;
        interpose::fake_time(-1, 0);
        EXPECT_FALSE(exists(top));
        ASSERT_EQ(log.progress.size(), 6u);
        for (const auto &[file, events] : log.progress) {
            SCOPED_TRACE(file);
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[0].first, SHRED_BUFFER_SIZE);
            EXPECT_EQ(events[1].first, 3 * SHRED_BUFFER_SIZE);
        }
        EXPECT_EQ(log.kinds[SHRED_EVENT_FILE_DONE], 6);
    }
}

// The whole-walk count: for a tree that does not change, the files the walk
// shreds and the sum of their sizes, in every event; -1 without the flag.
TEST_F(pacing, walk_totals_are_the_files_and_their_sizes) {
    const std::string top = path("top");
    make_dir(top);
    make_dir(top + "/a");
    make_dir(top + "/a/b");
    make_dir(top + "/empty");
    const size_t sizes[] = {0, 1, 4096, 70000, 3 * SHRED_BUFFER_SIZE + 5};
    int64_t sum = 0;
    int k = 0;
    for (const char *dir : {"", "/a", "/a/b"})
        for (size_t size : sizes) {
            write_file(top + dir + "/f" + std::to_string(k++), std::string(size, 'y'));
            sum += static_cast<int64_t>(size);
        }
    ASSERT_EQ(symlink("a/f5", (top + "/link").c_str()), 0);
    const std::string lone = path("lone");
    write_file(lone, std::string(1234, 'z'));
    const int64_t files = k + 1;
    sum += 1234;

    struct case_t {
        const char *name;
        uint32_t flags;
        shred_method method;
        int32_t threads;
        int64_t files, bytes;
    } cases[] = {
        // Dry runs first: the tree stays for the next case.
        {"counted in a dry run", SHRED_FLAG_WALK_TOTALS | SHRED_FLAG_DRY_RUN,
         SHRED_METHOD_QUICK, 1, files, sum},
        {"not asked for", SHRED_FLAG_DRY_RUN, SHRED_METHOD_QUICK, 1, -1, -1},
        {"counted, three passes on four threads", SHRED_FLAG_WALK_TOTALS,
         SHRED_METHOD_DOD_3PASS, 4, files, sum},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        paced log;
        shred_options options = paced_options(
            log, 0, c.flags | SHRED_FLAG_RECURSIVE | SHRED_FLAG_REMOVE_OTHERS, c.threads);
        options.method = c.method;
        shred_outcome outcome = fresh_outcome();
        const char *paths[] = {top.c_str(), lone.c_str()};
        ASSERT_EQ(shred_paths(paths, 2, &options, &outcome), 0) << outcome.message;
        ASSERT_FALSE(log.totals.empty());
        for (const auto &[walk_files, walk_bytes] : log.totals) {
            EXPECT_EQ(walk_files, c.files);
            EXPECT_EQ(walk_bytes, c.bytes);
        }
        EXPECT_EQ(outcome.files_shredded, files);
        EXPECT_EQ(exists(top), (c.flags & SHRED_FLAG_DRY_RUN) != 0);
    }
}

// A file with other names is counted only where the call may shred it; a
// named file on its own is counted as one.
TEST_F(pacing, walk_totals_follow_the_walks_rules) {
    const std::string top = path("top");
    make_dir(top);
    write_file(top + "/linked", std::string(100, 'l'));
    ASSERT_EQ(link((top + "/linked").c_str(), path("outside").c_str()), 0);
    write_file(top + "/plain", std::string(10, 'p'));
    for (uint32_t extra : {0u, static_cast<unsigned>(SHRED_FLAG_ALLOW_HARD_LINKS)}) {
        SCOPED_TRACE(extra);
        paced log;
        shred_options options = paced_options(
            log, 0, SHRED_FLAG_WALK_TOTALS | SHRED_FLAG_RECURSIVE | SHRED_FLAG_DRY_RUN | extra);
        shred_path(top.c_str(), &options, nullptr);
        ASSERT_FALSE(log.totals.empty());
        EXPECT_EQ(log.totals.front().first, extra != 0 ? 2 : 1);
        EXPECT_EQ(log.totals.front().second, extra != 0 ? 110 : 10);
    }
}

}  // namespace
