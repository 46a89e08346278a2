/* SPDX-License-Identifier: MIT */
/*
 * shred.h - libshred, secure file destruction for Linux.
 *
 * libshred overwrites a regular file in place, pass after pass, forces every
 * pass to the storage device (fsync; the extended interface's fdatasync),
 * truncates the file to zero length, renames it to a random name in its own
 * directory and unlinks it there (the extended interface then syncs the
 * directory, so that the removal is durable too).
 * Directories are walked, and long work can run as numbered background jobs
 * that the caller polls and may stop.
 *
 * WHAT OVERWRITING IN PLACE CAN AND CANNOT REACH
 *
 * Overwriting in place destroys the data only where the file system writes
 * the new bytes over the old blocks. That holds for ext2/ext3/ext4 (with the
 * default data=ordered journal), XFS and most classic file systems on a
 * spinning disk. It does NOT hold, and old data may survive, when:
 *   - the file system is copy-on-write or log-structured (btrfs, ZFS, F2FS,
 *     NILFS, bcachefs) or journals file data (ext3/ext4 with data=journal):
 *     new bytes go to new blocks and the old ones stay until reused;
 *   - snapshots, backups, reflinked copies or versioned storage hold earlier
 *     copies of the blocks;
 *   - the device remaps writes itself: SSDs, eMMC and USB flash spread writes
 *     over spare cells (wear levelling), so the old cells may keep the data
 *     until the device erases them; use the device's own secure erase there;
 *   - the data lives elsewhere as well: swap, caches, temporary copies made
 *     by editors, network or cloud file systems.
 * The file's name is replaced by a random one before the unlink, but the old
 * name may remain in directory blocks or the journal. shred_storage_info()
 * tells, for a path, which of these apply where it can find out; the
 * extended interface tells, per file, where its passes actually landed (see
 * SHRED_PLACEMENT_IN_PLACE), checkpoints an ext4 journal after its removals
 * when run as root, and shred_free_space() overwrites the free space where
 * relocated blocks and journal copies lie.
 *
 * WHAT IS NEVER TOUCHED
 *
 * The library destroys what it was asked to destroy and nothing else:
 *   - "/", ".", "..", any path ending in "." or "..", and any directory that
 *     is the root, the working directory or one of its ancestors;
 *   - a symbolic link named directly (never followed to a file), and every
 *     symbolic link met inside a walk (never followed at all);
 *   - in a walk: a file with other hard links (its data lives on under
 *     names outside the tree; the extended call shreds once a file whose
 *     every name lies in the tree), anything on another mount (a bind mount
 *     of a directory or of a single file, another file system);
 *   - any file on a kernel pseudo file system (proc, sysfs, debugfs,
 *     tracefs, securityfs, configfs, cgroup, efivarfs, bpf, pstore and the
 *     like), where a "file" is a control knob of the kernel;
 *   - a name that no longer leads to the file that was overwritten.
 * A named path is looked up once: its directory is opened, the last name
 * examined there, and every later step goes through that descriptor, so
 * swapping a directory of the path for a link cannot redirect the work.
 * Trailing slashes name the same entry ("dir/" is pinned as "dir"; "link/"
 * is the link, refused as "link" is). Where a top link is followed, it is
 * followed by the object it leads to, and only a name checked to lead back
 * to that object is used. Every change (the mode, the open for writing,
 * the rename, every unlink and directory removal) first examines its name
 * again and refuses (ESTALE) when device, inode or type differ from what
 * was examined. A removal that did not happen is a failure, never a
 * success. The working directory counts as it was when the call (or a
 * job's submission) began; when one of its ancestors cannot be examined,
 * the directory is refused rather than risked.
 *
 * Callbacks (progress and events) must return normally: the library is
 * built without exceptions, and an exception thrown through it may end the
 * process.
 *
 * THE THREE TIERS
 *
 *   1. Application functions: shred a file or a directory, now or as a
 *      background job, and read what happened.
 *   2. Helpers for bindings and tests: the setters of the process-wide
 *      texts, the clock, the pass patterns and the random source.
 *   3. The extended interface: one call with options, its own outcome and
 *      events, independent of every other call.
 *
 * CONVENTIONS (tiers 1 and 2)
 *
 * - Every function is callable from any thread, before shred_init() and after
 *   shred_cleanup(); all state is statically initialised.
 * - Operations return 0 for success and -1 for failure. A failing operation
 *   first stores a one-line English message, readable with
 *   shred_last_error(). Messages quote the caller's path as given.
 * - The last-error text and the statistics text are process-wide: they show
 *   the most recent failure, and the most recently shredded file, of
 *   whichever thread came last. Tier 3 has a per-call outcome instead.
 * - Returned texts are owned by the library: never free or write them.
 * - No function throws, prints or logs anything.
 */
#ifndef SHRED_H
#define SHRED_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define SHRED_API __attribute__((visibility("default")))
#define SHRED_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define SHRED_API
#define SHRED_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------- */
/* Constants and types                                                     */
/* ---------------------------------------------------------------------- */

/* Size of the engine's overwrite buffer and of the largest single write of
 * the first tier (the extended interface writes a large file's direct
 * chunks 1 MiB at a time: see shred_path). */
#define SHRED_BUFFER_SIZE 65536

/* Most background jobs that may be running at once. */
#define SHRED_MAX_JOBS 128

/* Most passes of SHRED_METHOD_CUSTOM that shred_file_custom() and the
 * extended interface accept (the least is 1). */
#define SHRED_MAX_PASSES 100

/*
 * Overwrite method. Tier 1 accepts any other value: it is named "Unknown",
 * counts one pass and writes by the rule of SHRED_METHOD_CUSTOM.
 */
typedef int32_t shred_method;
#define SHRED_METHOD_QUICK 0     /* 1 random pass */
#define SHRED_METHOD_DOD_3PASS 1 /* 0x00, 0xFF, random */
#define SHRED_METHOD_DOD_7PASS 2 /* the 3-pass scheme twice, then random */
#define SHRED_METHOD_GUTMANN 3   /* Gutmann's 35 passes, published order */
#define SHRED_METHOD_CUSTOM 4    /* caller-chosen count: 0x00, 0xFF, random, ... */

/* Job status, as returned by shred_is_complete(). */
#define SHRED_JOB_RUNNING 0
#define SHRED_JOB_DONE 1
#define SHRED_JOB_FAILED (-1)

/* Pattern kinds of shred_pattern.kind. */
#define SHRED_PATTERN_RANDOM 0 /* fresh random bytes */
#define SHRED_PATTERN_BYTE 1   /* `byte`, repeated */
#define SHRED_PATTERN_TRIPLE 2 /* `triple[0..2]`, repeated through the pass */

/* What one pass writes. Fields the kind does not use are zero. */
typedef struct shred_pattern {
    int32_t kind;
    uint8_t byte;
    uint8_t triple[3];
} shred_pattern;

/*
 * Progress callback of shred_context: called on the shredding thread after
 * every chunk written (at most every SHRED_BUFFER_SIZE bytes), never for an
 * empty file. percent is 0..100 over all passes; bytes_written and
 * bytes_total count all passes; bytes_remaining is what is left of the
 * current pass.
 */
typedef void (*shred_progress_fn)(int32_t user_id, int32_t percent, int64_t bytes_written,
                                  int64_t bytes_total, int64_t bytes_remaining);

/*
 * Progress and stop context for shred_file_internal() and
 * shred_dir_internal(); may be null.
 *   cancel_flag  null or pointing at 0: go on; non-zero: stop at the next
 *                check (before every pass and every chunk of a file, before
 *                every directory entry). Another thread may set it at any
 *                time; it is read atomically.
 *   user_id      handed back to on_progress.
 *   on_progress  null, or called after every chunk (directories: for the
 *                file being shredded; the walker reports nothing itself).
 */
typedef struct shred_context {
    int32_t *cancel_flag;
    int32_t user_id;
#if UINTPTR_MAX > 0xFFFFFFFFu
    /* The alignment gap before on_progress on 64-bit ABIs, spelled out;
     * unnamed, so that {flag, id, callback} still initialises the struct.
     * Never read. */
    unsigned int : 32;
#endif
    shred_progress_fn on_progress;
} shred_context;

/* ====================================================================== */
/* TIER 1: APPLICATION FUNCTIONS                                           */
/* ====================================================================== */

/* ---- Files ------------------------------------------------------------ */

/*
 * Shred one regular file with a method and its own pass count (Custom: one
 * pass). Resets the last-error text to "No error", then returns what
 * shred_file_internal() returns for no context.
 */
SHRED_API int32_t shred_file(const char *path, shred_method method);

/*
 * Shred one regular file with the Custom schedule and 1 to 100 passes.
 * Resets the last-error text; a count outside 1..100 fails with
 * "Invalid passes count for custom shred: %d (must be between 1 and 100)"
 * before the path is looked at (so also for a null path).
 */
SHRED_API int32_t shred_file_custom(const char *path, int32_t passes);

/* ---- Directories ------------------------------------------------------ */

/*
 * Shred every regular file directly in a directory, then remove it if
 * nothing failed. Subdirectories, links, FIFOs, devices and sockets are
 * left, so the removal then fails and the result is still 0. Resets the
 * last-error text first; no progress, no cancellation.
 */
SHRED_API int32_t shred_directory(const char *path, shred_method method);

/*
 * As shred_directory(), descending into every subdirectory, depth first;
 * every directory whose walk had no failure is removed, the named one last.
 */
SHRED_API int32_t shred_directory_recursive(const char *path, shred_method method);

/* ---- The engines behind them, with every option ----------------------- */

/*
 * The engine behind shred_file(), with every option.
 *
 * Refuses, touching nothing: a null or empty path; "/", "//", ".", ".."
 * and any path resolving to "/" or to the working directory; a symbolic
 * link named directly (never followed); a directory; anything but a regular
 * file; a file on a kernel pseudo file system.
 *
 * The path's directory part (everything up to its last "/"; a backslash is
 * an ordinary byte) is opened once, and every later step goes through that
 * descriptor. A file the caller cannot write gets the owner's write bit,
 * through a descriptor of the examined file; the mode is put back when the
 * shred then fails. The file is opened through a descriptor of the
 * examined file (never by its name), so it is shredded only if it is the
 * very file examined.
 *
 * Then, per pass (0-based pattern from shred_get_pattern), the whole length
 * is written from the start in chunks of at most SHRED_BUFFER_SIZE and
 * fsync'ed. A file that grew meanwhile has its new part overwritten by the
 * same passes before the truncation. The file is truncated, renamed to
 * "__shred_<16 letters and digits>.tmp" in its directory (never over an
 * existing name) and unlinked there, once its name is checked to still be
 * the file overwritten; the statistics text is then replaced.
 *
 * passes is used only for SHRED_METHOD_CUSTOM (below 1 means 1, no upper
 * bound). context may be null (see shred_context).
 *
 * Returns 0 once every pass is written and synced and the file is gone
 * (a failed truncation, or a removal that failed after the rename, is not a
 * failure: the file is empty under the temporary name). Returns -1 with the
 * last-error text set on any failure up to the last pass, the file then
 * left under its own name (partly overwritten if passes had begun), when
 * the emptied file stays under its own name because neither the rename nor
 * the unlink worked, and when a name no longer leads to the file it was
 * checked to lead to. Never resets the last-error text. Any number of
 * calls may run at once on different threads.
 */
SHRED_API int32_t shred_file_internal(const char *path, shred_method method, int32_t passes,
                                      const shred_context *context);

/*
 * The walker behind shred_directory(), with every option.
 *
 * Refuses a null or empty path; "/", "." and ".." and any path whose last
 * component (after trailing slashes) is "." or ".."; any directory that is
 * the root, the working directory or its parent. A top path that is a
 * symbolic link to a directory is followed.
 *
 * Below it no symbolic link is ever followed: entries are examined where
 * they stand, regular files go to the file engine with method, passes and
 * context, subdirectories are walked when recursive is non-zero, everything
 * else is left in place. Not entered or shredded, each a failed child left
 * in place with its own message: a file with other hard links, an entry on
 * another mount than the top directory's (another file system, a bind
 * mount of a directory or of a file), and anything on a kernel pseudo file
 * system. Entries are handled in the order the directory lists them; memory
 * does not grow with a directory's size, and stack use does not grow with
 * the depth.
 *
 * Returns 0 when no child failed (the directory is then removed if it is
 * empty); -1 when a check failed, the walk was cancelled (context's flag,
 * tested before every entry: "Directory shredding cancelled by user"), a
 * directory could not be read to its end, a directory could not be removed
 * for any other reason than the entries the walk left in it by a rule
 * (entries that appeared meanwhile are a failure), or any child failed (an
 * entry that cannot be examined for any other reason than being gone; an
 * entry whose path would pass 4095 characters, never shortened); the
 * last-error text then holds the last message set. A subdirectory that
 * cannot be opened or read is removed all the same when it is empty, as
 * rm -rf does. A failure leaves the directory and every directory above it
 * in place. Never resets the last-error text.
 */
SHRED_API int32_t shred_dir_internal(const char *path, shred_method method, int32_t passes,
                                     int32_t recursive, const shred_context *context);

/* ---- Background jobs -------------------------------------------------- */

/*
 * Submit a file job: a worker thread runs shred_file_internal() on a copy of
 * path with the method's own pass count (a Custom job writes one pass).
 * Returns the job identifier (positive, 1 for the first job after load or
 * shred_init()), or -1 with the last-error text set: "Invalid file path:
 * NULL or empty", a path of 2048 bytes or more, "Async job queue full (max
 * 128 concurrent jobs)", or a thread that could not be started. A free slot
 * is taken first; a finished job's slot is reused only when none is free.
 * The path is not examined here: a bad one makes the job fail. A relative
 * path is pinned here to the working directory of this call, so a later
 * chdir() on any thread does not move the job. Does not reset the text.
 */
SHRED_API int32_t shred_file_async(const char *path, shred_method method);

/* As shred_file_async() for shred_dir_internal() (recursive non-zero to descend). */
SHRED_API int32_t shred_directory_async(const char *path, shred_method method, int32_t recursive);

/*
 * Progress of a job in percent, 0 to 100 (a directory job shows the file
 * being shredded, 100 once done); -1 if no job in the table has this id.
 * Sets no text.
 */
SHRED_API int32_t shred_progress(int32_t job_id);

/*
 * Status of a job: SHRED_JOB_RUNNING, SHRED_JOB_DONE or SHRED_JOB_FAILED
 * (which a stopped job also reports; its message is in the last-error text
 * unless something later replaced it). -1 also when no job has this id; ask
 * shred_progress() to tell the two apart. Sets no text.
 */
SHRED_API int32_t shred_is_complete(int32_t job_id);

/*
 * Ask a job to stop (also a finished one; a stop requested before the
 * worker records its result makes the job FAILED). Returns 0, or -1 if no
 * job has this id. Does not wait.
 */
SHRED_API int32_t shred_cancel(int32_t job_id);

/*
 * Empty the job table and restart numbering at 1; running jobs are asked to
 * stop and joined first. Returns 0 (-1, doing nothing, on a job's own
 * thread: see shred_init()).
 */
SHRED_API int32_t shred_async_init(void);

/*
 * Ask every job to stop, join every worker and free every slot. Numbering
 * goes on. Blocks until all workers have ended; each worker is joined
 * exactly once, also when two threads call this at once.
 */
SHRED_API void shred_async_cleanup(void);

/* ---- Verification ----------------------------------------------------- */

/*
 * Heuristic: does the first block (one read of at most 4096 bytes) of the
 * regular file at path (links followed) look overwritten? The path is looked
 * up once; only a regular file is opened, and read through the object that
 * look found (by /proc/self/fd, checked to be procfs). Returns 1 when the
 * file is empty or unreadable after opening, or the block is all 0x00, all
 * 0xFF, or less than 85% printable ASCII (0x20..0x7E); 0 when it looks like
 * text, and also when the file could not be examined at all (missing, not a
 * regular file, not openable, no procfs at /proc). Sets "Invalid path for verify" only for a
 * null or empty path; never resets the text. Changes nothing on disk.
 */
SHRED_API int32_t shred_verify(const char *path);

/* ---- Lifecycle (optional) --------------------------------------------- */

/*
 * Reset the library: the last-error text becomes "No error", the statistics
 * text four zeros, the random device /dev/urandom is opened and cached (kept
 * if already open), and the job table is emptied with job identifiers
 * starting again at 1. Jobs still running are asked to stop and their
 * workers joined before the table is cleared.
 * Returns 0; -1 with "Failed to initialize random generator" when the random
 * device cannot be opened (the texts are reset, the job table is left as it
 * was, and shredding still works through the other random sources).
 * Called from a callback on a job's own thread it would free the slot its
 * job runs in: it then does nothing and returns -1 with "Cannot reset the
 * library from a job's own thread". The same holds for shred_cleanup(),
 * shred_async_init() (-1) and shred_async_cleanup(), which do nothing there.
 * Optional: every function works without it. Call it from one thread at a
 * time, not while other threads submit jobs.
 */
SHRED_API int32_t shred_init(void);

/*
 * Shut down: ask every job to stop, wait for each worker thread and free
 * its slot, then close the cached random device. Blocks until all workers
 * have ended. Leaves both texts and the job numbering as they are; the
 * library stays usable afterwards. Harmless to call twice or without
 * shred_init(). Not to be called while other threads submit jobs.
 */
SHRED_API void shred_cleanup(void);

/* ---- What happened ---------------------------------------------------- */

/*
 * The last-error text: "No error" at load, after shred_init() and on entry
 * to the synchronous entry points (shred_file, shred_file_custom,
 * shred_directory, shred_directory_recursive); otherwise the message of the
 * most recent failure on any thread. Never null, same address on every call,
 * rewritten in place: copy it to keep it. Takes no lock.
 */
SHRED_API const char *shred_last_error(void);

/*
 * The statistics text of the most recently shredded file, one JSON object:
 * {"files_shredded":N,"bytes_overwritten":N,"passes_completed":N,"duration_ms":N}
 * Four zeros at load and after shred_init(); failures leave it unchanged.
 * Never null, same address on every call, rewritten in place. Takes no lock.
 */
SHRED_API const char *shred_stats_json(void);

/* ---- Methods ---------------------------------------------------------- */

/*
 * Display name of a method: "Quick (1-pass)", "DOD 5220.22-M (3-pass)",
 * "DOD 5220.22-M (7-pass)", "Gutmann (35-pass)", "Custom"; "Unknown" for any
 * other value. Static storage, never null.
 */
SHRED_API const char *shred_method_name(shred_method method);

/*
 * Pass count of a method: 1, 3, 7, 35 for methods 0 to 3; 0 for
 * SHRED_METHOD_CUSTOM (the caller chooses); 1 for any other value.
 */
SHRED_API int32_t shred_method_passes(shred_method method);

/* ====================================================================== */
/* TIER 2: HELPERS FOR BINDINGS AND TESTS                                  */
/* ====================================================================== */
/*
 * The pieces the engine is built from, exported so that a binding can set
 * the texts in the library's own words and a test can check each piece on
 * its own. Applications need none of them.
 */

/* ---- The process-wide texts and the clock ----------------------------- */

/*
 * Set the last-error text, printf-style; output beyond 1023 bytes is
 * dropped. Thread-safe: concurrent writers never interleave.
 */
SHRED_API void shred_set_error(const char *format, ...) SHRED_PRINTF(1, 2);

/* Set the last-error text back to "No error". Thread-safe. */
SHRED_API void shred_clear_error(void);

/* Replace the statistics text with these four figures. Thread-safe. */
SHRED_API void shred_record_stats(int64_t files_shredded, int64_t bytes_overwritten,
                                  int64_t passes_completed, int64_t duration_ms);

/*
 * Wall-clock milliseconds (gettimeofday: seconds * 1000 + microseconds /
 * 1000). Settable clock: differences may jump or go negative.
 */
SHRED_API int64_t shred_get_time_ms(void);

/* ---- Pass patterns ---------------------------------------------------- */

/*
 * The pattern of pass pass_index (0-based) of a method: the DoD 5220.22-M
 * and Gutmann schedules; Quick is random throughout; Custom and unknown
 * methods cycle 0x00, 0xFF, random by pass_index % 3 (C remainder; negative
 * remainders are random). Indices a table does not list are random.
 */
SHRED_API shred_pattern shred_get_pattern(shred_method method, int32_t pass_index);

/*
 * Fill length bytes of buffer with a pattern: a byte pattern repeated, a
 * triple from its first element at buffer[0]; a random pattern through
 * shred_fill_random(). Does nothing for a null pattern, null buffer or 0.
 * (The engine continues a triple's phase from chunk to chunk, so a whole
 * pass is one unbroken repetition.)
 */
SHRED_API void shred_fill_pattern_buffer(const shred_pattern *pattern, uint8_t *buffer,
                                         size_t length);

/* ---- Random bytes ----------------------------------------------------- */

/*
 * Fill length bytes with random bytes: the kernel's getrandom first, then
 * the cached /dev/urandom (opened on demand), then the C library's rand()
 * for whatever is still missing. Always fills the whole buffer; returns 0
 * (also for a null buffer or 0, which write nothing). Thread-safe.
 */
SHRED_API int32_t shred_fill_random(uint8_t *buffer, size_t length);

/*
 * Write length random characters of [a-zA-Z0-9] and a NUL into buffer,
 * which must hold length + 1 bytes. Returns 0; -1 for a null buffer or a
 * length of 0 (nothing written).
 */
SHRED_API int32_t shred_random_alphanumeric(char *buffer, size_t length);

/*
 * Open /dev/urandom and cache its descriptor unless one is cached. Returns
 * 0 when the device is open, -1 when it cannot be opened. Sets no text.
 */
SHRED_API int32_t shred_random_init(void);

/* Close the cached random device descriptor, if any. Safe to repeat. */
SHRED_API void shred_random_cleanup(void);

/* ====================================================================== */
/* TIER 3: THE EXTENDED INTERFACE                                          */
/* ====================================================================== */
/*
 * One call for one path, file or directory, with its options in a struct,
 * its own outcome in a struct the caller owns, and an event for every file
 * and directory it meets. It runs on the same engine and walker as the
 * functions above, but never reads or writes the process-wide texts, so
 * calls on different threads are wholly independent. Structs that cross
 * this interface begin with their own size, so that they can grow: set it
 * to sizeof the struct as your header declares it. The library reads only
 * the fields that fit in that size and takes the default for the rest; a
 * size larger than its own is accepted when every byte it does not know is
 * zero. Every default is the safe choice. In every struct of this header
 * each field begins where the one before it ends, on every ABI: where
 * alignment would leave a gap, a declared field fills it, so a client
 * builds cleanly with -Wpadded.
 *
 * These functions live under the symbol version LIBSHRED_1.1 (those added
 * in 1.2, under LIBSHRED_1.2); the thirty functions above under
 * LIBSHRED_1.0.
 */

#define SHRED_VERSION_MAJOR 1
#define SHRED_VERSION_MINOR 2
#define SHRED_VERSION_PATCH 0
/* MAJOR * 10000 + MINOR * 100 + PATCH, as shred_version() returns it. */
#define SHRED_VERSION_NUMBER \
    (SHRED_VERSION_MAJOR * 10000 + SHRED_VERSION_MINOR * 100 + SHRED_VERSION_PATCH)

/*
 * The version of the library actually loaded, as SHRED_VERSION_NUMBER
 * encodes it. Compare it with the header's to learn whether the loaded
 * library has what the header declares.
 */
SHRED_API uint32_t shred_version(void);

/* ---- Options ---------------------------------------------------------- */

/* Follow a symbolic link named as the path: what it points to (looked up
 * from the link's own directory) is shredded, a file, or a directory with
 * SHRED_FLAG_RECURSIVE, and removed; the link itself stays. Default: refuse
 * it (ELOOP); the path is examined without following, so no link can be
 * swapped in after a caller's own check. */
#define SHRED_FLAG_FOLLOW_TOP_LINK (1u << 0)
/* A directory is walked, subdirectories included. Default: a directory is
 * refused (EISDIR). */
#define SHRED_FLAG_RECURSIVE (1u << 1)
/* Shred a file that has other hard links, named or met in a walk; its data
 * then vanishes from every name. Default: leave it in place (EMLINK) unless
 * every one of its names lies in the tree being walked: such a file is
 * shredded once, at the first name met (FILE_DONE), and each other name is
 * removed as it is met (ENTRY_REMOVED with SHRED_ENTRY_FILE); when that
 * shred fails, its other names are left (ENTRY_LEFT). The link count is
 * checked again on the opened file right before its first write, so a
 * link made after the examination also leaves it in place. */
#define SHRED_FLAG_ALLOW_HARD_LINKS (1u << 2)
/* In a walk, unlink symbolic links, FIFOs, sockets and device nodes (the
 * entries themselves, never what they point to), so that their directories
 * can go, as rm -r does. Default: leave them in place. */
#define SHRED_FLAG_REMOVE_OTHERS (1u << 3)
/* Write one more pass of zeros after the method's passes. */
#define SHRED_FLAG_ZERO_PASS (1u << 4)
/* Examine everything and report what a real run would do, but write,
 * change, rename and remove nothing: the same path as a real run, each
 * change checked and not made. Each file that would be shredded gets
 * FILE_STARTED then FILE_DONE (no pass events), entries get ENTRY_LEFT or
 * ENTRY_REMOVED, directories DIR_REMOVED or DIR_KEPT. Failures that can be
 * known without acting are predicted with the errno the real run would
 * meet: no write permission on a file that the caller does not own
 * (EACCES), an immutable or append-only file (EPERM), a read-only mount
 * (EROFS), a directory the caller may not change (EACCES), an append-only
 * or immutable one, whose entries a real run overwrites but cannot remove
 * (EPERM), or a sticky one that protects another owner's entry (EPERM), a
 * mount point (EBUSY). A directory that cannot be read is predicted to
 * fail. A predicted failure's message says what would happen, never that
 * anything was written. Counts are what the run would do; bytes and passes
 * stay 0. */
#define SHRED_FLAG_DRY_RUN (1u << 5)
/* Take every random byte from the kernel's generator (getrandom()), as the
 * functions above do. Default: each file's random passes are the keystream
 * of AES-256-CTR (ChaCha20 where the processor has no AES instructions),
 * keyed for that file alone with 32 bytes and a 16-byte nonce from
 * getrandom(), through OpenSSL's libcrypto. An overwrite needs bytes that
 * cannot be predicted or told apart from other data, not a secret; such a
 * stream is that (the kernel's generator is itself a ChaCha20 stream) and
 * runs at several GB/s on one thread, where getrandom() gives some hundred
 * MB/s. Set this where a rule requires the kernel's bytes. */
#define SHRED_FLAG_KERNEL_RANDOM (1u << 6)
/* Make every file whose placement is not proven SHRED_PLACEMENT_IN_PLACE a
 * failure, for callers who need proof that the overwrite reached the old
 * blocks: such a file is overwritten and removed all the same, then counted
 * in files_failed (and in its class), reported by FILE_FAILED with its
 * placement, and the call fails with ENOTSUP. */
#define SHRED_FLAG_REQUIRE_IN_PLACE (1u << 7)
/* Skip the journal checkpoint. By default, a call run as root that removed
 * a file on ext4 with a journal asks the file system once, after its last
 * removal, to write its journal back and zero it out (EXT4_IOC_CHECKPOINT
 * with its discard-zeroout flag), so that no journal copy of the file's
 * data or name survives. It counts in journal_checkpoints. */
#define SHRED_FLAG_NO_JOURNAL_CHECKPOINT (1u << 8)
/* Before a file the caller may not write is made writable (the owner's
 * write bit added), ask: the event SHRED_EVENT_ASK_WRITE_PROTECTED comes
 * for it, and its callback's answer decides (SHRED_ANSWER_*), as rm asks of
 * a write-protected file. A file declined is left in place untouched
 * (ENTRY_LEFT, SHRED_REASON_DECLINED) and is no failure. Default: no
 * question; such a file is made writable and shredded. No question in a dry
 * run. */
#define SHRED_FLAG_ASK_WRITE_PROTECTED (1u << 9)
/* Count before the work, so that a display can show one percentage for the
 * whole call: every path given is looked at first with statx() alone (a
 * walk's directories opened and read, nothing else opened), and every event
 * then carries walk_files_total and walk_bytes_total, the regular files the
 * call is to shred and the sum of their sizes (one pass's worth: times the
 * passes, the zero pass included, it compares with bytes_done). The count
 * follows the walk's rules (no link followed, nothing on another mount, a
 * file with other names counted only with SHRED_FLAG_ALLOW_HARD_LINKS) and
 * counts a sparse file at its length. For a tree that does not change
 * meanwhile, it is what the call then meets; for one that changes, it is an
 * estimate, never corrected as the work goes on. Without the flag the two
 * fields are -1. (Since 1.2.) */
#define SHRED_FLAG_WALK_TOTALS (1u << 10)

/*
 * What to do. Zero-initialised (with size set) means: Quick, one pass,
 * a regular file only, no link followed, hard-linked files refused, one
 * thread, no cancel flag, no events.
 *   size       sizeof(shred_options); 0 is refused (EINVAL).
 *   method     a shred_method; values outside 0..4 are refused (EINVAL).
 *   passes     0: the method's own count (Custom: 1). For Custom, 1..100;
 *              any other value is refused (EINVAL). Other methods ignore it.
 *   flags      SHRED_FLAG_* bits; unknown bits are refused (EINVAL).
 *   threads    0: the library's choice, 12 (measured: a walk waits on its
 *              files' syncs and truncations, and 12 workers keeping many
 *              in flight took a tree fastest, on 2 CPUs too; more workers
 *              cost a directory of many small files, whose lock they
 *              share). 1: the calling thread does all the work. More
 *              (at most 64 are used): a walk shreds files on up to that
 *              many worker threads (one at first, one more whenever a file
 *              waits for a worker), each keeping up to 32 files' syncs in
 *              flight through its own io_uring (one at a time where
 *              io_uring is refused, and fewer where the descriptor limit
 *              is low: each file in flight holds 2 descriptors); with
 *              SHRED_FLAG_KERNEL_RANDOM one file of 1 MiB or more with a
 *              random pass gets that many filler threads making its random
 *              chunks ahead, one 64 KiB buffer each (no more than the
 *              processors beside the writer's own, or the file's 64 KiB
 *              chunks). A single file needs no
 *              more threads otherwise: its keyed stream outruns the disk,
 *              and its direct writes are in flight together. The threads
 *              live for the call; one that cannot be created only means
 *              fewer.
 *   reserved   set it to 0; it is not read. It fills the gap that 64-bit
 *              ABIs leave before cancel, which before 1.2 was padding that
 *              callers setting each field left as their stack held it;
 *              where pointers have 4 bytes there is no gap and no such
 *              field.
 *   cancel     null, or a flag another thread may set at any time (read
 *              atomically): non-zero stops the call at its next check,
 *              before every pass, every chunk and every directory entry.
 *   on_event   null, or called for every event (see shred_event).
 *   user       handed back to on_event.
 *   progress_interval_ms   the pace of SHRED_EVENT_PROGRESS: 0 (the
 *              default, and what a caller whose size ends before this
 *              field gets) sends one for every chunk written. Otherwise a
 *              file's PROGRESS events are merged: its first chunk's comes
 *              at once, then at most one each this many milliseconds, each
 *              with the figures of that moment, and the one that reaches
 *              bytes_total always comes. Each file of a walk keeps its own
 *              pace. Every other event comes as it happens, never merged
 *              or held back, and so does the first tier's on_progress.
 *              100 suits a display (10 updates a second); a callback into
 *              an interpreter gains most from it. (Since 1.2.)
 *   reserved_tail   set it to 0; it is not read. It fills the end of the
 *              struct to its alignment. (Since 1.2.)
 */
typedef struct shred_event shred_event;
typedef int32_t (*shred_event_fn)(const shred_event *event, void *user);

typedef struct shred_options {
    uint32_t size;
    shred_method method;
    int32_t passes;
    uint32_t flags;
    int32_t threads;
#if UINTPTR_MAX > 0xFFFFFFFFu
    uint32_t reserved;
#endif
    const int32_t *cancel;
    shred_event_fn on_event;
    void *user;
    uint32_t progress_interval_ms; /* (Since 1.2.) */
    uint32_t reserved_tail;
} shred_options;

/* ---- Outcome ---------------------------------------------------------- */

/*
 * What one call did. The caller owns it and sets size; the library fills
 * every field it knows, on success and on failure alike.
 *   error, message   0 and "" on success. On failure the errno that best
 *              names the cause and a one-line English message quoting the
 *              path (in a walk, the last failure's), cut to fit.
 *   files_*    regular files shredded; failed (left partly or wholly as
 *              they were); left in place untouched by rule (other hard
 *              links, another file system, a kernel pseudo file system).
 *   dirs_*     directories removed; kept (something in them stayed, or
 *              their removal failed).
 *   symlinks_left, fifos_left, sockets_left, devices_left   entries that
 *              are neither files nor directories, left in place by kind.
 *   others_removed   such entries unlinked with SHRED_FLAG_REMOVE_OTHERS.
 *   bytes_written, passes_completed   over all files (dry run: 0).
 *   duration_ms      wall-clock time of the whole call.
 *   dirs_left  directories of a walk left in place untouched by rule (on
 *              another mount or a kernel pseudo file system); each also
 *              fails the call. (Since 1.2.)
 *   files_in_place .. files_placement_unknown   files shredded, counted by
 *              their SHRED_PLACEMENT_* class (dry run: none).
 *   journal_checkpoints   ext4 journals checkpointed and zeroed: one for
 *              each such file system the call wrote on.
 *   files_copied, files_journaled   files shredded whose class is
 *              SHRED_PLACEMENT_COPIED, SHRED_PLACEMENT_JOURNALED. (Since 1.2.)
 */
typedef struct shred_outcome {
    uint32_t size;
    int32_t error;
    char message[1024];
    int64_t files_shredded;
    int64_t files_failed;
    int64_t files_left;
    int64_t dirs_removed;
    int64_t dirs_kept;
    int64_t symlinks_left;
    int64_t fifos_left;
    int64_t sockets_left;
    int64_t devices_left;
    int64_t others_removed;
    int64_t bytes_written;
    int64_t passes_completed;
    int64_t duration_ms;
    int64_t dirs_left;
    int64_t files_in_place;
    int64_t files_relocated;
    int64_t files_shared;
    int64_t files_inline;
    int64_t files_encoded;
    int64_t files_placement_unknown;
    int64_t journal_checkpoints;
    int64_t files_copied;
    int64_t files_journaled;
} shred_outcome;

/* ---- Events ----------------------------------------------------------- */

typedef int32_t shred_event_kind;
#define SHRED_EVENT_FILE_STARTED 1 /* file_size, link_count */
#define SHRED_EVENT_PASS_STARTED 2 /* pass_index, pass_count, pattern_kind */
#define SHRED_EVENT_PROGRESS 3     /* bytes_done, bytes_total of this file (paced by
                                      progress_interval_ms) */
#define SHRED_EVENT_SYNCING 4      /* pass_index: the pass is being forced to the device
                                      (not for an empty file: nothing to force) */
#define SHRED_EVENT_FILE_DONE 5    /* the file is gone; with SHRED_PLACEMENT_COPIED,
                                      message names the lower layer keeping its data */
#define SHRED_EVENT_FILE_FAILED 6  /* error, message */
#define SHRED_EVENT_ENTRY_LEFT 7   /* entry_type, reason (and error, message for refusals) */
#define SHRED_EVENT_ENTRY_REMOVED 8 /* entry_type: a link or special file unlinked */
#define SHRED_EVENT_DIR_REMOVED 9
#define SHRED_EVENT_DIR_KEPT 10 /* reason (error, message for its own failure) */
#define SHRED_EVENT_ASK_WRITE_PROTECTED 11 /* file_size, link_count: may it be made
                                              writable? (SHRED_FLAG_ASK_WRITE_PROTECTED) */

/* Answers to SHRED_EVENT_ASK_WRITE_PROTECTED: for that event alone, the
 * callback's result means this (any other non-zero value stops the call, as
 * for every event). */
#define SHRED_ANSWER_YES 0
#define SHRED_ANSWER_NO 1

/* Entry types of shred_event.entry_type. */
#define SHRED_ENTRY_FILE 1
#define SHRED_ENTRY_DIRECTORY 2
#define SHRED_ENTRY_SYMLINK 3
#define SHRED_ENTRY_FIFO 4
#define SHRED_ENTRY_SOCKET 5
#define SHRED_ENTRY_DEVICE 6

/* Reasons of shred_event.reason. */
#define SHRED_REASON_SPECIAL 1     /* a link or special file, left by default */
#define SHRED_REASON_HARD_LINKS 2  /* a file with other hard links */
#define SHRED_REASON_OTHER_FS 3    /* on another file system or a mount point */
#define SHRED_REASON_PSEUDO_FS 4   /* on a kernel pseudo file system */
#define SHRED_REASON_NOT_EMPTY 5   /* a directory that still holds what stayed */
#define SHRED_REASON_FAILED 6      /* a directory below which something failed */
#define SHRED_REASON_CANCELLED 7   /* a directory whose walk was stopped */
#define SHRED_REASON_REMOVE_FAILED 8 /* the directory's own removal failed */
#define SHRED_REASON_UNREADABLE 9    /* the directory could not be opened or read */
#define SHRED_REASON_DECLINED 10     /* a write-protected file the callback declined */

/*
 * Where the passes of a file landed, as the file system's extent map
 * (FS_IOC_FIEMAP, read with FIEMAP_FLAG_SYNC) shows it: read right after
 * the file is opened for writing and after the sync of every pass, through
 * the descriptor the passes write (the kernel tells the map to an owner
 * who may not read the file), and on an overlay also before that opening,
 * through a read-only descriptor. The map the passes are judged against is
 * the map of the object that held the old data: on an overlay, the lower
 * file's (read before the open for writing copies it up); where that map
 * cannot be read, the class is UNKNOWN, never IN_PLACE.
 * Evidence of the file itself wins over what the storage report says of
 * its file system. Each class says what shred_free_space() on the file's
 * file system can reach of what survived:
 */
#define SHRED_PLACEMENT_IN_PLACE 1  /* every byte of the old data's map was written
                                       over where it lay, and no journal keeps a
                                       copy past the call (ext4 data=journal: the
                                       call's checkpoint zeroes it): nothing left
                                       for the wipe */
#define SHRED_PLACEMENT_RELOCATED 2 /* some bytes were written elsewhere (copy-on-
                                       write, log-structured): the old blocks are
                                       free space now, which the wipe reaches */
#define SHRED_PLACEMENT_SHARED 3    /* other files (reflinks, snapshots) reference
                                       the old data: the file is removed, but its
                                       data stays allocated to them, out of the
                                       wipe's reach until they are gone */
#define SHRED_PLACEMENT_INLINE 4    /* the data lives in the file system's metadata:
                                       the wipe does not reach old copies there */
#define SHRED_PLACEMENT_ENCODED 5   /* stored compressed or encrypted by the file
                                       system: where the bytes went is not known,
                                       nor whether the wipe reaches them */
#define SHRED_PLACEMENT_UNKNOWN 6   /* no map of the old data (unsupported or
                                       refused: on an overlay, a lower layer
                                       without maps such as squashfs, erofs, tmpfs,
                                       FUSE or NFS), or a file without data
                                       extents: nothing is claimed */
#define SHRED_PLACEMENT_COPIED 7    /* an overlay copied the file up before the
                                       passes: they overwrote the copy, and the old
                                       data stays whole in the lower layer (the
                                       FILE_DONE event's message names it), which
                                       keeps it allocated or read-only: the wipe of
                                       the overlay or its upper file system never
                                       reaches it (Since 1.2.) */
#define SHRED_PLACEMENT_JOURNALED 8 /* written over in place, but ext3/ext4 journals
                                       the file's data (data=journal, or chattr +j)
                                       and no checkpoint follows (not root, or
                                       SHRED_FLAG_NO_JOURNAL_CHECKPOINT): copies
                                       stay in the journal, which is no free space
                                       and which the wipe never reaches; a call run
                                       as root checkpoints and zeroes it (Since
                                       1.2.) */

/*
 * Stages of shred_event.stage: the step at which the failure an event
 * carries happened. A FILE_FAILED event, and an ENTRY_LEFT or DIR_KEPT
 * event with an error, carry one; every other event has 0. Callers tell
 * failures apart by it (and by error), never by the message's words.
 * (Since 1.2.)
 */
#define SHRED_STAGE_NONE 0    /* no failure, or a step this list does not name */
#define SHRED_STAGE_EXAMINE 1 /* looking the entry up, examining it, or checking it
                                 against the rules (links, mounts, kinds) */
#define SHRED_STAGE_OPEN 2    /* opening a file for writing, with the check that it
                                 is still the file examined; opening a directory */
#define SHRED_STAGE_READ 3    /* reading a directory's entries */
#define SHRED_STAGE_WRITE 4   /* writing a pass (a stop during the passes too) */
#define SHRED_STAGE_SYNC 5    /* forcing a pass to the device: it may not have
                                 reached it, and counts as not done */
#define SHRED_STAGE_REMOVE 6  /* every pass done: emptying, renaming or unlinking
                                 the file; unlinking an entry; removing a directory */
#define SHRED_STAGE_SYNC_DIRECTORY 7 /* the entry is removed, but syncing its directory,
                                        which makes the removal durable, failed */
#define SHRED_STAGE_PLACEMENT 8      /* removed, but its overwrite is not proven in
                                        place (SHRED_FLAG_REQUIRE_IN_PLACE) */

/*
 * One event. path is the path as the caller gave it, or as the walk built it
 * below that ("dir/sub/file"); it and message are valid only during the
 * callback. Fields the kind does not use are zero or null. A field past
 * the end that size gives is not there: a library older than the client's
 * header sends a shorter event.
 * The callback runs on the thread doing the work; with threads above 1 that
 * may be any of the call's threads, but never two callbacks at once. A
 * non-zero result stops the call as the cancel flag does (for
 * SHRED_EVENT_ASK_WRITE_PROTECTED, see SHRED_ANSWER_*).
 */
struct shred_event {
    uint32_t size; /* sizeof(shred_event) as the library knows it */
    shred_event_kind kind;
    const char *path;
    int64_t file_size;
    int64_t link_count;
    int32_t pass_index; /* 0-based */
    int32_t pass_count;
    int32_t pattern_kind; /* SHRED_PATTERN_* */
    int32_t entry_type;   /* SHRED_ENTRY_* */
    int64_t bytes_done;   /* this file, all passes so far */
    int64_t bytes_total;  /* this file, all passes */
    int32_t reason;       /* SHRED_REASON_* */
    int32_t error;        /* errno */
    const char *message;
    int32_t placement; /* FILE_DONE, FILE_FAILED: SHRED_PLACEMENT_*, 0 when not read */
    int32_t reserved;  /* zero */
    int32_t stage;     /* SHRED_STAGE_* of the failure carried (Since 1.2.) */
    int32_t reserved2; /* zero */
    /* With SHRED_FLAG_WALK_TOTALS, in every event of the call: the regular
     * files it counted before the work and the sum of their sizes; -1
     * without the flag. (Since 1.2.) */
    int64_t walk_files_total;
    int64_t walk_bytes_total;
};

/* ---- The call --------------------------------------------------------- */

/*
 * Shred the file or, with SHRED_FLAG_RECURSIVE, the directory at path.
 * options may be null (all defaults); outcome may be null.
 * Everything the functions above refuse is refused here too, plus what the
 * flags do not allow. The path is looked up once: its directory part is
 * opened (links there followed, as any path lookup does), and everything
 * after goes through that descriptor.
 * Every entry ends with one result: gone (FILE_DONE, ENTRY_REMOVED,
 * DIR_REMOVED), left by a rule (ENTRY_LEFT or DIR_KEPT with its reason),
 * or failed (FILE_FAILED, or DIR_KEPT with error and message). Only an
 * entry that is gone by the time it is examined is passed over in silence;
 * one that cannot be examined for any other reason is a failure. A walk
 * has no path limit: it goes on through directory descriptors, and a path
 * of 4096 bytes or more is shown cut in the middle with "...". A file
 * whose temporary name cannot be unlinked after the rename is a failure
 * here (FILE_FAILED), unlike in shred_file_internal().
 * How it writes, where it differs from the functions above: a random pass
 * comes from the file's own keyed stream (see SHRED_FLAG_KERNEL_RANDOM);
 * each pass is forced with fdatasync (an overwrite in place changes no
 * metadata that matters) and has returned before the next pass, or the
 * truncation, begins; the truncation is not synced (it adds nothing to
 * what reached the device); an empty file has no pass to sync; after the
 * removal the file's directory is synced, once per directory in a walk,
 * so that the removal itself is durable (a failure there fails the file,
 * or keeps the directory, though the entries are gone). A file of 1 MiB or
 * more goes out in 1 MiB writes (4 MiB of buffers for the file while it is
 * written; progress then comes once per 1 MiB chunk) on one of two paths,
 * both of which keep the page cache's growth to a few MiB:
 *   write-behind: through the page cache, each 4 MiB window handed to
 *     writeback as soon as it is written (sync_file_range), the window
 *     before waited for and dropped from the cache (POSIX_FADV_DONTNEED);
 *     the pass's fdatasync then makes it all durable;
 *   direct: past the page cache, through a descriptor reopened with
 *     O_DIRECT (never the name), 4 aligned writes in flight through
 *     io_uring (one at a time where the kernel refuses io_uring; a walk's
 *     worker lends its own ring), what is left past the last 4 KiB block
 *     through the page cache.
 * What decides is the device, as measured: the first file of 64 MiB or
 * more on a device in the process writes the first 32 MiB of its first
 * pass 8 MiB at a time with each path in turn, and the device keeps
 * direct for the process only where its faster segment took less than
 * four fifths of write-behind's (a virtual disk may complete direct writes
 * into its host's cache and make the flush pay for them, where writeback's
 * larger requests go straight through); otherwise, and for any file
 * before its device was measured, write-behind. Where the kernel refuses
 * sync_file_range the file goes direct; where the file system refuses
 * O_DIRECT (at the reopening, or EINVAL at a write), behind; where both
 * are refused, plain buffered writes. Every pass of either path ends with
 * the same one data sync. Only the spans of a file that hold data are
 * written (SEEK_DATA, SEEK_HOLE): a hole holds no data to overwrite, and writing
 * through it would allocate the file's whole length (a sparse file larger
 * than the free space would fail with ENOSPC); bytes_total, bytes_written
 * and progress count those spans.
 * A walk with more than one thread: the calling thread reads the tree and
 * hands regular files to the workers. Each worker writes a file's pass,
 * hands its data sync to its own io_uring and goes on with its next file,
 * up to 32 files' syncs in flight per worker, where the journal merges
 * them into few commits; a file is taken up again only once its sync has
 * returned (where io_uring is refused, each worker syncs its files itself,
 * one at a time; a file of 1 MiB or more is written alone). A worker
 * removes the names of the files it empties in one directory through a
 * chain: each is renamed to a random temporary name, and the next one it
 * empties there is renamed onto that name, which removes the one before
 * (each name checked right before the rename, the removal confirmed on the
 * file itself after it); the chain's last file is unlinked. A file's
 * FILE_DONE comes once its last name is gone. The walk does not wait for a
 * directory's files before it reads on: a directory ends, is synced, is
 * removed and reported when its last file or subdirectory has ended (up to
 * 128 directories wait so; past that the walk waits), so its DIR_REMOVED
 * may come after events of entries in directories read later, never
 * before its own entries' events. A stop lets every file whose pass is in
 * flight finish that pass's sync; one whose last pass was written is then
 * still emptied and removed, and no pass starts after the stop. Memory: a
 * worker holds its 64 KiB buffer and about 13 KiB for each file in
 * flight, and the walk about 6 KiB for each file queued or under way (with
 * the default 8 workers, about 6 MiB in all).
 * Returns 0 when everything named is gone, or stayed only by the options'
 * choice (a link or special file left without SHRED_FLAG_REMOVE_OTHERS
 * keeps its directory: see dirs_kept); -1 on any failure, a file refused by
 * a rule included (other hard links, another mount, a pseudo file system),
 * with outcome->error and ->message set, and errno set to the same error.
 */
SHRED_API int32_t shred_path(const char *path, const shred_options *options,
                             shred_outcome *outcome);

/*
 * As shred_path(), with a relative path taken relative to the directory
 * open as dir_fd (AT_FDCWD: the working directory), as openat() takes it;
 * an absolute path ignores dir_fd. The directory is used for the lookup
 * only: the call never closes it. (Since 1.2.)
 */
SHRED_API int32_t shred_path_at(int dir_fd, const char *path, const shred_options *options,
                                shred_outcome *outcome);

/*
 * Shred several paths in one call, in order, each as shred_path() would,
 * with one outcome for them all (error and message: the last failure's)
 * and events naming each path as given. A file named by several of the
 * paths, whose every name is among them (as many as its link count), is
 * one file here: it is shredded once, through the first of them, and its
 * other names are removed as shred_path() removes a walk's second name of
 * a file (ENTRY_REMOVED with SHRED_ENTRY_FILE), each resolved once and
 * checked to be that file; if any of its names lies elsewhere, every name
 * is left in place (EMLINK), as shred_path() leaves it. A cancel stops
 * before the next path. Takes a small record per path for the call, and
 * one resolved name per other name of such a file while it runs; the
 * paths are examined once more, as hints, only when such a file is met.
 * With more than one thread (0 included), the regular files of one name
 * among the paths (any name with SHRED_FLAG_ALLOW_HARD_LINKS; not in a dry
 * run, nor one of 1 MiB or more with SHRED_FLAG_KERNEL_RANDOM) are
 * shredded together by the call's workers, as a walk's files are: many
 * syncs in flight, and each directory synced once, after the last of
 * its files that came together (up to 64 directories wait so at once).
 * Such a file's FILE_DONE comes once its directory is synced; when that
 * sync fails, the file ends with FILE_FAILED at SHRED_STAGE_SYNC_DIRECTORY
 * instead, as a named file does. A path that is not such a file (a
 * directory, a link, a file of several names, a path given twice) waits until every file before it has ended, so each
 * path still finds what the paths before it left. A path not there when
 * the call began fails as it would alone. A stop lets the files under
 * way end as a walk's do; no file starts after it.
 * Returns 0 when every path is gone
 * or stayed only by the options' choice, -1 otherwise. (Since 1.2.)
 */
SHRED_API int32_t shred_paths(const char *const *paths, size_t count,
                              const shred_options *options, shred_outcome *outcome);

/* ---- Storage report --------------------------------------------------- */

/* Flags of shred_storage.flags and .known. */
#define SHRED_STORAGE_COPY_ON_WRITE (1u << 0) /* btrfs, ZFS, bcachefs, NILFS2, F2FS:
                                                 new bytes go to new blocks */
#define SHRED_STORAGE_DATA_JOURNAL (1u << 1)  /* ext3/ext4 data=journal: copies stay
                                                 in the journal */
#define SHRED_STORAGE_FLASH (1u << 2)         /* non-rotational device: wear
                                                 levelling may keep old cells */
#define SHRED_STORAGE_NETWORK (1u << 3)       /* NFS, CIFS and kin: the server decides */
#define SHRED_STORAGE_RAM (1u << 4)           /* tmpfs, ramfs: gone at power-off,
                                                 but may be in swap */
#define SHRED_STORAGE_ENCRYPTED (1u << 5)     /* dm-crypt or fscrypt underneath:
                                                 old copies are ciphertext */
#define SHRED_STORAGE_PSEUDO (1u << 6)        /* proc, sysfs and kin: refused */
#define SHRED_STORAGE_REFLINK (1u << 7)       /* blocks may be shared between files
                                                 (reflinks, snapshots: btrfs, XFS with
                                                 reflink, bcachefs, OCFS2, ZFS): shared
                                                 copies may exist */

/*
 * What in-place overwriting can reach at a path.
 *   fs_type  the file system's type as /proc/self/mountinfo names it
 *            ("ext4", "tmpfs", "fuse.zfs"; a FUSE driver over a block device
 *            is reported as "fuseblk.<type>" when libblkid names the
 *            device's type), or "" when it cannot be read.
 *   source   the mount's source (a device path, a server), or "".
 *   flags    the properties found to hold.
 *   known    the properties whose answer is known: a flag outside known is
 *            neither present nor absent but unknown, and never guessed.
 */
typedef struct shred_storage {
    uint32_t size;
    uint32_t flags;
    uint32_t known;
    char fs_type[64];
    char source[256];
} shred_storage;

/*
 * Fill info for path (links followed). Returns 0, or -1 with errno set when
 * path cannot be examined or info is null or too small.
 */
SHRED_API int32_t shred_storage_info(const char *path, shred_storage *info);

/* ---- Free space ------------------------------------------------------- */

/*
 * Overwrite the free space of the file system holding the directory path,
 * where the blocks a copy-on-write or journalling file system left behind
 * (SHRED_PLACEMENT_RELOCATED files, journal copies) now lie.
 *
 * path is looked up once, as a named target is (a symbolic link there is
 * refused with ELOOP, as SHRED_FLAG_FOLLOW_TOP_LINK is not among the flags
 * below); "/" and "." are as good as any other directory. Creates one fresh
 * hidden directory ".shred-free-<random>" in the directory found (never an
 * existing one), opened once without following links, makes the empty
 * marker file "libshred-wipe-in-progress" in it, and writes the method's
 * passes into files "f000000", "f000001", ... there: each pass fills the
 * free space with the pass's pattern (random passes with the keyed stream
 * of the engine, or the kernel's bytes with SHRED_FLAG_KERNEL_RANDOM; zeros
 * never stand in for random, as a compressing file system would store them
 * in nothing), one file after another of at most 1 GiB each (more on a very
 * large file system), each written until the file system refuses it
 * (ENOSPC or EDQUOT even in 512-byte writes, so that small free fragments
 * are reached too; EFBIG, a file size limit such as FAT's 4 GiB or
 * RLIMIT_FSIZE, at once), and synced; where files stay small, more are
 * made, up to 1048576 in a pass. The pass ends when a new file takes
 * nothing, and its files are removed before the next pass fills the space
 * again.
 *
 * A pass is complete only when the free space is: one that ends because a
 * file may not grow (EFBIG), the quota is spent (EDQUOT) or no more files
 * may be made (ENOSPC), while statfs still shows more free space than one
 * block per file made, fails with that errno, its message giving what the
 * pass wrote and how much stayed free. A file size limit is seen as EFBIG
 * only where SIGXFSZ is ignored (as Python has it); otherwise the kernel
 * kills the process at the limit (see below).
 *
 * Every file, the marker and at the end the directory are removed only
 * after each is checked to be the one made: a file by the device and inode
 * that its own descriptor showed at its creation (on an overlay, a file
 * carries its upper layer's device, not the directory's). A name that no
 * longer leads to the file made is left, and so is the directory, without
 * the marker (ESTALE); every other file is still removed. Nothing else in
 * path's file system is ever opened, followed or touched, but for what a
 * killed wipe left (below).
 *
 * The space always goes back. While the call runs, other programs on that
 * file system find it full: every file it made is removed before it
 * returns, on success, on cancel and on any failure alike, so that the
 * starving lasts as short a time as the writing does; a file whose
 * examination failed once made is examined again through the descriptor
 * held since, and removed like any other; one of the wipe's own files that
 * cannot be removed keeps the marker with it, for the next call to take.
 * Only a process killed (SIGKILL,
 * a crash, SIGXFSZ at its default) leaves the directory behind, with the
 * marker and the files written so far, holding their space. The next call
 * on the same directory removes them first, before it measures the free
 * space: each ".shred-free-" directory there, named with 12 letters or
 * digits, of the caller's own, on path's file system (the same mount) and
 * with the marker in it (an empty regular file of the caller's own, with
 * one link) loses every file named as the wipe names them (f and six or
 * more digits) that is a regular file of the caller's own with one link,
 * then the marker and itself, each checked as examined right before its
 * removal. Each is reported with DIR_REMOVED (path the directory's,
 * file_size and bytes_done the bytes its files held, message saying so)
 * and counted in dirs_removed; one that holds anything else, or where a
 * removal fails, keeps what it holds and the marker, and is reported with
 * DIR_KEPT (reason NOT_EMPTY, or REMOVE_FAILED with error and message) and
 * counted in dirs_kept. Neither fails the call. A directory without the
 * marker, of another owner or on another mount is never touched.
 *
 * options: method, passes, the zero-pass and kernel-random flags, cancel,
 * on_event and progress_interval_ms are honoured (its PROGRESS events have
 * no last one known ahead: FILE_DONE carries the end); other flags must be
 * zero (EINVAL). Events: DIR_REMOVED or DIR_KEPT for each directory a
 * killed wipe left, one FILE_STARTED with file_size the free space found
 * (bytes_total of PROGRESS the free space times the passes, an estimate),
 * PASS_STARTED and SYNCING per pass, PROGRESS with bytes_done over all
 * passes, then FILE_DONE with bytes_total set to bytes_done, or FILE_FAILED
 * with the failure. bytes_written and passes_completed count what was
 * written.
 * Returns 0 once every pass filled the free space and every file is gone;
 * -1 with outcome and errno set on failure or cancel (ECANCELED). A file
 * that could not be removed is the failure reported, after a cancel or
 * another failure too: the space it holds was not given back.
 */
SHRED_API int32_t shred_free_space(const char *path, const shred_options *options,
                                   shred_outcome *outcome);

/* ---- Background jobs with options ------------------------------------- */

/*
 * Start shred_path() as a background job in the job table above. path and
 * options are copied, and a relative path is pinned to the working
 * directory of this call; events are delivered on the job's threads. Returns the
 * job identifier, or -1 with outcome (if not null) saying why. The job is
 * polled, stopped and cleaned up with shred_progress(), shred_is_complete(),
 * shred_cancel() and shred_cleanup() as any other.
 */
SHRED_API int32_t shred_job_start(const char *path, const shred_options *options,
                                  shred_outcome *outcome);

/*
 * Copy the outcome of a job started by shred_job_start() once it has ended.
 * Returns 0; -1 when no such job is in the table, it is still running, or
 * it was not started with options.
 */
SHRED_API int32_t shred_job_outcome(int32_t job_id, shred_outcome *outcome);

#ifdef __cplusplus
}
#endif

#endif /* SHRED_H */
