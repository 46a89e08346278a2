// SPDX-License-Identifier: MIT
// The verification heuristic: does a file's first block look overwritten?
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "shred.h"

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

}  // namespace
