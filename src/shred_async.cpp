// Background jobs: the job table and its worker threads.
#include "shred.h"
#include "shred_internal.h"

extern "C" {

int32_t shred_file_async(const char *path, shred_method method) {
    (void)method;
    if (path == nullptr || path[0] == '\0')
        return shred_detail::fail("Invalid file path: NULL or empty");
    return shred_detail::fail("Async jobs not built yet");
}

int32_t shred_directory_async(const char *path, shred_method method, int32_t recursive) {
    (void)method;
    (void)recursive;
    if (path == nullptr || path[0] == '\0')
        return shred_detail::fail("Invalid directory path: NULL or empty");
    return shred_detail::fail("Async jobs not built yet");
}

int32_t shred_progress(int32_t job_id) { (void)job_id; return -1; }
int32_t shred_is_complete(int32_t job_id) { (void)job_id; return -1; }
int32_t shred_cancel(int32_t job_id) { (void)job_id; return -1; }
int32_t shred_async_init(void) { return 0; }
void shred_async_cleanup(void) {}

}  // extern "C"
