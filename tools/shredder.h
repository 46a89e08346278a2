// SPDX-License-Identifier: MIT
// shredder.h - what the files of the tool share.
//
// options.cpp reads the command line into settings; run.cpp hands every
// operand to shred_path() and turns its events and outcome into lines;
// output.cpp quotes names and owns the two output streams; progress.cpp
// draws the live line; verify.cpp and demo.cpp are the two other modes.
#ifndef SHREDDER_H
#define SHREDDER_H

#include <shred.h>

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace shredder {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kMaxPasses = SHRED_MAX_PASSES;

// When to ask before shredding, as rm's -f, -I and -i set it.
enum class prompting { never, once, always };

struct settings {
    shred_method method = SHRED_METHOD_QUICK;
    int32_t passes = 0;  // custom count; 0 for the other methods
    bool recursive = false;
    bool verbose = false;
    bool quiet = false;
    bool progress = false;  // plain lines off a terminal too
    bool json = false;
    bool verify = false;
    bool demo = false;
    bool dry_run = false;
    bool zero = false;
    bool force = false;
    bool allow_hard_links = false;
    bool require_in_place = false;
    std::string free_space;  // --free-space DIR: overwrite its free space instead
    prompting ask = prompting::never;
    bool never_ask = false;  // -f, --interactive=never: not even a write-protected file
    int jobs = 1;
    bool jobs_given = false;  // -j: a total; without it, the library's own choice
    std::vector<std::string> operands;
};

// Returns -1 when the command line asks for work, else the exit status.
int parse_command_line(int argc, char **argv, settings *s);
// --files0-from: appends the NUL-separated names of file FROM ("-" for
// standard input) to NAMES; false, with WHY worded, when it cannot be read.
bool read_files0(const char *from, std::vector<std::string> *names, std::string *why);

// Passes written to each file: the method's, plus the zero pass.
int32_t passes_per_file(const settings &s);
// shred_options.passes for the settings: the count for Custom, else 0 (the
// method's own).
int32_t options_passes(const settings &s);
// The method's keyword on the command line ("dod3").
const char *method_keyword(shred_method method);

// ---- output.cpp ----------------------------------------------------------

// NAME quoted as coreutils quotes file names in its messages: always in
// quotes, control bytes and bytes that are not printable characters of the
// locale as $'\ooo' shell escapes, so that the text is safe on a terminal
// and pastes back into a shell as the same name.
std::string quote(std::string_view name);
// A JSON string literal, always valid UTF-8: bytes that are not UTF-8
// become U+FFFD (json_path_fields keeps the exact bytes beside it).
std::string json_string(std::string_view text);
// "KEY":"..." and, when the bytes are not valid UTF-8, "KEY_bytes":"<hex>".
std::string json_path_fields(const char *key, std::string_view path);
// "KEY":[...] of names and, when any is not valid UTF-8, "KEY_bytes":[...]
// with the exact bytes of each.
std::string json_path_list(const char *key, const std::vector<std::string> &paths);
bool is_utf8(std::string_view text);
// Bytes of the valid UTF-8 sequence at text[i], or 0 where none begins.
size_t utf8_length(std::string_view text, size_t i);
// Display columns of a text that quote() made.
size_t columns_of(std::string_view text);
// The longest tail of TEXT that fits in COLUMNS columns, on a character boundary.
std::string tail_columns(std::string_view text, size_t columns);
// Why a call failed, in strerror's words when an errno is known.
std::string reason_of(int error, const char *message);
std::string human_bytes(int64_t bytes);
int64_t now_ms();

// A whole line on standard output or on standard error ("shredder: " and a
// newline are added to the latter). Both erase the progress line first and
// are safe from any thread.
void out_line(const std::string &line);
void err_line(const std::string &text);
// The progress line, drawn or erased under the same lock.
struct progress_figures;
void show_progress(const progress_figures &figures);
void hide_progress();
// A question on standard error; true when the answer on standard input
// begins with y or Y. A signal while waiting leaves g_signal set.
bool ask_yes(const std::string &question);
// Flushes standard output; false (after saying "write error") when any
// write to it failed.
bool finish_stdout();

// Signals that ask the tool to stop.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
extern std::atomic<int> g_signal;  // lock-free, so a handler may store it
// Opens /dev/null where 0, 1 or 2 is closed; first thing at start.
void keep_standard_descriptors_open();
// RESTART: system calls interrupted by the handler go on (during the run);
// without it a prompt's read returns at once.
void install_signal_handlers(bool restart);
// The cancel flag of the running calls, which a stop signal sets; null for none.
void set_cancel_flag(int32_t *flag);
// Dies by the signal that stopped the run, with its default action.
[[noreturn]] void die_by_signal(int signal_number);

// ---- progress.cpp --------------------------------------------------------

// The live line on standard error, on a terminal that is not dumb; with
// --progress elsewhere, a plain line every few seconds.
enum class progress_mode { off, live, plain };
progress_mode progress_wanted(const settings &s);
void progress_enable(progress_mode mode);
// Whether figures are worth drawing now (the plain lines are spaced out);
// URGENT for a change the live line must show at once (a sync begins),
// which a plain line leaves to the next figures.
bool progress_due(bool urgent);
// Draws the figures in place, cut to the terminal's width, or as a plain
// line; the caller holds the output lock.
void progress_draw_locked(const progress_figures &figures);
void progress_erase_locked();
// Marks the width as stale (SIGWINCH); read again before the next draw.
void progress_resized();

// The figures one line shows.
struct progress_figures {
    std::string name;  // quoted: the operand, or in a tree the file at work
    size_t number = 0, count = 0, others_running = 0;
    bool tree = false;
    bool syncing = false;
    bool dry_run = false;
    int64_t files_done = 0;
    int64_t bytes_done = 0, bytes_total = 0;  // the file shown, all its passes
    int64_t rate_bytes = 0;                   // the whole operand's, for the rate
    int32_t pass = 0, pass_count = 0;
    int64_t elapsed_ms = 0;
};
std::string progress_text(const progress_figures &f, size_t width);

// ---- run.cpp -------------------------------------------------------------

struct run_totals {
    int64_t files_shredded = 0, bytes_written = 0, dirs_removed = 0, duration_ms = 0;
};
// Shreds every operand; returns the exit status (dies by the signal when
// stopped by one).
int run_operands(const settings &s, run_totals *totals);

// ---- freespace.cpp -------------------------------------------------------

// Overwrites the free space of s.free_space's file system; the exit status.
int wipe_free_space(const settings &s);

// ---- verify.cpp, demo.cpp ------------------------------------------------

// Whether PATH looks overwritten by the tool's reading (its first 4096
// bytes empty, uniform 0x00 or 0xFF, or under 85% text). Returns 0, or an
// errno with WHY worded when it could not be examined.
int examine_for_verify(const std::string &path, bool *overwritten, std::string *why);
int verify_operands(const settings &s);
int run_demo(settings &s);

}  // namespace shredder

#endif
