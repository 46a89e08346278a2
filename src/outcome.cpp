// SPDX-License-Identifier: MIT
// Recording one call's failures, counts and events.
#include "call.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "texts.h"

namespace shred {

int fail(call &c, int error, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(c.outcome.message, sizeof c.outcome.message, format, args);
    va_end(args);
    c.outcome.error = error;
    if (c.publish) publish_error(c.outcome.message);
    return -1;
}

void emit(call &c, shred_event &event) {
    if (c.on_event == nullptr) return;
    if (c.event_lock == nullptr) {
        if (c.on_event(&event, c.user) != 0) c.stopped = true;
        return;
    }
    pthread_mutex_lock(c.event_lock);
    const bool stop = c.on_event(&event, c.user) != 0;
    pthread_mutex_unlock(c.event_lock);
    if (!stop) return;
    c.stopped = true;
    c.stop_all->store(true, std::memory_order_relaxed);
}

void deliver_outcome(const shred_outcome &outcome, shred_outcome *target) {
    if (target == nullptr || target->size < sizeof target->size) return;
    uint32_t size = target->size;
    memcpy(target, &outcome, size < sizeof outcome ? size : sizeof outcome);
    target->size = size;
}

void merge_outcome(shred_outcome &into, const shred_outcome &from) {
    into.files_shredded += from.files_shredded;
    into.files_failed += from.files_failed;
    into.files_left += from.files_left;
    into.dirs_removed += from.dirs_removed;
    into.dirs_kept += from.dirs_kept;
    into.symlinks_left += from.symlinks_left;
    into.fifos_left += from.fifos_left;
    into.sockets_left += from.sockets_left;
    into.devices_left += from.devices_left;
    into.others_removed += from.others_removed;
    into.bytes_written += from.bytes_written;
    into.passes_completed += from.passes_completed;
    into.dirs_left += from.dirs_left;
    into.files_in_place += from.files_in_place;
    into.files_relocated += from.files_relocated;
    into.files_shared += from.files_shared;
    into.files_inline += from.files_inline;
    into.files_encoded += from.files_encoded;
    into.files_placement_unknown += from.files_placement_unknown;
    into.journal_checkpoints += from.journal_checkpoints;
    if (from.error == 0) return;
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
    if (c.on_event != nullptr) {
        shred_event event = event_of(SHRED_EVENT_ENTRY_LEFT, path);
        event.entry_type = entry_type;
        event.reason = reason;
        if (refused) {
            event.error = c.outcome.error;
            event.message = c.outcome.message;
        }
        emit(c, event);
    }
    return refused ? -1 : 0;
}

}  // namespace shred
