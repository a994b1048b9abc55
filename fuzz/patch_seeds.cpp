// Writes the patch fuzzers' seeds with the fixture writer: IPS records, runs
// and truncation, BPS patches with each kind of action. Each seed is the
// fuzz input form: area size (2 bytes), flag, patch.
#include <string>
#include <vector>

#include "dumpmaker.h"
#include "seed_file.h"

namespace {

// Same formula as the patch target's own area, so the source CRC and the copies in a BPS recipe
// built from these bytes fit that area.
std::vector<uint8_t> area_bytes(size_t n) {
    std::vector<uint8_t> a(n);
    for (size_t i = 0; i < n; i++)
        a[i] = uint8_t(i * 31 + 7);
    return a;
}

// The size goes low byte first; the target takes it modulo 8192, so a larger one would wrap.
bool put(const std::string &path, size_t area, uint8_t flag, const std::vector<uint8_t> &patch) {
    std::vector<uint8_t> input = {uint8_t(area), uint8_t(area >> 8), flag};
    input.insert(input.end(), patch.begin(), patch.end());
    return seed_write(path, input);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3)
        return 2;
    const std::string ips = argv[1], bps = argv[2];
    using namespace dumpmaker;
    // The run of 4 at offset 60 ends exactly at the area's end, 64.
    bool ok = put(ips + "/records", 64, 0,
                  ips_patch({{{0, {1, 2, 3}, 0, 0}, {60, {}, 4, 0xAA}, {10, {9}, 0, 0}}, true, std::nullopt}));
    ok = ok && put(ips + "/truncate", 32, 0, ips_patch({{{31, {5}, 0, 0}}, true, 16}));
    ok = ok && put(ips + "/no_eof", 16, 0, ips_patch({{{2, {7, 7}, 0, 0}, {0, {}, 0, 1}}, false, std::nullopt}));

    std::vector<uint8_t> src = area_bytes(100), dst = src;
    dst[3] = 0;
    dst.resize(140, 0x42);
    ok = ok && put(bps + "/grow", 100, 1, bps_patch(bps_recipe(src, dst)));
    std::vector<uint8_t> small(dst.begin(), dst.begin() + 40);
    ok = ok && put(bps + "/shrink", 100, 1, bps_patch(bps_recipe(src, small)));
    BpsRecipe copies;
    copies.source_size = 100;
    copies.target_size = 100;
    copies.source_crc = crc32_of(src);
    // Copy offsets are relative to where the last copy of that kind ended: the source is read from
    // 50, then from 60 - 60 = 0. The target copy starts at 11 with 12 bytes written, so it repeats
    // the last byte 30 times. The lengths 10 + 2 + 30 + 58 fill the 100 target bytes.
    copies.actions = {{BpsKind::source_copy, 10, {}, 50}, {BpsKind::target_read, 2, {1, 2}, 0},
                      {BpsKind::target_copy, 30, {}, 11}, {BpsKind::source_copy, 58, {}, -60}};
    ok = ok && put(bps + "/copies", 100, 1, bps_patch(copies));
    return ok ? 0 : 1;
}
