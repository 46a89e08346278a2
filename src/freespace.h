// SPDX-License-Identifier: MIT
// The free-space wipe: the blocks a file system left behind, overwritten.
#ifndef SHRED_FREESPACE_H
#define SHRED_FREESPACE_H

#include "shred.h"

namespace shred {

// shred_free_space(), as the header describes it.
int free_space_call(const char *path, const shred_options *options, shred_outcome *outcome);

}  // namespace shred

#endif  // SHRED_FREESPACE_H
