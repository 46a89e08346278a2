// SPDX-License-Identifier: MIT
// The file engine and its entry points.
//
// A named file comes from the resolver, a walk's file from the walker,
// each examined once. The engine writes only through the descriptor that
// the change module opened from the examined file, and leaves every other
// change (the mode, the rename, the unlink) to that module, which checks
// the name against the examination right before it acts.
#include "engine.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "change.h"
#include "frame.h"
#include "guards.h"
#include "messages.h"
#include "patterns.h"
#include "placement.h"
#include "random.h"
#include "resolve.h"
#include "ring.h"

namespace shred {
namespace {

constexpr size_t kBufferSize = SHRED_BUFFER_SIZE;
constexpr size_t kBufferAlignment = 4096;
constexpr int64_t kMappedBufferFrom = 16 * static_cast<int64_t>(SHRED_BUFFER_SIZE);
// Rounds of overwriting what a file grew by while it was shredded.
constexpr int kGrowthRounds = 4;
// Regular files never report 0 bytes written for a non-empty request; a
// device that keeps doing so is treated as failing rather than looped on.
constexpr int kZeroWriteRetries = 8;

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

struct overwrite {
    call &c;
    int fd;
    uint8_t *buffer;
    const char *display;
    int32_t pass_count;  // the zero pass included
    int64_t bytes_total;
    int64_t bytes_written;
    placement *where;
};

shred_pattern pattern_of_pass(const overwrite &job, int32_t pass_index) {
    if (job.c.has(SHRED_FLAG_ZERO_PASS) && pass_index == job.pass_count - 1)
        return shred_pattern{SHRED_PATTERN_BYTE, 0, {0, 0, 0}};
    return pattern_of(job.c.method, pass_index);
}

void report_progress(overwrite &job, int64_t remaining) {
    const shred_context *context = job.c.context;
    if (context != nullptr && context->on_progress != nullptr)
        context->on_progress(context->user_id, percent_of(job.bytes_written, job.bytes_total),
                             job.bytes_written, job.bytes_total, remaining);
    if (job.c.on_event == nullptr) return;
    shred_event event = event_of(SHRED_EVENT_PROGRESS, job.display);
    event.bytes_done = job.bytes_written;
    event.bytes_total = job.bytes_total;
    emit(job.c, event);
}

void report_pass(overwrite &job, shred_event_kind kind, int32_t pass_index, int32_t pattern_kind) {
    if (job.c.on_event == nullptr) return;
    shred_event event = event_of(kind, job.display);
    event.pass_index = pass_index;
    event.pass_count = job.pass_count;
    event.pattern_kind = pattern_kind;
    emit(job.c, event);
}

// One pass over [from, to): from its start, then to the device. A triple
// continues its phase from chunk to chunk, so the pass is one repetition.
int overwrite_pass(overwrite &job, int32_t pass_index, int64_t from, int64_t to) {
    const int32_t pass_number = pass_index + 1;
    call &c = job.c;
    if (cancelled(c)) return fail(c, ECANCELED, MSG_FILE_CANCELLED);
    if (lseek(job.fd, from, SEEK_SET) < 0) {
        int error = errno;
        return fail(c, error, MSG_SEEK_FAILED, pass_number, job.display, strerror(error));
    }
    const shred_pattern pattern = pattern_of_pass(job, pass_index);
    const bool random = pattern.kind != SHRED_PATTERN_BYTE && pattern.kind != SHRED_PATTERN_TRIPLE;
    report_pass(job, SHRED_EVENT_PASS_STARTED, pass_index, pattern.kind);
    unsigned phase = static_cast<unsigned>(from % 3);
    if (!random) fill_fixed(pattern, job.buffer, kBufferSize, phase);

    int64_t remaining = to - from;
    while (remaining > 0) {
        if (cancelled(c)) return fail(c, ECANCELED, MSG_FILE_CANCELLED);
        const size_t chunk = remaining < static_cast<int64_t>(kBufferSize)
                                 ? static_cast<size_t>(remaining)
                                 : kBufferSize;
        // Random bytes come from the ring's fillers where there are some;
        // they made the whole buffer ahead, of which the chunk takes its part.
        uint8_t *data = job.buffer;
        if (random && c.ring != nullptr)
            data = ring_take(c.ring);
        else if (random)
            fill_random(job.buffer, chunk);
        int error = write_all(job.fd, data, chunk);
        if (data != job.buffer) ring_give_back(c.ring, data);
        if (error != 0)
            return fail(c, error, MSG_WRITE_FAILED, pass_number, job.display, strerror(error));
        job.bytes_written += static_cast<int64_t>(chunk);
        c.outcome.bytes_written += static_cast<int64_t>(chunk);
        remaining -= static_cast<int64_t>(chunk);
        report_progress(job, remaining);
        const unsigned next_phase = (phase + static_cast<unsigned>(chunk % 3)) % 3;
        if (pattern.kind == SHRED_PATTERN_TRIPLE && next_phase != phase)
            fill_fixed(pattern, job.buffer, kBufferSize, next_phase);
        phase = next_phase;
    }
    // A pass that may not have reached the device is not a pass done.
    report_pass(job, SHRED_EVENT_SYNCING, pass_index, pattern.kind);
    if (fsync(job.fd) != 0 && !sync_unsupported(errno)) {
        int error = errno;
        return fail(c, error, MSG_SYNC_FAILED, pass_number, job.display, strerror(error));
    }
    return 0;
}

// Every pass over [from, to).
int overwrite_range(overwrite &job, int64_t from, int64_t to) {
    for (int32_t pass_index = 0; pass_index < job.pass_count; ++pass_index) {
        if (overwrite_pass(job, pass_index, from, to) != 0) return -1;
        placement_after_pass(*job.where, job.fd);
    }
    return 0;
}

// Overwrites the file's examined length, then whatever it grew by while
// that ran (another writer appending), until its length holds still.
int overwrite_file(overwrite &job, int64_t size) {
    int64_t covered = size;
    if (overwrite_range(job, 0, covered) != 0) return -1;
    for (int round = 0; round < kGrowthRounds; ++round) {
        status now;
        if (examine_fd(job.fd, &now) != 0 || now.size <= covered) return 0;
        job.bytes_total += bytes_total_of(job.pass_count, now.size - covered);
        if (overwrite_range(job, covered, now.size) != 0) return -1;
        covered = now.size;
    }
    status now;
    if (examine_fd(job.fd, &now) == 0 && now.size > covered)
        return fail(job.c, EBUSY, MSG_KEPT_GROWING, job.display);
    return 0;
}

void report_file(call &c, shred_event_kind kind, const char *display, const status &file) {
    if (c.on_event == nullptr) return;
    shred_event event = event_of(kind, display);
    event.entry_type = SHRED_ENTRY_FILE;
    event.file_size = file.size;
    event.link_count = static_cast<int64_t>(file.nlink);
    event.placement = c.placement;
    if (kind == SHRED_EVENT_FILE_FAILED) {
        event.error = c.outcome.error;
        event.message = c.outcome.message;
    }
    emit(c, event);
}

// Everything after the examination, for a file that passed every rule.
// Returns 0, -1 for a failure, or the SHRED_REASON_* of a file left in
// place by rule (the failure recorded all the same). A dry run goes the
// same way, each change only checked and predicted.
int shred_examined(call &c, const entry_ref &e, uint64_t max_links) {
    opened_file file;
    if (int probed = probe_for_writing(c, e, max_links, &file)) return probed;
    if (c.has(SHRED_FLAG_DRY_RUN)) {
        report_file(c, SHRED_EVENT_FILE_STARTED, e.display, e.examined);
        return remove_file(c, e, file);
    }
    // The map before the open for writing: on an overlay, the lower layer's.
    placement where;
    placement_read_only(where, file.probe.get());
    if (int opened = open_for_writing(c, e, max_links, &file)) return opened;
    report_file(c, SHRED_EVENT_FILE_STARTED, e.display, e.examined);

    buffer_guard buffer(e.examined.size);
    if (buffer.get() == nullptr) {
        restore_mode(file);
        return fail(c, ENOMEM, MSG_NO_BUFFER, static_cast<unsigned>(kBufferSize));
    }
    placement_opened(where, file.fd.get());
    const int64_t start_ms = now_ms();
    const int32_t pass_count = c.passes + (c.has(SHRED_FLAG_ZERO_PASS) ? 1 : 0);
    overwrite job{c,         file.fd.get(), buffer.get(),
                  e.display, pass_count,    bytes_total_of(pass_count, e.examined.size),
                  0,         &where};
    const int overwritten = overwrite_file(job, e.examined.size);
    c.placement = placement_class(where);
    if (overwritten != 0) {
        restore_mode(file);
        return -1;
    }

    buffer.free_now();
    truncate_file(file);
    c.outcome.passes_completed += pass_count;
    if (remove_file(c, e, file) != 0) {
        restore_mode(file);
        return -1;
    }
    if (c.publish) publish_stats(1, job.bytes_written, pass_count, now_ms() - start_ms);
    return 0;
}

}  // namespace

int32_t settle_passes(shred_method method, int32_t passes) {
    int32_t count = method == SHRED_METHOD_CUSTOM ? passes : method_passes(method);
    return count < 1 ? 1 : count;
}

uint64_t max_links_of(const call &c, bool named) {
    // The first tier's named file may have other names: its caller chose
    // it. Everywhere else, a name added since the examination stops it.
    if (c.has(SHRED_FLAG_ALLOW_HARD_LINKS) || (named && c.first_tier)) return kAnyLinks;
    return 1;
}

int shred_file_at(call &c, int dir_fd, const char *name, const char *display,
                  const status &examined, uint64_t max_links) {
    c.placement = 0;
    int result = shred_examined(c, entry_ref{dir_fd, name, display, examined}, max_links);
    if (result > 0) return leave_in_place(c, display, SHRED_ENTRY_FILE, result, true);
    if (result == 0 && c.placement != 0) count_placement(c.outcome, c.placement);
    if (result == 0 && c.has(SHRED_FLAG_REQUIRE_IN_PLACE) && !c.has(SHRED_FLAG_DRY_RUN) &&
        c.placement != SHRED_PLACEMENT_IN_PLACE)
        result = fail(c, ENOTSUP, MSG_NOT_IN_PLACE, display, placement_name(c.placement));
    if (result != 0) {
        ++c.outcome.files_failed;
        report_file(c, SHRED_EVENT_FILE_FAILED, display, examined);
        return -1;
    }
    ++c.outcome.files_shredded;
    report_file(c, SHRED_EVENT_FILE_DONE, display, examined);
    return 0;
}

int shred_named_file(call &c, int base, const char *path) {
    target named;
    if (resolve(c, base, path, named_as::file, &named) != 0) return -1;
    return shred_file_at(c, named.parent_fd(), named.name, path, named.examined,
                         max_links_of(c, true));
}

int file_internal(int base, const char *path, shred_method method, int32_t passes,
                  const shred_context *context) {
    call c;
    c.first_tier = true;
    c.method = method;
    c.passes = settle_passes(method, passes);
    c.cancel = context != nullptr ? context->cancel_flag : nullptr;
    c.context = context;
    c.publish = true;
    return shred_named_file(c, base, path);
}

}  // namespace shred

extern "C" {

int32_t shred_file_internal(const char *path, shred_method method, int32_t passes,
                            const shred_context *context) {
    return shred::file_internal(AT_FDCWD, path, method, passes, context);
}

int32_t shred_file(const char *path, shred_method method) {
    shred::clear_error();
    return shred::file_internal(AT_FDCWD, path, method, shred::method_passes(method), nullptr);
}

int32_t shred_file_custom(const char *path, int32_t passes) {
    shred::clear_error();
    if (passes < 1 || passes > 100) {
        shred::call c;
        c.publish = true;
        return shred::fail(c, EINVAL, MSG_CUSTOM_PASSES, passes);
    }
    return shred::file_internal(AT_FDCWD, path, SHRED_METHOD_CUSTOM, passes, nullptr);
}

}  // extern "C"
