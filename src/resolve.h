// SPDX-License-Identifier: MIT
// The resolver: the one place that turns a caller's path into a checked
// target. It pins the parent directory, keeps the last name, examines the
// entry where it stands, follows a top link by the object it leads to
// (never by its text) where the call allows it, and applies every refusal
// rule of safety.cpp that concerns a named target, all before anything is
// changed. Nothing after it looks the caller's path up again.
#ifndef SHRED_RESOLVE_H
#define SHRED_RESOLVE_H

#include <fcntl.h>
#include <stddef.h>

#include "call.h"
#include "guards.h"
#include "safety.h"

namespace shred {

constexpr size_t kPathCapacity = 4096;  // longest path handled, with its NUL

// Who names the path: each keeps its own messages and rules.
enum class named_as {
    file,       // the first tier's file engine: a regular file only
    directory,  // the first tier's walker: a directory, a top link followed
    any,        // the extended call: a file, or a directory with recursion
    // The extended call's path among several: as `any`, but a file with
    // other names is left to the caller, who looks for them among the paths.
    one_of_several,
    space,      // the free-space wipe: a directory it only writes into, the
                // root and the working directory included, never a link
};

struct target {
    fd_guard parent;   // the pinned parent directory (O_PATH)
    const char *name;  // the last component, in storage
    status examined;   // what the name leads to, examined without following
    fd_guard object;   // an O_PATH descriptor of the examined object itself
    bool followed = false;  // reached through a top symbolic link
    char storage[kPathCapacity];

    int parent_fd() const { return parent.get(); }
};

// Resolves path relative to base (AT_FDCWD or a pinned directory) for the
// given caller. The root and the call's guarded working directory
// (c.settings->cwd), never base, are what the rules for a directory protect. Returns 0 with `out` filled, or -1 with the refusal or
// failure recorded in c. A file refused by a rule (other hard links, a
// pseudo file system) is also counted and reported as left in place.
int resolve(call &c, int base, const char *path, named_as kind, target *out);

// The working directory pinned now, for work that runs later: a relative
// path is then taken relative to it whatever chdir() happens meanwhile.
// One that may not be searched is pinned through the kernel's link to it
// (/proc/self/cwd), checked to be it. Returns an O_PATH descriptor, or -1
// with errno.
int pin_working_directory();

// The working directory a call guards (call_settings::cwd), held by its
// front door for the call's whole length: AT_FDCWD pins it now; a job
// hands in the one it pinned at its submission, which stays the job's.
class guarded_cwd {
public:
    explicit guarded_cwd(int pinned);
    const working_directory &get() const { return dir_; }

private:
    fd_guard owned_;
    working_directory dir_;
};

}  // namespace shred

#endif  // SHRED_RESOLVE_H
