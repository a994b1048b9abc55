/*
 * Maps service names to the functions that answer their requests, and gives a plain success reply
 * to commands nobody handles. A name is looked up in the table, and the entry found carries the
 * handler to call. Services without a handler of their own share service_stub_handle, which passes
 * the session's name to service_reply_unhandled. That reply is logged through a small list of name
 * and header pairs, so a command repeated by the game does not flood the log.
 */
#include "services/service_table.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "gpu/gx.h"
#include "kernel/kernel.h"
#include "net/uds.h"
#include "services/dsp.h"
#include "services/fs.h"
#include "services/ir_user.h"
#include "services/srv.h"
#include "services/system_services.h"

// The search is linear and the names are distinct, so order carries no meaning. kServiceCount must
// match the rows: with fewer rows the last entries would have null names, which service_lookup
// hands to strcmp.
ServiceEntry service_table[kServiceCount] = {
    {"srv:", srv_handle},
    {"fs:USER", fs_user_handle},
    {"APT:U", apt_handle},
    {"APT:A", apt_handle},
    {"APT:S", apt_handle},
    {"err:f", err_fatal_handle},
    {"gsp::Gpu", gsp_gpu_handle},
    {"gsp::Lcd", service_stub_handle},
    {"dsp::DSP", dsp_handle},
    {"hid:USER", hid_handle},
    {"hid:SPVR", hid_handle},
    {"cfg:u", cfg_handle},
    {"cfg:s", cfg_handle},
    {"cfg:i", cfg_handle},
    {"ndm:u", service_stub_handle},
    {"ir:USER", ir_handle},
    {"nfc:u", nfc_handle},
    {"ptm:u", service_stub_handle},
    {"ac:u", service_stub_handle},
    {"frd:u", frd_handle},
    {"cecd:u", service_stub_handle},
    {"boss:U", service_stub_handle},
    {"act:u", service_stub_handle},
    {"am:app", service_stub_handle},
    {"cam:u", service_stub_handle},
    {"dlp:FKCL", service_stub_handle},
    {"dlp:SRVR", service_stub_handle},
    {"http:C", service_stub_handle},
    {"ldr:ro", service_stub_handle},
    {"mic:u", service_stub_handle},
    {"news:u", service_stub_handle},
    {"nim:aoc", service_stub_handle},
    {"nwm::UDS", nwm_uds_handle},
    {"qtm:u", service_stub_handle},
    {"soc:U", service_stub_handle},
    {"ssl:C", service_stub_handle},
    {"y2r:u", service_stub_handle},
};

namespace {

// Names are kept as copies, so a pair never points at a caller's buffer.
constexpr size_t kPairNameMax = 32;

struct UnhandledPair {
    uint32_t header;
    char name[kPairNameMax];
};

// Handlers run with the run token, but a host thread's handler may share the
// fall-back; the mutex costs nothing next to a request. Leaked with the
// process: detached guest threads may log while exit() runs.
struct UnhandledState {
    std::mutex lock;
    int count;
    UnhandledPair pairs[kUnhandledPairsMax];
};

UnhandledState &unhandled() {
    static UnhandledState *s = new UnhandledState{};
    return *s;
}

// True when the pair is new (and stored, while there is room).
bool note_pair(uint32_t header, const char *name) {
    UnhandledState &s = unhandled();
    std::lock_guard<std::mutex> l(s.lock);
    for (int i = 0; i < s.count; i++) {
        const UnhandledPair &p = s.pairs[i];
        // Stored names are cut to 31 characters, so only that many are compared; a longer name
        // would otherwise never match its own copy.
        if (p.header == header && std::strncmp(p.name, name, kPairNameMax - 1) == 0)
            return false;
    }
    // Once the list is full, a pair that did not fit counts as new each time and is logged on
    // every request.
    if (s.count < kUnhandledPairsMax) {
        UnhandledPair &p = s.pairs[s.count++];
        p.header = header;
        std::snprintf(p.name, sizeof p.name, "%s", name);
    }
    return true;
}

} // namespace

// The match is exact, including case. The pointer leads into the table itself, so it stays valid
// and must not be freed.
ServiceEntry *service_lookup(const char *name) {
    if (!name)
        return nullptr;
    for (ServiceEntry &e : service_table)
        if (std::strcmp(e.name, name) == 0)
            return &e;
    return nullptr;
}

void service_reply_unhandled(const char *service_name, uint32_t *cmd) {
    const char *name = service_name ? service_name : "";
    uint32_t header = cmd[0];
    if (note_pair(header, name))
        std::fprintf(stderr, "svc: unhandled %s command %08x (replying success)\n", name, header);
    // Keeps the command in the upper half and replaces the lower: 0x08030204 becomes 0x08030040.
    // The zero in cmd[1] is the success result. The header was saved beforehand because the reply
    // overwrites the request in place.
    cmd[0] = (header & 0xFFFF0000u) | 0x40u;
    cmd[1] = 0;
}

void service_reply_unhandled(const ServiceEntry *entry, uint32_t *cmd) {
    service_reply_unhandled(entry ? entry->name : nullptr, cmd);
}

// One handler serves many table rows, so the name for the log has to come from the session.
void service_stub_handle(GuestThread *, uint32_t *cmd, KernelObject *session) {
    service_reply_unhandled(kernel_session_name(session), cmd);
}

void service_unhandled_test_reset() {
    UnhandledState &s = unhandled();
    std::lock_guard<std::mutex> l(s.lock);
    // Resetting the count is enough: slots beyond it are not read, and note_pair overwrites them.
    s.count = 0;
}
