// Stand-in until the first game's patches land: nothing is patched.
#include "games/first/kd_patches_camera.h"
#include "games/first/kd_patches.h"
#include "games/first/kd_patches_testing.h"
#include "games/first/kd_screen_testing.h"

// Answers the input hooks with 0, leaving their output arguments unwritten, and serves GUI sheets
// from a five-slot table that tests fill. The setter writes a slot and the getter reads it back;
// the reset empties the table along with the screen and camera records.
int kd_input_held_back() { return 0; }
int kd_page_arrows_take_circle() { return 0; }
int kd_pause_dpad_pages(uint32_t *, uint32_t, int32_t *, int32_t *, int32_t *, int32_t *,
                        int32_t *) {
    return 0;
}
int kd_trigger_touch(uint32_t, int32_t *, int32_t *) { return 0; }

namespace {
// Main thread only; tests set it while nothing draws.
struct StubSheets {
    const uint8_t *pixels = nullptr;
    int width = 0, height = 0;
    uint32_t version = 0;
} s_sheets[5];
} // namespace

uint32_t kd_gui_sheet(int sheet, const uint8_t **pixels, int *width, int *height) {
    // Without pixels the answer is 0 and the three outputs stay unwritten.
    if (sheet < 0 || sheet > 4 || !s_sheets[sheet].pixels)
        return 0;
    const auto &s = s_sheets[sheet];
    *pixels = s.pixels;
    *width = s.width;
    *height = s.height;
    return s.version;
}

void kd_test_set_gui_sheet(int sheet, const uint8_t *pixels, int width, int height, uint32_t version) {
    if (sheet < 0 || sheet > 4)
        return;
    // Only the pointer is stored, so the pixels must stay alive while the sheet is set.
    s_sheets[sheet] = {pixels, width, height, version};
}
void kd_test_reset_screen() {
    for (auto &s : s_sheets)
        s = StubSheets{};
    kd_screen_test_reset();
    kd_camera_test_reset();
}
