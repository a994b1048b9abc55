// What the input tests share: a fresh input record with a fake clock, the
// games' hooks replaced by neutral answers, and a mapped HID block with a
// real pad event.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>

#include "hid_block.h"
#include "kernel/guest_memory.h"
#include "kernel/kernel_clock.h"
#include "kernel/kernel_lock.h"
#include "kernel/kernel_objects.h"
#include "main/env_switch.h"
#include "main/game_start.h"
#include "services/input_bindings.h"
#include "services/input_hid.h"
#include "services/input_hid_testing.h"
#include "services/input_host.h"
#include "services/input_testing.h"

namespace kdtest {

// SetUp clears the block at this guest address and gives the kernel object the same address, while
// update_at reads it back from here.
constexpr uint32_t kHidAt = 0x10040000;

// Atomic: the threaded test reads it from the aim thread.
struct InputClockFake {
    static std::atomic<double> &now() {
        static std::atomic<double> t{1.0};
        return t;
    }
    static std::atomic<double> &since_start() {
        static std::atomic<double> t{0.0};
        return t;
    }
};

// The hook lambdas capture nothing and fetch their answers from these statics, so a test can
// change an answer after the hooks are installed.
struct InputHookAnswers {
    static int &menus() {
        static int v = 0;
        return v;
    }
    static int &swap() {
        static int v = 0;
        return v;
    }
    static int &held_back() {
        static int v = 0;
        return v;
    }
};

struct InputFixture : testing::Test {
    KernelObject *block = nullptr;
    KernelObject *event = nullptr;

    void SetUp() override {
        ASSERT_EQ(guest_memory_reserve(), 0);
        env_switch_test_clear();
        kd_first_game.store(1);
        // The reset comes before the clock, hooks, tuning and HID target are installed, so that it
        // cannot undo them.
        input_test_reset();
        InputClockFake::now() = 1.0;
        InputClockFake::since_start() = 0.0;
        InputHookAnswers::menus() = 0;
        InputHookAnswers::swap() = 0;
        InputHookAnswers::held_back() = 0;
        input_clock() = InputClock{[] { return InputClockFake::now().load(); },
                                   [] { return InputClockFake::since_start().load(); }};
        InputHooks &h = input_hooks();
        // Leaves its outputs as they were, so the buttons add no touch of their own.
        h.buttons_to_touch = [](uint32_t *, int32_t *, int32_t *, int32_t *, int32_t *) {};
        h.menus_layout = [] { return InputHookAnswers::menus(); };
        h.swap_face_buttons = [] { return InputHookAnswers::swap(); };
        h.held_back = [] { return InputHookAnswers::held_back(); };
        h.page_arrows_take_circle = [] { return 0; };
        h.pause_dpad_pages = [](uint32_t *, uint32_t, int32_t *, int32_t *, int32_t *, int32_t *,
                                int32_t *) { return 0; };
        h.trigger_touch = [](uint32_t, int32_t *, int32_t *) { return 0; };
        // Sticks as plain sticks unless a test says otherwise.
        input_set_aim_tuning(0, 0, 0.05f, 0.05f, 2.0f);

        std::memset(guest_base + kHidAt, 0, 0x2B0);
        // The object gets its size and address before it is handed over as the HID target. The
        // 0x2B0 here must match the length cleared above.
        block = kernel_object_new(kObjMemoryBlock);
        block->block_size = 0x2B0;
        block->block_address = kHidAt;
        event = kernel_object_new(kObjEvent);
        event->reset_type = kResetOneShot;
        input_set_hid_target(block, event);
        kernel_clock_start();
        // Holds the kernel clock still, so the kernel's time does not move with the speed of the
        // machine.
        kernel_clock_test_freeze(0);
    }

    void TearDown() override {
        input_test_reset();
        input_hid_target_test_reset();
        kd_first_game.store(0);
        env_switch_test_clear();
        kernel_clock_test_freeze(std::numeric_limits<int64_t>::min());
    }

    // A fresh start inside a table's loop.
    void fresh() {
        TearDown();
        SetUp();
    }

    // Moves the fake clock first, runs one HID update on the calling thread, then returns the
    // block as that update left it. The time since the start does not change.
    HidBlock update_at(double now) {
        InputClockFake::now() = now;
        hid_update_frame();
        return read_hid_block(kHidAt);
    }

    int32_t signalled() {
        // The flag belongs to a kernel object, so it is read under the kernel lock.
        std::lock_guard<std::mutex> lock(kernel_lock());
        return event->signalled;
    }
};

} // namespace kdtest
