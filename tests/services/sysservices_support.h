// What the tests of APT, cfg, HID, NFC, friends and err:f share: a fresh
// kernel and service state, real sessions from the service table, and a
// request sent through the session's own handler.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/kernel_objects.h"
#include "kernel/svc_ipc.h"
#include "kernel/svc_support.h"
#include "main/game_start.h"
#include "services/input_hid_testing.h"
#include "services/service_table.h"
#include "services/sysdata.h"
#include "services/system_services.h"
#include "services/system_services_testing.h"

namespace kdtest {

inline void services_fresh() {
    svc_kernel_fresh();
    services_test_reset();
    service_unhandled_test_reset();
    input_hid_target_test_reset();
    sysdata_test_set_program_folder(nullptr);
    kd_first_game.store(0);
}

// A new session to the named service and its object.
inline KernelObject *open_session(const char *name) {
    uint32_t h = kernel_open_service_session(name);
    EXPECT_NE(h, 0u) << name;
    return kernel_handle_get(h);
}

// Sends the words as one request through the session's handler; returns
// the first `reply_words` words of the buffer afterwards.
inline std::vector<uint32_t> send(KernelObject *session, const std::vector<uint32_t> &request,
                                  size_t reply_words = 16, GuestThread *caller = nullptr) {
    uint32_t buffer[64] = {};
    for (size_t i = 0; i < request.size() && i < 64; i++)
        buffer[i] = request[i];
    session->service->handler(caller, buffer, session);
    return std::vector<uint32_t>(buffer, buffer + reply_words);
}

inline std::vector<uint32_t> send(const char *service, const std::vector<uint32_t> &request,
                                  size_t reply_words = 16) {
    return send(open_session(service), request, reply_words);
}

// What the work printed on stderr.
template <typename F> std::string stderr_of(F &&work) {
    testing::internal::CaptureStderr();
    work();
    return testing::internal::GetCapturedStderr();
}

inline int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

} // namespace kdtest
