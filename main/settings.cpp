// The [General] section of settings.ini: load rules, save, the player name.
#include "main/settings.h"

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "main/file_io.h"
#include "main/ini.h"
#include "main/settings_log.h"

namespace {

constexpr const char *kGeneral = "General";

// Never freed: guest threads read these without a lock while a reload runs.
std::atomic<const char *> g_player_name{"Player"};
// Empty until settings_load publishes a path, which is how settings_save knows that it has nowhere
// to write.
std::atomic<const char *> g_settings_path{""};

// Every text ever published stays here, so a reader still holding an older
// pointer reads good bytes; a deque never moves what it holds.
struct KeptTexts {
    // Guards only the adding of texts; readers go through the atomic pointers and never take it.
    std::mutex lock;
    // Short strings can keep their characters inside the string object itself, so a container that
    // moves its elements when it grows would break pointers already handed out.
    std::deque<std::string> texts;
};

// Stores a copy and returns a pointer into it that stays valid until the process ends. The holder
// is made with new and never deleted, so static destructors at exit cannot pull the text away from
// a thread still reading it.
const char *keep_text(const std::string &text) {
    static KeptTexts *kept = new KeptTexts;
    std::lock_guard<std::mutex> lock(kept->lock);
    return kept->texts.emplace_back(text).c_str();
}

// The same text again keeps the old copy, so reloads do not pile up.
void publish_text(std::atomic<const char *> &slot, const std::string &text) {
    // Compares the characters, not the pointers. The slot is never null: both slots start on a
    // literal and later receive only pointers from keep_text.
    if (text == slot.load())
        return;
    // The copy is complete before its pointer is stored, so a reader that loads the new pointer
    // also sees the finished text.
    slot.store(keep_text(text));
}

// The four field_ helpers each build one row of the write table: the kind, plus the one member
// pointer that belongs to it. The other three stay null, so a row's kind must be checked before a
// pointer is used.
constexpr SettingsField field_b(const char *key, bool Settings::*m) {
    return {key, SettingsKind::Bool, m, nullptr, nullptr, nullptr};
}
constexpr SettingsField field_i(const char *key, int32_t Settings::*m) {
    return {key, SettingsKind::Int, nullptr, m, nullptr, nullptr};
}
constexpr SettingsField field_f(const char *key, float Settings::*m) {
    return {key, SettingsKind::Float, nullptr, nullptr, m, nullptr};
}
constexpr SettingsField field_s(const char *key, std::string Settings::*m) {
    return {key, SettingsKind::Text, nullptr, nullptr, nullptr, m};
}

// Saturating: an out-of-range conversion is undefined behaviour.
float to_float(double v) {
    // Infinity ends up at the limit too, since it compares greater than FLT_MAX.
    if (v > double(FLT_MAX))
        return FLT_MAX;
    if (v < -double(FLT_MAX))
        return -FLT_MAX;
    return float(v);
}

// Fractions are cut toward zero, so 59.9 becomes 59, which frame_rate_rule then turns into 60. A
// value such as 3e9 stops at INT32_MAX.
int32_t to_int32(double v) {
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return int32_t(v);
}

// Both bounds are allowed values. All three arguments must deduce the same T, which is why calls
// for float fields need literals like 0.7f and calls for int32_t fields plain integers.
template <typename T> void clamp(T &v, T lo, T hi) {
    if (v < lo)
        v = lo;
    else if (v > hi)
        v = hi;
}

// Picks from a fixed list and does not round to the nearest entry: 144 stays, while 75, 100 and 0
// all become 60.
int32_t frame_rate_rule(int32_t v) {
    return v == 30 || v == 60 || v == 90 || v == 120 || v == 144 ? v : 60;
}

// Rounds down to a power of two from 1 to 16: 6 gives 4, 15 gives 8 and 100 gives 16. Zero and
// negative values give 1.
int32_t aniso_rule(int32_t v) {
    if (v <= 1)
        return 1;
    if (v <= 3)
        return 2;
    if (v <= 7)
        return 4;
    if (v <= 15)
        return 8;
    return 16;
}

// The field is both input and output: its present value goes to the getter as the fallback. The
// caller must therefore fill the field with its default before reading.
void general_read_bool(const IniFile &doc, const char *key, bool &field) {
    field = ini_get_bool(doc, kGeneral, key, field);
}

void general_read_float(const IniFile &doc, const char *key, float &field) {
    field = to_float(ini_get_number(doc, kGeneral, key, field));
}

// Integers travel through the ini code as doubles. A double holds each int32_t exactly, so the
// fallback comes back unchanged.
void general_read_int(const IniFile &doc, const char *key, int32_t &field) {
    field = to_int32(ini_get_number(doc, kGeneral, key, field));
}

// Taken as the getter returns it, with no trimming or length limit here. The player's name is
// shortened later, in derive_player_name, and only for the published copy.
void general_read_text(const IniFile &doc, const char *key, std::string &field) {
    field = ini_get_string(doc, kGeneral, key, field);
}

// A HUD element's place is taken only when it is one of the four.
void general_read_hud(const IniFile &doc, const char *key, int32_t &field) {
    // Read into a local first so that a bad number leaves the field alone. Unlike with clamp, a 7
    // keeps the earlier place and does not turn into 3.
    int32_t v = to_int32(ini_get_number(doc, kGeneral, key, field));
    if (v >= 0 && v <= 3)
        field = v;
}

void general_write_bool(IniFile &doc, const char *key, bool v) { ini_set_bool(doc, kGeneral, key, v); }
// Serves both the Int and the Float rows; either type widens to double without loss.
void general_write_number(IniFile &doc, const char *key, double v) { ini_set_number(doc, kGeneral, key, v); }

bool is_name_blank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Trimmed, then cut to 10 characters (a lead byte with its continuations).
std::string derive_player_name(const std::string &raw) {
    // b and e bound the kept part, with e one past its end. For a text made only of blanks the
    // first loop brings e down to 0, so the result is empty.
    size_t b = 0, e = raw.size();
    while (e > b && is_name_blank(raw[e - 1]))
        e--;
    while (b < e && is_name_blank(raw[b]))
        b++;
    if (b == e)
        return std::string();
    // i counts bytes while chars counts characters. In "Äb", stored as C3 84 62, the first round
    // moves i by 2 and the second by 1.
    size_t i = b;
    for (int chars = 0; chars < 10 && i < e; chars++) {
        i++;
        // UTF-8 continuation bytes have the top bits 10. Skipping them with their lead byte keeps
        // the cut from landing inside a character.
        while (i < e && (static_cast<unsigned char>(raw[i]) & 0xC0) == 0x80)
            i++;
    }
    return raw.substr(b, i - b);
}

} // namespace

// Drives settings_write only; settings_parse names its keys itself. A new setting needs a row
// here, a read there and a larger count. A count above the number of rows would still compile, but
// leave zeroed rows with a null key for the writer to walk.
const SettingsField kSettingsWriteOrder[72] = {
    field_b("widescreen", &Settings::widescreen),
    field_b("ultrawide", &Settings::ultrawide),
    field_b("fill_16_10", &Settings::fill_16_10),
    field_f("camera_zoom", &Settings::camera_zoom),
    field_b("wide_culling", &Settings::wide_culling),
    field_f("hud_scale", &Settings::hud_scale),
    field_f("hud_opacity", &Settings::hud_opacity),
    field_b("show_minimap", &Settings::show_minimap),
    field_b("show_cockpit", &Settings::show_cockpit),
    field_f("field_of_view", &Settings::field_of_view),
    field_i("hud_life", &Settings::hud_life),
    field_i("hud_score", &Settings::hud_score),
    field_i("hud_map", &Settings::hud_map),
    field_f("minimap_size", &Settings::minimap_size),
    field_f("minimap_opacity", &Settings::minimap_opacity),
    field_f("minimap_brightness", &Settings::minimap_brightness),
    field_b("show_counters", &Settings::show_counters),
    field_b("show_abilities", &Settings::show_abilities),
    field_b("hud_within_16_9", &Settings::hud_within_16_9),
    field_f("stick_deadzone_left", &Settings::stick_deadzone_left),
    field_f("stick_deadzone_right", &Settings::stick_deadzone_right),
    field_f("aim_speed_x", &Settings::aim_speed_x),
    field_f("aim_speed_y", &Settings::aim_speed_y),
    field_f("aim_curve", &Settings::aim_curve),
    field_b("aim_original", &Settings::aim_original),
    field_b("sticks_as_3ds", &Settings::sticks_as_3ds),
    field_b("mouse_aim", &Settings::mouse_aim),
    field_f("mouse_sens", &Settings::mouse_sens),
    field_b("mouse_invert", &Settings::mouse_invert),
    field_f("panel_scale", &Settings::panel_scale),
    field_b("fit_pause", &Settings::fit_pause),
    field_f("menu_backdrop", &Settings::menu_backdrop),
    field_b("control_hints", &Settings::control_hints),
    field_f("menu_scale", &Settings::menu_scale),
    field_b("show_fps", &Settings::show_fps),
    field_i("frame_rate", &Settings::frame_rate),
    field_f("bloom", &Settings::bloom),
    field_b("hdr", &Settings::hdr),
    field_f("hdr_peak", &Settings::hdr_peak),
    field_f("hdr_paper", &Settings::hdr_paper),
    field_b("fxaa", &Settings::fxaa),
    field_b("smooth_packs", &Settings::smooth_packs),
    field_f("brightness", &Settings::brightness),
    field_f("contrast", &Settings::contrast),
    field_f("saturation", &Settings::saturation),
    field_i("stereo", &Settings::stereo),
    field_f("stereo_depth", &Settings::stereo_depth),
    field_b("stereo_swap", &Settings::stereo_swap),
    field_b("unlock_galleries", &Settings::unlock_galleries),
    field_b("unlock_amalgam_mode", &Settings::unlock_amalgam_mode),
    field_b("unlock_hard_mode", &Settings::unlock_hard_mode),
    field_b("amalgam_suit", &Settings::amalgam_suit),
    field_b("infinite_energy", &Settings::infinite_energy),
    field_b("infinite_missiles", &Settings::infinite_missiles),
    field_b("infinite_vyrn", &Settings::infinite_vyrn),
    field_b("freeze_mission_time", &Settings::freeze_mission_time),
    field_i("language", &Settings::language),
    field_s("player_name", &Settings::player_name),
    field_s("join_address", &Settings::join_address),
    field_i("online_mode", &Settings::online_mode),
    field_b("online_public", &Settings::online_public),
    field_s("room_code", &Settings::room_code),
    field_i("amiibo", &Settings::amiibo),
    field_b("discord_presence", &Settings::discord_presence),
    field_b("full_cpu_speed", &Settings::full_cpu_speed),
    field_b("custom_video", &Settings::custom_video),
    field_i("custom_resolution", &Settings::custom_resolution),
    field_i("custom_aniso", &Settings::custom_aniso),
    field_b("custom_fsr", &Settings::custom_fsr),
    field_i("custom_frame_rate", &Settings::custom_frame_rate),
    field_b("custom_wide_culling", &Settings::custom_wide_culling),
    field_b("custom_power_saving", &Settings::custom_power_saving),
};

// Expects s to hold the defaults already, because each read falls back on the field's present
// value. Limits are applied after the read they belong to. Some numbers, such as hud_scale and
// minimap_size, have no range applied here.
void settings_parse(Settings &s, const char *path) {
    IniFile doc = ini_load(path ? path : "");
    general_read_bool(doc, "widescreen", s.widescreen);
    general_read_bool(doc, "ultrawide", s.ultrawide);
    // Ultrawide counts only together with widescreen, so both must have been read by now. A file
    // with widescreen off and ultrawide on loads with both off.
    s.ultrawide = s.ultrawide && s.widescreen;
    general_read_bool(doc, "fill_16_10", s.fill_16_10);
    s.fill_16_10 = s.fill_16_10 && s.widescreen;
    general_read_float(doc, "camera_zoom", s.camera_zoom);
    clamp(s.camera_zoom, 0.7f, 1.5f);
    general_read_bool(doc, "wide_culling", s.wide_culling);
    general_read_float(doc, "hud_scale", s.hud_scale);
    general_read_float(doc, "hud_opacity", s.hud_opacity);
    general_read_bool(doc, "show_minimap", s.show_minimap);
    general_read_bool(doc, "show_cockpit", s.show_cockpit);
    general_read_float(doc, "field_of_view", s.field_of_view);
    clamp(s.field_of_view, 60.0f, 120.0f);
    general_read_hud(doc, "hud_life", s.hud_life);
    general_read_hud(doc, "hud_score", s.hud_score);
    general_read_hud(doc, "hud_map", s.hud_map);
    // Older files hid the minimap with a switch; it is now a map place.
    if (!s.show_minimap) {
        // Must come after hud_map is read, or the file's value would replace the 3. Setting the
        // switch back to true means the next save stores the new form, and a map place chosen
        // later is not overridden on the following load.
        s.hud_map = 3;
        s.show_minimap = true;
    }
    general_read_float(doc, "minimap_size", s.minimap_size);
    general_read_float(doc, "minimap_opacity", s.minimap_opacity);
    general_read_float(doc, "minimap_brightness", s.minimap_brightness);
    general_read_bool(doc, "show_counters", s.show_counters);
    general_read_bool(doc, "show_abilities", s.show_abilities);
    general_read_bool(doc, "hud_within_16_9", s.hud_within_16_9);
    general_read_float(doc, "stick_deadzone_left", s.stick_deadzone_left);
    general_read_float(doc, "stick_deadzone_right", s.stick_deadzone_right);
    clamp(s.stick_deadzone_left, 0.0f, 0.3f);
    clamp(s.stick_deadzone_right, 0.0f, 0.3f);
    general_read_float(doc, "aim_speed_x", s.aim_speed_x);
    general_read_float(doc, "aim_speed_y", s.aim_speed_y);
    clamp(s.aim_speed_x, 30.0f, 400.0f);
    clamp(s.aim_speed_y, 30.0f, 400.0f);
    general_read_float(doc, "aim_curve", s.aim_curve);
    clamp(s.aim_curve, 1.0f, 3.0f);
    general_read_bool(doc, "aim_original", s.aim_original);
    general_read_bool(doc, "sticks_as_3ds", s.sticks_as_3ds);
    general_read_bool(doc, "mouse_aim", s.mouse_aim);
    general_read_float(doc, "mouse_sens", s.mouse_sens);
    clamp(s.mouse_sens, 0.1f, 10.0f);
    general_read_bool(doc, "mouse_invert", s.mouse_invert);
    general_read_float(doc, "panel_scale", s.panel_scale);
    general_read_bool(doc, "fit_pause", s.fit_pause);
    general_read_float(doc, "menu_backdrop", s.menu_backdrop);
    general_read_bool(doc, "control_hints", s.control_hints);
    general_read_float(doc, "menu_scale", s.menu_scale);
    general_read_bool(doc, "show_fps", s.show_fps);
    general_read_int(doc, "frame_rate", s.frame_rate);
    s.frame_rate = frame_rate_rule(s.frame_rate);
    general_read_float(doc, "bloom", s.bloom);
    clamp(s.bloom, 0.0f, 1.0f);
    general_read_bool(doc, "hdr", s.hdr);
    general_read_float(doc, "hdr_peak", s.hdr_peak);
    general_read_float(doc, "hdr_paper", s.hdr_paper);
    general_read_bool(doc, "fxaa", s.fxaa);
    general_read_bool(doc, "smooth_packs", s.smooth_packs);
    general_read_float(doc, "brightness", s.brightness);
    general_read_float(doc, "contrast", s.contrast);
    general_read_float(doc, "saturation", s.saturation);
    clamp(s.brightness, 0.5f, 1.5f);
    clamp(s.contrast, 0.5f, 1.5f);
    clamp(s.saturation, 0.5f, 1.5f);
    general_read_int(doc, "stereo", s.stereo);
    // Out-of-range values go to the nearer end: -1 becomes 0 and 5 becomes 2.
    clamp(s.stereo, 0, 2);
    general_read_float(doc, "stereo_depth", s.stereo_depth);
    clamp(s.stereo_depth, 0.1f, 1.0f);
    general_read_bool(doc, "stereo_swap", s.stereo_swap);
    general_read_bool(doc, "unlock_galleries", s.unlock_galleries);
    general_read_bool(doc, "unlock_amalgam_mode", s.unlock_amalgam_mode);
    general_read_bool(doc, "unlock_hard_mode", s.unlock_hard_mode);
    general_read_bool(doc, "amalgam_suit", s.amalgam_suit);
    general_read_bool(doc, "infinite_energy", s.infinite_energy);
    general_read_bool(doc, "infinite_missiles", s.infinite_missiles);
    general_read_bool(doc, "infinite_vyrn", s.infinite_vyrn);
    general_read_bool(doc, "freeze_mission_time", s.freeze_mission_time);
    general_read_int(doc, "language", s.language);
    // The accepted values have a gap, so a clamp would not do: 3 and 4 must fall back to 1 as
    // well.
    if (s.language != 1 && s.language != 2 && s.language != 5)
        s.language = 1;
    general_read_text(doc, "player_name", s.player_name);
    general_read_text(doc, "join_address", s.join_address);
    general_read_int(doc, "online_mode", s.online_mode);
    // Any value outside 0 to 2 becomes 2, on both sides; -1 also gives 2, where a clamp would give
    // 0.
    if (s.online_mode < 0 || s.online_mode > 2)
        s.online_mode = 2;
    general_read_bool(doc, "online_public", s.online_public);
    general_read_text(doc, "room_code", s.room_code);
    general_read_int(doc, "amiibo", s.amiibo);
    // Keeps the low ten bits, so the result is 0 to 1023. Larger values wrap and do not saturate:
    // 1025 becomes 1.
    s.amiibo &= 0x3FF;
    general_read_bool(doc, "discord_presence", s.discord_presence);
    general_read_bool(doc, "full_cpu_speed", s.full_cpu_speed);
    general_read_bool(doc, "custom_video", s.custom_video);
    general_read_int(doc, "custom_resolution", s.custom_resolution);
    clamp(s.custom_resolution, 0, 10);
    general_read_int(doc, "custom_aniso", s.custom_aniso);
    s.custom_aniso = aniso_rule(s.custom_aniso);
    general_read_bool(doc, "custom_fsr", s.custom_fsr);
    general_read_bool(doc, "custom_wide_culling", s.custom_wide_culling);
    general_read_bool(doc, "custom_power_saving", s.custom_power_saving);
    general_read_int(doc, "custom_frame_rate", s.custom_frame_rate);
    s.custom_frame_rate = frame_rate_rule(s.custom_frame_rate);
}

bool settings_write(const Settings &s, const char *path) {
    // Starts from the file's present content and sets the table's keys over it, not from an empty
    // document. ini_save later gets no path, so the document has to carry it from here.
    IniFile doc = ini_load(path ? path : "");
    for (const SettingsField &f : kSettingsWriteOrder) {
        // The kind tells which of the row's member pointers is set; using one of the others would
        // go through a null member pointer.
        switch (f.kind) {
        case SettingsKind::Bool: general_write_bool(doc, f.key, s.*f.b); break;
        case SettingsKind::Int: general_write_number(doc, f.key, s.*f.i); break;
        case SettingsKind::Float: general_write_number(doc, f.key, double(s.*f.f)); break;
        case SettingsKind::Text: ini_set_string(doc, kGeneral, f.key, s.*f.s); break;
        }
    }
    if (ini_save(doc))
        return true;
    std::fprintf(stderr, "kd: could not write %s\n", path ? path : "");
    return false;
}

// Returns 0 when the file was read and -1 when the defaults were used. In both cases the path, the
// player's name and the settings are published, so a caller may carry on after -1.
int settings_load(const char *path) {
    // Copied first: a reload passes settings_path()'s own text.
    std::string chosen = path ? path : "";
    // Published even when the file turns out to be missing, so a later settings_save has a target.
    // A null path publishes an empty text, and saving then returns -1.
    publish_text(g_settings_path, chosen);

    // Only a regular file counts: a FIFO or a device left where the
    // settings belong gives the defaults, never a hang.
    std::string probe;
    // The text read here is only a probe and is not used again; settings_parse loads the file anew
    // through ini_load.
    bool found = path && read_small_file(chosen.c_str(), 0, false, &probe) == FileRead::ok;
    // A fresh object, not the current settings: on a reload, a key that was removed from the file
    // goes back to its default.
    Settings s;
    if (found)
        settings_parse(s, chosen.c_str());

    // s.player_name itself stays as the file had it. The trimmed and cut form goes only to the
    // published name, so a save does not write the shortened name back.
    std::string name = derive_player_name(s.player_name);
    publish_text(g_player_name, name.empty() ? std::string("Player") : name);
    // Logs only whether a name is set, not the name itself.
    std::fprintf(stderr, "kd: the player's name: %s\n",
                 name.empty() ? "Player (none given: settings.ini player_name)"
                              : "as set (settings.ini player_name)");

    SetSettings(s);
    std::fprintf(stderr, "kd: settings %s%s (extras %#x)\n", path ? chosen.c_str() : "(none)",
                 found ? "" : " not found, defaults", unsigned(ExtrasMask.load()));
    if (found)
        settings_log_dump(chosen.c_str());
    settings_destroy(s);
    return found ? 0 : -1;
}

int settings_save() {
    std::string path = settings_path();
    if (path.empty())
        return -1;
    // Must be read before the write, since it is the old side of the logged difference. The caller
    // owns the returned buffer and frees it.
    char *before = settings_read_text(path.c_str());
    // The whole file is written from this one copy, which is then released separately from the
    // shared settings.
    Settings copy = GetSettings();
    settings_write(copy, path.c_str());
    settings_destroy(copy);
    // Read back from the file and not built from the copy, so the log shows what was really
    // stored. If a failed write left the file untouched, both texts are the same.
    char *after = settings_read_text(path.c_str());
    settings_log_diff(before, after);
    std::free(before);
    std::free(after);
    return 0;
}

// Swapping with an empty temporary frees the text's memory at the end of each statement, whereas
// clear() may keep the capacity. The object stays valid with its numbers unchanged, so a second
// call or the normal destructor does no harm.
void settings_destroy(Settings &s) {
    std::string().swap(s.player_name);
    std::string().swap(s.join_address);
    std::string().swap(s.room_code);
}

// The returned text never changes or goes away, even across a reload. A caller that wants the new
// name has to call again.
const char *settings_player_name() { return g_player_name.load(); }
const char *settings_path() { return g_settings_path.load(); }
