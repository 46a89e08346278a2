// SPDX-License-Identifier: MIT
// Resolving a caller's path once.
//
// The text is split at its last "/" (trailing slashes dropped: "dir/" is
// pinned exactly as "dir", and "link/" names the link, as "link" does); the
// directory part is opened once, and the last name is examined in it
// without following. A top link is followed only where the call allows it,
// and then by the object: the kernel opens what the link leads to, and the
// name used from then on is one that is checked to lead to that very
// object. Every refusal rule for a named target is applied here, before
// anything is changed.
#include "resolve.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "messages.h"
#include "reopen.h"

namespace shred {
namespace {

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr int kObjectFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
// Links followed by their text, where the kernel cannot name an object.
constexpr int kMaxLinkHops = 40;

// The messages of each caller: the first tier's two engines word their
// failures differently, and the extended call speaks as the file engine.
struct wording {
    const char *empty;
    const char *not_found;  // "%s (%s)"
    const char *special;    // "%s"
};

wording wording_of(named_as kind) {
    if (kind == named_as::directory || kind == named_as::space)
        return {MSG_DIR_PATH_EMPTY, MSG_DIR_NOT_FOUND, MSG_DIR_SAFETY};
    return {MSG_FILE_PATH_EMPTY, MSG_FILE_NOT_FOUND, MSG_SPECIAL_PATH};
}

bool all_slashes(const char *text, size_t length) {
    for (size_t k = 0; k < length; ++k)
        if (text[k] != '/') return false;
    return true;
}

// Opens the directory part of out->storage (length bytes, no trailing
// slash) relative to base and points out->name at the last component.
int pin_parent(int base, size_t length, target *out) {
    char *text = out->storage;
    char *last = static_cast<char *>(memrchr(text, '/', length));
    if (last == nullptr) {
        // A bare name lives in base. The working directory is pinned too:
        // another thread's chdir() must not move the steps that follow.
        out->name = text;
        int fd = base == AT_FDCWD ? open(".", kDirFlags) : openat(base, ".", kDirFlags);
        if (fd < 0) return errno;
        out->parent.reset(fd);
        return 0;
    }
    out->name = last + 1;
    char root[] = "/";
    const char *dir_part = text;
    if (last == text)
        dir_part = root;
    else
        *last = '\0';
    int fd = openat(base, dir_part, kDirFlags);
    if (fd < 0) return errno;
    out->parent.reset(fd);
    return 0;
}

// Copies path into out, drops its trailing slashes and pins its parent.
// *trailing tells that there were some: the name must then be a directory.
int pin_text(int base, const char *path, target *out, bool *trailing) {
    size_t length = strnlen(path, kPathCapacity);
    if (length == kPathCapacity) return ENAMETOOLONG;
    memcpy(out->storage, path, length + 1);
    *trailing = false;
    while (length > 1 && out->storage[length - 1] == '/') {
        out->storage[--length] = '\0';
        *trailing = true;
    }
    return pin_parent(base, length, out);
}

// Opens the examined entry itself, without following, and checks that it
// is what was examined.
int open_object(target *out) {
    int fd = openat(out->parent_fd(), out->name, kObjectFlags);
    if (fd < 0) return errno;
    out->object.reset(fd);
    status opened;
    if (examine_fd(fd, &opened) != 0 || !same_entry(opened, out->examined)) return ESTALE;
    return 0;
}

// The kernel's own name of an open object, as /proc shows it; false where
// /proc is missing or not procfs, or the name does not fit. Only a hint:
// every name read here is looked up again and compared with the object.
bool kernel_name_of(int fd, char *name, size_t size) {
    fd_link link;
    if (!link_of(fd, &link)) return false;
    ssize_t length = readlink(link.text, name, size);
    if (length <= 0 || static_cast<size_t>(length) >= size) return false;
    name[length] = '\0';
    return name[0] == '/';
}

// Re-pins out by a text that should lead to the followed object, and
// checks that it does: the parent and name are kept only if the name,
// examined without following, is the object itself. Returns ESTALE for a
// name that leads elsewhere, ELOOP for one that is another link.
int repin_by_text(target *out, int base, const char *text, const status &object) {
    bool trailing = false;
    if (int error = pin_text(base, text, out, &trailing)) return error;
    status named;
    if (examine_at(out->parent_fd(), out->name, false, &named) != 0) return ESTALE;
    if (same_entry(named, object)) return 0;
    return S_ISLNK(named.mode) ? ELOOP : ESTALE;
}

// Where /proc cannot name the object: the link's text, hop after hop, as
// path lookup reads it; the end must still be the object the kernel opened.
int repin_by_link_text(target *out, const status &object) {
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        char text[kPathCapacity];
        ssize_t length = readlinkat(out->parent_fd(), out->name, text, sizeof text - 1);
        if (length <= 0) return ESTALE;
        text[length] = '\0';
        fd_guard from(out->parent.release());
        int error = repin_by_text(out, text[0] == '/' ? AT_FDCWD : from.get(), text, object);
        if (error != ELOOP) return error;
    }
    return ESTALE;
}

// A directory reached through a link: its parent is its own "..", which
// is right in any mount namespace, and its name the last component of the
// kernel's name for it, checked to lead back to it.
int repin_directory(target *out, const status &object) {
    char name[kPathCapacity];
    if (!kernel_name_of(out->object.get(), name, sizeof name))
        return repin_by_link_text(out, object);
    const char *last = strrchr(name, '/') + 1;
    if (*last == '\0') return ESTALE;  // the root has no name in a parent
    fd_guard parent(openat(out->object.get(), "..", kDirFlags));
    if (parent.get() < 0) return errno;
    status named;
    if (examine_at(parent.get(), last, false, &named) != 0 || !same_entry(named, object))
        return ESTALE;
    size_t length = strlen(last);
    memmove(out->storage, last, length + 1);
    out->name = out->storage;
    out->parent.reset(parent.release());
    return 0;
}

// A file reached through a link: its kernel name, pinned and checked. A
// deleted file ("… (deleted)") or one outside this mount namespace has no
// name that leads back to it.
int repin_file(target *out, const status &object) {
    char name[kPathCapacity];
    if (!kernel_name_of(out->object.get(), name, sizeof name))
        return repin_by_link_text(out, object);
    return repin_by_text(out, AT_FDCWD, name, object) == 0 ? 0 : ESTALE;
}

// Follows the top link by its object: the kernel opens what it leads to,
// and out->examined becomes that object's examination.
int follow_object(target *out) {
    int fd = openat(out->parent_fd(), out->name, O_PATH | O_CLOEXEC);
    if (fd < 0) return errno;
    out->object.reset(fd);
    out->followed = true;
    return examine_fd(fd, &out->examined);
}

bool by_extended_call(named_as kind) {
    return kind == named_as::any || kind == named_as::one_of_several;
}

bool may_follow(const call &c, named_as kind) {
    if (kind == named_as::directory) return true;
    return by_extended_call(kind) && c.has(SHRED_FLAG_FOLLOW_TOP_LINK);
}

int refuse_text(call &c, const char *path, named_as kind) {
    if (path == nullptr || path[0] == '\0') return fail(c, EINVAL, "%s", wording_of(kind).empty);
    if (kind == named_as::space) return 0;
    if (kind == named_as::directory) {
        if (is_special_dir_path(path) || ends_in_dot_component(path))
            return fail(c, EPERM, MSG_DIR_SAFETY, path);
        return 0;
    }
    if (is_special_file_path(path)) return fail(c, EPERM, MSG_SPECIAL_PATH, path);
    if (by_extended_call(kind) && ends_in_dot_component(path))
        return fail(c, EPERM, MSG_DIR_SAFETY, path);
    return 0;
}

// The rules for a directory the caller named (or reached by a top link).
int check_directory(call &c, const char *path, named_as kind, target *out) {
    if (kind == named_as::file) return fail(c, EISDIR, MSG_IS_DIRECTORY, path);
    if (by_extended_call(kind) && !c.has(SHRED_FLAG_RECURSIVE))
        return fail(c, EISDIR, MSG_DIR_NOT_RECURSIVE, path);
    int unexamined = 0;
    switch (cwd_ancestry(c.settings->cwd, out->examined, &unexamined)) {
        case ancestry::guarded: return fail(c, EPERM, MSG_DIR_SAFETY, path);
        case ancestry::unknown:
            return fail(c, EPERM, MSG_CWD_ANCESTORS_UNKNOWN, path, strerror(unexamined));
        case ancestry::clear: break;
    }
    if (is_pseudo_fs(out->object.get())) return fail(c, EPERM, MSG_PSEUDO_FS, path);
    // The first tier never removes a directory it reached through a link,
    // so it needs no name for it.
    if (!out->followed || kind == named_as::directory) return 0;
    const status object = out->examined;
    if (int error = repin_directory(out, object)) return fail(c, error, MSG_LINK_TARGET_LOST, path);
    return 0;
}

// The free-space wipe only makes a directory of its own inside the one
// named, so the root and the working directory are as good as any other.
int check_space(call &c, const char *path, target *out) {
    if (is_pseudo_fs(out->object.get())) return fail(c, EPERM, MSG_PSEUDO_FS, path);
    return 0;
}

// The rules for a regular file the caller named (or reached by a top link).
int check_file(call &c, const char *path, named_as kind, target *out) {
    if (kind == named_as::directory) return fail(c, ENOTDIR, MSG_NOT_DIRECTORY, path);
    if (out->followed) {
        const status object = out->examined;
        if (int error = repin_file(out, object)) return fail(c, error, MSG_LINK_TARGET_LOST, path);
    }
    // A file named directly may have other names in the first tier: the
    // caller chose it. The extended call asks for that choice.
    if (kind == named_as::any && has_other_links(out->examined) &&
        !c.has(SHRED_FLAG_ALLOW_HARD_LINKS)) {
        fail(c, EMLINK, MSG_HARD_LINKS, path);
        return leave_in_place(c, path, SHRED_ENTRY_FILE, SHRED_REASON_HARD_LINKS, true);
    }
    if (is_pseudo_fs(out->object.get())) {
        fail(c, EPERM, MSG_PSEUDO_FS, path);
        return leave_in_place(c, path, SHRED_ENTRY_FILE, SHRED_REASON_PSEUDO_FS, true);
    }
    return 0;
}

}  // namespace

int resolve(call &c, int base, const char *path, named_as kind, target *out) {
    c.stage = SHRED_STAGE_EXAMINE;  // a new named entry
    if (refuse_text(c, path, kind) != 0) return -1;
    const wording words = wording_of(kind);
    bool trailing = false;
    if (int error = pin_text(base, path, out, &trailing))
        return fail(c, error, words.not_found, path, strerror(error));
    if (all_slashes(out->storage, strlen(out->storage))) {
        if (kind != named_as::space) return fail(c, EPERM, words.special, path);
        out->name = ".";  // the root, examined in itself
    }
    if (int error = examine_at(out->parent_fd(), out->name, false, &out->examined))
        return fail(c, error, words.not_found, path, strerror(error));

    // The file engine refuses anything but a regular file that leads to the
    // root or the working directory with its safety message first.
    if (kind == named_as::file && !S_ISREG(out->examined.mode) &&
        leads_to_root_or_cwd(out->parent_fd(), out->name, c.settings->cwd))
        return fail(c, EPERM, MSG_SPECIAL_PATH, path);
    if (S_ISLNK(out->examined.mode)) {
        if (!may_follow(c, kind)) return fail(c, ELOOP, MSG_SYMLINK_NAMED, path);
        if (int error = follow_object(out))
            return fail(c, error, words.not_found, path, strerror(error));
    } else if (int error = open_object(out)) {
        if (error == ESTALE) return fail(c, ESTALE, MSG_FILE_CHANGED, path);
        const char *format =
            S_ISDIR(out->examined.mode) ? MSG_DIR_OPEN_FAILED : MSG_OPEN_FOR_WRITING;
        return fail(c, error, format, path, strerror(error));
    }

    const mode_t mode = out->examined.mode;
    if ((trailing || kind == named_as::space) && !S_ISDIR(mode))
        return fail(c, ENOTDIR, words.not_found, path, strerror(ENOTDIR));
    if (S_ISDIR(mode) && kind == named_as::space) return check_space(c, path, out);
    if (S_ISDIR(mode)) return check_directory(c, path, kind, out);
    if (S_ISREG(mode)) return check_file(c, path, kind, out);
    if (kind == named_as::directory) return fail(c, ENOTDIR, MSG_NOT_DIRECTORY, path);
    return fail(c, EINVAL, MSG_NOT_REGULAR, path);
}

int pin_working_directory() {
    int fd = open(".", kDirFlags);
    if (fd >= 0 || errno != EACCES || !proc_is_usable()) return fd;
    // A working directory that may not be searched cannot be opened as
    // ".", but the kernel's link to it can, as O_PATH asks no permission of
    // the object; what it opens must be the working directory itself.
    const int error = errno;
    status here;
    status opened;
    fd_guard linked(open("/proc/self/cwd", kDirFlags));
    if (linked.get() >= 0 && examine_working_directory(&here) == 0 &&
        examine_fd(linked.get(), &opened) == 0 && same_entry(opened, here))
        return linked.release();
    errno = error;
    return -1;
}

guarded_cwd::guarded_cwd(int pinned) : owned_(pinned == AT_FDCWD ? pin_working_directory() : -1) {
    dir_.fd = pinned == AT_FDCWD ? owned_.get() : pinned;
    // Its identity: the descriptor's where there is one; otherwise, pinned
    // now, the process's working directory's, which statx gives without
    // any permission of it. A job's that could not be pinned has none.
    if (dir_.fd >= 0)
        dir_.known = examine_fd(dir_.fd, &dir_.identity) == 0;
    else if (pinned == AT_FDCWD)
        dir_.known = examine_working_directory(&dir_.identity) == 0;
}

}  // namespace shred
