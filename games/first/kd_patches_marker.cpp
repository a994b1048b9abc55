// The first game's map object: the marker's place and the DNA scanner's map.
#include "games/first/kd_patches_marker.h"

#include <cmath>
#include <cstdio>

#include "games/first/kd_guest.h"
#include "main/env_switch.h"
#include "main/text_number.h"

namespace {

constexpr uint32_t kGameObject = 0x76F314;
constexpr uint32_t kMapClass = 0x6E6120, kImageClass = 0x6E5FF8;

constexpr KdCodeWord kMarkerCode[] = {
    {0x1A4D30, 0xE2800B05}, {0x1A4D34, 0xE2800FFF}, {0x1AE62C, 0xE5900550}, {0x507E24, 0xE5940280}};
constexpr KdCodeWord kDnaCode[] = {{0x1A4D30, 0xE2800B05}, {0x1AE62C, 0xE5900550}, {0x510554, 0xE5C4022A},
                                   {0x510040, 0xE5C4022B}, {0x508010, 0xE5C4622A}, {0x50801C, 0xE5C4622B}};

// Main thread only.
struct Marker {
    // -1 means not checked yet, 0 that the code does not match, 1 that it does.
    int marker_version = -1, dna_version = -1;
    int32_t last_found = 0;
    long long dna_calls = 0;
};
Marker s_marker;

EnvSwitch s_kd_trace{"TRV_KD_TRACE"};
EnvSwitch s_test_dna_scan{"TRV_TEST_DNA_SCAN"};

// Each step's object nonzero and readable through its last field.
bool map_object(uint32_t *out) {
    uint32_t g, a, b, c, m;
    if (!kd_read_u32(kGameObject, &g) || !g || !kd_readable(g, 6144))
        return false;
    a = kd_u32(g + 6140);
    if (!a || !kd_readable(a, 12))
        return false;
    b = kd_u32(a + 8);
    if (!b || !kd_readable(b, 1364))
        return false;
    c = kd_u32(b + 1360);
    if (!c || !kd_readable(c, 12))
        return false;
    m = kd_u32(c + 8);
    // The class word confirms that the chain of pointers ended at a map object and not at reused
    // memory. The output is written only after this test.
    if (!m || !kd_readable(m, 656) || kd_u32(m) != kMapClass)
        return false;
    *out = m;
    return true;
}

// Compares the code once and keeps the answer in flag, so later frames skip the check and the
// refusal is logged a single time.
bool decided(int *flag, const KdCodeWord *words, int count, const char *off_line) {
    if (*flag < 0) {
        *flag = kd_code_matches(words, count) ? 1 : 0;
        if (!*flag)
            std::fprintf(stderr, "%s\n", off_line);
    }
    return *flag == 1;
}

// The test switch's call count: seconds x 60, 0 when unset or not a number.
long long dna_test_call() {
    const char *text = env_switch_text(s_test_dna_scan);
    double seconds = 0;
    // Written as a negated comparison so that NaN is refused too; the upper bound keeps the
    // conversion to an integer in range. 0.5 gives call 30, while 0.01 gives 0.6, cut to 0, and so
    // switches the test off.
    if (!text || !read_decimal(text, &seconds) || !(seconds > 0) || seconds > 1e9)
        return 0;
    return static_cast<long long>(seconds * 60);
}

} // namespace

int32_t kd_minimap_trace(int32_t found) {
    if (env_switch_set(s_kd_trace) && found != s_marker.last_found)
        std::fprintf(stderr, "kd: minimap: %s\n", found ? "the game's marker" : "no marker from the game");
    // Recorded even with the trace off, so the log reports changes only.
    s_marker.last_found = found;
    return found;
}

int32_t kd_minimap_marker(float *x, float *y) {
    if (!decided(&s_marker.marker_version, kMarkerCode, 4,
                 "kd: minimap: not this game's version, the minimap follows the marker's color"))
        return 0;
    uint32_t m, holder, element;
    if (!map_object(&m) || !kd_readable(m + 644) || !kd_read_u32(m + 640, &holder) || !holder ||
        !kd_readable(holder, 12))
        return kd_minimap_trace(0);
    element = kd_u32(holder + 8);
    if (!kd_readable(element, 96) || kd_u32(element) != kImageClass)
        return kd_minimap_trace(0);
    float ex = kd_f32(element + 16), ey = kd_f32(element + 20);
    float w = kd_f32(element + 28), h = kd_f32(element + 32);
    // Refuses positions and sizes that cannot belong to a marker, such as those of an element not
    // yet filled in. A NaN size fails the comparisons as well. The position plus half the size is
    // the centre, as a fraction of the 320 x 240 screen: ex 0.25 with w 0.1 gives x = 0.3 x 320 =
    // 96.
    if (!(std::isfinite(ex) && std::isfinite(ey) && std::fabs(ex) <= 4 && std::fabs(ey) <= 4 && w > 0 && w < 1 &&
          h > 0 && h < 1))
        return kd_minimap_trace(0);
    *x = (w * 0.5f + ex) * 320;
    *y = (h * 0.5f + ey) * 240;
    return kd_minimap_trace(1);
}

int32_t kd_dna_scanner_map() {
    if (!decided(&s_marker.dna_version, kDnaCode, 6,
                 "kd: minimap: not this game's version, the DNA scanner's map is not shown over the view"))
        return 0;
    uint32_t m;
    if (!map_object(&m))
        return 0;
    long long at = dna_test_call();
    // Counts only calls that reached the map object, and the equality makes it fire once: a
    // setting of 2 seconds acts on the 120th such call.
    if (at > 0 && ++s_marker.dna_calls == at) {
        kd_put_f32(m + 644, 3.0f);
        kd_put_u32(m + 648, 0x3EAAAAAB);
        guest_base[m + 652] = 1;
        guest_base[m + 554] = 1;
        std::fprintf(stderr, "kd: minimap: the DNA scanner's map set going (TRV_TEST_DNA_SCAN)\n");
    }
    // Both flags together give 3, the second alone 2.
    return (guest_base[m + 555] ? 2 : 0) | (guest_base[m + 554] ? 1 : 0);
}

void kd_marker_test_reset() { s_marker = Marker{}; }
