// SPDX-License-Identifier: MIT
// Many files named as paths of one shred_paths() call with threads: the
// workers shred them together, each directory is synced once after its
// files, and each path still ends with its own one result.
#include <errno.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fixture.h"
#include "shred.h"

namespace {

using interpose::fn;
using testing_support::exists;
using testing_support::fresh_outcome;
using testing_support::make_dir;
using testing_support::write_file;

struct ends {
    std::mutex lock;
    std::map<std::string, std::vector<shred_event_kind>> of;  // each path's end events
    std::map<std::string, int32_t> stage;
    static int32_t record(const shred_event *event, void *user) {
        auto &self = *static_cast<ends *>(user);
        if (event->kind != SHRED_EVENT_FILE_DONE && event->kind != SHRED_EVENT_FILE_FAILED &&
            event->kind != SHRED_EVENT_ENTRY_LEFT)
            return 0;
        std::lock_guard<std::mutex> hold(self.lock);
        self.of[event->path].push_back(event->kind);
        self.stage[event->path] = event->stage;
        return 0;
    }
};

class paths : public testing_support::shred_test {
protected:
    // n files in each of the directories a and b, named a/0, b/0, a/1, ...
    std::vector<std::string> make_files(int n) {
        make_dir(path("a"));
        make_dir(path("b"));
        std::vector<std::string> names;
        for (int k = 0; k < n; ++k)
            for (const char *dir : {"a", "b"}) {
                names.push_back(path(std::string(dir) + "/" + std::to_string(k)));
                write_file(names.back(), std::string(static_cast<size_t>(100 + k), 'x'));
            }
        return names;
    }
};

TEST_F(paths, many_files_go_together_each_with_its_own_end) {
    struct case_t {
        const char *name;
        bool missing;      // one path among them is not there
        bool sync_fails;   // the directories' syncs fail
    } cases[] = {
        {"all there", false, false},
        {"one missing", true, false},
        {"directory syncs fail", false, true},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        interpose::reset();
        std::vector<std::string> names = make_files(20);
        const std::string missing = path("a/missing");
        if (c.missing) names.insert(names.begin() + 7, missing);
        // The directories' syncs are the only fsync calls: the passes use
        // fdatasync.
        if (c.sync_fails) interpose::fail(fn::fsync, EIO);
        std::vector<const char *> given;
        for (const std::string &name : names) given.push_back(name.c_str());
        ends log;
        shred_options options = testing_support::options_of(0, 4);
        options.on_event = ends::record;
        options.user = &log;
        shred_outcome outcome = fresh_outcome();
        const int result = shred_paths(given.data(), given.size(), &options, &outcome);
        const int fsyncs = interpose::calls(fn::fsync);
        interpose::reset();

        EXPECT_EQ(result, c.missing || c.sync_fails ? -1 : 0) << outcome.message;
        const int64_t files = 40;
        EXPECT_EQ(outcome.files_shredded, c.sync_fails ? 0 : files);
        EXPECT_EQ(outcome.files_failed, c.sync_fails ? files : 0);
        for (const std::string &name : names) {
            SCOPED_TRACE(name);
            EXPECT_FALSE(exists(name));
            if (name == missing) {
                EXPECT_EQ(log.of.count(name), 0u);  // refused before any work, as on its own
                continue;
            }
            ASSERT_EQ(log.of[name].size(), 1u);
            EXPECT_EQ(log.of[name][0], c.sync_fails ? SHRED_EVENT_FILE_FAILED : SHRED_EVENT_FILE_DONE);
            if (c.sync_fails) {
                EXPECT_EQ(log.stage[name], SHRED_STAGE_SYNC_DIRECTORY);
            }
        }
        if (c.missing) {
            EXPECT_EQ(outcome.error, ENOENT);
        }
        if (c.sync_fails) {
            EXPECT_EQ(outcome.error, EIO);
        }
        // Each directory once (twice where its descriptor must be reopened
        // to be synced), never once per file, though their files take turns.
        if (!c.sync_fails) {
            EXPECT_LE(fsyncs, 2 * 2);
        }
        ASSERT_EQ(rmdir(path("a").c_str()), 0);
        ASSERT_EQ(rmdir(path("b").c_str()), 0);
    }
}

// The files of one directory: one sync for them all.
TEST_F(paths, one_directory_is_synced_once) {
    make_dir(path("d"));
    std::vector<std::string> names;
    for (int k = 0; k < 50; ++k) {
        names.push_back(path("d/f" + std::to_string(k)));
        write_file(names.back(), "data");
    }
    std::vector<const char *> given;
    for (const std::string &name : names) given.push_back(name.c_str());
    shred_options options = testing_support::options_of(0, 4);
    shred_outcome outcome = fresh_outcome();
    ASSERT_EQ(shred_paths(given.data(), given.size(), &options, &outcome), 0) << outcome.message;
    EXPECT_EQ(outcome.files_shredded, 50);
    EXPECT_LE(interpose::calls(fn::fsync), 2);  // a path-only descriptor costs a second try
    for (const std::string &name : names) EXPECT_FALSE(exists(name));
}

}  // namespace
