// SPDX-License-Identifier: MIT
// operands.cpp - the operands before the run: what each is, what lies
// above it, which overlap, what to ask, and where overwriting may not reach.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "run.h"

namespace shredder {
namespace {

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

file_key key_of(const struct stat &st) { return {st.st_dev, st.st_ino}; }

std::string directory_part(const std::string &path) {
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    size_t slash = path.rfind('/', end);
    if (slash == std::string::npos) return ".";
    size_t keep = path.find_last_not_of('/', slash);
    return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

// The last name of a path, trailing slashes aside ("" for "/").
std::string last_name(const std::string &path) {
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "";
    size_t slash = path.rfind('/', end);
    size_t begin = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(begin, end - begin + 1);
}

bool is_dot_name(const std::string &path) {
    std::string last = last_name(path);
    return last == "." || last == "..";
}

bool contains(const std::vector<file_key> &chain, const file_key &key) {
    for (const file_key &k : chain)
        if (k == key) return true;
    return false;
}

// A directory that the library will walk, and so may hold other operands.
bool walks(const settings &s, const operand &op) {
    return s.recursive && op.exists && S_ISDIR(op.st.st_mode) && !op.is_root && !op.holds_cwd &&
           !op.dot_name;
}

constexpr uint32_t kWarnStorage = SHRED_STORAGE_COPY_ON_WRITE | SHRED_STORAGE_DATA_JOURNAL |
                                  SHRED_STORAGE_FLASH | SHRED_STORAGE_NETWORK;

struct storage_property {
    uint32_t flag;
    const char *key;
    const char *words;
};
constexpr storage_property kProperties[] = {
    {SHRED_STORAGE_COPY_ON_WRITE, "copy_on_write", "copy-on-write"},
    {SHRED_STORAGE_DATA_JOURNAL, "data_journal", "file data journaled"},
    {SHRED_STORAGE_FLASH, "flash", "flash storage"},
    {SHRED_STORAGE_NETWORK, "network", "network file system"},
    {SHRED_STORAGE_RAM, "ram", "in memory"},
    {SHRED_STORAGE_ENCRYPTED, "encrypted", "encrypted"},
    {SHRED_STORAGE_PSEUDO, "pseudo", "kernel pseudo file system"},
    {SHRED_STORAGE_REFLINK, "reflink", "blocks shared between files"}};

}  // namespace

bool read_files0(const char *from, std::vector<std::string> *names, std::string *why) {
    const bool standard_input = std::strcmp(from, "-") == 0;
    const int fd = standard_input ? STDIN_FILENO : open(from, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *why = "cannot open " + quote(from) + " for reading: " + std::strerror(errno);
        return false;
    }
    std::string list;
    char buffer[65536];
    int error = 0;
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            list.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR && g_signal == 0) continue;
        if (got < 0) error = errno;
        break;
    }
    if (!standard_input) close(fd);
    if (error != 0) {
        // A stop signal is told by dying of it, not in words.
        if (g_signal == 0) *why = "cannot read " + quote(from) + ": " + std::strerror(error);
        return false;
    }
    // Each name ends with a NUL; the last one may lack it.
    for (size_t begin = 0; begin < list.size();) {
        size_t end = list.find('\0', begin);
        if (end == std::string::npos) end = list.size();
        names->emplace_back(list, begin, end - begin);
        begin = end + 1;
    }
    return true;
}

std::vector<file_key> chain_from(int dir_fd) {
    std::vector<file_key> chain;
    while (dir_fd >= 0 && chain.size() < 4096) {
        struct stat st;
        if (fstat(dir_fd, &st) != 0) break;
        if (!chain.empty() && chain.back() == key_of(st)) break;  // the root is its own parent
        chain.push_back(key_of(st));
        int parent = openat(dir_fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        close(dir_fd);
        dir_fd = parent;
    }
    if (dir_fd >= 0) close(dir_fd);
    return chain;
}

// The chain of the directory `dir` up to the root, climbed once for every
// operand in it: the operands are all looked at together before the run,
// and many name files of one directory (a glob, --files0-from).
const std::vector<file_key> &ancestors_of(const std::string &dir) {
    static std::map<std::string, std::vector<file_key>> climbed;
    auto found = climbed.find(dir);
    if (found != climbed.end()) return found->second;
    return climbed[dir] = chain_from(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// What lstat() tells of path, and its mount, in one look: true, or false
// with errno. Where statx() is refused, lstat() alone, the mount unknown.
bool look_at(const char *path, struct stat *st, struct statx *x) {
    *x = {};
    if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, x) != 0) {
        if (errno != ENOSYS && errno != EINVAL) return false;
        *x = {};
        return lstat(path, st) == 0;
    }
    *st = {};
    st->st_dev = makedev(x->stx_dev_major, x->stx_dev_minor);
    st->st_ino = x->stx_ino;
    st->st_mode = x->stx_mode;
    st->st_nlink = x->stx_nlink;
    st->st_uid = x->stx_uid;
    st->st_gid = x->stx_gid;
    st->st_rdev = makedev(x->stx_rdev_major, x->stx_rdev_minor);
    st->st_size = static_cast<off_t>(x->stx_size);
    st->st_blksize = x->stx_blksize;
    st->st_blocks = static_cast<blkcnt_t>(x->stx_blocks);
    st->st_atim = {x->stx_atime.tv_sec, x->stx_atime.tv_nsec};
    st->st_mtim = {x->stx_mtime.tv_sec, x->stx_mtime.tv_nsec};
    st->st_ctim = {x->stx_ctime.tv_sec, x->stx_ctime.tv_nsec};
    return true;
}

void examine(const settings &s, operand &op, const struct stat &root,
             const std::vector<file_key> &cwd_chain) {
    struct statx x;
    op.exists = look_at(op.path.c_str(), &op.st, &x);
    int error = errno;
    op.dot_name = is_dot_name(op.path);
    // "lnk/" names the directory a link points to, and lstat follows it;
    // the library opens the link itself, which it refuses. The operand is
    // then the link, refused by the link rule, as "lnk" is.
    struct stat link;
    const std::string bare = op.path.substr(0, op.path.find_last_not_of('/') + 1);
    if (op.exists && !bare.empty() && bare.size() < op.path.size() &&
        lstat(bare.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
        op.st = link;
    if (!op.exists) {
        op.lookup_error = error;
        if (s.force && (error == ENOENT || error == ENOTDIR)) op.why = skip::missing;
        return;
    }
    // Its mount, as the walk tells mounts apart (bind mounts share a device).
    op.mount_id = (x.stx_mask & STATX_MNT_ID) != 0 ? x.stx_mnt_id : 0;
    op.mount_root = (x.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                    (x.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    op.is_root = same_file(op.st, root);
    op.holds_cwd = S_ISDIR(op.st.st_mode) && contains(cwd_chain, key_of(op.st));
    op.ancestors = ancestors_of(directory_part(op.path));
}

bool same_entry(const operand &a, const operand &b) {
    if (!same_file(a.st, b.st)) return false;
    if (S_ISDIR(a.st.st_mode)) return true;
    // Not knowing where a name lies makes it a name of its own: shredding
    // it again is refused or finds it gone, and says so.
    if (a.ancestors.empty() || b.ancestors.empty() || a.ancestors[0] != b.ancestors[0])
        return false;
    return last_name(a.path) == last_name(b.path);
}

namespace {

// The name under which directory PARENT lists the directory KEY, or "".
// The inode the listing gives is tried first; a file system whose listing
// gives other numbers is searched through.
std::string name_in(int parent, const file_key &key) {
    int fd = openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return "";
    DIR *stream = fdopendir(fd);
    if (stream == nullptr) {
        close(fd);
        return "";
    }
    std::string found;
    for (int round = 0; round < 2 && found.empty(); ++round) {
        rewinddir(stream);
        while (const struct dirent *entry = readdir(stream)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || (round == 0 && entry->d_ino != key.second))
                continue;
            if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
            struct stat st;
            if (fstatat(dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode) && key_of(st) == key) {
                found = name;
                break;
            }
        }
    }
    closedir(stream);
    return found;
}

bool is_at(int fd, const file_key &key) {
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && key_of(st) == key;
}

}  // namespace

std::string walk_path_of(const operand &dir, const operand &op) {
    size_t depth = 0;
    while (depth < op.ancestors.size() && op.ancestors[depth] != key_of(dir.st)) ++depth;
    const std::string name = last_name(op.path);
    if (depth == op.ancestors.size() || op.dot_name || name.empty()) return "";
    // From the operand's directory up to DIR, each step through ".." and
    // checked to be the directory the examination saw there.
    int fd = open(directory_part(op.path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (!is_at(fd, op.ancestors[0]) || fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(st, op.st)) {
        if (fd >= 0) close(fd);
        return "";
    }
    std::string relative = name;
    for (size_t k = 0; k < depth && !relative.empty(); ++k) {
        int parent = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = parent;
        const std::string step = is_at(fd, op.ancestors[k + 1]) ? name_in(fd, op.ancestors[k]) : "";
        relative = step.empty() ? "" : step + "/" + relative;
    }
    if (fd >= 0) close(fd);
    return relative.empty() ? "" : dir.path + "/" + relative;
}

namespace {

// Whether the walk of directory DIR would meet OP: below it and on its mount
// (a walk leaves another mount in place, so an operand there is its own).
bool walk_meets(const settings &s, const operand &dir, const operand &op) {
    if (!walks(s, dir) || !contains(op.ancestors, key_of(dir.st))) return false;
    if (op.st.st_dev != dir.st.st_dev || op.mount_root) return false;
    return op.mount_id == 0 || dir.mount_id == 0 || op.mount_id == dir.mount_id;
}

// A file the user may not write, which rm asks about before removing.
bool write_protected(const operand &op) {
    return S_ISREG(op.st.st_mode) &&
           faccessat(AT_FDCWD, op.path.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 &&
           errno == EACCES;
}

}  // namespace

bool asks_write_protected(const settings &s) {
    static const bool terminal = isatty(STDIN_FILENO) == 1;
    return !s.dry_run && !s.never_ask && terminal;
}

namespace {

// The question for an operand, or "" when none is asked: -i asks of every
// operand it would shred; without -f, a write-protected file is asked
// about when standard input is a terminal, as rm asks.
std::string question_for(const settings &s, const operand &op) {
    if (s.dry_run || !op.exists || op.is_root || op.holds_cwd || op.dot_name) return "";
    // Whether the file is write-protected is asked only where the answer
    // matters: with -f (or no terminal) and without -i, it never does.
    const bool always = s.ask == prompting::always;
    if (!always && !asks_write_protected(s)) return "";
    const bool protect = write_protected(op);
    if (!always && !protect) return "";
    if (S_ISREG(op.st.st_mode))
        return std::string("shred ") + (protect ? "write-protected " : "") + "regular " +
               (op.st.st_size == 0 ? "empty " : "") + "file " + quote(op.path) + "?";
    if (S_ISDIR(op.st.st_mode) && s.recursive)
        return "shred directory " + quote(op.path) + " and everything in it?";
    return "";  // refused whatever the answer
}

enum class answer { open, yes, no };

}  // namespace

void settle_operands(const settings &s, std::vector<std::unique_ptr<operand>> &all) {
    const size_t n = all.size();
    std::vector<answer> answers(n, answer::open);
    for (size_t i = 0; i < n; ++i)
        if (all[i]->why != skip::none || !all[i]->exists) answers[i] = answer::yes;
    // Who covers whom: the same directory entry named earlier, a walked
    // directory above (another name of a file is no duplicate: each name
    // must go, see gather_other_names). No operand covers itself through others, so every round
    // settles at least one operand: the first open one in order.
    auto covers = [&](size_t j, size_t i) {
        const operand &a = *all[j], &b = *all[i];
        if (j == i || !a.exists || !b.exists || a.why != skip::none) return false;
        if (same_entry(a, b)) return j < i;
        return walk_meets(s, a, b);
    };
    // Only an operand of the same file, or a directory among its
    // ancestors, can cover one: those are found by identity, so that
    // thousands of operands are not each compared with every other.
    std::map<file_key, std::vector<size_t>> by_identity;
    for (size_t j = 0; j < n; ++j)
        if (all[j]->exists) by_identity[key_of(all[j]->st)].push_back(j);
    auto candidates_for = [&](size_t i) {
        std::vector<size_t> found;
        const operand &b = *all[i];
        if (!b.exists) return found;
        auto add = [&](const file_key &key) {
            auto named = by_identity.find(key);
            if (named != by_identity.end())
                found.insert(found.end(), named->second.begin(), named->second.end());
        };
        add(key_of(b.st));
        for (const file_key &above : b.ancestors) add(above);
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        return found;
    };
    for (size_t round = 0; round <= n; ++round) {
        bool open_left = false;
        for (size_t i = 0; i < n; ++i) {
            if (answers[i] != answer::open) continue;
            bool waiting = false;
            size_t cover = n;
            for (size_t j : candidates_for(i)) {
                if (cover != n) break;
                if (!covers(j, i)) continue;
                if (answers[j] == answer::open) waiting = true;
                if (answers[j] == answer::yes) cover = j;
            }
            operand &op = *all[i];
            if (cover < n) {
                op.same_as = cover;
                op.why = skip::duplicate;
                if (!same_entry(*all[cover], op)) {
                    op.why = skip::inside;
                    op.event_path = walk_path_of(*all[cover], op);
                }
                answers[i] = answer::yes;
                continue;
            }
            if (waiting) {
                open_left = true;
                continue;
            }
            std::string question = question_for(s, op);
            bool yes = question.empty() || ask_yes(question);
            if (g_signal != 0) return;
            answers[i] = yes ? answer::yes : answer::no;
            if (!yes) op.why = skip::declined;
        }
        if (!open_left) break;
    }
}

bool ask_once(const settings &s) {
    if (s.dry_run || s.ask != prompting::once) return true;
    if (!s.recursive && s.operands.size() <= 3) return true;
    size_t n = s.operands.size();
    return ask_yes("shred " + std::to_string(n) + (n == 1 ? " argument" : " arguments") +
                   (s.recursive ? " recursively?" : "?"));
}

// A regular file that btrfs does not copy on write (chattr +C): its own
// extent map then tells where its passes land, and the summary says it.
bool written_in_place_by_attribute(const operand &op) {
    if (!S_ISREG(op.st.st_mode) || std::strcmp(op.storage.fs_type, "btrfs") != 0) return false;
    int fd = open(op.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    int attributes = 0;
    bool nocow = ioctl(fd, FS_IOC_GETFLAGS, &attributes) == 0 && (attributes & FS_NOCOW_FL) != 0;
    close(fd);
    return nocow;
}

// One warning per file system where overwriting in place may miss the data.
void examine_storage(const settings &s, run &r) {
    std::map<dev_t, operand *> seen;
    for (operand *op : r.queue) {
        if (!op->exists || S_ISLNK(op->st.st_mode)) continue;
        auto it = seen.find(op->st.st_dev);
        if (it != seen.end()) {
            op->storage_known = it->second->storage_known;
            op->storage = it->second->storage;
            continue;
        }
        seen[op->st.st_dev] = op;
        op->storage.size = sizeof op->storage;
        op->storage_known = shred_storage_info(op->path.c_str(), &op->storage) == 0;
        uint32_t risky = op->storage.flags & op->storage.known & kWarnStorage;
        if (!op->storage_known || s.quiet) continue;
        // No copy-on-write warning for a file that is not copied on write;
        // a later operand on the same file system is looked at on its own.
        if ((risky & SHRED_STORAGE_COPY_ON_WRITE) != 0 && written_in_place_by_attribute(*op)) {
            risky &= ~SHRED_STORAGE_COPY_ON_WRITE;
            seen.erase(op->st.st_dev);
        }
        // Whether the file system writes in place at all matters: not
        // knowing it is said, never taken for "no". (Flash is unknown on
        // every virtual disk; it is told where it is known.)
        uint32_t open = kWarnStorage & ~SHRED_STORAGE_FLASH & ~op->storage.known;
        if (risky == 0 && open != 0) {
            std::string what;
            for (const storage_property &p : kProperties) {
                if ((open & p.flag) == 0) continue;
                what += what.empty() ? "" : ", ";
                what += p.words;
            }
            const char *type = op->storage.fs_type[0] != '\0' ? op->storage.fs_type : "unknown";
            err_line("warning: " + quote(op->path) + " is on " + quote(type) +
                     ", which does not tell whether it is " + what +
                     ": overwriting in place may not reach old copies of its data");
            continue;
        }
        if (risky == 0) continue;
        std::string what;
        for (const storage_property &p : kProperties) {
            if ((risky & p.flag) == 0) continue;
            what += what.empty() ? "" : ", ";
            what += p.words;
        }
        std::string where = op->storage.fs_type;
        if (op->storage.source[0] != '\0') where += std::string(" on ") + op->storage.source;
        err_line("warning: " + quote(op->path) + " is on " + quote(where) + " (" + what +
                 "): overwriting in place may not reach old copies of its data");
    }
}

std::string storage_json(const operand &op) {
    if (!op.storage_known) return "null";
    std::string present, unknown;
    for (const storage_property &p : kProperties) {
        std::string item = std::string(present.empty() ? "" : ",") + "\"" + p.key + "\"";
        if ((op.storage.known & p.flag) == 0)
            unknown += std::string(unknown.empty() ? "" : ",") + "\"" + p.key + "\"";
        else if (op.storage.flags & p.flag)
            present += item;
    }
    bool warn = (op.storage.flags & op.storage.known & kWarnStorage) != 0;
    return "{\"fs_type\":" + json_string(op.storage.fs_type) + "," +
           json_path_fields("source", op.storage.source) + ",\"properties\":[" + present +
           "],\"unknown\":[" + unknown + "],\"warning\":" + (warn ? "true" : "false") + "}";
}

}  // namespace shredder
