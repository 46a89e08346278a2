// SPDX-License-Identifier: MIT
// Random chunks made ahead for one large file, by filler threads that live
// for one call; a thread that cannot be created only means fewer threads.
#ifndef SHRED_FILLERS_H
#define SHRED_FILLERS_H

#include <stddef.h>
#include <stdint.h>

namespace shred {

struct random_fillers;

// Starts up to `threads` fillers, each with a chunk buffer; null when none
// could start (the engine then fills its own buffer, as with one thread).
random_fillers *start_fillers(int32_t threads);
void stop_fillers(random_fillers *fillers);

// A whole buffer of fresh random bytes, once a filler has made one; the
// caller writes what it needs of it, then gives it back to be filled again.
uint8_t *take_filled(random_fillers *fillers);
void give_back_filled(random_fillers *fillers, uint8_t *buffer);

}  // namespace shred

#endif  // SHRED_FILLERS_H
