// SPDX-License-Identifier: MIT
// The keyed stream of the random passes: its own bytes for every file, and
// none of libcrypto where the kernel's bytes are asked for.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "fixture.h"
#include "shred.h"

namespace {

using interpose::fn;
using testing_support::fresh_outcome;
using testing_support::options_of;
using testing_support::read_file;
using testing_support::write_file;

constexpr size_t kChunk = SHRED_BUFFER_SIZE;
constexpr size_t kMiB = size_t{1} << 20;

class stream : public testing_support::shred_test {
protected:
    // Shreds `name` (Quick, `flags` added) with its truncation failing, so
    // that a second name of the file keeps what the random pass left.
    std::string random_pass_of(const std::string &name, size_t size, uint32_t flags) {
        const std::string victim = path(name), witness = path(name + ".witness");
        write_file(victim, std::string(size, 'v'));
        EXPECT_EQ(link(victim.c_str(), witness.c_str()), 0);
        interpose::fail(fn::ftruncate, EIO);
        shred_options options = options_of(SHRED_FLAG_ALLOW_HARD_LINKS | flags);
        shred_outcome outcome = fresh_outcome();
        EXPECT_EQ(shred_path(victim.c_str(), &options, &outcome), 0) << outcome.message;
        interpose::fail(fn::ftruncate, 0, 0, 0);
        EXPECT_EQ(outcome.bytes_written, static_cast<int64_t>(size));
        return read_file(witness);
    }
};

// Random bytes never hold a run of 64 equal bytes, nor the old contents.
void expect_random(const std::string &bytes) {
    for (size_t offset = 0; offset + 64 <= bytes.size(); offset += kChunk / 2)
        EXPECT_NE(bytes.substr(offset, 64), std::string(64, bytes[offset])) << offset;
    EXPECT_EQ(bytes.find(std::string(16, 'v')), std::string::npos);
}

// Two files get different bytes, and no stretch of one repeats another:
// through the page cache, and with direct I/O and an unaligned tail.
TEST_F(stream, two_files_never_get_the_same_bytes) {
    for (size_t size : {3 * kChunk + 7, 2 * kMiB + 4097}) {
        SCOPED_TRACE(size);
        const std::string first = random_pass_of("a" + std::to_string(size), size, 0);
        const std::string second = random_pass_of("b" + std::to_string(size), size, 0);
        ASSERT_EQ(first.size(), size);
        ASSERT_EQ(second.size(), size);
        expect_random(first);
        expect_random(second);
        EXPECT_NE(first, second);
        for (size_t offset = 0; offset + 32 <= size; offset += size / 7)
            EXPECT_EQ(second.find(first.substr(offset, 32)), std::string::npos) << offset;
        EXPECT_EQ(first.find(first.substr(size - 32)), size - 32);
    }
    EXPECT_EQ(interpose::calls(fn::cipher), 4);  // one stream per file
}

// The kernel-only option, and the first tier, never reach libcrypto; the
// stream makes one cipher context per file.
TEST_F(stream, kernel_random_makes_no_libcrypto_call) {
    const size_t size = kMiB + 3 * kChunk + 1;
    expect_random(random_pass_of("kernel", size, SHRED_FLAG_KERNEL_RANDOM));
    EXPECT_EQ(interpose::calls(fn::cipher), 0);
    EXPECT_GE(interpose::calls(fn::getrandom), 3);  // two direct chunks, the tail, the name

    write_file(path("first"), std::string(size, 'v'));
    ASSERT_EQ(shred_file(path("first").c_str(), SHRED_METHOD_DOD_3PASS), 0) << shred_last_error();
    EXPECT_EQ(interpose::calls(fn::cipher), 0);

    interpose::reset();
    expect_random(random_pass_of("keyed", size, 0));
    EXPECT_EQ(interpose::calls(fn::cipher), 1);
    EXPECT_LE(interpose::calls(fn::getrandom), 2);  // the key, and the file's random name
}

// A stream libcrypto refuses to start falls back to the kernel's bytes.
TEST_F(stream, without_a_cipher_the_kernel_fills_the_pass) {
    interpose::fail(fn::cipher, ENOMEM);
    const std::string left = random_pass_of("victim", 5 * kChunk + 9, 0);
    expect_random(left);
    EXPECT_GE(interpose::calls(fn::getrandom), 5);
}

}  // namespace
