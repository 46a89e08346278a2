// SPDX-License-Identifier: MIT
// Random chunks made ahead for one large file, by filler threads that live
// for one call; a thread that cannot be created only means fewer threads.
#ifndef SHRED_RING_H
#define SHRED_RING_H

#include <stddef.h>
#include <stdint.h>

namespace shred {

struct random_ring;

// Starts up to `threads` fillers, each with a chunk buffer; null when none
// could start (the engine then fills its own buffer, as with one thread).
random_ring *start_random_ring(int32_t threads);
void stop_random_ring(random_ring *ring);

// A whole buffer of fresh random bytes, once a filler has made one; the
// caller writes what it needs of it, then gives it back to be filled again.
uint8_t *ring_take(random_ring *ring);
void ring_give_back(random_ring *ring, uint8_t *buffer);

}  // namespace shred

#endif  // SHRED_RING_H
