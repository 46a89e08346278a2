// SPDX-License-Identifier: MIT
// Background jobs: identifiers, the table's limit and slot reuse, status and
// progress, stop requests, shutdown and reset, a concurrent stress run,
// paths pinned at submission, and lifecycle calls from a job's callback.
//
// Jobs are held at a chosen system call by a gate (an interposition hook that
// blocks until the test lets calls through), so every state a test looks at
// is reached by construction, not by timing.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "gate.h"
#include "interpose.h"
#include "shred.h"

using interpose::fn;
using testing_support::exists;
using testing_support::file_size;
using testing_support::gate;
using testing_support::kPatience;
using testing_support::list_dir;
using testing_support::make_dir;
using testing_support::read_file;
using testing_support::wait_finished;
using testing_support::write_file;

namespace {

// Threads still alive: a thread just joined may linger in /proc as a task
// on its way out (state X or Z) for a moment, and is not counted.
int count_threads() {
    int alive = 0;
    for (const std::string &task : list_dir("/proc/self/task")) {
        FILE *stat = fopen(("/proc/self/task/" + task + "/stat").c_str(), "r");
        if (stat == nullptr) continue;  // gone meanwhile
        char state = '?';
        // "tid (comm) state ...": the state follows the last ')'.
        char line[512];
        if (fgets(line, sizeof line, stat) != nullptr) {
            const char *end = strrchr(line, ')');
            if (end != nullptr && end[1] == ' ') state = end[2];
        }
        fclose(stat);
        if (state != 'X' && state != 'Z') ++alive;
    }
    return alive;
}

// The thread count to compare against after a test. A sanitizer runtime
// starts a helper thread of its own with the first thread the process
// creates, so one thread is started and joined before counting.
int baseline_threads() {
    std::thread([] {}).join();
    return count_threads();
}

class jobs : public testing_support::shred_test {
protected:
    // Every test starts from an empty table numbered from 1.
    void SetUp() override { ASSERT_EQ(shred_async_init(), 0); }

    // Lets held workers go, joins them all and disarms the hooks before the
    // gates and the temporary directory go away.
    void TearDown() override {
        writes_.open();
        opens_.open();
        unlinks_.open();
        shred_async_cleanup();
        interpose::reset();
    }

    void hold_writes() { interpose::set_hook(fn::write, gate::hook, &writes_); }

    void hold_unlinks() { interpose::set_hook(fn::unlinkat, gate::hook, &unlinks_); }

    // Holds the opening of any path containing `name`, by open or openat.
    void hold_opens(const char *name) {
        for (fn f : {fn::open, fn::openat}) {
            interpose::match_path(f, name);
            interpose::set_hook(f, gate::hook, &opens_);
        }
    }

    std::string make_file(const std::string &name, size_t size) {
        std::string file = path(name);
        write_file(file, std::string(size, 'x'));
        return file;
    }

    gate writes_;
    gate opens_;
    gate unlinks_;
};

int32_t submit_file(const char *target) { return shred_file_async(target, SHRED_METHOD_QUICK); }

int32_t submit_directory(const char *target) {
    return shred_directory_async(target, SHRED_METHOD_QUICK, 1);
}

TEST_F(jobs, refusals_use_no_identifier) {
    std::string too_long = "/" + std::string(2047, 'a');
    const char *too_long_message = "Path too long for async job (max 2047 bytes): /aaa";
    struct {
        int32_t (*submit)(const char *);
        const char *target;
        const char *message;  // compared up to its own length
    } refusals[] = {
        {submit_file, nullptr, "Invalid file path: NULL or empty"},
        {submit_file, "", "Invalid file path: NULL or empty"},
        {submit_file, too_long.c_str(), too_long_message},
        {submit_directory, nullptr, "Invalid directory path: NULL or empty"},
        {submit_directory, "", "Invalid directory path: NULL or empty"},
        {submit_directory, too_long.c_str(), too_long_message},
    };
    for (const auto &refusal : refusals) {
        SCOPED_TRACE(refusal.message);
        shred_set_error("earlier failure");
        EXPECT_EQ(refusal.submit(refusal.target), -1);
        EXPECT_EQ(strncmp(shred_last_error(), refusal.message, strlen(refusal.message)), 0)
            << shred_last_error();
    }

    int32_t first = submit_file(path("missing").c_str());
    int32_t second = submit_directory(path("missing").c_str());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(wait_finished(first), SHRED_JOB_FAILED);
    EXPECT_EQ(wait_finished(second), SHRED_JOB_FAILED);
}

// The longest path a slot holds (2047 bytes) is used whole: the job shreds
// the very file it names.
TEST_F(jobs, longest_path_runs_uncut) {
    std::string file = dir_.path();
    while (2047 - file.size() > 256) {
        size_t length = std::min<size_t>(200, 2047 - file.size() - 100);
        file += "/" + std::string(length, 'd');
        make_dir(file);
    }
    file += "/" + std::string(2047 - file.size() - 1, 'f');
    ASSERT_EQ(file.size(), 2047u);
    write_file(file, "secret");
    ASSERT_TRUE(exists(file));

    int32_t job = shred_file_async(file.c_str(), SHRED_METHOD_QUICK);
    ASSERT_GT(job, 0);
    EXPECT_EQ(wait_finished(job), SHRED_JOB_DONE) << shred_last_error();
    EXPECT_FALSE(exists(file));
}

// 127 jobs held, a failed thread creation (which frees its slot and uses up
// its identifier), a 128th job, the queue-full refusal, then two jobs let
// finish: the next submission takes the lower of their slots.
TEST_F(jobs, queue_full_and_slot_reuse) {
    std::vector<std::string> files;
    for (int k = 0; k < SHRED_MAX_JOBS + 1; ++k)
        files.push_back(make_file("f" + std::to_string(k), 4096));
    hold_writes();

    for (int32_t k = 0; k < SHRED_MAX_JOBS - 1; ++k)
        ASSERT_EQ(shred_file_async(files[k].c_str(), SHRED_METHOD_QUICK), k + 1);

    interpose::fail(fn::pthread_create, EAGAIN, 0, 1);
    EXPECT_EQ(shred_file_async(files[127].c_str(), SHRED_METHOD_QUICK), -1);
    EXPECT_STREQ(shred_last_error(),
                 "Failed to spawn async worker thread: Resource temporarily "
                 "unavailable");
    EXPECT_EQ(shred_progress(128), -1);

    EXPECT_EQ(shred_file_async(files[127].c_str(), SHRED_METHOD_QUICK), 129);
    shred_set_error("earlier failure");
    EXPECT_EQ(shred_file_async(files[128].c_str(), SHRED_METHOD_QUICK), -1);
    EXPECT_STREQ(shred_last_error(), "Async job queue full (max 128 concurrent jobs)");

    // Identifiers 1..127 sit in slots 0..126 and 129 in slot 127, so the
    // identifier order is the slot order.
    ASSERT_TRUE(writes_.wait_arrivals(SHRED_MAX_JOBS));
    writes_.let_through(2);
    std::vector<int32_t> finished;
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (finished.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        finished.clear();
        for (int32_t job = 1; job <= 129; ++job)
            if (shred_is_complete(job) == SHRED_JOB_DONE) finished.push_back(job);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(finished.size(), 2u);

    EXPECT_EQ(shred_file_async(files[128].c_str(), SHRED_METHOD_QUICK), 130);
    EXPECT_EQ(shred_progress(finished[0]), -1);
    EXPECT_EQ(shred_is_complete(finished[0]), -1);
    EXPECT_EQ(shred_progress(finished[1]), 100);
    EXPECT_EQ(shred_is_complete(finished[1]), SHRED_JOB_DONE);
}

TEST_F(jobs, status_right_after_submission_and_after_success) {
    std::string file = make_file("a", 4096);
    hold_writes();
    shred_set_error("earlier failure");

    int32_t job = shred_file_async(file.c_str(), SHRED_METHOD_QUICK);
    ASSERT_EQ(job, 1);
    EXPECT_EQ(shred_progress(job), 0);
    EXPECT_EQ(shred_is_complete(job), SHRED_JOB_RUNNING);
    EXPECT_STREQ(shred_last_error(), "earlier failure");

    writes_.open();
    EXPECT_EQ(wait_finished(job), SHRED_JOB_DONE);
    EXPECT_EQ(shred_progress(job), 100);
    EXPECT_FALSE(exists(file));
    EXPECT_STREQ(shred_last_error(), "earlier failure");
}

// Jobs that end with a failure keep the last percent reported.
TEST_F(jobs, failed_jobs) {
    std::string three_chunks = make_file("three", 3 * SHRED_BUFFER_SIZE);
    std::string directory = path("dir");
    make_dir(directory);
    std::string plain = make_file("plain", 16);

    struct {
        const char *what;
        std::string target;
        bool directory_job;
        int write_failures_after;  // -1: none
        int32_t progress;
        const char *message;
    } cases[] = {
        {"write fails after one chunk of three", three_chunks, false, 1, 33, nullptr},
        {"missing file", path("missing"), false, -1, 0, nullptr},
        {"directory given to a file job", directory, false, -1, 0, nullptr},
        {"file given to a directory job", plain, true, -1, 0, nullptr},
        {"missing directory", path("missing"), true, -1, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::begin_case();
        if (c.write_failures_after >= 0) interpose::fail(fn::write, EIO, c.write_failures_after, 1);
        int32_t job = c.directory_job
                          ? shred_directory_async(c.target.c_str(), SHRED_METHOD_QUICK, 1)
                          : shred_file_async(c.target.c_str(), SHRED_METHOD_QUICK);
        ASSERT_GT(job, 0);
        EXPECT_EQ(wait_finished(job), SHRED_JOB_FAILED);
        EXPECT_EQ(shred_progress(job), c.progress);
    }
    interpose::reset();
    EXPECT_EQ(file_size(three_chunks), 3 * SHRED_BUFFER_SIZE);
    EXPECT_TRUE(exists(directory));
    EXPECT_EQ(read_file(plain), std::string(16, 'x'));
}

TEST_F(jobs, custom_method_job_writes_one_pass) {
    std::string file = make_file("a", 4096);
    int32_t job = shred_file_async(file.c_str(), SHRED_METHOD_CUSTOM);
    ASSERT_GT(job, 0);
    EXPECT_EQ(wait_finished(job), SHRED_JOB_DONE);
    EXPECT_EQ(interpose::calls(fn::write), 1);
    EXPECT_NE(strstr(shred_stats_json(), "\"passes_completed\":1,"), nullptr) << shred_stats_json();
    EXPECT_FALSE(exists(file));
}

TEST_F(jobs, stop_running_job) {
    std::string file = make_file("a", 2 * SHRED_BUFFER_SIZE);
    hold_writes();
    int32_t job = shred_file_async(file.c_str(), SHRED_METHOD_QUICK);
    ASSERT_GT(job, 0);
    ASSERT_TRUE(writes_.wait_arrivals(1));

    EXPECT_EQ(shred_cancel(job), 0);
    writes_.open();
    EXPECT_EQ(wait_finished(job), SHRED_JOB_FAILED);
    EXPECT_EQ(shred_progress(job), 50);
    EXPECT_STREQ(shred_last_error(), "Shredding operation cancelled by user");
    EXPECT_EQ(file_size(file), 2 * SHRED_BUFFER_SIZE);
}

TEST_F(jobs, stop_finished_or_unknown_job) {
    std::string file = make_file("a", 4096);
    int32_t job = shred_file_async(file.c_str(), SHRED_METHOD_QUICK);
    ASSERT_EQ(wait_finished(job), SHRED_JOB_DONE);

    shred_set_error("earlier failure");
    EXPECT_EQ(shred_cancel(job), 0);
    EXPECT_EQ(shred_is_complete(job), SHRED_JOB_DONE);
    EXPECT_EQ(shred_progress(job), 100);

    for (int32_t unknown : {0, -1, job + 1, 1000000}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(shred_cancel(unknown), -1);
        EXPECT_EQ(shred_progress(unknown), -1);
        EXPECT_EQ(shred_is_complete(unknown), -1);
    }
    EXPECT_STREQ(shred_last_error(), "earlier failure");
}

// The stop comes once every pass is written, while the file is being
// removed: the work completes, yet the job is recorded as failed.
TEST_F(jobs, stop_after_work_before_result) {
    std::string file = make_file("a", 4096);
    hold_unlinks();
    int32_t job = shred_file_async(file.c_str(), SHRED_METHOD_QUICK);
    ASSERT_GT(job, 0);
    ASSERT_TRUE(unlinks_.wait_arrivals(1));

    EXPECT_EQ(shred_cancel(job), 0);
    unlinks_.open();
    EXPECT_EQ(wait_finished(job), SHRED_JOB_FAILED);
    EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{});
}

// Two files of two chunks each, one chunk let through at a time: the
// progress climbs for the first file, falls back with the second, and reads
// 100 at the end.
TEST_F(jobs, directory_job_progress_follows_each_file) {
    std::string directory = path("dir");
    make_dir(directory);
    write_file(directory + "/one", std::string(2 * SHRED_BUFFER_SIZE, 'x'));
    write_file(directory + "/two", std::string(2 * SHRED_BUFFER_SIZE, 'y'));
    hold_writes();

    int32_t job = shred_directory_async(directory.c_str(), SHRED_METHOD_QUICK, 0);
    ASSERT_GT(job, 0);
    int32_t expected[] = {0, 50, 100, 50};
    for (int k = 0; k < 4; ++k) {
        ASSERT_TRUE(writes_.wait_arrivals(k + 1));
        EXPECT_EQ(shred_progress(job), expected[k]) << "before write " << k + 1;
        writes_.let_through(1);
    }
    EXPECT_EQ(wait_finished(job), SHRED_JOB_DONE);
    EXPECT_EQ(shred_progress(job), 100);
    EXPECT_FALSE(exists(directory));
}

TEST_F(jobs, cleanup_without_running_jobs_keeps_numbering) {
    shred_async_cleanup();
    int32_t job = shred_file_async(path("missing").c_str(), SHRED_METHOD_QUICK);
    ASSERT_EQ(job, 1);
    EXPECT_EQ(wait_finished(job), SHRED_JOB_FAILED);
    shred_async_cleanup();
    EXPECT_EQ(shred_progress(job), -1);
    EXPECT_EQ(shred_is_complete(job), -1);
    EXPECT_EQ(shred_cancel(job), -1);
    shred_async_cleanup();
    EXPECT_EQ(shred_file_async(path("missing").c_str(), SHRED_METHOD_QUICK), 2);
}

TEST_F(jobs, init_without_running_jobs_restarts_numbering) {
    int32_t first = shred_file_async(path("missing").c_str(), SHRED_METHOD_QUICK);
    int32_t second = shred_file_async(path("missing").c_str(), SHRED_METHOD_QUICK);
    ASSERT_EQ(second, 2);
    wait_finished(first);
    wait_finished(second);
    EXPECT_EQ(shred_async_init(), 0);
    EXPECT_EQ(shred_progress(first), -1);
    EXPECT_EQ(shred_is_complete(second), -1);

    std::string file = make_file("a", 16);
    int32_t again = shred_file_async(file.c_str(), SHRED_METHOD_QUICK);
    EXPECT_EQ(again, 1);
    EXPECT_EQ(wait_finished(again), SHRED_JOB_DONE);
}

// Shutdown and reset with jobs in the table: a finished job in slot 0 and a
// running one in slot 1, held before it opens its file. Once the finished
// job's identifier is gone the sweep has passed slot 0, so every stop has
// been requested; only then is the running job let go, and it must stop.
struct stop_case {
    const char *name;
    void (*stop)();
    int32_t next_job_id;
};

void PrintTo(const stop_case &c, std::ostream *out) { *out << c.name; }

class jobs_stop : public jobs, public testing::WithParamInterface<stop_case> {};

TEST_P(jobs_stop, stops_and_joins_every_job) {
    std::string quick = make_file("quick", 4096);
    std::string held = make_file("held.bin", 2 * SHRED_BUFFER_SIZE);
    int threads_before = baseline_threads();
    hold_writes();
    hold_opens("held.bin");

    int32_t finished = shred_file_async(quick.c_str(), SHRED_METHOD_QUICK);
    ASSERT_TRUE(writes_.wait_arrivals(1));
    int32_t running = shred_file_async(held.c_str(), SHRED_METHOD_QUICK);
    ASSERT_TRUE(opens_.wait_arrivals(1));
    writes_.open();
    ASSERT_EQ(wait_finished(finished), SHRED_JOB_DONE);

    std::thread stopper(GetParam().stop);
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (shred_progress(finished) != -1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(shred_progress(finished), -1);
    EXPECT_EQ(shred_is_complete(running), SHRED_JOB_RUNNING);
    opens_.open();
    stopper.join();

    EXPECT_EQ(count_threads(), threads_before);
    EXPECT_STREQ(shred_last_error(), "Shredding operation cancelled by user");
    EXPECT_EQ(read_file(held), std::string(2 * SHRED_BUFFER_SIZE, 'x'));
    for (int32_t job : {finished, running}) {
        EXPECT_EQ(shred_progress(job), -1);
        EXPECT_EQ(shred_is_complete(job), -1);
        EXPECT_EQ(shred_cancel(job), -1);
    }
    interpose::reset();
    EXPECT_EQ(shred_file_async(path("missing").c_str(), SHRED_METHOD_QUICK),
              GetParam().next_job_id);
}

INSTANTIATE_TEST_SUITE_P(ShutdownAndReset, jobs_stop,
                         testing::Values(stop_case{"cleanup", [] { shred_async_cleanup(); }, 3},
                                         stop_case{"init", [] { shred_async_init(); }, 1}),
                         [](const testing::TestParamInfo<stop_case> &param) {
                             return std::string(param.param.name);
                         });

// Several threads submit, poll and stop jobs while others finish and their
// slots are taken again. Run under ThreadSanitizer this checks the locking;
// afterwards no worker thread and no descriptor is left. The last-error and
// statistics texts are read without a lock by design, so they are not read
// while workers run.
TEST_F(jobs, concurrent_submit_poll_and_stop) {
    constexpr int kSubmitters = 4;
    constexpr int kJobsEach = 60;
    for (int t = 0; t < kSubmitters; ++t)
        for (int k = 0; k < kJobsEach; ++k) {
            std::string name = "t" + std::to_string(t) + "-" + std::to_string(k);
            if (k % 10 == 9) {
                make_dir(path(name));
                write_file(path(name) + "/a", std::string(512, 'x'));
                write_file(path(name) + "/b", std::string(512, 'x'));
            } else {
                write_file(path(name), std::string(512, 'x'));
            }
        }
    shred_random_cleanup();
    int fds_before = testing_support::count_open_fds();
    int threads_before = baseline_threads();

    std::vector<int32_t> ids[kSubmitters];
    std::atomic<bool> submitting{true};
    std::thread poller([&] {
        for (int32_t job = 1; submitting.load(); job = job % 300 + 1) {
            shred_progress(job);
            shred_is_complete(job);
            if (job % 5 == 0) shred_cancel(job);
        }
    });
    std::vector<std::thread> submitters;
    for (int t = 0; t < kSubmitters; ++t)
        submitters.emplace_back([&, t] {
            for (int k = 0; k < kJobsEach; ++k) {
                std::string name = path("t" + std::to_string(t) + "-" + std::to_string(k));
                int32_t job = k % 10 == 9
                                  ? shred_directory_async(name.c_str(), SHRED_METHOD_DOD_3PASS, 1)
                                  : shred_file_async(name.c_str(), SHRED_METHOD_QUICK);
                if (job == -1) continue;  // the table was full at that moment
                ids[t].push_back(job);
                if (k % 3 == 0) shred_cancel(job);
                int32_t progress = shred_progress(job);
                int32_t status = shred_is_complete(job);
                EXPECT_TRUE(progress >= -1 && progress <= 100) << progress;
                EXPECT_TRUE(status >= -1 && status <= 1) << status;
            }
        });
    for (std::thread &submitter : submitters) submitter.join();
    submitting.store(false);
    poller.join();

    std::set<int32_t> distinct;
    size_t accepted = 0;
    for (const auto &list : ids) {
        accepted += list.size();
        distinct.insert(list.begin(), list.end());
    }
    EXPECT_GT(accepted, 0u);
    EXPECT_EQ(distinct.size(), accepted);
    EXPECT_GT(*distinct.begin(), 0);

    shred_cleanup();
    for (int32_t job : distinct) EXPECT_EQ(shred_progress(job), -1) << job;
    EXPECT_EQ(count_threads(), threads_before);
    EXPECT_EQ(testing_support::count_open_fds(), fds_before);
}

// ===========================================================================
// Jobs resolve their path at submission, and a callback on a job's thread
// cannot take the job table from under its own worker.

// Holds every lookup and change of the job's worker (any thread but the
// test's) until the test lets them go: nothing the worker does can come
// before what the test does meanwhile.
struct worker_gate {
    gate held;
    std::thread::id test_thread = std::this_thread::get_id();

    static void hook(void *arg) {
        auto *self = static_cast<worker_gate *>(arg);
        if (std::this_thread::get_id() != self->test_thread) gate::hook(&self->held);
    }
    void install() {
        for (fn f : {fn::open, fn::openat, fn::statx, fn::fstatat, fn::fchmodat, fn::renameat,
                     fn::unlinkat, fn::write})
            interpose::set_hook(f, hook, this);
    }
    ~worker_gate() { held.open(); }
};

// A relative path is pinned against the working directory of the call that
// submitted it: a chdir() into a directory holding the same names, made
// before the worker's first step, redirects nothing.
TEST_F(jobs, relative_path_is_pinned_at_submission) {
    struct case_t {
        const char *name;
        const char *target;  // in "a" the victim, in "b" the canary
        bool directory;
        int32_t (*submit)(const char *);
    } cases[] = {
        {"file job", "f", false,
         [](const char *p) { return shred_file_async(p, SHRED_METHOD_QUICK); }},
        {"directory job", "d", true,
         [](const char *p) { return shred_directory_async(p, SHRED_METHOD_QUICK, 1); }},
        {"job with options", "f", false,
         [](const char *p) {
             shred_options options = testing_support::options_of();
             return shred_job_start(p, &options, nullptr);
         }},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        make_dir(path("a"));
        make_dir(path("b"));
        const std::string victim = path("a/") + c.target, canary = path("b/") + c.target;
        if (c.directory) {
            make_dir(victim);
            write_file(victim + "/inner", "victim");
            make_dir(canary);
            write_file(canary + "/inner", "CANARY");
        } else {
            write_file(victim, "victim");
            write_file(canary, "CANARY");
        }
        int32_t job = -1;
        {
            testing_support::cwd_guard here(path("a"));
            worker_gate worker;
            worker.install();
            job = c.submit(c.target);
            EXPECT_GT(job, 0);
            EXPECT_EQ(chdir(path("b").c_str()), 0);
            worker.held.open();
            EXPECT_EQ(wait_finished(job), SHRED_JOB_DONE);
            interpose::reset();
        }
        EXPECT_FALSE(exists(victim));
        if (c.directory) {
            EXPECT_EQ(read_file(canary + "/inner"), "CANARY");
        } else {
            EXPECT_EQ(read_file(canary), "CANARY");
        }
        ASSERT_TRUE(testing_support::remove_tree(path("a")));
        ASSERT_TRUE(testing_support::remove_tree(path("b")));
    }
}

// A job's callback calls shred_init(), shred_cleanup() and
// shred_async_cleanup() on the job's own thread: init is refused (-1, and
// nothing reset), the cleanups return at once; the job ends with its own
// result, which shred_job_outcome() still gives. Run in a child with an
// alarm, so that a worker waiting for itself ends the check, not the suite.
struct lifecycle_from_callback {
    int32_t init_result = 99;
    bool called = false;
    static int32_t on_event(const shred_event *event, void *user) {
        auto *self = static_cast<lifecycle_from_callback *>(user);
        if (event->kind != SHRED_EVENT_FILE_STARTED || self->called) return 0;
        self->called = true;
        self->init_result = shred_init();
        shred_cleanup();
        shred_async_cleanup();
        return 0;
    }
};

TEST_F(jobs, lifecycle_calls_from_a_job_callback_leave_the_job_alone) {
    const std::string victim = make_file("victim", 3 * SHRED_BUFFER_SIZE);
    const std::string later = make_file("later", 10);
    int status = testing_support::run_in_child([&] {
        const int mark = testing_support::results_so_far();
        alarm(30);
        shred_set_error("marker");
        shred_record_stats(7, 7, 7, 7);
        lifecycle_from_callback probe;
        shred_options options = testing_support::options_of();
        options.on_event = lifecycle_from_callback::on_event;
        options.user = &probe;
        const int32_t job = shred_job_start(victim.c_str(), &options, nullptr);
        EXPECT_GT(job, 0);
        EXPECT_EQ(wait_finished(job), SHRED_JOB_DONE);
        EXPECT_TRUE(probe.called);
        EXPECT_EQ(probe.init_result, -1);
        shred_outcome outcome = testing_support::fresh_outcome();
        EXPECT_EQ(shred_job_outcome(job, &outcome), 0);
        EXPECT_EQ(outcome.files_shredded, 1);
        EXPECT_EQ(outcome.error, 0) << outcome.message;
        EXPECT_FALSE(exists(victim));
        // The refusal says why, as every failure does; nothing else changed.
        EXPECT_STREQ(shred_last_error(), "Cannot reset the library from a job's own thread");
        EXPECT_STREQ(shred_stats_json(),
                     "{\"files_shredded\":7,\"bytes_overwritten\":7,\"passes_completed\":7,"
                     "\"duration_ms\":7}");
        // Numbering went on: no init happened.
        const int32_t next = shred_file_async(later.c_str(), SHRED_METHOD_QUICK);
        EXPECT_GT(next, job);
        EXPECT_EQ(wait_finished(next), SHRED_JOB_DONE);
        shred_cleanup();
        alarm(0);
        return testing_support::verdict_since(mark);
    });
    EXPECT_EQ(status, 0) << (status == 255 + SIGALRM ? "the job never ended" : "");
}

}  // namespace
