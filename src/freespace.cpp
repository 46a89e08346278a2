// SPDX-License-Identifier: MIT
// The free-space wipe.
//
// Each pass fills the file system's free space through files in one fresh
// hidden directory, syncs them and removes them; the next pass fills it
// again. The directory named is resolved once, a link there refused; the
// hidden directory is made through its descriptor, and everything else goes
// through the hidden directory's own descriptor, opened once without
// following links: nothing else on the file system is opened, followed or
// touched. Every file is removed only once its name is checked to still
// lead to the file made, by the identity the file's own descriptor showed
// at its creation (on an overlay, a file's device is its upper layer's, not
// the directory's), and so is the directory.
//
// The space always goes back: whatever ends the wipe, each file it made is
// removed before it returns. Only a kill leaves the directory behind, and
// the empty marker file made in it before any other says that it is the
// wipe's own: the next wipe removes such directories first, and in them
// only the files that the wipe names and makes.
//
// A pass is complete only when the free space is: one that stops because a
// file may not grow (EFBIG), the quota is spent (EDQUOT) or no more files
// may be made, while the file system still shows free space, fails.
//
// Held in memory: one 64 KiB buffer and the table of the files'
// identities, grown as the files are made.
#include "freespace.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "call.h"
#include "change.h"
#include "extended.h"
#include "guards.h"
#include "messages.h"
#include "patterns.h"
#include "random.h"
#include "resolve.h"
#include "safety.h"
#include "stream.h"
#include "texts.h"

namespace shred {
namespace {

constexpr size_t kChunk = SHRED_BUFFER_SIZE;
// Where a write no longer fits, smaller ones still fill the last fragments.
constexpr size_t kSmallestChunk = 512;
// The file size below is chosen for this many files; the table grows past
// it where the files stay smaller (a file size limit, FAT's 4 GiB).
constexpr int kFirstFiles = 4096;
// Most files one pass makes (a table of 16 MiB); the last one has no cap.
constexpr int kMaxFiles = 1 << 20;
// Files stop at this size, so that the next file reaches free space the
// last one could not.
constexpr int64_t kFileCap = int64_t{1} << 30;
constexpr char kDirPrefix[] = ".shred-free-";
constexpr size_t kDirNameLength = 12;
constexpr int kNameAttempts = 8;
// An empty file made in the hidden directory before any other and removed
// after all of them: a directory holding it was left by a wipe.
constexpr char kMarkerName[] = "libshred-wipe-in-progress";
// Rounds of removal in a directory a killed wipe left, while each finds
// more of its files (a program making more under the name meanwhile).
constexpr int kReclaimRounds = 4;
// A pass that stopped making files because no more may be made, rather
// than for an errno of the file system.
constexpr int kFilesSpent = -1;
constexpr uint32_t kAllowedFlags = SHRED_FLAG_ZERO_PASS | SHRED_FLAG_KERNEL_RANDOM;

// A file as its own descriptor showed it at its creation; ino 0: that
// examination failed.
struct identity {
    dev_t dev = 0;
    ino_t ino = 0;
};

struct wipe {
    wipe(call &c_, const char *path_, int top_fd_, const status &top_st_)
        : c(c_), path(path_), top_fd(top_fd_), top_st(top_st_) {}
    ~wipe() {
        free(files);
        if (unexamined_fd >= 0) close(unexamined_fd);
    }
    wipe(const wipe &) = delete;
    wipe &operator=(const wipe &) = delete;

    call &c;
    const char *path;
    int top_fd;
    const status &top_st;
    int dir_fd = -1;
    char dir_name[32] = "";
    status dir_st;  // the hidden directory, as made
    bool marker_made = false;
    identity marker;
    uint8_t *buffer = nullptr;
    int64_t file_cap = kFileCap;
    int64_t bytes_total = 0;
    int64_t bytes_done = 0;
    int32_t pass_count = 1;
    identity *files = nullptr;  // the files of the pass under way
    int file_capacity = 0;
    int file_count = 0;
    // A file made whose examination failed: examined again before the
    // removals, its descriptor held until then.
    int unexamined_fd = -1;
    identity *unexamined = nullptr;
    int unexamined_error = 0;
    bool own_left = false;             // a file the wipe made could not be removed
    bool foreign_left = false;         // a name led to something the wipe did not make
    keyed_stream *stream = nullptr;    // null: the kernel's random bytes
    char display[kPathCapacity + 40];  // a left-over directory's path
    char note[sizeof display + 160];   // the words of its event
    progress_pace pace;
};

// The one place the wipe's bytes come from: a random pass writes the keyed
// stream (never zeros, which a compressing file system stores in almost
// nothing), or the kernel's bytes with SHRED_FLAG_KERNEL_RANDOM.
void fill_chunk(const wipe &w, const shred_pattern &pattern, uint8_t *buffer, size_t length,
                int64_t offset) {
    if (pattern.kind == SHRED_PATTERN_BYTE || pattern.kind == SHRED_PATTERN_TRIPLE)
        fill_fixed(pattern, buffer, length, static_cast<unsigned>(offset % 3));
    else if (w.stream != nullptr)
        w.stream->fill(buffer, length);
    else
        fill_random(buffer, length);
}

void file_name(char *name, size_t cap, int index) { snprintf(name, cap, "f%06d", index); }

// A file the wipe made, as the change module compares it.
status as_made(const identity &made) {
    status st;
    st.mode = S_IFREG;
    st.dev = made.dev;
    st.ino = made.ino;
    st.nlink = 1;
    return st;
}

// Unlinks one file the wipe made through the change module, only if its
// name still leads to it. Returns 0 or the errno.
int remove_made(wipe &w, const char *name, const identity &made) {
    int error = made.ino == 0 ? w.unexamined_error : 0;
    if (error == 0 && remove_other(w.c, entry_ref{w.dir_fd, name, w.path, as_made(made)}) != 0)
        error = w.c.outcome.error;
    // A name that no longer leads to the file made holds something else.
    if (error == ESTALE)
        w.foreign_left = true;
    else if (error != 0)
        w.own_left = true;
    return error;
}

// Unlinks every file of the pass, each one left only where it cannot be
// removed. Returns 0 or the first errno.
int remove_files(wipe &w) {
    int first_error = 0;
    for (int k = 0; k < w.file_count; ++k) {
        char name[16];
        file_name(name, sizeof name, k);
        int error = remove_made(w, name, w.files[k]);
        if (error != 0 && first_error == 0) first_error = error;
    }
    w.file_count = 0;
    return first_error;
}

int report_removal(wipe &w, int error) {
    if (error == 0) return 0;
    if (error == ESTALE) return fail(w.c, ESTALE, MSG_FREE_SPACE_SWAPPED, w.path);
    return fail(w.c, error, MSG_FREE_SPACE_REMOVE, w.path, strerror(error));
}

// The file whose examination failed at its creation, examined once more
// through the descriptor held since, so that its removal can be checked.
void examine_again(wipe &w) {
    if (w.unexamined_fd < 0) return;
    status st;
    w.unexamined_error = examine_fd(w.unexamined_fd, &st);
    if (w.unexamined_error == 0) *w.unexamined = identity{st.dev, st.ino};
    close(w.unexamined_fd);
    w.unexamined_fd = -1;
}

// Removes the directory through the change module, once it is checked to
// be the one created.
int remove_dir(wipe &w) {
    fd_guard dir(w.dir_fd);
    w.dir_fd = -1;
    int result =
        remove_directory(w.c, entry_ref{w.top_fd, w.dir_name, w.path, w.dir_st}, dir.get());
    return result < 0 ? w.c.outcome.error : result;
}

// Gives the space back: every file made, then the marker and the
// directory. The marker stays with a file of the wipe's own that could not
// be removed, so that the next wipe takes it; the directory stays with
// anything in it. Returns 0 or the first errno.
int give_back(wipe &w) {
    if (w.dir_fd < 0) return 0;
    examine_again(w);
    int error = remove_files(w);
    if (!w.own_left && w.marker_made) {
        int marker_error = remove_made(w, kMarkerName, w.marker);
        if (error == 0) error = marker_error;
    }
    if (error != 0 || w.own_left || w.foreign_left) {
        close(w.dir_fd);
        w.dir_fd = -1;
        return error;
    }
    return remove_dir(w);
}

// Makes the fresh hidden directory and opens it, through the change module.
int make_dir(wipe &w) {
    int error = 0;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        char random_part[kDirNameLength + 1];
        random_name(random_part, kDirNameLength);
        snprintf(w.dir_name, sizeof w.dir_name, "%s%s", kDirPrefix, random_part);
        w.dir_fd = create_directory(w.top_fd, w.dir_name, 0700, &w.dir_st);
        if (w.dir_fd >= 0) return 0;
        error = errno;
        w.dir_name[0] = '\0';
        if (error != EEXIST) break;
    }
    return fail(w.c, error, MSG_FREE_SPACE_DIR, w.path, strerror(error));
}

// Makes the file `name` in the hidden directory into *slot. A file made
// whose examination failed is kept for examine_again(). Returns the
// descriptor, or -1 with errno (nothing made) or with the failure recorded
// (*recorded).
int make_file(wipe &w, const char *name, identity *slot, bool *recorded) {
    status made;
    int examine_error = 0;
    int fd = create_file(w.dir_fd, name, 0600, &made, &examine_error);
    *recorded = false;
    if (fd < 0) return -1;
    if (examine_error == 0) {
        *slot = identity{made.dev, made.ino};
        return fd;
    }
    *slot = identity{};
    w.unexamined = slot;
    w.unexamined_fd = fd;
    w.unexamined_error = examine_error;
    *recorded = true;
    return fail(w.c, examine_error, MSG_FREE_SPACE_FILE, w.path, strerror(examine_error));
}

int make_marker(wipe &w) {
    bool recorded = false;
    fd_guard marker(make_file(w, kMarkerName, &w.marker, &recorded));
    if (marker.get() >= 0 || recorded) w.marker_made = true;
    if (recorded) return -1;
    if (marker.get() >= 0) return 0;
    int error = errno;
    return fail(w.c, error, MSG_FREE_SPACE_FILE, w.path, strerror(error));
}

void report(wipe &w, shred_event_kind kind, int32_t pass_index, int32_t pattern_kind,
            bool last = false) {
    if (w.c.settings->on_event == nullptr) return;
    // Its total is an estimate, so no PROGRESS is known to be the last
    // while it runs: the one at the end is sent, unpaced, once the total is
    // what was written.
    if (kind == SHRED_EVENT_PROGRESS && !last && !w.pace.due(*w.c.settings, 0, INT64_MAX))
        return;
    shred_event event = event_of(kind, w.path);
    event.entry_type = SHRED_ENTRY_FILE;
    event.file_size = w.bytes_total / w.pass_count;
    event.pass_index = pass_index;
    event.pass_count = w.pass_count;
    event.pattern_kind = pattern_kind;
    if (w.bytes_done > w.bytes_total) w.bytes_total = w.bytes_done;
    event.bytes_done = w.bytes_done;
    event.bytes_total = w.bytes_total;
    if (kind == SHRED_EVENT_FILE_FAILED) {
        event.error = w.c.outcome.error;
        event.message = w.c.outcome.message;
    }
    emit(w.c, event);
}

bool full(int error) { return error == ENOSPC || error == EFBIG || error == EDQUOT; }

// Writes one file until the file system refuses it, or, where `capped`, it
// reaches the file cap. *took is what it took, *ended_by the errno that
// ended it (0: the cap). Returns 0 or -1 with the failure recorded.
int fill_file(wipe &w, int fd, const shred_pattern &pattern, int32_t pass_index, bool capped,
              int64_t *took, int *ended_by) {
    size_t chunk = kChunk;
    int64_t written = 0;
    *ended_by = 0;
    while (!capped || written < w.file_cap) {
        if (cancelled(w.c)) return fail(w.c, ECANCELED, MSG_FREE_SPACE_CANCELLED);
        fill_chunk(w, pattern, w.buffer, chunk, written);
        ssize_t wrote = write(fd, w.buffer, chunk);
        if (wrote < 0 && errno == EINTR) continue;
        // A file at its size limit takes no byte more at that offset; a
        // full file system or quota may still take a smaller write.
        if (wrote < 0 && errno != EFBIG && full(errno) && chunk > kSmallestChunk) {
            chunk /= 2;
            continue;
        }
        if (wrote < 0 && full(errno)) {
            *ended_by = errno;
            break;
        }
        if (wrote <= 0) {
            int error = wrote == 0 ? EIO : errno;
            return fail(w.c, error, MSG_FREE_SPACE_WRITE, pass_index + 1, w.path, strerror(error));
        }
        written += wrote;
        w.bytes_done += wrote;
        w.c.outcome.bytes_written += wrote;
        report(w, SHRED_EVENT_PROGRESS, pass_index, pattern.kind);
    }
    *took = written;
    if (fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
        int error = errno;
        return fail(w.c, error, MSG_FREE_SPACE_SYNC, pass_index + 1, w.path, strerror(error));
    }
    return 0;
}

// Room in the table for one more file. Returns 0, or -1 with the failure
// recorded.
int room_for_file(wipe &w) {
    if (w.file_count < w.file_capacity) return 0;
    const int wanted = w.file_capacity == 0 ? kFirstFiles : w.file_capacity * 2;
    void *grown = realloc(w.files, static_cast<size_t>(wanted) * sizeof *w.files);
    if (grown == nullptr) return fail(w.c, ENOMEM, MSG_FREE_SPACE_TABLE, wanted);
    w.files = static_cast<identity *>(grown);
    w.file_capacity = wanted;
    return 0;
}

// A pass that stopped making files for `stop` (EFBIG, EDQUOT or
// kFilesSpent) is complete only where the file system shows no more free
// space than one block per file made. Returns 0, or -1 with the failure
// recorded: how much the pass wrote, and how much stayed free.
int check_full(wipe &w, int32_t pass_index, int stop, int64_t written) {
    const int error = stop == kFilesSpent ? ENOSPC : stop;
    char why[96];
    if (stop == kFilesSpent)
        snprintf(why, sizeof why, "it makes no more than %d files", kMaxFiles);
    else
        snprintf(why, sizeof why, "%s", strerror(stop));
    struct statvfs fs;
    if (fstatvfs(w.dir_fd, &fs) != 0) {
        int statfs_error = errno;
        return fail(w.c, error, MSG_FREE_SPACE_UNMEASURED, pass_index + 1, w.path, why,
                    static_cast<long long>(written), strerror(statfs_error));
    }
    // Root may write into the blocks kept in reserve, and so reaches them.
    const uint64_t blocks = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    const uint64_t free = blocks * fs.f_frsize;
    const uint64_t slack = static_cast<uint64_t>(w.file_count > 0 ? w.file_count : 1) * fs.f_frsize;
    if (free <= slack) return 0;
    return fail(w.c, error, MSG_FREE_SPACE_SHORT, pass_index + 1, w.path, why,
                static_cast<long long>(written), static_cast<unsigned long long>(free));
}

// One pass: files until one takes nothing (or no file can be made), each
// synced; then all of them removed.
int fill_pass(wipe &w, int32_t pass_index) {
    shred_pattern pattern = pattern_of(w.c.settings->method, pass_index);
    if (w.c.has(SHRED_FLAG_ZERO_PASS) && pass_index == w.pass_count - 1)
        pattern = shred_pattern{SHRED_PATTERN_BYTE, 0, {0, 0, 0}};
    report(w, SHRED_EVENT_PASS_STARTED, pass_index, pattern.kind);
    const int64_t pass_start = w.bytes_done;
    int stop = 0;      // why no more files are made: 0 for a full file system
    int last_end = 0;  // what ended the last file
    for (;;) {
        if (cancelled(w.c)) return fail(w.c, ECANCELED, MSG_FREE_SPACE_CANCELLED);
        if (w.file_count == kMaxFiles) {
            stop = last_end == ENOSPC ? 0 : kFilesSpent;
            break;
        }
        if (room_for_file(w) != 0) return -1;
        char name[16];
        file_name(name, sizeof name, w.file_count);
        bool recorded = false;
        fd_guard file(make_file(w, name, &w.files[w.file_count], &recorded));
        if (recorded) {
            ++w.file_count;
            return -1;
        }
        if (file.get() < 0 && (errno == ENOSPC || errno == EDQUOT)) {
            stop = errno == ENOSPC ? 0 : EDQUOT;  // ENOSPC: not even an inode is left
            break;
        }
        if (file.get() < 0) {
            int error = errno;
            return fail(w.c, error, MSG_FREE_SPACE_FILE, w.path, strerror(error));
        }
        ++w.file_count;
        int64_t took = 0;
        const bool capped = w.file_count < kMaxFiles;
        if (fill_file(w, file.get(), pattern, pass_index, capped, &took, &last_end) != 0) return -1;
        if (took == 0) {
            stop = last_end == ENOSPC ? 0 : last_end;
            break;
        }
    }
    if (stop != 0 && check_full(w, pass_index, stop, w.bytes_done - pass_start) != 0) return -1;
    report(w, SHRED_EVENT_SYNCING, pass_index, pattern.kind);
    ++w.c.outcome.passes_completed;
    return report_removal(w, remove_files(w));
}

int64_t free_bytes(int fd) {
    struct statvfs fs;
    if (fstatvfs(fd, &fs) != 0) return 0;
    // Root may write into the blocks kept in reserve, and so reaches them.
    const uint64_t blocks = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    return static_cast<int64_t>(blocks * fs.f_frsize);
}

// ---- Directories a killed wipe left ----------------------------------------

bool is_wipe_dir_name(const char *name) {
    const size_t prefix = sizeof kDirPrefix - 1;
    if (strncmp(name, kDirPrefix, prefix) != 0 || strlen(name) != prefix + kDirNameLength)
        return false;
    for (const char *at = name + prefix; *at != '\0'; ++at) {
        const char k = *at;
        if (!((k >= 'a' && k <= 'z') || (k >= 'A' && k <= 'Z') || (k >= '0' && k <= '9')))
            return false;
    }
    return true;
}

// The name of a file the wipe makes: f and at least six digits.
bool is_wipe_file_name(const char *name) {
    if (name[0] != 'f') return false;
    size_t digits = 0;
    for (const char *at = name + 1; *at != '\0'; ++at, ++digits)
        if (*at < '0' || *at > '9') return false;
    return digits >= 6;
}

// An empty regular file of the caller's own with no other name: what the
// wipe makes, as a left-over directory holds it.
bool looks_made(const status &st) {
    return S_ISREG(st.mode) && st.uid == geteuid() && st.nlink == 1;
}

// What one left-over directory held and what became of it.
struct left_over {
    int dir_fd;
    int64_t files = 0;
    int64_t bytes = 0;
    bool foreign = false;  // an entry the wipe does not make
    int error = 0;         // the first removal that failed, its message in `scratch`
};

// One round of removals in a left-over directory: each file the wipe names
// and makes. Returns the files removed in this round.
int64_t reclaim_round(wipe &w, call &scratch, left_over &l, char *buffer, size_t size) {
    int64_t removed = 0;
    l.foreign = false;
    ssize_t got = lseek(l.dir_fd, 0, SEEK_SET) == 0 ? 0 : -1;
    for (;;) {
        if (got == 0) got = getdents64(l.dir_fd, buffer, size);
        if (got < 0 && errno == EINTR) {
            got = 0;
            continue;
        }
        if (got < 0) {
            int error = errno;
            fail(scratch, error, MSG_DIR_READ_FAILED, w.display, strerror(error));
            if (l.error == 0) l.error = error;
            return removed;
        }
        if (got == 0) return removed;
        for (ssize_t offset = 0; offset < got;) {
            const struct dirent64 *entry =
                reinterpret_cast<const struct dirent64 *>(buffer + offset);
            offset += entry->d_reclen;
            const char *name = entry->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strcmp(name, kMarkerName) == 0)
                continue;
            status st;
            int examined = examine_at(l.dir_fd, name, false, &st);
            if (examined == ENOENT) continue;
            if (examined != 0 || !is_wipe_file_name(name) || !looks_made(st)) {
                l.foreign = true;
                continue;
            }
            if (remove_other(scratch, entry_ref{l.dir_fd, name, w.display, st}) != 0) {
                if (l.error == 0) l.error = scratch.outcome.error;
                continue;
            }
            ++removed;
            l.bytes += st.size;
        }
        got = 0;
    }
}

void report_left_over(wipe &w, call &scratch, const left_over &l) {
    if (l.error == 0 && !l.foreign) {
        ++w.c.outcome.dirs_removed;
        snprintf(w.note, sizeof w.note, MSG_FREE_SPACE_RECLAIMED, w.display,
                 static_cast<long long>(l.files), static_cast<long long>(l.bytes));
    } else {
        ++w.c.outcome.dirs_kept;
        if (l.error == 0)
            snprintf(w.note, sizeof w.note, MSG_FREE_SPACE_RECLAIM_KEPT, w.display);
        else
            snprintf(w.note, sizeof w.note, "%s", scratch.outcome.message);
    }
    if (w.c.settings->on_event == nullptr) return;
    const bool removed = l.error == 0 && !l.foreign;
    shred_event event =
        event_of(removed ? SHRED_EVENT_DIR_REMOVED : SHRED_EVENT_DIR_KEPT, w.display);
    event.entry_type = SHRED_ENTRY_DIRECTORY;
    event.file_size = l.bytes;
    event.bytes_done = l.bytes;
    event.message = w.note;
    if (!removed) {
        event.reason = l.error != 0 ? SHRED_REASON_REMOVE_FAILED : SHRED_REASON_NOT_EMPTY;
        event.error = l.error;
    }
    emit(w.c, event);
}

// The directory `name` in the top one, when it is a wipe's left by a kill:
// of the caller's own, on the top's file system, with the marker in it.
// Its files are removed, then the marker and the directory, through the
// change module, each checked as examined; anything else in it stays, and
// so does the directory then. Either way it is reported.
void reclaim_dir(wipe &w, const char *name, char *buffer, size_t size) {
    fd_guard dir(openat(w.top_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    status st, marker;
    if (dir.get() < 0 || examine_fd(dir.get(), &st) != 0) return;
    if (!S_ISDIR(st.mode) || st.uid != geteuid() || st.dev != w.top_st.dev) return;
    if (st.mount_id != 0 && w.top_st.mount_id != 0 && st.mount_id != w.top_st.mount_id) return;
    if (examine_at(dir.get(), kMarkerName, false, &marker) != 0 || !looks_made(marker) ||
        marker.size != 0)
        return;
    const size_t length = strlen(w.path);
    snprintf(w.display, sizeof w.display, "%s%s%s", w.path,
             length > 0 && w.path[length - 1] == '/' ? "" : "/", name);
    call scratch(*w.c.settings);
    left_over l{dir.get()};
    for (int round = 0; round < kReclaimRounds; ++round) {
        int64_t removed = reclaim_round(w, scratch, l, buffer, size);
        l.files += removed;
        if (removed == 0) break;
    }
    if (l.error == 0 && !l.foreign &&
        remove_other(scratch, entry_ref{dir.get(), kMarkerName, w.display, marker}) != 0)
        l.error = scratch.outcome.error;
    if (l.error == 0 && !l.foreign) {
        int result = remove_directory(scratch, entry_ref{w.top_fd, name, w.display, st}, dir.get());
        if (result > 0) fail(scratch, result, MSG_DIR_NOT_REMOVED, w.display, strerror(result));
        if (result != 0) l.error = scratch.outcome.error;
    }
    report_left_over(w, scratch, l);
}

// Removes what killed wipes left in the top directory, before the free
// space is measured: the space their files hold is given back first.
void reclaim_left_overs(wipe &w) {
    fd_guard list(openat(w.top_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (list.get() < 0) return;
    // The buffer's halves: the top directory's entries, and a left-over's.
    char *outer = reinterpret_cast<char *>(w.buffer);
    const size_t half = kChunk / 2;
    for (;;) {
        ssize_t got = getdents64(list.get(), outer, half);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        for (ssize_t offset = 0; offset < got;) {
            const struct dirent64 *entry =
                reinterpret_cast<const struct dirent64 *>(outer + offset);
            offset += entry->d_reclen;
            if ((entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) &&
                is_wipe_dir_name(entry->d_name))
                reclaim_dir(w, entry->d_name, outer + half, half);
        }
    }
}

int run_wipe(wipe &w) {
    reclaim_left_overs(w);
    if (make_dir(w) != 0) return -1;
    if (make_marker(w) != 0) return -1;
    const int64_t free = free_bytes(w.dir_fd);
    // The files needed for the whole free space at the cap fit the table
    // as first made.
    while (w.file_cap < free / (kFirstFiles / 2) && w.file_cap < (int64_t{1} << 40))
        w.file_cap *= 2;
    w.bytes_total = free * w.pass_count;
    report(w, SHRED_EVENT_FILE_STARTED, 0, 0);
    for (int32_t pass = 0; pass < w.pass_count; ++pass)
        if (fill_pass(w, pass) != 0) return -1;
    return 0;
}

int wipe_free_space(call &c, const char *path) {
    if (path == nullptr || path[0] == '\0') return fail(c, EINVAL, MSG_DIR_PATH_EMPTY);
    if ((c.settings->flags & ~kAllowedFlags) != 0)
        return fail(c, EINVAL, MSG_BAD_OPTIONS,
                    "flags other than the zero pass and kernel random bytes");
    target top;
    if (resolve(c, AT_FDCWD, path, named_as::space, &top) != 0) return -1;
    wipe w(c, path, top.object.get(), top.examined);
    w.pass_count = c.settings->passes + (c.has(SHRED_FLAG_ZERO_PASS) ? 1 : 0);
    w.buffer = static_cast<uint8_t *>(aligned_alloc(4096, kChunk));
    if (w.buffer == nullptr) return fail(c, ENOMEM, MSG_NO_BUFFER, static_cast<unsigned>(kChunk));
    keyed_stream stream;
    if (!c.has(SHRED_FLAG_KERNEL_RANDOM)) {
        stream.start();
        w.stream = &stream;
    }
    int result = run_wipe(w);
    // The space goes back at once, whatever ended the wipe; space not given
    // back is the failure that matters most.
    int removed = give_back(w);
    free(w.buffer);
    if (removed != 0) result = report_removal(w, removed);
    if (result == 0) {
        // Done: the free space found is what was written, and progress
        // ends at it.
        w.bytes_total = w.bytes_done;
        report(w, SHRED_EVENT_PROGRESS, w.pass_count - 1, 0, true);
    }
    report(w, result == 0 ? SHRED_EVENT_FILE_DONE : SHRED_EVENT_FILE_FAILED, 0, 0);
    return result;
}

}  // namespace

int free_space_call(const char *path, const shred_options *options, shred_outcome *outcome) {
    const int64_t start_ms = now_ms();
    const guarded_cwd guarded(AT_FDCWD);
    call_settings settings;
    settings.cwd = guarded.get();
    call c(settings);
    int result = settle_options(c, options, settings);
    if (result == 0) result = wipe_free_space(c, path);
    return finish_call(c, result, start_ms, outcome);
}

}  // namespace shred

extern "C" int32_t shred_free_space(const char *path, const shred_options *options,
                                    shred_outcome *outcome) {
    return shred::free_space_call(path, options, outcome);
}
