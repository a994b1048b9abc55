// The local-wireless test driver: opens "nwm::UDS" through the service
// table, plays a scripted command sequence on a bound guest-thread record and
// prints every reply word. Local-wireless and room tests share it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/kernel_fwd.h"

namespace kdtest {

// Guest scratch for the game's buffers in scripts (inside the 4 GiB space).
constexpr uint32_t kUdsScratch = 0x08200000;

// One command: its words from word 0 on, and the receive buffer's guest
// address for word 65 (0 for none).
struct UdsStep {
    std::string name;
    std::vector<uint32_t> words;
    uint32_t receive = 0;
};

class UdsDriver {
public:
    // After services_fresh: a session to "nwm::UDS" and a guest-thread record
    // bound to the calling host thread for the service's waits.
    UdsDriver();
    // Shuts the service down (threads and socket) and unbinds the thread.
    ~UdsDriver();
    UdsDriver(const UdsDriver &) = delete;
    UdsDriver &operator=(const UdsDriver &) = delete;

    // One command; the reply words its header announces (header included).
    std::vector<uint32_t> call(const std::vector<uint32_t> &words, uint32_t receive = 0);
    // Every step, one line each: "name: w0 w1 ..." in %08x.
    std::string play(const std::vector<UdsStep> &script);
    // The guest-thread record the commands run on.
    GuestThread *thread() const { return thread_; }

private:
    KernelObject *session_;
    GuestThread *thread_;
};

// The words of a reply as the driver prints them.
std::string uds_reply_text(const std::vector<uint32_t> &reply);

} // namespace kdtest
