// SPDX-License-Identifier: MIT
// The journal checkpoint: ext4 (since Linux 5.13) writes every transaction
// of its journal back to its place and, with the zero-out flag, overwrites
// the journal's blocks with zeros. A data=journal mount keeps a copy of
// every block written in the journal, and every mode keeps the directory
// blocks that held a name; the checkpoint is what reaches them.
//
// A file whose data is journalled is proven in place only when the
// checkpoint will come: its dry run (the kernel checks the caller's
// privilege and the journal, and writes nothing) is asked per file, and a
// checkpoint that then fails fails the call.
#include "checkpoint.h"

#include <errno.h>
#include <linux/magic.h>
#include <linux/types.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>

#include "messages.h"
#include "storage.h"

#ifndef EXT4_IOC_CHECKPOINT
#define EXT4_IOC_CHECKPOINT _IOW('f', 43, __u32)
#endif
#ifndef EXT4_IOC_CHECKPOINT_FLAG_ZEROOUT
#define EXT4_IOC_CHECKPOINT_FLAG_ZEROOUT 0x00000002
#endif
#ifndef EXT4_IOC_CHECKPOINT_FLAG_DRY_RUN
#define EXT4_IOC_CHECKPOINT_FLAG_DRY_RUN 0x00000004
#endif

namespace shred {
namespace {

bool checkpoint_wanted(const call &c) {
    return !c.has(SHRED_FLAG_NO_JOURNAL_CHECKPOINT) && !c.has(SHRED_FLAG_DRY_RUN);
}

int ask_checkpoint(int fd, __u32 flags) { return ioctl(fd, EXT4_IOC_CHECKPOINT, &flags); }

}  // namespace

int checkpoint_journal(call &c, int fs_fd) {
    if (fs_fd < 0 || !checkpoint_wanted(c)) return 0;
    if (c.outcome.files_shredded + c.outcome.files_failed == 0) return 0;
    struct statfs fs;
    if (fstatfs(fs_fd, &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC) return 0;
    if (ask_checkpoint(fs_fd, EXT4_IOC_CHECKPOINT_FLAG_ZEROOUT) == 0) {
        ++c.outcome.journal_checkpoints;
        return 0;
    }
    const int error = errno;
    if (ask_checkpoint(fs_fd,
                       EXT4_IOC_CHECKPOINT_FLAG_ZEROOUT | EXT4_IOC_CHECKPOINT_FLAG_DRY_RUN) != 0)
        return 0;  // refused: every file that needed it was judged without it
    return fail(c, error, MSG_CHECKPOINT_FAILED, strerror(error));
}

journal_copies journal_copies_of(const call &c, int fd, const status &object) {
    const storage::tri journalled = storage::file_data_journal(fd, object, c.settings->mounts);
    if (journalled == storage::tri::no) return journal_copies::none;
    if (checkpoint_wanted(c) && ask_checkpoint(fd, EXT4_IOC_CHECKPOINT_FLAG_ZEROOUT |
                                                       EXT4_IOC_CHECKPOINT_FLAG_DRY_RUN) == 0)
        return journal_copies::none;
    return journalled == storage::tri::yes ? journal_copies::kept : journal_copies::unknown;
}

}  // namespace shred
