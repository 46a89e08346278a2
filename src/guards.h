// SPDX-License-Identifier: MIT
// Small owners that release what they hold on every way out of a scope.
#ifndef SHRED_GUARDS_H
#define SHRED_GUARDS_H

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

namespace shred {

// Owns a descriptor; closes it on every way out unless closed or released.
class fd_guard {
public:
    explicit fd_guard(int fd = -1) : fd_(fd) {}
    ~fd_guard() { close_now(); }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;

    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd) {
        close_now();
        fd_ = fd;
    }
    void close_now() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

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

}  // namespace shred

#endif  // SHRED_GUARDS_H
