// Float to integer conversions for the input mapping that never look at the
// thread's rounding mode: hooks and guest threads can run under the guest's
// MXCSR, where lrint and nearbyint would round the guest's way.
#pragma once

#include <cmath>
#include <cstdint>

// floor, the subtraction of an integral part and the truncating conversion
// are exact, so none of them depends on the mode.
inline int32_t input_clamp_i32(double v) {
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

inline int32_t round_half_even(double v) {
    if (!std::isfinite(v) || std::fabs(v) >= 4503599627370496.0)
        return input_clamp_i32(v);
    double f = std::floor(v);
    double frac = v - f;
    if (frac > 0.5 || (frac == 0.5 && std::fmod(f, 2.0) != 0.0))
        f += 1.0;
    return input_clamp_i32(f);
}

inline int32_t round_half_away(double v) {
    if (!std::isfinite(v) || std::fabs(v) >= 4503599627370496.0)
        return input_clamp_i32(v);
    double a = std::fabs(v);
    double f = std::floor(a);
    if (a - f >= 0.5)
        f += 1.0;
    return input_clamp_i32(v < 0 ? -f : f);
}
