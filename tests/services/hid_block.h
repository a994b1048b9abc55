// Reads the 3DS HID shared-memory block as the game sees it, byte by byte
// from the published layout: the pad ring with its ticks, the touch ring.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/guest_memory.h"

namespace kdtest {

// Decodes a copy of the guest's HID block into plain structs that tests can compare.
// read_hid_block first copies 0x2B0 bytes, then le builds the fields from that copy, so the raw
// bytes and the decoded values agree even if the guest memory changes later.
struct HidPadEntry {
    uint32_t buttons, pressed, released;
    int16_t x, y;
};

struct HidTouchEntry {
    uint16_t x, y;
    uint32_t valid;
};

struct HidBlock {
    uint64_t pad_tick, pad_tick_before;
    uint32_t pad_index;
    uint32_t buttons;
    int16_t x, y;
    HidPadEntry pad[8];
    uint64_t touch_tick, touch_tick_before;
    uint32_t touch_index;
    HidTouchEntry touch_newest;
    HidTouchEntry touch[8];
    std::vector<uint8_t> bytes; // all 0x2B0

    // The mask keeps the lookup inside the eight entries whatever the guest wrote: an index of 9
    // reads entry 1.
    const HidPadEntry &newest_pad() const { return pad[pad_index & 7]; }
    const HidTouchEntry &newest_touch() const { return touch[touch_index & 7]; }
};

// Least significant byte first, so the bytes 34 12 give 0x1234. n may be at most 8.
inline uint64_t le(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

inline HidBlock read_hid_block(uint32_t address) {
    HidBlock h{};
    h.bytes.assign(guest_base + address, guest_base + address + 0x2B0);
    const uint8_t *b = h.bytes.data();
    h.pad_tick = le(b + 0x00, 8);
    h.pad_tick_before = le(b + 0x08, 8);
    h.pad_index = uint32_t(le(b + 0x10, 4));
    h.buttons = uint32_t(le(b + 0x1C, 4));
    h.x = int16_t(le(b + 0x20, 2));
    h.y = int16_t(le(b + 0x22, 2));
    for (int i = 0; i < 8; i++) {
        // Entries are 16 bytes apart, so the last one ends at 0xA8, where the touch part begins.
        const uint8_t *e = b + 0x28 + 16 * i;
        h.pad[i] = {uint32_t(le(e, 4)), uint32_t(le(e + 4, 4)), uint32_t(le(e + 8, 4)),
                    int16_t(le(e + 12, 2)), int16_t(le(e + 14, 2))};
    }
    h.touch_tick = le(b + 0xA8, 8);
    h.touch_tick_before = le(b + 0xB0, 8);
    h.touch_index = uint32_t(le(b + 0xB8, 4));
    auto touch = [&](const uint8_t *e) {
        return HidTouchEntry{uint16_t(le(e, 2)), uint16_t(le(e + 2, 2)), uint32_t(le(e + 4, 4))};
    };
    h.touch_newest = touch(b + 0xC0);
    for (int i = 0; i < 8; i++)
        h.touch[i] = touch(b + 0xC8 + 8 * i);
    return h;
}

} // namespace kdtest
