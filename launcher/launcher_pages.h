// Pages, folders and downloads: web pages and folders are handed to the
// desktop's opener, files come through curl. Called by the launcher's
// actions, the bug report, the mods page and the texture-pack download.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "launcher/launcher_child.h"

// Opens an "https://" page in the desktop's browser; any other address is
// ignored without a word (pack lists and reports hand addresses in).
void OpenPage(const std::string &address);
// Makes the folder (with its parents) and opens it in the file manager.
void OpenFolder(const std::string &folder);
// Starts "xdg-open" with target as its one argument (no shell), without the
// loader's variables, and leaves it to a detached reaper. Nothing reported:
// a missing opener is a child that ends with 127.
void launcher_open_with_desktop(const std::string &target);
// The detached reaper's body: waits for the opener, collects it and closes
// its pipe; the record becomes (-1, -1).
void launcher_reap_thread(ChildProcess child);

// Downloads an "https://" address into destination with curl (redirects
// only to https, certificates verified). expected_size 0: size unknown, no
// progress calls; else progress gets min(size / expected, 1) every 200 ms.
// cancel may be set from another thread: curl is ended and the file
// removed. Empty on success, else the text to show; the destination is
// removed on every failure.
std::string launcher_download(const std::string &address, const std::string &destination, uint64_t expected_size,
                              const std::atomic<uint8_t> *cancel, const std::function<void(float)> &progress);

// The whole file as bytes; empty when it cannot be opened.
std::string launcher_read_file(const std::string &path);
// Without leading and trailing spaces, tabs, LFs and CRs.
std::string launcher_trim(const std::string &text);
// The text is at least as long as prefix and begins with it.
bool launcher_starts_with(const std::string &text, const std::string &prefix);
// bytes / 2^20 as "%.1f MB".
std::string launcher_format_mb(uint64_t bytes);
// The numeric parts of a release version ("v1.2.3-x86_64" gives 1, 2, 3);
// a leading "v" or "V" is taken off the caller's text.
std::vector<int32_t> launcher_parse_version(std::string &text);
