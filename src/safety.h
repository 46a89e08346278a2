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
// The working directory a call guards, as its front door pinned it: an
// O_PATH descriptor of it where one could be opened (-1 otherwise), and
// its identity, which needs no search permission of it.
struct working_directory {
    int fd = -1;
    bool known = false;  // `identity` holds
    status identity;
};

// Examines the process's working directory itself (statx of AT_FDCWD with
// AT_EMPTY_PATH), which asks no permission of it. 0, or the errno.
int examine_working_directory(status *out);

// The entry `name` of dir_fd leads (links followed) to "/" or to the
// working directory `cwd`.
bool leads_to_root_or_cwd(int dir_fd, const char *name, const working_directory &cwd);

// Where an opened directory stands to the root and the working directory.
enum class ancestry {
    clear,    // neither of them, nor an ancestor of the working directory
    guarded,  // the root, the working directory or one of its ancestors
    unknown,  // the ancestors could not be examined: it may be one of them
};
// Tells it by climbing from the pinned working directory through ".." and,
// where that cannot go on (a level that may not be searched), by the
// kernel's own path of it, each prefix compared by identity and the whole
// path checked to lead to it. `unknown`, with *error the errno that ended
// both, only where neither can tell: the caller then refuses.
ancestry cwd_ancestry(const working_directory &cwd, const status &opened, int *error);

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
