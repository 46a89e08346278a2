// SPDX-License-Identifier: MIT
// The threads of one call: a pool of file workers for a walk, and a ring of
// random chunks made ahead for one large file. Both live for one call; a
// thread that cannot be created only means fewer threads.
#ifndef SHRED_PARALLEL_H
#define SHRED_PARALLEL_H

#include <stddef.h>
#include <stdint.h>

#include "call.h"
#include "safety.h"

namespace shred {

// Most threads one call uses, whatever it asks for.
constexpr int32_t kMaxThreads = 64;

// ---- A walk's file workers ----------------------------------------------

// Starts up to c.threads workers for c's walk; null when none could start
// (the walk then shreds every file itself). Sets c.event_lock and
// c.stop_all, so that events and stops reach every thread.
file_pool *start_file_pool(call &c);
// Waits for every queued file, merges what remains into c, joins the
// workers and frees the pool.
void stop_file_pool(call &c, file_pool *pool);

// Hands one file of walk level `level` to the workers. The directory
// descriptor must stay open until finish_level() has returned for that
// level. Waits while every task slot is taken, merging finished files into
// c meanwhile.
void queue_file(call &c, file_pool *pool, int dir_fd, const char *name, const char *path,
                const status &examined, int level);
// Waits until no file of `level` is queued or running, merging each into c;
// true when one of them failed.
bool finish_level(call &c, file_pool *pool, int level);

// ---- Random chunks made ahead -----------------------------------------

// Starts c.threads fillers, each with a chunk buffer; null when none could
// start (the engine then fills its own buffer, as with one thread).
random_ring *start_random_ring(int32_t threads);
void stop_random_ring(random_ring *ring);

// Begins a random pass of `chunks` chunks, the last `last_length` bytes long.
void ring_begin_pass(random_ring *ring, int64_t chunks, size_t last_length);
// The next chunk, in order, once it is filled; its length through `length`.
const uint8_t *ring_next(random_ring *ring, size_t *length);
// The chunk from ring_next() is written; its buffer may be filled again.
void ring_release(random_ring *ring);
// Ends the pass, early or not: waits for every filler to leave its buffer.
void ring_end_pass(random_ring *ring);

}  // namespace shred

#endif  // SHRED_PARALLEL_H
