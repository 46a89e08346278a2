#include "interpose.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

namespace interpose {
namespace {

struct fn_state {
    std::atomic<bool> armed{false};
    std::atomic<int> error{0};
    std::atomic<int> skip{0};
    std::atomic<int> remaining{0};
    std::atomic<size_t> max_bytes{0};
    std::atomic<const char *> path_filter{nullptr};
    std::atomic<hook_fn> hook{nullptr};
    std::atomic<void *> hook_arg{nullptr};
    std::atomic<int> calls{0};
};

fn_state g_state[static_cast<int>(fn::count_)];
std::atomic<long> g_fake_seconds{-1};
std::atomic<long> g_fake_microseconds{0};

fn_state &state(fn f) { return g_state[static_cast<int>(f)]; }

bool path_matches(fn_state &s, const char *path) {
    const char *filter = s.path_filter.load();
    if (filter == nullptr) return true;
    return path != nullptr && strstr(path, filter) != nullptr;
}

// Counts the call, runs the hook and decides whether it fails; on a failure
// errno holds the armed error.
bool should_fail(fn f, const char *path = nullptr) {
    fn_state &s = state(f);
    if (!path_matches(s, path)) return false;
    s.calls.fetch_add(1);
    if (hook_fn hook = s.hook.load()) hook(s.hook_arg.load());
    if (!s.armed.load()) return false;
    if (s.skip.fetch_sub(1) > 0) return false;
    int left = s.remaining.load();
    while (left != 0) {
        if (left < 0 || s.remaining.compare_exchange_weak(left, left - 1)) {
            errno = s.error.load();
            return true;
        }
    }
    return false;
}

size_t capped(fn f, size_t length) {
    size_t cap = state(f).max_bytes.load();
    return cap != 0 && length > cap ? cap : length;
}

template <typename T>
T real(const char *name) {
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) abort();
    return reinterpret_cast<T>(symbol);
}

}  // namespace

void fail(fn f, int error, int skip, int times) {
    fn_state &s = state(f);
    s.error.store(error);
    s.skip.store(skip);
    s.remaining.store(times);
    s.armed.store(true);
}

void match_path(fn f, const char *substring) { state(f).path_filter.store(substring); }

void limit(fn f, size_t max_bytes) { state(f).max_bytes.store(max_bytes); }

void set_hook(fn f, hook_fn hook, void *arg) {
    state(f).hook_arg.store(arg);
    state(f).hook.store(hook);
}

void fake_time(long seconds, long microseconds) {
    g_fake_microseconds.store(microseconds);
    g_fake_seconds.store(seconds);
}

int calls(fn f) { return state(f).calls.load(); }

void reset() {
    for (fn_state &s : g_state) {
        s.armed.store(false);
        s.hook.store(nullptr);
        s.hook_arg.store(nullptr);
        s.path_filter.store(nullptr);
        s.max_bytes.store(0);
        s.skip.store(0);
        s.remaining.store(0);
        s.calls.store(0);
    }
    g_fake_seconds.store(-1);
}

}  // namespace interpose

using interpose::fn;
using interpose::should_fail;

// The definitions below replace the C library's for the whole test process.
extern "C" {

ssize_t write(int fd, const void *buffer, size_t length) {
    static auto next = interpose::real<ssize_t (*)(int, const void *, size_t)>("write");
    if (should_fail(fn::write)) return errno == 0 ? 0 : -1;
    return next(fd, buffer, interpose::capped(fn::write, length));
}

ssize_t read(int fd, void *buffer, size_t length) {
    static auto next = interpose::real<ssize_t (*)(int, void *, size_t)>("read");
    if (should_fail(fn::read)) return errno == 0 ? 0 : -1;
    return next(fd, buffer, interpose::capped(fn::read, length));
}

ssize_t getrandom(void *buffer, size_t length, unsigned int flags) {
    static auto next = interpose::real<ssize_t (*)(void *, size_t, unsigned int)>("getrandom");
    if (should_fail(fn::getrandom)) return errno == 0 ? 0 : -1;
    return next(buffer, interpose::capped(fn::getrandom, length), flags);
}

int fsync(int fd) {
    static auto next = interpose::real<int (*)(int)>("fsync");
    if (should_fail(fn::fsync)) return -1;
    return next(fd);
}

off_t lseek(int fd, off_t offset, int whence) {
    static auto next = interpose::real<off_t (*)(int, off_t, int)>("lseek");
    if (should_fail(fn::lseek)) return -1;
    return next(fd, offset, whence);
}

off_t lseek64(int fd, off_t offset, int whence) {
    static auto next = interpose::real<off_t (*)(int, off_t, int)>("lseek64");
    if (should_fail(fn::lseek)) return -1;
    return next(fd, offset, whence);
}

int ftruncate(int fd, off_t length) {
    static auto next = interpose::real<int (*)(int, off_t)>("ftruncate");
    if (should_fail(fn::ftruncate)) return -1;
    return next(fd, length);
}

int ftruncate64(int fd, off_t length) {
    static auto next = interpose::real<int (*)(int, off_t)>("ftruncate64");
    if (should_fail(fn::ftruncate)) return -1;
    return next(fd, length);
}

static mode_t mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? va_arg(args, mode_t) : 0;
}

int open(const char *path, int flags, ...) {
    static auto next = interpose::real<int (*)(const char *, int, ...)>("open");
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (should_fail(fn::open, path)) return -1;
    return next(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    static auto next = interpose::real<int (*)(const char *, int, ...)>("open64");
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (should_fail(fn::open, path)) return -1;
    return next(path, flags, mode);
}

int openat(int dir_fd, const char *path, int flags, ...) {
    static auto next = interpose::real<int (*)(int, const char *, int, ...)>("openat");
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (should_fail(fn::openat, path)) return -1;
    return next(dir_fd, path, flags, mode);
}

int openat64(int dir_fd, const char *path, int flags, ...) {
    static auto next = interpose::real<int (*)(int, const char *, int, ...)>("openat64");
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (should_fail(fn::openat, path)) return -1;
    return next(dir_fd, path, flags, mode);
}

int fchmodat(int dir_fd, const char *path, mode_t mode, int flags) {
    static auto next = interpose::real<int (*)(int, const char *, mode_t, int)>("fchmodat");
    if (should_fail(fn::fchmodat, path)) return -1;
    return next(dir_fd, path, mode, flags);
}

int rename(const char *from, const char *to) {
    static auto next = interpose::real<int (*)(const char *, const char *)>("rename");
    if (should_fail(fn::renameat, from)) return -1;
    return next(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    static auto next = interpose::real<int (*)(int, const char *, int, const char *)>("renameat");
    if (should_fail(fn::renameat, from)) return -1;
    return next(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
    static auto next =
        interpose::real<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
    if (should_fail(fn::renameat, from)) return -1;
    return next(from_dir, from, to_dir, to, flags);
}

int unlink(const char *path) {
    static auto next = interpose::real<int (*)(const char *)>("unlink");
    if (should_fail(fn::unlinkat, path)) return -1;
    return next(path);
}

int unlinkat(int dir_fd, const char *path, int flags) {
    static auto next = interpose::real<int (*)(int, const char *, int)>("unlinkat");
    if (should_fail(fn::unlinkat, path)) return -1;
    return next(dir_fd, path, flags);
}

void *aligned_alloc(size_t alignment, size_t size) {
    static auto next = interpose::real<void *(*)(size_t, size_t)>("aligned_alloc");
    if (should_fail(fn::aligned_alloc)) return nullptr;
    return next(alignment, size);
}

int gettimeofday(struct timeval *now, void *zone) {
    static auto next = interpose::real<int (*)(struct timeval *, void *)>("gettimeofday");
    long seconds = interpose::g_fake_seconds.load();
    if (seconds < 0) return next(now, zone);
    now->tv_sec = seconds;
    now->tv_usec = interpose::g_fake_microseconds.load();
    return 0;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *),
                   void *argument) {
    static auto next =
        interpose::real<int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)>(
            "pthread_create");
    if (should_fail(fn::pthread_create)) return errno;
    return next(thread, attributes, start, argument);
}

}  // extern "C"

extern "C" int pthread_join(pthread_t thread, void **result) {
    static auto next = interpose::real<int (*)(pthread_t, void **)>("pthread_join");
    if (should_fail(fn::pthread_join)) return errno;
    return next(thread, result);
}

extern "C" struct dirent *readdir(DIR *stream) {
    static auto next = interpose::real<struct dirent *(*)(DIR *)>("readdir");
    if (should_fail(fn::readdir)) return nullptr;
    return next(stream);
}

extern "C" struct dirent64 *readdir64(DIR *stream) {
    static auto next = interpose::real<struct dirent64 *(*)(DIR *)>("readdir64");
    if (should_fail(fn::readdir)) return nullptr;
    return next(stream);
}

// ThreadSanitizer maps memory through the C library's mmap while it starts,
// before dlsym can serve; there the engine's mapping is not interposed.
#if defined(__SANITIZE_THREAD__)
bool interpose::available(fn f) { return f != fn::mmap; }
#else
bool interpose::available(fn) { return true; }

extern "C" void *mmap(void *address, size_t length, int protection, int flags, int fd,
                      off_t offset) {
    static auto next = interpose::real<void *(*)(void *, size_t, int, int, int, off_t)>("mmap");
    // Only the overwrite buffer's mapping is a candidate for failure; every
    // other mapping of the process goes straight through.
    if ((flags & MAP_ANONYMOUS) != 0 && length == 65536 && should_fail(fn::mmap)) return MAP_FAILED;
    return next(address, length, protection, flags, fd, offset);
}
#endif
