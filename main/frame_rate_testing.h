// Tests only: forget the first game's "verified" flag and the second game's
// cached fit.
#pragma once

void frame_rate_test_reset();
