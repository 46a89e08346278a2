// SPDX-License-Identifier: MIT
// Where a file's passes landed: its extent map read before and after, and
// the class of what happened (SHRED_PLACEMENT_*).
#ifndef SHRED_PLACEMENT_H
#define SHRED_PLACEMENT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "guards.h"
#include "safety.h"
#include "shred.h"

namespace shred {

// Merged extents kept of the map before the passes; the rest of a more
// fragmented file is compared by digest only.
constexpr int kPlacementExtents = 512;

struct extent {
    uint64_t logical;
    uint64_t physical;
    uint64_t length;
};

// Blocks of a map, merged and split alike: equal for two maps that put
// every byte at the same place, whatever extents they cut it into.
struct map_digest {
    uint64_t bytes = 0;
    uint64_t sum_delta = 0;
    uint64_t sum_delta_squared = 0;
    uint64_t sum_position_delta = 0;

    bool operator==(const map_digest &) const = default;
};

// One file's evidence, gathered as the engine goes.
struct placement {
    int32_t verdict = 0;     // a class already settled (shared, inline...), 0 while open
    int map = -1;             // the writable descriptor, borrowed for the maps after the open
    bool layered = false;    // on an overlay: the open for writing may copy the file up
    bool one_device = false;  // ... whose layers all lie on one file system
    bool lower_read = false;  // the read-only descriptor's map was read
    map_digest lower;         // that map: the old data's own, before any copy-up
    uint8_t journal = 0;      // a journal_copies of the file, once opened
    bool ready = false;       // the map before the passes is held
    int count = 0;            // extents in `before`
    bool overflow = false;    // more than kPlacementExtents: the tail is in `tail`
    uint64_t table_end = 0;   // logical end of what `before` holds
    map_digest tail;          // everything past table_end
    uint64_t before_bytes = 0;
    extent before[kPlacementExtents];
};

// Before the file is opened for writing, on an overlay: its map through a
// read-only reopen of `probe`, the checked O_PATH descriptor of the
// examined file (`probed`), which is the lower layer's. Off an overlay it
// only notes that there is none.
void placement_read_only(placement &p, int probe, const status &probed);
// Right after the open for writing: the map the passes start from, read
// through the writable descriptor `fd`, which must stay open until the
// last placement_after_pass(). On an overlay it is judged against the old
// data's own map, read before.
void placement_opened(placement &p, int fd);
// What the journal keeps of the file's data after the call (a
// journal_copies, from checkpoint.h).
void placement_journal(placement &p, uint8_t journal);
// After every pass's sync: did every byte mapped before stay where it was?
void placement_after_pass(placement &p);
// The class of the file once its passes are done.
int32_t placement_class(const placement &p);
// "in place", "relocated", ... for messages.
const char *placement_name(int32_t placement);
// The lower layers of the overlay with device number `dev`, as mounted,
// into out (cap bytes); "" when they cannot be read.
void placement_lower_layers(dev_t dev, char *out, size_t cap);

}  // namespace shred

#endif  // SHRED_PLACEMENT_H
