// SPDX-License-Identifier: MIT
// What a finished call did, in words a person reads: made from the call's
// outcome, its events and the storage report, never from looking at the
// file system again.
#ifndef SHREDDER_GTK_WORDS_H
#define SHREDDER_GTK_WORDS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "shred.h"
#include "work.h"

namespace shredder_gtk {

// "12 files, 3.4 MB".
std::string files_and_bytes(int64_t files, int64_t bytes);
// "3.4 MB".
std::string bytes_text(int64_t bytes);
// "1:05", or "--:--" when unknown (negative).
std::string duration_text(int64_t seconds);

// The headline of a finished shred: done, done with things left, failed,
// or stopped.
std::string headline(const snapshot &done);

// One line per kind of outcome: shredded, failed (each with its reason),
// left by a rule (each with its reason).
std::vector<std::string> result_lines(const snapshot &done);

// Where the passes landed, one line per placement class present, with
// what it calls for. *wants_wipe is set when files were moved by the file
// system, so that wiping the free space reaches their old blocks.
std::vector<std::string> placement_lines(const shred_outcome &outcome, bool *wants_wipe);

// What overwriting in place cannot reach on the storage at `path`.
std::vector<std::string> storage_lines(const shred_storage &storage);

// The library's reason for an entry left in place.
std::string reason_text(int32_t reason);

}  // namespace shredder_gtk

#endif  // SHREDDER_GTK_WORDS_H
