// SPDX-License-Identifier: MIT
// progress.cpp - the live line on standard error.
//
// It is drawn only on a terminal that understands "\r" and "erase to end of
// line" (not TERM=dumb), always cut to the terminal's current width so that
// it never wraps: a wrapped line cannot be redrawn in place.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shredder.h"

namespace shredder {
namespace {

constexpr int64_t kLiveEveryMs = 100;
constexpr int64_t kPlainEveryMs = 5000;

std::atomic<progress_mode> g_mode{progress_mode::off};
std::atomic<int64_t> g_last_ms{INT64_MIN / 2};  // the first figures are drawn at once
bool g_shown = false;                            // under the output lock
std::atomic<bool> g_width_stale{true};           // set by SIGWINCH
size_t g_width = 80;                             // under the output lock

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

progress_mode progress_wanted(const settings &s) {
    if (s.quiet) return progress_mode::off;
    const char *term = std::getenv("TERM");
    bool capable = term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
    if (isatty(STDERR_FILENO) == 1 && capable) return progress_mode::live;
    return s.progress ? progress_mode::plain : progress_mode::off;
}

void progress_enable(progress_mode mode) {
    g_last_ms.store(INT64_MIN / 2);
    g_mode.store(mode);
}

bool progress_due(bool urgent) {
    progress_mode mode = g_mode.load();
    if (mode == progress_mode::off) return false;
    int64_t now = now_ms(), last = g_last_ms.load();
    // A plain line waits for figures that move (bytes, files), so that it
    // never shows a start with nothing in it.
    if (urgent) {
        if (mode == progress_mode::plain) return false;
        g_last_ms.store(now);
        return true;
    }
    int64_t every = mode == progress_mode::live ? kLiveEveryMs : kPlainEveryMs;
    // One thread of those that see the figures due draws them.
    return now - last >= every && g_last_ms.compare_exchange_strong(last, now);
}

void progress_resized() { g_width_stale.store(true); }

static size_t progress_width() {
    if (g_width_stale.exchange(false)) {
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
    // Every byte written: what is left is the last pass's sync.
    const bool all_written = !f.tree && f.bytes_total > 0 && f.bytes_done >= f.bytes_total;
    if (f.syncing || all_written) {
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

void progress_draw_locked(const progress_figures &figures) {
    progress_mode mode = g_mode.load();
    if (mode == progress_mode::off) return;
    if (mode == progress_mode::plain) {
        // Figures that have not moved yet (a file just started) are no line
        // for a log; the next figures that move are drawn at once instead.
        if (figures.bytes_done == 0 && figures.files_done == 0 && figures.rate_bytes == 0) {
            g_last_ms.store(INT64_MIN / 2);
            return;
        }
        // Nothing is cut: a log has room.
        std::string line = "shredder: progress: " + progress_text(figures, 4096) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return;
    }
    std::string line = "\r" + progress_text(figures, progress_width()) + "\033[K";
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
