// SPDX-License-Identifier: MIT
// The storage report: what in-place overwriting can reach at a path.
//
// Every answer is three-valued inside (yes, no, unknown) and becomes a bit
// of `flags` and a bit of `known` only at the end, so that nothing that
// could not be looked at is ever reported as absent.
//
// Where each answer comes from:
//   fs_type, source   the line of /proc/self/mountinfo of the path's mount,
//                     found by its mount id (the device number when the
//                     kernel has no mount id in statx)
//   COPY_ON_WRITE     the file system type
//   DATA_JOURNAL      ext3/ext4: the journalling mode of the mount and the
//                     file's own journal-data attribute
//   NETWORK, RAM      the file system type (RAM also from the device: zram,
//                     a RAM disk, a loop device over tmpfs)
//   PSEUDO            the file system's magic number, by the same list the
//                     shredding engine refuses by
//   FLASH, ENCRYPTED  the block devices under the file system, walked in
//                     sysfs down through partitions, device-mapper and md
//                     members and loop devices to the real disks; ENCRYPTED
//                     also from fscrypt (the statx attribute) and eCryptfs
//
// Nothing here allocates: every buffer is a fixed array on the stack, and
// directories are read with getdents64 instead of a DIR stream.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "safety.h"
#include "shred.h"

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif
#ifndef STATX_ATTR_ENCRYPTED
#define STATX_ATTR_ENCRYPTED 0x00000800
#endif

namespace shred {
namespace {

// The smallest info a caller may hand in: size, flags, known and fs_type.
constexpr uint32_t kMinimumSize = offsetof(shred_storage, fs_type) + sizeof(shred_storage::fs_type);

// Deepest chain of block devices followed (dm over md over a partition,
// loop devices over files on other devices...). Deeper chains are unknown.
constexpr int kMaxDeviceDepth = 12;

// A mountinfo line longer than this is read only up to here; what is cut
// off counts as not seen.
constexpr size_t kLineCapacity = 8192;

enum class tri : uint8_t { unknown, no, yes };

// Owns a descriptor for the length of a scope.
class owned_fd {
public:
    explicit owned_fd(int fd = -1) : fd_(fd) {}
    ~owned_fd() {
        if (fd_ >= 0) close(fd_);
    }
    owned_fd(const owned_fd &) = delete;
    owned_fd &operator=(const owned_fd &) = delete;

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// ---- Small text helpers -------------------------------------------------

// Copies src into dst of capacity cap, cut to fit and always NUL-terminated.
// Returns false when it had to cut.
bool copy_text(char *dst, size_t cap, const char *src) {
    size_t length = strlen(src);
    bool fits = length < cap;
    if (!fits) length = cap - 1;
    memcpy(dst, src, length);
    dst[length] = '\0';
    return fits;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// mountinfo writes a space, tab, newline and backslash inside a field as a
// backslash and three octal digits (\040 for a space). Undoes that in place.
void unescape(char *text) {
    char *out = text;
    for (const char *in = text; *in != '\0';) {
        if (in[0] == '\\' && is_octal(in[1]) && is_octal(in[2]) && is_octal(in[3])) {
            *out++ = static_cast<char>(((in[1] - '0') << 6) | ((in[2] - '0') << 3) | (in[3] - '0'));
            in += 4;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

// Cuts the next field off *cursor at the separator (NUL-terminating it in
// place) and returns it, or null when none is left.
char *next_field(char **cursor, char separator) {
    char *start = *cursor;
    if (start == nullptr || *start == '\0') return nullptr;
    char *end = strchr(start, separator);
    if (end != nullptr) {
        *end = '\0';
        *cursor = end + 1;
    } else {
        *cursor = nullptr;
    }
    return start;
}

// Parses a decimal unsigned number that must fill the whole text.
bool parse_number(const char *text, uint64_t *value) {
    if (*text == '\0') return false;
    uint64_t result = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return false;
        result = result * 10 + static_cast<uint64_t>(*text - '0');
    }
    *value = result;
    return true;
}

// Parses "major:minor".
bool parse_device(char *text, dev_t *device) {
    char *colon = strchr(text, ':');
    if (colon == nullptr) return false;
    *colon = '\0';
    uint64_t major_number = 0, minor_number = 0;
    bool ok = parse_number(text, &major_number) && parse_number(colon + 1, &minor_number);
    *colon = ':';
    if (!ok) return false;
    *device = makedev(static_cast<unsigned>(major_number), static_cast<unsigned>(minor_number));
    return true;
}

bool starts_with(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Reads a small file below dir_fd (a sysfs attribute, a proc file) into
// buffer, without its trailing newline. Returns false when it cannot be
// read or does not fit.
bool read_small(int dir_fd, const char *name, char *buffer, size_t cap) {
    owned_fd fd(openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.ok()) return false;
    size_t length = 0;
    for (;;) {
        if (length + 1 >= cap) return false;
        ssize_t got = read(fd.get(), buffer + length, cap - 1 - length);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        length += static_cast<size_t>(got);
    }
    while (length > 0 && buffer[length - 1] == '\n') --length;
    buffer[length] = '\0';
    return true;
}

// True when the comma-separated option list holds exactly `option`.
bool has_option(const char *options, const char *option) {
    size_t want = strlen(option);
    for (const char *p = options; *p != '\0';) {
        const char *end = strchr(p, ',');
        size_t length = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        if (length == want && strncmp(p, option, want) == 0) return true;
        if (end == nullptr) break;
        p = end + 1;
    }
    return false;
}

// ---- File system types --------------------------------------------------

// What the type of a file system tells about it.
enum class fs_class : uint8_t {
    unknown,     // not in the tables: nothing is claimed from the type
    disk,        // overwrites a block where it lies
    cow,         // writes new data to new blocks (copy-on-write, log-structured)
    ram,         // keeps its files in memory
    pseudo,      // the kernel's own files
    network,     // a server (or a host, for virtual machine shares) stores the data
    fuse_block,  // a FUSE driver over a local block device: the driver decides
    overlay,     // copies a lower file up before the first write
    ecryptfs,    // stores every file encrypted in a lower file system
};

struct type_entry {
    const char *name;
    fs_class kind;
};

constexpr type_entry g_types[] = {
    // In place on a block device. XFS and OCFS2 copy only blocks that a
    // reflink shares, and those still belong to the other file.
    {"ext2", fs_class::disk},
    {"ext3", fs_class::disk},
    {"ext4", fs_class::disk},
    {"xfs", fs_class::disk},
    {"jfs", fs_class::disk},
    {"reiserfs", fs_class::disk},
    {"vfat", fs_class::disk},
    {"msdos", fs_class::disk},
    {"exfat", fs_class::disk},
    {"ntfs", fs_class::disk},
    {"ntfs3", fs_class::disk},
    {"hfs", fs_class::disk},
    {"hfsplus", fs_class::disk},
    {"udf", fs_class::disk},
    {"minix", fs_class::disk},
    {"ufs", fs_class::disk},
    {"iso9660", fs_class::disk},
    {"squashfs", fs_class::disk},
    {"erofs", fs_class::disk},
    {"gfs2", fs_class::disk},
    {"ocfs2", fs_class::disk},
    // New bytes go to new blocks; F2FS and NILFS2 are log-structured,
    // which leaves the old blocks behind just the same.
    {"btrfs", fs_class::cow},
    {"zfs", fs_class::cow},
    {"bcachefs", fs_class::cow},
    {"nilfs2", fs_class::cow},
    {"f2fs", fs_class::cow},
    {"tmpfs", fs_class::ram},
    {"ramfs", fs_class::ram},
    {"devtmpfs", fs_class::ram},
    {"hugetlbfs", fs_class::ram},
    // The same list the shredding engine refuses by magic number.
    {"proc", fs_class::pseudo},
    {"sysfs", fs_class::pseudo},
    {"debugfs", fs_class::pseudo},
    {"tracefs", fs_class::pseudo},
    {"securityfs", fs_class::pseudo},
    {"configfs", fs_class::pseudo},
    {"cgroup", fs_class::pseudo},
    {"cgroup2", fs_class::pseudo},
    {"efivarfs", fs_class::pseudo},
    {"bpf", fs_class::pseudo},
    {"pstore", fs_class::pseudo},
    {"selinuxfs", fs_class::pseudo},
    {"smackfs", fs_class::pseudo},
    {"fusectl", fs_class::pseudo},
    {"binfmt_misc", fs_class::pseudo},
    {"devpts", fs_class::pseudo},
    {"mqueue", fs_class::pseudo},
    {"nsfs", fs_class::pseudo},
    {"nfs", fs_class::network},
    {"nfs4", fs_class::network},
    {"cifs", fs_class::network},
    {"smb3", fs_class::network},
    {"smbfs", fs_class::network},
    {"ceph", fs_class::network},
    {"glusterfs", fs_class::network},
    {"9p", fs_class::network},
    {"virtiofs", fs_class::network},
    {"afs", fs_class::network},
    {"ncpfs", fs_class::network},
    {"coda", fs_class::network},
    {"lustre", fs_class::network},
    {"orangefs", fs_class::network},
    {"davfs", fs_class::network},
    {"fuse.sshfs", fs_class::network},
    {"fuse.s3fs", fs_class::network},
    {"fuse.rclone", fs_class::network},
    {"fuse.glusterfs", fs_class::network},
    {"fuse.ceph-fuse", fs_class::network},
    {"fuse.gcsfuse", fs_class::network},
    {"fuse.goofys", fs_class::network},
    {"fuse.curlftpfs", fs_class::network},
    {"fuse.davfs2", fs_class::network},
    {"fuse.blobfuse", fs_class::network},
    {"fuse.blobfuse2", fs_class::network},
    {"fuse.juicefs", fs_class::network},
    {"fuse.s3ql", fs_class::network},
    {"fuseblk", fs_class::fuse_block},
    {"overlay", fs_class::overlay},
    {"ecryptfs", fs_class::ecryptfs},
};

fs_class classify(const char *type) {
    for (const type_entry &entry : g_types)
        if (strcmp(entry.name, type) == 0) return entry.kind;
    return fs_class::unknown;
}

// PSEUDO says exactly what the engine refuses (see safety.cpp).
tri pseudo_by_magic(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return tri::unknown;
    return is_pseudo_fs_type(static_cast<unsigned long>(fs.f_type)) ? tri::yes : tri::no;
}

// ---- mountinfo ------------------------------------------------------------

// What one mountinfo line says.
struct mount_entry {
    char type[64] = "";
    char source[256] = "";
    fs_class kind = fs_class::unknown;
    tri journal_option = tri::unknown;  // data=journal among the options
};

// Fills entry from one line (modified in place). Fields, by position: mount
// id, parent id, major:minor, root, mount point, mount options, optional
// fields up to a lone "-", then type, source and super options. A line cut
// short may lack its tail; what is missing stays unknown.
void parse_mount_line(char *line, bool complete, mount_entry *entry) {
    *entry = mount_entry{};
    char *cursor = line;
    char *mount_options = nullptr;
    for (int k = 0; k < 6; ++k) {
        mount_options = next_field(&cursor, ' ');
        if (mount_options == nullptr) return;
    }
    char *field = nullptr;
    while ((field = next_field(&cursor, ' ')) != nullptr && strcmp(field, "-") != 0) {
    }
    if (field == nullptr) return;
    char *type = next_field(&cursor, ' ');
    if (type == nullptr || (cursor == nullptr && !complete)) return;
    unescape(type);
    if (copy_text(entry->type, sizeof entry->type, type)) entry->kind = classify(type);
    char *source = next_field(&cursor, ' ');
    if (source == nullptr) return;
    unescape(source);
    copy_text(entry->source, sizeof entry->source, source);
    char *super_options = next_field(&cursor, ' ');
    if (super_options == nullptr) return;
    unescape(super_options);
    if (has_option(super_options, "data=journal") || has_option(mount_options, "data=journal"))
        entry->journal_option = tri::yes;
    else if (complete && (has_option(super_options, "data=ordered") ||
                          has_option(super_options, "data=writeback")))
        entry->journal_option = tri::no;
}

// Looks the mount up: by mount id when mount_id is non-zero (the first
// field), else by device number (the third field), where the last line
// wins, as later mounts lie over earlier ones. Returns false when no line
// matches or mountinfo cannot be read.
bool find_mount(uint64_t mount_id, dev_t device, mount_entry *entry) {
    owned_fd fd(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return false;
    char chunk[4096];
    char line[kLineCapacity];
    size_t length = 0;
    bool overflow = false;
    bool found = false;
    for (;;) {
        ssize_t got = read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return found;
        // A last line without its newline is handled as if it had one.
        if (got == 0 && length == 0) break;
        size_t count = static_cast<size_t>(got);
        if (got == 0) chunk[count++] = '\n';
        for (size_t k = 0; k < count; ++k) {
            char c = chunk[k];
            if (c != '\n') {
                if (length + 1 < sizeof line)
                    line[length++] = c;
                else
                    overflow = true;
                continue;
            }
            line[length] = '\0';
            char id_text[32] = "", device_text[32] = "";
            // Only the first and third fields decide; the rest is parsed
            // only for a match.
            char scratch[64];
            copy_text(scratch, sizeof scratch, line);
            char *cursor = scratch;
            char *first = next_field(&cursor, ' ');
            next_field(&cursor, ' ');
            char *third = next_field(&cursor, ' ');
            if (first != nullptr) copy_text(id_text, sizeof id_text, first);
            if (third != nullptr) copy_text(device_text, sizeof device_text, third);
            uint64_t id = 0;
            dev_t line_device = 0;
            bool match = false;
            if (mount_id != 0)
                match = parse_number(id_text, &id) && id == mount_id;
            else
                match = parse_device(device_text, &line_device) && line_device == device;
            if (match) {
                parse_mount_line(line, !overflow, entry);
                found = true;
                if (mount_id != 0) return true;
            }
            length = 0;
            overflow = false;
        }
        if (got == 0) break;
    }
    return found;
}

// ---- Block devices --------------------------------------------------------

// What the devices under a file system tell.
struct device_facts {
    tri flash = tri::unknown;
    tri encrypted = tri::unknown;
    tri ram = tri::unknown;
};

// Facts of several members that all hold the data (mirrors, stripes, a
// cache and its origin): flash if any member is flash, since old cells may
// then survive there; encrypted and RAM only if every member is.
void merge_member(device_facts *all, const device_facts &member, bool first) {
    if (first) {
        *all = member;
        return;
    }
    if (all->flash != tri::yes)
        all->flash = member.flash == tri::yes                             ? tri::yes
                     : (all->flash == tri::no && member.flash == tri::no) ? tri::no
                                                                          : tri::unknown;
    auto every = [](tri a, tri b) {
        if (a == tri::no || b == tri::no) return tri::no;
        if (a == tri::yes && b == tri::yes) return tri::yes;
        return tri::unknown;
    };
    all->encrypted = every(all->encrypted, member.encrypted);
    all->ram = every(all->ram, member.ram);
}

device_facts device_facts_of(dev_t device, int depth);

// The facts of a file system without a block device of its own (an
// anonymous device number: tmpfs, btrfs, NFS...), from its mount's type.
device_facts anonymous_facts(dev_t device) {
    device_facts facts;
    mount_entry entry;
    if (find_mount(0, device, &entry) && entry.kind == fs_class::ram) facts.ram = tri::yes;
    return facts;
}

// Whether the loop device's backing file is itself fscrypt-encrypted. The
// path sysfs shows counts only while it still leads to the very file the
// device holds (its device and inode); anything else stays unknown. Kept
// out of line so that its path buffer is not on the stack while the chain
// below is walked.
__attribute__((noinline)) tri backing_file_fscrypt(int sys_fd, dev_t device, uint64_t inode) {
    char backing_path[4096];
    struct statx file;
    if (!read_small(sys_fd, "loop/backing_file", backing_path, sizeof backing_path) ||
        statx(AT_FDCWD, backing_path, AT_NO_AUTOMOUNT, STATX_INO, &file) != 0 ||
        makedev(file.stx_dev_major, file.stx_dev_minor) != device || file.stx_ino != inode)
        return tri::unknown;
    // An attribute outside the mask is one the file system cannot have.
    return (file.stx_attributes & file.stx_attributes_mask & STATX_ATTR_ENCRYPTED) != 0 ? tri::yes
                                                                                        : tri::no;
}

// The kernel's name of the device whose sysfs directory is open ("loop0",
// "zram1"), from its uevent attribute.
bool sysfs_name(int sys_fd, char *name, size_t cap) {
    char text[512];
    if (!read_small(sys_fd, "uevent", text, sizeof text)) return false;
    const char *devname = strstr(text, "DEVNAME=");
    if (devname == nullptr) return false;
    devname += strlen("DEVNAME=");
    size_t length = strcspn(devname, "\n");
    if (length == 0 || length >= cap) return false;
    memcpy(name, devname, length);
    name[length] = '\0';
    return true;
}

// A loop device passes its writes on to a backing file: the facts are those
// of the file's device, and the file itself may be fscrypt-encrypted. The
// device node tells the backing file's device and inode.
device_facts loop_facts(int sys_fd, int depth) {
    device_facts facts;
    char text[64], name[64], node[128];
    dev_t device = 0;
    if (!read_small(sys_fd, "dev", text, sizeof text) || !parse_device(text, &device) ||
        !sysfs_name(sys_fd, name, sizeof name))
        return facts;
    snprintf(node, sizeof node, "/dev/%s", name);
    owned_fd loop(open(node, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st;
    if (!loop.ok() || fstat(loop.get(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device)
        return facts;
    struct loop_info64 info;
    memset(&info, 0, sizeof info);
    if (ioctl(loop.get(), LOOP_GET_STATUS64, &info) != 0) return facts;
    dev_t backing = static_cast<dev_t>(info.lo_device);
    facts = major(backing) != 0 ? device_facts_of(backing, depth + 1) : anonymous_facts(backing);

    tri fscrypt = backing_file_fscrypt(sys_fd, backing, info.lo_inode);
    if (fscrypt == tri::yes)
        facts.encrypted = tri::yes;
    else if (fscrypt == tri::unknown && facts.encrypted == tri::no)
        facts.encrypted = tri::unknown;
    return facts;
}

// A disk at the bottom of the chain.
device_facts disk_facts(int sys_fd, int depth) {
    struct stat st;
    if (fstatat(sys_fd, "loop", &st, 0) == 0 && S_ISDIR(st.st_mode))
        return loop_facts(sys_fd, depth);
    device_facts facts;
    facts.encrypted = tri::no;
    char text[64], name[64];
    dev_t device = 0;
    if (!read_small(sys_fd, "dev", text, sizeof text) || !parse_device(text, &device) ||
        !sysfs_name(sys_fd, name, sizeof name))
        return facts;
    // RAM disks (brd, major 1) and zram say "not rotational", but hold
    // memory, not flash; zram may also write idle pages out to another
    // device, so its flash answer stays open.
    if (major(device) == 1 && starts_with(name, "ram")) {
        facts.ram = tri::yes;
        facts.flash = tri::no;
        return facts;
    }
    if (starts_with(name, "zram")) {
        facts.ram = tri::yes;
        return facts;
    }
    facts.ram = tri::no;
    if (read_small(sys_fd, "queue/rotational", text, sizeof text)) {
        if (strcmp(text, "0") == 0) facts.flash = tri::yes;
        if (strcmp(text, "1") == 0) facts.flash = tri::no;
    }
    return facts;
}

// A device-mapper target whose uuid dm-crypt set (cryptsetup names them
// "CRYPT-LUKS2-...", "CRYPT-PLAIN-..."): everything below is ciphertext.
// A dm device whose uuid cannot be read may be one.
tri dm_crypt(int sys_fd) {
    struct stat st;
    if (fstatat(sys_fd, "dm", &st, 0) != 0) return errno == ENOENT ? tri::no : tri::unknown;
    char uuid[256];
    if (!read_small(sys_fd, "dm/uuid", uuid, sizeof uuid)) return tri::unknown;
    return starts_with(uuid, "CRYPT-") ? tri::yes : tri::no;
}

device_facts sysfs_facts(int sys_fd, int depth);

// Merges the facts of every member listed in a directory of links to their
// sysfs directories (a dm or md device's slaves, a btrfs file system's
// devices). Returns false when the directory lists none.
bool member_facts(int list_fd, int depth, device_facts *facts) {
    bool any = false;
    alignas(8) char buffer[512];
    for (;;) {
        ssize_t got = getdents64(list_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *facts = device_facts{};  // a list not read to its end: nothing is known
            return true;
        }
        if (got == 0) return any;
        for (ssize_t offset = 0; offset < got;) {
            const struct dirent64 *entry =
                reinterpret_cast<const struct dirent64 *>(buffer + offset);
            offset += entry->d_reclen;
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            owned_fd member(openat(list_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            device_facts one;
            if (member.ok()) one = sysfs_facts(member.get(), depth + 1);
            merge_member(facts, one, !any);
            any = true;
        }
    }
}

// The facts of the device whose sysfs directory is open at sys_fd.
device_facts sysfs_facts(int sys_fd, int depth) {
    device_facts facts;
    if (depth > kMaxDeviceDepth) return facts;
    struct stat st;
    // A partition's data lies on its disk, one directory up.
    if (fstatat(sys_fd, "partition", &st, 0) == 0) {
        owned_fd parent(openat(sys_fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent.ok()) return facts;
        return sysfs_facts(parent.get(), depth + 1);
    }
    tri crypt = dm_crypt(sys_fd);
    owned_fd slaves(openat(sys_fd, "slaves", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!slaves.ok() && errno != ENOENT) return facts;
    // dm and md list their members here.
    bool any = slaves.ok() && member_facts(slaves.get(), depth, &facts);
    if (!any) facts = disk_facts(sys_fd, depth);
    if (crypt == tri::yes) facts.encrypted = tri::yes;
    if (crypt == tri::unknown && facts.encrypted == tri::no) facts.encrypted = tri::unknown;
    return facts;
}

device_facts device_facts_of(dev_t device, int depth) {
    char link[64];
    snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(device), minor(device));
    owned_fd sys(open(link, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!sys.ok()) return device_facts{};
    return sysfs_facts(sys.get(), depth);
}

// The kernel's name of a block device ("sda1", "dm-0", "loop3"), the last
// part of its sysfs link.
bool device_name(dev_t device, char *name, size_t cap) {
    char link[64];
    snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(device), minor(device));
    char target[512];
    ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    const char *slash = strrchr(target, '/');
    return copy_text(name, cap, slash != nullptr ? slash + 1 : target);
}

// Opens the very inode of an O_PATH descriptor for reading, for the ioctls
// that need a real descriptor; only regular files and directories, whose
// opening has no side effect.
int reopen_for_ioctl(int path_fd, mode_t mode) {
    if (!S_ISREG(mode) && !S_ISDIR(mode)) return -1;
    char name[64];
    snprintf(name, sizeof name, "/proc/self/fd/%d", path_fd);
    return open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// btrfs numbers its file systems with anonymous devices; its member block
// devices are listed under /sys/fs/btrfs/<fsid>/devices.
device_facts btrfs_facts(int path_fd, mode_t mode) {
    device_facts facts;
    owned_fd fd(reopen_for_ioctl(path_fd, mode));
    struct btrfs_ioctl_fs_info_args fs;
    memset(&fs, 0, sizeof fs);
    if (!fd.ok() || ioctl(fd.get(), BTRFS_IOC_FS_INFO, &fs) != 0) return facts;
    const unsigned char *id = fs.fsid;
    char list[128];
    snprintf(list, sizeof list,
             "/sys/fs/btrfs/%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-"
             "%02x%02x%02x%02x%02x%02x/devices",
             id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11],
             id[12], id[13], id[14], id[15]);
    owned_fd devices(open(list, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!devices.ok() || !member_facts(devices.get(), 0, &facts)) return device_facts{};
    return facts;
}

// ---- Data journalling -----------------------------------------------------

// Whether ext3/ext4 journals this file's data: the whole mount does in
// data=journal mode, and a file with the journal-data attribute (chattr +j)
// does in any mode, as long as the file system has a journal at all.
tri ext4_data_journal(int path_fd, mode_t mode, dev_t device, const mount_entry &mount) {
    // mountinfo leaves out a mode that the superblock names as its default
    // (tune2fs -o journal_data), so the full option list under /proc/fs
    // comes first; it names the mode always, and none without a journal.
    tri mount_mode = tri::unknown;
    bool has_journal = true;
    char name[64], options_path[128], options[4096];
    if (major(device) != 0 && device_name(device, name, sizeof name) &&
        snprintf(options_path, sizeof options_path, "/proc/fs/ext4/%s/options", name) <
            static_cast<int>(sizeof options_path) &&
        read_small(AT_FDCWD, options_path, options, sizeof options)) {
        // The file lists one option a line.
        bool journal = false, ordered = false, writeback = false;
        for (char *cursor = options, *line; (line = next_field(&cursor, '\n')) != nullptr;) {
            journal |= strcmp(line, "data=journal") == 0;
            ordered |= strcmp(line, "data=ordered") == 0;
            writeback |= strcmp(line, "data=writeback") == 0;
        }
        mount_mode = journal ? tri::yes : tri::no;
        has_journal = journal || ordered || writeback;
    } else {
        mount_mode = mount.journal_option;
    }
    if (mount_mode == tri::yes) return tri::yes;
    if (!has_journal) return tri::no;

    // The attribute needs a real descriptor of the very inode examined.
    tri attribute = tri::unknown;
    owned_fd fd(reopen_for_ioctl(path_fd, mode));
    int attributes = 0;
    if (fd.ok() && ioctl(fd.get(), FS_IOC_GETFLAGS, &attributes) == 0)
        attribute = (attributes & FS_JOURNAL_DATA_FL) != 0 ? tri::yes : tri::no;
    if (attribute == tri::yes) return tri::yes;
    if (attribute == tri::no && mount_mode == tri::no) return tri::no;
    return tri::unknown;
}

// ---- The report -----------------------------------------------------------

void put(shred_storage *info, uint32_t flag, tri answer) {
    if (answer == tri::unknown) return;
    info->known |= flag;
    if (answer == tri::yes) info->flags |= flag;
}

int fill(const char *path, shred_storage *out) {
    owned_fd fd(open(path, O_PATH | O_CLOEXEC));
    if (!fd.ok()) return -1;
    struct statx st;
    if (statx(fd.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_MNT_ID, &st) != 0)
        return -1;
    dev_t device = makedev(st.stx_dev_major, st.stx_dev_minor);
    uint64_t mount_id = (st.stx_mask & STATX_MNT_ID) != 0 ? st.stx_mnt_id : 0;

    mount_entry mount;
    bool found = find_mount(mount_id, device, &mount);
    if (!found && mount_id != 0) found = find_mount(0, device, &mount);
    if (found) {
        copy_text(out->fs_type, sizeof out->fs_type, mount.type);
        copy_text(out->source, sizeof out->source, mount.source);
    }

    device_facts facts;
    if (major(device) != 0)
        facts = device_facts_of(device, 0);
    else if (mount.kind == fs_class::ram)
        facts.ram = tri::yes;
    else if (strcmp(mount.type, "btrfs") == 0)
        facts = btrfs_facts(fd.get(), st.stx_mode);

    tri cow = tri::unknown, journal = tri::unknown, network = tri::unknown, ram = tri::unknown;
    tri encrypted = facts.encrypted;
    switch (mount.kind) {
        case fs_class::disk:
            cow = tri::no;
            network = tri::no;
            ram = facts.ram;
            if (strcmp(mount.type, "ext3") == 0 || strcmp(mount.type, "ext4") == 0)
                journal = ext4_data_journal(fd.get(), st.stx_mode, device, mount);
            else if (strcmp(mount.type, "reiserfs") == 0)
                journal = mount.journal_option == tri::yes ? tri::yes : tri::unknown;
            else
                journal = tri::no;  // no journal, or one for metadata only
            break;
        case fs_class::cow:
            cow = tri::yes;
            // Data is never written over in place, so there is no journal copy
            // beside the ones COPY_ON_WRITE already warns of.
            journal = tri::no;
            network = tri::no;
            ram = facts.ram;
            break;
        case fs_class::ram:
            cow = tri::no;
            journal = tri::no;  // memory has no journal
            network = tri::no;
            ram = tri::yes;
            break;
        case fs_class::pseudo:
            cow = tri::no;
            journal = tri::no;  // nothing is stored, so nothing is journalled
            network = tri::no;
            break;
        case fs_class::network:
            // The server's own file system decides everything but this.
            network = tri::yes;
            break;
        case fs_class::fuse_block:
            network = tri::no;
            ram = facts.ram;
            break;
        case fs_class::overlay: cow = tri::yes; break;
        case fs_class::ecryptfs: encrypted = tri::yes; break;
        case fs_class::unknown: break;
    }
    // fscrypt. Without the bit (or with the bit outside the mask, which the
    // file system cannot have at all) the answer rests on the devices.
    if ((st.stx_attributes & st.stx_attributes_mask & STATX_ATTR_ENCRYPTED) != 0)
        encrypted = tri::yes;

    tri pseudo = pseudo_by_magic(fd.get());
    if (pseudo == tri::unknown && found)
        pseudo = mount.kind == fs_class::pseudo ? tri::yes : tri::no;

    put(out, SHRED_STORAGE_COPY_ON_WRITE, cow);
    put(out, SHRED_STORAGE_DATA_JOURNAL, journal);
    put(out, SHRED_STORAGE_FLASH, facts.flash);
    put(out, SHRED_STORAGE_NETWORK, network);
    put(out, SHRED_STORAGE_RAM, ram);
    put(out, SHRED_STORAGE_ENCRYPTED, encrypted);
    put(out, SHRED_STORAGE_PSEUDO, pseudo);
    return 0;
}

}  // namespace

int32_t storage_info(const char *path, shred_storage *info) {
    if (path == nullptr || info == nullptr || info->size < kMinimumSize) {
        errno = EINVAL;
        return -1;
    }
    int saved = errno;
    shred_storage local;
    memset(&local, 0, sizeof local);
    local.size = info->size;
    if (fill(path, &local) != 0) return -1;
    // A caller built against an older, shorter struct gets only what it has.
    size_t length = info->size < sizeof local ? info->size : sizeof local;
    memcpy(info, &local, length);
    errno = saved;
    return 0;
}

}  // namespace shred

extern "C" int32_t shred_storage_info(const char *path, shred_storage *info) {
    return shred::storage_info(path, info);
}
