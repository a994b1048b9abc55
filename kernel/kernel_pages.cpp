#include "kernel/kernel_pages.h"

#include <cstring>

#include "kernel/guest_memory.h"

namespace {

struct PageValue {
    uint32_t address;
    uint32_t width; // bytes
    uint32_t value;
};

// Little-endian, as the guest reads them.
constexpr PageValue kPageValues[] = {
    {0x1FF80002, 2, 0x0222},     // kernel version 2.34: minor byte, then major
    {0x1FF80004, 4, 2},
    {0x1FF80008, 4, 0x00040130}, // the word at 0x1FF8000C stays 0
    {0x1FF80010, 4, 0x2B},
    {0x1FF80014, 1, 1},
    {0x1FF80016, 1, 1},
    {0x1FF80030, 4, 0},          // application memory type
    {0x1FF80040, 4, 0x04000000}, // application memory: 64 MiB
    {0x1FF80044, 4, 0x02C00000}, // system memory: 44 MiB
    {0x1FF80048, 4, 0x01400000}, // base memory: 20 MiB
    {0x1FF81004, 4, 1},          // running on retail hardware
};

} // namespace

void kernel_pages_write() {
    std::memset(guest_base + kConfigPage, 0, 0x2000);
    for (const PageValue &v : kPageValues) {
        uint8_t bytes[4] = {static_cast<uint8_t>(v.value), static_cast<uint8_t>(v.value >> 8),
                            static_cast<uint8_t>(v.value >> 16),
                            static_cast<uint8_t>(v.value >> 24)};
        std::memcpy(guest_base + v.address, bytes, v.width);
    }
}
