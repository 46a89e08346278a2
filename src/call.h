// SPDX-License-Identifier: MIT
// One call's settings, its outcome and its events. The engine and the
// walker report through a call and never touch process-wide state
// themselves; a call of the first tier asks for its messages and figures
// to be published to the process-wide texts as they happen.
#ifndef SHRED_CALL_H
#define SHRED_CALL_H

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>

#include "safety.h"
#include "shred.h"

namespace shred {

// Most threads one call uses, whatever it asks for.
constexpr int32_t kMaxThreads = 64;

// Internal flags beside the public SHRED_FLAG_* bits.
constexpr uint32_t kWalkTopOnly = 1u << 25;        // shred_directory(): no descent
constexpr uint32_t kFollowDirLinkOnly = 1u << 26;  // a top link to a directory only

// What one call has learned of the mounts it writes on, so that a fact of
// a mounted file system is asked once per mount and call, not once per
// file: ext3/ext4's data mode and whether it has a journal at all, which
// stay as they are until the file system is unmounted. Filled by whichever
// of the call's threads asks first. A copy starts empty.
class mount_facts {
public:
    struct journal {
        uint8_t mode;  // a storage::tri
        bool has_journal;
    };

    mount_facts() = default;
    mount_facts(const mount_facts &) {}
    mount_facts &operator=(const mount_facts &) { return *this; }
    ~mount_facts() { pthread_mutex_destroy(&lock_); }

    bool find(dev_t device, uint64_t mount_id, journal *out) const {
        pthread_mutex_lock(&lock_);
        bool found = false;
        for (int k = 0; k < count_ && !found; ++k) {
            found = entries_[k].device == device && entries_[k].mount_id == mount_id;
            if (found) *out = entries_[k].facts;
        }
        pthread_mutex_unlock(&lock_);
        return found;
    }
    // Past its room, a fact is simply asked again the next time.
    void keep(dev_t device, uint64_t mount_id, journal facts) const {
        pthread_mutex_lock(&lock_);
        if (count_ < kMounts) entries_[count_++] = entry{device, mount_id, facts};
        pthread_mutex_unlock(&lock_);
    }

private:
    static constexpr int kMounts = 8;
    struct entry {
        dev_t device;
        uint64_t mount_id;
        journal facts;
    };
    mutable pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    mutable int count_ = 0;
    mutable entry entries_[kMounts]{};
};

// What one call was asked to do and what it guards: built once by the
// call's front door (for a job, from what was pinned at its submission),
// then shared by pointer with every part of the call, its workers' files
// included, and never changed.
struct call_settings {
    shred_method method = SHRED_METHOD_QUICK;
    int32_t passes = 1;  // settled: at least 1, the zero pass not included
    uint32_t flags = 0;
    const int32_t *cancel = nullptr;
    const int32_t *job_cancel = nullptr;     // a background job's own stop flag
    const shred_context *context = nullptr;  // the first tier's progress callback
    shred_event_fn on_event = nullptr;
    void *user = nullptr;
    // The pace of PROGRESS events for on_event, in milliseconds: 0, one
    // for every chunk. Each file keeps its own pace (progress_pace).
    uint32_t progress_interval_ms = 0;
    // SHRED_FLAG_WALK_TOTALS: what the count before the work found, filled
    // by the front door before any event or worker; null: not counted.
    const struct walk_totals *totals = nullptr;
    bool publish = false;     // process-wide texts as it goes
    bool first_tier = false;  // keeps the first tier's documented results
    int32_t threads = 1;
    // The kernel's io_uring workers each of the call's threads may have
    // beside it: 1 where the caller chose the threads, so that its count
    // bounds the kernel's tasks as well; 0, the kernel's own bound, where
    // the library chose them.
    uint32_t kernel_workers = 0;
    // The extended tier's engine: each pass forced with fdatasync, the
    // truncation not synced, each directory synced after its removals,
    // large files written with direct I/O, random passes from a keyed
    // stream (unless SHRED_FLAG_KERNEL_RANDOM). The first tier keeps fsync,
    // buffered writes and the kernel's bytes.
    bool extended = false;
    // The working directory that the refusal rules guard, with its
    // ancestors: pinned once by the call's front door (a job's at its
    // submission), never taken from a lookup base, and held nowhere else.
    // Its descriptor is -1 where none could be opened; where not even its
    // identity is known, the rules fail closed. Owned by the front door.
    working_directory cwd;
    // Not a setting: what the call learns as it goes, shared by its threads.
    mount_facts mounts;

    bool has(uint32_t flag) const { return (flags & flag) != 0; }
};

// The call's whole-walk count (SHRED_FLAG_WALK_TOTALS).
struct walk_totals {
    int64_t files = -1;
    int64_t bytes = -1;
};

// One file's pace of PROGRESS events: its first chunk's at once, then at
// most one each interval, and always the one that reaches the total. It
// belongs to the file's own run, so that files under way on several
// threads each keep their own.
struct progress_pace {
    int64_t shown_ms = -1;  // when the last one went out; -1: none yet

    // Whether a PROGRESS with these figures is to reach the caller now.
    bool due(const call_settings &settings, int64_t done, int64_t total);
};

// One unit of a call's work (the call itself, or one file of a walk's
// workers) on the call's settings: what it has counted so far and how its
// last step ended. A unit's outcome starts empty, so that merging units
// adds only what each did.
struct call {
    explicit call(const call_settings &given) : settings(&given) {}

    const call_settings *settings;
    bool stopped = false;  // the event callback asked to stop
    // With several threads: the lock that keeps two callbacks from running
    // at once, and the stop that one callback's answer sets for them all.
    pthread_mutex_t *event_lock = nullptr;
    std::atomic<bool> *stop_all = nullptr;
    struct file_pool *pool = nullptr;          // a walk's file workers
    struct random_fillers *fillers = nullptr;  // random chunks made ahead
    // A walk worker's ring, idle while the worker writes a large file
    // alone: lent to that file's direct writes.
    class io_queue *ring = nullptr;
    int32_t placement = 0;  // SHRED_PLACEMENT_* of the file just shredded, 0 if none
    // SHRED_STAGE_* of the step under way for the entry at hand: a failure
    // recorded now happened there, and the event reporting it carries it.
    // Set as the entry goes from step to step, and again for each entry.
    int32_t stage = 0;
    shred_outcome outcome{};

    bool has(uint32_t flag) const { return settings->has(flag); }
};

// Records a failure: the call's message and errno (and, for the first tier,
// the process-wide text). Returns -1 so that every failure reads as one
// line: `return fail(c, ENOENT, MSG_FILE_NOT_FOUND, path, strerror(e));`.
int fail(call &c, int error, const char *format, ...) __attribute__((format(printf, 3, 4)));

// True when the call is to stop: its cancel flag is set, or its event
// callback said so. The flag is written by other threads and nothing else
// is published through it, so a relaxed load suffices.
inline bool flag_set(const int32_t *flag) {
    if (flag == nullptr) return false;
    return std::atomic_ref<int32_t>(*const_cast<int32_t *>(flag)).load(std::memory_order_relaxed) !=
           0;
}

inline bool cancelled(const call &c) {
    if (c.stop_all != nullptr && c.stop_all->load(std::memory_order_relaxed)) return true;
    return c.stopped || flag_set(c.settings->cancel) || flag_set(c.settings->job_cancel);
}

// Delivers an event (kind and path set by the caller, the rest zero unless
// filled); a non-zero answer stops the call.
void emit(call &c, shred_event &event);

// Asks the callback a question through an event: its answer, or -1 when
// it asked to stop (the call then stops as for any event).
int32_t ask(call &c, shred_event &event);

// Copies an outcome into the caller's, as far as the caller's struct
// reaches (its size field says), keeping the caller's size.
void deliver_outcome(const shred_outcome &outcome, shred_outcome *target);

// Every counter of shred_outcome, in the struct's order: the one list that
// code treating them alike goes by.
#define SHRED_OUTCOME_COUNTERS(X)                                                                 \
    X(files_shredded)                                                                             \
    X(files_failed)                                                                               \
    X(files_left) X(dirs_removed) X(dirs_kept) X(symlinks_left) X(fifos_left) X(sockets_left)     \
        X(devices_left) X(others_removed) X(bytes_written) X(passes_completed) X(dirs_left)       \
            X(files_in_place) X(files_relocated) X(files_shared) X(files_inline) X(files_encoded) \
                X(files_placement_unknown) X(journal_checkpoints) X(files_copied) X(files_journaled)

// Ends an extended call: its duration since start_ms, no error left on
// success, the outcome delivered to the caller's, errno set on failure.
// Returns result.
int finish_call(call &c, int result, int64_t start_ms, shred_outcome *outcome);

// Adds one outcome's counts to another's; a failure's message and errno
// replace the earlier ones.
void merge_outcome(shred_outcome &into, const shred_outcome &from);

// Counts a file shredded under its SHRED_PLACEMENT_* class.
void count_placement(shred_outcome &outcome, int32_t placement);

// Counts an entry left in place by rule and reports it. With `refused`, the
// failure just recorded goes with the event, with the call's stage, and the
// result is -1 (the rule refused something the call was asked to destroy);
// otherwise 0.
int leave_in_place(call &c, const char *path, int32_t entry_type, int32_t reason, bool refused);

inline shred_event event_of(shred_event_kind kind, const char *path) {
    shred_event event{};
    event.size = sizeof event;
    event.kind = kind;
    event.path = path;
    return event;
}

}  // namespace shred

#endif  // SHRED_CALL_H
