// SPDX-License-Identifier: MIT
// run.cpp - every operand through the library, and what it tells.
//
// The operands are examined first (what they are, where they sit), so that
// the same file named twice, or a file inside a directory also named, is
// done once, and so that refusals can be worded as rm words them. The plain
// file operands go first, together in one shred_paths() call with all the
// run's threads, so that many named files cost what one call's do. Then up
// to --jobs operands run at once, the main thread among the workers, and
// the --jobs threads are shared out between the calls. The library's events
// give every per-file line and the progress figures; its outcome gives each
// operand's end, told by the worker that ran it as soon as it ends, so that
// with one job every line comes in operand order. A stop signal sets the
// calls' cancel flag from its handler.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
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

// An event's path as rm would show it: an operand given with trailing
// slashes ("d//") reads "d/", and the walk's "d///f" below it "d/f".
std::string entry_path(const operand &op, const char *event_path) {
    std::string path = event_path != nullptr ? event_path : op.path;
    const std::string &top = op.path;
    if (top.empty() || top.back() != '/' || path.size() < top.size() ||
        path.compare(0, top.size(), top) != 0)
        return path;
    size_t keep = top.find_last_not_of('/');
    if (keep == std::string::npos) return path;  // "/" itself, which is refused
    if (path.size() == top.size()) return top.substr(0, keep + 2);
    size_t rest = top.size();
    while (rest < path.size() && path[rest] == '/') ++rest;
    return top.substr(0, keep + 1) + "/" + path.substr(rest);
}

void draw_progress(const run &r, bool urgent);

// The stage the library names, as far as the event it sent reaches.
int32_t stage_of(const shred_event &e) {
    return e.size >= offsetof(shred_event, stage) + sizeof e.stage ? e.stage : SHRED_STAGE_NONE;
}

void file_failed(operand &op, const std::string &path, const shred_event &e, bool stopping) {
    const settings &s = g_run->s;
    const int32_t stage = stage_of(e);
    // Every pass written and forced to the device: only the removal, or
    // making it durable, failed.
    const bool passes_done = stage == SHRED_STAGE_REMOVE || stage == SHRED_STAGE_SYNC_DIRECTORY;
    const bool sync = stage == SHRED_STAGE_SYNC;
    bool partly = false, overwritten = false;
    {
        std::lock_guard<std::mutex> lock(op.m);
        auto it = op.files.find(path);
        if (it != op.files.end()) {
            const in_flight &f = it->second;
            overwritten = passes_done && f.total > 0;
            partly = f.done > 0 && !passes_done;
            if (partly) op.partly.push_back({path, f.pass, f.done});
            op.bytes_finished += f.done;
            op.files.erase(it);
        }
        op.failure_reported = true;
    }
    // Removed all the same, only not proven: --require-in-place.
    if (stage == SHRED_STAGE_PLACEMENT) {
        {
            std::lock_guard<std::mutex> lock(op.m);
            ++op.unproven;
        }
        if (s.json)
            out_line(problem_record(op, path, "file", "not_in_place", e.error, e.message));
        else
            err_line("shredded " + quote(path) + ", but its overwrite is not proven in place (" +
                     (placement_key(e.placement) != nullptr ? placement_key(e.placement)
                                                            : "unknown") +
                     ")");
        return;
    }
    if (stage == SHRED_STAGE_SYNC_DIRECTORY) {
        std::lock_guard<std::mutex> lock(op.m);
        ++op.undurable;  // gone all the same: its line says so
    }
    if (s.json) out_line(problem_record(op, path, "file", "failed", e.error, e.message));
    // A stop names what it left afterwards, all together.
    if (stopping) return;
    std::string reason = reason_of(e.error, e.message);
    if (sync)
        err_line("cannot shred " + quote(path) + ": " + reason +
                 " (sync failed; the data may not have reached the device)");
    else if (stage == SHRED_STAGE_SYNC_DIRECTORY)
        err_line("cannot sync the directory of " + quote(path) + ": " + reason +
                 " (the file is removed, but its removal may not be durable)");
    else if (overwritten)
        err_line("cannot remove " + quote(path) + ": " + reason +
                 " (its data is overwritten; the emptied file stays)");
    else
        err_line("cannot shred " + quote(path) + ": " + reason +
                 (partly ? " (left partly overwritten)" : ""));
}

void directory_kept(operand &op, const std::string &path, const shred_event &e) {
    const settings &s = g_run->s;
    // A directory kept for what stayed in it is told by the summary; only
    // its own failed opening, reading or removal is a failure of its own.
    if (e.reason != SHRED_REASON_UNREADABLE && e.reason != SHRED_REASON_REMOVE_FAILED) return;
    {
        std::lock_guard<std::mutex> lock(op.m);
        op.failure_reported = true;
        if (e.reason == SHRED_REASON_REMOVE_FAILED)
            ++(e.error == EBUSY ? op.dirs_busy : op.dirs_not_removed);
    }
    if (e.reason == SHRED_REASON_REMOVE_FAILED) {
        if (s.json)
            out_line(problem_record(op, path, "directory", "remove_failed", e.error, e.message));
        err_line("cannot remove directory " + quote(path) + ": " + reason_of(e.error, e.message));
        return;
    }
    const int32_t stage = stage_of(e);
    const char *verb = stage == SHRED_STAGE_READ     ? "cannot read directory "
                       : stage == SHRED_STAGE_REMOVE ? "cannot remove directory "
                                                     : "cannot open directory ";
    if (s.json) out_line(problem_record(op, path, "directory", "unreadable", e.error, e.message));
    err_line(verb + quote(path) + ": " + reason_of(e.error, e.message));
}

// An entry's end, for the operands the call covers: what the event says
// of the one it names (by the path the call gives it), if any.
void note_covered(operand &op, const shred_event &e) {
    int end;
    switch (e.kind) {
        case SHRED_EVENT_FILE_DONE:
        case SHRED_EVENT_ENTRY_REMOVED:
        case SHRED_EVENT_DIR_REMOVED: end = kNamedGone; break;
        case SHRED_EVENT_FILE_FAILED:
        case SHRED_EVENT_ENTRY_LEFT:
        case SHRED_EVENT_DIR_KEPT: end = kNamedLeft; break;
        default: return;
    }
    if (op.covers.empty() || e.path == nullptr || e.path[0] == '\0') return;
    auto it = op.covers.find(e.path);
    if (it == op.covers.end()) return;
    for (operand *covered : it->second) covered->covered.store(end, std::memory_order_relaxed);
}

int32_t on_event(const shred_event *e, void *user) {
    operand &op = *static_cast<operand *>(user);
    const settings &s = g_run->s;
    std::string path = entry_path(op, e->path);
    bool stopping = g_signal != 0;
    bool urgent = false;
    note_covered(op, *e);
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
            urgent = true;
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
            urgent = true;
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
        case SHRED_EVENT_FILE_FAILED: file_failed(op, path, *e, stopping); break;
        case SHRED_EVENT_ENTRY_LEFT: {
            bool self = e->path == nullptr || op.path == e->path;
            {
                std::lock_guard<std::mutex> lock(op.m);
                if (e->reason == SHRED_REASON_HARD_LINKS) ++op.left_hard_links;
                if (e->reason == SHRED_REASON_OTHER_FS) ++op.left_other_fs;
                if (e->reason == SHRED_REASON_PSEUDO_FS) ++op.left_pseudo;
                if (e->reason == SHRED_REASON_DECLINED) ++op.left_declined;
                if (self)
                    op.self_reason = e->reason;
                else
                    op.failure_reported = true;  // the line below names it
            }
            if (s.json)
                out_line(problem_record(op, path, type_name(e->entry_type), reason_key(e->reason),
                                        e->error, e->message));
            // The operand itself is worded once, with its end; an answer of
            // no needs no words, as rm gives none.
            if (!self && e->reason != SHRED_REASON_DECLINED)
                err_line("skipping " + quote(path) + ": " + left_text(*e));
            break;
        }
        case SHRED_EVENT_ASK_WRITE_PROTECTED:
            // As rm asks of a write-protected file inside a tree.
            return ask_yes("shred write-protected regular " +
                           std::string(e->file_size == 0 ? "empty " : "") + "file " + quote(path) +
                           "?")
                       ? SHRED_ANSWER_YES
                       : (g_signal != 0 ? 2 : SHRED_ANSWER_NO);
        case SHRED_EVENT_ENTRY_REMOVED: entry_gone(s, path, type_name(e->entry_type)); break;
        case SHRED_EVENT_DIR_REMOVED: entry_gone(s, path, "directory"); break;
        case SHRED_EVENT_DIR_KEPT: directory_kept(op, path, *e); break;
        default: break;
    }
    if (!stopping) draw_progress(*g_run, urgent);
    return g_signal != 0 ? 1 : 0;  // a stop ends the call at once
}

// The threads a call may use so that with the caller it stays within
// BUDGET: a call given t > 1 threads runs them beside its caller.
int32_t call_threads(int budget) { return budget >= 3 ? budget - 1 : 1; }

// The pace of PROGRESS events the library sends: the progress line is
// drawn at most every few hundred milliseconds, and every event is a call
// into the tool under the library's event lock.
constexpr uint32_t kProgressIntervalMs = 100;

// The options of every call of the run, its callback and threads aside.
shred_options run_options(const run &r) {
    const settings &s = r.s;
    shred_options o{};
    o.size = sizeof o;
    o.method = s.method;
    o.passes = options_passes(s);
    o.flags = 0;
    if (s.recursive) o.flags |= SHRED_FLAG_RECURSIVE | SHRED_FLAG_REMOVE_OTHERS;
    if (s.allow_hard_links) o.flags |= SHRED_FLAG_ALLOW_HARD_LINKS;
    if (s.zero) o.flags |= SHRED_FLAG_ZERO_PASS;
    if (s.dry_run) o.flags |= SHRED_FLAG_DRY_RUN;
    if (s.require_in_place) o.flags |= SHRED_FLAG_REQUIRE_IN_PLACE;
    o.cancel = &r.cancel;
    o.progress_interval_ms = kProgressIntervalMs;
    return o;
}

// Runs one operand's call and tells its end.
void call_operand(run &r, operand &op, int budget) {
    const settings &s = r.s;
    op.started_ms = now_ms();
    op.state.store(kRunning, std::memory_order_release);
    draw_progress(r, true);

    shred_options o = run_options(r);
    // Inside a tree the library asks, as rm does; a named file was asked
    // about before the run.
    if (asks_write_protected(s) && S_ISDIR(op.st.st_mode))
        o.flags |= SHRED_FLAG_ASK_WRITE_PROTECTED;
    // Without -j the library chooses the threads of each call itself.
    o.threads = s.jobs_given ? call_threads(budget) : 0;
    o.on_event = on_event;
    o.user = &op;
    op.outcome.size = sizeof op.outcome;
    if (op.other_names.empty()) {
        op.rc = shred_path(op.path.c_str(), &o, &op.outcome);
    } else {
        std::vector<const char *> names{op.path.c_str()};
        for (const std::string &name : op.other_names) names.push_back(name.c_str());
        op.rc = shred_paths(names.data(), names.size(), &o, &op.outcome);
    }

    op.finished_ms = now_ms();
    op.state.store(kFinished, std::memory_order_release);
    report_end(r, op);
}

// ---- Many file operands in one call ---------------------------------------------

// The batched operands by the path the library's events give them: each
// path as it was given.
struct batch_routes {
    std::map<std::string, operand *> by_path;
};

void count_placement_of(shred_outcome &o, int32_t placement) {
    switch (placement) {
        case SHRED_PLACEMENT_IN_PLACE: ++o.files_in_place; break;
        case SHRED_PLACEMENT_RELOCATED: ++o.files_relocated; break;
        case SHRED_PLACEMENT_SHARED: ++o.files_shared; break;
        case SHRED_PLACEMENT_INLINE: ++o.files_inline; break;
        case SHRED_PLACEMENT_ENCODED: ++o.files_encoded; break;
        case 0: break;
        default: ++o.files_placement_unknown; break;
    }
}

// A batched operand's end, from the event that ends its file: its own
// outcome, as a call of its own would have given it.
void end_batched(operand &op, const shred_event &e) {
    const settings &s = g_run->s;
    shred_outcome &o = op.outcome;
    o.size = sizeof o;
    {
        std::lock_guard<std::mutex> lock(op.m);
        o.bytes_written = s.dry_run ? 0 : op.bytes_finished;
    }
    if (op.started_ms == 0) op.started_ms = now_ms();
    op.finished_ms = now_ms();
    o.duration_ms = op.finished_ms - op.started_ms;
    const int32_t stage = stage_of(e);
    if (e.kind == SHRED_EVENT_FILE_DONE) {
        o.files_shredded = 1;
        o.passes_completed = s.dry_run ? 0 : passes_per_file(s);
        if (!s.dry_run) count_placement_of(o, e.placement);
        op.rc = 0;
    } else if (e.kind == SHRED_EVENT_FILE_FAILED) {
        o.files_failed = 1;
        // Removed, but not proven in place or not made durable: every pass
        // was written.
        const bool passes_done = stage == SHRED_STAGE_PLACEMENT ||
                                 stage == SHRED_STAGE_SYNC_DIRECTORY ||
                                 stage == SHRED_STAGE_REMOVE;
        if (passes_done && !s.dry_run) o.passes_completed = passes_per_file(s);
        if (stage == SHRED_STAGE_PLACEMENT) count_placement_of(o, e.placement);
        op.rc = -1;
    } else {  // ENTRY_LEFT of the operand itself
        o.files_left = 1;
        op.rc = e.reason == SHRED_REASON_DECLINED ? 0 : -1;
    }
    o.error = e.error;
    snprintf(o.message, sizeof o.message, "%s", e.message != nullptr ? e.message : "");
    op.state.store(kFinished, std::memory_order_release);
}

int32_t on_batch_event(const shred_event *e, void *user) {
    const batch_routes &routes = *static_cast<const batch_routes *>(user);
    auto it = e->path != nullptr ? routes.by_path.find(e->path) : routes.by_path.end();
    if (it == routes.by_path.end()) return g_signal != 0 ? 1 : 0;
    operand &op = *it->second;
    const bool ends = e->kind == SHRED_EVENT_FILE_DONE || e->kind == SHRED_EVENT_FILE_FAILED ||
                      e->kind == SHRED_EVENT_ENTRY_LEFT;
    if (op.state.load(std::memory_order_acquire) == kPending) {
        op.started_ms = now_ms();
        op.state.store(kRunning, std::memory_order_release);
    }
    const int32_t answer = on_event(e, &op);
    if (ends) end_batched(op, *e);
    return answer;
}

// Hands every plain file operand to the library in one call, with the
// run's threads: the library keeps many syncs in flight and syncs each
// directory once. Each operand's events still give its own lines and its
// own end; one the call ended without a word of it (refused before any
// work, as a missing file is) runs on its own afterwards, so that it is
// worded as it would be alone.
void call_batched(run &r) {
    const settings &s = r.s;
    if (r.batched.empty()) return;
    batch_routes routes;
    std::vector<const char *> paths;
    for (operand *op : r.batched) {
        routes.by_path[op->path] = op;
        paths.push_back(op->path.c_str());
    }
    shred_options o = run_options(r);
    o.threads = s.jobs_given ? call_threads(s.jobs) : 0;
    o.on_event = on_batch_event;
    o.user = &routes;
    shred_outcome whole{};
    whole.size = sizeof whole;
    draw_progress(r, true);
    shred_paths(paths.data(), paths.size(), &o, &whole);
    for (operand *op : r.batched) {
        if (op->state.load() == kFinished) {
            report_end(r, *op);
            continue;
        }
        // Begun and stopped before its end: interrupted, as a call of its
        // own would be.
        if (op->state.load() == kRunning) {
            op->rc = -1;
            op->outcome.size = sizeof op->outcome;
            op->outcome.error = ECANCELED;
            op->finished_ms = now_ms();
            op->state.store(kFinished, std::memory_order_release);
            report_end(r, *op);
            continue;
        }
        if (g_signal == 0) call_operand(r, *op, s.jobs);
    }
}

// Files this large take their own time: they gain nothing from company,
// and each goes in its turn, so that a stop leaves the ones after it
// untouched.
constexpr off_t kBatchedBelow = off_t{1} << 20;

// The operands that go together: regular files of less than 1 MiB named
// once, whose call covers no other operand, when there are at least two.
void gather_batched(run &r) {
    std::vector<operand *> rest, files;
    for (operand *op : r.queue) {
        const bool plain = S_ISREG(op->st.st_mode) && op->st.st_size < kBatchedBelow &&
                           op->other_names.empty() && op->covers.empty();
        (plain ? files : rest).push_back(op);
    }
    if (files.size() < 2) return;
    r.batched = std::move(files);
    r.queue = std::move(rest);
}

// After a call, the operands it covers. One its events named is done (or
// left, and counted, by that call). One they never named (moved away
// before the walk reached it, or spelled so that its path cannot be told)
// is an operand of its own: shredded now, or told as not started.
void settle_covered(run &r, operand &cover, int budget) {
    std::vector<operand *> covered;
    for (auto &[path, ops] : cover.covers) covered.insert(covered.end(), ops.begin(), ops.end());
    std::sort(covered.begin(), covered.end(),
              [](const operand *a, const operand *b) { return a->number < b->number; });
    for (operand *op : covered) {
        if (op->covered.load(std::memory_order_relaxed) != kNotNamed) {
            op->reported = true;
            if (r.s.json) out_line(operand_record(r, *op, status_of(*op)));
            continue;
        }
        op->why = skip::none;
        if (g_signal == 0) call_operand(r, *op, budget);
    }
}

void worker(run &r, int budget) {
    for (;;) {
        if (g_signal != 0) break;
        size_t index = r.next.fetch_add(1);
        if (index >= r.queue.size()) break;
        operand &op = *r.queue[index];
        call_operand(r, op, budget);
        settle_covered(r, op, budget);
    }
}

// ---- The progress line ---------------------------------------------------------

void draw_progress(const run &r, bool urgent) {
    if (!progress_due(urgent)) return;
    operand *shown = nullptr;
    size_t running = 0;
    for (const std::vector<operand *> *ops : {&r.batched, &r.queue})
        for (operand *op : *ops) {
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
    show_progress(f);
}

// Starts WANTED workers beside the main thread, which is the first; the
// --jobs threads are shared out between them. Returns the threads started.
std::vector<std::thread> start_workers(run &r, size_t wanted, std::vector<int> *budgets,
                                       std::string *error) {
    const int jobs = r.s.jobs, workers = static_cast<int>(wanted);
    budgets->assign(wanted, 0);
    for (int k = 0; k < workers; ++k) (*budgets)[k] = jobs / workers + (k < jobs % workers ? 1 : 0);
    std::vector<std::thread> threads;
    for (size_t k = 1; k < wanted; ++k) {
        try {
            threads.emplace_back(worker, std::ref(r), (*budgets)[k]);
        } catch (const std::system_error &failure) {
            *error = failure.what();
            break;  // those running take on every operand
        }
    }
    return threads;
}

// A file with several names among the operands: the first operand's call
// takes them all, so that the file is shredded once (without
// --allow-hard-links, only when every name of it is there) and each name
// goes; its events tell each name's end. The library checks each name
// again; with a name elsewhere it leaves them all, as it would. A name
// left out of such a call is an operand of its own, refused on its own.
void gather_other_names(run &r) {
    for (size_t i = 0; i < r.all.size(); ++i) {
        operand &first = *r.all[i];
        if (first.why != skip::none || !S_ISREG(first.st.st_mode) || first.st.st_nlink < 2)
            continue;
        std::vector<operand *> others;
        for (size_t j = i + 1; j < r.all.size(); ++j) {
            operand &other = *r.all[j];
            if (other.why == skip::none && S_ISREG(other.st.st_mode) &&
                other.st.st_dev == first.st.st_dev && other.st.st_ino == first.st.st_ino)
                others.push_back(&other);
        }
        if (others.empty() || (!r.s.allow_hard_links && others.size() + 1 < first.st.st_nlink))
            continue;
        for (operand *other : others) {
            other->why = skip::other_name;
            other->same_as = i;
            other->event_path = other->path;  // the call names it as it was given
            first.other_names.push_back(other->path);
        }
    }
}

// Each operand covered by another's call, under the path its events give it.
void list_covered(run &r) {
    for (auto &op : r.all)
        if (op->why == skip::inside || op->why == skip::other_name)
            r.all[op->same_as]->covers[op->event_path].push_back(op.get());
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
    bool go = ask_once(s);
    if (g_signal != 0) die_by_signal(g_signal);
    if (go) {
        settle_operands(s, r.all);
        if (g_signal != 0) die_by_signal(g_signal);
    } else {
        for (auto &op : r.all) op->why = skip::declined;
    }
    gather_other_names(r);
    list_covered(r);
    for (auto &op : r.all)
        if (op->why == skip::none) r.queue.push_back(op.get());

    if ((!r.queue.empty() || !r.batched.empty()) && s.method == SHRED_METHOD_CUSTOM && s.passes < 3 && !s.quiet)
        err_line(s.passes == 1 ? "note: -n 1 writes one pass of zeros (0x00), no random data"
                               : "note: -n 2 writes 0x00 then 0xFF, no random data");
    examine_storage(s, r);
    gather_batched(r);

    // Skipped operands are told at once, in order; a covered one once its
    // covering call has ended.
    for (auto &op : r.all) {
        if (op->why == skip::none || op->why == skip::inside || op->why == skip::other_name)
            continue;
        op->reported = true;
        if (s.json) out_line(operand_record(r, *op, status_of(*op)));
    }

    install_signal_handlers(true);
    set_cancel_flag(&r.cancel);
    progress_enable(progress_wanted(s));
    call_batched(r);
    size_t wanted = std::min(r.queue.size(), static_cast<size_t>(s.jobs));
    std::vector<int> budgets;
    std::string thread_error;
    std::vector<std::thread> threads;
    if (wanted > 0 && g_signal == 0) {
        threads = start_workers(r, wanted, &budgets, &thread_error);
        worker(r, budgets[0]);
    }
    for (std::thread &thread : threads) thread.join();
    set_cancel_flag(nullptr);
    hide_progress();
    progress_enable(progress_mode::off);
    if (!thread_error.empty() && !s.quiet)
        err_line("note: fewer jobs than asked: cannot start a thread: " + thread_error);

    leftovers left;
    bool all_gone = true;
    size_t not_started = 0;
    std::vector<std::string> partly;
    for (auto &p : r.all) {
        operand &op = *p;
        // Covered by a call that never ran: not started either.
        if (!op.reported && (op.why == skip::inside || op.why == skip::other_name))
            op.why = skip::none;
        if (op.why != skip::none) continue;
        if (op.state.load() != kFinished) {
            ++not_started;
            if (s.json) out_line(operand_record(r, op, "not_started"));
            continue;
        }
        count_leftovers(s, op, &left);
        if (op.rc != 0 || left_of(op.outcome) > 0) all_gone = false;
        for (const unfinished &u : op.partly) partly.push_back(u.path);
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
    if (s.json) out_line(summary_record(r, left, g_signal != 0 ? 128 + g_signal : status));
    bool written = finish_stdout();
    if (g_signal != 0) die_by_signal(g_signal);
    return written ? status : kExitFailed;
}

}  // namespace shredder
