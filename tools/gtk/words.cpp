// SPDX-License-Identifier: MIT
#include "words.h"

#include <errno.h>
#include <stdio.h>

#include "i18n.h"

namespace shredder_gtk {

namespace {

// The pattern reaches snprintf at run time, often translated, so it must hold exactly one %lld and
// no other conversion. Taking long long makes an int64_t argument match %lld even where int64_t is
// a plain long.
std::string format(const char *pattern, long long value) {
    char text[512];
    // snprintf writes at most the buffer's size, terminator included, so a long translation is cut
    // at 511 bytes instead of running past the array.
    snprintf(text, sizeof text, pattern, value);
    return text;
}

// The number is passed first and the word second, so a pattern must ask for them in that order. A
// translation that needs the word first has to use numbered arguments, such as %2$s, for both.
std::string format(const char *pattern, long long value, const std::string &word) {
    char text[1024];
    snprintf(text, sizeof text, pattern, value, word.c_str());
    return text;
}

std::string format(const char *pattern, const std::string &only) {
    char text[2048];
    snprintf(text, sizeof text, pattern, only.c_str());
    return text;
}

// Used for a path followed by its reason. Both share the 2048 bytes, and what does not fit is
// dropped from the end.
std::string format(const char *pattern, const std::string &first, const std::string &second) {
    char text[2048];
    snprintf(text, sizeof text, pattern, first.c_str(), second.c_str());
    return text;
}

}  // namespace

// Units are decimal: 3400000 is divided twice, to 3.4 with unit 2, and reads "3.4 MB".
std::string bytes_text(int64_t bytes) {
    const char *units[] = {"B", "kB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // The bound on unit keeps the index inside the five names. Beyond the last one the number just
    // grows: 2500 million million bytes read "2500.0 TB". A negative count never enters the loop
    // and prints as plain bytes.
    while (value >= 1000.0 && unit < 4) {
        value /= 1000.0;
        ++unit;
    }
    char text[64];
    // Below 1000 the integer itself is printed, so 999 reads "999 B" with no decimal; a larger
    // value is rounded to one decimal.
    if (unit == 0)
        snprintf(text, sizeof text, "%lld %s", static_cast<long long>(bytes), units[0]);
    else
        snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string files_and_bytes(int64_t files, int64_t bytes) {
    // The file count goes in twice: once to choose between the singular and plural pattern, once
    // as the number printed. The byte count is already words when it gets here, hence the %s.
    return format(N_("%lld file, %s", "%lld files, %s", files), files, bytes_text(bytes));
}

std::string duration_text(int64_t seconds) {
    if (seconds < 0) return "--:--";
    char text[32];
    // Hours appear only from 3600 seconds on: 65 gives "1:05" and 3725 gives "1:02:05" (3725 / 60
    // is 62, and 62 % 60 leaves 2 minutes). The leading field is not padded, so 0 gives "0:00".
    if (seconds >= 3600)
        snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                 static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    else
        snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                 static_cast<long long>(seconds % 60));
    return text;
}

// Serves the entries in done.left; result_lines prints failures with the library's own message
// instead.
std::string reason_text(int32_t reason) {
    switch (reason) {
        case SHRED_REASON_SPECIAL: return _("a link or special file");
        case SHRED_REASON_HARD_LINKS:
            return _("the file has other names (hard links) outside what you chose, so its data "
                     "lives on under them");
        case SHRED_REASON_OTHER_FS: return _("it is on another file system or a mount point");
        case SHRED_REASON_PSEUDO_FS: return _("it belongs to the kernel, not to you");
        case SHRED_REASON_NOT_EMPTY: return _("the folder still holds what stayed");
        case SHRED_REASON_FAILED: return _("something inside it could not be shredded");
        case SHRED_REASON_CANCELLED: return _("you stopped the shredding");
        // For a folder kept with this reason or the next, work::on_event records a failure, so
        // result_lines shows the event's message and not this text.
        case SHRED_REASON_REMOVE_FAILED: return _("the folder could not be removed");
        case SHRED_REASON_UNREADABLE: return _("the folder could not be read");
        case SHRED_REASON_DECLINED: return _("you declined it");
        // A reason without a case of its own still gets a sentence, so the line in the result is
        // never left without an explanation.
        default: return _("kept by a safety rule");
    }
}

// Expects the snapshot of a finished call: result is 0 until work::run stores the real one, and 0
// reads as success here.
std::string headline(const snapshot &done) {
    const shred_outcome &o = done.outcome;
    // A stopped call has a nonzero result too, so this test must come before the general one, or a
    // stop would be told as a plain failure.
    if (done.result != 0 && o.error == ECANCELED) return _("Shredding was stopped");
    if (done.result != 0) return _("Not everything could be shredded");
    return _("Shredding finished");
}

// The order is fixed: totals, failures, what a stop reached, a refusal of the whole call, then
// what was left in place.
std::vector<std::string> result_lines(const snapshot &done) {
    const shred_outcome &o = done.outcome;
    std::vector<std::string> lines;
    // Added without a condition, so the list is never empty and a run that shredded nothing says 0
    // files. The counts below are told only when above zero.
    lines.push_back(format(N_("%lld file shredded (%s overwritten).",
                              "%lld files shredded (%s overwritten).", o.files_shredded),
                           o.files_shredded, bytes_text(o.bytes_written)));
    if (o.dirs_removed > 0)
        lines.push_back(format(N_("%lld folder removed.", "%lld folders removed.", o.dirs_removed),
                               o.dirs_removed));
    if (o.others_removed > 0)
        lines.push_back(format(N_("%lld link or special file removed.",
                                  "%lld links or special files removed.", o.others_removed),
                               o.others_removed));
    // Files a stop reached are one line: how many, and how many of them a
    // pass had begun on.
    int64_t stopped = 0, stopped_partly = 0;
    for (const entry_note &failure : done.failed) {
        // Files that failed because of the stop are only counted here, since a stop may reach a
        // great many; other failures get a line each.
        if (failure.error == ECANCELED) {
            ++stopped;
            if (failure.partly) ++stopped_partly;
            continue;
        }
        lines.push_back(format(_("Failed: %s: %s"), failure.path, failure.message));
    }
    // Two counts need two plural choices, so the sentence is joined from two patterns: with 5
    // stopped and 1 begun, "5 files were not shredded because you stopped: " is followed by "1 of
    // them is partly overwritten, the rest untouched." The first pattern, translated or not, must
    // keep its trailing space.
    if (stopped > 0)
        lines.push_back(format(N_("%lld file was not shredded because you stopped: ",
                                  "%lld files were not shredded because you stopped: ", stopped),
                               stopped) +
                        format(N_("%lld of them is partly overwritten, the rest untouched.",
                                  "%lld of them are partly overwritten, the rest untouched.",
                                  stopped_partly),
                               stopped_partly));
    // A second pass over the same list puts these names after the summary line. Files the stop
    // left untouched are not named.
    for (const entry_note &failure : done.failed)
        if (failure.error == ECANCELED && failure.partly)
            lines.push_back(format(_("Partly overwritten: %s"), failure.path));
    // A call that failed before any entry (a refusal of what was named)
    // has only its outcome to tell.
    if (done.result != 0 && done.failed.empty() && done.left.empty() && o.message[0] != '\0')
        lines.push_back(format(_("Failed: %s"), std::string(o.message)));
    for (const entry_note &left : done.left)
        lines.push_back(format(_("Left in place: %s: %s"), left.path, reason_text(left.reason)));
    return lines;
}

// The flag is written on every call, so the caller need not set it first, but the pointer must not
// be null. With all counters at zero the list comes back empty.
std::vector<std::string> placement_lines(const shred_outcome &o, bool *wants_wipe) {
    std::vector<std::string> lines;
    *wants_wipe = false;
    if (o.files_in_place > 0)
        lines.push_back(format(N_("%lld file was overwritten where its data lay.",
                                  "%lld files were overwritten where their data lay.",
                                  o.files_in_place),
                               o.files_in_place));
    // This is the one class that sets the flag, because its old blocks are now free space, which a
    // wipe overwrites.
    if (o.files_relocated > 0) {
        *wants_wipe = true;
        lines.push_back(format(N_("%lld file was moved by the file system while it was "
                                  "overwritten; its old blocks are free space now: wipe the "
                                  "free space to reach them.",
                                  "%lld files were moved by the file system while they were "
                                  "overwritten; their old blocks are free space now: wipe the "
                                  "free space to reach them.",
                                  o.files_relocated),
                               o.files_relocated));
    }
    // No wipe is asked for here: blocks another file still refers to are in use, not free, so
    // filling the free space would pass them by.
    if (o.files_shared > 0)
        lines.push_back(format(N_("%lld file was removed, but its data stays referenced by "
                                  "another file (a reflink or snapshot) until that goes too.",
                                  "%lld files were removed, but their data stays referenced by "
                                  "other files (reflinks or snapshots) until those go too.",
                                  o.files_shared),
                               o.files_shared));
    if (o.files_inline > 0)
        lines.push_back(format(N_("%lld file was kept inside the file system's own records; "
                                  "the file system rewrote them.",
                                  "%lld files were kept inside the file system's own records; "
                                  "the file system rewrote them.",
                                  o.files_inline),
                               o.files_inline));
    if (o.files_encoded > 0)
        lines.push_back(format(N_("%lld file was stored compressed or encrypted by the file "
                                  "system; where its old bytes lay cannot be proven.",
                                  "%lld files were stored compressed or encrypted by the file "
                                  "system; where their old bytes lay cannot be proven.",
                                  o.files_encoded),
                               o.files_encoded));
    // Said openly, so that missing knowledge is not mistaken for files overwritten in place.
    if (o.files_placement_unknown > 0)
        lines.push_back(format(N_("For %lld file the file system did not tell where its data "
                                  "lay.",
                                  "For %lld files the file system did not tell where their "
                                  "data lay.",
                                  o.files_placement_unknown),
                               o.files_placement_unknown));
    // Counts journals, not files, so it does not add up with the counters above.
    if (o.journal_checkpoints > 0)
        lines.push_back(format(N_("%lld journal was written back and zeroed.",
                                  "%lld journals were written back and zeroed.",
                                  o.journal_checkpoints),
                               o.journal_checkpoints));
    return lines;
}

// The properties are tested one by one, and a single file system may earn several lines.
std::vector<std::string> storage_lines(const shred_storage &s) {
    std::vector<std::string> lines;
    // known tells which bits of flags carry an answer. A bit set in flags but not in known counts
    // as absent here, so a guess is not presented as a fact.
    auto has = [&](uint32_t flag) { return (s.known & flag) != 0 && (s.flags & flag) != 0; };
    if (has(SHRED_STORAGE_COPY_ON_WRITE))
        lines.push_back(_("This file system writes new data to new places (copy-on-write): old "
                          "copies may stay in its free space."));
    if (has(SHRED_STORAGE_REFLINK))
        lines.push_back(_("Blocks may be shared between files here (reflinks, snapshots)."));
    if (has(SHRED_STORAGE_DATA_JOURNAL))
        lines.push_back(_("This file system keeps copies of data in its journal."));
    // Flash has three outcomes: known and present gives the warning, known and absent gives
    // nothing, and not known is said in words. The other properties stay silent when they are not
    // known.
    if (has(SHRED_STORAGE_FLASH))
        lines.push_back(_("The device is flash memory: its wear levelling may keep old cells "
                          "that no overwriting reaches."));
    else if ((s.known & SHRED_STORAGE_FLASH) == 0)
        lines.push_back(_("Whether the device is flash memory is unknown."));
    if (has(SHRED_STORAGE_NETWORK))
        lines.push_back(_("This is a network file system: the server decides what happens to "
                          "old data."));
    if (has(SHRED_STORAGE_RAM))
        lines.push_back(_("This file system lives in memory; its pages may have gone to swap."));
    if (has(SHRED_STORAGE_ENCRYPTED))
        lines.push_back(_("The storage is encrypted underneath: old copies are ciphertext."));
    // An empty list means the device is known not to be flash and none of the other properties
    // above is known to be present.
    return lines;
}

}  // namespace shredder_gtk
