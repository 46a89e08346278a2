// SPDX-License-Identifier: MIT
// The storage report: file system type, mount source and the properties
// that decide what overwriting in place can reach.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/fscrypt.h>
#include <linux/loop.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "fixture.h"
#include "images.h"
#include "interpose.h"
#include "shred.h"

using testing_support::command_exists;
using testing_support::make_dir;
using testing_support::run_quietly;
using testing_support::shred_test;
using testing_support::write_file;

namespace {

// Any bit in `known` outside this set would be an answer to a question these tests have no name
// for.
constexpr uint32_t kAll = SHRED_STORAGE_COPY_ON_WRITE | SHRED_STORAGE_DATA_JOURNAL |
                          SHRED_STORAGE_FLASH | SHRED_STORAGE_NETWORK | SHRED_STORAGE_RAM |
                          SHRED_STORAGE_ENCRYPTED | SHRED_STORAGE_PSEUDO | SHRED_STORAGE_REFLINK;
// What the device chain decides.
constexpr uint32_t kDeviceFlags = SHRED_STORAGE_FLASH | SHRED_STORAGE_RAM | SHRED_STORAGE_ENCRYPTED;

// The smallest size a caller may pass: size, flags, known and fs_type.
constexpr uint32_t kMinimumSize = offsetof(shred_storage, fs_type) + sizeof(shred_storage::fs_type);

// Asks for the whole struct. When `result` is left out, a failed call is not reported here, and
// only checks on the returned fields can reveal it.
shred_storage query(const std::string &path, int *result = nullptr) {
    shred_storage info;
    memset(&info, 0, sizeof info);
    // Must be set before the call, because the library reads it to learn how much it may write.
    info.size = sizeof info;
    int32_t rc = shred_storage_info(path.c_str(), &info);
    if (result != nullptr) *result = rc;
    return info;
}

// "set", "clear" or "unknown" for one flag, for readable failures.
std::string answer(const shred_storage &info, uint32_t flag) {
    // `known` has to be looked at first: a flag bit of 0 means "clear" only if the library claims
    // an answer. With both words 0, the result is "unknown" for every flag.
    if ((info.known & flag) == 0) return "unknown";
    return (info.flags & flag) != 0 ? "set" : "clear";
}

// Adds no members of its own; the temp dir and the helpers that make and mount images come from
// the base fixture. Tests that need root or file system tools skip themselves when these are not
// available.
class Storage : public testing_support::image_test {};

// ---- Arguments ------------------------------------------------------------

TEST_F(Storage, refuses_null_arguments_and_a_size_too_small_for_the_type) {
    // Kept in a variable for the whole test because the table below stores pointers into it.
    std::string here = dir_.path();
    struct case_t {
        const char *what;
        const char *path;
        bool null_info;
        uint32_t size;
    } cases[] = {
        {"null path", nullptr, false, sizeof(shred_storage)},
        {"null info", here.c_str(), true, 0},
        {"size 0", here.c_str(), false, 0},
        {"size of the header fields only", here.c_str(), false, offsetof(shred_storage, fs_type)},
        {"one byte short of fs_type", here.c_str(), false, kMinimumSize - 1},
    };
    for (const case_t &c : cases) {
        shred_storage info;
        // A pattern other than zero, so that a library that clears the struct before checking its
        // arguments is caught as well.
        memset(&info, 0x5A, sizeof info);
        info.size = c.size;
        shred_storage before = info;
        // Cleared in each round, so that the EINVAL of the round before cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(shred_storage_info(c.path, c.null_info ? nullptr : &info), -1) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
        EXPECT_EQ(memcmp(&info, &before, sizeof info), 0) << c.what << ": info was written";
    }
}

TEST_F(Storage, fails_with_the_errno_of_a_path_that_cannot_be_examined) {
    write_file(path("file"), "x");
    // The link itself exists, so ENOENT for it shows that the call examines the target and not the
    // link.
    ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
    struct case_t {
        const char *what;
        std::string target;
        int error;
    } cases[] = {
        {"missing file", path("missing"), ENOENT},
        {"empty path", "", ENOENT},
        {"dangling link", path("dangling"), ENOENT},
        {"file used as a directory", path("file") + "/below", ENOTDIR},
    };
    for (const case_t &c : cases) {
        shred_storage info;
        memset(&info, 0, sizeof info);
        info.size = sizeof info;
        errno = 0;
        EXPECT_EQ(shred_storage_info(c.target.c_str(), &info), -1) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
    }
}

TEST_F(Storage, writes_nothing_past_the_size_the_caller_set) {
    // The sizes cover a caller built against a shorter struct, one that ends in the middle of a
    // field, an exact match and a caller whose struct is longer than the library's.
    struct case_t {
        const char *what;
        uint32_t size;
    } cases[] = {
        {"up to fs_type", kMinimumSize},
        {"into source", kMinimumSize + 7},
        {"the whole struct", sizeof(shred_storage)},
        {"more than the library knows", sizeof(shred_storage) + 32},
    };
    shred_storage full = query(dir_.path());
    // An empty type here would make the comparisons of fs_type below prove nothing.
    ASSERT_NE(full.fs_type[0], '\0');
    for (const case_t &c : cases) {
        // The 64 extra bytes keep the largest claimed size, 32 past the struct, inside the buffer
        // and leave another 32 behind it as a guard. The alignment is needed because the buffer is
        // passed as a shred_storage.
        alignas(shred_storage) unsigned char buffer[sizeof(shred_storage) + 64];
        memset(buffer, 0xAA, sizeof buffer);
        uint32_t size = c.size;
        // The size is the first field, so it goes to the start of the buffer. Everything else
        // keeps 0xAA, which marks bytes the library has not touched.
        memcpy(buffer, &size, sizeof size);
        ASSERT_EQ(
            shred_storage_info(dir_.path().c_str(), reinterpret_cast<shred_storage *>(buffer)), 0)
            << c.what;
        shred_storage seen;
        memcpy(&seen, buffer, sizeof seen);
        EXPECT_EQ(seen.size, c.size) << c.what << ": size is the caller's";
        EXPECT_EQ(seen.known, full.known) << c.what;
        EXPECT_EQ(seen.flags, full.flags) << c.what;
        EXPECT_STREQ(seen.fs_type, full.fs_type) << c.what;
        // The smaller of the two sizes is the limit. For a claim of sizeof + 32, the 32 bytes the
        // library has no fields for must still hold 0xAA.
        size_t written = c.size < sizeof(shred_storage) ? c.size : sizeof(shred_storage);
        for (size_t k = written; k < sizeof buffer; ++k)
            ASSERT_EQ(buffer[k], 0xAA) << c.what << ": byte " << k << " was written";
        // With a shorter size the source is cut or still filled with 0xAA, so it can be compared
        // only when the whole struct was allowed.
        if (c.size >= sizeof(shred_storage)) {
            EXPECT_STREQ(seen.source, full.source) << c.what;
        }
    }
}

// ---- What is read from the file system type -------------------------------

TEST_F(Storage, never_sets_a_flag_whose_answer_is_unknown) {
    // A mix of pseudo file systems, a device node and ordinary directories; what lies behind some
    // of them differs between machines, so only the rule that holds for every type is checked.
    const char *paths[] = {"/",    "/proc",     "/proc/self/status", "/sys",
                           "/dev", "/dev/null", "/dev/shm",          "/tmp"};
    for (const char *p : paths) {
        int rc = 0;
        shred_storage info = query(p, &rc);
        if (rc != 0) continue;  // not on this machine
        // Leaves the flags that are set without being known. With flags 5 and known 4, for
        // example, bit 1 would remain and the check would fail.
        EXPECT_EQ(info.flags & ~info.known, 0u) << p;
        EXPECT_EQ(info.known & ~kAll, 0u) << p;
    }
    shred_storage info = query(dir_.path());
    EXPECT_EQ(info.flags & ~info.known, 0u);
}

TEST_F(Storage, reports_kernel_pseudo_file_systems) {
    // Directories and a file inside them must give the same type, so the answer belongs to the
    // mount and not to the kind of path.
    struct case_t {
        const char *path;
        const char *type;
    } cases[] = {
        {"/proc", "proc"},
        {"/proc/self/status", "proc"},
        {"/sys", "sysfs"},
        {"/sys/kernel", "sysfs"},
    };
    for (const case_t &c : cases) {
        int rc = 0;
        shred_storage info = query(c.path, &rc);
        ASSERT_EQ(rc, 0) << c.path;
        EXPECT_STREQ(info.fs_type, c.type) << c.path;
        EXPECT_EQ(answer(info, SHRED_STORAGE_PSEUDO), "set") << c.path;
        EXPECT_EQ(answer(info, SHRED_STORAGE_NETWORK), "clear") << c.path;
        EXPECT_EQ(answer(info, SHRED_STORAGE_COPY_ON_WRITE), "clear") << c.path;
        // No block device underneath: nothing is claimed about one.
        EXPECT_EQ(answer(info, SHRED_STORAGE_FLASH), "unknown") << c.path;
        EXPECT_EQ(answer(info, SHRED_STORAGE_ENCRYPTED), "unknown") << c.path;
    }
}

TEST_F(Storage, follows_a_symbolic_link_to_what_it_names) {
    // The link lies in the temp dir, so "proc" can only come from following it.
    ASSERT_EQ(symlink("/proc/self", path("link").c_str()), 0);
    shred_storage info = query(path("link"));
    EXPECT_STREQ(info.fs_type, "proc");
    EXPECT_EQ(answer(info, SHRED_STORAGE_PSEUDO), "set");
}

TEST_F(Storage, reports_tmpfs_as_memory_and_leaves_the_device_open) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    std::string mnt = path("mnt");
    // The second argument is the mount source, a made-up name that has to come back unchanged in
    // `source` below.
    if (!mount_tmpfs(mnt, "shred-src")) GTEST_SKIP() << "tmpfs mount failed";
    make_dir(mnt + "/sub");
    write_file(mnt + "/sub/file", "data");
    // The mount point, a directory and a file below it all belong to one mount and must get
    // identical answers.
    for (const std::string &target : {mnt, mnt + "/sub", mnt + "/sub/file"}) {
        int rc = -1;
        shred_storage info = query(target, &rc);
        ASSERT_EQ(rc, 0) << target;
        EXPECT_STREQ(info.fs_type, "tmpfs") << target;
        EXPECT_STREQ(info.source, "shred-src") << target;
        EXPECT_EQ(answer(info, SHRED_STORAGE_RAM), "set") << target;
        EXPECT_EQ(answer(info, SHRED_STORAGE_COPY_ON_WRITE), "clear") << target;
        EXPECT_EQ(answer(info, SHRED_STORAGE_DATA_JOURNAL), "clear") << target;
        EXPECT_EQ(answer(info, SHRED_STORAGE_NETWORK), "clear") << target;
        EXPECT_EQ(answer(info, SHRED_STORAGE_PSEUDO), "clear") << target;
        // Memory may be swapped to any device: neither is claimed.
        EXPECT_EQ(answer(info, SHRED_STORAGE_FLASH), "unknown") << target;
        EXPECT_EQ(answer(info, SHRED_STORAGE_ENCRYPTED), "unknown") << target;
    }
}

TEST_F(Storage, reads_the_topmost_of_stacked_mounts) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    std::string mnt = path("mnt");
    // Both are mounted on the same directory, so two mounts share one path and the second hides
    // the first. A lookup that stops at the first matching path would report "lower".
    if (!mount_tmpfs(mnt, "lower") || !mount_tmpfs(mnt, "upper"))
        GTEST_SKIP() << "tmpfs mount failed";
    EXPECT_STREQ(query(mnt).source, "upper");
    // The temp dir itself is on neither.
    EXPECT_STRNE(query(dir_.path()).source, "upper");
    EXPECT_STRNE(query(dir_.path()).source, "lower");
}

TEST_F(Storage, unescapes_and_cuts_the_mount_source) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    std::string long_source(300, 's');
    // The kernel writes space, tab and backslash in mountinfo as octal escapes, so the first
    // source is read as a\040b\011c\134d and has to be turned back. The mount point of that row
    // contains a space too, so the path needs the same care. In the second row, 300 characters
    // come back as the first 255.
    struct case_t {
        const char *what;
        std::string dir;
        std::string source;
        std::string expected;
    } cases[] = {
        {"space, tab and backslash", path("with space"), "a b\tc\\d", "a b\tc\\d"},
        {"longer than the field", path("long"), long_source, long_source.substr(0, 255)},
    };
    for (const case_t &c : cases) {
        if (!mount_tmpfs(c.dir, c.source)) GTEST_SKIP() << "tmpfs mount failed";
        shred_storage info = query(c.dir);
        EXPECT_STREQ(info.fs_type, "tmpfs") << c.what;
        EXPECT_EQ(std::string(info.source), c.expected) << c.what;
    }
}

TEST_F(Storage, claims_nothing_from_the_type_when_mountinfo_cannot_be_read) {
    // Only opens of a path with "mountinfo" in it fail, so the library can still examine /proc
    // itself.
    interpose::match_path(interpose::fn::open, "mountinfo");
    interpose::fail(interpose::fn::open, EACCES);
    int rc = -1;
    shred_storage info = query("/proc", &rc);
    // Losing mountinfo is no failure of the call: it still succeeds and shows the gap through
    // empty texts and unknown flags.
    ASSERT_EQ(rc, 0);
    // Proves that the injected failure was met; without this the checks below could be about an
    // ordinary run.
    EXPECT_GT(interpose::calls(interpose::fn::open), 0);
    EXPECT_STREQ(info.fs_type, "");
    EXPECT_STREQ(info.source, "");
    // The magic number still tells a pseudo file system; nothing else is
    // read from a type that could not be read.
    EXPECT_EQ(answer(info, SHRED_STORAGE_PSEUDO), "set");
    for (uint32_t flag : {SHRED_STORAGE_COPY_ON_WRITE, SHRED_STORAGE_DATA_JOURNAL,
                          SHRED_STORAGE_NETWORK, SHRED_STORAGE_RAM})
        EXPECT_EQ(answer(info, flag), "unknown") << flag;
}

// ---- ext4 on a loop device ------------------------------------------------

TEST_F(Storage, tells_when_ext4_journals_file_data) {
    std::string why;
    if (!can_mount_images(&why)) GTEST_SKIP() << why;
    // Ordered and writeback mode send only metadata through the journal, so both must read
    // "clear". The mode can be set by mount option or as a default in the superblock, and the
    // answer must be the same either way.
    struct case_t {
        const char *what;
        const char *mkfs_args;
        const char *tune_args;
        const char *options;
        bool journals;
    } cases[] = {
        {"default ordered mode", "", "", "", false},
        {"data=journal mount option", "", "", "data=journal", true},
        {"journal_data as the superblock's default", "", "-o journal_data", "", true},
        {"writeback mode", "", "", "data=writeback", false},
        {"no journal at all", "-O ^has_journal", "", "", false},
    };
    // Gives each case its own mount point, so that the mounts do not stack on one directory.
    int index = 0;
    for (const case_t &c : cases) {
        std::string mnt = path("ext4-" + std::to_string(index++));
        std::string device;
        if (!mount_ext4(mnt, c.mkfs_args, c.tune_args, c.options, &device))
            GTEST_SKIP() << c.what << ": could not mount a loop ext4 image";
        std::string file = mnt + "/file";
        write_file(file, "data");
        // The mode applies to the whole file system, so the root and a file in it must agree.
        for (const std::string &target : {mnt, file}) {
            shred_storage info = query(target);
            EXPECT_STREQ(info.fs_type, "ext4") << c.what;
            EXPECT_EQ(std::string(info.source), device) << c.what;
            EXPECT_EQ(answer(info, SHRED_STORAGE_DATA_JOURNAL), c.journals ? "set" : "clear")
                << c.what << ": " << target;
            EXPECT_EQ(answer(info, SHRED_STORAGE_COPY_ON_WRITE), "clear") << c.what;
            EXPECT_EQ(answer(info, SHRED_STORAGE_NETWORK), "clear") << c.what;
            EXPECT_EQ(answer(info, SHRED_STORAGE_PSEUDO), "clear") << c.what;
        }
    }
}

TEST_F(Storage, tells_a_file_with_the_journal_data_attribute) {
    std::string why;
    // debugfs is asked for in advance because the fallback below needs it when the attribute
    // cannot be set on the mounted file.
    if (!can_mount_images(&why, {"mkfs.ext4", "debugfs"})) GTEST_SKIP() << why;
    std::string mnt = path("ext4");
    std::string device;
    if (!mount_ext4(mnt, "", "", "", &device)) GTEST_SKIP() << "could not mount a loop ext4 image";
    write_file(mnt + "/journalled", "data");
    write_file(mnt + "/plain", "data");
    int fd = open((mnt + "/journalled").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int attributes = 0;
    // FS_IOC_SETFLAGS replaces the whole set of attributes, so the present ones are read first and
    // passed back with the new one added.
    ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &attributes), 0);
    attributes |= FS_JOURNAL_DATA_FL;
    int set = ioctl(fd, FS_IOC_SETFLAGS, &attributes);
    // Saved before close(), which may change errno.
    int error = errno;
    close(fd);
    if (set != 0) {
        // chattr +j needs CAP_SYS_RESOURCE; without it the attribute is
        // written into the unmounted image instead.
        ASSERT_EQ(error, EPERM) << strerror(error);
        // The image has to be unmounted before debugfs edits it; otherwise the kernel could go on
        // using its cached inode or write it back over the change.
        ASSERT_TRUE(unmount_last());
        char flags[32];
        snprintf(flags, sizeof flags, "0x%x", static_cast<unsigned>(attributes));
        // Writes the full attribute word, including the attributes the file already had. The name
        // image-0 holds only as long as this test has made a single image before this point.
        ASSERT_TRUE(run_quietly("debugfs -w -R 'set_inode_field /journalled flags " +
                                std::string(flags) + "' '" + path("image-0") + "'"));
        ASSERT_TRUE(remount_last(mnt, "ext4")) << strerror(errno);
    }
    EXPECT_EQ(answer(query(mnt + "/journalled"), SHRED_STORAGE_DATA_JOURNAL), "set");
    EXPECT_EQ(answer(query(mnt + "/plain"), SHRED_STORAGE_DATA_JOURNAL), "clear");
    // The attribute belongs to one file: neither its neighbour nor the root directory may take it
    // over.
    EXPECT_EQ(answer(query(mnt), SHRED_STORAGE_DATA_JOURNAL), "clear");
}

TEST_F(Storage, leaves_the_journal_open_when_only_mountinfo_can_be_read) {
    std::string why;
    if (!can_mount_images(&why)) GTEST_SKIP() << why;
    struct case_t {
        const char *what;
        const char *tune_args;
        const char *options;
        const char *expected;
    } cases[] = {
        // mountinfo names a mode only when it is not the superblock's
        // default, so its silence proves nothing.
        {"default ordered mode", "", "", "unknown"},
        {"journal_data as the superblock's default", "-o journal_data", "", "unknown"},
        {"data=journal mount option", "", "data=journal", "set"},
    };
    int index = 0;
    for (const case_t &c : cases) {
        std::string mnt = path("ext4-" + std::to_string(index++));
        std::string device;
        if (!mount_ext4(mnt, "", c.tune_args, c.options, &device))
            GTEST_SKIP() << c.what << ": could not mount a loop ext4 image";
        // Takes away the per-file-system entries under /proc/fs while mountinfo stays readable, so
        // the mount options listed there are the only source left.
        interpose::match_path(interpose::fn::openat, "/proc/fs/");
        interpose::fail(interpose::fn::openat, EACCES);
        shred_storage info = query(mnt);
        int blocked = interpose::calls(interpose::fn::openat);
        // Lifts the failure before the next case makes its mount. The call count is read first, so
        // that it belongs to this query alone.
        interpose::reset();
        EXPECT_GT(blocked, 0) << c.what;
        EXPECT_STREQ(info.fs_type, "ext4") << c.what;
        // A mode that mountinfo names is still proof, so "set" survives, but "clear" must become
        // "unknown".
        EXPECT_EQ(answer(info, SHRED_STORAGE_DATA_JOURNAL), c.expected) << c.what;
    }
}

TEST_F(Storage, follows_a_loop_device_to_the_storage_of_its_backing_file) {
    std::string why;
    if (!can_mount_images(&why)) GTEST_SKIP() << why;
    std::string mnt = path("ext4");
    std::string device;
    if (!mount_ext4(mnt, "", "", "", &device)) GTEST_SKIP() << "could not mount a loop ext4 image";
    // The image lies in the temp dir, so the loop device's answers are the
    // temp dir's own, whatever this machine's disks are.
    shred_storage image_dir = query(dir_.path());
    shred_storage loop = query(mnt);
    // No fixed answers are expected, only agreement: if the temp dir's answer is "unknown", the
    // loop device's must be "unknown" too.
    for (uint32_t flag : {SHRED_STORAGE_FLASH, SHRED_STORAGE_RAM, SHRED_STORAGE_ENCRYPTED})
        EXPECT_EQ(answer(loop, flag), answer(image_dir, flag))
            << "flag " << flag << " on " << image_dir.fs_type << " " << image_dir.source;
}

TEST_F(Storage, reports_btrfs_as_copy_on_write_and_finds_its_devices) {
    std::string why;
    if (!can_mount_images(&why, {"mkfs.btrfs"})) GTEST_SKIP() << why << " (btrfs-progs)";
    std::string mnt = path("btrfs");
    std::string device;
    // Sparse: 128 MiB of address space, a few MiB of the temp dir's blocks.
    if (!mount_image(mnt, "btrfs", 128, "mkfs.btrfs -q -f", "", "", &device))
        GTEST_SKIP() << "could not mount a loop btrfs image";
    write_file(mnt + "/file", "data");
    // Serves as the reference for the device flags, since the answers for this machine's storage
    // cannot be written into the test.
    shred_storage image_dir = query(dir_.path());
    for (const std::string &target : {mnt, mnt + "/file"}) {
        shred_storage info = query(target);
        EXPECT_STREQ(info.fs_type, "btrfs") << target;
        EXPECT_EQ(std::string(info.source), device) << target;
        EXPECT_EQ(answer(info, SHRED_STORAGE_COPY_ON_WRITE), "set") << target;
        EXPECT_EQ(answer(info, SHRED_STORAGE_DATA_JOURNAL), "clear") << target;
        EXPECT_EQ(answer(info, SHRED_STORAGE_NETWORK), "clear") << target;
        EXPECT_EQ(answer(info, SHRED_STORAGE_PSEUDO), "clear") << target;
        // The file system's device number is anonymous; its member devices
        // are found all the same, and lead to the image's own storage.
        for (uint32_t flag : {SHRED_STORAGE_FLASH, SHRED_STORAGE_RAM, SHRED_STORAGE_ENCRYPTED})
            EXPECT_EQ(answer(info, flag), answer(image_dir, flag)) << target << ": flag " << flag;
    }
}

// Gives the file system at `root` a fresh key and sets an fscrypt policy
// with it on the empty directory `dir`. Returns an errno, or 0.
int encrypt_directory(const std::string &root, const std::string &dir) {
    // The kernel's struct ends in an array without a length of its own, so the 64 extra bytes are
    // the room for the raw key. Zeroing the buffer also clears the reserved fields, which the
    // kernel requires to be zero.
    alignas(fscrypt_add_key_arg) unsigned char buffer[sizeof(fscrypt_add_key_arg) + 64];
    memset(buffer, 0, sizeof buffer);
    fscrypt_add_key_arg *key = reinterpret_cast<fscrypt_add_key_arg *>(buffer);
    // With this type the kernel derives the identifier from the key and writes it back into
    // key_spec, so the policy can be filled in only after the add call has succeeded.
    key->key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
    key->raw_size = 64;
    // A fixed pattern that is cut to a byte: k = 36 gives 253, k = 37 gives 260 and so 4. No two
    // of the 64 bytes are equal.
    for (int k = 0; k < 64; ++k) key->raw[k] = static_cast<unsigned char>(k * 7 + 1);
    int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return errno;
    int added = ioctl(root_fd, FS_IOC_ADD_ENCRYPTION_KEY, key);
    int error = errno;
    close(root_fd);
    if (added != 0) return error;
    fscrypt_policy_v2 policy;
    memset(&policy, 0, sizeof policy);
    policy.version = FSCRYPT_POLICY_V2;
    policy.contents_encryption_mode = FSCRYPT_MODE_AES_256_XTS;
    policy.filenames_encryption_mode = FSCRYPT_MODE_AES_256_CTS;
    policy.flags = FSCRYPT_POLICY_FLAGS_PAD_32;
    // Ties the policy to the key just added, through the identifier the kernel returned.
    memcpy(policy.master_key_identifier, key->key_spec.u.identifier,
           sizeof policy.master_key_identifier);
    int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return errno;
    // The kernel accepts a policy only on an empty directory, so callers have to create their
    // files after this function returns.
    int set = ioctl(dir_fd, FS_IOC_SET_ENCRYPTION_POLICY, &policy);
    error = errno;
    close(dir_fd);
    return set == 0 ? 0 : error;
}

TEST_F(Storage, reports_fscrypt_also_through_a_loop_device) {
    std::string why;
    if (!can_mount_images(&why)) GTEST_SKIP() << why;
    std::string outer = path("outer");
    std::string device;
    // The encrypt feature has to be in the file system from mkfs on, or setting the policy is
    // refused.
    if (!mount_ext4(outer, "-O encrypt", "", "", &device))
        GTEST_SKIP() << "could not mount a loop ext4 image with encryption";
    std::string secret = outer + "/secret";
    make_dir(secret);
    int error = encrypt_directory(outer, secret);
    if (error != 0) GTEST_SKIP() << "no fscrypt here: " << strerror(error);
    // Written after the policy is set, so this file inherits it. The plain file beside it lies
    // outside the directory and does not.
    write_file(secret + "/file", "data");
    write_file(outer + "/plain", "data");

    shred_storage image_dir = query(dir_.path());
    EXPECT_EQ(answer(query(secret), SHRED_STORAGE_ENCRYPTED), "set");
    EXPECT_EQ(answer(query(secret + "/file"), SHRED_STORAGE_ENCRYPTED), "set");
    // The same file system without the policy: the answer falls back to what lies underneath, so
    // encryption in one directory must not colour the rest.
    EXPECT_EQ(answer(query(outer + "/plain"), SHRED_STORAGE_ENCRYPTED),
              answer(image_dir, SHRED_STORAGE_ENCRYPTED));

    // An image inside the encrypted directory: what its loop device writes
    // is ciphertext below, whatever the disk.
    std::string inner = path("inner");
    std::string inner_device;
    if (!mount_ext4(inner, "", "", "", &inner_device, secret + "/image"))
        GTEST_SKIP() << "could not mount an image from the encrypted directory";
    shred_storage info = query(inner);
    EXPECT_EQ(std::string(info.source), inner_device);
    EXPECT_EQ(answer(info, SHRED_STORAGE_ENCRYPTED), "set");
    // Finding encryption on the way down must not end the walk: the disk below the encrypted
    // directory still decides the flash answer.
    EXPECT_EQ(answer(info, SHRED_STORAGE_FLASH), answer(image_dir, SHRED_STORAGE_FLASH));
}

TEST_F(Storage, leaves_the_device_open_when_its_chain_cannot_be_followed) {
    std::string why;
    if (!can_mount_images(&why)) GTEST_SKIP() << why;
    std::string mnt = path("ext4");
    std::string device;
    if (!mount_ext4(mnt, "", "", "", &device)) GTEST_SKIP() << "could not mount a loop ext4 image";
    // Each row breaks the device chain at a different step and names the flags that can no longer
    // be answered. Losing the device node or its sysfs entry costs all three; losing the
    // rotational attribute costs only the flash flag.
    struct case_t {
        const char *what;
        interpose::fn call;
        const char *match;
        uint32_t unknown;
        bool needs_disk;  // the image must lie on a disk for the call to happen
    } cases[] = {
        {"loop device node", interpose::fn::open, "/dev/loop", kDeviceFlags, false},
        {"sysfs entry of the device", interpose::fn::open, "/sys/dev/block/", kDeviceFlags, false},
        {"rotational attribute", interpose::fn::openat, "queue/rotational", SHRED_STORAGE_FLASH,
         true},
    };
    // A known flash answer means that the temp dir lies on a device whose properties could be
    // read. On tmpfs, for instance, the rotational attribute is not reached, and the check for a
    // blocked call would fail.
    bool on_disk = (query(dir_.path()).known & SHRED_STORAGE_FLASH) != 0;
    for (const case_t &c : cases) {
        if (c.needs_disk && !on_disk) continue;
        interpose::match_path(c.call, c.match);
        interpose::fail(c.call, EACCES);
        int rc = -1;
        shred_storage info = query(mnt, &rc);
        // Read before reset(), which has to come before the assertions: a failing ASSERT leaves
        // the test at once and would otherwise keep the failure in force.
        int blocked = interpose::calls(c.call);
        interpose::reset();
        ASSERT_EQ(rc, 0) << c.what;
        EXPECT_GT(blocked, 0) << c.what;
        EXPECT_STREQ(info.fs_type, "ext4") << c.what;
        for (uint32_t flag : {SHRED_STORAGE_FLASH, SHRED_STORAGE_RAM, SHRED_STORAGE_ENCRYPTED}) {
            // Flags outside the row's mask are not checked, because they may still be answered by
            // other steps.
            if ((c.unknown & flag) != 0) {
                EXPECT_EQ(answer(info, flag), "unknown") << c.what << ": flag " << flag;
            }
        }
        // What the type tells stays known.
        EXPECT_EQ(answer(info, SHRED_STORAGE_COPY_ON_WRITE), "clear") << c.what;
        EXPECT_EQ(answer(info, SHRED_STORAGE_NETWORK), "clear") << c.what;
    }
}

}  // namespace

TEST_F(Storage, says_where_blocks_may_be_shared_between_files) {
    std::string why;
    if (!can_mount_images(&why, {"mkfs.ext4", "mkfs.xfs", "mkfs.btrfs"})) GTEST_SKIP() << why;
    // The two xfs rows share a type but differ in the answer, so the type name alone cannot decide
    // it; the file system's own feature has to be looked at. They use 300 MB because current
    // mkfs.xfs refuses anything smaller.
    struct image_case {
        const char *type;
        int megabytes;
        const char *mkfs;
        const char *reflink;
    } cases[] = {
        {"ext4", 32, "mkfs.ext4 -q -F", "clear"},
        {"xfs", 300, "mkfs.xfs -q -f -m reflink=0", "clear"},
        {"xfs", 300, "mkfs.xfs -q -f -m reflink=1", "set"},
        {"btrfs", 128, "mkfs.btrfs -q -f", "set"},
    };
    for (const image_case &c : cases) {
        // The fixture's image counter is part of the name, so mount points differ as images are
        // added.
        std::string mnt = path(std::string("mnt-") + std::to_string(images_)), device;
        if (!mount_image(mnt, c.type, c.megabytes, c.mkfs, "", "", &device)) {
            // A failure and not a skip, because the tools and the right to mount were checked at
            // the start. The loop goes on, so one type that cannot be mounted does not hide the
            // results of the others.
            ADD_FAILURE() << c.mkfs << ": could not make or mount the image";
            continue;
        }
        EXPECT_EQ(answer(query(mnt), SHRED_STORAGE_REFLINK), c.reflink) << c.mkfs;
    }
}
