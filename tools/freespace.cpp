// SPDX-License-Identifier: MIT
// freespace.cpp - --free-space DIR, which overwrites the free space where
// relocated blocks now lie.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include "run.h"

namespace shredder {
namespace {

// A directory a stopped wipe left, which the library removed (or could
// not) before this wipe began.
void tell_left_over(const settings &s, const shred_event &e) {
    const std::string left_by = ", left by a free-space wipe that was stopped";
    if (e.kind == SHRED_EVENT_DIR_REMOVED && !s.quiet)
        err_line("removed " + quote(e.path) + left_by + ": " + human_bytes(e.file_size) +
                 " given back");
    if (e.kind == SHRED_EVENT_DIR_KEPT)
        err_line("cannot remove " + quote(e.path) + left_by + ": " +
                 (e.error != 0 ? reason_of(e.error, e.message)
                               : std::string("it holds entries the wipe does not make")));
}

int32_t on_wipe_event(const shred_event *e, void *user) {
    const settings &s = *static_cast<const settings *>(user);
    if (e->kind == SHRED_EVENT_DIR_REMOVED || e->kind == SHRED_EVENT_DIR_KEPT) {
        hide_progress();
        tell_left_over(s, *e);
        return 0;
    }
    // The rate, and so the time left, count from the wipe's first event.
    static int64_t started_ms = 0;
    if (e->kind == SHRED_EVENT_FILE_STARTED) started_ms = shred_get_time_ms();
    if (e->kind != SHRED_EVENT_PROGRESS || s.quiet) return 0;
    if (!progress_due(false)) return 0;
    progress_figures f;
    f.elapsed_ms = started_ms > 0 ? shred_get_time_ms() - started_ms : 0;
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

// A wipe that stopped before the free space was full, in figures: what it
// wrote, and what is free (all of it given back by now).
static std::string short_of_full(const settings &s, const shred_outcome &o) {
    if (o.error != EFBIG && o.error != EDQUOT && o.error != ENOSPC) return "";
    struct statvfs fs;
    if (statvfs(s.free_space.c_str(), &fs) != 0) return "";
    const uint64_t blocks = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    return " (" + human_bytes(o.bytes_written) + " written; " +
           human_bytes(static_cast<int64_t>(blocks * fs.f_frsize)) + " free)";
}

int wipe_free_space(const settings &s) {
    shred_options o{};
    o.size = sizeof o;
    o.method = s.method;
    o.passes = options_passes(s);
    if (s.zero) o.flags |= SHRED_FLAG_ZERO_PASS;
    // A stop signal sets the flag; the library then removes its files and
    // returns, and the tool dies by the signal.
    static int32_t cancel = 0;
    o.cancel = &cancel;
    o.on_event = on_wipe_event;
    o.user = const_cast<settings *>(&s);
    progress_enable(progress_wanted(s));
    shred_outcome outcome{};
    outcome.size = sizeof outcome;
    // A file size limit (ulimit -f) ends a file, not the tool: the library
    // meets it as EFBIG, gives the space back and says what stayed free.
    struct sigaction ignore, kept;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &kept);
    set_cancel_flag(&cancel);
    int rc = shred_free_space(s.free_space.c_str(), &o, &outcome);
    set_cancel_flag(nullptr);
    sigaction(SIGXFSZ, &kept, nullptr);
    hide_progress();
    progress_enable(progress_mode::off);
    const bool interrupted = g_signal != 0;
    // Stopped by the signal: the wipe ended cancelled, its files removed.
    const bool stopped = rc != 0 && interrupted && outcome.error == ECANCELED;
    const char *status = stopped ? "interrupted" : (rc == 0 ? "done" : "failed");
    if (s.json)
        out_line("{\"record\":\"free_space\"," + json_path_fields("path", s.free_space) +
                 ",\"status\":\"" + status +
                 "\",\"bytes_overwritten\":" + std::to_string(outcome.bytes_written) +
                 ",\"passes_completed\":" + std::to_string(outcome.passes_completed) +
                 ",\"duration_ms\":" + std::to_string(outcome.duration_ms) +
                 ",\"errno\":" + std::to_string(outcome.error) + ",\"message\":" +
                 (rc != 0 ? json_string(outcome.message) : std::string("null")) + "}");
    if (stopped)
        err_line("interrupted: the free space of " + quote(s.free_space) +
                 " is left partly overwritten; the wipe's files are removed");
    else if (rc != 0)
        err_line("cannot overwrite the free space of " + quote(s.free_space) + ": " +
                 reason_of(outcome.error, outcome.message) + short_of_full(s, outcome));
    else if (!s.quiet && !s.json)
        err_line("overwrote " + human_bytes(outcome.bytes_written) + " of free space on " +
                 quote(s.free_space) + " in " +
                 count_text(outcome.passes_completed, "pass", "passes"));
    bool written = finish_stdout();
    if (interrupted) die_by_signal(g_signal);
    return written && rc == 0 ? kExitOk : kExitFailed;
}

}  // namespace shredder
