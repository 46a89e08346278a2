// SPDX-License-Identifier: MIT
// Writes and syncs in flight together, through io_uring.
#include "uring.h"

#include <errno.h>
#include <liburing.h>
#include <stdlib.h>
#include <string.h>

namespace shred {

namespace {

// Tags of the queue's own entries, past every caller's (unsigned) tag: an
// entry whose submission failed, and a cancellation. Not UINT64_MAX, which
// liburing takes for its own timeouts and drops unseen on older kernels.
constexpr uint64_t kSpentTag = UINT64_MAX - 1;
constexpr uint64_t kCancelTag = UINT64_MAX - 2;

// A submission that failed leaves its entry in the ring, where the next
// submission would hand it on after all: it becomes a no-op. The ring has
// no kernel polling thread, so the kernel reads an entry only within a
// submission call, and rewriting one it has not taken is safe.
void spend(io_uring_sqe *entry) {
    io_uring_prep_nop(entry);
    io_uring_sqe_set_data64(entry, kSpentTag);
}

// The kernel keeps the bound per submitting task, for bounded work
// (regular files: writes, syncs) and unbounded work alike; a task that
// submits later to the ring takes it up from the ring.
void bound_kernel_workers(io_uring *ring, unsigned workers) {
    unsigned values[2] = {workers, workers};
    (void)io_uring_register_iowq_max_workers(ring, values);
}

}  // namespace

io_queue::~io_queue() {
    if (ring_ == nullptr) return;
    // Where this drain fails, what is left in flight reads only memory its
    // owner kept mapped, having failed to drain it first.
    drain();
    io_uring_queue_exit(ring_);
    free(ring_);
}

int io_queue::start(unsigned depth, unsigned kernel_workers) {
    ring_ = static_cast<io_uring *>(calloc(1, sizeof(io_uring)));
    if (ring_ == nullptr) return ENOMEM;
    io_uring_params params;
    memset(&params, 0, sizeof params);
    const int result = io_uring_queue_init_params(depth, ring_, &params);
    if (result == 0) {
        if (kernel_workers > 0) bound_kernel_workers(ring_, kernel_workers);
        return 0;
    }
    free(ring_);
    ring_ = nullptr;
    return -result;
}

// Hands every queued entry to the kernel, through interruptions, counting
// what it took. The kernel may take fewer than it was offered, so this
// goes on until none is left.
int io_queue::submit_queued() {
    while (io_uring_sq_ready(ring_) > 0) {
        const int submitted = io_uring_submit(ring_);
        if (submitted > 0) {
            in_flight_ += static_cast<unsigned>(submitted);
            continue;
        }
        // Taking none of what is offered, without an error, is not a
        // thing the kernel does; looping on it would never end.
        if (submitted == 0) return EAGAIN;
        if (submitted != -EINTR && submitted != -EAGAIN) return -submitted;
    }
    return 0;
}

int io_queue::submit(int fd, const uint8_t *data, size_t length, int64_t offset, unsigned tag) {
    io_uring_sqe *entry = io_uring_get_sqe(ring_);
    if (entry == nullptr) return EBUSY;
    io_uring_prep_write(entry, fd, data, static_cast<unsigned>(length),
                        static_cast<uint64_t>(offset));
    io_uring_sqe_set_data64(entry, tag);
    const int error = submit_queued();
    if (error != 0) spend(entry);
    return error;
}

int io_queue::submit_data_sync(int fd, unsigned tag) {
    io_uring_sqe *entry = io_uring_get_sqe(ring_);
    if (entry == nullptr) return EBUSY;
    io_uring_prep_fsync(entry, fd, IORING_FSYNC_DATASYNC);
    io_uring_sqe_set_data64(entry, tag);
    const int error = submit_queued();
    if (error != 0) spend(entry);
    return error;
}

// Waits for the next completion of any entry, through interruptions, and
// consumes it. Always through liburing's one waiting function (which finds
// a completion already there without a system call): io_uring_wait_cqe()
// would look in the ring first itself, so whether that function ran would
// depend on how fast the kernel was.
int io_queue::next_completion(uint64_t *data, int64_t *result) {
    io_uring_cqe *completion = nullptr;
    for (;;) {
        const int waited = io_uring_wait_cqe_nr(ring_, &completion, 1);
        if (waited == 0) break;
        if (waited != -EINTR && waited != -EAGAIN) return -waited;
    }
    *data = io_uring_cqe_get_data64(completion);
    *result = completion->res;
    io_uring_cqe_seen(ring_, completion);
    if (in_flight_ > 0) --in_flight_;
    return 0;
}

int io_queue::wait(unsigned *tag, int64_t *result) {
    for (;;) {
        uint64_t data = 0;
        if (int error = next_completion(&data, result)) return error;
        if (data == kSpentTag || data == kCancelTag) continue;
        *tag = static_cast<unsigned>(data);
        return 0;
    }
}

int io_queue::reap_all() {
    while (in_flight_ > 0) {
        uint64_t data = 0;
        int64_t result = 0;
        if (int error = next_completion(&data, &result)) return error;
    }
    return 0;
}

int io_queue::drain() {
    if (ring_ == nullptr || reap_all() == 0) return 0;
    // The completions could not be waited for: the kernel is asked to
    // cancel whatever it still holds (a kernel before 5.19 refuses
    // IORING_ASYNC_CANCEL_ANY, and its entries end on their own), and
    // they are waited for once more.
    io_uring_sqe *entry = io_uring_get_sqe(ring_);
    if (entry != nullptr) {
        io_uring_prep_cancel64(entry, 0, IORING_ASYNC_CANCEL_ANY);
        io_uring_sqe_set_data64(entry, kCancelTag);
        if (submit_queued() != 0) spend(entry);
    }
    return reap_all();
}

}  // namespace shred
