// The glue's log bridge: warnings of our own layer and of libnice, GLib's TLS
// and libsoup become at most 200 "uds: [net] (webrtc ...)" lines, each text at
// most twice, with addresses masked and TURN secrets hidden.
#include <glib.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "net/rtc/nr.h"
#include "net/rtc/nr_internal.h"
#include "net/rtc/nr_testing.h"

namespace {

constexpr int kMaxLines = 200;
constexpr size_t kCut = 300;
// Bounds the hidden set; the room service hands out at most a few servers.
constexpr size_t kMaxSecrets = 256;

struct LogState {
    std::mutex lock;
    int lines = 0;
    std::map<std::string, int> seen;
    std::set<std::string> secrets;
};

// Made once and never destroyed: library threads may log at exit.
LogState &state() {
    static LogState *s = new LogState;
    return *s;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Caller holds the log lock.
void hide_secrets(std::string &text, const std::set<std::string> &secrets) {
    for (const std::string &secret : secrets) {
        size_t at = 0;
        while ((at = text.find(secret, at)) != std::string::npos) {
            text.replace(at, secret.size(), "<hidden>");
            at += 8;
        }
    }
}

// One line per event: a peer's or library's control characters must not
// start a line of their own.
void flatten(std::string &text) {
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
}

void glib_handler(const gchar *, GLogLevelFlags level, const gchar *message, gpointer) {
    int ours;
    if (level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR))
        ours = kNrLogFatal;
    else if (level & G_LOG_LEVEL_CRITICAL)
        ours = kNrLogError;
    else if (level & G_LOG_LEVEL_WARNING)
        ours = kNrLogWarning;
    else
        return; // below warning: not for the session log
    nr_log_callback(ours, message ? message : "");
}

} // namespace

void nr_mask_addresses(char *text) {
    if (!text)
        return;
    size_t length = std::strlen(text);
    size_t i = 0;
    while (i < length) {
        size_t end = i;
        int dots = 0, colons = 0, hex = 0, letters = 0;
        while (end < length && (is_hex(text[end]) || text[end] == '.' || text[end] == ':')) {
            char c = text[end];
            if (c == '.')
                dots++;
            else if (c == ':')
                colons++;
            else {
                hex++;
                if (!std::isdigit(static_cast<unsigned char>(c)))
                    letters++;
            }
            end++;
        }
        if (end == i) {
            i++;
            continue;
        }
        bool address = (dots > 2 && letters == 0) || (colons > 1 && hex > 3);
        size_t run = end - i;
        if (address && run > 8) {
            static const char kAddress[] = "<address>";
            std::memcpy(text + i, kAddress, 9);
            std::memmove(text + i + 9, text + end, length - end + 1);
            length -= run - 9;
            i += 9;
        } else {
            if (address)
                std::memset(text + i, '*', run);
            i = end;
        }
    }
}

void nr_log(const char *format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::string text = buffer;
    {
        LogState &s = state();
        std::lock_guard<std::mutex> hold(s.lock);
        hide_secrets(text, s.secrets);
    }
    std::fprintf(stderr, "uds: %s", text.c_str());
}

void nr_log_hide(const char *secret) {
    if (!secret || !*secret)
        return;
    LogState &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.secrets.size() < kMaxSecrets)
        s.secrets.insert(secret);
}

void nr_log_callback(int level, const char *message) {
    LogState &s = state();
    std::string line;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.lines >= kMaxLines)
            return;
        std::string text = message ? message : "";
        hide_secrets(text, s.secrets);
        if (text.size() > kCut)
            text.resize(kCut);
        flatten(text);
        nr_mask_addresses(text.data());
        text.resize(std::strlen(text.c_str()));
        int comings = ++s.seen[text];
        if (comings > 2)
            return;
        s.lines++;
        const char *suffix = comings == 2          ? " (again: not logged after this)"
                             : s.lines == kMaxLines ? " (no more of these)"
                                                    : "";
        line = "[net] (webrtc ";
        line += level == kNrLogWarning ? "warning" : "error";
        line += ") " + text + suffix + "\n";
    }
    // Outside the bridge's lock: nr_log takes it for the hidden set.
    nr_log("%s", line.c_str());
}

void nr_log_install() {
    const GLogLevelFlags all =
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
    for (const char *domain : {"libnice", "GLib-Net", "libsoup"})
        g_log_set_handler(domain, all, glib_handler, nullptr);
}

void nr_log_reset_for_testing() {
    LogState &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.lines = 0;
    s.seen.clear();
    s.secrets.clear();
}
