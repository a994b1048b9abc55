// Stored and deflated entries of a zip without the 64-bit extension, read
// through the central directory; the local headers' sizes are never trusted.
#include "textures/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "main/file_io.h"

namespace fs = std::filesystem;

namespace {

// Unpacks one top-level folder of a zip file into a given directory and returns an empty string or
// a message to show. It finds the end record in the file's tail, loads the whole directory into
// memory, then walks its records in order. A record whose name passes the path checks becomes a
// folder or goes to an extractor, which copies or inflates it through two buffers reused between
// entries. Sizes and checksum come from the directory and are compared with what was produced. The
// first hard error ends the run.
constexpr size_t kPiece = 262144;
constexpr uint64_t kEndRecord = 22;
// The end record closes with a comment whose length is a 16-bit field, so the record starts within
// the last 22 + 65535 = 65557 bytes.
constexpr uint64_t kTailMax = kEndRecord + 65535;
constexpr size_t kDirRecord = 46;
constexpr size_t kLocalHeader = 30;
constexpr uint32_t kNoValue = 0xFFFFFFFFu;

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift: a byte of 0x80 or more shifted by 24 would not fit a
// signed int.
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Owns the descriptor and closes it on every return path. Copying is disabled because two owners
// would close the same number twice.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// All of len bytes at offset, or false.
bool read_at(int fd, uint8_t *out, size_t len, uint64_t offset) {
    while (len > 0) {
        ssize_t n = ::pread(fd, out, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        out += n;
        len -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Archive names decide where files land: besides the two dots, colons and
// absolute paths, refuse control bytes and empty or "." components.
bool safe_relative(const std::string &rel) {
    if (rel.empty() || rel[0] == '/')
        return false;
    // Refuses two dots anywhere, so a harmless name such as "a..b" is refused too.
    if (rel.find("..") != std::string::npos || rel.find(':') != std::string::npos)
        return false;
    for (unsigned char c : rel)
        if (c < 0x20 || c == 0x7F)
            return false;
    // A folder's own trailing slash is not an empty component.
    std::string body = rel.back() == '/' ? rel.substr(0, rel.size() - 1) : rel;
    size_t start = 0;
    // The bound includes body.size() so that an empty last component is seen: "a//" loses one
    // slash, and the "a/" left splits into "a" and "", which is refused.
    while (start <= body.size()) {
        size_t end = body.find('/', start);
        if (end == std::string::npos)
            end = body.size();
        std::string part = body.substr(start, end - start);
        if (part.empty() || part == ".")
            return false;
        start = end + 1;
    }
    return true;
}

// The joined path stays inside folder, and nothing between folder and the
// target is a link that would carry the write elsewhere.
bool inside_without_links(const fs::path &folder, const fs::path &target) {
    fs::path base = folder.lexically_normal();
    fs::path joined = target.lexically_normal();
    // Both paths are normalised as text first, so a target outside folder shows up as a relative
    // path that starts with "..".
    fs::path rel = joined.lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..")
        return false;
    fs::path walk = base;
    for (const fs::path &part : rel) {
        walk /= part;
        std::error_code ec;
        // symlink_status looks at the link itself and not at what it points to. A component that
        // does not exist yet is no link and passes.
        if (fs::is_symlink(fs::symlink_status(walk, ec)))
            return false;
    }
    return true;
}

struct Entry {
    uint16_t method;
    uint32_t crc;
    uint32_t packed;
    uint32_t size;
    uint32_t local;
};

// Entries must be unpacked one at a time, because both buffers are shared between calls. The input
// descriptor is borrowed and stays open afterwards.
class Extractor {
public:
    Extractor(int in, uint64_t length) : in_(in), length_(length), input_(kPiece), output_(kPiece) {}

    // Writes one file entry to target; empty or the message.
    std::string unpack(const Entry &e, const std::string &rel, const fs::path &target) {
        const std::string damaged = "The zip is damaged (" + rel + ").";
        uint8_t header[kLocalHeader];
        if (uint64_t{e.local} + kLocalHeader > length_ || !read_at(in_, header, kLocalHeader, e.local) ||
            le32(header) != 0x04034B50u)
            return damaged;
        // The data starts after the local header's own name and extra field, whose lengths are
        // read here because the extra field can differ from the directory's. With a 10-byte name
        // and no extra field it starts 40 bytes past e.local.
        uint64_t data = uint64_t{e.local} + kLocalHeader + le16(header + 26) + le16(header + 28);
        // A size of all ones stands for a 64-bit field this reader does not
        // read; a stored entry copies exactly what it declares.
        if (e.packed == kNoValue || e.size == kNoValue)
            return damaged;
        if (e.method != 0 && e.method != 8)
            return "The zip packs " + rel + " in a way this can't unpack.";
        if (e.method == 0 && e.packed != e.size)
            return damaged;

        // O_NOFOLLOW makes the open fail if the last component is a link; an existing plain file
        // is emptied and overwritten.
        Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (out.fd < 0)
            return "Could not write " + rel + ".";
        uint32_t crc = static_cast<uint32_t>(::crc32(0, nullptr, 0));
        bool wrote = true;
        auto put = [&](const uint8_t *p, size_t n) {
            crc = static_cast<uint32_t>(::crc32(crc, p, static_cast<uInt>(n)));
            // A failed write only sets the flag; the entry is read to its end and the result is
            // judged after the close.
            if (write_all(out.fd, p, n) != n)
                wrote = false;
        };

        if (e.method == 0) {
            uint64_t left = e.packed;
            while (left > 0) {
                size_t n = left < kPiece ? static_cast<size_t>(left) : kPiece;
                if (!read_at(in_, input_.data(), n, data))
                    return damaged;
                put(input_.data(), n);
                data += n;
                left -= n;
            }
        } else {
            std::string err = inflate_entry(e, data, damaged, rel, put);
            if (!err.empty())
                return err;
        }
        // Closed by hand because close can report a late write error. Setting fd to -1 then keeps
        // the destructor from closing the number again.
        int closed = ::close(out.fd);
        out.fd = -1;
        if (!wrote || closed != 0 || crc != e.crc)
            return damaged;
        return {};
    }

private:
    template <typename Put>
    std::string inflate_entry(const Entry &e, uint64_t data, const std::string &damaged, const std::string &rel,
                              Put &put) {
        z_stream z{};
        // Negative window bits select raw deflate data, without the zlib header and checksum,
        // which is how a zip stores it; 15 allows the full 32 KiB window.
        if (inflateInit2(&z, -15) != Z_OK)
            return "Could not unpack " + rel + ".";
        // Created after the init has succeeded, so inflateEnd runs on each return below.
        std::unique_ptr<z_stream, int (*)(z_stream *)> end(&z, inflateEnd);
        uint64_t left = e.packed;
        uint64_t produced = 0;
        bool out_full = false;
        for (;;) {
            if (z.avail_in == 0 && !out_full) {
                // The packed bytes have run out before the stream's end mark, so the entry is cut
                // short.
                if (left == 0)
                    return damaged;
                size_t n = left < kPiece ? static_cast<size_t>(left) : kPiece;
                if (!read_at(in_, input_.data(), n, data))
                    return damaged;
                data += n;
                left -= n;
                z.next_in = input_.data();
                z.avail_in = static_cast<uInt>(n);
            }
            z.next_out = output_.data();
            z.avail_out = static_cast<uInt>(kPiece);
            int r = ::inflate(&z, Z_NO_FLUSH);
            if (r != Z_OK && r != Z_STREAM_END)
                return damaged;
            size_t have = kPiece - z.avail_out;
            out_full = z.avail_out == 0;
            // Stop as soon as the entry outgrows its declared size, before
            // the extra bytes reach the disk.
            if (produced + have > e.size)
                return damaged;
            produced += have;
            put(output_.data(), have);
            if (r == Z_STREAM_END)
                break;
        }
        if (produced != e.size)
            return damaged;
        return {};
    }

    int in_;
    uint64_t length_;
    std::vector<uint8_t> input_;
    std::vector<uint8_t> output_;
};

} // namespace

std::string UnzipArchive(const fs::path &archive, const std::string &pack, const fs::path &folder,
                         const UnzipWatch &watch) {
    Fd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return "The downloaded file could not be opened.";
    const uint64_t length = static_cast<uint64_t>(st.st_size);
    const std::string not_zip = "The downloaded file is not a zip.";
    if (length < kEndRecord)
        return not_zip;

    uint64_t tail_len = length < kTailMax ? length : kTailMax;
    std::vector<uint8_t> tail(static_cast<size_t>(tail_len));
    if (!read_at(in.fd, tail.data(), tail.size(), length - tail_len))
        return not_zip;
    const uint8_t *end = nullptr;
    // Searches backwards for the last signature in the tail. The start index leaves room for a
    // full 22-byte record, so the fixed fields read below stay inside the buffer; a tail of
    // exactly 22 bytes tests index 0 alone.
    for (size_t i = tail.size() - kEndRecord + 1; i-- > 0;)
        if (le32(&tail[i]) == 0x06054B50u) {
            end = &tail[i];
            break;
        }
    if (!end)
        return not_zip;
    const uint32_t count = le16(end + 10);
    const uint32_t dir_size = le32(end + 12);
    const uint32_t dir_offset = le32(end + 16);
    const std::string unreadable = "The zip's directory is not readable.";
    // The sum is taken in 64 bits, since two 32-bit values could wrap to a small number. It also
    // keeps the allocation below from exceeding the file's own length.
    if (dir_offset == kNoValue || uint64_t{dir_offset} + dir_size > length)
        return unreadable;
    std::vector<uint8_t> dir(dir_size);
    if (dir_size > 0 && !read_at(in.fd, dir.data(), dir.size(), dir_offset))
        return unreadable;

    uint64_t total = 0;
    {
        uint64_t at = 0;
        // Adds up the packed sizes for the progress fraction. It stops quietly at a record that
        // does not fit, and leaves it to the main loop to report the damage.
        for (uint32_t i = 0; i < count && at + kDirRecord <= dir.size(); i++) {
            const uint8_t *r = &dir[static_cast<size_t>(at)];
            total += le32(r + 20);
            at += kDirRecord + le16(r + 28) + le16(r + 30) + le16(r + 32);
        }
    }

    const std::string prefix = pack + "/";
    Extractor ex(in.fd, length);
    uint64_t done = 0;
    uint64_t at = 0;
    for (uint32_t i = 0; i < count; i++) {
        // Looked at once per directory record, so an entry already being unpacked is finished
        // first.
        if (watch.cancel && watch.cancel->load())
            return "Canceled.";
        const std::string damaged_dir = "The zip's directory is damaged.";
        if (at + kDirRecord > dir.size())
            return damaged_dir;
        const uint8_t *r = &dir[static_cast<size_t>(at)];
        const uint16_t name_len = le16(r + 28);
        // The name must also lie inside the directory before it is copied out.
        if (at + kDirRecord + name_len > dir.size() || le32(r) != 0x02014B50u)
            return damaged_dir;
        Entry e{le16(r + 10), le32(r + 16), le32(r + 20), le32(r + 24), le32(r + 42)};
        std::string name(reinterpret_cast<const char *>(r + kDirRecord), name_len);
        at += kDirRecord + name_len + le16(r + 30) + le16(r + 32);
        // Done before the prefix and path checks, so that "pack\a" matches "pack/" and backslashes
        // cannot hide a component from safe_relative.
        for (char &c : name)
            if (c == '\\')
                c = '/';

        auto finish = [&] {
            done += e.packed;
            if (total != 0 && watch.progress)
                watch.progress(static_cast<float>(static_cast<double>(done) / static_cast<double>(total)));
        };
        // Skipped entries and folders stay in the total without adding to
        // the done count.
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string rel = name.substr(prefix.size());
        // Also skips the pack's own folder entry, whose name after the prefix is empty. An
        // unacceptable name is passed over without failing the archive.
        if (!safe_relative(rel))
            continue;
        fs::path target = folder / rel;
        std::error_code ec;
        if (rel.back() == '/') {
            if (inside_without_links(folder, target))
                fs::create_directories(target, ec);
            continue;
        }
        // The parents are checked before any folder is made, or create_directories could follow a
        // link out of folder. The added "x" stands in for a file name, so a file directly under
        // folder has a component to test.
        if (!inside_without_links(folder, target.parent_path() / "x"))
            return "Could not write " + rel + ".";
        fs::create_directories(target.parent_path(), ec);
        // Checks the full path again now that the parents exist, this time with the real file
        // name.
        if (!inside_without_links(folder, target))
            return "Could not write " + rel + ".";
        std::string err = ex.unpack(e, rel, target);
        if (!err.empty())
            return err;
        finish();
    }
    return {};
}
