// Background jobs: the job table and its worker threads.
//
// A fixed table of SHRED_MAX_JOBS slots, one joinable worker thread per
// accepted job, and one mutex over the table and the identifier counter.
// The mutex is held while a worker is created, never while the engine or
// walker runs, and never while a running worker is joined (a worker takes
// it for every progress report and to record its result). Messages are
// stored only after it is released, so it is never held together with the
// last-error mutex.
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "shred.h"
#include "shred_internal.h"

namespace {

constexpr size_t kJobPathSize = 2048;

struct shred_job {
    int32_t job_id;
    int32_t in_use;
    int32_t is_directory;
    int32_t recursive;
    shred_method method;
    int32_t passes;
    char path[kJobPathSize];
    int32_t progress;
    int32_t status;
    int32_t cancel_requested;  // read by the engine and walker without the lock
    pthread_t thread;
};

shred_job g_jobs[SHRED_MAX_JOBS];
int32_t g_next_job_id = 1;
pthread_mutex_t g_async_mutex = PTHREAD_MUTEX_INITIALIZER;

void request_stop(shred_job &job) {
    std::atomic_ref<int32_t>(job.cancel_requested).store(1, std::memory_order_relaxed);
}

bool stop_requested(shred_job &job) {
    return std::atomic_ref<int32_t>(job.cancel_requested).load(std::memory_order_relaxed) != 0;
}

// The in-use slot holding `job_id`, or null. Caller holds g_async_mutex.
shred_job *find_job(int32_t job_id) {
    for (shred_job &job : g_jobs)
        if (job.in_use != 0 && job.job_id == job_id) return &job;
    return nullptr;
}

// The lowest slot that is free or holds a finished job, or null when every
// slot runs a job. Caller holds g_async_mutex.
shred_job *claimable_slot() {
    for (shred_job &job : g_jobs)
        if (job.in_use == 0 || job.status != SHRED_JOB_RUNNING) return &job;
    return nullptr;
}

// Hands out the next identifier. Past INT32_MAX the numbering wraps to 1 and
// skips identifiers still in the table, so identifiers stay positive and
// distinct among the slots in use; with at most SHRED_MAX_JOBS of them the
// loop ends within SHRED_MAX_JOBS + 1 rounds. Caller holds g_async_mutex.
int32_t take_job_id() {
    for (;;) {
        int32_t job_id = g_next_job_id;
        g_next_job_id = job_id == INT32_MAX ? 1 : job_id + 1;
        if (find_job(job_id) == nullptr) return job_id;
    }
}

void async_progress_callback(int32_t user_id, int32_t percent, int64_t bytes_written,
                             int64_t bytes_total, int64_t bytes_remaining) {
    (void)bytes_written;
    (void)bytes_total;
    (void)bytes_remaining;
    shred_detail::mutex_guard lock(g_async_mutex);
    if (shred_job *job = find_job(user_id)) job->progress = percent;
}

// The slot's identity and path were written before this thread was created
// and stay fixed while it runs, so they are read without the lock.
void *async_worker_proc(void *argument) {
    shred_job &job = *static_cast<shred_job *>(argument);
    shred_context context{&job.cancel_requested, job.job_id, async_progress_callback};
    int32_t result =
        job.is_directory != 0
            ? shred_dir_internal(job.path, job.method, job.passes, job.recursive, &context)
            : shred_file_internal(job.path, job.method, job.passes, &context);
    shred_detail::mutex_guard lock(g_async_mutex);
    if (result != 0 || stop_requested(job)) {
        job.status = SHRED_JOB_FAILED;
    } else {
        job.progress = 100;
        job.status = SHRED_JOB_DONE;
    }
    return nullptr;
}

// Why start_job did not start a worker.
enum class start_failure { none, queue_full, spawn };

// Claims a slot, fills it and starts its worker, all under the lock. On
// success returns the job's identifier; otherwise returns -1 with the reason
// (and, for a failed thread creation, its error number) for the caller to
// report once the lock is released.
int32_t start_job(const char *path, size_t path_length, shred_method method, int32_t is_directory,
                  int32_t recursive, start_failure *failure, int *error) {
    shred_detail::mutex_guard lock(g_async_mutex);
    shred_job *job = claimable_slot();
    if (job == nullptr) {
        *failure = start_failure::queue_full;
        return -1;
    }
    // A finished worker has recorded its result and takes the lock no more,
    // so joining it here returns at once.
    if (job->in_use != 0) pthread_join(job->thread, nullptr);
    *job = shred_job{};
    job->job_id = take_job_id();
    job->in_use = 1;
    job->is_directory = is_directory;
    job->recursive = recursive;
    job->method = method;
    job->passes = shred_method_passes(method);
    memcpy(job->path, path, path_length + 1);
    job->progress = 0;
    job->status = SHRED_JOB_RUNNING;
    *error = pthread_create(&job->thread, nullptr, async_worker_proc, job);
    if (*error != 0) {
        job->in_use = 0;
        *failure = start_failure::spawn;
        return -1;
    }
    return job->job_id;
}

int32_t submit(const char *path, shred_method method, int32_t is_directory, int32_t recursive) {
    // A shortened copy would name another file or directory, so a path that
    // does not fit the slot is refused whole.
    size_t path_length = strnlen(path, kJobPathSize);
    if (path_length == kJobPathSize)
        return shred_detail::fail("Path too long for async job (max %d bytes): %s",
                                  static_cast<int>(kJobPathSize - 1), path);
    start_failure failure = start_failure::none;
    int error = 0;
    int32_t job_id =
        start_job(path, path_length, method, is_directory, recursive, &failure, &error);
    if (failure == start_failure::queue_full)
        return shred_detail::fail("Async job queue full (max %d concurrent jobs)", SHRED_MAX_JOBS);
    if (failure == start_failure::spawn)
        return shred_detail::fail("Failed to spawn async worker thread: %s", strerror(error));
    return job_id;
}

// Reads whether the slot is in use, and its worker, under the lock.
bool slot_worker(shred_job &job, pthread_t *thread) {
    shred_detail::mutex_guard lock(g_async_mutex);
    if (job.in_use == 0) return false;
    *thread = job.thread;
    return true;
}

}  // namespace

extern "C" {

int32_t shred_file_async(const char *path, shred_method method) {
    if (path == nullptr || path[0] == '\0')
        return shred_detail::fail("Invalid file path: NULL or empty");
    return submit(path, method, 0, 0);
}

int32_t shred_directory_async(const char *path, shred_method method, int32_t recursive) {
    if (path == nullptr || path[0] == '\0')
        return shred_detail::fail("Invalid directory path: NULL or empty");
    return submit(path, method, 1, recursive);
}

int32_t shred_progress(int32_t job_id) {
    shred_detail::mutex_guard lock(g_async_mutex);
    shred_job *job = find_job(job_id);
    return job != nullptr ? job->progress : -1;
}

int32_t shred_is_complete(int32_t job_id) {
    shred_detail::mutex_guard lock(g_async_mutex);
    shred_job *job = find_job(job_id);
    return job != nullptr ? job->status : -1;
}

int32_t shred_cancel(int32_t job_id) {
    shred_detail::mutex_guard lock(g_async_mutex);
    shred_job *job = find_job(job_id);
    if (job == nullptr) return -1;
    request_stop(*job);
    return 0;
}

// Stops and joins every job first: a running worker goes on using its slot
// and records its result there, so the table may be cleared only once no
// worker is left.
int32_t shred_async_init(void) {
    shred_async_cleanup();
    shred_detail::mutex_guard lock(g_async_mutex);
    for (shred_job &job : g_jobs) job = shred_job{};
    g_next_job_id = 1;
    return 0;
}

void shred_async_cleanup(void) {
    {
        shred_detail::mutex_guard lock(g_async_mutex);
        for (shred_job &job : g_jobs)
            if (job.in_use != 0) request_stop(job);
    }
    // Each join runs with the lock released: a running worker needs it for
    // its progress reports and its result.
    for (shred_job &job : g_jobs) {
        pthread_t thread;
        if (!slot_worker(job, &thread)) continue;
        pthread_join(thread, nullptr);
        shred_detail::mutex_guard lock(g_async_mutex);
        job.in_use = 0;
    }
}

}  // extern "C"
