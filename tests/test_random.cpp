// SPDX-License-Identifier: MIT
// The random source's three stages, the cached device, and random names.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "shred.h"

using interpose::fn;
using testing_support::count_open_fds;

namespace {

// Drives the random source through its fallback order: the getrandom call, then the device
// /dev/urandom, then rand(). Tests switch stages off or shorten them through interpose, then judge
// by call counts, by open descriptors and, for rand(), by replaying the same seed. The device
// descriptor is cached by the library across calls, so the fixture drops it around each test.
// Names are built on the same source, and this charset maps random bytes to their characters.
constexpr const char *kCharset = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Cleanup runs on both sides of a test because a descriptor cached earlier would upset the open
// counts and the descriptor baselines. faults_ is a member, so it is built before SetUp and
// destroyed after TearDown.
class random : public ::testing::Test {
protected:
    void SetUp() override { shred_random_cleanup(); }
    void TearDown() override { shred_random_cleanup(); }
    interpose::scope faults_;
};

// The bytes that the last-resort stage would produce after srand(seed).
std::vector<uint8_t> rand_bytes(unsigned seed, size_t count) {
    srand(seed);
    std::vector<uint8_t> bytes(count);
    for (uint8_t &byte : bytes) byte = static_cast<uint8_t>(rand() & 0xFF);
    return bytes;
}

void disable_kernel_stage() { interpose::fail(fn::getrandom, ENOSYS); }

// The path filter confines the failure to the device, so opens of other files are not affected.
void disable_device_stage() {
    interpose::match_path(fn::open, "/dev/urandom");
    interpose::fail(fn::open, EACCES);
}

TEST_F(random, kernel_serves_everything_when_it_can) {
    std::vector<uint8_t> buffer(SHRED_BUFFER_SIZE, 0);
    EXPECT_EQ(shred_fill_random(buffer.data(), buffer.size()), 0);
    EXPECT_EQ(interpose::calls(fn::getrandom), 1);
    EXPECT_EQ(interpose::calls(fn::read), 0);
    EXPECT_NE(buffer, std::vector<uint8_t>(buffer.size(), 0));
}

TEST_F(random, kernel_retries_interruptions_and_short_results) {
    interpose::fail(fn::getrandom, EINTR, 0, 2);
    interpose::limit(fn::getrandom, 1000);
    std::vector<uint8_t> buffer(4500, 0);
    shred_fill_random(buffer.data(), buffer.size());
    // The 4500 bytes take four full calls and one of 500. Interrupted calls are counted too, and
    // they must not send the work on to the device.
    EXPECT_EQ(interpose::calls(fn::getrandom), 2 + 5);  // two EINTR, then 1000 bytes a call
    EXPECT_EQ(interpose::calls(fn::read), 0);
}

TEST_F(random, device_takes_over_when_kernel_is_missing) {
    disable_kernel_stage();
    std::vector<uint8_t> buffer(20000, 0);
    shred_fill_random(buffer.data(), buffer.size());
    // One ENOSYS is enough to leave the kernel stage for this fill; only EINTR is worth another
    // try.
    EXPECT_EQ(interpose::calls(fn::getrandom), 1);
    EXPECT_GE(interpose::calls(fn::read), 1);
    EXPECT_NE(buffer, std::vector<uint8_t>(buffer.size(), 0));
}

TEST_F(random, rand_fills_what_kernel_and_device_left_missing) {
    disable_kernel_stage();
    disable_device_stage();
    std::vector<uint8_t> expected = rand_bytes(1234, 300);
    // Computing the expected bytes advanced the generator, so it is rewound here.
    srand(1234);
    std::vector<uint8_t> buffer(300, 0);
    EXPECT_EQ(shred_fill_random(buffer.data(), buffer.size()), 0);
    EXPECT_EQ(buffer, expected);
}

TEST_F(random, each_stage_keeps_the_bytes_already_obtained) {
    // The kernel delivers 100 bytes, then stops with a result of 0; the
    // device delivers 50 more and fails; rand() supplies the rest.
    interpose::limit(fn::getrandom, 100);
    interpose::fail(fn::getrandom, 0, /*skip=*/1);
    interpose::limit(fn::read, 50);
    interpose::fail(fn::read, EIO, /*skip=*/1);
    std::vector<uint8_t> tail = rand_bytes(99, 350);
    srand(99);
    std::vector<uint8_t> buffer(500, 0);
    shred_fill_random(buffer.data(), buffer.size());
    // The first 100 + 50 bytes come from the earlier stages. Byte 150 must equal the first rand()
    // result, so rand() is called only for the bytes still missing.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 150, buffer.end()), tail);
    EXPECT_NE(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 150),
              std::vector<uint8_t>(150, 0));
    EXPECT_EQ(interpose::calls(fn::getrandom), 2);
    EXPECT_EQ(interpose::calls(fn::read), 2);
}

TEST_F(random, null_or_empty_buffer_is_a_no_op) {
    uint8_t byte = 0x33;
    EXPECT_EQ(shred_fill_random(nullptr, 16), 0);
    EXPECT_EQ(shred_fill_random(&byte, 0), 0);
    EXPECT_EQ(byte, 0x33);
    EXPECT_EQ(interpose::calls(fn::getrandom), 0);
}

TEST_F(random, device_is_opened_once_and_closed_by_cleanup) {
    int baseline = count_open_fds();
    EXPECT_EQ(shred_random_init(), 0);
    EXPECT_EQ(shred_random_init(), 0);
    EXPECT_EQ(count_open_fds(), baseline + 1);
    shred_random_cleanup();
    shred_random_cleanup();
    EXPECT_EQ(count_open_fds(), baseline);

    // A fill that needs the device after cleanup opens it again and keeps it.
    disable_kernel_stage();
    std::vector<uint8_t> buffer(64, 0);
    int opens_before = interpose::calls(fn::open);
    shred_fill_random(buffer.data(), buffer.size());
    EXPECT_EQ(count_open_fds(), baseline + 1);
    shred_fill_random(buffer.data(), buffer.size());
    EXPECT_EQ(interpose::calls(fn::open), opens_before + 1);
    shred_random_cleanup();
    EXPECT_EQ(count_open_fds(), baseline);
}

TEST_F(random, init_reports_an_unopenable_device) {
    disable_device_stage();
    EXPECT_EQ(shred_random_init(), -1);
    EXPECT_STREQ(shred_last_error(), "No error");  // this layer writes no text
}

// A read error must neither close the descriptor nor cause a new open: two failing fills together
// make one open and leave one descriptor.
TEST_F(random, failed_device_read_keeps_descriptor_cached) {
    disable_kernel_stage();
    interpose::fail(fn::read, EIO);
    int baseline = count_open_fds();
    std::vector<uint8_t> buffer(32, 0);
    shred_fill_random(buffer.data(), buffer.size());
    shred_fill_random(buffer.data(), buffer.size());
    EXPECT_EQ(count_open_fds(), baseline + 1);
    EXPECT_EQ(interpose::calls(fn::open), 1);
}

TEST_F(random, names_use_the_charset_and_end_with_nul) {
    // 128 and 129 lie on either side of the chunk size. The length does not count the NUL, so a
    // caller's buffer needs length + 1 bytes; the last '#' guards the byte after that.
    for (size_t length : {1u, 16u, 128u, 129u, 300u}) {
        std::string buffer(length + 2, '#');
        EXPECT_EQ(shred_random_alphanumeric(buffer.data(), length), 0);
        for (size_t k = 0; k < length; ++k)
            ASSERT_NE(strchr(kCharset, buffer[k]), nullptr) << "length " << length;
        EXPECT_EQ(buffer[length], '\0');
        EXPECT_EQ(buffer[length + 1], '#');
    }
}

TEST_F(random, name_maps_each_byte_modulo_62_in_chunks_of_128) {
    disable_kernel_stage();
    disable_device_stage();
    std::vector<uint8_t> bytes = rand_bytes(7, 300);
    srand(7);
    std::string name(301, '#');
    ASSERT_EQ(shred_random_alphanumeric(name.data(), 300), 0);
    // A byte of 255 gives 255 % 62 = 7, the letter 'h'. The rand() sequence runs on across chunks,
    // so one list of 300 bytes predicts the whole name.
    for (size_t k = 0; k < 300; ++k) ASSERT_EQ(name[k], kCharset[bytes[k] % 62]) << k;
    EXPECT_EQ(interpose::calls(fn::getrandom), 3);  // 128 + 128 + 44
}

// Unlike shred_fill_random, which returns 0 for such arguments, this reports -1. For a zero length
// not even the NUL is written.
TEST_F(random, name_refuses_null_or_zero_length) {
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(shred_random_alphanumeric(nullptr, 16), -1);
    EXPECT_EQ(shred_random_alphanumeric(buffer, 0), -1);
    EXPECT_EQ(buffer[0], 'x');
}

}  // namespace
