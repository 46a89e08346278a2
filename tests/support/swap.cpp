// SPDX-License-Identifier: MIT
#include "swap.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace testing_support {

// Both names must exist. On failure errno is left set, which swap_at_call::run stores.
bool exchange_names(const std::string &a, const std::string &b) {
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

bool can_exchange(const std::string &dir) {
    std::string a = dir + "/probe_dir", b = dir + "/probe_link";
    if (mkdir(a.c_str(), 0755) != 0) {
        // Saved first, since building the message may change errno.
        const int error = errno;
        ADD_FAILURE() << "cannot create directory " << a << ": " << strerror(error);
        return false;
    }
    if (symlink(".", b.c_str()) != 0) {
        const int error = errno;
        ADD_FAILURE() << "cannot create link " << b << ": " << strerror(error);
        rmdir(a.c_str());
        return false;
    }
    bool exchanged = exchange_names(a, b);
    // After an exchange the link is at a and the directory at b, so each removal must follow where
    // its kind ended up.
    unlink((exchanged ? a : b).c_str());
    rmdir((exchanged ? b : a).c_str());
    return exchanged;
}

void swap_at_call::run(void *self) {
    auto *swap = static_cast<swap_at_call *>(self);
    // fetch_add returns the earlier count: with skip 2, calls see 0, 1, 2 and only the third
    // swaps, even when threads race.
    if (swap->seen.fetch_add(1) != swap->skip) return;
    bool swapped = swap->exchange ? exchange_names(swap->target, swap->replacement)
                                  : rename(swap->replacement.c_str(), swap->target.c_str()) == 0;
    // Stored before done, so whoever sees done true reads the final error.
    swap->error.store(swapped ? 0 : errno);
    swap->done.store(true);
}

// thread_ is declared last, so both flags are initialised before the thread uses them.
racer::racer(std::function<void()> step, int rounds)
    : thread_([this, step = std::move(step), rounds] {
          for (int round = 0; round < rounds && !stop_.load(); ++round) step();
          finished_.store(true);
      }) {}

racer::~racer() { stop(); }

void racer::stop() {
    stop_.store(true);
    // A joined thread is no longer joinable, so the destructor may follow an explicit stop().
    if (thread_.joinable()) thread_.join();
}

}  // namespace testing_support
