// SPDX-License-Identifier: MIT
// The journal checkpoint after a call's removals.
#ifndef SHRED_CHECKPOINT_H
#define SHRED_CHECKPOINT_H

#include "call.h"

namespace shred {

// Once a call removed files, asks an ext4 file system (any descriptor on
// it, fs_fd) to write its journal back and zero it out, so that no journal
// copy of their data or names survives; counts it in journal_checkpoints.
// Unless SHRED_FLAG_NO_JOURNAL_CHECKPOINT; a refusal (not root, no
// journal, a kernel without it) only leaves the count at 0. Returns 0, or
// -1 (recorded) when the file system allowed the checkpoint and it failed
// all the same: files judged in place on the promise of it are not.
int checkpoint_journal(call &c, int fs_fd);

// What the journal keeps of the data of the file open for writing at fd,
// (`object` its examination), once the call has ended.
enum class journal_copies : uint8_t {
    none,     // its data is not journalled, or the call's checkpoint zeroes the journal
    kept,     // journalled, and no checkpoint will reach it
    unknown,  // whether it is journalled cannot be told
};
journal_copies journal_copies_of(const call &c, int fd, const status &object);

}  // namespace shred

#endif  // SHRED_CHECKPOINT_H
