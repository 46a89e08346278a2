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

#include "shredder.h"

// Weak, so that the tool also runs on a library built without the storage
// report (it then warns of nothing): the report is the one part of the
// extended interface the tool can do without.
#pragma weak shred_storage_info

namespace shredder {
namespace {

using file_key = std::pair<dev_t, ino_t>;

enum class skip { none, missing, duplicate, inside, declined };
enum run_state : int { kPending, kRunning, kFinished };

// A file being overwritten, as its events describe it.
struct in_flight {
    int64_t done = 0, total = 0;
    int32_t pass = 0, passes = 0;
    bool syncing = false;
};

struct operand {
    std::string path;
    size_t number = 0;  // 1-based, among all operands

    // Found before the run.
    bool exists = false;
    struct stat st {};
    std::vector<file_key> ancestors;  // of its directory, nearest first
    bool dot_name = false, is_root = false, holds_cwd = false;
    skip why = skip::none;
    size_t same_as = 0;  // index of the operand it duplicates or lies inside
    bool storage_known = false;
    shred_storage storage{};

    // Written by the event callback, read by the main thread.
    std::mutex m;
    std::atomic<int> state{kPending};
    std::map<std::string, in_flight> files;  // several at once with threads
    int64_t files_done = 0, bytes_finished = 0;
    int64_t started_ms = 0, finished_ms = 0;
    int64_t left_hard_links = 0, left_other_fs = 0, left_pseudo = 0;
    int32_t self_reason = 0;  // ENTRY_LEFT of the operand itself
    bool failure_reported = false;
    std::vector<std::string> partly;  // files left partly overwritten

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
    std::atomic<size_t> next{0};
    std::atomic<size_t> workers_left{0};
    std::atomic<bool> stopping{false};
    int32_t cancel = 0;  // the calls read it atomically
};

const run *g_run = nullptr;

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

file_key key_of(const struct stat &st) { return {st.st_dev, st.st_ino}; }

// The directory DIR_FD and every directory above it up to the root, as the
// kernel links them (not as the path spells them). Closes DIR_FD.
std::vector<file_key> chain_from(int dir_fd) {
    std::vector<file_key> chain;
    while (dir_fd >= 0 && chain.size() < 4096) {
        struct stat st;
        if (fstat(dir_fd, &st) != 0) break;
        if (!chain.empty() && chain.back() == key_of(st)) break;  // the root is its own parent
        chain.push_back(key_of(st));
        int parent = openat(dir_fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        close(dir_fd);
        dir_fd = parent;
    }
    if (dir_fd >= 0) close(dir_fd);
    return chain;
}

std::string directory_part(const std::string &path) {
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    size_t slash = path.rfind('/', end);
    if (slash == std::string::npos) return ".";
    size_t keep = path.find_last_not_of('/', slash);
    return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

bool is_dot_name(const std::string &path) {
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return false;
    size_t slash = path.rfind('/', end);
    std::string last = path.substr(slash == std::string::npos ? 0 : slash + 1,
                                   end - (slash == std::string::npos ? 0 : slash + 1) + 1);
    return last == "." || last == "..";
}

bool contains(const std::vector<file_key> &chain, const file_key &key) {
    for (const file_key &k : chain)
        if (k == key) return true;
    return false;
}

// A directory that the library will walk, and so may hold other operands.
bool walks(const settings &s, const operand &op) {
    return s.recursive && op.exists && S_ISDIR(op.st.st_mode) && !op.is_root && !op.holds_cwd &&
           !op.dot_name;
}

const char *type_name(int32_t entry_type) {
    switch (entry_type) {
        case SHRED_ENTRY_FILE: return "file";
        case SHRED_ENTRY_DIRECTORY: return "directory";
        case SHRED_ENTRY_SYMLINK: return "symlink";
        case SHRED_ENTRY_FIFO: return "fifo";
        case SHRED_ENTRY_SOCKET: return "socket";
        case SHRED_ENTRY_DEVICE: return "device";
        default: return "other";
    }
}

const char *type_of(const operand &op) {
    if (!op.exists) return "missing";
    mode_t m = op.st.st_mode;
    if (S_ISREG(m)) return "file";
    if (S_ISDIR(m)) return "directory";
    if (S_ISLNK(m)) return "symlink";
    if (S_ISFIFO(m)) return "fifo";
    if (S_ISSOCK(m)) return "socket";
    if (S_ISCHR(m) || S_ISBLK(m)) return "device";
    return "other";
}

const char *reason_key(int32_t reason) {
    switch (reason) {
        case SHRED_REASON_SPECIAL: return "special";
        case SHRED_REASON_HARD_LINKS: return "hard_links";
        case SHRED_REASON_OTHER_FS: return "other_fs";
        case SHRED_REASON_PSEUDO_FS: return "pseudo_fs";
        case SHRED_REASON_NOT_EMPTY: return "not_empty";
        case SHRED_REASON_FAILED: return "failed";
        case SHRED_REASON_CANCELLED: return "cancelled";
        case SHRED_REASON_REMOVE_FAILED: return "remove_failed";
        default: return "unknown";
    }
}

// Why an entry stays by rule, as the line after its name says it.
std::string left_text(const shred_event &e) {
    switch (e.reason) {
        case SHRED_REASON_HARD_LINKS:
            return "it has other hard links (--allow-hard-links shreds its data under every name)";
        case SHRED_REASON_OTHER_FS: return "it is on another file system";
        case SHRED_REASON_PSEUDO_FS: return "it is on a kernel pseudo file system";
        case SHRED_REASON_SPECIAL: return "not a regular file";
        default: return reason_of(e.error, e.message);
    }
}

std::string problem_record(const operand &op, const std::string &path, const char *type,
                           const char *reason, int32_t error, const char *message) {
    return "{\"record\":\"problem\"," + json_path_fields("operand", op.path) + "," +
           json_path_fields("path", path) + ",\"type\":\"" + type + "\",\"reason\":\"" + reason +
           "\",\"errno\":" + std::to_string(error) + ",\"error\":" +
           json_string(reason_of(error, message)) + ",\"message\":" +
           json_string(message != nullptr ? message : "") + "}";
}

// An entry that is gone (or would be, in a dry run): -v and --dry-run list it.
void entry_gone(const settings &s, const std::string &path, const char *type) {
    if (!s.verbose && !s.dry_run) return;
    bool file = std::strcmp(type, "file") == 0, dir = std::strcmp(type, "directory") == 0;
    if (s.json) {
        const char *action = s.dry_run ? (file ? "would_shred" : "would_remove")
                                       : (file ? "shredded" : "removed");
        out_line("{\"record\":\"entry\",\"action\":\"" + std::string(action) + "\",\"type\":\"" +
                 type + "\"," + json_path_fields("path", path) + "}");
        return;
    }
    std::string verb = s.dry_run ? (file ? "would shred " : "would remove ")
                                 : (file ? "shredded " : "removed ");
    out_line(verb + (dir ? "directory " : "") + quote(path));
}

int32_t on_event(const shred_event *e, void *user) {
    operand &op = *static_cast<operand *>(user);
    const settings &s = g_run->s;
    std::string path = e->path != nullptr ? e->path : op.path;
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
            entry_gone(s, path, "file");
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
            // only its own failed removal is a failure of its own.
            if (e->reason == SHRED_REASON_REMOVE_FAILED) {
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

// ---- Before the run ---------------------------------------------------------

void examine(const settings &s, operand &op, const struct stat &root,
             const std::vector<file_key> &cwd_chain) {
    op.exists = lstat(op.path.c_str(), &op.st) == 0;
    int error = errno;
    op.dot_name = is_dot_name(op.path);
    if (!op.exists) {
        if (s.force && (error == ENOENT || error == ENOTDIR)) op.why = skip::missing;
        return;
    }
    op.is_root = same_file(op.st, root);
    op.holds_cwd = S_ISDIR(op.st.st_mode) && contains(cwd_chain, key_of(op.st));
    op.ancestors = chain_from(
        open(directory_part(op.path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Marks operands that another operand already covers: the same file, or a
// file inside a directory that is walked.
void settle_overlaps(const settings &s, std::vector<std::unique_ptr<operand>> &all) {
    for (size_t i = 0; i < all.size(); ++i) {
        operand &op = *all[i];
        if (op.why != skip::none || !op.exists) continue;
        for (size_t j = 0; j < i && op.why == skip::none; ++j) {
            operand &earlier = *all[j];
            if (earlier.why != skip::none || !earlier.exists) continue;
            if (same_file(op.st, earlier.st)) {
                op.why = skip::duplicate;
                op.same_as = j;
            } else if (walks(s, earlier) && contains(op.ancestors, key_of(earlier.st))) {
                op.why = skip::inside;
                op.same_as = j;
            } else if (walks(s, op) && contains(earlier.ancestors, key_of(op.st))) {
                earlier.why = skip::inside;
                earlier.same_as = i;
            }
        }
    }
}

// -i and -I, as rm asks them. Returns false when -I was declined.
bool ask_first(const settings &s, run &r) {
    if (s.dry_run) return true;  // it changes nothing, so nothing to confirm
    if (s.ask == prompting::once && (s.recursive || s.operands.size() > 3)) {
        size_t n = s.operands.size();
        return ask_yes("shred " + std::to_string(n) + (n == 1 ? " argument" : " arguments") +
                       (s.recursive ? " recursively?" : "?"));
    }
    if (s.ask != prompting::always) return true;
    for (auto &p : r.all) {
        operand &op = *p;
        if (op.why != skip::none || !op.exists || op.is_root || op.holds_cwd || op.dot_name)
            continue;
        std::string question;
        if (S_ISREG(op.st.st_mode))
            question = std::string("shred regular ") + (op.st.st_size == 0 ? "empty " : "") +
                       "file " + quote(op.path) + "?";
        else if (S_ISDIR(op.st.st_mode) && s.recursive)
            question = "shred directory " + quote(op.path) + " and everything in it?";
        else
            continue;  // refused whatever the answer
        if (!ask_yes(question)) op.why = skip::declined;
        if (g_signal != 0) return false;
    }
    return true;
}

constexpr uint32_t kWarnStorage = SHRED_STORAGE_COPY_ON_WRITE | SHRED_STORAGE_DATA_JOURNAL |
                                  SHRED_STORAGE_FLASH | SHRED_STORAGE_NETWORK;

struct storage_property {
    uint32_t flag;
    const char *key;
    const char *words;
};
constexpr storage_property kProperties[] = {
    {SHRED_STORAGE_COPY_ON_WRITE, "copy_on_write", "copy-on-write"},
    {SHRED_STORAGE_DATA_JOURNAL, "data_journal", "file data journaled"},
    {SHRED_STORAGE_FLASH, "flash", "flash storage"},
    {SHRED_STORAGE_NETWORK, "network", "network file system"},
    {SHRED_STORAGE_RAM, "ram", "in memory"},
    {SHRED_STORAGE_ENCRYPTED, "encrypted", "encrypted"},
    {SHRED_STORAGE_PSEUDO, "pseudo", "kernel pseudo file system"}};

// One warning per file system where overwriting in place may miss the data.
void examine_storage(const settings &s, run &r) {
    std::map<dev_t, operand *> seen;
    for (operand *op : r.queue) {
        if (!op->exists || S_ISLNK(op->st.st_mode)) continue;
        auto it = seen.find(op->st.st_dev);
        if (it != seen.end()) {
            op->storage_known = it->second->storage_known;
            op->storage = it->second->storage;
            continue;
        }
        seen[op->st.st_dev] = op;
        op->storage.size = sizeof op->storage;
        op->storage_known = &shred_storage_info != nullptr &&
                            shred_storage_info(op->path.c_str(), &op->storage) == 0;
        uint32_t risky = op->storage.flags & op->storage.known & kWarnStorage;
        if (!op->storage_known || risky == 0 || s.quiet) continue;
        std::string what;
        for (const storage_property &p : kProperties) {
            if ((risky & p.flag) == 0) continue;
            what += what.empty() ? "" : ", ";
            what += p.words;
        }
        std::string where = op->storage.fs_type;
        if (op->storage.source[0] != '\0') where += std::string(" on ") + op->storage.source;
        err_line("warning: " + quote(op->path) + " is on " + quote(where) + " (" + what +
                 "): overwriting in place may not reach old copies of its data");
    }
}

std::string storage_json(const operand &op) {
    if (!op.storage_known) return "null";
    std::string present, unknown;
    for (const storage_property &p : kProperties) {
        std::string item = std::string(present.empty() ? "" : ",") + "\"" + p.key + "\"";
        if ((op.storage.known & p.flag) == 0)
            unknown += std::string(unknown.empty() ? "" : ",") + "\"" + p.key + "\"";
        else if (op.storage.flags & p.flag)
            present += item;
    }
    bool warn = (op.storage.flags & op.storage.known & kWarnStorage) != 0;
    return "{\"fs_type\":" + json_string(op.storage.fs_type) +
           ",\"source\":" + json_string(op.storage.source) + ",\"properties\":[" + present +
           "],\"unknown\":[" + unknown + "],\"warning\":" + (warn ? "true" : "false") + "}";
}

// ---- Ends ---------------------------------------------------------------------

int64_t left_of(const shred_outcome &o) {
    return o.files_failed + o.files_left + o.dirs_kept + o.symlinks_left + o.fifos_left +
           o.sockets_left + o.devices_left;
}

bool hard_link_refusal(const operand &op) {
    return op.outcome.error == EMLINK || op.self_reason == SHRED_REASON_HARD_LINKS;
}

// The line for an operand the call refused or failed, in rm's words where
// rm has them.
std::string failure_text(const settings &s, const operand &op) {
    std::string name = quote(op.path);
    if (op.dot_name) return "refusing to shred '.' or '..' directory: skipping " + name;
    if (op.is_root) return "refusing to shred " + name + ": it is the root directory";
    if (op.holds_cwd) return "refusing to shred " + name + ": it holds the working directory";
    if (op.exists && S_ISLNK(op.st.st_mode))
        return "cannot shred " + name +
               ": it is a symbolic link (never followed; name the file it points to)";
    if (hard_link_refusal(op) && op.exists && S_ISREG(op.st.st_mode)) {
        auto others = static_cast<long long>(op.st.st_nlink) - 1;
        return "cannot shred " + name + ": it has " + std::to_string(others) + " other hard link" +
               (others == 1 ? "" : "s") +
               " (--allow-hard-links shreds its data under every name)";
    }
    if (op.self_reason == SHRED_REASON_PSEUDO_FS)
        return "cannot shred " + name + ": it is on a kernel pseudo file system";
    if (op.self_reason == SHRED_REASON_OTHER_FS)
        return "cannot shred " + name + ": it is on another file system";
    if (op.exists && S_ISDIR(op.st.st_mode) && !s.recursive)
        return "cannot shred " + name + ": " + std::strerror(EISDIR);
    if (op.path.empty() || !op.exists) {
        int error = op.outcome.error != 0 ? op.outcome.error : ENOENT;
        if (op.path.empty()) error = ENOENT;  // as rm says of ''
        return "cannot shred " + name + ": " + std::strerror(error);
    }
    return "cannot shred " + name + ": " + reason_of(op.outcome.error, op.outcome.message);
}

struct leftovers {
    int64_t dirs = 0, hard_links = 0, other_fs = 0, pseudo = 0, failed = 0, special = 0,
            refused = 0;
    bool any() const {
        return dirs + hard_links + other_fs + pseudo + failed + special + refused > 0;
    }
};

void count_leftovers(const operand &op, leftovers *l) {
    const shred_outcome &o = op.outcome;
    l->dirs += o.dirs_kept;
    l->failed += o.files_failed;
    l->special += o.symlinks_left + o.fifos_left + o.sockets_left + o.devices_left;
    l->hard_links += op.left_hard_links;
    l->other_fs += op.left_other_fs;
    l->pseudo += op.left_pseudo;
    bool counted = left_of(o) > 0 || op.left_hard_links + op.left_other_fs + op.left_pseudo > 0;
    if (op.rc != 0 && op.exists && !counted) {
        if (hard_link_refusal(op))
            ++l->hard_links;
        else
            ++l->refused;
    }
}

std::string count_text(int64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string summary_text(const settings &s, const leftovers &l) {
    std::vector<std::string> parts;
    if (l.failed > 0) parts.push_back(count_text(l.failed, "file that failed", "files that failed"));
    if (l.hard_links > 0)
        parts.push_back(count_text(l.hard_links, "file with other hard links",
                                   "files with other hard links") +
                        " (see --allow-hard-links)");
    if (l.other_fs > 0)
        parts.push_back(count_text(l.other_fs, "entry on another file system",
                                   "entries on other file systems"));
    if (l.pseudo > 0)
        parts.push_back(count_text(l.pseudo, "pseudo file", "pseudo files") +
                        " (kernel file systems)");
    if (l.special > 0)
        parts.push_back(count_text(l.special, "link or special file", "links or special files"));
    if (l.refused > 0)
        parts.push_back(count_text(l.refused, "operand refused", "operands refused"));
    if (l.dirs > 0)
        parts.push_back(count_text(l.dirs, "directory kept", "directories kept") +
                        " (holding what stayed)");
    std::string text = s.dry_run ? "would leave in place: " : "left in place: ";
    for (size_t i = 0; i < parts.size(); ++i) text += (i > 0 ? ", " : "") + parts[i];
    return text;
}

const char *skip_key(skip why) {
    switch (why) {
        case skip::missing: return "missing";
        case skip::duplicate: return "duplicate";
        case skip::inside: return "inside";
        case skip::declined: return "declined";
        default: return "none";
    }
}

std::string operand_record(const run &r, const operand &op, const char *status) {
    const settings &s = r.s;
    const shred_outcome &o = op.outcome;
    std::string line = "{\"record\":\"operand\"," + json_path_fields("path", op.path) +
                       ",\"type\":\"" + type_of(op) + "\",\"status\":\"" + status + "\"";
    line += std::string(",\"dry_run\":") + (s.dry_run ? "true" : "false");
    if (op.why != skip::none) {
        line += ",\"skip\":\"" + std::string(skip_key(op.why)) + "\"";
        if (op.why == skip::duplicate || op.why == skip::inside)
            line += "," + json_path_fields("same_as", r.all[op.same_as]->path);
        return line + "}";
    }
    line += ",\"method\":" + json_string(shred_method_name(s.method)) +
            ",\"passes\":" + std::to_string(passes_per_file(s));
    if (op.state.load() == kFinished) {
        auto field = [&](const char *key, int64_t value) {
            line += ",\"" + std::string(key) + "\":" + std::to_string(value);
        };
        field("files_shredded", o.files_shredded);
        field("files_failed", o.files_failed);
        field("files_left", o.files_left);
        field("dirs_removed", o.dirs_removed);
        field("dirs_kept", o.dirs_kept);
        field("others_removed", o.others_removed);
        field("symlinks_left", o.symlinks_left);
        field("fifos_left", o.fifos_left);
        field("sockets_left", o.sockets_left);
        field("devices_left", o.devices_left);
        field("bytes_overwritten", o.bytes_written);
        field("passes_completed", o.passes_completed);
        field("duration_ms", o.duration_ms);
        line += ",\"partly_overwritten\":[";
        for (size_t i = 0; i < op.partly.size(); ++i)
            line += (i > 0 ? "," : "") + json_string(op.partly[i]);
        line += "]";
        if (op.rc != 0) {
            line += ",\"errno\":" + std::to_string(o.error) +
                    ",\"error\":" + json_string(reason_of(o.error, o.message)) +
                    ",\"message\":" + json_string(o.message);
        } else {
            line += ",\"errno\":0,\"error\":null,\"message\":null";
        }
    }
    line += ",\"storage\":" + storage_json(op);
    return line + "}";
}

const char *status_of(const operand &op) {
    if (op.why != skip::none) return "skipped";
    if (op.state.load() != kFinished) return "not_started";
    if (op.rc != 0 && (g_signal != 0 || op.outcome.error == ECANCELED)) return "interrupted";
    // Left by rule (hard links, other file systems) rather than failed.
    bool by_rule = op.outcome.files_failed == 0 && left_of(op.outcome) > 0;
    if (op.rc != 0 && !by_rule) return "failed";
    return left_of(op.outcome) > 0 ? "left" : "shredded";
}

void report_end(const run &r, operand &op) {
    op.reported = true;
    if (op.rc != 0 && !op.failure_reported && g_signal == 0) err_line(failure_text(r.s, op));
    if (r.s.json) out_line(operand_record(r, op, status_of(op)));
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
    } else if (left.any()) {
        err_line(summary_text(s, left));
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
