// SPDX-License-Identifier: MIT
// options.cpp - the command line, its help and its usage errors, all read
// from the option table.
#include <getopt.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "option_table.h"
#include "shredder.h"

namespace shredder {
namespace {

// The option column of --help: "  -m, --method=NAME", the text at column 22,
// its continuation lines at 24 (the table indents them by two).
std::string help_options() {
    // Column the help text starts at. "  -m, --method=NAME" is 19 characters, so 3 spaces of
    // padding follow. Forms that already fill 22 columns get two spaces instead, so they never run
    // into their help text, which then starts further right on that line.
    constexpr size_t kTextColumn = 22;
    std::string text;
    for (size_t i = 0; i < kOptionCount; ++i) {
        const option_spec &o = kOptions[i];
        std::string forms = "  ";
        // The four spaces in the other branch are as wide as "-m, ", so long names line up whether
        // or not a short letter precedes them. The comma is added only when another form follows.
        if (o.short_name != 0)
            forms += std::string("-") + o.short_name + (o.other_short || o.long_name ? ", " : "");
        else
            forms += "    ";
        if (o.other_short != 0)
            forms += std::string("-") + o.other_short + (o.long_name ? ", " : "");
        if (o.long_name != nullptr) forms += std::string("--") + o.long_name;
        if (o.argument != nullptr) forms += std::string("=") + o.argument;
        forms += forms.size() < kTextColumn ? std::string(kTextColumn - forms.size(), ' ') : "  ";
        text += forms;
        for (const char *p = o.help; *p != '\0'; ++p) {
            text += *p;
            if (*p == '\n') text += std::string(kTextColumn, ' ');
        }
        text += '\n';
    }
    return text;
}

// Only the option list comes from the table; the prose around it is fixed text. Write failures are
// not looked at here: the caller finds them through finish_stdout().
void print_help() {
    std::fputs(
        "Usage: shredder [OPTION]... FILE...\n"
        "Overwrite each FILE in place, pass after pass, forcing every pass to the\n"
        "device, then truncate it, rename it to a random name and remove it.\n"
        "\n"
        "Mandatory arguments to long options are mandatory for short options too.\n",
        stdout);
    std::fputs(help_options().c_str(), stdout);
    std::fputs(
        "\n"
        "A symbolic link named as FILE is refused, never followed. The root, '.',\n"
        "'..' and directories holding the working directory are refused. Operands\n"
        "that are the same file, or inside another operand, are shredded once.\n"
        "Without -f, a write-protected FILE is asked about first when standard\n"
        "input is a terminal, as rm does.\n"
        "A progress line is drawn on standard error when it is a terminal.\n"
        "\n"
        "Overwriting in place reaches the old data only where the file system\n"
        "writes over the old blocks (ext4, XFS on a disk). It does not on SSDs and\n"
        "flash, copy-on-write or data-journaling file systems, network file\n"
        "systems, snapshots and backups; shredder warns once per file system\n"
        "where it can tell, and tells after the run where each file's passes\n"
        "landed, as the file system's extent map shows it.\n"
        "\n"
        "Exit status: 0 if everything named is gone (with --dry-run: would be;\n"
        "with --verify: every file looks overwritten), 1 if anything stays or\n"
        "failed, 2 for a usage error. Stopped by SIGINT, SIGTERM, SIGHUP or\n"
        "SIGPIPE, shredder names the files left partly overwritten and dies by\n"
        "that signal.\n"
        "\n"
        "See shredder(1) for the JSON records.\n",
        stdout);
}

void print_version() {
    // The version is packed as major * 10000 + minor * 100 + patch: 10203 prints as 1.2.3, since
    // 10203 / 100 is 102 and 102 % 100 is 2.
    uint32_t v = shred_version();
    std::printf(
        "shredder (libshred) %s\n"
        "library loaded: libshred %u.%u.%u\n"
        "Copyright (c) 2026 the libshred authors.\n"
        "License MIT: <https://opensource.org/licenses/MIT>.\n"
        "This is free software: you are free to change and redistribute it.\n"
        "There is NO WARRANTY, to the extent permitted by law.\n",
        SHREDDER_VERSION, v / 10000, v / 100 % 100, v % 100);
}

// A name as coreutils shows it inside a suggested command: bare where the
// shell reads it as it is, else quoted.
std::string shell_word(const std::string &name) {
    static const char kPlain[] = "%+,-./:=@_^";
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up skip isalnum, whose answer for them depends on the locale, and are
        // not in kPlain either, so a name with any non-ASCII byte is quoted.
        if ((u >= 0x80 || std::isalnum(u) == 0) && std::strchr(kPlain, c) == nullptr)
            return quote(name);
    }
    return name;
}

// After a bad option: the first operand that looks like an option but names
// an existing file gets the hint rm gives for it.
void hint_leading_hyphen(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        struct stat st;
        // A lone "-" is passed over. lstat does not follow links, so a symbolic link counts as an
        // existing file even when its target is gone.
        if (arg[0] != '-' || arg[1] == '\0' || lstat(arg, &st) != 0) continue;
        std::fprintf(stderr, "Try 'shredder ./%s' to shred the file %s.\n",
                     shell_word(arg).c_str(), quote(arg).c_str());
        return;
    }
}

int usage_error(const char *format, ...) SHRED_PRINTF(1, 2);
// The message comes without prefix or newline, both added here. The usage status is returned so
// that a caller can report and leave in one return statement.
int usage_error(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("shredder: ", stderr);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputs("\nTry 'shredder --help' for more information.\n", stderr);
    return kExitUsage;
}

bool parse_int(const char *text, long low, long high, int *out) {
    // strtol turns an empty string into 0 and leaves end at the terminator, which the *end test
    // below would take for a fully read number.
    if (*text == '\0') return false;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    // The whole text must be a number: "5x" stops at 'x' and fails. The range is checked while the
    // value is still a long, so low and high must fit an int for the cast to be lossless. On
    // failure *out keeps its old value.
    if (errno != 0 || *end != '\0' || value < low || value > high) return false;
    *out = static_cast<int>(value);
    return true;
}

// The keyword must match exactly, case included; *out is left alone when none does.
bool parse_method(const char *text, shred_method *out) {
    for (size_t i = 0; i < kMethodCount; ++i) {
        const method_entry &entry = kMethods[i];
        if (std::strcmp(text, entry.keyword) == 0) {
            *out = entry.method;
            return true;
        }
    }
    return false;
}

}  // namespace

// The reverse of parse_method, used for messages.
const char *method_keyword(shred_method method) {
    for (size_t i = 0; i < kMethodCount; ++i)
        if (kMethods[i].method == method) return kMethods[i].keyword;
    return "unknown";
}

// 0 stands for "the method's own count", which passes_per_file() then looks up.
int32_t options_passes(const settings &s) { return s.method == SHRED_METHOD_CUSTOM ? s.passes : 0; }

// The zero option adds one pass to whichever count applies: custom with 5 passes and zero gives 6.
int32_t passes_per_file(const settings &s) {
    int32_t passes = options_passes(s) != 0 ? options_passes(s) : shred_method_passes(s.method);
    return passes + (s.zero ? 1 : 0);
}

// Returns -1 when the run should go ahead, otherwise the exit status to leave with. *s must come
// in holding the defaults, since only what the command line names is written, and it may be partly
// changed when an error is returned.
int parse_command_line(int argc, char **argv, settings *s) {
    // getopt_long's tables, from the option table.
    static std::vector<struct option> long_options;
    static std::string letters;
    // Both tables are static, so without clearing them a second call would append every option
    // again.
    long_options.clear();
    letters.clear();
    for (size_t i = 0; i < kOptionCount; ++i) {
        const option_spec &o = kOptions[i];
        for (char letter : {o.short_name, o.other_short}) {
            // 0 means the option has no such letter. Appending it would put a NUL into the string,
            // and getopt_long would see none of the letters after it.
            if (letter == 0) continue;
            letters += letter;
            if (o.argument != nullptr) letters += ':';
        }
        // With a null flag pointer getopt_long returns o.id for the long form, but the letter
        // itself for a short one. An option having both therefore needs its letter as id for one
        // case, such as 'm', to serve -m and --method.
        if (o.long_name != nullptr)
            long_options.push_back({o.long_name,
                                    o.argument != nullptr ? required_argument : no_argument,
                                    nullptr, o.id});
    }
    // getopt_long finds the end of the array by this all-zero entry.
    long_options.push_back({nullptr, 0, nullptr, 0});
    // Tells a method chosen with -m from the default in *s: a pass count may replace the default,
    // but not an explicit choice.
    bool method_given = false;
    // 0 means no count was given, as parse_int accepts nothing below 1. It is kept aside until all
    // options are read because -n may come before -m.
    int custom_passes = 0;
    argv[0] = const_cast<char *>("shredder");  // getopt's own messages name the tool
    for (;;) {
        int c = getopt_long(argc, argv, letters.c_str(), long_options.data(), nullptr);
        if (c == -1) break;
        switch (c) {
            case 'm':
                if (!parse_method(optarg, &s->method))
                    return usage_error("invalid method '%s' (quick, dod3, dod7, gutmann or custom)",
                                       optarg);
                method_given = true;
                break;
            case 'n':
                if (!parse_int(optarg, 1, kMaxPasses, &custom_passes))
                    return usage_error("invalid pass count '%s' (must be 1 to %d)", optarg,
                                       kMaxPasses);
                break;
            case 'z': s->zero = true; break;
            case 'r':
            case 'R': s->recursive = true; break;
            case kOptAllowHardLinks: s->allow_hard_links = true; break;
            // As in rm, the last of -f, -i and -I decides.
            case 'f':
                // Each of the three sets both fields, so nothing of an earlier one survives: -f -i
                // ends with force off and prompting always.
                s->force = true;
                s->ask = prompting::never;
                break;
            case 'i':
                s->force = false;
                s->ask = prompting::always;
                break;
            case 'I':
                s->force = false;
                s->ask = prompting::once;
                break;
            case kOptDryRun: s->dry_run = true; break;
            case kOptFreeSpace: s->free_space = optarg; break;
            case kOptRequireInPlace: s->require_in_place = true; break;
            case 'j':
                s->jobs_given = true;
                if (!parse_int(optarg, 1, SHRED_MAX_JOBS, &s->jobs))
                    return usage_error("invalid job count '%s' (must be 1 to %d)", optarg,
                                       SHRED_MAX_JOBS);
                break;
            case 'v': s->verbose = true; break;
            case 'q': s->quiet = true; break;
            case kOptProgress: s->progress = true; break;
            case kOptJson: s->json = true; break;
            case kOptVerify: s->verify = true; break;
            case kOptDemo: s->demo = true; break;
            // Acts at once, leaving later arguments unread. The status depends on the flush, so
            // help sent to a full disk exits with kExitFailed.
            case kOptHelp: print_help(); return finish_stdout() ? kExitOk : kExitFailed;
            case kOptVersion: print_version(); return finish_stdout() ? kExitOk : kExitFailed;
            default:
                // getopt_long has already printed what was wrong, so only the hints are added,
                // without usage_error's message line.
                hint_leading_hyphen(argc, argv);
                std::fputs("Try 'shredder --help' for more information.\n", stderr);
                return kExitUsage;
        }
    }
    // GNU getopt_long moves operands behind the options as it goes, so all that remains from
    // optind on is operands, even those typed before an option.
    for (int i = optind; i < argc; ++i) s->operands.emplace_back(argv[i]);

    // A count alone selects custom: -n 5 and -m custom -n 5 mean the same, while -m dod7 with -n 5
    // is refused in either order.
    if (custom_passes > 0) {
        if (method_given && s->method != SHRED_METHOD_CUSTOM)
            return usage_error("--passes goes only with the custom method, not '%s'",
                               method_keyword(s->method));
        s->method = SHRED_METHOD_CUSTOM;
        s->passes = custom_passes;
    } else if (s->method == SHRED_METHOD_CUSTOM) {
        return usage_error("the custom method needs a pass count: --passes N (1 to %d)",
                           kMaxPasses);
    }
    // The first conflict found is the only one reported.
    if (s->quiet && s->verbose) return usage_error("--quiet and --verbose exclude each other");
    if (s->quiet && s->progress) return usage_error("--quiet and --progress exclude each other");
    if (s->demo && (s->verify || s->dry_run || !s->operands.empty()))
        return usage_error("--demo takes no operands, no --verify and no --dry-run");
    if (!s->free_space.empty() && (s->demo || s->verify || s->dry_run || !s->operands.empty()))
        return usage_error("--free-space takes no operands, no --verify, --demo or --dry-run");
    // Must come before the operand check below, which would otherwise call a free-space run's
    // empty operand list an error.
    if (!s->free_space.empty()) return -1;
    if (s->verify && s->dry_run) return usage_error("--verify and --dry-run exclude each other");
    // As rm -f, nothing to do is no error then.
    if (!s->demo && s->operands.empty()) return s->force ? kExitOk : usage_error("missing operand");
    return -1;
}

}  // namespace shredder
