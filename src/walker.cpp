// SPDX-License-Identifier: MIT
// The directory walker.
//
// The named directory is looked up once (a symbolic link there is followed
// only where the call allows it); everything below it is reached only
// through descriptors of the directories already open, so no symbolic link
// inside the tree is ever followed, not even one swapped in while the walk
// runs, and a directory swapped for another one between its examination
// and its opening is never walked. The walk keeps its own stack of open
// directories instead of recursing, so a deep tree costs descriptors and
// path room, never the caller's stack. Paths are built only for messages
// and events.
#include "walker.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine.h"
#include "frame.h"
#include "lookup.h"
#include "messages.h"
#include "patterns.h"
#include "pool.h"
#include "safety.h"

namespace shred {
namespace {

// Each level adds at least "/x" to the path, so the path's room bounds the
// depth.
constexpr int kMaxDepth = static_cast<int>(kPathCapacity / 2) + 1;
// Links followed from the named path before giving up, as path lookup does.
constexpr int kMaxLinkHops = 40;

struct level {
    DIR *stream;
    size_t length;  // of walk.path for this directory
    bool failed;    // something below failed: the directory stays
    bool holds;     // something below stays by design: its removal may fail
    bool cancelled;
    bool reported;  // its own failure has been reported already
};

// One walk's state, taken from the heap once per walk so that its size
// never weighs on the caller's stack.
struct walk_state {
    call *c;
    status top;
    int top_parent_fd;
    const char *top_name;
    int depth;
    level levels[kMaxDepth];
    char path[kPathCapacity];
};

class walk_guard {
public:
    walk_guard() : walk_(static_cast<walk_state *>(malloc(sizeof(walk_state)))) {}
    ~walk_guard() {
        if (walk_ == nullptr) return;
        for (int k = 0; k < walk_->depth; ++k) closedir(walk_->levels[k].stream);
        free(walk_);
    }
    walk_guard(const walk_guard &) = delete;
    walk_guard &operator=(const walk_guard &) = delete;

    walk_state *get() const { return walk_; }

private:
    walk_state *walk_;
};

bool is_dot_name(const char *name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

int32_t entry_type_of(mode_t mode) {
    if (S_ISREG(mode)) return SHRED_ENTRY_FILE;
    if (S_ISDIR(mode)) return SHRED_ENTRY_DIRECTORY;
    if (S_ISLNK(mode)) return SHRED_ENTRY_SYMLINK;
    if (S_ISFIFO(mode)) return SHRED_ENTRY_FIFO;
    if (S_ISSOCK(mode)) return SHRED_ENTRY_SOCKET;
    return SHRED_ENTRY_DEVICE;
}

// Wraps a directory descriptor in a stream, closing it if that fails.
DIR *stream_of(int fd) {
    DIR *stream = fdopendir(fd);
    if (stream == nullptr) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return stream;
}

void report_dir(call &c, shred_event_kind kind, const char *path, int32_t reason) {
    if (c.on_event == nullptr) return;
    shred_event event = event_of(kind, path);
    event.entry_type = SHRED_ENTRY_DIRECTORY;
    event.reason = reason;
    if (reason == SHRED_REASON_REMOVE_FAILED || reason == SHRED_REASON_UNREADABLE) {
        event.error = c.outcome.error;
        event.message = c.outcome.message;
    }
    emit(c, event);
}

// Opens the examined directory `name` of `dir_fd` as a stream, or returns
// null with the failure recorded.
DIR *open_examined_dir(call &c, int dir_fd, const char *name, const char *display, bool follow,
                       const status &examined) {
    int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        int error = errno;
        fail(c, error, MSG_DIR_OPEN_FAILED, display, strerror(error));
        return nullptr;
    }
    status opened;
    if (examine_fd(fd, &opened) != 0 || !same_object(opened, examined)) {
        close(fd);
        fail(c, ENOENT, MSG_DIR_OPEN_FAILED, display, strerror(ENOENT));
        return nullptr;
    }
    DIR *stream = stream_of(fd);
    if (stream == nullptr) {
        int error = errno;
        fail(c, error, MSG_DIR_OPEN_FAILED, display, strerror(error));
    }
    return stream;
}

void push(walk_state &walk, DIR *stream, size_t length) {
    walk.levels[walk.depth++] = level{stream, length, false, false, false, false};
}

// Ends the innermost level: closes it, removes the directory when nothing
// in it failed, and hands its result up to its parent.
void pop(walk_state &walk, bool remove_top) {
    call &c = *walk.c;
    // Files of this level still with the workers hold its descriptor.
    if (c.pool != nullptr && finish_level(c, c.pool, walk.depth - 1))
        walk.levels[walk.depth - 1].failed = true;
    level done = walk.levels[--walk.depth];
    walk.path[done.length] = '\0';
    // [durable removal] Every removal in this directory has been made: one
    // sync makes them all durable (the extended engine only).
    if (c.extended && !c.has(SHRED_FLAG_DRY_RUN) &&
        sync_directory(c, dirfd(done.stream), walk.path) != 0)
        done.failed = true;
    closedir(done.stream);
    const bool is_top = walk.depth == 0;
    int parent_fd = is_top ? walk.top_parent_fd : dirfd(walk.levels[walk.depth - 1].stream);
    const char *name = is_top ? walk.top_name : walk.path + walk.levels[walk.depth - 1].length + 1;
    // A directory reached through a top link: neither it nor the link is
    // removed, nor counted.
    const bool left_alone = is_top && !remove_top;

    bool kept = true;
    if (done.reported) {
        // DIR_KEPT went out when the directory could not be read.
    } else if (done.failed) {
        report_dir(c, SHRED_EVENT_DIR_KEPT, walk.path,
                   done.cancelled ? SHRED_REASON_CANCELLED : SHRED_REASON_FAILED);
    } else if (left_alone) {
        kept = false;
    } else if (c.has(SHRED_FLAG_DRY_RUN)) {
        kept = done.holds;
        report_dir(c, kept ? SHRED_EVENT_DIR_KEPT : SHRED_EVENT_DIR_REMOVED, walk.path,
                   kept ? SHRED_REASON_NOT_EMPTY : 0);
    } else if (unlinkat(parent_fd, name, AT_REMOVEDIR) == 0) {
        kept = false;
        // [durable removal] The top's own removal: its parent is synced
        // once; every other directory's removal is in its parent's sync.
        if (is_top && c.extended && sync_directory(c, parent_fd, walk.path) != 0)
            done.failed = true;
        report_dir(c, SHRED_EVENT_DIR_REMOVED, walk.path, 0);
    } else if (errno == ENOTEMPTY || errno == EEXIST) {
        // It still holds what the walk leaves in place by design.
        report_dir(c, SHRED_EVENT_DIR_KEPT, walk.path, SHRED_REASON_NOT_EMPTY);
    } else {
        int error = errno;
        fail(c, error, MSG_DIR_NOT_REMOVED, walk.path, strerror(error));
        done.failed = true;
        report_dir(c, SHRED_EVENT_DIR_KEPT, walk.path, SHRED_REASON_REMOVE_FAILED);
    }
    if (kept)
        ++c.outcome.dirs_kept;
    else if (!left_alone)
        ++c.outcome.dirs_removed;
    if (is_top) {
        walk.levels[0].failed = done.failed;  // read back by the caller
        return;
    }
    level &parent = walk.levels[walk.depth - 1];
    walk.path[parent.length] = '\0';
    if (done.failed) parent.failed = true;
    if (kept) parent.holds = true;
}

// A link, FIFO, socket or device node: removed where the call asks for it
// (the entry itself, never what it points to), otherwise left in place.
int handle_other(walk_state &walk, int dir_fd, const char *name, int32_t type) {
    call &c = *walk.c;
    if (!c.has(SHRED_FLAG_REMOVE_OTHERS)) {
        walk.levels[walk.depth - 1].holds = true;
        return leave_in_place(c, walk.path, type, SHRED_REASON_SPECIAL, false);
    }
    if (!c.has(SHRED_FLAG_DRY_RUN) && unlinkat(dir_fd, name, 0) != 0) {
        int error = errno;
        fail(c, error, MSG_ENTRY_NOT_REMOVED, walk.path, strerror(error));
        return leave_in_place(c, walk.path, type, SHRED_REASON_SPECIAL, true);
    }
    ++c.outcome.others_removed;
    if (c.on_event != nullptr) {
        shred_event event = event_of(SHRED_EVENT_ENTRY_REMOVED, walk.path);
        event.entry_type = type;
        emit(c, event);
    }
    return 0;
}

// Handles one entry of the innermost level: a regular file goes to the
// engine, a subdirectory is opened and pushed, anything else is removed or
// left. Returns -1 for a failed child.
int handle_entry(walk_state &walk, const char *name) {
    call &c = *walk.c;
    level &here = walk.levels[walk.depth - 1];
    const int dir_fd = dirfd(here.stream);
    size_t name_length = strlen(name);
    if (here.length + 1 + name_length >= kPathCapacity || walk.depth == kMaxDepth)
        return fail(c, ENAMETOOLONG, MSG_PATH_TOO_LONG, walk.path, name);
    walk.path[here.length] = '/';
    memcpy(walk.path + here.length + 1, name, name_length + 1);

    // An entry removed since the stream listed it is passed over.
    status entry;
    if (examine_at(dir_fd, name, false, &entry) != 0) return 0;
    const int32_t type = entry_type_of(entry.mode);
    if (type != SHRED_ENTRY_FILE && type != SHRED_ENTRY_DIRECTORY)
        return handle_other(walk, dir_fd, name, type);
    if (type == SHRED_ENTRY_DIRECTORY && c.has(kWalkTopOnly)) {
        here.holds = true;
        return 0;
    }
    if (is_on_other_mount(entry, walk.top)) {
        fail(c, EXDEV, MSG_OTHER_MOUNT, walk.path);
        return leave_in_place(c, walk.path, type, SHRED_REASON_OTHER_FS, true);
    }
    if (type == SHRED_ENTRY_FILE) {
        if (has_other_links(entry) && !c.has(SHRED_FLAG_ALLOW_HARD_LINKS)) {
            fail(c, EMLINK, MSG_HARD_LINKS, walk.path);
            return leave_in_place(c, walk.path, type, SHRED_REASON_HARD_LINKS, true);
        }
        if (c.pool == nullptr) return shred_file_at(c, dir_fd, name, walk.path, entry, false);
        queue_file(c, c.pool, dir_fd, name, walk.path, entry, walk.depth - 1);
        return 0;
    }
    DIR *stream = open_examined_dir(c, dir_fd, name, walk.path, false, entry);
    if (stream == nullptr) {
        ++c.outcome.dirs_kept;
        report_dir(c, SHRED_EVENT_DIR_KEPT, walk.path, SHRED_REASON_UNREADABLE);
        return -1;
    }
    push(walk, stream, here.length + 1 + name_length);
    return 0;
}

// Walks until the stack is empty. Every entry is handled even after a
// failure; only a stop request ends a level early, and each level above
// then sees it at its own next entry.
void walk_levels(walk_state &walk, bool remove_top) {
    call &c = *walk.c;
    while (walk.depth > 0) {
        level &here = walk.levels[walk.depth - 1];
        walk.path[here.length] = '\0';
        // readdir() reports the end of the stream and an error alike with
        // null; only errno tells them apart. An error means entries were
        // never seen, so the walk cannot claim success.
        errno = 0;
        const struct dirent *entry = readdir(here.stream);
        if (entry == nullptr) {
            if (errno != 0) {
                int error = errno;
                fail(c, error, MSG_DIR_READ_FAILED, walk.path, strerror(error));
                here.failed = true;
                here.reported = true;
                report_dir(c, SHRED_EVENT_DIR_KEPT, walk.path, SHRED_REASON_UNREADABLE);
            }
            pop(walk, remove_top);
            continue;
        }
        if (cancelled(c)) {
            fail(c, ECANCELED, MSG_DIR_CANCELLED);
            here.failed = true;
            here.cancelled = true;
            pop(walk, remove_top);
            continue;
        }
        if (is_dot_name(entry->d_name)) continue;
        if (handle_entry(walk, entry->d_name) != 0) here.failed = true;
    }
}

// Examines the named directory where it stands, following a top link only
// where the call allows it (to a directory only, for the first tier).
int examine_top(call &c, pinned_path &pin, const char *path, status *examined, bool *followed) {
    *followed = false;
    for (int hop = 0;; ++hop) {
        if (int error = examine_at(pin.dir_fd(), pin.name, false, examined))
            return fail(c, error, MSG_DIR_NOT_FOUND, path, strerror(error));
        if (!S_ISLNK(examined->mode)) break;
        if (!c.has(SHRED_FLAG_FOLLOW_TOP_LINK) && !c.has(kFollowDirLinkOnly))
            return fail(c, ELOOP, MSG_SYMLINK_NAMED, path);
        if (hop == kMaxLinkHops) return fail(c, ELOOP, MSG_DIR_NOT_FOUND, path, strerror(ELOOP));
        if (int error = pin_link_target(&pin))
            return fail(c, error, MSG_DIR_NOT_FOUND, path, strerror(error));
        *followed = true;
    }
    if (!S_ISDIR(examined->mode)) return fail(c, ENOTDIR, MSG_NOT_DIRECTORY, path);
    return 0;
}

}  // namespace

int walk_pinned(call &c, pinned_path &pin, const char *path, const status &examined,
                bool followed) {
    DIR *stream = open_examined_dir(c, pin.dir_fd(), pin.name, path, false, examined);
    if (stream == nullptr) return -1;
    // The opened directory itself is compared, so no swap of the path can
    // slip the root or the working directory past these tests.
    if (is_root_or_cwd_ancestor(examined)) {
        closedir(stream);
        return fail(c, EPERM, MSG_DIR_SAFETY, path);
    }
    if (is_pseudo_fs(dirfd(stream))) {
        closedir(stream);
        return fail(c, EPERM, MSG_PSEUDO_FS, path);
    }

    walk_guard guard;
    walk_state *walk = guard.get();
    if (walk == nullptr) {
        closedir(stream);
        return fail(c, ENOMEM, MSG_NO_WALK_STATE, path);
    }
    size_t length = strlen(path);
    memcpy(walk->path, path, length + 1);
    walk->c = &c;
    walk->top = examined;
    walk->top_parent_fd = pin.dir_fd();
    walk->top_name = pin.name;
    walk->depth = 0;
    push(*walk, stream, length);
    // The first tier tries to remove a directory reached through a link by
    // the link's own name, which cannot succeed; so it keeps both.
    const bool remove_top = !(followed && c.has(kFollowDirLinkOnly));
    if (c.threads > 1 && !c.has(SHRED_FLAG_DRY_RUN)) c.pool = start_file_pool(c);
    walk_levels(*walk, remove_top);
    if (c.pool != nullptr) {
        stop_file_pool(c, c.pool);
        c.pool = nullptr;
    }
    return walk->levels[0].failed ? -1 : 0;
}

int walk_named_directory(call &c, const char *path) {
    if (path == nullptr || path[0] == '\0') return fail(c, EINVAL, MSG_DIR_PATH_EMPTY);
    if (is_special_dir_path(path) || ends_in_dot_component(path))
        return fail(c, EPERM, MSG_DIR_SAFETY, path);
    pinned_path pin;
    if (int error = pin_path(path, &pin))
        return fail(c, error, MSG_DIR_NOT_FOUND, path, strerror(error));
    status examined;
    bool followed = false;
    if (examine_top(c, pin, path, &examined, &followed) != 0) return -1;
    return walk_pinned(c, pin, path, examined, followed);
}

int dir_internal(const char *path, shred_method method, int32_t passes, int32_t recursive,
                 const shred_context *context) {
    call c;
    c.method = method;
    c.passes = settle_passes(method, passes);
    c.flags = kFollowDirLinkOnly | (recursive != 0 ? 0 : kWalkTopOnly);
    c.cancel = context != nullptr ? context->cancel_flag : nullptr;
    c.context = context;
    c.publish = true;
    return walk_named_directory(c, path);
}

}  // namespace shred

extern "C" {

int32_t shred_dir_internal(const char *path, shred_method method, int32_t passes, int32_t recursive,
                           const shred_context *context) {
    return shred::dir_internal(path, method, passes, recursive, context);
}

int32_t shred_directory(const char *path, shred_method method) {
    shred::clear_error();
    return shred::dir_internal(path, method, shred::method_passes(method), 0, nullptr);
}

int32_t shred_directory_recursive(const char *path, shred_method method) {
    shred::clear_error();
    return shred::dir_internal(path, method, shred::method_passes(method), 1, nullptr);
}

}  // extern "C"
