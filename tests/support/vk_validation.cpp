#include "support/vk_validation.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace kdtest {
namespace {

struct Capture {
    bool active = false;
    bool sync = false;
    pid_t owner = 0;
    int read_fd = -1, write_fd = -1, shared_fd = -1;
    std::string settings_dir;
    std::mutex lock; // guards text and the reads of read_fd
    std::string text;
    std::once_flag reader;
};

// Made once and never destroyed: the reader thread runs until the process ends.
Capture &capture() {
    static Capture &c = *new Capture;
    return c;
}

// Caller holds the lock.
void drain(Capture &c) {
    char buf[16384];
    for (;;) {
        ssize_t n = read(c.read_fd, buf, sizeof buf);
        if (n <= 0)
            return;
        c.text.append(buf, static_cast<size_t>(n));
        if (c.shared_fd >= 0 && write(c.shared_fd, buf, static_cast<size_t>(n)) < 0)
            std::fprintf(stderr, "kdtest: Vulkan validation log write failed\n");
    }
}

// Without a reader a burst of messages would fill the pipe and block the
// layer's write in the middle of a Vulkan call.
void start_reader(Capture &c) {
    std::thread([&c] {
        pollfd p{c.read_fd, POLLIN, 0};
        for (;;) {
            if (poll(&p, 1, -1) < 0)
                continue;
            std::lock_guard<std::mutex> hold(c.lock);
            drain(c);
        }
    }).detach();
}

// A process that ends with _exit leaves its folder behind, inside the run's
// own temporary folder, which goes at the end of the run.
void remove_settings() {
    Capture &c = capture();
    // A forked child (a death test) runs the exit handlers too.
    if (getpid() == c.owner)
        std::filesystem::remove_all(c.settings_dir);
}

// Before any test runs, so that no instance has loaded the layer yet.
bool install() {
    const char *log = std::getenv("KORDYN_VK_VALIDATION_LOG");
    const char *dir = std::getenv("VK_LAYER_SETTINGS_PATH");
    if (!log || !*log || !dir || !*dir)
        return false;
    std::ifstream in(std::string(dir) + "/vk_layer_settings.txt");
    if (!in)
        return false;
    Capture &c = capture();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    c.read_fd = fds[0];
    c.write_fd = fds[1];
    fcntl(c.read_fd, F_SETFL, O_NONBLOCK);
    fcntl(c.write_fd, F_SETPIPE_SZ, 1 << 20);
    c.shared_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    c.owner = getpid();
    c.settings_dir = std::filesystem::path(log).parent_path().string() + "/vk-settings-" + std::to_string(c.owner);
    std::filesystem::create_directories(c.settings_dir);
    std::ostringstream settings;
    for (std::string line; std::getline(in, line);) {
        if (line.find("log_filename") == std::string::npos)
            settings << line << '\n';
        // By either name the layer has had for it.
        if (line.find("SYNCHRONIZATION_VALIDATION") != std::string::npos ||
            line.find("validate_sync = true") != std::string::npos)
            c.sync = true;
    }
    // The layer opens this by name; through /proc it is the pipe, which an
    // open for writing does not truncate.
    settings << "khronos_validation.log_filename = /proc/self/fd/" << c.write_fd << '\n';
    std::ofstream(c.settings_dir + "/vk_layer_settings.txt") << settings.str();
    setenv("VK_LAYER_SETTINGS_PATH", c.settings_dir.c_str(), 1);
    std::atexit(remove_settings);
    c.active = true;
    return true;
}

const bool s_installed = install();

} // namespace

bool vk_validation_active() { return s_installed && capture().active; }

bool vk_sync_validation_configured() { return vk_validation_active() && capture().sync; }

VkValidationWatch::VkValidationWatch() : start_(0) {
    Capture &c = capture();
    if (!c.active)
        return;
    std::call_once(c.reader, [&c] { start_reader(c); });
    std::lock_guard<std::mutex> hold(c.lock);
    drain(c);
    start_ = c.text.size();
}

std::string VkValidationWatch::text() const {
    Capture &c = capture();
    if (!c.active)
        return {};
    std::lock_guard<std::mutex> hold(c.lock);
    drain(c);
    return c.text.substr(start_);
}

std::string VkValidationWatch::errors() const {
    std::string found;
    std::istringstream lines(text());
    for (std::string line; std::getline(lines, line);)
        if (line.find("Validation Error") != std::string::npos)
            found += line + '\n';
    return found;
}

} // namespace kdtest
