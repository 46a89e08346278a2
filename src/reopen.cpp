// SPDX-License-Identifier: MIT
// Reopening an open object through the kernel's link to it, checked.
//
// The link is examined before it is opened, so that a /proc replaced since
// the once-per-process check (a file system mounted over /proc/self/fd
// whose entries lead to other files) is refused without anything being
// opened; the new descriptor is examined after the open, so that a
// replacement made in the instant between is never used. Mode changes act
// on the descriptor itself where the kernel can, so no path is involved at
// all; otherwise on a reopened, checked descriptor, never on the link.
#include "reopen.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "guards.h"
#include "safety.h"

namespace shred {
namespace {

// fchmodat2 (Linux 6.6) is the one mode change that takes AT_EMPTY_PATH,
// so it acts on an O_PATH descriptor's object without any lookup. Older C
// libraries refuse that flag themselves; the kernel is then asked directly
// where its number is known.
#if defined(__NR_fchmodat2)
constexpr long kFchmodat2 = __NR_fchmodat2;
#elif defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || \
    defined(__riscv) || defined(__powerpc__) || defined(__s390__) || defined(__loongarch__)
constexpr long kFchmodat2 = 452;  // the number every architecture shares
#else
constexpr long kFchmodat2 = -1;
#endif

bool proc_is_procfs() {
    struct statfs fs;
    return statfs("/proc/self/fd", &fs) == 0 &&
           static_cast<unsigned long>(fs.f_type) == PROC_SUPER_MAGIC;
}

void format_link(int fd, fd_link *out) {
    snprintf(out->text, sizeof out->text, "/proc/self/fd/%d", fd);
}

// check_reopenable(), with the descriptor's examination and its link.
int check_link(int fd, status *object, fd_link *link) {
    if (!proc_is_usable()) return EOPNOTSUPP;
    if (examine_fd(fd, object) != 0) return errno;
    format_link(fd, link);
    // Every open descriptor has a link that can be examined: one that is
    // missing or refused is not our own /proc (gone or replaced since the
    // check), and cannot be trusted either way.
    status linked;
    if (examine_at(AT_FDCWD, link->text, true, &linked) != 0) return EOPNOTSUPP;
    return same_entry(linked, *object) ? 0 : ESTALE;
}

// A kernel or C library without the flag, as opposed to a refusal.
bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// The mode change by the descriptor itself: 0, or the errno.
int change_mode_by_descriptor(int fd, mode_t mode) {
    if (fchmodat(fd, "", mode, AT_EMPTY_PATH) == 0) return 0;
    if (errno != EINVAL || kFchmodat2 < 0) return errno;
    if (syscall(kFchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return 0;
    return errno;
}

}  // namespace

bool proc_is_usable() {
    static const bool usable = proc_is_procfs();
    return usable;
}

bool link_of(int fd, fd_link *out) {
    if (!proc_is_usable()) {
        errno = EOPNOTSUPP;
        return false;
    }
    format_link(fd, out);
    return true;
}

int check_reopenable(int fd) {
    status object;
    fd_link link;
    return check_link(fd, &object, &link);
}

int reopen_fd(int fd, int flags) {
    status object;
    fd_link link;
    if (int error = check_link(fd, &object, &link)) {
        errno = error;
        return -1;
    }
    fd_guard opened(open(link.text, flags | O_CLOEXEC));
    if (opened.get() < 0) {
        if (errno == ENOENT) errno = EOPNOTSUPP;
        return -1;
    }
    status now;
    if (examine_fd(opened.get(), &now) != 0 || !same_entry(now, object)) {
        errno = ESTALE;
        return -1;
    }
    return opened.release();
}

int change_mode(int fd, mode_t mode) {
    const int error = change_mode_by_descriptor(fd, mode);
    if (error == 0) return 0;
    if (!unsupported(error)) {
        errno = error;
        return -1;
    }
    status object;
    if (examine_fd(fd, &object) != 0) return -1;
    if (!S_ISREG(object.mode) && !S_ISDIR(object.mode)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    fd_guard readable(reopen_fd(fd, O_RDONLY | O_NOCTTY | O_NONBLOCK));
    if (readable.get() < 0) return -1;
    return fchmod(readable.get(), mode);
}

int access_fd(int fd, int mode) {
    if (faccessat(fd, "", mode, AT_EACCESS | AT_EMPTY_PATH) == 0) return 0;
    if (!unsupported(errno)) return -1;
    status object;
    fd_link link;
    if (int error = check_link(fd, &object, &link)) {
        errno = error;
        return -1;
    }
    return faccessat(AT_FDCWD, link.text, mode, AT_EACCESS);
}

}  // namespace shred
