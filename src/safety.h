// SPDX-License-Identifier: MIT
// Every rule by which the library refuses a target, and the identity tests
// they rest on. See the table at the top of safety.cpp.
#ifndef SHRED_SAFETY_H
#define SHRED_SAFETY_H

#include <stdint.h>
#include <sys/types.h>

namespace shred {

// What an examination found of one entry, where it stands.
struct status {
    mode_t mode = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t nlink = 0;
    int64_t size = 0;
    uint64_t mount_id = 0;  // 0: unknown
    bool mount_root = false;
    uint64_t attributes = 0;  // STATX_ATTR_* the file system reported
    uid_t uid = 0;
};

// Examines name in dir_fd (follow: a final link is followed). Returns 0, or
// the errno of the failure.
int examine_at(int dir_fd, const char *name, bool follow, status *out);
int examine_fd(int fd, status *out);

bool same_object(const status &a, const status &b);
// The same object, and still of the same type.
bool same_entry(const status &a, const status &b);

// The file engine's special names: "/", "//", "." and "..", by their text.
bool is_special_file_path(const char *path);
// The walker's: "/", "." and "..", by their text.
bool is_special_dir_path(const char *path);
// A path whose last component, after trailing slashes, is "." or "..".
bool ends_in_dot_component(const char *path);
// The entry `name` of dir_fd leads (links followed) to "/" or to the
// working directory `cwd` (AT_FDCWD or a pinned one).
bool leads_to_root_or_cwd(int dir_fd, const char *name, int cwd);
// An opened directory that is the root, the working directory `cwd` or one
// of its ancestors. Fails closed: a level that cannot be examined counts.
bool is_root_or_cwd_ancestor(int cwd, const status &opened);

// A file with names beside the one that reached it.
bool has_other_links(const status &file);
// An entry of a walk that lies on another mount than the walk's top.
bool is_on_other_mount(const status &entry, const status &top);
// The descriptor lies on a kernel pseudo file system; the type (statfs's
// f_type) is one.
bool is_pseudo_fs(int fd);
bool is_pseudo_fs_type(unsigned long magic);

}  // namespace shred

#endif  // SHRED_SAFETY_H
