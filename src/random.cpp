// SPDX-License-Identifier: MIT
// Random bytes, in three stages that each fill only what the one before left
// missing: the kernel's getrandom, the cached /dev/urandom descriptor, and
// the C library's rand() as a last resort. Also random names.
#include "random.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include "guards.h"
#include "shred.h"

namespace {

int g_urandom_fd = -1;
pthread_mutex_t g_random_mutex = PTHREAD_MUTEX_INITIALIZER;

constexpr char charset[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kCharsetSize = sizeof charset - 1;
constexpr size_t kNameChunk = 128;

// Kernel stage. Goes through the C library's getrandom(), which newer C
// libraries serve from the vDSO without a system call. No lock.
size_t fill_from_kernel(uint8_t *buffer, size_t length) {
    size_t filled = 0;
    while (filled < length) {
        ssize_t got = getrandom(buffer + filled, length - filled, 0);
        if (got > 0) {
            filled += static_cast<size_t>(got);
        } else if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        } else {
            break;  // 0, or ENOSYS and the like: the next stage takes over
        }
    }
    return filled;
}

// Opens the device into g_urandom_fd; caller holds g_random_mutex.
void open_device_locked() {
    if (g_urandom_fd < 0) g_urandom_fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
}

// Device stage. Holds the mutex across open and reads so that cleanup can
// never close the descriptor under a reader.
size_t fill_from_device(uint8_t *buffer, size_t filled, size_t length) {
    shred::mutex_guard lock(g_random_mutex);
    open_device_locked();
    if (g_urandom_fd < 0) return filled;
    while (filled < length) {
        ssize_t got = read(g_urandom_fd, buffer + filled, length - filled);
        if (got > 0) {
            filled += static_cast<size_t>(got);
        } else if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        } else {
            break;
        }
    }
    return filled;
}

// Last resort: the process's own rand() sequence, never seeded here.
void fill_from_rand(uint8_t *buffer, size_t filled, size_t length) {
    for (size_t k = filled; k < length; ++k) buffer[k] = static_cast<uint8_t>(rand() & 0xFF);
}

}  // namespace

namespace shred {

void fill_random(uint8_t *buffer, size_t length) {
    size_t filled = fill_from_kernel(buffer, length);
    if (filled < length) filled = fill_from_device(buffer, filled, length);
    if (filled < length) fill_from_rand(buffer, filled, length);
}

void random_name(char *buffer, size_t length) {
    uint8_t scratch[kNameChunk];
    for (size_t done = 0; done < length;) {
        size_t chunk = length - done < kNameChunk ? length - done : kNameChunk;
        fill_random(scratch, chunk);
        for (size_t k = 0; k < chunk; ++k) buffer[done + k] = charset[scratch[k] % kCharsetSize];
        done += chunk;
    }
    buffer[length] = '\0';
}

int random_device_open() {
    mutex_guard lock(g_random_mutex);
    open_device_locked();
    return g_urandom_fd >= 0 ? 0 : -1;
}

void random_device_close() {
    mutex_guard lock(g_random_mutex);
    if (g_urandom_fd < 0) return;
    close(g_urandom_fd);
    g_urandom_fd = -1;
}

}  // namespace shred

extern "C" {

int32_t shred_fill_random(uint8_t *buffer, size_t length) {
    if (buffer == nullptr || length == 0) return 0;
    shred::fill_random(buffer, length);
    return 0;
}

int32_t shred_random_init(void) { return shred::random_device_open(); }

void shred_random_cleanup(void) { shred::random_device_close(); }

int32_t shred_random_alphanumeric(char *buffer, size_t length) {
    if (buffer == nullptr || length == 0) return -1;
    shred::random_name(buffer, length);
    return 0;
}

}  // extern "C"
