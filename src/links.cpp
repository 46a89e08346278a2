// SPDX-License-Identifier: MIT
// Counting the names of multi-link files in a tree, and looking them up
// again.
#include "links.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "guards.h"
#include "messages.h"
#include "tree_look.h"

namespace shred {
namespace {

// Deepest level counted; a walk goes no deeper either.
constexpr int kMaxCountDepth = 2049;
// Longest path below the top that a name is kept by; a name deeper than
// that is not counted.
constexpr size_t kMaxNamePath = PATH_MAX;

// Grows one of the table's arrays to hold `needed` items: false when
// memory is short.
template <typename T>
bool grow(T *&items, size_t &capacity, size_t needed, size_t first) {
    if (needed <= capacity) return true;
    size_t wanted = capacity == 0 ? first : capacity;
    while (wanted < needed) wanted *= 2;
    void *grown = realloc(items, wanted * sizeof(T));
    if (grown == nullptr) return false;
    items = static_cast<T *>(grown);
    capacity = wanted;
    return true;
}

bool append(link_table &table, const status &file, const char *path, size_t length) {
    if (!grow(table.records, table.capacity, table.count + 1, 64) ||
        !grow(table.paths, table.paths_capacity, table.paths_used + length + 1, 4096))
        return false;
    memcpy(table.paths + table.paths_used, path, length + 1);
    table.records[table.count++] =
        link_record{file.dev, file.ino, 1, table.paths_used, link_state::pending};
    table.paths_used += length + 1;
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

int compare_names(const void *left, const void *right) {
    if (int file = compare(left, right)) return file;
    const link_record &a = *static_cast<const link_record *>(left);
    const link_record &b = *static_cast<const link_record *>(right);
    return a.path_at < b.path_at ? -1 : a.path_at > b.path_at ? 1 : 0;
}

// Sorts the names found so that each file's are consecutive, and counts
// them at the file's first record.
void fold(link_table &table) {
    if (table.count == 0) return;
    qsort(table.records, table.count, sizeof(link_record), compare_names);
    size_t first = 0;
    for (size_t k = 1; k < table.count; ++k) {
        if (compare(&table.records[first], &table.records[k]) == 0)
            ++table.records[first].names;
        else
            first = k;
    }
}

// openat2() is refused where the kernel predates it or a filter forbids
// it; the lookup then goes one component at a time.
bool openat2_refused(int error) { return error == ENOSYS || error == EPERM || error == E2BIG; }

// The name at `path` below the top, one component at a time, none of them
// a link, each directory on the top's mount: an O_PATH descriptor, or -1.
int open_by_components(const link_table &table, const char *path) {
    fd_guard here(fcntl(table.top_fd, F_DUPFD_CLOEXEC, 0));
    for (const char *at = path; here.get() >= 0;) {
        const char *slash = strchr(at, '/');
        const size_t length = slash != nullptr ? static_cast<size_t>(slash - at) : strlen(at);
        char component[NAME_MAX + 1];
        if (length == 0 || length > NAME_MAX) return -1;
        memcpy(component, at, length);
        component[length] = '\0';
        const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (slash != nullptr ? O_DIRECTORY : 0);
        fd_guard next(openat(here.get(), component, flags));
        status seen;
        if (next.get() < 0 || examine_fd(next.get(), &seen) != 0 ||
            is_on_other_mount(seen, table.top))
            return -1;
        if (slash == nullptr) return next.release();
        here.reset(next.release());
        at = slash + 1;
    }
    return -1;
}

// The name at `path` below the top, as the count found it: an O_PATH
// descriptor of what it leads to now, or -1. No link is followed, no mount
// crossed, nothing above the top reached.
int open_beneath(const link_table &table, const char *path) {
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, table.top_fd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (!openat2_refused(errno)) return -1;
    return open_by_components(table, path);
}

// The name still leads to the file, which has `nlink` names by now.
bool leads_to(const link_table &table, const char *path, const status &file, uint64_t *nlink) {
    fd_guard found(open_beneath(table, path));
    status now;
    if (found.get() < 0 || examine_fd(found.get(), &now) != 0 || !same_entry(now, file))
        return false;
    *nlink = now.nlink;
    return true;
}

}  // namespace

link_table::~link_table() {
    free(records);
    free(paths);
}

void count_tree_links(link_table &table, int dir_fd, const status &top) {
    table.counted = true;
    table.top_fd = dir_fd;
    table.top = top;
    DIR *stream = open_examined_dir(dir_fd, ".", top);
    if (stream == nullptr) return fold(table);
    size_t lengths[kMaxCountDepth];  // of each level's path below the top
    char path[kMaxNamePath];
    lengths[0] = 0;
    look_below(stream, top, kMaxCountDepth,
               [&](int, const char *name, const status &entry, int depth) {
                   // The entry's path below the top; past the longest, it is not kept.
                   const size_t at = lengths[depth];
                   const size_t name_length = strlen(name);
                   const size_t length = at + (at > 0 ? 1 : 0) + name_length;
                   if (length >= sizeof path) return look_next::on;
                   if (at > 0) path[at] = '/';
                   memcpy(path + length - name_length, name, name_length + 1);
                   if (S_ISREG(entry.mode) && has_other_links(entry) &&
                       !append(table, entry, path, length))
                       return look_next::stop;
                   if (!S_ISDIR(entry.mode) || depth + 1 == kMaxCountDepth) return look_next::on;
                   lengths[depth + 1] = length;
                   return look_next::into;
               });
    fold(table);
}

link_record *find_link(link_table &table, const status &file) {
    link_record key{file.dev, file.ino, 0, 0, link_state::pending};
    void *found = bsearch(&key, table.records, table.count, sizeof(link_record), compare);
    if (found == nullptr) return nullptr;
    link_record *first = static_cast<link_record *>(found);
    while (first > table.records && compare(first - 1, &key) == 0) --first;
    return first;
}

int check_link_names(call &c, const link_table &table, const link_record &file_record,
                     const status &file, const char *display, const char *top_path,
                     size_t top_length, bool after_passes) {
    const link_record *names = &file_record;
    for (uint64_t k = 0; k < file_record.names; ++k) {
        const char *path = table.paths + names[k].path_at;
        uint64_t nlink = 0;
        if (!leads_to(table, path, file, &nlink)) {
            char shown[PATH_MAX];
            snprintf(shown, sizeof shown, "%.*s/%s", static_cast<int>(top_length), top_path, path);
            if (after_passes) return fail(c, ESTALE, MSG_NAME_MOVED_WHILE, shown, display);
            return fail(c, EMLINK, MSG_NAME_MOVED, shown, display);
        }
        if (nlink != file_record.names) return fail(c, EMLINK, MSG_HARD_LINKS, display);
    }
    return 0;
}

}  // namespace shred
