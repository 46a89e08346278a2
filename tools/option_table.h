// SPDX-License-Identifier: MIT
// option_table.h - every option of shredder, declared once.
//
// The command line parser, --help, both shell completions and the options
// section of shredder(1) are all made from kOptions (the last three by
// shredder_docs at build time), so that adding an option is adding one
// entry here and its case in parse_command_line().
#ifndef SHREDDER_OPTION_TABLE_H
#define SHREDDER_OPTION_TABLE_H

#include <shred.h>

#include <cstddef>

namespace shredder {

// What the shells offer after an option that takes an argument.
enum class completion { none, method, number, directory, file, when, how };

struct option_spec {
    int id;                 // getopt_long's value: the short letter, or above 255
    const char *long_name;  // without the dashes; null for a short option only
    char short_name;        // 0 for none
    char other_short;       // a second letter for the same option (-R), or 0
    const char *argument;   // "NAME", "N", "DIR"; null for none
    completion complete;
    const char *excludes;  // other options it overrides or conflicts with, for zsh
    bool alone;            // takes no other option or operand (--help)
    const char *brief;     // a few words, for the completions
    const char *help;      // --help text; '\n' starts a continuation line
    const char *manual;    // its paragraph in shredder(1), in roff
    bool optional = false;  // its argument may be left out (--interactive[=WHEN])
};

// The values of options with a long name only.
enum long_only : int {
    kOptAllowHardLinks = 256,
    kOptDryRun,
    kOptRequireInPlace,
    kOptFreeSpace,
    kOptProgress,
    kOptJson,
    kOptVerify,
    kOptDemo,
    kOptHelp,
    kOptVersion,
    kOptInteractive,
    kOptOneFileSystem,
    kOptPreserveRoot,
    kOptFiles0From,
    kOptListMethods,
    kOptRefused,  // the first of kRefused's, in its order
};

extern const option_spec kOptions[];
extern const size_t kOptionCount;

// Options of rm and shred that mean something the tool does not do: each
// is a usage error that says why, rather than getopt's "invalid option".
struct refused_option {
    const char *long_name;
    char short_name;  // 0 for none
    const char *why;  // the line after "shredder: "
};
extern const refused_option kRefused[];
extern const size_t kRefusedCount;

// The words --interactive and --remove take, with what each means.
struct word_entry {
    const char *word;
    int meaning;
};
enum interactive_when : int { kAskNever, kAskOnce, kAskAlways };
extern const word_entry kInteractiveWords[];
extern const size_t kInteractiveWordCount;
// The ways of removing that coreutils shred names and the tool has: it
// always wipes the name (a rename to a random name) and syncs.
extern const char *const kRemoveWords[];
extern const size_t kRemoveWordCount;

struct method_entry {
    const char *keyword;
    shred_method method;
};
extern const method_entry kMethods[];
extern const size_t kMethodCount;

}  // namespace shredder

#endif
