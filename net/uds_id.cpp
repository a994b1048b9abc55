// This run's identity and MAC address, and the names of local-wireless waits
// for the kernel's wait trace.
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "kernel/guest_memory.h"
#include "net/uds.h"
#include "net/uds_internal.h"

namespace {

std::atomic<uint64_t> s_run_id{0};

constexpr uint32_t kSharedMacAddress = 0x1FF81060;
constexpr uint8_t kWifiLinkLevel = 3;

} // namespace

uint64_t uds_run_id_from(int64_t seconds, int64_t nanoseconds, int64_t pid) {
    uint64_t s = static_cast<uint64_t>(seconds);
    uint64_t ns = static_cast<uint64_t>(nanoseconds);
    uint64_t p = static_cast<uint64_t>(pid);
    uint64_t x = ns * 0x9E3779B97F4A7C15ull ^ s * 1000003ull ^ p * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    for (int i = 0; i < 2; i++) {
        x ^= x >> 29;
        x ^= x >> 31;
        x *= 0x94D049BB133111EBull;
    }
    x ^= x >> 29;
    // 48 bits with the lowest set, so it is never 0.
    return (x & 0xFFFFFFFFFFFEull) | 1;
}

namespace {

uint64_t make_run_id() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return uds_run_id_from(ts.tv_sec, ts.tv_nsec, getpid());
}

} // namespace

uint64_t uds_run_id() {
    uint64_t id = s_run_id.load(std::memory_order_acquire);
    if (id)
        return id;
    // Kernel start makes it before any guest thread runs; should two threads
    // race anyway, the first one stored wins and both answer it.
    uint64_t made = make_run_id();
    uint64_t expected = 0;
    if (s_run_id.compare_exchange_strong(expected, made, std::memory_order_acq_rel))
        return made;
    return expected;
}

void uds_mac_address(uint8_t out[6]) { uds_mac_from_id(uds_run_id(), out); }

void uds_mac_from_id(uint64_t id, uint8_t out[6]) {
    uint64_t a = id * 0x9E3779B97F4A7C15ull;
    uint64_t b = (a ^ (a >> 29)) * 0xBF58476D1CE4E5B9ull;
    uint64_t c = b ^ (b >> 32);
    // Locally administered and unicast: never some maker's real address.
    out[0] = 0x02;
    for (int i = 1; i < 6; i++)
        out[i] = static_cast<uint8_t>(c >> (8 * i));
}

void uds_write_mac() {
    if (!guest_base)
        return;
    uint8_t page[7];
    uds_mac_address(page);
    page[6] = kWifiLinkLevel;
    guest_copy_to(kSharedMacAddress, page, sizeof page);
}

int uds_wait_kind(KernelObject *object) {
    if (!object || !uds_trace())
        return 0;
    UdsState &st = uds_state();
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.status_event && kernel_handle_get(st.status_event) == object)
        return 1;
    for (const UdsBind &b : st.binds)
        if (b.event_handle && kernel_handle_get(b.event_handle) == object)
            return 2;
    return 0;
}
