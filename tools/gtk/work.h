// SPDX-License-Identifier: MIT
// The work behind the window: one call of the library's extended interface
// on a thread of its own, never on the main loop. The library reports
// through events on its own threads; they land here, under a lock, and the
// window reads a snapshot of them on its own clock. Cancelling sets the
// call's cancel flag, which the library reads atomically.
#ifndef SHREDDER_GTK_WORK_H
#define SHREDDER_GTK_WORK_H

#include <stdint.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shred.h"

namespace shredder_gtk {

// One entry the call did not destroy, with the library's own words.
struct entry_note {
    std::string path;
    int32_t entry_type = 0;
    int32_t reason = 0;  // SHRED_REASON_*, 0 for a failure
    int32_t error = 0;
    std::string message;
    bool partly = false;  // a failure after some of its passes' bytes were written
};

// What the window shows while the call runs, and after it.
struct snapshot {
    bool finished = false;
    int32_t result = 0;  // the call's, once finished
    shred_outcome outcome{};
    int64_t files_done = 0;   // FILE_DONE so far
    int64_t files_seen = 0;   // FILE_STARTED so far (dry run: the count)
    int64_t bytes_seen = 0;   // their sizes
    int64_t bytes_done = 0;   // over every file, all passes
    int64_t bytes_total = 0;  // over every file, all passes, of those begun
    std::string current;      // the file under way
    std::vector<entry_note> failed;
    std::vector<entry_note> left;
    std::vector<std::string> first_names;  // dry run: the first files found
    int64_t started_ms = 0;
    // The walk's own count of what lies below the paths (files, and one
    // pass's bytes), -1 until an event carries it.
    int64_t walk_files = -1, walk_bytes = -1;
};

enum class work_kind { count, shred, wipe_free_space };

class work {
public:
    work() = default;
    ~work();
    work(const work &) = delete;
    work &operator=(const work &) = delete;

    // Starts the call on its thread: a dry run that counts what `paths`
    // hold, the shred itself, or the free-space wipe of the file system
    // holding the directory paths[0].
    void start(work_kind kind, const std::vector<std::string> &paths, shred_method method);
    void cancel() { std::atomic_ref<int32_t>(cancel_flag_).store(1); }
    bool running() const { return thread_.joinable() && !read().finished; }
    snapshot read() const;
    // Waits for the thread (after it finished or was cancelled).
    void join();

private:
    static int32_t on_event(const shred_event *event, void *user);
    void run(work_kind kind, std::vector<std::string> paths, shred_method method);

    mutable std::mutex lock_;
    snapshot state_;
    int32_t cancel_flag_ = 0;
    std::thread thread_;
    // Per file under way: what its progress events counted so far, so
    // that the total over files grows by what each new event adds (the
    // workers' files interleave).
    std::map<std::string, int64_t> in_flight_;
};

}  // namespace shredder_gtk

#endif  // SHREDDER_GTK_WORK_H
