// The extended interface's one call, for the job table to run.
#ifndef SHRED_EXTENDED_H
#define SHRED_EXTENDED_H

#include "shred.h"

namespace shred {

// shred_path(); `job` is null, or a background job's stop flag and
// progress callback, honoured beside the options' own.
int path_call(const char *path, const shred_options *options, shred_outcome *outcome,
              const shred_context *job);

}  // namespace shred

#endif  // SHRED_EXTENDED_H
