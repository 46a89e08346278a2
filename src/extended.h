// SPDX-License-Identifier: MIT
// The extended interface's one call, for the job table to run.
#ifndef SHRED_EXTENDED_H
#define SHRED_EXTENDED_H

#include <stddef.h>

#include "call.h"
#include "shred.h"

namespace shred {

// shred_path_at(); `job` is null, or a background job's stop flag and
// progress callback, honoured beside the options' own. `cwd` is the
// working directory to guard: AT_FDCWD pins it now, a job hands in the
// one pinned at its submission.
int path_call(int base, int cwd, const char *path, const shred_options *options,
              shred_outcome *outcome, const shred_context *job);

// shred_paths().
int paths_call(const char *const *paths, size_t count, const shred_options *options,
               shred_outcome *outcome);

// Reads the caller's options into the call's settings, refusing as
// shred_path() does: 0, or -1 with the failure recorded in c.
int settle_options(call &c, const shred_options *options, call_settings &into);

// Checks options as shred_path() would, without running anything: 0 with
// them in full (defaults past the caller's size) in `settled`, or -1 with
// the refusal in `refusal` (may be null) and errno.
int check_options(const shred_options *options, shred_options *settled, shred_outcome *refusal);

}  // namespace shred

#endif  // SHRED_EXTENDED_H
