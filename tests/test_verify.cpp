// SPDX-License-Identifier: MIT
// The verification heuristic: does a file's first block look overwritten?
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "interpose.h"
#include "shred.h"
#include "swap.h"

using testing_support::run_in_child;
using testing_support::shred_test;
using testing_support::write_bytes;
using testing_support::write_file;

namespace {

std::string repeat(const std::string &unit, size_t count) {
    std::string text;
    for (size_t k = 0; k < count; ++k) text += unit;
    return text;
}

std::vector<unsigned char> bytes_of(const std::string &text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

class verify : public shred_test {};

TEST_F(verify, judges_the_first_block_by_its_content) {
    std::vector<unsigned char> random(4096);
    shred_fill_random(random.data(), random.size());
    std::vector<unsigned char> mixed;
    for (int k = 0; k < 4096; ++k) mixed.push_back(k % 7 == 0 ? 0x00 : 0xFF);
    std::string prose = repeat("The quick brown fox jumps over the lazy dog. ", 40);

    // The text cases bracket a limit on the share of printable ASCII bytes, with line feeds and
    // tabs counted as not printable: 5 of 6 (83.3%) still passes as overwritten, while 17 of 20
    // (85%) is judged readable. Moving the limit out of that gap flips one of these cases. In the
    // last case only 2 of every 6 bytes are ASCII, so accented text passes as overwritten too.
    struct case_t {
        const char *what;
        std::vector<unsigned char> content;
        int32_t expected;
    } cases[] = {
        {"empty file", {}, 1},
        {"random bytes", random, 1},
        {"ASCII prose", bytes_of(prose), 0},
        {"lines of five letters", bytes_of(repeat("abcde\n", 200)), 1},
        {"lines of six letters", bytes_of(repeat("abcdef\n", 200)), 0},
        {"17 of 20 printable", bytes_of(std::string(17, 'x') + "\t\t\t"), 0},
        {"16 of 20 printable", bytes_of(std::string(16, 'x') + "\t\t\t\t"), 1},
        {"all zero", std::vector<unsigned char>(8192, 0x00), 1},
        {"all 0xFF", std::vector<unsigned char>(100, 0xFF), 1},
        {"mixed 0x00 and 0xFF", mixed, 1},
        {"single A", {0x41}, 0},
        {"single line feed", {0x0A}, 1},
        {"text beyond ASCII", bytes_of(repeat("\xc3\xa9t\xc3\xa9 ", 100)), 1},
    };
    for (const case_t &c : cases) {
        std::string file = path("sample");
        write_bytes(file, c.content);
        EXPECT_EQ(shred_verify(file.c_str()), c.expected) << c.what;
    }
}

TEST_F(verify, only_the_first_block_counts) {
    // The text after the zeros is 20 * 500 = 10000 bytes, so a check that started at the second
    // block would give 0.
    std::string zeros_then_text = std::string(4096, '\0') + repeat("plain readable text ", 500);
    write_file(path("zeros_first"), zeros_then_text);
    EXPECT_EQ(shred_verify(path("zeros_first").c_str()), 1);

    // Judged as a whole, this file would give 1: about 95 of 256 random byte values are printable,
    // which pulls the share down to some 58%.
    std::vector<unsigned char> text_then_random = bytes_of(std::string(4096, 'a'));
    std::vector<unsigned char> noise(8192);
    shred_fill_random(noise.data(), noise.size());
    text_then_random.insert(text_then_random.end(), noise.begin(), noise.end());
    write_bytes(path("text_first"), text_then_random);
    EXPECT_EQ(shred_verify(path("text_first").c_str()), 0);
}

TEST_F(verify, unexaminable_paths_give_zero_and_keep_the_text) {
    write_file(path("target"), std::string(64, '\0'));
    ASSERT_EQ(symlink(path("target").c_str(), path("link_to_file").c_str()), 0);
    testing_support::make_dir(path("subdir"));
    ASSERT_EQ(symlink(path("subdir").c_str(), path("link_to_dir").c_str()), 0);
    // A blocking open of a fifo for reading waits for a writer, and none comes here, so such an
    // open would hang the test.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);

    EXPECT_EQ(shred_verify(path("link_to_file").c_str()), 1);  // judged by the target

    shred_set_error("earlier failure");
    for (const char *name : {"subdir", "link_to_dir", "missing", "fifo"})
        EXPECT_EQ(shred_verify(path(name).c_str()), 0) << name;
    EXPECT_STREQ(shred_last_error(), "earlier failure");
}

TEST_F(verify, unreadable_file_gives_zero_for_an_unprivileged_caller) {
    // The unprivileged child must be able to search this directory, or the 0 would come from the
    // path lookup and not from the file's own mode.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0) << dir_.path();
    // The 64 zero bytes would give 1 if they were read, so a 0 shows that mode 0200 kept them from
    // the caller.
    write_file(path("secret"), std::string(64, '\0'), 0200);
    int status = run_in_child(
        [&] {
            shred_set_error("before");
            int32_t verdict = shred_verify(path("secret").c_str());
            // The error text set in the child stays in that process, so it is compared here and
            // reported through the exit status.
            return verdict == 0 && std::string(shred_last_error()) == "before" ? 0 : 1;
        },
        /*as_nobody=*/true);
    EXPECT_EQ(status, 0);
}

TEST_F(verify, null_or_empty_path_sets_its_message) {
    // The cast gives both elements one type, which a braced list in a range-for needs.
    for (const char *bad : {static_cast<const char *>(nullptr), ""}) {
        // Cleared in each round, so that the empty path cannot pass on the message left by the
        // null one.
        shred_clear_error();
        EXPECT_EQ(shred_verify(bad), 0);
        EXPECT_STREQ(shred_last_error(), "Invalid path for verify");
    }
}

// Counts the named pipes opened for anything but O_PATH: verify must open
// none, whatever its path came to name.
void count_pipes_opened(void *count, int fd) {
    struct stat st;
    if ((fcntl(fd, F_GETFL) & O_PATH) != 0 || fstat(fd, &st) != 0) return;
    if (S_ISFIFO(st.st_mode)) ++*static_cast<int *>(count);
}

// A link to a named pipe takes the file's name right before verify looks
// it up, or right after: the block judged is that of what the look found,
// and the pipe is never opened.
TEST_F(verify, judges_what_its_one_look_found) {
    struct swap_case {
        const char *what;
        bool after;
        int32_t expected;
    } cases[] = {
        {"before the look", false, 0},  // a pipe: not examinable
        {"after the look", true, 1},    // the file found: random bytes
    };
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0644), 0);
    for (const swap_case &c : cases) {
        SCOPED_TRACE(c.what);
        interpose::scope armed;
        std::vector<unsigned char> random(4096);
        shred_fill_random(random.data(), random.size());
        write_bytes(path("sample"), random);
        ASSERT_EQ(symlink(path("pipe").c_str(), path("pipe_link").c_str()), 0);
        testing_support::swap_at_call swap;
        swap.target = path("sample");
        swap.replacement = path("pipe_link");
        interpose::match_path(interpose::fn::open, "sample");
        if (c.after)
            interpose::set_after_hook(interpose::fn::open, testing_support::swap_at_call::run,
                                      &swap);
        else
            interpose::set_hook(interpose::fn::open, testing_support::swap_at_call::run, &swap);
        int pipes_opened = 0;
        interpose::watch_opens(count_pipes_opened, &pipes_opened);
        EXPECT_EQ(shred_verify(path("sample").c_str()), c.expected);
        interpose::watch_opens(nullptr, nullptr);
        EXPECT_TRUE(swap.done.load() && swap.error.load() == 0);
        EXPECT_EQ(pipes_opened, 0);
        ASSERT_EQ(unlink(path("sample").c_str()), 0);
    }
}

// Where /proc is not procfs there is no checked way to read the object
// found: verify says 0 (not examinable), and opens nothing it did not
// examine. Forged here: named pipes under every descriptor number.
TEST_F(verify, fails_closed_without_a_real_proc) {
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
    std::vector<unsigned char> random(4096);
    shred_fill_random(random.data(), random.size());
    write_bytes(path("sample"), random);
    ASSERT_EQ(shred_verify(path("sample").c_str()), 1);
    for (bool forged : {false, true}) {
        SCOPED_TRACE(forged ? "forged /proc/self/fd" : "no /proc");
        int status = run_in_child([&] {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE,
                                                  nullptr) != 0)
                return 77;
            if (forged) {
                if (mount("tmpfs", "/proc/self/fd", "tmpfs", 0, nullptr) != 0) return 77;
                for (int fd = 0; fd < 256; ++fd)
                    if (mkfifo(("/proc/self/fd/" + std::to_string(fd)).c_str(), 0644) != 0)
                        return 3;
            } else if (umount2("/proc", MNT_DETACH) != 0) {
                return 77;
            }
            int pipes_opened = 0;
            interpose::watch_opens(count_pipes_opened, &pipes_opened);
            int32_t verdict = shred_verify(path("sample").c_str());
            interpose::watch_opens(nullptr, nullptr);
            if (pipes_opened != 0) return 2;
            return verdict == 0 ? 0 : 1;
        });
        if (status == 77) GTEST_SKIP() << "no mount namespace here";
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
