// SPDX-License-Identifier: MIT
#include "fixture.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "shred.h"

// Fails the running test: `what` (a chain for operator<<) did not happen,
// for the reason in errno, which is read before anything else runs.
#define FAIL_WITH_ERRNO(what)                              \
    do {                                                   \
        const int error_ = errno;                          \
        ADD_FAILURE() << what << ": " << strerror(error_); \
    } while (0)

namespace testing_support {
namespace {

// First walk of ~temp_dir(): gives the owner full access to the directories, so that the second
// walk can list and empty them; 0555 becomes 0755, for example. FTW_DNR is a directory that could
// not be read.
int make_removable(const char *path, const struct stat *status, int type, struct FTW *) {
    if ((type == FTW_D || type == FTW_DNR) &&
        chmod(path, (status->st_mode & 07777) | S_IRWXU) != 0 && errno != ENOENT)
        FAIL_WITH_ERRNO("temporary directory: cannot open " << path << " for removal");
    return 0;
}

// Straight to the kernel, past the interposers: no failure or hook that a
// test armed reaches the cleanup.
int remove_entry(const char *path, const struct stat *, int type, struct FTW *) {
    // The walk runs with FTW_DEPTH, so a directory arrives as FTW_DP once its contents have been
    // visited; unlinkat() refuses a directory without AT_REMOVEDIR.
    int flags = type == FTW_DP || type == FTW_DNR ? AT_REMOVEDIR : 0;
    if (syscall(SYS_unlinkat, AT_FDCWD, path, flags) != 0 && errno != ENOENT)
        FAIL_WITH_ERRNO("temporary directory: cannot remove " << path);
    return 0;
}

}  // namespace

temp_dir::temp_dir() {
    const char *base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/shred-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        // No test may go on without its directory: its paths would name
        // places outside of it.
        fprintf(stderr, "cannot create a temporary directory %s: %s\n", pattern.c_str(),
                strerror(errno));
        abort();
    }
    path_ = buffer.data();
}

temp_dir::~temp_dir() {
    // Two walks, in this order: permissions from the top down, then removal from the bottom up.
    // FTW_PHYS keeps both from following symbolic links out of the tree, and ENOENT is accepted
    // because a test may have removed the directory itself.
    if (nftw(path_.c_str(), make_removable, 32, FTW_PHYS) != 0 && errno != ENOENT)
        FAIL_WITH_ERRNO("temporary directory: cannot walk " << path_);
    if (nftw(path_.c_str(), remove_entry, 32, FTW_PHYS | FTW_DEPTH) != 0 && errno != ENOENT)
        FAIL_WITH_ERRNO("temporary directory: cannot walk " << path_);
    if (exists(path_)) ADD_FAILURE() << "temporary directory " << path_ << " was left behind";
}

// The old directory is held as a descriptor, opened before chdir(), so the way back works even if
// its path is renamed meanwhile. When that open fails, previous_ stays negative and the destructor
// leaves the working directory alone.
cwd_guard::cwd_guard(const std::string &dir) : previous_(open(".", O_RDONLY | O_DIRECTORY)) {
    if (previous_ < 0) FAIL_WITH_ERRNO("cannot open the working directory");
    if (chdir(dir.c_str()) != 0) FAIL_WITH_ERRNO("cannot change into " << dir);
}

cwd_guard::~cwd_guard() {
    if (previous_ < 0) return;
    if (fchdir(previous_) != 0) FAIL_WITH_ERRNO("cannot return to the previous working directory");
    close(previous_);
}

void begin_case(long clock_seconds) {
    interpose::reset();
    interpose::fake_time(clock_seconds, 0);
    shred_record_stats(9, 9, 9, 9);
}

// Keys are paths below dir with a leading slash, and dir itself gets none: a directory a holding a
// file b with the text x gives "/a" as "dir" and "/a/b" as "file:x". Symbolic links and special
// files are recorded by mode and not opened, so a FIFO cannot block the walk.
std::map<std::string, std::string> tree_contents(const std::string &dir) {
    std::map<std::string, std::string> all;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        std::string relative = pending.back();
        pending.pop_back();
        for (const std::string &name : list_dir(dir + relative)) {
            const std::string entry = relative + "/" + name;
            struct stat status;
            EXPECT_EQ(lstat((dir + entry).c_str(), &status), 0);
            if (S_ISDIR(status.st_mode)) {
                all[entry] = "dir";
                pending.push_back(entry);
            } else if (S_ISREG(status.st_mode)) {
                all[entry] = "file:" + read_file(dir + entry);
            } else {
                all[entry] = "other:" + std::to_string(status.st_mode);
            }
        }
    }
    return all;
}

int32_t event_log::record(const shred_event *event, void *user) {
    // user must point to the event_log that is to collect the events. A null path is logged as an
    // empty one, so of("") finds it.
    static_cast<event_log *>(user)->events.push_back(
        {event->kind, event->path != nullptr ? event->path : "", event->entry_type, event->reason,
         event->error});
    return 0;
}

std::vector<logged_event> event_log::of(const std::string &path) const {
    std::vector<logged_event> mine;
    for (const logged_event &event : events)
        if (event.path == path) mine.push_back(event);
    return mine;
}

// A negative error matches any; 0 matches only events whose error is 0.
bool event_log::has(shred_event_kind kind, const std::string &path, int error) const {
    for (const logged_event &event : events)
        if (event.kind == kind && event.path == path && (error < 0 || event.error == error))
            return true;
    return false;
}

namespace {

// Empties the directory `dir_fd` (consumed) of everything below it.
bool remove_below(int dir_fd) {
    if (dir_fd < 0) return false;
    // All names are gathered before the first removal, so that deleting does not disturb the
    // reading of the directory.
    std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
    alignas(struct dirent64) char buffer[8192];
    for (;;) {
        ssize_t got = getdents64(dir_fd, buffer, sizeof buffer);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(buffer + at);
            at += entry->d_reclen;
            const std::string name = entry->d_name;
            if (name != "." && name != "..") entries.emplace_back(name, entry->d_type == DT_DIR);
        }
    }
    bool all = true;
    for (const auto &[name, is_dir] : entries) {
        if (is_dir) {
            syscall(SYS_fchmodat, dir_fd, name.c_str(), 0700);
            // The call stands left of &&, so it runs even when an earlier entry has already made
            // all false.
            all = remove_below(
                      static_cast<int>(syscall(SYS_openat, dir_fd, name.c_str(),
                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))) &&
                  all;
        }
        if (syscall(SYS_unlinkat, dir_fd, name.c_str(), is_dir ? AT_REMOVEDIR : 0) != 0)
            all = false;
    }
    close(dir_fd);
    return all;
}

}  // namespace

// A path that does not exist counts as removed; any other lstat() failure gives false. A symbolic
// link is removed itself, not what it points to. The raw system calls bypass the interposers, as
// in remove_entry().
bool remove_tree(const std::string &path) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) return errno == ENOENT;
    const bool is_dir = S_ISDIR(status.st_mode);
    if (is_dir) {
        syscall(SYS_fchmodat, AT_FDCWD, path.c_str(), 0700);
        if (!remove_below(
                static_cast<int>(syscall(SYS_openat, AT_FDCWD, path.c_str(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))))
            return false;
    }
    return syscall(SYS_unlinkat, AT_FDCWD, path.c_str(), is_dir ? AT_REMOVEDIR : 0) == 0;
}

shred_options options_of(uint32_t flags, int32_t threads) {
    shred_options options{};
    options.size = sizeof options;
    options.flags = flags;
    options.threads = threads;
    return options;
}

shred_outcome fresh_outcome() {
    shred_outcome outcome{};
    outcome.size = sizeof outcome;
    return outcome;
}

// Formats twice: the first vsnprintf() only measures, and it uses up args, hence the copy for the
// second.
std::string msg(const char *format, ...) {
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length < 0) {
        FAIL_WITH_ERRNO("cannot format \"" << format << "\"");
    } else {
        // One byte more for the terminating zero, cut off again below: "%d" with 42 measures 2,
        // gets 3 and ends at 2.
        text.resize(static_cast<size_t>(length) + 1);
        vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(length));
    }
    va_end(again);
    return text;
}

void write_file(const std::string &path, const std::string &content, mode_t mode) {
    write_bytes(path, std::vector<unsigned char>(content.begin(), content.end()), mode);
}

void write_bytes(const std::string &path, const std::vector<unsigned char> &content, mode_t mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        FAIL_WITH_ERRNO("cannot create " << path);
        return;
    }
    out.write(reinterpret_cast<const char *>(content.data()),
              static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, is caught by
    // the test below.
    out.close();
    if (!out) {
        FAIL_WITH_ERRNO("cannot write " << content.size() << " bytes to " << path);
        return;
    }
    // Set last and by chmod(): the umask does not reduce it, and a mode without write permission
    // does not hinder the writing above.
    if (chmod(path.c_str(), mode) != 0)
        FAIL_WITH_ERRNO("cannot set mode 0" << std::oct << mode << std::dec << " on " << path);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        FAIL_WITH_ERRNO("cannot open " << path << " to read");
        return {};
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) FAIL_WITH_ERRNO("cannot read " << path);
    return content.str();
}

bool exists(const std::string &path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

off_t file_size(const std::string &path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// 0 stands both for a missing entry and for one with no mode bits set; exists() tells them apart.
mode_t file_mode(const std::string &path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

void make_dir(const std::string &path, mode_t mode) {
    if (mkdir(path.c_str(), 0755) != 0) {
        FAIL_WITH_ERRNO("cannot create directory " << path);
        return;
    }
    if (chmod(path.c_str(), mode) != 0)
        FAIL_WITH_ERRNO("cannot set mode 0" << std::oct << mode << std::dec << " on " << path);
}

std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> names;
    DIR *stream = opendir(path.c_str());
    if (stream == nullptr) {
        FAIL_WITH_ERRNO("cannot open directory " << path);
        return names;
    }
    for (;;) {
        // readdir() returns null both at the end and on failure; only errno, cleared before each
        // call, tells the two apart after the loop.
        errno = 0;
        struct dirent *entry = readdir(stream);
        if (entry == nullptr) break;
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (errno != 0) FAIL_WITH_ERRNO("cannot read directory " << path);
    closedir(stream);
    std::sort(names.begin(), names.end());
    return names;
}

// list_dir() holds a descriptor of its own while it reads, which is taken off: with 0, 1 and 2
// open it lists four names and the result is 3.
int count_open_fds() { return static_cast<int>(list_dir("/proc/self/fd").size()) - 1; }

// Returns the child's exit status, 0 to 255, or 255 plus the signal number if a signal ended it,
// so SIGKILL gives 264; -1 means that fork() or waitpid() failed.
int run_in_child(const std::function<int()> &body, bool as_nobody) {
    // Output still buffered would be copied into the child and could be written twice.
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        FAIL_WITH_ERRNO("cannot fork");
        return -1;
    }
    if (child == 0) {
        if (as_nobody) {
            // Groups go first: after setuid() the child no longer has the privilege to change
            // them.
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
                fprintf(stderr, "child: cannot become uid and gid %u: %s\n",
                        static_cast<unsigned>(kNobody), strerror(errno));
                _exit(254);
            }
        }
        _exit(body());
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            FAIL_WITH_ERRNO("cannot wait for child " << child);
            return -1;
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 255 + WTERMSIG(status);
}

int results_so_far() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// results is a count taken earlier from results_so_far(); only later results are looked at. With a
// count of 2 and 3 results now, just index 2 is checked.
int verdict_since(int results) {
    const ::testing::TestResult *result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int k = results; k < result->total_part_count(); ++k)
        if (result->GetTestPartResult(k).failed()) return 1;
    return 0;
}

}  // namespace testing_support
