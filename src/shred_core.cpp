// The file engine and the verification heuristic.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shred.h"
#include "shred_internal.h"

namespace {

constexpr size_t kBufferSize = SHRED_BUFFER_SIZE;
constexpr size_t kBufferAlignment = 4096;
constexpr int64_t kMappedBufferFrom = 16 * static_cast<int64_t>(SHRED_BUFFER_SIZE);
constexpr size_t kResolvedSize = 4096;
static_assert(kResolvedSize >= PATH_MAX, "realpath writes up to PATH_MAX bytes");
constexpr size_t kDirPartSize = 1024;
constexpr size_t kRandomNameLength = 16;
constexpr size_t kTempPathSize = 2048;
// Regular files never report 0 bytes written for a non-empty request; a
// device that keeps doing so is treated as failing rather than looped on.
constexpr int kZeroWriteRetries = 8;

constexpr const char *kSpecialPathMessage =
    "Safety violation: refusing to shred root, working directory, or special path: %s";
constexpr const char *kReadOnlyMessage = "File is read-only and permission denied: %s";
constexpr const char *kChangedMessage = "Safety violation: file changed while being checked: %s";
constexpr const char *kCancelledMessage = "Shredding operation cancelled by user";

constexpr size_t kVerifyBlock = 4096;
constexpr double kPrintableThreshold = 0.85;

// Owns a descriptor; closes it on every way out unless closed before.
class fd_guard {
public:
    explicit fd_guard(int fd) : fd_(fd) {}
    ~fd_guard() { close_now(); }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;

    int get() const { return fd_; }
    void close_now() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Owns the overwrite buffer and releases it on every way out unless
// released before. A file of at least kMappedBufferFrom bytes gets the
// buffer straight from the kernel: exactly SHRED_BUFFER_SIZE bytes, without
// the allocator arena that the C library sets up on each job's worker
// thread, and the two extra system calls vanish beside the file's writes.
// A smaller file takes it from the allocator, which hands the same warm
// memory to file after file of a directory walk without page faults.
class buffer_guard {
public:
    explicit buffer_guard(int64_t file_size) {
        if (file_size < kMappedBufferFrom) {
            data_ = static_cast<uint8_t *>(aligned_alloc(kBufferAlignment, kBufferSize));
            return;
        }
        void *mapped =
            mmap(nullptr, kBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        data_ = mapped == MAP_FAILED ? nullptr : static_cast<uint8_t *>(mapped);
        mapped_ = true;
    }
    ~buffer_guard() { free_now(); }
    buffer_guard(const buffer_guard &) = delete;
    buffer_guard &operator=(const buffer_guard &) = delete;

    uint8_t *get() const { return data_; }
    void free_now() {
        if (data_ == nullptr) return;
        if (mapped_)
            munmap(data_, kBufferSize);
        else
            free(data_);
        data_ = nullptr;
    }

private:
    uint8_t *data_ = nullptr;
    bool mapped_ = false;
};

// Once the passes are done nothing may fail the call; these results are
// dropped on purpose (a plain cast does not silence warn_unused_result).
void ignore_result(int) {}

bool is_special_path(const char *path) {
    return strcmp(path, "/") == 0 || strcmp(path, "//") == 0 || strcmp(path, ".") == 0 ||
           strcmp(path, "..") == 0;
}

// True when path leads to the root directory or to the working directory.
// A path that cannot be resolved, or a working directory that cannot be
// read, does not count.
bool resolves_to_root_or_cwd(const char *path) {
    char resolved[kResolvedSize];
    if (realpath(path, resolved) == nullptr) return false;
    if (strcmp(resolved, "/") == 0) return true;
    char cwd[kResolvedSize];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    return strcmp(resolved, cwd) == 0;
}

// Refuses every target but a regular file; on success `examined` describes
// the entry as it stood (a final symbolic link not followed).
int examine(int dir_fd, const char *name, const char *display_path, struct stat *examined) {
    if (is_special_path(name) || is_special_path(display_path))
        return shred_detail::fail(kSpecialPathMessage, display_path);
    // Examined before the resolution: a path that cannot be examined cannot
    // be resolved either, so its message does not depend on the order.
    if (fstatat(dir_fd, name, examined, AT_SYMLINK_NOFOLLOW) != 0)
        return shred_detail::fail("File not found or cannot stat: %s (%s)", display_path,
                                  strerror(errno));
    // A regular file can never resolve to the root or to the working
    // directory, both directories; everything else takes the resolution
    // test first, so that a link to "/" gets the safety message.
    if (S_ISREG(examined->st_mode)) return 0;
    if (resolves_to_root_or_cwd(display_path))
        return shred_detail::fail(kSpecialPathMessage, display_path);
    if (S_ISLNK(examined->st_mode))
        return shred_detail::fail("Safety violation: refusing to shred symlink directly: %s",
                                  display_path);
    if (S_ISDIR(examined->st_mode))
        return shred_detail::fail(
            "Path is a directory, not a file: %s (use shred_directory instead)", display_path);
    return shred_detail::fail("Path is not a regular file: %s", display_path);
}

// True when fd is the very regular file that the examination saw.
bool is_examined_file(int fd, const struct stat &examined) {
    struct stat opened;
    if (fstat(fd, &opened) != 0) return false;
    return S_ISREG(opened.st_mode) && opened.st_dev == examined.st_dev &&
           opened.st_ino == examined.st_ino;
}

// Gives a file the caller may not write the owner's write bit, keeping
// every other mode bit. Never follows a symbolic link: a file swapped for
// one must not get its target's mode changed.
int make_owner_writable(int dir_fd, const char *name, const char *display_path,
                        const struct stat &examined) {
    if (faccessat(dir_fd, name, W_OK, 0) == 0) return 0;
    mode_t mode = (examined.st_mode & 07777) | S_IWUSR;
    if (fchmodat(dir_fd, name, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    if (errno != EOPNOTSUPP) return shred_detail::fail(kReadOnlyMessage, display_path);
    // Without /proc the C library cannot change a mode without following
    // links; change it through a descriptor of the examined file instead.
    fd_guard file(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) return shred_detail::fail(kReadOnlyMessage, display_path);
    if (!is_examined_file(file.get(), examined))
        return shred_detail::fail(kChangedMessage, display_path);
    if (fchmod(file.get(), mode) != 0) return shred_detail::fail(kReadOnlyMessage, display_path);
    return 0;
}

// Opens the examined file for writing and returns its descriptor, or -1
// with the message set. O_NOFOLLOW and the identity check keep a file that
// was swapped after the examination (for a link, a pipe, another file) from
// receiving a byte; O_NONBLOCK keeps such a swap from blocking the open.
int open_examined(int dir_fd, const char *name, const char *display_path,
                  const struct stat &examined) {
    int fd = openat(dir_fd, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return shred_detail::fail("Failed to open file for writing: %s (%s)", display_path,
                                  strerror(errno));
    if (!is_examined_file(fd, examined)) {
        close(fd);
        return shred_detail::fail(kChangedMessage, display_path);
    }
    // O_NONBLOCK stays set: Linux ignores it for the regular file that the
    // identity check has just shown, so clearing it would be a wasted call.
    return fd;
}

int32_t settle_pass_count(shred_method method, int32_t passes) {
    int32_t count = method == SHRED_METHOD_CUSTOM ? passes : shred_method_passes(method);
    return count < 1 ? 1 : count;
}

// pass count times size, saturating: an absurd count must not overflow.
int64_t bytes_total_of(int32_t pass_count, int64_t size) {
    int64_t total = 0;
    if (__builtin_mul_overflow(static_cast<int64_t>(pass_count), size, &total)) return INT64_MAX;
    return total;
}

int32_t percent_of(int64_t written, int64_t total) {
    if (total < 1) return 100;
    // written never exceeds total, so total / 100 is large wherever the
    // product would overflow.
    int64_t percent = written <= INT64_MAX / 100 ? written * 100 / total : written / (total / 100);
    return static_cast<int32_t>(percent > 100 ? 100 : percent);
}

// Writes length bytes from data at the current offset. Returns 0, or the
// errno that ended the write (EIO for a write that keeps making no
// progress).
int write_all(int fd, const uint8_t *data, size_t length) {
    size_t done = 0;
    int zero_writes = 0;
    while (done < length) {
        ssize_t wrote = write(fd, data + done, length - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (wrote == 0) {
            if (++zero_writes > kZeroWriteRetries) return EIO;
            continue;
        }
        zero_writes = 0;
        done += static_cast<size_t>(wrote);
    }
    return 0;
}

// The file system cannot sync such a file: not a sign of lost data.
// (ENOTSUP and EOPNOTSUPP are one value on Linux.)
bool sync_unsupported(int error) { return error == EINVAL || error == ENOTSUP; }

struct overwrite_job {
    int fd;
    uint8_t *buffer;
    const char *display_path;
    shred_method method;
    int64_t size;
    int64_t bytes_total;
    const shred_context *context;
    int64_t bytes_written;
};

void report_progress(const overwrite_job &job, int64_t remaining) {
    const shred_context *context = job.context;
    if (context == nullptr || context->on_progress == nullptr) return;
    context->on_progress(context->user_id, percent_of(job.bytes_written, job.bytes_total),
                         job.bytes_written, job.bytes_total, remaining);
}

// One pass: from offset 0, the whole examined length, then to the device.
int overwrite_pass(overwrite_job &job, int32_t pass_index) {
    const int32_t pass_number = pass_index + 1;
    if (shred_detail::cancel_requested(job.context)) return shred_detail::fail(kCancelledMessage);
    if (lseek(job.fd, 0, SEEK_SET) < 0)
        return shred_detail::fail("Seek failed on pass %d: %s (%s)", pass_number, job.display_path,
                                  strerror(errno));
    const shred_pattern pattern = shred_get_pattern(job.method, pass_index);
    const bool random = pattern.kind == SHRED_PATTERN_RANDOM;
    if (!random) shred_fill_pattern_buffer(&pattern, job.buffer, kBufferSize);

    int64_t remaining = job.size;
    while (remaining > 0) {
        if (shred_detail::cancel_requested(job.context))
            return shred_detail::fail(kCancelledMessage);
        const size_t chunk = remaining < static_cast<int64_t>(kBufferSize)
                                 ? static_cast<size_t>(remaining)
                                 : kBufferSize;
        if (random) shred_fill_random(job.buffer, chunk);
        if (int error = write_all(job.fd, job.buffer, chunk))
            return shred_detail::fail("Write failed on pass %d: %s (%s)", pass_number,
                                      job.display_path, strerror(error));
        job.bytes_written += static_cast<int64_t>(chunk);
        remaining -= static_cast<int64_t>(chunk);
        report_progress(job, remaining);
    }
    // A pass that may not have reached the device is not a pass done.
    if (fsync(job.fd) != 0 && !sync_unsupported(errno))
        return shred_detail::fail("Sync failed on pass %d: %s (%s)", pass_number, job.display_path,
                                  strerror(errno));
    return 0;
}

// The temporary path beside the caller's path: its directory part (up to
// the last slash or backslash, at most 1023 bytes; "." without one), a
// slash, then the name.
void temp_path_beside(const char *path, const char *random_name, char (&temp)[kTempPathSize]) {
    const char *last_separator = nullptr;
    for (const char *c = path; *c != '\0'; ++c)
        if (*c == '/' || *c == '\\') last_separator = c;

    char dir_part[kDirPartSize] = ".";
    if (last_separator == path) {
        dir_part[0] = path[0];
        dir_part[1] = '\0';
    } else if (last_separator != nullptr) {
        size_t length = static_cast<size_t>(last_separator - path);
        if (length > kDirPartSize - 1) length = kDirPartSize - 1;
        memcpy(dir_part, path, length);
        dir_part[length] = '\0';
    }
    snprintf(temp, sizeof temp, "%s%s__shred_%s.tmp", dir_part, "/", random_name);
}

// Renames the emptied file to a random name and unlinks it there, or under
// its own name when the rename fails. Neither result is a failure.
void remove_under_random_name(int dir_fd, const char *name) {
    char random_name[kRandomNameLength + 1];
    shred_random_alphanumeric(random_name, kRandomNameLength);
    char temp[kTempPathSize];
    if (dir_fd == AT_FDCWD)
        temp_path_beside(name, random_name, temp);
    else
        snprintf(temp, sizeof temp, "__shred_%s.tmp", random_name);
    if (renameat(dir_fd, name, dir_fd, temp) == 0)
        ignore_result(unlinkat(dir_fd, temp, 0));
    else
        ignore_result(unlinkat(dir_fd, name, 0));
}

// Judges one block: uniform 0x00 or 0xFF, or too few printable bytes.
int32_t block_looks_overwritten(const unsigned char *block, size_t length) {
    bool all_zero = true;
    bool all_ones = true;
    int32_t printable = 0;
    for (size_t k = 0; k < length; ++k) {
        if (block[k] != 0x00) all_zero = false;
        if (block[k] != 0xFF) all_ones = false;
        if (block[k] >= 0x20 && block[k] <= 0x7E) ++printable;
    }
    if (all_zero || all_ones) return 1;
    double share = static_cast<double>(printable) / static_cast<double>(length);
    return kPrintableThreshold > share ? 1 : 0;
}

}  // namespace

namespace shred_detail {

int shred_file_at(int dir_fd, const char *name, const char *display_path, shred_method method,
                  int32_t passes, const shred_context *context, const struct stat *regular) {
    struct stat examined;
    if (regular != nullptr && S_ISREG(regular->st_mode))
        examined = *regular;
    else if (examine(dir_fd, name, display_path, &examined) != 0)
        return -1;
    if (make_owner_writable(dir_fd, name, display_path, examined) != 0) return -1;
    fd_guard file(open_examined(dir_fd, name, display_path, examined));
    if (file.get() < 0) return -1;

    const int32_t pass_count = settle_pass_count(method, passes);
    buffer_guard buffer(examined.st_size);
    if (buffer.get() == nullptr) {
        file.close_now();
        return fail("Memory allocation failed for %u byte shred buffer",
                    static_cast<unsigned>(kBufferSize));
    }

    const int64_t start_ms = shred_get_time_ms();
    overwrite_job job{.fd = file.get(),
                      .buffer = buffer.get(),
                      .display_path = display_path,
                      .method = method,
                      .size = examined.st_size,
                      .bytes_total = bytes_total_of(pass_count, examined.st_size),
                      .context = context,
                      .bytes_written = 0};
    for (int32_t pass_index = 0; pass_index < pass_count; ++pass_index)
        if (overwrite_pass(job, pass_index) != 0) return -1;

    buffer.free_now();
    ignore_result(ftruncate(file.get(), 0));
    ignore_result(fsync(file.get()));
    file.close_now();
    remove_under_random_name(dir_fd, name);
    shred_record_stats(1, job.bytes_written, pass_count, shred_get_time_ms() - start_ms);
    return 0;
}

}  // namespace shred_detail

extern "C" {

int32_t shred_file_internal(const char *path, shred_method method, int32_t passes,
                            const shred_context *context) {
    if (path == nullptr || path[0] == '\0')
        return shred_detail::fail("Invalid file path: path is NULL or empty");
    return shred_detail::shred_file_at(AT_FDCWD, path, path, method, passes, context, nullptr);
}

int32_t shred_verify(const char *path) {
    if (path == nullptr || path[0] == '\0') {
        shred_set_error("Invalid path for verify");
        return 0;
    }
    struct stat status;
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    // O_NONBLOCK: a path swapped for a named pipe after the stat must not
    // block the caller; only a descriptor that is a regular file is judged.
    fd_guard file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) return 0;
    struct stat opened;
    if (fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return 0;
    unsigned char block[kVerifyBlock];
    ssize_t got = read(file.get(), block, sizeof block);
    file.close_now();
    if (got <= 0) return 1;
    return block_looks_overwritten(block, static_cast<size_t>(got));
}

}  // extern "C"
