// SPDX-License-Identifier: MIT
// Random chunks made ahead for one large file.
//
// One buffer per filler thread; chunk j of a pass is filled in buffer j % K
// and the writer takes the buffers back in order, so a pass is written
// exactly as with one thread, only with the generator running ahead on
// other CPUs.
#include "ring.h"

#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>

#include <new>

#include "call.h"
#include "random.h"
#include "shred.h"

namespace shred {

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
