// SPDX-License-Identifier: MIT
// A look at a tree that changes nothing: every entry below an open
// directory examined with statx only, as a walk meets it. The counts made
// before a walk (the names of its multi-link files, its whole-walk totals)
// both go through here, so that they follow the walk's rules alike: no
// link followed, nothing on another mount, each directory opened only as
// the directory examined.
#ifndef SHRED_TREE_LOOK_H
#define SHRED_TREE_LOOK_H

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "safety.h"

namespace shred {

// "." and "..", which a directory lists and no walk enters.
bool is_dot_name(const char *name);

// Wraps a directory descriptor in a stream, closing it if that fails.
DIR *stream_of(int fd);

// Opens the examined directory `name` of dir_fd as a stream, never through
// a link: null with errno (ENOENT when it is not the directory examined).
DIR *open_examined_dir(int dir_fd, const char *name, const status &examined);

// What a look does after an entry: goes on, enters the entry (a
// directory), or ends.
enum class look_next { on, into, stop };

// Looks at every entry below the open directory `stream`, depth first,
// with at most max_depth directories open at once, and closes every
// stream it opened or was given. look(dir_fd, name, entry, depth) is asked
// of each entry on the top's mount that is not "." or "..", `depth` being
// the number of directories between it and the top (0: the top's own
// entries). A directory that cannot be opened is passed over.
template <typename Look>
void look_below(DIR *stream, const status &top, int max_depth, Look &&look) {
    DIR **stack = static_cast<DIR **>(malloc(static_cast<size_t>(max_depth) * sizeof(DIR *)));
    if (stack == nullptr) {
        closedir(stream);
        return;
    }
    int depth = 0;
    stack[depth++] = stream;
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
        const look_next next = look(dirfd(here), listed->d_name, entry, depth - 1);
        if (next == look_next::stop) break;
        if (next != look_next::into || !S_ISDIR(entry.mode) || depth == max_depth) continue;
        if (DIR *below = open_examined_dir(dirfd(here), listed->d_name, entry))
            stack[depth++] = below;
    }
    while (depth > 0) closedir(stack[--depth]);
    free(stack);
}

}  // namespace shred

#endif  // SHRED_TREE_LOOK_H
