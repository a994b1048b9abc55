// Outside patches through the IPS or BPS applier (KD_FUZZ_BPS chooses) on an
// area of a size the input picks. The area is exactly as large as its size,
// and vector annotations are on, so any write past it stops the run.
// Input: area size (2 bytes), a flag byte, the patch. With bit 0 of the flag
// a BPS patch gets the area's real source CRC, so the actions are reached.
#include <cstdint>
#include <cstdlib>
#include <vector>
#include <zlib.h>

#include "services/patch_apply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3)
        return 0;
    const size_t area_size = (size_t(data[0]) | size_t(data[1]) << 8) % 8192;
    const uint8_t flag = data[2];
    std::vector<uint8_t> patch(data + 3, data + size);
    std::vector<uint8_t> area;
    area.reserve(area_size);
    for (size_t i = 0; i < area_size; i++)
        area.push_back(uint8_t(i * 31 + 7));
#ifdef KD_FUZZ_BPS
    uint64_t pos = 4;
    auto number = [&] { return bps_read_number(patch, pos); };
    const uint32_t source_size = number();
    // Large targets only cost time here; their refusal has its own tests.
    if (number() > (1u << 20))
        return 0;
    if ((flag & 1) && patch.size() >= 16 && source_size <= area_size) {
        uLong crc = crc32(crc32(0L, Z_NULL, 0), area.data(), uInt(source_size));
        for (int i = 0; i < 4; i++)
            patch[patch.size() - 12 + size_t(i)] = uint8_t(crc >> (8 * i));
    }
    const size_t before = area.size();
    bool ok = patch_apply_bps(patch, area);
    // Only a target larger than the area may grow it.
    if (area.size() > before && area.size() > kBpsTargetLimit)
        std::abort();
    (void)ok;
#else
    (void)flag;
    const size_t before = area.size();
    (void)patch_apply_ips(patch, area);
    if (area.size() != before)
        std::abort();
#endif
    return 0;
}
