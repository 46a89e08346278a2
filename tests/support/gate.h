// SPDX-License-Identifier: MIT
// Holding library calls on a worker thread until a test lets them go, and
// waiting for a background job to finish; no sleeps order anything.
#ifndef SHRED_TEST_GATE_H
#define SHRED_TEST_GATE_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shred.h"

namespace testing_support {

// Safety net for waits on another thread; never reached unless a test fails.
constexpr auto kPatience = std::chrono::seconds(60);

// Holds every call that runs its hook until the test lets it through: one
// call per ticket, or all of them once opened. Counts the calls that arrived.
// Install with interpose::set_hook(fn, gate::hook, &gate).
class gate {
public:
    static void hook(void *self) { static_cast<gate *>(self)->pass(); }

    // A hook that opens the gate, for a call that marks the moment to let
    // the held calls go (for example the first join of a shutdown).
    static void open_hook(void *self) { static_cast<gate *>(self)->open(); }

    void let_through(int count) {
        std::lock_guard lock(mutex_);
        tickets_ += count;
        changed_.notify_all();
    }

    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    // True once `count` calls in all have reached the gate.
    bool wait_arrivals(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return arrived_ >= count; });
    }

private:
    void pass() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_ || tickets_ > 0; });
        if (!open_) --tickets_;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    int tickets_ = 0;
    bool open_ = false;
};

// Polls until the job has left SHRED_JOB_RUNNING (bounded, as a safety net)
// and returns its status.
inline int32_t wait_finished(int32_t job_id) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (shred_is_complete(job_id) == SHRED_JOB_RUNNING &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return shred_is_complete(job_id);
}

}  // namespace testing_support

#endif  // SHRED_TEST_GATE_H
