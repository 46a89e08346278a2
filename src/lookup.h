// SPDX-License-Identifier: MIT
// A path looked up once: its directory part is opened, and every later step
// names the last component relative to that descriptor.
#ifndef SHRED_LOOKUP_H
#define SHRED_LOOKUP_H

#include <fcntl.h>
#include <stddef.h>

#include "guards.h"

namespace shred {

constexpr size_t kPathCapacity = 4096;  // longest path handled, with its NUL

struct pinned_path {
    fd_guard dir;      // the directory part; -1 when it is the working directory
    const char *name;  // the last component (into `path` or `storage`)
    char storage[kPathCapacity];

    int dir_fd() const { return dir.get() >= 0 ? dir.get() : AT_FDCWD; }
};

// Pins path's directory part (for a bare name, the working directory). Only
// "/" separates components. A path that ends in "/" keeps its whole text as
// the name, relative to the working directory: it can only ever name a
// directory, never a file to write.
// Returns 0 or the errno of the failed lookup.
int pin_path(const char *path, pinned_path *out);
// As pin_path, a relative path taken relative to the directory `base`
// (AT_FDCWD: the working directory), which is pinned in its turn.
int pin_path_at(int base, const char *path, pinned_path *out);

// Replaces a pinned symbolic link by what it points to, pinned the same
// way (a relative target is looked up from the link's own directory).
// Returns 0 or an errno.
int pin_link_target(pinned_path *pin);

}  // namespace shred

#endif  // SHRED_LOOKUP_H
