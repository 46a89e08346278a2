// SPDX-License-Identifier: MIT
// The refusal rules, in one place.
//
//  rule                          protects                         applies to
//  ----------------------------  -------------------------------  -----------------
//  "/", "//", ".", ".." by text  the root and the working dir     named file, named dir
//  last component "." or ".."    the working dir and its parents  named dir (as rm)
//  leads to "/" or the cwd       the same, reached through links  named non-file
//  opened dir is root, cwd or    the same, however it was named   named dir
//    an ancestor of the cwd      (a bind mount, a link); fails
//                                closed where ".." is unreadable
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

// Compares identities, not texts: a link, a bind mount or a path spelled
// another way reaches the same object. What cannot be reached does not
// count: the entry is then refused by the rules that follow.
bool leads_to_root_or_cwd(int dir_fd, const char *name, int cwd) {
    status object;
    if (examine_at(dir_fd, name, true, &object) != 0) return false;
    status root;
    if (examine_at(AT_FDCWD, "/", true, &root) == 0 && same_object(object, root)) return true;
    status here;
    return examine_at(cwd, ".", true, &here) == 0 && same_object(object, here);
}

// Climbs from the working directory to the root through "..", each step
// relative to the one before, comparing identities; the root is its own
// parent. A level that cannot be opened or examined ends the climb with a
// refusal: what cannot be ruled out may be an ancestor.
bool is_root_or_cwd_ancestor(int cwd, const status &opened) {
    fd_guard level(openat(cwd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (level.get() < 0) return true;
    for (int step = 0; step < kMaxAncestors; ++step) {
        status here;
        if (examine_fd(level.get(), &here) != 0) return true;
        if (same_object(here, opened)) return true;
        fd_guard parent(openat(level.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (parent.get() < 0) return true;
        status above;
        if (examine_fd(parent.get(), &above) != 0) return true;
        if (same_object(above, here)) return false;  // the root, already compared
        level.reset(parent.release());
    }
    return true;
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
