// SPDX-License-Identifier: MIT
// Random chunks made ahead for one large file.
//
// Random chunks are interchangeable: any buffer of fresh random bytes may
// become the next chunk of the pass. So the ring is a set of buffers, one
// per filler thread, passed round between two queues: fillers take empty
// buffers, fill them whole and queue them full; the one writer takes full
// buffers in whatever order they come, writes each at the next offset (a
// short last chunk uses the start of its buffer) and queues it empty
// again. Every buffer is filled afresh before each use, so no byte is ever
// written twice, and the file is written in order from one thread.
// Passes need no bookkeeping: the fillers simply stay ahead of the writer
// for as long as the file lasts.
#include "ring.h"

#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>

#include <atomic>
#include <new>

#include "call.h"
#include "guards.h"
#include "random.h"
#include "shred.h"

namespace shred {
namespace {

// A handoff usually comes within a few tens of microseconds, well below
// what waking a sleeping thread costs on a busy machine, so each side spins
// that long before it sleeps.
constexpr int kSpins = 10000;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Takes the semaphore, spinning first.
void take(sem_t &semaphore) {
    for (int spin = 0; spin < kSpins; ++spin) {
        if (sem_trywait(&semaphore) == 0) return;
        relax();
    }
    while (sem_wait(&semaphore) != 0) {
    }
}

// Buffers waiting on one side, oldest first; at most kMaxThreads of them.
struct buffer_queue {
    sem_t count;
    pthread_mutex_t mutex;
    int head;
    int size;
    uint8_t *items[kMaxThreads];

    void init() {
        sem_init(&count, 0, 0);
        pthread_mutex_init(&mutex, nullptr);
        head = 0;
        size = 0;
    }
    void destroy() {
        sem_destroy(&count);
        pthread_mutex_destroy(&mutex);
    }
    void put(uint8_t *buffer) {
        {
            mutex_guard lock(mutex);
            items[(head + size++) % kMaxThreads] = buffer;
        }
        sem_post(&count);
    }
    uint8_t *get() {
        take(count);
        mutex_guard lock(mutex);
        uint8_t *buffer = items[head];
        head = (head + 1) % kMaxThreads;
        --size;
        return buffer;
    }
};

}  // namespace

struct random_ring {
    buffer_queue empty;
    buffer_queue full;
    std::atomic<bool> closing;
    int buffer_count;
    int thread_count;
    uint8_t *buffers[kMaxThreads];
    pthread_t threads[kMaxThreads];
};

namespace {

void *ring_filler(void *argument) {
    random_ring &ring = *static_cast<random_ring *>(argument);
    for (;;) {
        uint8_t *buffer = ring.empty.get();
        if (ring.closing.load()) return nullptr;
        fill_random(buffer, SHRED_BUFFER_SIZE);
        ring.full.put(buffer);
    }
}

}  // namespace

random_ring *start_random_ring(int32_t threads) {
    const int32_t wanted = threads > kMaxThreads ? kMaxThreads : threads;
    void *memory = malloc(sizeof(random_ring));
    if (memory == nullptr) return nullptr;
    random_ring *ring = new (memory) random_ring;
    ring->empty.init();
    ring->full.init();
    ring->closing.store(false);
    ring->buffer_count = 0;
    ring->thread_count = 0;
    for (int k = 0; k < wanted; ++k) {
        void *buffer = aligned_alloc(4096, SHRED_BUFFER_SIZE);
        if (buffer == nullptr) break;
        ring->buffers[ring->buffer_count++] = static_cast<uint8_t *>(buffer);
    }
    for (int k = 0; k < ring->buffer_count; ++k) {
        if (pthread_create(&ring->threads[k], nullptr, ring_filler, ring) != 0) break;
        ++ring->thread_count;
    }
    if (ring->thread_count == 0) {
        stop_random_ring(ring);
        return nullptr;
    }
    for (int k = 0; k < ring->buffer_count; ++k) ring->empty.put(ring->buffers[k]);
    return ring;
}

void stop_random_ring(random_ring *ring) {
    ring->closing.store(true);
    for (int k = 0; k < ring->thread_count; ++k) sem_post(&ring->empty.count);
    for (int k = 0; k < ring->thread_count; ++k) pthread_join(ring->threads[k], nullptr);
    for (int k = 0; k < ring->buffer_count; ++k) free(ring->buffers[k]);
    ring->empty.destroy();
    ring->full.destroy();
    ring->~random_ring();
    free(ring);
}

uint8_t *ring_take(random_ring *ring) { return ring->full.get(); }

void ring_give_back(random_ring *ring, uint8_t *buffer) { ring->empty.put(buffer); }

}  // namespace shred
