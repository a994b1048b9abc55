// Moving the user folder: a fixture tree with nested folders, a FIFO, links
// to a file and to an outside folder and two caches, checked with diff, stat
// and find rather than with our own walk.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "main/userdir.h"
#include "main/userdir_testing.h"
#include "support/harness.h"

namespace fs = std::filesystem;

namespace {

using kdtest::TempTree;

// Builds a throwaway tree with an old and a new place, runs the user folder functions on it, and
// holds the outcome against text from shell tools. A test makes its fixture first, changes it if
// need be, lists the source, then moves and compares. Failures come from a table of replaceable
// system steps: it starts as a copy of the real one and has a step swapped, so the rest of the
// move still works on real files. Only standard output is gathered, and a command that could not
// be started gives an empty string.
std::string shell(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Makes the parent folders too, so callers need not create them. A size of 0 still leaves an empty
// file, since opening for writing creates it.
void write_bytes(const fs::path &path, size_t size, char fill) {
    fs::create_directories(path.parent_path());
    FILE *f = std::fopen(path.c_str(), "wb");
    std::string chunk(size, fill);
    std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fclose(f);
}

// The fixture's files and their sizes: 5 MiB + 123 runs past one 4 MiB piece.
struct Fixture {
    TempTree tree;
    fs::path root, from, to, source, outside;

    // The order matters: the paths come first, and the files in kd must be written before the FIFO
    // and the link, because writing them creates that folder. The times are set last, as any later
    // write would give a file the current time again.
    Fixture() {
        root = tree.path();
        from = root / "old";
        to = root / "new";
        source = from / "user";
        outside = root / "outside";
        write_bytes(source / "kd" / "settings.ini", 300, 's');
        write_bytes(source / "native-save" / "savedata" / "00040000" / "slot1.bin", 4096, 'a');
        // 5,243,003 bytes: one piece of 4,194,304 and a rest of 1,048,699, so the copy loop has to
        // go round twice.
        write_bytes(source / "states" / "native-quick.state", (5u << 20) + 123, 'q');
        write_bytes(source / "mods" / "game" / "empty.txt", 0, 'e');
        fs::create_directories(source / "logs" / "empty-folder");
        // Opening a FIFO for reading blocks until a writer comes, so a copy that treated it as a
        // plain file would hang here.
        mkfifo((source / "kd" / "a-fifo").c_str(), 0644);
        fs::create_symlink(source / "kd" / "settings.ini", source / "kd" / "link-to-file");
        write_bytes(outside / "keep-me.txt", 10, 'k');
        fs::create_directory_symlink(outside, source / "link-to-outside");
        // The caches lie beside the user folder, not in it, so walking the user folder alone would
        // not find them.
        write_bytes(from / "trv_shaders.bin", 700, 'h');
        write_bytes(from / "trv_pipelines.bin", 900, 'p');
        write_bytes(from / "trv_.bin", 5, 'x'); // too short a name for a cache
        // The path points into the source folder, so a move has to rewrite it. No such game file
        // exists; only the text counts.
        write_game_path((source / "roms" / "game.3ds").generic_string());
        // Old times, so a copy that did not keep them shows.
        shell("find '" + from.string() + "' -type f -exec touch -h -d '2020-01-02 03:04:05' {} +");
    }
    // The space and CR LF at the end are deliberate: a reader has to trim them before it can
    // compare the path with the user folder.
    void write_game_path(const std::string &line) {
        FILE *f = std::fopen((source / "kd" / "game-path.txt").c_str(), "wb");
        std::fprintf(f, "%s \r\n", line.c_str());
        std::fclose(f);
    }
    // Every entry of S with its kind, size and time: the source must never change.
    std::string source_listing() const {
        // Sorted because find gives no fixed order. It covers the caches as well as the user
        // folder, and lists links as links without going through them.
        return shell("cd '" + from.string() + "' && find . -printf '%p %y %s %T@\\n' | sort");
    }
    // Work names stand directly in the destination, so one level is enough. If the destination was
    // never made or is a file, cd fails and the result is empty, which counts as nothing left
    // behind.
    std::string leftovers() const {
        return shell("cd '" + to.string() + "' 2>/dev/null && find . -maxdepth 1 -name '*moving*' | sort");
    }
};

TEST(Userdir, MeasureAgreesWithFind) {
    Fixture f;
    UserdirSize size = userdir_measure(f.from);
    // The pattern wants at least one character between "trv_" and ".bin", so trv_.bin with its 5
    // bytes is left out. Asking for plain files drops the FIFO and both links.
    std::string sizes = shell("cd '" + f.from.string() +
                              "' && { find user -type f -printf '%s\\n'; "
                              "find . -maxdepth 1 -type f -name 'trv_?*.bin' -printf '%s\\n'; }");
    uint64_t bytes = 0, files = 0;
    // Each size ends in a newline, so the search finds one every time and the loop stops exactly
    // at the end of the text.
    for (size_t at = 0; at < sizes.size();) {
        size_t nl = sizes.find('\n', at);
        bytes += std::stoull(sizes.substr(at, nl - at));
        files++;
        at = nl + 1;
    }
    EXPECT_EQ(size.bytes, bytes);
    EXPECT_EQ(size.files, files);
    EXPECT_EQ(size.files, 7u); // settings, game path, save, state, empty file, two caches
}

TEST(Userdir, AMoveCopiesChecksAndKeepsTheSource) {
    Fixture f;
    std::string before = f.source_listing();
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    // Starts with a value so that the check below proves the move clears it when nothing was set
    // aside.
    fs::path aside = "junk";
    std::string result = userdir_move(
        f.from, f.to, [&](uint64_t done, uint64_t total) { calls.emplace_back(done, total); }, &aside);
    ASSERT_EQ(result, "");
    EXPECT_TRUE(aside.empty());
    fs::path dest = f.to / "user";

    // Equal to the source but for the links and the FIFO, which are skipped.
    std::string diff = shell("diff -r --no-dereference -x game-path.txt '" + f.source.string() + "' '" + dest.string() +
                             "' | sed 's|" + f.source.string() + "|S|' | sort");
    // The empty folder and the empty file are not in this list, so both must have been copied.
    // game-path.txt is left out because its text is meant to differ.
    EXPECT_EQ(diff, "Only in S/kd: a-fifo\n"
                    "Only in S/kd: link-to-file\n"
                    "Only in S: link-to-outside\n")
        << diff;
    std::string times_old = shell("cd '" + f.source.string() +
                                  "' && find . -type f ! -name game-path.txt -exec stat -c '%n %Y' {} + | sort");
    std::string times_new = shell("cd '" + dest.string() +
                                  "' && find . -type f ! -name game-path.txt -exec stat -c '%n %Y' {} + | sort");
    EXPECT_EQ(times_new, times_old);
    // The rewritten line ends in a plain newline: the old space and CR are gone.
    EXPECT_EQ(shell("cat '" + (dest / "kd" / "game-path.txt").string() + "'"),
              (dest / "roms" / "game.3ds").generic_string() + "\n");

    // Listing hidden names too shows that no work file stayed behind, and that trv_.bin was not
    // taken along.
    EXPECT_EQ(shell("cd '" + f.to.string() + "' && ls -A | sort"), "trv_pipelines.bin\ntrv_shaders.bin\nuser\n");
    EXPECT_EQ(shell("cmp '" + (f.from / "trv_shaders.bin").string() + "' '" + (f.to / "trv_shaders.bin").string() +
                    "' && echo same"),
              "same\n");
    EXPECT_EQ(f.source_listing(), before);
    EXPECT_EQ(shell("ls '" + f.outside.string() + "'"), "keep-me.txt\n");

    // Pieces of at most 4 MiB, one call each: the big state takes two.
    UserdirSize size = userdir_measure(f.from);
    ASSERT_FALSE(calls.empty());
    // Two calls for the state and one each for the settings, game path, save and two caches make
    // 7. The empty file adds none: a call for it would repeat the last value and break the strict
    // rise checked below.
    EXPECT_LE(calls.size(), 7u);
    for (size_t i = 0; i < calls.size(); i++) {
        EXPECT_EQ(calls[i].second, size.bytes);
        if (i > 0) {
            EXPECT_GT(calls[i].first, calls[i - 1].first);
        }
    }
    EXPECT_EQ(calls.back().first, size.bytes);
}

TEST(Userdir, AnExistingDestinationIsSetAside) {
    Fixture f;
    write_bytes(f.to / "user" / "old-file.txt", 3, 'o');
    fs::path aside;
    ASSERT_EQ(userdir_move(f.from, f.to, nullptr, &aside), "");
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(aside.parent_path(), f.to);
    std::string name = aside.filename().string();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(name.rfind("user-before-", 0), 0u) << name;
    // The time in the name varies, so only its length is held against a sample.
    EXPECT_EQ(name.size(), std::string("user-before-2026-12-27_18-04-35").size()) << name;
    EXPECT_TRUE(fs::exists(aside / "old-file.txt"));
    EXPECT_FALSE(fs::exists(f.to / "user" / "old-file.txt"));
}

TEST(Userdir, AGamePathOutsideTheUserFolderStays) {
    Fixture f;
    f.write_game_path("/games/elsewhere.3ds");
    // Both the progress callback and the place for the set-aside path may be null.
    ASSERT_EQ(userdir_move(f.from, f.to, nullptr, nullptr), "");
    EXPECT_EQ(shell("cat '" + (f.to / "user" / "kd" / "game-path.txt").string() + "'"),
              "/games/elsewhere.3ds \r\n");
}

// Each row changes the fixture once and must fail with its sentence, leaving
// the source as it was and nothing half-moved in T.
TEST(Userdir, FailuresLeaveNoPartialCopy) {
    // The paths and the message are functions because each row runs on a new fixture with its own
    // root. A null change leaves the fixture as built.
    struct Row {
        const char *name;
        std::function<void(Fixture &)> change;
        std::function<fs::path(Fixture &)> from, to;
        UserdirSystem system;
        std::function<std::string(Fixture &)> message;
    };
    auto from = [](Fixture &f) { return f.from; };
    auto to = [](Fixture &f) { return f.to; };
    UserdirSystem real = userdir_real_system();
    // A fixed amount of free space keeps the row with the growing file from depending on the disk
    // the tests run on.
    UserdirSystem one_gib = real;
    one_gib.space_available = [](const fs::path &, uint64_t *available) {
        *available = 1ull << 30;
        return true;
    };
    // 60 MiB is far more than the 5 MiB the fixture takes, yet the move must refuse: it wants a
    // reserve on top of the size.
    UserdirSystem small = real;
    small.space_available = [](const fs::path &, uint64_t *available) {
        *available = 60u << 20;
        return true;
    };
    UserdirSystem no_aside = real;
    // Fails just the rename that takes an existing user folder out of the way. The copy is called
    // user.moving at that point, so its own rename would pass.
    no_aside.rename = [](const fs::path &a, const fs::path &b, std::error_code &ec) {
        if (a.filename() == "user")
            ec = std::make_error_code(std::errc::permission_denied);
        else
            fs::rename(a, b, ec);
    };
    UserdirSystem no_place = real;
    // Here setting the old folder aside succeeds and the next step fails, so the move has to undo
    // a rename it has already done. That way back goes through this function too, under another
    // name, and is let through.
    no_place.rename = [](const fs::path &a, const fs::path &b, std::error_code &ec) {
        if (a.filename() == "user.moving")
            ec = std::make_error_code(std::errc::no_space_on_device);
        else
            fs::rename(a, b, ec);
    };
    UserdirSystem changed_copy = real;
    // The same size, one byte other: only a look at the bytes tells.
    changed_copy.copied = [](const fs::path &moving) {
        // Opened for update, so the file is not cut to nothing. Offset 4000 lies within its 4096
        // bytes of 'a', so the size stays.
        FILE *g = std::fopen((moving / "native-save" / "savedata" / "00040000" / "slot1.bin").c_str(), "r+b");
        std::fseek(g, 4000, SEEK_SET);
        std::fputc('b', g);
        std::fclose(g);
    };
    UserdirSystem changed_cache = real;
    changed_cache.copied = [](const fs::path &moving) {
        // A cache is copied under its own name plus ".moving", next to the folder being filled and
        // not inside it.
        FILE *g = std::fopen((moving.parent_path() / "trv_pipelines.bin.moving").c_str(), "r+b");
        std::fputc('P', g);
        std::fclose(g);
    };
    UserdirSystem no_disk = real;
    // The function returns an errno value, 0 for success. One failing subfolder is enough to fail
    // the whole move.
    no_disk.sync_folder = [](const fs::path &folder) { return folder.filename() == "states" ? EIO : 0; };
    Row rows[] = {
        {"a copied file whose bytes differ", nullptr, from, to, changed_copy,
         [](Fixture &) { return std::string("native-save/savedata/00040000/slot1.bin is not the same as the original."); }},
        {"a cache copy whose bytes differ", nullptr, from, to, changed_cache,
         [](Fixture &) { return std::string("trv_pipelines.bin is not the same as the original."); }},
        {"a folder of the copy that does not reach the disk", nullptr, from, to, no_disk,
         [](Fixture &) { return std::string("The copy could not be written to disk (Input/output error)."); }},
        {"no user folder", [](Fixture &f) { fs::rename(f.source, f.from / "elsewhere"); }, from, to, real,
         [](Fixture &f) { return "There is no user folder at " + f.source.string() + "."; }},
        {"the same folder", nullptr, from, from, real,
         [](Fixture &) { return std::string("The user folder is there already."); }},
        {"into the user folder itself", nullptr, from, [](Fixture &f) { return f.source / "sub"; }, real,
         [](Fixture &) { return std::string("The user folder cannot be moved into itself."); }},
        {"from inside the destination's user folder",
         [](Fixture &f) { write_bytes(f.to / "user" / "inner" / "user" / "file.txt", 1, 'i'); },
         [](Fixture &f) { return f.to / "user" / "inner"; }, to, real,
         [](Fixture &) { return std::string("The user folder cannot be moved into itself."); }},
        {"not enough room", nullptr, from, to, small,
         [](Fixture &) {
             // The fixture takes slightly over 5 MiB and is given as 6 MB, so the needed size is
             // rounded up here.
             return std::string("Not enough room: the user folder takes 6 MB, and 60 MB is free there.");
         }},
        {"a destination that is a file",
         [](Fixture &f) { write_bytes(f.to, 1, 'f'); }, from, to, real,
         [](Fixture &f) {
             return "Could not make a folder at " + f.to.string() + " (Not a directory).";
         }},
        {"a source file that grows while it is copied", nullptr, from, to, one_gib,
         [](Fixture &) { return std::string("states/native-quick.state was not copied whole."); }},
        {"an existing user folder that cannot be set aside",
         [](Fixture &f) { write_bytes(f.to / "user" / "old.txt", 1, 'o'); }, from, to, no_aside,
         [](Fixture &f) {
             return "A user folder is at " + (f.to / "user").string() +
                    " already, and it could not be set aside (Permission denied).";
         }},
        {"the copy cannot be put in place",
         [](Fixture &f) { write_bytes(f.to / "user" / "old.txt", 1, 'o'); }, from, to, no_place,
         [](Fixture &) { return std::string("The copy could not be put in place (No space left on device)."); }},
    };
    for (Row &row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        if (row.change)
            row.change(f);
        // Taken after the row's change, so that only what the move itself does can make a
        // difference.
        std::string before = f.source_listing();
        // Chosen by a word in the row's name, as is the check for the folder put back below.
        // Renaming those rows would silently change what is tested.
        bool grow = std::string(row.name).find("grows") != std::string::npos;
        fs::path state = f.source / "states" / "native-quick.state";
        UserdirProgress progress = nullptr;
        if (grow)
            progress = [&](uint64_t, uint64_t) {
                // Each progress call adds 4 bytes to the state. As the state needs two pieces, at
                // least one call comes while it is still being copied, and it ends up longer than
                // when it was measured.
                FILE *g = std::fopen(state.c_str(), "ab");
                std::fputs("more", g);
                std::fclose(g);
            };
        fs::path aside;
        std::string result = userdir_move_with(row.from(f), row.to(f), progress, &aside, row.system);
        EXPECT_EQ(result, row.message(f));
        // The growing row is left out because its callback changes the source on purpose.
        if (!grow) {
            EXPECT_EQ(f.source_listing(), before);
        }
        EXPECT_EQ(f.leftovers(), "");
        if (std::string(row.name).find("put in place") != std::string::npos) {
            // The folder set aside for the move is back where it was.
            EXPECT_TRUE(fs::exists(f.to / "user" / "old.txt"));
            EXPECT_TRUE(aside.empty());
        }
    }
}

// Every folder of the copy and the destination itself are flushed before
// the copy takes the user folder's name, and the destination once more after.
TEST(Userdir, TheCopyIsOnDiskBeforeItIsPutInPlace) {
    Fixture f;
    // Flushes and renames go into one list, so their order can be read from their positions.
    std::vector<std::string> events;
    UserdirSystem system = userdir_real_system();
    system.sync_folder = [&](const fs::path &folder) {
        events.push_back("sync " + folder.lexically_relative(f.root).generic_string());
        // Reports success without flushing anything: only the order of the calls is of interest
        // here.
        return 0;
    };
    system.rename = [&](const fs::path &a, const fs::path &b, std::error_code &ec) {
        events.push_back("rename " + a.filename().string());
        fs::rename(a, b, ec);
    };
    ASSERT_EQ(userdir_move_with(f.from, f.to, nullptr, nullptr, system), "");
    // The folders the copy holds, found by find(1) in the result.
    std::vector<std::string> folders = kdtest::lines_of(
        shell("cd '" + f.root.string() + "' && find new/user -type d | sed 's|^new/user|new/user.moving|' | sort"));
    // An event that never happened gives the size of the list, which is not below any real
    // position, so a forgotten flush fails the comparisons below.
    auto at = [&](const std::string &e) {
        return size_t(std::find(events.begin(), events.end(), e) - events.begin());
    };
    const size_t placed = at("rename user.moving");
    // Must hold first: if the rename were not in the list, its position would be the list's size
    // and every recorded flush would seem to come before it.
    ASSERT_LT(placed, events.size());
    ASSERT_FALSE(folders.empty());
    for (const std::string &folder : folders)
        EXPECT_LT(at("sync " + folder), placed) << folder;
    // This finds the first flush of the destination; the next check wants one more as the very
    // last event, after the rename.
    EXPECT_LT(at("sync new"), placed);
    EXPECT_EQ(events.back(), "sync new");
    EXPECT_EQ(shell("diff -r '" + f.source.string() + "/native-save' '" + (f.to / "user" / "native-save").string() +
                    "' && echo same"),
              "same\n");
}

TEST(Userdir, CopyFileFailures) {
    TempTree t;
    fs::path root = t.path();
    write_bytes(root / "source.bin", 100, 'z');
    fs::create_directory(root / "a-folder");
    // Opening a folder for reading works on Linux and the read then fails, which reaches the read
    // error apart from the open error. /dev/full opens normally and refuses the data with "no
    // space left". The copy does not create the destination's parent folder.
    struct Row {
        const char *name;
        fs::path source, destination;
        std::string result;
    } rows[] = {
        {"a missing source", root / "missing", root / "out1", "could not be read"},
        {"a destination folder that is not there", root / "source.bin", root / "no" / "out", "could not be written"},
        {"a full device", root / "source.bin", "/dev/full", "could not be written (the place is full or was taken out)"},
        {"a source that reads with an error", root / "a-folder", root / "out2", "could not be read"},
        {"a good copy", root / "source.bin", root / "out3", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        uint64_t done = 0;
        EXPECT_EQ(userdir_copy_file(row.source, row.destination, &done, 100, nullptr), row.result);
    }
}

TEST(Userdir, RemoveOldAndRestoreNeverFollowLinks) {
    Fixture f;
    // Takes the folder that holds the user folder, and removes the caches beside it as well. The
    // link to the outside folder must go as a link, with its target's content untouched.
    EXPECT_EQ(userdir_remove_old(f.from), "");
    EXPECT_FALSE(fs::exists(f.source));
    EXPECT_FALSE(fs::exists(f.from / "trv_shaders.bin"));
    EXPECT_TRUE(fs::exists(f.from / "trv_.bin"));
    EXPECT_EQ(shell("ls '" + f.outside.string() + "'"), "keep-me.txt\n");

    // A second fixture, since the first has lost its user folder.
    Fixture g;
    write_bytes(g.root / "aside" / "back.txt", 4, 'b');
    // The folder set aside replaces the present user folder and is not merged into it, so kd must
    // be gone afterwards.
    userdir_restore(g.from, g.root / "aside");
    EXPECT_TRUE(fs::exists(g.source / "back.txt"));
    EXPECT_FALSE(fs::exists(g.source / "kd"));
    EXPECT_EQ(shell("ls '" + g.outside.string() + "'"), "keep-me.txt\n");
}

TEST(Userdir, FormatSize) {
    // Units are powers of 1024. 3 << 19 is 1.5 MiB and gives 2 MB; one byte under 1 GiB still
    // counts in MB and rounds to 1024; from 1 GiB on there is one decimal, so 3 << 29 gives 1.5
    // GB.
    struct Row {
        uint64_t bytes;
        const char *text;
    } rows[] = {
        {0, "0 MB"}, // 0.5 rounds to even
        {3u << 19, "2 MB"},
        {(1ull << 30) - 1, "1024 MB"},
        {1ull << 30, "1.0 GB"},
        {3ull << 29, "1.5 GB"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(format_size(row.bytes), row.text) << row.bytes;
}

} // namespace
