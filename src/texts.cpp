// SPDX-License-Identifier: MIT
// The process-wide texts (the last error, the statistics) and the clock.
#include "texts.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "guards.h"
#include "shred.h"

namespace {

constexpr size_t kStatsSize = 512;

// Both texts are rewritten in place and read without a lock. A writer
// formats into its own scratch buffer first and publishes the finished text
// with a single copy, so a reader sees a half-written text only during that
// copy, never during formatting; the last byte of each buffer is never
// written with anything but NUL, so a reader can never run past the end.
char g_last_error[shred::kMessageSize] = "No error";
char g_stats_json_buf[kStatsSize] =
    "{\"files_shredded\":0,\"bytes_overwritten\":0,\"passes_completed\":0,\"duration_ms\":0}";
pthread_mutex_t g_global_mutex = PTHREAD_MUTEX_INITIALIZER;

// Copies a finished text into a shared buffer; caller holds g_global_mutex.
void publish(char *target, size_t target_size, const char *text) {
    size_t length = strnlen(text, target_size - 1);
    memcpy(target, text, length);
    target[length] = '\0';
}

}  // namespace

namespace shred {

void publish_error_v(const char *format, va_list args) {
    char text[kMessageSize];
    vsnprintf(text, sizeof text, format, args);
    mutex_guard lock(g_global_mutex);
    publish(g_last_error, sizeof g_last_error, text);
}

void publish_error(const char *text) {
    mutex_guard lock(g_global_mutex);
    publish(g_last_error, sizeof g_last_error, text);
}

void clear_error() { publish_error("No error"); }

void publish_stats(int64_t files, int64_t bytes, int64_t passes, int64_t duration_ms) {
    char text[kStatsSize];
    snprintf(text, sizeof text,
             "{\"files_shredded\":%lld,\"bytes_overwritten\":%lld,\"passes_completed\":%lld,"
             "\"duration_ms\":%lld}",
             static_cast<long long>(files), static_cast<long long>(bytes),
             static_cast<long long>(passes), static_cast<long long>(duration_ms));
    mutex_guard lock(g_global_mutex);
    publish(g_stats_json_buf, sizeof g_stats_json_buf, text);
}

int64_t now_ms() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * 1000 + static_cast<int64_t>(now.tv_usec) / 1000;
}

}  // namespace shred

extern "C" {

const char *shred_last_error(void) { return g_last_error; }

const char *shred_stats_json(void) { return g_stats_json_buf; }

void shred_set_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    shred::publish_error_v(format, args);
    va_end(args);
}

void shred_clear_error(void) { shred::clear_error(); }

void shred_record_stats(int64_t files_shredded, int64_t bytes_overwritten, int64_t passes_completed,
                        int64_t duration_ms) {
    shred::publish_stats(files_shredded, bytes_overwritten, passes_completed, duration_ms);
}

int64_t shred_get_time_ms(void) { return shred::now_ms(); }

}  // extern "C"
