// The file service's RomFS reads from generated dumps (plain and Z3DS), and
// its save-state records: round trips and crafted sections that must not
// open anything outside the save root.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dumpmaker.h"
#include "kernel/state_io.h"
#include "services/fs_support.h"

namespace {

using namespace fstest;

// Ties the reference bytes to their place in the dump, so a test can compare guest reads against
// data that never went through the file service.
struct RomfsDump {
    std::vector<uint8_t> level3; // as the generator laid it out
    // Counts from the start of the uncompressed image, even when the dump on disk is Z3DS.
    uint64_t offset = 0;
};

// Writes a dump with a RomFS of a few files and opens it as the game file.
RomfsDump open_dump(const kdtest::TempTree &tree, bool compressed) {
    dumpmaker::DumpRecipe recipe;
    std::vector<uint8_t> big(70000);
    // The i / 251 term keeps the pattern from repeating every 256 bytes. Byte 0 is 0, while byte
    // 256 is 256 * 7 + 1 = 1793, which truncates to 1, so a read from the wrong 256-byte block
    // shows up in a comparison.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = uint8_t(i * 7 + i / 251);
    recipe.romfs_files = {{"/a.txt", {'a', 'b', 'c'}}, {"/data/big.bin", big}};
    dumpmaker::DumpLayout layout;
    std::vector<uint8_t> image = dumpmaker::make_dump(recipe, &layout);
    std::vector<uint8_t> file = image;
    if (compressed) {
        dumpmaker::Z3dsRecipe z;
        // With 16 KiB frames the 70000-byte file spans more than four frames, so the 40000-byte
        // read in the RomFS test has to cross frame borders.
        z.frame_size = 16 * 1024;
        file = dumpmaker::z3ds_wrap(image, z);
    }
    std::string path = tree.path() + (compressed ? "/game.z3ds" : "/game.3ds");
    FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    // The handle stays open in the global start record. A test that calls this closes it and sets
    // the pointer back to null itself.
    g_game_start.game_file = gamefile_open(path.c_str());
    EXPECT_NE(g_game_start.game_file, nullptr);
    // Both dump forms get the same offset, taken from the plain image, so reads of a Z3DS dump
    // have to be addressed in unpacked bytes.
    g_game_start.romfs_offset = layout.romfs_level3_offset;
    g_game_start.romfs_size = layout.romfs_level3_size;
    std::snprintf(g_game_start.dump_path, sizeof g_game_start.dump_path, "%s", path.c_str());
    RomfsDump d;
    d.offset = layout.romfs_level3_offset;
    // Cut from image rather than from file, because the wrapped bytes of a Z3DS dump would not
    // match what the guest is meant to read.
    d.level3.assign(image.begin() + long(layout.romfs_level3_offset),
                    image.begin() + long(layout.romfs_level3_offset + layout.romfs_level3_size));
    EXPECT_EQ(d.level3, dumpmaker::romfs_level3(recipe.romfs_files));
    return d;
}

TEST_F(FsTest, RomfsReadsFromBothDumpForms) {
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "z3ds" : "plain");
        // Both rounds run inside one fixture, so the archive and session of the plain round have
        // to be dropped before the Z3DS round opens its own.
        fs_test_reset();
        RomfsDump d = open_dump(tree, compressed);
        const uint64_t size = d.level3.size();
        // The cases below rely on this size: 1000 + 40000 must lie inside level 3, and size - 100
        // must not wrap below zero.
        ASSERT_GT(size, 70000u);
        uint32_t arch = archive(3);
        auto [result, h] = open_file(arch, "", 1);
        ASSERT_EQ(result, 0u);
        EXPECT_EQ(on(h, {0x08040000}, 4), (Words{0x080400C0, 0, uint32_t(size), uint32_t(size >> 32)}));
        struct Case {
            // got is the byte count the service should deliver: the requested size cut at the end
            // of level 3, and 0 when the offset is at or past that end.
            uint64_t offset;
            uint32_t size;
            uint64_t got;
        };
        const std::vector<Case> cases = {
            {0, 40, 40},
            {1000, 40000, 40000},
            {size - 100, 300, 100}, // runs past the end of level 3
            {size, 16, 0},
            {size + 5000, 16, 0},
            {1ull << 40, 16, 0},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.offset);
            // Sixteen bytes beyond the request are filled too, so the byte at index got can be
            // checked even when the whole request is delivered.
            std::memset(guest_base + kBufferAt, 0xCC, c.size + 16);
            Words r = file_read(h, c.offset, c.size);
            // The reply's buffer descriptor carries the delivered count, not the requested one.
            // For the read of 300 that yields 100, it is (100 << 4) | 0xC = 0x64C.
            EXPECT_EQ(r, (Words{0x08020082, 0, uint32_t(c.got), uint32_t(c.got << 4) | 0xC, kBufferAt}));
            ASSERT_EQ(0, std::memcmp(guest_base + kBufferAt, d.level3.data() + c.offset, c.got));
            EXPECT_EQ(guest_base[kBufferAt + c.got], 0xCC);
        }
        // A refused write still returns the buffer mapping: zero bytes written, then the
        // descriptor for the two bytes sent, (2 << 4) | 0xA = 0x2A.
        EXPECT_EQ(file_write(h, 0, "no"), (Words{0x08030082, kFsResultUnsupported, 0, (2 << 4) | 0xA, kBufferAt}));
        EXPECT_EQ(on(h, {0x08050080, 1, 0}, 2), (Words{0x08050040, 0}));
        EXPECT_EQ(on(h, {0x08080000}, 2), (Words{0x08080040, 0}));
        // The handle itself outlives the 0x0808 close; a read through it still gets a reply, with
        // a count of 0.
        EXPECT_EQ(file_read(h, 0, 8)[2], 0u);
        // 0x0803 reaches the RomFS too.
        Words direct = fs({0x08030204, 0, 3, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0}, 4);
        EXPECT_EQ(direct[1], 0u);
        EXPECT_EQ(file_read(direct[3], 0, 4)[2], 4u);
        // The next round overwrites this pointer with its own dump, so the current one has to be
        // closed first.
        gamefile_close(g_game_start.game_file);
        g_game_start.game_file = nullptr;
    }
}

// Opening the archive needs no dump; the failure comes when the file in it is opened, with handle
// 0 and one line on stderr. The line names dump_path, or "(no dump)" while that is empty.
TEST_F(FsTest, RomfsWithoutDump) {
    archive(3);
    std::pair<uint32_t, uint32_t> r;
    std::string err = kdtest::stderr_of([&] { r = open_file(1, "", 1); });
    EXPECT_EQ(r, std::make_pair(kFsResultNotFound, 0u));
    EXPECT_EQ(err, "svc: fs: cannot open the RomFS in (no dump)\n");
    std::snprintf(g_game_start.dump_path, sizeof g_game_start.dump_path, "/games/x.3ds");
    err = kdtest::stderr_of([&] { r = open_file(1, "", 1); });
    EXPECT_EQ(err, "svc: fs: cannot open the RomFS in /games/x.3ds\n");
}

// Saves the "FS  " section and the session records of the given handles.
struct Saved {
    std::vector<uint8_t> fs;
    std::vector<std::vector<uint8_t>> sessions;
};

Saved save_state(const std::vector<uint32_t> &handles) {
    Saved s;
    StateWriter w{};
    fs_state_save(&w);
    // The bytes are copied out before the writer is freed, so the result does not depend on the
    // writer's memory.
    s.fs.assign(w.data, w.data + w.size);
    state_writer_free(&w);
    for (uint32_t h : handles) {
        StateWriter sw{};
        // A return of 1 means a record was written; a session that is not the file service's
        // returns 0 and writes nothing.
        EXPECT_EQ(fs_session_state_save(kernel_handle_get(h), &sw), 1);
        s.sessions.emplace_back(sw.data, sw.data + sw.size);
        state_writer_free(&sw);
    }
    return s;
}

// The reader points into the vector and does not copy it, so the vector has to outlive every use
// of the reader.
StateReader reader_of(const std::vector<uint8_t> &bytes) { return StateReader{bytes.data(), bytes.size(), 0, 0}; }

// A session object as a state load re-creates it: no entry, no record.
KernelObject *load_session(const std::vector<uint8_t> &record, const char *name, uint32_t *handle) {
    KernelObject *o = kernel_object_new(kObjSession);
    StateReader r = reader_of(record);
    fs_session_state_load(o, name, &r);
    // This holds for refused paths as well: a well-formed record whose file cannot be opened is
    // reported on stderr, not as damage.
    EXPECT_EQ(r.damaged, 0u);
    *handle = kernel_handle_new(o);
    return o;
}

// Order matters here: archive 4 takes handle 1 and archive 9 takes handle 2, and the checks after
// the load use those same numbers.
TEST_F(FsTest, StateRoundTripKeepsArchivesFilesAndFolders) {
    archive(4);
    archive(9);
    tree.write_file("save/savedata/d/one", "1");
    tree.write_file("save/savedata/d/two", "2");
    auto [r1, f] = open_file(1, "/slot.sav", 6);
    ASSERT_EQ(r1, 0u);
    file_write(f, 0, "before");
    uint32_t d = open_folder(1, put_path(kFilePathAt, "/d")).second;
    KernelObject *plain = kernel_object_new(kObjSession);
    StateWriter none{};
    EXPECT_EQ(fs_session_state_save(plain, &none), 0);
    EXPECT_EQ(none.size, 0u);
    Saved s = save_state({f, d});
    // The whole table of 32 slots is written although two archives are open, so the section has a
    // fixed size.
    EXPECT_EQ(s.fs.size(), 32u * 1028u);
    // Four 32-bit words, then a fixed path field: 1600 bytes for a file and 1200 for a folder.
    // session_record() builds the same layout by hand.
    EXPECT_EQ(s.sessions[0].size(), 16u + 1600u);
    EXPECT_EQ(s.sessions[1].size(), 16u + 1200u);

    // The game goes on, then the state comes back.
    fs_test_reset();
    StateReader r = reader_of(s.fs);
    fs_state_load(&r);
    EXPECT_EQ(r.damaged, 0u);
    EXPECT_EQ(fs_test_archive(1).id, 4u);
    EXPECT_EQ(fs_test_archive(2).id, 9u);
    EXPECT_EQ(std::string(fs_test_archive(2).root), save + "/sdmc");
    uint32_t f2 = 0, d2 = 0;
    KernelObject *fo = load_session(s.sessions[0], "fs:file", &f2);
    KernelObject *dobj = load_session(s.sessions[1], "fs:dir", &d2);
    EXPECT_EQ(fo->service, &fs_file_entry);
    EXPECT_EQ(dobj->service, &fs_dir_entry);
    // Still open for writing, into the same host file.
    EXPECT_EQ(file_write(f2, 6, " after")[2], 6u);
    // The first half surviving shows that the reopen did not truncate the file; the second write
    // went in at offset 6, right after "before".
    EXPECT_EQ(tree.read_file("save/savedata/slot.sav"), "before after");
    EXPECT_EQ(on(d2, {0x08010042, 8, 0, kBufferAt}, 3)[2], 2u);
    // Archive handles work again.
    EXPECT_EQ(open_file(2, "/fromsd", 6).first, 0u);
    EXPECT_TRUE(is_file(save + "/sdmc/fromsd"));
}

// A session saved after its close must load silently and stay closed, while one saved open has to
// report that its source is gone.
TEST_F(FsTest, StateOfClosedAndRomfsSessions) {
    archive(4);
    uint32_t f = open_file(1, "/c", 6).second;
    on(f, {0x08080000});
    Saved s = save_state({f});
    uint32_t f2 = 0;
    std::string err = kdtest::stderr_of([&] { load_session(s.sessions[0], "fs:file", &f2); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(file_write(f2, 0, "x")[2], 0u);
    EXPECT_EQ(file_size(save + "/savedata/c"), 0);

    // A RomFS session saved open, loaded without a dump.
    RomfsDump dump = open_dump(tree, false);
    // Archive 4 still holds handle 1 because nothing was reset, so this one becomes handle 2.
    archive(3);
    uint32_t rf = open_file(2, "", 1).second;
    Saved rs = save_state({rf});
    gamefile_close(g_game_start.game_file);
    g_game_start.game_file = nullptr;
    err = kdtest::stderr_of([&] { load_session(rs.sessions[0], "fs:file", &f2); });
    EXPECT_EQ(err, "state: the RomFS could not be opened again\n");
    (void)dump;
}

// The file was first opened with flags that create it, but a load must not create it again: the
// session comes back with nothing behind it, and writes to it count 0.
TEST_F(FsTest, StateWithAGoneFile) {
    archive(4);
    uint32_t f = open_file(1, "/gone", 6).second;
    Saved s = save_state({f});
    ASSERT_EQ(std::remove((save + "/savedata/gone").c_str()), 0);
    uint32_t f2 = 0;
    std::string err = kdtest::stderr_of([&] { load_session(s.sessions[0], "fs:file", &f2); });
    EXPECT_EQ(err, "state: " + save + "/savedata/gone could not be opened again\n");
    EXPECT_EQ(file_write(f2, 0, "x")[2], 0u);
    EXPECT_FALSE(exists(save + "/savedata/gone"));
}

// Each archive id is tied to its own folder, so lying under the save root is not enough: id 6 with
// a savedata path is refused. A bare prefix match is not enough either, as savedatax shows, and
// ".." is refused.
TEST_F(FsTest, CraftedArchiveTableIsChecked) {
    tree.write_file("prog/sysdata/bad_word_list.app.romfs", "W");
    const std::string other = tree.path() + "/other";
    const std::string badword = tree.path() + "/prog/sysdata/bad_word_list.app.romfs";
    struct Slot {
        uint32_t id;
        std::string root;
        bool kept;
    };
    const std::vector<Slot> slots = {
        {4, save + "/savedata", true},
        {6, save + "/extdata/00ff", true},
        {9, save + "/sdmc", true},
        {3, "", true},
        {kFsArchiveSystemTitle, badword, true},
        {4, "/", false},
        {9, "/etc", false},
        {4, other + "/savedata", false},
        {4, save + "/savedatax", false},
        {4, save + "/savedata/../../x", false},
        {6, save + "/savedata/a", false},
        {9, save + "/extdata", false},
        {3, save + "/savedata", false},
        {kFsArchiveSystemTitle, "/etc/passwd", false},
        {5, save + "/savedata", false},
    };
    FsArchive table[kFsArchiveSlots] = {};
    for (size_t i = 0; i < slots.size(); i++) {
        // Row i goes to slot i + 1, which is also its handle; slot 0 stays empty.
        table[i + 1].id = slots[i].id;
        std::snprintf(table[i + 1].root, kFsRootMax, "%s", slots[i].root.c_str());
    }
    std::vector<uint8_t> bytes(reinterpret_cast<uint8_t *>(table), reinterpret_cast<uint8_t *>(table) + sizeof table);
    StateReader r = reader_of(bytes);
    fs_state_load(&r);
    // Ten rows are refused, yet the value is 1: it works as a flag, not a count.
    EXPECT_EQ(r.damaged, 1u);
    for (size_t i = 0; i < slots.size(); i++) {
        SCOPED_TRACE(slots[i].root);
        FsArchive a = fs_test_archive(uint32_t(i + 1));
        EXPECT_EQ(a.id, slots[i].kept ? slots[i].id : 0u);
        // A refused slot is emptied completely, while its accepted neighbours stay in place, so
        // one bad entry does not discard the table.
        if (!slots[i].kept) {
            EXPECT_STREQ(a.root, "");
        }
    }
    // A refused slot cannot reach its host folder; a kept one works.
    EXPECT_EQ(open_file(6, "/passwd", 1).first, kFsResultBadArchive);
    // Handle 8 is the row whose root lies under other; the check after it makes sure that the
    // folder was not created on the way.
    EXPECT_EQ(open_file(8, "/evil", 6).first, kFsResultBadArchive);
    EXPECT_FALSE(exists(other));
    EXPECT_EQ(open_file(1, "/ok", 6).first, 0u);
    // Only well-formed tables load clean.
    FsArchive good[kFsArchiveSlots] = {};
    good[1].id = 4;
    std::snprintf(good[1].root, kFsRootMax, "%s/savedata", save.c_str());
    std::vector<uint8_t> good_bytes(reinterpret_cast<uint8_t *>(good), reinterpret_cast<uint8_t *>(good) + sizeof good);
    StateReader gr = reader_of(good_bytes);
    fs_state_load(&gr);
    EXPECT_EQ(gr.damaged, 0u);
    EXPECT_EQ(fs_test_archive(1).id, 4u);
    EXPECT_EQ(fs_test_archive(2).id, 0u);
}

// Three slots instead of 32. Slot 1 holds id 4, but a section of the wrong length is not taken in
// part: every slot ends up empty, including the archive opened before the load.
TEST_F(FsTest, ShortArchiveSection) {
    archive(4);
    std::vector<uint8_t> bytes(1028 * 3, 0);
    bytes[1028] = 4;
    StateReader r = reader_of(bytes);
    fs_state_load(&r);
    EXPECT_EQ(r.damaged, 1u);
    for (uint32_t i = 0; i < kFsArchiveSlots; i++)
        EXPECT_EQ(fs_test_archive(i).id, 0u) << i;
}

// Builds a record by hand: four words, then a zero-filled path field sized by kind, where 2 is a
// folder. The path is copied without a length check, so callers must pass one that fits.
std::vector<uint8_t> session_record(uint32_t kind, uint32_t romfs, uint32_t write, uint32_t open,
                                    const std::string &path) {
    std::vector<uint8_t> b(16 + (kind == 2 ? 1200 : 1600), 0);
    uint32_t words[4] = {kind, romfs, write, open};
    std::memcpy(b.data(), words, 16);
    std::memcpy(b.data() + 16, path.data(), path.size());
    return b;
}

TEST_F(FsTest, CraftedSessionRecordsAreChecked) {
    archive(4);
    tree.write_file("outside/secret", "s");
    tree.write_file("other/savedata/x", "o");
    tree.write_file("save/savedata/fine", "f");
    // Makes a path that reads as lying under savedata but resolves outside it, so comparing the
    // text alone would accept it.
    ASSERT_EQ(symlink((tree.path() + "/outside").c_str(), (save + "/savedata/link").c_str()), 0);
    const std::vector<std::string> refused = {
        tree.path() + "/outside/secret",
        tree.path() + "/other/savedata/x",
        save + "/savedata/../../outside/secret",
        save + "/savedatax",
        save + "/savedata/link/secret",
        "/etc/hostname",
    };
    for (const std::string &p : refused) {
        SCOPED_TRACE(p);
        uint32_t h = 0;
        std::string err =
            kdtest::stderr_of([&] { load_session(session_record(1, 0, 1, 1, p), "fs:file", &h); });
        EXPECT_EQ(err, "state: " + p + " could not be opened again\n");
        // The handle exists even though the open was refused; writes, reads and the size query all
        // have to answer 0.
        EXPECT_EQ(file_write(h, 0, "PWNED")[2], 0u);
        EXPECT_EQ(file_read(h, 0, 4)[2], 0u);
        EXPECT_EQ(on(h, {0x08040000}, 3)[2], 0u);
        uint32_t dh = 0;
        // The same place is tried as a folder record by cutting the last path part, so
        // "/etc/hostname" becomes "/etc". Listing it must give no entries.
        load_session(session_record(2, 0, 0, 1, p.substr(0, p.rfind('/'))), "fs:dir", &dh);
        EXPECT_EQ(on(dh, {0x08010042, 4, 0, kBufferAt}, 3)[2], 0u);
    }
    EXPECT_EQ(tree.read_file("outside/secret"), "s");
    EXPECT_EQ(tree.read_file("other/savedata/x"), "o");
    // A path under the save root opens; an unterminated one is cut, not overrun.
    uint32_t ok = 0;
    load_session(session_record(1, 0, 0, 1, save + "/savedata/fine"), "fs:file", &ok);
    // Four bytes are asked for and one comes back, because the file holds just "f".
    EXPECT_EQ(file_read(ok, 0, 4)[2], 1u);
    std::vector<uint8_t> unterminated = session_record(1, 0, 0, 1, "");
    // Fills the whole path field, leaving no terminating zero inside the record.
    std::memset(unterminated.data() + 16, 'a', 1600);
    uint32_t cut = 0;
    kdtest::stderr_of([&] { load_session(unterminated, "fs:file", &cut); });
    EXPECT_EQ(file_read(cut, 0, 4)[2], 0u);
    // Unknown kinds change nothing and read only their four words.
    KernelObject *o = kernel_object_new(kObjSession);
    std::vector<uint8_t> other = session_record(7, 0, 0, 1, "");
    StateReader r = reader_of(other);
    fs_session_state_load(o, "fs:file", &r);
    EXPECT_EQ(o->service, nullptr);
    EXPECT_EQ(o->session_data, nullptr);
    // The position stops after the four words, 4 * 4 = 16, with the 1600 path bytes left unread.
    EXPECT_EQ(r.position, 16u);
}

} // namespace
