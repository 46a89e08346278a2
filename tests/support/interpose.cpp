// SPDX-License-Identifier: MIT
#include "interpose.h"

#include <dirent.h>
#include <dlfcn.h>
#include <liburing.h>
#include <openssl/evp.h>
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
#include <type_traits>

#include "shred.h"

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
    std::atomic<hook_fn> after{nullptr};
    std::atomic<void *> after_arg{nullptr};
    std::atomic<int> calls{0};
    std::atomic<bool> writing_only{false};
    std::atomic<int> required_flags{0};
};

fn_state g_state[static_cast<int>(fn::count_)];
std::atomic<opened_fn> g_opened{nullptr};
std::atomic<void *> g_opened_arg{nullptr};

constexpr size_t kTraceCapacity = size_t{1} << 18;
std::atomic<bool> g_tracing{false};
std::atomic<size_t> g_trace_size{0};
traced g_trace[kTraceCapacity];

void record_inode(fn f, ino_t inode, bool directory, int value) {
    if (!g_tracing.load()) return;
    const size_t at = g_trace_size.fetch_add(1);
    if (at >= kTraceCapacity) return;
    g_trace[at] = traced{f, gettid(), inode, directory, value};
}

void record(fn f, int fd, int value = 0) {
    if (!g_tracing.load()) return;
    struct stat st;
    const bool known = fd >= 0 && fstat(fd, &st) == 0;
    record_inode(f, known ? st.st_ino : 0, known && S_ISDIR(st.st_mode), value);
}

// Records each entry that io_uring_submit() is about to hand to the kernel:
// a write as io_uring_submit, a sync as the fsync or fdatasync it asks for
// (seen when handed on: its completion cannot be seen from here), each with
// its descriptor's inode.
void record_ring(const struct io_uring *ring) {
    if (!g_tracing.load()) return;
    for (unsigned k = ring->sq.sqe_head; k != ring->sq.sqe_tail; ++k) {
        const struct io_uring_sqe &entry = ring->sq.sqes[k & ring->sq.ring_mask];
        if (entry.opcode == IORING_OP_FSYNC)
            record((entry.fsync_flags & IORING_FSYNC_DATASYNC) ? fn::fdatasync : fn::fsync,
                   entry.fd, 0);
        else
            record(fn::io_uring_submit, entry.fd, 0);
    }
}
// The ring that last handed entries on, until its teardown, and the
// unmappings made while it held entries in flight.
std::atomic<bool> g_watching_unmaps{false};
std::atomic<const struct io_uring *> g_ring{nullptr};
std::atomic<int> g_unmapped_in_flight{0};

void note_ring(const struct io_uring *ring) {
    if (g_watching_unmaps.load()) g_ring.store(ring);
}

void forget_ring(const struct io_uring *ring) {
    const struct io_uring *expected = ring;
    g_ring.compare_exchange_strong(expected, nullptr);
}

// The kernel's head of the submissions it has taken, less the library's
// head of the completions it has consumed: each entry taken completes once.
// (Unused where munmap is not interposed.)
[[maybe_unused]] void check_unmapping() {
    if (!g_watching_unmaps.load()) return;
    const struct io_uring *ring = g_ring.load();
    if (ring == nullptr) return;
    const unsigned taken = __atomic_load_n(ring->sq.khead, __ATOMIC_ACQUIRE);
    const unsigned consumed = __atomic_load_n(ring->cq.khead, __ATOMIC_ACQUIRE);
    if (taken != consumed) g_unmapped_in_flight.fetch_add(1);
}

std::atomic<long> g_fake_seconds{-1};
std::atomic<long> g_fake_microseconds{0};
std::atomic<long> g_fake_step{0};

fn_state &state(fn f) { return g_state[static_cast<int>(f)]; }

bool path_matches(fn_state &s, const char *path) {
    const char *filter = s.path_filter.load();
    if (filter == nullptr) return true;
    return path != nullptr && strstr(path, filter) != nullptr;
}

// The function whose last call on this thread matched its filters, for
// the hook after it returns; -1 for none.
thread_local int t_matched = -1;

// Counts the call, runs the hook and decides whether it fails; on a failure
// errno holds the armed error.
bool should_fail(fn f, const char *path = nullptr) {
    fn_state &s = state(f);
    t_matched = -1;
    if (!path_matches(s, path)) return false;
    s.calls.fetch_add(1);
    if (hook_fn hook = s.hook.load()) hook(s.hook_arg.load());
    t_matched = static_cast<int>(f);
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

// Whether an open with these flags counts for `f` at all.
bool counts_open(fn f, int flags) {
    const int required = state(f).required_flags.load();
    if ((flags & required) != required) return false;
    if (!state(f).writing_only.load()) return true;
    return (flags & O_PATH) == 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// Shows a descriptor that an open returned to the observer, and runs the
// hook after a matching call.
template <typename T>
T finished(fn f, T result) {
    if (t_matched == static_cast<int>(f)) {
        t_matched = -1;
        if (hook_fn after = state(f).after.load()) {
            const int error = errno;
            after(state(f).after_arg.load());
            errno = error;
        }
    }
    if constexpr (std::is_same_v<T, int>) {
        if ((f == fn::open || f == fn::openat) && result >= 0) {
            const int error = errno;
            if (opened_fn observer = g_opened.load()) observer(g_opened_arg.load(), result);
            errno = error;
        }
    }
    return result;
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

void match_writing(fn f, bool writing_only) { state(f).writing_only.store(writing_only); }

void match_flags(fn f, int flags) { state(f).required_flags.store(flags); }

void watch_opens(opened_fn observer, void *arg) {
    g_opened_arg.store(arg);
    g_opened.store(observer);
}

void limit(fn f, size_t max_bytes) { state(f).max_bytes.store(max_bytes); }

void set_hook(fn f, hook_fn hook, void *arg) {
    state(f).hook_arg.store(arg);
    state(f).hook.store(hook);
}

void set_after_hook(fn f, hook_fn hook, void *arg) {
    state(f).after_arg.store(arg);
    state(f).after.store(hook);
}

void fake_time(long seconds, long microseconds, long step_microseconds) {
    g_fake_step.store(step_microseconds);
    g_fake_microseconds.store(microseconds);
    g_fake_seconds.store(seconds);
}

int calls(fn f) { return state(f).calls.load(); }

void watch_unmapping() { g_watching_unmaps.store(true); }

int unmapped_in_flight() { return g_unmapped_in_flight.load(); }

void start_trace() {
    g_tracing.store(false);
    g_trace_size.store(0);
    g_tracing.store(true);
}

std::vector<traced> stop_trace() {
    g_tracing.store(false);
    const size_t size = g_trace_size.load();
    return std::vector<traced>(g_trace, g_trace + (size < kTraceCapacity ? size : kTraceCapacity));
}

void mark(int value, ino_t inode) { record_inode(fn::mark, inode, false, value); }

void reset() {
    for (fn_state &s : g_state) {
        s.armed.store(false);
        s.hook.store(nullptr);
        s.hook_arg.store(nullptr);
        s.after.store(nullptr);
        s.after_arg.store(nullptr);
        s.path_filter.store(nullptr);
        s.max_bytes.store(0);
        s.skip.store(0);
        s.remaining.store(0);
        s.calls.store(0);
        s.writing_only.store(false);
        s.required_flags.store(0);
    }
    g_opened.store(nullptr);
    g_opened_arg.store(nullptr);
    g_fake_seconds.store(-1);
    g_fake_step.store(0);
    g_tracing.store(false);
    g_watching_unmaps.store(false);
    g_ring.store(nullptr);
    g_unmapped_in_flight.store(0);
}

}  // namespace interpose

using interpose::counts_open;
using interpose::finished;
using interpose::fn;
using interpose::should_fail;

// The mode argument of open and openat, present only when a file may be
// created.
static mode_t mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? va_arg(args, mode_t) : 0;
}

// What a call does with its arguments before it passes them on.
#define AS_GIVEN
// Records the call in the trace, with the descriptor's inode.
#define TRACED(fd) interpose::record(self, fd);
// Records each entry the ring is about to hand on, and the ring.
#define RING_TRACED(ring)         \
    interpose::record_ring(ring); \
    interpose::note_ring(ring);
// Counts an unmapping made while the ring holds entries in flight.
#define UNMAP_CHECKED interpose::check_unmapping();
// Cuts the byte count to the limit armed for the call's function.
#define CAPPED(length) length = interpose::capped(self, length);
// Takes the variadic mode argument (see mode_argument).
#define WITH_MODE(flags)                                \
    va_list variadic;                                   \
    va_start(variadic, flags);                          \
    const mode_t mode = mode_argument(flags, variadic); \
    va_end(variadic);

// ThreadSanitizer maps memory through the C library's mmap while it starts,
// before dlsym can serve; there the engine's mappings are not interposed
// (nor their unmappings). Elsewhere only the overwrite buffer's mapping is
// a candidate for failure; every other mapping of the process goes
// straight through. Every unmapping is checked against the ring.
#if defined(__SANITIZE_THREAD__)
#define MMAP_ROW(X)
#else
#define MMAP_ROW(X)                                                                              \
    X(mmap, mmap, void *,                                                                        \
      (void *address, size_t length, int protection, int flags, int fd, off_t offset),           \
      (address, length, protection, flags, fd, offset), nullptr,                                 \
      (flags & MAP_ANONYMOUS) != 0 && length == SHRED_BUFFER_SIZE, MAP_FAILED, AS_GIVEN)         \
    X(munmap, munmap, int, (void *address, size_t length), (address, length), nullptr, true, -1, \
      UNMAP_CHECKED)
#endif

// Every interposed function, one row each. A build with _FORTIFY_SOURCE
// (as the Debian package is built) calls the checked entry points instead
// where the compiler cannot prove a call safe: __open_2 and __openat_2 for
// an open whose flags are not constant (they take no mode), __read_chk for
// a read into a buffer of known size. They count as the call they check.
//   X(name, counter, return type, parameters, arguments passed on,
//     path argument that match_path() filters on (nullptr: none),
//     which calls count at all, result of a failed call,
//     what happens to the arguments before they are passed on)
// A descriptor that an open returns goes to the observer (watch_opens).
// A failed call leaves the armed error in errno. write, read and getrandom
// return 0 for an armed error of 0; pthread_create and pthread_join return
// the error itself; readdir only ever fails, it is never capped or held.
// clang-format off
#define INTERPOSED_FUNCTIONS(X)                                                                   \
    X(write, write, ssize_t, (int fd, const void *buffer, size_t length), (fd, buffer, length),   \
      nullptr, true, errno == 0 ? 0 : -1, CAPPED(length) TRACED(fd))                              \
    X(read, read, ssize_t, (int fd, void *buffer, size_t length), (fd, buffer, length), nullptr,  \
      true, errno == 0 ? 0 : -1, CAPPED(length))                                                  \
    X(__read_chk, read, ssize_t, (int fd, void *buffer, size_t length, size_t buffer_size),      \
      (fd, buffer, length, buffer_size), nullptr, true, errno == 0 ? 0 : -1, CAPPED(length))      \
    X(getrandom, getrandom, ssize_t, (void *buffer, size_t length, unsigned int flags),           \
      (buffer, length, flags), nullptr, true, errno == 0 ? 0 : -1, CAPPED(length))                \
    X(lseek, lseek, off_t, (int fd, off_t offset, int whence), (fd, offset, whence), nullptr,     \
      true, -1, AS_GIVEN)                                                                         \
    X(lseek64, lseek, off_t, (int fd, off_t offset, int whence), (fd, offset, whence), nullptr,   \
      true, -1, AS_GIVEN)                                                                         \
    X(ftruncate, ftruncate, int, (int fd, off_t length), (fd, length), nullptr, true, -1,         \
      TRACED(fd))                                                                                 \
    X(sync_file_range, sync_file_range, int,                                                      \
      (int fd, off64_t offset, off64_t length, unsigned int flags), (fd, offset, length, flags),  \
      nullptr, true, -1, TRACED(fd))                                                              \
    X(ftruncate64, ftruncate, int, (int fd, off_t length), (fd, length), nullptr, true, -1,       \
      TRACED(fd))                                                                                 \
    X(open, open, int, (const char *path, int flags, ...), (path, flags, mode), path,             \
      counts_open(self, flags), -1, WITH_MODE(flags))                                             \
    X(open64, open, int, (const char *path, int flags, ...), (path, flags, mode), path,           \
      counts_open(self, flags), -1, WITH_MODE(flags))                                             \
    X(openat, openat, int, (int dir_fd, const char *path, int flags, ...),                        \
      (dir_fd, path, flags, mode), path, counts_open(self, flags), -1, WITH_MODE(flags))          \
    X(openat64, openat, int, (int dir_fd, const char *path, int flags, ...),                      \
      (dir_fd, path, flags, mode), path, counts_open(self, flags), -1, WITH_MODE(flags))          \
    X(__open_2, open, int, (const char *path, int flags), (path, flags), path,                    \
      counts_open(self, flags), -1, AS_GIVEN)                                                     \
    X(__open64_2, open, int, (const char *path, int flags), (path, flags), path,                  \
      counts_open(self, flags), -1, AS_GIVEN)                                                     \
    X(__openat_2, openat, int, (int dir_fd, const char *path, int flags), (dir_fd, path, flags),  \
      path, counts_open(self, flags), -1, AS_GIVEN)                                               \
    X(__openat64_2, openat, int, (int dir_fd, const char *path, int flags),                       \
      (dir_fd, path, flags), path, counts_open(self, flags), -1, AS_GIVEN)                        \
    X(fchmodat, fchmodat, int, (int dir_fd, const char *path, mode_t mode, int flags),            \
      (dir_fd, path, mode, flags), path, true, -1, AS_GIVEN)                                      \
    X(rename, renameat, int, (const char *from, const char *to), (from, to), from, true, -1,      \
      AS_GIVEN)                                                                                   \
    X(renameat, renameat, int, (int from_dir, const char *from, int to_dir, const char *to),      \
      (from_dir, from, to_dir, to), from, true, -1, AS_GIVEN)                                     \
    X(renameat2, renameat, int,                                                                   \
      (int from_dir, const char *from, int to_dir, const char *to, unsigned int flags),           \
      (from_dir, from, to_dir, to, flags), from, true, -1, AS_GIVEN)                              \
    X(unlink, unlinkat, int, (const char *path), (path), path, true, -1, AS_GIVEN)                \
    X(unlinkat, unlinkat, int, (int dir_fd, const char *path, int flags), (dir_fd, path, flags),  \
      path, true, -1, TRACED(dir_fd))                                                             \
    X(aligned_alloc, aligned_alloc, void *, (size_t alignment, size_t size), (alignment, size),   \
      nullptr, true, nullptr, AS_GIVEN)                                                           \
    X(pthread_create, pthread_create, int,                                                        \
      (pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *),              \
       void *argument),                                                                           \
      (thread, attributes, start, argument), nullptr, true, errno, AS_GIVEN)                      \
    X(pthread_join, pthread_join, int, (pthread_t thread, void **result), (thread, result),       \
      nullptr, true, errno, AS_GIVEN)                                                             \
    X(readdir, readdir, struct dirent *, (DIR *stream), (stream), nullptr, true, nullptr,        \
      AS_GIVEN)                                                                                   \
    X(readdir64, readdir, struct dirent64 *, (DIR *stream), (stream), nullptr, true, nullptr,    \
      AS_GIVEN)                                                                                   \
    X(statx, statx, int,                                                                          \
      (int dir_fd, const char *path, int flags, unsigned int mask, struct statx *buffer),         \
      (dir_fd, path, flags, mask, buffer), path, true, -1, AS_GIVEN)                              \
    X(fstatat, fstatat, int, (int dir_fd, const char *path, struct stat *buffer, int flags),      \
      (dir_fd, path, buffer, flags), path, true, -1, AS_GIVEN)                                    \
    X(fstatat64, fstatat, int, (int dir_fd, const char *path, struct stat64 *buffer, int flags),  \
      (dir_fd, path, buffer, flags), path, true, -1, AS_GIVEN)                                    \
    X(EVP_CIPHER_CTX_new, cipher, EVP_CIPHER_CTX *, (void), (), nullptr, true, nullptr, AS_GIVEN) \
    X(io_uring_queue_init_params, io_uring_setup, int,                                            \
      (unsigned entries, struct io_uring *ring, struct io_uring_params *params),                  \
      (entries, ring, params), nullptr, true, -errno, AS_GIVEN)                                   \
    X(io_uring_submit, io_uring_submit, int, (struct io_uring *ring), (ring), nullptr, true,       \
      -errno, RING_TRACED(ring))                                                                  \
    X(__io_uring_get_cqe, io_uring_wait, int,                                                     \
      (struct io_uring *ring, struct io_uring_cqe **completion, unsigned submit,                  \
       unsigned wait_nr, sigset_t *sigmask),                                                      \
      (ring, completion, submit, wait_nr, sigmask), nullptr, true, -errno, AS_GIVEN)              \
    MMAP_ROW(X)
// clang-format on

// The definitions replace the C library's for the whole test process. Each
// name looks up its own next definition (open and open64 are two).
#define DEFINE_INTERPOSER(name, counter, result, parameters, arguments, path, counted, failed, \
                          prepare)                                                             \
    extern "C" result name parameters {                                                        \
        static const auto next = interpose::real<result(*) parameters>(#name);                 \
        constexpr fn self = fn::counter;                                                       \
        if ((counted) && should_fail(self, path)) return failed;                               \
        prepare return finished(self, next arguments);                                         \
    }

INTERPOSED_FUNCTIONS(DEFINE_INTERPOSER)

// The syncs are recorded once they have returned: what the trace shows
// after one has completed.
#define DEFINE_SYNC_INTERPOSER(name)                                          \
    extern "C" int name(int fd) {                                             \
        static const auto next = interpose::real<int (*)(int)>(#name);        \
        if (should_fail(fn::name)) return -1;                                 \
        const int result = next(fd);                                          \
        const int error = errno;                                              \
        interpose::record(fn::name, fd, result);                              \
        errno = error;                                                        \
        return result;                                                        \
    }
DEFINE_SYNC_INTERPOSER(fsync)
DEFINE_SYNC_INTERPOSER(fdatasync)
#undef DEFINE_SYNC_INTERPOSER

#undef DEFINE_INTERPOSER
#undef INTERPOSED_FUNCTIONS
#undef MMAP_ROW
#undef WITH_MODE
#undef CAPPED
#undef TRACED
#undef RING_TRACED
#undef UNMAP_CHECKED
#undef AS_GIVEN

// A ring's teardown ends what unmapped_in_flight() watches of it.
extern "C" void io_uring_queue_exit(struct io_uring *ring) {
    static const auto next = interpose::real<void (*)(struct io_uring *)>("io_uring_queue_exit");
    interpose::forget_ring(ring);
    next(ring);
}

extern "C" int gettimeofday(struct timeval *now, void *zone) {
    static auto next = interpose::real<int (*)(struct timeval *, void *)>("gettimeofday");
    long seconds = interpose::g_fake_seconds.load();
    if (seconds < 0) return next(now, zone);
    const long micro = interpose::g_fake_microseconds.fetch_add(interpose::g_fake_step.load());
    now->tv_sec = seconds + micro / 1000000;
    now->tv_usec = micro % 1000000;
    return 0;
}

#if defined(__SANITIZE_THREAD__)
bool interpose::available(fn f) { return f != fn::mmap && f != fn::munmap; }
#else
bool interpose::available(fn) { return true; }
#endif
