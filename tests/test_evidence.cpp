// SPDX-License-Identifier: MIT
// Evidence of where the passes landed, the free-space wipe and the journal
// checkpoint, on loop-mounted images of the file systems that behave
// differently: the marker a file held is counted on the raw image.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "fixture.h"
#include "images.h"
#include "interpose.h"
#include "shred.h"
#include "swap.h"

using testing_support::exists;
using testing_support::fresh_outcome;
using testing_support::list_dir;
using testing_support::make_dir;
using testing_support::options_of;
using testing_support::read_file;
using testing_support::run_quietly;
using testing_support::write_file;

namespace {

// The whole content of a marker file: one line, repeated to 1 MiB.
std::string marker_content(const std::string &marker) {
    // The marker opens each line, so a search for the marker alone gives one hit per surviving
    // line.
    std::string line = marker + "-a line that appears nowhere else\n";
    // Whole lines only, so the size stops at or just under 1 MiB: the marker "classes" makes lines
    // of 41 bytes, 25575 of them fit, and the content is 1048575 bytes long.
    std::string content;
    while (content.size() + line.size() <= (1u << 20)) content += line;
    return content;
}

// Occurrences of text in the file at path (an unmounted image).
long count_on_image(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The answer for an image that cannot be opened is -1 and not 0, so that a caller expecting 0
    // fails instead of taking it for a clean image.
    if (fd < 0) return -1;
    // Room for the tail kept from the last round plus at least 4 MiB of new data. The size asked
    // of read() thus never falls to 0, which would look like the end of the file. text must not be
    // empty: the size minus one used below would wrap round.
    std::vector<char> buffer((4u << 20) + text.size());
    size_t kept = 0;
    long count = 0;
    for (;;) {
        ssize_t got = read(fd, buffer.data() + kept, buffer.size() - kept);
        if (got <= 0) break;
        size_t length = kept + static_cast<size_t>(got);
        const char *at = buffer.data();
        const char *end = buffer.data() + length;
        while ((at = static_cast<const char *>(memmem(at, static_cast<size_t>(end - at),
                                                       text.data(), text.size()))) != nullptr) {
            ++count;
            at += text.size();
        }
        // The last text.size() - 1 bytes are carried over, so a match split between two reads is
        // still found. For a text of 10 bytes that is 9, one too short to hold a match already
        // counted. After a very short read the whole content is kept.
        kept = text.size() - 1 < length ? text.size() - 1 : length;
        // memmove, because the tail and the start of the buffer can overlap when little was read.
        memmove(buffer.data(), end - kept, kept);
    }
    close(fd);
    return count;
}

// Filled by record_placement() through the options' user pointer and read by shred_one() once the
// call is back.
struct found {
    int32_t placement = 0;
    int done = 0;
};

// Takes the placement from the event that ends a file, failed or done, since a shred that fails
// for lack of proof must still report its class. The answer is 0 throughout, so watching never
// stops the call.
int32_t record_placement(const shred_event *event, void *user) {
    found &f = *static_cast<found *>(user);
    if (event->kind == SHRED_EVENT_FILE_DONE || event->kind == SHRED_EVENT_FILE_FAILED) {
        f.placement = event->placement;
        ++f.done;
    }
    return 0;
}

// Shreds one file; returns the placement its last event reported.
int32_t shred_one(const std::string &file, shred_outcome *outcome, uint32_t flags = 0,
                  int *result = nullptr) {
    // The callback writes into this local through options.user, which works because the events
    // arrive before shred_path() returns. If no file is ended, placement stays 0, which is not
    // among the classes 1 to 6 counted further down.
    found f;
    shred_options options = options_of(flags);
    options.on_event = record_placement;
    options.user = &f;
    *outcome = fresh_outcome();
    int rc = shred_path(file.c_str(), &options, outcome);
    // The return value is handed out separately, because a caller may expect a placement and a
    // failure from the same call.
    if (result != nullptr) *result = rc;
    return f.placement;
}

// The outcome is reset here, so callers can use one variable for several wipes without mixing
// their figures. The options come by value, and the default suits callers with no callback.
int wipe(const std::string &dir, shred_outcome *outcome, shred_options options = options_of()) {
    *outcome = fresh_outcome();
    return shred_free_space(dir.c_str(), &options, outcome);
}

// Tests on real file systems inside image files. Only the test that fills whole images asks
// ready(); the others write little, call can_mount_images() directly and therefore run in
// sanitizer builds too.
class Evidence : public testing_support::image_test {
protected:
    // A sanitizer slows the writing of whole file systems without finding
    // more in it: the images are written in the default build only.
    bool sanitized(std::string *why) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        *why = "whole file systems are written in the build without sanitizers only";
        return true;
#else
        (void)why;
        return false;
#endif
    }

    // The sanitizer check stands first: if it applies, its reason is the one left in why and the
    // tools are not looked for.
    bool ready(std::string *why, std::initializer_list<const char *> tools) {
        return !sanitized(why) && can_mount_images(why, tools);
    }
};

// The four file systems where overwriting in place behaves differently:
// the marker must be gone from the raw image after the wipe, and after the
// shred alone where the passes landed in place.
TEST_F(Evidence, leaves_no_copy_of_the_content_on_the_image) {
    std::string why;
    if (!ready(&why, {"mkfs.ext4", "mkfs.btrfs", "mkfs.xfs"})) GTEST_SKIP() << why;
    struct image_case {
        const char *what;
        const char *type;
        int megabytes;
        const char *mkfs;
        const char *options;
        bool reflinked_copy;
        int32_t placement;
        bool gone_after_shred;
    } cases[] = {
        {"btrfs", "btrfs", 128, "mkfs.btrfs -q -f", "", false, SHRED_PLACEMENT_RELOCATED, false},
        {"ext4 data=journal", "ext4", 64, "mkfs.ext4 -q -F", "data=journal", false,
         SHRED_PLACEMENT_IN_PLACE, true},
        {"XFS with a reflinked copy", "xfs", 300, "mkfs.xfs -q -f -m reflink=1", "", true,
         SHRED_PLACEMENT_SHARED, false},
        {"ext4", "ext4", 64, "mkfs.ext4 -q -F", "", false, SHRED_PLACEMENT_IN_PLACE, true},
    };
    int n = 0;
    for (const image_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = path("image-" + std::to_string(n)), mnt = path("mnt-" + std::to_string(n));
        ++n;
        std::string device;
        if (!mount_image(mnt, c.type, c.megabytes, c.mkfs, "", c.options, &device, image)) {
            ADD_FAILURE() << "could not make or mount the image";
            continue;
        }
        const std::string marker = "libshred-evidence-marker-" + std::to_string(n);
        const std::string name = "evidence-name-" + std::to_string(n) + ".document";
        write_file(mnt + "/" + name, marker_content(marker));
        if (c.reflinked_copy) {
            ASSERT_TRUE(run_quietly("cp --reflink=always '" + mnt + "/" + name + "' '" + mnt +
                                    "/copy'"));
        }
        sync();

        shred_outcome outcome;
        int rc = 0;
        EXPECT_EQ(shred_one(mnt + "/" + name, &outcome, 0, &rc), c.placement);
        EXPECT_EQ(rc, 0) << outcome.message;
        EXPECT_FALSE(exists(mnt + "/" + name));
        // The copy still holds the old blocks; once it is shredded too,
        // nothing references them and the wipe reaches them.
        if (c.reflinked_copy) {
            ASSERT_TRUE(unmount_last());
            EXPECT_GT(count_on_image(image, marker), 0);  // "shared": the copy holds it
            ASSERT_TRUE(remount_last(mnt, c.type));
            EXPECT_EQ(shred_one(mnt + "/copy", &outcome), SHRED_PLACEMENT_IN_PLACE);
        }
        if (c.gone_after_shred) {
            ASSERT_TRUE(unmount_last());
            EXPECT_EQ(count_on_image(image, marker), 0);
            // The journal checkpoint reached the name's copies as well.
            if (strcmp(c.options, "data=journal") == 0) {
                EXPECT_EQ(outcome.journal_checkpoints, 1);
                EXPECT_EQ(count_on_image(image, name), 0);
            }
            ASSERT_TRUE(remount_last(mnt, c.type));
        }
        EXPECT_EQ(wipe(mnt, &outcome), 0) << outcome.message;
        EXPECT_GT(outcome.bytes_written, 0);
        for (const std::string &entry : list_dir(mnt))
            EXPECT_EQ(entry.rfind(".shred-free-", 0), std::string::npos) << entry;
        ASSERT_TRUE(unmount_last());
        EXPECT_EQ(count_on_image(image, marker), 0);
    }
}

// Adds one inode flag to a directory. The flags are read first and written back with the new one,
// because FS_IOC_SETFLAGS replaces the whole set. A failed assertion leaves only this helper, not
// the test that called it.
void set_attribute(const std::string &dir, int flag) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    flags |= flag;
    ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
    close(fd);
}

// Every class, and the flag that makes all but "in place" a failure.
TEST_F(Evidence, classifies_where_the_passes_landed) {
    std::string why;
    if (!can_mount_images(&why, {"mkfs.ext4", "mkfs.btrfs"})) GTEST_SKIP() << why;
    const std::string ext4 = path("ext4"), btrfs = path("btrfs"), tmpfs = path("tmpfs");
    std::string device;
    ASSERT_TRUE(mount_image(ext4, "ext4", 64, "mkfs.ext4 -q -F -O inline_data", "", "", &device));
    ASSERT_TRUE(mount_image(btrfs, "btrfs", 128, "mkfs.btrfs -q -f", "", "compress=zstd", &device));
    ASSERT_TRUE(mount_tmpfs(tmpfs));
    const std::string content = marker_content("classes");

    // A file on an overlay's lower layer is copied up by the open.
    for (const char *dir : {"/lower", "/upper", "/work", "/merged"})
        testing_support::make_dir(ext4 + dir);
    write_file(ext4 + "/lower/file", content);
    const std::string layers = "lowerdir=" + ext4 + "/lower,upperdir=" + ext4 +
                               "/upper,workdir=" + ext4 + "/work";
    ASSERT_EQ(mount("overlay", (ext4 + "/merged").c_str(), "overlay", 0, layers.c_str()), 0)
        << strerror(errno);
    mounted_.push_back({ext4 + "/merged", ""});

    testing_support::make_dir(btrfs + "/nocow");
    set_attribute(btrfs + "/nocow", FS_NOCOW_FL);

    struct placement_case {
        const char *what;
        std::string file;
        void (*make)(const std::string &file, const std::string &content);
        int32_t placement;
    } cases[] = {
        {"a tiny file in the inode", ext4 + "/tiny",
         [](const std::string &f, const std::string &) { write_file(f, "tiny"); },
         SHRED_PLACEMENT_INLINE},
        {"a file with holes", ext4 + "/holes",
         [](const std::string &f, const std::string &) {
             write_file(f, "");
             ASSERT_EQ(truncate(f.c_str(), 8 << 20), 0);
             int fd = open(f.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_EQ(pwrite(fd, "data", 4, 4 << 20), 4);
             close(fd);
         },
         SHRED_PLACEMENT_IN_PLACE},
        {"a preallocated file", ext4 + "/prealloc",
         [](const std::string &f, const std::string &) {
             write_file(f, "");
             int fd = open(f.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_EQ(fallocate(fd, 0, 0, 2 << 20), 0);
             close(fd);
         },
         SHRED_PLACEMENT_IN_PLACE},
        {"an overlay's lower file", ext4 + "/merged/file",
         [](const std::string &, const std::string &) {}, SHRED_PLACEMENT_COPIED},
        {"a file btrfs copies on write", btrfs + "/cow",
         [](const std::string &f, const std::string &c) { write_file(f, c); },
         SHRED_PLACEMENT_ENCODED},
        {"a btrfs file without copy-on-write", btrfs + "/nocow/file",
         [](const std::string &f, const std::string &c) { write_file(f, c); },
         SHRED_PLACEMENT_IN_PLACE},
        {"a file on tmpfs", tmpfs + "/file",
         [](const std::string &f, const std::string &) { write_file(f, "memory"); },
         SHRED_PLACEMENT_UNKNOWN},
    };
    for (const placement_case &c : cases) {
        for (uint32_t flags : {0u, static_cast<uint32_t>(SHRED_FLAG_REQUIRE_IN_PLACE)}) {
            SCOPED_TRACE(std::string(c.what) + (flags != 0 ? ", proof required" : ""));
            if (c.placement == SHRED_PLACEMENT_COPIED && flags != 0) continue;  // made once
            c.make(c.file, content);
            sync();
            shred_outcome outcome;
            int rc = 0;
            EXPECT_EQ(shred_one(c.file, &outcome, flags, &rc), c.placement);
            EXPECT_FALSE(exists(c.file));
            const bool proven = c.placement == SHRED_PLACEMENT_IN_PLACE;
            EXPECT_EQ(rc, flags != 0 && !proven ? -1 : 0) << outcome.message;
            if (rc != 0) {
                EXPECT_EQ(outcome.error, ENOTSUP);
            }
            const int64_t counted[] = {outcome.files_in_place, outcome.files_relocated,
                                       outcome.files_shared,   outcome.files_inline,
                                       outcome.files_encoded,  outcome.files_placement_unknown,
                                       outcome.files_copied,   outcome.files_journaled};
            for (int k = 0; k < 8; ++k)
                EXPECT_EQ(counted[k], k + 1 == c.placement ? 1 : 0) << "class " << k + 1;
        }
    }
}

TEST_F(Evidence, checkpoints_the_journal_once_unless_asked_not_to) {
    std::string why;
    if (!can_mount_images(&why, {"mkfs.ext4"})) GTEST_SKIP() << why;
    const std::string mnt = path("mnt");
    std::string device;
    ASSERT_TRUE(mount_ext4(mnt, "", "", "data=journal", &device));
    testing_support::make_dir(mnt + "/tree");
    for (const char *name : {"/a", "/b", "/tree/c"}) write_file(mnt + name, "journalled");
    shred_outcome outcome;
    // Without the checkpoint, the journal keeps the copies.
    EXPECT_EQ(shred_one(mnt + "/a", &outcome, SHRED_FLAG_NO_JOURNAL_CHECKPOINT),
              SHRED_PLACEMENT_JOURNALED);
    EXPECT_EQ(outcome.journal_checkpoints, 0);
    EXPECT_EQ(outcome.files_journaled, 1);
    EXPECT_EQ(shred_one(mnt + "/b", &outcome), SHRED_PLACEMENT_IN_PLACE);
    EXPECT_EQ(outcome.journal_checkpoints, 1);
    shred_one(mnt + "/tree", &outcome, SHRED_FLAG_RECURSIVE);
    EXPECT_EQ(outcome.journal_checkpoints, 1);
    EXPECT_FALSE(exists(mnt + "/tree"));
}

// Paths on two journalled file systems in one call: each journal is
// checkpointed, once.
TEST_F(Evidence, checkpoints_each_file_system_a_call_wrote_on) {
    std::string why;
    if (!can_mount_images(&why, {"mkfs.ext4"})) GTEST_SKIP() << why;
    const std::string first = path("first"), second = path("second");
    std::string device;
    ASSERT_TRUE(mount_ext4(first, "", "", "data=journal", &device));
    ASSERT_TRUE(mount_ext4(second, "", "", "data=journal", &device));
    for (const std::string &name : {first + "/a", first + "/b", second + "/c"})
        write_file(name, "journalled");
    const std::string a = first + "/a", b = first + "/b", c = second + "/c";
    const char *paths[] = {a.c_str(), b.c_str(), c.c_str()};
    shred_options options = testing_support::options_of();
    shred_outcome outcome = testing_support::fresh_outcome();
    ASSERT_EQ(shred_paths(paths, 3, &options, &outcome), 0) << outcome.message;
    EXPECT_EQ(outcome.files_shredded, 3);
    EXPECT_EQ(outcome.journal_checkpoints, 2);
}

// An overlay's file is judged by its lower file's map, the old data's own:
// where that map cannot be read the class is unknown, and a copy-up whose
// lower layer keeps every copy is "copied", which no wipe reaches. The
// marker is counted on each layer's raw image.
TEST_F(Evidence, judges_an_overlay_file_by_its_lower_layer) {
    std::string why;
    if (!ready(&why, {"mkfs.ext4", "mksquashfs"})) GTEST_SKIP() << why;
    if (!run_quietly("grep -qw squashfs /proc/filesystems || modprobe squashfs"))
        GTEST_SKIP() << "the kernel has no squashfs";
    if (!run_quietly("grep -qw overlay /proc/filesystems || modprobe overlay"))
        GTEST_SKIP() << "the kernel has no overlay file system";
    enum lower_kind { squashfs, same_ext4, own_ext4 };
    struct overlay_case {
        const char *what;
        lower_kind lower;
        int32_t placement;
    } cases[] = {
        {"a squashfs lower layer, which keeps no map", squashfs, SHRED_PLACEMENT_UNKNOWN},
        {"both layers on one ext4", same_ext4, SHRED_PLACEMENT_COPIED},
        // Two images made alike place the file alike: the same map on two
        // file systems proves no sameness.
        {"the upper layer on its own ext4", own_ext4, SHRED_PLACEMENT_UNKNOWN},
    };
    int n = 0;
    for (const overlay_case &c : cases) {
        for (uint32_t flags : {0u, static_cast<uint32_t>(SHRED_FLAG_REQUIRE_IN_PLACE)}) {
            SCOPED_TRACE(std::string(c.what) + (flags != 0 ? ", proof required" : ""));
            const std::string at = path("case-" + std::to_string(n++));
            make_dir(at);
            const std::string marker = "libshred-overlay-marker-" + std::to_string(n);
            const std::string upper_fs = at + "/upper-fs", merged = at + "/merged";
            const std::string lower_image = at + "/lower.img", upper_image = at + "/upper.img";
            std::string device, lower_dir;
            ASSERT_TRUE(
                mount_image(upper_fs, "ext4", 64, "mkfs.ext4 -q -F", "", "", &device, upper_image));
            if (c.lower == squashfs) {
                make_dir(at + "/tree");
                write_file(at + "/tree/file", marker_content(marker));
                ASSERT_TRUE(run_quietly("mksquashfs '" + at + "/tree' '" + lower_image +
                                        "' -noappend -noD -noF -no-progress"));
                lower_dir = at + "/lower";
                make_dir(lower_dir);
                ASSERT_TRUE(run_quietly("mount -o loop,ro -t squashfs '" + lower_image + "' '" +
                                        lower_dir + "'"));
                mounted_.push_back({lower_dir, ""});
            } else if (c.lower == same_ext4) {
                lower_dir = upper_fs + "/lower";
                make_dir(lower_dir);
                write_file(lower_dir + "/file", marker_content(marker));
            } else {
                lower_dir = at + "/lower";
                ASSERT_TRUE(mount_image(lower_dir, "ext4", 64, "mkfs.ext4 -q -F", "", "", &device,
                                        lower_image));
                write_file(lower_dir + "/file", marker_content(marker));
            }
            sync();
            make_dir(upper_fs + "/upper");
            make_dir(upper_fs + "/work");
            const std::string layers = "lowerdir=" + lower_dir + ",upperdir=" + upper_fs +
                                       "/upper,workdir=" + upper_fs + "/work";
            make_dir(merged);
            ASSERT_EQ(mount("overlay", merged.c_str(), "overlay", 0, layers.c_str()), 0)
                << strerror(errno);
            mounted_.push_back({merged, ""});

            struct named_done {
                int32_t placement = 0;
                std::string message;
            } done;
            shred_options options = options_of(flags);
            options.user = &done;
            options.on_event = [](const shred_event *e, void *user) -> int32_t {
                named_done &d = *static_cast<named_done *>(user);
                if (e->kind != SHRED_EVENT_FILE_DONE && e->kind != SHRED_EVENT_FILE_FAILED)
                    return 0;
                d.placement = e->placement;
                d.message = e->message != nullptr ? e->message : "";
                return 0;
            };
            shred_outcome outcome = fresh_outcome();
            int rc = shred_path((merged + "/file").c_str(), &options, &outcome);
            EXPECT_EQ(done.placement, c.placement);
            EXPECT_FALSE(exists(merged + "/file"));
            EXPECT_EQ(rc, flags != 0 ? -1 : 0) << outcome.message;
            if (flags != 0) {
                EXPECT_EQ(outcome.error, ENOTSUP);
                EXPECT_EQ(outcome.files_failed, 1);
            }
            if (c.placement == SHRED_PLACEMENT_COPIED) {
                EXPECT_EQ(outcome.files_copied, 1);
                // The event names where the old data stays.
                EXPECT_NE(done.message.find(lower_dir), std::string::npos) << done.message;
            } else {
                EXPECT_EQ(outcome.files_placement_unknown, 1);
            }
            EXPECT_EQ(outcome.files_in_place + outcome.files_relocated, 0);

            // The wipe of the upper file system leaves the lower copy: it is
            // allocated to the lower file, or read-only.
            ASSERT_TRUE(unmount_last());  // the overlay
            EXPECT_EQ(wipe(upper_fs, &outcome), 0) << outcome.message;
            sync();
            if (c.lower == squashfs) {
                EXPECT_GT(count_on_image(lower_image, marker), 0);
            } else if (c.lower == same_ext4) {
                ASSERT_EQ(umount2(upper_fs.c_str(), 0), 0);
                EXPECT_GT(count_on_image(upper_image, marker), 0);
            } else {
                ASSERT_EQ(umount2(lower_dir.c_str(), 0), 0);
                EXPECT_GT(count_on_image(lower_image, marker), 0);
                ASSERT_EQ(umount2(upper_fs.c_str(), 0), 0);
                // The copy the passes overwrote left nothing on its own image.
                EXPECT_EQ(count_on_image(upper_image, marker), 0);
            }
        }
    }
}

// A file whose data ext4 journals is in place only when the call's
// checkpoint zeroes the journal: as uid 65534, who may not checkpoint, the
// class is "journaled", the proof fails with its hint, and the journal's
// copies are on the raw image.
TEST_F(Evidence, journaled_without_a_checkpoint_is_no_proof) {
    std::string why;
    if (!ready(&why, {"mkfs.ext4"})) GTEST_SKIP() << why;
    const std::string mnt = path("mnt"), image = path("journal.img");
    std::string device;
    ASSERT_TRUE(
        mount_image(mnt, "ext4", 64, "mkfs.ext4 -q -F", "", "data=journal", &device, image));
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(mnt.c_str(), 01777), 0);
    const std::string marker = "libshred-journaled-marker";
    for (const char *name : {"/plain", "/proof"}) {
        write_file(mnt + name, marker_content(marker));
        ASSERT_EQ(chown((mnt + name).c_str(), testing_support::kNobody, testing_support::kNobody),
                  0);
    }
    sync();
    const int status = testing_support::run_in_child(
        [&] {
            const int mark = testing_support::results_so_far();
            shred_outcome outcome;
            int rc = 0;
            EXPECT_EQ(shred_one(mnt + "/plain", &outcome, 0, &rc), SHRED_PLACEMENT_JOURNALED);
            EXPECT_EQ(rc, 0) << outcome.message;
            EXPECT_EQ(outcome.files_journaled, 1);
            EXPECT_EQ(outcome.journal_checkpoints, 0);
            EXPECT_EQ(shred_one(mnt + "/proof", &outcome, SHRED_FLAG_REQUIRE_IN_PLACE, &rc),
                      SHRED_PLACEMENT_JOURNALED);
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(outcome.error, ENOTSUP);
            EXPECT_NE(std::string(outcome.message).find("root checkpoints"), std::string::npos)
                << outcome.message;
            return testing_support::verdict_since(mark);
        },
        true);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(exists(mnt + "/plain"));
    ASSERT_TRUE(unmount_last());
    EXPECT_GT(count_on_image(image, marker), 0);
}

// ---- The free-space wipe ----------------------------------------------------

struct wipe_watch {
    std::string beside;         // a file another program makes during the wipe
    int stop_after = -1;        // progress events before the callback says stop
    int32_t *cancel = nullptr;  // set: the stop comes through this cancel flag
    int progress = 0;
    // Figures of the latest progress event; the end event refreshes total as well.
    int64_t total = 0, done = 0;
    // End events seen. The wipe reports itself like a single file, so the tests expect 1, also
    // after a cancel or a failed write.
    int ended = 0;
};

int32_t watch_wipe(const shred_event *event, void *user) {
    wipe_watch &w = *static_cast<wipe_watch *>(user);
    if (event->kind == SHRED_EVENT_PROGRESS) {
        if (w.progress++ == 0 && !w.beside.empty()) write_file(w.beside, "made beside the wipe");
        w.total = event->bytes_total;
        w.done = event->bytes_done;
        if (w.stop_after >= 0 && w.progress > w.stop_after) {
            if (w.cancel == nullptr) return 1;
            std::atomic_ref<int32_t>(*w.cancel).store(1);
        }
    }
    if (event->kind == SHRED_EVENT_FILE_DONE || event->kind == SHRED_EVENT_FILE_FAILED) {
        ++w.ended;
        w.total = event->bytes_total;
        EXPECT_EQ(event->bytes_done, w.done);
    }
    return 0;
}

// Each test gets a small file system of its own on tmpfs, because a wipe fills whatever file
// system it is pointed at.
class FreeSpace : public testing_support::image_test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "a file system of its own needs root (mounting)";
        mnt_ = path("mnt");
        if (!mount_tmpfs(mnt_)) GTEST_SKIP() << "tmpfs mount failed";
    }
    int64_t free_bytes() {
        struct statvfs fs;
        EXPECT_EQ(statvfs(mnt_.c_str(), &fs), 0);
        // statvfs counts blocks in units of f_frsize, not f_bsize, so that is the factor that
        // gives bytes.
        return static_cast<int64_t>(fs.f_bfree * fs.f_frsize);
    }
    std::string mnt_;
};

TEST_F(FreeSpace, fills_the_free_space_with_every_pass_and_touches_nothing_else) {
    write_file(mnt_ + "/kept", "another program's file");
    // Measured after "kept" exists but before "beside" does. The 64 KiB of slack in the
    // comparisons below leaves room for what "beside" takes up.
    const int64_t free_before = free_bytes();
    wipe_watch w;
    w.beside = mnt_ + "/beside";
    shred_options options = options_of();
    options.method = SHRED_METHOD_DOD_3PASS;
    options.on_event = watch_wipe;
    options.user = &w;
    shred_outcome outcome;
    ASSERT_EQ(wipe(mnt_, &outcome, options), 0) << outcome.message;
    EXPECT_EQ(outcome.passes_completed, 3);
    // Each pass filled what was free, up to the last block.
    EXPECT_GE(outcome.bytes_written, 3 * (free_before - (64 << 10)));
    EXPECT_EQ(w.done, outcome.bytes_written);
    // Whatever total was announced along the way, the end event's total must match what was really
    // written.
    EXPECT_EQ(w.total, w.done);
    EXPECT_EQ(w.ended, 1);
    EXPECT_EQ(read_file(mnt_ + "/kept"), "another program's file");
    EXPECT_EQ(read_file(mnt_ + "/beside"), "made beside the wipe");
    EXPECT_EQ(list_dir(mnt_), (std::vector<std::string>{"beside", "kept"}));
    EXPECT_GE(free_bytes(), free_before - (64 << 10));
}

// Makes the next examination fail once the file named is made, once.
struct unexamined_file {
    const char *name;
    std::atomic<bool> armed{true};
    static void arm(void *argument) {
        auto &u = *static_cast<unexamined_file *>(argument);
        if (u.armed.exchange(false)) interpose::fail(interpose::fn::statx, EIO, 0, 1);
    }
};

// Whatever ends the wipe, every file it made is gone when it returns, and
// so is its directory: the space is back. A pass that stops before the free
// space is full (a file that may not grow, a spent quota) fails, saying
// what it wrote and what stayed free.
TEST_F(FreeSpace, gives_the_space_back_however_it_ends) {
    const int64_t free_before = free_bytes();
    struct end_case {
        const char *what;
        int stop_after;          // progress events before the stop (-1: none)
        bool by_flag;            // the stop comes through the cancel flag
        int injected;            // a write fails with it (0: none)...
        int skip;                // ...after so many
        const char *unexamined;  // a file made whose examination fails
        int error;
        const char *words;  // in the message
    } cases[] = {
        {"the callback says stop", 3, false, 0, 0, nullptr, ECANCELED, "cancelled"},
        {"the cancel flag", 3, true, 0, 0, nullptr, ECANCELED, "cancelled"},
        {"a failed write", -1, false, EIO, 5, nullptr, EIO, "Write failed on pass 1"},
        {"a file that may not grow", -1, false, EFBIG, 2, nullptr, EFBIG,
         "(File too large): 131072 bytes written, "},
        {"a spent quota", -1, false, EDQUOT, 2, nullptr, EDQUOT,
         "(Disk quota exceeded): 131072 bytes written, "},
        {"a file not examined once made", -1, false, 0, 0, "f000001", EIO,
         "Failed to create a free-space file"},
        {"the marker not examined once made", -1, false, 0, 0, "libshred-wipe-in-progress", EIO,
         "Failed to create a free-space file"},
    };
    for (const end_case &c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::begin_case();
        int32_t flag = 0;
        wipe_watch w;
        w.stop_after = c.stop_after;
        if (c.by_flag) w.cancel = &flag;
        shred_options options = options_of();
        options.cancel = &flag;
        options.on_event = watch_wipe;
        options.user = &w;
        if (c.injected != 0) interpose::fail(interpose::fn::write, c.injected, c.skip);
        unexamined_file u{c.unexamined};
        if (c.unexamined != nullptr) {
            interpose::match_path(interpose::fn::openat, c.unexamined);
            interpose::set_after_hook(interpose::fn::openat, unexamined_file::arm, &u);
        }
        shred_outcome outcome;
        EXPECT_EQ(wipe(mnt_, &outcome, options), -1);
        EXPECT_EQ(outcome.error, c.error) << outcome.message;
        EXPECT_NE(strstr(outcome.message, c.words), nullptr) << outcome.message;
        if (c.error == EFBIG || c.error == EDQUOT) {
            EXPECT_NE(strstr(outcome.message, " bytes still free"), nullptr) << outcome.message;
        }
        EXPECT_EQ(w.ended, 1);
        EXPECT_EQ(u.armed.load(), c.unexamined == nullptr);
        interpose::reset();
        EXPECT_TRUE(list_dir(mnt_).empty());
        EXPECT_GE(free_bytes(), free_before - (64 << 10));
    }
}

// Under a file size limit, with SIGXFSZ ignored (as Python has it), each
// file stops at the limit: the wipe makes as many more as the free space
// takes, past the number of files it first made room for. Where no file
// can take a byte, the pass fails, saying what stayed free.
TEST_F(FreeSpace, fills_the_free_space_past_a_file_size_limit) {
    const std::string big = path("big");
    make_dir(big);
    if (mount("shred-test", big.c_str(), "tmpfs", 0, "size=24m") != 0)
        GTEST_SKIP() << "tmpfs mount failed";
    mounted_.push_back({big, ""});
    struct statvfs fs;
    ASSERT_EQ(statvfs(big.c_str(), &fs), 0);
    const int64_t free_before = static_cast<int64_t>(fs.f_bfree * fs.f_frsize);
    struct sigaction ignore, kept;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &kept), 0);
    struct limit_case {
        rlim_t limit;  // bytes a file may hold
        int result, error;
    } cases[] = {{4096, 0, 0}, {0, -1, EFBIG}};
    for (const limit_case &c : cases) {
        SCOPED_TRACE(c.limit);
        struct rlimit unlimited, limited;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
        limited = unlimited;
        limited.rlim_cur = c.limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        shred_outcome outcome;
        const int result = wipe(big, &outcome);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
        EXPECT_EQ(result, c.result) << outcome.message;
        EXPECT_EQ(outcome.error, c.error) << outcome.message;
        if (c.result == 0) {
            EXPECT_EQ(outcome.passes_completed, 1);
            EXPECT_GE(outcome.bytes_written, free_before - (64 << 10));
            EXPECT_GT(outcome.bytes_written, 4096 * 4096);  // more files than first made room for
        } else {
            EXPECT_NE(strstr(outcome.message, "(File too large): 0 bytes written, "), nullptr)
                << outcome.message;
        }
        EXPECT_TRUE(list_dir(big).empty());
        ASSERT_EQ(statvfs(big.c_str(), &fs), 0);
        EXPECT_GE(static_cast<int64_t>(fs.f_bfree * fs.f_frsize), free_before - (64 << 10));
    }
    sigaction(SIGXFSZ, &kept, nullptr);
}

// A killed wipe leaves its directory and files; the next wipe removes them
// first and says so. It removes nothing of a directory without the marker
// or of another owner, and in its own only the files it makes.
int32_t kill_after_progress(const shred_event *event, void *user) {
    if (event->kind == SHRED_EVENT_PROGRESS && ++*static_cast<int *>(user) == 3) raise(SIGKILL);
    return 0;
}

TEST_F(FreeSpace, reclaims_what_a_killed_wipe_left_and_nothing_else) {
    const int64_t free_before = free_bytes();
    EXPECT_EQ(testing_support::run_in_child([&] {
                  int progress = 0;
                  shred_options options = options_of();
                  options.on_event = kill_after_progress;
                  options.user = &progress;
                  shred_outcome outcome;
                  return wipe(mnt_, &outcome, options) + 10;
              }),
              255 + SIGKILL);
    const std::vector<std::string> left = list_dir(mnt_);
    ASSERT_EQ(left.size(), 1u);
    const std::string killed = mnt_ + "/" + left[0];
    EXPECT_EQ(left[0].rfind(".shred-free-", 0), 0u);
    EXPECT_EQ(list_dir(killed), (std::vector<std::string>{"f000000", "libshred-wipe-in-progress"}));
    EXPECT_LT(free_bytes(), free_before - (128 << 10));

    const std::string marker = "/libshred-wipe-in-progress";
    const std::string unmarked = mnt_ + "/.shred-free-nomarker0000";
    const std::string others = mnt_ + "/.shred-free-otherowner00";
    const std::string mixed = mnt_ + "/.shred-free-withnotes000";
    for (const std::string &dir : {unmarked, others, mixed}) {
        make_dir(dir, 0700);
        write_file(dir + "/f000000", "a file of the same name");
        if (dir != unmarked) write_file(dir + marker, "");
    }
    write_file(mixed + "/notes", "not the wipe's");
    ASSERT_EQ(chown(others.c_str(), 65534, 65534), 0);

    testing_support::event_log log;
    shred_options options = options_of();
    options.on_event = testing_support::event_log::record;
    options.user = &log;
    shred_outcome outcome;
    ASSERT_EQ(wipe(mnt_, &outcome, options), 0) << outcome.message;
    EXPECT_TRUE(log.has(SHRED_EVENT_DIR_REMOVED, killed));
    EXPECT_TRUE(log.has(SHRED_EVENT_DIR_KEPT, mixed));
    EXPECT_TRUE(log.of(unmarked).empty());
    EXPECT_TRUE(log.of(others).empty());
    EXPECT_EQ(outcome.dirs_removed, 1);
    EXPECT_EQ(outcome.dirs_kept, 1);
    EXPECT_GE(outcome.bytes_written, free_before - (64 << 10));
    EXPECT_FALSE(exists(killed));
    EXPECT_EQ(list_dir(unmarked), (std::vector<std::string>{"f000000"}));
    EXPECT_EQ(list_dir(others), (std::vector<std::string>{"f000000", marker.substr(1)}));
    EXPECT_EQ(list_dir(mixed), (std::vector<std::string>{marker.substr(1), "notes"}));
    EXPECT_GE(free_bytes(), free_before - (64 << 10));
}

// On an overlay, a file's device is its upper layer's, not the overlay
// directory's: with the upper layer on a file system of its own, the wipe
// fills that one and gives all of it back.
TEST_F(FreeSpace, gives_back_an_overlay_whose_upper_layer_is_another_file_system) {
    const std::string lower = path("lower"), overlay = path("overlay");
    make_dir(lower);
    write_file(lower + "/old", "the lower layer's file");
    make_dir(mnt_ + "/upper");
    make_dir(mnt_ + "/work");
    make_dir(overlay);
    const std::string layers =
        "lowerdir=" + lower + ",upperdir=" + mnt_ + "/upper,workdir=" + mnt_ + "/work";
    if (mount("overlay", overlay.c_str(), "overlay", 0, layers.c_str()) != 0)
        GTEST_SKIP() << "no overlay mount here: " << strerror(errno);
    mounted_.push_back({overlay, ""});
    const int64_t free_before = free_bytes();
    shred_outcome outcome;
    ASSERT_EQ(wipe(overlay, &outcome), 0) << outcome.message;
    EXPECT_GE(outcome.bytes_written, free_before - (64 << 10));
    EXPECT_EQ(list_dir(overlay), (std::vector<std::string>{"old"}));
    EXPECT_TRUE(list_dir(mnt_ + "/upper").empty());
    EXPECT_GE(free_bytes(), free_before - (64 << 10));
}

// Another program puts a file of its own under the name of one of the
// wipe's files: it is not removed, and the wipe fails saying so.
struct swapper {
    std::string mnt;
    bool swapped = false;
};

// Moves the wipe's first file aside and puts a different file under its name. It answers 0 in all
// cases, so the failure the test expects has to come from the wipe's own check and not from a
// cancel.
int32_t swap_a_wipe_file(const shred_event *event, void *user) {
    swapper &s = *static_cast<swapper *>(user);
    if (event->kind != SHRED_EVENT_PROGRESS || s.swapped) return 0;
    for (const std::string &entry : list_dir(s.mnt)) {
        if (entry.rfind(".shred-free-", 0) != 0) continue;
        const std::string dir = s.mnt + "/" + entry;
        // If the file is not there yet, swapped stays false and the next progress event tries
        // again.
        if (rename((dir + "/f000000").c_str(), (s.mnt + "/moved").c_str()) != 0) return 0;
        write_file(dir + "/f000000", "planted");
        s.swapped = true;
    }
    return 0;
}

TEST_F(FreeSpace, removes_only_the_files_it_created) {
    swapper s;
    s.mnt = mnt_;
    shred_options options = options_of();
    options.on_event = swap_a_wipe_file;
    options.user = &s;
    shred_outcome outcome;
    EXPECT_EQ(wipe(mnt_, &outcome, options), -1);
    ASSERT_TRUE(s.swapped);
    EXPECT_EQ(outcome.error, ESTALE) << outcome.message;
    std::string planted;
    for (const std::string &entry : list_dir(mnt_))
        if (entry.rfind(".shred-free-", 0) == 0) planted = mnt_ + "/" + entry + "/f000000";
    ASSERT_FALSE(planted.empty()) << "the directory holding the planted file was removed";
    EXPECT_EQ(read_file(planted), "planted");
    // Every other file is removed, and the marker: the directory is not
    // taken for a killed wipe's.
    EXPECT_EQ(list_dir(planted.substr(0, planted.rfind('/'))),
              (std::vector<std::string>{"f000000"}));
    EXPECT_TRUE(exists(mnt_ + "/moved"));
}

TEST_F(FreeSpace, refuses_what_it_cannot_wipe) {
    shred_outcome outcome;
    // With no outcome to write to, errno is the only place for the reason.
    EXPECT_EQ(shred_free_space(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(wipe(mnt_ + "/missing", &outcome), -1);
    EXPECT_EQ(outcome.error, ENOENT);
    EXPECT_EQ(wipe("/proc", &outcome), -1);
    EXPECT_EQ(outcome.error, EPERM);
    // RECURSIVE has no meaning for a wipe and is refused rather than ignored. The last check shows
    // that this refusal leaves nothing behind in the directory.
    EXPECT_EQ(wipe(mnt_, &outcome, options_of(SHRED_FLAG_RECURSIVE)), -1);
    EXPECT_EQ(outcome.error, EINVAL);
    EXPECT_TRUE(list_dir(mnt_).empty());
}

// The directory named is looked up once and a link there is never
// followed: neither named nor swapped in after the look. Nothing is made
// where the link leads, nor in the directory the look saw.
TEST_F(FreeSpace, never_follows_a_link_to_the_directory) {
    struct link_case {
        const char *what;
        bool swapped;  // the name is a directory until the look, then a link
        uint32_t flags;
        int error;
    } cases[] = {
        {"a link named", false, 0, ELOOP},
        {"a link named, following asked for", false, SHRED_FLAG_FOLLOW_TOP_LINK, EINVAL},
        {"a link swapped in after the look", true, 0, ESTALE},
    };
    int index = 0;
    for (const link_case &c : cases) {
        SCOPED_TRACE(c.what);
        interpose::scope armed;
        const std::string here = mnt_ + "/case" + std::to_string(index++);
        const std::string named = here + "/wiped_here", elsewhere = here + "/elsewhere";
        make_dir(here);
        make_dir(elsewhere);
        testing_support::swap_at_call swap;
        swap.target = named;
        swap.replacement = here + "/link";
        swap.exchange = true;
        ASSERT_EQ(symlink(elsewhere.c_str(), (c.swapped ? swap.replacement : named).c_str()), 0);
        if (c.swapped) {
            make_dir(named);
            interpose::match_path(interpose::fn::statx, "wiped_here");
            interpose::set_after_hook(interpose::fn::statx, testing_support::swap_at_call::run,
                                      &swap);
        }
        shred_outcome outcome;
        EXPECT_EQ(wipe(named, &outcome, options_of(c.flags)), -1);
        EXPECT_EQ(outcome.error, c.error) << outcome.message;
        EXPECT_EQ(swap.done.load(), c.swapped);
        EXPECT_EQ(swap.error.load(), 0);
        EXPECT_TRUE(list_dir(elsewhere).empty());
        // After the exchange, the directory the look saw is at the link's name.
        if (c.swapped) {
            EXPECT_TRUE(list_dir(swap.replacement).empty());
        }
    }
}

// The directory is pinned at the look: renamed away and replaced once it
// is open, the wipe still makes its own directory in the one it examined.
struct pinned_watch {
    std::string examined, replacement;  // where the pinned directory went, what took its name
    bool in_examined = false, in_replacement = true;
};

int32_t stop_at_start(const shred_event *event, void *user) {
    pinned_watch &w = *static_cast<pinned_watch *>(user);
    if (event->kind != SHRED_EVENT_FILE_STARTED) return 0;
    auto holds_wipe = [](const std::string &dir) {
        for (const std::string &entry : list_dir(dir))
            if (entry.rfind(".shred-free-", 0) == 0) return true;
        return false;
    };
    w.in_examined = holds_wipe(w.examined);
    w.in_replacement = holds_wipe(w.replacement);
    return 1;
}

TEST_F(FreeSpace, makes_its_directory_in_the_one_it_examined) {
    interpose::scope armed;
    const std::string named = mnt_ + "/wiped_here";
    testing_support::swap_at_call swap;
    swap.target = named;
    swap.replacement = mnt_ + "/fresh";
    swap.exchange = true;
    make_dir(named);
    make_dir(swap.replacement);
    interpose::match_path(interpose::fn::openat, "wiped_here");
    interpose::set_after_hook(interpose::fn::openat, testing_support::swap_at_call::run, &swap);
    pinned_watch w;
    w.examined = swap.replacement;  // after the exchange
    w.replacement = named;
    shred_options options = options_of();
    options.on_event = stop_at_start;
    options.user = &w;
    shred_outcome outcome;
    EXPECT_EQ(wipe(named, &outcome, options), -1);
    EXPECT_EQ(outcome.error, ECANCELED) << outcome.message;
    ASSERT_TRUE(swap.done.load() && swap.error.load() == 0);
    EXPECT_TRUE(w.in_examined);
    EXPECT_FALSE(w.in_replacement);
    EXPECT_TRUE(list_dir(named).empty());
    EXPECT_TRUE(list_dir(swap.replacement).empty());
}

}  // namespace
