// Tests only: the pure steps behind the controller scan, the mouse capture
// and the test switches, and seams for the window and a fresh start.
#pragma once

#include <cstdint>

#include "services/input_pads.h"
#include "video/video.h"

struct SDL_Window;
struct SDL_VirtualJoystickDesc;

// SDL's bus types, as its GUIDs carry them.
constexpr int32_t kBusUsb = 0x03, kBusBluetooth = 0x05, kBusVirtual = 0xFF;
// The connection text of a device from its ids, its path (any case) and the
// bus type of its GUID.
const char *input_controller_connection(uint16_t vendor, uint16_t product, const char *path, int32_t bus);
int32_t input_controller_bus(SDL_Joystick *joystick);

// One tick of the capture rule, with the wanted-capture inputs as the SDL
// layer reads them.
struct CaptureTick {
    double now;
    int32_t focus; // the window has input focus
    int32_t mouse_aim_setting;
    int32_t may_aim; // the second game's answer
    int32_t menu_open;
    int32_t binding_capture;
    int32_t input_off;
};
struct CaptureOps {
    int (*set_relative)(int32_t on); // 0 when done
    const char *(*error)();
    void (*show_cursor)(int32_t shown);
};
void mouse_capture_step(MouseCaptureState &m, const CaptureTick &tick, const CaptureOps &ops);

// Closes what the scan opened, forgets the seen ids, the switches and the
// virtual test pad (detached); the capture record and the look script back
// to their start.
void input_pads_test_reset();
// Its parts, one per file.
void input_pads_scan_test_reset();
void input_mouse_test_reset();
void input_test_pad_test_reset();
// The attach call of the test pad (null: SDL's).
void input_test_pad_test_set_attach(int (*attach)(const SDL_VirtualJoystickDesc *desc));
// The window the capture reads in place of presentation's (null: video_window).
void input_mouse_test_set_window(SDL_Window *window);
