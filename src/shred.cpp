// Library frame: the last-error and statistics texts, the clock, the method
// catalogue, start and stop, and the synchronous entry points.
#include "shred.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "shred_internal.h"

namespace {

constexpr size_t kErrorSize = 1024;
constexpr size_t kStatsSize = 512;

// Both texts are rewritten in place and read without a lock. A writer
// formats into its own scratch buffer first and publishes the finished text
// with a single copy, so a reader sees a half-written text only during that
// copy, never during formatting; the last byte of each buffer is never
// written with anything but NUL, so a reader can never run past the end.
char g_last_error[kErrorSize] = "No error";
char g_stats_json_buf[kStatsSize] =
    "{\"files_shredded\":0,\"bytes_overwritten\":0,\"passes_completed\":0,\"duration_ms\":0}";
pthread_mutex_t g_global_mutex = PTHREAD_MUTEX_INITIALIZER;

// Copies a finished text into a shared buffer; caller holds g_global_mutex.
void publish(char *target, size_t target_size, const char *text) {
    size_t length = strnlen(text, target_size - 1);
    memcpy(target, text, length);
    target[length] = '\0';
}

void vset_error(const char *format, va_list args) {
    char text[kErrorSize];
    shred_detail::mutex_guard lock(g_global_mutex);
    vsnprintf(text, sizeof text, format, args);
    publish(g_last_error, sizeof g_last_error, text);
}

void reset_texts() {
    shred_clear_error();
    shred_record_stats(0, 0, 0, 0);
}

}  // namespace

namespace shred_detail {

int fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vset_error(format, args);
    va_end(args);
    return -1;
}

}  // namespace shred_detail

extern "C" {

const char *shred_last_error(void) { return g_last_error; }

const char *shred_stats_json(void) { return g_stats_json_buf; }

void shred_set_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vset_error(format, args);
    va_end(args);
}

void shred_clear_error(void) {
    shred_detail::mutex_guard lock(g_global_mutex);
    publish(g_last_error, sizeof g_last_error, "No error");
}

void shred_record_stats(int64_t files_shredded, int64_t bytes_overwritten, int64_t passes_completed,
                        int64_t duration_ms) {
    char text[kStatsSize];
    shred_detail::mutex_guard lock(g_global_mutex);
    snprintf(text, sizeof text,
             "{\"files_shredded\":%lld,\"bytes_overwritten\":%lld,\"passes_completed\":%lld,"
             "\"duration_ms\":%lld}",
             static_cast<long long>(files_shredded), static_cast<long long>(bytes_overwritten),
             static_cast<long long>(passes_completed), static_cast<long long>(duration_ms));
    publish(g_stats_json_buf, sizeof g_stats_json_buf, text);
}

int64_t shred_get_time_ms(void) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * 1000 + static_cast<int64_t>(now.tv_usec) / 1000;
}

const char *shred_method_name(shred_method method) {
    switch (method) {
        case SHRED_METHOD_QUICK: return "Quick (1-pass)";
        case SHRED_METHOD_DOD_3PASS: return "DOD 5220.22-M (3-pass)";
        case SHRED_METHOD_DOD_7PASS: return "DOD 5220.22-M (7-pass)";
        case SHRED_METHOD_GUTMANN: return "Gutmann (35-pass)";
        case SHRED_METHOD_CUSTOM: return "Custom";
        default: return "Unknown";
    }
}

int32_t shred_method_passes(shred_method method) {
    switch (method) {
        case SHRED_METHOD_QUICK: return 1;
        case SHRED_METHOD_DOD_3PASS: return 3;
        case SHRED_METHOD_DOD_7PASS: return 7;
        case SHRED_METHOD_GUTMANN: return 35;
        case SHRED_METHOD_CUSTOM: return 0;
        default: return 1;
    }
}

int32_t shred_init(void) {
    reset_texts();
    if (shred_random_init() != 0)
        return shred_detail::fail("Failed to initialize random generator");
    if (shred_async_init() != 0) return shred_detail::fail("Failed to initialize async subsystem");
    // Emptying the table stops and joins jobs that were still running; their
    // last words (a cancellation message, a file's figures) land after the
    // reset above, so both texts are reset once more now that none is left.
    reset_texts();
    return 0;
}

void shred_cleanup(void) {
    shred_async_cleanup();
    shred_random_cleanup();
}

int32_t shred_file(const char *path, shred_method method) {
    shred_clear_error();
    return shred_file_internal(path, method, shred_method_passes(method), nullptr);
}

int32_t shred_file_custom(const char *path, int32_t passes) {
    shred_clear_error();
    if (passes < 1 || passes > 100)
        return shred_detail::fail(
            "Invalid passes count for custom shred: %d (must be between 1 and 100)", passes);
    return shred_file_internal(path, SHRED_METHOD_CUSTOM, passes, nullptr);
}

int32_t shred_directory(const char *path, shred_method method) {
    shred_clear_error();
    return shred_dir_internal(path, method, shred_method_passes(method), 0, nullptr);
}

int32_t shred_directory_recursive(const char *path, shred_method method) {
    shred_clear_error();
    return shred_dir_internal(path, method, shred_method_passes(method), 1, nullptr);
}

}  // extern "C"
