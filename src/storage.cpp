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
//                     kernel has no mount id in statx); a FUSE driver over
//                     a block device adds the device's type, as libblkid
//                     reads it from the device ("fuseblk.ntfs")
//   COPY_ON_WRITE     the file system type (FUSE drivers by their subtype:
//                     "fuse.zfs")
//   DATA_JOURNAL      ext3/ext4: the journalling mode of the mount and the
//                     file's own journal-data attribute
//   NETWORK, RAM      the file system type (RAM also from the device: zram,
//                     a RAM disk, a loop device over tmpfs)
//   PSEUDO            the file system's magic number, by the same list the
//                     shredding engine refuses by
//   FLASH, ENCRYPTED  the block devices under the file system (devices.cpp);
//                     ENCRYPTED also from fscrypt (the statx attribute) and
//                     eCryptfs
//   REFLINK           the file system type; for XFS, its geometry's reflink
//                     feature
// A type in none of the tables is unknown in every property the type
// decides: nothing is guessed.
#include <blkid/blkid.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "call.h"
#include "guards.h"
#include "safety.h"
#include "shred.h"
#include "storage.h"

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif
#ifndef STATX_ATTR_ENCRYPTED
#define STATX_ATTR_ENCRYPTED 0x00000800
#endif

namespace shred {
namespace {

using namespace storage;

// The smallest info a caller may hand in: size, flags, known and fs_type.
constexpr uint32_t kMinimumSize = offsetof(shred_storage, fs_type) + sizeof(shred_storage::fs_type);

// XFS's geometry in its first layout, which every XFS kernel still answers
// (XFS_IOC_FSGEOMETRY_V1 of xfs_fs.h); only the feature flags are read.
struct xfs_geometry_v1 {
    uint32_t blocksize, rtextsize, agblocks, agcount, logblocks, sectsize, inodesize, imaxpct;
    uint64_t datablocks, rtblocks, rtextents, logstart;
    unsigned char uuid[16];
    uint32_t sunit, swidth;
    int32_t version;
    uint32_t flags;
    uint32_t logsectsize, rtsectsize, dirblocksize;
};
constexpr unsigned long kXfsGeometryV1 = _IOR('X', 100, struct xfs_geometry_v1);
constexpr uint32_t kXfsReflink = 1u << 20;

// Whether blocks may be shared between files (reflinked copies,
// snapshots): their old data then survives an overwrite of one of them.
tri reflink_of(const mount_entry &mount, int path_fd, mode_t mode) {
    static const char *const kSharing[] = {"btrfs", "zfs", "fuse.zfs", "bcachefs", "nilfs2",
                                           "ocfs2"};
    for (const char *type : kSharing)
        if (strcmp(mount.type, type) == 0) return tri::yes;
    if (strcmp(mount.type, "xfs") == 0) {
        fd_guard fd(reopen_for_ioctl(path_fd, mode));
        struct xfs_geometry_v1 geometry;
        memset(&geometry, 0, sizeof geometry);
        if (fd.get() < 0 || ioctl(fd.get(), kXfsGeometryV1, &geometry) != 0) return tri::unknown;
        return (geometry.flags & kXfsReflink) != 0 ? tri::yes : tri::no;
    }
    switch (mount.kind) {
        case fs_class::disk:
        case fs_class::ram:
        case fs_class::pseudo: return tri::no;
        default: return tri::unknown;
    }
}

// A FUSE driver over a block device (ntfs-3g, exfat-fuse...) stores the
// device's own format, which libblkid reads from the device where the
// caller may read it: the mount is then judged as that type. The device
// is named by its number, never by the mount's source text.
void probe_fuse_block(dev_t device, mount_entry *mount) {
    if (major(device) == 0) return;
    char *name = blkid_devno_to_devname(device);
    if (name == nullptr) return;
    blkid_probe probe = blkid_new_probe_from_filename(name);
    free(name);
    if (probe == nullptr) return;
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE);
    const char *type = nullptr;
    if (blkid_do_safeprobe(probe) == 0 && blkid_probe_lookup_value(probe, "TYPE", &type, nullptr) == 0 &&
        type != nullptr) {
        fs_class kind = classify(type);
        char named[sizeof mount->type];
        if (kind == fs_class::disk &&
            snprintf(named, sizeof named, "fuseblk.%s", type) < static_cast<int>(sizeof named)) {
            copy_text(mount->type, sizeof mount->type, named);
            mount->kind = kind;
        }
    }
    blkid_free_probe(probe);
}

// PSEUDO says exactly what the engine refuses (see safety.cpp).
tri pseudo_by_magic(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return tri::unknown;
    return is_pseudo_fs_type(static_cast<unsigned long>(fs.f_type)) ? tri::yes : tri::no;
}


// ---- Data journalling -----------------------------------------------------

// The journalling mode of an ext3/ext4 mount: yes for data=journal.
// *has_journal is set false when the file system has no journal at all.
// mountinfo leaves out a mode that the superblock names as its default
// (tune2fs -o journal_data), so the full option list under /proc/fs comes
// first; it names the mode always, and none without a journal. The mount
// line is read only where that list cannot be.
tri ext4_mount_journal(dev_t device, const mount_entry *mount, uint64_t mount_id,
                       bool *has_journal) {
    *has_journal = true;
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
        *has_journal = journal || ordered || writeback;
        return journal ? tri::yes : tri::no;
    }
    if (mount != nullptr) return mount->journal_option;
    mount_entry found;
    if (!find_mount(mount_id, device, &found)) return tri::unknown;
    return found.journal_option;
}

// The mount's mode and the file's journal-data attribute (chattr +j),
// which journals the file's data in any mode, as long as the file system
// has a journal at all. `attributes_of` is a real descriptor of the very
// inode examined, or -1 when none could be had.
tri ext4_journal_of(tri mount_mode, bool has_journal, int attributes_of) {
    if (mount_mode == tri::yes) return tri::yes;
    if (!has_journal) return tri::no;
    tri attribute = tri::unknown;
    int attributes = 0;
    if (attributes_of >= 0 && ioctl(attributes_of, FS_IOC_GETFLAGS, &attributes) == 0)
        attribute = (attributes & FS_JOURNAL_DATA_FL) != 0 ? tri::yes : tri::no;
    if (attribute == tri::yes) return tri::yes;
    if (attribute == tri::no && mount_mode == tri::no) return tri::no;
    return tri::unknown;
}

// Whether ext3/ext4 journals this file's data: the whole mount does in
// data=journal mode, and a file with the journal-data attribute does in
// any mode.
tri ext4_data_journal(int path_fd, mode_t mode, dev_t device, const mount_entry &mount) {
    bool has_journal = true;
    tri mount_mode = ext4_mount_journal(device, &mount, 0, &has_journal);
    if (mount_mode == tri::yes || !has_journal) return ext4_journal_of(mount_mode, has_journal, -1);
    fd_guard fd(reopen_for_ioctl(path_fd, mode));
    return ext4_journal_of(mount_mode, has_journal, fd.get());
}

// ---- The report -----------------------------------------------------------

void put(shred_storage *info, uint32_t flag, tri answer) {
    if (answer == tri::unknown) return;
    info->known |= flag;
    if (answer == tri::yes) info->flags |= flag;
}

int fill(const char *path, shred_storage *out) {
    fd_guard fd(open(path, O_PATH | O_CLOEXEC));
    if (fd.get() < 0) return -1;
    struct statx st;
    if (statx(fd.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_MNT_ID, &st) != 0)
        return -1;
    dev_t device = makedev(st.stx_dev_major, st.stx_dev_minor);
    uint64_t mount_id = (st.stx_mask & STATX_MNT_ID) != 0 ? st.stx_mnt_id : 0;

    mount_entry mount;
    bool found = find_mount(mount_id, device, &mount);
    if (!found && mount_id != 0) found = find_mount(0, device, &mount);
    if (found && mount.kind == fs_class::fuse_block) probe_fuse_block(device, &mount);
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
    put(out, SHRED_STORAGE_REFLINK, found ? reflink_of(mount, fd.get(), st.stx_mode) : tri::unknown);
    return 0;
}

}  // namespace

tri storage::file_data_journal(int fd, const status &object, const mount_facts &known) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return tri::unknown;
    if (fs.f_type != EXT4_SUPER_MAGIC) return tri::no;
    const uint64_t mount_id = object.mount_id;
    const dev_t device = object.dev;
    mount_facts::journal facts;
    if (!known.find(device, mount_id, &facts)) {
        facts.has_journal = true;
        facts.mode =
            static_cast<uint8_t>(ext4_mount_journal(device, nullptr, mount_id, &facts.has_journal));
        // An unknown mode is asked again: it may have been a passing failure.
        if (static_cast<tri>(facts.mode) != tri::unknown) known.keep(device, mount_id, facts);
    }
    return ext4_journal_of(static_cast<tri>(facts.mode), facts.has_journal, fd);
}

tri storage::overlay_on_one_device(int fd) {
    struct statx st;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0 || (st.stx_mask & STATX_MNT_ID) == 0)
        return tri::unknown;
    mount_entry mount;
    if (!find_mount(st.stx_mnt_id, 0, &mount) || mount.lower[0] == '\0' || mount.upper[0] == '\0')
        return tri::unknown;
    struct stat upper;
    if (stat(mount.upper, &upper) != 0) return tri::unknown;
    for (char *cursor = mount.lower, *layer; (layer = next_field(&cursor, ':')) != nullptr;) {
        struct stat lower;
        if (stat(layer, &lower) != 0) return tri::unknown;
        if (lower.st_dev != upper.st_dev) return tri::no;
    }
    return tri::yes;
}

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