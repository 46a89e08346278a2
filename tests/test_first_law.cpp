// SPDX-License-Identifier: MIT
// The first law through every entry point: what was named is destroyed
// and nothing else, and a failure is never a success. One table of
// scenarios, each run through each entry point it applies to, judged by the
// end state (canaries intact, names gone or kept) and the result. A new
// entry point gets a column here and inherits every row.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixture.h"
#include "gate.h"
#include "shred.h"

namespace {

using testing_support::exists;
using testing_support::fresh_outcome;
using testing_support::make_dir;
using testing_support::options_of;
using testing_support::read_file;
using testing_support::tree_contents;
using testing_support::write_file;

// What a row hands an entry point: absolute paths, and whether the target
// is a directory to walk.
struct request {
    std::vector<std::string> paths;
    bool recursive = false;
    std::string cwd;  // where the call is made from; empty: the test's own
};

// 0 or -1, as the entry point reports it.
using entry_fn = std::function<int(const request &)>;

struct entry_point {
    const char *name;
    bool takes_several;  // all of a row's paths in one call
    bool first_tier;
    entry_fn run;
};

uint32_t flags_of(const request &r) { return r.recursive ? SHRED_FLAG_RECURSIVE : 0; }

// Each path in turn through a call of one path: the worst result.
int each(const request &r, const std::function<int(const std::string &)> &one) {
    int result = 0;
    for (const std::string &p : r.paths)
        if (one(p) != 0) result = -1;
    return result;
}

int run_shred_path(const request &r) {
    return each(r, [&](const std::string &p) {
        shred_options options = options_of(flags_of(r));
        return shred_path(p.c_str(), &options, nullptr);
    });
}

int run_path_at(const request &r, bool elsewhere) {
    return each(r, [&](const std::string &p) {
        shred_options options = options_of(flags_of(r));
        // A lookup base that is neither the working directory nor above it:
        // an absolute path ignores it, and it is never what is guarded.
        const int base = elsewhere ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD;
        const int result = shred_path_at(base, p.c_str(), &options, nullptr);
        if (base >= 0) close(base);
        return result;
    });
}

int run_shred_paths(const request &r) {
    std::vector<const char *> paths;
    for (const std::string &p : r.paths) paths.push_back(p.c_str());
    shred_options options = options_of(flags_of(r), 4);
    return shred_paths(paths.data(), paths.size(), &options, nullptr);
}

int run_job(const request &r) {
    return each(r, [&](const std::string &p) {
        shred_options options = options_of(flags_of(r));
        const int32_t job = shred_job_start(p.c_str(), &options, nullptr);
        if (job <= 0) return -1;
        return testing_support::wait_finished(job) == SHRED_JOB_DONE ? 0 : -1;
    });
}

int run_first_tier(const request &r) {
    return each(r, [&](const std::string &p) {
        struct stat status;
        const bool dir = lstat(p.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && r.recursive;
        return dir ? shred_directory_recursive(p.c_str(), SHRED_METHOD_QUICK)
                   : shred_file(p.c_str(), SHRED_METHOD_QUICK);
    });
}

// The built tool, from the request's working directory: its exit status
// tells.
int run_tool(const request &r) {
    const std::string tool = std::string(SHRED_BINARY_DIR) + "/tools/shredder";
    std::vector<std::string> args = {tool, "-f"};
    if (r.recursive) args.push_back("-r");
    for (const std::string &p : r.paths) args.push_back(p);
    const pid_t child = fork();
    if (child == 0) {
        if (!r.cwd.empty() && chdir(r.cwd.c_str()) != 0) _exit(125);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        _exit(126);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -2;
    if (!WIFEXITED(status) || WEXITSTATUS(status) >= 125) return -2;
    return WEXITSTATUS(status) == 0 ? 0 : -1;
}

const entry_point kEntryPoints[] = {
    {"shred_path", false, false, run_shred_path},
    {"shred_path_at, AT_FDCWD", false, false, [](const request &r) { return run_path_at(r, false); }},
    {"shred_path_at, a dir_fd elsewhere", false, false,
     [](const request &r) { return run_path_at(r, true); }},
    {"shred_paths", true, false, run_shred_paths},
    {"shred_job_start", false, false, run_job},
    {"first tier", false, true, run_first_tier},
    {"shredder", true, false, run_tool},
};

// One row: builds its scene under `top`, gives the request, and judges.
struct scenario {
    const char *name;
    bool several_only;  // needs all its paths in one call
    std::function<request(const std::string &top)> build;
    // The expected result of the call, and the check of what is left.
    int result;
    std::function<void(const std::string &top)> judge;
};

class first_law : public testing_support::shred_test {};

// Runs a request from its working directory, coming back after it (the
// tool's child changes to it itself).
int run_from(const entry_point &entry, const request &r) {
    if (r.cwd.empty()) return entry.run(r);
    testing_support::cwd_guard here(r.cwd);
    return entry.run(r);
}

TEST_F(first_law, every_entry_point_destroys_what_was_named_and_nothing_else) {
    const std::vector<scenario> rows = {
        {"an ancestor of the working directory", false,
         [](const std::string &top) {
             make_dir(top + "/X");
             make_dir(top + "/X/a");
             make_dir(top + "/X/a/b");
             write_file(top + "/X/a/sibling", "SIBLING");
             write_file(top + "/X/a/b/inner", "INNER");
             request r{{top + "/X/a"}, true, top + "/X/a/b"};
             return r;
         },
         -1,
         [](const std::string &top) {
             EXPECT_EQ(read_file(top + "/X/a/sibling"), "SIBLING");
             EXPECT_EQ(read_file(top + "/X/a/b/inner"), "INNER");
         }},
        {"a link inside the tree to data outside", false,
         [](const std::string &top) {
             make_dir(top + "/outside");
             write_file(top + "/outside/canary", "CANARY");
             make_dir(top + "/tree");
             write_file(top + "/tree/f", "F");
             EXPECT_EQ(symlink((top + "/outside").c_str(), (top + "/tree/link").c_str()), 0);
             EXPECT_EQ(symlink((top + "/outside/canary").c_str(), (top + "/tree/flink").c_str()),
                       0);
             return request{{top + "/tree"}, true, ""};
         },
         0,
         [](const std::string &top) {
             EXPECT_EQ(read_file(top + "/outside/canary"), "CANARY");
             EXPECT_FALSE(exists(top + "/tree/f"));
         }},
        {"a named link to a file", false,
         [](const std::string &top) {
             write_file(top + "/target", "TARGET");
             EXPECT_EQ(symlink((top + "/target").c_str(), (top + "/link").c_str()), 0);
             return request{{top + "/link"}, false, ""};
         },
         -1,
         [](const std::string &top) {
             EXPECT_EQ(read_file(top + "/target"), "TARGET");
             EXPECT_TRUE(exists(top + "/link"));
         }},
        {"a FIFO where a file was named", false,
         [](const std::string &top) {
             EXPECT_EQ(mkfifo((top + "/fifo").c_str(), 0644), 0);
             return request{{top + "/fifo"}, false, ""};
         },
         -1, [](const std::string &top) { EXPECT_TRUE(exists(top + "/fifo")); }},
        {"a file with a name outside the tree", false,
         [](const std::string &top) {
             make_dir(top + "/tree");
             write_file(top + "/tree/linked", "LINKED");
             write_file(top + "/tree/plain", "PLAIN");
             EXPECT_EQ(link((top + "/tree/linked").c_str(), (top + "/outside").c_str()), 0);
             return request{{top + "/tree"}, true, ""};
         },
         -1,
         [](const std::string &top) {
             EXPECT_EQ(read_file(top + "/outside"), "LINKED");
             EXPECT_EQ(read_file(top + "/tree/linked"), "LINKED");
             EXPECT_FALSE(exists(top + "/tree/plain"));
         }},
        {"two names of one file, both named", true,
         [](const std::string &top) {
             write_file(top + "/a", "A");
             EXPECT_EQ(link((top + "/a").c_str(), (top + "/b").c_str()), 0);
             return request{{top + "/a", top + "/b"}, false, ""};
         },
         0,
         [](const std::string &top) {
             EXPECT_FALSE(exists(top + "/a"));
             EXPECT_FALSE(exists(top + "/b"));
         }},
        {"overlapping paths", true,
         [](const std::string &top) {
             make_dir(top + "/ov");
             write_file(top + "/ov/b", "B");
             write_file(top + "/keep", "KEEP");
             return request{{top + "/ov", top + "/ov/b", top + "/ov"}, true, ""};
         },
         0,
         [](const std::string &top) {
             EXPECT_FALSE(exists(top + "/ov"));
             EXPECT_EQ(read_file(top + "/keep"), "KEEP");
         }},
    };
    shred_async_init();
    int round = 0;
    for (const scenario &row : rows) {
        for (const entry_point &entry : kEntryPoints) {
            if (row.several_only && !entry.takes_several) continue;
            SCOPED_TRACE(std::string(row.name) + " / " + entry.name);
            const std::string top = path("case" + std::to_string(round++));
            make_dir(top);
            const request r = row.build(top);
            EXPECT_EQ(run_from(entry, r), row.result);
            row.judge(top);
        }
    }
    shred_async_cleanup();
}

}  // namespace
