// SPDX-License-Identifier: MIT
// Files with several names in a walk: shredded once when every name lies
// in the tree, left whole when any name lies outside it.
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "shred.h"

namespace {

using testing_support::exists;
using testing_support::fresh_outcome;
using testing_support::make_dir;
using testing_support::options_of;
using testing_support::read_file;
using testing_support::write_file;

class links : public testing_support::shred_test {
protected:
    // tree/a and tree/sub/b, plus `extra` more names of tree/a given by path.
    void make_tree(const std::vector<std::string> &extra) {
        make_dir(path("tree"));
        make_dir(path("tree/sub"));
        make_dir(path("outside"));
        write_file(path("tree/a"), "secret data");
        write_file(path("tree/plain"), "plain");
        ASSERT_EQ(link(path("tree/a").c_str(), path("tree/sub/b").c_str()), 0);
        for (const std::string &name : extra)
            ASSERT_EQ(link(path("tree/a").c_str(), path(name).c_str()), 0);
    }
};

struct link_case {
    const char *name;
    std::vector<std::string> extra;  // more names of the file
    uint32_t flags;
    int32_t threads;
    bool all_inside;
};

TEST_F(links, every_name_inside_goes_and_one_outside_keeps_them_all) {
    const link_case cases[] = {
        {"two names in the tree", {}, 0, 1, true},
        {"two names in the tree, 4 threads", {}, 0, 4, true},
        {"three names in the tree", {"tree/sub/c"}, 0, 1, true},
        {"a third name outside", {"outside/c"}, 0, 1, false},
        {"a third name outside, 4 threads", {"outside/c"}, 0, 4, false},
    };
    for (const link_case &c : cases) {
        SCOPED_TRACE(c.name);
        make_tree(c.extra);
        shred_options options = options_of(SHRED_FLAG_RECURSIVE | c.flags, c.threads);
        shred_outcome outcome = fresh_outcome();
        int32_t result = shred_path(path("tree").c_str(), &options, &outcome);
        if (c.all_inside) {
            EXPECT_EQ(result, 0) << outcome.message;
            EXPECT_FALSE(exists(path("tree")));
            EXPECT_EQ(outcome.files_shredded, 2);  // the file once, and "plain"
            EXPECT_EQ(outcome.files_left, 0);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(outcome.error, EMLINK);
            EXPECT_EQ(read_file(path("tree/a")), "secret data");
            EXPECT_EQ(read_file(path("tree/sub/b")), "secret data");
            EXPECT_EQ(read_file(path("outside/c")), "secret data");
            EXPECT_EQ(outcome.files_left, 2);
            EXPECT_FALSE(exists(path("tree/plain")));
        }
        unlink(path("outside/c").c_str());
        ASSERT_EQ(system(("rm -rf " + path("tree")).c_str()), 0);
        ASSERT_EQ(rmdir(path("outside").c_str()), 0);
    }
}

// The dry run says what the real run does, and changes nothing; the first
// tier keeps leaving every multi-link file in place.
TEST_F(links, dry_run_predicts_it_and_the_first_tier_keeps_refusing) {
    make_tree({});
    shred_options options = options_of(SHRED_FLAG_RECURSIVE | SHRED_FLAG_DRY_RUN);
    shred_outcome outcome = fresh_outcome();
    EXPECT_EQ(shred_path(path("tree").c_str(), &options, &outcome), 0) << outcome.message;
    EXPECT_EQ(outcome.files_shredded, 2);
    EXPECT_EQ(read_file(path("tree/sub/b")), "secret data");

    EXPECT_EQ(shred_directory_recursive(path("tree").c_str(), SHRED_METHOD_QUICK), -1);
    EXPECT_EQ(read_file(path("tree/a")), "secret data");
    EXPECT_EQ(read_file(path("tree/sub/b")), "secret data");
}

}  // namespace
