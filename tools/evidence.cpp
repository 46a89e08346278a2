// SPDX-License-Identifier: MIT
// evidence.cpp - where the passes landed, in words: the summary after the
// run of what each class leaves and what, if anything, reaches it.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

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
    // A bare name gives ".", "/a.txt" gives "/" because cutting at position 0 would leave nothing,
    // and "/srv/d/a.txt" gives "/srv/d".
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    // Symbolic links are resolved first, because the climb below cuts the path as text and a
    // link's textual parent may lie on another device. Where this fails, the directory is returned
    // as it was given.
    if (realpath(dir.c_str(), resolved) == nullptr) return dir;
    std::string at = resolved;
    struct stat here;
    if (stat(at.c_str(), &here) != 0) return at;
    // The climb ends at the root or at the first parent on another device. With a mount at /mnt/d
    // and a start in /mnt/d/x, it moves to /mnt/d, sees that /mnt has another st_dev, and returns
    // /mnt/d.
    while (at != "/") {
        size_t cut = at.find_last_of('/');
        std::string up = cut == 0 ? "/" : at.substr(0, cut);
        struct stat parent;
        if (stat(up.c_str(), &parent) != 0 || parent.st_dev != here.st_dev) break;
        at = up;
    }
    return at;
}

// "ext4 on /dev/sda1", or the mount point where the storage report had no
// type.
std::string file_system_of(const operand &op) {
    // The storage fields are read only after storage_known is checked, so keep the tests in this
    // order.
    if (!op.storage_known || op.storage.fs_type[0] == '\0') return mount_point_of(op.path);
    std::string where = op.storage.fs_type;
    if (op.storage.source[0] != '\0') where += std::string(" on ") + op.storage.source;
    return where;
}

}  // namespace

// A value outside the list gives nullptr, so a caller must test the result before it builds a
// string from it.
const char *placement_key(int32_t placement) {
    switch (placement) {
        case SHRED_PLACEMENT_IN_PLACE: return "in_place";
        case SHRED_PLACEMENT_RELOCATED: return "relocated";
        case SHRED_PLACEMENT_SHARED: return "shared";
        case SHRED_PLACEMENT_INLINE: return "inline";
        case SHRED_PLACEMENT_ENCODED: return "encoded";
        case SHRED_PLACEMENT_UNKNOWN: return "unknown";
        case SHRED_PLACEMENT_COPIED: return "copied";
        case SHRED_PLACEMENT_JOURNALED: return "journaled";
        default: return nullptr;
    }
}

// This is a fragment, not a whole JSON object: it begins with the value for a key the caller
// writes, closes that object, then adds journal_checkpoints as its sibling.
std::string placement_json(const shred_outcome &o) {
    return "{\"in_place\":" + std::to_string(o.files_in_place) +
           ",\"relocated\":" + std::to_string(o.files_relocated) +
           ",\"shared\":" + std::to_string(o.files_shared) +
           ",\"inline\":" + std::to_string(o.files_inline) +
           ",\"encoded\":" + std::to_string(o.files_encoded) +
           ",\"unknown\":" + std::to_string(o.files_placement_unknown) +
           ",\"copied\":" + std::to_string(o.files_copied) +
           ",\"journaled\":" + std::to_string(o.files_journaled) +
           "},\"journal_checkpoints\":" + std::to_string(o.journal_checkpoints);
}

void evidence_summary(const run &r) {
    if (r.s.quiet || r.s.dry_run) return;
    // Each map gives one line per place, in the order of the keys. Two operands on one mount with
    // 2 and 1 relocated files add up to a single line for 3.
    std::map<std::string, int64_t> relocated;      // by mount point
    std::map<std::string, int64_t> copied;         // by the overlay's mount point
    std::map<std::string, int64_t> journaled;      // by file system
    std::map<std::string, int64_t> flash_unknown;  // by file system
    // These are summed over the whole run, because their lines name no place.
    int64_t shared = 0, inline_data = 0, encoded = 0, unknown = 0;
    bool btrfs = false;
    for (const auto &p : r.all) {
        const operand &op = *p;
        // An operand that was skipped, or that did not reach kFinished, adds nothing to any
        // figure.
        if (op.why != skip::none || op.state.load() != kFinished) continue;
        const shred_outcome &o = op.outcome;
        // The test for more than zero matters here and in the next two lines: indexing a map
        // creates the entry, and an entry of 0 would still print a line.
        if (o.files_relocated > 0) relocated[mount_point_of(op.path)] += o.files_relocated;
        if (o.files_copied > 0) copied[mount_point_of(op.path)] += o.files_copied;
        if (o.files_journaled > 0) journaled[file_system_of(op)] += o.files_journaled;
        shared += o.files_shared;
        inline_data += o.files_inline;
        encoded += o.files_encoded;
        unknown += o.files_placement_unknown;
        // Silence would read as "no flash": where the kernel cannot tell,
        // it is said.
        if (o.files_shredded + o.files_failed > 0 && op.storage_known &&
            (op.storage.known & SHRED_STORAGE_FLASH) == 0)
            flash_unknown[file_system_of(op)] += o.files_shredded;
        // Once set, this stays set, so one btrfs operand with a shredded file is enough for the
        // closing line.
        btrfs |= o.files_shredded > 0 && op.storage_known &&
                 std::strcmp(op.storage.fs_type, "btrfs") == 0;
    }
    for (const auto &[mount, n] : relocated)
        err_line(count_text(n, "file was", "files were") +
                 " relocated by the file system: " + (n == 1 ? "its" : "their") +
                 " old blocks are free space now; shredder --free-space " + quote(mount) +
                 " overwrites them");
    // Kept apart from the relocated files because the advice differs: wiping free space helps
    // those but not these.
    for (const auto &[mount, n] : copied)
        err_line(count_text(n, "file was", "files were") + " copied up by the overlay at " +
                 quote(mount) + " before the passes: " + (n == 1 ? "its" : "their") +
                 " old data stays whole in the overlay's lower layer, which no free-space wipe "
                 "reaches");
    // The tests from here on are independent of each other, so a run with several kinds of
    // placement prints a line for each.
    if (shared > 0)
        err_line(count_text(shared, "file was", "files were") + " removed; " +
                 (shared == 1 ? "its data stays referenced by another file"
                              : "their data stays referenced by other files") +
                 " (reflink or snapshot) until " + (shared == 1 ? "it is" : "they are") +
                 " gone too");
    if (inline_data > 0)
        err_line(count_text(inline_data, "file kept its", "files kept their") +
                 " data in the file system's metadata, where old copies may remain");
    if (encoded > 0)
        err_line(count_text(encoded, "file was", "files were") +
                 " stored compressed or encrypted by the file system: where the old bytes lie "
                 "is not known");
    if (unknown > 0)
        err_line(count_text(unknown, "file's", "files'") +
                 " placement is unknown: no map of the old data could be read, so nothing "
                 "proves where the passes landed");
    for (const auto &[where, n] : journaled)
        err_line("the journal of " + quote(where) + " keeps copies of " +
                 count_text(n, "file's", "files'") +
                 " data, which no free-space wipe reaches: run as root, shredder has it "
                 "checkpointed and zeroed");
    // Only the place is printed, so an entry whose count is 0, where every file failed, still
    // brings the warning.
    for (const auto &[where, n] : flash_unknown)
        err_line("warning: flash: unknown for " + quote(where) +
                 ": the kernel does not tell whether its device is flash, whose wear "
                 "levelling may keep old cells");
    if (btrfs) err_line("names may remain in the metadata of btrfs");
}

}  // namespace shredder
