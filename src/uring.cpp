// SPDX-License-Identifier: MIT
// Writes and syncs in flight together, through io_uring.
#include "uring.h"

#include <errno.h>
#include <liburing.h>
#include <stdlib.h>
#include <string.h>

namespace shred {

io_queue::~io_queue() {
    if (ring_ == nullptr) return;
    io_uring_queue_exit(ring_);
    free(ring_);
}

int io_queue::start(unsigned depth) {
    ring_ = static_cast<io_uring *>(calloc(1, sizeof(io_uring)));
    if (ring_ == nullptr) return ENOMEM;
    io_uring_params params;
    memset(&params, 0, sizeof params);
    const int result = io_uring_queue_init_params(depth, ring_, &params);
    if (result == 0) return 0;
    free(ring_);
    ring_ = nullptr;
    return -result;
}

namespace {

// Hands every queued entry to the kernel, through interruptions.
int submit_queued(io_uring *ring) {
    for (;;) {
        const int submitted = io_uring_submit(ring);
        if (submitted >= 0) return 0;
        if (submitted != -EINTR && submitted != -EAGAIN) return -submitted;
    }
}

}  // namespace

int io_queue::submit(int fd, const uint8_t *data, size_t length, int64_t offset, unsigned tag) {
    io_uring_sqe *entry = io_uring_get_sqe(ring_);
    if (entry == nullptr) return EBUSY;
    io_uring_prep_write(entry, fd, data, static_cast<unsigned>(length),
                        static_cast<uint64_t>(offset));
    io_uring_sqe_set_data64(entry, tag);
    return submit_queued(ring_);
}

int io_queue::submit_data_sync(int fd, unsigned tag) {
    io_uring_sqe *entry = io_uring_get_sqe(ring_);
    if (entry == nullptr) return EBUSY;
    io_uring_prep_fsync(entry, fd, IORING_FSYNC_DATASYNC);
    io_uring_sqe_set_data64(entry, tag);
    return submit_queued(ring_);
}

int io_queue::wait(unsigned *tag, int64_t *result) {
    io_uring_cqe *completion = nullptr;
    for (;;) {
        const int waited = io_uring_wait_cqe(ring_, &completion);
        if (waited == 0) break;
        if (waited != -EINTR && waited != -EAGAIN) return -waited;
    }
    *tag = static_cast<unsigned>(io_uring_cqe_get_data64(completion));
    *result = completion->res;
    io_uring_cqe_seen(ring_, completion);
    return 0;
}

}  // namespace shred
