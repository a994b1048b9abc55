// The tick's test, trace and dump switches on the input side: the scripted
// mouse, the main-thread stall, the PPM sequence of both CPU pictures and the
// colour bars.
#include <SDL.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kernel/kernel.h"
#include "main/env_switch.h"
#include "services/input_pads.h"
#include "video/video.h"
#include "video/video_input_internal.h"
#include "video/video_test_switches.h"
#include "video/video_tick.h"

namespace {

// Feeds scripted mouse events into SDL's queue, stalls the main thread on demand, and writes or
// marks the two CPU pictures. Each scripted feature reads its switch on its first call and keeps
// the parsed result in one SwitchState, so later ticks only compare times or counters. The mouse
// and the stall run from video_tick_test_input on one shared clock reading. The dumps run from
// video_tick_dumps, which also advances the tick counter the sequence is measured in.
EnvSwitch s_test_mouse{"TRV_TEST_MOUSE"};
EnvSwitch s_test_stall{"TRV_TEST_STALL"};
EnvSwitch s_seq{"TRV_SEQ"};
EnvSwitch s_testpattern{"TRV_TESTPATTERN"};

struct SwitchState {
    // TRV_TEST_MOUSE
    int mouse_read = 0;
    std::string mouse_script;
    // Offset of the first entry not yet played; it outlives the call, so each tick resumes where
    // the last one stopped.
    size_t mouse_pos = 0;
    double mouse_t0 = 0;
    // The button the script holds down, 0 for none; wheel entries leave it alone.
    int32_t mouse_held = 0;
    int32_t mouse_x = 0, mouse_y = 0, mouse_moved = 0;
    // TRV_TEST_STALL
    int stall_read = 0;
    StallSwitch stall{};
    // TRV_SEQ
    int seq_read = 0;
    SeqSwitch seq{};
    // Counts calls of video_tick_dumps, with or without pictures, so TRV_SEQ's start is a number
    // of ticks and not of dumps.
    int64_t ticks = 0;
};
SwitchState &switches() {
    static SwitchState s; // main thread only
    return s;
}

// SDL copies the event into its queue, so callers may pass one from their stack.
void push(SDL_Event &e) { SDL_PushEvent(&e); }

// Writes a binary PPM under a temporary name and renames it at the end, so a reader never finds a
// half-written picture under the final name. Alpha is dropped, as P6 holds three bytes a pixel.
bool write_ppm(const char *name, const uint8_t *rgba, int width, int height) {
    const std::string tmp = std::string(name) + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        return false;
    std::fprintf(f, "P6 %d %d 255\n", width, height);
    std::string row(static_cast<size_t>(width) * 3, '\0');
    for (int y = 0; y < height; ++y) {
        const uint8_t *src = rgba + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
        for (int x = 0; x < width; ++x) {
            row[static_cast<size_t>(x) * 3] = static_cast<char>(src[x * 4]);
            row[static_cast<size_t>(x) * 3 + 1] = static_cast<char>(src[x * 4 + 1]);
            row[static_cast<size_t>(x) * 3 + 2] = static_cast<char>(src[x * 4 + 2]);
        }
        std::fwrite(row.data(), 1, row.size(), f);
    }
    bool ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    // fclose stands first so that the file is closed even when the flush or the sync has failed.
    ok = std::fclose(f) == 0 && ok;
    if (!ok || rename_file(tmp.c_str(), name) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

// Paints the left 50 columns in bands 40 rows high, the band number's bits 0, 1 and 2 switching
// red, green and blue. Row 200 is band 5, binary 101, so it comes out magenta. Alpha keeps its
// value.
void test_pattern(uint8_t *rgba, int width, int height) {
    for (int y = 0; y < height; ++y) {
        const int band = y / 40;
        for (int x = 0; x < 50 && x < width; ++x) {
            uint8_t *p = rgba + (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
            p[0] = (band & 1) ? 255 : 0;
            p[1] = (band & 2) ? 255 : 0;
            p[2] = (band & 4) ? 255 : 0;
        }
    }
}

} // namespace

void video_test_mouse_step(double now, uint32_t window_id) {
    SwitchState &s = switches();
    if (!s.mouse_read) {
        s.mouse_read = 1;
        const char *text = env_switch_text(s_test_mouse);
        s.mouse_script = text ? text : "";
        s.mouse_t0 = now;
    }
    if (s.mouse_script.empty())
        return;
    // Plays every entry that is due, so a slow tick catches up in script order. An entry not yet
    // due blocks those behind it, and the end of the text or an unreadable entry fails to parse
    // and ends the loop.
    for (;;) {
        const char *p = s.mouse_script.c_str() + s.mouse_pos;
        MouseEntry entry{};
        const char *q = p;
        if (!video_mouse_entry_read(q, &entry) || now - s.mouse_t0 < entry.seconds)
            return;
        const int32_t x = entry.x, y = entry.y, button = entry.button;
        if (*q == ',')
            ++q;
        s.mouse_pos = static_cast<size_t>(q - s.mouse_script.c_str());

        SDL_Event m{};
        m.type = SDL_MOUSEMOTION;
        m.motion.windowID = window_id;
        // SDL_BUTTON shifts by the button number less one, so the range check keeps the shift
        // valid; no held button gives an empty mask.
        m.motion.state = s.mouse_held > 0 && s.mouse_held < 32 ? SDL_BUTTON(s.mouse_held) : 0;
        m.motion.x = x;
        m.motion.y = y;
        // The first motion has no earlier position to measure from, so it reports no relative
        // movement.
        m.motion.xrel = s.mouse_moved ? x - s.mouse_x : 0;
        m.motion.yrel = s.mouse_moved ? y - s.mouse_y : 0;
        push(m);
        s.mouse_x = x;
        s.mouse_y = y;
        s.mouse_moved = 1;

        // 10 is one notch up and anything higher one notch down; the continue skips the button
        // code, so a drag survives a wheel entry.
        if (button >= 10) {
            SDL_Event w{};
            w.type = SDL_MOUSEWHEEL;
            w.wheel.windowID = window_id;
            w.wheel.y = button == 10 ? 1 : -1;
            w.wheel.preciseY = button == 10 ? 1.0f : -1.0f;
            w.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
            push(w);
            continue;
        }
        auto button_event = [&](int32_t b, bool down) {
            SDL_Event e{};
            e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
            e.button.windowID = window_id;
            e.button.button = static_cast<uint8_t>(b);
            e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
            e.button.clicks = 1;
            e.button.x = x;
            e.button.y = y;
            push(e);
        };
        // The old button goes up before the new one goes down: held 1 followed by an entry with 3
        // sends up 1, then down 3. An entry with 0 only releases, and a repeated number sends
        // motion alone.
        if (s.mouse_held && s.mouse_held != button)
            button_event(s.mouse_held, false);
        if (button && button != s.mouse_held)
            button_event(button, true);
        s.mouse_held = button;
    }
}

void video_test_stall_tick(double now) {
    SwitchState &s = switches();
    if (!s.stall_read) {
        s.stall_read = 1;
        s.stall = video_stall_parse(env_switch_text(s_test_stall));
    }
    const double ms = video_stall_step(s.stall, now);
    if (ms < 0)
        return;
    std::fprintf(stderr, "test: the main thread held %.0f ms\n", ms);
    video_input_seams().sleep_ms(ms);
}

void video_tick_test_input() {
    const double now = video_input_seams().now();
    SDL_Window *window = video_window();
    // The mouse comes before the stall, so its due events already wait in the queue while the
    // thread is held. Without a window the events carry window id 0.
    video_test_mouse_step(now, window ? SDL_GetWindowID(window) : 0);
    input_test_pad_script();
    video_test_stall_tick(now);
}

void video_tick_dumps(uint8_t *top, uint8_t *bottom, uint32_t top_address, uint32_t bottom_address) {
    SwitchState &s = switches();
    if (!s.seq_read) {
        s.seq_read = 1;
        s.seq = video_seq_parse(env_switch_text(s_seq));
    }
    int64_t index = 0;
    if (top && bottom && video_seq_due(s.seq, s.ticks, &index)) {
        kernel_evtrace(48, static_cast<uint32_t>(index), bottom_address);
        char name[64];
        std::snprintf(name, sizeof name, "seq_%04ld_b_%08x.ppm", static_cast<long>(index), bottom_address);
        write_ppm(name, bottom, 320, 240);
        std::snprintf(name, sizeof name, "seq_%04ld_t_%08x.ppm", static_cast<long>(index), top_address);
        write_ppm(name, top, 400, 240);
    }
    ++s.ticks;
    // Drawn after the dump, so this tick's PPM files show the pictures without the bars.
    if (env_switch_set(s_testpattern)) {
        if (top)
            test_pattern(top, 400, 240);
        if (bottom)
            test_pattern(bottom, 320, 240);
    }
}

// Clearing the read flags makes the next calls ask for the switches again; the script's clock, its
// position and the tick counter start over too.
void video_test_switches_reset() { switches() = SwitchState{}; }
