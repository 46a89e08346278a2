// SPDX-License-Identifier: MIT
// Swapping names while the library works: once, at a chosen call of an
// interposed function, or again and again on a thread of its own.
#ifndef SHRED_TEST_SWAP_H
#define SHRED_TEST_SWAP_H

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace testing_support {

// Exchanges two names atomically; false where the file system cannot.
bool exchange_names(const std::string &a, const std::string &b);

// True when the file system under `dir` exchanges a directory and a link.
bool can_exchange(const std::string &dir);

// Puts `replacement` in the place of `target` at one call of an interposed
// function; install with interpose::set_hook(f, swap_at_call::run, &swap).
// The first `skip` matching calls go through untouched; at the next one
// `replacement` is renamed over `target`, or with `exchange` the two names
// trade places. Later calls change nothing. Any thread may reach the hook.
struct swap_at_call {
    std::string target, replacement;
    int skip = 0;
    bool exchange = false;
    std::atomic<bool> done{false};  // the swap was made or tried
    std::atomic<int> error{0};      // errno of a swap that failed, else 0
    std::atomic<int> seen{0};       // matching calls so far

    static void run(void *self);
};

// Runs `step` again and again on a thread of its own: `rounds` times, or
// until stop(), which the destructor calls too.
class racer {
public:
    racer(std::function<void()> step, int rounds);
    ~racer();
    racer(const racer &) = delete;
    racer &operator=(const racer &) = delete;

    // True once the rounds are over (all run, or stopped).
    bool finished() const { return finished_.load(); }

    // Ends the rounds after the current one and waits for the thread.
    void stop();

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace testing_support

#endif  // SHRED_TEST_SWAP_H
