// SPDX-License-Identifier: MIT
// A look at a tree that changes nothing: the pieces shared with the walk.
#include "tree_look.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace shred {

bool is_dot_name(const char *name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

DIR *stream_of(int fd) {
    DIR *stream = fdopendir(fd);
    if (stream == nullptr) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return stream;
}

DIR *open_examined_dir(int dir_fd, const char *name, const status &examined) {
    int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    status opened;
    if (examine_fd(fd, &opened) != 0 || !same_object(opened, examined)) {
        close(fd);
        errno = ENOENT;
        return nullptr;
    }
    return stream_of(fd);
}

}  // namespace shred
