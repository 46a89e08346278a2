// SPDX-License-Identifier: MIT
// The directory walker: every entry of a directory, depth first, through
// descriptors of the directories already open.
#ifndef SHRED_WALKER_H
#define SHRED_WALKER_H

#include "call.h"
#include "lookup.h"
#include "safety.h"

namespace shred {

// Walks the directory the caller named and removes what it may. Refuses
// what the rules refuse (see safety.cpp). A top symbolic link is followed
// only where the call allows it.
int walk_named_directory(call &c, const char *path);

// Walks a directory already pinned and examined (`followed`: reached
// through a top link).
int walk_pinned(call &c, pinned_path &pin, const char *path, const status &examined, bool followed);

// The walker behind shred_dir_internal(): a first-tier call, publishing
// its messages and figures to the process-wide texts.
int dir_internal(const char *path, shred_method method, int32_t passes, int32_t recursive,
                 const shred_context *context);

}  // namespace shred

#endif  // SHRED_WALKER_H
