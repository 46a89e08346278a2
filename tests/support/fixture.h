// SPDX-License-Identifier: MIT
// Shared test fixtures: a private temporary directory per test, small file
// helpers, message texts, the start of a table case, and running a check as
// an unprivileged user in a forked child.
//
// Every helper that sets something up fails the running test (ADD_FAILURE,
// with the path and the system's reason) when one of its system calls
// fails, so a test never goes on from a setup that did not happen. In a
// forked child the failure is printed; the child's exit code decides.
#ifndef SHRED_TEST_FIXTURE_H
#define SHRED_TEST_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "interpose.h"
#include "shred.h"

namespace testing_support {

// The uid and gid that privilege-dropping children switch to.
constexpr uid_t kNobody = 65534;

// The statistics before anything was recorded, and after an init.
constexpr const char *kZeroStats =
    "{\"files_shredded\":0,\"bytes_overwritten\":0,\"passes_completed\":0,\"duration_ms\":0}";

// The statistics that begin_case() records: a test that expects them after
// a call knows that the call recorded nothing.
constexpr const char *kPlaceholderStats =
    "{\"files_shredded\":9,\"bytes_overwritten\":9,\"passes_completed\":9,\"duration_ms\":9}";

// Creates a fresh directory under $TMPDIR (or /tmp), removes it with all it
// holds (fixing permissions on the way) at the end, and fails the test for
// every entry it could not remove.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Test fixture: a temp_dir and a clean interposition state for every test.
// The interposers are disarmed before the directory is removed.
class shred_test : public ::testing::Test {
protected:
    temp_dir dir_;
    interpose::scope faults_;

    std::string path(const std::string &name) const { return dir_ / name; }
};

// Runs a test in a directory of its own and comes back at the end.
class cwd_guard {
public:
    explicit cwd_guard(const std::string &dir);
    ~cwd_guard();
    cwd_guard(const cwd_guard &) = delete;
    cwd_guard &operator=(const cwd_guard &) = delete;

private:
    int previous_;
};

// Starts one case of a table-driven test: disarms every interposer and
// zeroes its counters, sets the clock (seconds < 0: the real one; a fixed
// time makes every duration read 0) and records kPlaceholderStats.
void begin_case(long clock_seconds = -1);

// printf into a std::string, of any length.
std::string msg(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Every entry below `dir` by its relative path ("/a/b"): "dir", "file:" and
// the content, or "other:" and the mode; a snapshot that shows any change.
std::map<std::string, std::string> tree_contents(const std::string &dir);

// Options of the extended interface with these flags and threads, every
// other field at its default; an outcome with its size set.
shred_options options_of(uint32_t flags = 0, int32_t threads = 1);
shred_outcome fresh_outcome();

// Every event of an extended call, kept as plain values (the library's
// texts live only during the callback). Install with
// options.on_event = event_log::record and options.user = &log.
struct logged_event {
    shred_event_kind kind;
    std::string path;
    int32_t entry_type, reason, error;
};
struct event_log {
    std::vector<logged_event> events;
    static int32_t record(const shred_event *event, void *user);
    // The events of one path, in order.
    std::vector<logged_event> of(const std::string &path) const;
    // Whether `path` had an event of `kind` (with this errno, unless -1).
    bool has(shred_event_kind kind, const std::string &path, int error = -1) const;
};

// Removes `path` and everything below it, through directory descriptors
// (so also below the path limit), straight to the kernel past the
// interposers; true when it is gone.
bool remove_tree(const std::string &path);

void write_file(const std::string &path, const std::string &content, mode_t mode = 0644);
void write_bytes(const std::string &path, const std::vector<unsigned char> &content,
                 mode_t mode = 0644);
std::string read_file(const std::string &path);              // fails the test if unreadable
bool exists(const std::string &path);                        // lstat succeeds
off_t file_size(const std::string &path);                    // -1 if missing
mode_t file_mode(const std::string &path);                   // permission bits, lstat; 0 if missing
void make_dir(const std::string &path, mode_t mode = 0755);  // the directory must be new
std::vector<std::string> list_dir(const std::string &path);  // names, sorted, no . or ..
int count_open_fds();

// Runs `body` in a forked child and returns its exit status (0..255), or
// 255 + signal number if it died of a signal (-1, and a failed test, if no
// child could be run). With `as_nobody`, the child first drops to uid and
// gid 65534 (exit status 254 if it cannot). The body returns the child's
// exit code.
int run_in_child(const std::function<int()> &body, bool as_nobody = false);

// For a body that checks with EXPECT_*: the number of results the running
// test has recorded so far (take it first in the body), and the body's exit
// code, 1 if any result recorded since that mark is a failure, else 0.
int results_so_far();
int verdict_since(int results);

}  // namespace testing_support

#endif  // SHRED_TEST_FIXTURE_H
