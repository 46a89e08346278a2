// Recording one call's failures, counts and events.
#include "call.h"

#include <stdarg.h>
#include <stdio.h>

#include "frame.h"

namespace shred {

int fail(call &c, int error, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // A message longer than the buffer is cut but still NUL-terminated. No argument may point into
    // this buffer, as the copy would overlap.
    vsnprintf(c.outcome.message, sizeof c.outcome.message, format, args);
    va_end(args);
    c.outcome.error = error;
    if (c.publish) publish_error(c.outcome.message);
    return -1;
}

void emit(call &c, shred_event &event) {
    if (c.on_event == nullptr) return;
    // Only ever set here, so a later zero answer does not undo an earlier stop; cancelled() picks
    // it up.
    if (c.on_event(&event, c.user) != 0) c.stopped = true;
}

int leave_in_place(call &c, const char *path, int32_t entry_type, int32_t reason, bool refused) {
    switch (entry_type) {
        case SHRED_ENTRY_FILE: ++c.outcome.files_left; break;
        case SHRED_ENTRY_SYMLINK: ++c.outcome.symlinks_left; break;
        case SHRED_ENTRY_FIFO: ++c.outcome.fifos_left; break;
        case SHRED_ENTRY_SOCKET: ++c.outcome.sockets_left; break;
        case SHRED_ENTRY_DEVICE: ++c.outcome.devices_left; break;
        // Any other type goes uncounted, yet its event is still sent.
        default: break;
    }
    if (c.on_event != nullptr) {
        shred_event event = event_of(SHRED_EVENT_ENTRY_LEFT, path);
        event.entry_type = entry_type;
        event.reason = reason;
        // Needs fail() to have run first; the event borrows the call's message buffer, which the
        // next failure overwrites.
        if (refused) {
            event.error = c.outcome.error;
            event.message = c.outcome.message;
        }
        emit(c, event);
    }
    // A stop asked for during emit() does not change this result.
    return refused ? -1 : 0;
}

}  // namespace shred
