// "gsp::Gpu" reached the way a game reaches it: a session from the service
// table, requests through SendSyncRequest, the shared block mapped with
// MapMemoryBlock and read back from guest memory.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/gsp_support.h"

namespace {

using kdtest::GxDriver;

// Sends gsp::Gpu requests through GxDriver, which stands in for a game, then compares the reply
// words, the guest memory and the service's own GspState. Request data, masks and read results sit
// at fixed guest addresses. A driver binds and opens a session, registers an event to get an
// interrupt queue in the shared block, and maps that block; start does the last two together.
// GspState is guarded by its mutex: the tests hold it while raising an interrupt, and let it go
// before sending a request.
constexpr uint32_t kAny = 0xA11A11A1;
constexpr uint32_t kData = 0x02000000;  // request data in guest memory
constexpr uint32_t kMasks = 0x02001000;
constexpr uint32_t kDest = 0x02002000;

// Copies the words in host byte order and without a bounds check, so the range must lie in mapped
// guest memory.
void put_words(uint32_t address, const std::vector<uint32_t> &words) {
    std::memcpy(guest_base + address, words.data(), words.size() * 4);
}

uint32_t word(uint32_t address) {
    uint32_t v;
    std::memcpy(&v, guest_base + address, 4);
    return v;
}

// The search resumes one character after a match, so overlapping matches would count too.
int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Rebuilds the whole log line, newline included, so a match also pins the eight-digit header.
std::string unhandled_line(uint32_t header) {
    char b[96];
    std::snprintf(b, sizeof b, "svc: unhandled gsp::Gpu command %08x (replying success)\n", header);
    return b;
}

struct GspService : kdtest::GspTest {};

// Rows run in order against one service, and later rows build on earlier ones: the read returns
// what the first write stored, and the registrations fill the slots one by one. State is examined
// after the last row.
TEST_F(GspService, EveryRequestRepliesAsTheServiceDoes) {
    GxDriver game;
    game.bind();
    game.open();
    uint32_t ev[5];
    // Service call 0x17 creates an event and returns its handle in r1.
    for (uint32_t &e : ev)
        e = game.svc(0x17, {0, 0}).r[1];
    put_words(kData, {0x11111111, 0x22222222});
    put_words(kMasks, {0x0000FFFF, 0xFFFF0000});
    put_words(kDest, {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE});

    struct Row {
        const char *what;
        std::vector<uint32_t> request;
        // Words from 64 on hold the caller's static buffer descriptors; the second of the pair is
        // the address where a read's result goes.
        std::vector<uint32_t> extra; // from word 64
        // A header is the command id in the high half, then the count of plain words times 0x40,
        // plus the count of translated words. 0x00130082 is id 0x13 with two of each: result and
        // slot index, then a descriptor and the block's handle.
        std::vector<uint32_t> reply;
    };
    // The first registration alone answers 0x2A07; later ones answer 0. Slot indexes run 0 to 3,
    // and the fifth registration gets 3 again.
    std::vector<Row> rows = {
        {"WriteHWRegs at the last word", {0x00010082, 0x41FFFC, 8, 0, kData}, {}, {0x00010040, 0}},
        {"WriteHWRegsWithMask", {0x00020084, 0x1000, 8, 0, kData, 0, kMasks}, {}, {0x00020040, 0}},
        {"read 8 bytes at the last word", {0x00040080, 0x41FFFC, 8}, {0, kDest}, {0x00040040, 0}},
        {"set buffer swap", {0x00050200, 0, 0, 0x18000000, 0x18100000, 0x2D0, 0x22}, {}, {0x00050040, 0}},
        {"FlushDataCache", {0x00080082, 0x14000000, 0x100, 0, 0xFFFF8001}, {}, {0x00080040, 0}},
        {"trigger, no block yet", {0x000C0000}, {}, {0x000C0040, 0}},
        {"register 1", {0x00130042, 1, 0, ev[0]}, {}, {0x00130082, 0x2A07, 0, 0x04000000, kAny}},
        {"register 2", {0x00130042, 1, 0, ev[1]}, {}, {0x00130082, 0, 1, 0x04000000, kAny}},
        {"register 3", {0x00130042, 1, 0, ev[2]}, {}, {0x00130082, 0, 2, 0x04000000, kAny}},
        {"register 4", {0x00130042, 1, 0, ev[3]}, {}, {0x00130082, 0, 3, 0x04000000, kAny}},
        {"register 5", {0x00130042, 1, 0, ev[4]}, {}, {0x00130082, 0, 3, 0x04000000, kAny}},
        {"unregister", {0x00140000}, {}, {0x00140040, 0}},
        {"trigger, nothing queued", {0x000C0000}, {}, {0x000C0040, 0}},
    };
    for (uint32_t id : {9u, 11u, 16u, 22u, 23u, 24u, 25u, 26u, 30u, 31u})
        rows.push_back({"no-op id", {id << 16}, {}, {(id << 16) | 0x40, 0}});
    std::vector<uint32_t> unknown = {0x00000000, 0x00030000, 0x00060042, 0x00070000, 0x000A0000, 0x001B0000,
                                     0x00200000, 0x00210040, 0xFFFF0000};
    // An unknown command still gets a success reply with its own id: 0x00060042 is answered by
    // 0x00060040 and a result of 0.
    for (uint32_t h : unknown)
        rows.push_back({"unhandled", {h}, {}, {(h & 0xFFFF0000u) | 0x40, 0}});

    testing::internal::CaptureStderr();
    std::vector<uint32_t> block_handles;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint32_t> reply = game.request(r.request, r.reply.size(), r.extra);
        for (size_t i = 0; i < r.reply.size(); i++) {
            // The block's handle is chosen by the kernel, so that word is collected below instead
            // of compared.
            if (r.reply[i] != kAny) {
                EXPECT_EQ(reply[i], r.reply[i]) << "word " << i << std::hex << " of " << r.request[0];
            }
        }
        if (r.request[0] == 0x00130042)
            block_handles.push_back(reply[4]);
    }
    std::string err = testing::internal::GetCapturedStderr();
    for (uint32_t h : unknown)
        EXPECT_NE(err.find(unhandled_line(h)), std::string::npos) << err;
    // The exact count shows that the known commands and the no-op ids print no such line.
    EXPECT_EQ(count_of(err, "svc: unhandled gsp::Gpu command"), static_cast<int>(unknown.size())) << err;

    // The register image: the word past the last one was not written, and
    // the read gave the last word, then 0.
    GspState &s = gsp_state();
    ASSERT_NE(s.regs, nullptr);
    // Byte offset 0x41FFFC divided by 4 is word 0x107FFF, the last of the image.
    EXPECT_EQ(s.regs[0x107FFF], 0x11111111u);
    EXPECT_EQ(word(kDest), 0x11111111u);
    EXPECT_EQ(word(kDest + 4), 0u);
    EXPECT_EQ(word(kDest + 8), 0xEEEEEEEEu) << "a read of 8 bytes writes two words";
    // new = old ^ ((data ^ old) & mask) over zeros.
    EXPECT_EQ(s.regs[0x1000 / 4], 0x00001111u);
    EXPECT_EQ(s.regs[0x1004 / 4], 0x22220000u);
    EXPECT_EQ(s.framebuffers[0].address, 0x18000000u);
    EXPECT_EQ(s.framebuffers[0].right_eye, 0x18100000u);
    EXPECT_EQ(s.framebuffers[0].stride, 0x2D0u);
    // The request passed 0x22; the stored format keeps just the 2.
    EXPECT_EQ(s.framebuffers[0].format, 2u);
    EXPECT_EQ(s.framebuffers[0].valid, 1u);

    // Five registrations: four slots, the fifth replaced slot 3's event; one
    // block with a handle and a raised reference count for each.
    EXPECT_EQ(s.thread_count, 4);
    ASSERT_NE(s.shared_block, nullptr);
    EXPECT_EQ(s.shared_block->type, uint32_t{kObjMemoryBlock});
    EXPECT_EQ(s.shared_block->block_size, 0x1000u);
    // One reference more than the five that the registrations added.
    EXPECT_EQ(s.shared_block->ref_count, 6);
    EXPECT_EQ(s.events[3], kernel_handle_get(ev[4]));
    EXPECT_EQ(s.event_handles[3], ev[4]);
    ASSERT_EQ(block_handles.size(), 5u);
    for (uint32_t h : block_handles)
        EXPECT_EQ(kernel_handle_get(h), s.shared_block) << std::hex << h;
    // The first and fifth replies carry different handles to the same block.
    EXPECT_NE(block_handles[0], block_handles[4]);
}

// Sizes round down to whole words and offsets down to their word: size 6 writes one word, and
// offset 0x102 lands in word 0x40. The refresh mark depends on where a write starts, from 0x400400
// to 0x4005FC, so one that starts at 0x4003FC and runs into that range does not set it.
TEST_F(GspService, RegisterWritesStopAtTheImageAndMarkTheLcdRegisters) {
    GxDriver game;
    game.bind();
    game.open();
    struct Row {
        const char *what;
        uint32_t offset, size;
        bool masked;
        // An index is the byte offset divided by 4: 0x400468 becomes 0x10011A. An empty list means
        // that the row tests the refresh mark alone.
        std::vector<std::pair<uint32_t, uint32_t>> words; // image index, value afterwards
        bool refresh;
    } rows[] = {
        {"size 6 writes one word", 0x100, 6, false, {{0x40, 0xA0000001}, {0x41, 0}}, false},
        {"size 8 writes two", 0x100, 8, false, {{0x40, 0xA0000001}, {0x41, 0xA0000002}}, false},
        {"size 3 writes nothing", 0x100, 3, false, {{0x40, 0}}, false},
        {"unaligned offset takes its word", 0x102, 4, false, {{0x40, 0xA0000001}}, false},
        {"past the image", 0x420000, 8, false, {{0x107FFF, 0}}, false},
        {"mask keeps the high half", 0x100, 8, true, {{0x40, 0xBBBB0001}, {0x41, 0xBBBB0002}}, false},
        {"0x400468 is an LCD register", 0x400468, 4, false, {{0x10011A, 0xA0000001}}, true},
        {"the first of them", 0x400400, 4, false, {}, true},
        {"the last of them", 0x4005FC, 4, false, {}, true},
        {"just past them", 0x400600, 4, false, {}, false},
        {"starting below, running into them", 0x4003FC, 0x10, false, {{0x100100, 0xA0000002}}, false},
    };
    put_words(kData, {0xA0000001, 0xA0000002, 0xA0000003, 0xA0000004});
    put_words(kMasks, {0x0000FFFF, 0x0000FFFF, 0x0000FFFF, 0x0000FFFF});
    GspState &s = gsp_state();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        {
            // Held just for this block, so that the request below does not run while this thread
            // has the lock.
            std::lock_guard<std::mutex> g(s.mutex);
            if (s.regs)
                std::memset(s.regs, 0, kGspRegisterWords * 4);
            s.refresh = 0;
            // Old bits that the mask must keep: 0xBBBBBBBB with data 0xA0000001 and mask
            // 0x0000FFFF becomes 0xBBBB0001.
            if (r.masked && s.regs) {
                s.regs[0x40] = 0xBBBBBBBB;
                s.regs[0x41] = 0xBBBBBBBB;
            }
        }
        // The image may not exist until a first register write. This one creates it, so a masked
        // row works in whatever order the rows run; its word 0 is then cleared again.
        if (r.masked && !s.regs) {
            game.request({0x00010082, 0, 4, 0, kData});
            std::lock_guard<std::mutex> g(s.mutex);
            s.regs[0] = 0;
            s.regs[0x40] = 0xBBBBBBBB;
            s.regs[0x41] = 0xBBBBBBBB;
        }
        // Both commands share their first five words. The unmasked header does not count the last
        // two, so the mask address has no effect there.
        game.request({r.masked ? 0x00020084u : 0x00010082u, r.offset, r.size, 0, kData, 0, kMasks});
        std::lock_guard<std::mutex> g(s.mutex);
        ASSERT_NE(s.regs, nullptr);
        for (auto [index, value] : r.words)
            EXPECT_EQ(s.regs[index], value) << std::hex << index;
        EXPECT_EQ(s.refresh != 0, r.refresh);
    }
}

// The size comes from the game, so a read must stop at whichever ends first: the request, the
// image or the guest address space. Memory is filled with 0xEE beforehand, and a byte just past
// the permitted range must keep that value.
TEST_F(GspService, RegisterReadsNeverPassTheImageWhateverTheSize) {
    GxDriver game;
    game.bind();
    game.open();
    put_words(kData, {0x5A5A0001});
    game.request({0x00010082, 0, 4, 0, kData});
    // 64 bits wide because it is one past the highest 32-bit guest address; in 32 bits it would
    // wrap to 0.
    constexpr uint64_t kTop = uint64_t{1} << 32;
    struct Row {
        const char *what;
        uint32_t size, dest;
        bool written;
        // For the first row this is the destination plus the image's 0x420000 bytes. For rows that
        // write nothing it is the destination itself.
        uint64_t untouched; // a byte past what may be written
    } rows[] = {
        {"a game-chosen size stops at the image's end", 0xFFFFFFF0, 0x03000000, true, 0x03000000 + 0x420000},
        {"size below 4", 3, 0x03000000, false, 0x03000000},
        {"no destination", 16, 0, false, 0},
        {"near the top of the space, clamped there", 0x100, 0xFFFFFFF8, true, kTop},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The image's size plus 16 guard bytes.
        std::memset(guest_base + 0x03000000, 0xEE, 0x420010);
        std::memset(guest_base, 0xEE, 16);
        // The last 8 bytes of the guest space and 16 bytes of the tail behind it, so that a write
        // running over the top shows up.
        std::memset(guest_base + 0xFFFFFFF8u, 0xEE, 8 + 16);
        game.request({0x00040080, 0, r.size}, 2, {0, r.dest});
        if (r.written) {
            EXPECT_EQ(word(r.dest), 0x5A5A0001u);
            EXPECT_EQ(word(r.dest + 4), 0u);
        }
        EXPECT_EQ(guest_base[r.untouched], 0xEE);
    }
    // The top of the space and the tail past it read as zeros for other tests.
    std::memset(guest_base + 0x03000000, 0, 0x420010);
    std::memset(guest_base, 0, 16);
    std::memset(guest_base + 0xFFFFFFF8u, 0, 8 + 16);
}

// The request names a second address, 0x18300000, but for screen 1 it is recorded as 0. Screen 0
// has had no swap, so its entry stays invalid.
TEST_F(GspService, BottomScreenSwapNeverTakesARightEye) {
    GxDriver game;
    game.bind();
    game.open();
    game.request({0x00050200, 1, 0, 0x18200000, 0x18300000, 0xF0, 0x23});
    GspState &s = gsp_state();
    std::lock_guard<std::mutex> g(s.mutex);
    EXPECT_EQ(s.framebuffers[1].address, 0x18200000u);
    EXPECT_EQ(s.framebuffers[1].right_eye, 0u);
    EXPECT_EQ(s.framebuffers[1].format, 3u);
    EXPECT_EQ(s.framebuffers[0].valid, 0u);
}

// Three drivers share one session but register separately, so each has its own slot, queue and
// event. One raise must put id 6 in all three queues and signal all three events.
TEST_F(GspService, AnInterruptReachesEveryQueueAndEvent) {
    GxDriver a, b, c;
    a.bind();
    a.start();
    for (GxDriver *d : {&b, &c}) {
        // The borrowed session is set before start, which sends its registration through it.
        d->session = a.session;
        d->start();
    }
    ASSERT_EQ(c.index, 2);
    {
        GspState &s = gsp_state();
        std::lock_guard<std::mutex> g(s.mutex);
        gsp_raise_interrupt(kIrqDma);
    }
    for (GxDriver *d : {&a, &b, &c}) {
        EXPECT_EQ(d->take_interrupts(), std::vector<uint8_t>{6}) << d->index;
        EXPECT_EQ(kernel_handle_get(d->event)->signalled, 1) << d->index;
    }
}

// The queue's header word holds the first index in bits 0 to 7, the count in bits 8 to 15 and the
// overflow mark at bit 16. With all 52 places taken, a new id is dropped: first index, count and
// stored ids stay the same, and the event is still signalled.
TEST_F(GspService, AFullRingSetsTheOverflowBitAndStillSignals) {
    GxDriver game;
    game.bind();
    game.start();
    uint32_t ring = game.block_address + gsp_irq_ids_offset(0);
    // 52 queued from first 50 on: the ring wraps.
    __atomic_store_n(reinterpret_cast<uint32_t *>(guest_base + game.block_address), (52u << 8) | 50u,
                     __ATOMIC_RELEASE);
    std::memset(guest_base + ring, 0x44, 52);
    GspState &s = gsp_state();
    {
        std::lock_guard<std::mutex> g(s.mutex);
        gsp_raise_interrupt(kIrqList);
    }
    EXPECT_EQ(game.interrupt_header(), 0x10000u | (52u << 8) | 50u);
    for (uint32_t i = 0; i < 52; i++)
        EXPECT_EQ(guest_base[ring + i], 0x44) << i;
    EXPECT_EQ(kernel_handle_get(game.event)->signalled, 1);
    // Header bits the runtime does not own stay.
    __atomic_store_n(reinterpret_cast<uint32_t *>(guest_base + game.block_address), 0xAB000000u | 51u,
                     __ATOMIC_RELEASE);
    {
        std::lock_guard<std::mutex> g(s.mutex);
        gsp_raise_interrupt(kIrqDma);
    }
    // First index 51 with count 0 puts the id in place 51, the last one, and the count becomes 1.
    // The 0xAB in the top byte survives.
    EXPECT_EQ(game.interrupt_header(), 0xAB000000u | (1u << 8) | 51u);
    EXPECT_EQ(guest_base[ring + 51], 6);
}

// A handle that names no object does not fail the registration. The slot is kept with a null
// event, so raising an interrupt must skip the signal and still queue the id, here 4.
TEST_F(GspService, ABadEventHandleIsAcceptedAndStillQueued) {
    GxDriver game;
    game.bind();
    // Tracing is on around the registration alone, so the captured text holds its log line and
    // later tests run without tracing.
    kernel_trace_set(true);
    testing::internal::CaptureStderr();
    std::vector<uint32_t> reply = game.start(kdtest::kGxBlockAddress, 0x1F00);
    std::string err = testing::internal::GetCapturedStderr();
    kernel_trace_set(false);
    EXPECT_EQ(reply[1], 0x2A07u);
    EXPECT_NE(err.find("gsp: RegisterInterruptRelayQueue flags=1 event=1f00 (BAD HANDLE) -> thread 0"),
              std::string::npos)
        << err;
    GspState &s = gsp_state();
    {
        std::lock_guard<std::mutex> g(s.mutex);
        EXPECT_EQ(s.events[0], nullptr);
        gsp_raise_interrupt(kIrqTransfer);
    }
    EXPECT_EQ(game.take_interrupts(), std::vector<uint8_t>{4});
}

// Registers by hand instead of calling start, because start would also map the block. Until it is
// mapped the block has no guest address, so neither an interrupt nor a trigger may write where
// address 0 would put it.
TEST_F(GspService, NothingTouchesTheBlockBeforeItIsMapped) {
    GxDriver game;
    game.bind();
    game.open();
    uint32_t ev = game.svc(0x17, {0, 0}).r[1];
    game.request({0x00130042, 1, 0, ev}, 5);
    // Guest address 0 is where an unmapped block would be.
    std::memset(guest_base, 0, 0x1000);
    GspState &s = gsp_state();
    {
        std::lock_guard<std::mutex> g(s.mutex);
        gsp_raise_interrupt(kIrqDma);
    }
    for (uint32_t i = 0; i < 0x1000; i++)
        ASSERT_EQ(guest_base[i], 0) << i;
    // A trigger before the mapping still gets its normal reply header.
    EXPECT_EQ(game.trigger()[0], 0x000C0040u);
    for (uint32_t i = 0; i < 0x1000; i++)
        ASSERT_EQ(guest_base[i], 0) << i;
}

} // namespace
