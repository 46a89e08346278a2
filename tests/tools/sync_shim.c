/* SPDX-License-Identifier: MIT */
/*
 * A device that loses a sync, for the tool's tests, loaded with LD_PRELOAD:
 * the Nth fsync() or fdatasync() of the process (N from SHREDDER_FAIL_SYNC_AT) fails with
 * EIO; every other call is the C library's own.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <unistd.h>

static atomic_int calls;

/* Whether this sync, the Nth of fsync() and fdatasync() together, fails. */
static int loses_this_sync(void) {
    const char *at = getenv("SHREDDER_FAIL_SYNC_AT");
    return at != NULL && atomic_fetch_add(&calls, 1) + 1 == atoi(at);
}

int fsync(int fd) {
    static int (*real_fsync)(int);
    if (real_fsync == NULL) real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    if (loses_this_sync()) {
        errno = EIO;
        return -1;
    }
    return real_fsync(fd);
}

int fdatasync(int fd) {
    static int (*real_fdatasync)(int);
    if (real_fdatasync == NULL) real_fdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    if (loses_this_sync()) {
        errno = EIO;
        return -1;
    }
    return real_fdatasync(fd);
}
