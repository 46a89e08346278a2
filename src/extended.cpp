// SPDX-License-Identifier: MIT
// The extended interface: one call with options, its own outcome and
// events, on the same engine and walker as the first tier.
#include "extended.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <new>

#include "call.h"
#include "change.h"
#include "checkpoint.h"
#include "engine.h"
#include "fillers.h"
#include "messages.h"
#include "patterns.h"
#include "resolve.h"
#include "texts.h"
#include "walker.h"

namespace shred {
namespace {

constexpr uint32_t kKnownFlags = SHRED_FLAG_FOLLOW_TOP_LINK | SHRED_FLAG_RECURSIVE |
                                 SHRED_FLAG_ALLOW_HARD_LINKS | SHRED_FLAG_REMOVE_OTHERS |
                                 SHRED_FLAG_ZERO_PASS | SHRED_FLAG_DRY_RUN |
                                 SHRED_FLAG_REQUIRE_IN_PLACE | SHRED_FLAG_NO_JOURNAL_CHECKPOINT |
                                 SHRED_FLAG_KERNEL_RANDOM | SHRED_FLAG_ASK_WRITE_PROTECTED;
// Threads of a call that leaves the count to the library. A walk spends
// its time waiting for syncs, and the journal merges the syncs in flight
// together, so what counts is how many are in flight, and each worker
// keeps many (see the pool); its other work is one directory's lock that
// every worker takes for each name, so more workers cost the walk of many
// small files. On a virtual disk (medians of 3, seconds; rm -r took 0.78
// for the tree and 0.16 for the empty files):
//   workers : files in flight per worker   8:8   8:16   8:32   16:32  32:8
//   10,000 files of 4 KiB in 100 dirs      0.92  0.59   0.55   0.55   0.59
//   20,000 empty files in one directory    0.18  0.19   0.18   0.25   0.41
constexpr int32_t kDefaultThreads = 8;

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
    void checkpoint(call &c) {
        for (size_t k = 0; k < count_; ++k) checkpoint_journal(c, fds_[k].get());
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
// name of a file shredded through a path before it), and how it looked,
// examined once without following, the first time a file with other names
// asked.
struct path_state {
    bool done;
    bool handled;  // its turn has come and gone
    bool looked;
    bool present;
    status seen;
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
        if (!state.looked) {
            state.looked = true;
            state.present = examine_at(AT_FDCWD, paths[k], false, &state.seen) == 0;
        }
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

int run_all(call &c, const char *const *paths, size_t count, file_systems &fs) {
    if (paths == nullptr && count > 0) return fail(c, EINVAL, MSG_FILE_PATH_EMPTY);
    path_state *states =
        static_cast<path_state *>(calloc(count == 0 ? 1 : count, sizeof(path_state)));
    if (states == nullptr) return fail(c, ENOMEM, MSG_NO_PATHS_STATE);
    // Each path as it was when the call began, to tell what an earlier
    // path removed from what was never there.
    for (size_t k = 0; k < count; ++k) {
        states[k].looked = true;
        states[k].present = paths[k] != nullptr &&
                            examine_at(AT_FDCWD, paths[k], false, &states[k].seen) == 0;
    }
    int result = 0;
    for (size_t k = 0; k < count && !cancelled(c); ++k) {
        if (states[k].done) continue;
        if (run_path(c, paths, count, k, states, fs) != 0) result = -1;
    }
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
template <typename Work>
int extended_call(int cwd, const shred_options *options, shred_outcome *outcome,
                  const shred_context *job, Work work) {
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
    file_systems fs;
    if (result == 0) result = work(c, fs);
    fs.checkpoint(c);
    return finish_call(c, result, start_ms, outcome);
}

}  // namespace

int path_call(int base, int cwd, const char *path, const shred_options *options,
              shred_outcome *outcome, const shred_context *job) {
    return extended_call(cwd, options, outcome, job,
                         [&](call &c, file_systems &fs) { return run(c, base, path, fs); });
}

int paths_call(const char *const *paths, size_t count, const shred_options *options,
               shred_outcome *outcome) {
    return extended_call(AT_FDCWD, options, outcome, nullptr,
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
