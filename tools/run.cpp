// SPDX-License-Identifier: MIT
// run.cpp - every operand through shred_path(), and what it tells.
//
// The operands are examined first (what they are, where they sit), so that
// the same file named twice, or a file inside a directory also named, is
// done once, and so that refusals can be worded as rm words them. Then up
// to --jobs operands run at once on worker threads, each call with --jobs
// threads of its own. The library's events give every per-file line and
// the progress figures; its outcome gives each operand's end. The main
// thread draws the progress line, prints each operand's end as it comes,
// and turns SIGINT and SIGTERM into the calls' cancel flag.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "run.h"

namespace shredder {
namespace {

const run *g_run = nullptr;

// An event's path as rm would show it: below an operand given with
// trailing slashes ("d//"), the walk's "d///f" reads "d/f".
std::string entry_path(const operand &op, const char *event_path) {
    std::string path = event_path != nullptr ? event_path : op.path;
    const std::string &top = op.path;
    if (top.empty() || top.back() != '/' || path.size() <= top.size() ||
        path.compare(0, top.size(), top) != 0)
        return path;
    size_t keep = top.find_last_not_of('/');
    if (keep == std::string::npos) return path;  // "/" itself, which is refused
    size_t rest = top.size();
    while (rest < path.size() && path[rest] == '/') ++rest;
    return top.substr(0, keep + 1) + "/" + path.substr(rest);
}

int32_t on_event(const shred_event *e, void *user) {
    operand &op = *static_cast<operand *>(user);
    const settings &s = g_run->s;
    std::string path = entry_path(op, e->path);
    bool stopping = g_signal != 0;
    switch (e->kind) {
        case SHRED_EVENT_FILE_STARTED: {
            std::lock_guard<std::mutex> lock(op.m);
            in_flight &f = op.files[path];
            f.total = s.dry_run ? 0 : e->file_size * passes_per_file(s);
            break;
        }
        case SHRED_EVENT_PASS_STARTED: {
            std::lock_guard<std::mutex> lock(op.m);
            in_flight &f = op.files[path];
            f.pass = e->pass_index;
            f.passes = e->pass_count;
            f.syncing = false;
            break;
        }
        case SHRED_EVENT_PROGRESS: {
            std::lock_guard<std::mutex> lock(op.m);
            in_flight &f = op.files[path];
            f.done = e->bytes_done;
            f.total = e->bytes_total;
            f.syncing = false;
            break;
        }
        case SHRED_EVENT_SYNCING: {
            std::lock_guard<std::mutex> lock(op.m);
            op.files[path].syncing = true;
            break;
        }
        case SHRED_EVENT_FILE_DONE: {
            {
                std::lock_guard<std::mutex> lock(op.m);
                auto it = op.files.find(path);
                if (it != op.files.end()) {
                    op.bytes_finished += it->second.done;
                    op.files.erase(it);
                }
                ++op.files_done;
            }
            entry_gone(s, path, "file", placement_key(e->placement));
            break;
        }
        case SHRED_EVENT_FILE_FAILED: {
            bool partly = false, overwritten = false;
            {
                std::lock_guard<std::mutex> lock(op.m);
                auto it = op.files.find(path);
                if (it != op.files.end()) {
                    const in_flight &f = it->second;
                    overwritten = f.total > 0 && f.done >= f.total;
                    partly = f.done > 0 && !overwritten;
                    op.bytes_finished += it->second.done;
                    op.files.erase(it);
                }
                if (partly) op.partly.push_back(path);
                op.failure_reported = true;
            }
            // Removed all the same, only not proven: --require-in-place.
            const bool unproven = e->error == ENOTSUP && e->placement != 0 &&
                                  e->placement != SHRED_PLACEMENT_IN_PLACE;
            if (unproven) {
                {
                    std::lock_guard<std::mutex> lock(op.m);
                    ++op.unproven;
                }
                if (s.json)
                    out_line(problem_record(op, path, "file", "not_in_place", e->error, e->message));
                else
                    err_line("shredded " + quote(path) + ", but its overwrite is not proven in place (" +
                             placement_key(e->placement) + ")");
                break;
            }
            if (s.json)
                out_line(problem_record(op, path, "file", "failed", e->error, e->message));
            // A stop names what it left afterwards, all together.
            if (stopping) break;
            if (overwritten)  // every pass is written: only the removal failed
                err_line("cannot remove " + quote(path) + ": " + reason_of(e->error, e->message) +
                         " (its data is overwritten; the emptied file stays)");
            else
                err_line("cannot shred " + quote(path) + ": " + reason_of(e->error, e->message) +
                         (partly ? " (left partly overwritten)" : ""));
            break;
        }
        case SHRED_EVENT_ENTRY_LEFT: {
            bool self = path == op.path;
            {
                std::lock_guard<std::mutex> lock(op.m);
                if (e->reason == SHRED_REASON_HARD_LINKS) ++op.left_hard_links;
                if (e->reason == SHRED_REASON_OTHER_FS) ++op.left_other_fs;
                if (e->reason == SHRED_REASON_PSEUDO_FS) ++op.left_pseudo;
                if (self)
                    op.self_reason = e->reason;
                else
                    op.failure_reported = true;  // the line below names it
            }
            if (s.json)
                out_line(problem_record(op, path, type_name(e->entry_type), reason_key(e->reason),
                                        e->error, e->message));
            // The operand itself is worded once, with its end.
            if (!self) err_line("skipping " + quote(path) + ": " + left_text(*e));
            break;
        }
        case SHRED_EVENT_ENTRY_REMOVED: entry_gone(s, path, type_name(e->entry_type)); break;
        case SHRED_EVENT_DIR_REMOVED: entry_gone(s, path, "directory"); break;
        case SHRED_EVENT_DIR_KEPT:
            // A directory kept for what stayed in it is told by the summary;
            // only its own failed opening, reading or removal is a failure of
            // its own.
            if (e->reason == SHRED_REASON_UNREADABLE) {
                {
                    std::lock_guard<std::mutex> lock(op.m);
                    op.failure_reported = true;
                }
                const bool reading = e->message != nullptr &&
                                     std::strncmp(e->message, "Failed to read", 14) == 0;
                if (s.json)
                    out_line(problem_record(op, path, "directory", "unreadable", e->error,
                                            e->message));
                err_line(std::string(reading ? "cannot read directory " : "cannot open directory ") +
                         quote(path) + ": " + reason_of(e->error, e->message));
            } else if (e->reason == SHRED_REASON_REMOVE_FAILED) {
                {
                    std::lock_guard<std::mutex> lock(op.m);
                    op.failure_reported = true;
                }
                if (s.json)
                    out_line(problem_record(op, path, "directory", "remove_failed", e->error,
                                            e->message));
                err_line("cannot remove directory " + quote(path) + ": " +
                         reason_of(e->error, e->message));
            }
            break;
        default: break;
    }
    return 0;
}

void worker(run &r) {
    const settings &s = r.s;
    for (;;) {
        if (r.stopping.load()) break;
        size_t index = r.next.fetch_add(1);
        if (index >= r.queue.size()) break;
        operand &op = *r.queue[index];
        op.started_ms = now_ms();
        op.state.store(kRunning, std::memory_order_release);
        wake_main();

        shred_options o{};
        o.size = sizeof o;
        o.method = s.method;
        o.passes = s.method == SHRED_METHOD_CUSTOM ? s.passes : 0;
        o.flags = 0;
        if (s.recursive) o.flags |= SHRED_FLAG_RECURSIVE | SHRED_FLAG_REMOVE_OTHERS;
        if (s.allow_hard_links) o.flags |= SHRED_FLAG_ALLOW_HARD_LINKS;
        if (s.zero) o.flags |= SHRED_FLAG_ZERO_PASS;
        if (s.dry_run) o.flags |= SHRED_FLAG_DRY_RUN;
        if (s.require_in_place) o.flags |= SHRED_FLAG_REQUIRE_IN_PLACE;
        o.threads = s.jobs;
        o.cancel = &r.cancel;
        o.on_event = on_event;
        o.user = &op;
        op.outcome.size = sizeof op.outcome;
        op.rc = shred_path(op.path.c_str(), &o, &op.outcome);

        op.finished_ms = now_ms();
        op.state.store(kFinished, std::memory_order_release);
        wake_main();
    }
    r.workers_left.fetch_sub(1);
    wake_main();
}

// ---- The progress line ---------------------------------------------------------

void draw_progress(const run &r) {
    operand *shown = nullptr;
    size_t running = 0;
    for (operand *op : r.queue) {
        if (op->state.load(std::memory_order_acquire) != kRunning) continue;
        ++running;
        if (shown == nullptr) shown = op;
    }
    if (shown == nullptr) return;
    progress_figures f;
    f.number = shown->number;
    f.count = r.all.size();
    f.others_running = running - 1;
    f.tree = S_ISDIR(shown->st.st_mode);
    f.elapsed_ms = now_ms() - shown->started_ms;
    {
        std::lock_guard<std::mutex> lock(shown->m);
        f.files_done = shown->files_done;
        int64_t written = shown->bytes_finished;
        const std::string *current = nullptr;
        for (const auto &[path, file] : shown->files) {
            written += file.done;
            f.syncing = f.syncing || file.syncing;
            if (current == nullptr) {
                current = &path;
                f.bytes_done = file.done;
                f.bytes_total = file.total;
                f.pass = file.pass;
                f.pass_count = file.passes;
            }
        }
        f.rate_bytes = written;
        f.name = quote(f.tree && current != nullptr ? *current : shown->path);
    }
    std::string text = progress_text(f, progress_width());
    show_progress(text);
}

}  // namespace

int run_operands(const settings &s, run_totals *totals) {
    run r(s);
    g_run = &r;
    struct stat root {};
    stat("/", &root);
    std::vector<file_key> cwd_chain = chain_from(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (size_t i = 0; i < s.operands.size(); ++i) {
        auto op = std::make_unique<operand>();
        op->path = s.operands[i];
        op->number = i + 1;
        examine(s, *op, root, cwd_chain);
        r.all.push_back(std::move(op));
    }
    settle_overlaps(s, r.all);

    bool go = ask_first(s, r);
    if (g_signal != 0) die_by_signal(g_signal);
    if (!go) return finish_stdout() ? kExitOk : kExitFailed;
    for (auto &op : r.all)
        if (op->why == skip::none) r.queue.push_back(op.get());

    if (s.method == SHRED_METHOD_CUSTOM && s.passes < 3 && !s.quiet)
        err_line(s.passes == 1 ? "note: -n 1 writes one pass of zeros (0x00), no random data"
                               : "note: -n 2 writes 0x00 then 0xFF, no random data");
    examine_storage(s, r);

    progress_enable(progress_wanted(s));
    // The workers never take the stop signals, so that the main thread does.
    sigset_t stop_signals, previous;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    std::vector<std::thread> threads;
    size_t wanted = std::min(r.queue.size(), static_cast<size_t>(s.jobs));
    std::string thread_error;
    for (size_t i = 0; i < wanted; ++i) {
        r.workers_left.fetch_add(1);
        try {
            threads.emplace_back(worker, std::ref(r));
        } catch (const std::system_error &error) {
            r.workers_left.fetch_sub(1);
            thread_error = error.what();
            break;  // those running take on every operand
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (threads.empty() && !r.queue.empty()) {
        err_line("cannot start a thread: " + thread_error);
        return kExitFailed;
    }

    // Skipped operands are told at once, in order.
    for (auto &op : r.all) {
        if (op->why == skip::none) continue;
        op->reported = true;
        if (s.json) out_line(operand_record(r, *op, status_of(*op)));
    }
    for (;;) {
        if (g_signal != 0 && !r.stopping.load()) {
            r.stopping.store(true);
            std::atomic_ref<int32_t>(r.cancel).store(1, std::memory_order_relaxed);
        }
        bool workers_done = r.workers_left.load() == 0;  // read before the scan
        for (operand *op : r.queue)
            if (!op->reported && op->state.load(std::memory_order_acquire) == kFinished)
                report_end(r, *op);
        if (workers_done) break;
        draw_progress(r);
        wait_main(100);
    }
    for (std::thread &thread : threads) thread.join();
    hide_progress();
    progress_enable(false);

    leftovers left;
    bool all_gone = true;
    size_t not_started = 0;
    std::vector<std::string> partly;
    for (auto &p : r.all) {
        operand &op = *p;
        if (op.why != skip::none) continue;
        if (op.state.load() != kFinished) {
            ++not_started;
            if (s.json) out_line(operand_record(r, op, "not_started"));
            continue;
        }
        count_leftovers(op, &left);
        if (op.rc != 0 || left_of(op.outcome) > 0) all_gone = false;
        partly.insert(partly.end(), op.partly.begin(), op.partly.end());
        if (totals != nullptr) {
            totals->files_shredded += op.outcome.files_shredded;
            totals->bytes_written += op.outcome.bytes_written;
            totals->dirs_removed += op.outcome.dirs_removed;
            totals->duration_ms = std::max(totals->duration_ms, op.outcome.duration_ms);
        }
    }
    if (g_signal != 0) {
        for (const std::string &path : partly)
            err_line("interrupted: " + quote(path) + " is left partly overwritten under its name");
        if (not_started > 0)
            err_line("interrupted: " + count_text(static_cast<int64_t>(not_started), "operand",
                                                  "operands") +
                     " not started");
    } else {
        evidence_summary(r);
        if (left.any()) err_line(summary_text(s, left));
    }
    int status = all_gone ? kExitOk : kExitFailed;
    if (s.json) {
        int shown_status = g_signal != 0 ? 128 + g_signal : status;
        out_line("{\"record\":\"summary\",\"operands\":" + std::to_string(r.all.size()) +
                 ",\"dry_run\":" + (s.dry_run ? "true" : "false") + ",\"interrupted\":" +
                 (g_signal != 0 ? "true" : "false") + ",\"left\":{\"failed_files\":" +
                 std::to_string(left.failed) + ",\"hard_linked_files\":" +
                 std::to_string(left.hard_links) + ",\"other_file_system\":" +
                 std::to_string(left.other_fs) + ",\"pseudo_files\":" +
                 std::to_string(left.pseudo) + ",\"special_files\":" +
                 std::to_string(left.special) + ",\"refused_operands\":" +
                 std::to_string(left.refused) + ",\"directories\":" + std::to_string(left.dirs) +
                 "},\"exit_status\":" + std::to_string(shown_status) + "}");
    }
    bool written = finish_stdout();
    if (g_signal != 0) die_by_signal(g_signal);
    return written ? status : kExitFailed;
}

}  // namespace shredder
