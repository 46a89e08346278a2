// SPDX-License-Identifier: MIT
// The names a walk finds of files with several hard links. When a walk
// first meets such a file, it counts, once, every name of every such file
// in the tree that is left to walk (no name of one can be behind it: it
// would have been met first), and keeps where each name stands: its path
// below the walk's top. A file whose every name lies in the tree is then
// shredded once and all its names removed; any other is left in place.
// The count is a fact of its moment, so the engine looks every name up
// again right before the file's first write and once more after its
// passes (check_link_names()). The table is the walk's only allocation
// beside its own state (its records and the paths of its names, each
// grown as a whole), and only a tree with such files makes one.
#ifndef SHRED_LINKS_H
#define SHRED_LINKS_H

#include <stddef.h>
#include <stdint.h>

#include "call.h"
#include "safety.h"

namespace shred {

enum class link_state : int32_t { pending, shredded, failed, declined };

// One name of a multi-link file. After the count, a file's names are
// consecutive records; the first of them also holds the file's count of
// names and its state.
struct link_record {
    dev_t dev;
    ino_t ino;
    uint64_t names;   // names found in the tree (the file's first record)
    size_t path_at;   // this name's path below the top, in the table's paths
    link_state state; // the file's first record
};

struct link_table {
    link_record *records = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    char *paths = nullptr;  // each name's path below the top, NUL-ended
    size_t paths_used = 0;
    size_t paths_capacity = 0;
    int top_fd = -1;  // the walk's top, below which every name is looked up
    status top;
    bool counted = false;  // the tree was counted (or could not be, in part)

    link_table() = default;
    ~link_table();
    link_table(const link_table &) = delete;
    link_table &operator=(const link_table &) = delete;
};

// Counts the names of multi-link regular files below the directory open as
// dir_fd, on the mount of `top`, through descriptors only. What cannot be
// read, or lies deeper than a path can name, is not counted, so its files
// count as having names elsewhere. dir_fd must stay open while the table
// is used.
void count_tree_links(link_table &table, int dir_fd, const status &top);

// The first record of this file, or null when the count did not see it.
link_record *find_link(link_table &table, const status &file);

// Looks every counted name of the file up again below the top, each by its
// path, never following a link nor crossing a mount, and compares what it
// finds with the file: every name must still lead to it, and the file must
// have no name beside them. Returns 0, or -1 with the failure recorded: a
// name moved or vanished (EMLINK before the first write, ESTALE after the
// passes, the message naming that name as top_path shows it) or a name
// added (EMLINK). Between this check and the change that relies on it, a
// name can still be moved: the window that every change by name has (see
// change.h), which no check on Linux can close.
int check_link_names(call &c, const link_table &table, const link_record &file_record,
                     const status &file, const char *display, const char *top_path,
                     size_t top_length, bool after_passes);

}  // namespace shred

#endif  // SHRED_LINKS_H
