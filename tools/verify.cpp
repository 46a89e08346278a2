// SPDX-License-Identifier: MIT
// verify.cpp - --verify: does each file look overwritten? Changes nothing.
//
// The tool judges with its own reading of "text": tabs, line ends and valid
// UTF-8 characters count as text too, so that a file of tab-separated
// values or of non-Latin text is not taken for random data. (The library's
// shred_verify() keeps its own fixed rule: printable ASCII only.)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shredder.h"

namespace shredder {
namespace {

constexpr size_t kBlock = 4096;
constexpr size_t kTextPercent = 85;

bool is_text_byte(unsigned char c) {
    return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r';
}

bool block_looks_overwritten(std::string_view block) {
    if (block.empty()) return true;
    bool zeros = true, ones = true;
    size_t text = 0;
    for (size_t i = 0; i < block.size();) {
        auto c = static_cast<unsigned char>(block[i]);
        zeros = zeros && c == 0x00;
        ones = ones && c == 0xFF;
        size_t length = c >= 0x80 ? utf8_length(block, i) : 0;
        if (length > 0) {
            // All of a character's bytes are text, so check the rest too.
            for (size_t k = 1; k < length; ++k) {
                zeros = false;
                ones = ones && static_cast<unsigned char>(block[i + k]) == 0xFF;
            }
            text += length;
            i += length;
            continue;
        }
        if (is_text_byte(c)) ++text;
        ++i;
    }
    if (zeros || ones) return true;
    return text * 100 < block.size() * kTextPercent;
}

}  // namespace

int examine_for_verify(const std::string &path, bool *overwritten, std::string *why) {
    // Examined before it is opened: a FIFO or a device is never opened, a
    // link never followed.
    struct stat named;
    if (lstat(path.c_str(), &named) != 0) {
        *why = std::strerror(errno);
        return errno;
    }
    if (S_ISLNK(named.st_mode)) {
        *why = "it is a symbolic link (never followed)";
        return ELOOP;
    }
    if (!S_ISREG(named.st_mode)) {
        *why = "not a regular file";
        return EINVAL;
    }
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::strerror(errno);
        return errno;
    }
    struct stat opened;
    if (fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        close(fd);
        *why = "it changed while being examined";
        return ESTALE;
    }
    char block[kBlock];
    size_t got = 0;
    while (got < sizeof block) {
        ssize_t n = read(fd, block + got, sizeof block - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            close(fd);
            *why = std::strerror(error);
            return error;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    *overwritten = block_looks_overwritten(std::string_view(block, got));
    return 0;
}

int verify_operands(const settings &s) {
    bool all_overwritten = true;
    for (const std::string &path : s.operands) {
        if (g_signal != 0) break;
        bool overwritten = false;
        std::string why;
        int error = examine_for_verify(path, &overwritten, &why);
        if (error != 0 || !overwritten) all_overwritten = false;
        if (error != 0) err_line("cannot examine " + quote(path) + ": " + why);
        if (s.json) {
            std::string line = "{\"record\":\"verify\"," + json_path_fields("path", path);
            if (error == 0)
                line += std::string(",\"examined\":true,\"looks_overwritten\":") +
                        (overwritten ? "true" : "false");
            else
                line += ",\"examined\":false,\"errno\":" + std::to_string(error) +
                        ",\"error\":" + json_string(why);
            out_line(line + "}");
        } else if (error == 0) {
            out_line(quote(path) +
                     (overwritten ? ": looks overwritten" : ": does not look overwritten"));
        }
    }
    bool written = finish_stdout();
    if (g_signal != 0) die_by_signal(g_signal);
    return written && all_overwritten ? kExitOk : kExitFailed;
}

}  // namespace shredder
