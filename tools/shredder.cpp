// shredder - overwrite files in place, pass after pass, then remove them.
//
// A plain client of the public header. Every path runs through the file
// engine or the directory walker on one of the tool's own threads (up to
// --jobs at once), each with its own cancel flag and progress callback, so
// that a custom pass count reaches every file and every path's figures come
// from its own progress reports rather than from the process-wide texts.
// The main thread polls those figures, draws the progress line, prints the
// outcome of each path and turns SIGINT/SIGTERM into stop requests.
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <shred.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Parses the command line into one settled set of options, then either checks files without
// changing them, builds and shreds a sample tree, or shreds the given paths. For shredding, one
// job record per path is laid out before the workers start, and each worker claims the next index
// from a shared counter until none is left or a stop is requested. A job's state variable is the
// hand-over point: the worker fills plain fields, then stores the state with release order, and
// the main thread reads it with acquire order before touching them. Progress callbacks reach their
// job through a global pointer, so it must be set before the first worker runs.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kMaxPasses = 100;

// ---------------------------------------------------------------------------
// Command line

struct options {
    shred_method method = SHRED_METHOD_QUICK;
    // Settled by parse_options, or by run_demo when it changes the method. It must be above zero
    // before a path starts, because on_progress divides by it.
    int32_t passes = 0;  // settled pass count per file
    bool recursive = false;
    bool verbose = false;
    bool quiet = false;
    bool json = false;
    bool verify = false;
    bool demo = false;
    int jobs = 1;
    std::vector<std::string> paths;
};

struct method_entry {
    const char *name;
    shred_method method;
};

// The one table behind both parse_method and method_keyword. The help text and the invalid-method
// message spell the same names by hand, so a new entry has to be added there too.
constexpr method_entry kMethods[] = {{"quick", SHRED_METHOD_QUICK},
                                     {"dod3", SHRED_METHOD_DOD_3PASS},
                                     {"dod7", SHRED_METHOD_DOD_7PASS},
                                     {"gutmann", SHRED_METHOD_GUTMANN},
                                     {"custom", SHRED_METHOD_CUSTOM}};

void print_help() {
    std::fputs(
        "Usage: shredder [OPTION]... PATH...\n"
        "Overwrite each file in place, pass after pass, flushing every pass to the\n"
        "device, then truncate it, rename it to a random name and remove it.\n"
        "\n"
        "  -m, --method NAME  overwrite method: quick (1 random pass, the default),\n"
        "                     dod3 (3 passes), dod7 (7 passes), gutmann (35 passes),\n"
        "                     custom (needs -n)\n"
        "  -n, --passes N     custom method with N passes, 1 to 100 (implies -m custom)\n"
        "  -r, --recursive    shred directories: every file in them, then the\n"
        "                     directories themselves\n"
        "  -j, --jobs N       shred up to N paths at once (1 to 128, default 1)\n"
        "  -v, --verbose      print a line with the figures of every path\n"
        "  -q, --quiet        no progress line\n"
        "      --json         print one JSON object per path on standard output\n"
        "      --verify       change nothing; report whether each file looks\n"
        "                     overwritten (its first 4096 bytes)\n"
        "      --demo         shred a sample tree in a temporary directory\n"
        "      --help         display this help and exit\n"
        "      --version      output version information and exit\n"
        "\n"
        "Symbolic links named on the command line are refused, never followed.\n"
        "A progress line is drawn on standard error when it is a terminal.\n"
        "\n"
        "Overwriting in place reaches the old data only where the file system\n"
        "writes over the old blocks (ext4, XFS on a disk). It does not on SSDs and\n"
        "flash, copy-on-write or data-journaling file systems, snapshots, backups.\n"
        "\n"
        "Exit status: 0 if every path succeeded (with --verify: every file looks\n"
        "overwritten), 1 if any failed, 2 for a usage error, 130 or 143 when\n"
        "stopped by SIGINT or SIGTERM.\n",
        stdout);
}

int usage_error(const char *format, ...) SHRED_PRINTF(1, 2);
// Always returns kExitUsage, so a caller can print the message and leave with the right status in
// a single return statement.
int usage_error(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("shredder: ", stderr);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputs("\nTry 'shredder --help' for more information.\n", stderr);
    return kExitUsage;
}

// Accepts a decimal number only when strtol consumed the whole text and the value lies in
// low..high, both included. With the limits 1 and 100, "7" gives 7, while "7x", "101" and "" are
// refused. *out is written only on success, and high must fit in an int because the value is
// narrowed.
bool parse_int(const char *text, long low, long high, int *out) {
    if (*text == '\0') return false;
    // strtol reports overflow through errno but never resets it, so a value left by an earlier
    // call would otherwise look like a failure here.
    errno = 0;
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high) return false;
    *out = static_cast<int>(value);
    return true;
}

bool parse_method(const char *text, shred_method *out) {
    for (const method_entry &entry : kMethods) {
        if (std::strcmp(text, entry.name) == 0) {
            *out = entry.method;
            return true;
        }
    }
    return false;
}

// Gives back the word the user types for a method, for use in messages. JSON records and the demo
// use the library's shred_method_name instead.
const char *method_keyword(shred_method method) {
    for (const method_entry &entry : kMethods) {
        if (entry.method == method) return entry.name;
    }
    return "unknown";
}

// Returns -1 when the command line is valid, else the exit status to leave with.
int parse_options(int argc, char **argv, options *o) {
    // Values from 256 up cannot collide with the character codes that getopt_long returns for the
    // short options.
    enum { kJson = 256, kVerify, kDemo, kHelp, kVersion };
    static const struct option kLong[] = {
        {"method", required_argument, nullptr, 'm'}, {"passes", required_argument, nullptr, 'n'},
        {"recursive", no_argument, nullptr, 'r'},    {"jobs", required_argument, nullptr, 'j'},
        {"verbose", no_argument, nullptr, 'v'},      {"quiet", no_argument, nullptr, 'q'},
        {"json", no_argument, nullptr, kJson},       {"verify", no_argument, nullptr, kVerify},
        {"demo", no_argument, nullptr, kDemo},       {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion}, {nullptr, 0, nullptr, 0}};
    // Tells an explicit -m from the default method, so that a bare -n may switch to custom while
    // "-m dod7 -n 5" is refused.
    bool method_given = false;
    int custom_passes = 0;
    argv[0] = const_cast<char *>("shredder");  // getopt's own messages name the tool
    for (;;) {
        // The short option string and the letters in kLong describe the same options, so a change
        // to one needs the other. getopt_long moves operands behind the options, which is why the
        // paths can be collected from optind afterwards.
        int c = getopt_long(argc, argv, "m:n:rj:vq", kLong, nullptr);
        if (c == -1) break;
        switch (c) {
            case 'm':
                if (!parse_method(optarg, &o->method))
                    return usage_error("invalid method '%s' (quick, dod3, dod7, gutmann or custom)",
                                       optarg);
                method_given = true;
                break;
            case 'n':
                if (!parse_int(optarg, 1, kMaxPasses, &custom_passes))
                    return usage_error("invalid pass count '%s' (must be 1 to %d)", optarg,
                                       kMaxPasses);
                break;
            case 'r': o->recursive = true; break;
            case 'j':
                if (!parse_int(optarg, 1, SHRED_MAX_JOBS, &o->jobs))
                    return usage_error("invalid job count '%s' (must be 1 to %d)", optarg,
                                       SHRED_MAX_JOBS);
                break;
            case 'v': o->verbose = true; break;
            case 'q': o->quiet = true; break;
            case kJson: o->json = true; break;
            case kVerify: o->verify = true; break;
            case kDemo: o->demo = true; break;
            case kHelp: print_help(); return kExitOk;
            case kVersion:
                std::printf("shredder (libshred) %s\n", SHREDDER_VERSION);
                return kExitOk;
            // getopt_long has already printed what was wrong with the option, so only the hint is
            // added.
            default:
                std::fputs("Try 'shredder --help' for more information.\n", stderr);
                return kExitUsage;
        }
    }
    for (int i = optind; i < argc; ++i) o->paths.emplace_back(argv[i]);

    // Checked after the loop so that the order of -m and -n does not matter. Zero can stand for
    // "no -n given" because parse_int refuses anything below 1. For example, "-n 5" alone gives
    // the custom method with 5 passes, and "-m custom" alone is an error.
    if (custom_passes > 0) {
        if (method_given && o->method != SHRED_METHOD_CUSTOM)
            return usage_error("--passes goes only with the custom method, not '%s'",
                               method_keyword(o->method));
        o->method = SHRED_METHOD_CUSTOM;
        o->passes = custom_passes;
    } else if (o->method == SHRED_METHOD_CUSTOM) {
        return usage_error("the custom method needs a pass count: --passes N (1 to %d)",
                           kMaxPasses);
    } else {
        o->passes = shred_method_passes(o->method);
    }
    if (o->quiet && o->verbose) return usage_error("--quiet and --verbose exclude each other");
    if (o->demo && (o->verify || !o->paths.empty()))
        return usage_error("--demo takes no paths and no --verify");
    if (!o->demo && o->paths.empty()) return usage_error("missing operand");
    return -1;
}

// ---------------------------------------------------------------------------
// Small helpers

int64_t now_ms() {
    using namespace std::chrono;
    // The steady clock is unaffected by changes to the system time, so differences between two
    // readings are true durations. The value itself is not a date.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// JSON string literal: quotes, backslashes and control characters escaped;
// other bytes are passed through as they are.
std::string json_string(const std::string &text) {
    std::string out = "\"";
    // Read as unsigned, since a byte of 0x80 or more held in a signed char would be negative and
    // fall under the 0x20 test below. This way the bytes of a UTF-8 name pass through.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// A path as shown on the progress line: control characters would move the
// cursor, so they are shown as '?'.
std::string printable(const std::string &text) {
    std::string out = text;
    for (char &c : out) {
        // The cast keeps bytes from 0x80 up out of the control range where char is signed, so
        // UTF-8 names stay readable.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return out;
}

std::string human_bytes(int64_t bytes) {
    static const char *const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
    else
        std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

// ---------------------------------------------------------------------------
// Per-path state

enum path_state : int { kPending, kRunning, kFinished };

// Everything known about one path. The atomics make it neither copyable nor movable, so the vector
// of jobs is created at its full size and never grows. That also keeps the address of cancel valid
// while the library holds it.
struct path_job {
    std::string path;
    // Moves only forward, from kPending through kRunning to kFinished. The worker's release stores
    // publish the plain fields set before them, so the main thread must load this with acquire
    // before reading those fields.
    std::atomic<int> state{kPending};
    int32_t cancel = 0;  // the library reads it atomically; written through atomic_ref

    // Set by the worker before state becomes kRunning.
    bool is_directory = false;
    int64_t expected_bytes = 0;  // all passes of all files, as found before starting
    int64_t empty_files = 0;     // empty regular files found in a directory
    int64_t started_ms = 0;

    // Written by the progress callback on the worker, read by the main thread.
    std::atomic<int64_t> bytes_written{0};
    std::atomic<int64_t> files_written{0};  // files whose every pass was written
    std::atomic<int64_t> passes_written{0};
    std::atomic<bool> partial{false};  // a file of this path is partly overwritten
    // Needs no atomic, as a path belongs to one worker for its whole life and the main thread does
    // not read it.
    int64_t last_written = 0;          // worker only: the current file's last report
    int64_t last_total = 0;

    // Set by the worker before state becomes kFinished.
    int32_t result = 0;
    // Tells only that a stop had been requested by the time the library call returned. A path can
    // have this set and still have succeeded, so the result is tested first.
    bool cancelled = false;
    std::string message;  // empty: no trustworthy message
    int64_t finished_ms = 0;

    // Main thread only.
    bool drawn = false;
    bool reported = false;
};

struct run_state {
    options opts;
    std::vector<path_job> jobs;
    // Index of the next unclaimed path. It may run past the number of jobs, since every worker
    // that finds nothing left has still added one.
    std::atomic<size_t> next{0};
    std::atomic<bool> stopping{false};
    // Raised by the main thread before each thread is created and lowered by the worker as its
    // last piece of bookkeeping, so zero means that no path can change state any more.
    std::atomic<size_t> workers_left{0};

    // Guards the life counters and the copy of the last-error text.
    std::mutex life_mutex;
    uint64_t life_events = 0;  // every start and every finish of a path
    int running = 0;

    std::mutex wake_mutex;
    std::condition_variable wake;
};

// The callback receives only a number to identify its path, so it finds the run through this
// pointer. shred_paths sets it before creating the threads.
run_state *g_run = nullptr;
volatile sig_atomic_t g_signal = 0;

// Only stores the number, because little else is allowed inside a signal handler. The main loop
// and verify_paths act on it later. A second signal replaces the first, and the exit status
// follows the last one stored.
void on_signal(int signal_number) { g_signal = signal_number; }

// Progress callback: user_id is the index of the path. Within one file the
// bytes written only grow, so a report that does not exceed the previous one
// (or has another total) begins the next file of a directory.
void on_progress(int32_t user_id, int32_t, int64_t written, int64_t total, int64_t) {
    path_job &job = g_run->jobs[static_cast<size_t>(user_id)];
    // Take two files of 4096 bytes with 3 passes, each with a total of 12288. After the first ends
    // at 12288, a report of 4096 is not larger, so it starts the second file and adds its full
    // 4096. Without the reset the difference would be negative and the path's byte count would
    // shrink.
    bool next_file = written <= job.last_written || total != job.last_total;
    int64_t before = next_file ? 0 : job.last_written;
    // The total covers all passes, so this is the size of one pass. The difference of the two
    // quotients counts the pass ends crossed since the last report: with 4096 bytes per pass,
    // going from 6000 to 9000 gives 2 - 1 = 1. A total of zero is skipped to avoid dividing by
    // zero.
    int64_t pass_bytes = total / g_run->opts.passes;
    job.bytes_written.fetch_add(written - before, std::memory_order_relaxed);
    if (pass_bytes > 0)
        job.passes_written.fetch_add(written / pass_bytes - before / pass_bytes,
                                     std::memory_order_relaxed);
    if (written >= total) job.files_written.fetch_add(1, std::memory_order_relaxed);
    // Set while a file is underway and cleared by its final report, so after a stop it tells
    // whether the file last worked on was left half done.
    job.partial.store(written < total, std::memory_order_relaxed);
    job.last_written = written;
    job.last_total = total;
}

// Regular files and bytes below a directory, examined the way the walker
// does: entries where they stand, links never followed.
void scan_tree(const std::string &dir, int64_t *files, int64_t *empty, int64_t *bytes) {
    DIR *stream = opendir(dir.c_str());
    // A directory that cannot be opened adds nothing. The sums feed an estimate, and
    // progress_line::draw raises the total when more is written than was expected.
    if (stream == nullptr) return;
    while (struct dirent *entry = readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        std::string child = dir + "/" + entry->d_name;
        struct stat st;
        if (lstat(child.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            ++*files;
            *bytes += st.st_size;
            if (st.st_size == 0) ++*empty;
        } else if (S_ISDIR(st.st_mode)) {
            // The stream of each parent stays open during the recursion, so the depth of the tree
            // sets how many descriptors are held at once.
            scan_tree(child, files, empty, bytes);
        }
    }
    closedir(stream);
}

// Takes the last-error text only when no other path ran at any moment of
// this one's life: the text is process-wide, and another path may have
// written it even before that path returned.
void record_finish(run_state &run, path_job &job, uint64_t start_event) {
    std::lock_guard<std::mutex> lock(run.life_mutex);
    // Both tests are needed. A path that started or ended meanwhile has moved life_events on, and
    // one that was already running and still is shows up as running == 2. The check comes before
    // the counters are updated, so this path itself is the 1.
    bool alone = run.life_events == start_event && run.running == 1;
    // Copied under the lock, which a new path needs before it can start, so the text cannot be
    // replaced by a newcomer during the copy. A message that shred_one set itself is kept.
    if (job.result != 0 && job.message.empty() && alone) job.message = shred_last_error();
    --run.running;
    ++run.life_events;
}

// Runs one path from start to end on the calling worker. The start must be counted before any
// library call and the finish after the last one, or record_finish could credit this path with
// another's error text.
void shred_one(run_state &run, size_t index) {
    path_job &job = run.jobs[index];
    const options &o = run.opts;
    uint64_t start_event;
    {
        std::lock_guard<std::mutex> lock(run.life_mutex);
        // The counter's value right after this path's own start. If record_finish still finds the
        // same value, nothing else started or ended in between.
        start_event = ++run.life_events;
        ++run.running;
    }
    struct stat st;
    // A path that cannot be examined is not refused here. It goes on to the file engine with an
    // expected size of zero, and that call's result decides how it is reported.
    bool exists = lstat(job.path.c_str(), &st) == 0;
    job.is_directory = exists && S_ISDIR(st.st_mode);
    if (job.is_directory) {
        int64_t files = 0, bytes = 0;
        if (o.recursive) scan_tree(job.path, &files, &job.empty_files, &bytes);
        // Progress counts every pass, so the expected amount does too: 200000 bytes with 3 passes
        // make 600000.
        job.expected_bytes = bytes * o.passes;
    } else if (exists && S_ISREG(st.st_mode)) {
        job.expected_bytes = st.st_size * o.passes;
    }
    job.started_ms = now_ms();
    // From here on the main thread may read the type, the expected size and the start time, so
    // these must not change after this store.
    job.state.store(kRunning, std::memory_order_release);

    // The index doubles as the user id by which on_progress finds the job again. The context lives
    // on this stack frame, which outlasts the library call.
    shred_context context{&job.cancel, static_cast<int32_t>(index), on_progress};
    if (job.is_directory && !o.recursive) {
        job.result = -1;
        job.message = "is a directory (use -r to shred directories)";
    } else if (job.is_directory) {
        job.result = shred_dir_internal(job.path.c_str(), o.method, o.passes, 1, &context);
    } else {
        job.result = shred_file_internal(job.path.c_str(), o.method, o.passes, &context);
    }
    job.cancelled = std::atomic_ref<int32_t>(job.cancel).load(std::memory_order_relaxed) != 0;
    // Has to come after the result is known and before kFinished is stored, because it may still
    // write the message that the main thread reads once it sees that state.
    record_finish(run, job, start_event);
    job.finished_ms = now_ms();
    job.state.store(kFinished, std::memory_order_release);
    std::lock_guard<std::mutex> lock(run.wake_mutex);
    run.wake.notify_one();
}

// Claims paths until the list is exhausted or a stop is requested. fetch_add hands each index to
// exactly one worker, so no path is run twice.
void worker_loop(run_state &run) {
    while (!run.stopping.load()) {
        size_t index = run.next.fetch_add(1);
        if (index >= run.jobs.size()) break;
        shred_one(run, index);
    }
    // Done only after this worker's last path has reached kFinished. The main loop relies on that
    // order when it takes zero workers as the sign that one more scan will see everything.
    run.workers_left.fetch_sub(1);
    std::lock_guard<std::mutex> lock(run.wake_mutex);
    run.wake.notify_one();
}

// ---------------------------------------------------------------------------
// Output, all of it from the main thread

class progress_line {
public:
    explicit progress_line(bool enabled) : enabled_(enabled) {}

    // Redraws the line in place for one path, where number counts from 1. The job must have left
    // kPending, since the start time is not set before that.
    void draw(const path_job &job, size_t number, size_t count) {
        if (!enabled_) return;
        // A finished path is measured up to its own end, so a late redraw does not lower its rate.
        int64_t end =
            job.state.load(std::memory_order_acquire) == kFinished ? job.finished_ms : now_ms();
        int64_t done = job.bytes_written.load(std::memory_order_relaxed);
        // Files may have grown since they were measured. Taking the larger of the two figures
        // keeps the percentage at 100 or below, and a path with nothing to write shows 100.
        int64_t total = job.expected_bytes > done ? job.expected_bytes : done;
        int64_t percent = total > 0 ? done * 100 / total : 100;
        int64_t elapsed = end - job.started_ms;
        std::string rate = "--", left = "--:--";
        if (elapsed > 0 && done > 0) {
            // With 3000000 bytes done in 2000 ms the rate is 1500000 per second, and a total of
            // 12000000 leaves 9000000 / 1500000 = 6 seconds, shown as "0:06". Very slow progress
            // can round the rate down to 0, hence the guard on the division below.
            int64_t per_second = done * 1000 / elapsed;
            rate = human_bytes(per_second) + "/s";
            int64_t seconds = per_second > 0 ? (total - done) / per_second : 0;
            char text[32];
            std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                          static_cast<long long>(seconds % 60));
            left = text;
        }
        char figures[160];
        std::snprintf(figures, sizeof figures, "  %3lld%%  %s / %s  %s  %s left",
                      static_cast<long long>(percent), human_bytes(done).c_str(),
                      human_bytes(total).c_str(), rate.c_str(), left.c_str());
        std::string prefix;
        if (count > 1) prefix = '[' + std::to_string(number) + "/" + std::to_string(count) + "] ";
        std::string name = printable(job.path);
        // One column stays free so that the terminal does not wrap, as a wrapped line could not be
        // erased by the single-line clear. width() never returns less than 40, so the subtraction
        // cannot go below zero.
        size_t room = width() - 1;
        size_t fixed = prefix.size() + std::strlen(figures);
        if (fixed + name.size() > room) {
            // Keeps the end of the path, where the file name is. With room for 79 and 50 taken by
            // the rest, 79 - 50 - 3 = 26 bytes follow the dots. The comparison with fixed + 4 also
            // guards the unsigned subtraction; when space is too short, a single byte is kept.
            size_t keep = room > fixed + 4 ? room - fixed - 3 : 1;
            if (keep < name.size()) name = "..." + name.substr(name.size() - keep);
        }
        // Returns to the first column and erases to the end of the line first, so that a shorter
        // text leaves no remains of a longer one.
        std::fprintf(stderr, "\r\033[K%s%s%s", prefix.c_str(), name.c_str(), figures);
        std::fflush(stderr);
        shown_ = true;
    }

    // Must run before anything else is printed, or the text would be appended to the progress
    // line. It does nothing when no line is showing, so no escape codes reach a standard error
    // that is not a terminal.
    void clear() {
        if (!shown_) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }

private:
    static size_t width() {
        struct winsize size;
        // Falls back to 80 columns when standard error has no window size or reports fewer than
        // 40.
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 40) return size.ws_col;
        return 80;
    }

    bool enabled_;
    bool shown_ = false;
};

// Figures of a path, from its own progress reports. A path that succeeded
// wrote every pass of every file, empty ones included.
struct path_figures {
    int64_t files, bytes, passes, duration_ms;
};

// Call it once the path has ended, since the duration needs the finish time. For failed or
// interrupted paths it returns just what the callback counted.
path_figures figures_of(const path_job &job, const options &o) {
    path_figures f{job.files_written.load(), job.bytes_written.load(), job.passes_written.load(),
                   job.finished_ms - job.started_ms};
    // A single file that succeeded has known figures, so they are set rather than added to. This
    // also covers an empty file, for which no byte progress is needed.
    if (job.result == 0 && !job.is_directory) {
        f.files = 1;
        f.passes = o.passes;
    } else if (job.result == 0) {
        // Adds the empty files that scan_tree counted. A directory of 3 files, one of them empty,
        // shredded with 7 passes gives 2 + 1 files and 14 + 7 = 21 passes.
        f.files += job.empty_files;
        f.passes += job.empty_files * o.passes;
    }
    return f;
}

// The result comes before the cancel flag: a path that completed although a stop was requested
// counts as shredded.
const char *status_of(const path_job &job) {
    if (job.result == 0) return "shredded";
    return job.cancelled ? "interrupted" : "failed";
}

// The partial flag chooses the wording. For a single file, no partial write means its content was
// not touched; for a directory, the files already completed are counted as well.
std::string interrupted_text(const path_job &job, const path_figures &f) {
    bool partial = job.partial.load();
    if (!job.is_directory)
        return partial ? "interrupted; left partly overwritten under its own name"
                       : "interrupted before anything was written; left unchanged";
    std::string text = "interrupted after " + std::to_string(f.files) + " file" +
                       (f.files == 1 ? "" : "s") + "; the rest left in place";
    if (partial) text += ", one file partly overwritten under its own name";
    return text;
}

// Prints the outcome of one finished path. An error goes to standard error in every mode, while
// standard output gets either a JSON record for any outcome or, with -v, a line for success only.
void report(const path_job &job, const options &o) {
    path_figures f = figures_of(job, o);
    std::string error;
    // The stop takes precedence over the library's message. An empty message means that
    // record_finish could not attribute the process-wide text to this path, so a plain "failed" is
    // printed.
    if (job.result != 0)
        error = job.cancelled ? interrupted_text(job, f)
                              : (job.message.empty() ? "failed" : job.message);
    if (!error.empty()) std::fprintf(stderr, "shredder: %s: %s\n", job.path.c_str(), error.c_str());
    if (o.json) {
        std::string line = "{\"path\":" + json_string(job.path) + ",\"type\":\"" +
                           (job.is_directory ? "directory" : "file") + "\",\"status\":\"" +
                           status_of(job) +
                           "\",\"method\":" + json_string(shred_method_name(o.method)) +
                           ",\"passes\":" + std::to_string(o.passes) +
                           ",\"files_shredded\":" + std::to_string(f.files) +
                           ",\"bytes_overwritten\":" + std::to_string(f.bytes) +
                           ",\"passes_completed\":" + std::to_string(f.passes) +
                           ",\"duration_ms\":" + std::to_string(f.duration_ms);
        if (job.result != 0) {
            line += ",\"partly_overwritten\":";
            line += job.partial.load() ? "true" : "false";
            line += ",\"error\":" + json_string(error);
        }
        std::printf("%s}\n", line.c_str());
    } else if (o.verbose && job.result == 0) {
        std::printf("%s: shredded (%lld file%s, %lld bytes overwritten, %lld pass%s, %lld ms)\n",
                    job.path.c_str(), static_cast<long long>(f.files), f.files == 1 ? "" : "s",
                    static_cast<long long>(f.bytes), static_cast<long long>(f.passes),
                    f.passes == 1 ? "" : "es", static_cast<long long>(f.duration_ms));
    }
    // Flushed per path so that a program reading from a pipe gets each record when the path ends,
    // not when the buffer fills up.
    std::fflush(stdout);
}

void install_signal_handlers() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the main loop's wait returns early
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Stops new claims first, then raises the cancel flag of every job, pending ones included. A
// worker that passed its loop check just before can still claim a path, and that path then finds
// its flag set.
void request_stop(run_state &run) {
    run.stopping.store(true);
    for (path_job &job : run.jobs)
        std::atomic_ref<int32_t>(job.cancel).store(1, std::memory_order_relaxed);
}

// Shreds every path of run.opts; returns the exit status.
int shred_paths(run_state &run) {
    const options &o = run.opts;
    // Built at full size in one step, because the jobs cannot be moved and the workers index into
    // the vector while they run.
    run.jobs = std::vector<path_job>(o.paths.size());
    for (size_t i = 0; i < o.paths.size(); ++i) run.jobs[i].path = o.paths[i];
    g_run = &run;
    progress_line line(isatty(STDERR_FILENO) == 1 && !o.quiet);

    // Workers never take the signals, so the main thread sees them.
    sigset_t stop_signals, previous;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // New threads inherit the signal mask, so the signals are blocked before the first one is
    // created and restored for the main thread afterwards. One that arrives in between stays
    // pending and is delivered on the restore.
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    size_t thread_count = std::min(run.jobs.size(), static_cast<size_t>(o.jobs));
    std::vector<std::thread> threads;
    std::string thread_error;
    for (size_t i = 0; i < thread_count; ++i) {
        // Counted before the thread exists. If the worker could lower the count first, the
        // unsigned value would wrap, and the main loop could misjudge whether anyone is left.
        run.workers_left.fetch_add(1);
        try {
            threads.emplace_back(worker_loop, std::ref(run));
        } catch (const std::system_error &error) {
            run.workers_left.fetch_sub(1);
            thread_error = error.what();
            break;  // the threads already running take on every path
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // With no worker at all, nothing would ever lower the pending paths, so the run ends here. A
    // partial shortage is fine, because any single worker goes through the whole list.
    if (threads.empty()) {
        std::fprintf(stderr, "shredder: cannot start a thread: %s\n", thread_error.c_str());
        return kExitFailed;
    }

    // Each round handles a pending signal, reports the paths that have finished, redraws the line
    // and sleeps. The round that finds no workers left still completes its scan before leaving, so
    // the last results are printed.
    for (;;) {
        if (g_signal != 0 && !run.stopping.load()) request_stop(run);
        // Read before the scan, so that the scan sees all the workers did.
        bool workers_done = run.workers_left.load() == 0;
        const path_job *current = nullptr;
        size_t current_number = 0;
        for (size_t i = 0; i < run.jobs.size(); ++i) {
            path_job &job = run.jobs[i];
            // Pairs with the release stores in shred_one, so the fields that belong to the state
            // read here are complete.
            int state = job.state.load(std::memory_order_acquire);
            if (state == kPending) continue;
            if (!job.drawn) {  // every path is drawn at least once, however quick
                line.draw(job, i + 1, run.jobs.size());
                job.drawn = true;
            }
            if (state == kFinished && !job.reported) {
                line.clear();
                report(job, o);
                job.reported = true;
            } else if (state == kRunning && current == nullptr) {
                current = &job;
                current_number = i + 1;
            }
        }
        if (workers_done) break;
        if (current != nullptr) line.draw(*current, current_number, run.jobs.size());
        std::unique_lock<std::mutex> lock(run.wake_mutex);
        // Waits without a condition, so a notification sent between the scan and this call is
        // missed. The 100 ms limit bounds that delay, and it also sets the pace of the redraws and
        // of the checks for a signal.
        run.wake.wait_for(lock, std::chrono::milliseconds(100));
    }
    for (std::thread &thread : threads) thread.join();
    line.clear();

    bool any_failed = false;
    size_t not_started = 0;
    for (const path_job &job : run.jobs) {
        // A path can still be pending here only after a stop, since the workers otherwise claim
        // every index. It is listed as not started and does not count as a failure.
        if (job.state.load() != kPending) {
            if (job.result != 0) any_failed = true;
            continue;
        }
        ++not_started;
        if (o.json)
            std::printf("{\"path\":%s,\"status\":\"not_started\"}\n",
                        json_string(job.path).c_str());
    }
    std::fflush(stdout);
    if (g_signal != 0) {
        if (not_started > 0)
            std::fprintf(stderr, "shredder: interrupted; %zu path%s not started\n", not_started,
                         not_started == 1 ? "" : "s");
        // The shell's convention for a signal: 128 + 2 = 130 for SIGINT and 128 + 15 = 143 for
        // SIGTERM. It takes precedence over failed paths.
        return 128 + g_signal;
    }
    return any_failed ? kExitFailed : kExitOk;
}

// ---------------------------------------------------------------------------
// --verify

int verify_paths(const options &o) {
    bool all_overwritten = true;
    for (const std::string &path : o.paths) {
        // The signals are caught, so they no longer end the process by themselves. Checking
        // between paths lets the current one finish and then stops.
        if (g_signal != 0) return 128 + g_signal;
        std::string problem;
        // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps
        // a terminal from becoming the controlling one. The descriptor serves only to find out the
        // type; shred_verify is given the path.
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat st;
        if (fd < 0) {
            problem = std::string("cannot be examined: ") + std::strerror(errno);
        } else if (fstat(fd, &st) != 0) {
            problem = std::string("cannot be examined: ") + std::strerror(errno);
        } else if (!S_ISREG(st.st_mode)) {
            problem = "not a regular file; cannot be examined";
        }
        // Closed only after the problem text is built, since close may change errno.
        if (fd >= 0) close(fd);
        // Only a return of exactly 1 counts as overwritten. Any other value, like a path that
        // could not be examined, makes the exit status 1.
        bool overwritten = problem.empty() && shred_verify(path.c_str()) == 1;
        if (!overwritten) all_overwritten = false;
        const char *verdict = overwritten ? "looks overwritten" : "does not look overwritten";
        if (!problem.empty())
            std::fprintf(stderr, "shredder: %s: %s\n", path.c_str(), problem.c_str());
        if (o.json) {
            std::string line = "{\"path\":" + json_string(path);
            if (problem.empty())
                line += std::string(",\"examined\":true,\"looks_overwritten\":") +
                        (overwritten ? "true" : "false");
            else
                line += ",\"examined\":false,\"error\":" + json_string(problem);
            std::printf("%s}\n", line.c_str());
        } else if (problem.empty()) {
            std::printf("%s: %s\n", path.c_str(), verdict);
        }
    }
    return all_overwritten ? kExitOk : kExitFailed;
}

// ---------------------------------------------------------------------------
// --demo

bool write_sample(const std::string &path, size_t size, const char *line) {
    // Repeats the line until the size is reached and cuts the last copy to fit: 2000 bytes of a
    // 48-byte line are 41 whole copies and 32 bytes more. A size of 0 creates an empty file. The
    // line must not be empty, or the loop would not advance.
    FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    size_t line_length = std::strlen(line);
    for (size_t written = 0; written < size; written += line_length) {
        size_t part = std::min(line_length, size - written);
        std::fwrite(line, 1, part, file);
    }
    // Buffered data may be written only at this point, so the result of the close is part of the
    // success.
    return std::fclose(file) == 0;
}

int run_demo(run_state &run) {
    const char *tmp = std::getenv("TMPDIR");
    std::string base =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/shredder-demo-XXXXXX";
    // mkdtemp replaces the X characters inside the string itself, so base holds the real directory
    // name afterwards.
    if (mkdtemp(base.data()) == nullptr) {
        std::fprintf(stderr, "shredder: %s: cannot create: %s\n", base.c_str(),
                     std::strerror(errno));
        return kExitFailed;
    }
    struct sample {
        const char *name;
        size_t size;
    };
    static const sample kSamples[] = {{"secret.txt", 2000},
                                      {"sample/notes.txt", 4096},
                                      {"sample/empty.txt", 0},
                                      {"sample/reports/q1.csv", 65536},
                                      {"sample/reports/q2.csv", 200000},
                                      {"sample/media/video.raw", 16 << 20}};
    bool made = mkdir((base + "/sample").c_str(), 0700) == 0 &&
                mkdir((base + "/sample/reports").c_str(), 0700) == 0 &&
                mkdir((base + "/sample/media").c_str(), 0700) == 0;
    std::printf("Sample tree in %s:\n", base.c_str());
    for (const sample &s : kSamples) {
        // Once a step has failed, the later files are skipped, though the listing still shows each
        // of them.
        made = made && write_sample(base + "/" + s.name, s.size,
                                    "account 4711, password hunter2, balance 1234.56\n");
        std::printf("  %-24s %10zu bytes\n", s.name, s.size);
    }
    if (!made) {
        std::fprintf(stderr, "shredder: %s: cannot create the sample tree: %s\n", base.c_str(),
                     std::strerror(errno));
        return kExitFailed;
    }
    std::string probe = base + "/sample/notes.txt";
    std::printf("Before: sample/notes.txt %s.\n",
                shred_verify(probe.c_str()) == 1 ? "looks overwritten" : "looks like plain text");

    run.opts.method = SHRED_METHOD_DOD_3PASS;
    // parse_options settled the count for the method on the command line, so it has to be worked
    // out again for the one chosen here.
    run.opts.passes = shred_method_passes(run.opts.method);
    run.opts.recursive = true;
    // A JSON record takes the place of the verbose line, so only one of the two is requested.
    run.opts.verbose = !run.opts.json;
    run.opts.jobs = 2;
    run.opts.paths = {base + "/secret.txt", base + "/sample"};
    std::printf("\nshredder -r -v -j 2 -m dod3 %s/secret.txt %s/sample\n", base.c_str(),
                base.c_str());
    std::printf("(%s, two paths at once)\n", shred_method_name(run.opts.method));
    // Gets the heading out before shred_paths writes to standard error, which is not held back by
    // this buffer.
    std::fflush(stdout);
    int status = shred_paths(run);

    path_figures total{0, 0, 0, 0};
    for (const path_job &job : run.jobs) {
        path_figures f = figures_of(job, run.opts);
        total.files += f.files;
        total.bytes += f.bytes;
        // The paths run side by side, so adding up their times would count the same moments twice.
        // The longest one is shown instead.
        total.duration_ms = std::max(total.duration_ms, f.duration_ms);
    }
    std::printf("\nDone: %lld files shredded, %s overwritten (%lld bytes), longest path %lld ms.\n",
                static_cast<long long>(total.files), human_bytes(total.bytes).c_str(),
                static_cast<long long>(total.bytes), static_cast<long long>(total.duration_ms));
    std::printf("Statistics of the last file shredded, as the library keeps them:\n  %s\n",
                shred_stats_json());
    // rmdir removes only an empty directory, so its success shows that both paths are really gone.
    bool gone = rmdir(base.c_str()) == 0;
    std::printf("%s\n", gone ? "Nothing is left: the sample tree and its directory are gone."
                             : "Something was left in the sample directory (see above).");
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    install_signal_handlers();
    // Has static storage, so it outlives every use through g_run.
    static run_state run;
    int status = parse_options(argc, argv, &run.opts);
    // Zero is a valid end here, for --help and --version. Only -1 lets the program go on to its
    // work.
    if (status >= 0) return status;
    if (run.opts.verify) return verify_paths(run.opts);
    if (run.opts.demo) return run_demo(run);
    return shred_paths(run);
}
