// SPDX-License-Identifier: MIT
// The directory walker.
//
// The named directory comes from the resolver; everything below it is
// reached only through descriptors of the directories already open, so no
// symbolic link inside the tree is ever followed, not even one swapped in
// while the walk runs, and a directory swapped for another one between its
// examination and its opening is never walked. Every entry ends with one
// result: gone, left by a rule, or failed; every removal goes through the
// change module. The walk keeps its own stack of open directories instead
// of recursing, so a deep tree costs descriptors, never the caller's stack;
// paths are built only for messages and events.
#include "walker.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "change.h"
#include "engine.h"
#include "links.h"
#include "messages.h"
#include "patterns.h"
#include "pool.h"
#include "safety.h"
#include "texts.h"
#include "tree_look.h"

namespace shred {
namespace {

// Each level adds at least "/x" to the path, so the first tier's path room
// bounds its depth; the extended call walks on through descriptors, as
// deep as this many levels.
constexpr int kMaxDepth = static_cast<int>(kPathCapacity / 2) + 1;
// Room for the path of the deepest level: every name at its longest.
constexpr size_t kWalkPathCapacity =
    kPathCapacity + static_cast<size_t>(kMaxDepth) * (NAME_MAX + 1);
// A path past kPathCapacity is shown cut: its head, an ellipsis, its tail.
constexpr size_t kShownHead = 1024;
constexpr char kEllipsis[] = "...";

// Directories read to their end that may wait for their files at once;
// past that, the walk waits for each directory's files before it reads on.
constexpr int kMaxWaiting = 128;

// One directory of the walk, from its opening to its end. It is on the
// walk's stack while it is read. Read to its end, it waits off the stack,
// its path kept for messages, while files of it are with the workers or
// subdirectories of it have not ended; the last of them ends it. Its
// parent outlives it, so its descriptor is there for its removal.
struct level {
    DIR *stream;
    level *parent;  // null for the top
    size_t length;  // of its path, its own name after its parent's and a '/'
    status examined;
    char *kept_path;   // its path, once it waits off the stack
    int32_t files;     // with the workers
    int32_t children;  // subdirectories opened and not yet ended
    bool read_done;
    bool listed;  // read to its end, as the workers see it (under the pool's lock)
    bool failed;  // something below failed: the directory stays
    bool holds;   // something below stays by a rule: its removal may fail
    bool cancelled;
    int read_error;  // the stream could not be read to its end
};

// One walk's state, taken from the heap once per walk so that its size
// never weighs on the caller's stack.
struct walk_state {
    call *c;
    status top;
    int top_parent_fd;
    const char *top_name;
    int depth;
    int waiting;       // directories waiting off the stack
    bool remove_top;   // false: the top is neither removed nor counted
    bool top_failed;   // the top's result once it has ended; true before
    link_table links;  // names of multi-link files, counted when one is met
    level *levels[kMaxDepth];
    char path[kWalkPathCapacity];
    char shown[kPathCapacity];
    char ended_shown[kPathCapacity];  // a directory's path as it ends
};

class walk_guard {
public:
    walk_guard() : walk_(static_cast<walk_state *>(malloc(sizeof(walk_state)))) {
        if (walk_ != nullptr) new (&walk_->links) link_table;
    }
    ~walk_guard() {
        if (walk_ == nullptr) return;
        for (int k = 0; k < walk_->depth; ++k) {
            closedir(walk_->levels[k]->stream);
            free(walk_->levels[k]->kept_path);
            free(walk_->levels[k]);
        }
        walk_->links.~link_table();
        free(walk_);
    }
    walk_guard(const walk_guard &) = delete;
    walk_guard &operator=(const walk_guard &) = delete;

    walk_state *get() const { return walk_; }

private:
    walk_state *walk_;
};

int32_t entry_type_of(mode_t mode) {
    if (S_ISREG(mode)) return SHRED_ENTRY_FILE;
    if (S_ISDIR(mode)) return SHRED_ENTRY_DIRECTORY;
    if (S_ISLNK(mode)) return SHRED_ENTRY_SYMLINK;
    if (S_ISFIFO(mode)) return SHRED_ENTRY_FIFO;
    if (S_ISSOCK(mode)) return SHRED_ENTRY_SOCKET;
    return SHRED_ENTRY_DEVICE;
}

// A path as messages and events show it: whole while it fits, else its
// head and its tail around an ellipsis, in `room` (kPathCapacity bytes).
const char *shown_in(const char *path, char *room) {
    size_t length = strlen(path);
    if (length < kPathCapacity) return path;
    const size_t tail = kPathCapacity - 1 - kShownHead - (sizeof kEllipsis - 1);
    memcpy(room, path, kShownHead);
    memcpy(room + kShownHead, kEllipsis, sizeof kEllipsis - 1);
    memcpy(room + kShownHead + sizeof kEllipsis - 1, path + length - tail, tail + 1);
    return room;
}

// The path of the entry being handled.
const char *shown(walk_state &walk) { return shown_in(walk.path, walk.shown); }

void report_dir(call &c, shred_event_kind kind, const char *path, int32_t reason) {
    if (c.settings->on_event == nullptr) return;
    shred_event event = event_of(kind, path);
    event.entry_type = SHRED_ENTRY_DIRECTORY;
    event.reason = reason;
    // Only a directory's own failure carries it: one kept for what failed
    // below it has had that failure reported where it happened.
    if (reason == SHRED_REASON_REMOVE_FAILED || reason == SHRED_REASON_UNREADABLE) {
        event.error = c.outcome.error;
        event.message = c.outcome.message;
        event.stage = c.stage;
    }
    emit(c, event);
}

// Puts an opened directory on the stack: 0, or ENOMEM with the stream
// closed.
int push(walk_state &walk, DIR *stream, size_t length, const status &examined) {
    level *parent = walk.depth > 0 ? walk.levels[walk.depth - 1] : nullptr;
    level *opened = static_cast<level *>(malloc(sizeof(level)));
    if (opened == nullptr) {
        closedir(stream);
        return ENOMEM;
    }
    *opened = level{stream, parent, length, examined, nullptr, 0, 0,
                    false,  false,  false,  false,    false,   0};
    if (parent != nullptr) ++parent->children;
    walk.levels[walk.depth++] = opened;
    return 0;
}

// A directory that cannot be opened or read is still removed when it is
// empty, as rm -rf removes it: the removal needs no access to it, and its
// success is the proof that it was empty. If it holds anything, that could
// not be shredded: a failure with the error that kept it from being opened
// (one that says its contents could not be reached) or read. Returns true
// when it was removed; reports it either way.
bool remove_unreadable(call &c, int dir_fd, const char *name, const char *path,
                       const status &entry, int opened, int error, bool read_failed) {
    const int32_t stage = c.stage;  // of the opening or reading that failed
    c.stage = SHRED_STAGE_REMOVE;
    int removed = c.has(SHRED_FLAG_DRY_RUN)
                      ? error
                      : remove_directory(c, entry_ref{dir_fd, name, path, entry}, opened);
    if (removed == 0) {
        report_dir(c, SHRED_EVENT_DIR_REMOVED, path, 0);
        return true;
    }
    // A mismatch has its own message already.
    if (removed > 0) {
        c.stage = stage;
        const bool not_empty = removed == ENOTEMPTY || removed == EEXIST;
        const char *format = read_failed ? MSG_DIR_READ_FAILED
                             : not_empty ? MSG_DIR_UNREACHABLE
                                         : MSG_DIR_OPEN_FAILED;
        fail(c, error, format, path, strerror(error));
    }
    report_dir(c, SHRED_EVENT_DIR_KEPT, path, SHRED_REASON_UNREADABLE);
    return false;
}

enum class removal { removed, kept_by_rule, failed };

// Removes the directory of a finished level through the change module. A
// directory that is not empty stays by design only when the walk itself
// left something in it by a rule; anything else left there (an entry that
// appeared meanwhile) makes it a failure.
removal remove_level(walk_state &walk, const level &done, int parent_fd, const char *name,
                     const char *path) {
    call &c = *walk.c;
    c.stage = SHRED_STAGE_REMOVE;
    if (done.holds && c.has(SHRED_FLAG_DRY_RUN)) {
        report_dir(c, SHRED_EVENT_DIR_KEPT, path, SHRED_REASON_NOT_EMPTY);
        return removal::kept_by_rule;
    }
    int result =
        remove_directory(c, entry_ref{parent_fd, name, path, done.examined}, dirfd(done.stream));
    if (result == 0) {
        report_dir(c, SHRED_EVENT_DIR_REMOVED, path, 0);
        return removal::removed;
    }
    const bool not_empty = result == ENOTEMPTY || result == EEXIST;
    if (not_empty && done.holds) {
        report_dir(c, SHRED_EVENT_DIR_KEPT, path, SHRED_REASON_NOT_EMPTY);
        return removal::kept_by_rule;
    }
    if (not_empty)
        fail(c, ENOTEMPTY, MSG_DIR_GREW, path);
    else if (result > 0)
        fail(c, result, c.has(SHRED_FLAG_DRY_RUN) ? MSG_DRY_DIR_NOT_REMOVED : MSG_DIR_NOT_REMOVED,
             path, strerror(result));
    report_dir(c, SHRED_EVENT_DIR_KEPT, path, SHRED_REASON_REMOVE_FAILED);
    return removal::failed;
}

// Ends a directory read to its end, with nothing of it left with the
// workers: syncs it, removes it when nothing in it failed, closes it, and
// hands its result up to its parent. Returns true when it stays.
bool end_level(walk_state &walk, level &done) {
    call &c = *walk.c;
    const char *full = done.kept_path != nullptr ? done.kept_path : walk.path;
    const char *path = shown_in(full, walk.ended_shown);
    // [durable removal] Every removal in this directory has been made: one
    // sync makes them all durable (the extended engine only).
    if (c.settings->extended && !c.has(SHRED_FLAG_DRY_RUN) && done.read_error == 0 &&
        sync_directory(c, dirfd(done.stream), path) != 0)
        done.failed = true;
    const bool is_top = done.parent == nullptr;
    int parent_fd = is_top ? walk.top_parent_fd : dirfd(done.parent->stream);
    const char *name = is_top ? walk.top_name : full + done.parent->length + 1;
    // A directory reached through a top link by the first tier: neither it
    // nor the link is removed, nor counted.
    const bool left_alone = is_top && !walk.remove_top;

    bool kept = true;
    if (done.read_error != 0) {
        c.stage = SHRED_STAGE_READ;
        kept = !remove_unreadable(c, parent_fd, name, path, done.examined, dirfd(done.stream),
                                  done.read_error, /*read_failed=*/true);
        if (kept) done.failed = true;
    } else if (done.failed) {
        report_dir(c, SHRED_EVENT_DIR_KEPT, path,
                   done.cancelled ? SHRED_REASON_CANCELLED : SHRED_REASON_FAILED);
    } else if (left_alone) {
        kept = false;
    } else {
        removal result = remove_level(walk, done, parent_fd, name, path);
        kept = result != removal::removed;
        if (result == removal::failed) done.failed = true;
        // [durable removal] The top's own removal: its parent is synced
        // once; every other directory's removal is in its parent's sync.
        if (result == removal::removed && is_top && c.settings->extended && !c.has(SHRED_FLAG_DRY_RUN) &&
            sync_directory(c, parent_fd, path) != 0)
            done.failed = true;
    }
    closedir(done.stream);
    if (kept)
        ++c.outcome.dirs_kept;
    else if (!left_alone)
        ++c.outcome.dirs_removed;
    return kept;
}

bool has_nothing_pending(const level &d) { return d.files == 0 && d.children == 0; }

// Ends `done` and then each parent that was waiting only for it.
void end_levels(walk_state &walk, level *done) {
    while (done != nullptr) {
        const bool kept = end_level(walk, *done);
        level *parent = done->parent;
        if (parent == nullptr) {
            walk.top_failed = done->failed;
        } else {
            --parent->children;
            if (done->failed) parent->failed = true;
            if (kept) parent->holds = true;
        }
        if (done->kept_path != nullptr) --walk.waiting;
        free(done->kept_path);
        free(done);
        done = parent != nullptr && parent->read_done && has_nothing_pending(*parent) ? parent
                                                                                      : nullptr;
    }
}

// A file the workers had has ended: its directory learns its result, and
// ends with its last one.
void file_ended(void *walk_argument, void *owner, int result) {
    walk_state &walk = *static_cast<walk_state *>(walk_argument);
    level &dir = *static_cast<level *>(owner);
    --dir.files;
    if (result == kLeftByChoice)
        dir.holds = true;
    else if (result != 0)
        dir.failed = true;
    if (dir.read_done && has_nothing_pending(dir)) end_levels(walk, &dir);
}

// Takes the innermost level off the stack, read to its end or stopped. It
// ends now when nothing of it is with the workers; otherwise it waits for
// them off the stack while the walk reads on, or, past kMaxWaiting
// directories waiting (or with no memory left for its path), the walk
// waits here for them.
void pop(walk_state &walk) {
    call &c = *walk.c;
    level *done = walk.levels[--walk.depth];
    walk.path[done->length] = '\0';
    if (done->files > 0) directory_read(c.pool, &done->listed);
    if (!has_nothing_pending(*done) && walk.waiting < kMaxWaiting) {
        done->kept_path = strdup(walk.path);
        if (done->kept_path != nullptr) {
            ++walk.waiting;
            done->read_done = true;
            return;
        }
    }
    while (c.pool != nullptr && !has_nothing_pending(*done)) wait_for_files(c, c.pool);
    done->read_done = true;
    end_levels(walk, done);
}

// A link, FIFO, socket or device node: removed where the call asks for it
// (the entry itself, never what it points to), otherwise left in place.
int handle_other(walk_state &walk, int dir_fd, const char *name, const status &entry,
                 int32_t type) {
    call &c = *walk.c;
    const char *path = shown(walk);
    if (!c.has(SHRED_FLAG_REMOVE_OTHERS)) {
        walk.levels[walk.depth - 1]->holds = true;
        return leave_in_place(c, path, type, SHRED_REASON_SPECIAL, false);
    }
    c.stage = SHRED_STAGE_REMOVE;
    if (remove_other(c, entry_ref{dir_fd, name, path, entry}) != 0)
        return leave_in_place(c, path, type, SHRED_REASON_SPECIAL, true);
    ++c.outcome.others_removed;
    if (c.settings->on_event != nullptr) {
        shred_event event = event_of(SHRED_EVENT_ENTRY_REMOVED, path);
        event.entry_type = type;
        emit(c, event);
    }
    return 0;
}

// An entry that could not be examined: a failure of its own, reported by
// the kind the directory listed for it.
int fail_unexamined(walk_state &walk, unsigned char listed_type, int error) {
    call &c = *walk.c;
    const char *path = shown(walk);
    c.stage = SHRED_STAGE_EXAMINE;
    fail(c, error, MSG_ENTRY_NOT_EXAMINED, path, strerror(error));
    if (listed_type == DT_DIR) {
        ++c.outcome.dirs_kept;
        report_dir(c, SHRED_EVENT_DIR_KEPT, path, SHRED_REASON_UNREADABLE);
        return -1;
    }
    ++c.outcome.files_failed;
    if (c.settings->on_event != nullptr) {
        shred_event event = event_of(SHRED_EVENT_FILE_FAILED, path);
        event.entry_type = SHRED_ENTRY_FILE;
        event.error = c.outcome.error;
        event.message = c.outcome.message;
        event.stage = c.stage;
        emit(c, event);
    }
    return -1;
}

// A subdirectory that could not be opened: only one the caller may not
// read is worth removing; anything else (a swap, no descriptors left) is
// reported as it is.
int fail_unopened(walk_state &walk, int dir_fd, const char *name, const status &entry, int error) {
    call &c = *walk.c;
    c.stage = SHRED_STAGE_OPEN;
    if ((error == EACCES || error == EPERM) &&
        remove_unreadable(c, dir_fd, name, shown(walk), entry, -1, error, /*read_failed=*/false)) {
        ++c.outcome.dirs_removed;
        return 0;
    }
    if (error == EACCES || error == EPERM) {
        ++c.outcome.dirs_kept;
        return -1;
    }
    fail(c, error, MSG_DIR_OPEN_FAILED, shown(walk), strerror(error));
    ++c.outcome.dirs_kept;
    report_dir(c, SHRED_EVENT_DIR_KEPT, shown(walk), SHRED_REASON_UNREADABLE);
    return -1;
}

// A file to take through the table of names: one with other names, or a
// name of one that the table shows shredded through another name already.
bool is_linked_file(walk_state &walk, const status &entry) {
    if (has_other_links(entry)) return true;
    link_record *record = find_link(walk.links, entry);
    return record != nullptr && record->state != link_state::pending;
}

int refuse_linked_file(call &c, const char *path, const char *format) {
    fail(c, EMLINK, format, path);
    return leave_in_place(c, path, SHRED_ENTRY_FILE, SHRED_REASON_HARD_LINKS, true);
}

// A multi-link file's counted names, for the engine to look up again.
struct walk_names {
    const walk_state *walk;
    const link_record *record;
    const char *display;
};

int check_walk_names(const void *argument, call &c, const status &file, bool after_passes) {
    const walk_names &names = *static_cast<const walk_names *>(argument);
    const walk_state &walk = *names.walk;
    return check_link_names(c, walk.links, *names.record, file, names.display, walk.path,
                            walk.levels[0]->length, after_passes);
}

// A file with other names. The first tier leaves it. The extended call
// counts the tree's names once; a file whose every name is in the tree is
// shredded at the first name met (on this thread, so that no other name
// goes while it is shredded) and its other names are removed as they are
// met, each checked to be that file. The count is only relied on after
// every name is looked up again, right before the first write and after
// the passes (see links.h).
int handle_linked_file(walk_state &walk, int dir_fd, const char *name, const status &entry) {
    call &c = *walk.c;
    const char *path = shown(walk);
    if (c.settings->first_tier) return refuse_linked_file(c, path, MSG_HARD_LINKS);
    if (!walk.links.counted) count_tree_links(walk.links, dirfd(walk.levels[0]->stream), walk.top);
    link_record *record = find_link(walk.links, entry);
    if (record == nullptr) return refuse_linked_file(c, path, MSG_HARD_LINKS);
    if (record->state == link_state::failed)
        return refuse_linked_file(c, path,
                                  c.has(SHRED_FLAG_DRY_RUN) ? MSG_DRY_OTHER_NAME_FAILED
                                                            : MSG_OTHER_NAME_FAILED);
    if (record->state == link_state::declined) {
        walk.levels[walk.depth - 1]->holds = true;
        return leave_in_place(c, path, SHRED_ENTRY_FILE, SHRED_REASON_DECLINED, false);
    }
    if (record->state == link_state::shredded) {
        c.stage = SHRED_STAGE_REMOVE;
        if (remove_other(c, entry_ref{dir_fd, name, path, entry}) != 0)
            return leave_in_place(c, path, SHRED_ENTRY_FILE, SHRED_REASON_HARD_LINKS, true);
        if (c.settings->on_event != nullptr) {
            shred_event event = event_of(SHRED_EVENT_ENTRY_REMOVED, path);
            event.entry_type = SHRED_ENTRY_FILE;
            event.link_count = static_cast<int64_t>(entry.nlink);
            emit(c, event);
        }
        return 0;
    }
    if (record->names != entry.nlink) return refuse_linked_file(c, path, MSG_HARD_LINKS);
    const walk_names names{&walk, record, path};
    const names_check check{check_walk_names, &names};
    const int64_t shredded_before = c.outcome.files_shredded;
    int result = shred_file_at(c, dir_fd, name, path, entry, record->names, false, -1, &check);
    // A name gone before its opening is passed over, and so is not the
    // file shredded: its other names are still to be checked when met.
    if (result == 0 && c.outcome.files_shredded == shredded_before) return 0;
    if (result == kLeftByChoice) {
        record->state = link_state::declined;
        walk.levels[walk.depth - 1]->holds = true;
        return 0;
    }
    record->state = result == 0 ? link_state::shredded : link_state::failed;
    return result;
}

// Appends "/name" to the path of the innermost level. The first tier
// keeps its path limit: an entry past it is a failed child.
int extend_path(walk_state &walk, const char *name) {
    call &c = *walk.c;
    level &here = *walk.levels[walk.depth - 1];
    size_t name_length = strlen(name);
    if (c.settings->first_tier && here.length + 1 + name_length >= kPathCapacity)
        return fail(c, ENAMETOOLONG, MSG_PATH_TOO_LONG, walk.path, name);
    walk.path[here.length] = '/';
    memcpy(walk.path + here.length + 1, name, name_length + 1);
    return 0;
}

// Handles one entry of the innermost level: a regular file goes to the
// engine, a subdirectory is opened and pushed, anything else is removed or
// left. Returns -1 for a failed child.
int handle_entry(walk_state &walk, const struct dirent *listed) {
    call &c = *walk.c;
    const char *name = listed->d_name;
    level &here = *walk.levels[walk.depth - 1];
    const int dir_fd = dirfd(here.stream);
    if (extend_path(walk, name) != 0) return -1;
    c.stage = SHRED_STAGE_EXAMINE;

    // Only an entry removed since the stream listed it is passed over.
    status entry;
    if (int error = examine_at(dir_fd, name, false, &entry))
        return error == ENOENT ? 0 : fail_unexamined(walk, listed->d_type, error);
    const char *path = shown(walk);
    const int32_t type = entry_type_of(entry.mode);
    if (type != SHRED_ENTRY_FILE && type != SHRED_ENTRY_DIRECTORY)
        return handle_other(walk, dir_fd, name, entry, type);
    if (type == SHRED_ENTRY_DIRECTORY && c.has(kWalkTopOnly)) {
        here.holds = true;
        return 0;
    }
    if (is_on_other_mount(entry, walk.top)) {
        fail(c, EXDEV, MSG_OTHER_MOUNT, path);
        if (type == SHRED_ENTRY_DIRECTORY) ++c.outcome.dirs_left;
        return leave_in_place(c, path, type, SHRED_REASON_OTHER_FS, true);
    }
    if (type == SHRED_ENTRY_FILE) {
        // A name of a file shredded through another name has one link left.
        if ((has_other_links(entry) || walk.links.count > 0) &&
            !c.has(SHRED_FLAG_ALLOW_HARD_LINKS) && is_linked_file(walk, entry))
            return handle_linked_file(walk, dir_fd, name, entry);
        if (c.pool == nullptr) {
            const int result =
                shred_file_at(c, dir_fd, name, path, entry, max_links_of(c, false), false);
            if (result != kLeftByChoice) return result;
            here.holds = true;
            return 0;
        }
        ++here.files;
        if (!queue_file(c, c.pool, dir_fd, name, path, entry, &here, &here.listed)) --here.files;
        return 0;
    }
    if (walk.depth == kMaxDepth) {
        // Too deep to be opened: kept, and reported as any directory that
        // could not be opened.
        fail(c, ENAMETOOLONG, MSG_PATH_TOO_LONG, path, name);
        ++c.outcome.dirs_kept;
        report_dir(c, SHRED_EVENT_DIR_KEPT, path, SHRED_REASON_UNREADABLE);
        return -1;
    }
    DIR *stream = open_examined_dir(dir_fd, name, entry);
    if (stream == nullptr) return fail_unopened(walk, dir_fd, name, entry, errno);
    if (int error = push(walk, stream, here.length + 1 + strlen(name), entry))
        return fail_unopened(walk, dir_fd, name, entry, error);
    return 0;
}

// Walks until the stack is empty. Every entry is handled even after a
// failure; only a stop request ends a level early, and each level above
// then sees it at its own next entry.
void walk_levels(walk_state &walk) {
    call &c = *walk.c;
    while (walk.depth > 0) {
        level &here = *walk.levels[walk.depth - 1];
        walk.path[here.length] = '\0';
        // readdir() reports the end of the stream and an error alike with
        // null; only errno tells them apart. An error means entries were
        // never seen, so the walk cannot claim success.
        errno = 0;
        const struct dirent *entry = readdir(here.stream);
        if (entry == nullptr) {
            here.read_error = errno;
            pop(walk);
            continue;
        }
        if (cancelled(c)) {
            fail(c, ECANCELED, MSG_DIR_CANCELLED);
            here.failed = true;
            here.cancelled = true;
            pop(walk);
            continue;
        }
        if (is_dot_name(entry->d_name)) continue;
        if (handle_entry(walk, entry) != 0) here.failed = true;
    }
}

// Opens the resolved directory itself, through its checked descriptor:
// its stream, or null with errno (ENOENT when it is not the one examined).
DIR *open_top(const target &top) {
    int fd = openat(top.object.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    status opened;
    if (examine_fd(fd, &opened) != 0 || !same_object(opened, top.examined)) {
        close(fd);
        errno = ENOENT;
        return nullptr;
    }
    return stream_of(fd);
}

// The named directory could not be opened. One the caller may not read or
// search (mode 0 or 0100) is removed when it is empty by a walk that would
// descend into it and remove it, as one met inside a walk is
// (fail_unopened); anything else is the call's failure.
int fail_top(call &c, const target &top, const char *path, int error) {
    c.stage = SHRED_STAGE_OPEN;
    const bool removes_top = !c.has(kWalkTopOnly) && !(top.followed && c.has(kFollowDirLinkOnly));
    if ((error != EACCES && error != EPERM) || !removes_top)
        return fail(c, error, MSG_DIR_OPEN_FAILED, path, strerror(error));
    if (!remove_unreadable(c, top.parent_fd(), top.name, path, top.examined, top.object.get(),
                           error, /*read_failed=*/false)) {
        ++c.outcome.dirs_kept;
        return -1;
    }
    ++c.outcome.dirs_removed;
    // [durable removal] As for a top that was walked: its parent is synced.
    if (c.settings->extended && !c.has(SHRED_FLAG_DRY_RUN) &&
        sync_directory(c, top.parent_fd(), path) != 0)
        return -1;
    return 0;
}

// The count before the work: a file the walk would shred, by what statx
// shows of it.
void count_file(const call &c, const status &file, walk_totals &into) {
    if (has_other_links(file) && !c.has(SHRED_FLAG_ALLOW_HARD_LINKS)) return;
    ++into.files;
    into.bytes += file.size;
}

// Directories open at once while counting, beyond which a deeper
// directory is not counted (the walk itself goes deeper).
constexpr int kCountDepth = 4096;

// Counts the tree of the open directory `stream` as the walk would meet it
// (see tree_look.h). Directories that cannot be opened are not counted.
void count_tree(const call &c, DIR *stream, const status &top, walk_totals &into) {
    look_below(stream, top, kCountDepth, [&](int, const char *, const status &entry, int) {
        if (S_ISREG(entry.mode)) count_file(c, entry, into);
        return S_ISDIR(entry.mode) && !c.has(kWalkTopOnly) ? look_next::into : look_next::on;
    });
}

}  // namespace

void count_totals(const call &c, int base, const char *path, walk_totals &into) {
    if (path == nullptr || path[0] == '\0') return;
    const bool follow = c.has(SHRED_FLAG_FOLLOW_TOP_LINK);
    status named;
    if (examine_at(base, path, follow, &named) != 0) return;
    if (S_ISREG(named.mode)) return count_file(c, named, into);
    if (!S_ISDIR(named.mode) || !c.has(SHRED_FLAG_RECURSIVE)) return;
    const int fd = openat(base, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return;
    status top;
    if (examine_fd(fd, &top) != 0 || !same_object(top, named)) {
        close(fd);
        return;
    }
    DIR *stream = stream_of(fd);
    if (stream != nullptr) count_tree(c, stream, top, into);
}

int walk_target(call &c, target &top, const char *path) {
    DIR *stream = open_top(top);
    if (stream == nullptr) return fail_top(c, top, path, errno);
    walk_guard guard;
    walk_state *walk = guard.get();
    if (walk == nullptr) {
        closedir(stream);
        return fail(c, ENOMEM, MSG_NO_WALK_STATE, path);
    }
    size_t length = strnlen(path, kPathCapacity - 1);
    memcpy(walk->path, path, length);
    walk->path[length] = '\0';
    walk->c = &c;
    walk->top = top.examined;
    walk->top_parent_fd = top.parent_fd();
    walk->top_name = top.name;
    walk->depth = 0;
    walk->waiting = 0;
    walk->top_failed = true;  // until the top has ended
    // The first tier tries to remove a directory reached through a link by
    // the link's own name, which cannot succeed; so it keeps both.
    walk->remove_top = !(top.followed && c.has(kFollowDirLinkOnly));
    if (push(*walk, stream, length, top.examined) != 0)
        return fail(c, ENOMEM, MSG_NO_WALK_STATE, path);
    if (c.settings->threads > 1 && !c.has(SHRED_FLAG_DRY_RUN)) c.pool = start_file_pool(c, file_ended, walk);
    walk_levels(*walk);
    // The directories still waiting end with their last files.
    if (c.pool != nullptr) {
        stop_file_pool(c, c.pool);
        c.pool = nullptr;
    }
    return walk->top_failed ? -1 : 0;
}

int walk_named_directory(call &c, int base, const char *path) {
    target top;
    if (resolve(c, base, path, named_as::directory, &top) != 0) return -1;
    return walk_target(c, top, path);
}

int dir_internal(int base, int cwd, const char *path, shred_method method, int32_t passes,
                 int32_t recursive, const shred_context *context) {
    const guarded_cwd guarded(cwd);
    call_settings settings;
    settings.cwd = guarded.get();
    settings.method = method;
    settings.passes = settle_passes(method, passes);
    settings.flags = kFollowDirLinkOnly | (recursive != 0 ? 0 : kWalkTopOnly);
    settings.cancel = context != nullptr ? context->cancel_flag : nullptr;
    settings.context = context;
    settings.publish = true;
    settings.first_tier = true;
    call c(settings);
    return walk_named_directory(c, base, path);
}

}  // namespace shred

extern "C" {

int32_t shred_dir_internal(const char *path, shred_method method, int32_t passes, int32_t recursive,
                           const shred_context *context) {
    return shred::dir_internal(AT_FDCWD, AT_FDCWD, path, method, passes, recursive, context);
}

int32_t shred_directory(const char *path, shred_method method) {
    shred::clear_error();
    return shred::dir_internal(AT_FDCWD, AT_FDCWD, path, method, shred::method_passes(method), 0, nullptr);
}

int32_t shred_directory_recursive(const char *path, shred_method method) {
    shred::clear_error();
    return shred::dir_internal(AT_FDCWD, AT_FDCWD, path, method, shred::method_passes(method), 1, nullptr);
}

}  // extern "C"
