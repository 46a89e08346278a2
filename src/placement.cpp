// SPDX-License-Identifier: MIT
// Placement evidence: the kernel's extent map of a file (FS_IOC_FIEMAP,
// which any user may ask of a file it can open), read before the passes
// and after each one. A byte whose physical place changed was written
// elsewhere: its old block is free space now. The map is read with
// FIEMAP_FLAG_SYNC, without which a file just written shows only delayed
// allocations.
//
// The map before the passes is kept as a table of merged extents (a fixed
// array); a more fragmented file keeps its tail as a digest, which proves
// the tail unmoved only when the map after it is the same.
#include "placement.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "checkpoint.h"
#include "guards.h"
#include "reopen.h"
#include "storage.h"

namespace shred {
namespace {

constexpr uint32_t kBatch = 64;  // extents asked for per ioctl
constexpr int kMaxRounds = 1 << 20;  // a map that never ends is not read to its end

constexpr uint32_t kInlineFlags = FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL;
constexpr uint32_t kEncodedFlags = FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_DATA_ENCRYPTED;
constexpr uint32_t kUnlocatedFlags = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC;

// The request and room for kBatch extents after it, as the ioctl wants.
union fiemap_batch {
    struct fiemap head;
    unsigned char room[sizeof(struct fiemap) + kBatch * sizeof(struct fiemap_extent)];
};

// Reads the whole map of fd, handing every extent to `each`, and or-ing
// every extent's flags into *flags. Returns 0 or the errno (EOPNOTSUPP
// where the file system keeps no map it will tell).
template <typename Each>
int read_map(int fd, uint32_t *flags, Each &&each) {
    fiemap_batch batch;
    const struct fiemap_extent *extents = batch.head.fm_extents;
    uint64_t start = 0;
    *flags = 0;
    for (int round = 0; round < kMaxRounds; ++round) {
        memset(&batch.head, 0, sizeof batch.head);
        batch.head.fm_start = start;
        batch.head.fm_length = FIEMAP_MAX_OFFSET - start;
        batch.head.fm_flags = FIEMAP_FLAG_SYNC;
        batch.head.fm_extent_count = kBatch;
        if (ioctl(fd, FS_IOC_FIEMAP, &batch) != 0) return errno == ENOTTY ? EOPNOTSUPP : errno;
        const uint32_t mapped = batch.head.fm_mapped_extents;
        if (mapped == 0) return 0;
        for (uint32_t k = 0; k < mapped && k < kBatch; ++k) {
            const struct fiemap_extent &e = extents[k];
            *flags |= e.fe_flags;
            each(extent{e.fe_logical, e.fe_physical, e.fe_length});
            if ((e.fe_flags & FIEMAP_EXTENT_LAST) != 0) return 0;
            start = e.fe_logical + e.fe_length;
        }
        if (start >= FIEMAP_MAX_OFFSET) return 0;
    }
    return EOVERFLOW;
}

// n * (n - 1) / 2, exact modulo 2^64.
uint64_t triangle(uint64_t n) { return n % 2 == 0 ? (n / 2) * (n - 1) : n * ((n - 1) / 2); }

void add(map_digest &d, const extent &e) {
    if (e.length == 0) return;
    const uint64_t delta = e.physical - e.logical;
    d.bytes += e.length;
    d.sum_delta += e.length * delta;
    d.sum_delta_squared += e.length * delta * delta;
    d.sum_position_delta += delta * (e.length * e.logical + triangle(e.length));
}

// The part of e at or past `from`.
extent clipped_from(const extent &e, uint64_t from) {
    if (e.logical >= from) return e;
    const uint64_t end = e.logical + e.length;
    if (end <= from) return extent{from, 0, 0};
    const uint64_t cut = from - e.logical;
    return extent{from, e.physical + cut, e.length - cut};
}

// Keeps e in the table, merged with the one before where they continue
// each other; past the table's room, in the tail digest.
void keep(placement &p, const extent &e) {
    p.before_bytes += e.length;
    if (p.overflow) {
        add(p.tail, e);
        return;
    }
    if (p.count > 0) {
        extent &last = p.before[p.count - 1];
        if (last.logical + last.length == e.logical && last.physical + last.length == e.physical) {
            last.length += e.length;
            p.table_end = e.logical + e.length;
            return;
        }
    }
    if (p.count == kPlacementExtents) {
        p.overflow = true;
        add(p.tail, e);
        return;
    }
    p.before[p.count++] = e;
    p.table_end = e.logical + e.length;
}

// The class the flags of a map settle, or 0.
int32_t class_of_flags(uint32_t flags) {
    if ((flags & FIEMAP_EXTENT_SHARED) != 0) return SHRED_PLACEMENT_SHARED;
    if ((flags & kInlineFlags) != 0) return SHRED_PLACEMENT_INLINE;
    if ((flags & kEncodedFlags) != 0) return SHRED_PLACEMENT_ENCODED;
    if ((flags & kUnlocatedFlags) != 0) return SHRED_PLACEMENT_UNKNOWN;
    return 0;
}

}  // namespace

void placement_read_only(placement &p, int probe, const status &probed) {
    // On an overlay, the open for writing copies a lower file up: the map
    // of the old data is the one read here, or none at all. Elsewhere the
    // open gives the very object probed, so the map read right after it,
    // before any byte is written, is the old data's own.
    struct statfs fs;
    p.layered = fstatfs(probe, &fs) != 0 || fs.f_type == OVERLAYFS_SUPER_MAGIC;
    if (!p.layered) return;
    p.one_device = storage::overlay_on_one_device(probe) == storage::tri::yes;
    // A reopen of the checked object, read-only: never a name, so nothing
    // exchanged in (a FIFO) is opened, and an overlay copies nothing up.
    fd_guard fd(reopen_fd(probe, O_RDONLY | O_NOCTTY | O_NONBLOCK, &probed));
    if (fd.get() < 0) return;
    uint32_t flags = 0;
    map_digest digest;
    if (read_map(fd.get(), &flags, [&](const extent &e) { add(digest, e); }) != 0) return;
    p.lower = digest;
    p.lower_read = true;
}

void placement_opened(placement &p, int fd) {
    // The map is read through the writable descriptor itself, kept for
    // every pass: the kernel tells a file's map to any descriptor of it,
    // so a file its owner may write but not read (mode 200) has one too.
    p.map = fd;
    uint32_t flags = 0;
    map_digest whole;
    int error = read_map(p.map, &flags, [&](const extent &e) {
        add(whole, e);
        keep(p, e);
    });
    // The old data's map was not read: the first map that can be read is
    // no baseline, as it may be a copy's.
    if (p.layered && !p.lower_read) {
        p.verdict = SHRED_PLACEMENT_UNKNOWN;
        return;
    }
    // A map the lower file had and the opened one has not: the open gave
    // another object, a copy up on a file system without maps.
    if (error != 0) {
        p.verdict =
            p.layered && error == EOPNOTSUPP ? SHRED_PLACEMENT_COPIED : SHRED_PLACEMENT_UNKNOWN;
        return;
    }
    p.ready = true;
    // The open for writing copied the file up from a lower layer: the
    // original stays there whole, beyond reach of the passes.
    if (p.lower_read && !(p.lower == whole)) {
        p.verdict = SHRED_PLACEMENT_COPIED;
        return;
    }
    // The same map on two file systems is no proof of one object: two
    // images made alike place a file alike. The kernel keeps a copy-up out
    // of sight (inode number, times and flags stay), so only layers on one
    // file system tell it by the map.
    if (p.layered && !p.one_device) {
        p.verdict = SHRED_PLACEMENT_UNKNOWN;
        return;
    }
    p.verdict = class_of_flags(flags);
}

void placement_journal(placement &p, uint8_t journal) { p.journal = journal; }

void placement_after_pass(placement &p) {
    if (p.verdict != 0 || !p.ready) return;
    uint32_t flags = 0;
    uint64_t confirmed = 0;
    map_digest tail;
    int next = 0;  // the first table extent that may still overlap
    int error = read_map(p.map, &flags, [&](const extent &after) {
        const uint64_t end = after.logical + after.length;
        while (next < p.count && p.before[next].logical + p.before[next].length <= after.logical)
            ++next;
        for (int k = next; k < p.count && p.before[k].logical < end; ++k) {
            const extent &was = p.before[k];
            if (was.physical - was.logical != after.physical - after.logical) continue;
            const uint64_t from = was.logical > after.logical ? was.logical : after.logical;
            const uint64_t was_end = was.logical + was.length;
            confirmed += (was_end < end ? was_end : end) - from;
        }
        if (p.overflow) add(tail, clipped_from(after, p.table_end));
    });
    if (error != 0) {
        p.verdict = SHRED_PLACEMENT_UNKNOWN;
        return;
    }
    const uint64_t table_bytes = p.before_bytes - p.tail.bytes;
    if (confirmed < table_bytes)
        p.verdict = SHRED_PLACEMENT_RELOCATED;
    else if (p.overflow && !(tail == p.tail))
        p.verdict = SHRED_PLACEMENT_UNKNOWN;
}

int32_t placement_class(const placement &p) {
    const int32_t found =
        p.verdict != 0 ? p.verdict : (p.ready ? SHRED_PLACEMENT_IN_PLACE : SHRED_PLACEMENT_UNKNOWN);
    // A journal copy outlives both the overwrite and the wipe.
    if (found != SHRED_PLACEMENT_IN_PLACE && found != SHRED_PLACEMENT_RELOCATED) return found;
    switch (static_cast<journal_copies>(p.journal)) {
        case journal_copies::kept: return SHRED_PLACEMENT_JOURNALED;
        case journal_copies::unknown: return SHRED_PLACEMENT_UNKNOWN;
        default: return found;
    }
}

const char *placement_name(int32_t placement) {
    switch (placement) {
        case SHRED_PLACEMENT_IN_PLACE: return "in place";
        case SHRED_PLACEMENT_RELOCATED: return "relocated";
        case SHRED_PLACEMENT_SHARED: return "shared";
        case SHRED_PLACEMENT_INLINE: return "inline";
        case SHRED_PLACEMENT_ENCODED: return "encoded";
        case SHRED_PLACEMENT_COPIED: return "copied";
        case SHRED_PLACEMENT_JOURNALED: return "journaled";
        default: return "unknown";
    }
}

void placement_lower_layers(dev_t dev, char *out, size_t cap) {
    storage::mount_entry mount;
    if (cap == 0) return;
    out[0] = '\0';
    if (storage::find_mount(0, dev, &mount)) storage::copy_text(out, cap, mount.lower);
}

}  // namespace shred
