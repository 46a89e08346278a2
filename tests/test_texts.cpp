// SPDX-License-Identifier: MIT
// The library frame: the last-error and statistics texts, and the clock.
#include <gtest/gtest.h>
#include <limits.h>

#include <string>

#include "fixture.h"
#include "shred.h"

using testing_support::kZeroStats;

namespace {

TEST(frame, initial_state_before_any_call) {
    // Each CTest case runs in a fresh process, so this is the state at load.
    EXPECT_STREQ(shred_last_error(), "No error");
    EXPECT_STREQ(shred_stats_json(), kZeroStats);
}

TEST(frame, set_and_clear_keep_the_address) {
    // A caller may hold the returned pointer across later calls and read the current text through
    // it. EXPECT_EQ compares the two addresses here, EXPECT_STREQ the characters.
    const char *before = shred_last_error();
    shred_set_error("Failed to open file for writing: %s (%s)", "/x", "Permission denied");
    EXPECT_EQ(shred_last_error(), before);
    EXPECT_STREQ(shred_last_error(), "Failed to open file for writing: /x (Permission denied)");
    shred_clear_error();
    EXPECT_EQ(shred_last_error(), before);
    EXPECT_STREQ(shred_last_error(), "No error");
}

TEST(frame, long_message_is_cut_at_1023_bytes) {
    std::string long_path(2000, 'p');
    shred_set_error("File not found or cannot stat: %s", long_path.c_str());
    // The fixed part takes 31 characters, so 992 of the 2000 p's survive: 31 + 992 = 1023.
    std::string expected = ("File not found or cannot stat: " + long_path).substr(0, 1023);
    EXPECT_EQ(std::string(shred_last_error()), expected);

    // A shorter message afterwards leaves nothing of the long one behind.
    shred_set_error("%s", "short");
    EXPECT_STREQ(shred_last_error(), "short");
}

TEST(frame, stats_replace_whole_text_with_signed_values) {
    const char *before = shred_stats_json();
    shred_record_stats(7, 7000, 21, 99);
    // A running total would show here as 7 + 1 = 8 files instead of 1. The negative duration must
    // come out as it went in.
    shred_record_stats(1, 100, 1, -5);
    EXPECT_EQ(shred_stats_json(), before);
    EXPECT_STREQ(shred_stats_json(),
                 "{\"files_shredded\":1,\"bytes_overwritten\":100,\"passes_completed\":1,"
                 "\"duration_ms\":-5}");

    // INT64_MIN prints as 20 characters with its sign and INT64_MAX as 19, so this text is within
    // one character of the longest possible; a buffer too short for it would lose the closing
    // brace.
    shred_record_stats(INT64_MIN, INT64_MAX, INT64_MIN, INT64_MIN);
    EXPECT_STREQ(shred_stats_json(),
                 "{\"files_shredded\":-9223372036854775808,\"bytes_overwritten\":"
                 "9223372036854775807,\"passes_completed\":-9223372036854775808,"
                 "\"duration_ms\":-9223372036854775808}");
}

TEST(frame_clock, truncates_microseconds_to_whole_milliseconds) {
    interpose::scope faults;
    // The remainder is dropped, not rounded: {1, 999999} gives 1000 + 999 = 1999, where rounding
    // would give 2000. The last result needs more than 32 bits.
    struct case_t {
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
    EXPECT_GT(first, int64_t{1600000000000});  // after 2020
    // The wall clock can be set back between the readings, so the second may lag by up to 1000 ms.
    EXPECT_GE(shred_get_time_ms() + 1000, first);
}

}  // namespace
