/*
 * shred.h - libshred, secure file destruction for Linux.
 *
 * libshred overwrites a regular file in place, pass after pass, forces every
 * pass to the storage device with fsync, truncates the file to zero length,
 * renames it to a random name in its own directory and unlinks it there.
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
 *     NILFS) or journals file data (ext3/ext4 with data=journal): new bytes
 *     go to new blocks and the old ones stay until reused;
 *   - snapshots, backups, reflinked copies or versioned storage hold earlier
 *     copies of the blocks;
 *   - the device remaps writes itself: SSDs, eMMC and USB flash spread writes
 *     over spare cells (wear levelling), so the old cells may keep the data
 *     until the device erases them; use the device's own secure erase there;
 *   - the data lives elsewhere as well: swap, caches, temporary copies made
 *     by editors, network or cloud file systems.
 * The file's name is replaced by a random one before the unlink, but the old
 * name may remain in directory blocks or the journal.
 *
 * CONVENTIONS
 *
 * - Every function is callable from any thread, before shred_init() and after
 *   shred_cleanup(); all state is statically initialised.
 * - Operations return 0 for success and -1 for failure. A failing operation
 *   first stores a one-line English message, readable with
 *   shred_last_error(). Messages quote the caller's path as given.
 * - The last-error text and the statistics text are process-wide: they show
 *   the most recent failure, and the most recently shredded file, of
 *   whichever thread came last.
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

/* Size of the engine's overwrite buffer and of the largest single write. */
#define SHRED_BUFFER_SIZE 65536

/* Most background jobs that may be running at once. */
#define SHRED_MAX_JOBS 128

/*
 * Overwrite method. Any other value is accepted: it is named "Unknown",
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
#define SHRED_PATTERN_TRIPLE 2 /* `triple[0..2]`, repeated from the start */

/* What one pass writes. Fields the kind does not use are zero. */
typedef struct shred_pattern {
    int32_t kind;
    uint8_t byte;
    uint8_t triple[3];
} shred_pattern;

/*
 * Progress callback: called on the shredding thread after every chunk
 * written (at most every SHRED_BUFFER_SIZE bytes), never for an empty file.
 * percent is 0..100 over all passes; bytes_written and bytes_total count all
 * passes; bytes_remaining is what is left of the current pass.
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
    shred_progress_fn on_progress;
} shred_context;

/* ---------------------------------------------------------------------- */
/* Lifecycle                                                               */
/* ---------------------------------------------------------------------- */

/*
 * Reset the library: the last-error text becomes "No error", the statistics
 * text four zeros, the random device /dev/urandom is opened and cached (kept
 * if already open), and the job table is emptied with job identifiers
 * starting again at 1. Jobs still running are asked to stop and their
 * workers joined before the table is cleared.
 * Returns 0; -1 with "Failed to initialize random generator" when the random
 * device cannot be opened (the texts are reset, the job table is left as it
 * was, and shredding still works through the other random sources).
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

/* ---------------------------------------------------------------------- */
/* Errors, statistics, methods                                             */
/* ---------------------------------------------------------------------- */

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

/* ---------------------------------------------------------------------- */
/* Files                                                                   */
/* ---------------------------------------------------------------------- */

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

/*
 * The file engine. Refuses, touching nothing: a null or empty path; "/",
 * "//", ".", ".." and any path resolving to "/" or to the working directory;
 * a symbolic link named directly (never followed); a directory; anything but
 * a regular file. A file the caller cannot write gets the owner's write bit
 * (kept afterwards). The file is opened without following links and shredded
 * only if it is the very file examined. Then, per pass (0-based pattern from
 * shred_get_pattern), the whole length is written from the start in chunks
 * of at most SHRED_BUFFER_SIZE and fsync'ed; the file is truncated, renamed
 * to "<dir>/__shred_<16 letters and digits>.tmp" and unlinked there (under
 * its own name when the rename fails), and the statistics text is replaced.
 * passes is used only for SHRED_METHOD_CUSTOM (below 1 means 1, no upper
 * bound). context may be null (see shred_context).
 * Returns 0 once every pass is written and synced (a failed truncation or
 * removal afterwards is not a failure); -1 with the last-error text set on
 * any failure up to the last pass, the file then left under its own name
 * (partly overwritten if passes had begun). Never resets the last-error text.
 * Any number of calls may run at once on different threads.
 */
SHRED_API int32_t shred_file_internal(const char *path, shred_method method, int32_t passes,
                                      const shred_context *context);

/* ---------------------------------------------------------------------- */
/* Verification                                                            */
/* ---------------------------------------------------------------------- */

/*
 * Heuristic: does the first block (one read of at most 4096 bytes) of the
 * regular file at path (links followed) look overwritten? Returns 1 when the
 * file is empty or unreadable after opening, or the block is all 0x00, all
 * 0xFF, or less than 85% printable ASCII (0x20..0x7E); 0 when it looks like
 * text, and also when the file could not be examined at all (missing, not a
 * regular file, not openable). Sets "Invalid path for verify" only for a
 * null or empty path; never resets the text. Changes nothing on disk.
 */
SHRED_API int32_t shred_verify(const char *path);

/* ---------------------------------------------------------------------- */
/* Patterns and random bytes                                               */
/* ---------------------------------------------------------------------- */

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
 */
SHRED_API void shred_fill_pattern_buffer(const shred_pattern *pattern, uint8_t *buffer,
                                         size_t length);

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

/* ---------------------------------------------------------------------- */
/* Directories                                                             */
/* ---------------------------------------------------------------------- */

/*
 * Shred every regular file directly in a directory, then remove it if
 * nothing failed (subdirectories, links, FIFOs, devices and sockets are left,
 * so the removal then fails silently and the result is still 0). Resets the
 * last-error text first; no progress, no cancellation.
 */
SHRED_API int32_t shred_directory(const char *path, shred_method method);

/*
 * As shred_directory(), descending into every subdirectory, depth first;
 * every directory whose walk had no failure is removed, the named one last.
 */
SHRED_API int32_t shred_directory_recursive(const char *path, shred_method method);

/*
 * The directory walker. Refuses a null or empty path, "/", "." and "..",
 * and any directory that is the root, the working directory or its parent;
 * a top path that is a symbolic link to a directory is followed. Below it
 * no symbolic link is ever followed: entries are examined where they stand,
 * regular files go to the file engine with method, passes and context,
 * subdirectories are walked when recursive is non-zero, everything else is
 * left in place. Entries are handled in the order the directory lists them;
 * memory does not grow with a directory's size.
 * Returns 0 when no child failed (the directory is then removed if it is
 * empty); -1 when a check failed, the walk was cancelled (context's flag,
 * tested before every entry: "Directory shredding cancelled by user"), a
 * directory could not be read to its end, or any child failed (an entry
 * whose path would pass 4095 characters counts as failed, never shortened);
 * the last-error text then holds the last message set. A failure leaves the
 * directory and every directory above it in place.
 * Never resets the last-error text.
 */
SHRED_API int32_t shred_dir_internal(const char *path, shred_method method, int32_t passes,
                                     int32_t recursive, const shred_context *context);

/* ---------------------------------------------------------------------- */
/* Background jobs                                                         */
/* ---------------------------------------------------------------------- */

/*
 * Submit a file job: a worker thread runs shred_file_internal() on a copy of
 * path with the method's own pass count (a Custom job writes one pass).
 * Returns the job identifier (positive, 1 for the first job after load or
 * shred_init()), or -1 with the last-error text set: "Invalid file path:
 * NULL or empty", a path of 2048 bytes or more, "Async job queue full (max
 * 128 concurrent jobs)", or a thread that could not be started. The path is
 * not examined here: a bad one makes the job fail. Does not reset the text.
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
 * stop and joined first. Returns 0.
 */
SHRED_API int32_t shred_async_init(void);

/*
 * Ask every job to stop, join every worker and free every slot. Numbering
 * goes on. Blocks until all workers have ended.
 */
SHRED_API void shred_async_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif /* SHRED_H */
