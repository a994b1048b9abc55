/*
 * Works out on the CPU, pixel by pixel, the pictures a GPU pass should give, and draws the sources
 * those passes start from. The expected pictures are computed in floats on a 0..1 scale and
 * normally become bytes only at the end, through to_byte, so rounding happens once. Sources are
 * read and never changed, and each result is a new Picture. No state is kept between calls, so
 * order does not matter. The FSR result alone is read from a file instead of computed.
 */
#include "support/stage_reference.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace kdtest {

Picture pattern_picture(int w, int h, int seed) {
    Picture p(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p.set(x, y, static_cast<uint8_t>((x * 3 + seed) & 0xFF), static_cast<uint8_t>((y * 5 + seed * 7) & 0xFF),
                  static_cast<uint8_t>((x * y + seed) & 0xFF));
    // Strokes 6 pixels thick, thinner on small pictures.
    int t = std::max(1, std::min(6, std::min(w, h) / 8));
    // The L stays in the upper left quarter, so a flip or turn moves it. At 64 x 48, t is 6: the
    // stem covers columns 8 to 13 and rows 6 to 23, the foot columns 8 to 20 and rows 18 to 23.
    for (int y = h / 8; y < h / 2; ++y)
        for (int x = w / 8; x < w / 8 + t; ++x)
            p.set(x, y, 255, 255, 255);
    for (int x = w / 8; x < w / 3; ++x)
        for (int y = h / 2 - t; y < h / 2; ++y)
            p.set(x, y, 255, 255, 255);
    return p;
}

Picture flat_picture(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    Picture p(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p.set(x, y, r, g, b);
    return p;
}

Picture lcd_of(const Picture &upright) {
    const int w = upright.width, h = upright.height;
    Picture lcd(h, w);
    for (int v = 0; v < w; ++v)
        for (int u = 0; u < h; ++u) {
            // Inverse of the mapping in the header: with w = 400 and h = 240, texel (0, 0) takes
            // screen pixel (399, 239).
            const uint8_t *p = upright.at(w - 1 - v, h - 1 - u);
            lcd.set(u, v, p[0], p[1], p[2]);
        }
    return lcd;
}

Picture expected_colour_controls(const Picture &src, float brightness, float contrast, float saturation) {
    Picture want(src.width, src.height);
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x) {
            const uint8_t *s = src.at(x, y);
            float c[3];
            // Left unclamped, since the luma and saturation below need the overshoot: white at
            // contrast 2 is 1.5 here.
            for (int k = 0; k < 3; ++k)
                c[k] = ((s[k] / 255.0f) * brightness - 0.5f) * contrast + 0.5f;
            // The weights add up to 1, so a grey pixel keeps its value at any saturation.
            float l = c[0] * 0.299f + c[1] * 0.587f + c[2] * 0.114f;
            want.set(x, y, to_byte(l + (c[0] - l) * saturation), to_byte(l + (c[1] - l) * saturation),
                     to_byte(l + (c[2] - l) * saturation));
        }
    return want;
}

float smoothstep(float a, float b, float x) {
    // a and b must differ, as their distance is the divisor.
    float t = std::clamp((x - a) / (b - a), 0.0f, 1.0f);
    return t * t * (3 - 2 * t);
}

// Clamping first keeps the cast from wrapping; 0.5 gives 127.5, which rounds to 128.
uint8_t to_byte(float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

double pq_encode(double nits) {
    // The clamp keeps a negative base out of pow, which would give NaN; 10000 nits comes out as
    // exactly 1.
    double y = std::pow(std::clamp(nits / 10000.0, 0.0, 1.0), 0.1593017578125);
    return std::pow((0.8359375 + 18.8515625 * y) / (1 + 18.6875 * y), 78.84375);
}

Picture expected_quad(const Picture &src, const QuadCase &r) {
    const int n = src.width;
    Picture want(n, src.height);
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < n; ++x) {
            float lx = (x + 0.5f) / n, ly = (y + 0.5f) / src.height;
            // The low byte is the fade width in percent. Each higher bit adds 1 to one edge's
            // distance, which stops that edge fading: 0x119 fades over a quarter of the quad on
            // every side but the left.
            float fw = (r.feather & 0xFF) / 100.0f;
            float f = 1;
            if (fw > 0) {
                float left = lx + ((r.feather & 0x100) ? 1 : 0), top = ly + ((r.feather & 0x200) ? 1 : 0);
                float right = 1 - lx + ((r.feather & 0x400) ? 1 : 0), bottom = 1 - ly + ((r.feather & 0x800) ? 1 : 0);
                f = smoothstep(0, fw, std::min(left, right)) * smoothstep(0, fw, std::min(top, bottom));
            }
            float c = 1;
            if (r.circle > 0) {
                float rad = r.circle / 100.0f;
                // Measured in quad fractions, so a target that is not square gets an ellipse. A
                // circle of 50 is full up to 0.46 from the centre and gone at 0.5.
                c = 1 - smoothstep(rad - 0.04f, rad, std::hypot(lx - 0.5f, ly - 0.5f));
            }
            int mode = static_cast<int>(r.mode + 0.5f);
            if (mode == 2) {
                want.set(x, y, to_byte(r.color[0]), to_byte(r.color[1]), to_byte(r.color[2]), to_byte(r.color[3] * f));
                continue;
            }
            // The texel under the turned corner: turn 1 takes (y, n-1-x),
            // 2 (n-1-x, n-1-y), 3 (n-1-y, x) of a square source.
            int sx = x, sy = y;
            if (r.turn == 1)
                sx = y, sy = n - 1 - x;
            else if (r.turn == 2)
                sx = n - 1 - x, sy = n - 1 - y;
            else if (r.turn == 3)
                sx = n - 1 - y, sy = x;
            const uint8_t *t = src.at(sx, sy);
            float s[4] = {t[0] / 255.0f, t[1] / 255.0f, t[2] / 255.0f, t[3] / 255.0f};
            float alpha = f * c;
            float largest = std::max(s[0], std::max(s[1], s[2]));
            if (mode == 3 || mode == 6) {
                // The brightest lit channel sets the coverage and the colour is divided by it, so
                // blending by coverage gives the light back. In mode 3 a lit peak of 0.25 gives
                // coverage 0.435 and colour 0.574. Mode 6 already has alpha inside lit, so it must
                // not be multiplied in again below.
                float lit[3];
                for (int k = 0; k < 3; ++k)
                    lit[k] = mode == 3 ? std::min(s[k] * r.key_low, 1.0f)
                                       : std::min(s[k] * s[3] * r.color[k] * r.color[3] * alpha, 1.0f);
                float top = std::max(lit[0], std::max(lit[1], lit[2]));
                float cover = mode == 3 ? std::pow(top, 0.6f) : top;
                float out[3];
                // Black has no coverage, and dividing by it would give NaN.
                for (int k = 0; k < 3; ++k)
                    out[k] = cover > 0 ? lit[k] / cover : 0;
                want.set(x, y, to_byte(out[0]), to_byte(out[1]), to_byte(out[2]),
                         to_byte(mode == 3 ? alpha * cover : cover));
                continue;
            }
            if (mode == 5) {
                // Source alpha times tint is capped before the fade, or a tint alpha of 2 would
                // cancel a fade of 0.5.
                want.set(x, y, to_byte(s[0] * r.color[0]), to_byte(s[1] * r.color[1]), to_byte(s[2] * r.color[2]),
                         to_byte(std::min(s[3] * r.color[3], 1.0f) * alpha));
                continue;
            }
            if (mode == 1)
                alpha *= smoothstep(r.key_low, r.key_high, largest);
            // Modes that get here ignore the source's alpha and copy its colour bytes unchanged.
            want.set(x, y, t[0], t[1], t[2], to_byte(alpha));
        }
    return want;
}

// A P3 (text) PPM; empty when the file is missing or not one.
static Picture read_ppm(const std::string &path) {
    std::ifstream file(path);
    std::string text;
    // Comments are cut before parsing, so one may stand anywhere, even between header fields.
    for (std::string line; std::getline(file, line);)
        text += line.substr(0, line.find('#')) + '\n';
    std::istringstream in(text);
    std::string magic;
    int w = 0, h = 0, max = 0;
    if (!(in >> magic >> w >> h >> max) || magic != "P3" || max != 255 || w <= 0 || h <= 0 || w > 4096 || h > 4096)
        return {};
    Picture p(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int c[3];
            if (!(in >> c[0] >> c[1] >> c[2]))
                return {};
            p.set(x, y, static_cast<uint8_t>(c[0]), static_cast<uint8_t>(c[1]), static_cast<uint8_t>(c[2]));
        }
    return p;
}

Picture fsr_golden_source() {
    Picture src = flat_picture(16, 12, 40, 60, 90);
    for (int y = 2; y < 10; ++y)
        src.set(3, y, 240, 230, 200);
    // Columns 6 and 7 belong to the top bar only; for them the second call repaints the stem at
    // column 3, which leaves the middle bar shorter.
    for (int x = 3; x < 8; ++x)
        src.set(x, 2, 240, 230, 200), src.set(x < 6 ? x : 3, 5, 240, 230, 200);
    for (int i = 0; i < 6; ++i)
        src.set(9 + i, 10 - i, 200, 40, 40);
    src.set(12, 3, 120, 200, 120), src.set(13, 3, 90, 150, 90), src.set(12, 4, 90, 150, 90);
    return src;
}

Picture fsr_golden() { return read_ppm(std::string(KORDYN_SOURCE_DIR) + "/tests/video/fsr_golden.ppm"); }

} // namespace kdtest
