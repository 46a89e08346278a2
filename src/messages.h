// SPDX-License-Identifier: MIT
// Every failure message of the library, named once. The texts are part of
// the interface: callers and tests compare them, so they never change.
// A "%s" is the caller's path (or the path a walk built); a trailing
// "(%s)" is the system's text for the errno that ended the step.
#ifndef SHRED_MESSAGES_H
#define SHRED_MESSAGES_H

// The file engine.
#define MSG_FILE_PATH_EMPTY "Invalid file path: path is NULL or empty"
#define MSG_SPECIAL_PATH \
    "Safety violation: refusing to shred root, working directory, or special path: %s"
#define MSG_FILE_NOT_FOUND "File not found or cannot stat: %s (%s)"
#define MSG_SYMLINK_NAMED "Safety violation: refusing to shred symlink directly: %s"
#define MSG_IS_DIRECTORY "Path is a directory, not a file: %s (use shred_directory instead)"
#define MSG_NOT_REGULAR "Path is not a regular file: %s"
#define MSG_READ_ONLY "File is read-only and permission denied: %s"
#define MSG_FILE_CHANGED "Safety violation: file changed while being checked: %s"
#define MSG_OPEN_FOR_WRITING "Failed to open file for writing: %s (%s)"
#define MSG_NO_PROC "Cannot reopen '%s' safely: /proc is not mounted or not procfs"
#define MSG_NO_BUFFER "Memory allocation failed for %u byte shred buffer"
#define MSG_FILE_CANCELLED "Shredding operation cancelled by user"
#define MSG_SEEK_FAILED "Seek failed on pass %d: %s (%s)"
#define MSG_WRITE_FAILED "Write failed on pass %d: %s (%s)"
#define MSG_SYNC_FAILED "Sync failed on pass %d: %s (%s)"
#define MSG_CUSTOM_PASSES "Invalid passes count for custom shred: %d (must be between 1 and 100)"
#define MSG_PSEUDO_FS "Safety violation: refusing to write into a kernel pseudo file system: %s"
#define MSG_HARD_LINKS "Safety violation: refusing to shred a file with other hard links: %s"
#define MSG_OTHER_NAME_FAILED \
    "Another name of this file could not be shredded, left in place: %s"
// A name of a multi-link file, counted or named, looked up again: the
// first %s is that name, the second the file's.
#define MSG_NAME_MOVED \
    "Safety violation: the name %s of this file moved or vanished, left in place: %s"
#define MSG_NAME_MOVED_WHILE \
    "Safety violation: the name %s of this file moved or vanished while it was shredded, " \
    "not removed: %s"
#define MSG_KEPT_GROWING "File kept growing while being shredded, left in place: %s"
#define MSG_NOT_REMOVED "File overwritten and emptied, but not removed: %s (%s)"
#define MSG_DIR_SYNC_FAILED "Removed, but the directory could not be synced: %s (%s)"
#define MSG_NAME_SWAPPED \
    "Safety violation: name no longer leads to the shredded file, not removed: %s"
// A link followed by the object it leads to, when no name leads back to
// that object (a deleted file, a directory of another mount namespace).
#define MSG_LINK_TARGET_LOST \
    "Safety violation: no name leads to what the link leads to: %s"
#define MSG_NOT_IN_PLACE \
    "File overwritten and removed, but its overwrite is not proven in place (%s%s): %s"
// The hints of MSG_NOT_IN_PLACE for the classes that name where the old
// data stays.
#define MSG_HINT_COPIED ": the old data stays in the overlay's lower layer "
#define MSG_HINT_JOURNALED ": copies stay in the journal, which a call run as root checkpoints"
// A checkpoint the file system allowed, failed.
#define MSG_CHECKPOINT_FAILED \
    "The journal could not be checkpointed: copies of the removed files stay in it (%s)"

// The dry run's own words for a step it only predicts: what the real run
// would meet there, never that anything was done. Each stands for the
// real run's message of that step, with the same errno.
#define MSG_DRY_NOT_REMOVED "File would be shredded, but not removed: %s (%s)"
#define MSG_DRY_OTHER_NAME_FAILED \
    "Another name of this file would not be shredded, left in place: %s"

// The directory walker.
#define MSG_DIR_PATH_EMPTY "Invalid directory path: NULL or empty"
#define MSG_DIR_SAFETY "Safety violation: refusing to shred root or working directory: %s"
#define MSG_CWD_ANCESTORS_UNKNOWN \
    "Safety violation: refusing to shred %s: the working directory's ancestors could not be examined (%s)"
#define MSG_DIR_NOT_FOUND "Directory not found: %s (%s)"
#define MSG_NOT_DIRECTORY "Path is not a directory: %s"
// A directory that is not the one examined just before its opening reads
// as ENOENT: the entry examined is no longer there under that name.
#define MSG_DIR_OPEN_FAILED "Failed to open directory: %s (%s)"
#define MSG_DIR_READ_FAILED "Failed to read directory: %s (%s)"
#define MSG_DIR_UNREACHABLE "Directory not removed, its contents could not be reached: %s (%s)"
#define MSG_DIR_CANCELLED "Directory shredding cancelled by user"
#define MSG_PATH_TOO_LONG "Path too long: %s/%s"
#define MSG_OTHER_MOUNT "Safety violation: refusing to cross into another file system: %s"
#define MSG_DIR_NOT_REMOVED "Failed to remove directory: %s (%s)"
#define MSG_ENTRY_NOT_REMOVED "Failed to remove: %s (%s)"
// In a dry run.
#define MSG_DRY_DIR_NOT_REMOVED "Directory would not be removed: %s (%s)"
#define MSG_DRY_ENTRY_NOT_REMOVED "Would not be removed: %s (%s)"
#define MSG_ENTRY_NOT_EXAMINED "Cannot examine: %s (%s)"
#define MSG_ENTRY_CHANGED "Safety violation: entry changed while being checked, left in place: %s"
#define MSG_DIR_CHANGED \
    "Safety violation: directory changed while being walked, not removed: %s"
#define MSG_DIR_GREW "Directory gained entries while being walked, not removed: %s"
#define MSG_NO_WALK_STATE "Memory allocation failed for the walk of: %s"

// The extended interface.
#define MSG_BAD_OPTIONS "Invalid options: %s"
#define MSG_NO_PATHS_STATE "Memory allocation failed for the list of paths"
#define MSG_FREE_SPACE_DIR "Failed to create the free-space directory in: %s (%s)"
#define MSG_FREE_SPACE_FILE "Failed to create a free-space file in: %s (%s)"
#define MSG_FREE_SPACE_WRITE "Write failed on pass %d of the free space of: %s (%s)"
#define MSG_FREE_SPACE_SYNC "Sync failed on pass %d of the free space of: %s (%s)"
#define MSG_FREE_SPACE_REMOVE "Failed to remove the free-space files in: %s (%s)"
#define MSG_FREE_SPACE_SWAPPED \
    "Safety violation: a free-space file is not the one created, not removed: %s"
#define MSG_FREE_SPACE_CANCELLED "Free-space wipe cancelled by user"
#define MSG_FREE_SPACE_TABLE "Memory allocation failed for the table of %d free-space files"
// A pass that stopped making files before the free space was full: the
// pass's number, the path, why no more were made, what it wrote, and what
// stayed free (or why that cannot be told).
#define MSG_FREE_SPACE_SHORT \
    "Pass %d stopped before the free space of %s was full (%s): %lld bytes written, " \
    "%llu bytes still free"
#define MSG_FREE_SPACE_UNMEASURED \
    "Pass %d stopped before the free space of %s was known to be full (%s): %lld bytes " \
    "written, the free space left cannot be measured (%s)"
// The words of the events about a directory a stopped wipe left (no
// failure of the call): removed with its files, or kept.
#define MSG_FREE_SPACE_RECLAIMED \
    "Removed the free-space directory a stopped wipe left: %s (%lld files, %lld bytes)"
#define MSG_FREE_SPACE_RECLAIM_KEPT \
    "A free-space directory a stopped wipe left holds entries the wipe does not make, " \
    "not removed: %s"
#define MSG_DIR_NOT_RECURSIVE "Path is a directory, not a file: %s (recursion not requested)"

// Background jobs.
#define MSG_JOB_FILE_PATH_EMPTY "Invalid file path: NULL or empty"
#define MSG_JOB_PATH_TOO_LONG "Path too long for async job (max %d bytes): %s"
#define MSG_JOB_QUEUE_FULL "Async job queue full (max %d concurrent jobs)"
#define MSG_JOB_SPAWN_FAILED "Failed to spawn async worker thread: %s"

// The library's start.
#define MSG_RANDOM_INIT "Failed to initialize random generator"
#define MSG_INIT_FROM_JOB "Cannot reset the library from a job's own thread"

// Verification.
#define MSG_VERIFY_PATH "Invalid path for verify"

#endif  // SHRED_MESSAGES_H
