// SPDX-License-Identifier: MIT
// The process-wide texts, the last error and the statistics, and the clock:
// everything above reports through these.
#ifndef SHRED_TEXTS_H
#define SHRED_TEXTS_H

#include <stdarg.h>
#include <stdint.h>

namespace shred {

// Longest message kept, with its NUL; the same for the process-wide text
// and for a call's own outcome.
constexpr unsigned kMessageSize = 1024;

void publish_error(const char *text);
void publish_error_v(const char *format, va_list args);
void clear_error();
void publish_stats(int64_t files, int64_t bytes, int64_t passes, int64_t duration_ms);
int64_t now_ms();

}  // namespace shred

#endif  // SHRED_TEXTS_H
