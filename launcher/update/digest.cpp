// Streaming SHA-256 (FIPS 180-4) over a file read in 1 MiB pieces.
#include "launcher/update/digest.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "main/file_io.h"

namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Must stay a multiple of 64, so that a full piece splits into whole blocks.
constexpr size_t kChunk = size_t(1) << 20;

// Needs n from 1 to 31: with 0 the left shift would be by 32, which is undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Built from single bytes, so the result depends neither on the machine's byte order nor on the
// pointer's alignment.
inline uint32_t load_be(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Reads until the buffer is full or the file ends; -1 on a read error.
ssize_t read_full(int fd, uint8_t *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0) {
            // A signal interrupted the call before it read anything, so it is simply tried again.
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

} // namespace

// Folds one block into the running state. The caller sets the initial state before the first block
// and passes blocks in file order, since each result feeds the next. Additions wrap modulo 2^32,
// as the algorithm requires.
void sha256_block(uint32_t state[8], const uint8_t block[64]) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++)
        w[i] = load_be(block + 4 * i);
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; i++) {
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The order matters: each variable is copied to its neighbour before it is overwritten. e
        // takes the old d, and a comes last because t1 and t2 were computed from the old values.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

std::string sha256_file(const std::filesystem::path &path) {
    uint64_t size = 0;
    FileRead why = FileRead::ok;
    // Opened the way every user-named file is: a FIFO or device never hangs
    // the worker, it only fails.
    int fd = open_regular_file(path.c_str(), &size, &why);
    if (fd < 0)
        return std::string();
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
    uint32_t state[8];
    std::memcpy(state, kInitial, sizeof state);
    uint8_t carry[64];
    size_t carried = 0;
    uint64_t total = 0;
    for (;;) {
        ssize_t got = read_full(fd, buf.get(), kChunk);
        if (got < 0) {
            ::close(fd);
            // An error halfway looks the same as a failed open, so a digest of part of the file is
            // never returned.
            return std::string();
        }
        if (got == 0)
            break;
        total += static_cast<uint64_t>(got);
        const uint8_t *p = buf.get();
        size_t left = static_cast<size_t>(got);
        // Bytes are left over only after a short piece, normally the last. This matters when the
        // file grows during the read: the leftovers are filled up to a block before new data is
        // hashed directly.
        if (carried) {
            size_t take = std::min(left, sizeof carry - carried);
            std::memcpy(carry + carried, p, take);
            carried += take;
            p += take;
            left -= take;
            if (carried < sizeof carry)
                continue;
            sha256_block(state, carry);
            carried = 0;
        }
        for (; left >= 64; p += 64, left -= 64)
            sha256_block(state, p);
        // At most 63 bytes remain here; they wait for the next piece or for the padding.
        std::memcpy(carry, p, left);
        carried = left;
    }
    ::close(fd);
    // Padding: 0x80, zeros, then the length in bits, big-endian.
    uint8_t tail[128] = {};
    std::memcpy(tail, carry, carried);
    tail[carried] = 0x80;
    // The marker and the length need 9 bytes after the data. With 55 bytes carried that makes 64
    // and one block is enough; with 56 it makes 65, so a second block is used.
    size_t tail_len = carried + 1 + 8 <= 64 ? 64 : 128;
    uint64_t bits = total * 8;
    // The lowest byte goes last, which makes the length big-endian at the end of the final block.
    for (int i = 0; i < 8; i++)
        tail[tail_len - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    sha256_block(state, tail);
    if (tail_len == 128)
        sha256_block(state, tail + 64);
    char hex[65];
    // Each call writes eight digits, leading zeros kept, and a terminator that the next call
    // overwrites; the last one lands in hex[64].
    for (int i = 0; i < 8; i++)
        std::snprintf(hex + 8 * i, 9, "%08x", state[i]);
    return std::string(hex, 64);
}

std::string sha256_file_hex(const std::filesystem::path &path) { return sha256_file(path); }
