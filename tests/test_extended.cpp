// SPDX-License-Identifier: MIT
// The extended interface: options, the per-call outcome, events, jobs with
// options, independence from the process-wide texts, and the dry run's
// prediction of a real run.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "gate.h"
#include "images.h"
#include "shred.h"

namespace {

using interpose::fn;
using testing_support::cwd_guard;
using testing_support::exists;
using testing_support::file_size;
using testing_support::fresh_outcome;
using testing_support::list_dir;
using testing_support::make_dir;
using testing_support::msg;
using testing_support::read_file;
using testing_support::write_file;

// The passes write in pieces of this size and report progress after each, so a file of kChunk + 1
// bytes gives two progress events per pass.
constexpr int64_t kChunk = SHRED_BUFFER_SIZE;

// One event reduced to what the tests compare. Equality covers all four members, so a figure that
// record() does not fill must be 0 in the expected list too.
struct seen {
    shred_event_kind kind;
    std::string path;
    int64_t a = 0;  // the kind's first figure (see record())
    int64_t b = 0;  // and its second
    bool operator==(const seen &) const = default;
};

// Lets GoogleTest print readable events when two lists differ.
std::ostream &operator<<(std::ostream &out, const seen &event) {
    return out << "{" << event.kind << " " << event.path << " " << event.a << " " << event.b << "}";
}

// Records every event with the figures that matter for its kind.
struct recorder {
    std::vector<seen> events;
    // Counted from 0 over all events; at -1 no event is answered with a stop.
    int stop_at = -1;  // answer non-zero at this event

    // Static, so it fits the C callback type; the recorder itself arrives as the user pointer. The
    // event's fields are copied because only the copy is known to last beyond the callback.
    static int32_t record(const shred_event *event, void *user) {
        auto *self = static_cast<recorder *>(user);
        // An event without a path is stored with an empty one, since a std::string cannot be built
        // from null. The figures a and b start at 0.
        seen entry{event->kind, event->path != nullptr ? event->path : ""};
        switch (event->kind) {
            case SHRED_EVENT_FILE_STARTED:
                entry.a = event->file_size;
                entry.b = event->link_count;
                break;
            case SHRED_EVENT_PASS_STARTED:
                entry.a = event->pass_index;
                entry.b = event->pattern_kind;
                break;
            case SHRED_EVENT_PROGRESS:
                entry.a = event->bytes_done;
                entry.b = event->bytes_total;
                break;
            case SHRED_EVENT_SYNCING: entry.a = event->pass_index; break;
            case SHRED_EVENT_FILE_FAILED: entry.a = event->error; break;
            case SHRED_EVENT_ENTRY_LEFT:
            case SHRED_EVENT_ENTRY_REMOVED:
                entry.a = event->entry_type;
                entry.b = event->reason;
                break;
            // The reason goes into b and a stays 0, so that a reason is found in the same member
            // as for the entry events.
            case SHRED_EVENT_DIR_KEPT: entry.b = event->reason; break;
            // Kinds without figures of interest here, such as FILE_DONE and DIR_REMOVED, are
            // stored with 0 and 0.
            default: break;
        }
        self->events.push_back(entry);
        // The event is stored before the answer is given, so the one that stops the call is in the
        // list. With stop_at at 2 that is the third event.
        return static_cast<int>(self->events.size()) - 1 == self->stop_at ? 1 : 0;
    }

    // The events of one path in their order, so a test of a tree need not fix the order in which
    // siblings are visited.
    std::vector<seen> of(const std::string &path) const {
        std::vector<seen> mine;
        for (const seen &event : events)
            if (event.path == path) mine.push_back(event);
        return mine;
    }
    // A missing event gives events.size(), which is past every real index. In a "less than" check,
    // a missing first event therefore fails.
    size_t index_of(shred_event_kind kind, const std::string &path) const {
        for (size_t k = 0; k < events.size(); ++k)
            if (events[k].kind == kind && events[k].path == path) return k;
        return events.size();
    }
};

// The options keep a bare pointer to the log, so the recorder must outlive each call made with
// them.
shred_options options_with(uint32_t flags = 0, recorder *log = nullptr) {
    shred_options options = testing_support::options_of(flags);
    if (log != nullptr) {
        options.on_event = recorder::record;
        options.user = log;
    }
    return options;
}

// Each test here also checks independence: SetUp() puts a known text into the process-wide error
// and TearDown() expects it unchanged. A call of the extended interface that wrote to it would
// fail whichever test made the call.
class extended : public testing_support::shred_test {
protected:
    void SetUp() override { shred_set_error("sentinel"); }
    void TearDown() override { EXPECT_STREQ(shred_last_error(), "sentinel"); }
};

// ---------------------------------------------------------------------------
// Versions

TEST_F(extended, runtime_version_matches_the_header) {
    EXPECT_EQ(shred_version(), static_cast<uint32_t>(SHRED_VERSION_NUMBER));
    // Two decimal digits each for minor and patch: 1.2.3 would give 10203. Minor and patch have to
    // stay below 100 for the number to keep its order.
    EXPECT_EQ(SHRED_VERSION_NUMBER,
              SHRED_VERSION_MAJOR * 10000 + SHRED_VERSION_MINOR * 100 + SHRED_VERSION_PATCH);
}

// ---------------------------------------------------------------------------
// Events

TEST_F(extended, events_of_one_file_in_order) {
    const std::string victim = path("victim");
    // One byte more than a buffer, so each pass takes a full write and a short one.
    write_file(victim, std::string(kChunk + 1, 'v'));
    recorder log;
    shred_options options = options_with(0, &log);
    options.method = SHRED_METHOD_DOD_3PASS;
    shred_outcome outcome = fresh_outcome();

    ASSERT_EQ(shred_path(victim.c_str(), &options, &outcome), 0) << outcome.message;
    // Progress counts across all passes, so the total is three times the file's size and not the
    // size itself.
    const int64_t total = 3 * (kChunk + 1);
    std::vector<seen> expected = {{SHRED_EVENT_FILE_STARTED, victim, kChunk + 1, 1}};
    const int32_t kinds[] = {SHRED_PATTERN_BYTE, SHRED_PATTERN_BYTE, SHRED_PATTERN_RANDOM};
    for (int pass = 0; pass < 3; ++pass) {
        expected.push_back({SHRED_EVENT_PASS_STARTED, victim, pass, kinds[pass]});
        // bytes_done carries on from pass to pass. In the second pass (index 1) the events show 2
        // * kChunk + 1 and then 2 * kChunk + 2.
        expected.push_back({SHRED_EVENT_PROGRESS, victim, pass * (kChunk + 1) + kChunk, total});
        expected.push_back({SHRED_EVENT_PROGRESS, victim, (pass + 1) * (kChunk + 1), total});
        expected.push_back({SHRED_EVENT_SYNCING, victim, pass, 0});
    }
    expected.push_back({SHRED_EVENT_FILE_DONE, victim, 0, 0});
    // The whole list is compared, order included: the start, four events for each of three passes,
    // and the end, 14 in all.
    EXPECT_EQ(log.events, expected);
    EXPECT_EQ(outcome.files_shredded, 1);
    EXPECT_EQ(outcome.bytes_written, total);
    EXPECT_EQ(outcome.passes_completed, 3);
    EXPECT_EQ(outcome.error, 0);
    EXPECT_STREQ(outcome.message, "");
    EXPECT_FALSE(exists(victim));
}

// A tree's events for each path in order, children before their directory,
// the top last.
TEST_F(extended, events_of_a_small_tree) {
    const std::string top = path("top");
    make_dir(top);
    make_dir(top + "/sub");
    write_file(top + "/f", "");
    write_file(top + "/sub/g", "gg");
    // The link is neither followed nor removed without REMOVE_OTHERS. It stays behind, so the top
    // directory is kept as not empty.
    ASSERT_EQ(symlink("f", (top + "/link").c_str()), 0);
    recorder log;
    shred_options options = options_with(SHRED_FLAG_RECURSIVE, &log);
    shred_outcome outcome = fresh_outcome();

    // Leaving the link and keeping the top directory is not a failure; the call still returns 0.
    ASSERT_EQ(shred_path(top.c_str(), &options, &outcome), 0);
    struct path_case {
        std::string path;
        std::vector<seen> events;
    } cases[] = {
        {top + "/f",
         {{SHRED_EVENT_FILE_STARTED, top + "/f", 0, 1},
          {SHRED_EVENT_PASS_STARTED, top + "/f", 0, SHRED_PATTERN_RANDOM},
          // An empty file has nothing to sync.
          {SHRED_EVENT_FILE_DONE, top + "/f", 0, 0}}},
        {top + "/sub/g",
         {{SHRED_EVENT_FILE_STARTED, top + "/sub/g", 2, 1},
          {SHRED_EVENT_PASS_STARTED, top + "/sub/g", 0, SHRED_PATTERN_RANDOM},
          {SHRED_EVENT_PROGRESS, top + "/sub/g", 2, 2},
          {SHRED_EVENT_SYNCING, top + "/sub/g", 0, 0},
          {SHRED_EVENT_FILE_DONE, top + "/sub/g", 0, 0}}},
        {top + "/link",
         {{SHRED_EVENT_ENTRY_LEFT, top + "/link", SHRED_ENTRY_SYMLINK, SHRED_REASON_SPECIAL}}},
        {top + "/sub", {{SHRED_EVENT_DIR_REMOVED, top + "/sub", 0, 0}}},
        {top, {{SHRED_EVENT_DIR_KEPT, top, 0, SHRED_REASON_NOT_EMPTY}}},
    };
    size_t count = 0;
    for (const path_case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(log.of(c.path), c.events);
        count += c.events.size();
    }
    // The lists above add up to 11 events. Equal totals show that no event came for any other
    // path.
    EXPECT_EQ(log.events.size(), count);
    // The per-path lists say nothing about the order between paths, so the file's end before its
    // directory's removal is checked here.
    EXPECT_LT(log.index_of(SHRED_EVENT_FILE_DONE, top + "/sub/g"),
              log.index_of(SHRED_EVENT_DIR_REMOVED, top + "/sub"));
    EXPECT_EQ(log.events.back().path, top);
    EXPECT_EQ(outcome.files_shredded, 2);
    EXPECT_EQ(outcome.dirs_removed, 1);
    EXPECT_EQ(outcome.dirs_kept, 1);
    EXPECT_EQ(outcome.symlinks_left, 1);
    EXPECT_EQ(list_dir(top), std::vector<std::string>{"link"});
}

TEST_F(extended, a_directory_that_cannot_be_opened_is_reported_kept) {
    const std::string top = path("top");
    make_dir(top);
    make_dir(top + "/sub");
    write_file(top + "/sub/g", "g");
    recorder log;
    shred_options options = options_with(SHRED_FLAG_RECURSIVE, &log);
    shred_outcome outcome = fresh_outcome();
    // Limits the injected error to opening "sub", so the top directory still opens. Taking away
    // permission bits would not do when the tests run as root.
    interpose::match_path(fn::openat, "sub");
    interpose::fail(fn::openat, EACCES);
    EXPECT_EQ(shred_path(top.c_str(), &options, &outcome), -1);
    interpose::reset();
    EXPECT_EQ(
        log.of(top + "/sub"),
        (std::vector<seen>{{SHRED_EVENT_DIR_KEPT, top + "/sub", 0, SHRED_REASON_UNREADABLE}}));
    EXPECT_EQ(outcome.error, EACCES);
    // Both count: "sub" could not be opened, and the top directory cannot go while "sub" is in it.
    EXPECT_EQ(outcome.dirs_kept, 2);
    EXPECT_EQ(read_file(top + "/sub/g"), "g");
}

TEST_F(extended, a_non_zero_answer_stops_the_call) {
    const std::string victim = path("victim");
    write_file(victim, std::string(3 * kChunk, 'v'));
    recorder log;
    log.stop_at = 2;  // the first progress event
    shred_options options = options_with(0, &log);
    shred_outcome outcome = fresh_outcome();
    EXPECT_EQ(shred_path(victim.c_str(), &options, &outcome), -1);
    EXPECT_EQ(outcome.error, ECANCELED);
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_STREQ(outcome.message, "Shredding operation cancelled by user");
    EXPECT_EQ(outcome.files_failed, 1);
    // A file that was started gets its end event even after a stop, so a caller can rely on the
    // pair.
    EXPECT_EQ(log.events.back().kind, SHRED_EVENT_FILE_FAILED);
    // The stop came after the first buffer was written. The file is neither shortened nor removed,
    // though part of its content is already overwritten.
    EXPECT_EQ(file_size(victim), 3 * kChunk);

    // The other way to stop: a number the caller owns and the options point to. It is already
    // non-zero when the call begins, so it has to be noticed without any callback.
    int32_t cancel = 1;
    options = options_with();
    options.cancel = &cancel;
    outcome = fresh_outcome();
    EXPECT_EQ(shred_path(victim.c_str(), &options, &outcome), -1);
    EXPECT_EQ(outcome.error, ECANCELED);
}

// ---------------------------------------------------------------------------
// Flags

TEST_F(extended, top_links_are_refused_unless_followed) {
    write_file(path("target"), "TARGET");
    ASSERT_EQ(symlink("target", path("link").c_str()), 0);
    shred_options options = options_with();
    shred_outcome outcome = fresh_outcome();
    // The refusal comes with the same errno that open() gives for a link under O_NOFOLLOW, and the
    // target is not touched.
    EXPECT_EQ(shred_path(path("link").c_str(), &options, &outcome), -1);
    EXPECT_EQ(outcome.error, ELOOP);
    EXPECT_EQ(read_file(path("target")), "TARGET");

    options = options_with(SHRED_FLAG_FOLLOW_TOP_LINK);
    outcome = fresh_outcome();
    EXPECT_EQ(shred_path(path("link").c_str(), &options, &outcome), 0) << outcome.message;
    EXPECT_FALSE(exists(path("target")));
    EXPECT_TRUE(exists(path("link")));  // the link itself holds no data
}

TEST_F(extended, a_relative_path_is_taken_from_the_directory_given) {
    make_dir(path("base"));
    make_dir(path("base/sub"));
    write_file(path("base/f"), "BASE");
    write_file(path("base/sub/g"), "SUB");
    make_dir(path("cwd"));
    // The same name "f" exists in both directories, so a path resolved from the wrong one would
    // shred the wrong file and show up in the checks.
    write_file(path("cwd/f"), "CWD");
    write_file(path("cwd/absolute"), "ABS");
    cwd_guard here(path("cwd"));
    int base = open(path("base").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(base, 0);
    shred_options options = options_with();
    shred_outcome outcome = fresh_outcome();
    EXPECT_EQ(shred_path_at(base, "f", &options, &outcome), 0) << outcome.message;
    EXPECT_FALSE(exists(path("base/f")));
    EXPECT_EQ(read_file(path("cwd/f")), "CWD");

    options = options_with(SHRED_FLAG_RECURSIVE);
    EXPECT_EQ(shred_path_at(base, "sub", &options, &outcome), 0) << outcome.message;
    EXPECT_FALSE(exists(path("base/sub")));
    // An absolute path does not use the directory given, as with openat().
    EXPECT_EQ(shred_path_at(base, path("cwd/absolute").c_str(), &options, &outcome), 0);
    EXPECT_FALSE(exists(path("cwd/absolute")));
    // AT_FDCWD stands for the working directory, so this time it is the other "f" that goes.
    EXPECT_EQ(shred_path_at(AT_FDCWD, "f", &options, &outcome), 0);
    EXPECT_FALSE(exists(path("cwd/f")));

    write_file(path("cwd/kept"), "KEPT");
    // The descriptor is invalid, but a file of that name exists in the working directory. Falling
    // back to it would destroy "kept", which is checked at the end.
    EXPECT_EQ(shred_path_at(-1, "kept", &options, &outcome), -1);
    EXPECT_EQ(outcome.error, EBADF);
    // "." is refused even where it means the directory given and not the working directory.
    EXPECT_EQ(shred_path_at(base, ".", &options, &outcome), -1);
    EXPECT_EQ(outcome.error, EPERM);
    EXPECT_TRUE(exists(path("base")));
    EXPECT_EQ(read_file(path("cwd/kept")), "KEPT");
    close(base);
}

TEST_F(extended, directories_need_the_recursive_flag) {
    make_dir(path("dir"));
    write_file(path("dir/f"), "f");
    shred_options options = options_with();
    shred_outcome outcome = fresh_outcome();
    // Refused as a whole, with the content untouched, instead of removing the files and leaving
    // the directory.
    EXPECT_EQ(shred_path(path("dir").c_str(), &options, &outcome), -1);
    EXPECT_EQ(outcome.error, EISDIR);
    EXPECT_EQ(read_file(path("dir/f")), "f");

    options = options_with(SHRED_FLAG_RECURSIVE);
    EXPECT_EQ(shred_path(path("dir").c_str(), &options, &outcome), 0);
    EXPECT_FALSE(exists(path("dir")));
    EXPECT_EQ(outcome.dirs_removed, 1);
}

TEST_F(extended, hard_links_only_when_allowed) {
    struct case_t {
        // Chooses how the same file is reached: true passes the directory to the call, false
        // passes the file itself.
        const char *name;
        bool in_tree;
        uint32_t flags;
        int32_t result;
    } cases[] = {
        {"named, refused", false, 0, -1},
        {"named, allowed", false, SHRED_FLAG_ALLOW_HARD_LINKS, 0},
        {"in a tree, refused", true, SHRED_FLAG_RECURSIVE, -1},
        {"in a tree, allowed", true, SHRED_FLAG_RECURSIVE | SHRED_FLAG_ALLOW_HARD_LINKS, 0},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        make_dir(path("tree"));
        write_file(path("other"), "DATA");
        // "other" and "tree/f" are two names of one inode, so shredding through either name
        // destroys what the other shows.
        ASSERT_EQ(link(path("other").c_str(), path("tree/f").c_str()), 0);
        recorder log;
        shred_options options = options_with(c.flags, &log);
        shred_outcome outcome = fresh_outcome();
        const std::string target = c.in_tree ? path("tree") : path("tree/f");
        EXPECT_EQ(shred_path(target.c_str(), &options, &outcome), c.result);
        if (c.result == 0) {
            // The second name survives, but its file is empty: the data was overwritten and the
            // file cut to length 0 before the first name was removed.
            EXPECT_EQ(read_file(path("other")), "");
            EXPECT_EQ(outcome.files_shredded, 1);
        } else {
            EXPECT_EQ(outcome.error, EMLINK);
            // A refused file counts as left and not as failed, although the call returns -1.
            EXPECT_EQ(outcome.files_left, 1);
            EXPECT_EQ(read_file(path("other")), "DATA");
            // This is the path's entire list, so no FILE_STARTED came before the refusal.
            EXPECT_EQ(log.of(path("tree/f")),
                      (std::vector<seen>{{SHRED_EVENT_ENTRY_LEFT, path("tree/f"), SHRED_ENTRY_FILE,
                                          SHRED_REASON_HARD_LINKS}}));
        }
        // Clears up for the next round. Some of these names are already gone, depending on the
        // case, so errors are ignored.
        unlink(path("other").c_str());
        unlink(path("tree/f").c_str());
        rmdir(path("tree").c_str());
    }
}

TEST_F(extended, other_entries_are_removed_only_when_asked) {
    for (bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "removed" : "left");
        make_dir(path("tree"));
        write_file(path("outside"), "OUTSIDE");
        // The link points out of the tree. Whether it is left or removed, "outside" must keep its
        // content, which shows that the link was not followed.
        ASSERT_EQ(symlink(path("outside").c_str(), path("tree/link").c_str()), 0);
        ASSERT_EQ(mkfifo(path("tree/fifo").c_str(), 0644), 0);
        write_file(path("tree/f"), "f");
        shred_options options =
            options_with(SHRED_FLAG_RECURSIVE | (remove ? SHRED_FLAG_REMOVE_OTHERS : 0));
        shred_outcome outcome = fresh_outcome();
        // The result is 0 in both rounds: entries left in place on purpose are not an error.
        EXPECT_EQ(shred_path(path("tree").c_str(), &options, &outcome), 0);
        EXPECT_EQ(read_file(path("outside")), "OUTSIDE");
        EXPECT_EQ(outcome.files_shredded, 1);
        if (remove) {
            EXPECT_FALSE(exists(path("tree")));
            // The link and the fifo.
            EXPECT_EQ(outcome.others_removed, 2);
            EXPECT_EQ(outcome.dirs_removed, 1);
        } else {
            EXPECT_EQ(list_dir(path("tree")), (std::vector<std::string>{"fifo", "link"}));
            EXPECT_EQ(outcome.symlinks_left, 1);
            EXPECT_EQ(outcome.fifos_left, 1);
            EXPECT_EQ(outcome.dirs_kept, 1);
            unlink(path("tree/link").c_str());
            unlink(path("tree/fifo").c_str());
            rmdir(path("tree").c_str());
        }
    }
}

TEST_F(extended, zero_pass_comes_last) {
    const std::string victim = path("victim"), witness = path("witness");
    write_file(victim, std::string(kChunk + 5, 'v'));
    // A second name for the same inode, through which the content can be read after the victim's
    // name is gone.
    ASSERT_EQ(link(victim.c_str(), witness.c_str()), 0);
    interpose::fail(fn::ftruncate, EIO);  // the witness keeps what the passes left
    recorder log;
    shred_options options = options_with(SHRED_FLAG_ZERO_PASS | SHRED_FLAG_ALLOW_HARD_LINKS, &log);
    options.method = SHRED_METHOD_CUSTOM;
    options.passes = 2;  // 0x00, 0xFF, then the zero pass
    shred_outcome outcome = fresh_outcome();
    // The failing ftruncate() does not fail the call, since the passes themselves were completed.
    EXPECT_EQ(shred_path(victim.c_str(), &options, &outcome), 0) << outcome.message;
    interpose::reset();
    // The zeros cover the full length, including the 5 bytes after the last whole buffer.
    EXPECT_EQ(read_file(witness), std::string(kChunk + 5, '\0'));
    EXPECT_EQ(outcome.passes_completed, 3);
    // Only the starts of the passes, with their kinds. Being of kind BYTE three times, none of
    // them was random.
    std::vector<seen> passes;
    for (const seen &event : log.of(victim))
        if (event.kind == SHRED_EVENT_PASS_STARTED) passes.push_back(event);
    EXPECT_EQ(passes,
              (std::vector<seen>{{SHRED_EVENT_PASS_STARTED, victim, 0, SHRED_PATTERN_BYTE},
                                 {SHRED_EVENT_PASS_STARTED, victim, 1, SHRED_PATTERN_BYTE},
                                 {SHRED_EVENT_PASS_STARTED, victim, 2, SHRED_PATTERN_BYTE}}));
}

TEST_F(extended, dry_run_changes_nothing_and_tells_what_would_go) {
    make_dir(path("tree"));
    make_dir(path("tree/sub"));
    // Read-only on purpose: a real run may have to change the mode before it can write, and the
    // dry run must not do even that.
    write_file(path("tree/a"), "aaaa", 0444);
    write_file(path("tree/sub/b"), "bb");
    ASSERT_EQ(symlink("a", path("tree/sub/link").c_str()), 0);
    const auto before = testing_support::tree_contents(dir_.path());
    // Sets the call counters back, so the zeros expected at the end are about the dry run and not
    // about building the tree.
    interpose::reset();
    recorder log;
    shred_options options =
        options_with(SHRED_FLAG_RECURSIVE | SHRED_FLAG_REMOVE_OTHERS | SHRED_FLAG_DRY_RUN, &log);
    shred_outcome outcome = fresh_outcome();
    EXPECT_EQ(shred_path(path("tree").c_str(), &options, &outcome), 0);
    EXPECT_EQ(testing_support::tree_contents(dir_.path()), before);
    EXPECT_EQ(testing_support::file_mode(path("tree/a")), 0444u);
    // The counters tell what a real run would do: "a" and "b" shredded, one link removed, and
    // "sub" and "tree" removed. Only bytes_written stays 0.
    EXPECT_EQ(outcome.files_shredded, 2);
    EXPECT_EQ(outcome.others_removed, 1);
    EXPECT_EQ(outcome.dirs_removed, 2);
    EXPECT_EQ(outcome.bytes_written, 0);
    // A start and an end but no pass, progress or syncing events between them.
    EXPECT_EQ(log.of(path("tree/a")),
              (std::vector<seen>{{SHRED_EVENT_FILE_STARTED, path("tree/a"), 4, 1},
                                 {SHRED_EVENT_FILE_DONE, path("tree/a"), 0, 0}}));
    // Reported as removed although it still exists; in a dry run the event is a forecast.
    EXPECT_EQ(log.of(path("tree")),
              (std::vector<seen>{{SHRED_EVENT_DIR_REMOVED, path("tree"), 0, 0}}));
    // Comparing the tree before and after would miss a change that was undone again, so the calls
    // themselves are counted too.
    EXPECT_EQ(interpose::calls(fn::write), 0);
    EXPECT_EQ(interpose::calls(fn::unlinkat), 0);
    EXPECT_EQ(interpose::calls(fn::renameat), 0);
    EXPECT_EQ(interpose::calls(fn::fchmodat), 0);
}

// ---------------------------------------------------------------------------
// Options

// A path that an earlier path of the same call removed is gone, as asked:
// no failure, each file counted once. One never there is still a failure.
TEST_F(extended, paths_that_overlap_count_once_and_never_fail) {
    struct case_t {
        const char *name;
        std::vector<std::string> paths;  // relative to the test's directory
        int result;
        int64_t files, dirs;
    } cases[] = {
        {"the same file twice", {"x", "x"}, 0, 1, 0},
        {"spelled two ways", {"x", "./x"}, 0, 1, 0},
        {"a tree, then a file in it", {"ov", "ov/b"}, 0, 2, 2},
        {"a tree, then a directory in it", {"ov", "ov/sub/"}, 0, 2, 2},
        {"a tree twice", {"ov/", "ov"}, 0, 2, 2},
        {"a file never there", {"x", "missing"}, -1, 1, 0},
        {"past a tree, by ..", {"ov", "ov/../gone"}, -1, 2, 2},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("x"), "x");
        make_dir(path("ov"));
        make_dir(path("ov/sub"));
        write_file(path("ov/b"), "b");
        write_file(path("ov/sub/c"), "c");
        std::vector<std::string> full;
        for (const std::string &p : c.paths) full.push_back(path(p));
        std::vector<const char *> paths;
        for (const std::string &p : full) paths.push_back(p.c_str());
        shred_options options = options_with(SHRED_FLAG_RECURSIVE);
        shred_outcome outcome = fresh_outcome();
        EXPECT_EQ(shred_paths(paths.data(), paths.size(), &options, &outcome), c.result)
            << outcome.message;
        EXPECT_EQ(outcome.error, c.result == 0 ? 0 : ENOENT);
        EXPECT_EQ(outcome.files_shredded, c.files);
        EXPECT_EQ(outcome.dirs_removed, c.dirs);
        EXPECT_EQ(outcome.files_failed, 0);
        ASSERT_EQ(system(("rm -rf '" + path("x") + "' '" + path("ov") + "'").c_str()), 0);
    }
}

TEST_F(extended, options_are_checked_and_older_sizes_accepted) {
    write_file(path("f"), "f");
    struct case_t {
        const char *name;
        shred_options options;
        int error;
    } cases[] = {
        {"size 0", shred_options{}, EINVAL},
        {"unknown method",
         [] {
             shred_options o = options_with();
             o.method = 9;
             return o;
         }(),
         EINVAL},
        {"unknown flag", options_with(1u << 20), EINVAL},
        {"custom 101 passes",
         [] {
             shred_options o = options_with();
             o.method = SHRED_METHOD_CUSTOM;
             o.passes = 101;
             return o;
         }(),
         EINVAL},
        {"negative threads",
         [] {
             shred_options o = options_with();
             o.threads = -1;
             return o;
         }(),
         EINVAL},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        shred_outcome outcome = fresh_outcome();
        EXPECT_EQ(shred_path(path("f").c_str(), &c.options, &outcome), -1);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_TRUE(std::string(outcome.message).starts_with("Invalid options: "));
        EXPECT_EQ(read_file(path("f")), "f");
    }

#if UINTPTR_MAX > 0xFFFFFFFFu
    // The gap before cancel was padding before 1.2: a caller that set each
    // named field leaves it holding whatever its stack held.
    shred_options unzeroed;
    memset(&unzeroed, 0xA5, sizeof unzeroed);
    unzeroed.size = sizeof unzeroed;
    unzeroed.method = SHRED_METHOD_QUICK;
    unzeroed.passes = 0;
    unzeroed.flags = 0;
    unzeroed.threads = 1;
    unzeroed.cancel = nullptr;
    unzeroed.on_event = nullptr;
    unzeroed.user = nullptr;
    EXPECT_EQ(shred_path(path("f").c_str(), &unzeroed, nullptr), 0);
    EXPECT_FALSE(exists(path("f")));
    write_file(path("f"), "f");
#endif

    // A larger struct whose unknown tail is set is refused; a zero tail is not.
    struct bigger {
        shred_options known;
        uint64_t future;
    } big{};
    big.known = options_with();
    big.known.size = sizeof big;
    big.future = 1;
    shred_outcome outcome = fresh_outcome();
    EXPECT_EQ(shred_path(path("f").c_str(), &big.known, &outcome), -1);
    EXPECT_EQ(outcome.error, E2BIG);
    big.future = 0;
    EXPECT_EQ(shred_path(path("f").c_str(), &big.known, &outcome), 0);

    // An older, smaller struct: the fields past its size take their defaults.
    make_dir(path("dir"));
    write_file(path("dir/g"), "g");
    shred_options old = options_with(SHRED_FLAG_RECURSIVE);
    old.size = offsetof(shred_options, threads);
    old.threads = -5;  // past the size: never read
    EXPECT_EQ(shred_path(path("dir").c_str(), &old, nullptr), 0);
    EXPECT_FALSE(exists(path("dir")));

    // A smaller outcome gets only what fits.
    write_file(path("h"), "h");
    shred_outcome small{};
    memset(&small, 0x55, sizeof small);
    small.size = offsetof(shred_outcome, files_shredded);
    EXPECT_EQ(shred_path(path("missing").c_str(), nullptr, &small), -1);
    EXPECT_EQ(small.error, ENOENT);
    EXPECT_EQ(small.files_shredded, 0x5555555555555555);
}

// ---------------------------------------------------------------------------
// Refusals carry their own errno

TEST_F(extended, refusals_name_their_cause) {
    write_file(path("f"), "f");
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    struct case_t {
        std::string target;
        uint32_t flags;
        int error;
    } cases[] = {
        {"", 0, EINVAL},
        {path("missing"), 0, ENOENT},
        {path("fifo"), 0, EINVAL},
        {"/", SHRED_FLAG_RECURSIVE, EPERM},
        {".", SHRED_FLAG_RECURSIVE, EPERM},
        {path("f") + "/..", SHRED_FLAG_RECURSIVE, EPERM},
        {"/proc/self/comm", 0, EPERM},
    };
    // In "f/.." the first part is a regular file, so looking the path up would give ENOTDIR.
    // Expecting EPERM means that the last component is judged before the path is resolved.
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.target);
        shred_options options = options_with(c.flags);
        shred_outcome outcome = fresh_outcome();
        EXPECT_EQ(shred_path(c.target.c_str(), &options, &outcome), -1);
        EXPECT_EQ(outcome.error, c.error) << outcome.message;
        EXPECT_NE(outcome.message[0], '\0');
    }
    // Without an outcome the reason can only be read from errno.
    EXPECT_EQ(shred_path(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

// ---------------------------------------------------------------------------
// Independence

TEST_F(extended, two_threads_failing_at_once_each_read_their_own_message) {
    // Each thread fails on a path of its own and looks for that path in its own outcome. If
    // messages were shared between threads, one would at times find the other's path.
    auto run = [&](const std::string &name, bool *own) {
        const std::string missing = path(name);
        *own = true;
        // Many rounds, to make it likely that the two threads really fail at the same time.
        for (int round = 0; round < 300; ++round) {
            shred_outcome outcome = fresh_outcome();
            if (shred_path(missing.c_str(), nullptr, &outcome) != -1 ||
                std::string(outcome.message).find(missing) == std::string::npos ||
                outcome.error != ENOENT)
                *own = false;
        }
    };
    // Both start as false and are set to true by the thread itself, so a thread that never ran
    // does not pass.
    bool one = false, two = false;
    std::thread first(run, "missing-one", &one);
    std::thread second(run, "missing-two", &two);
    // The flags are plain bools written by the threads and may only be read after the joins.
    first.join();
    second.join();
    EXPECT_TRUE(one);
    EXPECT_TRUE(two);
}

// ---------------------------------------------------------------------------
// Jobs with options

TEST_F(extended, job_with_options_reports_its_outcome) {
    shred_async_init();
    make_dir(path("tree"));
    write_file(path("tree/a"), std::string(100, 'a'));
    write_file(path("tree/b"), std::string(50, 'b'));
    shred_options options = options_with(SHRED_FLAG_RECURSIVE);
    options.method = SHRED_METHOD_DOD_3PASS;
    int32_t job = shred_job_start(path("tree").c_str(), &options, nullptr);
    ASSERT_GT(job, 0);
    ASSERT_EQ(testing_support::wait_finished(job), SHRED_JOB_DONE);
    shred_outcome outcome = fresh_outcome();
    ASSERT_EQ(shred_job_outcome(job, &outcome), 0);
    EXPECT_EQ(outcome.files_shredded, 2);
    EXPECT_EQ(outcome.dirs_removed, 1);
    // Three passes over 100 and 50 bytes: 3 * 150.
    EXPECT_EQ(outcome.bytes_written, 450);
    EXPECT_EQ(shred_progress(job), 100);

    // A missing path does not stop the job from starting. It gets a number and fails when it runs,
    // and the reason is then read from its outcome.
    int32_t failed = shred_job_start(path("missing").c_str(), nullptr, nullptr);
    ASSERT_GT(failed, 0);
    ASSERT_EQ(testing_support::wait_finished(failed), SHRED_JOB_FAILED);
    ASSERT_EQ(shred_job_outcome(failed, &outcome), 0);
    EXPECT_EQ(outcome.error, ENOENT);
    EXPECT_NE(std::string(outcome.message).find(path("missing")), std::string::npos);

    // Refused before it starts: the outcome says why; a first-tier job has
    // no outcome to read.
    outcome = fresh_outcome();
    EXPECT_EQ(shred_job_start("", nullptr, &outcome), -1);
    EXPECT_EQ(outcome.error, EINVAL);
    shred_options bad = options_with();
    bad.method = 42;
    outcome = fresh_outcome();
    // "c" does not exist yet, but the answer is EINVAL and not ENOENT, so the options are checked
    // before the job starts.
    EXPECT_EQ(shred_job_start(path("c").c_str(), &bad, &outcome), -1);
    EXPECT_EQ(outcome.error, EINVAL);
    EXPECT_STREQ(outcome.message, "Invalid options: unknown method");
    write_file(path("c"), "c");
    int32_t plain = shred_file_async(path("c").c_str(), SHRED_METHOD_QUICK);
    ASSERT_EQ(testing_support::wait_finished(plain), SHRED_JOB_DONE);
    EXPECT_EQ(shred_job_outcome(plain, &outcome), -1);
    // A number that belongs to no job is answered with -1 too.
    EXPECT_EQ(shred_job_outcome(9999, &outcome), -1);
    shred_cleanup();
}

TEST_F(extended, job_with_options_stops_on_request) {
    shred_async_init();
    write_file(path("big"), std::string(4 * kChunk, 'b'));
    testing_support::gate writes;
    // Holds the worker inside its first write until the gate is opened, so the moment of the
    // cancel does not depend on timing.
    interpose::set_hook(fn::write, testing_support::gate::hook, &writes);
    shred_options options = options_with();
    options.method = SHRED_METHOD_GUTMANN;
    int32_t job = shred_job_start(path("big").c_str(), &options, nullptr);
    ASSERT_GT(job, 0);
    // Without waiting for the worker to arrive, the cancel could come before any writing, and the
    // test would not show a job stopped in the middle.
    ASSERT_TRUE(writes.wait_arrivals(1));
    EXPECT_EQ(shred_cancel(job), 0);
    // Opened only after the cancel, so the worker finds the request when it carries on.
    writes.open();
    // There is no separate state for a cancelled job here: it ends as failed, and ECANCELED in its
    // outcome tells the difference.
    ASSERT_EQ(testing_support::wait_finished(job), SHRED_JOB_FAILED);
    // Taken off once the job is over, but before the gate goes out of scope, because the hook
    // holds a pointer to it.
    interpose::set_hook(fn::write, nullptr, nullptr);
    shred_outcome outcome = fresh_outcome();
    ASSERT_EQ(shred_job_outcome(job, &outcome), 0);
    EXPECT_EQ(outcome.error, ECANCELED);
    // As with a stop from a callback, the file keeps its name and length.
    EXPECT_EQ(file_size(path("big")), 4 * kChunk);
    shred_cleanup();
}

// ---------------------------------------------------------------------------
// A dry run predicts the real run

// As an unprivileged user, for trees where a real run fails for a reason
// known without acting (no write permission on a directory, a sticky
// directory of another owner, an immutable file, a mount point inside the
// tree), the dry run's result, errno and counts equal the real run's that
// follows it, and the dry run changes nothing at all.
struct run_counts {
    int32_t result;
    // The figures in which a dry run must equal the real one. bytes_written is not among them,
    // since a dry run writes nothing.
    int32_t error;
    int64_t files_shredded, files_failed, files_left, dirs_removed, dirs_kept;
    int64_t dirs_left;
    bool operator==(const run_counts &) const = default;
};

std::ostream &operator<<(std::ostream &out, const run_counts &run) {
    out << "{result " << run.result << ", error " << run.error << ", shredded "
        << run.files_shredded << ", failed " << run.files_failed << ", left " << run.files_left
        << ", dirs removed " << run.dirs_removed << ", kept " << run.dirs_kept;
    // The second "left" is for directories; the one above is for files.
    out << ", left " << run.dirs_left;
    return out << "}";
}

// Both runs of a pair go through here and differ only in the flags, so a difference in the counts
// comes from DRY_RUN.
run_counts run_on(const std::string &tree, uint32_t flags) {
    shred_options options = options_with(SHRED_FLAG_RECURSIVE | flags);
    shred_outcome outcome = fresh_outcome();
    const int32_t result = shred_path(tree.c_str(), &options, &outcome);
    run_counts counts{};
    counts.result = result;
    counts.error = outcome.error;
    counts.files_shredded = outcome.files_shredded;
    counts.files_failed = outcome.files_failed;
    counts.files_left = outcome.files_left;
    counts.dirs_removed = outcome.dirs_removed;
    counts.dirs_kept = outcome.dirs_kept;
    counts.dirs_left = outcome.dirs_left;
    return counts;
}

// Every entry below `base`, with its content (files) and full mode.
std::map<std::string, std::string> state_of(const std::string &base) {
    std::map<std::string, std::string> state = testing_support::tree_contents(base);
    for (auto &[entry, what] : state) {
        struct stat status;
        // lstat, so that a link is described by itself and not by its target. With mode and owner
        // added, a changed permission shows even where the content is the same.
        if (lstat((base + entry).c_str(), &status) == 0)
            what += " mode " + std::to_string(status.st_mode) + " owner " +
                    std::to_string(status.st_uid);
    }
    return state;
}

// Sets or clears one of chattr's flags (FS_*_FL) on a file or directory.
bool set_attribute(const std::string &entry, int flag, bool on) {
    int fd = open(entry.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | flag) : (flags & ~flag);
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
}

bool set_immutable(const std::string &file, bool on) {
    return set_attribute(file, FS_IMMUTABLE_FL, on);
}

TEST_F(extended, dry_run_predicts_the_real_run_as_an_unprivileged_user) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to prepare the cases";
    constexpr uid_t kNobody = testing_support::kNobody;
    // The child runs as another user and must be able to pass through this directory to reach the
    // tree.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    enum kind { read_only_dir, sticky_dir, immutable_file, mount_point };
    struct case_t {
        const char *name;
        kind what;
    } cases[] = {
        {"file in a read-only directory", read_only_dir},
        {"file of another owner in a sticky directory of another owner", sticky_dir},
        {"immutable file", immutable_file},
        {"mount point inside the tree", mount_point},
    };
    // Collects the cases that could not be set up. The others still run, and the test is marked as
    // skipped at the end with the reasons.
    std::string skipped;
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = path("base"), tree = base + "/tree", file = tree + "/f";
        make_dir(base);
        // The directory above the tree belongs to the unprivileged user, so removing the tree
        // itself is not an additional obstacle. Each case should fail for its own reason only.
        ASSERT_EQ(chown(base.c_str(), kNobody, kNobody), 0);
        make_dir(tree);
        bool mounted = false, immutable = false;
        if (c.what == mount_point) {
            make_dir(tree + "/m");
            mounted = mount("none", (tree + "/m").c_str(), "tmpfs", 0, "mode=0755,uid=65534") == 0;
            if (!mounted) {
                skipped += std::string(c.name) + ": mount refused (" + strerror(errno) + "); ";
                ASSERT_TRUE(testing_support::remove_tree(base));
                continue;
            }
        } else {
            // In the sticky case the file is writable for everybody but stays root's. Opening it
            // for writing would succeed, so only the sticky rule on removal stands in the way.
            write_file(file, "DATA", c.what == sticky_dir ? 0666 : 0644);
        }
        // A sticky directory lets a file be removed only by the owner of the file or of the
        // directory, or by a privileged process. Both therefore stay with root in that case.
        if (c.what != sticky_dir) {
            ASSERT_EQ(chown(tree.c_str(), kNobody, kNobody), 0);
            if (c.what != mount_point) {
                ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
            }
        }
        if (c.what == read_only_dir) {
            ASSERT_EQ(chmod(tree.c_str(), 0555), 0);
        }
        if (c.what == sticky_dir) {
            ASSERT_EQ(chmod(tree.c_str(), 01777), 0);
        }
        if (c.what == immutable_file) {
            // The last step of the setup, because the owner of an immutable file can no longer be
            // changed.
            immutable = set_immutable(file, true);
            if (!immutable) {
                skipped += std::string(c.name) + ": the file system refuses the flag (" +
                           strerror(errno) + "); ";
                ASSERT_TRUE(testing_support::remove_tree(base));
                continue;
            }
        }
        int status = testing_support::run_in_child(
            [&] {
                // Failed expectations inside the child do not reach the parent by themselves. The
                // verdict since this mark is returned as the exit status, which the parent checks.
                const int mark = testing_support::results_so_far();
                const auto before = state_of(base);
                // The dry run has to come first: it leaves the tree as it was, while the real run
                // may change it.
                const run_counts dry = run_on(tree, SHRED_FLAG_DRY_RUN);
                EXPECT_EQ(state_of(base), before);
                const run_counts real = run_on(tree, 0);
                // Two successful runs would also be equal. This makes sure that the obstacle was
                // really met.
                EXPECT_EQ(real.result, -1);
                EXPECT_EQ(dry, real);
                return testing_support::verdict_since(mark);
            },
            /*as_nobody=*/true);
        EXPECT_EQ(status, 0);
        if (immutable) {
            // Must be undone before the cleanup, as even root cannot delete an immutable file.
            EXPECT_TRUE(set_immutable(file, false));
        }
        // A mount point cannot be removed while something is mounted on it. MNT_DETACH takes it
        // out of the tree even if it is still in use.
        if (mounted) umount2((tree + "/m").c_str(), MNT_DETACH);
        ASSERT_TRUE(testing_support::remove_tree(base));
    }
    if (!skipped.empty()) GTEST_SKIP() << "cases not run: " << skipped;
}

}  // namespace

namespace {

// A write-protected file in a tree is asked about before its mode changes,
// where the call asks for it: no leaves it untouched (and its directory,
// with no failure), yes shreds it, anything else stops the call.
struct answering {
    int32_t answer;
    int asked = 0;
    // Gives the prepared answer to the question only. All other events get 0, so the answer 7
    // cannot stop the call at an earlier event.
    static int32_t on_event(const shred_event *event, void *user) {
        auto *self = static_cast<answering *>(user);
        if (event->kind != SHRED_EVENT_ASK_WRITE_PROTECTED) return 0;
        ++self->asked;
        return self->answer;
    }
};

TEST_F(extended, write_protected_files_are_asked_about_where_the_call_asks) {
    // 7 is neither yes nor no and must stop the call with -1, leaving the protected file as it is.
    struct case_t {
        int32_t answer;
        int32_t result;
        bool gone;
    } cases[] = {{SHRED_ANSWER_YES, 0, true}, {SHRED_ANSWER_NO, 0, false}, {7, -1, false}};
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);  // the tree's own removal
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.answer);
        const std::string tree = path("tree"), victim = tree + "/ro";
        make_dir(tree, 0755);
        write_file(victim, "secret", 0444);
        write_file(tree + "/plain", "plain");
        // The user of the child owns the files and so may change the mode of the protected one,
        // which the answer yes requires.
        for (const std::string &name : {tree, victim, tree + "/plain"})
            ASSERT_EQ(chown(name.c_str(), testing_support::kNobody, testing_support::kNobody), 0);
        // Run without privileges because root can write to a file of mode 0444, and the protection
        // would then mean nothing.
        int status = testing_support::run_in_child(
            [&] {
                answering answer{c.answer};
                shred_options options =
                    testing_support::options_of(SHRED_FLAG_RECURSIVE | SHRED_FLAG_ASK_WRITE_PROTECTED);
                options.on_event = answering::on_event;
                options.user = &answer;
                shred_outcome outcome = fresh_outcome();
                // The exit status tells the two failures apart: 1 for a wrong result, 2 if the
                // question was not asked exactly once. The file "plain" is writable and must not
                // cause a second one.
                if (shred_path(tree.c_str(), &options, &outcome) != c.result) return 1;
                if (answer.asked != 1) return 2;
                return 0;
            },
            /*as_nobody=*/true);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(exists(victim), !c.gone);
        if (c.result == 0) {
            EXPECT_FALSE(exists(tree + "/plain"));  // a stop may come before it
        }
        if (!c.gone) {
            EXPECT_EQ(read_file(victim), "secret");
            // The mode is still the original one, so it was not changed ahead of the answer.
            EXPECT_EQ(testing_support::file_mode(victim), 0444u);
        }
        // Whatever the answer left behind goes, so that the next round can make the same tree
        // again.
        for (const std::string &name : {victim, tree + "/plain"})
            if (exists(name)) unlink(name.c_str());
        rmdir(tree.c_str());
    }
}

// Every failure an event carries names the step it happened at, so that a
// caller tells a lost sync from a failed removal without reading words.
struct staged {
    shred_event_kind kind;
    std::string path;
    int32_t stage;
    bool operator==(const staged &) const = default;
};

std::ostream &operator<<(std::ostream &out, const staged &event) {
    return out << "{" << event.kind << " " << event.path << " stage " << event.stage << "}";
}

int32_t record_stage(const shred_event *event, void *user) {
    if (event->error == 0 && event->stage == SHRED_STAGE_NONE) return 0;
    EXPECT_GE(event->size, offsetof(shred_event, stage) + sizeof event->stage);
    static_cast<std::vector<staged> *>(user)->push_back(
        {event->kind, event->path != nullptr ? event->path : "", event->stage});
    return 0;
}

TEST_F(extended, failures_carry_the_stage_they_happened_at) {
    const std::string top = path("top");
    const std::string victim = top + "/victim";
    struct case_t {
        const char *name;
        fn call;
        const char *matching;  // path substring, or null
        int error;
        int skip;
        staged wanted;
    } cases[] = {
        {"an entry that cannot be examined", fn::statx, "victim", EIO, 0,
         {SHRED_EVENT_FILE_FAILED, victim, SHRED_STAGE_EXAMINE}},
        {"a file that cannot be opened for writing", fn::open, nullptr, EIO, 0,
         {SHRED_EVENT_FILE_FAILED, victim, SHRED_STAGE_OPEN}},
        {"a failed write", fn::write, nullptr, EIO, 0,
         {SHRED_EVENT_FILE_FAILED, victim, SHRED_STAGE_WRITE}},
        {"a lost sync", fn::fdatasync, nullptr, EIO, 0,
         {SHRED_EVENT_FILE_FAILED, victim, SHRED_STAGE_SYNC}},
        {"a removal refused", fn::unlinkat, nullptr, EPERM, 0,
         {SHRED_EVENT_FILE_FAILED, victim, SHRED_STAGE_REMOVE}},
        {"a directory that cannot be opened", fn::openat, "sub", EMFILE, 0,
         {SHRED_EVENT_DIR_KEPT, top + "/sub", SHRED_STAGE_OPEN}},
        {"a directory that cannot be read", fn::readdir, nullptr, EIO, 0,
         {SHRED_EVENT_DIR_KEPT, top, SHRED_STAGE_READ}},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        make_dir(top);
        make_dir(top + "/sub");
        write_file(top + "/sub/g", "g");
        write_file(victim, std::string(kChunk, 'v'));
        std::vector<staged> log;
        shred_options options = options_with(SHRED_FLAG_RECURSIVE);
        options.on_event = record_stage;
        options.user = &log;
        shred_outcome outcome = fresh_outcome();
        interpose::reset();
        // Renaming fails too, so that the removal is the unlink of the name.
        if (c.call == fn::unlinkat) interpose::fail(fn::renameat, EXDEV);
        // The file is reopened for writing through its probe's descriptor.
        if (c.call == fn::open) interpose::match_writing(fn::open, true);
        interpose::match_path(c.call, c.matching);
        interpose::fail(c.call, c.error, c.skip);
        EXPECT_EQ(shred_path(top.c_str(), &options, &outcome), -1);
        interpose::reset();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.front(), c.wanted);
        // Whatever is kept for the failure below it carries no stage of its own.
        for (const staged &event : log)
            if (event.kind == SHRED_EVENT_DIR_KEPT && event.path == top && c.call != fn::readdir)
                ADD_FAILURE() << "the top carries a failure: " << event;
        chmod(top.c_str(), 0755);
        for (const char *name : {"/sub/g", "/victim"}) unlink((top + name).c_str());
        rmdir((top + "/sub").c_str());
        rmdir(top.c_str());
        ASSERT_FALSE(exists(top));
    }
}

}  // namespace

namespace {

// A directory that is append-only or immutable gives up no name, and an
// immutable file takes no write: the real run meets the first only at the
// removal, after its passes. For each case, as root (who alone may set the
// flags, and whom they stop all the same), the dry run's result, errno and
// counts equal those of the real run that follows it, with the message of
// the same step in the dry run's own words; the dry run changes nothing
// and never says that anything was overwritten.
class attributes : public testing_support::image_test {
protected:
    // A directory below which chattr's flags hold: the test's own when its
    // file system takes them, else an ext4 image mounted for the test.
    // Empty, with *why, when there is none.
    std::string attribute_ground(std::string *why) {
        const std::string probe = path("probe");
        make_dir(probe);
        const bool native = set_attribute(probe, FS_APPEND_FL, true);
        const int error = errno;
        if (native) set_attribute(probe, FS_APPEND_FL, false);
        rmdir(probe.c_str());
        if (native) return dir_.path();
        std::string device;
        if (!can_mount_images(why)) {
            *why = std::string("no append-only flag here (") + strerror(error) + ") and " + *why;
            return "";
        }
        if (!mount_ext4(path("ext4"), "", "", "", &device)) {
            *why = "the ext4 image could not be mounted";
            return "";
        }
        return path("ext4");
    }
};

// Clears a flag that a case set, before the case's files are removed.
struct attribute_set {
    std::string entry;
    int flag;
    bool on = false;
    attribute_set(std::string at, int which) : entry(std::move(at)), flag(which) {
        on = set_attribute(entry, flag, true);
    }
    ~attribute_set() {
        if (on) {
            EXPECT_TRUE(set_attribute(entry, flag, false)) << entry;
        }
    }
};

// Every message the call's events carried, and the outcome's.
struct said {
    std::vector<std::string> messages;
    static int32_t record(const shred_event *event, void *user) {
        if (event->message != nullptr && event->message[0] != '\0')
            static_cast<said *>(user)->messages.push_back(event->message);
        return 0;
    }
};

TEST_F(attributes, dry_run_predicts_what_append_only_and_immutable_entries_do) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may set the flags";
    std::string why;
    const std::string ground = attribute_ground(&why);
    if (ground.empty()) GTEST_SKIP() << why;
    constexpr const char *kNotRemoved = "File overwritten and emptied, but not removed: %s (%s)";
    constexpr const char *kWouldNotRemove = "File would be shredded, but not removed: %s (%s)";
    constexpr const char *kReadOnly = "File is read-only and permission denied: %s";
    struct case_t {
        const char *name;
        const char *flagged;  // below the case's directory "d"
        int flag;
        const char *target;  // what the call names
        uint32_t flags;
        bool empty_dir;  // "d/e", beside "d/f"
        const char *real_message, *dry_message;  // of the failed entry, "%s (%s)"
        const char *failed;                      // that entry
        int64_t shredded, failed_files, dirs_removed, dirs_kept;
    } cases[] = {
        {"file in an append-only directory", "d", FS_APPEND_FL, "d/f", 0, false, kNotRemoved,
         kWouldNotRemove, "d/f", 0, 1, 0, 0},
        {"file in an immutable directory", "d", FS_IMMUTABLE_FL, "d/f", 0, false, kNotRemoved,
         kWouldNotRemove, "d/f", 0, 1, 0, 0},
        {"immutable file", "d/f", FS_IMMUTABLE_FL, "d/f", 0, false, kReadOnly, kReadOnly, "d/f",
         0, 1, 0, 0},
        {"append-only file", "d/f", FS_APPEND_FL, "d/f", 0, false, kReadOnly, kReadOnly, "d/f", 0,
         1, 0, 0},
        {"tree of an append-only directory", "d", FS_APPEND_FL, "d", SHRED_FLAG_RECURSIVE, false,
         kNotRemoved, kWouldNotRemove, "d/f", 0, 1, 0, 1},
        {"tree with an immutable empty directory", "d/e", FS_IMMUTABLE_FL, "d",
         SHRED_FLAG_RECURSIVE, true, "Failed to remove directory: %s (%s)",
         "Directory would not be removed: %s (%s)", "d/e", 1, 0, 0, 2},
    };
    for (const case_t &c : cases) {
        for (int32_t threads : {1, 4}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            const std::string base = ground + "/d", target = ground + "/" + c.target;
            const std::string failed = ground + "/" + c.failed;
            make_dir(base);
            write_file(base + "/f", "DATA");
            if (c.empty_dir) make_dir(base + "/e");
            {
                attribute_set flagged(ground + "/" + c.flagged, c.flag);
                ASSERT_TRUE(flagged.on) << strerror(errno);
                run_counts runs[2];
                std::string messages[2];
                for (int dry = 1; dry >= 0; --dry) {
                    const auto before = testing_support::tree_contents(ground);
                    said log;
                    shred_options options = testing_support::options_of(
                        c.flags | (dry ? SHRED_FLAG_DRY_RUN : 0u), threads);
                    options.on_event = said::record;
                    options.user = &log;
                    shred_outcome outcome = fresh_outcome();
                    const int32_t result = shred_path(target.c_str(), &options, &outcome);
                    runs[dry] = {result,
                                 outcome.error,
                                 outcome.files_shredded,
                                 outcome.files_failed,
                                 outcome.files_left,
                                 outcome.dirs_removed,
                                 outcome.dirs_kept,
                                 outcome.dirs_left};
                    messages[dry] = outcome.message;
                    if (dry) {
                        EXPECT_EQ(testing_support::tree_contents(ground), before);
                        EXPECT_EQ(outcome.bytes_written, 0);
                        for (const std::string &text : log.messages)
                            EXPECT_EQ(text.find("overwritten"), std::string::npos) << text;
                    }
                }
                EXPECT_EQ(runs[1], runs[0]);
                EXPECT_EQ(runs[0], (run_counts{-1, EPERM, c.shredded, c.failed_files, 0,
                                               c.dirs_removed, c.dirs_kept, 0}));
                EXPECT_EQ(messages[0], msg(c.real_message, failed.c_str(), strerror(EPERM)));
                EXPECT_EQ(messages[1], msg(c.dry_message, failed.c_str(), strerror(EPERM)));
                // The real run wrote the file it could not remove.
                if (strcmp(c.real_message, kNotRemoved) == 0) {
                    EXPECT_EQ(file_size(failed), 0);
                }
                if (strcmp(c.real_message, kReadOnly) == 0) {
                    EXPECT_EQ(read_file(failed), "DATA");
                }
            }
            ASSERT_TRUE(testing_support::remove_tree(base));
        }
    }
}

}  // namespace
