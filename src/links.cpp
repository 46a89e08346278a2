// SPDX-License-Identifier: MIT
// Counting the names of multi-link files in a tree.
#include "links.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "guards.h"

namespace shred {
namespace {

// Deepest level counted; a walk goes no deeper either.
constexpr int kMaxCountDepth = 2049;

bool is_dot_name(const char *name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Adds one record per name met, so a file met three times takes three records until fold() merges
// them. Capacity goes 64, 128, 256 and so on. When realloc fails, the old block is still owned by
// the table and its records stay usable.
bool append(link_table &table, const status &file) {
    if (table.count == table.capacity) {
        size_t capacity = table.capacity == 0 ? 64 : table.capacity * 2;
        void *grown = realloc(table.records, capacity * sizeof(link_record));
        if (grown == nullptr) return false;
        table.records = static_cast<link_record *>(grown);
        table.capacity = capacity;
    }
    table.records[table.count++] = link_record{file.dev, file.ino, 1, link_state::pending};
    return true;
}

// Orders by device, then inode, and ignores names and state. fold() sorts with it and find_link()
// searches with it, so both must keep using the same order.
int compare(const void *left, const void *right) {
    const link_record &a = *static_cast<const link_record *>(left);
    const link_record &b = *static_cast<const link_record *>(right);
    if (a.dev != b.dev) return a.dev < b.dev ? -1 : 1;
    if (a.ino != b.ino) return a.ino < b.ino ? -1 : 1;
    return 0;
}

// Sorts the names found and folds each file's into one record.
void fold(link_table &table) {
    // Without this return, an empty table would end with a count of 1.
    if (table.count == 0) return;
    qsort(table.records, table.count, sizeof(link_record), compare);
    size_t kept = 0;
    // Equal files are neighbours after the sort: A, A, B becomes A with 2 names at index 0 and B
    // at index 1, so the count is 2.
    for (size_t k = 1; k < table.count; ++k) {
        if (compare(&table.records[kept], &table.records[k]) == 0)
            ++table.records[kept].names;
        else
            table.records[++kept] = table.records[k];
    }
    table.count = kept + 1;
}

DIR *open_dir(int dir_fd, const char *name, const status &examined) {
    fd_guard fd(openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return nullptr;
    status opened;
    if (examine_fd(fd.get(), &opened) != 0 || !same_object(opened, examined)) return nullptr;
    DIR *stream = fdopendir(fd.get());
    // After a successful fdopendir() the stream owns the descriptor, and closedir() closes it; the
    // guard must let go or it would be closed twice.
    if (stream != nullptr) fd.release();
    return stream;
}

}  // namespace

link_table::~link_table() { free(records); }

void count_tree_links(link_table &table, int dir_fd, const status &top) {
    // Set before anything can fail, so a partial count is marked as done too.
    table.counted = true;
    DIR *stack[kMaxCountDepth];
    int depth = 0;
    // Opening "." gives the stream its own read position, apart from that of dir_fd.
    stack[depth] = open_dir(dir_fd, ".", top);
    if (stack[depth] != nullptr) ++depth;
    while (depth > 0) {
        DIR *here = stack[depth - 1];
        const struct dirent *listed = readdir(here);
        if (listed == nullptr) {
            closedir(here);
            --depth;
            continue;
        }
        if (is_dot_name(listed->d_name)) continue;
        status entry;
        if (examine_at(dirfd(here), listed->d_name, false, &entry) != 0) continue;
        if (is_on_other_mount(entry, top)) continue;
        // Out of memory ends the count early, but the open streams are still closed and the
        // records gathered so far are still folded.
        if (S_ISREG(entry.mode) && has_other_links(entry) && !append(table, entry)) break;
        // At full depth the stack has no free slot, so deeper directories are skipped.
        if (!S_ISDIR(entry.mode) || depth == kMaxCountDepth) continue;
        if (DIR *below = open_dir(dirfd(here), listed->d_name, entry)) stack[depth++] = below;
    }
    while (depth > 0) closedir(stack[--depth]);
    fold(table);
}

// Works only on a folded table, since bsearch needs sorted records. The result points into the
// table's own array.
link_record *find_link(link_table &table, const status &file) {
    link_record key{file.dev, file.ino, 0, link_state::pending};
    void *found = bsearch(&key, table.records, table.count, sizeof(link_record), compare);
    return static_cast<link_record *>(found);
}

}  // namespace shred
