// SPDX-License-Identifier: MIT
// Writes and syncs in flight together, through io_uring.
#ifndef SHRED_URING_H
#define SHRED_URING_H

#include <stddef.h>
#include <stdint.h>

struct io_uring;

namespace shred {

// A submission ring of a few entries: one file's direct writes, or the
// data syncs of a walk worker's files. Where the kernel has no io_uring or
// refuses it (ENOSYS, EPERM, the kernel.io_uring_disabled sysctl), start()
// fails and the caller writes one chunk at a time, or syncs each file
// itself, instead.
//
// Tearing a ring down does not wait for what the kernel still holds: the
// kernel cancels it and finishes in the background. The owner therefore
// drains the queue (drain()) before it frees memory that entries in flight
// read from; the destructor drains as well, before the teardown.
class io_queue {
public:
    io_queue() = default;
    ~io_queue();
    io_queue(const io_queue &) = delete;
    io_queue &operator=(const io_queue &) = delete;

    // 0, or the errno of the refusal. KERNEL_WORKERS, when not 0, bounds
    // the kernel's io_uring workers (the iou-wrk tasks that run what
    // cannot complete at once, such as syncs) of each thread submitting to
    // the ring, to that many of each of the kernel's two kinds; where the
    // kernel cannot bound them (before 5.15) the ring works all the same.
    int start(unsigned depth, unsigned kernel_workers = 0);
    // Queues and submits one write of length bytes at offset; tag comes
    // back with its completion. 0, or the errno of a failed submission,
    // after which the entry is never handed on.
    int submit(int fd, const uint8_t *data, size_t length, int64_t offset, unsigned tag);
    // Queues and submits one fdatasync of fd. 0, or the errno of a failed
    // submission, as submit().
    int submit_data_sync(int fd, unsigned tag);
    // Waits for one completion: its tag and its result (bytes written, 0
    // for a sync, or -errno). 0, or the errno of a failed wait. The caller
    // waits only while one of its entries is in flight.
    int wait(unsigned *tag, int64_t *result);
    // Waits until every entry the kernel took has completed, the
    // completions dropped. Where a wait fails, every entry is cancelled and
    // waited for once more. 0, or the errno of the wait that failed again:
    // entries may then still be in flight, and the memory they read from
    // must stay mapped.
    int drain();
    // No entry in flight: what a lender checks once its ring is handed back.
    bool idle() const { return in_flight_ == 0; }

private:
    int submit_queued();
    int next_completion(uint64_t *data, int64_t *result);
    int reap_all();

    io_uring *ring_ = nullptr;
    unsigned in_flight_ = 0;  // entries the kernel took, their completions not consumed
};

}  // namespace shred

#endif  // SHRED_URING_H
