// Small helpers the launcher's parts share: trimming a line with its quotes,
// the running program's path, the program's folder under the user folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Trailing blanks, CRs and LFs go, then leading spaces and tabs, then one
// pair of double quotes around the rest (as a file manager copies a path).
std::string launcher_trim_quotes(std::string_view text);
// The target of /proc/self/exe; empty when it cannot be read.
std::filesystem::path launcher_self_exe();
// "kd": the program's own folder under the user folder.
std::filesystem::path launcher_kd_folder();
