// Inside the first game's patches: the zoom ring that the camera's hooks and
// frame step write and kd_camera_zoom reads.
#pragma once

#include <cstdint>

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
