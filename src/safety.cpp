// SPDX-License-Identifier: MIT
// The refusal rules, in one place.
//
//  rule                          protects                         applies to
//  ----------------------------  -------------------------------  -----------------
//  "/", "//", ".", ".." by text  the root and the working dir     named file, named dir
//  last component "." or ".."    the working dir and its parents  named dir (as rm)
//  leads to "/" or the cwd       the same, reached through links  named non-file
//  opened dir is root, cwd or    the same, however it was named   named dir
//    an ancestor of the cwd      (a bind mount, a link); by ".."
//                                or by the kernel's path of the
//                                cwd; fails closed where neither
//                                can be examined
//  symbolic link named directly  the link's target                named file, named
//    (also "link/")                                               dir of the extended call
//  links inside a walk           everything outside the tree      every walk entry
//  other hard links              data that lives on under names   walk entries; named
//                                outside the tree                 file by option; again
//                                                                 on the opened file
//  another mount                 other file systems, bind mounts  walk entries
//  kernel pseudo file system     the kernel's control files       every file, every dir,
//                                                                 before any change
//  identity (st_dev, st_ino,     a path swapped between check     every open, every
//    type)                       and use                          change (change.cpp)
//
// The resolver (resolve.cpp) applies the rules for a named target, the
// walker those for what it meets, and the change module checks identity
// right before every change.
// Files and directories differ because a file is destroyed through the one
// descriptor that was checked, while a directory is walked: for a file, its
// text and its identity are enough; for a directory, what it is relative
// to the working directory matters too, since a walk reaches everything
// below it. The named path is the caller's own choice and may be a hard
// link or a bind mount; what a walk meets is not, so a walk refuses both.
#include "safety.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "guards.h"
#include "reopen.h"

namespace {

// Most levels climbed from the working directory towards the root; a
// deeper working directory is refused, as one that cannot be climbed.
constexpr int kMaxAncestors = 4096;

void fill_status(const struct statx &x, shred::status *out) {
    out->mode = x.stx_mode;
    out->dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    out->ino = x.stx_ino;
    out->nlink = x.stx_nlink;
    out->size = static_cast<int64_t>(x.stx_size);
    out->mount_id = (x.stx_mask & STATX_MNT_ID) != 0 ? x.stx_mnt_id : 0;
    out->mount_root = (x.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                      (x.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    out->attributes = x.stx_attributes & x.stx_attributes_mask;
    out->uid = x.stx_uid;
}

bool is_dot_or_dotdot(const char *name, size_t length) {
    return (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
}

// Kernel pseudo file systems: their regular files are the kernel's knobs
// and records (sysrq, sysctl, EFI variables), never user data.
constexpr unsigned long g_pseudo_magics[] = {
    PROC_SUPER_MAGIC,      SYSFS_MAGIC,
    DEBUGFS_MAGIC,         TRACEFS_MAGIC,
    SECURITYFS_MAGIC,      0x62656570 /*configfs*/,
    CGROUP_SUPER_MAGIC,    CGROUP2_SUPER_MAGIC,
    EFIVARFS_MAGIC,        BPF_FS_MAGIC,
    PSTOREFS_MAGIC,        SELINUX_MAGIC,
    SMACK_MAGIC,           0x65735543 /*fusectl*/,
    BINFMTFS_MAGIC,        DEVPTS_SUPER_MAGIC,
    0x19800202 /*mqueue*/, NSFS_MAGIC,
};

}  // namespace

namespace shred {

int examine_at(int dir_fd, const char *name, bool follow, status *out) {
    struct statx x;
    int flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
    if (statx(dir_fd, name, flags, STATX_BASIC_STATS | STATX_MNT_ID, &x) != 0) return errno;
    fill_status(x, out);
    return 0;
}

int examine_fd(int fd, status *out) {
    struct statx x;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_MNT_ID,
              &x) != 0)
        return errno;
    fill_status(x, out);
    return 0;
}

bool same_object(const status &a, const status &b) { return a.dev == b.dev && a.ino == b.ino; }

bool same_entry(const status &a, const status &b) {
    return same_object(a, b) && (a.mode & S_IFMT) == (b.mode & S_IFMT);
}

bool is_special_file_path(const char *path) {
    return strcmp(path, "/") == 0 || strcmp(path, "//") == 0 || strcmp(path, ".") == 0 ||
           strcmp(path, "..") == 0;
}

bool is_special_dir_path(const char *path) {
    return strcmp(path, "/") == 0 || strcmp(path, ".") == 0 || strcmp(path, "..") == 0;
}

bool ends_in_dot_component(const char *path) {
    size_t end = strlen(path);
    while (end > 0 && path[end - 1] == '/') --end;
    size_t start = end;
    while (start > 0 && path[start - 1] != '/') --start;
    return is_dot_or_dotdot(path + start, end - start);
}

int examine_working_directory(status *out) {
    struct statx x;
    if (statx(AT_FDCWD, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT,
              STATX_BASIC_STATS | STATX_MNT_ID, &x) != 0)
        return errno;
    fill_status(x, out);
    return 0;
}

// Compares identities, not texts: a link, a bind mount or a path spelled
// another way reaches the same object. What cannot be reached does not
// count: the entry is then refused by the rules that follow.
bool leads_to_root_or_cwd(int dir_fd, const char *name, const working_directory &cwd) {
    status object;
    if (examine_at(dir_fd, name, true, &object) != 0) return false;
    status root;
    if (examine_at(AT_FDCWD, "/", true, &root) == 0 && same_object(object, root)) return true;
    return cwd.known && same_object(object, cwd.identity);
}

namespace {

// Climbs from the pinned working directory to the root through "..", each
// step relative to the one before, comparing identities; the root is its
// own parent. A level that cannot be opened (one that may not be searched)
// or examined ends the climb unknown, with its errno.
ancestry climb(int cwd, const status &opened, int *error) {
    fd_guard held;
    int level = cwd;
    for (int step = 0; step < kMaxAncestors; ++step) {
        status here;
        if ((*error = examine_fd(level, &here)) != 0) return ancestry::unknown;
        if (same_object(here, opened)) return ancestry::guarded;
        fd_guard parent(openat(level, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (parent.get() < 0) {
            *error = errno;
            return ancestry::unknown;
        }
        status above;
        if ((*error = examine_fd(parent.get(), &above)) != 0) return ancestry::unknown;
        if (same_object(above, here)) return ancestry::clear;  // the root, already compared
        held.reset(parent.release());
        level = held.get();
    }
    *error = ELOOP;  // deeper than any climb goes
    return ancestry::unknown;
}

// The target of the link `link` as an absolute path in `text`: 0 or the
// errno.
int read_path_link(const char *link, char *text, size_t size) {
    const ssize_t length = readlink(link, text, size - 1);
    if (length < 0) return errno;
    if (static_cast<size_t>(length) >= size - 1) return ENAMETOOLONG;
    text[length] = '\0';
    return text[0] == '/' ? 0 : ENOENT;  // "(unreachable)", a namespace's name
}

// The kernel's own path of the working directory: of its pinned
// descriptor, or, where that has no link to read, of the process's
// working directory while that is still the one pinned (/proc/self/cwd,
// else getcwd()). Only a hint: it is checked by identity. 0 or the errno.
int kernel_path_of(const working_directory &cwd, char *text, size_t size) {
    fd_link link;
    if (cwd.fd >= 0 && link_of(cwd.fd, &link)) return read_path_link(link.text, text, size);
    status now;
    if (int error = examine_working_directory(&now)) return error;
    if (!same_object(now, cwd.identity)) return ESTALE;  // moved on since the pin
    if (read_path_link("/proc/self/cwd", text, size) == 0) return 0;
    if (getcwd(text, size) == nullptr) return errno;
    return text[0] == '/' ? 0 : ENOENT;
}

// The ancestors by the kernel's path of the working directory: every
// prefix of it ("/", "/a", "/a/b", ...) is examined without following and
// compared with the opened directory; each must be a directory, and the
// whole path must lead to the working directory itself, so that the
// prefixes are the directories its lookup passes through: its ancestors.
// Examining a prefix needs search permission only of those above it, so a
// working directory that may not be searched itself is no obstacle.
ancestry by_kernel_path(const working_directory &cwd, const status &opened, int *error) {
    char text[PATH_MAX];
    if ((*error = kernel_path_of(cwd, text, sizeof text)) != 0) return ancestry::unknown;
    const size_t length = strlen(text);
    char prefix[PATH_MAX];
    status here;
    // "/" first, then each prefix that ends before a '/', then the whole.
    for (size_t end = 0; end <= length; ++end) {
        if (end != 0 && end < length && text[end] != '/') continue;
        const size_t kept = end == 0 ? 1 : end;
        memcpy(prefix, text, kept);
        prefix[kept] = '\0';
        if ((*error = examine_at(AT_FDCWD, prefix, false, &here)) != 0) return ancestry::unknown;
        if (!S_ISDIR(here.mode)) {
            *error = ENOTDIR;
            return ancestry::unknown;
        }
        if (same_object(here, opened)) return ancestry::guarded;
    }
    if (!same_object(here, cwd.identity)) {
        *error = ESTALE;  // the path no longer leads to it
        return ancestry::unknown;
    }
    return ancestry::clear;
}

}  // namespace

ancestry cwd_ancestry(const working_directory &cwd, const status &opened, int *error) {
    *error = 0;
    if (!cwd.known) {
        // Nothing of it could be pinned: a job's working directory that
        // could be opened neither as "." nor through the kernel's link.
        *error = EACCES;
        return ancestry::unknown;
    }
    if (same_object(cwd.identity, opened)) return ancestry::guarded;
    if (cwd.fd >= 0) {
        const ancestry climbed = climb(cwd.fd, opened, error);
        if (climbed != ancestry::unknown) return climbed;
    }
    return by_kernel_path(cwd, opened, error);
}

bool has_other_links(const status &file) { return file.nlink > 1; }

// The mount id tells bind mounts on the same device apart; the device
// number catches everything else where the id is unknown.
bool is_on_other_mount(const status &entry, const status &top) {
    if (entry.dev != top.dev) return true;
    if (entry.mount_root) return true;
    return entry.mount_id != 0 && top.mount_id != 0 && entry.mount_id != top.mount_id;
}

bool is_pseudo_fs_type(unsigned long magic) {
    for (unsigned long pseudo : g_pseudo_magics)
        if (magic == pseudo) return true;
    return false;
}

bool is_pseudo_fs(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return false;
    return is_pseudo_fs_type(static_cast<unsigned long>(fs.f_type));
}

}  // namespace shred
