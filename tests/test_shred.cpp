// The library frame: last-error and statistics texts, clock, method catalogue.
#include <gtest/gtest.h>
#include <limits.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "gate.h"
#include "shred.h"

using testing_support::gate;
using testing_support::shred_test;
using testing_support::wait_finished;

namespace {

// Compared byte for byte, so the key order and the absence of spaces are part of the contract. It
// is expected both at load and after every shred_init(), even a failing one.
constexpr const char *kZeroStats =
    "{\"files_shredded\":0,\"bytes_overwritten\":0,\"passes_completed\":0,\"duration_ms\":0}";

TEST(frame_texts, initial_state_before_any_call) {
    // Each CTest case runs in a fresh process, so this is the state at load.
    EXPECT_STREQ(shred_last_error(), "No error");
    EXPECT_STREQ(shred_stats_json(), kZeroStats);
}

TEST(frame_texts, set_and_clear_keep_the_address) {
    // The pointer is kept so that addresses can be compared: setting and clearing have to rewrite
    // the same buffer, which lets a caller hold on to the pointer and still read the current text.
    const char *before = shred_last_error();
    shred_set_error("Failed to open file for writing: %s (%s)", "/x", "Permission denied");
    EXPECT_EQ(shred_last_error(), before);
    EXPECT_STREQ(shred_last_error(), "Failed to open file for writing: /x (Permission denied)");
    shred_clear_error();
    EXPECT_EQ(shred_last_error(), before);
    EXPECT_STREQ(shred_last_error(), "No error");
}

TEST(frame_texts, long_message_is_cut_at_1023_bytes) {
    // The fixed part of the message is 31 characters, so the whole would be 2031. The first 1023
    // remain: the fixed part and 992 of the 2000 p's.
    std::string long_path(2000, 'p');
    shred_set_error("File not found or cannot stat: %s", long_path.c_str());
    std::string expected = ("File not found or cannot stat: " + long_path).substr(0, 1023);
    EXPECT_EQ(std::string(shred_last_error()), expected);

    // A shorter message afterwards leaves nothing of the long one behind.
    shred_set_error("%s", "short");
    EXPECT_STREQ(shred_last_error(), "short");
}

TEST(frame_texts, stats_replace_whole_text_with_signed_values) {
    const char *before = shred_stats_json();
    shred_record_stats(7, 7000, 21, 99);
    // Must replace the first record, not add to it: 1 file and 100 bytes, not 8 and 7100. The
    // negative duration is printed as it comes, without clamping to zero.
    shred_record_stats(1, 100, 1, -5);
    EXPECT_EQ(shred_stats_json(), before);
    EXPECT_STREQ(shred_stats_json(),
                 "{\"files_shredded\":1,\"bytes_overwritten\":100,\"passes_completed\":1,"
                 "\"duration_ms\":-5}");

    // The limits give the longest numbers the text can hold, 20 characters for INT64_MIN, so a
    // short buffer or a 32-bit format would show here.
    shred_record_stats(INT64_MIN, INT64_MAX, INT64_MIN, INT64_MIN);
    EXPECT_STREQ(shred_stats_json(),
                 "{\"files_shredded\":-9223372036854775808,\"bytes_overwritten\":"
                 "9223372036854775807,\"passes_completed\":-9223372036854775808,"
                 "\"duration_ms\":-9223372036854775808}");
}

TEST(frame_clock, truncates_microseconds_to_whole_milliseconds) {
    interpose::scope faults;
    struct case_t {
        // 1 s and 999999 us give 1000 + 999 = 1999, where rounding would give 2000. The last row
        // only comes out right if the seconds are multiplied in 64 bits.
        long seconds, microseconds;
        int64_t expected;
    } cases[] = {{1, 999, 1000}, {1, 999999, 1999}, {0, 0, 0}, {1700000000, 123456, 1700000000123}};
    for (const case_t &c : cases) {
        interpose::fake_time(c.seconds, c.microseconds);
        EXPECT_EQ(shred_get_time_ms(), c.expected) << c.seconds << "s " << c.microseconds << "us";
    }
}

TEST(frame_clock, follows_the_wall_clock) {
    int64_t first = shred_get_time_ms();
    // The bound is in milliseconds, so a result in seconds would fall far below it.
    EXPECT_GT(first, int64_t{1600000000000});  // after 2020
    // The wall clock may be set back between the two readings; up to one second of that is
    // tolerated.
    EXPECT_GE(shred_get_time_ms() + 1000, first);
}

TEST(frame_catalogue, names_and_passes) {
    // Custom is a known method that reports 0 passes, while a value outside the list falls back to
    // "Unknown" with 1. The negative values and both ends of int32_t catch a lookup that checks
    // only one bound.
    struct case_t {
        shred_method method;
        const char *name;
        int32_t passes;
    } cases[] = {
        {SHRED_METHOD_QUICK, "Quick (1-pass)", 1},
        {SHRED_METHOD_DOD_3PASS, "DOD 5220.22-M (3-pass)", 3},
        {SHRED_METHOD_DOD_7PASS, "DOD 5220.22-M (7-pass)", 7},
        {SHRED_METHOD_GUTMANN, "Gutmann (35-pass)", 35},
        {SHRED_METHOD_CUSTOM, "Custom", 0},
        {5, "Unknown", 1},
        {100, "Unknown", 1},
        {-1, "Unknown", 1},
        {INT32_MIN, "Unknown", 1},
        {INT32_MAX, "Unknown", 1},
    };
    for (const case_t &c : cases) {
        EXPECT_STREQ(shred_method_name(c.method), c.name) << c.method;
        EXPECT_EQ(shred_method_passes(c.method), c.passes) << c.method;
    }
}

}  // namespace

// Start and stop of the library as a whole.
namespace {

using interpose::fn;
using testing_support::count_open_fds;

class lifecycle : public shred_test {
protected:
    // Runs also when an ASSERT leaves the test body early, so jobs still in the table are dealt
    // with before the fixture object is destroyed.
    void TearDown() override { shred_cleanup(); }

    // A file job on a fresh small file; returns its identifier.
    int32_t submit_file_job(const std::string &name) {
        testing_support::write_file(path(name), std::string(1000, 'j'));
        return shred_file_async(path(name).c_str(), SHRED_METHOD_QUICK);
    }
};

TEST_F(lifecycle, init_resets_both_texts) {
    // This failure and the record below put something other than the initial texts in place;
    // otherwise an init that resets nothing would pass.
    EXPECT_EQ(shred_file(path("missing").c_str(), SHRED_METHOD_QUICK), -1);
    shred_record_stats(3, 4, 5, 6);
    EXPECT_EQ(shred_init(), 0);
    EXPECT_STREQ(shred_last_error(), "No error");
    EXPECT_STREQ(shred_stats_json(), kZeroStats);
}

TEST_F(lifecycle, init_and_cleanup_in_every_order_hold_at_most_the_device) {
    // Later counts are relative to this one, so descriptors the test runner itself holds do not
    // matter.
    int baseline = count_open_fds();
    shred_cleanup();  // before any init
    shred_cleanup();
    EXPECT_EQ(count_open_fds(), baseline);
    EXPECT_EQ(shred_init(), 0);
    // A second init has to reuse the cached device: the count is baseline + 1 afterwards, not + 2.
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

    // Matching on the path keeps the failure away from the test's own files, which still have to
    // open.
    interpose::match_path(fn::open, "/dev/urandom");
    interpose::fail(fn::open, EACCES);
    EXPECT_EQ(shred_init(), -1);
    EXPECT_STREQ(shred_last_error(), "Failed to initialize random generator");
    // The statistics are reset even though init failed, while the error text names the failure.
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
    // The numbers below are counted from 1, so numbering must be at its start here.
    ASSERT_EQ(first, 1);
    wait_finished(first);
    shred_cleanup();
    // Cleanup drops the record of a finished job too: its number is unknown afterwards, not
    // complete.
    EXPECT_EQ(shred_progress(first), -1);
    int32_t next = submit_file_job("b");
    EXPECT_EQ(next, 2);  // cleanup keeps the numbering
    wait_finished(next);
    EXPECT_EQ(shred_init(), 0);
    EXPECT_EQ(shred_is_complete(next), -1);
    EXPECT_EQ(submit_file_job("c"), 1);
}

TEST_F(lifecycle, cleanup_stops_and_joins_running_jobs) {
    // Holds each worker inside a write, so the jobs are certain to be running when cleanup is
    // called. The hooks point to this local object and must be removed before it goes out of
    // scope.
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
    // Without this wait, cleanup could overtake a worker that has not reached its first write.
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
    // Unlike init, cleanup leaves the last error in place.
    EXPECT_STREQ(shred_last_error(), "Shredding operation cancelled by user");
    // A cancelled job neither truncates nor removes its file.
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(testing_support::file_size(path("big" + std::to_string(k))),
                  4 * SHRED_BUFFER_SIZE);
    // Not an exact match, since cleanup may also close a cached device that was already open at
    // the baseline.
    EXPECT_LE(count_open_fds(), baseline);
}

}  // namespace

namespace {

TEST_F(lifecycle, init_with_running_jobs_stops_them_and_leaves_the_texts_reset) {
    gate writes;
    std::string victim = path("victim");
    testing_support::write_file(victim, std::string(4 * SHRED_BUFFER_SIZE, 'v'));
    interpose::set_hook(fn::write, gate::hook, &writes);
    int32_t job = shred_file_async(victim.c_str(), SHRED_METHOD_GUTMANN);
    ASSERT_GT(job, 0);
    ASSERT_TRUE(writes.wait_arrivals(1));
    // Init has to join the worker, and that join opens the gate.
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
    // Numbering restarts at 1 although a job was running when init was called.
    EXPECT_EQ(submit_file_job("next"), 1);
}

}  // namespace
