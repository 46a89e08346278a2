// SPDX-License-Identifier: MIT
// The names a walk finds of files with several hard links. When a walk
// first meets such a file, it counts, once, every name of every such file
// in the tree that is left to walk (no name of one can be behind it: it
// would have been met first). A file whose every name lies in the tree is
// then shredded once and all its names removed; any other is left in
// place. The table is the walk's only allocation beside its own state, and
// only a tree with such files makes one.
#ifndef SHRED_LINKS_H
#define SHRED_LINKS_H

#include <stddef.h>
#include <stdint.h>

#include "safety.h"

namespace shred {

enum class link_state : int32_t { pending, shredded, failed, declined };

struct link_record {
    dev_t dev;
    ino_t ino;
    uint64_t names;  // names found in the tree
    link_state state;
};

struct link_table {
    link_record *records = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    bool counted = false;  // the tree was counted (or could not be, in part)

    link_table() = default;
    ~link_table();
    link_table(const link_table &) = delete;
    link_table &operator=(const link_table &) = delete;
};

// Counts the names of multi-link regular files below the directory open as
// dir_fd, on the mount of `top`, through descriptors only. What cannot be
// read is not counted, so its files count as having names elsewhere.
void count_tree_links(link_table &table, int dir_fd, const status &top);

// The record of this file, or null when the count did not see it.
link_record *find_link(link_table &table, const status &file);

}  // namespace shred

#endif  // SHRED_LINKS_H
