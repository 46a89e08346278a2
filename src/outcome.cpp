// SPDX-License-Identifier: MIT
// Recording one call's failures, counts and events.
#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "call.h"
#include "texts.h"

namespace shred {

int fail(call &c, int error, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(c.outcome.message, sizeof c.outcome.message, format, args);
    va_end(args);
    c.outcome.error = error;
    if (c.settings->publish) publish_error(c.outcome.message);
    return -1;
}

bool progress_pace::due(const call_settings &settings, int64_t done, int64_t total) {
    const uint32_t interval = settings.progress_interval_ms;
    if (interval == 0) return true;
    // The last one always goes: a display ends at its total.
    if (done >= total) return true;
    const int64_t now = now_ms();
    // A clock set back is taken as a new start, never as a long wait.
    if (shown_ms >= 0 && now >= shown_ms && now - shown_ms < static_cast<int64_t>(interval))
        return false;
    shown_ms = now;
    return true;
}

namespace {

// Every event carries the call's count, or -1 where it made none.
void stamp_totals(const call &c, shred_event &event) {
    const walk_totals *totals = c.settings->totals;
    event.walk_files_total = totals != nullptr ? totals->files : -1;
    event.walk_bytes_total = totals != nullptr ? totals->bytes : -1;
}

}  // namespace

void emit(call &c, shred_event &event) {
    if (c.settings->on_event == nullptr) return;
    stamp_totals(c, event);
    if (c.event_lock == nullptr) {
        if (c.settings->on_event(&event, c.settings->user) != 0) c.stopped = true;
        return;
    }
    pthread_mutex_lock(c.event_lock);
    const bool stop = c.settings->on_event(&event, c.settings->user) != 0;
    pthread_mutex_unlock(c.event_lock);
    if (!stop) return;
    c.stopped = true;
    c.stop_all->store(true, std::memory_order_relaxed);
}

int32_t ask(call &c, shred_event &event) {
    if (c.settings->on_event == nullptr) return SHRED_ANSWER_YES;
    stamp_totals(c, event);
    if (c.event_lock != nullptr) pthread_mutex_lock(c.event_lock);
    const int32_t answer = c.settings->on_event(&event, c.settings->user);
    if (c.event_lock != nullptr) pthread_mutex_unlock(c.event_lock);
    if (answer == SHRED_ANSWER_YES || answer == SHRED_ANSWER_NO) return answer;
    c.stopped = true;
    if (c.stop_all != nullptr) c.stop_all->store(true, std::memory_order_relaxed);
    return -1;
}

int finish_call(call &c, int result, int64_t start_ms, shred_outcome *outcome) {
    c.outcome.size = sizeof c.outcome;
    c.outcome.duration_ms = now_ms() - start_ms;
    if (result == 0) {
        // A call can succeed overall after fail() ran on the way, so the leftover error is wiped.
        c.outcome.error = 0;
        c.outcome.message[0] = '\0';
    }
    deliver_outcome(c.outcome, outcome);
    // Set last, so that the clock and the delivery cannot overwrite it.
    if (result != 0) errno = c.outcome.error;
    return result;
}

void deliver_outcome(const shred_outcome &outcome, shred_outcome *target) {
    if (target == nullptr || target->size < sizeof target->size) return;
    uint32_t size = target->size;
    // Copies the smaller of both sizes: a caller that set size to 40 gets the first 40 bytes, and
    // a larger struct keeps its tail untouched.
    memcpy(target, &outcome, size < sizeof outcome ? size : sizeof outcome);
    // The copy may have overwritten the caller's size with ours.
    target->size = size;
}

// The list names every 64-bit field after the message but the duration.
#define SHRED_COUNT_ONE(name) +1
// The leading 1 stands for the duration; three counters would give 1 +1 +1 +1, or 32 bytes.
static_assert(sizeof(shred_outcome) ==
                  offsetof(shred_outcome, files_shredded) +
                      sizeof(int64_t) * (1 SHRED_OUTCOME_COUNTERS(SHRED_COUNT_ONE)),
              "SHRED_OUTCOME_COUNTERS lists every counter of shred_outcome");
#undef SHRED_COUNT_ONE

void merge_outcome(shred_outcome &into, const shred_outcome &from) {
#define SHRED_ADD_COUNTER(name) into.name += from.name;
    SHRED_OUTCOME_COUNTERS(SHRED_ADD_COUNTER)
#undef SHRED_ADD_COUNTER
    if (from.error == 0) return;
    // The last failing outcome merged wins; a successful one leaves an earlier error alone.
    into.error = from.error;
    memcpy(into.message, from.message, sizeof into.message);
}

void count_placement(shred_outcome &outcome, int32_t placement) {
    switch (placement) {
        case SHRED_PLACEMENT_IN_PLACE: ++outcome.files_in_place; break;
        case SHRED_PLACEMENT_RELOCATED: ++outcome.files_relocated; break;
        case SHRED_PLACEMENT_SHARED: ++outcome.files_shared; break;
        case SHRED_PLACEMENT_INLINE: ++outcome.files_inline; break;
        case SHRED_PLACEMENT_ENCODED: ++outcome.files_encoded; break;
        case SHRED_PLACEMENT_COPIED: ++outcome.files_copied; break;
        case SHRED_PLACEMENT_JOURNALED: ++outcome.files_journaled; break;
        default: ++outcome.files_placement_unknown; break;
    }
}

int leave_in_place(call &c, const char *path, int32_t entry_type, int32_t reason, bool refused) {
    switch (entry_type) {
        case SHRED_ENTRY_FILE: ++c.outcome.files_left; break;
        case SHRED_ENTRY_SYMLINK: ++c.outcome.symlinks_left; break;
        case SHRED_ENTRY_FIFO: ++c.outcome.fifos_left; break;
        case SHRED_ENTRY_SOCKET: ++c.outcome.sockets_left; break;
        case SHRED_ENTRY_DEVICE: ++c.outcome.devices_left; break;
        default: break;
    }
    if (c.settings->on_event != nullptr) {
        shred_event event = event_of(SHRED_EVENT_ENTRY_LEFT, path);
        event.entry_type = entry_type;
        event.reason = reason;
        if (refused) {
            event.error = c.outcome.error;
            event.message = c.outcome.message;
            event.stage = c.stage;
        }
        emit(c, event);
    }
    return refused ? -1 : 0;
}

}  // namespace shred
