// SPDX-License-Identifier: MIT
// option_table.cpp - the options of shredder, each declared once.
#include "option_table.h"

namespace shredder {

// Pairs each keyword with the library's constant for it. The keywords are also spelled out by hand
// in the help and manual strings of the "method" entry in kOptions, so a method added, renamed or
// dropped here needs the same change in both texts. Nothing marks the end of the array, and a
// reader has to stop at kMethodCount. The definition is const yet visible to other files only
// because the included header declares it extern; without that declaration it would be local to
// this file.
const method_entry kMethods[] = {{"quick", SHRED_METHOD_QUICK},
                                 {"dod3", SHRED_METHOD_DOD_3PASS},
                                 {"dod7", SHRED_METHOD_DOD_7PASS},
                                 {"gutmann", SHRED_METHOD_GUTMANN},
                                 {"custom", SHRED_METHOD_CUSTOM}};
// Dividing the size of the array by that of one element gives 5 here, and follows the list by
// itself when an entry is added. It has to be computed in this file, where the array is complete:
// the header declares it without a length, and sizeof does not compile on such a type. Being a
// constant expression, it is set before any code runs.
const size_t kMethodCount = sizeof kMethods / sizeof kMethods[0];

const option_spec kOptions[] = {
    {'m', "method", 'm', 0, "NAME", completion::method, nullptr, false, "how to overwrite",
     "how to overwrite: quick (one random pass, the default),\n"
     "  dod3 (0x00, 0xFF, random), dod7 (7 passes),\n"
     "  gutmann (35 passes), custom (needs -n)",
     "How to overwrite:\n"
     ".B quick\n"
     "(one random pass, the default),\n"
     ".B dod3\n"
     "(0x00, 0xFF, random),\n"
     ".B dod7\n"
     "(the 3-pass scheme twice, then random),\n"
     ".B gutmann\n"
     "(Gutmann's 35 passes),\n"
     ".B custom\n"
     "(needs\n"
     ".BR \\-n )."},
    {'n', "passes", 'n', 0, "N", completion::number, nullptr, false,
     "custom method with N passes (1-100)",
     "custom method (implied) with N passes, 1 to 100:\n"
     "  0x00, 0xFF, random, 0x00, 0xFF, random, ... so that\n"
     "  -n 1 writes only zeros and -n 2 no random pass",
     "The custom method with\n"
     ".I N\n"
     "passes, 1 to 100 (implies\n"
     ".BR \"\\-m custom\" ).\n"
     "The passes cycle 0x00, 0xFF, random: so\n"
     ".B \\-n 1\n"
     "writes only zeros,\n"
     ".B \\-n 2\n"
     "zeros then ones, and random data comes from the third pass on.\n"
     ".B shredder\n"
     "says so on standard error for\n"
     ".B \\-n 1\n"
     "and\n"
     ".BR \"\\-n 2\" ."},
    {'z', "zero", 'z', 0, nullptr, completion::none, nullptr, false, "add a final pass of zeros",
     "add a final pass of zeros, to hide the shredding",
     "Add a final pass of zeros after the method's passes, to hide the\n"
     "shredding."},
    {'u', "remove", 'u', 0, "HOW", completion::how, nullptr, false,
     "remove each file after overwriting (the default)",
     "remove each file after overwriting it: always done,\n"
     "  accepted as shred has it; HOW may be wipesync or wipe",
     "Remove each file after overwriting it, renaming it to a random name\n"
     "first and syncing its directory: always done, accepted as\n"
     ".BR shred (1)\n"
     "spells it.\n"
     ".I HOW\n"
     "may be\n"
     ".B wipesync\n"
     "or\n"
     ".BR wipe ,\n"
     "which the tool does (it syncs in both cases);\n"
     ".B unlink\n"
     "(removing the name without wiping it) is refused.",
     true},
    {'x', "exact", 'x', 0, nullptr, completion::none, nullptr, false,
     "never round sizes up (always so)",
     "do not round sizes up: passes never write past the\n"
     "  end of a file; accepted as shred has it",
     "Do not round file sizes up to a whole block: the passes never write past\n"
     "the end of a file, so this is always so; accepted as\n"
     ".BR shred (1)\n"
     "spells it."},
    {'r', "recursive", 'r', 'R', nullptr, completion::none, nullptr, false,
     "shred directories and everything in them",
     "shred directories and everything in them; symbolic\n"
     "  links, FIFOs, sockets and device nodes inside are\n"
     "  removed (never what they point to), as rm -r does",
     "Shred directories and everything in them."},
    {kOptAllowHardLinks, "allow-hard-links", 0, 0, nullptr, completion::none, nullptr, false,
     "also shred files that have other hard links",
     "also shred files that have other hard links: their\n"
     "  data then vanishes from every name",
     "Also shred files that have other hard links."},
    {'f', "force", 'f', 0, nullptr, completion::none, "-i -I --interactive", false,
     "ignore nonexistent files, never prompt", "ignore nonexistent files, never prompt",
     "Ignore nonexistent operands, never prompt (not even for a write-protected\n"
     "file). As in\n"
     ".BR rm (1),\n"
     "the last of\n"
     ".BR \\-f ,\n"
     ".B \\-i\n"
     "and\n"
     ".B \\-I\n"
     "decides; with\n"
     ".B \\-f\n"
     "and no operand,\n"
     ".B shredder\n"
     "exits 0."},
    {'i', nullptr, 'i', 0, nullptr, completion::none, "-f --force -I --interactive", false,
     "prompt before every operand", "prompt before every operand",
     "Prompt before every operand: \"shred regular file 'a'?\", \"shred directory\n"
     "\\&'d' and everything in it?\", \"shred write-protected regular file 'r'?\".\n"
     "An answer beginning with y or Y is yes.\n"
     "Unlike\n"
     ".BR rm (1),\n"
     "the question is asked once per operand, not for every file inside a\n"
     "directory, and all questions come before the work starts.\n"
     "An operand inside a directory that is declined is asked about on its own."},
    {'I', nullptr, 'I', 0, nullptr, completion::none, "-f --force -i --interactive", false,
     "prompt once before more than three operands or recursion",
     "prompt once before shredding more than three operands,\n"
     "  or when shredding recursively",
     "Prompt once before shredding more than three operands, or when shredding\n"
     "recursively: \"shred 4 arguments?\"."},
    {kOptInteractive, "interactive", 0, 0, "WHEN", completion::when, "-f --force -i -I", false,
     "prompt according to WHEN: never, once or always",
     "prompt according to WHEN: never, once (-I) or always\n"
     "  (-i, also without WHEN), as rm has it",
     "Prompt according to\n"
     ".IR WHEN ,\n"
     "as\n"
     ".BR rm (1)\n"
     "has it:\n"
     ".B never\n"
     "(or\n"
     ".BR no ,\n"
     ".BR none ),\n"
     "not even for a write-protected file, though a missing operand stays an\n"
     "error unlike with\n"
     ".BR \\-f ;\n"
     ".B once\n"
     "as\n"
     ".BR \\-I ;\n"
     ".B always\n"
     "(or\n"
     ".BR yes ,\n"
     "or no\n"
     ".IR WHEN )\n"
     "as\n"
     ".BR \\-i .",
     true},
    {kOptOneFileSystem, "one-file-system", 0, 0, nullptr, completion::none, nullptr, false,
     "stay on each operand's file system (always so)",
     "leave in place what lies on another file system than\n"
     "  its operand: always so, accepted as rm has it",
     "Leave in place, inside a walk, what lies on another file system than its\n"
     "operand (a mount point, a bind mount): always so, accepted as\n"
     ".BR rm (1)\n"
     "spells it."},
    {kOptPreserveRoot, "preserve-root", 0, 0, nullptr, completion::none, nullptr, false,
     "refuse the root directory (always so)",
     "refuse to shred '/': always so, accepted as rm has it",
     "Refuse to shred the root directory: always so, accepted as\n"
     ".BR rm (1)\n"
     "spells it."},
    {kOptFiles0From, "files0-from", 0, 0, "F", completion::file, nullptr, false,
     "read the operands from F, NUL-separated",
     "read the operands, each ended by a NUL byte, from\n"
     "  file F (\"-\": standard input), as du and wc do;\n"
     "  then no FILE operand may be given",
     "Read the operands from the file\n"
     ".IR F ,\n"
     "each ended by a NUL byte (the last one may lack it), as\n"
     ".BR du (1)\n"
     "and\n"
     ".BR wc (1)\n"
     "do;\n"
     ".B \\-\n"
     "reads them from standard input.\n"
     "Any byte but NUL may be in a name: a newline, a leading dash, bytes that\n"
     "are not UTF-8. No\n"
     ".I FILE\n"
     "operand may be given beside it; an empty name is an operand that does not\n"
     "exist. The whole list is read before anything is touched: a list that\n"
     "cannot be read ends the run with status 1, having changed nothing."},
    {kOptDryRun, "dry-run", 0, 0, nullptr, completion::none, nullptr, false,
     "list what would be destroyed; change nothing", "list what would be destroyed; change nothing",
     "List what would be destroyed (\"would shred 'd/a'\", \"would remove 'd/l'\",\n"
     "\"would remove directory 'd'\") and what would stay, and change nothing.\n"
     "The exit status says whether a real run would leave anything.\n"
     "Nothing is asked."},
    {kOptRequireInPlace, "require-in-place", 0, 0, nullptr, completion::none, nullptr, false,
     "fail for every file not proven overwritten in place",
     "fail for every file whose overwrite the file system\n"
     "  does not prove to have landed on its old blocks",
     "Fail for every file whose overwrite the file system does not prove to have\n"
     "landed on its old blocks (its extent map after each pass): such a file is\n"
     "overwritten and removed all the same, and named on standard error."},
    {kOptFreeSpace, "free-space", 0, 0, "DIR", completion::directory, nullptr, false,
     "overwrite the free space of DIR's file system",
     "overwrite the free space of the file system holding\n"
     "  DIR with the method's passes (no FILE operands), where\n"
     "  blocks a copy-on-write file system moved away lie",
     "Overwrite the free space of the file system holding\n"
     ".I DIR\n"
     "with the method's passes, through files in a fresh hidden directory there\n"
     "that are removed at the end (no\n"
     ".I FILE\n"
     "operands). This reaches the old blocks that a copy-on-write file system\n"
     "moved away from, and journal copies."},
    {'j', "jobs", 'j', 0, "N", completion::number, nullptr, false,
     "use at most N threads in all, shared between operands",
     "use at most N threads in all (1 to 128), shared\n"
     "  between operands: up to N operands at once, and a\n"
     "  share of the N for each one's files; without -j,\n"
     "  one operand at a time with the library's default\n"
     "  of threads for its files; beside each thread, at\n"
     "  most one io_uring worker of the kernel",
     "Use at most\n"
     ".I N\n"
     "threads in all, the tool's own included (1 to 128). Without\n"
     ".BR \\-j ,\n"
     "operands are shredded one at a time, each with the library's own choice\n"
     "of threads for its files (eight, each keeping many files' syncs in\n"
     "flight together).\n"
     "They are shared between the operands: up to\n"
     ".I N\n"
     "operands are shredded at once, and each running operand gets an equal\n"
     "share of the\n"
     ".I N\n"
     "for the files of its tree or the random data of a large file\n"
     "(a share of three or more threads lets one operand use them all).\n"
     "The kernel runs what a thread's io_uring cannot complete at once (its\n"
     "syncs) in workers of its own (iou-wrk), listed among the process's tasks:\n"
     "with\n"
     ".BR \\-j ,\n"
     "each thread has at most one beside it, so that the process has at most\n"
     ".RI 2 N\n"
     "tasks; without it, the kernel's own bound applies."},
    {'v', "verbose", 'v', 0, nullptr, completion::none, "-q --quiet", false,
     "print a line for every file and directory removed",
     "print a line for every file and directory removed",
     "Print a line for every file shredded (\"shredded 'a'\"), link or special\n"
     "file removed (\"removed 'd/l'\") and directory removed (\"removed directory\n"
     "\\&'d'\"), on standard output, as\n"
     ".B rm \\-v\n"
     "does."},
    {'q', "quiet", 'q', 0, nullptr, completion::none, "-v --verbose --progress", false,
     "no progress line, no warnings", "no progress line, no storage warnings, no notes",
     "No progress line, no storage warnings and no notes. Errors are still\n"
     "printed."},
    {kOptProgress, "progress", 0, 0, nullptr, completion::none, "-q --quiet", false,
     "show progress even off a terminal",
     "show progress off a terminal too: a plain line on\n"
     "  standard error every 5 seconds, for logs",
     "Show progress also when standard error is not a terminal, or is a dumb\n"
     "one: a plain line every 5 seconds (the first at once), such as\n"
     ".PP\n"
     ".RS\n"
     ".nf\n"
     "shredder: progress: 'big'  42%  1.2 GiB/2.8 GiB  pass 2/3  150.0 MiB/s  0:12 left\n"
     ".fi\n"
     ".RE\n"
     ".IP\n"
     "which suits a log. On a terminal the live line is drawn anyway."},
    {kOptJson, "json", 0, 0, nullptr, completion::none, nullptr, false,
     "JSON records on standard output",
     "one JSON record per line on standard output, in\n"
     "  place of the lines of -v and --dry-run",
     "Print JSON records on standard output instead of the lines of\n"
     ".B \\-v\n"
     "and\n"
     ".BR \\-\\-dry\\-run ;\n"
     "see\n"
     ".BR \"JSON RECORDS\" .\n"
     "Errors still go to standard error as well."},
    {kOptVerify, "verify", 0, 0, nullptr, completion::none, nullptr, false,
     "report whether each file looks overwritten; change nothing",
     "change nothing; report whether each file looks\n"
     "  overwritten (its first 4096 bytes)",
     "Change nothing; report whether each file looks overwritten: its first\n"
     "4096 bytes are empty, all 0x00, all 0xFF, or less than 85% text\n"
     "(printable ASCII, tabs, line ends and valid UTF-8 characters).\n"
     "A heuristic, not a proof.\n"
     "Each operand is examined before it is opened: anything but a regular\n"
     "file (a FIFO, a device, a symbolic link) is never opened."},
    {kOptDemo, "demo", 0, 0, nullptr, completion::none, nullptr, true,
     "shred a sample tree in a temporary directory", "shred a sample tree in a temporary directory",
     "Make a sample tree in a temporary directory\n"
     ".RB ( $TMPDIR ,\n"
     "else\n"
     ".IR /tmp )\n"
     "and shred it with the progress line. With\n"
     ".BR \\-\\-json ,\n"
     "only JSON records are written."},
    {kOptListMethods, "list-methods", 0, 0, nullptr, completion::none, nullptr, false,
     "list the methods with their passes and exit",
     "list the methods with their passes, one per line (as\n"
     "  JSON records with --json), and exit",
     "List the methods, one per line: the keyword of\n"
     ".BR \\-m ,\n"
     "the number of passes and the display name, such as\n"
     ".PP\n"
     ".RS\n"
     ".nf\n"
     "dod3      3  DOD 5220.22-M (3-pass)\n"
     ".fi\n"
     ".RE\n"
     ".IP\n"
     "and exit; with\n"
     ".BR \\-\\-json ,\n"
     "one\n"
     ".B method\n"
     "record per method (see\n"
     ".BR \"JSON RECORDS\" )."},
    {kOptHelp, "help", 0, 0, nullptr, completion::none, nullptr, true, "display the help and exit",
     "display this help and exit", "Display the help and exit."},
    {kOptVersion, "version", 0, 0, nullptr, completion::none, nullptr, true,
     "output version information and exit", "output version information and exit",
     "Output the version of the tool and of the library loaded, the copyright\n"
     "and the licence, and exit."},
};
// Gives 20 for the list above; the comma after the last entry adds no element. As with the
// methods, there is no end marker, so a loop over kOptions needs this bound. An end test on a null
// long_name would stop too early, at the entry for -i, and a zero short_name appears first at
// --allow-hard-links.
const size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

const refused_option kRefused[] = {
    {"no-preserve-root", 0,
     "--no-preserve-root has no equivalent: the root directory is always refused"},
    {"dir", 'd',
     "-d (--dir) has no equivalent: a directory is shredded only with -r, with everything "
     "in it"},
    {"size", 's',
     "-s (--size) has no equivalent: every byte of a file is overwritten, and then the file "
     "is removed"},
};
const size_t kRefusedCount = sizeof kRefused / sizeof kRefused[0];

const word_entry kInteractiveWords[] = {{"never", kAskNever}, {"no", kAskNever},
                                        {"none", kAskNever},  {"once", kAskOnce},
                                        {"always", kAskAlways}, {"yes", kAskAlways}};
const size_t kInteractiveWordCount = sizeof kInteractiveWords / sizeof kInteractiveWords[0];

const char *const kRemoveWords[] = {"wipesync", "wipe"};
const size_t kRemoveWordCount = sizeof kRemoveWords / sizeof kRemoveWords[0];

}  // namespace shredder
