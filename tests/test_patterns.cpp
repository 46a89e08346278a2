// SPDX-License-Identifier: MIT
// The method catalogue, pass schedules and fixed-pattern fills.
#include <gtest/gtest.h>
#include <limits.h>

#include <vector>

#include "fixture.h"
#include "shred.h"

namespace {

// Checks which pattern the library picks for each method and pass index, and how such a pattern is
// laid into a buffer. The schedule tests state their expectations with R, B and T and hand them to
// expect_pattern, which looks the pattern up and compares it field by field. The fill tests take
// real patterns from the same lookup and pass them to shred_fill_pattern_buffer, with marker bytes
// in the buffer to show what was written.
TEST(patterns_catalogue, names_and_passes) {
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

// Fields that a kind does not use are expected to be zero. Since expect_pattern compares all five,
// a random pattern with a leftover byte value fails, even though its kind is right.
struct expected_pattern {
    int32_t kind;
    uint8_t byte;
    uint8_t t0, t1, t2;
};

constexpr expected_pattern R{SHRED_PATTERN_RANDOM, 0, 0, 0, 0};
constexpr expected_pattern B(uint8_t value) { return {SHRED_PATTERN_BYTE, value, 0, 0, 0}; }
constexpr expected_pattern T(uint8_t a, uint8_t b, uint8_t c) {
    return {SHRED_PATTERN_TRIPLE, 0, a, b, c};
}

// The method and index are repeated in each message because callers run this in loops, where the
// line of the failure alone would not tell which case broke.
void expect_pattern(shred_method method, int32_t index, const expected_pattern &want) {
    shred_pattern got = shred_get_pattern(method, index);
    EXPECT_EQ(got.kind, want.kind) << "method " << method << " index " << index;
    EXPECT_EQ(got.byte, want.byte) << "method " << method << " index " << index;
    EXPECT_EQ(got.triple[0], want.t0) << "method " << method << " index " << index;
    EXPECT_EQ(got.triple[1], want.t1) << "method " << method << " index " << index;
    EXPECT_EQ(got.triple[2], want.t2) << "method " << method << " index " << index;
}

TEST(patterns, quick_is_random_everywhere) {
    for (int32_t index : {0, 1, 2, 34, 1000, -1, INT32_MAX, INT32_MIN})
        expect_pattern(SHRED_METHOD_QUICK, index, R);
}

// Outside its table a DoD method gives random and does not wrap. Index 3 of the 3-pass method and
// index 7 of the 7-pass one would give 0x00 again if the index were reduced modulo the table size,
// as would -3 for the 3-pass table.
TEST(patterns, dod_tables_and_their_outside) {
    const expected_pattern dod3[] = {B(0x00), B(0xFF), R};
    for (int32_t i = 0; i < 3; ++i) expect_pattern(SHRED_METHOD_DOD_3PASS, i, dod3[i]);
    const expected_pattern dod7[] = {B(0x00), B(0xFF), R, B(0x00), B(0xFF), R, R};
    for (int32_t i = 0; i < 7; ++i) expect_pattern(SHRED_METHOD_DOD_7PASS, i, dod7[i]);

    for (int32_t index : {3, 4, 100, -1, -3, INT32_MIN})
        expect_pattern(SHRED_METHOD_DOD_3PASS, index, R);
    for (int32_t index : {7, 9, 1000, -1, -3, INT32_MIN})
        expect_pattern(SHRED_METHOD_DOD_7PASS, index, R);
}

// Indices 9 to 24 step through the bytes n * 0x11, so index 14 gives 5 * 0x11 = 0x55. Each group
// of three triples holds the rotations of one sequence, and indices 25 to 27 repeat 6 to 8.
TEST(patterns, gutmann_full_sequence) {
    const expected_pattern gutmann[35] = {
        R,
        R,
        R,
        R,
        B(0x55),
        B(0xAA),
        T(0x92, 0x49, 0x24),
        T(0x49, 0x24, 0x92),
        T(0x24, 0x92, 0x49),
        B(0x00),
        B(0x11),
        B(0x22),
        B(0x33),
        B(0x44),
        B(0x55),
        B(0x66),
        B(0x77),
        B(0x88),
        B(0x99),
        B(0xAA),
        B(0xBB),
        B(0xCC),
        B(0xDD),
        B(0xEE),
        B(0xFF),
        T(0x92, 0x49, 0x24),
        T(0x49, 0x24, 0x92),
        T(0x24, 0x92, 0x49),
        T(0x6D, 0xB6, 0xDB),
        T(0xB6, 0xDB, 0x6D),
        T(0xDB, 0x6D, 0xB6),
        R,
        R,
        R,
        R,
    };
    for (int32_t i = 0; i < 35; ++i) expect_pattern(SHRED_METHOD_GUTMANN, i, gutmann[i]);
    for (int32_t index : {35, 36, 1000, -1, -9, INT32_MIN})
        expect_pattern(SHRED_METHOD_GUTMANN, index, R);
}

// The index is reduced with C's %, which keeps the sign of the dividend: remainder 0 gives 0x00, 1
// gives 0xFF and anything else random. So 100 % 3 = 1 gives 0xFF, while -4 % 3 = -1 gives random,
// where a mathematical modulo would give 2.
TEST(patterns, custom_and_unknown_cycle_by_signed_remainder) {
    struct case_t {
        int32_t index;
        expected_pattern want;
    } cases[] = {
        {0, B(0x00)},  {1, B(0xFF)}, {2, R},  {3, B(0x00)}, {100, B(0xFF)},
        {-3, B(0x00)}, {-1, R},      {-2, R}, {-4, R},      {INT32_MAX, B(0xFF)},
    };
    for (shred_method method : {SHRED_METHOD_CUSTOM, 5, -1, INT32_MIN})
        for (const case_t &c : cases) expect_pattern(method, c.index, c.want);
}

TEST(patterns_fill, triple_restarts_at_buffer_start_and_stays_inside_length) {
    shred_pattern triple = shred_get_pattern(SHRED_METHOD_GUTMANN, 28);  // 6D B6 DB
    for (size_t length : {1u, 2u, 3u, 4u, 5u, 7u}) {
        // The four extra bytes are a guard. Their value 0x5A occurs nowhere in the triple, so a
        // write past the length cannot go unnoticed.
        std::vector<uint8_t> buffer(length + 4, 0x5A);
        shred_fill_pattern_buffer(&triple, buffer.data(), length);
        for (size_t k = 0; k < length; ++k)
            EXPECT_EQ(buffer[k], triple.triple[k % 3]) << "length " << length << " byte " << k;
        for (size_t k = length; k < buffer.size(); ++k)
            EXPECT_EQ(buffer[k], 0x5A) << "written behind length " << length;
    }

    // No position is carried over: a second fill starts again with t0.
    std::vector<uint8_t> buffer(SHRED_BUFFER_SIZE);
    shred_fill_pattern_buffer(&triple, buffer.data(), buffer.size());
    // The first fill ends after 65536 bytes, one byte into a triple. A carried position would make
    // this short fill begin with 0xB6; restarting rewrites the same two bytes, which is why the
    // loop below can still expect one unbroken sequence.
    shred_fill_pattern_buffer(&triple, buffer.data(), 2);
    EXPECT_EQ(buffer[0], 0x6D);
    EXPECT_EQ(buffer[1], 0xB6);
    for (size_t k = 0; k < buffer.size(); ++k) ASSERT_EQ(buffer[k], triple.triple[k % 3]) << k;
    EXPECT_EQ(buffer.back(), 0x6D);  // 65536 % 3 == 1
}

// The length is one short of the buffer, so the last byte must keep its 0x00 while the 99 before
// it become 0xFF.
TEST(patterns_fill, byte_pattern_fills_exactly_the_length) {
    shred_pattern ones = shred_get_pattern(SHRED_METHOD_DOD_3PASS, 1);
    std::vector<uint8_t> buffer(100, 0x00);
    shred_fill_pattern_buffer(&ones, buffer.data(), 99);
    for (size_t k = 0; k < 99; ++k) ASSERT_EQ(buffer[k], 0xFF);
    EXPECT_EQ(buffer[99], 0x00);
}

// The pattern would write 0x00, so a surviving 0x77 proves that nothing was written. The null
// buffer comes with a non-zero length, so the pointer itself has to be checked.
TEST(patterns_fill, null_or_empty_arguments_write_nothing) {
    shred_pattern zero = shred_get_pattern(SHRED_METHOD_DOD_3PASS, 0);
    std::vector<uint8_t> buffer(16, 0x77);
    shred_fill_pattern_buffer(&zero, buffer.data(), 0);
    shred_fill_pattern_buffer(nullptr, buffer.data(), buffer.size());
    shred_fill_pattern_buffer(&zero, nullptr, buffer.size());
    for (uint8_t byte : buffer) EXPECT_EQ(byte, 0x77);
}

TEST(patterns_fill, random_kind_goes_to_the_random_source) {
    interpose::scope faults;
    shred_pattern random = shred_get_pattern(SHRED_METHOD_QUICK, 0);
    std::vector<uint8_t> buffer(4096, 0);
    shred_fill_pattern_buffer(&random, buffer.data(), buffer.size());
    EXPECT_GE(interpose::calls(interpose::fn::getrandom), 1);
    size_t zeros = 0;
    for (uint8_t byte : buffer) zeros += byte == 0;
    // A buffer left untouched would count 4096 zeros. The bound lies far above the expected 4096 /
    // 256, so chance practically never fails the test.
    EXPECT_LT(zeros, 100u);  // about 16 expected
}

}  // namespace
