// File digests: the published SHA-256 test vectors, and sha256sum on files
// whose sizes straddle the 64-byte block and the 1 MiB read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>

#include "launcher/update/digest.h"
#include "support/harness.h"
#include "support/missing_device.h"
#include "support/shell_run.h"

namespace {

// Holds sha256_file to digests that come from elsewhere: fixed vectors, the sha256sum program run
// through the shell, and paths that must give an empty string. The tests write their inputs into a
// temporary tree of their own and hash them by path, so reading the file is tested along with the
// arithmetic. The sweep over sizes holds sha256_file_hex to the same results.
std::string write_bytes(const kdtest::TempTree &tree, const std::string &name, const std::string &bytes) {
    const std::string path = tree.path() + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed out for hashing.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

TEST(LauncherDigest, GivesThePublishedVectors) {
    kdtest::TempTree tree;
    struct Vector {
        std::string bytes;
        const char *digest;
    } vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits the first padding block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        // 55 bytes: the last length that pads within one block.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        // A million bytes, and past the 1 MiB read.
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // Numbers the files v0, v1 and so on. A failure prints the size, since the bytes can be a
    // million letters long.
    int n = 0;
    for (const auto &v : vectors)
        EXPECT_EQ(sha256_file(write_bytes(tree, "v" + std::to_string(n++), v.bytes)), v.digest) << v.bytes.size();
}

TEST(LauncherDigest, AgreesWithSha256sumAcrossTheBounds) {
    std::string probe;
    if (kdtest::run_shell("command -v sha256sum", &probe) != 0)
        KDTEST_MISSING("sha256sum is missing");
    kdtest::TempTree tree;
    // The fixed seed gives the same bytes on each run, so a failing size can be repeated.
    std::mt19937 rng(112);
    constexpr uint64_t MiB = 1 << 20;
    // Padding takes one marker byte and eight length bytes: 55 + 1 + 8 = 64 fits one block, 56
    // needs a second. 119 and 120 repeat that step a block later, and MiB - 9 has the same
    // remainder as 55.
    const uint64_t sizes[] = {0,       1,       55,      56,       63,           64,          65,
                              119,     120,     127,     128,      4095,         MiB - 65,    MiB - 64,
                              MiB - 9, MiB - 1, MiB,     MiB + 1,  MiB + 55,     MiB + 56,    2 * MiB + 64,
                              3 * MiB - 1};
    for (uint64_t size : sizes) {
        std::string bytes(size, '\0');
        for (auto &b : bytes)
            b = static_cast<char>(rng());
        const std::string path = write_bytes(tree, "f", bytes);
        std::string out;
        ASSERT_EQ(kdtest::run_shell("sha256sum '" + path + "'", &out), 0) << out;
        // sha256sum prints 64 hex digits and then the file name, so only the digits are compared.
        EXPECT_EQ(sha256_file(path), out.substr(0, 64)) << size;
        EXPECT_EQ(sha256_file_hex(path), out.substr(0, 64)) << size;
    }
}

TEST(LauncherDigest, WhatCannotBeReadGivesNoDigest) {
    kdtest::TempTree tree;
    EXPECT_EQ(sha256_file(tree.path() + "/missing"), "");
    // A folder must count as unreadable, not as an empty file, which has a digest of its own.
    EXPECT_EQ(sha256_file(tree.path()), "");
    // A FIFO nobody writes to: refused at once, never waited on.
    const std::string fifo = tree.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(sha256_file(fifo), "");
    const std::string locked = write_bytes(tree, "locked", "abc");
    chmod(locked.c_str(), 0);
    // Root can read a file whatever its mode bits say, so this only holds for other users.
    if (geteuid() != 0) {
        EXPECT_EQ(sha256_file(locked), "");
    }
    chmod(locked.c_str(), 0600);
}

} // namespace
