// SPDX-License-Identifier: MIT
// The file engine: overwrites one regular file, pass after pass, then
// empties and removes it.
#ifndef SHRED_ENGINE_H
#define SHRED_ENGINE_H

#include "call.h"
#include "safety.h"

namespace shred {

// Shreds the entry `name` of the directory `dir_fd`, named `display` in
// messages and events. `examined` is the caller's examination of the entry
// (a regular file, not followed). `named`: the caller named this file
// itself; a walk's entries have already passed the walk's own rules.
int shred_file_at(call &c, int dir_fd, const char *name, const char *display,
                  const status &examined, bool named);

// The first tier's named file: pins its directory, examines it and refuses
// what the rules refuse (other hard links are the caller's choice here),
// then runs shred_file_at().
int shred_named_file(call &c, const char *path);

// The engine behind shred_file_internal(): a first-tier call, publishing
// its messages and figures to the process-wide texts.
int file_internal(const char *path, shred_method method, int32_t passes,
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
