// SPDX-License-Identifier: MIT
// Several writes of one file in flight at once, through io_uring.
#ifndef SHRED_URING_H
#define SHRED_URING_H

#include <stddef.h>
#include <stdint.h>

struct io_uring;

namespace shred {

// A submission ring of a few entries for one file's direct writes. Where
// the kernel has no io_uring or refuses it (ENOSYS, EPERM, the
// kernel.io_uring_disabled sysctl), start() fails and the caller writes
// one chunk at a time instead.
class write_queue {
public:
    write_queue() = default;
    ~write_queue();
    write_queue(const write_queue &) = delete;
    write_queue &operator=(const write_queue &) = delete;

    // 0, or the errno of the refusal.
    int start(unsigned depth);
    // Queues and submits one write of length bytes at offset; tag comes
    // back with its completion. 0, or the errno of a failed submission.
    int submit(int fd, const uint8_t *data, size_t length, int64_t offset, unsigned tag);
    // Waits for one completion: its tag and its result (bytes written, or
    // -errno). 0, or the errno of a failed wait.
    int wait(unsigned *tag, int64_t *result);

private:
    io_uring *ring_ = nullptr;
};

}  // namespace shred

#endif  // SHRED_URING_H
