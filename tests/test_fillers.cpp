// SPDX-License-Identifier: MIT
// The filler threads of one large file whose random bytes come from the
// kernel: its chunks land whole and in order.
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
using testing_support::fresh_outcome;
using testing_support::options_of;
using testing_support::read_file;
using testing_support::write_file;

constexpr int64_t kChunk = SHRED_BUFFER_SIZE;

class fillers : public testing_support::shred_test {};

// The fillers' chunks land in order: one fixed pass behind it shows every
// byte was written, and the random pass after it leaves no run of zeros.
TEST_F(fillers, one_large_file_with_fillers_is_overwritten_whole) {
    const std::string victim = path("victim"), witness = path("witness");
    const size_t size = 40 * kChunk + 123;
    for (int32_t threads : {2, 8}) {
        SCOPED_TRACE(threads);
        write_file(victim, std::string(size, 'v'));
        ASSERT_EQ(link(victim.c_str(), witness.c_str()), 0);
        interpose::fail(fn::ftruncate, EIO);
        shred_options options =
            options_of(SHRED_FLAG_ALLOW_HARD_LINKS | SHRED_FLAG_KERNEL_RANDOM, threads);
        options.method = SHRED_METHOD_QUICK;
        shred_outcome outcome = fresh_outcome();
        ASSERT_EQ(shred_path(victim.c_str(), &options, &outcome), 0) << outcome.message;
        interpose::reset();
        EXPECT_EQ(outcome.bytes_written, static_cast<int64_t>(size));
        const std::string left = read_file(witness);
        ASSERT_EQ(left.size(), size);
        // A random chunk of 64 KiB never holds 64 equal bytes in a row, so
        // any such run would be a chunk written twice or not at all.
        for (size_t offset = 0; offset + 64 <= size; offset += kChunk / 4)
            EXPECT_NE(left.substr(offset, 64), std::string(64, left[offset])) << offset;
        EXPECT_EQ(left.find(std::string(32, 'v')), std::string::npos);
        // Consecutive chunks differ: none was written from a stale buffer.
        for (size_t chunk = 1; chunk < 40; ++chunk)
            EXPECT_NE(left.substr(chunk * kChunk, 256), left.substr((chunk - 1) * kChunk, 256));
        unlink(witness.c_str());
    }
}

TEST_F(fillers, without_fillers_the_writer_fills_its_own_buffer) {
    const std::string victim = path("victim");
    write_file(victim, std::string(20 * kChunk, 'v'));
    interpose::fail(fn::pthread_create, EAGAIN);
    shred_options options = options_of(SHRED_FLAG_KERNEL_RANDOM, 4);
    shred_outcome outcome = fresh_outcome();
    EXPECT_EQ(shred_path(victim.c_str(), &options, &outcome), 0) << outcome.message;
    interpose::reset();
    EXPECT_EQ(outcome.bytes_written, 20 * kChunk);
    EXPECT_FALSE(testing_support::exists(victim));
}

}  // namespace
