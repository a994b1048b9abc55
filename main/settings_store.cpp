// The one live Settings record behind its mutex, and the lock-free copies.
#include <cstring>

#include "main/settings.h"

// Each field is exchanged and loaded on its own, so a reader running beside settings_publish can
// see one field already new and the next still old. Code that needs several fields to match must
// take a copy through GetSettings instead.
PublishedSettings g_published_settings;
std::atomic<uint32_t> ExtrasMask{0};
// 1023 is 0x3FF, the same ten bits that settings_publish keeps, so all ten are set until the first
// publish.
std::atomic<uint32_t> AmiiboMask{1023};

const SettingsLanguage settings_languages[3] = {
    {"English", 1, 0},
    {"Fran\xC3\xA7" "ais", 2, 0},
    {"Espa\xC3\xB1ol", 5, 0},
};

namespace {

struct SettingsStore {
    // Guards live. It is not recursive: a thread that holds it through settings_store_mutex must
    // not call SetSettings, GetSettings or a getter built on GetSettings.
    std::mutex mutex;
    Settings live;
};

// Never destroyed: guest threads and the GX thread may still read while
// exit() runs the destructors.
SettingsStore &store() {
    static SettingsStore *s = new SettingsStore;
    return *s;
}

// Cuts the text to fit and ends it with a zero byte. With size 5 and a text of 6 bytes, n is 4 and
// the zero goes to buf[4]. A size of 0 leaves buf untouched, as there is no room even for the
// zero.
void copy_text(const std::string &text, char *buf, size_t size) {
    if (size == 0)
        return;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

} // namespace

std::mutex &settings_store_mutex() { return store().mutex; }
// Hands out the live record itself, not a copy: hold settings_store_mutex for as long as the
// reference is used, and call settings_publish after a change or the lock-free copies stay old.
Settings &settings_store_record() { return store().live; }

// Takes no lock itself. SetSettings calls it with the mutex held, so that two writers cannot leave
// the copies of one beside the live record of the other.
void settings_publish(const Settings &s) {
    PublishedSettings &p = g_published_settings;
    p.widescreen.exchange(s.widescreen);
    p.ultrawide.exchange(s.ultrawide);
    p.fill_16_10.exchange(s.fill_16_10);
    p.camera_zoom.exchange(s.camera_zoom);
    p.wide_culling.exchange(s.wide_culling);
    p.hud_scale.exchange(s.hud_scale);
    p.hud_opacity.exchange(s.hud_opacity);
    p.show_minimap.exchange(s.show_minimap);
    p.minimap_size.exchange(s.minimap_size);
    p.minimap_opacity.exchange(s.minimap_opacity);
    p.minimap_brightness.exchange(s.minimap_brightness);
    p.show_counters.exchange(s.show_counters);
    p.show_abilities.exchange(s.show_abilities);
    p.hud_within_16_9.exchange(s.hud_within_16_9);
    p.show_cockpit.exchange(s.show_cockpit);
    p.field_of_view.exchange(s.field_of_view);
    p.hud[0].exchange(s.hud_life);
    p.hud[1].exchange(s.hud_score);
    p.hud[2].exchange(s.hud_map);
    p.stick_deadzone_left.exchange(s.stick_deadzone_left);
    p.stick_deadzone_right.exchange(s.stick_deadzone_right);
    p.aim_speed_x.exchange(s.aim_speed_x);
    p.aim_speed_y.exchange(s.aim_speed_y);
    p.aim_curve.exchange(s.aim_curve);
    p.aim_original.exchange(s.aim_original);
    p.mouse_aim.exchange(s.mouse_aim);
    p.mouse_sens.exchange(s.mouse_sens);
    p.mouse_invert.exchange(s.mouse_invert);
    p.sticks_as_3ds.exchange(s.sticks_as_3ds);
    p.panel_scale.exchange(s.panel_scale);
    p.fit_pause.exchange(s.fit_pause);
    p.menu_backdrop.exchange(s.menu_backdrop);
    p.show_fps.exchange(s.show_fps);
    p.bloom.exchange(s.bloom);
    p.hdr.exchange(s.hdr);
    p.hdr_peak.exchange(s.hdr_peak);
    p.hdr_paper.exchange(s.hdr_paper);
    p.fxaa.exchange(s.fxaa);
    p.smooth_packs.exchange(s.smooth_packs);
    p.brightness.exchange(s.brightness);
    p.contrast.exchange(s.contrast);
    p.saturation.exchange(s.saturation);
    p.stereo.exchange(s.stereo);
    p.stereo_depth.exchange(s.stereo_depth);
    p.stereo_swap.exchange(s.stereo_swap);

    // Bits above the lowest ten are dropped: 0x7FF is published as 0x3FF.
    AmiiboMask.exchange(uint32_t(s.amiibo) & 0x3FF);
    // The mask is put together in a local and exchanged once, so a reader never meets a half-built
    // one. A switch that is off leaves its bit clear, which also takes back an extra granted by an
    // earlier publish.
    uint32_t extras = 0;
    if (s.unlock_galleries)
        extras |= kExtraGalleries;
    if (s.unlock_amalgam_mode)
        extras |= kExtraAmalgamMode;
    if (s.amalgam_suit)
        extras |= kExtraAmalgamSuit;
    if (s.infinite_energy)
        extras |= kExtraInfiniteEnergy;
    if (s.infinite_missiles)
        extras |= kExtraInfiniteMissiles;
    if (s.infinite_vyrn)
        extras |= kExtraInfiniteVyrn;
    if (s.unlock_hard_mode)
        extras |= kExtraHardMode;
    if (s.freeze_mission_time)
        extras |= kExtraFreezeMissionTime;
    ExtrasMask.exchange(extras);
}

void SetSettings(const Settings &s) {
    SettingsStore &st = store();
    std::lock_guard<std::mutex> hold(st.mutex);
    st.live = s;
    settings_publish(st.live);
}

// Returns a copy made under the lock, so its fields all belong to the same SetSettings call. The
// getters below copy the whole record to read one field.
Settings GetSettings() {
    SettingsStore &st = store();
    std::lock_guard<std::mutex> hold(st.mutex);
    return st.live;
}

bool settings_full_cpu_speed() { return GetSettings().full_cpu_speed; }
int settings_frame_rate() { return GetSettings().frame_rate; }
bool settings_wide_culling() { return GetSettings().wide_culling; }
int settings_language() { return GetSettings().language; }
int settings_online_mode() { return GetSettings().online_mode; }
bool settings_online_public() { return GetSettings().online_public; }

// Looks the language up by its code and returns that row's region plus one, so a region of 0 comes
// out as 1. A code that no row has gives 1 as well.
int settings_region() {
    int language = settings_language();
    for (const SettingsLanguage &row : settings_languages)
        if (row.code == language)
            return row.region + 1;
    return 1;
}

// The temporary record lives until the end of the full expression, so the string that copy_text
// refers to is still there during the copy.
void settings_join_address(char *buf, size_t size) { copy_text(GetSettings().join_address, buf, size); }
void settings_room_code(char *buf, size_t size) { copy_text(GetSettings().room_code, buf, size); }

float settings_bloom() { return g_published_settings.bloom.load(); }
bool settings_fxaa() { return g_published_settings.fxaa.load(); }
bool settings_smooth_packs() { return g_published_settings.smooth_packs.load(); }

// Fills out in any case; the result says whether the picture changes at all. The neutral value is
// exactly 1.0 for all three, so 1.0, 1.0, 1.0 gives false and 1.0, 1.1, 1.0 gives true.
bool settings_color(float out[4]) {
    out[0] = g_published_settings.brightness.load();
    out[1] = g_published_settings.contrast.load();
    out[2] = g_published_settings.saturation.load();
    out[3] = 0.0f;
    return out[0] != 1.0f || out[1] != 1.0f || out[2] != 1.0f;
}

// Both outputs are written even when the returned mode is 0, so neither pointer may be null.
int settings_stereo(float *depth, int *swap) {
    *depth = g_published_settings.stereo_depth.load();
    *swap = g_published_settings.stereo_swap.load() ? 1 : 0;
    return g_published_settings.stereo.load();
}

bool settings_hdr(float *peak, float *paper) {
    *peak = g_published_settings.hdr_peak.load();
    *paper = g_published_settings.hdr_paper.load();
    return g_published_settings.hdr.load();
}
