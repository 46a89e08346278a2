// SPDX-License-Identifier: MIT
// Random chunks made ahead for one large file.
//
// Random chunks are interchangeable: any buffer of fresh random bytes may
// become the next chunk of the pass. So the fillers share a set of buffers, one
// per filler thread, passed round between two queues: fillers take empty
// buffers, fill them whole and queue them full; the one writer takes full
// buffers in whatever order they come, writes each at the next offset (a
// short last chunk uses the start of its buffer) and queues it empty
// again. Every buffer is filled afresh before each use, so no byte is ever
// written twice, and the file is written in order from one thread.
// Passes need no bookkeeping: the fillers simply stay ahead of the writer
// for as long as the file lasts.
#include "fillers.h"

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

struct random_fillers {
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
    random_fillers &fillers = *static_cast<random_fillers *>(argument);
    for (;;) {
        uint8_t *buffer = fillers.empty.get();
        if (fillers.closing.load()) return nullptr;
        fill_random(buffer, SHRED_BUFFER_SIZE);
        fillers.full.put(buffer);
    }
}

}  // namespace

random_fillers *start_fillers(int32_t threads) {
    const int32_t wanted = threads > kMaxThreads ? kMaxThreads : threads;
    void *memory = malloc(sizeof(random_fillers));
    if (memory == nullptr) return nullptr;
    random_fillers *fillers = new (memory) random_fillers;
    fillers->empty.init();
    fillers->full.init();
    fillers->closing.store(false);
    fillers->buffer_count = 0;
    fillers->thread_count = 0;
    for (int k = 0; k < wanted; ++k) {
        void *buffer = aligned_alloc(4096, SHRED_BUFFER_SIZE);
        if (buffer == nullptr) break;
        fillers->buffers[fillers->buffer_count++] = static_cast<uint8_t *>(buffer);
    }
    for (int k = 0; k < fillers->buffer_count; ++k) {
        if (pthread_create(&fillers->threads[k], nullptr, ring_filler, fillers) != 0) break;
        ++fillers->thread_count;
    }
    if (fillers->thread_count == 0) {
        stop_fillers(fillers);
        return nullptr;
    }
    for (int k = 0; k < fillers->buffer_count; ++k) fillers->empty.put(fillers->buffers[k]);
    return fillers;
}

void stop_fillers(random_fillers *fillers) {
    fillers->closing.store(true);
    for (int k = 0; k < fillers->thread_count; ++k) sem_post(&fillers->empty.count);
    for (int k = 0; k < fillers->thread_count; ++k) pthread_join(fillers->threads[k], nullptr);
    for (int k = 0; k < fillers->buffer_count; ++k) free(fillers->buffers[k]);
    fillers->empty.destroy();
    fillers->full.destroy();
    fillers->~random_fillers();
    free(fillers);
}

uint8_t *take_filled(random_fillers *fillers) { return fillers->full.get(); }

void give_back_filled(random_fillers *fillers, uint8_t *buffer) { fillers->empty.put(buffer); }

}  // namespace shred
