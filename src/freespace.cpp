// SPDX-License-Identifier: MIT
// The free-space wipe.
//
// Each pass fills the file system's free space through files in one fresh
// hidden directory, syncs them and removes them; the next pass fills it
// again. The directory named is resolved once, a link there refused; the
// hidden directory is made through its descriptor, and everything else goes
// through the hidden directory's own descriptor, opened once without
// following links: nothing else on the file system is opened, followed or
// touched. Every file is removed only once its name is checked
// to still lead to the inode created, and so is the directory.
//
// Held in memory: one 64 KiB buffer and the table of the files' inode
// numbers (a fixed array on the stack).
#include "freespace.h"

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
constexpr int kMaxFiles = 4096;
// Files stop at this size, so that the next file reaches free space the
// last one could not (FAT's limit of 4 GiB less a byte among the reasons).
constexpr int64_t kFileCap = int64_t{1} << 30;
constexpr size_t kDirNameLength = 12;
constexpr int kNameAttempts = 8;
constexpr uint32_t kAllowedFlags = SHRED_FLAG_ZERO_PASS | SHRED_FLAG_KERNEL_RANDOM;

struct wipe {
    wipe(call &c_, const char *path_, int top_fd_) : c(c_), path(path_), top_fd(top_fd_) {}
    call &c;
    const char *path;
    int top_fd;
    int dir_fd = -1;
    char dir_name[32] = "";
    status dir_st;  // the hidden directory, as made
    uint8_t *buffer = nullptr;
    int64_t file_cap = kFileCap;
    int64_t bytes_total = 0;
    int64_t bytes_done = 0;
    int32_t pass_count = 1;
    int file_count = 0;
    ino_t files[kMaxFiles] = {};
    keyed_stream *stream = nullptr;  // null: the kernel's random bytes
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

// A file the wipe made, as the change module compares it: a regular file
// on the wipe's file system (only its inode is kept per file).
status made_file(const wipe &w, ino_t ino) {
    status st;
    st.mode = S_IFREG;
    st.dev = w.dir_st.dev;
    st.ino = ino;
    st.nlink = 1;
    return st;
}

// Unlinks every file made so far through the change module, each only if
// its name still leads to the inode created. Returns 0 or the first errno.
int remove_files(wipe &w) {
    int first_error = 0;
    for (int k = 0; k < w.file_count; ++k) {
        char name[16];
        file_name(name, sizeof name, k);
        const status created = made_file(w, w.files[k]);
        if (remove_other(w.c, entry_ref{w.dir_fd, name, w.path, created}) != 0 && first_error == 0)
            first_error = w.c.outcome.error;
    }
    w.file_count = 0;
    return first_error;
}

int report_removal(wipe &w, int error) {
    if (error == 0) return 0;
    if (error == ESTALE) return fail(w.c, ESTALE, MSG_FREE_SPACE_SWAPPED, w.path);
    return fail(w.c, error, MSG_FREE_SPACE_REMOVE, w.path, strerror(error));
}

// Removes the directory through the change module, once it is checked to
// be the one created.
int remove_dir(wipe &w) {
    if (w.dir_fd < 0) return 0;
    fd_guard dir(w.dir_fd);
    w.dir_fd = -1;
    int result =
        remove_directory(w.c, entry_ref{w.top_fd, w.dir_name, w.path, w.dir_st}, dir.get());
    return result < 0 ? w.c.outcome.error : result;
}

// Makes the fresh hidden directory and opens it, through the change module.
int make_dir(wipe &w) {
    int error = 0;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        char random_part[kDirNameLength + 1];
        random_name(random_part, kDirNameLength);
        snprintf(w.dir_name, sizeof w.dir_name, ".shred-free-%s", random_part);
        w.dir_fd = create_directory(w.top_fd, w.dir_name, 0700, &w.dir_st);
        if (w.dir_fd >= 0) return 0;
        error = errno;
        w.dir_name[0] = '\0';
        if (error != EEXIST) break;
    }
    return fail(w.c, error, MSG_FREE_SPACE_DIR, w.path, strerror(error));
}

void report(wipe &w, shred_event_kind kind, int32_t pass_index, int32_t pattern_kind) {
    if (w.c.settings->on_event == nullptr) return;
    // Its total is an estimate, so no PROGRESS is known to be the last:
    // FILE_DONE carries the end.
    if (kind == SHRED_EVENT_PROGRESS && !w.pace.due(*w.c.settings, 0, INT64_MAX)) return;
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

// Writes one file until the file system refuses it or it reaches its cap.
// *took is what it took. Returns 0 or -1 with the failure recorded.
int fill_file(wipe &w, int fd, const shred_pattern &pattern, int32_t pass_index, int64_t *took) {
    size_t chunk = kChunk;
    int64_t written = 0;
    while (written < w.file_cap || w.file_count == kMaxFiles) {
        if (cancelled(w.c)) return fail(w.c, ECANCELED, MSG_FREE_SPACE_CANCELLED);
        fill_chunk(w, pattern, w.buffer, chunk, written);
        ssize_t wrote = write(fd, w.buffer, chunk);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && full(errno) && chunk > kSmallestChunk) {
            chunk /= 2;
            continue;
        }
        if (wrote < 0 && full(errno)) break;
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

// One pass: files until one takes nothing (or no file can be made), each
// synced; then all of them removed.
int fill_pass(wipe &w, int32_t pass_index) {
    shred_pattern pattern = pattern_of(w.c.settings->method, pass_index);
    if (w.c.has(SHRED_FLAG_ZERO_PASS) && pass_index == w.pass_count - 1)
        pattern = shred_pattern{SHRED_PATTERN_BYTE, 0, {0, 0, 0}};
    report(w, SHRED_EVENT_PASS_STARTED, pass_index, pattern.kind);
    for (;;) {
        if (cancelled(w.c)) return fail(w.c, ECANCELED, MSG_FREE_SPACE_CANCELLED);
        char name[16];
        file_name(name, sizeof name, w.file_count);
        status made;
        fd_guard file(create_file(w.dir_fd, name, 0600, &made));
        if (file.get() < 0 && full(errno)) break;  // not even an inode is left
        if (file.get() < 0) {
            int error = errno;
            return fail(w.c, error, MSG_FREE_SPACE_FILE, w.path, strerror(error));
        }
        w.files[w.file_count++] = made.ino;
        int64_t took = 0;
        if (fill_file(w, file.get(), pattern, pass_index, &took) != 0) return -1;
        if (took == 0 || w.file_count == kMaxFiles) break;
    }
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

int run_wipe(wipe &w) {
    if (make_dir(w) != 0) return -1;
    const int64_t free = free_bytes(w.dir_fd);
    // Enough room in the table for the whole free space at the cap.
    while (w.file_cap < free / (kMaxFiles / 2) && w.file_cap < (int64_t{1} << 40)) w.file_cap *= 2;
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
    wipe w(c, path, top.object.get());
    w.pass_count = c.settings->passes + (c.has(SHRED_FLAG_ZERO_PASS) ? 1 : 0);
    w.buffer = static_cast<uint8_t *>(aligned_alloc(4096, kChunk));
    if (w.buffer == nullptr) return fail(c, ENOMEM, MSG_NO_BUFFER, static_cast<unsigned>(kChunk));
    keyed_stream stream;
    if (!c.has(SHRED_FLAG_KERNEL_RANDOM)) {
        stream.start();
        w.stream = &stream;
    }
    int result = run_wipe(w);
    // The space goes back at once, whatever ended the wipe.
    int removed = remove_files(w);
    int dir_removed = remove_dir(w);
    free(w.buffer);
    if (result == 0 && removed != 0) result = report_removal(w, removed);
    if (result == 0 && dir_removed != 0) result = report_removal(w, dir_removed);
    // Done, the free space found is what was written.
    if (result == 0) w.bytes_total = w.bytes_done;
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
