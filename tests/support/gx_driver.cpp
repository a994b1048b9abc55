/*
 * Acts as a game using the gsp::Gpu service: a guest thread makes system calls, sends requests
 * through its command buffer and works on the shared block's command queue and interrupt ring.
 * start() has to come before the queue and interrupt methods, as it obtains the index and block
 * address they compute with. After that, queue() adds commands, trigger() sends the request that
 * follows them, and take_interrupts() empties the ring. Both headers are changed by
 * compare-and-swap, so an update made by the other side in between is not lost.
 */
#include "support/gx_driver.h"

#include <sched.h>

#include <mutex>

#include "kernel/guest_memory.h"
#include "kernel/kernel_clock.h"
#include "kernel/kernel_lock.h"
#include "kernel/kernel_threads.h"
#include "kernel/kernel_threads_testing.h"
#include "kernel/svc.h"
#include "kernel/svc_ipc.h"
#include "native/context.h"

namespace kdtest {

namespace {

uint32_t *word_at(uint32_t address) { return reinterpret_cast<uint32_t *>(guest_base + address); }

uint32_t load(uint32_t address) { return __atomic_load_n(word_at(address), __ATOMIC_ACQUIRE); }

// On failure the current header value is stored in *expected, which is why the retry loops do not
// load it again.
bool cas(uint32_t address, uint32_t *expected, uint32_t desired) {
    return __atomic_compare_exchange_n(word_at(address), expected, desired, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

} // namespace

GxCommand gx_dma(uint32_t source, uint32_t destination, uint32_t size) {
    return {{kGxDma, source, destination, size, 0, 0, 0, 0}};
}
GxCommand gx_list(uint32_t address, uint32_t size) { return {{kGxList, address, size, 0, 0, 0, 0, 0}}; }
GxCommand gx_fill(uint32_t start1, uint32_t value1, uint32_t end1, uint32_t start2, uint32_t value2, uint32_t end2,
                  uint32_t control) {
    return {{kGxFill, start1, value1, end1, start2, value2, end2, control}};
}
GxCommand gx_texture_copy(uint32_t input, uint32_t output, uint32_t size, uint32_t input_line, uint32_t output_line,
                          uint32_t flags) {
    return {{kGxTextureCopy, input, output, size, input_line, output_line, flags, 0}};
}
GxCommand gx_flush() { return {{kGxFlush, 0, 0, 0, 0, 0, 0, 0}}; }
GxCommand gx_numbered(uint32_t id, uint32_t number) { return {{id, number, 0, 0, 0, 0, 0, 0}}; }

GxDriver::GxDriver(int priority) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    thread_ = kernel_thread_new();
    thread_->priority.store(priority);
    native_context_init(&thread_->ctx, 0x00100000);
    // request() finds the command buffer relative to this address, so it must be set before the
    // first request.
    thread_->ctx.tpidruro = thread_local_address(thread_->index);
}

void GxDriver::bind() const { kernel_test_bind_current(thread_); }

GuestContext GxDriver::svc(uint32_t number, std::initializer_list<uint32_t> regs) {
    GuestContext &c = thread_->ctx;
    // Values go into r0 upwards. Registers not listed keep what the previous call left, and the
    // returned copy holds the results.
    int i = 0;
    for (uint32_t v : regs)
        c.r[i++] = v;
    svc_dispatch(&c, number, 0);
    return c;
}

std::vector<uint32_t> GxDriver::request(const std::vector<uint32_t> &words, size_t reply_words,
                                        const std::vector<uint32_t> &extra) {
    uint32_t at = thread_->ctx.tpidruro + kCommandBufferOffset;
    for (size_t i = 0; i < words.size() && i < 64; i++)
        *word_at(at + 4 * static_cast<uint32_t>(i)) = words[i];
    // The extra words start at word 64, directly behind the command buffer. Both loops drop
    // anything past 64 words.
    for (size_t i = 0; i < extra.size() && i < 64; i++)
        *word_at(at + 4 * static_cast<uint32_t>(64 + i)) = extra[i];
    svc(0x32, {session});
    // The reply is read from the buffer that held the request, so words the service did not write
    // still show the request's values.
    std::vector<uint32_t> reply(reply_words);
    for (size_t i = 0; i < reply_words; i++)
        reply[i] = *word_at(at + 4 * static_cast<uint32_t>(i));
    return reply;
}

uint32_t GxDriver::open() {
    session = kernel_open_service_session("gsp::Gpu");
    return session;
}

std::vector<uint32_t> GxDriver::start(uint32_t address, uint32_t event_handle) {
    if (!session)
        open();
    // A caller's own event is used when given; otherwise a new one is created and its handle taken
    // from r1.
    event = event_handle ? event_handle : svc(0x17, {0, 0}).r[1];
    // Five words are needed because the block handle is in word 4; the result is in word 1 and the
    // queue index in word 2.
    std::vector<uint32_t> reply = request({0x00130042, 1, 0, event}, 5);
    index = static_cast<int>(reply[2]);
    block_handle = reply[4];
    // The block must be mapped at `address` before the zeroing below can write there. With a
    // result other than 0x2A07 its contents are left alone.
    svc(0x1F, {block_handle, address, 3, 0x10000000});
    block_address = address;
    // A game's block starts out zeroed, whatever the test before left there.
    if (reply[1] == 0x2A07)
        for (uint32_t i = 0; i < kGspSharedSize; i += 4)
            __atomic_store_n(word_at(address + i), 0u, __ATOMIC_RELAXED);
    return reply;
}

bool GxDriver::queue(const GxCommand &cmd) {
    uint32_t header_at = block_address + gx_queue_offset(index);
    uint32_t h = load(header_at);
    for (;;) {
        // The low byte is the first used slot and the next byte the count. A header of 0x0302 has
        // three commands from slot 2 on, so the new one goes to slot 5, wrapped at kGxQueueSlots.
        uint32_t first = h & 0xFF, count = (h >> 8) & 0xFF;
        if (count >= kGxQueueSlots)
            return false;
        uint32_t slot = (first + count) % kGxQueueSlots;
        uint32_t at = block_address + gx_slot_offset(index, slot);
        for (int i = 0; i < 8; i++)
            __atomic_store_n(word_at(at + 4 * static_cast<uint32_t>(i)), cmd.w[i], __ATOMIC_RELAXED);
        // The command's words are written before this swap publishes the new count, and its
        // release order makes them visible to a reader that loads the header with acquire. If the
        // header changed meanwhile, slot and fullness are worked out again.
        if (cas(header_at, &h, (h & 0xFFFF00FFu) | ((count + 1) << 8)))
            return true;
    }
}

bool GxDriver::queue_waiting(const GxCommand &cmd, double limit_s) {
    int64_t end = mono_now_ns() + static_cast<int64_t>(limit_s * 1e9);
    while (!queue(cmd)) {
        // The time is looked at only after a failed attempt, so a limit of 0 still tries once.
        if (mono_now_ns() > end)
            return false;
        sched_yield();
    }
    return true;
}

std::vector<uint32_t> GxDriver::trigger() { return request({0x000C0000}, 2); }

std::vector<uint8_t> GxDriver::take_interrupts() {
    std::vector<uint8_t> ids;
    uint32_t header_at = block_address + gsp_irq_header_offset(index);
    uint32_t h = load(header_at);
    for (;;) {
        uint32_t first = h & 0xFF, count = (h >> 8) & 0xFF;
        // A failed swap means the ids collected so far may be out of date, so each round starts
        // empty.
        ids.clear();
        for (uint32_t i = 0; i < count; i++)
            ids.push_back(__atomic_load_n(guest_base + block_address + gsp_irq_ids_offset(index) +
                                              (first + i) % kGspIrqRing,
                                          __ATOMIC_RELAXED));
        // Clears the count and moves the first index past everything read: first 5 with count 2
        // becomes first 7 with count 0, wrapped at kGspIrqRing. The upper half of the header is
        // kept.
        uint32_t next = (h & ~0xFFFFu) | ((first + count) % kGspIrqRing);
        if (cas(header_at, &h, next))
            return ids;
    }
}

uint32_t GxDriver::wait_event(int64_t timeout_ns) {
    // The 64-bit timeout is passed as a low word in r2 and a high word in r3, so -1 becomes
    // 0xFFFFFFFF in both.
    uint64_t t = static_cast<uint64_t>(timeout_ns);
    return svc(0x24, {event, 0, static_cast<uint32_t>(t), static_cast<uint32_t>(t >> 32)}).r[0];
}

uint32_t GxDriver::queue_header() const { return load(block_address + gx_queue_offset(index)); }
uint32_t GxDriver::interrupt_header() const { return load(block_address + gsp_irq_header_offset(index)); }

} // namespace kdtest
