// SPDX-License-Identifier: MIT
// The directory walker: its checks, which entries reach the engine, the
// propagation of failures, cancellation, swapped directories and deep trees,
// and the result of every entry (unexaminable entries, inaccessible
// directories, trees deeper than the path limit).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "shred.h"
#include "swap.h"

namespace {

using interpose::fn;
using testing_support::begin_case;
using testing_support::can_exchange;
using testing_support::exchange_names;
using testing_support::exists;
using testing_support::list_dir;
using testing_support::make_dir;
using testing_support::msg;
using testing_support::racer;
using testing_support::read_file;
using testing_support::run_in_child;
using testing_support::swap_at_call;
using testing_support::write_file;

constexpr const char *kSafety = "Safety violation: refusing to shred root or working directory: %s";

// Every entry below `root` as "relative/path:type:size", sorted: a snapshot
// that shows whether anything was touched.
void collect(const std::string &root, const std::string &relative, std::vector<std::string> &out) {
    for (const std::string &name : list_dir(root + relative)) {
        std::string entry = relative + "/" + name;
        struct stat status;
        if (lstat((root + entry).c_str(), &status) != 0) continue;
        out.push_back(entry + ":" + std::to_string(status.st_mode & S_IFMT) + ":" +
                      std::to_string(S_ISDIR(status.st_mode) ? 0 : status.st_size));
        if (S_ISDIR(status.st_mode)) collect(root, entry, out);
    }
}

std::vector<std::string> snapshot(const std::string &root) {
    std::vector<std::string> out;
    collect(root, "", out);
    return out;
}

int mkfifo_at(const std::string &path) { return mkfifo(path.c_str(), 0644); }

// Binds a unix socket at `path` and closes it, leaving the socket file.
bool make_socket(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    return bound;
}

// Builds a chain of `depth` directories named `name` below the directory
// `fd` through relative calls only (the paths may grow past any limit) and
// returns a descriptor of the deepest one (-1, and a failed test, if a
// level could not be made); `fd` is consumed.
int make_chain(int fd, const std::string &name, int depth) {
    if (fd < 0) ADD_FAILURE() << "no directory to build a chain in: " << strerror(errno);
    for (int level = 0; level < depth && fd >= 0; ++level) {
        if (mkdirat(fd, name.c_str(), 0755) != 0)
            ADD_FAILURE() << "cannot create level " << level + 1 << ": " << strerror(errno);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) ADD_FAILURE() << "cannot open level " << level + 1 << ": " << strerror(errno);
        close(fd);
        fd = next;
    }
    return fd;
}

void write_at(int dir_fd, const char *name, const std::string &content) {
    int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
}

class walker : public testing_support::shred_test {};

// ---------------------------------------------------------------- checks

TEST_F(walker, checks_refuse_with_their_message_and_touch_nothing) {
    write_file(path("file"), "content");
    make_dir(path("dir"));
    write_file(path("dir/inner"), "content");
    std::string missing = path("missing");
    std::string file = path("file");
    std::string dir = path("dir");
    struct check_case {
        const char *target;
        std::string message;
        int open_error;  // injected into the opening of the directory
    } cases[] = {
        {nullptr, "Invalid directory path: NULL or empty", 0},
        {"", "Invalid directory path: NULL or empty", 0},
        {missing.c_str(), msg("Directory not found: %s (%s)", missing.c_str(), strerror(ENOENT)),
         0},
        {file.c_str(), msg("Path is not a directory: %s", file.c_str()), 0},
        {dir.c_str(), msg("Failed to open directory: %s (%s)", dir.c_str(), strerror(EACCES)),
         EACCES},
        {dir.c_str(), msg("Failed to open directory: %s (%s)", dir.c_str(), strerror(EMFILE)),
         EMFILE},
    };
    std::vector<std::string> before = snapshot(dir_.path());
    for (const check_case &c : cases) {
        SCOPED_TRACE(c.message);
        begin_case();
        if (c.open_error != 0) {
            interpose::match_path(interpose::fn::openat, "dir");
            interpose::fail(interpose::fn::openat, c.open_error);
        }
        EXPECT_EQ(shred_directory_recursive(c.target, SHRED_METHOD_QUICK), -1);
        EXPECT_EQ(shred_last_error(), c.message);
        EXPECT_EQ(snapshot(dir_.path()), before);
    }
}

// Every way of naming the root, the working directory or its parent is
// refused. A mistake here would walk the whole machine, so the walks run only
// in a child confined to a small tree of the test's own by chroot.
TEST_F(walker, refuses_root_and_working_directory_only_inside_chroot) {
    make_dir(path("a"));
    make_dir(path("a/cwd"));
    make_dir(path("a/cwd/sub"));
    write_file(path("top_file"), "top");
    write_file(path("a/parent_file"), "parent");
    write_file(path("a/cwd/cwd_file"), "cwd");
    write_file(path("a/cwd/sub/sub_file"), "sub");
    ASSERT_EQ(symlink("/", path("a/cwd/root_link").c_str()), 0);
    ASSERT_EQ(symlink("/a/cwd", path("a/cwd/cwd_link").c_str()), 0);
    ASSERT_EQ(symlink(".", path("a/cwd/dot_link").c_str()), 0);
    ASSERT_EQ(symlink("..", path("a/cwd/parent_link").c_str()), 0);
    std::vector<std::string> before = snapshot(dir_.path());

    static const char *const kPaths[] = {
        "/",
        ".",
        "..",
        "//",
        "/.",
        "./",
        "../",
        "./..",
        "/a/cwd",
        "/a/cwd/",
        "/a",
        "/a/../a/cwd",
        "root_link",
        "cwd_link",
        "dot_link",
        "parent_link",
        "/a/cwd/root_link/",
    };
    constexpr int kChrootRefused = 77;
    std::string root = dir_.path();
    int status = run_in_child([&root] {
        if (chroot(root.c_str()) != 0) return kChrootRefused;
        if (chdir("/a/cwd") != 0) return 1;
        for (size_t k = 0; k < sizeof kPaths / sizeof kPaths[0]; ++k) {
            if (shred_directory_recursive(kPaths[k], SHRED_METHOD_QUICK) != -1 ||
                shred_last_error() != msg(kSafety, kPaths[k]))
                return 10 + static_cast<int>(k);
        }
        return 0;
    });
    if (status == kChrootRefused) GTEST_SKIP() << "chroot is refused here";
    EXPECT_EQ(status, 0) << "first path not refused: "
                         << (status >= 10 ? kPaths[status - 10] : "(setup)");
    EXPECT_EQ(snapshot(dir_.path()), before);
}

// ---------------------------------------------------------------- walks

TEST_F(walker, empty_directory_is_removed) {
    for (int recursive : {0, 1}) {
        make_dir(path("empty"));
        EXPECT_EQ(
            shred_dir_internal(path("empty").c_str(), SHRED_METHOD_QUICK, 1, recursive, nullptr),
            0);
        EXPECT_FALSE(exists(path("empty"))) << "recursive " << recursive;
    }
}

TEST_F(walker, shreds_files_and_descends_only_when_recursive) {
    struct tree_case {
        bool recursive;
        shred_method method;
        const char *passes;  // as the statistics report the last file
    } cases[] = {{false, SHRED_METHOD_CUSTOM, "\"passes_completed\":1"},
                 {true, SHRED_METHOD_DOD_3PASS, "\"passes_completed\":3"}};
    for (const tree_case &c : cases) {
        SCOPED_TRACE(c.recursive ? "recursive" : "flat");
        std::string top = path(c.recursive ? "rec" : "flat");
        make_dir(top);
        for (const char *name : {"plain", ".hidden", "...", "..x"})
            write_file(top + "/" + name, "data of " + std::string(name));
        make_dir(top + "/sub");
        make_dir(top + "/sub/deeper");
        write_file(top + "/sub/inner", "inner");
        write_file(top + "/sub/deeper/deep", "deep");
        std::vector<std::string> sub_before = snapshot(top + "/sub");

        int result = c.recursive ? shred_directory_recursive(top.c_str(), c.method)
                                 : shred_directory(top.c_str(), c.method);
        EXPECT_EQ(result, 0);
        EXPECT_STREQ(shred_last_error(), "No error");
        EXPECT_NE(strstr(shred_stats_json(), c.passes), nullptr) << shred_stats_json();
        if (c.recursive) {
            EXPECT_FALSE(exists(top));
        } else {
            EXPECT_EQ(list_dir(top), std::vector<std::string>{"sub"});
            EXPECT_EQ(snapshot(top + "/sub"), sub_before);
        }
    }
}

TEST_F(walker, leaves_links_fifos_and_sockets_in_place) {
    make_dir(path("outside"));
    write_file(path("outside/target"), "target");
    make_dir(path("outside/target_dir"));
    write_file(path("outside/target_dir/inner"), "inner");
    std::vector<std::string> outside_before = snapshot(path("outside"));
    for (int recursive : {0, 1}) {
        SCOPED_TRACE(recursive);
        std::string top = path("top" + std::to_string(recursive));
        make_dir(top);
        write_file(top + "/file", "file");
        ASSERT_EQ(symlink(path("outside/target").c_str(), (top + "/file_link").c_str()), 0);
        ASSERT_EQ(symlink(path("outside/target_dir").c_str(), (top + "/dir_link").c_str()), 0);
        ASSERT_EQ(mkfifo_at(top + "/fifo"), 0);
        ASSERT_TRUE(make_socket(top + "/socket"));

        EXPECT_EQ(shred_dir_internal(top.c_str(), SHRED_METHOD_QUICK, 1, recursive, nullptr), 0);
        EXPECT_EQ(list_dir(top),
                  (std::vector<std::string>{"dir_link", "fifo", "file_link", "socket"}));
        EXPECT_EQ(snapshot(path("outside")), outside_before);
        EXPECT_EQ(read_file(path("outside/target")), "target");
    }
}

TEST_F(walker, top_path_link_to_directory_is_followed_and_both_remain) {
    make_dir(path("target"));
    write_file(path("target/file"), "file");
    ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
    EXPECT_EQ(shred_directory_recursive(path("link").c_str(), SHRED_METHOD_QUICK), 0);
    EXPECT_STREQ(shred_last_error(), "No error");
    EXPECT_TRUE(exists(path("link")));
    EXPECT_TRUE(exists(path("target")));
    EXPECT_TRUE(list_dir(path("target")).empty());
}

// One file the engine refuses: the rest of the tree is shredded, sibling
// directories without failures go, the file's ancestors stay, and its
// message is the walk's.
TEST_F(walker, failed_file_keeps_its_ancestors_and_its_message) {
    std::string top = path("top");
    make_dir(top);
    make_dir(top + "/keep");
    make_dir(top + "/sibling");
    make_dir(top + "/sibling/deep");
    for (const char *name : {"/a", "/keep/bad", "/keep/b", "/sibling/c", "/sibling/deep/d"})
        write_file(top + name, "data");
    interpose::match_path(interpose::fn::openat, "bad");
    interpose::fail(interpose::fn::openat, EACCES);

    EXPECT_EQ(shred_directory_recursive(top.c_str(), SHRED_METHOD_QUICK), -1);
    EXPECT_EQ(shred_last_error(), msg("Failed to open file for writing: %s/keep/bad (%s)",
                                      top.c_str(), strerror(EACCES)));
    EXPECT_EQ(list_dir(top), std::vector<std::string>{"keep"});
    EXPECT_EQ(list_dir(top + "/keep"), std::vector<std::string>{"bad"});
    EXPECT_EQ(read_file(top + "/keep/bad"), "data");
}

// A directory that cannot be read to its end is a failure: the entries
// never listed were not shredded.
TEST_F(walker, read_error_fails_the_walk_and_keeps_the_directory) {
    std::string top = path("top");
    make_dir(top);
    make_dir(top + "/sub");
    write_file(top + "/sub/f", "data");
    write_file(top + "/g", "data");
    interpose::fail(interpose::fn::readdir, EIO, /*skip=*/0, /*times=*/1);

    EXPECT_EQ(shred_directory_recursive(top.c_str(), SHRED_METHOD_QUICK), -1);
    EXPECT_EQ(shred_last_error(),
              msg("Failed to read directory: %s (%s)", top.c_str(), strerror(EIO)));
    EXPECT_EQ(read_file(top + "/g"), "data");
    EXPECT_EQ(read_file(top + "/sub/f"), "data");
}

// Children of a path ending in "/" are named with two slashes; a
// subdirectory that cannot be opened (here: no descriptor left) is a failed
// child with its own message.
TEST_F(walker, trailing_slash_and_unopenable_subdirectory) {
    std::string top = path("top") + "/";
    make_dir(top);
    make_dir(top + "sub");
    write_file(top + "a", "a");
    write_file(top + "sub/b", "b");
    interpose::match_path(interpose::fn::openat, "sub");
    interpose::fail(interpose::fn::openat, EMFILE);

    EXPECT_EQ(shred_directory_recursive(top.c_str(), SHRED_METHOD_QUICK), -1);
    EXPECT_EQ(shred_last_error(),
              msg("Failed to open directory: %s/sub (%s)", top.c_str(), strerror(EMFILE)));
    EXPECT_EQ(list_dir(top), std::vector<std::string>{"sub"});
    EXPECT_EQ(read_file(top + "sub/b"), "b");

    interpose::reset();
    EXPECT_EQ(shred_directory_recursive(top.c_str(), SHRED_METHOD_QUICK), 0);
    EXPECT_FALSE(exists(path("top")));
}

// Real exhaustion of descriptors, deep in a tree: a clean failure.
TEST_F(walker, running_out_of_descriptors_fails_cleanly) {
    std::string top = path("top");
    make_dir(top);
    int deepest = make_chain(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "d", 64);
    ASSERT_GE(deepest, 0);
    write_at(deepest, "file", "file");
    close(deepest);
    int status = run_in_child([&top] {
        // New descriptors take the lowest free numbers: leave a few of them.
        int lowest_free = dup(0);
        close(lowest_free);
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(lowest_free) + 8;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
        if (shred_directory_recursive(top.c_str(), SHRED_METHOD_QUICK) != -1) return 2;
        std::string message = shred_last_error();
        std::string tail = std::string(" (") + strerror(EMFILE) + ")";
        if (message.rfind("Failed to open directory: " + top + "/d/d", 0) != 0) return 3;
        if (message.size() < tail.size() ||
            message.compare(message.size() - tail.size(), tail.size(), tail) != 0)
            return 4;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(exists(top + "/d"));
}

// An entry whose path would not fit 4095 characters is a failed child; it is
// neither examined nor shredded under a shortened path.
TEST_F(walker, entry_with_too_long_path_is_failed_child) {
    std::string top = path("top");
    make_dir(top);
    write_file(top + "/file", "file");
    const std::string name(200, 'n');
    std::string deepest_path = top;
    int levels = 0;
    while (deepest_path.size() + 1 + name.size() <= 4095) {
        deepest_path += "/" + name;
        ++levels;
    }
    int deepest = make_chain(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), name, levels);
    ASSERT_GE(deepest, 0);
    int too_long = make_chain(dup(deepest), name, 1);
    ASSERT_GE(too_long, 0);
    write_at(too_long, "victim", "victim");
    // The fixture's cleanup works by path: take the part out of its reach
    // away by descriptor, whatever the outcome.
    struct cleanup {
        int parent, child;
        const std::string &name;
        ~cleanup() {
            unlinkat(child, "victim", 0);
            close(child);
            unlinkat(parent, name.c_str(), AT_REMOVEDIR);
            close(parent);
        }
    } guard{deepest, too_long, name};

    EXPECT_EQ(shred_directory_recursive(top.c_str(), SHRED_METHOD_QUICK), -1);
    std::string message = msg("Path too long: %s/%s", deepest_path.c_str(), name.c_str());
    EXPECT_EQ(shred_last_error(), message.substr(0, 1023));
    struct stat status;
    EXPECT_EQ(fstatat(too_long, "victim", &status, 0), 0);
    EXPECT_EQ(status.st_size, 6);
    EXPECT_FALSE(exists(top + "/file"));
}

// About 2000 levels, the deepest tree a path allows, on a thread with the
// default stack size.
TEST_F(walker, deepest_tree_is_shredded_on_a_default_thread) {
    std::string top = path("top");
    const int depth = std::min<int>(2000, static_cast<int>(4095 - top.size() - 2) / 2);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlim_t needed = static_cast<rlim_t>(depth) + 256;
    if (saved.rlim_cur < needed) {
        struct rlimit raised = saved;
        raised.rlim_cur = needed;
        if (raised.rlim_max < needed) raised.rlim_max = needed;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) GTEST_SKIP() << "descriptor limit too low";
    }
    make_dir(top);
    int deepest = make_chain(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "d", depth);
    ASSERT_GE(deepest, 0);
    write_at(deepest, "f", "bottom");
    close(deepest);

    int result = 1;
    std::thread worker(
        [&] { result = shred_directory_recursive(top.c_str(), SHRED_METHOD_QUICK); });
    worker.join();
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(shred_last_error(), "No error");
    EXPECT_FALSE(exists(top));
}

// The extended walk goes as deep as its level limit through descriptors; a
// directory below that is kept and reported like one that cannot be
// opened, and what it holds is untouched.
TEST_F(walker, directory_past_the_depth_limit_is_kept_with_an_event) {
    constexpr int kLevels = 2049;  // the walk's own top is the first level
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const rlim_t needed = static_cast<rlim_t>(kLevels) + 256;
    if (saved.rlim_cur < needed) {
        struct rlimit raised = saved;
        raised.rlim_cur = needed;
        if (raised.rlim_max < needed) raised.rlim_max = needed;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) GTEST_SKIP() << "descriptor limit too low";
    }
    const std::string top = path("top");
    make_dir(top);
    int deepest = make_chain(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "d", kLevels);
    ASSERT_GE(deepest, 0);
    write_at(deepest, "f", "bottom");

    testing_support::event_log log;
    shred_options options = testing_support::options_of(SHRED_FLAG_RECURSIVE);
    options.on_event = testing_support::event_log::record;
    options.user = &log;
    shred_outcome outcome = testing_support::fresh_outcome();
    const int result = shred_path(top.c_str(), &options, &outcome);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(outcome.error, ENAMETOOLONG);
    const auto too_deep = std::count_if(log.events.begin(), log.events.end(), [](const auto &e) {
        return e.kind == SHRED_EVENT_DIR_KEPT && e.reason == SHRED_REASON_UNREADABLE &&
               e.error == ENAMETOOLONG;
    });
    EXPECT_EQ(too_deep, 1);
    // The one too deep, and every level above it.
    EXPECT_EQ(outcome.dirs_kept, kLevels + 1);
    struct stat status;
    EXPECT_EQ(fstatat(deepest, "f", &status, 0), 0);
    close(deepest);

    // The chain is too deep for the fixture's cleanup: taken down level by
    // level through descriptors.
    std::vector<int> levels{open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    while (levels.back() >= 0) levels.push_back(openat(levels.back(), "d", O_RDONLY | O_DIRECTORY));
    levels.pop_back();
    unlinkat(levels.back(), "f", 0);
    for (size_t k = levels.size() - 1; k > 0; --k) {
        close(levels[k]);
        EXPECT_EQ(unlinkat(levels[k - 1], "d", AT_REMOVEDIR), 0);
    }
    close(levels[0]);
    setrlimit(RLIMIT_NOFILE, &saved);
}

// ---------------------------------------------------------------- cancellation

int32_t *g_flag_to_raise = nullptr;

void raise_flag(int32_t, int32_t, int64_t, int64_t, int64_t) { *g_flag_to_raise = 1; }

// The flag set beforehand stops the walk at its first entry; set while the
// first file is shredded, it stops the walk at the next entry, and every
// level unwinds with the walker's message.
TEST_F(walker, cancellation_stops_at_the_next_entry) {
    struct cancel_case {
        int32_t flag;
        size_t files_left;
    } cases[] = {{1, 3}, {0, 2}};
    for (const cancel_case &c : cases) {
        SCOPED_TRACE(c.flag);
        std::string top = path("top" + std::to_string(c.flag));
        make_dir(top);
        make_dir(top + "/sub");
        for (const char *name : {"/sub/a", "/sub/b", "/sub/c"}) write_file(top + name, "data");
        int32_t flag = c.flag;
        g_flag_to_raise = &flag;
        shred_context context{&flag, 7, raise_flag};

        EXPECT_EQ(shred_dir_internal(top.c_str(), SHRED_METHOD_QUICK, 1, 1, &context), -1);
        EXPECT_STREQ(shred_last_error(), "Directory shredding cancelled by user");
        EXPECT_EQ(list_dir(top + "/sub").size(), c.files_left);
    }
}

// A named directory that may not be read or searched (mode 0 or 0100), as
// an unprivileged user with -r: removed when empty, as a walk removes one
// it meets, in both tiers; one that holds a file is kept, its file
// untouched, with a message saying its contents could not be reached.
TEST_F(walker, named_directory_that_cannot_be_read_is_removed_when_empty) {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    const std::string d = path("d");
    struct case_t {
        mode_t mode;
        bool holds_a_file;
    } cases[] = {{0000, false}, {0100, false}, {0000, true}};
    for (const case_t &c : cases) {
        for (int tier : {1, 3}) {
            SCOPED_TRACE(std::to_string(c.mode) + (c.holds_a_file ? " holding a file" : " empty") +
                         (tier == 1 ? ", first tier" : ", extended"));
            make_dir(d);
            if (c.holds_a_file) write_file(d + "/f", "kept");
            ASSERT_EQ(chown(d.c_str(), testing_support::kNobody, testing_support::kNobody), 0);
            ASSERT_EQ(chmod(d.c_str(), c.mode), 0);
            int status = run_in_child(
                [&] {
                    const int mark = testing_support::results_so_far();
                    shred_options options = testing_support::options_of(SHRED_FLAG_RECURSIVE);
                    shred_outcome outcome = testing_support::fresh_outcome();
                    const int32_t result =
                        tier == 1 ? shred_directory_recursive(d.c_str(), SHRED_METHOD_QUICK)
                                  : shred_path(d.c_str(), &options, &outcome);
                    const std::string message =
                        tier == 1 ? std::string(shred_last_error()) : outcome.message;
                    if (!c.holds_a_file) {
                        EXPECT_EQ(result, 0) << message;
                        if (tier == 3) {
                            EXPECT_EQ(outcome.dirs_removed, 1);
                        }
                    } else {
                        EXPECT_EQ(result, -1);
                        EXPECT_EQ(message,
                                  msg("Directory not removed, its contents could not be reached: "
                                      "%s (%s)",
                                      d.c_str(), strerror(EACCES)));
                        if (tier == 3) {
                            EXPECT_EQ(outcome.error, EACCES);
                            EXPECT_EQ(outcome.dirs_kept, 1);
                        }
                    }
                    return testing_support::verdict_since(mark);
                },
                /*as_nobody=*/true);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(exists(d), c.holds_a_file);
            if (!c.holds_a_file) continue;
            ASSERT_EQ(chmod(d.c_str(), 0755), 0);
            EXPECT_EQ(read_file(d + "/f"), "kept");
            unlink((d + "/f").c_str());
            rmdir(d.c_str());
        }
    }
}

// ---------------------------------------------------------------- swaps

// A subdirectory swapped between its examination and its opening, for a
// link out of the tree or for a directory from outside, is never walked.
TEST_F(walker, subdirectory_swapped_before_opening_is_not_walked) {
    struct swap_case {
        bool for_link;
        std::vector<std::string> errors;  // acceptable system texts
    } cases[] = {{true, {strerror(ENOTDIR), strerror(ELOOP)}}, {false, {strerror(ENOENT)}}};
    for (const swap_case &c : cases) {
        SCOPED_TRACE(c.for_link ? "link" : "directory");
        testing_support::temp_dir scratch;
        std::string top = scratch / "top";
        make_dir(top);
        make_dir(top + "/sub");
        write_file(top + "/sub/inner", "inner");
        make_dir(scratch / "outside");
        write_file(scratch / "outside/canary", "canary");
        ASSERT_EQ(symlink((scratch / "outside").c_str(), (scratch / "link").c_str()), 0);
        if (!can_exchange(scratch.path())) GTEST_SKIP() << "no RENAME_EXCHANGE here";

        // The sub directory trades places at the first opening that names it.
        swap_at_call swap{top + "/sub", c.for_link ? scratch / "link" : scratch / "outside", 0,
                          /*exchange=*/true};
        begin_case();
        interpose::match_path(interpose::fn::openat, "sub");
        interpose::set_hook(interpose::fn::openat, swap_at_call::run, &swap);

        EXPECT_EQ(shred_directory_recursive(top.c_str(), SHRED_METHOD_QUICK), -1);
        interpose::reset();
        ASSERT_TRUE(swap.done);
        EXPECT_EQ(swap.error.load(), 0) << strerror(swap.error.load());
        std::string message = shred_last_error();
        bool matched = false;
        for (const std::string &error : c.errors)
            matched |=
                message == msg("Failed to open directory: %s/sub (%s)", top.c_str(), error.c_str());
        EXPECT_TRUE(matched) << message;
        std::string canary = c.for_link ? scratch / "outside/canary" : top + "/sub/canary";
        EXPECT_EQ(read_file(canary), "canary");
    }
}

// A swapper keeps exchanging a subdirectory with a link to a directory
// outside the tree while the tree is shredded; the outside never changes.
TEST_F(walker, concurrent_swaps_never_reach_outside_the_tree) {
    make_dir(path("outside"));
    write_file(path("outside/canary"), "canary");
    if (!can_exchange(dir_.path())) GTEST_SKIP() << "no RENAME_EXCHANGE here";
    std::vector<std::string> outside_before = snapshot(path("outside"));

    constexpr int kRounds = 40;
    constexpr int kSwapsPerRound = 20000;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
        std::string base = path("round" + std::to_string(round));
        make_dir(base);
        make_dir(base + "/top");
        make_dir(base + "/top/sub");
        make_dir(base + "/top/sub/inner");
        write_file(base + "/top/file", "file");
        write_file(base + "/top/sub/f", "f");
        write_file(base + "/top/sub/inner/g", "g");
        ASSERT_EQ(symlink(path("outside").c_str(), (base + "/link").c_str()), 0);

        racer swapper([&] { exchange_names(base + "/top/sub", base + "/link"); }, kSwapsPerRound);
        shred_directory_recursive((base + "/top").c_str(), SHRED_METHOD_QUICK);
        swapper.stop();
        ASSERT_EQ(snapshot(path("outside")), outside_before) << "round " << round;
        ASSERT_EQ(read_file(path("outside/canary")), "canary");
    }
}

// ===========================================================================
// An explicit result for every entry: gone, left by a rule, or failed.
// Only an entry that vanished before its examination is silent.

shred_options logged(uint32_t flags, testing_support::event_log *log) {
    shred_options options = testing_support::options_of(flags);
    options.on_event = testing_support::event_log::record;
    options.user = log;
    return options;
}

bool failed_with(const testing_support::event_log &log, const std::string &path, int error) {
    return log.has(SHRED_EVENT_FILE_FAILED, path, error) ||
           log.has(SHRED_EVENT_DIR_KEPT, path, error);
}

// ---------------------------------------------------------------- unsearchable directories

// As an unprivileged owner: a 0444 directory lists its entries but none can
// be examined, so each is a failure naming its path (EACCES) and the call
// fails; a 0000 directory that is empty is removed all the same (its
// removal needs no permission on it, as rm -rf does it); a 0000 directory
// that holds something is kept, a failure.
TEST_F(walker, entries_that_cannot_be_examined_are_failures_with_their_path) {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    struct case_t {
        const char *name;
        mode_t mode;
        std::vector<std::string> files;  // in tree/sub
    } cases[] = {
        {"listable, not searchable", 0444, {"x", "y"}},
        {"inaccessible and empty", 0000, {}},
        {"inaccessible, not empty", 0000, {"z"}},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tree = path("tree"), sub = path("tree/sub");
        make_dir(tree);
        make_dir(sub);
        for (const std::string &name : c.files) write_file(sub + "/" + name, "DATA-" + name);
        for (const std::string &entry : list_dir(sub))
            ASSERT_EQ(chown((sub + "/" + entry).c_str(), testing_support::kNobody,
                            testing_support::kNobody),
                      0);
        ASSERT_EQ(chown(tree.c_str(), testing_support::kNobody, testing_support::kNobody), 0);
        ASSERT_EQ(chown(sub.c_str(), testing_support::kNobody, testing_support::kNobody), 0);
        ASSERT_EQ(chmod(sub.c_str(), c.mode), 0);
        int status = run_in_child(
            [&] {
                const int mark = testing_support::results_so_far();
                testing_support::event_log log;
                shred_options options = logged(SHRED_FLAG_RECURSIVE, &log);
                shred_outcome outcome = testing_support::fresh_outcome();
                const int32_t result = shred_path(tree.c_str(), &options, &outcome);
                if (c.mode == 0444) {
                    EXPECT_EQ(result, -1);
                    for (const std::string &name : c.files)
                        EXPECT_TRUE(failed_with(log, sub + "/" + name, EACCES)) << name;
                } else if (c.files.empty()) {
                    EXPECT_EQ(result, 0) << outcome.message;
                    EXPECT_EQ(outcome.dirs_removed, 2);
                } else {
                    EXPECT_EQ(result, -1);
                    EXPECT_TRUE(log.has(SHRED_EVENT_DIR_KEPT, sub));
                }
                return testing_support::verdict_since(mark);
            },
            /*as_nobody=*/true);
        EXPECT_EQ(status, 0);
        if (c.files.empty()) {
            EXPECT_FALSE(exists(tree));
        } else {
            ASSERT_EQ(chmod(sub.c_str(), 0755), 0);
            for (const std::string &name : c.files)
                EXPECT_EQ(read_file(sub + "/" + name), "DATA-" + name);
        }
        ASSERT_TRUE(testing_support::remove_tree(tree));
    }
}

// ---------------------------------------------------------------- deeper than the path limit

// 60 levels of 100-character names, a file at the bottom: more than 4096
// bytes of path. The walk goes through directory descriptors, which have no
// path limit, and removes it all; the paths its events show stay within
// 4095 bytes (cut with an ellipsis), each a terminated string.
struct path_lengths {
    size_t longest = 0;
    bool terminated = true;
    int dirs_removed = 0;
    static int32_t record(const shred_event *event, void *user) {
        auto *self = static_cast<path_lengths *>(user);
        if (event->path == nullptr) return 0;
        const size_t length = strnlen(event->path, 4096);
        if (length == 4096) self->terminated = false;
        self->longest = std::max(self->longest, length);
        if (event->kind == SHRED_EVENT_DIR_REMOVED) ++self->dirs_removed;
        return 0;
    }
};

TEST_F(walker, tree_deeper_than_the_path_limit_is_removed_whole) {
    constexpr int kLevels = 60;
    const std::string top = path("top");
    const std::string name(100, 'n');
    make_dir(top);
    ASSERT_GT(top.size() + kLevels * (name.size() + 1), 4096u);
    int deepest = make_chain(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), name, kLevels);
    ASSERT_GE(deepest, 0);
    write_at(deepest, "bottom", "bottom");
    close(deepest);
    // The fixture's cleanup works by path: take a tree that stayed away by
    // descriptor.
    struct cleanup {
        const std::string &top;
        ~cleanup() { testing_support::remove_tree(top); }
    } guard{top};

    path_lengths lengths;
    shred_options options = testing_support::options_of(SHRED_FLAG_RECURSIVE);
    options.on_event = path_lengths::record;
    options.user = &lengths;
    shred_outcome outcome = testing_support::fresh_outcome();
    EXPECT_EQ(shred_path(top.c_str(), &options, &outcome), 0) << outcome.message;
    EXPECT_FALSE(exists(top));
    EXPECT_EQ(outcome.files_shredded, 1);
    EXPECT_EQ(outcome.dirs_removed, kLevels + 1);
    EXPECT_EQ(lengths.dirs_removed, kLevels + 1);
    EXPECT_TRUE(lengths.terminated);
    EXPECT_LE(lengths.longest, 4095u);
}

// ---------------------------------------------------------------- examination

// Between the listing and the examination, one entry vanishes (silent: the
// call succeeds) or cannot be examined (statx fails with EIO: a failure
// with that path and errno, the call -1, the file untouched).
struct vanish {
    std::string path;
    std::atomic<bool> done{false};
    static void run(void *arg) {
        auto *self = static_cast<vanish *>(arg);
        if (!self->done.exchange(true)) unlink(self->path.c_str());
    }
};

TEST_F(walker, an_entry_that_vanished_is_silent_and_one_that_cannot_be_examined_fails) {
    constexpr fn kExaminations[] = {fn::statx, fn::fstatat};
    for (bool vanished : {true, false}) {
        SCOPED_TRACE(vanished ? "vanished" : "cannot be examined");
        const std::string tree = path("tree"), entry = path("tree/entry");
        make_dir(tree);
        write_file(path("tree/plain"), "plain");
        write_file(entry, "ENTRY");
        vanish gone{entry};
        for (fn f : kExaminations) {
            interpose::match_path(f, "entry");
            if (vanished)
                interpose::set_hook(f, vanish::run, &gone);
            else
                interpose::fail(f, EIO);
        }
        if (vanished) {
            // An examination through an O_PATH descriptor vanishes it too.
            interpose::match_path(fn::openat, "entry");
            interpose::set_hook(fn::openat, vanish::run, &gone);
        }
        testing_support::event_log log;
        shred_options options = logged(SHRED_FLAG_RECURSIVE, &log);
        shred_outcome outcome = testing_support::fresh_outcome();
        const int32_t result = shred_path(tree.c_str(), &options, &outcome);
        interpose::reset();
        EXPECT_FALSE(exists(path("tree/plain")));
        if (vanished) {
            EXPECT_TRUE(gone.done.load());
            EXPECT_EQ(result, 0) << outcome.message;
            EXPECT_FALSE(exists(tree));
            EXPECT_EQ(outcome.files_failed, 0);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(outcome.error, EIO) << outcome.message;
            EXPECT_TRUE(failed_with(log, entry, EIO));
            EXPECT_EQ(read_file(entry), "ENTRY");
        }
        ASSERT_TRUE(testing_support::remove_tree(tree));
    }
}

}  // namespace
