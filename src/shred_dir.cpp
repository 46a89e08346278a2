// The directory walker.
//
// The named directory is found by its path (a symbolic link there is
// followed); everything below it is reached only through descriptors of the
// directories already open, so no symbolic link inside the tree is ever
// followed, not even one swapped in while the walk runs, and a directory
// swapped for another one between its examination and its opening is never
// walked. Paths are built only for messages.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "shred.h"
#include "shred_internal.h"

namespace {

using shred_detail::fail;

// Longest path a message names: 4095 characters and the NUL.
constexpr size_t kPathCapacity = 4096;

constexpr const char *kSafetyMessage =
    "Safety violation: refusing to shred root or working directory: %s";

// What every level of one walk shares. Nested levels extend `path` in place
// and cut it back, and the two status records are scratch for the entry
// being examined, so a level's own frame stays a few words long and about
// 2000 levels fit on any thread's stack.
struct walk_state {
    shred_method method;
    int32_t passes;
    bool recursive;
    const shred_context *context;
    struct stat examined;
    struct stat opened;
    char path[kPathCapacity];
};

// Closes a directory stream on every way out of a level.
class stream_guard {
public:
    explicit stream_guard(DIR *stream) : stream_(stream) {}
    ~stream_guard() { close(); }
    stream_guard(const stream_guard &) = delete;
    stream_guard &operator=(const stream_guard &) = delete;

    void close() {
        if (stream_ != nullptr) closedir(stream_);
        stream_ = nullptr;
    }

private:
    DIR *stream_;
};

bool is_dot_name(const char *name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool names_root_or_cwd(const char *path) { return strcmp(path, "/") == 0 || is_dot_name(path); }

bool same_object(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the opened directory is the root, the working directory or its
// parent, however it was named (extra slashes or dots, an absolute path, a
// link, a bind mount). A reference that cannot be examined matches nothing.
bool is_root_or_cwd(const struct stat &opened) {
    for (const char *reference : {"/", ".", ".."}) {
        struct stat status;
        if (stat(reference, &status) == 0 && same_object(opened, status)) return true;
    }
    return false;
}

// Wraps a directory descriptor in a stream, closing it if that fails.
DIR *stream_of(int fd) {
    DIR *stream = fdopendir(fd);
    if (stream == nullptr) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return stream;
}

int walk_entries(walk_state &walk, DIR *stream, size_t length);

// Opens the subdirectory `name` of `dir_fd`, examined into walk.examined and
// named walk.path (`length` characters), walks it, and removes it when
// nothing in it failed.
int walk_subdirectory(walk_state &walk, int dir_fd, const char *name, size_t length) {
    int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail("Failed to open directory: %s (%s)", walk.path, strerror(errno));
    if (fstat(fd, &walk.opened) != 0 || !same_object(walk.opened, walk.examined)) {
        close(fd);
        return fail("Failed to open directory: %s (%s)", walk.path, strerror(ENOENT));
    }
    DIR *stream = stream_of(fd);
    if (stream == nullptr)
        return fail("Failed to open directory: %s (%s)", walk.path, strerror(errno));
    int result;
    {
        stream_guard guard(stream);
        result = walk_entries(walk, stream, length);
    }
    if (result == 0) unlinkat(dir_fd, name, AT_REMOVEDIR);
    return result;
}

// Handles one entry of the directory `dir_fd` named walk.path (`length`
// characters): a regular file goes to the engine, a subdirectory is walked
// when the walk recurses, anything else stays. Returns -1 for a failed child.
int handle_entry(walk_state &walk, int dir_fd, const char *name, size_t length) {
    size_t name_length = strlen(name);
    if (length + 1 + name_length >= kPathCapacity)
        return fail("Path too long: %s/%s", walk.path, name);
    walk.path[length] = '/';
    memcpy(walk.path + length + 1, name, name_length + 1);

    // An entry removed since the stream listed it is passed over.
    if (fstatat(dir_fd, name, &walk.examined, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    if (S_ISREG(walk.examined.st_mode))
        return shred_detail::shred_file_at(dir_fd, name, walk.path, walk.method, walk.passes,
                                           walk.context, &walk.examined);
    if (S_ISDIR(walk.examined.st_mode) && walk.recursive)
        return walk_subdirectory(walk, dir_fd, name, length + 1 + name_length);
    return 0;
}

// Walks the open directory named walk.path (`length` characters) in stream
// order. Every entry is handled even after a failure; only a stop request
// ends the walk early. Returns 0 when no child failed.
int walk_entries(walk_state &walk, DIR *stream, size_t length) {
    bool failed = false;
    for (;;) {
        // readdir() reports the end of the stream and an error alike with
        // null; only errno tells them apart. An error means entries were
        // never seen, so the walk cannot claim success.
        errno = 0;
        const struct dirent *entry = readdir(stream);
        if (entry == nullptr) {
            if (errno != 0)
                return fail("Failed to read directory: %s (%s)", walk.path, strerror(errno));
            break;
        }
        if (shred_detail::cancel_requested(walk.context))
            return fail("Directory shredding cancelled by user");
        if (is_dot_name(entry->d_name)) continue;
        if (handle_entry(walk, dirfd(stream), entry->d_name, length) != 0) failed = true;
        walk.path[length] = '\0';
    }
    return failed ? -1 : 0;
}

}  // namespace

extern "C" {

int32_t shred_dir_internal(const char *path, shred_method method, int32_t passes, int32_t recursive,
                           const shred_context *context) {
    if (path == nullptr || path[0] == '\0') return fail("Invalid directory path: NULL or empty");
    if (names_root_or_cwd(path)) return fail(kSafetyMessage, path);
    struct stat status;
    if (stat(path, &status) != 0)
        return fail("Directory not found: %s (%s)", path, strerror(errno));
    if (!S_ISDIR(status.st_mode)) return fail("Path is not a directory: %s", path);

    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail("Failed to open directory: %s (%s)", path, strerror(errno));
    DIR *stream = stream_of(fd);
    if (stream == nullptr) return fail("Failed to open directory: %s (%s)", path, strerror(errno));
    stream_guard guard(stream);
    // The opened directory itself is compared, so no swap of the path can
    // slip the root or the working directory past this test.
    if (fstat(fd, &status) != 0)
        return fail("Failed to open directory: %s (%s)", path, strerror(errno));
    if (is_root_or_cwd(status)) return fail(kSafetyMessage, path);

    // stat() accepted the path, so it fits the buffer; the test only keeps
    // the copy safe.
    size_t length = strnlen(path, kPathCapacity);
    if (length == kPathCapacity)
        return fail("Directory not found: %s (%s)", path, strerror(ENAMETOOLONG));
    walk_state walk;
    walk.method = method;
    walk.passes = passes;
    walk.recursive = recursive != 0;
    walk.context = context;
    memcpy(walk.path, path, length + 1);

    int result = walk_entries(walk, stream, length);
    guard.close();
    // A directory that still holds what the walk left in place stays; that
    // is no failure.
    if (result == 0) rmdir(path);
    return result;
}

}  // extern "C"
