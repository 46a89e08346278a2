// The file engine and the verification heuristic.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shred.h"
#include "shred_internal.h"

namespace {

constexpr size_t kVerifyBlock = 4096;
constexpr double kPrintableThreshold = 0.85;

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
                  int32_t passes, const shred_context *context) {
    (void)dir_fd;
    (void)name;
    (void)method;
    (void)passes;
    (void)context;
    return fail("File engine not built yet: %s", display_path);
}

}  // namespace shred_detail

extern "C" {

int32_t shred_file_internal(const char *path, shred_method method, int32_t passes,
                            const shred_context *context) {
    if (path == nullptr || path[0] == '\0')
        return shred_detail::fail("Invalid file path: path is NULL or empty");
    return shred_detail::shred_file_at(AT_FDCWD, path, path, method, passes, context);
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
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return 0;
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        close(fd);
        return 0;
    }
    unsigned char block[kVerifyBlock];
    ssize_t got = read(fd, block, sizeof block);
    close(fd);
    if (got <= 0) return 1;
    return block_looks_overwritten(block, static_cast<size_t>(got));
}

}  // extern "C"
