// SPDX-License-Identifier: MIT
// freespace.cpp - --free-space DIR, which overwrites the free space where
// relocated blocks now lie.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include "run.h"

namespace shredder {
namespace {

int32_t on_wipe_event(const shred_event *e, void *user) {
    const settings &s = *static_cast<const settings *>(user);
    if (e->kind != SHRED_EVENT_PROGRESS || s.quiet) return 0;
    if (!progress_due(false)) return 0;
    progress_figures f;
    f.name = "free space of " + quote(s.free_space);
    f.number = f.count = 1;
    f.bytes_done = f.rate_bytes = e->bytes_done;
    f.bytes_total = e->bytes_total;
    f.pass = e->pass_index;
    f.pass_count = e->pass_count;
    show_progress(f);
    return 0;
}

}  // namespace

int wipe_free_space(const settings &s) {
    shred_options o{};
    o.size = sizeof o;
    o.method = s.method;
    o.passes = options_passes(s);
    if (s.zero) o.flags |= SHRED_FLAG_ZERO_PASS;
    static int32_t cancel = 0;
    o.cancel = &cancel;
    o.on_event = on_wipe_event;
    o.user = const_cast<settings *>(&s);
    progress_enable(progress_wanted(s));
    shred_outcome outcome{};
    outcome.size = sizeof outcome;
    int rc = shred_free_space(s.free_space.c_str(), &o, &outcome);
    hide_progress();
    progress_enable(progress_mode::off);
    if (s.json)
        out_line("{\"record\":\"free_space\"," + json_path_fields("path", s.free_space) +
                 ",\"status\":\"" + (rc == 0 ? "done" : "failed") + "\",\"bytes_overwritten\":" +
                 std::to_string(outcome.bytes_written) + ",\"passes_completed\":" +
                 std::to_string(outcome.passes_completed) + ",\"duration_ms\":" +
                 std::to_string(outcome.duration_ms) + ",\"errno\":" +
                 std::to_string(outcome.error) + ",\"message\":" + json_string(outcome.message) +
                 "}");
    if (rc != 0) {
        err_line("cannot overwrite the free space of " + quote(s.free_space) + ": " +
                 reason_of(outcome.error, outcome.message));
        finish_stdout();
        return kExitFailed;
    }
    if (!s.quiet && !s.json)
        err_line("overwrote " + human_bytes(outcome.bytes_written) + " of free space on " +
                 quote(s.free_space) + " in " +
                 count_text(outcome.passes_completed, "pass", "passes"));
    return finish_stdout() ? kExitOk : kExitFailed;
}

}  // namespace shredder
