// SPDX-License-Identifier: MIT
// What the three parts of the storage report share: the mount table
// (mounts.cpp), the walk down the block devices (devices.cpp) and the
// report itself (storage.cpp). Nothing here allocates: every buffer is a
// fixed array on the stack, and directories are read with getdents64.
#ifndef SHRED_STORAGE_H
#define SHRED_STORAGE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace shred {
class mount_facts;  // call.h
struct status;      // safety.h
}  // namespace shred

namespace shred::storage {

// Every answer is three-valued until the report turns it into bits.
enum class tri : uint8_t { unknown, no, yes };

// ---- Small text helpers (mounts.cpp) ----------------------------------------

// Copies src into dst of capacity cap, cut to fit and always NUL-terminated.
// Returns false when it had to cut.
bool copy_text(char *dst, size_t cap, const char *src);
// Cuts the next field off *cursor at the separator (NUL-terminating it in
// place) and returns it, or null when none is left.
char *next_field(char **cursor, char separator);
// Parses a decimal unsigned number that must fill the whole text.
bool parse_number(const char *text, uint64_t *value);
// Parses "major:minor".
bool parse_device(char *text, dev_t *device);
bool starts_with(const char *text, const char *prefix);
// Reads a small file below dir_fd (a sysfs attribute, a proc file) into
// buffer, without its trailing newline. Returns false when it cannot be
// read or does not fit.
bool read_small(int dir_fd, const char *name, char *buffer, size_t cap);

// ---- The mount table (mounts.cpp) ---------------------------------------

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

fs_class classify(const char *type);

// What one mountinfo line says.
struct mount_entry {
    char type[64] = "";
    char source[256] = "";
    fs_class kind = fs_class::unknown;
    tri journal_option = tri::unknown;  // data=journal among the options
    char lower[256] = "";  // an overlay's lower layers, ':' between them, as mounted ("": cut)
    char upper[256] = "";  // an overlay's upper layer ("": none, or cut)
};

// Looks the mount up: by mount id when mount_id is non-zero, else by
// device number, where the last line wins, as later mounts lie over
// earlier ones. Returns false when no line matches or mountinfo cannot be
// read.
bool find_mount(uint64_t mount_id, dev_t device, mount_entry *entry);

// ---- One open file, for the shredding engine (storage.cpp) ----------------

// Whether ext3/ext4 journals the data of the file open at fd (a real
// descriptor, `object` its examination): no on any other file system. The
// mount's own mode is taken from `known` where the call has asked it
// already, and kept there.
tri file_data_journal(int fd, const status &object, const mount_facts &known);
// Whether every layer of the overlay holding fd lies on one file system,
// where one physical address means one place: no when two differ,
// unknown when a layer cannot be examined.
tri overlay_on_one_device(int fd);

// ---- Block devices (devices.cpp) ----------------------------------------

// What the devices under a file system tell.
struct device_facts {
    tri flash = tri::unknown;
    tri encrypted = tri::unknown;
    tri ram = tri::unknown;
};

// The facts of a block device, followed down to the disks under it.
device_facts device_facts_of(dev_t device, int depth);
// The facts of a btrfs file system's member devices.
device_facts btrfs_facts(int path_fd, mode_t mode);
// The kernel's name of a block device ("sda1", "dm-0", "loop3").
bool device_name(dev_t device, char *name, size_t cap);
// Opens the very inode of an O_PATH descriptor for reading, for the ioctls
// that need a real descriptor; only regular files and directories.
int reopen_for_ioctl(int path_fd, mode_t mode);

}  // namespace shred::storage

#endif  // SHRED_STORAGE_H
