/*
 * Rewrites a byte area from a patch held in memory. The IPS route walks offset-and-length records
 * and overwrites the area directly, while the BPS route copies the area as its source, clears it
 * and rebuilds it front to back from a stream of actions. Both test a record's bounds before
 * writing it, so a bad one stops the work with false and may leave the area partly changed. BPS
 * also checks a CRC-32 of the source before clearing the area and one of the result at the end.
 */
#include "services/patch_apply.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <zlib.h>

namespace {

// An empty range gives 0 without touching data, so a null pointer with size 0 is fine here.
uint32_t crc_of(const uint8_t *data, uint64_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most a uInt at a time.
    while (size > 0) {
        uInt piece = size > 0x40000000u ? 0x40000000u : uInt(size);
        crc = crc32(crc, data, piece);
        data += piece;
        size -= piece;
    }
    return uint32_t(crc);
}

uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

// Seven bits per byte, lowest group first; a set high bit marks the last byte. Adding the weight
// after each continued byte gives every length its own range: 0x80 is 0, 0x00 0x80 is 128, and
// 0x00 0x81 is 128 + 1 * 128 = 256.
uint32_t bps_read_number(const std::vector<uint8_t> &patch, uint64_t &pos) {
    uint32_t value = 0, weight = 1;
    while (pos < patch.size()) {
        uint8_t b = patch[pos++];
        value += uint32_t(b & 0x7F) * weight;
        if (b & 0x80)
            break;
        weight <<= 7;
        value += weight;
    }
    return value;
}

namespace {

bool ips_apply(const std::vector<uint8_t> &patch, std::vector<uint8_t> &area) {
    const uint64_t n = patch.size();
    if (n < 8 || std::memcmp(patch.data(), "PATCH", 5) != 0) {
        std::fprintf(stderr, "kd: not an IPS patch\n");
        return false;
    }
    if (n == 8)
        return true;
    uint64_t pos = 5;
    for (;;) {
        // Tested before a record is read, so these three bytes are taken as the end mark and never
        // as an offset.
        if (pos + 3 <= n && std::memcmp(patch.data() + pos, "EOF", 3) == 0)
            return true;
        if (pos + 5 > n)
            return false;
        const uint8_t *h = patch.data() + pos;
        const uint64_t offset = uint64_t(h[0]) << 16 | uint64_t(h[1]) << 8 | h[2];
        const uint64_t size = uint64_t(h[3]) << 8 | h[4];
        pos += 5;
        if (size != 0) {
            if (offset + size > area.size() || pos + size > n)
                return false;
            std::memcpy(area.data() + offset, patch.data() + pos, size);
            pos += size;
        } else {
            // Size 0 marks a run: two bytes of length, high byte first, then the fill byte. 00 01
            // 00 00 00 00 04 FF writes four bytes of FF at 0x100.
            if (pos + 3 > n)
                return false;
            const uint64_t run = uint64_t(patch[pos]) << 8 | patch[pos + 1];
            const uint8_t fill = patch[pos + 2];
            if (offset + run > area.size())
                return false;
            if (run != 0)
                std::memset(area.data() + offset, fill, run);
            pos += 3;
        }
        // Three bytes or fewer cannot hold another record, so the patch ends here as applied,
        // whatever they are.
        if (n - pos <= 3)
            return true;
    }
}

bool sizes_do_not_fit() {
    std::fprintf(stderr, "kd: BPS patch: sizes do not fit\n");
    return false;
}

bool bps_apply(const std::vector<uint8_t> &patch, std::vector<uint8_t> &area) {
    const uint64_t n = patch.size();
    if (n < 4 || std::memcmp(patch.data(), "BPS1", 4) != 0) {
        std::fprintf(stderr, "kd: not a BPS patch\n");
        return false;
    }
    uint64_t pos = 4;
    const uint64_t source_size = bps_read_number(patch, pos);
    const uint64_t target_size = bps_read_number(patch, pos);
    const uint64_t metadata_size = bps_read_number(patch, pos);
    if (target_size > kBpsTargetLimit)
        return sizes_do_not_fit();
    if (target_size > source_size)
        area.resize(target_size, 0);
    // Copied after any growth, so it has as many bytes as the area; the actions still need the old
    // bytes once the area is cleared and overwritten.
    const std::vector<uint8_t> source(area);
    const uint64_t size = area.size();
    // These tests must come before the next lines: n - 12 would wrap on a shorter patch, and the
    // CRC reads source_size bytes of the copy.
    if (size < source_size || n < 12 || size < target_size || metadata_size != 0)
        return sizes_do_not_fit();
    const uint64_t actions_end = n - 12;
    if (crc_of(source.data(), source_size) != le32(patch.data() + actions_end)) {
        std::fprintf(stderr, "kd: BPS patch: made for another file\n");
        return false;
    }
    if (size != 0)
        std::memset(area.data(), 0, size);
    if (pos > n - 4)
        pos = n - 4;
    // Every bound in 64 bits, positions never below 0: the lengths come from
    // outside and would wrap a 32-bit test.
    uint64_t out = 0;
    int64_t source_rel = 0, target_rel = 0;
    // The lowest bit is the sign and the rest the distance: 5 moves back by 2, 4 forward by 2. The
    // two positions persist between actions, each moving on from where its last copy ended.
    auto relative = [&](int64_t base, int64_t *moved) {
        uint32_t e = bps_read_number(patch, pos);
        int64_t delta = int64_t(e >> 1);
        *moved = (e & 1) ? base - delta : base + delta;
        return *moved >= 0;
    };
    // Output past the target size is refused: the format's result is
    // target-size bytes, and the bytes after it stay zero.
    const uint64_t end = target_size;
    while (pos < actions_end) {
        const uint32_t d = bps_read_number(patch, pos);
        // The low two bits choose the action and the rest is the length less one: 13 is action 1
        // with 3 + 1 = 4 bytes.
        const uint64_t len = uint64_t(d >> 2) + 1;
        if (out + len > end)
            return false;
        switch (d & 3) {
        case 0: // source read
            if (out + len > size)
                return false;
            std::memcpy(area.data() + out, source.data() + out, len);
            break;
        case 1: // target read
            if (pos + len > n)
                return false;
            std::memcpy(area.data() + out, patch.data() + pos, len);
            pos += len;
            break;
        case 2: // source copy
            if (!relative(source_rel, &source_rel) || uint64_t(source_rel) > size || uint64_t(source_rel) + len > size)
                return false;
            std::memcpy(area.data() + out, source.data() + source_rel, len);
            source_rel += int64_t(len);
            break;
        default: // target copy: one byte at a time, so an overlap repeats
            if (!relative(target_rel, &target_rel) || uint64_t(target_rel) + len > end)
                return false;
            for (uint64_t i = 0; i < len; i++)
                area[out + i] = area[uint64_t(target_rel) + i];
            target_rel += int64_t(len);
            break;
        }
        out += len;
    }
    // Actions that stop short of the target size are not refused on their own; the zeros left
    // behind them count in this CRC.
    if (crc_of(area.data(), target_size) != le32(patch.data() + n - 8)) {
        std::fprintf(stderr, "kd: BPS patch: the result does not match\n");
        return false;
    }
    return true;
}

} // namespace

bool patch_apply_ips(const std::vector<uint8_t> &patch, std::vector<uint8_t> &area) {
    return ips_apply(patch, area);
}

bool patch_apply_bps(const std::vector<uint8_t> &patch, std::vector<uint8_t> &area) {
    // Growing the area or copying the source may run out of memory; that becomes an ordinary
    // refusal instead of reaching the caller as an exception.
    try {
        return bps_apply(patch, area);
    } catch (const std::bad_alloc &) {
        return false;
    }
}
