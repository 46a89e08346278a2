// SPDX-License-Identifier: MIT
// A walk's file workers.
//
// The walker stays on the calling thread and hands regular files to
// workers through a table of task slots. A worker writes a file's pass,
// hands the pass's data sync to its own io_uring, and goes on to its next
// file meanwhile; it takes a file up again only from its sync's
// completion, so each file's passes still reach the device one after the
// other while many files' syncs are in flight together, where the journal
// merges them into few commits. Where io_uring is refused, each worker
// syncs its file itself, one file at a time.
//
// Each file under way has its own copy of the call's settings and its own
// outcome; only the walker merges outcomes, when it hands an ended file
// back, so its own bookkeeping never needs a lock. The slots are kept as
// index lists (a ring of queued slots in order, stacks of free and ended
// ones), so no step walks the whole table under the lock but the check
// for a worker's own file, over a compact table of identities.
#include "pool.h"

#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <atomic>
#include <new>

#include "engine.h"
#include "guards.h"
#include "jobs.h"
#include "resolve.h"
#include "uring.h"

namespace shred {

namespace {

// Files of one worker in flight at once, each waiting for its pass's sync
// in the worker's ring. On a tree of 10,000 files of 4 KiB with the
// 8 workers, 8 in flight each took 0.92 s, 16 took 0.59 s and 32
// took 0.55 s (rm -r: 0.78 s); see the default thread count.
constexpr int kSyncsPerWorker = 32;
// A file of this many bytes or more is written alone, its syncs made on
// the spot: its passes take its worker's time, and it holds direct-I/O
// buffers that many files in flight would multiply.
constexpr int64_t kWrittenAloneFrom = int64_t{1} << 20;
// Descriptors left for everything else the process does. Each file in
// flight holds two (the checked probe and the writable descriptor), each
// worker five more (its ring, its file's direct I/O, and the file that
// holds its chain of names).
constexpr rlim_t kSpareDescriptors = 256;

// A deferred slot holds another name of a file that another slot has
// queued or under way: it is queued once that slot has ended.
enum class slot_state : uint8_t { free, queued, running, done, deferred };

struct file_task {
    int dir_fd;
    int result;
    void *owner;
    const bool *dir_listed;  // the walk has read the directory to its end
    int waits_for;           // deferred: the slot of the same file it follows
    bool deferred;           // it was: its name is examined again at its start
    bool wanted;             // a name of its file waits for it: no chain may hold it
    status examined;
    char name[NAME_MAX + 1];
    char path[kPathCapacity];
    shred_outcome outcome;
};

struct identity {
    dev_t dev;
    ino_t ino;
};

// One file of a worker's under way: its run, its own copy of the call,
// and the task slot it came from.
const call_settings kIdle{};  // a free run slot's call, until it takes a file

struct run_slot {
    file_run *run = nullptr;
    int task = -1;  // -1: free
    bool in_ring = false;
    call own{kIdle};
};

struct worker {
    file_pool *pool = nullptr;
    pthread_t thread{};
    io_queue ring;
    bool ring_ok = false;
    uint8_t *buffer = nullptr;  // lent to each file while it is stepped
    int capacity = 1;           // files whose syncs are in flight at once
    int in_ring = 0;
    // The file emptied last in chain.dir_fd, holding the chain's name, and
    // its chain; the file stays under way until its name is gone.
    run_slot *held = nullptr;
    name_chain chain;
    // The chain's name as the walk sees it, under the pool's lock: its
    // directory, -1 while nothing is held.
    int shown_dir_fd = -1;
    char shown_name[sizeof name_chain::temp];
    run_slot runs[kSyncsPerWorker + 1];  // the files in flight and the held one
};

}  // namespace

struct file_pool {
    pthread_mutex_t mutex;
    pthread_cond_t work;  // a slot was queued, or the pool closes
    pthread_cond_t done;  // a slot ended
    pthread_mutex_t event_lock;
    std::atomic<bool> stop_all;
    bool closing;
    const call_settings *settings;  // the walk's, shared with every file
    file_ended_fn ended;
    void *walk;
    int thread_count;  // workers started
    int startable;     // workers that may start: fewer once a thread could not be created
    int worker_count;
    worker *workers;  // worker_count of them
    int slot_count;
    file_task *slots;
    slot_state *states;
    identity *ids;
    int *free_slots;  // a stack
    int free_count;
    int *queue;  // a ring of queued slots, in order
    int queue_head;
    int queue_count;
    int *ended_slots;  // a stack of slots ended and not yet handed back
    int ended_count;
};

namespace {

// Takes the next queued slot. Caller holds the mutex.
int take_queued(file_pool &pool) {
    const int k = pool.queue[pool.queue_head];
    pool.queue_head = (pool.queue_head + 1) % pool.slot_count;
    --pool.queue_count;
    pool.states[k] = slot_state::running;
    return k;
}

// The next queued slot, or -1 at once when none is queued.
int take_task(file_pool &pool) {
    mutex_guard lock(pool.mutex);
    return pool.queue_count > 0 ? take_queued(pool) : -1;
}

// Queues the slot deferred behind slot k, if any. Caller holds the mutex.
void queue_deferred(file_pool &pool, int k) {
    for (int j = 0; j < pool.slot_count; ++j) {
        if (pool.states[j] != slot_state::deferred || pool.slots[j].waits_for != k) continue;
        pool.states[j] = slot_state::queued;
        pool.queue[(pool.queue_head + pool.queue_count) % pool.slot_count] = j;
        ++pool.queue_count;
        pthread_cond_signal(&pool.work);
        return;
    }
}

void end_task(file_pool &pool, int k, int result, const shred_outcome &outcome) {
    pool.slots[k].result = result;
    pool.slots[k].outcome = outcome;
    mutex_guard lock(pool.mutex);
    pool.states[k] = slot_state::done;
    pool.ended_slots[pool.ended_count++] = k;
    queue_deferred(pool, k);
    pthread_cond_signal(&pool.done);
}

bool is_chain_name(const file_pool &pool, int dir_fd, const char *name);

void follow_step(worker &w, run_slot &slot, int step);
void await_sync(worker &w);

// Shows the walk the chain's name, or that there is none. The walk may
// list that name and examine the file it holds then, and by the time it
// would queue it, the name may hold the worker's next file: it must pass
// over the name as it passes over a worker's own file.
void show_chain(worker &w) {
    const int dir_fd = w.held != nullptr ? w.chain.dir_fd : -1;
    if (dir_fd == w.shown_dir_fd && (dir_fd < 0 || strcmp(w.shown_name, w.chain.temp) == 0))
        return;
    mutex_guard lock(w.pool->mutex);
    w.shown_dir_fd = dir_fd;
    memcpy(w.shown_name, w.chain.temp, sizeof w.shown_name);
}

// The held file's removal has a result: it ends.
void end_held(worker &w, int result) {
    run_slot &held = *w.held;
    w.held = nullptr;
    follow_step(w, held, end_file_run(*held.run, result));
}

// Ends the chain of names: the held file's last name is unlinked. Before
// the worker waits for work and before it empties a file of another
// directory, so that no directory waits for its last file longer than the
// worker's syncs in flight take.
void close_chain_of(worker &w) {
    if (w.held == nullptr) return;
    run_slot &held = *w.held;
    end_held(w, close_chain(held.own, file_run_entry(*held.run), file_run_file(*held.run),
                            w.chain));
    show_chain(w);
}

// Removes an emptied file through the worker's chain of names: it takes the
// held file's name, or starts the chain; the file it removes ends.
void remove_through_chain(worker &w, run_slot &slot) {
    const entry_ref &e = file_run_entry(*slot.run);
    opened_file &file = file_run_file(*slot.run);
    if (w.held != nullptr && w.chain.dir_fd != e.dir_fd) close_chain_of(w);
    chained result;
    if (w.held == nullptr) {
        result = hold_file(slot.own, e, file, w.chain);
    } else {
        run_slot &held = *w.held;
        chained held_end = chained::held;
        result = pass_name_on(slot.own, e, file, held.own, file_run_entry(*held.run),
                              file_run_file(*held.run), w.chain, &held_end);
        if (held_end != chained::held) end_held(w, held_end == chained::removed ? 0 : -1);
    }
    if (result == chained::held) w.held = &slot;
    // The name stays shown while it passes from file to file.
    show_chain(w);
    if (result == chained::held) return;
    follow_step(w, slot, end_file_run(*slot.run, result == chained::removed ? 0 : -1));
}

// A step's result: a sync to submit, a removal through the chain, else the
// file's end. Where the ring refuses the sync, the worker syncs this file
// and every later one itself.
void follow_step(worker &w, run_slot &slot, int step) {
    for (;;) {
        if (step == kAwaitingRemoval) {
            if (slot.in_ring) --w.in_ring;
            slot.in_ring = false;
            return remove_through_chain(w, slot);
        }
        if (step != kAwaitingSync) break;
        if (w.ring_ok && w.ring.submit_data_sync(file_run_fd(*slot.run),
                                                 static_cast<unsigned>(&slot - w.runs)) == 0) {
            if (!slot.in_ring) ++w.in_ring;
            slot.in_ring = true;
            return;
        }
        w.ring_ok = false;
        step = resume_file_run(*slot.run, sync_file_run(*slot.run), w.buffer);
    }
    if (slot.in_ring) --w.in_ring;
    slot.in_ring = false;
    const int task = slot.task;
    slot.task = -1;
    end_task(*w.pool, task, step, slot.own.outcome);
}

// A deferred name, once its file's slot has ended, is examined again: a
// name gone by now (the worker's own temporary name, unlinked since) or a
// worker's chain name is passed over; the same file is taken as it is now
// (emptied, with one name less); anything else goes on with the walk's
// examination, which the engine then finds changed. False: passed over.
bool examine_deferred(file_pool &pool, file_task &task) {
    mutex_guard lock(pool.mutex);
    status now;
    if (examine_at(task.dir_fd, task.name, false, &now) != 0) return false;
    if (is_chain_name(pool, task.dir_fd, task.name)) return false;
    if (same_entry(now, task.examined)) task.examined = now;
    return true;
}

// A file's own unit of the walk's call: the walk's settings, the pool's
// event lock and stop, and an outcome of its own, so that only what the
// file did is merged into the walk's, never what the walk had counted.
call file_call(file_pool &pool) {
    call own(*pool.settings);
    own.event_lock = &pool.event_lock;
    own.stop_all = &pool.stop_all;
    return own;
}

void start_task(worker &w, int k) {
    file_pool &pool = *w.pool;
    file_task &task = pool.slots[k];
    if (task.deferred && !examine_deferred(pool, task)) return end_task(pool, k, 0, shred_outcome{});
    run_slot *slot = nullptr;
    for (run_slot &candidate : w.runs)
        if (candidate.task < 0 && candidate.run != nullptr) {
            slot = &candidate;
            break;
        }
    if (slot == nullptr || task.examined.size >= kWrittenAloneFrom || !w.ring_ok) {
        call own = file_call(pool);
        // A large file's direct writes go through the worker's own ring,
        // once every sync in it has returned, instead of a ring of their own.
        if (task.examined.size >= kWrittenAloneFrom && w.capacity >= int{kDirectRingDepth}) {
            while (w.in_ring > 0 && w.ring_ok) await_sync(w);
            if (w.ring_ok) own.ring = &w.ring;
        }
        const int result = shred_file_at(own, task.dir_fd, task.name, task.path, task.examined,
                                         max_links_of(own, false), false);
        // A ring that could not be drained of the file's writes may still
        // hold some: no sync goes through it again.
        if (own.ring != nullptr && !w.ring.idle()) w.ring_ok = false;
        return end_task(pool, k, result, own.outcome);
    }
    slot->task = k;
    slot->own = file_call(pool);
    const int step =
        start_file_run(*slot->run, slot->own, task.dir_fd, task.name, task.path, task.examined,
                       max_links_of(slot->own, false), false, -1, w.buffer, true);
    follow_step(w, *slot, step);
}

// Waits for one sync in the ring and takes its file up again. Where the
// wait itself fails, nothing can be learnt of the syncs in flight: their
// files fail (a second sync could miss a writeback error that the first
// one consumed), and the worker syncs on the spot from then on.
void await_sync(worker &w) {
    unsigned tag = 0;
    int64_t result = 0;
    if (w.ring.wait(&tag, &result) != 0) {
        w.ring_ok = false;
        for (run_slot &slot : w.runs)
            if (slot.in_ring) follow_step(w, slot, resume_file_run(*slot.run, EIO, w.buffer));
        return;
    }
    run_slot &slot = w.runs[tag % (kSyncsPerWorker + 1)];
    const int error = result < 0 ? static_cast<int>(-result) : 0;
    follow_step(w, slot, resume_file_run(*slot.run, error, w.buffer));
}

// Waits for the next queued slot: -1 once the pool closes with none left.
// A chain of names outlives the wait while the walk may still list files
// of its directory; once the walk has read that directory to its end
// (directory_read()), it ends, so that the directory's last file does not
// wait for work that will not come.
int wait_for_task(worker &w) {
    file_pool &pool = *w.pool;
    mutex_guard lock(pool.mutex);
    for (;;) {
        if (pool.queue_count > 0) return take_queued(pool);
        if (pool.closing) return -1;
        if (w.held != nullptr &&
            (*pool.slots[w.held->task].dir_listed || pool.slots[w.held->task].wanted)) {
            pthread_mutex_unlock(&pool.mutex);
            close_chain_of(w);
            pthread_mutex_lock(&pool.mutex);
            continue;
        }
        pthread_cond_wait(&pool.work, &pool.mutex);
    }
}

void *file_worker(void *argument) {
    worker &w = *static_cast<worker *>(argument);
    file_pool &pool = *w.pool;
    if (pool.settings->job_cancel != nullptr) mark_job_thread();
    for (;;) {
        // Files are taken while there is room; the worker sleeps for work
        // only with no sync in flight.
        while (w.in_ring < w.capacity) {
            int k = take_task(pool);
            if (k < 0 && w.in_ring == 0) k = wait_for_task(w);
            if (k < 0) break;
            start_task(w, k);
        }
        if (w.in_ring == 0) {
            close_chain_of(w);
            return nullptr;
        }
        await_sync(w);
    }
}

// Hands every ended slot back to the walk and frees it. Caller holds
// `lock`, which is let go while the walk hears of each file.
void hand_back(call &c, file_pool &pool, pthread_mutex_t &lock) {
    while (pool.ended_count > 0) {
        const int k = pool.ended_slots[--pool.ended_count];
        pthread_mutex_unlock(&lock);
        file_task &task = pool.slots[k];
        merge_outcome(c.outcome, task.outcome);
        pool.ended(pool.walk, task.owner, task.result);
        pthread_mutex_lock(&lock);
        pool.states[k] = slot_state::free;
        pool.free_slots[pool.free_count++] = k;
    }
}

// The name of a worker's chain. Caller holds the mutex.
bool is_chain_name(const file_pool &pool, int dir_fd, const char *name) {
    for (int k = 0; k < pool.thread_count; ++k) {
        const worker &w = pool.workers[k];
        if (w.shown_dir_fd == dir_fd && strcmp(w.shown_name, name) == 0) return true;
    }
    return false;
}

// The last slot of the same file, queued, under way or deferred, or -1: a
// name that leads to a worker's file is its temporary name or another name
// of it, which goes after it. Caller holds the mutex.
int slot_of_same_file(const file_pool &pool, const status &entry) {
    int found = -1;
    for (int k = 0; k < pool.slot_count && found < 0; ++k) {
        if (pool.states[k] != slot_state::queued && pool.states[k] != slot_state::running &&
            pool.states[k] != slot_state::deferred)
            continue;
        if (pool.ids[k].ino == entry.ino && pool.ids[k].dev == entry.dev) found = k;
    }
    // The names deferred behind it form a chain: the new one goes last.
    for (bool moved = found >= 0; moved;) {
        moved = false;
        for (int j = 0; j < pool.slot_count && !moved; ++j)
            if (pool.states[j] == slot_state::deferred && pool.slots[j].waits_for == found) {
                found = j;
                moved = true;
            }
    }
    return found;
}

// Files each worker may have under way, within the descriptors the process
// may open.
int capacity_of(int threads) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kSyncsPerWorker;
    const rlim_t workers_need = 5 * static_cast<rlim_t>(threads) + kSpareDescriptors;
    if (limit.rlim_cur <= workers_need) return 1;
    const rlim_t each = (limit.rlim_cur - workers_need) / (2 * static_cast<rlim_t>(threads));
    if (each < 1) return 1;
    return each > kSyncsPerWorker ? kSyncsPerWorker : static_cast<int>(each);
}

void free_pool(file_pool *pool) {
    if (pool->workers != nullptr) {
        for (int k = 0; k < pool->worker_count; ++k) {
            free(pool->workers[k].buffer);
            for (run_slot &slot : pool->workers[k].runs) delete_file_run(slot.run);
        }
        delete[] pool->workers;
    }
    free(pool->slots);
    free(pool->states);
    free(pool->ids);
    free(pool->free_slots);
    free(pool->queue);
    free(pool->ended_slots);
    pthread_mutex_destroy(&pool->mutex);
    pthread_cond_destroy(&pool->work);
    pthread_cond_destroy(&pool->done);
    pthread_mutex_destroy(&pool->event_lock);
    delete pool;
}

// The pool's workers, none started yet: false when memory is short.
bool make_workers(file_pool &pool, int wanted, int capacity) {
    pool.workers = new (std::nothrow) worker[wanted];
    if (pool.workers == nullptr) return false;
    pool.worker_count = pool.startable = wanted;
    for (int k = 0; k < wanted; ++k) {
        pool.workers[k].pool = &pool;
        pool.workers[k].capacity = capacity;
    }
    return true;
}

// Starts the next worker, with its ring, its buffer and its runs: false
// when none is left to start or its thread cannot be created (no later
// one is tried then). Caller holds the mutex, or is alone with the pool.
bool start_worker(file_pool &pool) {
    if (pool.thread_count == pool.startable) return false;
    worker &w = pool.workers[pool.thread_count];
    if (w.buffer == nullptr)
        w.buffer = static_cast<uint8_t *>(aligned_alloc(4096, SHRED_BUFFER_SIZE));
    if (w.capacity > 1 && !w.ring_ok)
        w.ring_ok =
            w.ring.start(static_cast<unsigned>(w.capacity), pool.settings->kernel_workers) == 0;
    if (w.ring_ok)
        for (int r = 0; r <= w.capacity; ++r)
            if (w.runs[r].run == nullptr) w.runs[r].run = new_file_run();
    if (pthread_create(&w.thread, nullptr, file_worker, &w) != 0) {
        pool.startable = pool.thread_count;
        return false;
    }
    ++pool.thread_count;
    return true;
}

}  // namespace

file_pool *start_file_pool(call &c, file_ended_fn ended, void *walk) {
    const int wanted = c.settings->threads > kMaxThreads ? kMaxThreads : c.settings->threads;
    const int capacity = capacity_of(wanted);
    file_pool *pool = new (std::nothrow) file_pool;
    if (pool == nullptr) return nullptr;
    pthread_mutex_init(&pool->mutex, nullptr);
    pthread_cond_init(&pool->work, nullptr);
    pthread_cond_init(&pool->done, nullptr);
    pthread_mutex_init(&pool->event_lock, nullptr);
    pool->stop_all.store(false);
    pool->closing = false;
    pool->ended = ended;
    pool->walk = walk;
    pool->thread_count = 0;
    // Every worker's files in flight and its held one, and one more queued
    // for each worker to take at once.
    pool->slot_count = wanted * (capacity + 2);
    const size_t n = static_cast<size_t>(pool->slot_count);
    pool->slots = static_cast<file_task *>(calloc(n, sizeof(file_task)));
    pool->states = static_cast<slot_state *>(calloc(n, sizeof(slot_state)));
    pool->ids = static_cast<identity *>(calloc(n, sizeof(identity)));
    pool->free_slots = static_cast<int *>(calloc(n, sizeof(int)));
    pool->queue = static_cast<int *>(calloc(n, sizeof(int)));
    pool->ended_slots = static_cast<int *>(calloc(n, sizeof(int)));
    pool->workers = nullptr;
    pool->worker_count = 0;
    if (pool->slots == nullptr || pool->states == nullptr || pool->ids == nullptr ||
        pool->free_slots == nullptr || pool->queue == nullptr || pool->ended_slots == nullptr ||
        !make_workers(*pool, wanted, capacity)) {
        free_pool(pool);
        return nullptr;
    }
    for (int k = 0; k < pool->slot_count; ++k) pool->free_slots[k] = pool->slot_count - 1 - k;
    pool->free_count = pool->slot_count;
    pool->queue_head = pool->queue_count = pool->ended_count = 0;
    c.event_lock = &pool->event_lock;
    c.stop_all = &pool->stop_all;
    pool->settings = c.settings;
    // One worker to begin with; the others start as files wait for them
    // (queue_file()), so that a walk of few files starts no thread it
    // cannot use.
    if (start_worker(*pool)) return pool;
    c.event_lock = nullptr;
    c.stop_all = nullptr;
    free_pool(pool);
    return nullptr;
}

bool queue_file(call &c, file_pool *pool, int dir_fd, const char *name, const char *path,
                const status &examined, void *owner, const bool *dir_listed) {
    mutex_guard lock(pool->mutex);
    // A worker's chain name: the worker has the file it holds already.
    if (is_chain_name(*pool, dir_fd, name)) return false;
    for (;;) {
        hand_back(c, *pool, pool->mutex);
        if (pool->free_count > 0) break;
        pthread_cond_wait(&pool->done, &pool->mutex);
    }
    const int k = pool->free_slots[--pool->free_count];
    // A name of a file a worker has (its temporary name, or another name
    // of it) waits until that file has ended; the worker's chain is not to
    // hold that file meanwhile.
    const int same = slot_of_same_file(*pool, examined);
    file_task &slot = pool->slots[k];
    slot.owner = owner;
    slot.dir_listed = dir_listed;
    slot.dir_fd = dir_fd;
    slot.examined = examined;
    strncpy(slot.name, name, sizeof slot.name - 1);
    slot.name[sizeof slot.name - 1] = '\0';
    strncpy(slot.path, path, sizeof slot.path - 1);
    slot.path[sizeof slot.path - 1] = '\0';
    pool->ids[k] = identity{examined.dev, examined.ino};
    slot.waits_for = same;
    slot.deferred = same >= 0;
    slot.wanted = false;
    if (same >= 0) {
        pool->slots[same].wanted = true;
        pool->states[k] = slot_state::deferred;
        pthread_cond_broadcast(&pool->work);
        return true;
    }
    pool->states[k] = slot_state::queued;
    pool->queue[(pool->queue_head + pool->queue_count) % pool->slot_count] = k;
    ++pool->queue_count;
    // A file queued before the one ahead of it was taken: every worker
    // started is busy, and another one can take it.
    if (pool->queue_count > 1) start_worker(*pool);
    pthread_cond_signal(&pool->work);
    return true;
}

void directory_read(file_pool *pool, bool *listed) {
    mutex_guard lock(pool->mutex);
    *listed = true;
    pthread_cond_broadcast(&pool->work);
}

bool wait_for_files(call &c, file_pool *pool) {
    mutex_guard lock(pool->mutex);
    if (pool->ended_count == 0 && pool->free_count == pool->slot_count) return false;
    while (pool->ended_count == 0) pthread_cond_wait(&pool->done, &pool->mutex);
    hand_back(c, *pool, pool->mutex);
    return true;
}

void stop_file_pool(call &c, file_pool *pool) {
    while (wait_for_files(c, pool)) {
    }
    {
        mutex_guard lock(pool->mutex);
        pool->closing = true;
        pthread_cond_broadcast(&pool->work);
    }
    for (int k = 0; k < pool->thread_count; ++k) pthread_join(pool->workers[k].thread, nullptr);
    if (pool->stop_all.load()) c.stopped = true;
    c.event_lock = nullptr;
    c.stop_all = nullptr;
    free_pool(pool);
}

}  // namespace shred
