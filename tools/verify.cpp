// SPDX-License-Identifier: MIT
// verify.cpp - --verify: does each file look overwritten? Changes nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shredder.h"

namespace shredder {

int verify_operands(const settings &s) {
    bool all_overwritten = true;
    for (const std::string &path : s.operands) {
        if (g_signal != 0) break;
        // The library's check answers "no" for what it cannot read, so the
        // file is examined here first to tell "not overwritten" from "not
        // examined".
        int error = 0;
        bool regular = false;
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0)
            error = errno;
        else
            regular = S_ISREG(st.st_mode);
        if (fd >= 0) close(fd);
        bool examined = error == 0 && regular;
        bool overwritten = examined && shred_verify(path.c_str()) == 1;
        if (!overwritten) all_overwritten = false;
        std::string why = error != 0 ? std::strerror(error) : "not a regular file";
        if (!examined) err_line("cannot examine " + quote(path) + ": " + why);
        if (s.json) {
            std::string line = "{\"record\":\"verify\"," + json_path_fields("path", path);
            if (examined)
                line += std::string(",\"examined\":true,\"looks_overwritten\":") +
                        (overwritten ? "true" : "false");
            else
                line += ",\"examined\":false,\"errno\":" + std::to_string(error) +
                        ",\"error\":" + json_string(why);
            out_line(line + "}");
        } else if (examined) {
            out_line(quote(path) + (overwritten ? ": looks overwritten" : ": does not look overwritten"));
        }
    }
    bool written = finish_stdout();
    if (g_signal != 0) die_by_signal(g_signal);
    return written && all_overwritten ? kExitOk : kExitFailed;
}

}  // namespace shredder
