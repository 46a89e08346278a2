// SPDX-License-Identifier: MIT
#include "work.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>

namespace shredder_gtk {

namespace {

// How many of the first files found the confirmation lists by name.
constexpr size_t kFirstNames = 8;
constexpr uint32_t kProgressIntervalMs = 100;

}  // namespace

work::~work() {
    cancel();
    join();
}

void work::start(work_kind kind, const std::vector<std::string> &paths, shred_method method) {
    join();
    {
        std::lock_guard<std::mutex> hold(lock_);
        state_ = snapshot{};
        state_.started_ms = shred_get_time_ms();
        in_flight_.clear();
    }
    std::atomic_ref<int32_t>(cancel_flag_).store(0);
    thread_ = std::thread(&work::run, this, kind, paths, method);
}

snapshot work::read() const {
    std::lock_guard<std::mutex> hold(lock_);
    return state_;
}

void work::join() {
    if (thread_.joinable()) thread_.join();
}

// Runs on the library's threads, one at a time (the library serialises
// its callbacks): only records, never touches the window.
int32_t work::on_event(const shred_event *event, void *user) {
    work &self = *static_cast<work *>(user);
    std::lock_guard<std::mutex> hold(self.lock_);
    snapshot &s = self.state_;
    const std::string path = event->path != nullptr ? event->path : "";
    if (event->size >= offsetof(shred_event, walk_bytes_total) + sizeof event->walk_bytes_total &&
        event->walk_files_total >= 0) {
        s.walk_files = event->walk_files_total;
        s.walk_bytes = event->walk_bytes_total;
    }
    switch (event->kind) {
        case SHRED_EVENT_FILE_STARTED:
            ++s.files_seen;
            s.bytes_seen += event->file_size;
            s.current = path;
            if (s.first_names.size() < kFirstNames) s.first_names.push_back(path);
            break;
        case SHRED_EVENT_PROGRESS: {
            int64_t &before = self.in_flight_[path];
            if (before == 0) s.bytes_total += event->bytes_total;
            s.bytes_done += event->bytes_done - before;
            before = event->bytes_done;
            s.current = path;
            break;
        }
        case SHRED_EVENT_FILE_DONE:
            ++s.files_done;
            self.in_flight_.erase(path);
            break;
        case SHRED_EVENT_FILE_FAILED: {
            const auto at = self.in_flight_.find(path);
            const bool partly = at != self.in_flight_.end() && at->second > 0;
            if (at != self.in_flight_.end()) self.in_flight_.erase(at);
            s.failed.push_back({path, event->entry_type, 0, event->error,
                                event->message != nullptr ? event->message : "", partly});
            break;
        }
        case SHRED_EVENT_ENTRY_LEFT:
            s.left.push_back({path, event->entry_type, event->reason, event->error,
                              event->message != nullptr ? event->message : "", false});
            break;
        case SHRED_EVENT_DIR_KEPT:
            // A directory kept only for what stayed below it has had that
            // reported where it happened.
            if (event->reason == SHRED_REASON_REMOVE_FAILED ||
                event->reason == SHRED_REASON_UNREADABLE)
                s.failed.push_back({path, SHRED_ENTRY_DIRECTORY, event->reason, event->error,
                                    event->message != nullptr ? event->message : "", false});
            break;
        default: break;
    }
    return 0;
}

void work::run(work_kind kind, std::vector<std::string> paths, shred_method method) {
    shred_options options{};
    options.size = sizeof options;
    options.method = method;
    options.cancel = &cancel_flag_;
    options.on_event = &work::on_event;
    options.user = this;
    // A display's pace: at most ten progress updates a second per file.
    options.progress_interval_ms = kProgressIntervalMs;
    shred_outcome outcome{};
    outcome.size = sizeof outcome;
    int32_t result = -1;
    if (kind == work_kind::wipe_free_space) {
        result = shred_free_space(paths.empty() ? "" : paths[0].c_str(), &options, &outcome);
    } else {
        // Folders are walked; links, FIFOs and sockets inside them are
        // unlinked themselves (never what they point to), as rm -r does,
        // so that a folder the user chose can go.
        options.flags = SHRED_FLAG_RECURSIVE | SHRED_FLAG_REMOVE_OTHERS;
        // The count asks the walk for its whole total besides predicting,
        // file by file, what the real run will meet.
        if (kind == work_kind::count) options.flags |= SHRED_FLAG_DRY_RUN | SHRED_FLAG_WALK_TOTALS;
        std::vector<const char *> names;
        for (const std::string &p : paths) names.push_back(p.c_str());
        result = shred_paths(names.data(), names.size(), &options, &outcome);
    }
    std::lock_guard<std::mutex> hold(lock_);
    state_.outcome = outcome;
    state_.result = result;
    state_.finished = true;
}

}  // namespace shredder_gtk
