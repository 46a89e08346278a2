// SPDX-License-Identifier: MIT
// Reopening an open object through the kernel's link to it, checked.
//
// The link is examined before it is opened, so that a /proc replaced since
// the once-per-process check (a file system mounted over /proc/self/fd
// whose entries lead to other files) is refused without anything being
// opened; the new descriptor is examined after the open, so that a
// replacement made in the instant between is never used.
#include "reopen.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "guards.h"
#include "safety.h"

namespace shred {
namespace {

bool proc_is_procfs() {
    struct statfs fs;
    return statfs("/proc/self/fd", &fs) == 0 &&
           static_cast<unsigned long>(fs.f_type) == PROC_SUPER_MAGIC;
}

void format_link(int fd, fd_link *out) {
    snprintf(out->text, sizeof out->text, "/proc/self/fd/%d", fd);
}

// check_reopenable(), with the descriptor's examination (taken from
// `known` where the caller holds one) and its link.
int check_link(int fd, const status *known, status *object, fd_link *link) {
    if (!proc_is_usable()) return EOPNOTSUPP;
    if (known != nullptr)
        *object = *known;
    else if (examine_fd(fd, object) != 0)
        return errno;
    format_link(fd, link);
    // Every open descriptor has a link that can be examined: one that is
    // missing or refused is not our own /proc (gone or replaced since the
    // check), and cannot be trusted either way.
    status linked;
    if (examine_at(AT_FDCWD, link->text, true, &linked) != 0) return EOPNOTSUPP;
    return same_entry(linked, *object) ? 0 : ESTALE;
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
    return check_link(fd, nullptr, &object, &link);
}

int reopen_fd(int fd, int flags, const status *known, status *opened) {
    status object;
    fd_link link;
    if (int error = check_link(fd, known, &object, &link)) {
        errno = error;
        return -1;
    }
    fd_guard reopened(open(link.text, flags | O_CLOEXEC));
    if (reopened.get() < 0) {
        if (errno == ENOENT) errno = EOPNOTSUPP;
        return -1;
    }
    status now;
    if (examine_fd(reopened.get(), &now) != 0 || !same_entry(now, object)) {
        errno = ESTALE;
        return -1;
    }
    if (opened != nullptr) *opened = now;
    return reopened.release();
}

int access_fd(int fd, int mode) {
    if (faccessat(fd, "", mode, AT_EACCESS | AT_EMPTY_PATH) == 0) return 0;
    if (!flag_unsupported(errno)) return -1;
    status object;
    fd_link link;
    if (int error = check_link(fd, nullptr, &object, &link)) {
        errno = error;
        return -1;
    }
    return faccessat(AT_FDCWD, link.text, mode, AT_EACCESS);
}

}  // namespace shred
