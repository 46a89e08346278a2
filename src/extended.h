// SPDX-License-Identifier: MIT
// The extended interface's one call, for the job table to run.
#ifndef SHRED_EXTENDED_H
#define SHRED_EXTENDED_H

#include <stddef.h>

#include "shred.h"

namespace shred {

// shred_path(); `job` is null, or a background job's stop flag and
// progress callback, honoured beside the options' own.
int path_call(const char *path, const shred_options *options, shred_outcome *outcome,
              const shred_context *job);

// Checks options as shred_path() would, without running anything: 0, or -1
// with the errno and message of the refusal.
int check_options(const shred_options *options, int *error, char *message, size_t size);

}  // namespace shred

#endif  // SHRED_EXTENDED_H
