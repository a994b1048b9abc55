// Shared by the mod lists, the pack list and the summaries.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "services/mods.h"

namespace mods_detail {

// Set once at start; a shared pointer so that a reader keeps the record it
// took even if a later call (the launcher, a test) replaces it.
struct Roots {
    std::string user_root;
    std::string settings_path;
    std::string program_folder;
};

std::shared_ptr<const Roots> roots();
// The user root followed by relative, made with its parents when missing
// (a failure is ignored: reading it then gives nothing).
std::string user_folder_made(const char *relative);

// A file or a folder, links followed; an unreadable status counts as missing.
bool entry_exists(const std::string &path);
bool is_folder(const std::string &path);
bool is_regular(const std::string &path);
// The extension runs from the last dot of the name, the dot included, and
// compares with ASCII letters lower-case; an empty list takes every name.
bool has_extension(std::string_view file_name, const std::vector<std::string> &extensions);
const std::vector<std::string> &image_extensions();

// The "order" and "disabled" lists of one settings section, as an overlay
// page changes them: each operation saves at once.
class ListChoices {
public:
    explicit ListChoices(std::string section) : section_(std::move(section)) {}
    void save(const std::vector<ModListEntry> &entries) const;
    void set_enabled(std::vector<ModListEntry> entries, const std::string &name, bool enabled) const;
    // Nothing happens, nothing is written, when the name is missing or the
    // new place lies outside the list.
    void move(std::vector<ModListEntry> entries, const std::string &name, int delta) const;

private:
    std::string section_;
};

// The names the order list does not hold, in their own order.
std::vector<std::string> names_not_listed(const std::vector<std::string> &names,
                                          const std::vector<std::string> &order);
// The order list's names that are among names, in its order (twice listed,
// twice given); names no longer on disk drop out here.
std::vector<std::string> listed_names_present(const std::vector<std::string> &order,
                                              const std::vector<std::string> &names);
bool contains(const std::vector<std::string> &list, const std::string &name);

} // namespace mods_detail
