// The launcher's shared text and path helpers.
#include "launcher/launcher_text.h"

#include <mutex>
#include <system_error>

#include "launcher/launcher_testing.h"

namespace {
std::mutex g_self_lock;
std::filesystem::path g_self_override; // under g_self_lock; tests only
bool g_self_overridden = false;        // under g_self_lock
} // namespace

std::string launcher_trim_quotes(std::string_view text) {
    size_t end = text.size();
    // The end is cut first, so a text of blanks alone shrinks to length 0 and the loop for the
    // front stops at once.
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n'))
        end--;
    size_t begin = 0;
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        begin++;
    std::string_view rest = text.substr(begin, end - begin);
    // Two characters are needed, so a lone quote stays. Blanks inside the pair are kept.
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"')
        rest = rest.substr(1, rest.size() - 2);
    return std::string(rest);
}

std::filesystem::path launcher_self_exe() {
    {
        std::lock_guard<std::mutex> hold(g_self_lock);
        // The flag decides, not the path, so an override with an empty path is answered as it
        // stands.
        if (g_self_overridden)
            return g_self_override;
    }
    // With the error code a failed read does not throw; it ends as an empty path.
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

std::filesystem::path launcher_kd_folder() { return "kd"; }

void launcher_test_set_self_exe(const std::filesystem::path *path) {
    std::lock_guard<std::mutex> hold(g_self_lock);
    g_self_overridden = path != nullptr;
    g_self_override = path ? *path : std::filesystem::path();
}
