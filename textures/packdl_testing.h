// Tests only: the download's outside calls and its state.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

// The two outside calls, defaulting to the launcher's downloader and digest.
struct PackdlFns {
    std::string (*download)(const std::string &address, const std::string &destination, uint64_t expected_size,
                            const std::atomic<uint8_t> *cancel, const std::function<void(float)> &progress);
    std::string (*digest)(const std::filesystem::path &path);
};
// Null puts the real ones back.
void packdl_test_set_fns(const PackdlFns *fns);
// Replaces the configured digest of pack i; null puts the build's back.
void packdl_test_set_expected(int i, const char *digest);
// The configured location of pack i.
std::string packdl_test_location(int i);
// Waits for the worker of the last run.
void packdl_test_join();
// Lets the next packdl_count clean up again.
void packdl_test_reset_cleaned();
