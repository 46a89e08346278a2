// SPDX-License-Identifier: MIT
// The threads of one call.
//
// File pool: the walker stays on the calling thread and hands regular files
// to workers through a small table of task slots (twice the thread count).
// Each worker shreds with its own copy of the call's settings and its own
// outcome; only the walker merges outcomes, when it reaps a finished slot,
// so its own bookkeeping never needs a lock. A level's directory stays open
// until every file of that level has ended, and only then is it removed.
//
// Random ring: one buffer per filler thread; chunk j of a pass is filled in
// buffer j % K and the writer takes the buffers back in order, so a pass is
// written exactly as with one thread, only with the generator running
// ahead on other CPUs.
#include "parallel.h"

#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "engine.h"
#include "guards.h"
#include "lookup.h"
#include "random.h"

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
    int thread_count;
    pthread_t threads[kMaxThreads];
    int slot_count;
    file_task slots[2 * kMaxThreads];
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
    while (file_task *task = take_task(pool)) {
        own.outcome = shred_outcome{};
        own.stopped = false;
        task->result =
            shred_file_at(own, task->dir_fd, task->name, task->path, task->examined, false);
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
        if (task.result != 0) pool.failed[task.level] = true;
        task.state = slot_state::free;
    }
}

file_task *free_slot(file_pool &pool) {
    for (int k = 0; k < pool.slot_count; ++k)
        if (pool.slots[k].state == slot_state::free) return &pool.slots[k];
    return nullptr;
}

}  // namespace

file_pool *start_file_pool(call &c) {
    const int32_t wanted = c.threads > kMaxThreads ? kMaxThreads : c.threads;
    void *memory = malloc(sizeof(file_pool));
    if (memory == nullptr) return nullptr;
    file_pool *pool = new (memory) file_pool;
    pthread_mutex_init(&pool->mutex, nullptr);
    pthread_cond_init(&pool->work, nullptr);
    pthread_cond_init(&pool->done, nullptr);
    pthread_mutex_init(&pool->event_lock, nullptr);
    pool->stop_all.store(false);
    pool->closing = false;
    memset(pool->pending, 0, sizeof pool->pending);
    memset(pool->failed, 0, sizeof pool->failed);
    pool->slot_count = 2 * wanted;
    for (int k = 0; k < pool->slot_count; ++k) pool->slots[k].state = slot_state::free;
    c.event_lock = &pool->event_lock;
    c.stop_all = &pool->stop_all;
    pool->settings = c;
    pool->settings.pool = nullptr;
    pool->settings.ring = nullptr;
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

bool finish_level(call &c, file_pool *pool, int level) {
    mutex_guard lock(pool->mutex);
    for (;;) {
        reap(c, *pool);
        if (pool->pending[level] == 0) break;
        pthread_cond_wait(&pool->done, &pool->mutex);
    }
    const bool failed = pool->failed[level];
    pool->failed[level] = false;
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

// ---- Random ring ----------------------------------------------------------

// Each filler owns one buffer, and chunk j of a pass goes to buffer j % K,
// so a buffer passes between its filler and the writer through two
// semaphores of its own: no lock is shared, and a post or a wait costs a
// system call only when the other side is asleep.
namespace {

struct ring_slot {
    sem_t empty;  // posted by the writer: fill this buffer with `length` bytes
    sem_t full;   // posted by the filler: the buffer is ready
    size_t length;
    bool asked;  // the writer has asked for a fill it has not taken back yet
    uint8_t *buffer;
};

}  // namespace

struct random_ring {
    int64_t chunks;      // of the current pass
    size_t last_length;  // of the pass's last chunk
    int64_t next_write;  // the next chunk number the writer takes
    int slot_count;
    int thread_count;
    pthread_t threads[kMaxThreads];
    ring_slot slots[kMaxThreads];
};

namespace {

size_t length_of(const random_ring &ring, int64_t number) {
    return number == ring.chunks - 1 ? ring.last_length : static_cast<size_t>(SHRED_BUFFER_SIZE);
}

void *ring_filler(void *argument) {
    ring_slot &slot = *static_cast<ring_slot *>(argument);
    for (;;) {
        while (sem_wait(&slot.empty) != 0) {
        }
        if (slot.length == 0) return nullptr;  // the ring closes
        fill_random(slot.buffer, slot.length);
        sem_post(&slot.full);
    }
}

// Asks the buffer of chunk `number` to be filled.
void ask(random_ring &ring, int64_t number) {
    ring_slot &slot = ring.slots[number % ring.slot_count];
    slot.length = length_of(ring, number);
    slot.asked = true;
    sem_post(&slot.empty);
}

void take_back(ring_slot &slot) {
    while (sem_wait(&slot.full) != 0) {
    }
    slot.asked = false;
}

}  // namespace

random_ring *start_random_ring(int32_t threads) {
    const int32_t wanted = threads > kMaxThreads ? kMaxThreads : threads;
    void *memory = malloc(sizeof(random_ring));
    if (memory == nullptr) return nullptr;
    random_ring *ring = new (memory) random_ring;
    ring->chunks = 0;
    ring->last_length = 0;
    ring->next_write = 0;
    ring->slot_count = 0;
    ring->thread_count = 0;
    for (int k = 0; k < wanted; ++k) {
        void *buffer = aligned_alloc(4096, SHRED_BUFFER_SIZE);
        if (buffer == nullptr) break;
        ring_slot &slot = ring->slots[k];
        sem_init(&slot.empty, 0, 0);
        sem_init(&slot.full, 0, 0);
        slot.length = 0;
        slot.asked = false;
        slot.buffer = static_cast<uint8_t *>(buffer);
        if (pthread_create(&ring->threads[k], nullptr, ring_filler, &slot) != 0) {
            sem_destroy(&slot.empty);
            sem_destroy(&slot.full);
            free(buffer);
            break;
        }
        ++ring->slot_count;
        ++ring->thread_count;
    }
    if (ring->thread_count > 0) return ring;
    stop_random_ring(ring);
    return nullptr;
}

void stop_random_ring(random_ring *ring) {
    for (int k = 0; k < ring->thread_count; ++k) {
        ring->slots[k].length = 0;
        sem_post(&ring->slots[k].empty);
    }
    for (int k = 0; k < ring->thread_count; ++k) pthread_join(ring->threads[k], nullptr);
    for (int k = 0; k < ring->slot_count; ++k) {
        sem_destroy(&ring->slots[k].empty);
        sem_destroy(&ring->slots[k].full);
        free(ring->slots[k].buffer);
    }
    ring->~random_ring();
    free(ring);
}

void ring_begin_pass(random_ring *ring, int64_t chunks, size_t last_length) {
    ring->chunks = chunks;
    ring->last_length = last_length;
    ring->next_write = 0;
    for (int64_t number = 0; number < chunks && number < ring->slot_count; ++number)
        ask(*ring, number);
}

const uint8_t *ring_next(random_ring *ring, size_t *length) {
    ring_slot &slot = ring->slots[ring->next_write % ring->slot_count];
    take_back(slot);
    *length = slot.length;
    return slot.buffer;
}

void ring_release(random_ring *ring) {
    const int64_t again = ring->next_write + ring->slot_count;
    ++ring->next_write;
    if (again < ring->chunks) ask(*ring, again);
}

void ring_end_pass(random_ring *ring) {
    // Early or not, no filler may be left inside a buffer.
    for (int k = 0; k < ring->slot_count; ++k)
        if (ring->slots[k].asked) take_back(ring->slots[k]);
    ring->chunks = 0;
}

}  // namespace shred
