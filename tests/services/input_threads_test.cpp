// The input record from several threads at once: events and HID updates on
// one thread, the aim hook's mouse take and the lock-free readers (ZR held,
// bindings, tuning) on others. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <SDL_keycode.h>

#include <atomic>
#include <thread>

#include "input_support.h"

namespace {

using InputThreads = kdtest::InputFixture;

TEST_F(InputThreads, EventsUpdatesAndLockFreeReaders) {
    std::atomic<bool> stop{false};
    std::atomic<int> zr_seen{0};
    std::thread aim([&] {
        while (!stop.load()) {
            float x, y;
            input_mouse_take(&x, &y);
            zr_seen += input_zr_held();
            float s, sq;
            input_aim_scale(&s, &sq);
        }
    });
    std::thread overlay([&] {
        int32_t state = 0;
        while (!stop.load()) {
            int32_t sum = 0;
            for (int i = 0; i < kInputSlots; i++)
                sum += input_word(input_key_bindings()[i]) + input_pad_binding(i, 1);
            (void)sum;
            input_trigger_pressed(1, 20000, &state);
            (void)input_combo(0);
            (void)input_word(input_tuning().sticks_as_3ds);
        }
    });
    for (int n = 0; n < 2000; n++) {
        input_key_event('c', n & 1); // ZR in the first game
        input_mouse_motion(1, 1);
        input_set_left_stick(n * 13 % 32767, -n);
        input_set_right_stick(-n, n);
        input_pad_event(uint32_t(n % 22), n & 2);
        float x, y;
        int32_t zl, zr;
        input_right_stick(&x, &y, &zl, &zr);
        if (n % 100 == 0) {
            input_bind_key(kSlotZR, 'c');
            input_set_trigger_press(20 + n % 50);
            input_set_combo(n & 1, 0x410);
            input_set_aim_tuning(0, n & 1, 0.05f, 0.05f, 2.0f);
        }
        kdtest::InputClockFake::now() = 1.0 + n / 120.0;
        hid_update_frame();
    }
    stop.store(true);
    aim.join();
    overlay.join();
    EXPECT_EQ(kdtest::read_hid_block(kdtest::kHidAt).pad_index, uint32_t(2000 & 7));
}

} // namespace
