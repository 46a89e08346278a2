// Internal interface shared by the library's source files. Nothing here is
// exported: the library is built with hidden visibility and a version script
// that exports only the shred_* functions of shred.h.
#ifndef SHRED_INTERNAL_H
#define SHRED_INTERNAL_H

#include <pthread.h>
#include <stdint.h>
#include <sys/stat.h>

#include <atomic>

#include "shred.h"

namespace shred_detail {

// Stores a formatted message as the last-error text and returns -1, so that
// every failure reads as one line: `return fail("...: %s", path);`.
int fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// True when the context asks the work to stop. The flag is written by other
// threads; nothing else is published through it, so a relaxed load suffices.
inline bool cancel_requested(const shred_context *context) {
    if (context == nullptr || context->cancel_flag == nullptr) return false;
    return std::atomic_ref<int32_t>(*context->cancel_flag).load(std::memory_order_relaxed) != 0;
}

// Locks a statically initialised pthread mutex for the guard's lifetime.
class mutex_guard {
public:
    explicit mutex_guard(pthread_mutex_t &mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~mutex_guard() { pthread_mutex_unlock(&mutex_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

private:
    pthread_mutex_t &mutex_;
};

// The file engine's core. Shreds the entry `name` relative to the directory
// descriptor `dir_fd` (AT_FDCWD: `name` is the caller's whole path); every
// message quotes `display_path`. With AT_FDCWD the temporary name is built
// from the path's directory part; otherwise it lies in `dir_fd` itself, so
// nothing outside that directory can be reached through a swapped path.
// `regular` is null, or the caller's own fstatat(AT_SYMLINK_NOFOLLOW) of the
// entry showing a regular file, which then stands for the engine's
// examination; the open still goes on only if it reaches that very file.
int shred_file_at(int dir_fd, const char *name, const char *display_path, shred_method method,
                  int32_t passes, const shred_context *context, const struct stat *regular);

}  // namespace shred_detail

#endif  // SHRED_INTERNAL_H
