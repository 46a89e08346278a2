// SPDX-License-Identifier: MIT
// Test-only interposition of system calls.
//
// Every test executable links interpose.cpp, which defines functions named
// like the C library's (write, fsync, getrandom, ...). The dynamic linker
// binds the library's calls to these definitions first; each one passes the
// call on to the real function (dlsym(RTLD_NEXT, ...)) unless the test has
// armed a failure for it. All state is atomic, so workers may hit armed
// calls while the test thread arms and disarms them.
#ifndef SHRED_TEST_INTERPOSE_H
#define SHRED_TEST_INTERPOSE_H

#include <stddef.h>
#include <sys/types.h>

#include <vector>

namespace interpose {

enum class fn : int {
    write,
    read,  // read, __read_chk
    fsync,
    fdatasync,
    lseek,
    ftruncate,
    open,    // open, open64, __open_2, __open64_2
    openat,  // openat, openat64, __openat_2, __openat64_2
    fchmodat,
    renameat,  // rename, renameat, renameat2
    unlinkat,  // unlink, unlinkat
    getrandom,
    aligned_alloc,
    mmap,  // only anonymous mappings of SHRED_BUFFER_SIZE bytes count
    pthread_create,
    pthread_join,
    readdir,  // readdir, readdir64; error only
    statx,
    fstatat,  // fstatat, fstatat64
    cipher,   // EVP_CIPHER_CTX_new: libcrypto's cipher contexts
    io_uring_setup,   // io_uring_queue_init_params; fails with -error as liburing does
    io_uring_submit,  // io_uring_submit: writes handed to the kernel
    io_uring_wait,    // __io_uring_get_cqe, behind io_uring_wait_cqe; fails with -error
    munmap,           // every call counts; see unmapped_in_flight()
    sync_file_range,  // writeback of a range: traced, not a sync
    mark,             // trace() only: a test's own marker
    count_
};

// Makes `times` calls of `f` fail with `error` (times < 0: every call), after
// letting `skip` matching calls through. An `error` of 0 makes write, read
// and getrandom return 0 instead of failing; pthread_create returns `error`.
void fail(fn f, int error, int skip = 0, int times = -1);

// Only calls whose path argument contains `substring` count for `f` (open,
// openat, fchmodat, renameat, unlinkat, statx, fstatat); nullptr matches every call. The
// string must outlive the arming.
void match_path(fn f, const char *substring);

// Only opens for writing (O_WRONLY or O_RDWR, without O_PATH) count for `f`
// (open, openat) while `writing_only` holds.
void match_writing(fn f, bool writing_only);

// Only opens whose flags include every bit of `flags` (O_DIRECT, say) count
// for `f` (open, openat); 0 matches every open.
void match_flags(fn f, int flags);

// Caps the byte count that write, read and getrandom pass on, so that every
// call returns at most `max_bytes` (0: no cap).
void limit(fn f, size_t max_bytes);

// Runs hook(arg) at the start of every matching call of `f`, on the calling
// thread, before any armed failure is decided (for example to block a write
// until the test releases it, or to swap a file while the library works).
using hook_fn = void (*)(void *arg);
void set_hook(fn f, hook_fn hook, void *arg);
// Runs hook(arg) after every matching call of `f` has returned, on the
// calling thread, with errno kept (for example to hold a caller between a
// look it took and what it does with it). Not for the syncs.
void set_after_hook(fn f, hook_fn hook, void *arg);

// Runs observer(arg, fd) after every open and openat (any variant) that
// returned a descriptor, on the calling thread: to examine what was opened,
// and how (fcntl F_GETFL). nullptr removes it.
using opened_fn = void (*)(void *arg, int fd);
void watch_opens(opened_fn observer, void *arg);

// Makes gettimeofday report this fixed time (seconds < 0: the real clock).
// With a step, every reading moves the clock on by that many microseconds,
// so that a caller sees time pass without depending on it.
void fake_time(long seconds, long microseconds, long step_microseconds = 0);

// Number of matching calls of `f` since the last reset.
int calls(fn f);

// False where `f` cannot be interposed in this build.
bool available(fn f);

// While watching (off after a reset), counts the unmappings (munmap) made
// while the ring that last handed entries on (io_uring_submit), not torn
// down yet (io_uring_queue_exit), held entries that the kernel had taken
// and whose completions had not been consumed: memory that a write in
// flight may still read from. For a test with one ring at a time, on one
// thread.
void watch_unmapping();
int unmapped_in_flight();

// The order of the calls that decide durability, for tests of the sync
// discipline: while tracing, every write, ftruncate, sync_file_range and
// unlinkat is recorded as it is called, and every fsync and fdatasync once it has
// returned, with the calling thread and the inode of the descriptor (for
// unlinkat, of its directory). io_uring_submit records each entry it hands
// on: a write as io_uring_submit, a sync as fsync or fdatasync (value 0),
// each with its descriptor's inode.
struct traced {
    fn f;
    pid_t thread;
    ino_t inode;     // 0 where there is no descriptor
    bool directory;  // the descriptor is a directory's
    int value;       // mark(): the test's value; fsync, fdatasync: the result
};
void start_trace();              // clears the trace and starts recording
std::vector<traced> stop_trace();  // stops recording and returns the trace
// Records a marker from the test (an event callback), with the inode of the
// file it concerns, or 0.
void mark(int value, ino_t inode = 0);

// Disarms everything and zeroes the counters.
void reset();

// Resets on construction and on destruction, for one test's scope.
struct scope {
    scope() { reset(); }
    ~scope() { reset(); }
    scope(const scope &) = delete;
    scope &operator=(const scope &) = delete;
};

}  // namespace interpose

#endif  // SHRED_TEST_INTERPOSE_H
