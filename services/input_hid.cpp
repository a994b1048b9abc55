// The per-tick HID update: the held input composed into the 3DS's buttons,
// Circle Pad and touch point, adjusted by the running game's patches, and
// written into the game's HID shared memory.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kernel/kernel.h"
#include "main/env_switch.h"
#include "main/game_start.h"
#include "services/input_bindings.h"
#include "services/input_hid.h"
#include "services/input_hid_testing.h"
#include "services/input_host.h"
#include "services/input_internal.h"
#include "services/input_round.h"

namespace {

// Turns the held keys, pad, sticks and touch into one HID sample per update and writes it into the
// game's shared memory. hid_update_frame does this under the input lock: step_taps advances the
// queued taps, compose merges the sources and lets the game hooks change the result, and
// write_block adds it to the button and touch rings. The event is signalled after the lock is
// released. Presses that came and went between two updates last for one update and are then
// cleared.
EnvSwitch s_test_touch{"TRV_TEST_TOUCH"};

constexpr uint32_t kBitTouch = 0x100000;
constexpr uint32_t kCircleRight = 0x10000000, kCircleLeft = 0x20000000;
constexpr uint32_t kCircleUp = 0x40000000, kCircleDown = 0x80000000;
constexpr uint32_t kCircleBits = 0xF0000000;
constexpr uint32_t kDpadBits = 0xF0;

// The script is parsed once (again after a test override); its clock starts
// at that first look. Input lock held.
struct TouchScriptState {
    uint32_t generation;
    bool on;
    double start;
    TouchScript script;
};

TouchScriptState &touch_script_state() {
    static TouchScriptState *t = new TouchScriptState{};
    return *t;
}

bool script_touch(double now, int32_t *x, int32_t *y) {
    TouchScriptState &t = touch_script_state();
    const char *text = env_switch_text(s_test_touch);
    uint32_t generation = s_test_touch.generation.load(std::memory_order_relaxed);
    // A new generation replaces the script and restarts its clock at now, so script times count
    // from this update. A null text turns the script off.
    if (generation != t.generation) {
        t.generation = generation;
        t.on = text != nullptr;
        t.start = now;
        t.script = TouchScript{};
        if (text)
            touch_script_parse(text, &t.script);
    }
    return t.on && touch_script_point(t.script, now - t.start, x, y);
}

uint32_t circle_bits(int32_t x, int32_t y) {
    uint32_t b = 0;
    // The limits are exclusive: 40 sets no bit and 41 does. A diagonal sets two.
    if (x > 40)
        b |= kCircleRight;
    if (x < -40)
        b |= kCircleLeft;
    if (y > 40)
        b |= kCircleUp;
    if (y < -40)
        b |= kCircleDown;
    return b;
}

// Plays queued taps one at a time, each held for at least 0.05 s and followed by a gap as long, so
// that two taps of one button stay separate presses. A tap started at 0 is released at the first
// update from 0.05 on, and the next starts 0.05 or more after that. A negative entry presses
// nothing but takes its turn.
void step_taps(InputState &s, double now) {
    auto release = [&] {
        s.tap_held = 0;
        int last = -1;
        int32_t target = -1;
        input_free_key(s, kTapCode, &last, &target);
        input_keys_recompute();
        s.next_tap = now + 0.05;
    };
    if (s.tap_count == 0) {
        if (s.tap_held && now >= s.next_tap)
            release();
        return;
    }
    if (now < s.next_tap)
        return;
    if (s.tap_held) {
        release();
        return;
    }
    s.tap_held = 1;
    int last = -1;
    int32_t old = -1;
    input_free_key(s, kTapCode, &last, &old);
    if (s.taps[0] >= 0)
        input_store_key(s, last, kTapCode, s.taps[0], 1);
    input_keys_recompute();
    for (int i = 1; i < s.tap_count; i++)
        s.taps[i - 1] = s.taps[i];
    s.tap_count--;
    s.next_tap = now + 0.05;
}

void put16(uint32_t at, uint16_t v) { guest_copy_to(at, &v, 2); }
void put32(uint32_t at, uint32_t v) { guest_copy_to(at, &v, 4); }
void put64(uint32_t at, uint64_t v) { guest_copy_to(at, &v, 8); }
uint32_t get32(uint32_t at) {
    uint32_t v = 0;
    guest_copy_from(&v, at, 4);
    return v;
}
uint64_t get64(uint32_t at) {
    uint64_t v = 0;
    guest_copy_from(&v, at, 8);
    return v;
}

// The ring's next index; a wrap to 0 moves the tick on.
uint32_t next_index(uint32_t base, uint32_t tick_at, uint32_t index_at, uint64_t tick) {
    // The ring has 8 entries, so 7 is followed by 0. The index is only returned; write_block
    // stores it once the entry is filled.
    uint32_t index = (get32(base + index_at) + 1) & 7;
    if (index == 0) {
        put64(base + tick_at + 8, get64(base + tick_at));
        put64(base + tick_at, tick);
    }
    return index;
}

struct Composed {
    uint32_t buttons;
    int32_t x, y;
    int32_t touch_valid, touch_x, touch_y;
};

Composed compose(InputState &s, double now) {
    InputHooks &hooks = input_hooks();
    auto on = [](int32_t v) { return v != 0 ? 1 : 0; };
    // Key and pad count once together, and opposite directions cancel to 0. If either axis
    // remains, it replaces the analog stick on both: right alone gives 156, 0 even with the stick
    // pushed up.
    int32_t dx = on(s.key_circle[kDirRight] | s.pad_circle[kDirRight]) -
                 on(s.key_circle[kDirLeft] | s.pad_circle[kDirLeft]);
    int32_t dy = on(s.key_circle[kDirUp] | s.pad_circle[kDirUp]) -
                 on(s.key_circle[kDirDown] | s.pad_circle[kDirDown]);

    int32_t stick_x = 0, stick_y = 0;
    input_circle_from_stick(s, now, &stick_x, &stick_y);
    Composed c{};
    c.x = stick_x;
    c.y = stick_y;
    if (dx != 0 || dy != 0) {
        c.x = dx * 156;
        c.y = dy * 156;
    }

    c.buttons = s.key_buttons | s.pad_buttons | s.pressed_buttons | s.rstick_dpad | (s.hold_y ? 0x800u : 0u);
    if (s.aim) {
        c.x = round_half_even(156.0 * s.aim_x);
        c.y = round_half_even(156.0 * s.aim_y);
        c.buttons |= 0x200;
    } else if (dx != 0 && hooks.page_arrows_take_circle()) {
        c.buttons |= dx == 1 ? 0x10u : 0x20u;
        c.x = 0;
    }

    bool held_back = hooks.held_back() != 0;
    uint32_t paging = 0;
    // Only buttons and circle are dropped here; touch is still taken from the state below.
    if (held_back) {
        c.buttons = 0;
        c.x = 0;
        c.y = 0;
    } else {
        c.buttons |= circle_bits(c.x, c.y);
        // Keys count for paging only through the 2 bit of key_circle; the 1 bit is the one that
        // keeps moving the circle under page_flags below.
        auto dir = [&](int d) { return s.pad_circle[d] || (s.key_circle[d] & 2); };
        paging = (dir(kDirRight) ? 0x10u : 0u) | (dir(kDirLeft) ? 0x20u : 0u) |
                 (dir(kDirUp) ? 0x40u : 0u) | (dir(kDirDown) ? 0x80u : 0u) | (c.buttons & kDpadBits);
    }

    // touch_pressed keeps a touch that ended before this update valid for one sample.
    c.touch_valid = s.touch_down | s.touch_pressed;
    c.touch_x = s.touch_x;
    c.touch_y = s.touch_y;
    int32_t script_x = 0, script_y = 0;
    bool script = script_touch(now, &script_x, &script_y);
    int32_t page_flags = 0;
    int32_t tx = c.touch_x, ty = c.touch_y;
    bool hooked = hooks.pause_dpad_pages(&c.buttons, paging, &page_flags, &c.x, &c.y, &tx, &ty) != 0;
    // The first hook may have written tx and ty even though it returned 0, so the second starts
    // again from the real touch. Either hook wins over the script, and the script over the real
    // touch.
    if (!hooked) {
        tx = c.touch_x;
        ty = c.touch_y;
        hooked = hooks.trigger_touch(c.buttons, &tx, &ty) != 0;
    }
    if (hooked) {
        c.touch_valid = 1;
        c.touch_x = tx;
        c.touch_y = ty;
    } else if (script) {
        c.touch_valid = 1;
        c.touch_x = script_x;
        c.touch_y = script_y;
    }

    if (page_flags != 0) {
        c.buttons &= ~(kDpadBits | kCircleBits);
        // Directions that turn pages must not move the circle as well, so it is rebuilt from the 1
        // bit of the keys alone, or from the stick if those give nothing. With a 1-bit key right
        // and pad up held, the result is 156, 0.
        if (!(page_flags & 0x4) && !s.aim && (dx != 0 || dy != 0)) {
            auto l1 = [&](int d) { return (s.key_circle[d] & 1) ? 1 : 0; };
            int32_t kx = l1(kDirRight) - l1(kDirLeft), ky = l1(kDirUp) - l1(kDirDown);
            if (kx == 0 && ky == 0) {
                c.x = stick_x;
                c.y = stick_y;
            } else {
                c.x = kx * 156;
                c.y = ky * 156;
            }
        }
        if (page_flags & 0x2) {
            c.x = 0;
            c.y = 0;
        } else {
            c.buttons |= circle_bits(c.x, c.y);
        }
    }

    if (!kd_first_game.load())
        hooks.buttons_to_touch(&c.buttons, &c.y, &c.touch_valid, &c.touch_x, &c.touch_y);
    // buttons_to_touch can change c.y, so the down bit is dropped when it no longer agrees: 0
    // clears it, -156 keeps it.
    if (!(c.y < -40))
        c.buttons &= ~kCircleDown;
    if (c.touch_valid)
        c.buttons |= kBitTouch;
    return c;
}

void write_block(InputState &s, uint32_t base, const Composed &c) {
    uint64_t tick = kernel_tick();
    uint32_t index = next_index(base, 0x00, 0x10, tick);
    // Entries are 16 bytes: index 3 is at base + 0x58, and the eighth ends at 0xA8, where the
    // touch part begins.
    uint32_t at = base + 0x28 + 16 * index;
    put32(at, c.buttons);
    // After the held buttons come the newly pressed and the newly released: from 0x1 to 0x3 these
    // are 0x2 and 0.
    put32(at + 4, c.buttons & ~s.prev_buttons);
    put32(at + 8, s.prev_buttons & ~c.buttons);
    if (input_trace_on() && (c.x != s.traced_x || c.y != s.traced_y)) {
        std::fprintf(stderr, "input: circle pad %d, %d\n", c.x, c.y);
        s.traced_x = c.x;
        s.traced_y = c.y;
    }
    put16(at + 12, static_cast<uint16_t>(c.x));
    put16(at + 14, static_cast<uint16_t>(c.y));
    put32(base + 0x1C, c.buttons);
    put16(base + 0x20, static_cast<uint16_t>(c.x));
    put16(base + 0x22, static_cast<uint16_t>(c.y));
    put32(base + 0x10, index);
    s.prev_buttons = c.buttons;

    uint32_t touch = next_index(base, 0xA8, 0xB8, tick);
    uint16_t tx = c.touch_valid ? static_cast<uint16_t>(c.touch_x) : 0;
    uint16_t ty = c.touch_valid ? static_cast<uint16_t>(c.touch_y) : 0;
    uint32_t valid = c.touch_valid ? 1 : 0;
    // The same touch goes into the ring entry and the current-state words at 0xC0; without a touch
    // both get zeros, not the old position.
    for (uint32_t entry : {base + 0xC8 + 8 * touch, base + 0xC0}) {
        put16(entry, tx);
        put16(entry + 2, ty);
        put32(entry + 4, valid);
    }
    put32(base + 0xB8, touch);
}

} // namespace

void input_set_hid_target(KernelObject *block, KernelObject *pad_event) {
    std::lock_guard<std::mutex> lock(input_lock());
    InputState &s = input_state();
    s.block = block;
    s.pad_event = pad_event;
    s.hid_target_calls++;
}

int input_hid_target_test_read(KernelObject **block, KernelObject **pad_event) {
    std::lock_guard<std::mutex> lock(input_lock());
    InputState &s = input_state();
    *block = s.block;
    *pad_event = s.pad_event;
    return s.hid_target_calls;
}

void input_hid_target_test_reset() {
    std::lock_guard<std::mutex> lock(input_lock());
    InputState &s = input_state();
    s.block = nullptr;
    s.pad_event = nullptr;
    s.hid_target_calls = 0;
}

void hid_update_frame() {
    KernelObject *event = nullptr;
    {
        std::lock_guard<std::mutex> lock(input_lock());
        InputState &s = input_state();
        double now = input_clock().now();
        step_taps(s, now);
        // Whatever this update does, the presses before it are now old: a
        // tap while the game reads no HID is not kept for later.
        struct ClearPressed {
            InputState &s;
            // Runs on the early returns too, and before the lock is released, because
            // clear_pressed is declared after it.
            ~ClearPressed() {
                s.pressed_buttons = 0;
                s.touch_pressed = 0;
            }
        } clear_pressed{s};
        if (!s.block)
            return;
        uint32_t base;
        {
            // The kernel lock is taken inside the input lock, so code holding the kernel lock must
            // not wait for the input lock.
            std::lock_guard<std::mutex> k(kernel_lock());
            base = s.block->block_address;
        }
        if (base <= 0xFFF)
            return;
        Composed c = compose(s, now);
        write_block(s, base, c);
        event = s.pad_event;
    }
    if (event)
        kernel_object_signal(event);
}
