// The zip reader for downloaded texture packs: walks the archive's central
// directory itself and unpacks stored and deflated entries below the pack's
// top folder. Called by the pack download's worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

// What the extractor reports to and reads from its caller between entries.
struct UnzipWatch {
    const std::atomic<uint8_t> *cancel = nullptr;
    // The compressed bytes done over the total, after each entry.
    std::function<void(float)> progress;
};

// Unpacks the entries named "<pack>/..." into folder (made by the caller).
// Empty on success, else the one message for the user; files already written
// stay for the caller to remove. Names that could escape the folder are
// skipped, targets are opened without following links, and no entry is
// written past the size its directory record declares.
std::string UnzipArchive(const std::filesystem::path &archive, const std::string &pack,
                         const std::filesystem::path &folder, const UnzipWatch &watch);
// The same, reading the pack download's cancel flag and writing its stage
// and fraction.
std::string UnzipArchive(const std::filesystem::path &archive, const std::string &pack,
                         const std::filesystem::path &folder);
