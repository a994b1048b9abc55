/*
 * Moves the user folder and the trv_ cache files beside it to another place by copying, checking
 * and then renaming. The copy grows under a temporary name, is compared byte for byte with the
 * original and is written to disk before it takes the final name, so a failure up to that point
 * leaves both the source and a folder already at the destination as they were. The source is not
 * deleted by the move: userdir_remove_old does that as a separate call, and userdir_restore undoes
 * a finished move at the destination. Functions that can fail return a message, empty on success.
 * The file system calls that tests need to replace come in through UserdirSystem.
 */
#include "main/userdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>

#include "main/fixed_text.h"
#include "main/userdir_testing.h"

namespace fs = std::filesystem;

namespace {

// 4 MiB, the most that one step of a copy handles and the size of the buffer from copy_buffer.
constexpr size_t kPiece = 4u << 20;
// 64 MiB that must be free beyond the measured bytes before a move starts.
constexpr uint64_t kRoomMargin = 0x4000000;
constexpr const char *kWrittenLong = "could not be written (the place is full or was taken out)";

// One copy buffer per thread, made on first use, freed when the thread ends.
char *copy_buffer() {
    // Everything on one thread shares this buffer, so its contents last only until the next copy
    // or comparison there.
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer)
        buffer.reset(new char[kPiece]);
    return buffer.get();
}

// By the entry's own type, never following a link: only these two are moved.
enum class Kind { Folder, File, Other };

// A link, a device or an entry whose type cannot be read is Other. The measuring, the copying and
// the checking all go by this answer, which keeps their file counts comparable.
Kind kind_of(const fs::directory_entry &entry) {
    std::error_code ec;
    fs::file_status st = entry.symlink_status(ec);
    if (ec)
        return Kind::Other;
    if (st.type() == fs::file_type::directory)
        return Kind::Folder;
    return st.type() == fs::file_type::regular ? Kind::File : Kind::Other;
}

// Compares whole path components after resolving links and dots, so "/a/user2" does not lie within
// "/a/user", while a path does lie within itself. The paths need not exist in full. A path that
// cannot be resolved counts as not within.
bool lies_within(const fs::path &inner, const fs::path &outer) {
    std::error_code ec;
    fs::path a = fs::weakly_canonical(inner, ec);
    if (ec)
        return false;
    fs::path b = fs::weakly_canonical(outer, ec);
    if (ec)
        return false;
    auto ai = a.begin(), bi = b.begin();
    for (; bi != b.end(); ++ai, ++bi) {
        // A path written with a separator at its end has an empty last component, which inner need
        // not have.
        if (bi->empty() && std::next(bi) == b.end())
            break; // a trailing separator
        if (ai == a.end() || *ai != *bi)
            return false;
    }
    return true;
}

// f_bavail counts the blocks that an ordinary user may fill, leaving out those reserved for root.
// It is widened before the multiplication so that the product is made in 64 bits.
bool space_at(const fs::path &where, uint64_t *available) {
    struct statvfs st;
    if (statvfs(where.c_str(), &st) != 0)
        return false;
    *available = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    return true;
}

void real_rename(const fs::path &from, const fs::path &to, std::error_code &ec) { fs::rename(from, to, ec); }

// A file's own fsync does not ensure that its name in the folder is on disk; this does that for
// the names. Returns 0 or the errno value.
int real_sync_folder(const fs::path &folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // errno is saved before close, which could change it.
    int result = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return result;
}

// Two files' bytes, piece by piece: true when they are the same.
bool same_contents(const fs::path &a, const fs::path &b) {
    // A file that cannot be opened or read makes the answer false, so the caller treats doubt as a
    // difference.
    int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
    int fb = fa < 0 ? -1 : open(b.c_str(), O_RDONLY | O_CLOEXEC);
    bool same = fa >= 0 && fb >= 0;
    char *left = copy_buffer();
    std::unique_ptr<char[]> right(same ? new char[kPiece / 4] : nullptr);
    while (same) {
        // Reads 1 MiB at a time, a quarter of the shared buffer, to match the size of right.
        ssize_t n = read(fa, left, kPiece / 4);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            same = false;
            break;
        }
        ssize_t got = 0;
        // A read may return fewer bytes than asked for, so b is read until it has as many as a
        // gave, or ends. Without this loop a short read would look like a difference.
        while (got < n) {
            ssize_t m = read(fb, right.get() + got, static_cast<size_t>(n - got));
            if (m < 0 && errno == EINTR)
                continue;
            if (m <= 0)
                break;
            got += m;
        }
        if (got != n || std::memcmp(left, right.get(), static_cast<size_t>(n)) != 0) {
            same = false;
            break;
        }
        if (n == 0) {
            // Both at their end: the second must have nothing more.
            char extra;
            ssize_t m;
            do
                m = read(fb, &extra, 1);
            while (m < 0 && errno == EINTR);
            same = m == 0;
            break;
        }
    }
    if (fa >= 0)
        close(fa);
    if (fb >= 0)
        close(fb);
    return same;
}

std::string set_aside_name() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, "user-before-%Y-%m-%d_%H-%M-%S", &local);
    return text;
}

// A saved dump path that pointed into the old user folder follows it; the file
// is replaced by rename so that a failed write keeps the old line.
void move_game_path(const fs::path &old_user, const fs::path &new_user) {
    // Works on the copy in the new folder; the file in the old folder keeps its line.
    fs::path file = new_user / "kd" / "game-path.txt";
    std::ifstream in(file, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line))
        return;
    in.close();
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    // The slash at the end keeps "/a/user2/g" from matching "/a/user". For "/a/user/d/g" the 8
    // characters of "/a/user/" are cut off and "d/g" is put behind the new folder.
    std::string prefix = old_user.generic_string() + "/";
    if (line.compare(0, prefix.size(), prefix) != 0)
        return;
    std::string moved = (new_user / line.substr(prefix.size())).generic_string() + "\n";
    fs::path tmp = file;
    tmp += ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // A short write counts as a failure, and the bytes are on disk before the rename makes them
    // the real file.
    bool ok = write(fd, moved.data(), moved.size()) == static_cast<ssize_t>(moved.size()) && fsync(fd) == 0;
    // close stands first so that it runs even when the write has failed.
    ok = close(fd) == 0 && ok;
    std::error_code ec;
    if (ok)
        fs::rename(tmp, file, ec);
    if (!ok || ec)
        fs::remove(tmp, ec);
}

} // namespace

// Looks only at the files directly in base, not in its folders. A walk that meets an error ends
// early with what it has found.
std::vector<fs::path> userdir_cache_files(const fs::path &base) {
    std::vector<fs::path> caches;
    std::error_code ec;
    fs::directory_iterator it(base, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // More than 8 characters means at least one between "trv_" and ".bin": "trv_a.bin" is
        // taken, "trv_.bin" is not. A copy that ends in ".moving" is not taken either.
        if (name.size() > 8 && name.compare(0, 4, "trv_") == 0 &&
            name.compare(name.size() - 4, 4, ".bin") == 0 && kind_of(*it) == Kind::File)
            caches.push_back(it->path());
    }
    return caches;
}

// Counts by the same rules as the copying in userdir_move_with, because that function compares the
// two counts at its end. Change both together.
UserdirSize userdir_measure(const fs::path &base) {
    UserdirSize size;
    std::error_code ec;
    fs::recursive_directory_iterator it(base / "user", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (kind_of(*it) != Kind::File)
            continue;
        std::error_code size_ec;
        uint64_t bytes = it->file_size(size_ec);
        if (!size_ec)
            size.bytes += bytes;
        // A file whose size cannot be read is still counted, since the move will try to copy it.
        size.files++;
    }
    for (const fs::path &cache : userdir_cache_files(base)) {
        std::error_code size_ec;
        uint64_t bytes = fs::file_size(cache, size_ec);
        if (!size_ec)
            size.bytes += bytes;
        size.files++;
    }
    return size;
}

// Returns an empty text or the end of a sentence, which the caller puts after the file's name.
// done runs on across files and is raised after each piece, so progress sees the sum for the whole
// move.
std::string userdir_copy_file(const fs::path &source, const fs::path &destination, uint64_t *done,
                              uint64_t total, const UserdirProgress &progress) {
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return "could not be read";
    int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return "could not be written";
    }
    char *buffer = copy_buffer();
    uint64_t copied = 0;
    bool read_failed = false, write_failed = false;
    // Read no further than the size at the start: a file that keeps growing
    // (a log being written) would otherwise be chased forever. The size check
    // below then finds it not copied whole.
    struct stat at_start{};
    read_failed = fstat(in, &at_start) != 0;
    uint64_t remaining = read_failed ? 0 : static_cast<uint64_t>(at_start.st_size);
    // The kernel copies a piece without it passing through our buffer where
    // the file system allows; elsewhere read and write do it.
    bool in_kernel = true;
    while (remaining > 0) {
        // A file of 10 MiB goes in pieces of 4, 4 and 2 MiB.
        size_t want = remaining < kPiece ? remaining : kPiece;
        if (in_kernel) {
            // With null offsets the call uses and advances the positions of both descriptors, so
            // read and write can take over at the right byte if a later call is refused.
            ssize_t n = copy_file_range(in, nullptr, out, nullptr, want, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n > 0) {
                copied += static_cast<uint64_t>(n);
                remaining -= static_cast<uint64_t>(n);
                *done += static_cast<uint64_t>(n);
                if (progress)
                    progress(*done, total);
                continue;
            }
            // The source ended before its size at the start was reached; the checks after the loop
            // decide what that means.
            if (n == 0)
                break;
            // A full, broken or over-quota drive would fail with plain writes as well, so these
            // end the copy. Other errors lead to the fallback.
            if (errno == ENOSPC || errno == EIO || errno == EDQUOT) {
                write_failed = true;
                break;
            }
            in_kernel = false; // not offered here: fall back for the rest
        }
        ssize_t n = read(in, buffer, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            read_failed = true;
            break;
        }
        if (n == 0)
            break;
        // write may take only a part of the piece, so it goes on from at until the whole piece is
        // out.
        for (ssize_t at = 0; at < n;) {
            ssize_t w = write(out, buffer + at, static_cast<size_t>(n - at));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                write_failed = true;
                break;
            }
            at += w;
        }
        if (write_failed)
            break;
        copied += static_cast<uint64_t>(n);
        remaining -= static_cast<uint64_t>(n);
        *done += static_cast<uint64_t>(n);
        if (progress)
            progress(*done, total);
    }
    struct stat source_stat{};
    // Asked again after the copy: a source that has grown in the meantime now has a size above
    // copied and is refused below.
    bool source_ok = fstat(in, &source_stat) == 0;
    close(in);
    // On disk before the move can report success: the source may be
    // removed right after it.
    if (!write_failed && !read_failed && fsync(out) != 0)
        write_failed = true;
    // Closing can report a late write error, so its result is kept and checked.
    bool closed = close(out) == 0;
    if (write_failed)
        return kWrittenLong;
    if (read_failed)
        return "could not be read";
    if (!closed)
        return kWrittenLong;
    struct stat destination_stat{};
    if (!source_ok || stat(destination.c_str(), &destination_stat) != 0 ||
        static_cast<uint64_t>(source_stat.st_size) != copied ||
        static_cast<uint64_t>(destination_stat.st_size) != copied)
        return "was not copied whole";
    // The copy keeps the source's modification time, while UTIME_OMIT leaves the access time
    // alone. The result is not checked: the contents are already whole at this point.
    timespec times[2] = {{0, UTIME_OMIT}, source_stat.st_mtim};
    utimensat(AT_FDCWD, destination.c_str(), times, 0);
    return "";
}

// Clears away what a move has built so far, the folder and the cache copies with ".moving" at
// their end, and hands the message back so that callers can return it in one step. It does not
// touch the source, the destination's user folder or the finished caches there.
std::string userdir_abort(const fs::path &moving, const fs::path &from, const fs::path &to,
                          const std::string &message) {
    std::error_code ec;
    fs::remove_all(moving, ec); // never follows links
    for (const fs::path &cache : userdir_cache_files(from)) {
        fs::path copy = to / cache.filename();
        copy += ".moving";
        fs::remove(copy, ec);
    }
    return message;
}

// Here a MB is 1048576 bytes and a GB 1073741824, which is also the border between the two:
// 1610612736 bytes divide to 1.5 and are shown in GB.
std::string format_size(uint64_t bytes) {
    if (bytes < 0x40000000ull)
        return std::string(fixed_text(static_cast<double>(bytes) / 1048576.0 + 0.5, 0).s) + " MB";
    return std::string(fixed_text(static_cast<double>(bytes) / 1073741824.0, 1).s) + " GB";
}

// The last entry, the hook called between the copying and the checking, stays null in real use.
UserdirSystem userdir_real_system() { return {space_at, real_rename, real_sync_folder, nullptr}; }

// space_available and copied may be null in system; rename and sync_folder are called without a
// test and must be set. set_aside may be null, and otherwise receives the new path of a user
// folder that was already at the destination, or an empty path.
std::string userdir_move_with(const fs::path &from_given, const fs::path &to_given,
                              const UserdirProgress &progress, fs::path *set_aside,
                              const UserdirSystem &system) {
    if (set_aside)
        set_aside->clear();
    std::error_code ec;
    // Made absolute and free of dots as text, so that "/a/b/../c" and "/a/c" give the same paths
    // in the messages and in move_game_path.
    fs::path from = fs::absolute(from_given, ec).lexically_normal();
    fs::path to = fs::absolute(to_given, ec).lexically_normal();
    // moving lies beside dest in the same folder, so that putting it in place is one rename and
    // not a second copy.
    fs::path source = from / "user", dest = to / "user", moving = to / "user.moving";
    if (!fs::is_directory(source, ec))
        return "There is no user folder at " + source.string() + ".";
    // Compares the folders themselves, so a link or another spelling of the same place is found.
    // If to does not exist yet, the answer is false and the move goes on.
    if (fs::equivalent(from, to, ec))
        return "The user folder is there already.";
    // The walk would copy the copy into itself, or the last rename would take the source away.
    if (lies_within(to, source) || lies_within(from, dest))
        return "The user folder cannot be moved into itself.";

    fs::create_directories(to, ec);
    // Measured before copying: the total for progress and the file count for the last check both
    // come from here.
    UserdirSize measured = userdir_measure(from);
    uint64_t available = 0;
    // 100 MiB of files need 164 MiB free. When the free space cannot be found out, the move goes
    // on, and a full drive shows up as a failed copy.
    if (system.space_available && system.space_available(to, &available) &&
        available < measured.bytes + kRoomMargin)
        return "Not enough room: the user folder takes " + format_size(measured.bytes) + ", and " +
               format_size(available) + " is free there.";

    auto abort = [&](const std::string &message) { return userdir_abort(moving, from, to, message); };
    // Removes what an interrupted earlier move may have left, which would otherwise be checked and
    // counted as part of this copy.
    fs::remove_all(moving, ec);
    ec.clear();
    fs::create_directories(moving, ec);
    if (ec && !fs::is_directory(moving))
        return abort("Could not make a folder at " + to.string() + " (" + ec.message() + ").");

    uint64_t done = 0, copied = 0;
    fs::recursive_directory_iterator it(source, ec), end;
    // A folder comes before its contents in this walk, so the folder for each file already exists
    // in the copy. Links to folders are not entered.
    for (; !ec && it != end; it.increment(ec)) {
        // "/a/user/kd/x" relative to "/a/user" is "kd/x", the same place below moving.
        fs::path rel = it->path().lexically_relative(source);
        Kind kind = kind_of(*it);
        if (kind == Kind::Folder) {
            std::error_code make_ec;
            fs::create_directories(moving / rel, make_ec);
            if (make_ec)
                return abort("Could not make " + rel.generic_string() + " there (" + make_ec.message() + ").");
        } else if (kind == Kind::File) {
            std::string failure = userdir_copy_file(it->path(), moving / rel, &done, measured.bytes, progress);
            if (!failure.empty())
                return abort(rel.generic_string() + " " + failure + ".");
            copied++;
        }
    }
    // A walk that fails also ends the loop, so without this test a folder read halfway would pass
    // as finished.
    if (ec)
        return abort("Could not read the user folder (" + ec.message() + ").");

    // This one list serves the copying, the comparison and the renaming of the caches, even if
    // files are added meanwhile.
    std::vector<fs::path> caches = userdir_cache_files(from);
    for (const fs::path &cache : caches) {
        fs::path copy = to / cache.filename();
        // The cache waits under this name, so that one already at the destination stays until the
        // new folder is in place.
        copy += ".moving";
        std::string failure = userdir_copy_file(cache, copy, &done, measured.bytes, progress);
        if (!failure.empty())
            return abort(cache.filename().string() + " " + failure + ".");
        copied++;
    }

    if (system.copied)
        system.copied(moving);
    uint64_t checked = 0;
    fs::recursive_directory_iterator check(moving, ec);
    for (; !ec && check != end; check.increment(ec)) {
        if (kind_of(*check) != Kind::File)
            continue;
        fs::path rel = check->path().lexically_relative(moving);
        std::error_code a_ec, b_ec;
        // Comparing sizes first is cheap and gives a clearer message than the comparison of the
        // contents that follows.
        uint64_t copy_size = check->file_size(a_ec);
        uint64_t original_size = fs::file_size(source / rel, b_ec);
        if (a_ec || b_ec || copy_size != original_size)
            return abort(rel.generic_string() + " is not the same size as the original.");
        // The old folder may be removed on the strength of this check.
        if (!same_contents(check->path(), source / rel))
            return abort(rel.generic_string() + " is not the same as the original.");
        checked++;
    }
    if (ec)
        return abort("Could not read the user folder (" + ec.message() + ").");
    for (const fs::path &cache : caches) {
        fs::path copy = to / cache.filename();
        copy += ".moving";
        if (!same_contents(copy, cache))
            return abort(cache.filename().string() + " is not the same as the original.");
    }
    // With 12 files in the folder and 2 caches, measured and copied must both be 14 and checked
    // 12. This catches a file that came or went between measuring and copying.
    if (measured.files != copied || measured.files != checked + caches.size())
        return abort("The copy has " + std::to_string(checked) + " files of " + std::to_string(measured.files) +
                     ".");

    // Every folder of the copy, then the destination that holds it and the
    // cache copies, on disk before the copy takes the user folder's place.
    std::vector<fs::path> folders = {moving};
    fs::recursive_directory_iterator walk(moving, ec);
    for (; !ec && walk != end; walk.increment(ec))
        if (kind_of(*walk) == Kind::Folder)
            folders.push_back(walk->path());
    if (ec)
        return abort("Could not read the user folder (" + ec.message() + ").");
    // Placed last, so the folders inside the copy are on disk before the one that names it.
    folders.push_back(to);
    for (const fs::path &folder : folders)
        if (int err = system.sync_folder(folder))
            return abort("The copy could not be written to disk (" + std::generic_category().message(err) + ").");

    fs::path aside;
    // symlink_status sees a link itself, so even a link that leads nowhere counts as being in the
    // way.
    if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found) {
        aside = to / set_aside_name();
        std::error_code rename_ec;
        // The folder already there is renamed, not deleted, so that userdir_restore can bring it
        // back.
        system.rename(dest, aside, rename_ec);
        if (rename_ec)
            return abort("A user folder is at " + dest.string() + " already, and it could not be set aside (" +
                         rename_ec.message() + ").");
        if (set_aside)
            *set_aside = aside;
    }
    std::error_code place_ec;
    system.rename(moving, dest, place_ec);
    if (place_ec) {
        if (!aside.empty()) {
            std::error_code back_ec;
            // Goes straight to fs::rename, so a replaced system.rename that fails does not block
            // the way back. set_aside is cleared only if this works; otherwise it still tells the
            // caller where the old folder is.
            fs::rename(aside, dest, back_ec);
            if (set_aside && !back_ec)
                set_aside->clear();
        }
        return abort("The copy could not be put in place (" + place_ec.message() + ").");
    }
    // Done after the folder's rename, the last step that can abort, so an aborted move leaves the
    // caches at the destination alone.
    for (const fs::path &cache : caches) {
        fs::path target = to / cache.filename(), copy = target;
        copy += ".moving";
        fs::remove(target, ec);
        fs::rename(copy, target, ec);
    }
    // Needs the copy under its final name, because it opens the file through dest.
    move_game_path(source, dest);
    // The renames themselves: a failure here leaves the copy whole under
    // either name, so it is not reported.
    system.sync_folder(to);
    return "";
}

std::string userdir_move(const fs::path &from, const fs::path &to, const UserdirProgress &progress,
                         fs::path *set_aside) {
    return userdir_move_with(from, to, progress, set_aside, userdir_real_system());
}

// Meant for after a successful move, with base as the old place. The result goes by whether the
// user folder's name is gone, so a folder that never existed also counts as removed.
std::string userdir_remove_old(const fs::path &base) {
    std::error_code ec;
    fs::path user = base / "user";
    fs::remove_all(user, ec); // never follows links: a link to an outside folder keeps that folder whole
    for (const fs::path &cache : userdir_cache_files(base))
        fs::remove(cache, ec);
    if (fs::symlink_status(user, ec).type() != fs::file_type::not_found)
        return "Some of the old user folder at " + user.string() + " could not be removed.";
    return "";
}

// base is the destination of the move, and set_aside the path that the move reported. The moved
// copy is deleted first, because a rename cannot replace a folder that has contents. With an empty
// set_aside there was no earlier folder, and base is left without one.
void userdir_restore(const fs::path &base, const fs::path &set_aside) {
    std::error_code ec;
    fs::remove_all(base / "user", ec);
    if (!set_aside.empty())
        fs::rename(set_aside, base / "user", ec);
}
