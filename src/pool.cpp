// SPDX-License-Identifier: MIT
// A walk's file workers.
//
// The walker stays on the calling thread and hands regular files to
// workers through a small table of task slots (twice the thread count).
// Each worker shreds with its own copy of the call's settings and its own
// outcome; only the walker merges outcomes, when it reaps a finished slot,
// so its own bookkeeping never needs a lock. A level's directory stays open
// until every file of that level has ended, and only then is it removed.
#include "pool.h"

#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "engine.h"
#include "guards.h"
#include "jobs.h"
#include "resolve.h"

namespace shred {

// ---- File pool ------------------------------------------------------------

namespace {

constexpr int kMaxLevels = static_cast<int>(kPathCapacity / 2) + 2;

enum class slot_state { free, queued, running, done };

struct file_task {
    slot_state state;
    int level;
    int dir_fd;
    int result;
    status examined;
    char name[NAME_MAX + 1];
    char path[kPathCapacity];
    shred_outcome outcome;
};

}  // namespace

struct file_pool {
    pthread_mutex_t mutex;
    pthread_cond_t work;  // a slot was queued, or the pool closes
    pthread_cond_t done;  // a slot finished
    pthread_mutex_t event_lock;
    std::atomic<bool> stop_all;
    bool closing;
    call settings;  // the walk's settings, copied by every worker
    int32_t pending[kMaxLevels];
    bool failed[kMaxLevels];
    bool held[kMaxLevels];  // a file of the level left in place by the caller's choice
    int thread_count;
    pthread_t threads[kMaxThreads];
    int slot_count;
    file_task *slots;  // slot_count of them, in the same allocation, after the pool
};

namespace {

// Takes the next queued slot, or null once the pool closes.
file_task *take_task(file_pool &pool) {
    mutex_guard lock(pool.mutex);
    for (;;) {
        for (int k = 0; k < pool.slot_count; ++k)
            if (pool.slots[k].state == slot_state::queued) {
                pool.slots[k].state = slot_state::running;
                return &pool.slots[k];
            }
        if (pool.closing) return nullptr;
        pthread_cond_wait(&pool.work, &pool.mutex);
    }
}

void *file_worker(void *argument) {
    file_pool &pool = *static_cast<file_pool *>(argument);
    call own = pool.settings;
    if (own.job_cancel != nullptr) mark_job_thread();
    while (file_task *task = take_task(pool)) {
        own.outcome = shred_outcome{};
        own.stopped = false;
        task->result = shred_file_at(own, task->dir_fd, task->name, task->path, task->examined,
                                     max_links_of(own, false), false);
        task->outcome = own.outcome;
        mutex_guard lock(pool.mutex);
        task->state = slot_state::done;
        pthread_cond_broadcast(&pool.done);
    }
    return nullptr;
}

// Merges every finished slot into c and frees it. Caller holds the mutex.
void reap(call &c, file_pool &pool) {
    for (int k = 0; k < pool.slot_count; ++k) {
        file_task &task = pool.slots[k];
        if (task.state != slot_state::done) continue;
        merge_outcome(c.outcome, task.outcome);
        --pool.pending[task.level];
        if (task.result == kLeftByChoice)
            pool.held[task.level] = true;
        else if (task.result != 0)
            pool.failed[task.level] = true;
        task.state = slot_state::free;
    }
}

// A worker's own file, queued or being shredded. Caller holds the mutex.
bool in_flight(const file_pool &pool, const status &entry) {
    for (int k = 0; k < pool.slot_count; ++k) {
        const file_task &task = pool.slots[k];
        if ((task.state == slot_state::queued || task.state == slot_state::running) &&
            same_object(task.examined, entry))
            return true;
    }
    return false;
}

file_task *free_slot(file_pool &pool) {
    for (int k = 0; k < pool.slot_count; ++k)
        if (pool.slots[k].state == slot_state::free) return &pool.slots[k];
    return nullptr;
}

}  // namespace

file_pool *start_file_pool(call &c) {
    const int32_t wanted = c.threads > kMaxThreads ? kMaxThreads : c.threads;
    // One allocation: the pool, then its task slots.
    const size_t slots_at =
        (sizeof(file_pool) + alignof(file_task) - 1) / alignof(file_task) * alignof(file_task);
    void *memory = malloc(slots_at + 2 * static_cast<size_t>(wanted) * sizeof(file_task));
    if (memory == nullptr) return nullptr;
    file_pool *pool = new (memory) file_pool;
    pool->slots = reinterpret_cast<file_task *>(static_cast<char *>(memory) + slots_at);
    pthread_mutex_init(&pool->mutex, nullptr);
    pthread_cond_init(&pool->work, nullptr);
    pthread_cond_init(&pool->done, nullptr);
    pthread_mutex_init(&pool->event_lock, nullptr);
    pool->stop_all.store(false);
    pool->closing = false;
    memset(pool->pending, 0, sizeof pool->pending);
    memset(pool->failed, 0, sizeof pool->failed);
    memset(pool->held, 0, sizeof pool->held);
    pool->slot_count = 2 * wanted;
    for (int k = 0; k < pool->slot_count; ++k) pool->slots[k].state = slot_state::free;
    c.event_lock = &pool->event_lock;
    c.stop_all = &pool->stop_all;
    pool->settings = c;
    pool->settings.pool = nullptr;
    pool->settings.fillers = nullptr;
    pool->settings.publish = false;
    pool->thread_count = 0;
    for (int k = 0; k < wanted; ++k) {
        if (pthread_create(&pool->threads[k], nullptr, file_worker, pool) != 0) break;
        ++pool->thread_count;
    }
    if (pool->thread_count > 0) return pool;
    c.event_lock = nullptr;
    c.stop_all = nullptr;
    pool->~file_pool();
    free(pool);
    return nullptr;
}

void queue_file(call &c, file_pool *pool, int dir_fd, const char *name, const char *path,
                const status &examined, int level) {
    mutex_guard lock(pool->mutex);
    // Listed again under its temporary name: the worker has it already.
    if (in_flight(*pool, examined)) return;
    file_task *slot;
    for (;;) {
        reap(c, *pool);
        slot = free_slot(*pool);
        if (slot != nullptr) break;
        pthread_cond_wait(&pool->done, &pool->mutex);
    }
    slot->level = level;
    slot->dir_fd = dir_fd;
    slot->examined = examined;
    strncpy(slot->name, name, sizeof slot->name - 1);
    slot->name[sizeof slot->name - 1] = '\0';
    strncpy(slot->path, path, sizeof slot->path - 1);
    slot->path[sizeof slot->path - 1] = '\0';
    slot->state = slot_state::queued;
    ++pool->pending[level];
    pthread_cond_signal(&pool->work);
}

bool finish_level(call &c, file_pool *pool, int level, bool *held) {
    mutex_guard lock(pool->mutex);
    for (;;) {
        reap(c, *pool);
        if (pool->pending[level] == 0) break;
        pthread_cond_wait(&pool->done, &pool->mutex);
    }
    const bool failed = pool->failed[level];
    pool->failed[level] = false;
    if (pool->held[level]) *held = true;
    pool->held[level] = false;
    return failed;
}

void stop_file_pool(call &c, file_pool *pool) {
    {
        mutex_guard lock(pool->mutex);
        pool->closing = true;
        pthread_cond_broadcast(&pool->work);
    }
    for (int k = 0; k < pool->thread_count; ++k) pthread_join(pool->threads[k], nullptr);
    {
        mutex_guard lock(pool->mutex);
        reap(c, *pool);
    }
    if (pool->stop_all.load()) c.stopped = true;
    c.event_lock = nullptr;
    c.stop_all = nullptr;
    pthread_mutex_destroy(&pool->mutex);
    pthread_cond_destroy(&pool->work);
    pthread_cond_destroy(&pool->done);
    pthread_mutex_destroy(&pool->event_lock);
    pool->~file_pool();
    free(pool);
}

}  // namespace shred
