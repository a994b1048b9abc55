#pragma once

// Monotonic time in seconds since an arbitrary start.
double mono_seconds();
