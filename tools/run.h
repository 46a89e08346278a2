// SPDX-License-Identifier: MIT
// run.h - what the files of a run share: the operands and their state.
//
// operands.cpp examines the operands before the run (what they are, where
// they sit, what overlaps, what to ask), run.cpp runs them and turns the
// library's events into lines, report.cpp words their ends.
#ifndef SHREDDER_RUN_H
#define SHREDDER_RUN_H

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shredder.h"

namespace shredder {

using file_key = std::pair<dev_t, ino_t>;

// duplicate: the same directory entry named again ("f", "./f"); inside: in
// a directory another operand walks; other_name: another name of a file
// whose first operand's call takes every name. The last two are covered
// only when the covering call's events name them.
enum class skip { none, missing, duplicate, inside, other_name, declined };
// What the covering call's events said of a covered operand.
enum covered_end : int { kNotNamed, kNamedGone, kNamedLeft };
enum run_state : int { kPending, kRunning, kFinished };

// A file being overwritten, as its events describe it.
struct in_flight {
    int64_t done = 0, total = 0;
    int32_t pass = 0, passes = 0;
    bool syncing = false;
};

// A file a failure or a stop left partly overwritten.
struct unfinished {
    std::string path;
    int32_t passes_completed = 0;  // written and forced to the device
    int64_t bytes_written = 0;
};

struct operand {
    std::string path;
    size_t number = 0;  // 1-based, among all operands

    // Found before the run.
    bool exists = false;
    int lookup_error = 0;  // lstat's errno when it does not exist
    struct stat st {};
    uint64_t mount_id = 0;  // 0 where the kernel does not tell
    bool mount_root = false;
    std::vector<file_key> ancestors;  // of its directory, nearest first
    bool dot_name = false, is_root = false, holds_cwd = false;
    skip why = skip::none;
    size_t same_as = 0;  // index of the operand it duplicates or lies inside
    // Inside or another name: the path the covering call's events give it
    // ("" when it cannot be told), and what they said of it.
    std::string event_path;
    std::atomic<int> covered{kNotNamed};
    // The operands this one's call covers, by the path its events give them.
    std::map<std::string, std::vector<operand *>> covers;
    // The file's other names among the operands, when they are all of them:
    // one call shreds it once and removes every name.
    std::vector<std::string> other_names;
    bool storage_known = false;
    shred_storage storage{};

    // Written by the event callback, read by the main thread.
    std::mutex m;
    std::atomic<int> state{kPending};
    std::map<std::string, in_flight> files;  // several at once with threads
    int64_t files_done = 0, bytes_finished = 0;
    int64_t started_ms = 0, finished_ms = 0;
    int64_t left_hard_links = 0, left_other_fs = 0, left_pseudo = 0;
    int64_t left_declined = 0;  // write-protected files the user said no to
    int64_t unproven = 0;  // removed, but not proven overwritten in place
    int64_t undurable = 0;  // removed, but its directory's sync failed
    int64_t dirs_busy = 0, dirs_not_removed = 0;  // kept for their own removal's failure
    int32_t self_reason = 0;  // ENTRY_LEFT of the operand itself
    bool failure_reported = false;
    std::vector<unfinished> partly;  // files left partly overwritten

    // The call's end.
    int32_t rc = 0;
    shred_outcome outcome{};
    bool reported = false;
};

struct run {
    explicit run(const settings &settings_) : s(settings_) {}
    const settings &s;
    std::vector<std::unique_ptr<operand>> all;
    std::vector<operand *> queue;  // the operands to run, in order
    // Plain file operands, handed to the library in one call before the
    // queue runs (each still with its own lines, result and exit share).
    std::vector<operand *> batched;
    std::atomic<size_t> next{0};
    int32_t cancel = 0;  // the calls read it atomically; a stop signal sets it
};

struct leftovers {
    int64_t dirs = 0, dirs_busy = 0, dirs_not_removed = 0, hard_links = 0, other_fs = 0,
            pseudo = 0, failed = 0, special = 0, refused = 0, failed_operands = 0, declined = 0;
    // Failures that left nothing in place, which their own lines tell: an
    // operand that does not exist, a file removed but not proven
    // overwritten in place, one whose removal may not be durable.
    int64_t missing = 0, unproven = 0, undurable = 0;
    bool any() const {
        return dirs + dirs_busy + dirs_not_removed + hard_links + other_fs + pseudo + failed +
                   special + refused + failed_operands + declined >
               0;
    }
};

// ---- operands.cpp: before the run -----------------------------------------

// The directory DIR_FD and every directory above it up to the root, as the
// kernel links them (not as the path spells them). Closes DIR_FD.
std::vector<file_key> chain_from(int dir_fd);
void examine(const settings &s, operand &op, const struct stat &root,
             const std::vector<file_key> &cwd_chain);
// The path under which the walk of directory DIR names OP, an operand inside
// it: DIR's path, then the name of every directory between them as the
// kernel links them, then OP's own name. "" when it cannot be told.
std::string walk_path_of(const operand &dir, const operand &op);
// Whether two operands name the same directory entry (a directory has one).
bool same_entry(const operand &a, const operand &b);
// Whether write-protected files are asked about, as rm asks: without -f,
// when standard input is a terminal, and never in a dry run.
bool asks_write_protected(const settings &s);
// -I's one question; false when it was answered no.
bool ask_once(const settings &s);
// Marks the operands another operand covers (the same file, or inside a
// directory that is walked, on its mount) and those declined: with -i, and
// for a write-protected file on a terminal, each is asked about once its
// covering operands are settled, so that declining a directory asks about
// an operand inside it instead of dropping it.
void settle_operands(const settings &s, std::vector<std::unique_ptr<operand>> &all);
void examine_storage(const settings &s, run &r);
std::string storage_json(const operand &op);

// ---- report.cpp: lines and records ----------------------------------------

const char *type_name(int32_t entry_type);
const char *reason_key(int32_t reason);
std::string left_text(const shred_event &e);
std::string problem_record(const operand &op, const std::string &path, const char *type,
                           const char *reason, int32_t error, const char *message);
void entry_gone(const settings &s, const std::string &path, const char *type,
                const char *placement = nullptr);
int64_t left_of(const shred_outcome &o);
void count_leftovers(const settings &s, const operand &op, leftovers *l);
std::string count_text(int64_t n, const char *one, const char *many);
std::string summary_text(const settings &s, const leftovers &l);
std::string operand_record(const run &r, const operand &op, const char *status);
const char *status_of(const operand &op);
void report_end(const run &r, operand &op);
std::string summary_record(const run &r, const leftovers &l, int exit_status);

// ---- freespace.cpp: where the passes landed --------------------------------

// "relocated", ... of a SHRED_PLACEMENT_*; null for none.
const char *placement_key(int32_t placement);
// The outcome's counts by class, as JSON fields.
std::string placement_json(const shred_outcome &o);
// The lines that tell what the evidence showed, after a run.
void evidence_summary(const run &r);

}  // namespace shredder

#endif
