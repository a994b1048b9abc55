// The two published patch formats that game mods use, IPS and BPS, applied
// in place to a byte area: the game's code at start (code mods) and single
// RomFS files (the RomFS overlay). Pure apart from one line for some refusals.
#pragma once

#include <cstdint>
#include <vector>

// True when the whole patch applied; the area keeps its size. A refused
// record leaves the earlier ones applied: callers drop the area on false.
bool patch_apply_ips(const std::vector<uint8_t> &patch, std::vector<uint8_t> &area);
// True when the patch applied and the result matches its CRC-32. A target
// larger than the source (and the area) grows the area to it; a smaller one
// leaves the area's size, the target first and zeros after it: output
// past the target size is refused.
bool patch_apply_bps(const std::vector<uint8_t> &patch, std::vector<uint8_t> &area);

// BPS's variable-length number at pos, in the format's 32-bit arithmetic; pos
// moves past it. A number that runs to the patch's end ends there.
uint32_t bps_read_number(const std::vector<uint8_t> &patch, uint64_t &pos);

// Targets above this are refused: the patch is outside input and the area
// is allocated before anything else of the patch is checked.
inline constexpr uint64_t kBpsTargetLimit = uint64_t(1) << 30;
