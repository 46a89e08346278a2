// SPDX-License-Identifier: MIT
// The file engine: refusals, passes and their bytes, progress, cancellation,
// injected failures, the removal under a random name, and swapped paths.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "fixture.h"
#include "shred.h"
#include "swap.h"

using interpose::fn;
using testing_support::begin_case;
using testing_support::cwd_guard;
using testing_support::exists;
using testing_support::file_mode;
using testing_support::file_size;
using testing_support::kNobody;
using testing_support::kPlaceholderStats;
using testing_support::list_dir;
using testing_support::make_dir;
using testing_support::msg;
using testing_support::racer;
using testing_support::read_file;
using testing_support::run_in_child;
using testing_support::swap_at_call;
using testing_support::write_file;

namespace {

// Test sizes are built from the engine's buffer size, so kChunk + 1 is the smallest file that
// needs a second write per pass. Two expected allocation messages further down spell the size out
// as 65536 and do not follow this constant.
constexpr size_t kChunk = SHRED_BUFFER_SIZE;
constexpr long kFixedClock = 1000;  // a clock that stands still: every duration reads 0
// A printf format that msg() fills with the path exactly as the caller gave it: a link to the root
// is reported as "to_root", not as "/".
constexpr const char *kSpecial =
    "Safety violation: refusing to shred root, working directory, or special path: %s";
constexpr const char *kCancelled = "Shredding operation cancelled by user";

// Builds the complete JSON text, so key order and spacing are part of what is compared. The
// duration is a literal 0, which ties this helper to cases running under kFixedClock. stats(1, 0,
// 3) gives one file, 0 bytes, 3 passes. The casts make the arguments fit %lld whatever type
// int64_t is.
std::string stats(int64_t files, int64_t bytes, int64_t passes) {
    return msg(
        "{\"files_shredded\":%lld,\"bytes_overwritten\":%lld,\"passes_completed\":%lld,"
        "\"duration_ms\":0}",
        static_cast<long long>(files), static_cast<long long>(bytes),
        static_cast<long long>(passes));
}

// Takes an unsigned byte so that 0xFF can be passed without a sign conversion at the call.
std::string repeated(unsigned char byte, size_t count) {
    return std::string(count, static_cast<char>(byte));
}

// What a fixed pass leaves in a file of `size` bytes: the pattern restarts
// with its first byte at every chunk.
std::string fixed_pass_content(const shred_pattern &pattern, size_t size) {
    std::string content(size, '\0');
    for (size_t offset = 0; offset < size; ++offset)
        content[offset] = static_cast<char>(
            pattern.kind == SHRED_PATTERN_BYTE ? pattern.byte : pattern.triple[offset % 3]);
    return content;
}

// One callback invocation. `written` and `total` count over all passes together, while `remaining`
// counts down within the current pass and reaches 0 at its end. The defaulted comparison lets
// whole vectors of calls be compared at once.
struct progress_call {
    int32_t user_id, percent;
    int64_t written, total, remaining;
    bool operator==(const progress_call &) const = default;
};

// Records every progress call of the engine (which runs on the test's own
// thread) and optionally acts on it.
struct progress_log {
    std::vector<progress_call> calls;
    // Runs inside the callback, before control goes back to the engine, so it sees the file as the
    // latest chunk left it. May stay empty when a test just wants the record.
    std::function<void(const progress_call &)> then;
    // The context holds the address of this flag, not its value: setting it from `then` is visible
    // to the running shred. The log must therefore outlive the call that uses its context.
    int32_t cancel_flag = 0;

    // The callback is a plain function without a pointer to its log, so it finds the log through
    // `current`. That allows one live log at a time; a second one would take over the calls and
    // clear the pointer when it is destroyed.
    progress_log() { current = this; }
    ~progress_log() { current = nullptr; }
    // 7 is an arbitrary user id that has to come back as the first value of each recorded call.
    shred_context context() { return {&cancel_flag, 7, record}; }

    static inline progress_log *current = nullptr;
    static void record(int32_t user_id, int32_t percent, int64_t written, int64_t total,
                       int64_t remaining) {
        progress_call call{user_id, percent, written, total, remaining};
        // Recorded before `then` runs, so calls.size() inside `then` already includes this call.
        // The cancellation test counts on that to pick the call at which it sets the flag.
        current->calls.push_back(call);
        if (current->then) current->then(call);
    }
};

class engine : public testing_support::shred_test {
protected:
    // Each test starts with the clock standing still. Tests with a table call begin_case again per
    // row, after preparing the files, because the call counts and the placeholder statistics they
    // expect must not carry over from the row before.
    void SetUp() override { begin_case(kFixedClock); }
    // Tests that shred as kNobody need this: renaming and unlinking an entry takes write and
    // search permission on its directory, not on the file.
    void open_dir_to_everyone() { ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0) << dir_.path(); }
};

// ---------------------------------------------------------------------------
// Refusals

TEST_F(engine, refuses_dangerous_and_unsuitable_paths_touching_nothing) {
    // Makes the test directory the working directory. The relative rows resolve inside it, and its
    // absolute path becomes a working directory that has to be refused.
    cwd_guard here(dir_.path());
    make_dir("sub");
    write_file("target", "target data");
    // The first three links lead to protected places and expect the special-path message; the next
    // three are ordinary or dangling and expect the symlink message. Together they pin the order
    // of the checks: where a link leads is judged before the fact that it is a link.
    ASSERT_EQ(symlink("/", "to_root"), 0);
    ASSERT_EQ(symlink(dir_.path().c_str(), "to_cwd"), 0);
    ASSERT_EQ(symlink(".", "to_dot"), 0);
    ASSERT_EQ(symlink("nowhere", "dangling"), 0);
    ASSERT_EQ(symlink("target", "to_file"), 0);
    ASSERT_EQ(symlink("sub", "to_sub"), 0);
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    const std::string cwd = dir_.path();
    interpose::reset();  // count only what the engine calls

    struct case_t {
        // May be null. Messages are compared whole, so a path refused for a different reason than
        // the expected one fails its row too.
        const char *path;
        std::string message;
    } cases[] = {
        {nullptr, "Invalid file path: path is NULL or empty"},
        {"", "Invalid file path: path is NULL or empty"},
        {"/", msg(kSpecial, "/")},
        {"//", msg(kSpecial, "//")},
        {".", msg(kSpecial, ".")},
        {"..", msg(kSpecial, "..")},
        {"///", msg(kSpecial, "///")},
        {"./", msg(kSpecial, "./")},
        {"sub/..", msg(kSpecial, "sub/..")},
        {cwd.c_str(), msg(kSpecial, cwd.c_str())},
        {"to_root", msg(kSpecial, "to_root")},
        {"to_cwd", msg(kSpecial, "to_cwd")},
        {"to_dot", msg(kSpecial, "to_dot")},
        {"missing", msg("File not found or cannot stat: %s (%s)", "missing", strerror(ENOENT))},
        {"target/", msg("File not found or cannot stat: %s (%s)", "target/", strerror(ENOTDIR))},
        {"dangling", "Safety violation: refusing to shred symlink directly: dangling"},
        {"to_file", "Safety violation: refusing to shred symlink directly: to_file"},
        {"to_sub", "Safety violation: refusing to shred symlink directly: to_sub"},
        {"sub", "Path is a directory, not a file: sub (use shred_directory instead)"},
        {"fifo", "Path is not a regular file: fifo"},
    };
    for (const case_t &c : cases) {
        // Gives the null row a readable label in the trace.
        SCOPED_TRACE(c.path == nullptr ? "(null)" : c.path);
        EXPECT_EQ(shred_file_internal(c.path, SHRED_METHOD_QUICK, 0, nullptr), -1);
        EXPECT_EQ(shred_last_error(), c.message);
    }
    // Only directory parts are opened (to pin them); no file is.
    EXPECT_EQ(interpose::calls(fn::fchmodat), 0);
    // The counters were reset once before the loop, so these zeros hold for the whole table and
    // not just for its last row.
    EXPECT_EQ(interpose::calls(fn::write), 0);
    EXPECT_EQ(interpose::calls(fn::renameat), 0);
    EXPECT_EQ(interpose::calls(fn::unlinkat), 0);
    EXPECT_EQ(list_dir("."),
              (std::vector<std::string>{"dangling", "fifo", "sub", "target", "to_cwd", "to_dot",
                                        "to_file", "to_root", "to_sub"}));
    EXPECT_EQ(read_file("target"), "target data");
    // readlink does not terminate its result. Reading at most 63 bytes into a zeroed buffer keeps
    // a terminator in place for the comparison below; 6 is the length of "target".
    char link[64] = {};
    EXPECT_EQ(readlink("to_file", link, sizeof link - 1), 6);
    EXPECT_STREQ(link, "target");
    EXPECT_STREQ(shred_stats_json(), kPlaceholderStats);
}

// ---------------------------------------------------------------------------
// Passes, chunks, progress, statistics

TEST_F(engine, chunks_progress_and_statistics_by_size) {
    struct case_t {
        // `remaining_per_pass` lists the bytes left after each chunk. For kChunk + 1 the first
        // write leaves 1 and the second leaves 0, so three passes report 1, 0, 1, 0, 1, 0. An
        // empty file has no writes and no progress calls, yet still gets its three seeks and four
        // syncs.
        size_t size;
        int writes_per_pass;
        std::vector<int64_t> remaining_per_pass;
    } cases[] = {
        {0, 0, {}},
        {1, 1, {0}},
        {kChunk, 1, {0}},
        {kChunk + 1, 2, {1, 0}},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.size);
        const std::string victim = path("victim");
        write_file(victim, std::string(c.size, 'v'));
        // Comes after write_file so that the counts below cover the engine's calls and not the
        // preparation of the file.
        begin_case(kFixedClock);
        progress_log log;
        shred_context context = log.context();

        ASSERT_EQ(shred_file_internal(victim.c_str(), SHRED_METHOD_DOD_3PASS, 0, &context), 0);
        EXPECT_EQ(interpose::calls(fn::write), 3 * c.writes_per_pass);
        // One seek back to the start per pass, whatever the size, including 0.
        EXPECT_EQ(interpose::calls(fn::lseek), 3);
        EXPECT_EQ(interpose::calls(fn::fsync), 4);  // every pass, and after the truncation
        EXPECT_EQ(interpose::calls(fn::ftruncate), 1);
        std::vector<int64_t> remaining;
        for (const progress_call &call : log.calls) remaining.push_back(call.remaining);
        std::vector<int64_t> expected;
        for (int pass = 0; pass < 3; ++pass)
            expected.insert(expected.end(), c.remaining_per_pass.begin(),
                            c.remaining_per_pass.end());
        EXPECT_EQ(remaining, expected);
        EXPECT_FALSE(exists(victim));
        // An empty directory says more than the missing victim: no file is left under a temporary
        // name either.
        EXPECT_TRUE(list_dir(dir_.path()).empty());
        // Bytes are summed over the passes: a file of kChunk + 1 bytes counts 3 * (kChunk + 1).
        EXPECT_EQ(shred_stats_json(), stats(1, 3 * static_cast<int64_t>(c.size), 3));
    }
}

TEST_F(engine, worked_example_makes_six_progress_calls) {
    const std::string victim = path("victim");
    // One and a half chunks make two unequal writes per pass, so a percentage taken per chunk or
    // per pass instead of per byte would give other numbers.
    write_file(victim, std::string(kChunk + kChunk / 2, 'v'));
    progress_log log;
    shred_context context = log.context();

    ASSERT_EQ(shred_file_internal(victim.c_str(), SHRED_METHOD_DOD_3PASS, 0, &context), 0);
    // Counted in half chunks, a pass is 3 and the total 9. The calls come at 2, 3, 5, 6, 8 and 9
    // ninths, which cut down to whole percents are 22, 33, 55, 66, 88 and 100. Rounding to nearest
    // would turn 55 into 56.
    constexpr int64_t full = kChunk, half = kChunk / 2, total = 3 * (full + half);
    const std::vector<progress_call> expected = {
        {7, 22, full, total, half},
        {7, 33, full + half, total, 0},
        {7, 55, 2 * full + half, total, half},
        {7, 66, 2 * (full + half), total, 0},
        {7, 88, 3 * full + 2 * half, total, half},
        {7, 100, total, total, 0},
    };
    EXPECT_EQ(log.calls, expected);
    EXPECT_EQ(shred_stats_json(), stats(1, total, 3));
}

// Reads every pass back through a second hard link the moment it is written,
// with whole writes and with writes that the kernel cuts short.
TEST_F(engine, each_pass_lands_whole_from_offset_zero_and_other_links_stay_empty) {
    // Two full chunks and a short tail of 5 bytes, so each pass also has to end correctly in the
    // middle of a buffer.
    const size_t size = 2 * kChunk + 5;
    // 0 leaves writes whole. With 1000, a chunk of 65536 bytes takes 66 writes, and each must
    // continue in the buffer where the previous one stopped, or the content would differ from that
    // of a whole write.
    for (size_t write_cap : {size_t{0}, size_t{1000}}) {
        SCOPED_TRACE(write_cap);
        const std::string victim = path("victim"), other = path("other_name");
        write_file(victim, std::string(size, 'v'));
        // The second name leads to the same inode. It makes the passes readable while the victim
        // is being shredded and still shows the result once the victim's own name is gone.
        ASSERT_EQ(link(victim.c_str(), other.c_str()), 0);
        begin_case();
        interpose::limit(fn::write, write_cap);
        std::vector<std::string> after_pass;
        progress_log log;
        log.then = [&](const progress_call &call) {
            // `remaining` is 0 once per pass, at its last byte. The callback holds the engine
            // there, so the copy is taken before the next pass overwrites it.
            if (call.remaining == 0) after_pass.push_back(read_file(other));
        };
        shred_context context = log.context();

        ASSERT_EQ(shred_file_internal(victim.c_str(), SHRED_METHOD_GUTMANN, 0, &context), 0);
        // Fatal on purpose: the loop below indexes after_pass up to 34.
        ASSERT_EQ(after_pass.size(), 35u);
        for (int32_t pass = 0; pass < 35; ++pass) {
            SCOPED_TRACE(pass);
            const std::string &content = after_pass[pass];
            ASSERT_EQ(content.size(), size);
            shred_pattern pattern = shred_get_pattern(SHRED_METHOD_GUTMANN, pass);
            if (pattern.kind != SHRED_PATTERN_RANDOM) {
                // Compared through EXPECT_TRUE because a failing EXPECT_EQ would print two strings
                // of more than 128 KiB each.
                EXPECT_TRUE(content == fixed_pass_content(pattern, size));
                continue;
            }
            // Fresh random bytes for every chunk and every pass.
            EXPECT_NE(content.substr(0, kChunk), content.substr(kChunk, kChunk));
            // Pass 0 has no predecessor to compare with.
            if (pass > 0) {
                EXPECT_NE(content, after_pass[pass - 1]);
            }
        }
        EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"other_name"});
        // Removing one name does not touch the data of the other. It reads as empty because the
        // truncation acted on the shared inode.
        EXPECT_EQ(file_size(other), 0);
        // The name has to go before the next round, since link() fails when its target name
        // exists.
        unlink(other.c_str());
    }
}

TEST_F(engine, pass_counts_follow_the_method_and_custom_bounds) {
    const std::string victim = path("victim");
    const char *p = victim.c_str();
    // The two null-path rows fix the order of checks in shred_file_custom: a count of 0 is
    // reported before the path is looked at, while 3 gets as far as the path. The internal call
    // has no upper bound: 250 runs 250 passes and -3 runs one, where the public call refuses
    // anything outside 1 to 100.
    struct case_t {
        const char *name;
        std::function<int32_t()> call;
        // Doubles as the expected result: a positive count means return value 0 and that many
        // passes, 0 means return value -1.
        int32_t passes;  // 0: refused with `message`
        std::string message;
    } cases[] = {
        {"custom 0", [&] { return shred_file_custom(p, 0); }, 0,
         "Invalid passes count for custom shred: 0 (must be between 1 and 100)"},
        {"custom -5", [&] { return shred_file_custom(p, -5); }, 0,
         "Invalid passes count for custom shred: -5 (must be between 1 and 100)"},
        {"custom 101", [&] { return shred_file_custom(p, 101); }, 0,
         "Invalid passes count for custom shred: 101 (must be between 1 and 100)"},
        {"custom 0, null path", [&] { return shred_file_custom(nullptr, 0); }, 0,
         "Invalid passes count for custom shred: 0 (must be between 1 and 100)"},
        {"custom 3, null path", [&] { return shred_file_custom(nullptr, 3); }, 0,
         "Invalid file path: path is NULL or empty"},
        {"custom 1", [&] { return shred_file_custom(p, 1); }, 1, "No error"},
        {"custom 100", [&] { return shred_file_custom(p, 100); }, 100, "No error"},
        {"file custom", [&] { return shred_file(p, SHRED_METHOD_CUSTOM); }, 1, "No error"},
        {"file unknown", [&] { return shred_file(p, 9); }, 1, "No error"},
        {"file gutmann", [&] { return shred_file(p, SHRED_METHOD_GUTMANN); }, 35, "No error"},
        {"internal custom 0",
         [&] { return shred_file_internal(p, SHRED_METHOD_CUSTOM, 0, nullptr); }, 1, "previous"},
        {"internal custom -3",
         [&] { return shred_file_internal(p, SHRED_METHOD_CUSTOM, -3, nullptr); }, 1, "previous"},
        {"internal custom 250",
         [&] { return shred_file_internal(p, SHRED_METHOD_CUSTOM, 250, nullptr); }, 250,
         "previous"},
        {"internal quick ignores passes",
         [&] { return shred_file_internal(p, SHRED_METHOD_QUICK, 9, nullptr); }, 1, "previous"},
        {"internal dod7 ignores passes",
         [&] { return shred_file_internal(p, SHRED_METHOD_DOD_7PASS, 1, nullptr); }, 7, "previous"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(victim, "");  // empty: every pass still seeks, syncs and counts
        // A marker that shows who touches the error text. The public calls replace it with "No
        // error" on success; the internal one leaves "previous" standing. begin_case must not
        // clear it, as it runs after this line.
        shred_set_error("previous");
        begin_case(kFixedClock);
        EXPECT_EQ(c.call(), c.passes > 0 ? 0 : -1);
        EXPECT_EQ(shred_last_error(), c.message);
        if (c.passes > 0) {
            // With an empty file there are no writes to count, so the one seek per pass stands for
            // the number of passes run.
            EXPECT_EQ(interpose::calls(fn::lseek), c.passes);
            EXPECT_EQ(shred_stats_json(), stats(1, 0, c.passes));
            EXPECT_FALSE(exists(victim));
        } else {
            EXPECT_STREQ(shred_stats_json(), kPlaceholderStats);
            // A refused count must leave the file in place.
            EXPECT_TRUE(exists(victim));
        }
    }
}

TEST_F(engine, bytes_total_saturates_for_an_absurd_pass_count) {
    const std::string victim = path("victim");
    write_file(victim, "");
    // 2^33 bytes times INT32_MAX passes is 2^64 - 2^33, beyond the largest int64_t of 2^63 - 1, so
    // a plain product could not be represented. The total has to stop at INT64_MAX.
    const off_t size = off_t{8} << 30;  // sparse: only the first chunk is ever written
    ASSERT_EQ(truncate(victim.c_str(), size), 0);
    progress_log log;
    // Cancels from the first progress call; without it the shred would go on through the full 8
    // GiB, pass after pass.
    log.then = [&](const progress_call &) { log.cancel_flag = 1; };
    shred_context context = log.context();

    EXPECT_EQ(shred_file_internal(victim.c_str(), SHRED_METHOD_CUSTOM, INT32_MAX, &context), -1);
    EXPECT_STREQ(shred_last_error(), kCancelled);
    // One chunk out of INT64_MAX is 0 percent. `remaining` refers to the current pass and so keeps
    // its exact value although the total is saturated.
    const std::vector<progress_call> expected = {{7, 0, kChunk, INT64_MAX, size - off_t{kChunk}}};
    EXPECT_EQ(log.calls, expected);
    // A cancelled shred does not truncate: the file keeps its full length.
    EXPECT_EQ(file_size(victim), size);
}

// ---------------------------------------------------------------------------
// Cancellation

TEST_F(engine, cancellation_points_before_every_pass_and_chunk) {
    // Two chunks per pass give six progress calls in three passes: call 2 ends pass 1, call 3
    // falls between the chunks of pass 2, and call 6 is the very last. The table picks its
    // cancellation points by these numbers.
    const size_t size = kChunk + 1;
    const std::string original(size, 'v');
    struct case_t {
        const char *name;
        int cancel_at_call;  // progress call that sets the flag; 0: set before the call
        int32_t result;
        int seeks;
        // Shows how far the passes came. Pass 1 writes 0x00 and pass 2 writes 0xFF, so stopping at
        // call 3 leaves one chunk of 0xFF followed by the single 0x00 byte that pass 2 did not
        // reach.
        std::string content;  // expected afterwards when the shred stops
    } cases[] = {
        {"before the first pass", 0, -1, 0, original},
        {"after pass 1, before the seek of pass 2", 2, -1, 1, repeated(0x00, size)},
        {"in mid-pass 2", 3, -1, 2, repeated(0xFF, kChunk) + repeated(0x00, 1)},
        {"after the last chunk of the last pass", 6, 0, 3, ""},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string victim = path("victim");
        write_file(victim, original);
        begin_case(kFixedClock);
        progress_log log;
        log.cancel_flag = c.cancel_at_call == 0 ? 1 : 0;
        log.then = [&](const progress_call &) {
            // The size includes the call being handled. For the row with 0 this is never true, as
            // the flag was set above.
            if (static_cast<int>(log.calls.size()) == c.cancel_at_call) log.cancel_flag = 1;
        };
        shred_context context = log.context();

        EXPECT_EQ(shred_file_internal(victim.c_str(), SHRED_METHOD_DOD_3PASS, 0, &context),
                  c.result);
        // Tells whether the flag was read before the seek: cancelled at the end of pass 1, the
        // count stays at 1, so pass 2 was not even started.
        EXPECT_EQ(interpose::calls(fn::lseek), c.seeks);
        // Once the last chunk is written a cancellation comes too late: the file is removed and
        // counted like any other.
        if (c.result == 0) {
            EXPECT_FALSE(exists(victim));
            EXPECT_EQ(shred_stats_json(), stats(1, 3 * static_cast<int64_t>(size), 3));
            continue;
        }
        EXPECT_STREQ(shred_last_error(), kCancelled);
        // Cancelling restores nothing; what the passes have overwritten up to then stays
        // overwritten.
        EXPECT_TRUE(read_file(victim) == c.content);
        EXPECT_EQ(interpose::calls(fn::ftruncate), 0);
        EXPECT_STREQ(shred_stats_json(), kPlaceholderStats);
    }
}

// ---------------------------------------------------------------------------
// Injected failures, and what is no failure

TEST_F(engine, failures_leave_the_file_under_its_name_and_no_statistics) {
    const size_t size = kChunk + 1;
    const std::string original(size, 'v');
    const std::string victim = path("victim");
    const char *p = victim.c_str();
    struct case_t {
        fn call;
        // `skip` calls go through before the failures start, then `times` calls fail, with -1 for
        // no end. At two writes per pass, a skip of 3 on write lets pass 1 and the first chunk of
        // pass 2 through and hits the last byte of pass 2. For write, error 0 means a return value
        // of 0 bytes.
        int error, skip, times;
        std::string message;
        std::string content;  // empty: not examined (a random pass)
    } cases[] = {
        {fn::openat, EACCES, 0, -1,
         msg("Failed to open file for writing: %s (%s)", p, strerror(EACCES)), original},
        {fn::aligned_alloc, ENOMEM, 0, 1, "Memory allocation failed for 65536 byte shred buffer",
         original},
        {fn::lseek, ESPIPE, 0, 1, msg("Seek failed on pass 1: %s (%s)", p, strerror(ESPIPE)),
         original},
        {fn::lseek, EBADF, 1, 1, msg("Seek failed on pass 2: %s (%s)", p, strerror(EBADF)),
         repeated(0x00, size)},
        {fn::write, EIO, 0, 1, msg("Write failed on pass 1: %s (%s)", p, strerror(EIO)), original},
        {fn::write, ENOSPC, 3, 1, msg("Write failed on pass 2: %s (%s)", p, strerror(ENOSPC)),
         repeated(0xFF, kChunk) + repeated(0x00, 1)},
        // A write that keeps reporting 0 bytes is given up after a few retries.
        {fn::write, 0, 0, -1, msg("Write failed on pass 1: %s (%s)", p, strerror(EIO)), original},
        {fn::fsync, EIO, 0, 1, msg("Sync failed on pass 1: %s (%s)", p, strerror(EIO)),
         repeated(0x00, size)},
        {fn::fsync, EDQUOT, 2, 1, msg("Sync failed on pass 3: %s (%s)", p, strerror(EDQUOT)), ""},
    };
    // Taken before the loop and compared after each row, so a descriptor left open on any of these
    // failure paths shows up in the row that caused it.
    const int open_fds = testing_support::count_open_fds();
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.message);
        // The victim survives each row, possibly half overwritten, so its content is written anew.
        write_file(victim, original);
        begin_case();
        // Directory parts are opened too. Without this filter the openat row would fail at the
        // directory and not at the file its message is about.
        interpose::match_path(fn::openat, "victim");
        interpose::fail(c.call, c.error, c.skip, c.times);

        EXPECT_EQ(shred_file_internal(p, SHRED_METHOD_DOD_3PASS, 0, nullptr), -1);
        EXPECT_EQ(shred_last_error(), c.message);
        // The passes overwrite in place and nothing is truncated before all of them are done, so
        // the length is unchanged even after a failed write.
        EXPECT_EQ(file_size(victim), static_cast<off_t>(size));
        if (!c.content.empty()) {
            EXPECT_TRUE(read_file(victim) == c.content);
        }
        EXPECT_EQ(interpose::calls(fn::ftruncate), 0);
        // A file whose passes did not complete must stay findable under its own name, so the
        // renaming step may not have begun.
        EXPECT_EQ(interpose::calls(fn::renameat), 0);
        EXPECT_STREQ(shred_stats_json(), kPlaceholderStats);
        EXPECT_EQ(testing_support::count_open_fds(), open_fds);
    }
}

// Files from 16 chunks up take their buffer from a mapping of its own.
TEST_F(engine, large_file_buffer_failure_leaves_the_file_and_success_follows) {
    if (!interpose::available(fn::mmap)) GTEST_SKIP() << "mmap is not interposed in this build";
    const std::string original(16 * kChunk, 'L');
    const std::string victim = path("large");
    write_file(victim, original);
    const int open_fds = testing_support::count_open_fds();
    interpose::reset();
    // Fails one mapping; the next call is let through, which lets the second shred succeed without
    // another reset.
    interpose::fail(fn::mmap, ENOMEM, 0, 1);

    EXPECT_EQ(shred_file(victim.c_str(), SHRED_METHOD_QUICK), -1);
    EXPECT_STREQ(shred_last_error(), "Memory allocation failed for 65536 byte shred buffer");
    EXPECT_TRUE(read_file(victim) == original);
    EXPECT_EQ(testing_support::count_open_fds(), open_fds);

    EXPECT_EQ(shred_file(victim.c_str(), SHRED_METHOD_DOD_3PASS), 0);
    // One failed mapping from the first attempt and one good one from the second, since the
    // counters were not reset in between. With aligned_alloc at 0, this also shows that the
    // failure did not fall back to the heap.
    EXPECT_EQ(interpose::calls(fn::mmap), 2);
    EXPECT_EQ(interpose::calls(fn::aligned_alloc), 0);
    EXPECT_FALSE(exists(victim));
}

// Counterpart of the failure table: the same calls go wrong, but at a point or in a way that does
// not put the overwriting in doubt. Three writes of 0 bytes are retried here, where an endless run
// of them fails above; an fsync error with a skip of 3 hits the fourth sync, after the passes, and
// is tolerated.
TEST_F(engine, what_goes_wrong_around_the_passes_is_no_failure) {
    const size_t size = kChunk + 1;
    struct case_t {
        const char *name;
        fn call;
        int error, skip, times;
    } cases[] = {
        {"fsync cannot sync such a file (EINVAL)", fn::fsync, EINVAL, 0, -1},
        {"fsync cannot sync such a file (ENOTSUP)", fn::fsync, ENOTSUP, 0, -1},
        {"fsync after the truncation", fn::fsync, EIO, 3, 1},
        {"write interrupted", fn::write, EINTR, 0, 2},
        {"write makes no progress a few times", fn::write, 0, 0, 3},
        {"truncation", fn::ftruncate, EIO, 0, -1},
        {"rename: unlinked under its own name", fn::renameat, EXDEV, 0, -1},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string victim = path("victim");
        write_file(victim, std::string(size, 'v'));
        begin_case(kFixedClock);
        interpose::fail(c.call, c.error, c.skip, c.times);

        EXPECT_EQ(shred_file_internal(victim.c_str(), SHRED_METHOD_DOD_3PASS, 0, nullptr), 0);
        // Holds for the truncation and rename rows as well: the file is removed even if it could
        // not be emptied or renamed first.
        EXPECT_TRUE(list_dir(dir_.path()).empty());
        // Tolerated errors do not reduce the counts; all three passes are credited in full.
        EXPECT_EQ(shred_stats_json(), stats(1, 3 * static_cast<int64_t>(size), 3));
    }
}

// ---------------------------------------------------------------------------
// The temporary name

TEST_F(engine, temporary_name_lies_in_the_directory_of_the_file) {
    cwd_guard here(dir_.path());
    make_dir("sub");
    // Bait for the backslash row: if "a\b" were split at the backslash, the temporary file would
    // land in this directory instead of ".".
    make_dir("a");

    // A directory part of any length is opened as it is, never cut.
    std::string long_dir = dir_.path();
    // Grows by 201 bytes a round, one directory level at a time, until the path has at least 1100.
    // Each component stays below the usual limit of 255 bytes for a name, so it is the length of
    // the whole path that is tested.
    while (long_dir.size() < 1100) {
        long_dir += "/" + std::string(200, 'd');
        make_dir(long_dir);
    }

    struct case_t {
        std::string path;
        std::string temp_dir;
    } cases[] = {
        {dir_ / "sub/f", dir_ / "sub"},
        {"f", "."},
        {"sub/f", "sub"},
        {"a\\b", "."},  // a backslash is an ordinary byte of the name
        {long_dir + "/f", long_dir},
    };
    // Matched against the entire name: the prefix, exactly 16 letters or digits, then the suffix.
    const std::regex temp_name("__shred_[A-Za-z0-9]{16}\\.tmp");
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.path);
        write_file(c.path, "content");
        begin_case();
        // Restricts the failure below to names with the temporary prefix.
        interpose::match_path(fn::unlinkat, "__shred_");
        interpose::fail(fn::unlinkat, EACCES);  // keeps the temporary file to look at

        EXPECT_EQ(shred_file_internal(c.path.c_str(), SHRED_METHOD_QUICK, 0, nullptr), 0);
        // The rename has already happened when the unlink fails, so the original name is gone
        // although the file is not.
        EXPECT_FALSE(exists(c.path));
        std::vector<std::string> names;
        for (const std::string &name : list_dir(c.temp_dir))
            if (name.starts_with("__shred_")) names.push_back(name);
        // Fatal because names[0] is used below.
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(std::regex_match(names[0], temp_name)) << names[0];
        // The file is emptied before the attempt to remove it, so what stays behind holds no data.
        EXPECT_EQ(file_size(c.temp_dir + "/" + names[0]), 0);
        interpose::reset();
        // Several rows share a directory. A leftover from "f" would be found again by the
        // backslash row and make two names where one is expected.
        unlink((c.temp_dir + "/" + names[0]).c_str());
    }
}

// The first tier keeps its documented success when the temporary name
// cannot be unlinked (the file is empty under it); the extended call says
// that the file is not gone.
TEST_F(engine, temporary_name_left_is_a_failure_in_the_extended_call_only) {
    const std::string victim = path("victim");
    write_file(victim, "content");
    begin_case();
    interpose::match_path(fn::unlinkat, "__shred_");
    interpose::fail(fn::unlinkat, EACCES);
    shred_options options = testing_support::options_of();
    shred_outcome outcome = testing_support::fresh_outcome();
    EXPECT_EQ(shred_path(victim.c_str(), &options, &outcome), -1);
    // The extended call hands the errno value over as a number, besides having its text in the
    // message.
    EXPECT_EQ(outcome.error, EACCES);
    EXPECT_EQ(outcome.files_failed, 1);
    EXPECT_EQ(outcome.files_shredded, 0);
    EXPECT_EQ(outcome.message, msg("File overwritten and emptied, but not removed: %s (%s)",
                                   victim.c_str(), strerror(EACCES)));
    // Disarms the failure before the leftover temporary file is cleaned up. The filter and the
    // failure are then armed again for the second half, which must meet the same conditions.
    interpose::reset();
    for (const std::string &name : list_dir(dir_.path())) unlink(path(name).c_str());

    write_file(victim, "content");
    interpose::match_path(fn::unlinkat, "__shred_");
    interpose::fail(fn::unlinkat, EACCES);
    // The same failed unlink as above, now with result 0.
    EXPECT_EQ(shred_file(victim.c_str(), SHRED_METHOD_QUICK), 0);
    EXPECT_FALSE(exists(victim));
}

TEST_F(engine, directory_the_caller_may_not_write_leaves_an_empty_file_and_fails) {
    open_dir_to_everyone();
    const std::string locked = path("locked"), victim = path("locked/victim");
    // With mode 0755 the directory can be searched but not changed by kNobody, who owns the file
    // in it. Overwriting is therefore permitted, while renaming and unlinking are not.
    make_dir(locked, 0755);
    write_file(victim, std::string(100, 'v'), 0666);
    ASSERT_EQ(chown(victim.c_str(), kNobody, kNobody), 0);

    // The lambda's return value becomes the status checked below: 0 for success, and a different
    // number for each check that fails. The child is needed because root would pass the permission
    // checks.
    int status = run_in_child(
        [&] {
            interpose::fake_time(kFixedClock, 0);
            // The child compares with its own earlier statistics, so the result does not depend on
            // what was counted before it started.
            const std::string stats_before = shred_stats_json();
            if (shred_file_internal(victim.c_str(), SHRED_METHOD_DOD_3PASS, 0, nullptr) != -1)
                return 1;
            if (shred_last_error() != msg("File overwritten and emptied, but not removed: %s (%s)",
                                          victim.c_str(), strerror(EACCES)))
                return 2;
            return shred_stats_json() == stats_before ? 0 : 3;
        },
        /*as_nobody=*/true);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(list_dir(locked), std::vector<std::string>{"victim"});
    // The failure is about the name alone: the content has been overwritten and cut to length 0.
    EXPECT_EQ(file_size(victim), 0);
}

// ---------------------------------------------------------------------------
// Read-only files (as an unprivileged user: root passes every access check)

TEST_F(engine, read_only_file_gets_the_owner_write_bit_only_where_allowed) {
    open_dir_to_everyone();
    const std::string victim = path("victim"), other = path("other_name");
    const char *p = victim.c_str();
    const std::string read_only = msg("File is read-only and permission denied: %s", p);
    struct case_t {
        const char *name;
        bool owned;
        mode_t mode;
        bool no_proc;  // fchmodat cannot work without following links
        int32_t result;
        mode_t mode_after;
    } cases[] = {
        {"owner", true, 0404, false, 0, 0604},
        {"owner, no /proc: through a descriptor", true, 0404, true, 0, 0604},
        {"owner, no /proc, unreadable", true, 0000, true, -1, 0000},
        {"owner, write only", true, 0200, false, 0, 0200},
        {"owner, no access", true, 0000, false, 0, 0200},
        {"not the owner", false, 0444, false, -1, 0444},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(victim, "secret", c.mode);
        if (c.owned) {
            ASSERT_EQ(chown(p, kNobody, kNobody), 0);
        }
        ASSERT_EQ(link(p, other.c_str()), 0);

        int status = run_in_child(
            [&] {
                if (c.no_proc) interpose::fail(fn::fchmodat, EOPNOTSUPP);
                int32_t result = shred_file_internal(p, SHRED_METHOD_QUICK, 0, nullptr);
                if (result != c.result) return 1;
                return result == 0 || shred_last_error() == read_only ? 0 : 2;
            },
            /*as_nobody=*/true);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(file_mode(other), c.mode_after);
        EXPECT_EQ(read_file(other), c.result == 0 ? "" : "secret");
        unlink(p);
        unlink(other.c_str());
    }
}

// Nothing is read through the descriptor the passes write: with every
// read-write open refused, both tiers shred a small file and one large
// enough for the direct path; and a file its owner may write but not read
// (mode 200, or 000 with the write bit added) is shredded as an
// unprivileged user, its map read all the same: its placement is the one
// a readable file of the same directory gets.
TEST_F(engine, files_are_opened_write_only_and_their_map_read_through_it) {
    const std::string victim = path("victim");
    for (size_t size : {size_t{4096}, size_t{3} << 20}) {
        for (int tier : {1, 3}) {
            SCOPED_TRACE(std::to_string(size) + (tier == 1 ? " first tier" : " extended"));
            write_file(victim, std::string(size, 'v'));
            for (fn f : {fn::open, fn::openat}) {
                interpose::match_flags(f, O_RDWR);
                interpose::fail(f, EACCES);
            }
            shred_outcome outcome = testing_support::fresh_outcome();
            const int32_t result = tier == 1 ? shred_file(victim.c_str(), SHRED_METHOD_QUICK)
                                             : shred_path(victim.c_str(), nullptr, &outcome);
            interpose::reset();
            EXPECT_EQ(result, 0) << outcome.message;
            EXPECT_FALSE(exists(victim));
        }
    }

    open_dir_to_everyone();
    for (mode_t mode : {mode_t{0200}, mode_t{0000}}) {
        SCOPED_TRACE(mode);
        const std::string readable = path("readable");
        write_file(readable, std::string(8192, 'r'), 0600);
        write_file(victim, std::string(8192, 's'), mode);
        ASSERT_EQ(chown(readable.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(chown(victim.c_str(), kNobody, kNobody), 0);
        int status = run_in_child(
            [&] {
                const int mark = testing_support::results_so_far();
                shred_outcome control = testing_support::fresh_outcome();
                EXPECT_EQ(shred_path(readable.c_str(), nullptr, &control), 0) << control.message;
                shred_outcome outcome = testing_support::fresh_outcome();
                EXPECT_EQ(shred_path(victim.c_str(), nullptr, &outcome), 0) << outcome.message;
                EXPECT_EQ(outcome.files_shredded, 1);
                EXPECT_EQ(outcome.files_in_place, control.files_in_place);
                EXPECT_EQ(outcome.files_placement_unknown, control.files_placement_unknown);
                EXPECT_EQ(outcome.bytes_written, 8192);
                return testing_support::verdict_since(mark);
            },
            /*as_nobody=*/true);
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(exists(victim));
    }
}

// A mode the engine changed is put back when the shred then fails: a
// mode-000 file of the caller's own gets the owner's write bit so that it
// can be opened for writing; when even that open fails (EIO, armed as soon
// as the file has the bit), the file ends with mode 000 again, untouched.
struct fail_opens_once_writable {
    std::string path;
    static void run(void *arg) {
        // Opens made before the mode change pass through unharmed. The failure is armed at the
        // first hooked open that finds the owner's write bit set, which proves that the mode
        // really was changed in between.
        if ((file_mode(static_cast<fail_opens_once_writable *>(arg)->path) & S_IWUSR) == 0) return;
        // Both calls are armed, so the test does not depend on which of them performs the open.
        for (fn f : {fn::open, fn::openat}) interpose::fail(f, EIO);
    }
};

TEST_F(engine, mode_given_for_the_open_is_put_back_when_the_shred_fails) {
    open_dir_to_everyone();
    const std::string victim = path("victim");
    // The same scenario through shred_file and shred_path, since both have to put the mode back.
    for (int tier : {1, 3}) {
        SCOPED_TRACE(tier == 1 ? "first tier" : "extended");
        write_file(victim, "secret", 0000);
        ASSERT_EQ(chown(victim.c_str(), kNobody, kNobody), 0);
        int status = run_in_child(
            [&] {
                // Expectations that fail in the child are not seen by the parent. The mark and
                // verdict_since turn those recorded from here on into the child's exit status.
                const int mark = testing_support::results_so_far();
                fail_opens_once_writable arming{victim};
                for (fn f : {fn::open, fn::openat}) {
                    // Just opens for writing are of interest; those that pin a directory or look
                    // at the file must go on working.
                    interpose::match_writing(f, true);
                    interpose::set_hook(f, fail_opens_once_writable::run, &arming);
                }
                shred_outcome outcome = testing_support::fresh_outcome();
                const int32_t result = tier == 1 ? shred_file(victim.c_str(), SHRED_METHOD_QUICK)
                                                 : shred_path(victim.c_str(), nullptr, &outcome);
                interpose::reset();
                EXPECT_EQ(result, -1);
                if (tier == 3) {
                    // The first tier has no outcome to look into, so the errno value is checked
                    // for the extended call alone.
                    EXPECT_EQ(outcome.error, EIO) << outcome.message;
                }
                EXPECT_EQ(file_mode(victim), 0u);
                return testing_support::verdict_since(mark);
            },
            /*as_nobody=*/true);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(file_mode(victim), 0u);
        // Nothing was written: the failure came before any pass could start.
        EXPECT_EQ(read_file(victim), "secret");
        unlink(victim.c_str());
    }
}

// ---------------------------------------------------------------------------
// Swapped paths

TEST_F(engine, file_swapped_before_the_open_receives_nothing) {
    const std::string victim = path("victim"), swap = path("swap"), canary = path("canary");
    const char *p = victim.c_str();
    struct case_t {
        const char *name;
        // Builds the replacement under the name `swap`. It takes the victim's place during the
        // shred, when the hook on openat fires.
        std::function<void()> make_replacement;
        std::string message;
        std::function<void()> check_replacement;
    } cases[] = {
        {"a link to another file", [&] { ASSERT_EQ(symlink(canary.c_str(), swap.c_str()), 0); },
         msg("Safety violation: file changed while being checked: %s", p), [] {}},
        {"another file", [&] { write_file(swap, "other file", 0444); },
         msg("Safety violation: file changed while being checked: %s", p),
         [&] { EXPECT_EQ(read_file(victim), "other file"); }},
        {"a named pipe", [&] { ASSERT_EQ(mkfifo(swap.c_str(), 0644), 0); },
         msg("Safety violation: file changed while being checked: %s", p),
         [&] {
             // lstat looks at the entry without opening it; opening a pipe for reading would block
             // until a writer appears.
             struct stat status;
             ASSERT_EQ(lstat(p, &status), 0);
             EXPECT_TRUE(S_ISFIFO(status.st_mode));
         }},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(canary, "CANARY", 0444);
        write_file(victim, "victim");
        c.make_replacement();
        begin_case();
        // Fires when the engine is about to open the victim, that is, after it has examined the
        // path. This is the gap in which a check by name alone would be outdated.
        swap_at_call swapper{victim, swap};
        interpose::match_path(fn::openat, "victim");
        interpose::set_hook(fn::openat, swap_at_call::run, &swapper);

        EXPECT_EQ(shred_file_internal(p, SHRED_METHOD_QUICK, 0, nullptr), -1);
        // Without this check the row would prove nothing: a swap that did not take place, or
        // failed, would leave the race untested.
        EXPECT_TRUE(swapper.done);
        EXPECT_EQ(swapper.error.load(), 0) << strerror(swapper.error.load());
        EXPECT_EQ(shred_last_error(), c.message);
        EXPECT_EQ(interpose::calls(fn::write), 0);
        EXPECT_EQ(read_file(canary), "CANARY");
        // The canary is read-only, so a mode change that followed the link would show here even if
        // no byte was written.
        EXPECT_EQ(file_mode(canary), 0444u);
        c.check_replacement();
        unlink(p);
    }
}

TEST_F(engine, file_swapped_for_a_link_at_the_mode_change_keeps_the_target_mode) {
    open_dir_to_everyone();
    const std::string victim = path("victim"), swap = path("swap"), canary = path("canary");
    // Read-only, so that the engine has to go through the mode change where the hook waits.
    write_file(victim, "victim", 0444);
    write_file(canary, "CANARY", 0444);
    ASSERT_EQ(symlink(canary.c_str(), swap.c_str()), 0);
    // lchown changes the link itself instead of following it. With the canary owned by kNobody
    // too, permissions would not stop the child from changing its mode; its survival is then due
    // to how the engine reaches the file.
    for (const std::string &name : {victim, canary, swap})
        ASSERT_EQ(lchown(name.c_str(), kNobody, kNobody), 0);

    int status = run_in_child(
        [&] {
            // The mode changes and the file opens through the examined file's
            // own descriptor; the swapped-in link is then refused at the
            // removal, the only step that uses the name again.
            swap_at_call swapper{victim, swap};
            interpose::set_hook(fn::fchmodat, swap_at_call::run, &swapper);
            if (shred_file_internal(victim.c_str(), SHRED_METHOD_QUICK, 0, nullptr) != -1) return 1;
            // Kept apart from the other codes: 3 means that the swap itself did not work, not that
            // the engine misbehaved.
            if (!swapper.done || swapper.error != 0) return 3;
            return shred_last_error() ==
                           msg("Safety violation: name no longer leads to the shredded file, "
                               "not removed: %s",
                               victim.c_str())
                       ? 0
                       : 2;
        },
        /*as_nobody=*/true);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(canary), "CANARY");
    EXPECT_EQ(file_mode(canary), 0444u);
}

// Another thread keeps swapping the target between a read-only file and a
// link to a read-only canary while the engine shreds it again and again, as
// an unprivileged owner of both (so every attempt goes through the mode
// change as well as the open). Whatever the interleaving, the canary keeps
// its content and mode.
TEST_F(engine, target_swapped_for_a_link_in_a_loop_never_reaches_the_canary) {
    open_dir_to_everyone();
    const std::string victim = path("victim"), canary = path("canary");
    // Both are prepared beside the victim, in the same directory, so that a rename can put them in
    // its place in one step.
    const std::string link_tmp = path("victim.link"), file_tmp = path("victim.file");
    write_file(canary, "CANARY", 0444);
    ASSERT_EQ(chown(canary.c_str(), kNobody, kNobody), 0);

    int status = run_in_child(
        [&] {
            racer swapper(
                [&] {
                    // Each round creates a new read-only file, so the engine meets a different
                    // inode each time and has to change the mode again.
                    write_file(file_tmp, "victim", 0444);
                    rename(file_tmp.c_str(), victim.c_str());
                    if (symlink(canary.c_str(), link_tmp.c_str()) == 0)
                        rename(link_tmp.c_str(), victim.c_str());
                },
                2000);
            // The result is ignored on purpose: depending on the moment, an attempt may succeed,
            // be refused or find no file. What counts is the canary.
            while (!swapper.finished())
                shred_file_internal(victim.c_str(), SHRED_METHOD_QUICK, 0, nullptr);
            // Ends the swapping before the canary is examined.
            swapper.stop();
            return read_file(canary) == "CANARY" && file_mode(canary) == 0444 ? 0 : 1;
        },
        /*as_nobody=*/true);
    EXPECT_EQ(status, 0);
    // Repeats the child's check in the parent, where a failure prints the actual content instead
    // of just a status of 1.
    EXPECT_EQ(read_file(canary), "CANARY");
    EXPECT_EQ(file_mode(canary), 0444u);
}

}  // namespace
