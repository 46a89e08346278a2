// SPDX-License-Identifier: MIT
// The journal checkpoint: ext4 (since Linux 5.13) writes every transaction
// of its journal back to its place and, with the zero-out flag, overwrites
// the journal's blocks with zeros. A data=journal mount keeps a copy of
// every block written in the journal, and every mode keeps the directory
// blocks that held a name; the checkpoint is what reaches them.
#include "checkpoint.h"

#include <linux/magic.h>
#include <linux/types.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>

#ifndef EXT4_IOC_CHECKPOINT
#define EXT4_IOC_CHECKPOINT _IOW('f', 43, __u32)
#endif
#ifndef EXT4_IOC_CHECKPOINT_FLAG_ZEROOUT
#define EXT4_IOC_CHECKPOINT_FLAG_ZEROOUT 0x00000002
#endif

namespace shred {

void checkpoint_journal(call &c, int fs_fd) {
    if (fs_fd < 0 || c.has(SHRED_FLAG_NO_JOURNAL_CHECKPOINT) || c.has(SHRED_FLAG_DRY_RUN)) return;
    if (c.outcome.files_shredded + c.outcome.files_failed == 0) return;
    struct statfs fs;
    if (fstatfs(fs_fd, &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC) return;
    __u32 flags = EXT4_IOC_CHECKPOINT_FLAG_ZEROOUT;
    if (ioctl(fs_fd, EXT4_IOC_CHECKPOINT, &flags) == 0) ++c.outcome.journal_checkpoints;
}

}  // namespace shred
