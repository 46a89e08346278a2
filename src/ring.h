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

// Begins a random pass of `chunks` chunks, the last `last_length` bytes long.
void ring_begin_pass(random_ring *ring, int64_t chunks, size_t last_length);
// A buffer of fresh random bytes for the pass's next chunk, once one is
// filled; the chunk's length through `length`.
const uint8_t *ring_next(random_ring *ring, size_t *length);
// The chunk from ring_next() is written; its buffer goes to be filled again.
void ring_release(random_ring *ring);
// Ends the pass, early or not. The fillers go on filling for the next one.
void ring_end_pass(random_ring *ring);

}  // namespace shred

#endif  // SHRED_RING_H
