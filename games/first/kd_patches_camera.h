// Inside the first game's patches: the camera's hooks, its scan, and the zoom
// ring that the hooks and the frame step write and kd_camera_zoom reads.
#pragma once

#include <cstdint>

#include "native/kd_abi.h"

// Registered by the first kd_camera_frame at 0x173A70, 0x33715C, 0x2EB3B0.
void kd_hook_camera_fov(GuestContext *ctx);
void kd_hook_camera_object(GuestContext *ctx);
void kd_hook_camera_projection(GuestContext *ctx);
// The first camera object in the heap regions, 0 none.
uint32_t kd_scan_camera();

struct KdZoomSample {
    float zoom;
    uint32_t frame; // the game frame count when the zoom was in force
};

// Writes the next of the eight ring entries.
void kd_zoom_sample_add(float zoom, uint32_t frame);
// The angle of the last field-of-view call; 0 while no camera is followed.
void kd_zoom_last_angle_set(float degrees);
float kd_zoom_last_angle();

// Tests only: an empty ring and no angle.
void kd_zoom_test_reset();
// Tests only: the camera undecided and following nothing, the ring empty
// (a running scan must have finished).
void kd_camera_test_reset();
float kd_camera_test_published();
int kd_camera_test_scan_state();
