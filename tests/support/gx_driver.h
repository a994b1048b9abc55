// The test bench's game for the graphics service: a guest thread record bound
// to the calling host thread asks for "gsp::Gpu", registers a real event, maps
// the shared block and queues GX commands as a game does, changing the queue
// and interrupt headers only by compare-and-swap.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "gpu/gsp/gsp_internal.h"
#include "kernel/kernel_fwd.h"
#include "native/kd_abi.h"

namespace kdtest {

// Where the driver maps the shared block unless told otherwise.
constexpr uint32_t kGxBlockAddress = 0x10002000;

GxCommand gx_dma(uint32_t source, uint32_t destination, uint32_t size);
GxCommand gx_list(uint32_t address, uint32_t size);
GxCommand gx_fill(uint32_t start1, uint32_t value1, uint32_t end1, uint32_t start2 = 0, uint32_t value2 = 0,
                  uint32_t end2 = 0, uint32_t control = 0);
GxCommand gx_flush();
// A TextureCopy: each line word holds the width (bits 0-15) and the gap
// (bits 16-31) in units of 16 bytes.
GxCommand gx_texture_copy(uint32_t input, uint32_t output, uint32_t size, uint32_t input_line, uint32_t output_line,
                          uint32_t flags = 1u << 3);
// Any id with a number in word 1, to tell commands apart.
GxCommand gx_numbered(uint32_t id, uint32_t number);

class GxDriver {
public:
    // Makes a fresh guest thread record (kernel lock taken); binds nothing.
    explicit GxDriver(int priority = 0x30);

    GuestThread *thread() const { return thread_; }
    // Makes the calling host thread act as this record (kernel_test_bind_current).
    void bind() const;

    // One svc on the record's context; the context afterwards.
    GuestContext svc(uint32_t number, std::initializer_list<uint32_t> regs);
    // One request to the session through SendSyncRequest; `extra` words go to
    // the command buffer from word 64 on (the static-buffer descriptors).
    std::vector<uint32_t> request(const std::vector<uint32_t> &words, size_t reply_words = 8,
                                  const std::vector<uint32_t> &extra = {});

    // The session from kernel_open_service_session; the handle.
    uint32_t open();
    // Event, registration and the mapped block: the registration's reply.
    std::vector<uint32_t> start(uint32_t block_address = kGxBlockAddress, uint32_t event_handle = 0);

    uint32_t session = 0, event = 0, block_handle = 0, block_address = 0;
    int index = -1;

    // Writes the command at slot (first + count) mod 15 and raises the count;
    // false when 15 are queued.
    bool queue(const GxCommand &cmd);
    // Queues, waiting (yielding) while the queue is full; false after `limit_s`.
    bool queue_waiting(const GxCommand &cmd, double limit_s = 20);
    std::vector<uint32_t> trigger();
    // Pops every id in this thread's interrupt ring, as the game does.
    std::vector<uint8_t> take_interrupts();
    // WaitSynchronization1 on the event: its result.
    uint32_t wait_event(int64_t timeout_ns);

    uint32_t queue_header() const;
    uint32_t interrupt_header() const;

private:
    GuestThread *thread_;
};

} // namespace kdtest
