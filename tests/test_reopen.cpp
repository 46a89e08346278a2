// SPDX-License-Identifier: MIT
// Reopening a checked file through /proc/self/fd, where /proc is not what
// it should be: replaced by another file system, bound to another
// process's descriptors, or not mounted at all. Each case runs in a forked
// child with a mount namespace of its own, so no other process sees the
// forgery; the child shreds through the public interface and the case is
// judged by what the call returned and by what it opened and changed.
//
// The check that /proc is procfs is made once per process. This binary's
// own process never shreds, so every child starts without it ("cold");
// a "warm" case shreds a file first, so that the forgery meets the checks
// made at every reopen instead.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "fixture.h"
#include "shred.h"
#include "swap.h"

using interpose::fn;
using testing_support::exchange_names;
using testing_support::file_mode;
using testing_support::kNobody;
using testing_support::msg;
using testing_support::read_file;
using testing_support::results_so_far;
using testing_support::run_in_child;
using testing_support::verdict_since;
using testing_support::write_file;

namespace {

constexpr int kNoNamespace = 77;
// The descriptors a forged table covers: more than a call holds open.
constexpr int kForgedDescriptors = 256;

// Makes the child's mounts its own: what it mounts or unmounts from here
// on is seen by no other process, and goes when the child ends.
bool private_mounts() {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool namespaces_available() {
    if (geteuid() != 0) return false;
    return run_in_child([] { return private_mounts() ? 0 : kNoNamespace; }) == 0;
}

constexpr const char *kNeedsNamespaces =
    "needs root and unshare(CLONE_NEWNS) to change /proc in a mount namespace of its own";

bool become_nobody() {
    return setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
           setresuid(kNobody, kNobody, kNobody) == 0;
}

// Every object the call opened (open and openat), by identity, and
// whether any of them was a FIFO.
struct open_log {
    static constexpr int kCapacity = 4096;
    std::atomic<int> count{0};
    dev_t dev[kCapacity];
    ino_t ino[kCapacity];
    std::atomic<bool> fifo{false};

    static void record(void *self, int fd) {
        auto *log = static_cast<open_log *>(self);
        struct stat opened;
        if (fstat(fd, &opened) != 0) return;
        if (S_ISFIFO(opened.st_mode)) log->fifo = true;
        const int k = log->count++;
        if (k >= kCapacity) return;
        log->dev[k] = opened.st_dev;
        log->ino[k] = opened.st_ino;
    }
    bool opened(const std::string &path) const {
        struct stat object;
        if (stat(path.c_str(), &object) != 0) return false;
        for (int k = 0; k < count && k < kCapacity; ++k)
            if (dev[k] == object.st_dev && ino[k] == object.st_ino) return true;
        return false;
    }
};

int32_t shred_with(const std::string &path, uint32_t flags, shred_outcome *outcome) {
    shred_options options = testing_support::options_of(flags);
    *outcome = testing_support::fresh_outcome();
    return shred_path(path.c_str(), &options, outcome);
}

class reopen : public testing_support::shred_test {
protected:
    void SetUp() override { ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0) << dir_.path(); }

    // A read-only file of nobody's: shredding it as nobody needs a mode change.
    void read_only_of_nobody(const std::string &name, const std::string &content,
                             mode_t mode = 0444) {
        write_file(path(name), content, mode);
        ASSERT_EQ(chown(path(name).c_str(), kNobody, kNobody), 0);
    }
};

// ---------------------------------------------------------------------------
// A forged /proc

// How /proc/self/fd is replaced.
enum class forgery {
    none,        // the real one: the shred succeeds
    tmpfs,       // a tmpfs whose entries are links to the canary
    other_table  // another process's descriptors, all of them the canary
};

// A process of nobody's that holds the canary open on every descriptor a
// forged table covers, until it is killed. Its /proc/<pid>/fd is procfs,
// so it passes the once-per-process check; only identity tells it apart.
pid_t start_holder(const std::string &canary) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        if (!become_nobody() || prctl(PR_SET_DUMPABLE, 1) != 0) _exit(1);
        int fd = open(canary.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) _exit(1);
        for (int k = 3; k < kForgedDescriptors; ++k)
            if (k != ready[1] && k != fd) dup2(fd, k);
        (void)!write(ready[1], "r", 1);
        for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    const bool started = holder > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!started && holder > 0) {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        return -1;
    }
    return holder;
}

bool forge(forgery how, const std::string &canary, pid_t holder) {
    if (how == forgery::none) return true;
    const std::string own = msg("/proc/%d/fd", getpid());
    if (how == forgery::other_table) {
        const std::string theirs = msg("/proc/%d/fd", holder);
        return mount(theirs.c_str(), own.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    if (mount("forged", own.c_str(), "tmpfs", 0, "mode=0755") != 0) return false;
    for (int k = 0; k < kForgedDescriptors; ++k)
        if (symlink(canary.c_str(), (own + "/" + std::to_string(k)).c_str()) != 0) return false;
    return true;
}

TEST_F(reopen, a_forged_proc_changes_no_other_file_and_fails_the_shred) {
    if (!namespaces_available()) GTEST_SKIP() << kNeedsNamespaces;
    const std::string victim = path("victim"), canary = path("canary"), warm = path("warm");
    const std::string changed =
        msg("Safety violation: file changed while being checked: %s", victim.c_str());
    const std::string no_proc =
        msg("Cannot reopen '%s' safely: /proc is not mounted or not procfs", victim.c_str());
    struct case_t {
        const char *name;
        forgery how;
        bool warm;
        int error;  // 0: the shred succeeds
        std::string message;
    } cases[] = {
        {"the real /proc", forgery::none, false, 0, ""},
        {"a tmpfs, before the check", forgery::tmpfs, false, EOPNOTSUPP, no_proc},
        {"a tmpfs, after the check", forgery::tmpfs, true, ESTALE, changed},
        {"another process's descriptors", forgery::other_table, false, ESTALE, changed},
        {"another process's descriptors, after the check", forgery::other_table, true, ESTALE,
         changed},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        read_only_of_nobody("victim", "secret");
        // A mode of its own: the victim's, put back on it, would show too.
        read_only_of_nobody("canary", "CANARY", 0400);
        read_only_of_nobody("warm", "warm");
        int status = run_in_child([&] {
            const int mark = results_so_far();
            if (!private_mounts()) return kNoNamespace;
            shred_outcome outcome;
            if (c.warm) {
                EXPECT_EQ(shred_with(warm, 0, &outcome), 0) << outcome.message;
            }
            pid_t holder = c.how == forgery::other_table ? start_holder(canary) : 0;
            EXPECT_GE(holder, 0);
            EXPECT_TRUE(forge(c.how, canary, holder)) << strerror(errno);
            EXPECT_TRUE(become_nobody()) << strerror(errno);
            open_log log;
            interpose::watch_opens(open_log::record, &log);
            const int32_t result = shred_with(victim, 0, &outcome);
            interpose::reset();
            if (holder > 0) {
                kill(holder, SIGKILL);
                waitpid(holder, nullptr, 0);
            }
            EXPECT_EQ(result, c.error == 0 ? 0 : -1);
            EXPECT_EQ(outcome.error, c.error) << outcome.message;
            EXPECT_EQ(outcome.message, c.message);
            EXPECT_FALSE(log.opened(canary));
            return verdict_since(mark);
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(read_file(canary), "CANARY");
        EXPECT_EQ(file_mode(canary), 0400u);
        if (c.error != 0) {
            EXPECT_EQ(read_file(victim), "secret");
            EXPECT_EQ(file_mode(victim), 0444u);
        } else {
            EXPECT_FALSE(testing_support::exists(victim));
        }
        for (const std::string &name : {victim, canary, warm}) unlink(name.c_str());
    }
}

// ---------------------------------------------------------------------------
// No /proc

// Exchanges the victim with a FIFO right after the probe of its name
// opened it: from then on the name leads to the FIFO.
struct exchange_after_probe {
    std::string victim, fifo;
    std::atomic<bool> done{false};
    static void run(void *self) {
        auto *swap = static_cast<exchange_after_probe *>(self);
        if (swap->done.exchange(true)) return;
        EXPECT_TRUE(exchange_names(swap->victim, swap->fifo));
    }
};

TEST_F(reopen, without_proc_nothing_is_opened_by_name_and_the_shred_fails_closed) {
    if (!namespaces_available()) GTEST_SKIP() << kNeedsNamespaces;
    const std::string victim = path("victim"), fifo = path("fifo"), warm = path("warm");
    const std::string no_proc =
        msg("Cannot reopen '%s' safely: /proc is not mounted or not procfs", victim.c_str());
    struct case_t {
        const char *name;
        bool warm, dry_run, fifo_exchanged;
    } cases[] = {
        {"before the check", false, false, false},
        {"after the check", true, false, false},
        {"a dry run", false, true, false},
        {"a FIFO exchanged in after the probe", false, false, true},
        {"a FIFO exchanged in after the probe, after the check", true, false, true},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(victim, "secret", 0644);
        write_file(warm, "warm", 0644);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        int status = run_in_child([&] {
            const int mark = results_so_far();
            if (!private_mounts()) return kNoNamespace;
            shred_outcome outcome;
            if (c.warm) {
                EXPECT_EQ(shred_with(warm, 0, &outcome), 0) << outcome.message;
            }
            EXPECT_EQ(umount2("/proc", MNT_DETACH), 0) << strerror(errno);
            open_log log;
            interpose::watch_opens(open_log::record, &log);
            exchange_after_probe swap{victim, fifo};
            if (c.fifo_exchanged) {
                interpose::match_path(fn::openat, "victim");
                interpose::match_flags(fn::openat, O_PATH);
                interpose::set_after_hook(fn::openat, exchange_after_probe::run, &swap);
            }
            const int32_t result = shred_with(victim, c.dry_run ? SHRED_FLAG_DRY_RUN : 0, &outcome);
            interpose::reset();
            EXPECT_EQ(swap.done.load(), c.fifo_exchanged);
            EXPECT_EQ(result, -1);
            EXPECT_EQ(outcome.error, EOPNOTSUPP) << outcome.message;
            EXPECT_EQ(outcome.message, no_proc);
            EXPECT_FALSE(log.fifo);
            return verdict_since(mark);
        });
        EXPECT_EQ(status, 0);
        // The file, under whichever name it ended, keeps every byte.
        EXPECT_EQ(read_file(c.fifo_exchanged ? fifo : victim), "secret");
        for (const std::string &name : {victim, fifo, warm}) unlink(name.c_str());
    }
}

}  // namespace
