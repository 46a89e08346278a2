// SPDX-License-Identifier: MIT
// The direct write ring: waits for its completions that fail, and what
// becomes of the chunk buffers the writes in flight read from.
#include <errno.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "fixture.h"
#include "shred.h"

namespace {

using interpose::fn;
using testing_support::exists;
using testing_support::msg;
using testing_support::options_of;
using testing_support::write_file;

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kBlock = 4096;

class uring : public testing_support::shred_test {};

// Why a file in `dir` cannot be written through an io_uring with
// O_DIRECT here, or "" where it can.
std::string direct_ring_refused(const std::string &dir) {
    struct io_uring_params params;
    memset(&params, 0, sizeof params);
    const int ring = static_cast<int>(syscall(__NR_io_uring_setup, 4, &params));
    if (ring < 0) return std::string("io_uring refused: ") + strerror(errno);
    close(ring);
    const std::string probe = dir + "/direct-probe";
    const int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0600);
    if (fd < 0) return std::string("O_DIRECT refused at the open: ") + strerror(errno);
    void *block = aligned_alloc(kBlock, kBlock);
    memset(block, 0, kBlock);
    const ssize_t wrote = write(fd, block, kBlock);
    const int error = errno;
    free(block);
    close(fd);
    unlink(probe.c_str());
    if (wrote != static_cast<ssize_t>(kBlock))
        return std::string("O_DIRECT refused at the write: ") + strerror(error);
    return "";
}

// A wait for the direct ring's completions fails while its first chunks
// are in flight (the library waits only then), or the third chunk's
// submission fails with two in flight. The file fails with that error and
// stays, nothing counted as shredded, and no chunk buffer is unmapped
// while the kernel may still read it: after a second failed wait the
// writes are cancelled and waited for, and where every wait fails the
// buffers stay mapped. An interrupted wait is only waited again.
TEST_F(uring, a_failed_wait_or_submission_fails_the_file_and_unmaps_no_buffer_in_flight) {
    const std::string refused = direct_ring_refused(dir_.path());
    if (!refused.empty()) GTEST_SKIP() << refused << " in " << dir_.path();
    struct case_t {
        const char *name;
        fn f;
        int error;
        int skip;
        int times;  // -1: every call
        bool shredded;
    } cases[] = {
        {"wait interrupted three times, waited again", fn::io_uring_wait, EINTR, 0, 3, true},
        {"wait failed once, drained", fn::io_uring_wait, EBADR, 0, 1, false},
        {"wait failed twice, cancelled and drained", fn::io_uring_wait, EBADR, 0, 2, false},
        {"wait failing always, buffers left mapped", fn::io_uring_wait, EBADR, 0, -1, false},
        {"third submission refused", fn::io_uring_submit, ENOMEM, 2, 1, false},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        interpose::reset();
        const std::string victim = path("victim");
        const size_t size = 4 * kMiB + kBlock + 17;  // four chunks in flight, and a tail
        write_file(victim, std::string(size, 'v'));
        shred_options options = options_of();
        options.method = SHRED_METHOD_CUSTOM;
        options.passes = 1;
        shred_outcome outcome = testing_support::fresh_outcome();
        interpose::watch_unmapping();
        interpose::fail(c.f, c.error, c.skip, c.times);
        interpose::fail(fn::sync_file_range, ENOSYS);  // the direct path, not behind
        const int32_t result = shred_path(victim.c_str(), &options, &outcome);
        const int submitted = interpose::calls(fn::io_uring_submit);
        const int unmapped_in_flight = interpose::unmapped_in_flight();
        interpose::reset();
        ASSERT_GT(submitted, 0) << "the direct ring was not used";
        if (interpose::available(fn::munmap)) {
            EXPECT_EQ(unmapped_in_flight, 0);
        }
        if (c.shredded) {
            EXPECT_EQ(result, 0) << outcome.message;
            EXPECT_FALSE(exists(victim));
            EXPECT_EQ(outcome.files_shredded, 1);
            continue;
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_STREQ(
            outcome.message,
            msg("Write failed on pass 1: %s (%s)", victim.c_str(), strerror(c.error)).c_str());
        EXPECT_EQ(outcome.files_shredded, 0);
        EXPECT_EQ(outcome.files_failed, 1);
        EXPECT_TRUE(exists(victim));
        unlink(victim.c_str());
    }
}

}  // namespace
