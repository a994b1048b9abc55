// For tests: the move with its free-space query and final rename replaced.
#pragma once

#include <system_error>

#include "main/userdir.h"

struct UserdirSystem {
    // False when the query fails (the room check is then skipped).
    std::function<bool(const std::filesystem::path &, uint64_t *available)> space_available;
    std::function<void(const std::filesystem::path &, const std::filesystem::path &, std::error_code &)>
        rename;
    // fsync of a folder: 0, or the errno.
    std::function<int(const std::filesystem::path &)> sync_folder;
    // Called with the copy's folder after the copy, before it is checked.
    std::function<void(const std::filesystem::path &)> copied;
};

UserdirSystem userdir_real_system();
std::string userdir_move_with(const std::filesystem::path &from, const std::filesystem::path &to,
                              const UserdirProgress &progress, std::filesystem::path *set_aside,
                              const UserdirSystem &system);
