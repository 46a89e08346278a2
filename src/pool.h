// SPDX-License-Identifier: MIT
// A walk's file workers: up to the call's thread count of files of one
// walk shredded at once. They live for one call; a thread that cannot be
// created only means fewer threads.
#ifndef SHRED_POOL_H
#define SHRED_POOL_H

#include "call.h"
#include "safety.h"

namespace shred {

// Starts up to c.threads workers for c's walk; null when none could start
// (the walk then shreds every file itself). Sets c.event_lock and
// c.stop_all, so that events and stops reach every thread.
file_pool *start_file_pool(call &c);
// Waits for every queued file, merges what remains into c, joins the
// workers and frees the pool.
void stop_file_pool(call &c, file_pool *pool);

// Hands one file of walk level `level` to the workers, unless a worker has
// it already (under its temporary name, the walk's directory stream may
// list a file once more). The directory descriptor must stay open until
// finish_level() has returned for that level. Waits while every task slot
// is taken, merging finished files into c meanwhile.
void queue_file(call &c, file_pool *pool, int dir_fd, const char *name, const char *path,
                const status &examined, int level);
// Waits until no file of `level` is queued or running, merging each into c;
// true when one of them failed.
// A file left in place by the caller's choice sets *held.
bool finish_level(call &c, file_pool *pool, int level, bool *held);

}  // namespace shred

#endif  // SHRED_POOL_H
