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
// itself, instead. The ring's teardown waits for what is still in flight.
class io_queue {
public:
    io_queue() = default;
    ~io_queue();
    io_queue(const io_queue &) = delete;
    io_queue &operator=(const io_queue &) = delete;

    // 0, or the errno of the refusal.
    int start(unsigned depth);
    // Queues and submits one write of length bytes at offset; tag comes
    // back with its completion. 0, or the errno of a failed submission.
    int submit(int fd, const uint8_t *data, size_t length, int64_t offset, unsigned tag);
    // Queues and submits one fdatasync of fd. 0, or the errno of a failed
    // submission.
    int submit_data_sync(int fd, unsigned tag);
    // Waits for one completion: its tag and its result (bytes written, 0
    // for a sync, or -errno). 0, or the errno of a failed wait.
    int wait(unsigned *tag, int64_t *result);

private:
    io_uring *ring_ = nullptr;
};

}  // namespace shred

#endif  // SHRED_URING_H
