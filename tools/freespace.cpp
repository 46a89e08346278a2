// SPDX-License-Identifier: MIT
// freespace.cpp - where the passes landed, in words, and --free-space DIR,
// which overwrites the free space where relocated blocks now lie.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include "run.h"

namespace shredder {
namespace {

// The mount point of the file system holding PATH's directory: the
// highest directory above it on the same device.
std::string mount_point_of(const std::string &path) {
    char resolved[PATH_MAX];
    std::string dir = path;
    size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    if (realpath(dir.c_str(), resolved) == nullptr) return dir;
    std::string at = resolved;
    struct stat here;
    if (stat(at.c_str(), &here) != 0) return at;
    while (at != "/") {
        size_t cut = at.find_last_of('/');
        std::string up = cut == 0 ? "/" : at.substr(0, cut);
        struct stat parent;
        if (stat(up.c_str(), &parent) != 0 || parent.st_dev != here.st_dev) break;
        at = up;
    }
    return at;
}

int32_t on_wipe_event(const shred_event *e, void *user) {
    const settings &s = *static_cast<const settings *>(user);
    if (e->kind != SHRED_EVENT_PROGRESS || s.quiet) return 0;
    if (!progress_due(false)) return 0;
    progress_figures f;
    f.name = "free space of " + quote(s.free_space);
    f.number = f.count = 1;
    f.bytes_done = f.rate_bytes = e->bytes_done;
    f.bytes_total = e->bytes_total;
    f.pass = e->pass_index;
    f.pass_count = e->pass_count;
    show_progress(f);
    return 0;
}

}  // namespace

const char *placement_key(int32_t placement) {
    switch (placement) {
        case SHRED_PLACEMENT_IN_PLACE: return "in_place";
        case SHRED_PLACEMENT_RELOCATED: return "relocated";
        case SHRED_PLACEMENT_SHARED: return "shared";
        case SHRED_PLACEMENT_INLINE: return "inline";
        case SHRED_PLACEMENT_ENCODED: return "encoded";
        case SHRED_PLACEMENT_UNKNOWN: return "unknown";
        default: return nullptr;
    }
}

std::string placement_json(const shred_outcome &o) {
    return "{\"in_place\":" + std::to_string(o.files_in_place) +
           ",\"relocated\":" + std::to_string(o.files_relocated) +
           ",\"shared\":" + std::to_string(o.files_shared) +
           ",\"inline\":" + std::to_string(o.files_inline) +
           ",\"encoded\":" + std::to_string(o.files_encoded) +
           ",\"unknown\":" + std::to_string(o.files_placement_unknown) +
           "},\"journal_checkpoints\":" + std::to_string(o.journal_checkpoints);
}

void evidence_summary(const run &r) {
    if (r.s.quiet || r.s.dry_run) return;
    std::map<std::string, int64_t> relocated;  // by mount point
    int64_t shared = 0, inline_data = 0, encoded = 0, unknown = 0;
    std::map<std::string, int64_t> journalled;  // by file system, not checkpointed
    bool btrfs = false;
    for (const auto &p : r.all) {
        const operand &op = *p;
        if (op.why != skip::none || op.state.load() != kFinished) continue;
        const shred_outcome &o = op.outcome;
        if (o.files_relocated > 0) relocated[mount_point_of(op.path)] += o.files_relocated;
        shared += o.files_shared;
        inline_data += o.files_inline;
        encoded += o.files_encoded;
        unknown += o.files_placement_unknown;
        if (o.files_shredded > 0 && o.journal_checkpoints == 0 && op.storage_known &&
            (op.storage.flags & op.storage.known & SHRED_STORAGE_DATA_JOURNAL) != 0)
            journalled[std::string(op.storage.fs_type) + " on " + op.storage.source] +=
                o.files_shredded;
        btrfs |= o.files_shredded > 0 && op.storage_known &&
                 std::strcmp(op.storage.fs_type, "btrfs") == 0;
    }
    for (const auto &[mount, n] : relocated)
        err_line(count_text(n, "file was", "files were") + " relocated by the file system: " +
                 (n == 1 ? "its" : "their") +
                 " old blocks are free space now; shredder --free-space " + quote(mount) +
                 " overwrites them");
    if (shared > 0)
        err_line(count_text(shared, "file shares its", "files share their") +
                 " data with other files (reflink or snapshot) and " +
                 (shared == 1 ? "was" : "were") + " left in place");
    if (inline_data > 0)
        err_line(count_text(inline_data, "file kept its", "files kept their") +
                 " data in the file system's metadata, where old copies may remain");
    if (encoded > 0)
        err_line(count_text(encoded, "file was", "files were") +
                 " stored compressed or encrypted by the file system: where the old bytes lie "
                 "is not known");
    if (unknown > 0)
        err_line(count_text(unknown, "file's", "files'") +
                 " placement is unknown: the file system does not tell where the passes landed");
    for (const auto &[where, n] : journalled)
        err_line("the journal of " + quote(where) + " may keep copies of " +
                 count_text(n, "file's", "files'") +
                 " data: run as root, shredder has it checkpointed and zeroed");
    if (btrfs) err_line("names may remain in the metadata of btrfs");
}

int wipe_free_space(const settings &s) {
    shred_options o{};
    o.size = sizeof o;
    o.method = s.method;
    o.passes = options_passes(s);
    if (s.zero) o.flags |= SHRED_FLAG_ZERO_PASS;
    static int32_t cancel = 0;
    o.cancel = &cancel;
    o.on_event = on_wipe_event;
    o.user = const_cast<settings *>(&s);
    progress_enable(progress_wanted(s));
    shred_outcome outcome{};
    outcome.size = sizeof outcome;
    int rc = shred_free_space(s.free_space.c_str(), &o, &outcome);
    hide_progress();
    progress_enable(progress_mode::off);
    if (s.json)
        out_line("{\"record\":\"free_space\"," + json_path_fields("path", s.free_space) +
                 ",\"status\":\"" + (rc == 0 ? "done" : "failed") + "\",\"bytes_overwritten\":" +
                 std::to_string(outcome.bytes_written) + ",\"passes_completed\":" +
                 std::to_string(outcome.passes_completed) + ",\"duration_ms\":" +
                 std::to_string(outcome.duration_ms) + ",\"errno\":" +
                 std::to_string(outcome.error) + ",\"message\":" +
                 (rc != 0 ? json_string(outcome.message) : std::string("null")) +
                 "}");
    if (rc != 0) {
        err_line("cannot overwrite the free space of " + quote(s.free_space) + ": " +
                 reason_of(outcome.error, outcome.message));
        finish_stdout();
        return kExitFailed;
    }
    if (!s.quiet && !s.json)
        err_line("overwrote " + human_bytes(outcome.bytes_written) + " of free space on " +
                 quote(s.free_space) + " in " +
                 count_text(outcome.passes_completed, "pass", "passes"));
    return finish_stdout() ? kExitOk : kExitFailed;
}

}  // namespace shredder
