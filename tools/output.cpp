// SPDX-License-Identifier: MIT
// output.cpp - quoting, JSON strings, the two output streams and signals.
//
// Every name the tool prints passes through quote() or json_string(), so no
// byte of a file name reaches a terminal raw and every JSON record parses.
// All lines go through one lock, which the progress line shares: a line
// never lands in the middle of the progress line, and lines of operands
// running at once never interleave.
#include <fcntl.h>
#include <langinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "shredder.h"

namespace shredder {
namespace {

std::mutex g_output;
int g_stdout_errno = 0;  // the first failed write to standard output

bool utf8_locale() {
    static const bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    return utf8;
}

// Length of the valid UTF-8 sequence at text[i] and its code point, or 0
// for a byte that begins none (overlong forms, surrogates and values past
// U+10FFFF are not UTF-8).
size_t utf8_sequence(std::string_view text, size_t i, char32_t *code) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    size_t length;
    char32_t value, least;
    if (lead < 0x80) {
        *code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i + k) & 0x3Fu);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *code = value;
    return length;
}

// Bytes of one printable character at text[i] in this locale, or 0.
size_t printable_at(std::string_view text, size_t i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) return 1;
    if (c < 0x80 || !utf8_locale()) return 0;
    char32_t code;
    size_t length = utf8_sequence(text, i, &code);
    if (length == 0 || code < 0xA0) return 0;  // C1 controls are controls too
    if (!std::iswprint(static_cast<wint_t>(code))) return 0;
    return length;
}

void append_escape(std::string *out, unsigned char c) {
    static const char kNamed[] = "abtnvfr";  // \a (7) to \r (13)
    if (c >= 7 && c <= 13) {
        *out += '\\';
        *out += kNamed[c - 7];
        return;
    }
    char text[8];
    std::snprintf(text, sizeof text, "\\%03o", c);
    *out += text;
}

void append_single_quoted(std::string *out, std::string_view text) {
    *out += '\'';
    for (char c : text) {
        if (c == '\'')
            *out += "'\\''";
        else
            *out += c;
    }
    *out += '\'';
}

// The flag the running calls read: a stop signal sets it at once, on
// whichever thread takes the signal.
std::atomic<int32_t *> g_cancel_flag{nullptr};
bool g_ignored[NSIG];  // stop signals ignored when the tool started

void on_stop_signal(int signal_number) {
    g_signal = signal_number;
    if (int32_t *flag = g_cancel_flag.load())
        std::atomic_ref<int32_t>(*flag).store(1, std::memory_order_relaxed);
}

void on_resize(int) {
    progress_resized();
}

}  // namespace

std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler stores g_signal");
static_assert(std::atomic_ref<int32_t>::is_always_lock_free, "a signal handler sets the flag");
static_assert(std::atomic<int32_t *>::is_always_lock_free, "a signal handler reads the flag");

std::string quote(std::string_view name) {
    bool needs_escape = false;
    for (size_t i = 0; i < name.size();) {
        size_t length = printable_at(name, i);
        if (length == 0) {
            needs_escape = true;
            break;
        }
        i += length;
    }
    std::string out;
    if (!needs_escape) {
        // A name with a quote but nothing a shell reads inside double quotes
        // goes in those, as coreutils does: "it's".
        if (name.find('\'') != std::string_view::npos &&
            name.find_first_of("$`\\\"!") == std::string_view::npos) {
            // Appended, not "\"" + name: GCC 12 warns wrongly (-Wrestrict)
            // of an insertion at the front of a temporary.
            out += '"';
            out.append(name);
            out += '"';
            return out;
        }
        append_single_quoted(&out, name);
        return out;
    }
    size_t i = 0;
    if (printable_at(name, 0) == 0) out = "''";
    while (i < name.size()) {
        size_t start = i;
        while (i < name.size()) {
            size_t length = printable_at(name, i);
            if (length == 0) break;
            i += length;
        }
        if (i > start) append_single_quoted(&out, name.substr(start, i - start));
        if (i >= name.size()) break;
        out += "$'";
        while (i < name.size() && printable_at(name, i) == 0)
            append_escape(&out, static_cast<unsigned char>(name[i++]));
        out += '\'';
    }
    return out;
}

bool is_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        char32_t code;
        size_t length = utf8_sequence(text, i, &code);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        char32_t code;
        size_t length = utf8_sequence(text, i, &code);
        if (length == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (code == '"') {
            out += "\\\"";
        } else if (code == '\\') {
            out += "\\\\";
        } else if (code == '\n') {
            out += "\\n";
        } else if (code == '\t') {
            out += "\\t";
        } else if (code < 0x20 || code == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code));
            out += escaped;
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out + "\"";
}

size_t utf8_length(std::string_view text, size_t i) {
    char32_t code;
    return utf8_sequence(text, i, &code);
}

namespace {

std::string hex_string(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out + '"';
}

}  // namespace

std::string json_path_fields(const char *key, std::string_view path) {
    std::string out = "\"";
    out += key;
    out += "\":";
    out += json_string(path);
    if (!is_utf8(path)) out += ",\"" + std::string(key) + "_bytes\":" + hex_string(path);
    return out;
}

std::string json_path_list(const char *key, const std::vector<std::string> &paths) {
    std::string names, bytes;
    bool exact = true;
    for (size_t i = 0; i < paths.size(); ++i) {
        names += (i > 0 ? "," : "") + json_string(paths[i]);
        bytes += (i > 0 ? "," : "") + hex_string(paths[i]);
        exact = exact && is_utf8(paths[i]);
    }
    std::string out = "\"" + std::string(key) + "\":[" + names + "]";
    if (!exact) out += ",\"" + std::string(key) + "_bytes\":[" + bytes + "]";
    return out;
}

size_t columns_of(std::string_view text) {
    size_t columns = 0;
    for (size_t i = 0; i < text.size();) {
        char32_t code = '?';
        size_t length = utf8_sequence(text, i, &code);
        if (length == 0) {
            length = 1;  // a stray byte, one column wide once escaped
            code = '?';
        }
        int width = code < 0x80 ? 1 : ::wcwidth(static_cast<wchar_t>(code));
        columns += width > 0 ? static_cast<size_t>(width) : 0;
        i += length;
    }
    return columns;
}

std::string tail_columns(std::string_view text, size_t columns) {
    size_t start = text.size();
    size_t used = 0;
    while (start > 0) {
        size_t begin = start - 1;
        while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
        size_t width = columns_of(text.substr(begin, start - begin));
        if (used + width > columns) break;
        used += width;
        start = begin;
    }
    return std::string(text.substr(start));
}

std::string reason_of(int error, const char *message) {
    if (error != 0) return std::strerror(error);
    if (message != nullptr && *message != '\0') return message;
    return "unknown error";
}

std::string human_bytes(int64_t bytes) {
    static const char *const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
    else
        std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void out_line(const std::string &line) {
    std::lock_guard<std::mutex> lock(g_output);
    progress_erase_locked();
    // A line longer than the stream's buffer is written at once, and its
    // failure is seen here rather than by the flush.
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() && g_stdout_errno == 0)
        g_stdout_errno = errno != 0 ? errno : EIO;
    std::fputc('\n', stdout);
    // Line by line, so that a reader sees each as it happens, and a full
    // disk is noticed at the line that hit it.
    if (std::fflush(stdout) != 0 && g_stdout_errno == 0) g_stdout_errno = errno != 0 ? errno : EIO;
}

void err_line(const std::string &text) {
    std::lock_guard<std::mutex> lock(g_output);
    progress_erase_locked();
    std::string line = "shredder: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void show_progress(const progress_figures &figures) {
    std::lock_guard<std::mutex> lock(g_output);
    progress_draw_locked(figures);
}

void hide_progress() {
    std::lock_guard<std::mutex> lock(g_output);
    progress_erase_locked();
}

bool ask_yes(const std::string &question) {
    {
        std::lock_guard<std::mutex> lock(g_output);
        progress_erase_locked();
        std::string text = "shredder: " + question + " ";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
    // Read with read(2), not stdio: a stop signal must end the wait at once,
    // and nothing past the answer's line may be taken from standard input.
    std::string answer;
    for (;;) {
        char c;
        ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) {
            if (g_signal != 0) return false;
            continue;
        }
        if (got <= 0 || c == '\n') break;
        answer += c;
    }
    return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

bool finish_stdout() {
    std::lock_guard<std::mutex> lock(g_output);
    if (std::fflush(stdout) != 0 && g_stdout_errno == 0) g_stdout_errno = errno != 0 ? errno : EIO;
    if (std::ferror(stdout) && g_stdout_errno == 0) g_stdout_errno = EIO;
    if (g_stdout_errno == 0) return true;
    // A reader that went away stopped the tool by SIGPIPE, as it meant to.
    if (g_signal == SIGPIPE) return false;
    progress_erase_locked();
    std::fprintf(stderr, "shredder: write error: %s\n", std::strerror(g_stdout_errno));
    return false;
}

void keep_standard_descriptors_open() {
    // As coreutils does: a closed 0, 1 or 2 is /dev/null opened the other
    // way, so that the next descriptor the tool opens cannot become one of
    // them, and a write to a closed standard output fails as it should.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int opened = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

void install_signal_handlers(bool restart) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART a prompt's read returns at once; during the run the
    // handler may land on any thread, whose system calls then go on.
    action.sa_flags = restart ? SA_RESTART : 0;
    action.sa_handler = on_stop_signal;
    for (int signal_number : kStopSignals) {
        // A signal ignored on entry stays ignored, as a background job's
        // SIGINT is: the user asked for it not to stop the tool.
        struct sigaction old;
        if (!restart && sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            g_ignored[signal_number] = true;
        if (g_ignored[signal_number]) continue;
        sigaction(signal_number, &action, nullptr);
    }
    action.sa_handler = on_resize;
    sigaction(SIGWINCH, &action, nullptr);
}

void set_cancel_flag(int32_t *flag) {
    g_cancel_flag.store(flag);
    if (flag != nullptr && g_signal != 0)
        std::atomic_ref<int32_t>(*flag).store(1, std::memory_order_relaxed);
}

void die_by_signal(int signal_number) {
    std::fflush(stdout);
    std::fflush(stderr);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);  // not reached: the default action ends the process
}

}  // namespace shredder
