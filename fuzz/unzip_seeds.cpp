// Seeds for the pack-archive reader: small zips written here byte by byte,
// one stored and one deflated entry below the top folder "p", a folder
// record and an entry outside it.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "seed_file.h"

namespace {

// Packs a list of items into a zip held in memory. Each item's local header and data go to one
// buffer while its directory record goes to a second, which is appended after the last item and
// followed by the end record. Every number passes through le, which writes the low n bytes of a
// value, lowest first, with n at most 4.
void le(std::vector<uint8_t> &b, uint32_t v, int n) {
    for (int i = 0; i < n; i++)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct Item {
    std::string name;
    std::string data;
    bool deflate;
};

std::vector<uint8_t> zip_of(const std::vector<Item> &items) {
    std::vector<uint8_t> out, dir;
    for (const Item &it : items) {
        std::string packed = it.data;
        if (it.deflate) {
            z_stream z{};
            // The negative window size gives a raw deflate stream with no zlib header or trailer,
            // the form zip method 8 holds.
            deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
            // Room for the worst case lets the single Z_FINISH call complete; the string is then
            // cut to the bytes produced.
            packed.resize(deflateBound(&z, it.data.size()));
            z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(it.data.data()));
            z.avail_in = static_cast<uInt>(it.data.size());
            z.next_out = reinterpret_cast<Bytef *>(packed.data());
            z.avail_out = static_cast<uInt>(packed.size());
            deflate(&z, Z_FINISH);
            packed.resize(z.total_out);
            deflateEnd(&z);
        }
        // The checksum covers the unpacked bytes, for either method.
        uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(it.data.data()),
                                                   static_cast<uInt>(it.data.size())));
        // Taken before the local header is appended, because the directory record must point at
        // that header's first byte.
        uint32_t local = static_cast<uint32_t>(out.size());
        uint16_t method = it.deflate ? 8 : 0;
        le(out, 0x04034B50u, 4);
        le(out, 20, 2), le(out, 0, 2), le(out, method, 2), le(out, 0, 4);
        le(out, crc, 4), le(out, static_cast<uint32_t>(packed.size()), 4);
        le(out, static_cast<uint32_t>(it.data.size()), 4);
        le(out, static_cast<uint32_t>(it.name.size()), 2), le(out, 0, 2);
        out.insert(out.end(), it.name.begin(), it.name.end());
        out.insert(out.end(), packed.begin(), packed.end());
        le(dir, 0x02014B50u, 4);
        le(dir, 20, 2), le(dir, 20, 2), le(dir, 0, 2), le(dir, method, 2), le(dir, 0, 4);
        le(dir, crc, 4), le(dir, static_cast<uint32_t>(packed.size()), 4);
        le(dir, static_cast<uint32_t>(it.data.size()), 4);
        le(dir, static_cast<uint32_t>(it.name.size()), 2), le(dir, 0, 2), le(dir, 0, 2);
        le(dir, 0, 2), le(dir, 0, 2), le(dir, 0, 4), le(dir, local, 4);
        dir.insert(dir.end(), it.name.begin(), it.name.end());
    }
    // The directory starts where the entries end. With no items both its offset and size are 0,
    // and the archive is just the 22-byte end record.
    uint32_t at = static_cast<uint32_t>(out.size());
    out.insert(out.end(), dir.begin(), dir.end());
    le(out, 0x06054B50u, 4);
    le(out, 0, 2), le(out, 0, 2);
    le(out, static_cast<uint32_t>(items.size()), 2), le(out, static_cast<uint32_t>(items.size()), 2);
    le(out, static_cast<uint32_t>(dir.size()), 4), le(out, at, 4), le(out, 0, 2);
    return out;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return 1;
    std::string dir = argv[1];
    std::string text(3000, 'a');
    // The i / 13 term shifts the pattern so it does not simply repeat every 26 letters: i = 26
    // gives 'c', not 'a'.
    for (size_t i = 0; i < text.size(); i++)
        text[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    bool ok = seed_write(dir + "/pack.zip", zip_of({{"p/", "", false},
                                                     {"p/a.txt", "stored bytes", false},
                                                     {"p/sub\\b.txt", text, true},
                                                     {"outside.txt", "x", false}}));
    // The write stands before && ok so that it still runs when the first one failed.
    ok = seed_write(dir + "/empty.zip", zip_of({})) && ok;
    return ok ? 0 : 1;
}
