// SPDX-License-Identifier: MIT
// options.cpp - the command line, its help and its usage errors.
#include <getopt.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shredder.h"

namespace shredder {
namespace {

struct method_entry {
    const char *name;
    shred_method method;
};

constexpr method_entry kMethods[] = {{"quick", SHRED_METHOD_QUICK},
                                     {"dod3", SHRED_METHOD_DOD_3PASS},
                                     {"dod7", SHRED_METHOD_DOD_7PASS},
                                     {"gutmann", SHRED_METHOD_GUTMANN},
                                     {"custom", SHRED_METHOD_CUSTOM}};

void print_help() {
    std::fputs(
        "Usage: shredder [OPTION]... FILE...\n"
        "Overwrite each FILE in place, pass after pass, forcing every pass to the\n"
        "device, then truncate it, rename it to a random name and remove it.\n"
        "\n"
        "  -m, --method=NAME   how to overwrite: quick (one random pass, the default),\n"
        "                        dod3 (0x00, 0xFF, random), dod7 (7 passes),\n"
        "                        gutmann (35 passes), custom (needs -n)\n"
        "  -n, --passes=N      custom method (implied) with N passes, 1 to 100:\n"
        "                        0x00, 0xFF, random, 0x00, 0xFF, random, ... so that\n"
        "                        -n 1 writes only zeros and -n 2 no random pass\n"
        "  -z, --zero          add a final pass of zeros, to hide the shredding\n"
        "  -r, -R, --recursive shred directories and everything in them; symbolic\n"
        "                        links, FIFOs, sockets and device nodes inside are\n"
        "                        removed (never what they point to), as rm -r does\n"
        "      --allow-hard-links  also shred files that have other hard links: their\n"
        "                        data then vanishes from every name\n"
        "  -f, --force         ignore nonexistent files, never prompt\n"
        "  -i                  prompt before every operand\n"
        "  -I                  prompt once before shredding more than three operands,\n"
        "                        or when shredding recursively\n"
        "      --dry-run       list what would be destroyed; change nothing\n"
        "      --require-in-place  fail for every file whose overwrite the file system\n"
        "                        does not prove to have landed on its old blocks\n"
        "      --free-space=DIR  overwrite the free space of the file system holding\n"
        "                        DIR with the method's passes (no FILE operands), where\n"
        "                        blocks a copy-on-write file system moved away lie\n"
        "  -j, --jobs=N        shred up to N operands at once, each with up to N\n"
        "                        threads (1 to 128, default 1)\n"
        "  -v, --verbose       print a line for every file and directory removed\n"
        "  -q, --quiet         no progress line, no storage warnings, no notes\n"
        "      --json          one JSON record per line on standard output instead\n"
        "      --verify        change nothing; report whether each file looks\n"
        "                        overwritten (its first 4096 bytes)\n"
        "      --demo          shred a sample tree in a temporary directory\n"
        "      --help          display this help and exit\n"
        "      --version       output version information and exit\n"
        "\n"
        "A symbolic link named as FILE is refused, never followed. The root, '.',\n"
        "'..' and directories holding the working directory are refused. Operands\n"
        "that are the same file, or inside another operand, are shredded once.\n"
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
        "failed, 2 for a usage error. Stopped by SIGINT or SIGTERM, shredder names\n"
        "the files left partly overwritten and dies by that signal.\n"
        "\n"
        "See shredder(1) for the JSON records.\n",
        stdout);
}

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

bool parse_int(const char *text, long low, long high, int *out) {
    if (*text == '\0') return false;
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

}  // namespace

const char *method_keyword(shred_method method) {
    for (const method_entry &entry : kMethods) {
        if (entry.method == method) return entry.name;
    }
    return "unknown";
}

int32_t passes_per_file(const settings &s) {
    int32_t passes = s.method == SHRED_METHOD_CUSTOM ? s.passes : shred_method_passes(s.method);
    return passes + (s.zero ? 1 : 0);
}

int parse_command_line(int argc, char **argv, settings *s) {
    enum { kJson = 256, kVerify, kDemo, kHelp, kVersion, kDryRun, kHardLinks, kFreeSpace,
           kRequireInPlace };
    static const struct option kLong[] = {
        {"method", required_argument, nullptr, 'm'},
        {"passes", required_argument, nullptr, 'n'},
        {"zero", no_argument, nullptr, 'z'},
        {"recursive", no_argument, nullptr, 'r'},
        {"allow-hard-links", no_argument, nullptr, kHardLinks},
        {"force", no_argument, nullptr, 'f'},
        {"dry-run", no_argument, nullptr, kDryRun},
        {"free-space", required_argument, nullptr, kFreeSpace},
        {"require-in-place", no_argument, nullptr, kRequireInPlace},
        {"jobs", required_argument, nullptr, 'j'},
        {"verbose", no_argument, nullptr, 'v'},
        {"quiet", no_argument, nullptr, 'q'},
        {"json", no_argument, nullptr, kJson},
        {"verify", no_argument, nullptr, kVerify},
        {"demo", no_argument, nullptr, kDemo},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0}};
    bool method_given = false;
    int custom_passes = 0;
    argv[0] = const_cast<char *>("shredder");  // getopt's own messages name the tool
    for (;;) {
        int c = getopt_long(argc, argv, "m:n:zrRfiIj:vq", kLong, nullptr);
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
            case kHardLinks: s->allow_hard_links = true; break;
            // As in rm, the last of -f, -i and -I decides.
            case 'f':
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
            case kDryRun: s->dry_run = true; break;
            case kFreeSpace: s->free_space = optarg; break;
            case kRequireInPlace: s->require_in_place = true; break;
            case 'j':
                if (!parse_int(optarg, 1, SHRED_MAX_JOBS, &s->jobs))
                    return usage_error("invalid job count '%s' (must be 1 to %d)", optarg,
                                       SHRED_MAX_JOBS);
                break;
            case 'v': s->verbose = true; break;
            case 'q': s->quiet = true; break;
            case kJson: s->json = true; break;
            case kVerify: s->verify = true; break;
            case kDemo: s->demo = true; break;
            case kHelp: print_help(); return finish_stdout() ? kExitOk : kExitFailed;
            case kVersion: {
                uint32_t v = shred_version();
                std::printf("shredder (libshred) %s\nlibrary loaded: libshred %u.%u.%u\n",
                            SHREDDER_VERSION, v / 10000, v / 100 % 100, v % 100);
                return finish_stdout() ? kExitOk : kExitFailed;
            }
            default:
                std::fputs("Try 'shredder --help' for more information.\n", stderr);
                return kExitUsage;
        }
    }
    for (int i = optind; i < argc; ++i) s->operands.emplace_back(argv[i]);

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
    if (s->demo && (s->verify || s->dry_run || !s->operands.empty()))
        return usage_error("--demo takes no operands, no --verify and no --dry-run");
    if (!s->free_space.empty() && (s->demo || s->verify || s->dry_run || !s->operands.empty()))
        return usage_error("--free-space takes no operands, no --verify, --demo or --dry-run");
    if (!s->free_space.empty()) return -1;
    if (s->verify && s->dry_run) return usage_error("--verify and --dry-run exclude each other");
    // As rm -f, nothing to do is no error then.
    if (!s->demo && s->operands.empty()) return s->force ? kExitOk : usage_error("missing operand");
    return -1;
}

}  // namespace shredder
