// fs:USER, fs:file and fs:dir driven with built command buffers on real
// sessions, against a save root in a scratch folder.
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "services/fs_support.h"

namespace {

using namespace fstest;

// A game cannot open fs:file or fs:dir by name; such sessions come from replies of fs:USER. The
// second lookup knows just those two kinds and gives nullptr for other names and for a null name.
TEST_F(FsTest, SessionKindsAreOnlyFoundThroughTheFileService) {
    EXPECT_EQ(service_lookup("fs:file"), nullptr);
    EXPECT_EQ(service_lookup("fs:dir"), nullptr);
    EXPECT_EQ(fs_session_entry("fs:file"), &fs_file_entry);
    EXPECT_EQ(fs_session_entry("fs:dir"), &fs_dir_entry);
    EXPECT_EQ(fs_session_entry("fs:USER"), nullptr);
    EXPECT_EQ(fs_session_entry(nullptr), nullptr);
    ASSERT_NE(service_lookup("fs:USER"), nullptr);
    EXPECT_EQ(service_lookup("fs:USER")->handler, &fs_user_handle);
}

// Every row of the fs:USER table, in one sequence on one save-data archive:
// the reply words and what the host folder holds afterwards.
TEST_F(FsTest, UserCommandTable) {
    const std::string sd = save + "/savedata";
    // The request is a function because put_path writes each text to the same guest address. It
    // has to be built right before it is sent, or a later row's path would lie there.
    struct Row {
        const char *what;
        std::function<Words()> request;
        Words reply;
        std::function<bool()> effect;
    };
    auto none = [] { return true; };
    auto ascii = [](const std::string &t) { return put_path(kFilePathAt, t); };
    // Rows depend on the ones before: archive 1 comes from the second row, and files made early
    // are deleted or formatted away later. A reply may be shorter than the real one: a successful
    // OpenFile row stops after 0x10, because the session handle behind it is not fixed.
    const std::vector<Row> rows = {
        {"0x0801", [] { return Words{0x08010002, 7, 7}; }, {0x08010040, 0}, none},
        {"OpenArchive(4)", [] { return Words{0x080C00C2, 4, 1, 0, 0, 0}; }, {0x080C00C0, 0, 1, 0},
         [&] { return is_dir(sd); }},
        {"0x080F keeps contents", [] { return Words{0x080F0000}; }, {0x080F0040, 0}, [&] { return is_dir(sd); }},
        {"CreateFile 0x1000",
         [&] {
             // The size is a 64-bit value, low word first, so 0x1000 and 0 make 4096 bytes. The
             // file gets its full size at once, before anything is written to it.
             GuestPath p = ascii("/game.sav");
             return Words{0x08080202, 0, 1, 0, p.type, p.size, 0, 0x1000, 0, 0, p.address};
         },
         {0x08080040, 0}, [&] { return file_size(sd + "/game.sav") == 4096; }},
        {"CreateFile again",
         [&] {
             // The same request again is refused and the file keeps its size; creating does not
             // truncate.
             GuestPath p = ascii("/game.sav");
             return Words{0x08080202, 0, 1, 0, p.type, p.size, 0, 0x1000, 0, 0, p.address};
         },
         {0x08080040, kFsResultExists}, [&] { return file_size(sd + "/game.sav") == 4096; }},
        {"CreateFile size 0",
         [&] {
             // Size 0 is valid and gives an empty file, which the delete rows use later.
             GuestPath p = ascii("/empty");
             return Words{0x08080202, 0, 1, 0, p.type, p.size, 0, 0, 0, 0, p.address};
         },
         {0x08080040, 0}, [&] { return file_size(sd + "/empty") == 0; }},
        {"mkdir",
         [&] {
             GuestPath p = ascii("/dir");
             return Words{0x08090182, 0, 1, 0, p.type, p.size, 0, 0, p.address};
         },
         {0x08090040, 0}, [&] { return is_dir(sd + "/dir"); }},
        {"mkdir existing",
         [&] {
             // Unlike CreateFile, making a folder that exists counts as success.
             GuestPath p = ascii("/dir");
             return Words{0x08090182, 0, 1, 0, p.type, p.size, 0, 0, p.address};
         },
         {0x08090040, 0}, [&] { return is_dir(sd + "/dir"); }},
        {"mkdir without parent",
         [&] {
             // Missing parents are not made on the way, so not even /no may appear.
             GuestPath p = ascii("/no/such");
             return Words{0x08090182, 0, 1, 0, p.type, p.size, 0, 0, p.address};
         },
         {0x08090040, kFsResultNotFound}, [&] { return !exists(sd + "/no"); }},
        {"OpenFile flags 1",
         [&] {
             GuestPath p = ascii("/game.sav");
             return Words{0x08020100, 0, 1, 0, p.type, p.size, 1, 0, 0, p.address};
         },
         {0x08020042, 0, 0x10}, none},
        {"OpenFile missing, flags 1",
         [&] {
             // Flags 1 do not create. The failing reply still has four words, with 0 in place of
             // the handle.
             GuestPath p = ascii("/missing");
             return Words{0x08020100, 0, 1, 0, p.type, p.size, 1, 0, 0, p.address};
         },
         {0x08020042, kFsResultNotFound, 0x10, 0}, [&] { return !exists(sd + "/missing"); }},
        {"OpenFile missing, flags 6",
         [&] {
             // Flags 6 include the create bit, so the missing file is made, empty, and opened.
             GuestPath p = ascii("/made");
             return Words{0x08020100, 0, 1, 0, p.type, p.size, 6, 0, 0, p.address};
         },
         {0x08020042, 0, 0x10}, [&] { return file_size(sd + "/made") == 0; }},
        {"open folder",
         [&] {
             // This request has no leading word before the archive handle, so the handle 1 stands
             // in the first place after the header.
             GuestPath p = ascii("/dir");
             return Words{0x080B0102, 1, 0, p.type, p.size, 0, p.address};
         },
         {0x080B0042, 0, 0x10}, none},
        {"open missing folder",
         [&] {
             GuestPath p = ascii("/nodir");
             return Words{0x080B0102, 1, 0, p.type, p.size, 0, p.address};
         },
         {0x080B0042, kFsResultNotFound, 0x10, 0}, none},
        {"delete file",
         [&] {
             GuestPath p = ascii("/empty");
             return Words{0x08040142, 0, 1, 0, p.type, p.size, 0, p.address};
         },
         {0x08040040, 0}, [&] { return !exists(sd + "/empty"); }},
        {"delete missing file",
         [&] {
             // The previous row deleted this file, so the second delete reports it as not found.
             GuestPath p = ascii("/empty");
             return Words{0x08040142, 0, 1, 0, p.type, p.size, 0, p.address};
         },
         {0x08040040, kFsResultNotFound}, none},
        {"delete folder",
         [&] {
             // The folder is empty, so it can go, although nothing in the table has closed the
             // session that an earlier row opened on it.
             GuestPath p = ascii("/dir");
             return Words{0x08060142, 0, 1, 0, p.type, p.size, 0, p.address};
         },
         {0x08060040, 0}, [&] { return !exists(sd + "/dir"); }},
        {"0x080D", [] { return Words{0x080D0000}; }, {0x080D0040, 0}, none},
        {"0x0812", [] { return Words{0x08120000}; }, {0x08120080, 0, 0x10000000, 0}, none},
        {"0x0817", [] { return Words{0x08170000, 9, 9}; }, {0x08170080, 0, 0}, none},
        {"0x0818", [] { return Words{0x08180000, 9, 9}; }, {0x08180080, 0, 0}, none},
        {"0x0839", [] { return Words{0x08390000}; }, {0x08390040, 0}, none},
        {"0x083F", [] { return Words{0x083F0000}; }, {0x083F0040, 0}, none},
        {"0x0863 before any 0x0862", [] { return Words{0x08630000, 5, 5}; }, {0x08630080, 0, 0}, none},
        {"0x0862", [] { return Words{0x08620040, 0x11}; }, {0x08620040, 0}, none},
        {"0x0863", [] { return Words{0x08630000}; }, {0x08630080, 0, 0x11}, none},
        {"0x0845 before format", [] { return Words{0x08450040, 4}; }, {0x08450040, kFsResultNotFormatted}, none},
        {"FormatSaveData",
         [] { return Words{0x084C0242, 4, 0, 0, 10, 3, 7, 0, 0, 0x101}; },
         {0x084C0040, 0},
         [&] { return file_size(sd + "/.format") == 16 && !exists(sd + "/game.sav") && !exists(sd + "/made"); }},
        {"0x0845 after format", [] { return Words{0x08450040, 4}; }, {0x08450140, 0, 5120, 3, 7, 1}, none},
        {"0x0845 of another id", [] { return Words{0x08450040, 9}; }, {0x08450040, kFsResultNotFormatted}, none},
        {"FormatSaveData of sdmc", [] { return Words{0x084C0242, 9, 0, 0, 1, 1, 1}; },
         {0x084C0040, kFsResultUnsupported}, none},
        {"0x0803 open directly",
         [&] {
             // 0x0803 names the archive by id, here 9, in place of a handle. The file therefore
             // lands in sdmc, outside the savedata folder that the other rows work in.
             GuestPath p = put_path(kFilePathAt, "/direct");
             return Words{0x08030204, 0, 9, 1, 0, p.type, p.size, 6, 0, 0, 0, 0, p.address};
         },
         {0x08030042, 0, 0x10}, [&] { return is_file(save + "/sdmc/direct"); }},
        {"close archive", [] { return Words{0x080E0080, 1, 0}; }, {0x080E0040, 0}, none},
        {"close it again", [] { return Words{0x080E0080, 1, 0}; }, {0x080E0040, 0}, none},
        {"unknown", [] { return Words{0x08990000}; }, {0x08990040, 0}, none},
    };
    // The format row asks for 10 blocks, and 0x0845 then answers 10 * 512 = 5120 bytes, 3 folders
    // and 7 files. Of its last word 0x101 only 1 comes back. The .format file that keeps this is
    // 16 bytes long.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The length of the expected reply also says how many words are fetched, so a row compares
        // just the words it lists.
        Words got = fs(row.request(), row.reply.size());
        EXPECT_EQ(got, row.reply);
        EXPECT_TRUE(row.effect());
    }
    // 0x0803 took a slot and gave it back: the only archive was 1, closed.
    for (uint32_t slot = 1; slot < kFsArchiveSlots; slot++)
        EXPECT_EQ(fs_test_archive(slot).id, 0u) << slot;
}

// The unknown command is sent twice and must be logged twice; there is no once-only filter.
TEST_F(FsTest, UserCommandLines) {
    std::string err = kdtest::stderr_of([&] {
        fs({0x08990000});
        fs({0x08990000});
        fs({0x084C0242, 9, 0, 0, 1, 1, 1});
        // Formatting writes into the archive's host folder, so the archive is opened first.
        archive(4);
        // Words 4 to 6 are blocks, folders and files in that order. Three different numbers make a
        // swap in the log line visible.
        fs({0x084C0242, 4, 0, 0, 2, 3, 4, 0, 0, 0});
    });
    EXPECT_EQ(kdtest::count_of(err, "svc: unhandled fs:USER command 08990000 (replying success)\n"), 2);
    EXPECT_NE(err.find("svc: fs: FormatSaveData of archive 0x9 not supported\n"), std::string::npos);
    EXPECT_NE(err.find("svc: fs: save data formatted (2 blocks, 3 folders, 4 files)\n"), std::string::npos);
}

// Formatting empties the top level only: plain files and empty folders go, while a folder with
// something in it stays together with its contents. Entries that begin with a dot stay too.
TEST_F(FsTest, FormatKeepsDotEntriesAndFoldersWithContents) {
    const std::string sd = save + "/savedata";
    archive(4);
    tree.write_file("save/savedata/a.bin", "a");
    tree.write_file("save/savedata/.keep", "k");
    tree.write_file("save/savedata/full/inner", "x");
    // Made with mkdir because write_file would leave a file inside, and a folder with contents is
    // the other case.
    ASSERT_EQ(mkdir((sd + "/emptydir").c_str(), 0755), 0);
    kdtest::stderr_of([&] { fs({0x084C0242, 4, 0, 0, 1, 1, 1, 0, 0, 0}); });
    EXPECT_FALSE(exists(sd + "/a.bin"));
    EXPECT_FALSE(exists(sd + "/emptydir"));
    EXPECT_TRUE(is_file(sd + "/.keep"));
    EXPECT_TRUE(is_file(sd + "/full/inner"));
    // A cut format file answers with its header but the not-formatted result.
    tree.write_file("save/savedata/.format", "12345678");
    // The file now has 8 of its 16 bytes. The reply carries the header of the full answer,
    // 0x08450140, where a missing file gives 0x08450040.
    EXPECT_EQ(fs({0x08450040, 4}, 2), (Words{0x08450140, kFsResultNotFormatted}));
}

// A new archive takes the lowest free slot, starting at 1, since 0 marks a failed open. The same
// id may be open several times, each time in a slot of its own.
TEST_F(FsTest, ArchiveSlots) {
    EXPECT_EQ(open_archive(4), std::make_pair(0u, 1u));
    EXPECT_EQ(open_archive(4), std::make_pair(0u, 2u));
    for (uint32_t i = 3; i < kFsArchiveSlots; i++)
        EXPECT_EQ(open_archive(9).second, i);
    // The loop took the last slot, so the next open fails with the unsupported result and handle
    // 0.
    EXPECT_EQ(open_archive(4), std::make_pair(kFsResultUnsupported, 0u));
    // Slot 7 is now the single free one, and the next open has to find it, even for another
    // archive id.
    fs({0x080E0080, 7, 0});
    EXPECT_EQ(open_archive(3), std::make_pair(0u, 7u));
    EXPECT_EQ(fs_test_archive(7).id, 3u);
    // Archive 3 has no host folder, so its root is the empty text. The path requests have to
    // refuse it for that reason.
    EXPECT_STREQ(fs_test_archive(7).root, "");
    EXPECT_EQ(std::string(fs_test_archive(1).root), save + "/savedata");
    EXPECT_EQ(std::string(fs_test_archive(3).root), save + "/sdmc");
    // Handles out of range close nothing.
    fs({0x080E0080, 0, 0});
    fs({0x080E0080, 32, 0});
    // Had one of the two closes freed a slot, this open would succeed.
    EXPECT_EQ(open_archive(4).first, kFsResultUnsupported);
}

// Ids 4 and 9 have fixed folders, while 6 and 7 add the given path below extdata. A binary path
// becomes two hex digits per byte, so the 12 bytes of the third case make a name of 24 digits.
TEST_F(FsTest, ArchiveRoots) {
    struct Case {
        uint32_t id;
        std::string path;
        Enc enc;
        std::string root; // below the save root
    };
    const std::vector<Case> cases = {
        {4, "", Enc::ascii, "/savedata"},
        {9, "", Enc::ascii, "/sdmc"},
        {6, std::string("\x01\x00\x00\x00\xab\xcd\x00\x00\x10\x20\x30\xff", 12), Enc::binary,
         "/extdata/01000000abcd0000102030ff"},
        {7, "shared/one", Enc::ascii, "/extdata/shared/one"},
        {6, "wide", Enc::utf16, "/extdata/wide"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.root);
        // Type 1 with size 0 is the empty path. Other cases write their text to guest memory
        // first.
        GuestPath p = c.path.empty() ? GuestPath{1, 0, 0} : put_path(kArchivePathAt, c.path, c.enc);
        auto [result, handle] = open_archive(c.id, p);
        ASSERT_EQ(result, 0u);
        EXPECT_EQ(std::string(fs_test_archive(handle).root), save + c.root);
        // Opening is also what makes the folder, the one between included: shared/one did not
        // exist before.
        EXPECT_TRUE(is_dir(save + c.root));
    }
}

// Each refusal logs the id, the path type, the size and the path's bytes. The title is accepted
// only as type 2 with 8 bytes, so one case spoils the size and another the type.
TEST_F(FsTest, ArchivesThatAreNotSupported) {
    uint8_t title[8] = {0x02, 0x03, 0x01, 0x00, 0xDB, 0x00, 0x04, 0x00};
    // The title is followed by the counting bytes 0 to 39. The last case starts there and asks for
    // 48 bytes, but the log stops after 32, at 1f.
    std::memcpy(guest_base + kArchivePathAt, title, 8);
    for (int i = 0; i < 40; i++)
        guest_base[kArchivePathAt + 8 + i] = uint8_t(i);
    struct Case {
        uint32_t id;
        GuestPath path;
        std::string line;
    };
    const std::vector<Case> cases = {
        {5, {1, 0, 0}, "svc: fs: archive id 0x5 not supported (path type 1, 0 bytes:)\n"},
        {0, {1, 0, 0}, "svc: fs: archive id 0 not supported (path type 1, 0 bytes:)\n"},
        {kFsArchiveSystemTitle, {2, 7, kArchivePathAt},
         "svc: fs: archive id 0x2345678a not supported (path type 2, 7 bytes: 02 03 01 00 db 00 04)\n"},
        {kFsArchiveSystemTitle, {3, 8, kArchivePathAt},
         "svc: fs: archive id 0x2345678a not supported (path type 3, 8 bytes: 02 03 01 00 db 00 04 00)\n"},
        {8, {2, 48, kArchivePathAt + 8},
         "svc: fs: archive id 0x8 not supported (path type 2, 48 bytes: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c "
         "0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f)\n"},
    };
    for (const Case &c : cases) {
        std::pair<uint32_t, uint32_t> r;
        std::string err = kdtest::stderr_of([&] { r = open_archive(c.id, c.path); });
        EXPECT_EQ(r, std::make_pair(kFsResultUnsupported, 0u));
        EXPECT_EQ(err, c.line);
    }
    // None of them kept a slot.
    EXPECT_EQ(open_archive(4).second, 1u);
}

// The eight path bytes are one little-endian number: 02 03 01 00 db 00 04 00 reads as
// 000400db00010302. Changing the first byte therefore changes the last digits of the title in the
// log.
TEST_F(FsTest, BadWordListTitle) {
    uint8_t title[8] = {0x02, 0x03, 0x01, 0x00, 0xDB, 0x00, 0x04, 0x00};
    std::memcpy(guest_base + kArchivePathAt, title, 8);
    GuestPath p{2, 8, kArchivePathAt};
    std::pair<uint32_t, uint32_t> r;
    // The list's file has not been written yet, so even the right title is answered with the
    // bad-archive code.
    std::string err = kdtest::stderr_of([&] { r = open_archive(kFsArchiveSystemTitle, p); });
    EXPECT_EQ(r, std::make_pair(kFsResultBadArchive, 0u));
    EXPECT_EQ(err, "svc: fs: system title 000400db00010302 not available\n");
    // Another title is never available, even with the file present.
    tree.write_file("prog/sysdata/bad_word_list.app.romfs", "WORDS");
    title[0] = 0x03;
    std::memcpy(guest_base + kArchivePathAt, title, 8);
    err = kdtest::stderr_of([&] { r = open_archive(kFsArchiveSystemTitle, p); });
    EXPECT_EQ(r.first, kFsResultBadArchive);
    EXPECT_EQ(err, "svc: fs: system title 000400db00010303 not available\n");

    // Now both the title and the file are right. The archive gets slot 1, which shows that the two
    // failed opens kept none.
    title[0] = 0x02;
    std::memcpy(guest_base + kArchivePathAt, title, 8);
    r = open_archive(kFsArchiveSystemTitle, p);
    ASSERT_EQ(r, std::make_pair(0u, 1u));
    // The root here is a file and not a folder, so path requests on this archive must not join a
    // name to it.
    EXPECT_EQ(std::string(fs_test_archive(1).root), tree.path() + "/prog/sysdata/bad_word_list.app.romfs");
    // Whatever path is asked, the file is the list; it reads and cannot be written.
    auto [result, h] = open_file(1, "/anything", 2);
    ASSERT_EQ(result, 0u);
    // The file has 5 bytes, so a read of 16 from offset 1 returns the 4 that are left.
    EXPECT_EQ(file_read(h, 1, 16)[2], 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(guest_base + kBufferAt), 4), "ORDS");
    // The session was opened with flags 2, and the write must still leave the host's file as it
    // was.
    file_write(h, 0, "xx");
    EXPECT_EQ(tree.read_file("prog/sysdata/bad_word_list.app.romfs"), "WORDS");
}

// Handles 0, above 31 and free slots; CreateFile answers as the others do
// not, with the bad-archive code.
TEST_F(FsTest, BadArchiveHandles) {
    // Takes slot 1, so 2 and 31 are in range but free, and 32 is the first number out of range.
    archive(4);
    GuestPath p = put_path(kFilePathAt, "/x");
    for (uint32_t h : {0u, 2u, 31u, 32u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(open_file(h, p, 6), std::make_pair(kFsResultBadArchive, 0u));
        EXPECT_EQ(create_file(h, p, 16), kFsResultBadArchive);
        EXPECT_EQ(delete_file(h, p), kFsResultNotFound);
        EXPECT_EQ(delete_folder(h, p), kFsResultNotFound);
        EXPECT_EQ(make_folder(h, p), kFsResultNotFound);
        EXPECT_EQ(open_folder(h, p), std::make_pair(kFsResultNotFound, 0u));
    }
    // The failing requests must not fall back to the archive that is open.
    EXPECT_FALSE(exists(save + "/savedata/x"));
}

// The same ".." texts in ASCII and UTF-16 are refused by every request,
// and nothing appears anywhere.
TEST_F(FsTest, DotDotComponentsAreRefused) {
    // With these in place, "/a/../b" would lead to a real file inside the archive. It is still
    // refused, because the text decides and not the place it leads to.
    tree.write_file("save/savedata/a/keep", "k");
    tree.write_file("save/savedata/b", "b");
    archive(4);
    const std::vector<std::string> texts = {"/../x", "/a/..", "..", "/a/../../b", "a/../b", "/a/../b"};
    for (Enc enc : {Enc::ascii, Enc::utf16}) {
        for (const std::string &t : texts) {
            SCOPED_TRACE(t + (enc == Enc::ascii ? " ascii" : " utf16"));
            GuestPath p = put_path(kFilePathAt, t, enc);
            // Flags 6 could create a file and flags 1 could only open one; both have to stop
            // before the host sees the path.
            EXPECT_EQ(open_file(1, p, 6).first, kFsResultNotFound);
            EXPECT_EQ(open_file(1, p, 1).first, kFsResultNotFound);
            EXPECT_EQ(create_file(1, p, 8), kFsResultNotFound);
            EXPECT_EQ(make_folder(1, p), kFsResultNotFound);
            EXPECT_EQ(delete_file(1, p), kFsResultNotFound);
            EXPECT_EQ(delete_folder(1, p), kFsResultNotFound);
            EXPECT_EQ(open_folder(1, p).first, kFsResultNotFound);
            // Archive paths follow the same rule. Id 4 opens a fixed folder, yet a bad path is
            // refused there as well.
            GuestPath ap = put_path(kArchivePathAt, t, enc);
            EXPECT_EQ(open_archive(6, ap), std::make_pair(kFsResultUnsupported, 0u));
            EXPECT_EQ(open_archive(4, ap), std::make_pair(kFsResultUnsupported, 0u));
        }
    }
    EXPECT_EQ(tree.read_file("save/savedata/b"), "b");
    EXPECT_EQ(tree.read_file("save/savedata/a/keep"), "k");
    EXPECT_FALSE(exists(save + "/x"));
    EXPECT_FALSE(exists(tree.path() + "/x"));
    // Not even the parent folder of the refused archives may be made, so the check comes before
    // any mkdir.
    EXPECT_FALSE(exists(save + "/extdata"));
    // Names that only look like it are ordinary names.
    EXPECT_EQ(open_file(1, "/..x", 6).first, 0u);
    EXPECT_EQ(open_file(1, "/x..", 6).first, 0u);
    EXPECT_TRUE(is_file(save + "/savedata/..x"));
}

// A binary path is hex digits: "/../x" in bytes names one harmless folder.
TEST_F(FsTest, BinaryPathsBecomeHexNames) {
    auto [result, h] = open_archive(6, put_path(kArchivePathAt, "/../x", Enc::binary));
    ASSERT_EQ(result, 0u);
    EXPECT_TRUE(is_dir(save + "/extdata/2f2e2e2f78"));
    EXPECT_EQ(open_file(h, "/../y", 6, Enc::binary).first, 0u);
    EXPECT_TRUE(is_file(save + "/extdata/2f2e2e2f78/2f2e2e2f79"));
    EXPECT_FALSE(exists(save + "/y"));
}

// "x" joins as root + "/x": the sibling ".../savedatax" is never touched.
TEST_F(FsTest, PathWithoutLeadingSlashStaysInTheArchive) {
    archive(4);
    EXPECT_EQ(open_file(1, "x", 6).first, 0u);
    EXPECT_TRUE(is_file(save + "/savedata/x"));
    EXPECT_FALSE(exists(save + "/savedatax"));
    EXPECT_EQ(create_file(1, put_path(kFilePathAt, "made"), 4), 0u);
    EXPECT_EQ(file_size(save + "/savedata/made"), 4);
    EXPECT_EQ(make_folder(1, put_path(kFilePathAt, "sub")), 0u);
    EXPECT_TRUE(is_dir(save + "/savedata/sub"));
}

// Links inside an archive that lead out of the save root are not followed.
TEST_F(FsTest, LinksOutOfTheSaveRootAreRefused) {
    tree.write_file("outside/secret", "s");
    archive(4);
    // One link leads to a folder and the next to a file, so the check has to cover both a link in
    // the middle of a path and one at its end.
    ASSERT_EQ(symlink((tree.path() + "/outside").c_str(), (save + "/savedata/out").c_str()), 0);
    ASSERT_EQ(symlink((tree.path() + "/outside/secret").c_str(), (save + "/savedata/sec").c_str()), 0);
    // Relative, and made before its target exists: symlink stores the text without looking at it.
    ASSERT_EQ(symlink("inner", (save + "/savedata/in").c_str()), 0);
    ASSERT_EQ(mkdir((save + "/savedata/inner").c_str(), 0755), 0);
    // Dangling: what it names does not exist yet, outside and inside.
    ASSERT_EQ(symlink((tree.path() + "/outside/ghost").c_str(), (save + "/savedata/dangling").c_str()), 0);
    // This target would be inside the archive but does not exist, so the place it leads to cannot
    // be resolved; it is refused like the one outside.
    ASSERT_EQ(symlink("inner/ghost", (save + "/savedata/dangling_in").c_str()), 0);
    EXPECT_EQ(open_file(1, "/out/new", 6).first, kFsResultNotFound);
    EXPECT_EQ(open_file(1, "/out/secret", 1).first, kFsResultNotFound);
    EXPECT_EQ(open_file(1, "/sec", 2).first, kFsResultNotFound);
    EXPECT_EQ(create_file(1, put_path(kFilePathAt, "/out/c"), 4), kFsResultNotFound);
    EXPECT_EQ(make_folder(1, put_path(kFilePathAt, "/out/d")), kFsResultNotFound);
    EXPECT_EQ(delete_file(1, put_path(kFilePathAt, "/out/secret")), kFsResultNotFound);
    EXPECT_EQ(open_folder(1, put_path(kFilePathAt, "/out")).first, kFsResultNotFound);
    // Opening a dangling link with the create flag would make the file it names. Flags 4 and 6 and
    // CreateFile are the three requests that could do so.
    for (const char *dangling : {"/dangling", "/dangling_in"}) {
        SCOPED_TRACE(dangling);
        EXPECT_EQ(open_file(1, dangling, 6).first, kFsResultNotFound);
        EXPECT_EQ(open_file(1, dangling, 4).first, kFsResultNotFound);
        EXPECT_EQ(create_file(1, put_path(kFilePathAt, dangling), 4), kFsResultNotFound);
    }
    // Results alone could hide a side effect, so the host's files are checked too.
    EXPECT_FALSE(exists(tree.path() + "/outside/ghost"));
    EXPECT_FALSE(exists(save + "/savedata/inner/ghost"));
    EXPECT_FALSE(exists(tree.path() + "/outside/new"));
    EXPECT_FALSE(exists(tree.path() + "/outside/c"));
    EXPECT_FALSE(exists(tree.path() + "/outside/d"));
    EXPECT_EQ(tree.read_file("outside/secret"), "s");
    // A link that stays inside is fine.
    EXPECT_EQ(open_file(1, "/in/f", 6).first, 0u);
    EXPECT_TRUE(is_file(save + "/savedata/inner/f"));
}

// The RomFS archive has no host folder: path requests never reach the
// host's own root.
TEST_F(FsTest, RomfsArchiveHasNoHostPaths) {
    archive(3);
    const std::string target = tree.path() + "/evil";
    GuestPath p = put_path(kFilePathAt, target);
    EXPECT_EQ(create_file(1, p, 4), kFsResultNotFound);
    EXPECT_EQ(make_folder(1, p), kFsResultNotFound);
    EXPECT_EQ(open_folder(1, put_path(kFilePathAt, tree.path())).first, kFsResultNotFound);
    // The file exists and could be deleted, so the refusal does not come from a missing target.
    tree.write_file("victim", "v");
    EXPECT_EQ(delete_file(1, put_path(kFilePathAt, tree.path() + "/victim")), kFsResultNotFound);
    EXPECT_FALSE(exists(target));
    EXPECT_TRUE(is_file(tree.path() + "/victim"));
}

// The rows run in order on one session, and the host's file is read back after each, so a write
// has to reach the file at once and not only at flush or close.
TEST_F(FsTest, FileCommandTable) {
    archive(4);
    auto [result, h] = open_file(1, "/f.bin", 6);
    ASSERT_EQ(result, 0u);
    struct Row {
        const char *what;
        Words request;
        Words reply;
        std::string host; // the file's bytes afterwards
        // Most rows leave this empty, and the copy before the request then moves 0 bytes, so the
        // buffer keeps what the rows before left in it.
        std::string put = ""; // put at the buffer first
    };
    // The descriptor in a reply repeats the size asked for and not the size moved: a read of 100
    // at offset 4 of an 8-byte file answers 4, with 100 << 4 in the descriptor. Writing p!xyz at 3
    // over hello keeps hel and gives help!xyz. Growing from 4 to 6 adds two zero bytes, hence the
    // strings with an explicit length. After the close, requests still answer success, with a
    // count or size of 0.
    const std::vector<Row> rows = {
        {"write", {0x08030102, 0, 0, 5, 0, 0, kBufferAt}, {0x08030082, 0, 5, (5 << 4) | 0xA, kBufferAt}, "hello", "hello"},
        {"write at 3", {0x08030102, 3, 0, 5, 0, 0, kBufferAt}, {0x08030082, 0, 5, (5 << 4) | 0xA, kBufferAt},
         "help!xyz", "p!xyz"},
        {"read past the end", {0x080200C2, 4, 0, 100, 0, kBufferAt}, {0x08020082, 0, 4, (100 << 4) | 0xC, kBufferAt},
         "help!xyz"},
        {"read at the end", {0x080200C2, 8, 0, 4, 0, kBufferAt}, {0x08020082, 0, 0, (4 << 4) | 0xC, kBufferAt},
         "help!xyz"},
        {"size", {0x08040000}, {0x080400C0, 0, 8, 0}, "help!xyz"},
        {"set size smaller", {0x08050080, 4, 0}, {0x08050040, 0}, "help"},
        {"set size larger", {0x08050080, 6, 0}, {0x08050040, 0}, std::string("help\0\0", 6)},
        {"size after", {0x08040000}, {0x080400C0, 0, 6, 0}, std::string("help\0\0", 6)},
        {"flush", {0x08090000}, {0x08090040, 0}, std::string("help\0\0", 6)},
        {"unknown", {0x08010000}, {0x08010040, 0}, std::string("help\0\0", 6)},
        {"close", {0x08080000}, {0x08080040, 0}, std::string("help\0\0", 6)},
        {"read when closed", {0x080200C2, 0, 0, 4, 0, kBufferAt}, {0x08020082, 0, 0, (4 << 4) | 0xC, kBufferAt},
         std::string("help\0\0", 6)},
        {"write when closed", {0x08030102, 0, 0, 2, 0, 0, kBufferAt}, {0x08030082, 0, 0, (2 << 4) | 0xA, kBufferAt},
         std::string("help\0\0", 6), "zz"},
        {"size when closed", {0x08040000}, {0x080400C0, 0, 0, 0}, std::string("help\0\0", 6)},
        {"set size when closed", {0x08050080, 1, 0}, {0x08050040, 0}, std::string("help\0\0", 6)},
        {"close again", {0x08080000}, {0x08080040, 0}, std::string("help\0\0", 6)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::memcpy(guest_base + kBufferAt, row.put.data(), row.put.size());
        EXPECT_EQ(on(h, row.request, row.reply.size()), row.reply);
        EXPECT_EQ(tree.read_file("save/savedata/f.bin"), row.host);
    }
    // The reads on the closed session left the buffer as the last write put it.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(guest_base + kBufferAt), 4), "zzyz");
}

// The write is answered with a count of 0, and the file keeps its three bytes.
TEST_F(FsTest, ReadOnlyOpenDoesNotWrite) {
    archive(4);
    tree.write_file("save/savedata/ro", "abc");
    auto [result, h] = open_file(1, "/ro", 1);
    ASSERT_EQ(result, 0u);
    EXPECT_EQ(file_write(h, 0, "zz")[2], 0u);
    EXPECT_EQ(tree.read_file("save/savedata/ro"), "abc");
}

TEST_F(FsTest, UnknownSessionCommandsAreLoggedEveryTime) {
    archive(4);
    uint32_t f = open_file(1, "/u", 6).second;
    // Writing a file is what makes the folder d, which is then opened as a directory session.
    tree.write_file("save/savedata/d/one", "1");
    uint32_t d = open_folder(1, put_path(kFilePathAt, "/d")).second;
    std::string err = kdtest::stderr_of([&] {
        // Both kinds of session get two unknown commands each. The log words differ, file against
        // directory, so the counts also show which handler answered.
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(on(f, {0x08770000}, 2), (Words{0x08770040, 0}));
            EXPECT_EQ(on(d, {0x08030000}, 2), (Words{0x08030040, 0}));
        }
    });
    EXPECT_EQ(kdtest::count_of(err, "svc: unhandled fs file command 08770000 (replying success)\n"), 2);
    EXPECT_EQ(kdtest::count_of(err, "svc: unhandled fs directory command 08030000 (replying success)\n"), 2);
}

TEST_F(FsTest, FolderReads) {
    archive(4);
    tree.write_file("save/savedata/d/alpha", std::string(300, 'a'));
    tree.write_file("save/savedata/d/b", "");
    ASSERT_EQ(mkdir((save + "/savedata/d/sub").c_str(), 0755), 0);
    auto [result, d] = open_folder(1, put_path(kFilePathAt, "/d"));
    ASSERT_EQ(result, 0u);
    // Room for four entries, though the folder has three. The marker shows whether the fourth is
    // written.
    std::memset(guest_base + kBufferAt, 0xEE, 4 * kFsDirEntryBytes);
    std::vector<Words> replies;
    // Three reads of two entries, each into its own area. The session keeps its place between
    // them, so they give 2, 1 and 0 entries.
    for (int i = 0; i < 3; i++)
        replies.push_back(on(d, {0x08010042, 2, 0, kBufferAt + uint32_t(i) * 2 * kFsDirEntryBytes}, 5));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(replies[i][0], 0x08010082u);
        EXPECT_EQ(replies[i][1], 0u);
        // The third word after the header repeats the space for two entries, even when fewer were
        // found.
        EXPECT_EQ(replies[i][3], ((2 * kFsDirEntryBytes) << 4) | 0xCu);
    }
    EXPECT_EQ(replies[0][2], 2u);
    EXPECT_EQ(replies[1][2], 1u);
    EXPECT_EQ(replies[2][2], 0u);
    // Entries 0, 1 from the first read and 2 from the second, in the host's order.
    std::vector<uint32_t> at = {kBufferAt, kBufferAt + kFsDirEntryBytes, kBufferAt + 2 * kFsDirEntryBytes};
    // Keyed by name because the host returns entries in no fixed order.
    std::map<std::string, std::pair<int, uint32_t>> seen;
    for (uint32_t a : at) {
        const uint8_t *e = guest_base + a;
        std::string name;
        // The name field is UTF-16 in up to 261 units, closed by a 0 unit. These names are ASCII,
        // so the high byte of each unit is 0.
        for (int i = 0; i < 261 && (e[2 * i] || e[2 * i + 1]); i++) {
            EXPECT_EQ(e[2 * i + 1], 0);
            name.push_back(char(e[2 * i]));
        }
        // The bytes behind the name, up to 540, must be zeros. Leftover 0xEE would mean that the
        // entry was written without being cleared.
        for (int i = int(name.size()) * 2; i < 540; i++)
            ASSERT_EQ(e[i], 0) << name << " byte " << i;
        uint32_t size;
        std::memcpy(&size, e + 544, 4);
        // Byte 540 is the folder flag, 1 for sub and 0 for the two files.
        seen[name] = {e[540], size};
    }
    EXPECT_EQ(seen["alpha"], std::make_pair(0, 300u));
    EXPECT_EQ(seen["b"], std::make_pair(0, 0u));
    EXPECT_EQ(seen["sub"].first, 1);
    // The rest of the second read's space is untouched.
    EXPECT_EQ(guest_base[kBufferAt + 3 * kFsDirEntryBytes], 0xEE);
    // This closes the session; the read that follows finds no entries but is still answered.
    EXPECT_EQ(on(d, {0x08020000}, 2), (Words{0x08020040, 0}));
    EXPECT_EQ(on(d, {0x08010042, 2, 0, kBufferAt}, 3)[2], 0u);
}

// Lengths the game chooses never run past the top of guest memory.
TEST_F(FsTest, ReadsNearTheTopOfGuestMemory) {
    archive(4);
    tree.write_file("save/savedata/big", std::string(64, 'q'));
    tree.write_file("save/savedata/d/x", "x");
    uint32_t f = open_file(1, "/big", 1).second;
    uint32_t top = 0xFFFFFFF0u;
    // From 0xFFFFFFF0 there are 16 bytes up to the top of the 32-bit space, so the request for 4
    // GiB - 1 is cut to 16, though the file has 64.
    Words r = file_read(f, 0, 0xFFFFFFFFu, top);
    EXPECT_EQ(r[2], 16u);
    EXPECT_EQ(guest_base[0xFFFFFFFFull], 'q');
    // The first byte behind guest memory must stay 0; a read that was not cut would have put a q
    // there.
    EXPECT_EQ(guest_base[0x100000000ull], 0);
    uint32_t d = open_folder(1, put_path(kFilePathAt, "/d")).second;
    // Only 256 bytes are left here, less than one entry, so none is written. The count 0x7FFFFFFF
    // times the entry size does not fit 32 bits and must not wrap into a small number that looks
    // fine.
    EXPECT_EQ(on(d, {0x08010042, 0x7FFFFFFF, 0, 0xFFFFFF00u}, 3)[2], 0u);
    // With 4096 bytes there is room, and the entry is still there: the read that had no space did
    // not use it up.
    EXPECT_EQ(on(d, {0x08010042, 0x7FFFFFFF, 0, 0xFFFFF000u}, 3)[2], 1u);
}

// Path texts against iconv as the UTF-16 reference, and their limits.
TEST_F(FsTest, PathTexts) {
    // iconv moves the pointers on and counts the space left in ol down, so the text's length is
    // the buffer's size minus ol. Three bytes of output per input byte is more than UTF-8 needs.
    auto utf8_of = [](const std::u16string &s) {
        iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
        std::string in(reinterpret_cast<const char *>(s.data()), s.size() * 2);
        std::string out(in.size() * 3 + 4, '\0');
        char *ip = in.data(), *op = out.data();
        size_t il = in.size(), ol = out.size();
        iconv(cd, &ip, &il, &op, &ol);
        iconv_close(cd);
        out.resize(out.size() - ol);
        return out;
    };
    auto text_of = [](uint32_t type, uint32_t size) {
        char out[kFsPathTextMax];
        // The Z filling shows a missing closing 0: without one, the string below would run on into
        // it.
        std::memset(out, 'Z', sizeof out);
        fs_path_text(type, size, kFilePathAt, out);
        return std::string(out);
    };
    // Writes the units and a closing 0 unit and returns the size in bytes with that unit counted,
    // so "/abcdef" gives 16.
    auto put16 = [](const std::u16string &s) {
        std::memcpy(guest_base + kFilePathAt, s.data(), s.size() * 2);
        guest_base[kFilePathAt + s.size() * 2] = 0;
        guest_base[kFilePathAt + s.size() * 2 + 1] = 0;
        return uint32_t(s.size() * 2 + 2);
    };
    // U+07FF is the last character of two UTF-8 bytes and U+0800 the first of three, so the border
    // between the two forms is covered from both sides.
    const std::u16string mixed = u"/sav\u00e9/\u20ac\u4e16-\u07ff\u0800.bin";
    EXPECT_EQ(text_of(4, put16(mixed)), utf8_of(mixed));
    // Size in bytes, rounded down to whole units; a 0 unit ends it early.
    put16(u"/abcdef");
    // 7 bytes hold three whole units; the odd byte is dropped.
    EXPECT_EQ(text_of(4, 7), "/ab");
    std::u16string with_nul = u"/ab";
    with_nul.push_back(0);
    with_nul += u"cd";
    put16(with_nul);
    // The size covers six units, but the fourth is 0, so cd is not read.
    EXPECT_EQ(text_of(4, 12), "/ab");
    // 300 two-byte characters: 253 of them fit in 507 bytes.
    std::u16string wide(300, u'\u00e9');
    std::string cut = text_of(4, put16(wide));
    // 253 * 2 = 506 bytes. One more character would need 508, and a character is not split to fill
    // the last byte.
    EXPECT_EQ(cut, utf8_of(std::u16string(253, u'\u00e9')));
    std::u16string three(300, u'\u20ac');
    // Three-byte characters reach the limit exactly: 169 * 3 = 507.
    EXPECT_EQ(text_of(4, put16(three)).size(), 507u);
    // ASCII: up to the size or the first 0, at most 511.
    std::memcpy(guest_base + kFilePathAt, "/abc\0def", 8);
    EXPECT_EQ(text_of(3, 8), "/abc");
    EXPECT_EQ(text_of(3, 2), "/a");
    std::memset(guest_base + kFilePathAt, 'k', 600);
    EXPECT_EQ(text_of(3, 600), std::string(511, 'k'));
    // Binary: lower-case hex of at most 255 bytes.
    for (int i = 0; i < 300; i++)
        guest_base[kFilePathAt + i] = uint8_t(0xA0 + i);
    std::string hex = text_of(2, 300);
    // 255 bytes with two digits each make 510 characters; the other 45 bytes are left out.
    EXPECT_EQ(hex.size(), 510u);
    EXPECT_EQ(hex.substr(0, 8), "a0a1a2a3");
    EXPECT_EQ(text_of(2, 0), "");
    // Types other than 2, 3 and 4 give the empty text, whatever lies at the address.
    for (uint32_t type : {0u, 1u, 5u, 0xFFFFFFFFu})
        EXPECT_EQ(text_of(type, 8), "") << type;
    // At the top of guest memory nothing is read past it.
    std::memset(guest_base + 0xFFFFFFFCull, 'e', 4);
    char out[kFsPathTextMax];
    // 100 bytes are asked for but only 4 are left below the top, so the text ends after them
    // without a 0 in guest memory.
    fs_path_text(3, 100, 0xFFFFFFFCu, out);
    EXPECT_STREQ(out, "eeee");
}

} // namespace

namespace {

using namespace fstest;

// The handles in the replies are the kernel's own: SendSyncRequest reaches
// the file session through them, with the command buffer in thread storage.
TEST_F(FsTest, RequestsThroughSendSyncRequest) {
    const uint32_t tls = 0x1FF80000;
    uint32_t *cmd = reinterpret_cast<uint32_t *>(guest_base + tls + kCommandBufferOffset);
    uint32_t user_handle = kernel_open_service_session("fs:USER");
    ASSERT_NE(user_handle, 0u);
    auto request = [&](uint32_t handle, const Words &words) {
        // The buffer is reused for every request, so the words of the last reply are cleared
        // before the new ones go in.
        std::memset(cmd, 0, 64 * 4);
        std::memcpy(cmd, words.data(), words.size() * 4);
        GuestContext ctx{};
        ctx.tpidruro = tls;
        ctx.r[0] = handle;
        svc_send_sync_request(&ctx, 0);
        // r0 tells only that the call reached a session. The service's own result is word 1 of the
        // reply, checked by the test after it returns.
        EXPECT_EQ(ctx.r[0], 0u);
        return Words(cmd, cmd + 5);
    };
    Words a = request(user_handle, {0x080C00C2, 4, 1, 0, 0, 0});
    ASSERT_EQ(a[1], 0u);
    GuestPath p = put_path(kFilePathAt, "/via.sav");
    // The archive handle from word 2 of the first reply goes in here, with 0 as its high word.
    Words f = request(user_handle, {0x08020100, 0, a[2], 0, p.type, p.size, 6, 0, 0, p.address});
    ASSERT_EQ(f[1], 0u);
    std::memcpy(guest_base + kBufferAt, "kept", 4);
    // Word 3 of the OpenFile reply, behind the 0x10, is the file session's handle. Sending to it
    // directly shows that the kernel knows the handle.
    EXPECT_EQ(request(f[3], {0x08030102, 0, 0, 4, 0, 0, kBufferAt})[2], 4u);
    EXPECT_EQ(request(f[3], {0x08040000})[2], 4u);
    // Read from the host while the session is still open, so the write did not wait for a close.
    EXPECT_EQ(tree.read_file("save/savedata/via.sav"), "kept");
}

} // namespace
