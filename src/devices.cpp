// SPDX-License-Identifier: MIT
// The storage report's walk down the block devices under a file system, in
// sysfs: through partitions, device-mapper and md members and loop devices
// to the real disks, for FLASH, RAM and ENCRYPTED.
#include <dirent.h>
#include <linux/btrfs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "guards.h"
#include "reopen.h"
#include "storage.h"

#ifndef STATX_ATTR_ENCRYPTED
#define STATX_ATTR_ENCRYPTED 0x00000800
#endif

namespace shred::storage {

// Deepest chain of block devices followed (dm over md over a partition,
// loop devices over files on other devices...). Deeper chains are unknown.
constexpr int kMaxDeviceDepth = 12;

// ---- Block devices --------------------------------------------------------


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
    fd_guard loop(open(node, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st;
    if (loop.get() < 0 || fstat(loop.get(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device)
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

// A disk that a hypervisor emulates (virtio, Xen, VMware, Hyper-V, QEMU's
// own): its "rotational" attribute is a default that says nothing about
// the medium underneath, so its flash answer stays open.
bool is_virtual_disk(int sys_fd, const char *name) {
    if (starts_with(name, "vd") || starts_with(name, "xvd")) return true;
    char target[256];
    ssize_t length = readlinkat(sys_fd, "device/driver", target, sizeof target - 1);
    if (length > 0) {
        target[length] = '\0';
        const char *slash = strrchr(target, '/');
        const char *driver = slash != nullptr ? slash + 1 : target;
        if (starts_with(driver, "virtio") || strcmp(driver, "vbd") == 0 ||
            strcmp(driver, "hv_storvsc") == 0)
            return true;
    }
    // SCSI and ATA disks of a hypervisor name their vendor (PCI's number
    // 0x1af4 for a virtio device).
    static const char *const kVendors[] = {"VMware", "Msft", "QEMU", "Xen", "0x1af4", "VBOX"};
    char vendor[64];
    if (!read_small(sys_fd, "device/vendor", vendor, sizeof vendor)) return false;
    for (const char *known : kVendors)
        if (starts_with(vendor, known)) return true;
    return false;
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
    if (is_virtual_disk(sys_fd, name)) return facts;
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
            fd_guard member(openat(list_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            device_facts one;
            if (member.get() >= 0) one = sysfs_facts(member.get(), depth + 1);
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
        fd_guard parent(openat(sys_fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent.get() < 0) return facts;
        return sysfs_facts(parent.get(), depth + 1);
    }
    tri crypt = dm_crypt(sys_fd);
    fd_guard slaves(openat(sys_fd, "slaves", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (slaves.get() < 0 && errno != ENOENT) return facts;
    // dm and md list their members here.
    bool any = slaves.get() >= 0 && member_facts(slaves.get(), depth, &facts);
    if (!any) facts = disk_facts(sys_fd, depth);
    if (crypt == tri::yes) facts.encrypted = tri::yes;
    if (crypt == tri::unknown && facts.encrypted == tri::no) facts.encrypted = tri::unknown;
    return facts;
}

device_facts device_facts_of(dev_t device, int depth) {
    char link[64];
    snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(device), minor(device));
    fd_guard sys(open(link, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sys.get() < 0) return device_facts{};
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
    return reopen_fd(path_fd, O_RDONLY | O_NOCTTY | O_NONBLOCK);
}

// btrfs numbers its file systems with anonymous devices; its member block
// devices are listed under /sys/fs/btrfs/<fsid>/devices.
device_facts btrfs_facts(int path_fd, mode_t mode) {
    device_facts facts;
    fd_guard fd(reopen_for_ioctl(path_fd, mode));
    struct btrfs_ioctl_fs_info_args fs;
    memset(&fs, 0, sizeof fs);
    if (fd.get() < 0 || ioctl(fd.get(), BTRFS_IOC_FS_INFO, &fs) != 0) return facts;
    const unsigned char *id = fs.fsid;
    char list[128];
    snprintf(list, sizeof list,
             "/sys/fs/btrfs/%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-"
             "%02x%02x%02x%02x%02x%02x/devices",
             id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11],
             id[12], id[13], id[14], id[15]);
    fd_guard devices(open(list, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (devices.get() < 0 || !member_facts(devices.get(), 0, &facts)) return device_facts{};
    return facts;
}
}  // namespace shred::storage
