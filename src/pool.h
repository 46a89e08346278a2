// SPDX-License-Identifier: MIT
// A walk's file workers: up to the call's thread count of threads, each
// with several files whose syncs are in flight together. They live for one
// call; a thread that cannot be created only means fewer threads.
#ifndef SHRED_POOL_H
#define SHRED_POOL_H

#include "call.h"
#include "safety.h"

namespace shred {

// How the walk learns that a file it queued has ended: the `owner` it
// queued the file with, and shred_file_at()'s result. Called on the walk's
// own thread, from queue_file(), wait_for_files() and stop_file_pool(),
// never with the pool's lock held; each file's outcome is merged into the
// walk's call before.
using file_ended_fn = void (*)(void *walk, void *owner, int result);

// Starts up to c.settings->threads workers for c's walk; null when none could start
// (the walk then shreds every file itself). Sets c.event_lock and
// c.stop_all, so that events and stops reach every thread.
file_pool *start_file_pool(call &c, file_ended_fn ended, void *walk);
// Waits for every queued file, hands each on, joins the workers and frees
// the pool.
void stop_file_pool(call &c, file_pool *pool);

// Hands one file to the workers, unless a worker has it already (under its
// temporary name, the walk's directory stream may list a file once more).
// The directory descriptor, the name's and path's storage and `examined`
// are copied; dir_fd and *dir_listed (false until directory_read() sets
// it) must last until the file has been handed back.
// Waits while every task slot is taken, handing on ended files meanwhile.
// Returns false when the file was not queued (a worker has it).
bool queue_file(call &c, file_pool *pool, int dir_fd, const char *name, const char *path,
                const status &examined, void *owner, const bool *dir_listed);
// Tells the workers that the walk has read a directory to its end: no more
// of its files will come, so no worker's chain of names may wait for them.
// Sets *listed, the flag its files were queued with, under the pool's lock.
void directory_read(file_pool *pool, bool *listed);

// Waits until a file with the workers ends and hands on every file that
// has: false, at once, when no file is with them.
bool wait_for_files(call &c, file_pool *pool);

}  // namespace shred

#endif  // SHRED_POOL_H
