/*
 * Reads a game dump at any offset of its decompressed contents, whether it is a plain file or a
 * Z3DS one made of separate zstd frames with a seek table at the end. gamefile_open tells the two
 * apart and has index_z3ds turn the table into running offsets. gamefile_read searches those for
 * the first frame and passes each frame's share to read_piece, which decompresses whole frames
 * straight into the caller's buffer and keeps partly read ones in a small cache. One mutex per
 * GameFile guards the cache, the frame buffer and the zstd context; the error text is kept per
 * thread.
 */
#include "services/gamefile.h"

#include "main/little_endian.h"

#include <zstd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "main/game_start.h"

namespace {

constexpr uint32_t kSeekTableFooterMagic = 0x8F92EAB1u;
constexpr uint32_t kSkippableMagic = 0x184D2A5Eu;
// 134217728, so a frame index fits the int32_t of CacheSlot::frame, where -1 means none.
constexpr uint32_t kMaxFrames = 0x8000000u;
// Together with kMaxFrames this holds the sum of all frame sizes to 2^57, so the running totals in
// index_z3ds cannot overflow.
constexpr uint64_t kMaxFrameBytes = 0x40000000ull; // 1 GiB
constexpr uint64_t kCacheBudget = 8ull << 20;
constexpr size_t kErrorBytes = 200;
// Footer (9) plus the skippable frame's header (8).
constexpr uint64_t kTableOverhead = 17;

// `data` is kept and regrown when the slot changes frames. A larger `stamp` means a more recent
// use, and 0 marks a slot whose fill has not succeeded.
struct CacheSlot {
    int32_t frame;
    uint8_t *data;
    size_t capacity;
    uint64_t stamp;
};

// gamefile_error returns this buffer itself, so the text lasts until the same thread's next
// gamefile call that sets or clears it.
thread_local char t_error[kErrorBytes];


} // namespace

struct GameFile {
    int fd;
    std::mutex mutex;
    // What callers may read: the decompressed size for Z3DS, the file's own size otherwise.
    uint64_t size;
    uint32_t compressed;
    uint64_t data_offset;
    uint32_t frame_count;
    // The extra last element holds the total, so frame i spans element i to i + 1 with no special
    // case for the last frame. Frames of 100 and 50 bytes give 0, 100, 150.
    uint64_t *compressed_offsets;   // frame_count + 1
    uint64_t *decompressed_offsets; // frame_count + 1
    ZSTD_DCtx *dctx;
    uint8_t *frame_buffer;
    size_t frame_buffer_capacity;
    CacheSlot slots[kGameFileCacheSlots];
    uint32_t slots_in_use;
    uint32_t slot_limit;
    uint64_t use_counter;
    // Pieces served from the cache, frames decompressed into a slot, and whole-frame reads that
    // went past the cache.
    uint64_t hits;
    uint64_t fills;
    uint64_t direct;
};

namespace {

__attribute__((format(printf, 1, 2))) void gamefile_message(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(t_error, sizeof t_error, format, ap);
    va_end(ap);
}

// Positioned read of the host file; the file position is never used, so
// readers of other GameFiles of the same dump do not disturb each other.
int gamefile_read_at(GameFile *f, uint64_t offset, void *dst, size_t n) {
    // Subtracting instead of adding keeps the end test itself from wrapping. Beyond this limit the
    // offset would not fit a signed off_t.
    if (offset > uint64_t(INT64_MAX) || n > uint64_t(INT64_MAX) - offset) {
        gamefile_message("it could not go to %llu in the file: %s", (unsigned long long)offset,
                         std::strerror(EINVAL));
        return -1;
    }
    size_t done = 0;
    auto *out = static_cast<uint8_t *>(dst);
    while (done < n) {
        // pread may return fewer bytes than asked, so the loop goes on from what has arrived until
        // all n are there.
        ssize_t got = pread(f->fd, out + done, n - done, off_t(offset + done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            gamefile_message("the system's read failed after %zu of %zu bytes: %s", done, n,
                             std::strerror(errno));
            return -1;
        }
        // The end of the file before n bytes is an error, so success means the whole range was
        // filled.
        if (got == 0) {
            gamefile_message("the file ended after %zu of %zu bytes", done, n);
            return -1;
        }
        done += size_t(got);
    }
    return 0;
}

uint64_t frame_size(const GameFile *f, uint32_t i) {
    return f->decompressed_offsets[i + 1] - f->decompressed_offsets[i];
}

bool grow(uint8_t **buffer, size_t *capacity, size_t need) {
    if (*capacity >= need)
        return true;
    // If realloc fails, the old buffer and its capacity stay as they were, still owned by the
    // GameFile and released by free_contents.
    void *p = std::realloc(*buffer, need ? need : 1);
    if (!p)
        return false;
    *buffer = static_cast<uint8_t *>(p);
    *capacity = need;
    return true;
}

// Writes exactly the frame's table size to `dst`, or fails. The caller must hold the mutex, since
// the frame buffer and the zstd context are shared.
int gamefile_frame_decompress(GameFile *f, uint32_t i, uint8_t *dst) {
    const uint64_t c = f->compressed_offsets[i + 1] - f->compressed_offsets[i];
    const uint64_t d = frame_size(f, i);
    if (c > SIZE_MAX || !grow(&f->frame_buffer, &f->frame_buffer_capacity, size_t(c))) {
        gamefile_message("no memory for compressed frame %u", i);
        return -1;
    }
    if (gamefile_read_at(f, f->data_offset + f->compressed_offsets[i], f->frame_buffer, size_t(c)) != 0)
        return -1;
    // A frame that names its own size is checked before anything is written, so
    // a frame larger than its entry reports the same as a smaller one.
    unsigned long long declared = ZSTD_getFrameContentSize(f->frame_buffer, size_t(c));
    // A frame without a declared size, or with a header zstd cannot parse, goes on to the
    // decompressor, and the checks after it report the problem.
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
        declared != d) {
        gamefile_message("compressed frame %u of %u gave %zu bytes, not %llu", i, f->frame_count,
                         size_t(declared), (unsigned long long)d);
        return -1;
    }
    // The capacity passed is the table's size, so a frame that holds more ends in a zstd error
    // instead of running past `dst`.
    size_t r = ZSTD_decompressDCtx(f->dctx, dst, size_t(d), f->frame_buffer, size_t(c));
    if (ZSTD_isError(r)) {
        gamefile_message("compressed frame %u of %u did not decompress: %s", i, f->frame_count,
                         ZSTD_getErrorName(r));
        return -1;
    }
    if (r != d) {
        gamefile_message("compressed frame %u of %u gave %zu bytes, not %llu", i, f->frame_count, r,
                         (unsigned long long)d);
        return -1;
    }
    return 0;
}

// Also works on a half-built GameFile, as left by a failed index_z3ds: free accepts null, and the
// descriptor and context are tested. The object itself is left for the caller to delete.
void free_contents(GameFile *f) {
    if (f->fd >= 0)
        close(f->fd);
    std::free(f->compressed_offsets);
    std::free(f->decompressed_offsets);
    std::free(f->frame_buffer);
    for (CacheSlot &s : f->slots)
        std::free(s.data);
    if (f->dctx)
        ZSTD_freeDCtx(f->dctx);
}

// Steps 3 to 8 of recognising a Z3DS file; false when it cannot be used.
bool index_z3ds(GameFile *f, uint64_t file_size) {
    // The file is read as header, compressed frames, then a skippable frame that holds the table
    // and ends with the footer. On failure the arrays already allocated stay in `f` for
    // gamefile_open to release.
    uint8_t header[32];
    if (file_size < sizeof header || gamefile_read_at(f, 0, header, sizeof header) != 0)
        return false;
    if (header[8] != 1)
        return false;
    const uint64_t header_size = uint64_t(header[0x0A]) | uint64_t(header[0x0B]) << 8;
    const uint64_t data_offset = header_size + read_u32le(header + 0x0C);
    f->size = read_u64le(header + 0x18);
    f->data_offset = data_offset;
    // At least 17 bytes must follow the data offset, which also keeps the subtraction of 9 below
    // from wrapping.
    if (file_size < data_offset || file_size - data_offset <= 16)
        return false;

    uint8_t footer[9];
    if (gamefile_read_at(f, file_size - 9, footer, sizeof footer) != 0)
        return false;
    const uint32_t count = read_u32le(footer);
    const uint8_t descriptor = footer[4];
    // Bits 2 to 6 of the descriptor must be clear. Bit 7 makes each entry four bytes longer, and
    // those extra bytes are stepped over.
    if (read_u32le(footer + 5) != kSeekTableFooterMagic || (descriptor & 0x7C) != 0 || count < 1 ||
        count > kMaxFrames)
        return false;
    const uint64_t entry_size = (descriptor & 0x80) ? 12 : 8;
    const uint64_t table_size = uint64_t(count) * entry_size;
    // 100 frames with 8-byte entries make a table of 800 bytes and need 817 in all.
    if (file_size - data_offset < table_size + kTableOverhead)
        return false;

    const uint64_t skippable_at = file_size - table_size - kTableOverhead;
    uint8_t skippable[8];
    if (gamefile_read_at(f, skippable_at, skippable, sizeof skippable) != 0)
        return false;
    // The skippable frame's length must cover the table and the footer: 809 for a table of 800.
    // This ties the frame count to the place where the frame begins.
    if (read_u32le(skippable) != kSkippableMagic || read_u32le(skippable + 4) != table_size + 9)
        return false;

    // The table is known to lie inside the file, so its size is bounded by
    // bytes that exist; only now is anything sized from it.
    auto *table = static_cast<uint8_t *>(std::malloc(size_t(table_size)));
    f->compressed_offsets = static_cast<uint64_t *>(std::malloc((size_t(count) + 1) * sizeof(uint64_t)));
    f->decompressed_offsets = static_cast<uint64_t *>(std::malloc((size_t(count) + 1) * sizeof(uint64_t)));
    if (!table || !f->compressed_offsets || !f->decompressed_offsets) {
        std::free(table);
        return false;
    }
    if (gamefile_read_at(f, file_size - 9 - table_size, table, size_t(table_size)) != 0) {
        std::free(table);
        return false;
    }
    uint64_t compressed_total = 0, decompressed_total = 0, largest = 0;
    bool ok = true;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *e = table + uint64_t(i) * entry_size;
        const uint64_t c = read_u32le(e), d = read_u32le(e + 4);
        // An empty compressed frame is refused, since even a zstd frame without content has a
        // header. A decompressed size of 0 is allowed, and gamefile_read passes over it.
        if (c == 0 || d > kMaxFrameBytes) {
            ok = false;
            break;
        }
        f->compressed_offsets[i] = compressed_total;
        f->decompressed_offsets[i] = decompressed_total;
        compressed_total += c;
        decompressed_total += d;
        if (d > largest)
            largest = d;
    }
    std::free(table);
    if (!ok)
        return false;
    f->compressed_offsets[count] = compressed_total;
    f->decompressed_offsets[count] = decompressed_total;
    f->frame_count = count;
    // gamefile_read checks ranges against f->size alone, so the frames must add up to exactly
    // that. The compressed frames must also end before the seek table begins.
    if (decompressed_total != f->size || compressed_total > skippable_at - data_offset)
        return false;

    // Fits as many of the largest frames as the 8 MiB budget holds: 3 MiB frames give 2 slots, if
    // kGameFileCacheSlots allows that many. A frame above the budget still gets one slot, and the
    // zero case avoids dividing by 0.
    if (largest == 0)
        f->slot_limit = kGameFileCacheSlots;
    else if (largest > kCacheBudget)
        f->slot_limit = 1;
    else
        f->slot_limit = uint32_t(kCacheBudget / largest < kGameFileCacheSlots ? kCacheBudget / largest
                                                                               : kGameFileCacheSlots);
    f->dctx = ZSTD_createDCtx();
    return f->dctx != nullptr;
}

// The slot that will take a frame not in the cache.
CacheSlot *take_slot(GameFile *f) {
    // Unused slots go first, then the one with the lowest stamp. slot_limit is at least 1, so
    // slots[0] is in use by the time the search below runs.
    if (f->slots_in_use < f->slot_limit)
        return &f->slots[f->slots_in_use++];
    CacheSlot *oldest = &f->slots[0];
    for (uint32_t s = 1; s < f->slots_in_use; ++s)
        if (f->slots[s].stamp < oldest->stamp)
            oldest = &f->slots[s];
    return oldest;
}

// The range must lie inside frame i, and the caller must hold the mutex.
int read_piece(GameFile *f, uint32_t i, uint64_t offset, uint8_t *dst, uint64_t len) {
    const uint64_t start = f->decompressed_offsets[i];
    const uint64_t size = frame_size(f, i);
    // Tested before the cache, so a whole frame costs no extra copy and pushes no partly read
    // frame out.
    if (offset == start && len == size) {
        f->direct++;
        return gamefile_frame_decompress(f, i, dst);
    }
    for (uint32_t s = 0; s < f->slots_in_use; ++s) {
        CacheSlot &slot = f->slots[s];
        if (slot.frame == int32_t(i)) {
            slot.stamp = ++f->use_counter;
            f->hits++;
            std::memcpy(dst, slot.data + (offset - start), size_t(len));
            return 0;
        }
    }
    CacheSlot *slot = take_slot(f);
    // Emptied before its data is touched: if the fill fails, no later lookup can take the
    // half-written bytes for the old frame, and stamp 0 puts the slot first in line for reuse.
    slot->stamp = 0;
    slot->frame = -1;
    if (size > SIZE_MAX || !grow(&slot->data, &slot->capacity, size_t(size))) {
        gamefile_message("no memory for compressed frame %u", i);
        return -1;
    }
    if (gamefile_frame_decompress(f, i, slot->data) != 0)
        return -1;
    slot->frame = int32_t(i);
    slot->stamp = ++f->use_counter;
    f->fills++;
    // For a frame that starts at 1000, an offset of 1200 copies from byte 200 of the slot.
    std::memcpy(dst, slot->data + (offset - start), size_t(len));
    return 0;
}

} // namespace

// Returns null on failure with nothing left open; otherwise the caller owns the result and ends it
// with gamefile_close.
GameFile *gamefile_open(const char *path) {
    if (!path)
        return nullptr;
    auto *f = new (std::nothrow) GameFile{};
    if (!f)
        return nullptr;
    // Without blocking, and regular files only: a FIFO, a socket or a device
    // given as the dump must end the start with a line, never hang it.
    f->fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (f->fd < 0) {
        delete f;
        return nullptr;
    }
    // Zeroing the object would leave 0 here, which is a real frame's index.
    for (CacheSlot &s : f->slots)
        s.frame = -1;
    struct stat st {};
    if (fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        free_contents(f);
        delete f;
        return nullptr;
    }
    const uint64_t file_size = uint64_t(st.st_size);
    uint8_t magic[4];
    // A file without the magic, or too short to hold it, is served as plain bytes. The error text
    // is then cleared, since the read for the magic may have set it.
    if (file_size <= 3 || gamefile_read_at(f, 0, magic, 4) != 0 || std::memcmp(magic, "Z3DS", 4) != 0) {
        f->size = file_size;
        t_error[0] = '\0';
        return f;
    }
    f->compressed = 1;
    if (!index_z3ds(f, file_size)) {
        std::fprintf(stderr, "dump: %s is a compressed game file (Z3DS) that cannot be read: damaged?\n",
                     path);
        free_contents(f);
        delete f;
        return nullptr;
    }
    std::fprintf(stderr, "dump: compressed (Z3DS), %u frames, %llu bytes as %llu\n", f->frame_count,
                 (unsigned long long)file_size, (unsigned long long)f->size);
    t_error[0] = '\0';
    return f;
}

void gamefile_close(GameFile *file) {
    if (!file)
        return;
    // Drops the shared pointer before the object is freed, so code that tests it finds null. No
    // read may still be running on the file.
    if (g_game_start.game_file == file)
        g_game_start.game_file = nullptr;
    free_contents(file);
    delete file;
}

int gamefile_read(GameFile *f, uint64_t offset, void *dst, uint64_t n) {
    t_error[0] = '\0';
    // Compares what is left with n, as offset + n could wrap: at size 1000 and offset 900, 100
    // bytes pass and 101 fail.
    if (!f || offset > f->size || f->size - offset < n) {
        gamefile_message("%zu bytes at %llu are past the game file's end", size_t(n),
                         (unsigned long long)offset);
        return -1;
    }
    if (n == 0)
        return 0;
    // Held for the whole read, so another thread cannot reuse a slot or the frame buffer between
    // two pieces.
    std::lock_guard<std::mutex> lock(f->mutex);
    auto *out = static_cast<uint8_t *>(dst);
    if (!f->compressed) {
        if (n > SIZE_MAX) {
            gamefile_message("%zu bytes at %llu are past the game file's end", size_t(n),
                             (unsigned long long)offset);
            return -1;
        }
        return gamefile_read_at(f, offset, out, size_t(n));
    }
    // Finds the last frame that starts at or before the offset. The middle is rounded up so that
    // `lo = mid` always moves on. With starts 0, 100, 100 and offset 100 it lands on frame 2, past
    // the empty frame 1.
    uint32_t lo = 0, hi = f->frame_count - 1;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo + 1) / 2;
        if (offset < f->decompressed_offsets[mid])
            hi = mid - 1;
        else
            lo = mid;
    }
    for (uint32_t i = lo; n > 0 && i < f->frame_count; ++i) {
        const uint64_t end = f->decompressed_offsets[i + 1];
        const uint64_t len = n < end - offset ? n : end - offset;
        if (len == 0)
            continue; // an empty frame holds none of the range
        // On failure the earlier pieces are already in `dst`, so its contents count only when the
        // result is 0.
        if (read_piece(f, i, offset, out, len) != 0)
            return -1;
        out += len;
        offset += len;
        n -= len;
    }
    return 0;
}

uint64_t gamefile_size(const GameFile *file) { return file ? file->size : 0; }

int gamefile_is_compressed(const GameFile *file) { return file && file->compressed ? 1 : 0; }

// Empty after a read that succeeded, and about the calling thread's own calls.
const char *gamefile_error() { return t_error; }

bool gamefile_cache_stats(GameFile *f, GameFileCacheStats *out) {
    // A plain file has no cache; `out` is then left untouched.
    if (!f || !f->compressed)
        return false;
    std::lock_guard<std::mutex> lock(f->mutex);
    *out = GameFileCacheStats{};
    out->hits = f->hits;
    out->fills = f->fills;
    out->direct = f->direct;
    out->slots_in_use = f->slots_in_use;
    out->slot_limit = f->slot_limit;
    // Slots not yet handed out show -1, the same as a slot whose last fill failed.
    for (int s = 0; s < kGameFileCacheSlots; ++s)
        out->slot_frame[s] = uint32_t(s) < f->slots_in_use ? f->slots[s].frame : -1;
    return true;
}
