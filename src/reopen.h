// SPDX-License-Identifier: MIT
// Reopening an open object, never its name. Linux reopens a descriptor
// only through the kernel's link to it in /proc/self/fd, and /proc is
// whatever the caller's mount namespace has there: a file system mounted
// over it, or none at all, would make the link lead elsewhere. So every
// use of that link goes through here: /proc must be procfs (checked once
// per process), and the object the link leads to must be the object of the
// descriptor (device, inode and type), before the open and after it.
// Without a usable /proc nothing is reopened (EOPNOTSUPP): opening the
// name instead would be a second lookup, and what it finds (a FIFO or a
// device exchanged in) would be opened before it could be checked.
#ifndef SHRED_REOPEN_H
#define SHRED_REOPEN_H

#include <errno.h>
#include <sys/types.h>

namespace shred {

struct status;  // safety.h

// The kernel's link to a descriptor, "/proc/self/fd/N".
struct fd_link {
    char text[32];
};

// /proc is mounted and procfs. Checked once per process: a /proc that
// changes later is caught by the identity checks.
bool proc_is_usable();

// Writes fd's link into *out. false, with errno EOPNOTSUPP, where /proc is
// not usable. Only for reading the link (its text is checked by whoever
// relies on it); a link that is opened or acted on goes through the checks
// below.
bool link_of(int fd, fd_link *out);

// Checks that fd can be reopened: /proc is usable and fd's link leads to
// fd's own object. 0, or EOPNOTSUPP (/proc not usable, or the link missing
// or not examinable), ESTALE (the link leads elsewhere) or the errno of
// fd's own examination. Opens nothing, so a dry run can ask it.
int check_reopenable(int fd);

// Opens fd's object again with `flags` (O_CLOEXEC added) through its link,
// checked before (check_reopenable) and after (the new descriptor's
// identity is fd's). Returns the new descriptor, or -1 with errno as
// check_reopenable() gives it, or the open's own.
// `known`, where given, is an examination of fd itself that the caller
// holds: a descriptor's object (device, inode, type) never changes, so it
// serves for the check without examining fd again. `opened`, where given,
// receives the new descriptor's examination, made after the open.
int reopen_fd(int fd, int flags, const status *known = nullptr, status *opened = nullptr);

// A kernel or C library without a flag (AT_EMPTY_PATH on a call that
// lacks it), as opposed to a refusal.
inline bool flag_unsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// faccessat() for fd's object (fd may be O_PATH), with AT_EACCESS: by the
// descriptor itself (faccessat2 with AT_EMPTY_PATH), otherwise through its
// checked link. 0, or -1 with errno.
int access_fd(int fd, int mode);

}  // namespace shred

#endif  // SHRED_REOPEN_H
