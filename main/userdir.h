// Moving the user's data ("user" and the trv_*.bin caches beside it) from one
// base folder to another, checked file by file; the source is never changed.
// An interface for a front end that offers the move.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// (bytes copied so far, total bytes), after every piece copied.
using UserdirProgress = std::function<void(uint64_t, uint64_t)>;

struct UserdirSize {
    uint64_t bytes = 0;
    uint64_t files = 0;
};

// "" on success, else the sentence for the user. *set_aside (when given) is
// emptied first and gets the folder an existing destination was moved to.
std::string userdir_move(const std::filesystem::path &from, const std::filesystem::path &to,
                         const UserdirProgress &progress, std::filesystem::path *set_aside);

// The regular files under base/user and the base's cache files; links and
// other special files are not counted. An unreadable folder ends the count.
UserdirSize userdir_measure(const std::filesystem::path &base);
// Regular files directly in base named "trv_*.bin", longer than 8 characters.
std::vector<std::filesystem::path> userdir_cache_files(const std::filesystem::path &base);
// "" on success, else "could not be read" and the like.
std::string userdir_copy_file(const std::filesystem::path &source, const std::filesystem::path &destination,
                              uint64_t *done, uint64_t total, const UserdirProgress &progress);
// Removes the partial copy and the ".moving" caches; returns the message.
std::string userdir_abort(const std::filesystem::path &moving, const std::filesystem::path &from,
                          const std::filesystem::path &to, const std::string &message);
std::string userdir_remove_old(const std::filesystem::path &base);
void userdir_restore(const std::filesystem::path &base, const std::filesystem::path &set_aside);
// "2 MB" below 1 GiB, "1.5 GB" from there.
std::string format_size(uint64_t bytes);
