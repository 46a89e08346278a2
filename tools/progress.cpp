// SPDX-License-Identifier: MIT
// progress.cpp - the live line on standard error.
//
// It is drawn only on a terminal that understands "\r" and "erase to end of
// line" (not TERM=dumb), always cut to the terminal's current width so that
// it never wraps: a wrapped line cannot be redrawn in place.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shredder.h"

namespace shredder {
namespace {

bool g_enabled = false;
bool g_shown = false;
volatile sig_atomic_t g_width_stale = 1;
size_t g_width = 80;

std::string clock_text(int64_t seconds) {
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    return text;
}

struct field {
    std::string text;
    int keep;  // the lowest goes first when the line is too wide
};

}  // namespace

bool progress_wanted(const settings &s) {
    if (s.quiet || isatty(STDERR_FILENO) != 1) return false;
    const char *term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

void progress_enable(bool on) { g_enabled = on; }

void progress_resized() { g_width_stale = 1; }

size_t progress_width() {
    if (g_width_stale) {
        g_width_stale = 0;
        struct winsize size;
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
            g_width = size.ws_col;
        } else {
            const char *columns = std::getenv("COLUMNS");
            long value = columns != nullptr ? std::strtol(columns, nullptr, 10) : 0;
            g_width = value > 0 ? static_cast<size_t>(value) : 80;
        }
    }
    return g_width;
}

std::string progress_text(const progress_figures &f, size_t width) {
    std::string prefix;
    if (f.count > 1) {
        prefix = "[" + std::to_string(f.number) + "/" + std::to_string(f.count);
        if (f.others_running > 0) prefix += " +" + std::to_string(f.others_running);
        prefix += "] ";
    }
    // The rate needs half a second of figures to mean anything.
    int64_t rate =
        f.elapsed_ms >= 500 && f.rate_bytes > 0 ? f.rate_bytes * 1000 / f.elapsed_ms : 0;
    int64_t percent = f.bytes_total > 0 ? f.bytes_done * 100 / f.bytes_total : 0;
    std::vector<field> fields;
    if (f.tree) {
        fields.push_back(
            {"  " + std::to_string(f.files_done) + (f.files_done == 1 ? " file" : " files"), 9});
        if (f.bytes_total > 0) fields.push_back({"  " + std::to_string(percent) + "%", 2});
        if (f.rate_bytes > 0) fields.push_back({"  " + human_bytes(f.rate_bytes), 4});
    } else {
        fields.push_back({"  " + std::to_string(percent) + "%", 9});
        if (f.bytes_total > 0)
            fields.push_back({"  " + human_bytes(f.bytes_done) + "/" + human_bytes(f.bytes_total), 4});
    }
    if (f.pass_count > 1)
        fields.push_back({"  pass " + std::to_string(f.pass + 1) + "/" + std::to_string(f.pass_count),
                         3});
    if (rate > 0) fields.push_back({"  " + human_bytes(rate) + "/s", 5});
    if (f.syncing) {
        fields.push_back({"  syncing", 8});
    } else if (!f.tree && f.bytes_total > 0) {
        std::string left = "--:--";
        if (rate > 0) {
            // Rounded up: "0:00 left" only when nothing is left.
            int64_t remaining = f.bytes_total - f.bytes_done;
            left = clock_text((remaining + rate - 1) / rate);
        }
        fields.push_back({"  " + left + " left", 6});
    }

    size_t room = width > 1 ? width - 1 : 1;  // the last column would wrap on some terminals
    auto used = [&]() {
        size_t n = columns_of(prefix) + columns_of(f.name);
        for (const field &p : fields) n += columns_of(p.text);
        return n;
    };
    while (used() > room) {
        size_t lowest = fields.size();
        for (size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].keep < 7 && (lowest == fields.size() || fields[i].keep < fields[lowest].keep))
                lowest = i;
        }
        if (lowest == fields.size()) break;
        fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(lowest));
    }
    std::string name = f.name;
    size_t rest = used() - columns_of(name);
    if (rest + columns_of(name) > room) {
        size_t budget = room > rest ? room - rest : 0;
        name = budget > 6 ? "..." + tail_columns(name, budget - 3) : tail_columns(name, budget);
    }
    std::string line = prefix + name;
    for (const field &p : fields) line += p.text;
    if (columns_of(line) > room) line = tail_columns(line, room);
    return line;
}

void progress_draw_locked(const std::string &text) {
    if (!g_enabled) return;
    std::string line = "\r" + text + "\033[K";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    g_shown = true;
}

void progress_erase_locked() {
    if (!g_shown) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    g_shown = false;
}

}  // namespace shredder
