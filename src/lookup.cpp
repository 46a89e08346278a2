// SPDX-License-Identifier: MIT
// Looking a path up once.
#include "lookup.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Splits `text` (length bytes, in scratch) at its last slash and opens the
// directory part relative to `base`. The name stays in scratch.
int pin_in(int base, char *scratch, size_t length, shred::pinned_path *out) {
    char *last = static_cast<char *>(memrchr(scratch, '/', length));
    if (last == nullptr || last == scratch + length - 1) {
        // A bare name lives in `base`, and so does a text that ends in a
        // slash, kept whole. The working directory is pinned too: another
        // thread's chdir() must not move the steps that follow.
        out->name = scratch;
        int fd = base == AT_FDCWD ? open(".", kDirFlags) : dup(base);
        if (fd < 0) return errno;
        out->dir.reset(fd);
        return 0;
    }
    out->name = last + 1;
    const char *dir_part = scratch;
    char root[] = "/";
    if (last == scratch) {
        dir_part = root;
    } else {
        *last = '\0';
    }
    int fd = openat(base, dir_part, kDirFlags);
    if (fd < 0) return errno;
    out->dir.reset(fd);
    return 0;
}

}  // namespace

namespace shred {

int pin_path(const char *path, pinned_path *out) { return pin_path_at(AT_FDCWD, path, out); }

int pin_path_at(int base, const char *path, pinned_path *out) {
    size_t length = strnlen(path, kPathCapacity);
    if (length == kPathCapacity) return ENAMETOOLONG;
    memcpy(out->storage, path, length + 1);
    return pin_in(base, out->storage, length, out);
}

int pin_link_target(pinned_path *pin) {
    char target[kPathCapacity];
    ssize_t length = readlinkat(pin->dir_fd(), pin->name, target, sizeof target);
    if (length < 0) return errno;
    if (static_cast<size_t>(length) >= sizeof target) return ENAMETOOLONG;
    if (length == 0) return ENOENT;
    target[length] = '\0';
    fd_guard base(pin->dir.release());
    memcpy(pin->storage, target, static_cast<size_t>(length) + 1);
    int from = target[0] == '/' ? AT_FDCWD : (base.get() >= 0 ? base.get() : AT_FDCWD);
    return pin_in(from, pin->storage, static_cast<size_t>(length), pin);
}

}  // namespace shred
