// SPDX-License-Identifier: MIT
// The verification heuristic: does a file's first block look overwritten?
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "texts.h"
#include "guards.h"
#include "messages.h"
#include "shred.h"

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

extern "C" {

int32_t shred_verify(const char *path) {
    if (path == nullptr || path[0] == '\0') {
        shred::publish_error(MSG_VERIFY_PATH);
        return 0;
    }
    struct stat status;
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    // O_NONBLOCK: a path swapped for a named pipe after the stat must not
    // block the caller; only a descriptor that is a regular file is judged.
    shred::fd_guard file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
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
