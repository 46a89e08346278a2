// SPDX-License-Identifier: MIT
// The verification heuristic: does a file's first block look overwritten?
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "guards.h"
#include "messages.h"
#include "reopen.h"
#include "safety.h"
#include "shred.h"
#include "texts.h"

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

// The regular file at path, open for reading. The name is looked up once
// (O_PATH, links followed) and the object examined; only a regular file is
// then opened for reading, by the kernel's link to that very object, and
// checked to be it. A named pipe or a device is never opened: opening one
// may block, or act on the device. Without procfs at /proc there is no
// checked way to read the object: -1, as for a file that cannot be opened.
int open_examined(const char *path) {
    shred::fd_guard object(open(path, O_PATH | O_CLOEXEC));
    if (object.get() < 0) return -1;
    shred::status examined;
    if (shred::examine_fd(object.get(), &examined) != 0 || !S_ISREG(examined.mode)) return -1;
    return shred::reopen_fd(object.get(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
}

}  // namespace

extern "C" {

int32_t shred_verify(const char *path) {
    if (path == nullptr || path[0] == '\0') {
        shred::publish_error(MSG_VERIFY_PATH);
        return 0;
    }
    shred::fd_guard file(open_examined(path));
    if (file.get() < 0) return 0;
    unsigned char block[kVerifyBlock];
    ssize_t got = read(file.get(), block, sizeof block);
    file.close_now();
    if (got <= 0) return 1;
    return block_looks_overwritten(block, static_cast<size_t>(got));
}

}  // extern "C"
