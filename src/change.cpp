// SPDX-License-Identifier: MIT
// Every change to the file system, each checked against what was examined.
//
// Linux cannot unlink or rename by descriptor, so each step that acts on a
// name examines that name in its pinned directory immediately before the
// call, and, where a descriptor of the object is held, confirms after the
// call that the object itself changed (its link count dropped): a name
// exchanged between the check and the call can then still never be
// reported as removed. Opening never goes by name: an O_PATH descriptor of
// the name is checked first and then reopened through the kernel's link to
// it (reopen.h), so a FIFO or device exchanged in is never opened; where
// that link cannot be trusted, nothing is opened at all.
#include "change.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "messages.h"
#include "random.h"
#include "reopen.h"

namespace shred {
namespace {

constexpr int kProbeFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
// Write only: nothing is read through the writable descriptor (the extent
// map has a read-only one of its own), so a file its owner may write but
// not read is opened as rm and shred -f open it.
constexpr int kWriteFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
constexpr size_t kRandomNameLength = 16;
constexpr size_t kTempNameSize = sizeof name_chain::temp;  // "__shred_" + 16 + ".tmp" + NUL
static_assert(kTempNameSize >= sizeof "__shred_.tmp" + kRandomNameLength);
// A random name that is taken already is drawn again, this many times.
constexpr int kRenameAttempts = 8;
// Flags that make a file refuse every write, whoever asks.
constexpr uint64_t kUnwritable = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;

// fchmodat2 (Linux 6.6) is the one mode change that takes AT_EMPTY_PATH,
// so it acts on an O_PATH descriptor's object without any lookup. Older C
// libraries refuse that flag themselves; the kernel is then asked directly
// where its number is known.
#if defined(__NR_fchmodat2)
constexpr long kFchmodat2 = __NR_fchmodat2;
#elif defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || \
    defined(__riscv) || defined(__powerpc__) || defined(__s390__) || defined(__loongarch__)
constexpr long kFchmodat2 = 452;  // the number every architecture shares
#else
constexpr long kFchmodat2 = -1;
#endif

// The mode change by the descriptor itself: 0, or the errno.
int change_mode_by_descriptor(int fd, mode_t mode) {
    if (fchmodat(fd, "", mode, AT_EMPTY_PATH) == 0) return 0;
    if (errno != EINVAL || kFchmodat2 < 0) return errno;
    if (syscall(kFchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return 0;
    return errno;
}

// Changes the mode of fd's object (fd may be O_PATH), the one the caller
// checked: by the descriptor itself where the kernel can (fchmodat2 with
// AT_EMPTY_PATH), so no path is involved at all; otherwise through a
// read-only descriptor reopened and checked by reopen_fd(), never on the
// link, and only for a regular file or a directory, whose opening has no
// side effect. 0, or -1 with errno (EACCES where the caller may change the
// mode but not read the file and the kernel cannot act on the descriptor).
int change_mode(int fd, mode_t mode) {
    const int error = change_mode_by_descriptor(fd, mode);
    if (error == 0) return 0;
    if (!flag_unsupported(error)) {
        errno = error;
        return -1;
    }
    status object;
    if (examine_fd(fd, &object) != 0) return -1;
    if (!S_ISREG(object.mode) && !S_ISDIR(object.mode)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    fd_guard readable(reopen_fd(fd, O_RDONLY | O_NOCTTY | O_NONBLOCK));
    if (readable.get() < 0) return -1;
    return fchmod(readable.get(), mode);
}

// The name still leads to the examined entry, of the same type.
bool name_unchanged(int dir_fd, const char *name, const status &examined,
                    uint64_t *links = nullptr) {
    status now;
    if (examine_at(dir_fd, name, false, &now) != 0 || !same_entry(now, examined)) return false;
    if (links != nullptr) *links = now.nlink;
    return true;
}

// File systems whose link counts do not follow an unlink at once: NFS
// keeps an open file under a hidden name (silly rename), FUSE and other
// network file systems report what their server says. There an unlink
// is checked before it acts, not confirmed after.
bool confirms_unlinks(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case NFS_SUPER_MAGIC:
        case SMB_SUPER_MAGIC:
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x65735546UL:  // FUSE
        case V9FS_MAGIC:
        case CEPH_SUPER_MAGIC:
        case AFS_SUPER_MAGIC:
        case CODA_SUPER_MAGIC: return false;
        default: return true;
    }
}

// The link count of the object behind fd, or -1.
int64_t links_of(int fd) {
    status now;
    if (examine_fd(fd, &now) != 0) return -1;
    return static_cast<int64_t>(now.nlink);
}

// What the kernel will say when the entry is unlinked from dir_fd, in the
// order it asks: the directory must be writable and searchable, and
// neither immutable nor append-only (EPERM: such a directory gives up no
// name); a sticky directory lets only the entry's or the directory's owner
// remove it; an immutable or append-only entry is never removed; and a
// mount point is busy. A real run meets these only at its removal, after
// its passes, so they are its failure there, with this errno.
int predict_unlink(int dir_fd, const status &entry) {
    if (faccessat(dir_fd, ".", W_OK | X_OK, AT_EACCESS) != 0) return errno;
    status dir;
    if (examine_fd(dir_fd, &dir) != 0) return 0;
    if ((dir.attributes & kUnwritable) != 0) return EPERM;
    const uid_t me = geteuid();
    if ((dir.mode & S_ISVTX) != 0 && me != 0 && me != entry.uid && me != dir.uid) return EPERM;
    // A mount point's own entry lies under what is mounted on it, whose
    // attributes the examination saw: only its being busy is known.
    if (entry.mount_root) return EBUSY;
    if ((entry.attributes & kUnwritable) != 0) return EPERM;
    return 0;
}

bool can_write(int probe) { return access_fd(probe, W_OK) == 0; }

bool on_read_only_mount(int fd) {
    struct statvfs vfs;
    return fstatvfs(fd, &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0;
}

// A reopen of the probe that failed for want of a trustworthy link, or
// because the link led to another object.
int fail_reopen(call &c, const entry_ref &e, int error) {
    if (error == EOPNOTSUPP) return fail(c, EOPNOTSUPP, MSG_NO_PROC, e.display);
    if (error == ESTALE) return fail(c, ESTALE, MSG_FILE_CHANGED, e.display);
    return fail(c, error, MSG_OPEN_FOR_WRITING, e.display, strerror(error));
}

// Opens the probed object for writing through the kernel's link to it,
// keeping the new descriptor's examination. Returns the descriptor, or -1
// with errno.
int reopen_for_writing(opened_file &file) {
    return reopen_fd(file.probe.get(), kWriteFlags, &file.probed, &file.opened);
}

// The dry run's open: what a real open for writing would meet.
int predict_open(call &c, const entry_ref &e, int probe, const status &now) {
    if (int error = check_reopenable(probe)) return fail_reopen(c, e, error);
    if ((now.attributes & kUnwritable) != 0) return fail(c, EPERM, MSG_READ_ONLY, e.display);
    if (on_read_only_mount(probe)) return fail(c, EROFS, MSG_READ_ONLY, e.display);
    if (can_write(probe)) return 0;
    // The owner (and root) may add the write bit, as the real run does.
    if (geteuid() == 0 || geteuid() == now.uid) return 0;
    return fail(c, EACCES, MSG_READ_ONLY, e.display);
}

// Where the call asks for it, the question before a file the caller may
// not write is made writable: 0 to go on, SHRED_REASON_DECLINED to leave it
// untouched, -1 when the answer stopped the call.
int ask_write_protected(call &c, const entry_ref &e, const status &now) {
    if (!c.has(SHRED_FLAG_ASK_WRITE_PROTECTED)) return 0;
    shred_event event = event_of(SHRED_EVENT_ASK_WRITE_PROTECTED, e.display);
    event.entry_type = SHRED_ENTRY_FILE;
    event.file_size = now.size;
    event.link_count = static_cast<int64_t>(now.nlink);
    const int32_t answer = ask(c, event);
    if (answer == SHRED_ANSWER_YES) return 0;
    if (answer == SHRED_ANSWER_NO) return SHRED_REASON_DECLINED;
    return fail(c, ECANCELED, MSG_FILE_CANCELLED);
}

int refuse_links(call &c, const entry_ref &e) {
    fail(c, EMLINK, MSG_HARD_LINKS, e.display);
    return SHRED_REASON_HARD_LINKS;
}

// The writable descriptor is the examined file, with no more names than
// allowed: a name added since the examination stops it. Judged on the
// examination the reopen made of the new descriptor, right after its open.
int check_writable(call &c, const entry_ref &e, uint64_t max_links, const opened_file &file) {
    const status &opened = file.opened;
    if (!S_ISREG(opened.mode) || !same_object(opened, e.examined))
        return fail(c, ESTALE, MSG_FILE_CHANGED, e.display);
    if (opened.nlink > max_links) return refuse_links(c, e);
    return 0;
}

// Renames name to a fresh random temporary name in dir_fd, never over an
// existing name: true with that name in temp.
bool rename_to_temp(int dir_fd, const char *name, char (&temp)[kTempNameSize]) {
    for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
        char random_part[kRandomNameLength + 1];
        random_name(random_part, kRandomNameLength);
        snprintf(temp, kTempNameSize, "__shred_%s.tmp", random_part);
        if (renameat2(dir_fd, name, dir_fd, temp, RENAME_NOREPLACE) == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

// After e was renamed to `moved`: true when that name leads to the file.
// Otherwise what the rename moved is not the file, and it goes back, never
// over a name that exists meanwhile.
bool moved_is_the_file(const entry_ref &e, const char *moved) {
    if (name_unchanged(e.dir_fd, moved, e.examined)) return true;
    (void)!renameat2(e.dir_fd, moved, e.dir_fd, e.name, RENAME_NOREPLACE);
    return false;
}

// The file itself lost a name since the check that saw `links` of them,
// where the file system shows that at once.
bool lost_its_name(opened_file &file, uint64_t links) {
    const int64_t before = static_cast<int64_t>(links);
    return before >= 1 &&
           (links_of(file.probe.get()) == before - 1 || !confirms_unlinks(file.probe.get()));
}

int unlink_checked(call &c, const entry_ref &e, const char *current, opened_file &file,
                   bool temporary) {
    uint64_t links = 0;  // the file's, as the check right before the unlink saw them
    if (!name_unchanged(e.dir_fd, current, e.examined, &links)) {
        // What the rename moved is not the file: it goes back, never over a
        // name that exists meanwhile.
        if (temporary) (void)!renameat2(e.dir_fd, current, e.dir_fd, e.name, RENAME_NOREPLACE);
        return fail(c, ESTALE, MSG_NAME_SWAPPED, e.display);
    }
    if (unlinkat(e.dir_fd, current, 0) != 0) {
        int error = errno;
        // The first tier's documented success: the file is empty under the
        // temporary name.
        if (temporary && c.settings->first_tier) return 0;
        return fail(c, error, MSG_NOT_REMOVED, e.display, strerror(error));
    }
    // Another object's name was exchanged in between the check and the call:
    // the file itself kept its links. It cannot be undone, but it is never
    // a success.
    if (!lost_its_name(file, links)) return fail(c, ESTALE, MSG_NAME_SWAPPED, e.display);
    return 0;
}

}  // namespace

int probe_for_writing(call &c, const entry_ref &e, uint64_t max_links, opened_file *out,
                      bool vanish_ok) {
    status now = e.examined;
    if (e.checked >= 0) {
        // The caller's descriptor was checked against its examination just
        // now: a copy of it serves, and nothing is looked up again.
        out->probe.reset(fcntl(e.checked, F_DUPFD_CLOEXEC, 0));
    } else {
        out->probe.reset(openat(e.dir_fd, e.name, kProbeFlags));
    }
    if (out->probe.get() < 0) {
        int error = errno;
        if (error == ENOENT && vanish_ok) return kVanished;
        return fail(c, error, MSG_OPEN_FOR_WRITING, e.display, strerror(error));
    }
    if (e.checked < 0 && (examine_fd(out->probe.get(), &now) != 0 || !S_ISREG(now.mode) ||
                          !same_object(now, e.examined)))
        return fail(c, ESTALE, MSG_FILE_CHANGED, e.display);
    if (now.nlink > max_links) return refuse_links(c, e);
    out->probed = now;
    if (c.has(SHRED_FLAG_DRY_RUN)) return predict_open(c, e, out->probe.get(), now);
    return 0;
}

int open_for_writing(call &c, const entry_ref &e, uint64_t max_links, opened_file *out) {
    const status &now = out->probed;
    out->fd.reset(reopen_for_writing(*out));
    if (out->fd.get() < 0) {
        int error = errno;
        if (error != EACCES && error != EPERM && error != EROFS) return fail_reopen(c, e, error);
        // No mode makes an immutable file or a read-only mount writable.
        if ((now.attributes & kUnwritable) != 0 || error == EROFS)
            return fail(c, error, MSG_READ_ONLY, e.display);
        if (int declined = ask_write_protected(c, e, now)) return declined;
        // The owner's write bit, every other mode bit kept, given through
        // the probe itself (reopen.h).
        if (change_mode(out->probe.get(), (now.mode & 07777) | S_IWUSR) != 0)
            return fail(c, error, MSG_READ_ONLY, e.display);
        out->mode_changed = true;
        out->original_mode = now.mode & 07777;
        out->fd.reset(reopen_for_writing(*out));
        if (out->fd.get() < 0) {
            error = errno;
            restore_mode(*out);
            return fail_reopen(c, e, error);
        }
    }
    int checked = check_writable(c, e, max_links, *out);
    if (checked != 0) restore_mode(*out);
    return checked;
}

void restore_mode(opened_file &file) {
    if (!file.mode_changed) return;
    file.mode_changed = false;
    if (file.fd.get() >= 0 && fchmod(file.fd.get(), file.original_mode) == 0) return;
    if (file.probe.get() >= 0) (void)!change_mode(file.probe.get(), file.original_mode);
}

void truncate_file(opened_file &file, bool sync) {
    if (file.fd.get() < 0) return;
    (void)!ftruncate(file.fd.get(), 0);
    if (sync) (void)!fsync(file.fd.get());
}

int remove_file(call &c, const entry_ref &e, opened_file &file) {
    if (c.has(SHRED_FLAG_DRY_RUN)) {
        if (int error = predict_unlink(e.dir_fd, e.examined))
            return fail(c, error, MSG_DRY_NOT_REMOVED, e.display, strerror(error));
        return 0;
    }
    if (!name_unchanged(e.dir_fd, e.name, e.examined))
        return fail(c, ESTALE, MSG_NAME_SWAPPED, e.display);
    char temp[kTempNameSize];
    const bool renamed = rename_to_temp(e.dir_fd, e.name, temp);
    return unlink_checked(c, e, renamed ? temp : e.name, file, renamed);
}

chained hold_file(call &c, const entry_ref &e, opened_file &file, name_chain &chain) {
    if (!name_unchanged(e.dir_fd, e.name, e.examined))
        return chained_of(fail(c, ESTALE, MSG_NAME_SWAPPED, e.display));
    if (!rename_to_temp(e.dir_fd, e.name, chain.temp))
        return chained_of(unlink_checked(c, e, e.name, file, false));
    if (!moved_is_the_file(e, chain.temp))
        return chained_of(fail(c, ESTALE, MSG_NAME_SWAPPED, e.display));
    chain.dir_fd = e.dir_fd;
    return chained::held;
}

chained pass_name_on(call &c, const entry_ref &e, opened_file &file, call &held_c,
                     const entry_ref &held_e, opened_file &held_file, name_chain &chain,
                     chained *held_end) {
    *held_end = chained::held;
    if (!name_unchanged(e.dir_fd, e.name, e.examined))
        return chained_of(fail(c, ESTALE, MSG_NAME_SWAPPED, e.display));
    uint64_t held_links = 0;  // the held file's, as the check right before the rename saw them
    if (!name_unchanged(chain.dir_fd, chain.temp, held_e.examined, &held_links)) {
        chain.dir_fd = -1;
        *held_end = chained_of(fail(held_c, ESTALE, MSG_NAME_SWAPPED, held_e.display));
        return chained_of(remove_file(c, e, file));
    }
    if (renameat(e.dir_fd, e.name, chain.dir_fd, chain.temp) != 0) {
        *held_end = chained_of(close_chain(held_c, held_e, held_file, chain));
        return chained_of(remove_file(c, e, file));
    }
    // As after an unlink: another object's name exchanged in between the
    // check and the rename lost its name instead. It cannot be undone, but
    // the held file is never reported removed.
    *held_end = lost_its_name(held_file, held_links)
                    ? chained::removed
                    : chained_of(fail(held_c, ESTALE, MSG_NAME_SWAPPED, held_e.display));
    if (!moved_is_the_file(e, chain.temp)) {
        chain.dir_fd = -1;
        return chained_of(fail(c, ESTALE, MSG_NAME_SWAPPED, e.display));
    }
    return chained::held;
}

int close_chain(call &held_c, const entry_ref &held_e, opened_file &held_file, name_chain &chain) {
    chain.dir_fd = -1;
    return unlink_checked(held_c, held_e, chain.temp, held_file, true);
}

int remove_other(call &c, const entry_ref &e) {
    fd_guard probe(openat(e.dir_fd, e.name, kProbeFlags));
    status now;
    if (probe.get() < 0 || examine_fd(probe.get(), &now) != 0 || !same_entry(now, e.examined))
        return fail(c, ESTALE, MSG_ENTRY_CHANGED, e.display);
    if (c.has(SHRED_FLAG_DRY_RUN)) {
        if (int error = predict_unlink(e.dir_fd, e.examined))
            return fail(c, error, MSG_DRY_ENTRY_NOT_REMOVED, e.display, strerror(error));
        return 0;
    }
    if (!name_unchanged(e.dir_fd, e.name, e.examined))
        return fail(c, ESTALE, MSG_ENTRY_CHANGED, e.display);
    const int64_t before = static_cast<int64_t>(now.nlink);
    if (unlinkat(e.dir_fd, e.name, 0) != 0) {
        int error = errno;
        return fail(c, error, MSG_ENTRY_NOT_REMOVED, e.display, strerror(error));
    }
    if (links_of(probe.get()) != before - 1 && confirms_unlinks(probe.get()))
        return fail(c, ESTALE, MSG_ENTRY_CHANGED, e.display);
    return 0;
}

int create_directory(int dir_fd, const char *name, mode_t mode, status *made) {
    if (mkdirat(dir_fd, name, mode) != 0) return -1;
    fd_guard dir(openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    status parent;
    // Another program could have put something of its own under the name
    // between the two calls: only an empty directory of ours on the same
    // file system is used.
    if (dir.get() < 0 || examine_fd(dir.get(), made) != 0 || examine_fd(dir_fd, &parent) != 0 ||
        !S_ISDIR(made->mode) || made->uid != geteuid() || made->dev != parent.dev) {
        errno = EEXIST;
        return -1;
    }
    return dir.release();
}

int create_file(int dir_fd, const char *name, mode_t mode, status *made, int *examine_error) {
    int fd =
        openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    *examine_error = fd < 0 ? 0 : examine_fd(fd, made);
    return fd;
}

int remove_directory(call &c, const entry_ref &e, int opened) {
    if (!name_unchanged(e.dir_fd, e.name, e.examined))
        return fail(c, ESTALE, MSG_DIR_CHANGED, e.display);
    if (c.has(SHRED_FLAG_DRY_RUN)) return predict_unlink(e.dir_fd, e.examined);
    if (unlinkat(e.dir_fd, e.name, AT_REMOVEDIR) != 0) return errno;
    // A removed directory has no links left; one that still has them is
    // not the directory that was walked.
    if (opened >= 0 && links_of(opened) > 0 && confirms_unlinks(opened))
        return fail(c, ESTALE, MSG_DIR_CHANGED, e.display);
    return 0;
}

}  // namespace shred
