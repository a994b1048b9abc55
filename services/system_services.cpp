// APT, HID and NFC, and the "SERV" section that holds their handles.
#include "services/system_services.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "kernel/kernel.h"
#include "main/env_switch.h"
#include "main/game_start.h"
#include "main/little_endian.h"
#include "services/input_hid.h"
#include "services/service_table.h"
#include "services/shared_font.h"
#include "services/system_services_testing.h"

namespace {

constexpr int kHidObjects = 6; // the block, then five events
constexpr uint32_t kHidBlockSize = 0x2B0;
constexpr uint32_t kFontFailed = 0xFFFFFFFF;

// Shared by the APT, HID and NFC handlers, which guest threads may enter at the same time; the
// lock guards every field. A zero handle or null object means that it has not been made yet.
struct ServicesState {
    std::mutex lock;
    // APT, in "SERV" order.
    uint32_t apt_lock;
    uint32_t apt_event[2];
    // 1 from command 0x0002 until command 0x000D takes the waiting command.
    uint32_t apt_pending;
    uint32_t apt_pending_command;
    // The font block's handle (not saved) and whether loading it failed.
    uint32_t font_handle;
    // Remembered so that a failed load is not tried again: later requests get the failure at once.
    bool font_failed;
    int new_3ds; // -1 until the game asks
    // HID: the handles first handed out and their objects.
    uint32_t hid_handle[kHidObjects];
    // Only the handles go into a save state; a load finds these pointers again from them.
    KernelObject *hid_object[kHidObjects];
    // NFC: the events of commands 0x000B and 0x000C.
    uint32_t nfc_handle[2];
    KernelObject *nfc_object[2];
};

// Leaked: detached guest threads may still make requests while exit() runs.
ServicesState &services() {
    static ServicesState *s = [] {
        auto *st = new ServicesState{};
        st->new_3ds = -1;
        return st;
    }();
    return *s;
}

EnvSwitch s_apt_trace{"TRV_APT_TRACE"};
EnvSwitch s_old_3ds{"TRV_OLD_3DS"};

uint32_t new_event_handle(bool signalled) {
    KernelObject *o = kernel_object_new(kObjEvent);
    o->reset_type = kResetOneShot;
    o->signalled = signalled ? 1 : 0;
    return kernel_handle_new(o);
}

// Lock held. Loads the font once; the handle, or 0 after a failure.
uint32_t font_block(ServicesState &s) {
    // Either outcome of the first call is final, so the files are read once at most.
    if (s.font_handle || s.font_failed)
        return s.font_handle;
    // Covers the whole block and comes before the load, which clears all of it even when it then
    // fails.
    guest_memory_changed(kSharedFontAddress, kSharedFontBlockSize);
    if (shared_font_load(guest_base + kSharedFontAddress, kSharedFontBlockSize, kSharedFontAddress) != 0) {
        s.font_failed = true;
        return 0;
    }
    // The object, its handle and the region are made only after a successful load, so a failure
    // leaves none of them behind.
    KernelObject *o = kernel_object_new(kObjMemoryBlock);
    o->block_address = kSharedFontAddress;
    o->block_size = kSharedFontBlockSize;
    s.font_handle = kernel_handle_new(o);
    kernel_region_add(kSharedFontAddress, kSharedFontBlockSize, 1, kMemStateShared);
    return s.font_handle;
}

// Lock held. Decided once: the first game and TRV_OLD_3DS ask for an original 3DS.
uint32_t new_3ds_answer(ServicesState &s) {
    // The first answer is kept, so the game does not see the console model change while it runs.
    if (s.new_3ds < 0) {
        s.new_3ds = (kd_first_game.load() || env_switch_set(s_old_3ds)) ? 0 : 1;
        std::fprintf(stderr, "apt: the game asks for a New 3DS: %s\n",
                     s.new_3ds ? "yes (for its second stick's free aim)" : "no (an original 3DS)");
    }
    return static_cast<uint32_t>(s.new_3ds);
}

} // namespace

// Dispatches on the command id in the header's upper half and does not check the parameter counts
// in the lower half. Replies overwrite the request in place. The lock is held for the whole
// request, including a first font load, so no other APT request runs in between.
void apt_handle(GuestThread *thread, uint32_t *cmd, KernelObject *) {
    if (env_switch_set(s_apt_trace))
        std::fprintf(stderr, "apt: [k%d] %08x %08x %08x %08x %08x\n", thread ? thread->index : -1, cmd[0], cmd[1],
                     cmd[2], cmd[3], cmd[4]);
    ServicesState &s = services();
    std::lock_guard<std::mutex> lock(s.lock);
    const uint32_t id = cmd[0] >> 16;
    switch (id) {
    case 0x0001:
        // Made on the first request; later ones get the same handle value again.
        if (!s.apt_lock)
            s.apt_lock = kernel_handle_new(kernel_object_new(kObjMutex));
        cmd[0] = 0x000100C2;
        cmd[1] = 0;
        cmd[2] = 0;
        cmd[3] = 0;
        cmd[4] = 0x04000000;
        cmd[5] = s.apt_lock;
        break;
    case 0x0002:
        // The second event starts signalled and command 1 is left pending, so the game finds
        // something to fetch straight away. Calling this again makes new events and replaces the
        // recorded handles.
        s.apt_event[0] = new_event_handle(false);
        s.apt_event[1] = new_event_handle(true);
        s.apt_pending = 1;
        s.apt_pending_command = 1;
        cmd[0] = 0x00020043;
        cmd[1] = 0;
        // A handle descriptor stores the number of handles less one from bit 26 upwards, so this
        // one announces the two that follow.
        cmd[2] = 0x04000000;
        cmd[3] = s.apt_event[0];
        cmd[4] = s.apt_event[1];
        break;
    case 0x0003:
        cmd[0] = 0x00030040;
        cmd[1] = 0;
        break;
    case 0x000B:
    case 0x004B:
        cmd[0] = id << 16 | 0x80;
        cmd[1] = 0;
        cmd[2] = 0;
        break;
    case 0x000D:
    case 0x000E: {
        // 0x000E looks at the pending command and 0x000D takes it. After 0x0002, every 0x000E and
        // the first 0x000D answer 1; from then on both answer 0.
        uint32_t command = s.apt_pending ? s.apt_pending_command : 0;
        if (id == 0x000D)
            s.apt_pending = 0;
        // 0x104 stands for four plain words, cmd[1] to cmd[4], and four translated ones, cmd[5] to
        // cmd[8].
        cmd[0] = id << 16 | 0x104;
        cmd[1] = 0;
        cmd[2] = 0;
        cmd[3] = command;
        cmd[4] = 0;
        cmd[5] = 0x10;
        cmd[6] = 0;
        cmd[7] = 0;
        cmd[8] = 0;
        break;
    }
    case 0x003E:
    case 0x003F:
    case 0x0043:
        cmd[0] = id << 16 | 0x40;
        cmd[1] = 0;
        break;
    case 0x0044: {
        uint32_t handle = font_block(s);
        cmd[0] = 0x00440082;
        // On failure the result word carries the error, and both address and handle are 0.
        cmd[1] = handle ? 0 : kFontFailed;
        cmd[2] = handle ? kSharedFontAddress : 0;
        cmd[3] = 0;
        cmd[4] = handle;
        break;
    }
    case 0x0101:
    case 0x0102:
        cmd[0] = id << 16 | 0x80;
        cmd[1] = 0;
        cmd[2] = new_3ds_answer(s);
        break;
    default:
        service_reply_unhandled("APT:U", cmd);
        break;
    }
}

// Only command 0x000A, which hands out the shared block and its events, needs state. The range
// 0x0011 to 0x0016 gets a bare success.
void hid_handle(GuestThread *, uint32_t *cmd, KernelObject *) {
    const uint32_t id = cmd[0] >> 16;
    if (id >= 0x0011 && id <= 0x0016) {
        cmd[0] = id << 16 | 0x40;
        cmd[1] = 0;
        return;
    }
    if (id != 0x000A) {
        service_reply_unhandled("hid:USER", cmd);
        return;
    }
    ServicesState &s = services();
    KernelObject *target_block = nullptr, *target_event = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.lock);
        // The first object stands for all six, since they are made together under the lock.
        if (!s.hid_object[0]) {
            KernelObject *block = kernel_object_new(kObjMemoryBlock);
            block->block_size = kHidBlockSize;
            s.hid_object[0] = block;
            s.hid_handle[0] = kernel_handle_new(block);
            for (int i = 1; i < kHidObjects; i++) {
                s.hid_object[i] = kernel_object_new(kObjEvent);
                s.hid_object[i]->reset_type = kResetOneShot;
                s.hid_handle[i] = kernel_handle_new(s.hid_object[i]);
            }
            // Set on the first request only; later requests leave the input code's target as it
            // is.
            target_block = s.hid_object[0];
            target_event = s.hid_object[1];
        }
        cmd[0] = 0x000A0047;
        cmd[1] = 0;
        // By the same descriptor rule 5 << 26 is 0x14000000, six handles. The header's 0x47 counts
        // the result as one plain word and the descriptor with its handles as seven translated
        // ones.
        cmd[2] = 0x14000000;
        // Each reply asks for new handles to the same six objects. hid_handle keeps the first
        // ones, which are what a save state records.
        for (int i = 0; i < kHidObjects; i++)
            cmd[3 + i] = kernel_handle_new(s.hid_object[i]);
    }
    // Outside our lock: the input code takes its own.
    if (target_block)
        input_set_hid_target(target_block, target_event);
}

void nfc_handle(GuestThread *, uint32_t *cmd, KernelObject *) {
    const uint32_t id = cmd[0] >> 16;
    switch (id) {
    case 0x000B:
    case 0x000C: {
        ServicesState &s = services();
        std::lock_guard<std::mutex> lock(s.lock);
        int k = id == 0x000B ? 0 : 1;
        // The two events are made separately, each on its first request, and a repeated request
        // gets a new handle to the same event.
        if (!s.nfc_object[k]) {
            s.nfc_object[k] = kernel_object_new(kObjEvent);
            s.nfc_handle[k] = kernel_handle_new(s.nfc_object[k]);
        }
        cmd[0] = id << 16 | 0x42;
        cmd[1] = 0;
        cmd[2] = 0;
        cmd[3] = kernel_handle_new(s.nfc_object[k]);
        break;
    }
    case 0x000D:
    case 0x000F:
        cmd[0] = id << 16 | 0x80;
        cmd[1] = 0;
        cmd[2] = 0;
        break;
    default:
        service_reply_unhandled("nfc:u", cmd);
        break;
    }
}

// The section is little-endian: APT's five words at 0 to 19, HID's six handles at 20 to 43 and
// NFC's two at 56 and 60. Bytes 44 to 55 stay zero. The font handle and the New 3DS answer are not
// part of it.
void services_state_save(StateWriter *w) {
    uint8_t b[kServicesStateBytes] = {};
    ServicesState &s = services();
    {
        std::lock_guard<std::mutex> lock(s.lock);
        write_u32le(b + 0, s.apt_lock);
        write_u32le(b + 4, s.apt_event[0]);
        write_u32le(b + 8, s.apt_event[1]);
        write_u32le(b + 12, s.apt_pending);
        write_u32le(b + 16, s.apt_pending_command);
        for (int i = 0; i < kHidObjects; i++)
            write_u32le(b + 20 + 4 * i, s.hid_handle[i]);
        write_u32le(b + 56, s.nfc_handle[0]);
        write_u32le(b + 60, s.nfc_handle[1]);
    }
    // Written from the local copy, so our lock is not held during the write.
    state_write(w, b, sizeof b);
}

namespace {

// Whether the saved handle names an object of the type wanted.
bool names_type(const StateNames &names, uint32_t handle, uint32_t type) {
    StateObjectInfo o = names.handle(names.context, handle);
    return o.exists && o.type == type;
}

// HID's handles are all of the game's request or none of them: nothing
// handed out yet is a first word of 0.
bool hid_handles_ok(const uint8_t *b, const StateNames &names) {
    // Only the first word decides this; the other five are then not looked at.
    if (read_u32le(b + 20) == 0)
        return true;
    for (int i = 0; i < kHidObjects; i++)
        if (!names_type(names, read_u32le(b + 20 + 4 * i), i == 0 ? kObjMemoryBlock : kObjEvent))
            return false;
    return true;
}

// The two NFC handles are judged one by one, because the game may have asked for either alone.
// Zero means not handed out yet; k = 1 reads the word at 60.
bool nfc_handle_ok(const uint8_t *b, int k, const StateNames &names) {
    uint32_t h = read_u32le(b + 56 + 4 * k);
    return h == 0 || names_type(names, h, kObjEvent);
}

} // namespace

bool services_state_check(const uint8_t *body, uint64_t size, const StateNames &names) {
    // The size test has to come first: the checks after it read at fixed offsets up to byte 63.
    // APT's words are not judged.
    return size == kServicesStateBytes && hid_handles_ok(body, names) && nfc_handle_ok(body, 0, names) &&
           nfc_handle_ok(body, 1, names);
}

// Judges the handles, takes over the state under the lock, then re-targets the input code. Handles
// are looked up among the live ones, so they must already name their objects when this section
// loads. A bad HID or NFC part is cleared and marks the reader damaged, while the other parts are
// still taken over.
void services_state_load(StateReader *r) {
    uint8_t b[kServicesStateBytes];
    state_read(r, b, sizeof b);
    // Judged before our lock is taken: the names take the kernel lock.
    const StateNames names = state_names_live();
    const bool hid_given = read_u32le(b + 20) != 0, hid_ok = hid_handles_ok(b, names);
    const bool nfc_ok[2] = {nfc_handle_ok(b, 0, names), nfc_handle_ok(b, 1, names)};
    ServicesState &s = services();
    KernelObject *target_block = nullptr, *target_event = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.lock);
        s.apt_lock = read_u32le(b + 0);
        s.apt_event[0] = read_u32le(b + 4);
        s.apt_event[1] = read_u32le(b + 8);
        s.apt_pending = read_u32le(b + 12);
        s.apt_pending_command = read_u32le(b + 16);

        if (!hid_given || !hid_ok) {
            // Nothing handed out yet, or handles that name the wrong
            // objects: HID starts over on the game's next request.
            if (hid_given)
                r->damaged = 1;
            std::memset(s.hid_handle, 0, sizeof s.hid_handle);
            std::memset(s.hid_object, 0, sizeof s.hid_object);
        } else {
            // The pointers belong to the objects as they are now, so each is looked up again from
            // its saved handle.
            for (int i = 0; i < kHidObjects; i++) {
                s.hid_handle[i] = read_u32le(b + 20 + 4 * i);
                s.hid_object[i] = kernel_handle_get(s.hid_handle[i]);
            }
            target_block = s.hid_object[0];
            target_event = s.hid_object[1];
        }

        for (int k = 0; k < 2; k++) {
            uint32_t h = read_u32le(b + 56 + 4 * k);
            bool ok = nfc_ok[k];
            if (!ok)
                r->damaged = 1;
            // A refused handle is recorded as 0, and the next request for that event makes a new
            // one.
            s.nfc_handle[k] = ok ? h : 0;
            s.nfc_object[k] = ok && h ? kernel_handle_get(h) : nullptr;
        }
    }
    // Outside our lock: the input code takes its own. Every load hands the
    // writer over, to the loaded block or to none, so that it never writes
    // into a block the state no longer has.
    input_set_hid_target(target_block, target_event);
}

// Forgets the recorded handles and objects without closing them, and lets the font load and the
// New 3DS answer be decided afresh.
void services_test_reset() {
    ServicesState &s = services();
    {
        std::lock_guard<std::mutex> lock(s.lock);
        s.apt_lock = 0;
        std::memset(s.apt_event, 0, sizeof s.apt_event);
        s.apt_pending = 0;
        s.apt_pending_command = 0;
        s.font_handle = 0;
        s.font_failed = false;
        s.new_3ds = -1;
        std::memset(s.hid_handle, 0, sizeof s.hid_handle);
        std::memset(s.hid_object, 0, sizeof s.hid_object);
        std::memset(s.nfc_handle, 0, sizeof s.nfc_handle);
        std::memset(s.nfc_object, 0, sizeof s.nfc_object);
    }
    // Called after our lock has been released.
    cfg_test_reset();
}
