// The settings file's [General] record, its live store and the lock-free
// copies that the GX thread, hooks and per-frame code read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

// Field order, keys and defaults are those of [General] in settings.ini.
struct Settings {
    bool widescreen = true;
    bool ultrawide = true;
    bool fill_16_10 = true;
    float camera_zoom = 1.0f;
    bool wide_culling = true;
    float hud_scale = 0.6f;
    float hud_opacity = 1.0f;
    bool show_minimap = true;
    float minimap_size = 1.15f;
    float minimap_opacity = 0.85f;
    float minimap_brightness = 1.0f;
    bool show_counters = true;
    bool show_abilities = true;
    bool hud_within_16_9 = false;
    bool show_cockpit = true;
    float field_of_view = 60.0f;
    int32_t hud_life = 0;
    int32_t hud_score = 1;
    int32_t hud_map = 2;
    float stick_deadzone_left = 0.05f;
    float stick_deadzone_right = 0.05f;
    float aim_speed_x = 200.0f;
    float aim_speed_y = 120.0f;
    float aim_curve = 2.0f;
    bool aim_original = false;
    bool mouse_aim = true;
    float mouse_sens = 1.0f;
    bool mouse_invert = false;
    bool sticks_as_3ds = true;
    float panel_scale = 1.0f;
    bool fit_pause = true;
    float menu_backdrop = 0.75f;
    bool control_hints = true;
    float menu_scale = 1.34f;
    bool show_fps = false;
    int32_t frame_rate = 60;
    float bloom = 0.75f;
    bool hdr = false;
    float hdr_peak = 0.0f;  // nits
    float hdr_paper = 0.0f; // nits
    bool fxaa = false;
    bool smooth_packs = false;
    float brightness = 1.0f;
    float contrast = 1.0f;
    float saturation = 1.0f;
    int32_t stereo = 0;
    float stereo_depth = 1.0f;
    bool stereo_swap = false;
    bool unlock_galleries = true;
    bool unlock_amalgam_mode = true;
    bool unlock_hard_mode = true;
    bool amalgam_suit = false;
    bool infinite_energy = false;
    bool infinite_missiles = false;
    bool infinite_vyrn = false;
    bool freeze_mission_time = false;
    int32_t language = 1;
    std::string player_name;
    std::string join_address;
    int32_t online_mode = 2;
    bool online_public = false;
    std::string room_code;
    int32_t amiibo = 1023;
    bool discord_presence = true;
    bool full_cpu_speed = true;
    bool custom_video = false;
    int32_t custom_resolution = 4;
    int32_t custom_aniso = 1;
    bool custom_fsr = true;
    int32_t custom_frame_rate = 60;
    bool custom_wide_culling = true;
    bool custom_power_saving = false;
};

// One [General] key of the record, for code that walks all 72.
enum class SettingsKind { Bool, Int, Float, Text };
struct SettingsField {
    const char *key;
    SettingsKind kind;
    bool Settings::*b;
    int32_t Settings::*i;
    float Settings::*f;
    std::string Settings::*s;
};
// The 72 keys in the order a save writes them.
extern const SettingsField kSettingsWriteOrder[72];

// ---- The file ----

// Loads the file into the store (a missing file gives the defaults), derives
// the player name, logs and dumps. 0 when the file opened, else -1.
int settings_load(const char *path);
void settings_parse(Settings &s, const char *path);
// Sets the 72 keys of [General] in the file and saves it; false when the save
// failed (the old file is then unchanged).
bool settings_write(const Settings &s, const char *path);
// The store's record into the file at settings_path(), with the change log.
// -1 when no path is known (nothing is written), else 0.
int settings_save();
void settings_destroy(Settings &s);

// ---- The store ----

// The mutex that guards the live record; the settings overlay guards its own
// state and its write-back with it too.
std::mutex &settings_store_mutex();
// The live record itself; only with settings_store_mutex() held.
Settings &settings_store_record();
void SetSettings(const Settings &s);
Settings GetSettings();
// Stores every published value from s; called with the store's mutex held.
void settings_publish(const Settings &s);

// Each value is read on its own, from any thread, without the mutex.
struct PublishedSettings {
    std::atomic<bool> widescreen{true};
    std::atomic<bool> ultrawide{true};
    std::atomic<bool> fill_16_10{true};
    std::atomic<float> camera_zoom{1.0f};
    std::atomic<bool> wide_culling{true};
    std::atomic<float> hud_scale{0.6f};
    std::atomic<float> hud_opacity{1.0f};
    std::atomic<bool> show_minimap{true};
    std::atomic<float> minimap_size{1.15f};
    std::atomic<float> minimap_opacity{0.85f};
    std::atomic<float> minimap_brightness{1.0f};
    std::atomic<bool> show_counters{true};
    std::atomic<bool> show_abilities{true};
    std::atomic<bool> hud_within_16_9{false};
    std::atomic<bool> show_cockpit{true};
    std::atomic<float> field_of_view{60.0f};
    std::atomic<int32_t> hud[3]{0, 1, 2}; // life, score, map
    std::atomic<float> stick_deadzone_left{0.05f};
    std::atomic<float> stick_deadzone_right{0.05f};
    std::atomic<float> aim_speed_x{200.0f};
    std::atomic<float> aim_speed_y{120.0f};
    std::atomic<float> aim_curve{2.0f};
    std::atomic<bool> aim_original{false};
    std::atomic<bool> mouse_aim{true};
    std::atomic<float> mouse_sens{1.0f};
    std::atomic<bool> mouse_invert{false};
    std::atomic<bool> sticks_as_3ds{true};
    std::atomic<float> panel_scale{1.0f};
    std::atomic<bool> fit_pause{true};
    std::atomic<float> menu_backdrop{0.75f};
    std::atomic<bool> show_fps{false};
    std::atomic<float> bloom{0.75f};
    std::atomic<bool> hdr{false};
    std::atomic<float> hdr_peak{0.0f};
    std::atomic<float> hdr_paper{0.0f};
    std::atomic<bool> fxaa{false};
    std::atomic<bool> smooth_packs{false};
    std::atomic<float> brightness{1.0f};
    std::atomic<float> contrast{1.0f};
    std::atomic<float> saturation{1.0f};
    std::atomic<int32_t> stereo{0};
    std::atomic<float> stereo_depth{1.0f};
    std::atomic<bool> stereo_swap{false};
};
extern PublishedSettings g_published_settings;

// ExtrasMask bits; Hard Mode is bit 6 although its key comes earlier.
enum : uint32_t {
    kExtraGalleries = 0x01,
    kExtraAmalgamMode = 0x02,
    kExtraAmalgamSuit = 0x04,
    kExtraInfiniteEnergy = 0x08,
    kExtraInfiniteMissiles = 0x10,
    kExtraInfiniteVyrn = 0x20,
    kExtraHardMode = 0x40,
    kExtraFreezeMissionTime = 0x80,
};
extern std::atomic<uint32_t> ExtrasMask; // 0 until the first publish
extern std::atomic<uint32_t> AmiiboMask; // the low 10 bits of amiibo

struct SettingsLanguage {
    const char *name;
    int code;        // the 3DS language code
    uint8_t region;
};
extern const SettingsLanguage settings_languages[3];

// ---- Getters through a copy of the live record ----
bool settings_full_cpu_speed();
int settings_frame_rate();
bool settings_wide_culling();
int settings_language();
int settings_region();
int settings_online_mode();
bool settings_online_public();
// NUL-terminated, cut to size - 1 bytes; nothing when size is 0.
void settings_join_address(char *buf, size_t size);
void settings_room_code(char *buf, size_t size);

// ---- Getters of published values ----
float settings_bloom();
bool settings_fxaa();
bool settings_smooth_packs();
// brightness, contrast, saturation, 0; true when any of the three is not 1.
bool settings_color(float out[4]);
// Writes the depth and the swap (0 or 1); returns the stereo mode.
int settings_stereo(float *depth, int *swap);
bool settings_hdr(float *peak, float *paper);

// Process-wide texts, replaced by each settings_load and never freed, so a
// reader on any thread may keep the pointer.
const char *settings_player_name();
const char *settings_path();
