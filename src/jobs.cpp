// SPDX-License-Identifier: MIT
// Background jobs: the job table and its worker threads.
//
// A fixed table of SHRED_MAX_JOBS slots, one joinable worker thread per
// accepted job, and one mutex over the table and the identifier counter.
// The mutex is held while a worker is created, never while the engine or
// walker runs, and never while a running worker is joined (a worker takes
// it for every progress report and to record its result). Messages are
// stored only after it is released, so it is never held together with the
// last-error mutex. A worker is joined exactly once: whoever joins it
// claims its slot under the lock first, and everyone else waits for that.
#include "jobs.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "engine.h"
#include "extended.h"
#include "texts.h"
#include "guards.h"
#include "messages.h"
#include "patterns.h"
#include "resolve.h"
#include "shred.h"
#include "walker.h"

namespace {

constexpr size_t kJobPathSize = 2048;

enum class job_kind { file, directory, options };

struct shred_job {
    int32_t job_id;
    int32_t in_use;
    bool joining;  // a thread has claimed the worker for its join
    job_kind kind;
    int32_t recursive;
    shred_method method;
    int32_t passes;
    char path[kJobPathSize];
    int base;        // a relative path's directory, pinned at submission; owned
    int base_error;  // why it could not be pinned (the job then fails)
    int cwd;         // the working directory at submission, the one guarded; owned
    int32_t progress;
    int32_t status;
    int32_t cancel_requested;  // read by the engine and walker without the lock
    pthread_t thread;
    shred_options options;  // an options job's, copied at the start
    shred_outcome outcome;  // an options job's, once it has ended
};

shred_job g_jobs[SHRED_MAX_JOBS];
int32_t g_next_job_id = 1;
pthread_mutex_t g_async_mutex = PTHREAD_MUTEX_INITIALIZER;
thread_local bool t_job_thread = false;
pthread_cond_t g_joined = PTHREAD_COND_INITIALIZER;

// Why start_job did not start a worker.
enum class start_failure { none, queue_full, spawn };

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

// A free slot first; only when none is free, the lowest slot of a finished
// job that nobody is joining, so a finished job keeps its status for as
// long as the table has room. Null when every slot runs a job. Caller holds
// g_async_mutex.
shred_job *claimable_slot() {
    for (shred_job &job : g_jobs)
        if (job.in_use == 0 && !job.joining) return &job;
    for (shred_job &job : g_jobs)
        if (!job.joining && job.status != SHRED_JOB_RUNNING) return &job;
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
    shred::mutex_guard lock(g_async_mutex);
    if (shred_job *job = find_job(user_id)) job->progress = percent;
}

// The slot's identity, path and options were written before this thread was
// created and stay fixed while it runs, so they are read without the lock;
// the outcome is written here and read by others only once the status says
// the job has ended.
// A job whose working directory could not be pinned fails as a lookup
// that found nothing there would.
int32_t fail_unpinned(shred_job &job) {
    const char *format = job.kind == job_kind::directory ? MSG_DIR_NOT_FOUND : MSG_FILE_NOT_FOUND;
    shred::call_settings settings;
    settings.publish = job.kind != job_kind::options;
    shred::call c(settings);
    shred::fail(c, job.base_error, format, job.path, strerror(job.base_error));
    c.outcome.size = sizeof c.outcome;
    if (job.kind == job_kind::options) shred::deliver_outcome(c.outcome, &job.outcome);
    return -1;
}

int32_t run_job(shred_job &job, const shred_context *context) {
    if (job.base_error != 0) return fail_unpinned(job);
    switch (job.kind) {
        case job_kind::file:
            return shred::file_internal(job.base, job.cwd, job.path, job.method, job.passes,
                                        context);
        case job_kind::directory:
            return shred::dir_internal(job.base, job.cwd, job.path, job.method, job.passes,
                                       job.recursive, context);
        case job_kind::options:
            return shred::path_call(job.base, job.cwd, job.path, &job.options, &job.outcome,
                                    context);
    }
    return -1;
}

void *async_worker_proc(void *argument) {
    shred_job &job = *static_cast<shred_job *>(argument);
    shred::mark_job_thread();
    shred_context context{&job.cancel_requested, job.job_id, async_progress_callback};
    job.outcome.size = sizeof job.outcome;
    int32_t result = run_job(job, &context);
    if (job.base >= 0) close(job.base);
    if (job.cwd >= 0 && job.cwd != job.base) close(job.cwd);
    job.base = job.cwd = -1;
    shred::mutex_guard lock(g_async_mutex);
    if (result != 0 || stop_requested(job)) {
        job.status = SHRED_JOB_FAILED;
    } else {
        job.progress = 100;
        job.status = SHRED_JOB_DONE;
    }
    return nullptr;
}

// What a submission asks for.
struct job_request {
    const char *path;
    size_t path_length;
    int base;  // owned by the request until a job takes it
    int base_error;
    int cwd;  // owned by the request until a job takes it; may be base
    job_kind kind;
    shred_method method;
    int32_t recursive;
    const shred_options *options;
};

// Claims a slot, fills it and starts its worker, all under the lock. On
// success returns the job's identifier; otherwise returns -1 with the reason
// (and, for a failed thread creation, its error number) for the caller to
// report once the lock is released.
int32_t start_job(const job_request &request, start_failure *failure, int *error) {
    shred::mutex_guard lock(g_async_mutex);
    shred_job *job = claimable_slot();
    if (job == nullptr) {
        *failure = start_failure::queue_full;
        return -1;
    }
    // A finished worker has recorded its result and takes the lock no more,
    // so joining it here returns at once. A worker that cannot be joined
    // may still use its slot: the slot is not reused.
    if (job->in_use != 0) {
        *error = pthread_join(job->thread, nullptr);
        if (*error != 0) {
            *failure = start_failure::spawn;
            return -1;
        }
    }
    *job = shred_job{};
    job->job_id = take_job_id();
    job->in_use = 1;
    job->kind = request.kind;
    job->recursive = request.recursive;
    job->method = request.method;
    job->passes = shred::method_passes(request.method);
    memcpy(job->path, request.path, request.path_length + 1);
    job->base = request.base;
    job->base_error = request.base_error;
    job->cwd = request.cwd;
    if (request.options != nullptr) job->options = *request.options;
    job->progress = 0;
    job->status = SHRED_JOB_RUNNING;
    *error = pthread_create(&job->thread, nullptr, async_worker_proc, job);
    if (*error != 0) {
        job->base = job->cwd = -1;  // still the request's to close
        job->in_use = 0;
        *failure = start_failure::spawn;
        return -1;
    }
    return job->job_id;
}

// A refused submission's message goes to the process-wide text, or, for an
// options job, to the caller's outcome.
int32_t refuse(shred_outcome *outcome, int error, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int32_t refuse(shred_outcome *outcome, int error, const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (outcome == nullptr) {
        shred::publish_error_v(format, args);
    } else {
        shred_outcome record{};
        record.size = sizeof record;
        record.error = error;
        vsnprintf(record.message, sizeof record.message, format, args);
        shred::deliver_outcome(record, outcome);
    }
    va_end(args);
    errno = error;
    return -1;
}

// The working directory of the submitting call is pinned: a relative path
// is taken against it, and it is the one the refusal rules guard, so a
// chdir() on any thread afterwards can neither redirect the job nor move
// what it protects.
int32_t submit(job_request request, shred_outcome *refusal) {
    request.cwd = shred::pin_working_directory();
    request.base = AT_FDCWD;
    request.base_error = 0;
    if (request.path[0] != '/') {
        request.base = request.cwd;
        if (request.base < 0) request.base_error = errno;
    }
    start_failure failure = start_failure::none;
    int error = 0;
    int32_t job_id = start_job(request, &failure, &error);
    if (job_id < 0 && request.cwd >= 0) close(request.cwd);
    if (failure == start_failure::queue_full)
        return refuse(refusal, EAGAIN, MSG_JOB_QUEUE_FULL, SHRED_MAX_JOBS);
    if (failure == start_failure::spawn)
        return refuse(refusal, error, MSG_JOB_SPAWN_FAILED, strerror(error));
    return job_id;
}

// A shortened copy would name another file or directory, so a path that
// does not fit the slot is refused whole.
bool path_fits(const char *path, size_t *length) {
    *length = strnlen(path, kJobPathSize);
    return *length < kJobPathSize;
}

// Claims the worker of the slot for this thread's join, waiting while
// another thread joins it. False when the slot holds no worker.
bool claim_worker(shred_job &job, pthread_t *thread) {
    shred::mutex_guard lock(g_async_mutex);
    while (job.joining) pthread_cond_wait(&g_joined, &g_async_mutex);
    if (job.in_use == 0) return false;
    job.joining = true;
    *thread = job.thread;
    return true;
}

// Frees the slot once its worker is joined; a worker that could not be
// joined keeps its slot, which is never reused.
void release_slot(shred_job &job, bool joined) {
    shred::mutex_guard lock(g_async_mutex);
    if (joined) job.in_use = 0;
    job.joining = false;
    pthread_cond_broadcast(&g_joined);
}

}  // namespace

namespace shred {

void mark_job_thread() { t_job_thread = true; }
bool on_job_thread() { return t_job_thread; }

void stop_all_jobs() {
    {
        mutex_guard lock(g_async_mutex);
        for (shred_job &job : g_jobs)
            if (job.in_use != 0) request_stop(job);
    }
    // Each join runs with the lock released: a running worker needs it for
    // its progress reports and its result.
    for (shred_job &job : g_jobs) {
        pthread_t thread;
        if (!claim_worker(job, &thread)) continue;
        release_slot(job, pthread_join(thread, nullptr) == 0);
    }
}

// Stops and joins every job first: a running worker goes on using its slot
// and records its result there, so the table may be cleared only once no
// worker is left.
void reset_jobs() {
    stop_all_jobs();
    mutex_guard lock(g_async_mutex);
    for (shred_job &job : g_jobs) job = shred_job{};
    g_next_job_id = 1;
}

}  // namespace shred

extern "C" {

int32_t shred_file_async(const char *path, shred_method method) {
    if (path == nullptr || path[0] == '\0') return refuse(nullptr, EINVAL, MSG_JOB_FILE_PATH_EMPTY);
    size_t length = 0;
    if (!path_fits(path, &length))
        return refuse(nullptr, ENAMETOOLONG, MSG_JOB_PATH_TOO_LONG,
                      static_cast<int>(kJobPathSize - 1), path);
    return submit(job_request{path, length, -1, 0, -1, job_kind::file, method, 0, nullptr}, nullptr);
}

int32_t shred_directory_async(const char *path, shred_method method, int32_t recursive) {
    if (path == nullptr || path[0] == '\0') return refuse(nullptr, EINVAL, MSG_DIR_PATH_EMPTY);
    size_t length = 0;
    if (!path_fits(path, &length))
        return refuse(nullptr, ENAMETOOLONG, MSG_JOB_PATH_TOO_LONG,
                      static_cast<int>(kJobPathSize - 1), path);
    return submit(job_request{path, length, -1, 0, -1, job_kind::directory, method, recursive, nullptr},
                  nullptr);
}

int32_t shred_job_start(const char *path, const shred_options *options, shred_outcome *outcome) {
    shred_outcome scratch{};
    scratch.size = sizeof scratch;
    shred_outcome *refusal = outcome != nullptr ? outcome : &scratch;
    if (path == nullptr || path[0] == '\0') return refuse(refusal, EINVAL, MSG_FILE_PATH_EMPTY);
    size_t length = 0;
    if (!path_fits(path, &length))
        return refuse(refusal, ENAMETOOLONG, MSG_JOB_PATH_TOO_LONG,
                      static_cast<int>(kJobPathSize - 1), path);
    // Options are checked here, so that a job never starts only to fail on
    // them, and kept in full.
    shred_options copy;
    if (shred::check_options(options, &copy, refusal) != 0) return -1;
    return submit(job_request{path, length, -1, 0, -1, job_kind::options, copy.method, 0, &copy},
                  refusal);
}

int32_t shred_job_outcome(int32_t job_id, shred_outcome *outcome) {
    if (outcome == nullptr || outcome->size < sizeof outcome->size) return -1;
    shred::mutex_guard lock(g_async_mutex);
    shred_job *job = find_job(job_id);
    if (job == nullptr || job->kind != job_kind::options || job->status == SHRED_JOB_RUNNING)
        return -1;
    shred::deliver_outcome(job->outcome, outcome);
    return 0;
}

int32_t shred_progress(int32_t job_id) {
    shred::mutex_guard lock(g_async_mutex);
    shred_job *job = find_job(job_id);
    return job != nullptr ? job->progress : -1;
}

int32_t shred_is_complete(int32_t job_id) {
    shred::mutex_guard lock(g_async_mutex);
    shred_job *job = find_job(job_id);
    return job != nullptr ? job->status : -1;
}

int32_t shred_cancel(int32_t job_id) {
    shred::mutex_guard lock(g_async_mutex);
    shred_job *job = find_job(job_id);
    if (job == nullptr) return -1;
    request_stop(*job);
    return 0;
}

int32_t shred_async_init(void) {
    if (shred::on_job_thread()) return -1;
    shred::reset_jobs();
    return 0;
}

void shred_async_cleanup(void) {
    if (shred::on_job_thread()) return;
    shred::stop_all_jobs();
}

}  // extern "C"
