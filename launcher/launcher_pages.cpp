#include "launcher/launcher_pages.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "kordyn_build.h"
#include "main/file_io.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kPollPeriod = std::chrono::milliseconds(200);

bool is_https(const std::string &address) {
    return address.size() >= 8 && launcher_starts_with(address, "https://");
}

void remove_file(const std::string &path) {
    std::error_code ec;
    fs::remove(path, ec);
}

} // namespace

void launcher_reap_thread(ChildProcess child) {
    if (child.pid > 0)
        (void)launcher_wait_child(child.pid);
    launcher_reap_child(&child);
}

void launcher_open_with_desktop(const std::string &target) {
    ChildProcess child;
    if (!launcher_spawn({"xdg-open", target}, "", false, "", true, &child))
        return;
    // Collected on a thread of its own: the caller never waits for the
    // desktop, and no opener stays a zombie.
    try {
        std::thread(launcher_reap_thread, child).detach();
    } catch (const std::system_error &) {
        // No thread to be had: collect it when it has ended already; waiting
        // here could hold the caller's frame loop for as long as the browser.
        if (launcher_child_state(child.pid) != kChildRunning)
            launcher_reap_child(&child);
    }
}

void OpenPage(const std::string &address) {
    if (!is_https(address))
        return;
    launcher_open_with_desktop(address);
}

void OpenFolder(const std::string &folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    launcher_open_with_desktop(folder);
}

std::string launcher_download(const std::string &address, const std::string &destination, uint64_t expected_size,
                              const std::atomic<uint8_t> *cancel, const std::function<void(float)> &progress) {
    // Pack lists feed this: "file://..." or "-K..." would change what curl
    // reads or does.
    if (!is_https(address))
        return "The download address does not begin with https://.";
    remove_file(destination);
    const std::vector<std::string> args = {
        "curl", "-sSfL", "--proto", "=https", "--proto-redir", "=https", "--retry", "2", "--connect-timeout", "30",
        "-A", std::string("kordyn/") + KD_BUILD_VERSION, "-o", destination, address};
    ChildProcess child;
    if (!launcher_spawn(args, "", false, "", true, &child))
        return "curl could not start.";
    int state = kChildRunning;
    for (;;) {
        state = launcher_child_state(child.pid);
        if (state != kChildRunning)
            break;
        if (cancel && cancel->load(std::memory_order_relaxed))
            kill(child.pid, SIGTERM);
        struct stat st {};
        if (expected_size != 0 && progress && stat(destination.c_str(), &st) == 0) {
            const double f = static_cast<double>(st.st_size) / static_cast<double>(expected_size);
            progress(static_cast<float>(f < 1.0 ? f : 1.0));
        }
        std::this_thread::sleep_for(kPollPeriod);
    }
    launcher_reap_child(&child);
    if (cancel && cancel->load(std::memory_order_relaxed)) {
        remove_file(destination);
        return "Canceled.";
    }
    if (state == kChildCannotStart) {
        remove_file(destination);
        return "Downloading needs curl, which this system does not have.";
    }
    if (state != 0) {
        // A partly written file would pass for the download.
        remove_file(destination);
        return "The download failed (curl " + std::to_string(state) + "). Check the internet connection.";
    }
    return {};
}

std::string launcher_read_file(const std::string &path) {
    // Opened without blocking and only when regular: a FIFO named here must
    // not hang the launcher.
    std::string out;
    (void)read_small_file(path.c_str(), SIZE_MAX, false, &out);
    return out;
}

std::string launcher_trim(const std::string &text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin]))
        begin++;
    while (end > begin && blank(text[end - 1]))
        end--;
    return text.substr(begin, end - begin);
}

bool launcher_starts_with(const std::string &text, const std::string &prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string launcher_format_mb(uint64_t bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
    return buf;
}

std::vector<int32_t> launcher_parse_version(std::string &text) {
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V'))
        text.erase(0, 1);
    std::vector<int32_t> parts;
    size_t i = 0;
    auto digit = [&](size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
    while (digit(i)) {
        // Saturating: a run of digits past 2^31 - 1 is no real version, but
        // must not wrap into a smaller one.
        int64_t value = 0;
        while (digit(i)) {
            value = value * 10 + (text[i] - '0');
            if (value > INT32_MAX)
                value = INT32_MAX;
            i++;
        }
        parts.push_back(static_cast<int32_t>(value));
        if (i + 1 < text.size() && text[i] == '.')
            i++;
        else
            break;
    }
    return parts;
}
