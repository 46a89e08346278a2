// SPDX-License-Identifier: MIT
// demo.cpp - --demo: a sample tree in a temporary directory, shredded with
// the progress line, so that a new user sees the tool at work on nothing
// of value.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shredder.h"

namespace shredder {
namespace {

// A line of the demo's story, which --json leaves out: only records then.
void say(const settings &s, const std::string &line) {
    if (!s.json) out_line(line);
}

// Repeats the line until size bytes are reached and cuts the last copy short. The demo's line has
// 48 bytes, so 2000 bytes take 41 whole copies (1968) and 32 bytes of another. With size 0 the
// loop never runs and an empty file remains. The line must not be empty, or written would never
// grow.
bool write_sample(const std::string &path, size_t size, const char *line) {
    FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    size_t line_length = std::strlen(line);
    for (size_t written = 0; written < size; written += line_length)
        std::fwrite(line, 1, std::min(line_length, size - written), file);
    return std::fclose(file) == 0;
}

}  // namespace

int run_demo(settings &s) {
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string base =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/shredder-demo-XXXXXX";
    // mkdtemp puts the chosen name over the X's in place, so from here on base is the real
    // directory that every later path builds on.
    if (mkdtemp(base.data()) == nullptr) {
        err_line("cannot create " + quote(base) + ": " + std::strerror(errno));
        return kExitFailed;
    }
    struct sample {
        const char *name;
        size_t size;
    };
    // Names are relative to base, and their directories must be made below. The sizes run from an
    // empty file to 16 << 20, or 16777216 bytes.
    static const sample kSamples[] = {{"secret.txt", 2000},
                                      {"sample/notes.txt", 4096},
                                      {"sample/empty.txt", 0},
                                      {"sample/reports/q1.csv", 65536},
                                      {"sample/reports/q2.csv", 200000},
                                      {"sample/media/video.raw", 16 << 20}};
    // Parents come before children, and && stops at the first mkdir that fails.
    bool made = mkdir((base + "/sample").c_str(), 0700) == 0 &&
                mkdir((base + "/sample/reports").c_str(), 0700) == 0 &&
                mkdir((base + "/sample/media").c_str(), 0700) == 0;
    if (s.json)
        out_line("{\"record\":\"demo\"," + json_path_fields("path", base) + "}");
    say(s, "Sample tree in " + quote(base) + ":");
    for (const sample &entry : kSamples) {
        // Once made is false nothing more is written, though the listing still goes on to its end.
        made = made && write_sample(base + "/" + entry.name, entry.size,
                                    "account 4711, password hunter2, balance 1234.56\n");
        char line[96];
        std::snprintf(line, sizeof line, "  %-24s %10zu bytes", entry.name, entry.size);
        say(s, line);
    }
    // A link and a FIFO, which the walk removes as rm -r would.
    made = made && symlink("notes.txt", (base + "/sample/notes.link").c_str()) == 0 &&
           mkfifo((base + "/sample/media/pipe").c_str(), 0600) == 0;
    say(s, "  sample/notes.link         symbolic link\n  sample/media/pipe          FIFO");
    if (!made) {
        err_line("cannot create the sample tree in " + quote(base) + ": " + std::strerror(errno));
        return kExitFailed;
    }
    bool overwritten = false;
    std::string why;
    examine_for_verify(base + "/sample/notes.txt", &overwritten, &why);
    say(s, std::string("Before: sample/notes.txt ") +
               (overwritten ? "looks overwritten." : "looks like plain text."));

    // The caller's settings are changed in place. The command printed below has its options as
    // fixed text, so a change to the method, the job count or the flags has to be made there too.
    s.method = SHRED_METHOD_DOD_3PASS;
    s.recursive = true;
    s.verbose = !s.json;
    s.jobs = 2;
    s.jobs_given = true;
    s.operands = {base + "/secret.txt", base + "/sample"};
    say(s, "\nshredder -r -v -j 2 -m dod3 " + quote(s.operands[0]) + " " + quote(s.operands[1]));
    say(s, std::string("(") + shred_method_name(s.method) + ", two operands at once)");
    run_totals totals;
    int status = run_operands(s, &totals);

    say(s, "\nDone: " + std::to_string(totals.files_shredded) + " files shredded, " +
             human_bytes(totals.bytes_written) + " overwritten (" +
             std::to_string(totals.bytes_written) + " bytes), " +
             std::to_string(totals.dirs_removed) + " directories removed, longest operand " +
             std::to_string(totals.duration_ms) + " ms.");
    // rmdir removes only an empty directory, so its success shows that both operands are gone. The
    // result picks the message, not the exit status.
    bool gone = rmdir(base.c_str()) == 0;
    say(s, gone ? "Nothing is left: the sample tree and its directory are gone."
                  : "Something was left in the sample directory (see above).");
    // Output that could not be written turns even a successful run into a failure.
    return finish_stdout() ? status : kExitFailed;
}

}  // namespace shredder
