// SPDX-License-Identifier: MIT
// The directory walker: every entry of a directory, depth first, through
// descriptors of the directories already open.
#ifndef SHRED_WALKER_H
#define SHRED_WALKER_H

#include "call.h"
#include "resolve.h"
#include "safety.h"

namespace shred {

// Walks the directory the caller named (relative to base) and removes what
// it may. Refuses what the rules refuse (see safety.cpp).
int walk_named_directory(call &c, int base, const char *path);

// Walks a directory the resolver has checked.
int walk_target(call &c, target &top, const char *path);

// SHRED_FLAG_WALK_TOTALS: adds to `into` the regular files that the call's
// work on path (relative to base) is to shred, and their sizes, by the
// walk's rules, looking with statx alone (directories opened and read).
// An estimate: what cannot be looked at is not counted, and the tree may
// change before the work meets it.
void count_totals(const call &c, int base, const char *path, walk_totals &into);

// The walker behind shred_dir_internal(): a first-tier call, publishing
// its messages and figures to the process-wide texts. `cwd` as for
// file_internal().
int dir_internal(int base, int cwd, const char *path, shred_method method, int32_t passes,
                 int32_t recursive, const shred_context *context);

}  // namespace shred

#endif  // SHRED_WALKER_H
