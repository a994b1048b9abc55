/*
 * Plays service commands by calling the session's handler directly. The constructor opens the
 * session and binds a guest-thread record; call then runs one command in a zeroed buffer and cuts
 * the reply from that same buffer, and play prints a script's replies line by line. The destructor
 * sends its shutdown through call, so the thread is unbound only afterwards.
 */
#include "net/uds_driver.h"


#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "kernel/kernel_objects.h"
#include "kernel/kernel_threads_testing.h"
#include "kernel/svc_support.h"
#include "services/sysservices_support.h"

namespace kdtest {

namespace {

constexpr int kCommandWords = 0x100 / 4 + 2; // the 64 words, then the receive slots

} // namespace

UdsDriver::UdsDriver() {
    session_ = open_session("nwm::UDS");
    thread_ = svc_thread_record();
    kernel_test_bind_current(thread_);
}

UdsDriver::~UdsDriver() {
    call({0x00030000});
    kernel_test_bind_current(nullptr);
}

std::vector<uint32_t> UdsDriver::call(const std::vector<uint32_t> &words, uint32_t receive) {
    uint32_t buffer[kCommandWords] = {};
    for (size_t i = 0; i < words.size() && i < 64; i++)
        buffer[i] = words[i];
    buffer[65] = receive;
    if (!session_)
        return {};
    session_->service->handler(thread_, buffer, session_);
    // The header's low 12 bits hold two counts of six bits: 001F0042 gives 1 + 1 + 2 = 4 words.
    // The cap keeps the receive slots out of the reply.
    const uint32_t count = 1 + ((buffer[0] >> 6) & 0x3F) + (buffer[0] & 0x3F);
    return std::vector<uint32_t>(buffer, buffer + (count < 64 ? count : 64));
}

std::string uds_reply_text(const std::vector<uint32_t> &reply) {
    std::string out;
    char word[12];
    for (uint32_t w : reply) {
        std::snprintf(word, sizeof word, " %08x", w);
        out += word;
    }
    return out;
}

std::string UdsDriver::play(const std::vector<UdsStep> &script) {
    std::string out;
    for (const UdsStep &step : script)
        out += step.name + ":" + uds_reply_text(call(step.words, step.receive)) + "\n";
    return out;
}

} // namespace kdtest
