// SPDX-License-Identifier: MIT
// Start and stop of the library as a whole: init and cleanup in every
// order, the texts they reset, and the jobs they stop.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "gate.h"
#include "shred.h"

using interpose::fn;
using testing_support::count_open_fds;
using testing_support::gate;
using testing_support::kZeroStats;
using testing_support::shred_test;
using testing_support::wait_finished;

namespace {

class lifecycle : public shred_test {
protected:
    void TearDown() override { shred_cleanup(); }

    // A file job on a fresh small file; returns its identifier.
    int32_t submit_file_job(const std::string &name) {
        testing_support::write_file(path(name), std::string(1000, 'j'));
        return shred_file_async(path(name).c_str(), SHRED_METHOD_QUICK);
    }
};

TEST_F(lifecycle, init_resets_both_texts) {
    EXPECT_EQ(shred_file(path("missing").c_str(), SHRED_METHOD_QUICK), -1);
    shred_record_stats(3, 4, 5, 6);
    EXPECT_EQ(shred_init(), 0);
    EXPECT_STREQ(shred_last_error(), "No error");
    EXPECT_STREQ(shred_stats_json(), kZeroStats);
}

TEST_F(lifecycle, init_and_cleanup_in_every_order_hold_at_most_the_device) {
    int baseline = count_open_fds();
    shred_cleanup();  // before any init
    shred_cleanup();
    EXPECT_EQ(count_open_fds(), baseline);
    EXPECT_EQ(shred_init(), 0);
    EXPECT_EQ(shred_init(), 0);
    EXPECT_EQ(count_open_fds(), baseline + 1);  // the cached random device only
    shred_cleanup();
    EXPECT_EQ(count_open_fds(), baseline);
    shred_cleanup();
    EXPECT_EQ(count_open_fds(), baseline);
    EXPECT_EQ(shred_init(), 0);
    EXPECT_EQ(count_open_fds(), baseline + 1);
    shred_cleanup();
    EXPECT_EQ(count_open_fds(), baseline);
}

TEST_F(lifecycle, init_without_random_device_fails_but_library_keeps_working) {
    int32_t first = submit_file_job("before");
    ASSERT_GT(first, 0);
    wait_finished(first);

    interpose::match_path(fn::open, "/dev/urandom");
    interpose::fail(fn::open, EACCES);
    EXPECT_EQ(shred_init(), -1);
    EXPECT_STREQ(shred_last_error(), "Failed to initialize random generator");
    EXPECT_STREQ(shred_stats_json(), kZeroStats);

    // The job table was left as it was: numbering goes on.
    int32_t second = submit_file_job("after");
    EXPECT_EQ(second, first + 1);
    wait_finished(second);
    EXPECT_EQ(shred_is_complete(second), SHRED_JOB_DONE);

    testing_support::write_file(path("sync"), std::string(5000, 's'));
    EXPECT_EQ(shred_file(path("sync").c_str(), SHRED_METHOD_DOD_3PASS), 0);
    EXPECT_FALSE(testing_support::exists(path("sync")));
}

TEST_F(lifecycle, init_restarts_numbering_and_cleanup_continues_it) {
    int32_t first = submit_file_job("a");
    ASSERT_EQ(first, 1);
    wait_finished(first);
    shred_cleanup();
    EXPECT_EQ(shred_progress(first), -1);
    int32_t next = submit_file_job("b");
    EXPECT_EQ(next, 2);  // cleanup keeps the numbering
    wait_finished(next);
    EXPECT_EQ(shred_init(), 0);
    EXPECT_EQ(shred_is_complete(next), -1);
    EXPECT_EQ(submit_file_job("c"), 1);
}

TEST_F(lifecycle, cleanup_stops_and_joins_running_jobs) {
    gate writes;
    std::vector<int32_t> jobs;
    for (int k = 0; k < 3; ++k) {
        testing_support::write_file(path("big" + std::to_string(k)),
                                    std::string(4 * SHRED_BUFFER_SIZE, 'b'));
    }
    int baseline = count_open_fds();
    interpose::set_hook(fn::write, gate::hook, &writes);
    for (int k = 0; k < 3; ++k)
        jobs.push_back(
            shred_file_async(path("big" + std::to_string(k)).c_str(), SHRED_METHOD_GUTMANN));
    ASSERT_TRUE(writes.wait_arrivals(3));
    for (int32_t job : jobs) EXPECT_EQ(shred_is_complete(job), SHRED_JOB_RUNNING);

    // Cleanup asks every job to stop before it joins the first worker, so the
    // gate opens at that join and every job fails at its next chunk.
    interpose::set_hook(fn::pthread_join, gate::open_hook, &writes);
    shred_cleanup();
    interpose::set_hook(fn::pthread_join, nullptr, nullptr);
    interpose::set_hook(fn::write, nullptr, nullptr);
    for (int32_t job : jobs) {
        EXPECT_EQ(shred_progress(job), -1);
        EXPECT_EQ(shred_is_complete(job), -1);
    }
    EXPECT_STREQ(shred_last_error(), "Shredding operation cancelled by user");
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(testing_support::file_size(path("big" + std::to_string(k))),
                  4 * SHRED_BUFFER_SIZE);
    EXPECT_LE(count_open_fds(), baseline);
}

TEST_F(lifecycle, init_with_running_jobs_stops_them_and_leaves_the_texts_reset) {
    gate writes;
    std::string victim = path("victim");
    testing_support::write_file(victim, std::string(4 * SHRED_BUFFER_SIZE, 'v'));
    interpose::set_hook(fn::write, gate::hook, &writes);
    int32_t job = shred_file_async(victim.c_str(), SHRED_METHOD_GUTMANN);
    ASSERT_GT(job, 0);
    ASSERT_TRUE(writes.wait_arrivals(1));
    interpose::set_hook(fn::pthread_join, gate::open_hook, &writes);

    EXPECT_EQ(shred_init(), 0);
    // The gate lives on this frame; later joins (the fixture's cleanup) must
    // not reach it.
    interpose::set_hook(fn::pthread_join, nullptr, nullptr);
    interpose::set_hook(fn::write, nullptr, nullptr);
    // The stopped job's cancellation message came after the first reset.
    EXPECT_STREQ(shred_last_error(), "No error");
    EXPECT_STREQ(shred_stats_json(), kZeroStats);
    EXPECT_EQ(shred_progress(job), -1);
    EXPECT_EQ(testing_support::file_size(victim), 4 * SHRED_BUFFER_SIZE);
    EXPECT_EQ(submit_file_job("next"), 1);
}

}  // namespace
