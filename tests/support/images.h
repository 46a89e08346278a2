// SPDX-License-Identifier: MIT
// Tests on file systems of their own: loop-mounted images and tmpfs
// mounts, made by the test and taken down after it, newest first.
#ifndef SHRED_TEST_IMAGES_H
#define SHRED_TEST_IMAGES_H

#include <fcntl.h>
#include <linux/loop.h>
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
#include "interpose.h"

namespace testing_support {

inline bool command_exists(const char *name) {
    std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(probe.c_str()) == 0;
}

inline bool run_quietly(const std::string &command) {
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class image_test : public shred_test {
protected:
    void TearDown() override {
        // An armed fault must not stop the cleanup's own calls.
        interpose::reset();
        // Newest first: a loop image may lie on a mount made before it.
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) {
            if (!it->dir.empty() && umount2(it->dir.c_str(), 0) != 0)
                umount2(it->dir.c_str(), MNT_DETACH);
            // A busy device (after a lazy unmount) is detached by the
            // kernel once it is free.
            if (!it->loop.empty()) {
                int fd = open(it->loop.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) {
                    ioctl(fd, LOOP_CLR_FD, 0);
                    close(fd);
                }
            }
        }
        mounted_.clear();
    }

    // Mounts a tmpfs on the directory `dir`, made if missing.
    bool mount_tmpfs(const std::string &dir, const std::string &source = "shred-test") {
        mkdir(dir.c_str(), 0755);
        if (mount(source.c_str(), dir.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
        mounted_.push_back({dir, ""});
        return true;
    }

    // Makes a sparse image of `megabytes` (in the temp dir unless `image`
    // names it), formats it with `mkfs` (a command and its options), runs
    // `tune` on it if not empty, attaches it to a loop device and mounts it
    // on `dir` with `options`. Fills `device` with the loop device's path.
    bool mount_image(const std::string &dir, const char *type, int megabytes,
                     const std::string &mkfs, const std::string &tune, const std::string &options,
                     std::string *device, std::string image = "") {
        if (image.empty()) image = path("image-" + std::to_string(images_++));
        int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        bool sized = ftruncate(fd, static_cast<off_t>(megabytes) << 20) == 0;
        close(fd);
        if (!sized) return false;
        if (!run_quietly(mkfs + " '" + image + "'")) return false;
        if (!tune.empty() && !run_quietly(tune + " '" + image + "'")) return false;
        FILE *pipe = popen(("losetup --find --show '" + image + "' 2>/dev/null").c_str(), "r");
        if (pipe == nullptr) return false;
        char line[256] = "";
        bool read_ok = fgets(line, sizeof line, pipe) != nullptr;
        pclose(pipe);
        line[strcspn(line, "\n")] = '\0';
        if (!read_ok || line[0] == '\0') return false;
        *device = line;
        mounted_.push_back({"", line});
        mkdir(dir.c_str(), 0755);
        if (mount(line, dir.c_str(), type, 0, options.empty() ? nullptr : options.c_str()) != 0)
            return false;
        mounted_.back().dir = dir;
        return true;
    }

    // A 32 MiB ext4 image: see mount_image.
    bool mount_ext4(const std::string &dir, const std::string &mkfs_args,
                    const std::string &tune_args, const std::string &options, std::string *device,
                    const std::string &image = "") {
        return mount_image(dir, "ext4", 32, "mkfs.ext4 -q -F " + mkfs_args,
                           tune_args.empty() ? "" : "tune2fs " + tune_args, options, device, image);
    }

    // False, saying why, unless the test may mount file systems, attach
    // loop devices and run `tools`.
    bool can_mount_images(std::string *why,
                          std::initializer_list<const char *> tools = {"mkfs.ext4", "tune2fs"}) {
        if (geteuid() != 0) {
            *why = "mounting needs root";
            return false;
        }
        for (const char *tool : tools) {
            if (!command_exists(tool)) {
                *why = std::string(tool) + " missing";
                return false;
            }
        }
        if (!command_exists("losetup")) {
            *why = "losetup missing (util-linux)";
            return false;
        }
        return true;
    }

    // Unmounts the newest mount (its loop device stays attached).
    bool unmount_last() {
        if (mounted_.empty() || mounted_.back().dir.empty()) return false;
        if (umount2(mounted_.back().dir.c_str(), 0) != 0) return false;
        mounted_.back().dir.clear();
        return true;
    }

    // Mounts the newest loop device again on `dir`.
    bool remount_last(const std::string &dir, const char *type) {
        if (mounted_.empty() || mounted_.back().loop.empty()) return false;
        if (mount(mounted_.back().loop.c_str(), dir.c_str(), type, 0, nullptr) != 0) return false;
        mounted_.back().dir = dir;
        return true;
    }

    struct mounted {
        std::string dir;   // empty: not mounted
        std::string loop;  // empty: no loop device
    };
    std::vector<mounted> mounted_;
    int images_ = 0;
};

}  // namespace testing_support

#endif  // SHRED_TEST_IMAGES_H
