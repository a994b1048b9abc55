// The controller scan: game controllers and one plain joystick opened as
// they appear and closed when they go, and the snapshot of their axes and
// buttons that presentation's controller queries read.
#include <SDL.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "main/env_switch.h"
#include "main/fixed_text.h"
#include "main/game_start.h"
#include "services/input_internal.h"
#include "services/input_pads_testing.h"

// Keeps the open controller handles in step with what SDL lists and publishes their state as plain
// data. input_pad_scan closes devices that went, opens those whose instance id is new, and fills a
// local snapshot, all under SDL's joystick lock. It then copies the snapshot into g_pad_snapshot
// under a separate mutex, so readers need no SDL handles. In the snapshot an id of -1 marks an
// empty slot or no joystick.
PadSnapshot g_pad_snapshot = {{-1, -1, -1, -1}, {}, {}, {}, -1, 0, {}};
// While this is null, the scan copies the snapshot without locking.
SDL_mutex *g_pad_snapshot_mutex = nullptr;

namespace {

constexpr uint16_t kSteamVendor = 0x28DE, kSteamVirtualPad = 0x11FF;
constexpr double kScanHoldDefaultMs = 250;

// Main thread only: the scan, presentation and the tests all run there.
struct PadScan {
    // A null entry is a free slot; the index is also the slot number in the snapshot.
    SDL_GameController *pads[kPadSlots];
    SDL_Joystick *joystick;
    // Instance ids listed by the previous scan, including devices that were not opened.
    int32_t seen[kPadSeenMax];
    int seen_count;
    bool start_reported; // the start's controller line is written
    // TRV_TEST_PAD_SCAN
    bool scan_read;
    // The period and next_hold are in seconds, the hold in milliseconds. A period of 0 turns the
    // test off.
    double scan_period, scan_hold_ms, next_hold;
};

PadScan &pad_scan() {
    static PadScan s{};
    return s;
}

EnvSwitch s_test_pad_scan{"TRV_TEST_PAD_SCAN"};

// SDL may return a null name, which must not reach a %s or a std::string.
const char *or_unknown(const char *name) { return name ? name : "?"; }

// Holds SDL's joystick lock the way a slow driver thread would, to show what
// the game does meanwhile.
void test_scan_hold(PadScan &s) {
    if (!s.scan_read) {
        s.scan_read = true;
        const char *text = env_switch_text(s_test_pad_scan);
        double v[2];
        int n = text ? input_scan_numbers(text, v, 2, 0) : 0;
        // "5,400" holds the lock for 400 ms every 5 s; "5" alone uses the default 250 ms. Without
        // a positive period the test stays off.
        if (n >= 1 && v[0] > 0) {
            s.scan_period = v[0];
            s.scan_hold_ms = n >= 2 && v[1] >= 0 ? v[1] : kScanHoldDefaultMs;
            s.next_hold = input_clock().now() + s.scan_period;
        }
    }
    if (s.scan_period <= 0)
        return;
    double now = input_clock().now();
    if (now < s.next_hold)
        return;
    // Counted from now rather than from the missed time, so a late scan doesn't cause a run of
    // holds.
    s.next_hold = now + s.scan_period;
    uint64_t t0 = SDL_GetPerformanceCounter();
    SDL_LockJoysticks();
    // Capped at a minute, which also keeps the conversion to Uint32 in range.
    SDL_Delay(s.scan_hold_ms < 60000 ? static_cast<Uint32>(s.scan_hold_ms) : 60000);
    SDL_UnlockJoysticks();
    double held = static_cast<double>(SDL_GetPerformanceCounter() - t0) * 1000.0 /
                  static_cast<double>(SDL_GetPerformanceFrequency());
    std::fprintf(stderr, "native: TRV_TEST_PAD_SCAN: SDL's joystick lock held %s ms\n", fixed_text(held, 0).s);
}

bool seen_before(const PadScan &s, int32_t id) {
    for (int i = 0; i < s.seen_count; i++)
        if (s.seen[i] == id)
            return true;
    return false;
}

// Lets open_device take a plain joystick only when no other device is open.
bool anything_open(const PadScan &s) {
    if (s.joystick)
        return true;
    for (SDL_GameController *pad : s.pads)
        if (pad)
            return true;
    return false;
}

// SDL's joystick lock held.
void open_device(PadScan &s, int index) {
    // True when SDL has a button mapping for the device; all others are handled as plain joysticks
    // below.
    if (SDL_IsGameController(index)) {
        int slot = 0;
        while (slot < kPadSlots && s.pads[slot])
            slot++;
        // With every slot taken, the device is left unopened.
        if (slot == kPadSlots)
            return;
        SDL_GameController *pad = SDL_GameControllerOpen(index);
        if (!pad)
            return;
        s.pads[slot] = pad;
        char description[kControllerDescriptionBytes];
        input_controller_description(SDL_GameControllerGetJoystick(pad),
                                     SDL_GameControllerHasSensor(pad, SDL_SENSOR_GYRO) ? 1 : 0, description);
        std::fprintf(stderr, "trv: controller opened: %s (%s; %s)\n", or_unknown(SDL_GameControllerName(pad)),
                     input_controller_type_name(SDL_GameControllerGetType(pad)), description);
        return;
    }
    // The check goes one way: a game controller can still be opened later beside a plain joystick.
    if (anything_open(s))
        return;
    SDL_Joystick *joystick = SDL_JoystickOpen(index);
    if (!joystick)
        return;
    s.joystick = joystick;
    char description[kControllerDescriptionBytes];
    input_controller_description(joystick, 0, description);
    std::fprintf(stderr, "trv: controller opened: %s (joystick, %d buttons, %d axes, %d hats; %s)\n",
                 or_unknown(SDL_JoystickName(joystick)), SDL_JoystickNumButtons(joystick),
                 SDL_JoystickNumAxes(joystick), SDL_JoystickNumHats(joystick), description);
}

// SDL's joystick lock held.
void fill_snapshot(const PadScan &s, PadSnapshot *out) {
    *out = PadSnapshot{};
    for (int slot = 0; slot < kPadSlots; slot++) {
        SDL_GameController *pad = s.pads[slot];
        // The id is set for empty slots too, because the zero from the reset above could be a real
        // instance id.
        out->id[slot] = pad ? SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pad)) : -1;
        if (!pad)
            continue;
        out->type[slot] = SDL_GameControllerGetType(pad);
        for (int a = 0; a < kPadAxes; a++)
            out->axes[slot][a] = SDL_GameControllerGetAxis(pad, static_cast<SDL_GameControllerAxis>(a));
        // Bit b is SDL's button number b, so A (0) and D-pad up (11) together give 0x801.
        for (int b = 0; b < kPadButtons; b++)
            if (SDL_GameControllerGetButton(pad, static_cast<SDL_GameControllerButton>(b)))
                out->buttons[slot] |= 1u << b;
    }
    out->joystick_id = s.joystick ? SDL_JoystickInstanceID(s.joystick) : -1;
    if (s.joystick) {
        int axes = SDL_JoystickNumAxes(s.joystick);
        // The full count is kept, although at most kPadAxes values are copied.
        out->joystick_axis_count = axes;
        for (int a = 0; a < kPadAxes && a < axes; a++)
            out->joystick_axes[a] = SDL_JoystickGetAxis(s.joystick, a);
    }
}

// One line for the session log: what the first scan opened, also nothing.
// SDL's joystick lock held.
void report_start(const PadScan &s) {
    std::string names;
    int found = 0;
    auto add = [&](const char *name) {
        // found is tested before it is raised, so the first name gets no comma.
        names += found++ ? ", " : "";
        names += or_unknown(name);
    };
    for (SDL_GameController *pad : s.pads)
        if (pad)
            add(SDL_GameControllerName(pad));
    if (s.joystick)
        add(SDL_JoystickName(s.joystick));
    if (found == 0)
        std::fprintf(stderr, "input: no controller found\n");
    else
        std::fprintf(stderr, "input: %d controller%s found: %s\n", found, found == 1 ? "" : "s", names.c_str());
}

} // namespace

// The order must match SDL_GameControllerType, whose value is the index. A value beyond the table
// gives "?".
const char *input_controller_type_name(int32_t type) {
    static const char *const names[] = {
        "unknown", "Xbox 360",      "Xbox One",      "PS3",           "PS4",         "Nintendo Switch Pro",
        "virtual", "PS5",           "Amazon Luna",   "Google Stadia", "NVIDIA Shield", "Joy-Con (L)",
        "Joy-Con (R)", "Joy-Con pair",
    };
    return type >= 0 && type < static_cast<int32_t>(sizeof names / sizeof names[0]) ? names[type] : "?";
}

// The first match wins: the virtual pad's ids, then marks in the device path, then the bus number.
// A path with both a Bluetooth and a USB mark is therefore reported as Bluetooth.
const char *input_controller_connection(uint16_t vendor, uint16_t product, const char *path, int32_t bus) {
    // Checked before the path, which would describe the virtual device and not the real one.
    if (vendor == kSteamVendor && product == kSteamVirtualPad)
        return "Steam Input's virtual pad (the real one is behind Steam)";
    // Upper-cased so the marks match in either case; a null path becomes empty and falls through
    // to the bus.
    std::string upper = path ? path : "";
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto has = [&](const char *part) { return upper.find(part) != std::string::npos; };
    if (has("{00001124-") || has("BTHENUM") || has("_VID&0002"))
        return "Bluetooth";
    if (has("{00001812-") || has("BTHLE"))
        return "Bluetooth LE";
    if (has("XINPUT"))
        return "XInput (USB, Bluetooth or a receiver: Windows does not say)";
    if (has("USB") || has("HID#VID_"))
        return "USB or a 2.4 GHz receiver";
    // Where the path says nothing (Linux gives /dev/input/eventN), the bus
    // SDL keeps in the GUID does.
    switch (bus) {
    case kBusUsb: return "USB";
    case kBusBluetooth: return "Bluetooth";
    case kBusVirtual: return "virtual";
    default: return "connection unknown";
    }
}

int32_t input_controller_bus(SDL_Joystick *joystick) {
    // The GUID's first two bytes: the bus type, little-endian.
    SDL_JoystickGUID guid = SDL_JoystickGetGUID(joystick);
    // Bytes 0x34, 0x12 give 0x1234.
    return static_cast<int32_t>(guid.data[0] | (guid.data[1] << 8));
}

// out must have room for kControllerDescriptionBytes; longer text is cut off but still terminated.
// The result reads like "1234:abcd, USB, no gyro reported".
void input_controller_description(SDL_Joystick *joystick, int32_t has_gyro, char *out) {
    uint16_t vendor = SDL_JoystickGetVendor(joystick), product = SDL_JoystickGetProduct(joystick);
    std::snprintf(out, kControllerDescriptionBytes, "%04x:%04x, %s, %s", vendor, product,
                  input_controller_connection(vendor, product, SDL_JoystickPath(joystick),
                                              input_controller_bus(joystick)),
                  has_gyro ? "a gyro" : "no gyro reported");
}

void input_pad_scan() {
    PadScan &s = pad_scan();
    // Lets SDL notice plugged and unplugged devices and refresh the axes and buttons before they
    // are read below.
    SDL_JoystickUpdate();
    test_scan_hold(s);
    // With input off, the open devices and the last snapshot stay as they are.
    if (g_game_start.input_off)
        return;

    // Held from here until the snapshot is filled, so device indexes can't shift between listing a
    // device and opening it.
    SDL_LockJoysticks();
    // Removal comes before opening, so a slot freed here can go to a new device in the same scan.
    for (SDL_GameController *&pad : s.pads) {
        if (pad && !SDL_GameControllerGetAttached(pad)) {
            std::fprintf(stderr, "trv: controller removed: %s\n", or_unknown(SDL_GameControllerName(pad)));
            // Closed only after the line above has printed the name, which is looked up through
            // the handle.
            SDL_GameControllerClose(pad);
            pad = nullptr;
        }
    }
    if (s.joystick && !SDL_JoystickGetAttached(s.joystick)) {
        std::fprintf(stderr, "trv: controller removed: %s\n", or_unknown(SDL_JoystickName(s.joystick)));
        SDL_JoystickClose(s.joystick);
        s.joystick = nullptr;
    }

    // A device is looked at only in the scan where its id first shows, so one
    // that found no free slot waits until it is plugged in again.
    const bool test_pad_only = input_test_pad_set();
    int32_t listed[kPadSeenMax];
    int count = 0;
    const int devices = SDL_NumJoysticks();
    for (int i = 0; i < devices && count < kPadSeenMax; i++) {
        SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(i);
        // SDL gives -1 when the index isn't valid.
        if (id < 0)
            continue;
        // Noted before the name filter and the open, so a device that is skipped or fails to open
        // isn't tried again on every scan.
        listed[count++] = id;
        if (seen_before(s, id))
            continue;
        const char *name = SDL_JoystickNameForIndex(i);
        if (test_pad_only && (!name || std::strcmp(name, "TRV_TEST_PAD") != 0))
            continue;
        open_device(s, i);
    }
    // Replaces the old list, so ids of removed devices are forgotten. SDL gives a device a new
    // instance id when it is plugged in again, which makes it count as new.
    std::memcpy(s.seen, listed, sizeof(int32_t) * static_cast<size_t>(count));
    s.seen_count = count;
    // Written once, by the first scan that gets past the input_off check.
    if (!s.start_reported) {
        s.start_reported = true;
        report_start(s);
    }

    // Filled locally so that the snapshot mutex is taken only after SDL's lock is released. The
    // two are never held together here, and readers wait only for a short copy.
    PadSnapshot snapshot;
    fill_snapshot(s, &snapshot);
    SDL_UnlockJoysticks();
    if (g_pad_snapshot_mutex)
        SDL_LockMutex(g_pad_snapshot_mutex);
    g_pad_snapshot = snapshot;
    if (g_pad_snapshot_mutex)
        SDL_UnlockMutex(g_pad_snapshot_mutex);
}

// Closes every handle before the record is cleared, or the devices would stay open with nothing
// pointing to them. The seen list goes too, so the next scan treats each connected device as new
// and writes the start line again.
void input_pads_scan_test_reset() {
    PadScan &s = pad_scan();
    for (SDL_GameController *&pad : s.pads) {
        if (pad)
            SDL_GameControllerClose(pad);
        pad = nullptr;
    }
    if (s.joystick)
        SDL_JoystickClose(s.joystick);
    s = PadScan{};
    g_pad_snapshot = PadSnapshot{{-1, -1, -1, -1}, {}, {}, {}, -1, 0, {}};
}
