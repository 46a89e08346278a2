// SPDX-License-Identifier: MIT
// The extended interface: one call with options, its own outcome and
// events, on the same engine and walker as the first tier.
#include "extended.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "call.h"
#include "change.h"
#include "checkpoint.h"
#include "engine.h"
#include "fillers.h"
#include "messages.h"
#include "patterns.h"
#include "pool.h"
#include "resolve.h"
#include "texts.h"
#include "walker.h"

namespace shred {
namespace {

constexpr uint32_t kKnownFlags = SHRED_FLAG_FOLLOW_TOP_LINK | SHRED_FLAG_RECURSIVE |
                                 SHRED_FLAG_ALLOW_HARD_LINKS | SHRED_FLAG_REMOVE_OTHERS |
                                 SHRED_FLAG_ZERO_PASS | SHRED_FLAG_DRY_RUN |
                                 SHRED_FLAG_REQUIRE_IN_PLACE | SHRED_FLAG_NO_JOURNAL_CHECKPOINT |
                                 SHRED_FLAG_KERNEL_RANDOM | SHRED_FLAG_ASK_WRITE_PROTECTED |
                                 SHRED_FLAG_WALK_TOTALS;
// Threads of a call that leaves the count to the library. A walk spends
// its time waiting for syncs, which the journal merges where many are in
// flight together, and each worker keeps many (see the pool); but each
// file also holds its worker in the calls that cannot be in flight (the
// truncation, which on a file system without a journal waits for the
// device to discard the blocks), so more workers gain until the
// directory's lock, which every worker takes for each name, costs the walk
// of many small files. On a virtual disk (medians of 3, seconds; rm -r took
// 0.78 for the tree and 0.16 for the empty files):
//   workers : files in flight per worker   8:8   8:16   8:32   16:32  32:8
//   10,000 files of 4 KiB in 100 dirs      0.92  0.59   0.55   0.55   0.59
//   20,000 empty files in one directory    0.18  0.19   0.18   0.25   0.41
// and on ext4 without a journal, mounted with discard (medians of 5; rm -r
// took 0.89, 0.96 on 2 CPUs, 19.3 for 200,000 files, rm -rf 0.21):
//   workers (32 files in flight each)      4      8      12     16
//   10,000 files of 4 KiB in 100 dirs             0.67   0.60   0.64
//   the same on 2 CPUs                     0.84   0.74   0.71
//   200,000 files of 4 KiB in 2,000 dirs          14.8   13.8
//   20,000 empty files in one directory           0.24   0.25
constexpr int32_t kDefaultThreads = 12;

// Bytes past what this library knows must be zero: a field it cannot
// honour must not be silently dropped.
bool tail_is_zero(const void *data, size_t known, size_t size) {
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    for (size_t k = known; k < size; ++k)
        if (bytes[k] != 0) return false;
    return true;
}

// Takes the caller's options, of whatever size, into a full struct.
int read_options(call &c, const shred_options *given, shred_options *options) {
    *options = shred_options{};
    options->size = sizeof *options;
    if (given == nullptr) return 0;
    if (given->size < sizeof given->size)
        return fail(c, EINVAL, MSG_BAD_OPTIONS, "size is smaller than the size field");
    if (given->size > sizeof *options && !tail_is_zero(given, sizeof *options, given->size))
        return fail(c, E2BIG, MSG_BAD_OPTIONS, "fields unknown to this library are set");
    memcpy(options, given, given->size < sizeof *options ? given->size : sizeof *options);
    options->size = sizeof *options;
#if UINTPTR_MAX > 0xFFFFFFFFu
    // Padding before 1.2, where callers that set each field left whatever
    // their stack held: never read.
    options->reserved = 0;
#endif
    // Filler at the end, never read; a caller whose size ends before the
    // pace has the default, every chunk.
    options->reserved_tail = 0;
    return 0;
}

// Settles the call's settings from the options, refusing what makes no
// sense (recorded in c).
int settle(call &c, const shred_options &options, call_settings &into) {
    if (!method_known(options.method)) return fail(c, EINVAL, MSG_BAD_OPTIONS, "unknown method");
    if ((options.flags & ~kKnownFlags) != 0)
        return fail(c, EINVAL, MSG_BAD_OPTIONS, "unknown flags");
    if (options.threads < 0) return fail(c, EINVAL, MSG_BAD_OPTIONS, "negative thread count");
    if (options.method == SHRED_METHOD_CUSTOM && options.passes != 0 &&
        (options.passes < 1 || options.passes > SHRED_MAX_PASSES))
        return fail(c, EINVAL, MSG_BAD_OPTIONS, "custom passes must lie between 1 and 100");
    into.method = options.method;
    into.passes = settle_passes(options.method, options.passes);
    into.flags = options.flags;
    into.cancel = options.cancel;
    into.on_event = options.on_event;
    into.user = options.user;
    into.threads = options.threads == 0 ? kDefaultThreads : options.threads;
    into.kernel_workers = options.threads == 0 ? 0 : 1;
    into.progress_interval_ms = options.progress_interval_ms;
    return 0;
}

// Chunks smaller than this many bytes are not worth another thread.
constexpr int64_t kRingFrom = 16 * static_cast<int64_t>(SHRED_BUFFER_SIZE);

bool has_random_pass(const call &c) {
    for (int32_t pass = 0; pass < c.settings->passes; ++pass)
        if (pattern_of(c.settings->method, pass).kind == SHRED_PATTERN_RANDOM) return true;
    return false;
}

// Fillers one file can use: no more than the threads asked for, the
// processors beside the writer's own, or the file's chunks.
int32_t fillers_for(const call &c, int64_t size) {
    int32_t most = c.settings->threads;
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) - 1 < most)
        most = CPU_COUNT(&cpus) - 1;
    if (size / SHRED_BUFFER_SIZE < most) most = static_cast<int32_t>(size / SHRED_BUFFER_SIZE);
    return most;
}

// A named file, with fillers making its random chunks ahead where more
// threads were asked for, the file is large enough to gain and its random
// bytes come from the kernel (a keyed stream outruns the disk on its own).
int shred_large_file(call &c, target &named, const char *path) {
    if (c.settings->threads > 1 && named.examined.size >= kRingFrom && !c.has(SHRED_FLAG_DRY_RUN) &&
        c.has(SHRED_FLAG_KERNEL_RANDOM) && has_random_pass(c) &&
        fillers_for(c, named.examined.size) > 0)
        c.fillers = start_fillers(fillers_for(c, named.examined.size));
    int result = shred_file_at(c, named.parent_fd(), named.name, path, named.examined,
                               max_links_of(c, true), true, named.object.get());
    if (c.fillers != nullptr) stop_fillers(c.fillers);
    c.fillers = nullptr;
    return result == kLeftByChoice ? 0 : result;
}

// The file systems a call works on, one descriptor on each, for the
// journal checkpoint after it: the directory walked, or the named file's
// parent. A walk never leaves its top's file system.
class file_systems {
public:
    void keep(const target &named) {
        const dev_t dev = named.examined.dev;
        for (size_t k = 0; k < count_; ++k)
            if (devs_[k] == dev) return;
        if (count_ == kMost) return;
        const int of = S_ISDIR(named.examined.mode) ? named.object.get() : named.parent_fd();
        fds_[count_].reset(openat(of, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fds_[count_].get() < 0) return;
        devs_[count_++] = dev;
    }
    int checkpoint(call &c) {
        int result = 0;
        for (size_t k = 0; k < count_; ++k) result |= checkpoint_journal(c, fds_[k].get());
        return result;
    }

private:
    // Beyond this many file systems in one call, the later ones are not
    // checkpointed.
    static constexpr size_t kMost = 16;
    fd_guard fds_[kMost];
    dev_t devs_[kMost]{};
    size_t count_ = 0;
};

// Resolves the path once and sends it to the engine or the walker; `fs`
// learns the file system worked on.
int run(call &c, int base, const char *path, file_systems &fs) {
    target named;
    if (resolve(c, base, path, named_as::any, &named) != 0) return -1;
    fs.keep(named);
    if (S_ISDIR(named.examined.mode)) return walk_target(c, named, path);
    return shred_large_file(c, named, path);
}

// What one path of several is known to be: handled already (as another
// name of a file shredded through a path before it), and how it looked
// when the call began, examined once without following.
struct path_state {
    bool done;
    bool handled;  // its turn has come and gone
    bool present;
    status seen;
    // A file the workers shred with others (see run_all).
    bool batchable;    // as the call began: a plain file, named once
    bool held;         // its FILE_DONE waits for its directory's sync
    int32_t placement;  // of that FILE_DONE
    struct batch_dir *dir;
    size_t next_held;  // the next file held in its directory, or SIZE_MAX
};

// The paths after `index`, not handled yet, that look like the file
// `file`: hints only, each is then resolved and checked. Returns how many
// were found.
size_t hint_other_names(const char *const *paths, size_t count, size_t index, path_state *states,
                        const status &file, size_t *found) {
    size_t hits = 0;
    for (size_t k = index + 1; k < count; ++k) {
        path_state &state = states[k];
        if (state.done || paths[k] == nullptr) continue;
        if (state.present && same_entry(state.seen, file)) found[hits++] = k;
    }
    return hits;
}

// The other paths of a multi-name file, each resolved once and checked to
// be that file; freed with the group.
class name_group {
public:
    explicit name_group(size_t room)
        : targets_(static_cast<target *>(calloc(room + 1, sizeof(target)))),
          indices_(static_cast<size_t *>(calloc(room + 1, sizeof(size_t)))),
          spelled_(static_cast<bool *>(calloc(room + 1, sizeof(bool)))),
          room_(room) {
        if (!ready()) return;
        for (size_t k = 0; k < room_; ++k) new (&targets_[k]) target;
    }
    ~name_group() {
        if (targets_ != nullptr && indices_ != nullptr && spelled_ != nullptr)
            for (size_t k = 0; k < room_; ++k) targets_[k].~target();
        free(targets_);
        free(indices_);
        free(spelled_);
    }
    name_group(const name_group &) = delete;
    name_group &operator=(const name_group &) = delete;

    bool ready() const { return targets_ != nullptr && indices_ != nullptr && spelled_ != nullptr; }
    target &at(size_t k) { return targets_[k]; }
    size_t *indices() { return indices_; }
    // Another spelling of a name already in the group ("./a" beside "a").
    bool &spelled(size_t k) { return spelled_[k]; }

private:
    target *targets_;
    size_t *indices_;
    bool *spelled_;
    size_t room_;
};

// The same directory entry, however it was spelled ("a", "./a", a path
// through a bind mount): the same parent directory and the same name.
bool same_name(const target &a, const target &b) {
    status parent_a, parent_b;
    if (examine_fd(a.parent_fd(), &parent_a) != 0 || examine_fd(b.parent_fd(), &parent_b) != 0)
        return true;  // cannot tell: counted as one name, which refuses
    return same_object(parent_a, parent_b) && strcmp(a.name, b.name) == 0;
}

// Resolves every hinted path, as the caller's call would, checks that each
// is the file, and tells the names apart from other spellings of them: two
// spellings of one name must never count as two names. Returns the number
// of names besides the first, or -1 when a path is not the file (that path
// is then handled on its own later; nothing is recorded here).
long resolve_group(const call &c, name_group &group, size_t size, const char *const *paths,
                   const target &first) {
    long names = 0;
    for (size_t k = 0; k < size; ++k) {
        call scratch(*c.settings);
        target &other = group.at(k);
        if (resolve(scratch, AT_FDCWD, paths[group.indices()[k]], named_as::one_of_several,
                    &other) != 0)
            return -1;
        if (!S_ISREG(other.examined.mode) || !same_entry(other.examined, first.examined)) return -1;
        other.object.close_now();  // one descriptor per name is enough
        group.spelled(k) = same_name(other, first);
        for (size_t j = 0; j < k && !group.spelled(k); ++j)
            group.spelled(k) = !group.spelled(j) && same_name(other, group.at(j));
        if (!group.spelled(k)) ++names;
    }
    return names;
}

int refuse_other_names(call &c, const char *path) {
    fail(c, EMLINK, MSG_HARD_LINKS, path);
    return leave_in_place(c, path, SHRED_ENTRY_FILE, SHRED_REASON_HARD_LINKS, true);
}

// Removes, or leaves after a failed shred, one more name of the file.
int settle_other_name(call &c, target &other, const char *path, bool shredded) {
    c.stage = shredded ? SHRED_STAGE_REMOVE : SHRED_STAGE_EXAMINE;
    if (!shredded) {
        fail(c, EMLINK,
             c.has(SHRED_FLAG_DRY_RUN) ? MSG_DRY_OTHER_NAME_FAILED : MSG_OTHER_NAME_FAILED, path);
        return leave_in_place(c, path, SHRED_ENTRY_FILE, SHRED_REASON_HARD_LINKS, true);
    }
    if (remove_other(c, entry_ref{other.parent_fd(), other.name, path, other.examined}) != 0)
        return leave_in_place(c, path, SHRED_ENTRY_FILE, SHRED_REASON_HARD_LINKS, true);
    if (c.settings->on_event != nullptr) {
        shred_event event = event_of(SHRED_EVENT_ENTRY_REMOVED, path);
        event.entry_type = SHRED_ENTRY_FILE;
        emit(c, event);
    }
    return 0;
}

// A named file's names among the paths, for the engine to look up again:
// the resolution of each is a fact of its moment.
struct group_names {
    const target *first;
    const char *first_path;
    name_group *group;
    size_t hits;
    const char *const *paths;
    uint64_t names;  // the file's, the first one's included
};

// Every name still leads to the file, through its pinned directory, and the
// file has no name beside them. The window left is that of every change by
// name (see change.h).
int check_group_names(const void *argument, call &c, const status &file, bool after_passes) {
    const group_names &names = *static_cast<const group_names *>(argument);
    for (size_t k = 0; k <= names.hits; ++k) {
        const bool first = k == names.hits;
        if (!first && names.group->spelled(k)) continue;
        const target &at = first ? *names.first : names.group->at(k);
        const char *path = first ? names.first_path : names.paths[names.group->indices()[k]];
        status now;
        if (examine_at(at.parent_fd(), at.name, false, &now) != 0 || !same_entry(now, file)) {
            if (after_passes) return fail(c, ESTALE, MSG_NAME_MOVED_WHILE, path, names.first_path);
            return fail(c, EMLINK, MSG_NAME_MOVED, path, names.first_path);
        }
        if (now.nlink != names.names) return fail(c, EMLINK, MSG_HARD_LINKS, names.first_path);
    }
    return 0;
}

// A named file with other names: when every one of them is among the
// paths, it is shredded once, through this name, and the others are
// removed, each checked to be that file; otherwise it is left in place.
// Another spelling of a name already handled goes with that name. Every
// name is looked up again right before the first write and after the
// passes.
int shred_named_group(call &c, target &named, const char *const *paths, size_t count, size_t index,
                      path_state *states) {
    const char *path = paths[index];
    const long others = static_cast<long>(named.examined.nlink - 1);
    size_t *found = static_cast<size_t *>(calloc(count, sizeof(size_t)));
    if (found == nullptr) return refuse_other_names(c, path);
    const size_t hits = hint_other_names(paths, count, index, states, named.examined, found);
    name_group group(hits);
    if (group.ready()) memcpy(group.indices(), found, hits * sizeof(size_t));
    free(found);
    if (hits < static_cast<size_t>(others) || !group.ready() ||
        resolve_group(c, group, hits, paths, named) != others)
        return refuse_other_names(c, path);
    const group_names names{&named, path, &group, hits, paths, named.examined.nlink};
    const names_check check{check_group_names, &names};
    int result = shred_file_at(c, named.parent_fd(), named.name, path, named.examined,
                               named.examined.nlink, true, named.object.get(), &check);
    const bool shredded = result == 0, declined = result == kLeftByChoice;
    if (declined) result = 0;
    for (size_t k = 0; k < hits; ++k) {
        const size_t at = group.indices()[k];
        states[at].done = true;
        if (group.spelled(k)) continue;
        if (declined)
            leave_in_place(c, paths[at], SHRED_ENTRY_FILE, SHRED_REASON_DECLINED, false);
        else if (settle_other_name(c, group.at(k), paths[at], shredded) != 0)
            result = -1;
    }
    // Every removal made durable: each name's directory synced.
    if (!shredded || c.has(SHRED_FLAG_DRY_RUN)) return result;
    for (size_t k = 0; k < hits; ++k)
        if (!group.spelled(k) &&
            sync_directory(c, group.at(k).parent_fd(), paths[group.indices()[k]]) != 0)
            result = -1;
    return result;
}

// One of several paths: as run(), but a file with other names may find
// them among the paths.
int run_among(call &c, const char *const *paths, size_t count, size_t index, path_state *states,
              file_systems &fs) {
    const char *path = paths[index];
    target named;
    if (resolve(c, AT_FDCWD, path, named_as::one_of_several, &named) != 0) return -1;
    fs.keep(named);
    if (S_ISDIR(named.examined.mode)) return walk_target(c, named, path);
    if (has_other_links(named.examined) && !c.has(SHRED_FLAG_ALLOW_HARD_LINKS))
        return shred_named_group(c, named, paths, count, index, states);
    return shred_large_file(c, named, path);
}

// The next component of a path from *at on, "." and empty ones skipped:
// its length, 0 at the end, with *at moved past it.
size_t next_component(const char **at) {
    for (;;) {
        while (**at == '/') ++*at;
        const char *start = *at;
        while (**at != '\0' && **at != '/') ++*at;
        const size_t length = static_cast<size_t>(*at - start);
        if (length != 1 || start[0] != '.') return length;
    }
}

// `inner` names an entry below `outer` by its text: outer's components,
// then at least one more. ".." anywhere makes it unknown (false).
bool lexically_below(const char *inner, const char *outer) {
    if ((inner[0] == '/') != (outer[0] == '/')) return false;
    for (;;) {
        const size_t outer_length = next_component(&outer);
        const size_t inner_length = next_component(&inner);
        const char *outer_part = outer - outer_length, *inner_part = inner - inner_length;
        if (inner_length == 2 && memcmp(inner_part, "..", 2) == 0) return false;
        if (outer_length == 2 && memcmp(outer_part, "..", 2) == 0) return false;
        if (outer_length == 0) return inner_length != 0;
        if (outer_length != inner_length || memcmp(outer_part, inner_part, outer_length) != 0)
            return false;
    }
}

// A path that an earlier path of the same call removed: the same entry,
// as both were examined when the call began, or an entry below a
// directory walked through an earlier path. It is gone, as asked: no
// failure, and counted once, where it was removed.
bool removed_by_earlier_path(const char *const *paths, size_t index, const path_state *states) {
    const path_state &state = states[index];
    for (size_t k = 0; k < index; ++k) {
        if (!states[k].present || !states[k].handled) continue;
        if (state.present && same_entry(states[k].seen, state.seen)) return true;
        if (S_ISDIR(states[k].seen.mode) && lexically_below(paths[index], paths[k])) return true;
    }
    return false;
}

// One path of several, and what a path that was there when the call began
// and is gone by now says about it.
int run_path(call &c, const char *const *paths, size_t count, size_t index, path_state *states,
             file_systems &fs) {
    const int32_t error_before = c.outcome.error;
    char message_before[sizeof c.outcome.message];
    memcpy(message_before, c.outcome.message, sizeof message_before);
    const int result = run_among(c, paths, count, index, states, fs);
    states[index].handled = true;
    if (result == 0 || c.outcome.error != ENOENT) return result;
    if (!removed_by_earlier_path(paths, index, states)) return result;
    c.outcome.error = error_before;
    memcpy(c.outcome.message, message_before, sizeof message_before);
    return 0;
}

// Files named as paths, shredded together by the call's workers, as a
// walk's files are: many syncs in flight, and each directory synced once
// after the last of its files, with a worker's chain of names going on
// from one file of a directory to the next. A file's FILE_DONE waits for
// its directory's sync, so that a file whose removal could not be made
// durable is told as failed (SHRED_STAGE_SYNC_DIRECTORY), as a named file
// is, never as done. The files of one directory share one descriptor.
// Paths go in order; a path that is not such a file waits for every file
// before it to end first, so that what it finds is what they left.
constexpr size_t kBatchDirs = 64;

struct batch_dir {
    int fd;         // owned; -1 while the slot is free
    status examined;
    int32_t files;  // with the workers
    bool listed;    // no more of its files come (read by the workers)
    size_t held;    // the first file held for its sync, or SIZE_MAX
};

struct batch {
    call *c;  // the unit the workers report to
    const char *const *paths;
    size_t count;
    path_state *states;
    const size_t *by_text;  // the batchable paths, by their text
    size_t texts;
    const call_settings *caller;  // the caller's callback and user
    file_pool *pool;
    batch_dir *current;  // of the path queued last
    int result;
    batch_dir dirs[kBatchDirs];
};

int compare_texts(const void *a, const void *b, void *paths) {
    const char *const *p = static_cast<const char *const *>(paths);
    return strcmp(p[*static_cast<const size_t *>(a)], p[*static_cast<const size_t *>(b)]);
}

// The batchable path whose text is `path`, or SIZE_MAX.
size_t batched_index(const batch &b, const char *path) {
    size_t low = 0, high = b.texts;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        const int order = strcmp(path, b.paths[b.by_text[middle]]);
        if (order == 0) return b.by_text[middle];
        if (order < 0)
            high = middle;
        else
            low = middle + 1;
    }
    return SIZE_MAX;
}

int32_t pass_on(const batch &b, const shred_event *event) {
    if (b.caller->on_event == nullptr) return SHRED_ANSWER_YES;
    return b.caller->on_event(event, b.caller->user);
}

// The workers' events: a batched file's FILE_DONE is held for its
// directory's sync, everything else goes to the caller as it comes.
int32_t hold_file_done(const shred_event *event, void *argument) {
    batch &b = *static_cast<batch *>(argument);
    if (event->kind != SHRED_EVENT_FILE_DONE) return pass_on(b, event);
    const size_t k = batched_index(b, event->path);
    if (k == SIZE_MAX) return pass_on(b, event);
    b.states[k].held = true;
    b.states[k].placement = event->placement;
    return 0;
}

void emit_file_end(batch &b, size_t k, shred_event_kind kind) {
    call &c = *b.c;
    const path_state &state = b.states[k];
    shred_event event = event_of(kind, b.paths[k]);
    event.entry_type = SHRED_ENTRY_FILE;
    event.file_size = state.seen.size;
    event.link_count = static_cast<int64_t>(state.seen.nlink);
    event.placement = state.placement;
    // Sent past emit(), whose callback here is the one that held it.
    const walk_totals *totals = c.settings->totals;
    event.walk_files_total = totals != nullptr ? totals->files : -1;
    event.walk_bytes_total = totals != nullptr ? totals->bytes : -1;
    if (kind == SHRED_EVENT_FILE_FAILED) {
        event.error = c.outcome.error;
        event.message = c.outcome.message;
        event.stage = c.stage;
    }
    if (b.caller->on_event == nullptr) return;
    pthread_mutex_t *lock = c.event_lock;
    if (lock != nullptr) pthread_mutex_lock(lock);
    const bool stop = b.caller->on_event(&event, b.caller->user) != 0;
    if (lock != nullptr) pthread_mutex_unlock(lock);
    if (!stop) return;
    c.stopped = true;
    if (c.stop_all != nullptr) c.stop_all->store(true, std::memory_order_relaxed);
}

// A file counted shredded whose removal could not be made durable: it
// counts as failed, as a named file whose directory sync fails does.
void uncount_shredded(call &c, int32_t placement) {
    shred_outcome one{};
    if (placement != 0) count_placement(one, placement);
#define SHRED_UNCOUNT(field) c.outcome.field -= one.field;
    SHRED_OUTCOME_COUNTERS(SHRED_UNCOUNT)
#undef SHRED_UNCOUNT
    --c.outcome.files_shredded;
    ++c.outcome.files_failed;
}

// A directory whose files have all ended: one sync for them all, then
// each held file's end.
void end_dir(batch &b, batch_dir &d) {
    call &c = *b.c;
    int synced = sync_directory(c, d.fd, b.paths[d.held == SIZE_MAX ? 0 : d.held]);
    const int error = c.outcome.error;
    for (size_t k = d.held; k != SIZE_MAX; k = b.states[k].next_held) {
        if (synced == 0) {
            emit_file_end(b, k, SHRED_EVENT_FILE_DONE);
            continue;
        }
        c.stage = SHRED_STAGE_SYNC_DIRECTORY;
        fail(c, error, MSG_DIR_SYNC_FAILED, b.paths[k], strerror(error));
        uncount_shredded(c, b.states[k].placement);
        emit_file_end(b, k, SHRED_EVENT_FILE_FAILED);
        b.result = -1;
    }
    close(d.fd);
    d.fd = -1;
    d.held = SIZE_MAX;
    if (b.current == &d) b.current = nullptr;
}

// A batched file has ended (on the call's thread, from the pool).
void batched_file_ended(void *argument, void *owner, int result) {
    batch &b = *static_cast<batch *>(argument);
    path_state &state = *static_cast<path_state *>(owner);
    const size_t k = static_cast<size_t>(&state - b.states);
    batch_dir &d = *state.dir;
    --d.files;
    if (result == 0 && state.held) {
        state.next_held = d.held;
        d.held = k;
    } else if (result == 0 && !cancelled(*b.c) && !removed_by_earlier_path(b.paths, k, b.states)) {
        // Gone before its opening: a named file that is not there is a
        // failure, never passed over as a walk's entry is.
        b.c->stage = SHRED_STAGE_OPEN;
        fail(*b.c, ENOENT, MSG_OPEN_FOR_WRITING, b.paths[k], strerror(ENOENT));
        ++b.c->outcome.files_failed;
        emit_file_end(b, k, SHRED_EVENT_FILE_FAILED);
        b.result = -1;
    } else if (result < 0) {
        b.result = -1;
    }
    if (d.listed && d.files == 0) end_dir(b, d);
}

// No more files come for d.
void list_dir(batch &b, batch_dir &d) {
    if (d.fd < 0 || d.listed) return;
    directory_read(b.pool, &d.listed);
    if (d.files == 0) end_dir(b, d);
}

// The slot of the directory dir_fd is, taken now if it has none; null when
// it cannot be had.
batch_dir *dir_of(batch &b, int dir_fd) {
    status parent;
    if (examine_fd(dir_fd, &parent) != 0) return nullptr;
    if (b.current != nullptr && same_object(b.current->examined, parent)) return b.current;
    // Directories stay open for more of their files, up to kBatchDirs of
    // them; past that, all of them end with their files in flight.
    for (batch_dir &d : b.dirs)
        if (d.fd >= 0 && !d.listed && same_object(d.examined, parent)) return b.current = &d;
    for (;;) {
        for (batch_dir &d : b.dirs) {
            if (d.fd >= 0) continue;
            d.fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
            if (d.fd < 0) return nullptr;
            d.examined = parent;
            d.files = 0;
            d.listed = false;
            d.held = SIZE_MAX;
            return b.current = &d;
        }
        // Every slot waits for its files: they all end once listed.
        for (batch_dir &d : b.dirs) list_dir(b, d);
        if (!wait_for_files(*b.c, b.pool)) return nullptr;
    }
}

// Hands one batchable path to the workers: 0, -1 for a failure recorded,
// or 1 when it is not a plain file after all and must go on its own.
int queue_path(batch &b, size_t k, file_systems &fs, target &named) {
    call &c = *b.c;
    const char *path = b.paths[k];
    const int32_t error_before = c.outcome.error;
    char message_before[sizeof c.outcome.message];
    memcpy(message_before, c.outcome.message, sizeof message_before);
    if (resolve(c, AT_FDCWD, path, named_as::one_of_several, &named) != 0) {
        // Gone by an earlier path of the call, as asked (see run_path()).
        if (c.outcome.error != ENOENT || !removed_by_earlier_path(b.paths, k, b.states)) return -1;
        c.outcome.error = error_before;
        memcpy(c.outcome.message, message_before, sizeof message_before);
        return 0;
    }
    fs.keep(named);
    if (!S_ISREG(named.examined.mode) ||
        (has_other_links(named.examined) && !c.has(SHRED_FLAG_ALLOW_HARD_LINKS)))
        return 1;
    batch_dir *d = dir_of(b, named.parent_fd());
    if (d == nullptr) return 1;
    path_state &state = b.states[k];
    state.dir = d;
    state.seen = named.examined;
    ++d->files;
    if (!queue_file(c, b.pool, d->fd, named.name, path, named.examined, &state, &d->listed)) {
        --d->files;
        return 1;
    }
    return 0;
}

// Waits for every batched file, syncs the directories left, and ends the
// pool: its outcome joins the call's.
void finish_batch(call &c, batch &b) {
    if (b.pool == nullptr) return;
    for (batch_dir &d : b.dirs) list_dir(b, d);
    stop_file_pool(*b.c, b.pool);
    b.pool = nullptr;
    for (batch_dir &d : b.dirs)
        if (d.fd >= 0) end_dir(b, d);
    b.current = nullptr;
    merge_outcome(c.outcome, b.c->outcome);
    b.c->outcome = shred_outcome{};
    if (b.c->stopped) c.stopped = true;
    b.c->stopped = false;
}

// Marks the paths the workers may take: a regular file of one name (or
// any, where hard links are allowed), the first path to name it, in a
// call with threads, not a dry run, and not a large file whose random
// bytes the kernel's fillers would make (the call's own thread does that).
// Returns the batchable paths sorted by their text (null when none, or
// when memory is short: then every path goes on its own).
size_t *mark_batchable(const call &c, const char *const *paths, size_t count, path_state *states,
                       size_t *texts) {
    *texts = 0;
    if (c.settings->threads <= 1 || c.has(SHRED_FLAG_DRY_RUN) || count < 2) return nullptr;
    size_t *order = static_cast<size_t *>(calloc(count, sizeof(size_t)));
    if (order == nullptr) return nullptr;
    size_t n = 0;
    for (size_t k = 0; k < count; ++k) {
        const status &seen = states[k].seen;
        if (!states[k].present || !S_ISREG(seen.mode)) continue;
        if (has_other_links(seen) && !c.has(SHRED_FLAG_ALLOW_HARD_LINKS)) continue;
        if (strlen(paths[k]) >= kPathCapacity) continue;
        if (c.has(SHRED_FLAG_KERNEL_RANDOM) && seen.size >= kRingFrom) continue;
        order[n++] = k;
    }
    // A file named by two paths goes on its own at the second: what the
    // first left is then known.
    qsort_r(order, n, sizeof(size_t), compare_texts, const_cast<char **>(paths));
    for (size_t j = 0; j < n; ++j) states[order[j]].batchable = true;
    for (size_t j = 0; j < n; ++j)
        for (size_t i = j + 1; i < n && strcmp(paths[order[i]], paths[order[j]]) == 0; ++i)
            states[order[i] > order[j] ? order[i] : order[j]].batchable = false;
    size_t kept = 0;
    for (size_t j = 0; j < n; ++j)
        if (states[order[j]].batchable) order[kept++] = order[j];
    *texts = kept;
    return order;
}

int run_all(call &c, const char *const *paths, size_t count, file_systems &fs) {
    if (paths == nullptr && count > 0) return fail(c, EINVAL, MSG_FILE_PATH_EMPTY);
    path_state *states =
        static_cast<path_state *>(calloc(count == 0 ? 1 : count, sizeof(path_state)));
    if (states == nullptr) return fail(c, ENOMEM, MSG_NO_PATHS_STATE);
    // Each path as it was when the call began, to tell what an earlier
    // path removed from what was never there.
    for (size_t k = 0; k < count; ++k) {
        states[k].present = paths[k] != nullptr &&
                            examine_at(AT_FDCWD, paths[k], false, &states[k].seen) == 0;
    }
    int result = 0;
    size_t texts = 0;
    size_t *by_text = mark_batchable(c, paths, count, states, &texts);
    call_settings batch_settings = *c.settings;
    batch_settings.on_event = hold_file_done;
    call batch_call(batch_settings);
    batch *b = by_text != nullptr ? new (std::nothrow) batch() : nullptr;
    if (b != nullptr) {
        b->c = &batch_call;
        b->paths = paths;
        b->count = count;
        b->states = states;
        b->by_text = by_text;
        b->texts = texts;
        b->caller = c.settings;
        for (batch_dir &d : b->dirs) d.fd = -1;
        batch_settings.user = b;
    }
    for (size_t k = 0; k < count && !cancelled(c) && !cancelled(batch_call); ++k) {
        if (states[k].done) continue;
        if (b != nullptr && states[k].batchable) {
            if (b->pool == nullptr) b->pool = start_file_pool(batch_call, batched_file_ended, b);
            if (b->pool != nullptr) {
                target named;
                const int queued = queue_path(*b, k, fs, named);
                states[k].handled = true;
                if (queued < 0) result = -1;
                if (queued <= 0) continue;
                // Not a plain file by now: on its own, once the files
                // before it have ended.
                finish_batch(c, *b);
                states[k].handled = false;
            }
        }
        // A path not there when the call began ends no batch while it
        // is still not there: its failure is all there is to it.
        if (b != nullptr && b->pool != nullptr && !states[k].present && paths[k] != nullptr) {
            shred_outcome before;
            memcpy(&before, &batch_call.outcome, sizeof before);
            target named;
            if (resolve(batch_call, AT_FDCWD, paths[k], named_as::one_of_several, &named) != 0) {
                states[k].handled = true;
                if (batch_call.outcome.error != ENOENT ||
                    !removed_by_earlier_path(paths, k, states)) {
                    result = -1;
                    continue;
                }
                batch_call.outcome.error = before.error;
                memcpy(batch_call.outcome.message, before.message, sizeof before.message);
                continue;
            }
        }
        if (b != nullptr) finish_batch(c, *b);
        if (run_path(c, paths, count, k, states, fs) != 0) result = -1;
    }
    if (b != nullptr) {
        finish_batch(c, *b);
        if (b->result != 0) result = -1;
    }
    delete b;
    free(by_text);
    free(states);
    if (result == 0 && cancelled(c)) return fail(c, ECANCELED, MSG_FILE_CANCELLED);
    return result;
}

}  // namespace

int settle_options(call &c, const shred_options *options, call_settings &into) {
    shred_options settled;
    if (read_options(c, options, &settled) != 0) return -1;
    return settle(c, settled, into);
}

int check_options(const shred_options *options, shred_options *settled, shred_outcome *refusal) {
    call_settings checked;
    call c(checked);
    int result = read_options(c, options, settled);
    if (result == 0) result = settle(c, *settled, checked);
    if (result == 0) return 0;
    c.outcome.size = sizeof c.outcome;
    deliver_outcome(c.outcome, refusal);
    errno = c.outcome.error;
    return -1;
}

namespace {

// The frame of every extended call: options read and settled, the work,
// then the outcome delivered with errno set on failure.
template <typename Count, typename Work>
int extended_call(int cwd, const shred_options *options, shred_outcome *outcome,
                  const shred_context *job, Count count, Work work) {
    const int64_t start_ms = now_ms();
    const guarded_cwd guarded(cwd);
    call_settings settings;
    settings.extended = true;
    settings.cwd = guarded.get();
    if (job != nullptr) {
        settings.job_cancel = job->cancel_flag;
        settings.context = job;
    }
    // The settings are complete before any work: from here on the call only
    // reads them.
    call c(settings);
    int result = settle_options(c, options, settings);
    // The count comes before the work and its first event; every event
    // then carries it, and nothing changes it after.
    walk_totals totals;
    if (result == 0 && c.has(SHRED_FLAG_WALK_TOTALS)) {
        totals.files = totals.bytes = 0;
        count(c, totals);
        settings.totals = &totals;
    }
    file_systems fs;
    if (result == 0) result = work(c, fs);
    if (fs.checkpoint(c) != 0) result = -1;
    return finish_call(c, result, start_ms, outcome);
}

}  // namespace

int path_call(int base, int cwd, const char *path, const shred_options *options,
              shred_outcome *outcome, const shred_context *job) {
    return extended_call(
        cwd, options, outcome, job,
        [&](const call &c, walk_totals &totals) { count_totals(c, base, path, totals); },
        [&](call &c, file_systems &fs) { return run(c, base, path, fs); });
}

int paths_call(const char *const *paths, size_t count, const shred_options *options,
               shred_outcome *outcome) {
    return extended_call(
        AT_FDCWD, options, outcome, nullptr,
        [&](const call &c, walk_totals &totals) {
            for (size_t k = 0; paths != nullptr && k < count; ++k)
                count_totals(c, AT_FDCWD, paths[k], totals);
        },
        [&](call &c, file_systems &fs) { return run_all(c, paths, count, fs); });
}

}  // namespace shred

extern "C" {

uint32_t shred_version(void) { return SHRED_VERSION_NUMBER; }

int32_t shred_path(const char *path, const shred_options *options, shred_outcome *outcome) {
    return shred::path_call(AT_FDCWD, AT_FDCWD, path, options, outcome, nullptr);
}

int32_t shred_paths(const char *const *paths, size_t count, const shred_options *options,
                    shred_outcome *outcome) {
    return shred::paths_call(paths, count, options, outcome);
}

int32_t shred_path_at(int dir_fd, const char *path, const shred_options *options,
                      shred_outcome *outcome) {
    return shred::path_call(dir_fd, AT_FDCWD, path, options, outcome, nullptr);
}

}  // extern "C"
