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
    // Worked widths, counting the two leading spaces: a 19-character form gets 3 spaces, so the
    // text starts at 22. One of 21 gets two spaces and its text starts at 23. From 25 characters
    // on, the text moves to a fresh line. Forms of 21 to 24 thus push only their first line out of
    // column.
    constexpr size_t kTextColumn = 22;
    std::string text;
    for (size_t i = 0; i < kOptionCount; ++i) {
        const option_spec &o = kOptions[i];
        std::string forms = "  ";
        // Without a short name, four spaces stand in for "-m, ", so that the long names line up
        // below each other. The comma is added only when another form follows.
        if (o.short_name != 0)
            forms += std::string("-") + o.short_name + (o.other_short || o.long_name ? ", " : "");
        else
            forms += "    ";
        if (o.other_short != 0)
            forms += std::string("-") + o.other_short + (o.long_name ? ", " : "");
        if (o.long_name != nullptr) forms += std::string("--") + o.long_name;
        // The brackets take in the equals sign because an optional argument has to be attached to
        // the long name: "--name=ARG" passes it, while "--name ARG" leaves ARG as an operand.
        if (o.argument != nullptr)
            forms += o.optional ? std::string("[=") + o.argument + "]" : std::string("=") + o.argument;
        // Two spaces at least before the text; a form too long for that
        // within the column has the text on a line of its own.
        if (forms.size() + 2 <= kTextColumn)
            forms += std::string(kTextColumn - forms.size(), ' ');
        else if (forms.size() <= kTextColumn + 2)
            forms += "  ";
        else
            forms += "\n" + std::string(kTextColumn, ' ');
        text += forms;
        // Copied byte by byte so that each newline in the table's text is followed by the column's
        // indent. The help pointer is read unconditionally, so a table entry must have one, if
        // only an empty string.
        for (const char *p = o.help; *p != '\0'; ++p) {
            text += *p;
            if (*p == '\n') text += std::string(kTextColumn, ' ');
        }
        text += '\n';
    }
    return text;
}

// The text ends without a newline because out_line() adds it. A failed write is remembered there,
// and finish_stdout() turns it into the exit status once the caller asks.
void print_help() {
    std::string text =
        "Usage: shredder [OPTION]... FILE...\n"
        "Overwrite each FILE in place, pass after pass, forcing every pass to the\n"
        "device, then truncate it, rename it to a random name and remove it.\n"
        "\n"
        "Mandatory arguments to long options are mandatory for short options too.\n";
    text += help_options();
    text +=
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
        "-d, -s and --no-preserve-root of rm and shred have no equivalent here\n"
        "and are refused; -u, -x, --one-file-system and --preserve-root name what\n"
        "is always so.\n"
        "\n"
        "Exit status:\n"
        " 0  everything named is gone; with --dry-run, would be; with --verify,\n"
        "    every file looks overwritten; with --free-space, the free space is\n"
        "    overwritten; an -i or -I question answered no; --help, --version and\n"
        "    --list-methods\n"
        " 1  anything named stays or failed, --files0-from's list could not be\n"
        "    read, or a write to standard output failed\n"
        " 2  a usage error: nothing was touched\n"
        "Stopped by SIGINT, SIGTERM, SIGHUP or SIGPIPE, shredder names the files\n"
        "left partly overwritten and dies by that signal (a shell shows 128 plus\n"
        "its number: 130, 143, 129, 141).\n"
        "\n"
        "See shredder(1) for the JSON records.";
    // One write, whose failure (a full disk) is told as it was.
    out_line(text);
}

void print_version() {
    // The number packs two decimal digits each for minor and patch: 10203 gives 10203 / 10000 = 1,
    // 10203 / 100 % 100 = 2 and 10203 % 100 = 3, printed as 1.2.3. It is asked of the library at
    // run time, while SHREDDER_VERSION is fixed when the tool is built, so the two lines can
    // differ.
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
        // The cast comes first because isalnum() is undefined for negative values, which a plain
        // char holds for bytes from 0x80 up where it is signed. Those bytes are never taken as
        // plain, whatever the locale calls a letter, so one of them is enough to have the name
        // quoted.
        auto u = static_cast<unsigned char>(c);
        if ((u >= 0x80 || std::isalnum(u) == 0) && std::strchr(kPlain, c) == nullptr)
            return quote(name);
    }
    return name;
}

// After a bad option: the first operand that looks like an option but names
// an existing file gets the hint rm gives for it.
void hint_leading_hyphen(int argc, char **argv) {
    // The whole command line is scanned, not just the word getopt stopped at, and the first match
    // ends it, so at most one hint is printed. A lone "-" is passed over. lstat() does not follow
    // links, so a dangling symbolic link counts as an existing file too.
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        struct stat st;
        if (arg[0] != '-' || arg[1] == '\0' || lstat(arg, &st) != 0) continue;
        std::fprintf(stderr, "Try 'shredder ./%s' to shred the file %s.\n",
                     shell_word(arg).c_str(), quote(arg).c_str());
        return;
    }
}

// Prints the message and the pointer to --help, then hands back kExitUsage, so that a caller can
// report and leave in one return statement. The format must be a literal of the program: text that
// may hold a percent sign goes in as an argument to "%s".
int usage_error(const char *format, ...) SHRED_PRINTF(1, 2);
int usage_error(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("shredder: ", stderr);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputs("\nTry 'shredder --help' for more information.\n", stderr);
    return kExitUsage;
}

// Accepts a whole decimal number within low and high, both included, and leaves *out untouched on
// failure. The bounds must fit an int, since the cast relies on the range check. Leading blanks
// and a plus sign pass, as strtol() takes them.
bool parse_int(const char *text, long low, long high, int *out) {
    // strtol() reads an empty string as 0 with nothing left over, which would pass wherever the
    // range includes 0.
    if (*text == '\0') return false;
    // strtol() sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look bad.
    errno = 0;
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    // Anything after the digits is refused: "4x" stops at the x. Text with no digits leaves end at
    // its start, so it fails the same test.
    if (errno != 0 || *end != '\0' || value < low || value > high) return false;
    *out = static_cast<int>(value);
    return true;
}

// The keyword must match in full and in case; unlike getopt_long's option names, it cannot be
// shortened. On failure *out keeps the method it had.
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

std::string pattern_text(const shred_pattern &p) {
    // The longest result is the triple: "0x", six digits and the terminator, 9 bytes in all. The
    // bytes 0x12, 0x34 and 0x56 give "0x123456".
    char text[16];
    if (p.kind == SHRED_PATTERN_BYTE)
        std::snprintf(text, sizeof text, "0x%02X", p.byte);
    else if (p.kind == SHRED_PATTERN_TRIPLE)
        std::snprintf(text, sizeof text, "0x%02X%02X%02X", p.triple[0], p.triple[1], p.triple[2]);
    else
        return "random";
    return text;
}

// --list-methods: a line per method, or a "method" record with each pass's
// pattern. The custom method's passes are the cycle that -n N repeats.
void print_methods(bool json) {
    for (size_t i = 0; i < kMethodCount; ++i) {
        const method_entry &m = kMethods[i];
        // For the custom method this count is not used below: the text shows a range, and the
        // record has null for passes, with 1 and kMaxPasses as its limits.
        const int32_t passes = shred_method_passes(m.method);
        const bool custom = m.method == SHRED_METHOD_CUSTOM;
        if (!json) {
            std::string count = custom ? "1-" + std::to_string(kMaxPasses) : std::to_string(passes);
            std::printf("%-8s %5s  %s%s\n", m.keyword, count.c_str(), shred_method_name(m.method),
                        custom ? " (-n N: 0x00, 0xFF, random, 0x00, ...)" : "");
            continue;
        }
        std::string patterns;
        // Three patterns are one full turn of the custom cycle; a fixed method lists as many as it
        // has passes.
        for (int32_t k = 0; k < (custom ? 3 : passes); ++k)
            patterns += std::string(k > 0 ? "," : "") + "\"" +
                        pattern_text(shred_get_pattern(m.method, k)) + "\"";
        // The keyword goes in between plain quotes without json_string(), so the table's keywords
        // must hold nothing that JSON has to escape. The display name is escaped. The temporaries
        // behind the c_str() calls live until the printf() statement ends.
        std::printf("{\"record\":\"method\",\"method\":\"%s\",\"method_name\":%s,\"passes\":%s,"
                    "\"min_passes\":%d,\"max_passes\":%d,\"patterns\":[%s]}\n",
                    m.keyword, json_string(shred_method_name(m.method)).c_str(),
                    custom ? "null" : std::to_string(passes).c_str(), custom ? 1 : passes,
                    custom ? kMaxPasses : passes, patterns.c_str());
    }
}

// --interactive's WHEN, none meaning always, as rm reads it; -1 for a word
// it does not know.
int when_of(const char *word) {
    if (word == nullptr) return kAskAlways;
    for (size_t i = 0; i < kInteractiveWordCount; ++i)
        if (std::strcmp(word, kInteractiveWords[i].word) == 0) return kInteractiveWords[i].meaning;
    // No meaning in the word table may be -1, or a known word would be reported as invalid.
    return -1;
}

bool remove_word_known(const char *word) {
    // A null word is -u, which takes no argument in its short form, or the long option given
    // without "=".
    if (word == nullptr) return true;
    for (size_t i = 0; i < kRemoveWordCount; ++i)
        if (std::strcmp(word, kRemoveWords[i]) == 0) return true;
    return false;
}

}  // namespace

const char *method_keyword(shred_method method) {
    for (size_t i = 0; i < kMethodCount; ++i)
        if (kMethods[i].method == method) return kMethods[i].keyword;
    return "unknown";
}

// Zero stands for "the method sets its own count", which passes_per_file() relies on to choose
// between the two sources.
int32_t options_passes(const settings &s) { return s.method == SHRED_METHOD_CUSTOM ? s.passes : 0; }

int32_t passes_per_file(const settings &s) {
    int32_t passes = options_passes(s) != 0 ? options_passes(s) : shred_method_passes(s.method);
    // The zeroing pass comes on top of the method's own: custom with -n 5 and -z makes 5 + 1 = 6.
    return passes + (s.zero ? 1 : 0);
}

// Returns -1 when the run should go ahead with *s, otherwise the exit status to leave with at
// once. Options are collected first and combinations judged after the loop, so that their order on
// the command line does not matter there. On an early return *s may be partly filled.
int parse_command_line(int argc, char **argv, settings *s) {
    // getopt_long's tables, from the option table.
    static std::vector<struct option> long_options;
    static std::string letters;
    long_options.clear();
    letters.clear();
    for (size_t i = 0; i < kOptionCount; ++i) {
        const option_spec &o = kOptions[i];
        // An optional argument goes only with the long name ("-uv" is -u -v).
        for (char letter : {o.short_name, o.other_short}) {
            if (letter == 0) continue;
            letters += letter;
            if (o.argument != nullptr && !o.optional) letters += ':';
        }
        // With a null flag pointer, getopt_long returns the id itself. The id must therefore be
        // one of the switch's cases below; for an option that also has a letter, it is that
        // letter.
        if (o.long_name != nullptr)
            long_options.push_back({o.long_name,
                                    o.argument == nullptr ? no_argument
                                    : o.optional          ? optional_argument
                                                          : required_argument,
                                    nullptr, o.id});
    }
    // The refused spellings reach their own words, whatever follows them.
    for (size_t i = 0; i < kRefusedCount; ++i) {
        // The id carries the index: entry 2 becomes kOptRefused + 2, and subtracting kOptRefused
        // finds its words again. No other option's id may fall in that range. The argument is
        // optional so that both "--name" and "--name=x" arrive here instead of failing inside
        // getopt. Every entry needs a long name, as a null one would end the table early.
        const refused_option &r = kRefused[i];
        const int id = kOptRefused + static_cast<int>(i);
        if (r.short_name != 0) letters += r.short_name;
        long_options.push_back({r.long_name, optional_argument, nullptr, id});
    }
    // getopt_long finds the end of the table by this all-zero entry.
    long_options.push_back({nullptr, 0, nullptr, 0});
    bool list_methods = false;
    const char *files0_from = nullptr;
    // Tells a method named by the user from the default one, so that -n alone may switch to custom
    // while "-m quick -n 5" is an error.
    bool method_given = false;
    // Zero means -n was not given, which no accepted count can be, as the lowest is 1.
    int custom_passes = 0;
    argv[0] = const_cast<char *>("shredder");  // getopt's own messages name the tool
    for (;;) {
        int c = getopt_long(argc, argv, letters.c_str(), long_options.data(), nullptr);
        if (c == -1) break;
        if (c >= kOptRefused && c < kOptRefused + static_cast<int>(kRefusedCount))
            return usage_error("%s", kRefused[c - kOptRefused].why);
        // A refused short option comes back as its own letter, not as an id, so it is looked up by
        // name. This runs before the switch, so a refusal wins over a case with the same letter.
        if (c < 256)
            for (size_t i = 0; i < kRefusedCount; ++i)
                if (kRefused[i].short_name == c) return usage_error("%s", kRefused[i].why);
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
                s->force = true;
                s->never_ask = true;
                s->ask = prompting::never;
                break;
            case 'i':
                s->force = false;
                s->never_ask = false;
                s->ask = prompting::always;
                break;
            case 'I':
                s->force = false;
                s->never_ask = false;
                s->ask = prompting::once;
                break;
            // As rm reads it: "never" asks nothing, not even of a
            // write-protected file, but leaves missing operands errors.
            case kOptInteractive:
                switch (when_of(optarg)) {
                    // The force flag is left as it was: after -f it stays on, so that "-f
                    // --interactive=never" without operands still ends with kExitOk.
                    case kAskNever:
                        s->never_ask = true;
                        s->ask = prompting::never;
                        break;
                    case kAskOnce:
                        s->force = false;
                        s->never_ask = false;
                        s->ask = prompting::once;
                        break;
                    case kAskAlways:
                        s->force = false;
                        s->never_ask = false;
                        s->ask = prompting::always;
                        break;
                    default:
                        return usage_error(
                            "invalid argument '%s' for '--interactive' (never, no, none, once, "
                            "always or yes)",
                            optarg);
                }
                break;
            case 'u':
                if (!remove_word_known(optarg))
                    return usage_error(
                        "--remove=%s has no equivalent: a name is always wiped (renamed to a "
                        "random name) and its removal synced, as wipesync does",
                        optarg);
                break;
            // What the tool always does, accepted as coreutils spells it.
            case 'x':
            case kOptOneFileSystem:
            case kOptPreserveRoot: break;
            // Only the name is kept here; the list is read after the loop, once it is known
            // whether operands were given too.
            case kOptFiles0From: files0_from = optarg; break;
            case kOptListMethods: list_methods = true; break;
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
            // Acts as soon as it is met: what follows on the command line is not looked at, but an
            // error before it has already ended the parse.
            case kOptHelp: print_help(); return finish_stdout() ? kExitOk : kExitFailed;
            case kOptVersion: print_version(); return finish_stdout() ? kExitOk : kExitFailed;
            default:
                // getopt has already printed what was wrong with the option, so usage_error() is
                // not used here; it would add a second message.
                hint_leading_hyphen(argc, argv);
                std::fputs("Try 'shredder --help' for more information.\n", stderr);
                return kExitUsage;
        }
    }
    // Held back until all options are read, so that --json counts on either side of
    // --list-methods. It also comes before the checks for conflicting options below.
    if (list_methods) {
        if (optind < argc) return usage_error("--list-methods takes no operands");
        print_methods(s->json);
        return finish_stdout() ? kExitOk : kExitFailed;
    }
    if (files0_from != nullptr) {
        if (optind < argc) {
            std::fprintf(stderr, "shredder: extra operand %s\n", quote(argv[optind]).c_str());
            return usage_error("file operands cannot be combined with --files0-from");
        }
        std::string why;
        if (!read_files0(files0_from, &s->operands, &why)) {
            if (!why.empty()) std::fprintf(stderr, "shredder: %s\n", why.c_str());
            return kExitFailed;
        }
        // An empty list is nothing to do, as with du.
        if (s->operands.empty() && !s->demo && s->free_space.empty()) return kExitOk;
    }
    // By default, GNU getopt moves operands behind the options as it goes, so they all stand from
    // optind on, even those written between options. After --files0-from this adds nothing, since
    // operands beside it were refused above.
    for (int i = optind; i < argc; ++i) s->operands.emplace_back(argv[i]);

    // A count alone selects the custom method: "-n 5" gives custom with 5 passes, as does "-m
    // custom -n 5" in either order. A custom method that gets past here thus has a count of at
    // least 1.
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
    if (s->quiet && s->verbose) return usage_error("--quiet and --verbose exclude each other");
    if (s->quiet && s->progress) return usage_error("--quiet and --progress exclude each other");
    if (s->demo && (s->verify || s->dry_run || !s->operands.empty()))
        return usage_error("--demo takes no operands, no --verify and no --dry-run");
    if (!s->free_space.empty() && (s->demo || s->verify || s->dry_run || !s->operands.empty()))
        return usage_error("--free-space takes no operands, no --verify, --demo or --dry-run");
    // Leaves before the operand check, which would otherwise call the missing FILE an error. The
    // test above has already ruled out --verify and --dry-run.
    if (!s->free_space.empty()) return -1;
    if (s->verify && s->dry_run) return usage_error("--verify and --dry-run exclude each other");
    // As rm -f, nothing to do is no error then.
    if (!s->demo && s->operands.empty()) return s->force ? kExitOk : usage_error("missing operand");
    return -1;
}

}  // namespace shredder
