// SPDX-License-Identifier: MIT
// The extended interface's one call, for the job table to run.
#ifndef SHRED_EXTENDED_H
#define SHRED_EXTENDED_H

#include "shred.h"

namespace shred {

// shred_path(); `job` is null, or a background job's stop flag and
// progress callback, honoured beside the options' own.
int path_call(const char *path, const shred_options *options, shred_outcome *outcome,
              const shred_context *job);
// As path_call, a relative path taken relative to the directory dir_fd.
int path_call_at(int dir_fd, const char *path, const shred_options *options,
                 shred_outcome *outcome, const shred_context *job);

// Checks options as shred_path() would, without running anything: 0 with
// them in full (defaults past the caller's size) in `settled`, or -1 with
// the refusal in `refusal` (may be null) and errno.
int check_options(const shred_options *options, shred_options *settled, shred_outcome *refusal);

}  // namespace shred

#endif  // SHRED_EXTENDED_H
