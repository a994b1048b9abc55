// What the file-service tests share: a fresh kernel and file service, a save
// root in a scratch folder, path texts written into guest memory, and
// requests sent through the real session handlers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/guest_memory.h"
#include "kernel/kernel_objects.h"
#include "kernel/svc_ipc.h"
#include "main/env_switch.h"
#include "main/game_start.h"
#include "services/fs.h"
#include "services/fs_testing.h"
#include "services/gamefile.h"
#include "services/service_table.h"
#include "services/sysdata.h"
#include "support/harness.h"
#include "services/sysservices_support.h"

namespace fstest {

using Words = std::vector<uint32_t>;

// Guest addresses of the scratch areas.
constexpr uint32_t kArchivePathAt = 0x00200000;
// This area starts 0x1000 bytes after the archive path, so both texts can be in place for one test
// as long as the archive path, terminator included, fits in 4096 bytes.
constexpr uint32_t kFilePathAt = 0x00201000;
// file_write and, by default, file_read share this one buffer, so each transfer replaces what the
// last one left there.
constexpr uint32_t kBufferAt = 0x00300000;

// The choice sets the type word as well as the bytes: ascii gives 3, utf16 gives 4 and binary
// gives 2.
enum class Enc { ascii, utf16, binary };

// Holds a guest address, not the text: writing another path to the same address changes what an
// earlier GuestPath refers to, while its size stays the old one.
struct GuestPath {
    uint32_t type;
    uint32_t size;
    uint32_t address;
};

// The size counts bytes with the terminator. "/a" becomes type 3 and size 3 as ascii, type 4 and
// size 6 as utf16, and type 2 and size 2 as binary, which gets no terminator.
inline GuestPath put_path(uint32_t at, const std::string &text, Enc enc = Enc::ascii) {
    std::vector<uint8_t> bytes;
    uint32_t type = 3;
    if (enc == Enc::ascii) {
        bytes.assign(text.begin(), text.end());
        bytes.push_back(0);
    } else if (enc == Enc::utf16) {
        type = 4;
        // Widening by a zero high byte gives little-endian UTF-16 for ASCII text only; a
        // multi-byte UTF-8 character would come out as several wrong units.
        for (char c : text) {
            bytes.push_back(uint8_t(c));
            bytes.push_back(0);
        }
        bytes.push_back(0);
        bytes.push_back(0);
    } else {
        type = 2;
        bytes.assign(text.begin(), text.end());
    }
    std::memcpy(guest_base + at, bytes.data(), bytes.size());
    return {type, uint32_t(bytes.size()), at};
}

inline bool is_file(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
inline bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// lstat does not follow links, so a dangling symlink exists here although is_file and is_dir both
// deny it.
inline bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}
// A failed stat gives -1, which keeps a missing file apart from an empty one.
inline long long file_size(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

class FsTest : public testing::Test {
protected:
    void SetUp() override {
        kdtest::services_fresh();
        fs_test_reset();
        // Only the path is formed here; SetUp does not create the folder.
        save = tree.path() + "/save";
        env_switch_test_override("TRV_SAVE_DIR", save.c_str());
        sysdata_test_set_program_folder((tree.path() + "/prog/").c_str());
        g_game_start.game_file = nullptr;
        g_game_start.romfs_offset = 0;
        g_game_start.romfs_size = 0;
        g_game_start.dump_path[0] = '\0';
        user = kdtest::open_session("fs:USER");
    }
    void TearDown() override {
        // A test that puts a file in g_game_start.game_file hands it over to be closed here. This
        // runs before the tree member is destroyed.
        if (g_game_start.game_file)
            gamefile_close(g_game_start.game_file);
        g_game_start.game_file = nullptr;
        g_game_start.romfs_size = 0;
        g_game_start.romfs_offset = 0;
        fs_test_reset();
        sysdata_test_set_program_folder(nullptr);
        env_switch_test_clear();
    }

    // One request on fs:USER; the first `n` reply words.
    Words fs(const Words &request, size_t n = 6) { return kdtest::send(user, request, n); }
    // A bad handle fails the test but still returns n filler words, so callers can index the reply
    // without running off its end.
    Words on(uint32_t handle, const Words &request, size_t n = 5) {
        KernelObject *o = kernel_handle_get(handle);
        EXPECT_NE(o, nullptr);
        if (!o)
            return Words(n, 0xDEADDEAD);
        return kdtest::send(o, request, n);
    }

    // OpenArchive; (result, handle).
    std::pair<uint32_t, uint32_t> open_archive(uint32_t id, GuestPath p = {1, 0, 0}) {
        // The archive handle is taken from word 2, while open_file and open_folder take theirs
        // from word 3.
        Words r = fs({0x080C00C2, id, p.type, p.size, 0, p.address});
        return {r[1], r[2]};
    }
    // The check is not fatal: after a failed open the test goes on with whatever handle word came
    // back.
    uint32_t archive(uint32_t id) {
        auto [result, handle] = open_archive(id);
        EXPECT_EQ(result, 0u);
        return handle;
    }
    std::pair<uint32_t, uint32_t> open_file(uint32_t arch, GuestPath p, uint32_t flags) {
        Words r = fs({0x08020100, 0, arch, 0, p.type, p.size, flags, 0, 0, p.address});
        return {r[1], r[3]};
    }
    // Rewrites kFilePathAt, so a GuestPath made there earlier no longer names its old text.
    std::pair<uint32_t, uint32_t> open_file(uint32_t arch, const std::string &text, uint32_t flags,
                                            Enc enc = Enc::ascii) {
        return open_file(arch, put_path(kFilePathAt, text, enc), flags);
    }
    // The 64-bit size travels as two words, low first: 0x100000001 is sent as 1 and 1.
    uint32_t create_file(uint32_t arch, GuestPath p, uint64_t size) {
        return fs({0x08080202, 0, arch, 0, p.type, p.size, 0, uint32_t(size), uint32_t(size >> 32), 0,
                   p.address})[1];
    }
    uint32_t make_folder(uint32_t arch, GuestPath p) {
        return fs({0x08090182, 0, arch, 0, p.type, p.size, 0, 0, p.address})[1];
    }
    uint32_t delete_file(uint32_t arch, GuestPath p) {
        return fs({0x08040142, 0, arch, 0, p.type, p.size, 0, p.address})[1];
    }
    uint32_t delete_folder(uint32_t arch, GuestPath p) {
        return fs({0x08060142, 0, arch, 0, p.type, p.size, 0, p.address})[1];
    }
    std::pair<uint32_t, uint32_t> open_folder(uint32_t arch, GuestPath p) {
        Words r = fs({0x080B0102, arch, 0, p.type, p.size, 0, p.address});
        return {r[1], r[3]};
    }
    Words file_write(uint32_t h, uint64_t offset, const std::string &data) {
        std::memcpy(guest_base + kBufferAt, data.data(), data.size());
        return on(h, {0x08030102, uint32_t(offset), uint32_t(offset >> 32), uint32_t(data.size()), 0, 0,
                      kBufferAt});
    }
    // Pass another address to keep the result apart from bytes that file_write left in the shared
    // buffer.
    Words file_read(uint32_t h, uint64_t offset, uint32_t size, uint32_t at = kBufferAt) {
        return on(h, {0x080200C2, uint32_t(offset), uint32_t(offset >> 32), size, 0, at});
    }

    kdtest::TempTree tree;
    std::string save;
    KernelObject *user = nullptr;
};

} // namespace fstest
