// SPDX-License-Identifier: MIT
// The storage report's mount table: the line of /proc/self/mountinfo of a
// path's mount, and what the file system's type tells.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "guards.h"
#include "storage.h"

namespace shred::storage {

// A mountinfo line longer than this is read only up to here; what is cut
// off counts as not seen.
constexpr size_t kLineCapacity = 8192;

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
    fd_guard fd(openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return false;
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
    {"fuse.zfs", fs_class::cow},
    {"overlay", fs_class::overlay},
    {"ecryptfs", fs_class::ecryptfs},
};

fs_class classify(const char *type) {
    for (const type_entry &entry : g_types)
        if (strcmp(entry.name, type) == 0) return entry.kind;
    return fs_class::unknown;
}

// ---- mountinfo ------------------------------------------------------------

// An overlay's lower layers from its super options: "lowerdir=a:b", or one
// "lowerdir+=a" per layer as the new mount interface shows them; the data
// layers ("datadir+=") hold lower data too. Left empty when cut.
namespace {
void lower_layers(const char *options, char *out, size_t cap) {
    size_t used = 0;
    out[0] = '\0';
    for (const char *p = options; *p != '\0';) {
        const char *end = strchr(p, ',');
        size_t length = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        const char *value = nullptr;
        static const char *const kKeys[] = {"lowerdir=", "lowerdir+=", "datadir+="};
        for (const char *key : kKeys)
            if (length > strlen(key) && strncmp(p, key, strlen(key)) == 0) value = p + strlen(key);
        if (value != nullptr) {
            size_t n = length - static_cast<size_t>(value - p);
            if (used > 0 && used + 1 < cap) out[used++] = ':';
            if (n > cap - 1 - used) {
                out[0] = '\0';
                return;
            }
            memcpy(out + used, value, n);
            used += n;
            out[used] = '\0';
        }
        if (end == nullptr) break;
        p = end + 1;
    }
}
}  // namespace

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
    lower_layers(super_options, entry->lower, sizeof entry->lower);
    const char *upper = strstr(super_options, "upperdir=");
    if (upper != nullptr && (upper == super_options || upper[-1] == ',')) {
        upper += strlen("upperdir=");
        const size_t length = strcspn(upper, ",");
        if (length < sizeof entry->upper) {
            memcpy(entry->upper, upper, length);
            entry->upper[length] = '\0';
        }
    }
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
    fd_guard fd(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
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
}  // namespace shred::storage
