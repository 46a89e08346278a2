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
// journal, a kernel without it) only leaves the count at 0.
void checkpoint_journal(call &c, int fs_fd);

}  // namespace shred

#endif  // SHRED_CHECKPOINT_H
