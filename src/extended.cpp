// SPDX-License-Identifier: MIT
// The extended interface: one call with options, its own outcome and
// events, on the same engine and walker as the first tier.
#include "extended.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>

#include "call.h"
#include "engine.h"
#include "frame.h"
#include "lookup.h"
#include "messages.h"
#include "patterns.h"
#include "ring.h"
#include "safety.h"
#include "walker.h"

namespace shred {
namespace {

constexpr uint32_t kKnownFlags = SHRED_FLAG_FOLLOW_TOP_LINK | SHRED_FLAG_RECURSIVE |
                                 SHRED_FLAG_ALLOW_HARD_LINKS | SHRED_FLAG_REMOVE_OTHERS |
                                 SHRED_FLAG_ZERO_PASS | SHRED_FLAG_DRY_RUN | SHRED_FLAG_KERNEL_RANDOM;
constexpr int32_t kMaxCustomPasses = 100;
// Threads of a call that leaves the count to the library. A walk spends
// its time waiting for syncs, and the journal merges the syncs in flight
// together: on a virtual disk and on a loop-mounted ext4 image, 8 workers
// took 10,000 files of 4 KiB in 45-55 % of one worker's time; more than 8
// gained nothing on the disk (its directories' locks are shared) and up to
// 35 % more on the image.
constexpr int32_t kDefaultThreads = 8;
constexpr int kMaxLinkHops = 40;

// Bytes past what this library knows must be zero: a field it cannot
// honour must not be silently dropped.
bool tail_is_zero(const void *data, size_t known, size_t size) {
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    for (size_t k = known; k < size; ++k)
        if (bytes[k] != 0) return false;
    return true;
}

// Takes the caller's options, of whatever size, into a full struct.
int read_options(call &c, const shred_options *given, shred_options *options) {
    *options = shred_options{};
    options->size = sizeof *options;
    if (given == nullptr) return 0;
    if (given->size < sizeof given->size)
        return fail(c, EINVAL, MSG_BAD_OPTIONS, "size is smaller than the size field");
    if (given->size > sizeof *options && !tail_is_zero(given, sizeof *options, given->size))
        return fail(c, E2BIG, MSG_BAD_OPTIONS, "fields unknown to this library are set");
    memcpy(options, given, given->size < sizeof *options ? given->size : sizeof *options);
    options->size = sizeof *options;
    return 0;
}

// Settles the call from the options, refusing what makes no sense.
int settle(call &c, const shred_options &options) {
    if (!method_known(options.method)) return fail(c, EINVAL, MSG_BAD_OPTIONS, "unknown method");
    if ((options.flags & ~kKnownFlags) != 0)
        return fail(c, EINVAL, MSG_BAD_OPTIONS, "unknown flags");
    if (options.threads < 0) return fail(c, EINVAL, MSG_BAD_OPTIONS, "negative thread count");
    if (options.method == SHRED_METHOD_CUSTOM && options.passes != 0 &&
        (options.passes < 1 || options.passes > kMaxCustomPasses))
        return fail(c, EINVAL, MSG_BAD_OPTIONS, "custom passes must lie between 1 and 100");
    c.method = options.method;
    c.passes = options.method == SHRED_METHOD_CUSTOM ? (options.passes == 0 ? 1 : options.passes)
                                                     : method_passes(options.method);
    c.flags = options.flags;
    c.cancel = options.cancel;
    c.on_event = options.on_event;
    c.user = options.user;
    c.threads = options.threads == 0 ? kDefaultThreads : options.threads;
    return 0;
}

// Chunks smaller than this many bytes are not worth another thread.
constexpr int64_t kRingFrom = 16 * static_cast<int64_t>(SHRED_BUFFER_SIZE);

bool has_random_pass(const call &c) {
    for (int32_t pass = 0; pass < c.passes; ++pass)
        if (pattern_of(c.method, pass).kind == SHRED_PATTERN_RANDOM) return true;
    return false;
}

// A named file, with fillers making its random chunks ahead where more
// threads were asked for, the file is large enough to gain and its random
// bytes come from the kernel (a keyed stream outruns the disk on its own).
int shred_large_file(call &c, pinned_path &pin, const char *path, const status &examined) {
    if (c.threads > 1 && examined.size >= kRingFrom && !c.has(SHRED_FLAG_DRY_RUN) &&
        c.has(SHRED_FLAG_KERNEL_RANDOM) && has_random_pass(c))
        c.ring = start_random_ring(c.threads);
    int result = shred_file_at(c, pin.dir_fd(), pin.name, path, examined, true);
    if (c.ring != nullptr) stop_random_ring(c.ring);
    c.ring = nullptr;
    return result;
}

// Looks the path up once and sends it to the engine or the walker.
int run(call &c, const char *path) {
    if (path == nullptr || path[0] == '\0') return fail(c, EINVAL, MSG_FILE_PATH_EMPTY);
    if (is_special_file_path(path)) return fail(c, EPERM, MSG_SPECIAL_PATH, path);
    if (ends_in_dot_component(path)) return fail(c, EPERM, MSG_DIR_SAFETY, path);
    pinned_path pin;
    if (int error = pin_path(path, &pin))
        return fail(c, error, MSG_FILE_NOT_FOUND, path, strerror(error));
    status examined;
    bool followed = false;
    for (int hop = 0;; ++hop) {
        if (int error = examine_at(pin.dir_fd(), pin.name, false, &examined))
            return fail(c, error, MSG_FILE_NOT_FOUND, path, strerror(error));
        if (!S_ISLNK(examined.mode)) break;
        if (!c.has(SHRED_FLAG_FOLLOW_TOP_LINK) || hop == kMaxLinkHops)
            return fail(c, ELOOP, MSG_SYMLINK_NAMED, path);
        if (int error = pin_link_target(&pin))
            return fail(c, error, MSG_FILE_NOT_FOUND, path, strerror(error));
        followed = true;
    }
    if (S_ISDIR(examined.mode)) {
        if (!c.has(SHRED_FLAG_RECURSIVE)) return fail(c, EISDIR, MSG_DIR_NOT_RECURSIVE, path);
        return walk_pinned(c, pin, path, examined, followed);
    }
    if (!S_ISREG(examined.mode)) return fail(c, EINVAL, MSG_NOT_REGULAR, path);
    if (has_other_links(examined) && !c.has(SHRED_FLAG_ALLOW_HARD_LINKS)) {
        fail(c, EMLINK, MSG_HARD_LINKS, path);
        return leave_in_place(c, path, SHRED_ENTRY_FILE, SHRED_REASON_HARD_LINKS, true);
    }
    return shred_large_file(c, pin, path, examined);
}

}  // namespace

int check_options(const shred_options *options, shred_options *settled, shred_outcome *refusal) {
    call c;
    int result = read_options(c, options, settled);
    if (result == 0) result = settle(c, *settled);
    if (result == 0) return 0;
    c.outcome.size = sizeof c.outcome;
    deliver_outcome(c.outcome, refusal);
    errno = c.outcome.error;
    return -1;
}

int path_call(const char *path, const shred_options *options, shred_outcome *outcome,
              const shred_context *job) {
    call c;
    c.extended = true;
    if (job != nullptr) {
        c.job_cancel = job->cancel_flag;
        c.context = job;
    }
    const int64_t start_ms = now_ms();
    shred_options settled;
    int result = read_options(c, options, &settled);
    if (result == 0) result = settle(c, settled);
    if (result == 0) result = run(c, path);
    c.outcome.size = sizeof c.outcome;
    c.outcome.duration_ms = now_ms() - start_ms;
    if (result == 0) {
        c.outcome.error = 0;
        c.outcome.message[0] = '\0';
    }
    deliver_outcome(c.outcome, outcome);
    if (result != 0) errno = c.outcome.error;
    return result;
}

}  // namespace shred

extern "C" {

uint32_t shred_version(void) { return SHRED_VERSION_NUMBER; }

int32_t shred_path(const char *path, const shred_options *options, shred_outcome *outcome) {
    return shred::path_call(path, options, outcome, nullptr);
}

}  // extern "C"
