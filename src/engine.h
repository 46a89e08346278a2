// SPDX-License-Identifier: MIT
// The file engine: overwrites one regular file, pass after pass, then
// empties and removes it.
#ifndef SHRED_ENGINE_H
#define SHRED_ENGINE_H

#include "call.h"
#include "change.h"
#include "safety.h"

namespace shred {

// Direct writes in flight at once for one large file: a ring lent for
// them (call::ring) takes at least this many entries.
constexpr unsigned kDirectRingDepth = 4;

// Any number of names.
constexpr uint64_t kAnyLinks = UINT64_MAX;

// shred_file_at(): the file stays in place by the caller's choice (a
// write-protected file declined), which is no failure.
constexpr int kLeftByChoice = 1;

// The most names a file may have to be shredded: `named` when the caller
// named it itself (the resolver checked it), not when a walk met it.
uint64_t max_links_of(const call &c, bool named);

// Shreds the entry `name` of the directory `dir_fd`, named `display` in
// messages and events. `examined` is the caller's examination of the entry
// (a regular file, not followed); the file is left in place (EMLINK) when
// it has more than max_links names by the time it is opened. Returns 0,
// -1 for a failure, or kLeftByChoice.
// `named`: the caller named it (the extended call then syncs its directory
// after the removal; a walk syncs each directory once).
// `checked`: the resolver's O_PATH descriptor of a named file, or -1.
// `names`: a multi-link file's other names, checked right before the first
// write (a name gone leaves the file in place, SHRED_REASON_HARD_LINKS) and
// after the passes (a name gone fails it), or null.
int shred_file_at(call &c, int dir_fd, const char *name, const char *display,
                  const status &examined, uint64_t max_links, bool named, int checked = -1,
                  const names_check *names = nullptr);

// One file's shred in steps, for a caller that keeps several files' syncs
// in flight at once. start_file_run() does what shred_file_at() does until
// a pass must reach the device, and then returns kAwaitingSync: the caller
// syncs file_run_fd() (fdatasync for the extended engine, fsync for the
// first tier; sync_file_run() does that on the spot) and hands the sync's
// errno, or 0, to resume_file_run(), which goes on to the next sync or to
// the file's end. Any other result is the file's end, as shred_file_at()
// returns it, with every descriptor of the file closed. Nothing else
// happens to the file between the two steps. `lent`: a buffer of
// SHRED_BUFFER_SIZE bytes, aligned to 4096, that the caller lends for the
// step (a worker's one buffer for all its files), or null for the file's
// own. A run is a record of about 13 KiB, on the stack of shred_file_at()
// or, for a walk's workers, on the heap and reused file after file.
// With `caller_removes`, a step returns kAwaitingRemoval once the file is
// overwritten and emptied: the caller removes it through the change module
// (file_run_entry(), file_run_file()) and hands the removal's result (0, or
// -1 with the failure recorded) to end_file_run(), which ends the file.
constexpr int kAwaitingSync = -3;  // beside kVanished and the SHRED_REASON_* values
constexpr int kAwaitingRemoval = -4;
struct file_run;
file_run *new_file_run();  // null when memory is short
void delete_file_run(file_run *run);
int start_file_run(file_run &run, call &c, int dir_fd, const char *name, const char *display,
                   const status &examined, uint64_t max_links, bool named, int checked,
                   uint8_t *lent, bool caller_removes, const names_check *names = nullptr);
int resume_file_run(file_run &run, int sync_error, uint8_t *lent);
int end_file_run(file_run &run, int removed);
int file_run_fd(const file_run &run);
int sync_file_run(file_run &run);  // 0, or the sync's errno
const entry_ref &file_run_entry(const file_run &run);
opened_file &file_run_file(file_run &run);

// The first tier's named file: resolves path relative to base (see
// resolve.h), then runs shred_file_at().
int shred_named_file(call &c, int base, const char *path);

// The engine behind shred_file_internal(): a first-tier call, publishing
// its messages and figures to the process-wide texts. A relative path is
// taken relative to base (AT_FDCWD, or a job's pinned directory); `cwd`
// is the working directory to guard: AT_FDCWD pins it now, a job hands in
// the one pinned at its submission.
int file_internal(int base, int cwd, const char *path, shred_method method, int32_t passes,
                  const shred_context *context);

// Forces the removals made in the directory dir_fd to the device (once per
// directory, after its last removal); `display` names the entry whose
// removal it makes durable. 0, or -1 with the failure recorded.
int sync_directory(call &c, int dir_fd, const char *display);

// The pass count of the first tier: the caller's count for Custom, the
// method's own otherwise, at least 1.
int32_t settle_passes(shred_method method, int32_t passes);

}  // namespace shred

#endif  // SHRED_ENGINE_H
