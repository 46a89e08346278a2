// SPDX-License-Identifier: MIT
// report.cpp - what is said of an entry or an operand: the lines in rm's
// words, the summary of what stayed, and the JSON records.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "run.h"

namespace shredder {

// Turns the results of a run into lines for people and JSON records for programs. While a call
// runs, its events are worded by left_text, entry_gone and problem_record; when an operand ends,
// report_end picks its failure line and its record. After all calls, count_leftovers folds each
// finished operand into one set of totals, which summary_text and summary_record then word. Only
// entry_gone and report_end print; the rest return text, keys, counts or answers. An operand must
// be marked finished before it is told, and g_signal changes both its status and whether its
// failure line appears.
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

// The JSON type of an operand. op.st is read only once op.exists is known; otherwise the lookup
// error decides, so a lookup that failed with EACCES gives "unknown" rather than "missing".
const char *type_of(const operand &op) {
    if (!op.exists) {
        if (op.lookup_error == ENOTDIR) return "not_a_directory";  // "f/" for a file f
        return op.lookup_error == ENOENT || op.path.empty() ? "missing" : "unknown";
    }
    mode_t m = op.st.st_mode;
    if (S_ISREG(m)) return "file";
    if (S_ISDIR(m)) return "directory";
    if (S_ISLNK(m)) return "symlink";
    if (S_ISFIFO(m)) return "fifo";
    if (S_ISSOCK(m)) return "socket";
    if (S_ISCHR(m) || S_ISBLK(m)) return "device";
    return "other";
}

// These keys are JSON values that programs may match on, so changing a spelling changes the output
// format. A reason not listed here becomes "unknown" instead of failing.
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
        case SHRED_REASON_UNREADABLE: return "unreadable";
        case SHRED_REASON_DECLINED: return "declined";
        default: return "unknown";
    }
}

// Why an entry stays by rule, as the line after its name says it.
std::string left_text(const shred_event &e) {
    // The four rules have fixed words and ignore the event's error; any other reason is worded
    // from its errno and message.
    switch (e.reason) {
        case SHRED_REASON_HARD_LINKS:
            return "it has other hard links (--allow-hard-links shreds its data under every name)";
        case SHRED_REASON_OTHER_FS: return "it is on another file system";
        case SHRED_REASON_PSEUDO_FS: return "it is on a kernel pseudo file system";
        case SHRED_REASON_SPECIAL: return "not a regular file";
        default: return reason_of(e.error, e.message);
    }
}

// TYPE and REASON are pasted between quotes without escaping, so they must be plain keys such as
// those of type_name and reason_key. Paths and messages can hold any characters and go through the
// JSON helpers. A null MESSAGE becomes an empty string.
std::string problem_record(const operand &op, const std::string &path, const char *type,
                           const char *reason, int32_t error, const char *message) {
    return "{\"record\":\"problem\"," + json_path_fields("operand", op.path) + "," +
           json_path_fields("path", path) + ",\"type\":\"" + type + "\",\"reason\":\"" + reason +
           "\",\"errno\":" + std::to_string(error) + ",\"error\":" +
           json_string(reason_of(error, message)) + ",\"message\":" +
           json_string(message != nullptr ? message : "") + "}";
}

// An entry that is gone (or would be, in a dry run): -v and --dry-run list it.
void entry_gone(const settings &s, const std::string &path, const char *type,
                const char *placement) {
    if (!s.verbose && !s.dry_run) return;
    // TYPE is compared by its text, so callers must pass the spellings type_name gives; another
    // word would be told as "removed" without the word directory.
    bool file = std::strcmp(type, "file") == 0, dir = std::strcmp(type, "directory") == 0;
    if (s.json) {
        // Only a regular file has data to overwrite, so only it is "shredded"; directories, links
        // and the like are "removed".
        const char *action = s.dry_run ? (file ? "would_shred" : "would_remove")
                                       : (file ? "shredded" : "removed");
        out_line("{\"record\":\"entry\",\"action\":\"" + std::string(action) + "\",\"type\":\"" +
                 type + "\"," + json_path_fields("path", path) +
                 (placement != nullptr ? std::string(",\"placement\":\"") + placement + "\"" : "") +
                 "}");
        return;
    }
    std::string verb = s.dry_run ? (file ? "would shred " : "would remove ")
                                 : (file ? "shredded " : "removed ");
    out_line(verb + (dir ? "directory " : "") + quote(path));
}

// Counts failures as well as entries left by rule. files_failed includes files that are gone but
// not proven in place or not durable, so a result above zero does not prove that something is
// still on disk; count_leftovers takes those out again.
int64_t left_of(const shred_outcome &o) {
    return o.files_failed + o.files_left + o.dirs_kept + o.symlinks_left + o.fifos_left +
           o.sockets_left + o.devices_left;
}

// The refusal can arrive two ways: as EMLINK in the call's outcome, or as an ENTRY_LEFT event
// naming the operand itself, which on_event keeps in self_reason.
bool hard_link_refusal(const operand &op) {
    return op.outcome.error == EMLINK || op.self_reason == SHRED_REASON_HARD_LINKS;
}

// The line for an operand the call refused or failed, in rm's words where
// rm has them.
// The operand's own directory that could not be opened or read: no event
// names it (inner directories have their DIR_KEPT event), so its path is
// taken from the library's wording when the message has that exact form;
// otherwise the operand is named.
bool inner_directory_failure(const operand &op, std::string *text) {
    static const struct {
        const char *prefix;
        const char *verb;
    } kForms[] = {{"Failed to open directory: ", "cannot open directory "},
                  {"Failed to read directory: ", "cannot read directory "},
                  {"Directory not removed, its contents could not be reached: ",
                   "cannot reach the contents of "}};
    const std::string message = op.outcome.message;
    // The suffix is built with the same strerror text as the expected message, so the path is
    // whatever stands between prefix and suffix. For operand d, "Failed to open directory: d/sub
    // (Permission denied)" yields the path d/sub.
    const std::string suffix = std::string(" (") + std::strerror(op.outcome.error) + ")";
    for (const auto &form : kForms) {
        size_t prefix = std::strlen(form.prefix);
        // The length test must come before the suffix comparison: with a shorter message the
        // unsigned subtraction would wrap, or prefix and suffix would overlap and leave no room
        // for a path.
        if (message.compare(0, prefix, form.prefix) != 0 || message.size() < prefix + suffix.size() ||
            message.compare(message.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::string path = message.substr(prefix, message.size() - prefix - suffix.size());
        // A path that does not begin with the operand's own text is not taken from the message.
        // TEXT then stays untouched and the caller names the operand instead.
        if (path.compare(0, op.path.size(), op.path) != 0) continue;
        *text = form.verb + quote(path) + ": " + std::strerror(op.outcome.error);
        return true;
    }
    return false;
}

// What an operand that is neither a file, a directory nor a link is.
const char *special_words(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

// On a kernel pseudo file system, as the call's own refusal or the storage
// report says (a walk's top there has no event of its own).
bool on_pseudo_fs(const operand &op) {
    // A storage flag counts only when its bit is also set in known, and then only together with
    // EPERM, so an operand there that failed for another reason keeps its own error.
    return op.self_reason == SHRED_REASON_PSEUDO_FS ||
           (op.storage_known && (op.storage.flags & op.storage.known & SHRED_STORAGE_PSEUDO) != 0 &&
            op.outcome.error == EPERM);
}

// The test of op.exists comes first because the mode means nothing for an operand that was not
// found.
bool is_special(const operand &op) {
    return op.exists && !S_ISREG(op.st.st_mode) && !S_ISDIR(op.st.st_mode) &&
           !S_ISLNK(op.st.st_mode);
}

// An operand refused by a rule, rather than failed by an error.
bool refused_by_rule(const settings &s, const operand &op) {
    // These causes do not need op.st, so they are tested before the check that the operand exists;
    // the mode tests below it do need that check.
    if (op.dot_name || op.is_root || op.holds_cwd || hard_link_refusal(op)) return true;
    if (on_pseudo_fs(op) || op.self_reason == SHRED_REASON_OTHER_FS) return true;
    if (!op.exists) return false;
    if (S_ISLNK(op.st.st_mode) || is_special(op)) return true;
    return S_ISDIR(op.st.st_mode) && !s.recursive;
}

// The first cause that fits gives the line, so the order matters: the refusals by name or place
// come first, then what the operand is, and the plain error text only when nothing more exact
// applies. report_end calls this only when no earlier line has told of the failure.
std::string failure_text(const settings &s, const operand &op) {
    std::string name = quote(op.path);
    if (op.dot_name) return "refusing to shred '.' or '..' directory: skipping " + name;
    if (op.is_root) return "refusing to shred " + name + ": it is the root directory";
    if (op.holds_cwd) return "refusing to shred " + name + ": it holds the working directory";
    if (op.exists && S_ISLNK(op.st.st_mode))
        return "cannot shred " + name +
               ": it is a symbolic link (never followed; name the file it points to)";
    if (hard_link_refusal(op) && op.exists && S_ISREG(op.st.st_mode)) {
        // st_nlink counts the operand's own name too, so one is taken off: a count of 3 reads "2
        // other hard links", a count of 2 "1 other hard link".
        auto others = static_cast<long long>(op.st.st_nlink) - 1;
        return "cannot shred " + name + ": it has " + std::to_string(others) + " other hard link" +
               (others == 1 ? "" : "s") +
               " (--allow-hard-links shreds its data under every name)";
    }
    if (is_special(op))
        return "cannot shred " + name + ": it is " + special_words(op.st.st_mode) +
               " (only regular files hold data to overwrite)";
    if (on_pseudo_fs(op)) return "cannot shred " + name + ": it is on a kernel pseudo file system";
    if (op.self_reason == SHRED_REASON_OTHER_FS)
        return "cannot shred " + name + ": it is on another file system";
    // Without -r a directory is refused whatever error the call gave, so EISDIR is worded here
    // directly.
    if (op.exists && S_ISDIR(op.st.st_mode) && !s.recursive)
        return "cannot shred " + name + ": " + std::strerror(EISDIR);
    if (op.path.empty() || !op.exists) {
        // A failed lookup whose call set no error would otherwise print the text for errno 0, so
        // ENOENT stands in. Past this block op.exists holds, which the mode test below relies on.
        int error = op.outcome.error != 0 ? op.outcome.error : ENOENT;
        if (op.path.empty()) error = ENOENT;  // as rm says of ''
        return "cannot shred " + name + ": " + std::strerror(error);
    }
    std::string inner;
    if (op.outcome.error != 0 && S_ISDIR(op.st.st_mode) && inner_directory_failure(op, &inner))
        return inner;
    // The working directory's ancestors, as only the library could examine
    // them (the tool's own climb needs search permission of each level).
    const std::string said = op.outcome.message;
    // Both comparisons depend on the library's exact wording, operand path included. If the
    // wording differs, nothing breaks: the line falls through to the general one at the end. When
    // this prefix matches, the rest of the message is kept as the reason.
    const std::string refusal = "Safety violation: refusing to shred " + op.path + ": ";
    if (op.outcome.error == EPERM && said.compare(0, refusal.size(), refusal) == 0)
        return "refusing to shred " + name + ": " + said.substr(refusal.size());
    if (op.outcome.error == EPERM &&
        said == "Safety violation: refusing to shred root or working directory: " + op.path)
        return "refusing to shred " + name + ": it holds the working directory";
    return "cannot shred " + name + ": " + reason_of(op.outcome.error, op.outcome.message);
}

// Adds one finished operand to the run's totals. The first part splits what its call left by
// cause; the last part counts the operand itself, and only when its call failed without leaving
// anything counted.
void count_leftovers(const settings &s, const operand &op, leftovers *l) {
    const shred_outcome &o = op.outcome;
    // dirs_kept covers every kept directory, so those that failed on their own are taken out to be
    // listed apart: 3 kept, of which 1 busy and 1 not removed, leaves 1 that holds what stayed.
    l->dirs += o.dirs_kept - op.dirs_busy - op.dirs_not_removed;
    l->dirs_busy += op.dirs_busy;
    l->dirs_not_removed += op.dirs_not_removed;
    // A file not proven in place is gone all the same: its line said so.
    l->failed += o.files_failed - op.unproven - op.undurable;
    l->special += o.symlinks_left + o.fifos_left + o.sockets_left + o.devices_left;
    l->hard_links += op.left_hard_links;
    l->declined += op.left_declined;
    l->other_fs += op.left_other_fs;
    l->pseudo += op.left_pseudo;
    l->unproven += op.unproven;
    l->undurable += op.undurable;
    // Keeps one failure from being counted twice. An operand whose entries are already in the
    // totals above is not also added as refused or failed.
    bool counted = left_of(o) > 0 || op.left_hard_links + op.left_other_fs + op.left_pseudo > 0;
    if (op.rc != 0 && !op.exists) {
        // An empty path counts as missing whatever its lookup error; a path that could not be
        // looked up for another reason, such as EACCES, is a failed operand.
        const bool missing = op.path.empty() || op.lookup_error == ENOENT || op.lookup_error == ENOTDIR;
        ++(missing ? l->missing : l->failed_operands);
    } else if (op.rc != 0 && !counted) {
        // Tested before refused_by_rule, which is true for hard links as well and would file them
        // under the general refusals, losing the hint about --allow-hard-links.
        if (hard_link_refusal(op))
            ++l->hard_links;
        else if (refused_by_rule(s, op))
            ++l->refused;
        else
            ++l->failed_operands;
    }
}

// Only exactly 1 takes the singular; 0 takes the plural form.
std::string count_text(int64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Lists only totals above zero. Missing operands and files that are gone but unproven or undurable
// have no item here and appear only in the JSON summary. With no items the text would end after
// the colon, so the caller first asks whether anything is left.
std::string summary_text(const settings &s, const leftovers &l) {
    std::vector<std::string> items;
    if (l.failed > 0) items.push_back(count_text(l.failed, "file that failed", "files that failed"));
    if (l.hard_links > 0)
        items.push_back(count_text(l.hard_links, "file with other hard links",
                                   "files with other hard links") +
                        " (see --allow-hard-links)");
    if (l.other_fs > 0)
        items.push_back(count_text(l.other_fs, "entry on another file system",
                                   "entries on other file systems"));
    if (l.pseudo > 0)
        items.push_back(count_text(l.pseudo, "pseudo file", "pseudo files") +
                        " (kernel file systems)");
    if (l.special > 0)
        items.push_back(count_text(l.special, "link or special file", "links or special files"));
    if (l.declined > 0)
        items.push_back(count_text(l.declined, "write-protected file", "write-protected files") +
                        " (not confirmed)");
    if (l.failed_operands > 0)
        items.push_back(
            count_text(l.failed_operands, "operand that failed", "operands that failed"));
    if (l.refused > 0)
        items.push_back(count_text(l.refused, "operand refused", "operands refused"));
    if (l.dirs > 0)
        items.push_back(count_text(l.dirs, "directory kept", "directories kept") +
                        " (holding what stayed)");
    if (l.dirs_busy > 0)
        items.push_back(count_text(l.dirs_busy, "directory", "directories") +
                        " could not be removed (busy)");
    if (l.dirs_not_removed > 0)
        items.push_back(count_text(l.dirs_not_removed, "directory", "directories") +
                        " could not be removed");
    std::string text = s.dry_run ? "would leave in place: " : "left in place: ";
    for (size_t i = 0; i < items.size(); ++i) text += (i > 0 ? ", " : "") + items[i];
    return text;
}

const char *skip_key(skip why) {
    switch (why) {
        case skip::missing: return "missing";
        case skip::duplicate: return "duplicate";
        case skip::inside: return "inside";
        case skip::other_name: return "other_name";
        case skip::declined: return "declined";
        default: return "none";
    }
}

// The record has three shapes: a skipped operand ends after its skip reason, one that never
// finished has its method and storage but no counts, and a finished one has everything. STATUS
// comes from the caller and must agree with the operand's state.
std::string operand_record(const run &r, const operand &op, const char *status) {
    const settings &s = r.s;
    const shred_outcome &o = op.outcome;
    std::string line = "{\"record\":\"operand\"," + json_path_fields("path", op.path) +
                       ",\"type\":\"" + type_of(op) + "\",\"status\":\"" + status + "\"";
    line += std::string(",\"dry_run\":") + (s.dry_run ? "true" : "false");
    if (op.why != skip::none) {
        line += ",\"skip\":\"" + std::string(skip_key(op.why)) + "\"";
        // same_as is an index into r.all and is read only for these reasons, which point at the
        // operand whose call covers this one.
        if (op.why == skip::duplicate || op.why == skip::inside || op.why == skip::other_name) {
            line += ',';
            line += json_path_fields("same_as", r.all[op.same_as]->path);
        }
        return line + "}";
    }
    line += std::string(",\"method\":\"") + method_keyword(s.method) +
            "\",\"method_name\":" + json_string(shred_method_name(s.method)) +
            ",\"passes\":" + std::to_string(passes_per_file(s));
    // The outcome is read only after the state says finished. The worker stores that state last,
    // with release order, so the counts seen here are complete.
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
        // Passes of files left unfinished count as far as they were forced
        // to the device; the library counts those of finished files.
        int64_t unfinished_passes = 0;
        // An unfinished file records the index of the pass it was in, counted from 0, which equals
        // the passes before it. Two finished files of 3 passes and one stopped in its second give
        // 6 + 1 = 7.
        for (const unfinished &u : op.partly) unfinished_passes += u.passes_completed;
        field("passes_completed", o.passes_completed + unfinished_passes);
        field("duration_ms", o.duration_ms);
        line += ",\"placement\":" + placement_json(o);
        std::vector<std::string> names;
        for (const unfinished &u : op.partly) names.push_back(u.path);
        line += "," + json_path_list("partly_overwritten", names) + ",\"unfinished\":[";
        for (size_t i = 0; i < op.partly.size(); ++i) {
            const unfinished &u = op.partly[i];
            line += std::string(i > 0 ? "," : "") + "{" + json_path_fields("path", u.path) +
                    ",\"passes_completed\":" + std::to_string(u.passes_completed) +
                    ",\"bytes_overwritten\":" + std::to_string(u.bytes_written) + "}";
        }
        line += "]";
        if (op.rc != 0) {
            line += ",\"errno\":" + std::to_string(o.error) +
                    ",\"error\":" + json_string(reason_of(o.error, o.message)) +
                    ",\"message\":" + json_string(o.message);
        } else {
            // The three keys are present on success too, so a reader finds the same fields in
            // every finished record.
            line += ",\"errno\":0,\"error\":null,\"message\":null";
        }
    }
    line += ",\"storage\":" + storage_json(op);
    return line + "}";
}

const char *status_of(const operand &op) {
    // The order of the tests decides: a skip outranks everything, and the outcome is not looked at
    // until the call has finished.
    if (op.why != skip::none) return "skipped";
    if (op.state.load() != kFinished) return "not_started";
    // Once a stop signal has come, any nonzero result reads as interrupted, even if the call
    // failed for a reason of its own.
    if (op.rc != 0 && (g_signal != 0 || op.outcome.error == ECANCELED)) return "interrupted";
    // Left by rule (hard links, other file systems) rather than failed; a
    // directory whose own removal failed is a failure.
    bool by_rule = op.outcome.files_failed == 0 && op.dirs_busy + op.dirs_not_removed == 0 &&
                   left_of(op.outcome) > 0;
    // Two files left for their hard links and none failed give "left" although the call returned
    // an error; one failed file among them gives "failed". A refusal that left no counts is
    // "failed" too.
    if (op.rc != 0 && !by_rule) return "failed";
    // A call can succeed and still leave entries, for instance a file the user declined, so
    // success alone does not mean "shredded".
    return left_of(op.outcome) > 0 ? "left" : "shredded";
}

std::string summary_record(const run &r, const leftovers &l, int exit_status) {
    const settings &s = r.s;
    // Unlike the helper in operand_record, this one adds no comma, so each separator is written
    // out between the calls.
    auto field = [](const char *key, int64_t value) {
        return "\"" + std::string(key) + "\":" + std::to_string(value);
    };
    return "{\"record\":\"summary\"," + field("operands", static_cast<int64_t>(r.all.size())) +
           ",\"dry_run\":" + (s.dry_run ? "true" : "false") +
           ",\"interrupted\":" + (g_signal != 0 ? "true" : "false") + ",\"left\":{" +
           field("failed_files", l.failed) + "," + field("failed_operands", l.failed_operands) +
           "," + field("hard_linked_files", l.hard_links) + "," +
           field("other_file_system", l.other_fs) + "," + field("pseudo_files", l.pseudo) + "," +
           field("special_files", l.special) + "," + field("refused_operands", l.refused) + "," +
           field("directories", l.dirs) + "," + field("directories_busy", l.dirs_busy) + "," +
           field("directories_not_removed", l.dirs_not_removed) + "," +
           field("declined_files", l.declined) + "," + field("missing_operands", l.missing) + "," +
           field("unproven_files", l.unproven) + "," + field("undurable_files", l.undurable) + "}," +
           field("exit_status", exit_status) + "}";
}

// Call this only after the operand's state is set to finished, or its record would say
// "not_started". The failure line is left out when an event has already told the failure, and
// after a stop signal, since run_operands then names what was interrupted all together. The JSON
// record is written in either case.
void report_end(const run &r, operand &op) {
    op.reported = true;
    if (op.rc != 0 && !op.failure_reported && g_signal == 0) err_line(failure_text(r.s, op));
    if (r.s.json) out_line(operand_record(r, op, status_of(op)));
}

}  // namespace shredder
