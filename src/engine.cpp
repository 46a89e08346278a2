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
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "change.h"
#include "checkpoint.h"
#include "fillers.h"
#include "guards.h"
#include "messages.h"
#include "patterns.h"
#include "placement.h"
#include "random.h"
#include "reopen.h"
#include "resolve.h"
#include "stream.h"
#include "texts.h"
#include "uring.h"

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

constexpr int kOpenFlags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Direct I/O (the extended engine): a file of kDirectFrom bytes or more is
// written past the page cache in aligned chunks of kDirectChunk bytes,
// kDirectDepth of them in flight; what is left past the last aligned
// block goes through the page cache.
constexpr size_t kDirectChunk = size_t{1} << 20;
constexpr int64_t kDirectFrom = static_cast<int64_t>(kDirectChunk);
constexpr unsigned kDirectDepth = kDirectRingDepth;
constexpr int64_t kDirectAlignment = 4096;

// Owns the overwrite buffer and releases it on every way out unless
// released before. A file of at least kMappedBufferFrom bytes gets the
// buffer straight from the kernel: exactly SHRED_BUFFER_SIZE bytes, without
// the allocator arena that the C library sets up on each job's worker
// thread, and the two extra system calls vanish beside the file's writes.
// A smaller file takes it from the allocator, which hands the same warm
// memory to file after file of a directory walk without page faults.
class buffer_guard {
public:
    buffer_guard() = default;
    ~buffer_guard() { free_now(); }
    buffer_guard(const buffer_guard &) = delete;
    buffer_guard &operator=(const buffer_guard &) = delete;

    uint8_t *allocate(int64_t file_size) {
        if (file_size < kMappedBufferFrom) {
            data_ = static_cast<uint8_t *>(aligned_alloc(kBufferAlignment, kBufferSize));
            return data_;
        }
        void *mapped =
            mmap(nullptr, kBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        data_ = mapped == MAP_FAILED ? nullptr : static_cast<uint8_t *>(mapped);
        mapped_ = true;
        return data_;
    }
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

// True when fd is the very regular file that the examination saw.
bool is_examined_file(int fd, const status &examined) {
    status opened;
    if (examine_fd(fd, &opened) != 0) return false;
    return S_ISREG(opened.mode) && same_object(opened, examined);
}

// Writes one direct chunk at offset through the descriptor's own position:
// bytes written, or -errno.
int64_t write_direct_now(int fd, const uint8_t *data, size_t length, int64_t offset) {
    if (lseek(fd, offset, SEEK_SET) < 0) return -errno;
    const int error = write_all(fd, data, length);
    return error != 0 ? -error : static_cast<int64_t>(length);
}

// The write paths of a large file (the extended engine), one per device,
// chosen once per process: `behind` writes through the page cache and
// pushes each window of kBehindWindow bytes to the device as soon as it is
// written (sync_file_range), waiting for the window before and dropping
// it from the cache; `direct` writes past the page cache with O_DIRECT.
// Which one reaches the device sooner is the device's business (a virtual
// disk may complete direct writes into its host's cache and make the
// flush pay for them, where writeback's larger and deeper requests go
// straight through), so the first file of kProbeFrom bytes or more on a
// device writes the first segments of kProbeSegment bytes of its first
// pass with each path in turn, kProbeRounds each, and the device keeps
// direct only where its least time beats write-behind's by a fifth: a
// segment takes a few milliseconds, and a busy machine's noise must not
// tip a tie towards the path that fills no cache but costs the flush.
// Until then a file goes behind. Where the kernel refuses
// sync_file_range, direct; where the file system refuses O_DIRECT, behind.
enum class write_path : uint8_t { unknown, behind, direct };

constexpr int64_t kBehindWindow = int64_t{4} << 20;
constexpr int64_t kProbeFrom = int64_t{64} << 20;
constexpr int kProbeRounds = 2;
constexpr int64_t kProbeSegment = 2 * kBehindWindow;

// The choice of each device met, for the process. Beyond kKnownDevices
// devices, a new one is probed on each large file.
constexpr int kKnownDevices = 32;
struct device_choice {
    std::atomic<uint64_t> dev{0};  // dev + 1; 0: free
    std::atomic<uint8_t> path{0};
};
device_choice g_device_paths[kKnownDevices];

write_path path_of_device(dev_t dev) {
    for (device_choice &known : g_device_paths) {
        const uint64_t held = known.dev.load(std::memory_order_acquire);
        if (held == 0) return write_path::unknown;
        if (held == static_cast<uint64_t>(dev) + 1)
            return static_cast<write_path>(known.path.load(std::memory_order_relaxed));
    }
    return write_path::unknown;
}

// Two files probing one device at once both keep their answer; the later
// one stands.
void keep_path_of_device(dev_t dev, write_path path) {
    const uint64_t wanted = static_cast<uint64_t>(dev) + 1;
    for (device_choice &known : g_device_paths) {
        uint64_t held = known.dev.load(std::memory_order_acquire);
        if (held == 0) {
            known.path.store(static_cast<uint8_t>(path), std::memory_order_relaxed);
            if (known.dev.compare_exchange_strong(held, wanted, std::memory_order_acq_rel)) return;
        }
        if (held == wanted) {
            known.path.store(static_cast<uint8_t>(path), std::memory_order_relaxed);
            return;
        }
    }
}

int64_t now_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The large-file half of one file: its chunk buffers, which either path
// writes from, and for the direct path a descriptor of the examined file
// opened with O_DIRECT and a write queue (the file's own ring, or a
// worker's idle one lent for the file; none where the kernel refuses
// io_uring: one chunk at a time).
struct direct_io {
    int fd = -1;
    uint8_t *buffers = nullptr;  // kDirectDepth chunks
    io_queue own_queue;
    io_queue *queue = nullptr;
    bool behind = false;   // buffered chunks go out window by window
    bool probing = false;  // the first pass tries both paths
    bool can_behind = false;
    dev_t dev = 0;
    // The window handed to writeback last, not waited for yet.
    int64_t pending_from = 0;
    int64_t pending_to = 0;

    direct_io() = default;
    direct_io(const direct_io &) = delete;
    direct_io &operator=(const direct_io &) = delete;
    ~direct_io() { stop(); }

    // Sets up the device's path for the file `file_fd`. Where the buffers
    // fail, the file stays on the plain buffered path. The O_DIRECT
    // descriptor reopens the very file `file_fd` already is (the kernel's
    // link to the descriptor: the name is never looked up again).
    void start(int file_fd, const status &examined, io_queue *lent, unsigned kernel_workers) {
        // A no-op range with no flags: refused only where the kernel has
        // no sync_file_range for the file.
        can_behind = sync_file_range(file_fd, 0, 0, 0) == 0;
        dev = examined.dev;
        const write_path known = can_behind ? path_of_device(dev) : write_path::direct;
        void *mapped = mmap(nullptr, kDirectDepth * kDirectChunk, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return;
        buffers = static_cast<uint8_t *>(mapped);
        behind = can_behind;
        if (known == write_path::behind ||
            (known == write_path::unknown && examined.size < kProbeFrom))
            return;
        fd = reopen_fd(file_fd, O_WRONLY | O_DIRECT | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return;
        if (!is_examined_file(fd, examined)) return stop_direct();
        if (lent != nullptr)
            queue = lent;
        else if (own_queue.start(kDirectDepth, kernel_workers) == 0)
            queue = &own_queue;
        probing = known == write_path::unknown;
        behind = false;
    }
    // Ends the direct path, the buffers kept for the page cache's. They
    // stay in use only once the ring holds no write of them; where it
    // cannot be drained (its waits fail, and so does the cancellation),
    // the kernel may still read them, and a late write would take into the
    // file whatever was written there next: they stay mapped, leaked, and
    // the file goes on through its own buffer.
    void stop_direct() {
        const bool drained = queue == nullptr || queue->drain() == 0;
        if (!drained) buffers = nullptr;
        queue = nullptr;
        if (fd >= 0) close(fd);
        fd = -1;
        probing = false;
        behind = can_behind && buffers != nullptr;
    }
    void stop() {
        stop_direct();
        if (buffers != nullptr) munmap(buffers, kDirectDepth * kDirectChunk);
        buffers = nullptr;
        behind = false;
    }
    bool direct() const { return fd >= 0; }
};

struct overwrite {
    call &c;
    int fd;
    uint8_t *buffer;
    const char *display;
    int32_t pass_count;  // the zero pass included
    int64_t bytes_total;
    int64_t bytes_written;
    placement *where;
    keyed_stream *stream;  // null: random bytes from the kernel
    direct_io *direct;     // null, or fd -1: buffered only
    progress_pace pace;    // of this file's PROGRESS events
};

// Random bytes for a chunk: the file's stream, or the kernel's.
void fill_random_chunk(const overwrite &job, uint8_t *data, size_t length) {
    if (job.stream != nullptr)
        job.stream->fill(data, length);
    else
        fill_random(data, length);
}

shred_pattern pattern_of_pass(const overwrite &job, int32_t pass_index) {
    if (job.c.has(SHRED_FLAG_ZERO_PASS) && pass_index == job.pass_count - 1)
        return shred_pattern{SHRED_PATTERN_BYTE, 0, {0, 0, 0}};
    return pattern_of(job.c.settings->method, pass_index);
}

void report_progress(overwrite &job, int64_t remaining) {
    const shred_context *context = job.c.settings->context;
    if (context != nullptr && context->on_progress != nullptr)
        context->on_progress(context->user_id, percent_of(job.bytes_written, job.bytes_total),
                             job.bytes_written, job.bytes_total, remaining);
    if (job.c.settings->on_event == nullptr) return;
    if (!job.pace.due(*job.c.settings, job.bytes_written, job.bytes_total)) return;
    shred_event event = event_of(SHRED_EVENT_PROGRESS, job.display);
    event.bytes_done = job.bytes_written;
    event.bytes_total = job.bytes_total;
    emit(job.c, event);
}

void report_pass(overwrite &job, shred_event_kind kind, int32_t pass_index, int32_t pattern_kind) {
    if (job.c.settings->on_event == nullptr) return;
    shred_event event = event_of(kind, job.display);
    event.pass_index = pass_index;
    event.pass_count = job.pass_count;
    event.pattern_kind = pattern_kind;
    emit(job.c, event);
}

// Writes [from, to) of one pass through the page cache, from `from` on.
// A triple continues its phase from chunk to chunk, so the pass is one
// repetition.
int write_buffered(overwrite &job, int32_t pass_index, const shred_pattern &pattern, int64_t from,
                   int64_t to) {
    const int32_t pass_number = pass_index + 1;
    call &c = job.c;
    if (lseek(job.fd, from, SEEK_SET) < 0) {
        int error = errno;
        return fail(c, error, MSG_SEEK_FAILED, pass_number, job.display, strerror(error));
    }
    const bool random = pattern.kind != SHRED_PATTERN_BYTE && pattern.kind != SHRED_PATTERN_TRIPLE;
    unsigned phase = static_cast<unsigned>(from % 3);
    if (!random) fill_fixed(pattern, job.buffer, kBufferSize, phase);

    int64_t remaining = to - from;
    while (remaining > 0) {
        if (cancelled(c)) return fail(c, ECANCELED, MSG_FILE_CANCELLED);
        const size_t chunk = remaining < static_cast<int64_t>(kBufferSize)
                                 ? static_cast<size_t>(remaining)
                                 : kBufferSize;
        // Random bytes come from the filler threads where there are some;
        // they made the whole buffer ahead, of which the chunk takes its part.
        uint8_t *data = job.buffer;
        if (random && c.fillers != nullptr)
            data = take_filled(c.fillers);
        else if (random)
            fill_random_chunk(job, job.buffer, chunk);
        int error = write_all(job.fd, data, chunk);
        if (data != job.buffer) give_back_filled(c.fillers, data);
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
    return 0;
}

// One direct chunk of a pass, in flight or written.
struct direct_slot {
    int64_t offset;
    size_t length;
    int filled_phase;  // the fixed pattern's phase its buffer holds, or -1
    bool busy;
    bool done;
};

// Fills a slot's buffer for the chunk at its offset: a fixed pattern only
// when the buffer does not hold that phase already, random bytes always.
void fill_direct_slot(const overwrite &job, const shred_pattern &pattern, direct_slot &slot,
                      uint8_t *data) {
    const bool random = pattern.kind != SHRED_PATTERN_BYTE && pattern.kind != SHRED_PATTERN_TRIPLE;
    if (random && job.c.fillers == nullptr) return fill_random_chunk(job, data, slot.length);
    // The filler threads make the kernel's bytes ahead, a buffer at a time.
    for (size_t done = 0; random && done < slot.length; done += kBufferSize) {
        uint8_t *made = take_filled(job.c.fillers);
        const size_t part = slot.length - done < kBufferSize ? slot.length - done : kBufferSize;
        memcpy(data + done, made, part);
        give_back_filled(job.c.fillers, made);
    }
    if (random) return;
    const int phase = pattern.kind == SHRED_PATTERN_TRIPLE ? static_cast<int>(slot.offset % 3) : 0;
    if (slot.filled_phase == phase) return;
    fill_fixed(pattern, data, kDirectChunk, static_cast<unsigned>(phase));
    slot.filled_phase = phase;
}

// Writes [from, to) of one pass (both aligned) with direct I/O, up to
// kDirectDepth chunks in flight; progress counts the chunks written in
// order. A write the file system refuses with EINVAL (no direct I/O there)
// ends the direct path for the file: *resume_at then says from where the
// page cache takes over, every byte before it written. Every way out
// leaves no chunk in flight: each is waited for, or, once a wait fails,
// drained by direct_io::stop(). Returns 0, or -1 with the failure recorded.
int write_direct(overwrite &job, int32_t pass_index, const shred_pattern &pattern, int64_t from,
                 int64_t to, int64_t *resume_at) {
    call &c = job.c;
    direct_io &direct = *job.direct;
    direct_slot slots[kDirectDepth];
    for (direct_slot &slot : slots) slot = direct_slot{0, 0, -1, false, false};
    int64_t next = from;   // the next chunk to start
    int64_t acked = from;  // every byte before it is written
    int error = 0;
    bool fall_back = false;
    unsigned in_flight = 0;
    for (;;) {
        for (unsigned k = 0; k < kDirectDepth && next < to && error == 0 && !fall_back; ++k) {
            direct_slot &slot = slots[k];
            if (slot.busy || slot.done) continue;
            if (cancelled(c)) {
                error = ECANCELED;
                break;
            }
            slot.offset = next;
            slot.length = to - next < static_cast<int64_t>(kDirectChunk)
                              ? static_cast<size_t>(to - next)
                              : kDirectChunk;
            uint8_t *data = direct.buffers + k * kDirectChunk;
            fill_direct_slot(job, pattern, slot, data);
            slot.busy = true;
            next += static_cast<int64_t>(slot.length);
            if (direct.queue == nullptr) {
                const int64_t wrote = write_direct_now(direct.fd, data, slot.length, slot.offset);
                slot.busy = false;
                if (wrote == -EINVAL)
                    fall_back = true;
                else if (wrote < 0)
                    error = static_cast<int>(-wrote);
                else
                    slot.done = true;
                continue;
            }
            if (int refused = direct.queue->submit(direct.fd, data, slot.length, slot.offset, k)) {
                slot.busy = false;
                error = refused;
                break;
            }
            ++in_flight;
        }
        if (in_flight > 0) {
            unsigned tag = 0;
            int64_t result = 0;
            if (int waited = direct.queue->wait(&tag, &result)) {
                // Nothing more can be learnt of the chunks in flight: the
                // direct path ends here, once they are drained (or their
                // buffers left mapped), before anything else is freed.
                in_flight = 0;
                error = waited;
                direct.stop_direct();
            } else {
                --in_flight;
                direct_slot &slot = slots[tag % kDirectDepth];
                slot.busy = false;
                if (result == -EINVAL) {
                    fall_back = true;
                } else if (result < 0) {
                    if (error == 0) error = static_cast<int>(-result);
                } else if (static_cast<size_t>(result) < slot.length) {
                    // A short direct write: the rest, one write at a time.
                    const size_t wrote = static_cast<size_t>(result);
                    const int64_t rest =
                        write_direct_now(job.fd, direct.buffers + tag * kDirectChunk + wrote,
                                         slot.length - wrote, slot.offset + result);
                    if (rest < 0 && error == 0) error = static_cast<int>(-rest);
                    if (rest >= 0) slot.done = true;
                } else {
                    slot.done = true;
                }
            }
        }
        // Progress moves over the chunks written in order.
        for (bool moved = true; moved;) {
            moved = false;
            for (direct_slot &slot : slots) {
                if (!slot.done || slot.offset != acked) continue;
                slot.done = false;
                acked += static_cast<int64_t>(slot.length);
                job.bytes_written += static_cast<int64_t>(slot.length);
                c.outcome.bytes_written += static_cast<int64_t>(slot.length);
                report_progress(job, to - acked);
                moved = true;
            }
        }
        const bool stopping = error != 0 || fall_back;
        if (in_flight == 0 && (stopping || next >= to)) break;
    }
    if (error == ECANCELED) return fail(c, ECANCELED, MSG_FILE_CANCELLED);
    if (error != 0)
        return fail(c, error, MSG_WRITE_FAILED, pass_index + 1, job.display, strerror(error));
    if (fall_back) direct.stop_direct();
    *resume_at = acked;
    return 0;
}

// Waits for the window handed to writeback before (and writes what of it
// is dirty still), then drops it from the page cache: it has reached the
// device, as far as writeback takes it; the pass's data sync makes it
// durable. 0, or the errno of the writeback (the pass has failed: a
// later sync may no longer report what this one consumed).
int land_pending(direct_io &direct, int fd) {
    if (direct.pending_to <= direct.pending_from) return 0;
    const int64_t from = direct.pending_from, length = direct.pending_to - from;
    direct.pending_from = direct.pending_to = 0;
    if (sync_file_range(
            fd, from, length,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
        return errno;
    posix_fadvise(fd, from, length, POSIX_FADV_DONTNEED);
    return 0;
}

// Hands [from, to) to writeback and lands the window before it.
int push_window(direct_io &direct, int fd, int64_t from, int64_t to) {
    if (sync_file_range(fd, from, to - from, SYNC_FILE_RANGE_WRITE) != 0) return errno;
    const int landed = land_pending(direct, fd);
    direct.pending_from = from;
    direct.pending_to = to;
    return landed;
}

// Writes [from, to) of one pass through the page cache in chunks of
// kDirectChunk bytes from the large-file buffers, each window of
// kBehindWindow bytes handed to writeback once written, so that the page
// cache holds at most the window under way and the one before. Progress
// comes once per chunk. Returns 0, or -1 with the failure recorded.
int write_behind(overwrite &job, int32_t pass_index, const shred_pattern &pattern, int64_t from,
                 int64_t to) {
    call &c = job.c;
    direct_io &direct = *job.direct;
    if (lseek(job.fd, from, SEEK_SET) < 0) {
        int error = errno;
        return fail(c, error, MSG_SEEK_FAILED, pass_index + 1, job.display, strerror(error));
    }
    direct_slot slot{from, 0, -1, false, false};
    int64_t window_from = from;
    while (slot.offset < to) {
        if (cancelled(c)) return fail(c, ECANCELED, MSG_FILE_CANCELLED);
        slot.length = to - slot.offset < static_cast<int64_t>(kDirectChunk)
                          ? static_cast<size_t>(to - slot.offset)
                          : kDirectChunk;
        fill_direct_slot(job, pattern, slot, direct.buffers);
        int error = write_all(job.fd, direct.buffers, slot.length);
        slot.offset += static_cast<int64_t>(slot.length);
        if (error == 0 && (slot.offset - window_from >= kBehindWindow || slot.offset == to)) {
            error = push_window(direct, job.fd, window_from, slot.offset);
            window_from = slot.offset;
        }
        if (error != 0)
            return fail(c, error, MSG_WRITE_FAILED, pass_index + 1, job.display, strerror(error));
        job.bytes_written += static_cast<int64_t>(slot.length);
        c.outcome.bytes_written += static_cast<int64_t>(slot.length);
        report_progress(job, to - slot.offset);
    }
    return 0;
}

// The probe of a device: the first segments from `from` on written with
// each path in turn, each segment's time from its first write until it
// has reached the device as far as that path takes it, and the path
// chosen by their least times kept for the device and the file. *at: where the pass goes on. Returns
// 0, or -1 with the failure recorded.
int probe_paths(overwrite &job, int32_t pass_index, const shred_pattern &pattern, int64_t from,
                int64_t *at) {
    direct_io &direct = *job.direct;
    direct.probing = false;
    *at = from;
    int64_t least[2] = {INT64_MAX, INT64_MAX};  // behind, direct
    for (int round = 0; round < 2 * kProbeRounds && direct.direct(); ++round) {
        const bool through_direct = round % 2 == 0;
        const int64_t start = now_ns(), end = *at + kProbeSegment;
        if (through_direct) {
            if (write_direct(job, pass_index, pattern, *at, end, at) != 0) return -1;
            if (*at < end) break;  // the file system refused O_DIRECT after all
        } else {
            if (write_behind(job, pass_index, pattern, *at, end) != 0) return -1;
            if (int error = land_pending(direct, job.fd))
                return fail(job.c, error, MSG_WRITE_FAILED, pass_index + 1, job.display,
                            strerror(error));
            *at = end;
        }
        const int64_t took = now_ns() - start;
        int64_t &best = least[through_direct ? 1 : 0];
        if (took < best) best = took;
    }
    if (!direct.direct()) return 0;  // behind, where the probe could not finish
    const write_path chosen = least[1] < least[0] / 5 * 4 ? write_path::direct : write_path::behind;
    keep_path_of_device(direct.dev, chosen);
    if (chosen == write_path::behind) direct.stop_direct();
    return 0;
}

// One span of a pass. On the direct path its aligned part goes past the
// page cache and the rest through it; behind, all of it goes through the
// page cache window by window; one data sync covers the pass.
int write_span(overwrite &job, int32_t pass_index, const shred_pattern &pattern, int64_t from,
               int64_t to) {
    int64_t at = from;
    direct_io *direct = job.direct;
    if (direct != nullptr && direct->probing && from % kDirectAlignment == 0 &&
        to - from >= 2 * kProbeRounds * kProbeSegment &&
        probe_paths(job, pass_index, pattern, from, &at) != 0)
        return -1;
    if (direct != nullptr && direct->direct() && at % kDirectAlignment == 0) {
        const int64_t aligned_to = at + (to - at) / kDirectAlignment * kDirectAlignment;
        if (aligned_to > at && write_direct(job, pass_index, pattern, at, aligned_to, &at) != 0)
            return -1;
    }
    if (at == to && at != from) return 0;
    if (direct != nullptr && direct->behind) return write_behind(job, pass_index, pattern, at, to);
    return write_buffered(job, pass_index, pattern, at, to);
}

// The next span of [at, to) that holds data: [*start, *end), or false when
// none is left. A hole holds no data to overwrite, and writing through it
// would allocate the space of the whole length. A file system without
// SEEK_DATA answers with the whole file, and an error counts as data too,
// so nothing is skipped on a guess.
bool next_data(int fd, int64_t at, int64_t to, int64_t *start, int64_t *end) {
    if (at >= to) return false;
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) return false;
    if (data < 0) {
        *start = at;
        *end = to;
        return true;
    }
    if (data >= to) return false;
    const off_t hole = lseek(fd, data, SEEK_HOLE);
    *start = data;
    *end = hole < 0 || hole > to ? to : hole;
    return true;
}

// The bytes of [from, to) that a pass writes: for the extended engine,
// those that hold data; for the first tier, every one.
int64_t bytes_of_pass(const overwrite &job, int64_t from, int64_t to) {
    if (!job.c.settings->extended) return to - from;
    int64_t bytes = 0;
    for (int64_t at = from, start, end; next_data(job.fd, at, to, &start, &end); at = end)
        bytes += end - start;
    return bytes;
}

// Writes one pass over [from, to), up to its sync: 1 when the pass wrote
// and must now reach the device, 0 when it had nothing to write, -1 for a
// failure.
int write_pass(overwrite &job, int32_t pass_index, int64_t from, int64_t to) {
    call &c = job.c;
    if (cancelled(c)) return fail(c, ECANCELED, MSG_FILE_CANCELLED);
    const shred_pattern pattern = pattern_of_pass(job, pass_index);
    report_pass(job, SHRED_EVENT_PASS_STARTED, pass_index, pattern.kind);
    if (!c.settings->extended) {
        if (write_span(job, pass_index, pattern, from, to) != 0) return -1;
    } else {
        // Only the spans that hold data, each as a whole file would be; an
        // empty file, or one of holes only, has no pass to write or sync
        // (the first tier seeks and syncs all the same).
        bool wrote = false;
        for (int64_t at = from, start, end; next_data(job.fd, at, to, &start, &end); at = end) {
            if (write_span(job, pass_index, pattern, start, end) != 0) return -1;
            wrote = true;
        }
        if (!wrote) return 0;
    }
    report_pass(job, SHRED_EVENT_SYNCING, pass_index, pattern.kind);
    return 1;
}

void report_file(call &c, shred_event_kind kind, const char *display, const status &file) {
    if (c.settings->on_event == nullptr) return;
    shred_event event = event_of(kind, display);
    event.entry_type = SHRED_ENTRY_FILE;
    event.file_size = file.size;
    event.link_count = static_cast<int64_t>(file.nlink);
    event.placement = c.placement;
    char lower[256];
    if (kind == SHRED_EVENT_FILE_DONE && c.placement == SHRED_PLACEMENT_COPIED) {
        placement_lower_layers(file.dev, lower, sizeof lower);
        event.message = lower;
    }
    if (kind == SHRED_EVENT_FILE_FAILED) {
        event.error = c.outcome.error;
        event.message = c.outcome.message;
        event.stage = c.stage;
    }
    emit(c, event);
}

}  // namespace

// One file's shred from its examination to its end, in steps: it stops
// wherever a pass must reach the device before anything else happens to
// the file, so that a caller may keep many files' syncs in flight at once
// and take each file up again when its sync has returned.
struct file_state {
    file_state(call &c_, const entry_ref &e_, uint64_t max_links_, bool named_)
        : c(c_), e(e_), max_links(max_links_), named(named_),
          job{c_, -1, nullptr, e_.display, 0, 0, 0, nullptr, nullptr, &direct, {}} {}
    file_state(const file_state &) = delete;
    file_state &operator=(const file_state &) = delete;

    call &c;
    entry_ref e;
    uint64_t max_links;
    bool named;
    opened_file file;
    placement where;
    bool evidence = false;
    buffer_guard own_buffer;  // where the caller lends none
    keyed_stream stream;
    direct_io direct;
    overwrite job;
    int64_t start_ms = 0;
    int64_t covered = 0;  // of the file's length, what the passes cover
    int64_t from = 0;     // the range the passes are overwriting
    int64_t to = 0;
    int round = 0;  // of overwriting what the file grew by
    int32_t pass_index = 0;
    bool caller_removes = false;
};

// A file's state lives in the run's own storage while the file is under
// way: constructed at its start and destroyed (its descriptors closed) at
// its end. Raw storage, not std::optional, whose empty state would zero
// all of it for every file.
struct file_run {
    file_run() {}
    ~file_run() { end(); }
    file_run(const file_run &) = delete;
    file_run &operator=(const file_run &) = delete;

    template <typename... Args>
    file_state &begin(Args &&...args) {
        state = new (storage) file_state(static_cast<Args &&>(args)...);
        return *state;
    }
    void end() {
        if (state != nullptr) state->~file_state();
        state = nullptr;
    }

    file_state *state = nullptr;
    alignas(file_state) unsigned char storage[sizeof(file_state)];
};

namespace {

// A pass has reached the device (or had nothing to write): where it
// landed is noted, and the next pass is due.
void pass_done(file_state &s) {
    // The last window of a pass written behind has landed with its sync.
    direct_io &direct = s.direct;
    if (direct.pending_to > direct.pending_from)
        posix_fadvise(s.job.fd, direct.pending_from, direct.pending_to - direct.pending_from,
                      POSIX_FADV_DONTNEED);
    direct.pending_from = direct.pending_to = 0;
    if (s.job.where != nullptr) placement_after_pass(*s.job.where);
    ++s.pass_index;
}

// After every pass over the range: the range of what the file grew by
// while they ran (another writer appending), until its length holds still.
// 1 when there is a new range, 0 when the overwrite is done, -1 when the
// file kept growing.
int next_range(file_state &s) {
    status now;
    if (examine_fd(s.job.fd, &now) != 0 || now.size <= s.covered) return 0;
    if (s.round == kGrowthRounds) return fail(s.c, EBUSY, MSG_KEPT_GROWING, s.e.display);
    ++s.round;
    s.job.bytes_total += bytes_total_of(s.job.pass_count, bytes_of_pass(s.job, s.covered, now.size));
    s.from = s.covered;
    s.to = now.size;
    s.covered = now.size;
    s.pass_index = 0;
    return 1;
}

// Writes passes until one must reach the device (kAwaitingSync), or the
// overwrite has ended: 0, or -1 with the failure recorded.
int run_passes(file_state &s) {
    for (;;) {
        if (s.pass_index == s.job.pass_count) {
            const int next = next_range(s);
            if (next <= 0) return next;
        }
        const int wrote = write_pass(s.job, s.pass_index, s.from, s.to);
        if (wrote < 0) return -1;
        if (wrote > 0) return kAwaitingSync;
        pass_done(s);
    }
}

int end_removed(file_state &s, int removed);

// The file's other names, where the caller counted them, looked up again:
// before the first write, a name gone leaves the file in place; after the
// passes, it fails the file, which then keeps its name and its length.
int check_names(file_state &s, bool after_passes) {
    const names_check *names = s.e.names;
    if (names == nullptr || names->check(names->argument, s.c, s.e.examined, after_passes) == 0)
        return 0;
    restore_mode(s.file);
    return after_passes ? -1 : SHRED_REASON_HARD_LINKS;
}

// Everything after the overwrite: the file emptied, renamed and unlinked
// (or, where the caller removes it, kAwaitingRemoval). Returns as
// begin_examined() does.
int end_examined(file_state &s, int overwritten) {
    call &c = s.c;
    c.placement = s.evidence ? placement_class(s.where) : 0;
    if (overwritten != 0) {
        restore_mode(s.file);
        return -1;
    }
    if (check_names(s, true) != 0) return -1;
    s.direct.stop();
    s.own_buffer.free_now();
    c.stage = SHRED_STAGE_REMOVE;
    // Every pass's own sync has returned already: a sync of the truncation
    // adds nothing to what reached the device (the first tier keeps it).
    truncate_file(s.file, !c.settings->extended);
    c.outcome.passes_completed += s.job.pass_count;
    if (s.caller_removes) return kAwaitingRemoval;
    return end_removed(s, remove_file(c, s.e, s.file));
}

// After the removal: 0, or -1 when it failed (recorded).
int end_removed(file_state &s, int removed) {
    call &c = s.c;
    if (removed != 0) {
        restore_mode(s.file);
        return -1;
    }
    // A named file's removal is made durable here; a walk syncs each
    // directory once, after all of its removals.
    c.stage = SHRED_STAGE_SYNC_DIRECTORY;
    if (c.settings->extended && s.named && sync_directory(c, s.e.dir_fd, s.e.display) != 0) return -1;
    if (c.settings->publish) publish_stats(1, s.job.bytes_written, s.job.pass_count, now_ms() - s.start_ms);
    return 0;
}

// Everything after the examination, for a file that passed every rule, up
// to the first pass's sync. Returns kAwaitingSync, 0, -1 for a failure, or
// the SHRED_REASON_* of a file left in place by rule (the failure recorded
// all the same). A dry run goes the same way, each change only checked and
// predicted. `lent`: a buffer of SHRED_BUFFER_SIZE bytes the caller lends
// for each step, or null for the file's own.
int begin_examined(file_state &s, uint8_t *lent) {
    call &c = s.c;
    const entry_ref &e = s.e;
    // A walk's entry may vanish between its examination and its opening
    // (removed by someone else): it is passed over, as the walker passes
    // over an entry gone before its examination.
    if (int probed = probe_for_writing(c, e, s.max_links, &s.file, c.settings->extended && !s.named))
        return probed;
    if (c.has(SHRED_FLAG_DRY_RUN)) {
        report_file(c, SHRED_EVENT_FILE_STARTED, e.display, e.examined);
        s.caller_removes = false;  // a dry run only predicts the removal
        if (int refused = check_names(s, false)) return refused;
        c.stage = SHRED_STAGE_REMOVE;
        return remove_file(c, e, s.file);
    }
    // The map before the open for writing: on an overlay, the lower layer's.
    // Only the extended call reports where passes landed.
    s.evidence = c.settings->extended;
    if (s.evidence) placement_read_only(s.where, s.file.probe.get(), s.file.probed);
    if (int opened = open_for_writing(c, e, s.max_links, &s.file)) return opened;
    if (int refused = check_names(s, false)) return refused;
    report_file(c, SHRED_EVENT_FILE_STARTED, e.display, e.examined);
    c.stage = SHRED_STAGE_WRITE;

    uint8_t *buffer = lent != nullptr ? lent : s.own_buffer.allocate(e.examined.size);
    if (buffer == nullptr) {
        restore_mode(s.file);
        return fail(c, ENOMEM, MSG_NO_BUFFER, static_cast<unsigned>(kBufferSize));
    }
    if (s.evidence) {
        placement_opened(s.where, s.file.fd.get());
        placement_journal(s.where, static_cast<uint8_t>(journal_copies_of(c, s.file.fd.get(),
                                                                          s.file.opened)));
    }
    s.start_ms = now_ms();
    const bool keyed = c.settings->extended && !c.has(SHRED_FLAG_KERNEL_RANDOM) && e.examined.size > 0;
    if (keyed) s.stream.start();
    if (c.settings->extended && e.examined.size >= kDirectFrom)
        s.direct.start(s.file.fd.get(), e.examined, c.ring, c.settings->kernel_workers);
    overwrite &job = s.job;
    job.fd = s.file.fd.get();
    job.buffer = buffer;
    job.pass_count = c.settings->passes + (c.has(SHRED_FLAG_ZERO_PASS) ? 1 : 0);
    job.where = s.evidence ? &s.where : nullptr;
    job.stream = keyed ? &s.stream : nullptr;
    job.bytes_total = bytes_total_of(job.pass_count, bytes_of_pass(job, 0, e.examined.size));
    s.to = s.covered = e.examined.size;
    const int step = run_passes(s);
    return step == kAwaitingSync ? step : end_examined(s, step);
}

// Takes the file up again once the pass's sync has returned with
// sync_error (0, or its errno).
int resume_examined(file_state &s, int sync_error, uint8_t *lent) {
    if (lent != nullptr) s.job.buffer = lent;
    int step;
    if (sync_error != 0 && !sync_unsupported(sync_error)) {
        // A pass that may not have reached the device is not a pass done.
        s.c.stage = SHRED_STAGE_SYNC;
        step = fail(s.c, sync_error, MSG_SYNC_FAILED, s.pass_index + 1, s.e.display,
                    strerror(sync_error));
    } else {
        pass_done(s);
        step = run_passes(s);
    }
    return step == kAwaitingSync ? step : end_examined(s, step);
}

}  // namespace

int sync_directory(call &c, int dir_fd, const char *display) {
    // A pinned directory may be a path-only descriptor, which cannot be
    // synced: the directory itself is reopened through it, once (through
    // "." where /proc is not usable).
    fd_guard reopened;
    const int flags = fcntl(dir_fd, F_GETFL);
    if (flags >= 0 && (flags & O_PATH) != 0) {
        reopened.reset(reopen_fd(dir_fd, O_RDONLY | O_DIRECTORY));
        if (reopened.get() < 0 && errno == EOPNOTSUPP)
            reopened.reset(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (reopened.get() < 0) {
            int error = errno;
            return fail(c, error, MSG_DIR_SYNC_FAILED, display, strerror(error));
        }
    }
    if (fsync(reopened.get() >= 0 ? reopened.get() : dir_fd) == 0 || sync_unsupported(errno))
        return 0;
    int error = errno;
    return fail(c, error, MSG_DIR_SYNC_FAILED, display, strerror(error));
}

int32_t settle_passes(shred_method method, int32_t passes) {
    int32_t count = method == SHRED_METHOD_CUSTOM ? passes : method_passes(method);
    return count < 1 ? 1 : count;
}

uint64_t max_links_of(const call &c, bool named) {
    // The first tier's named file may have other names: its caller chose
    // it. Everywhere else, a name added since the examination stops it.
    if (c.has(SHRED_FLAG_ALLOW_HARD_LINKS) || (named && c.settings->first_tier)) return kAnyLinks;
    return 1;
}

namespace {

// A file not proven in place under SHRED_FLAG_REQUIRE_IN_PLACE: its class,
// with where the old data stays where the class knows it.
int not_in_place(call &c, const char *display, const status &examined) {
    char hint[320] = "";
    if (c.placement == SHRED_PLACEMENT_COPIED) {
        char lower[256];
        placement_lower_layers(examined.dev, lower, sizeof lower);
        snprintf(hint, sizeof hint, "%s%s", MSG_HINT_COPIED,
                 lower[0] != '\0' ? lower : "(not named)");
    } else if (c.placement == SHRED_PLACEMENT_JOURNALED) {
        snprintf(hint, sizeof hint, "%s", MSG_HINT_JOURNALED);
    }
    return fail(c, ENOTSUP, MSG_NOT_IN_PLACE, placement_name(c.placement), hint, display);
}

// The end of one file's shred: its result counted and reported. Returns 0,
// -1 for a failure, or kLeftByChoice.
int conclude_file(call &c, const char *display, const status &examined, int result) {
    if (result == kVanished) return 0;
    if (result == SHRED_REASON_DECLINED) {
        leave_in_place(c, display, SHRED_ENTRY_FILE, result, false);
        return kLeftByChoice;
    }
    if (result > 0) return leave_in_place(c, display, SHRED_ENTRY_FILE, result, true);
    if (result == 0 && c.placement != 0) count_placement(c.outcome, c.placement);
    if (result == 0 && c.has(SHRED_FLAG_REQUIRE_IN_PLACE) && !c.has(SHRED_FLAG_DRY_RUN) &&
        c.placement != SHRED_PLACEMENT_IN_PLACE) {
        c.stage = SHRED_STAGE_PLACEMENT;
        result = not_in_place(c, display, examined);
    }
    if (result != 0) {
        ++c.outcome.files_failed;
        report_file(c, SHRED_EVENT_FILE_FAILED, display, examined);
        return -1;
    }
    ++c.outcome.files_shredded;
    report_file(c, SHRED_EVENT_FILE_DONE, display, examined);
    return 0;
}

// A step's result: kAwaitingSync, kAwaitingRemoval, or the file's end,
// once its descriptors are closed.
int end_run_if_done(file_run &run, int step) {
    if (step == kAwaitingSync || step == kAwaitingRemoval) return step;
    file_state &s = *run.state;
    call &c = s.c;
    const char *display = s.e.display;
    const status &examined = s.e.examined;
    run.end();
    return conclude_file(c, display, examined, step);
}

}  // namespace

int start_file_run(file_run &run, call &c, int dir_fd, const char *name, const char *display,
                   const status &examined, uint64_t max_links, bool named, int checked,
                   uint8_t *lent, bool caller_removes, const names_check *names) {
    c.placement = 0;
    c.stage = SHRED_STAGE_OPEN;  // the caller has examined it
    run.begin(c, entry_ref{dir_fd, name, display, examined, checked, names}, max_links, named)
        .caller_removes = caller_removes;
    return end_run_if_done(run, begin_examined(*run.state, lent));
}

int end_file_run(file_run &run, int removed) {
    return end_run_if_done(run, end_removed(*run.state, removed));
}

const entry_ref &file_run_entry(const file_run &run) { return run.state->e; }

opened_file &file_run_file(file_run &run) { return run.state->file; }

int resume_file_run(file_run &run, int sync_error, uint8_t *lent) {
    return end_run_if_done(run, resume_examined(*run.state, sync_error, lent));
}

int file_run_fd(const file_run &run) { return run.state->job.fd; }

int sync_file_run(file_run &run) {
    file_state &s = *run.state;
    int result = s.c.settings->extended ? fdatasync(s.job.fd) : fsync(s.job.fd);
    return result == 0 ? 0 : errno;
}

file_run *new_file_run() { return new (std::nothrow) file_run; }

void delete_file_run(file_run *run) { delete run; }

int shred_file_at(call &c, int dir_fd, const char *name, const char *display,
                  const status &examined, uint64_t max_links, bool named, int checked,
                  const names_check *names) {
    file_run run;
    int step = start_file_run(run, c, dir_fd, name, display, examined, max_links, named, checked,
                              nullptr, false, names);
    while (step == kAwaitingSync) step = resume_file_run(run, sync_file_run(run), nullptr);
    return step;
}

int shred_named_file(call &c, int base, const char *path) {
    target named;
    if (resolve(c, base, path, named_as::file, &named) != 0) return -1;
    return shred_file_at(c, named.parent_fd(), named.name, path, named.examined,
                         max_links_of(c, true), true, named.object.get());
}

int file_internal(int base, int cwd, const char *path, shred_method method, int32_t passes,
                  const shred_context *context) {
    const guarded_cwd guarded(cwd);
    call_settings settings;
    settings.cwd = guarded.get();
    settings.first_tier = true;
    settings.method = method;
    settings.passes = settle_passes(method, passes);
    settings.cancel = context != nullptr ? context->cancel_flag : nullptr;
    settings.context = context;
    settings.publish = true;
    call c(settings);
    return shred_named_file(c, base, path);
}

}  // namespace shred

extern "C" {

int32_t shred_file_internal(const char *path, shred_method method, int32_t passes,
                            const shred_context *context) {
    return shred::file_internal(AT_FDCWD, AT_FDCWD, path, method, passes, context);
}

int32_t shred_file(const char *path, shred_method method) {
    shred::clear_error();
    return shred::file_internal(AT_FDCWD, AT_FDCWD, path, method, shred::method_passes(method), nullptr);
}

int32_t shred_file_custom(const char *path, int32_t passes) {
    shred::clear_error();
    if (passes < 1 || passes > SHRED_MAX_PASSES) {
        shred::call_settings settings;
        settings.publish = true;
        shred::call c(settings);
        return shred::fail(c, EINVAL, MSG_CUSTOM_PASSES, passes);
    }
    return shred::file_internal(AT_FDCWD, AT_FDCWD, path, SHRED_METHOD_CUSTOM, passes, nullptr);
}

}  // extern "C"
