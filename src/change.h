// SPDX-License-Identifier: MIT
// The change module: every change the library makes to the file system
// goes through here. Each step names an entry by its pinned directory and
// name, examines that name again immediately before it acts, and refuses a
// mismatch of device, inode or type with what was examined (ESTALE). In a
// dry run each step makes the same checks, predicts the failures that can
// be known without acting, and changes nothing.
#ifndef SHRED_CHANGE_H
#define SHRED_CHANGE_H

#include <stdint.h>
#include <sys/types.h>

#include "call.h"
#include "guards.h"
#include "safety.h"

namespace shred {

// The other names of a multi-link file, which the caller counted before
// the shred: a check that each still leads to the file, made again by the
// engine right before the file's first write and after its passes, as
// every step here examines its name again right before it acts. `check`
// returns 0, or -1 with the failure recorded (the file is then left in
// place before the first write, and fails after the passes).
struct names_check {
    int (*check)(const void *argument, call &c, const status &file, bool after_passes);
    const void *argument;
};

// An entry as the caller examined it, where it stands.
struct entry_ref {
    int dir_fd;
    const char *name;
    const char *display;  // in messages and events
    const status &examined;
    // An O_PATH descriptor of the entry that the caller checked against
    // `examined` just now (the resolver's), or -1: the probe then takes one.
    int checked = -1;
    const names_check *names = nullptr;  // a multi-link file's other names
};

// A regular file opened for writing. `probe` is an O_PATH descriptor of
// the examined file, `fd` the writable one (-1 in a dry run). A mode the
// opening changed is put back by restore_mode() when the shred fails.
struct opened_file {
    fd_guard probe;
    fd_guard fd;
    status probed;  // what the probe showed
    status opened;  // what the writable descriptor showed once it was opened
    bool mode_changed = false;
    mode_t original_mode = 0;
};

// Takes an O_PATH descriptor of the name and checks it: the examined
// regular file (identity, type), with at most max_links names. In a dry run
// it also predicts what the open for writing would meet. Returns 0; -1 with
// the failure recorded; or SHRED_REASON_HARD_LINKS when the file has more
// names than that (recorded as EMLINK).
// With `vanish_ok`, a name that is gone by now returns kVanished and
// records nothing: a walk passes over such an entry.
constexpr int kVanished = -2;
int probe_for_writing(call &c, const entry_ref &e, uint64_t max_links, opened_file *out,
                      bool vanish_ok);

// Opens the probed file for writing by reopening the probe through the
// kernel's link to it, checked (reopen.h), so no name is opened for
// writing, nor any object exchanged in (a FIFO) opened at all; where that
// link cannot be trusted it fails with EOPNOTSUPP and opens nothing. A file
// the caller cannot write gets the owner's write bit through the probe. The link count is checked
// once more on the writable descriptor, right before any byte is written.
// Returns as probe_for_writing() does.
int open_for_writing(call &c, const entry_ref &e, uint64_t max_links, opened_file *out);

// Puts back a mode that open_for_writing() changed. Safe to repeat.
void restore_mode(opened_file &file);

// Empties the overwritten file through its writable descriptor, synced
// where `sync` asks for it. Its result is not a failure: every pass has
// reached the device already.
void truncate_file(opened_file &file, bool sync);

// Renames the emptied file to a random name in its directory, never over
// an existing name, and unlinks it there; where the rename cannot be made,
// unlinks it under its own name. Each name is checked right before the
// step that uses it, and the unlink is confirmed on the file's own
// descriptor (its link count drops), so a name exchanged in at any point
// is never reported removed. A temporary name that cannot be unlinked is a
// success only for the first tier (the file is empty under it).
int remove_file(call &c, const entry_ref &e, opened_file &file);

// A walk worker's chain of names: the temporary name in dir_fd that holds
// the file it emptied last there. The next file it empties in that
// directory is renamed onto that name, which removes the held file's last
// name in the same step, so each name costs one change under the
// directory's lock instead of a rename and an unlink; the chain's last
// file is unlinked when the chain closes.
struct name_chain {
    int dir_fd = -1;  // -1: nothing held
    char temp[32];
};

// Where a file given to the chain stands after a step: its removal ended
// (removed; failed, with the failure recorded in its call), or it holds
// the chain's name, its removal the chain's (pass_name_on() or
// close_chain()).
enum class chained { removed, failed, held };

// A removal's result (0, or -1 with the failure recorded) as a chain step.
inline chained chained_of(int removal) {
    return removal == 0 ? chained::removed : chained::failed;
}

// Starts a chain with the emptied file e: renames it to a random
// temporary name, never over an existing name, each name checked right
// before the step and the temporary name after it. Returns held, or, where
// it could not be held, e's own removal's end as remove_file() gives it.
chained hold_file(call &c, const entry_ref &e, opened_file &file, name_chain &chain);

// Renames the emptied file e onto the chain's name, which removes the held
// file's last name; e then holds the name. Both names are checked right
// before the rename, and after it the held file's own descriptor must show
// its link count dropped and the name must lead to e, so a name exchanged
// in at any point is never reported removed. *held_end is where the held
// file stands (its failure recorded in held_c), still held where e's own
// name had changed. Returns held, or e's own end where it was not passed
// the name (removed on its own, or failed).
chained pass_name_on(call &c, const entry_ref &e, opened_file &file, call &held_c,
                     const entry_ref &held_e, opened_file &held_file, name_chain &chain,
                     chained *held_end);

// Ends the chain: unlinks the held file's name, checked and confirmed as
// remove_file() does. 0, or -1 with the failure recorded in held_c.
int close_chain(call &held_c, const entry_ref &held_e, opened_file &held_file, name_chain &chain);

// Unlinks a link, FIFO, socket or device node (the entry itself), or one
// more name of a file already shredded through another of its names.
int remove_other(call &c, const entry_ref &e);

// Makes a new directory `name` in dir_fd (never an existing one) and opens
// it without following; the new directory is checked to be a directory of
// the caller's own on dir_fd's file system. Returns the descriptor with
// *made its examination, or -1 with errno (EEXIST when the name was taken,
// or when what was opened under it is not what was made).
int create_directory(int dir_fd, const char *name, mode_t mode, status *made);

// Makes a new regular file `name` in dir_fd (never an existing one) and
// opens it for writing. Returns the descriptor with *made its examination,
// or -1 with errno when nothing was made. A file made whose examination
// failed keeps its descriptor, so that its maker can still account for it:
// *examine_error is then that errno (0 otherwise).
int create_file(int dir_fd, const char *name, mode_t mode, status *made, int *examine_error);

// Removes the examined directory `opened` (a descriptor of it, or -1 when
// it could not be opened). Returns 0, or the errno of the removal with
// nothing recorded (the walker words it), or -1 with a mismatch recorded.
int remove_directory(call &c, const entry_ref &e, int opened);

}  // namespace shred

#endif  // SHRED_CHANGE_H
