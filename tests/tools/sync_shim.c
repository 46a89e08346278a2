/* SPDX-License-Identifier: MIT */
/*
 * A device that loses a sync, for the tool's tests, loaded with LD_PRELOAD:
 * the Nth fsync() of the process (N from SHREDDER_FAIL_SYNC_AT) fails with
 * EIO; every other call is the C library's own.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <unistd.h>

int fsync(int fd) {
    static atomic_int calls;
    static int (*real_fsync)(int);
    if (real_fsync == NULL) real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    const char *at = getenv("SHREDDER_FAIL_SYNC_AT");
    if (at != NULL && atomic_fetch_add(&calls, 1) + 1 == atoi(at)) {
        errno = EIO;
        return -1;
    }
    return real_fsync(fd);
}
