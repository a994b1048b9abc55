// HID's shared block and events, NFC's events, and the "SERV" section that
// carries their handles through a save state.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/state_io.h"
#include "services/input_hid.h"
#include "sysservices_support.h"

namespace {

using kdtest::send;

std::vector<KernelObject *> objects_of(const std::vector<uint32_t> &reply, size_t from, size_t n) {
    std::vector<KernelObject *> out;
    for (size_t i = from; i < from + n; i++)
        out.push_back(kernel_handle_get(reply[i]));
    return out;
}

TEST(Hid, EveryRequestGivesNewHandlesToTheSameSixObjects) {
    kdtest::services_fresh();
    std::vector<uint32_t> first = send("hid:USER", {0x000A0000});
    std::vector<uint32_t> second = send("hid:SPVR", {0x000A0000});
    std::vector<KernelObject *> a = objects_of(first, 3, 6), b = objects_of(second, 3, 6);
    EXPECT_EQ(a, b);
    for (size_t i = 3; i < 9; i++)
        EXPECT_NE(first[i], second[i]) << "word " << i;
    ASSERT_NE(a[0], nullptr);
    EXPECT_EQ(a[0]->type, uint32_t{kObjMemoryBlock});
    EXPECT_EQ(a[0]->block_size, 0x2B0u);
    for (size_t i = 1; i < 6; i++) {
        ASSERT_NE(a[i], nullptr);
        EXPECT_EQ(a[i]->type, uint32_t{kObjEvent});
        EXPECT_EQ(a[i]->reset_type, kResetOneShot);
        EXPECT_EQ(a[i]->signalled, 0);
        for (size_t j = 1; j < i; j++)
            EXPECT_NE(a[i], a[j]);
    }
    // The input code was handed the block and the first event, once.
    KernelObject *block = nullptr, *event = nullptr;
    EXPECT_EQ(input_hid_target_test_read(&block, &event), 1);
    EXPECT_EQ(block, a[0]);
    EXPECT_EQ(event, a[1]);
}

TEST(Nfc, EachCommandHasItsOwnEventAndANewHandleEveryCall) {
    kdtest::services_fresh();
    KernelObject *nfc = kdtest::open_session("nfc:u");
    uint32_t b1 = send(nfc, {0x000B0000})[3], b2 = send(nfc, {0x000B0000})[3];
    uint32_t c1 = send(nfc, {0x000C0000})[3];
    EXPECT_NE(b1, b2);
    EXPECT_EQ(kernel_handle_get(b1), kernel_handle_get(b2));
    EXPECT_NE(kernel_handle_get(b1), kernel_handle_get(c1));
    EXPECT_EQ(kernel_handle_get(c1)->type, uint32_t{kObjEvent});
}

std::vector<uint8_t> save_section() {
    StateWriter w{};
    services_state_save(&w);
    std::vector<uint8_t> out(w.data, w.data + w.size);
    state_writer_free(&w);
    return out;
}

uint32_t word_at(const std::vector<uint8_t> &b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Loads a section as a state load would: the kernel's handles stay (they
// were restored before), the services' own state starts over. The HID
// writer is left pointing where the running game had it, at a block the
// load must not keep.
StateReader load_section(const std::vector<uint8_t> &bytes) {
    services_test_reset();
    KernelObject *stale_block = kernel_object_new(kObjMemoryBlock);
    stale_block->block_size = 0x2B0;
    input_set_hid_target(stale_block, kernel_object_new(kObjEvent));
    StateReader r{bytes.data(), bytes.size(), 0, 0};
    services_state_load(&r);
    return r;
}

TEST(ServicesState, RoundTripKeepsHandlesAndReTargetsTheInputCode) {
    kdtest::services_fresh();
    KernelObject *apt = kdtest::open_session("APT:U");
    uint32_t lock = send(apt, {0x00010040, 0})[5];
    std::vector<uint32_t> init = send(apt, {0x00020080, 0x300, 0});
    std::vector<uint32_t> hid = send("hid:USER", {0x000A0000});
    uint32_t nfc_b = send("nfc:u", {0x000B0000})[3];
    uint32_t nfc_c = send("nfc:u", {0x000C0000})[3];
    std::vector<KernelObject *> hid_objects = objects_of(hid, 3, 6);

    std::vector<uint8_t> bytes = save_section();
    ASSERT_EQ(bytes.size(), 64u);
    EXPECT_EQ(word_at(bytes, 0), lock);
    EXPECT_EQ(word_at(bytes, 4), init[3]);
    EXPECT_EQ(word_at(bytes, 8), init[4]);
    EXPECT_EQ(word_at(bytes, 12), 1u); // pending
    EXPECT_EQ(word_at(bytes, 16), 1u); // its command
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(kernel_handle_get(word_at(bytes, 20 + 4 * i)), hid_objects[i]) << i;
    for (int at = 44; at < 56; at += 4)
        EXPECT_EQ(word_at(bytes, at), 0u);
    EXPECT_EQ(kernel_handle_get(word_at(bytes, 56)), kernel_handle_get(nfc_b));
    EXPECT_EQ(kernel_handle_get(word_at(bytes, 60)), kernel_handle_get(nfc_c));

    StateReader r = load_section(bytes);
    EXPECT_EQ(r.damaged, 0u);
    KernelObject *block = nullptr, *event = nullptr;
    int handed = input_hid_target_test_read(&block, &event);
    EXPECT_EQ(block, hid_objects[0]);
    EXPECT_EQ(event, hid_objects[1]);
    // The services go on with the restored objects.
    EXPECT_EQ(send(apt, {0x00010040, 0})[5], lock);
    EXPECT_EQ(send(apt, {0x000D0080, 0x300, 0})[3], 1u);
    EXPECT_EQ(objects_of(send("hid:USER", {0x000A0000}), 3, 6), hid_objects);
    EXPECT_EQ(input_hid_target_test_read(&block, &event), handed); // not handed over again
    EXPECT_EQ(kernel_handle_get(send("nfc:u", {0x000B0000})[3]), kernel_handle_get(nfc_b));
    // Only the consumed parameter differs from what was loaded.
    std::vector<uint8_t> consumed = bytes;
    std::memset(consumed.data() + 12, 0, 4);
    EXPECT_EQ(save_section(), consumed);
}

// The game had not asked for HID at the save: after the load the writer
// writes nowhere until it asks again.
TEST(ServicesState, StateMadeBeforeHidLeavesTheWriterWithoutATarget) {
    kdtest::services_fresh();
    send("APT:U", {0x00010040, 0});
    StateReader r = load_section(save_section());
    EXPECT_EQ(r.damaged, 0u);
    KernelObject *block = nullptr, *event = nullptr;
    input_hid_target_test_read(&block, &event);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(event, nullptr);
}

TEST(ServicesState, HandlesNamingTheWrongObjectsAreRefusedAndLeaveNoTarget) {
    struct Row {
        const char *name;
        int slot;           // which HID word (0 = the block) is replaced
        bool use_event;     // by a handle of an event, else by one naming nothing
    };
    const Row rows[] = {
        {"block handle names an event", 0, true},
        {"block handle names nothing", 0, false},
        {"pad event handle names nothing", 1, false},
        {"pad event handle names the block", 1, true},
        {"a later event names nothing", 5, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        kdtest::services_fresh();
        std::vector<uint32_t> hid = send("hid:USER", {0x000A0000});
        std::vector<uint8_t> bytes = save_section();
        uint32_t replacement = 0x1FFE; // an empty slot
        if (row.use_event)
            replacement = row.slot == 0 ? hid[4] : hid[3];
        std::memcpy(bytes.data() + 20 + 4 * row.slot, &replacement, 4);
        StateReader r = load_section(bytes);
        EXPECT_EQ(r.damaged, 1u);
        KernelObject *block = nullptr, *event = nullptr;
        input_hid_target_test_read(&block, &event);
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(event, nullptr);
        // HID starts over rather than handing out what the file named.
        std::vector<uint32_t> again = send("hid:USER", {0x000A0000});
        EXPECT_EQ(kernel_handle_get(again[3])->type, uint32_t{kObjMemoryBlock});
        EXPECT_NE(kernel_handle_get(again[3]), kernel_handle_get(hid[3]));
    }
}

TEST(ServicesState, ShortSectionReadsAsZerosAndDamagesTheReader) {
    kdtest::services_fresh();
    send("APT:U", {0x00010040, 0});
    send("hid:USER", {0x000A0000});
    std::vector<uint8_t> bytes = save_section();
    bytes.resize(18);
    StateReader r = load_section(bytes);
    EXPECT_EQ(r.damaged, 1u);
    KernelObject *block = nullptr, *event = nullptr;
    input_hid_target_test_read(&block, &event);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(event, nullptr);
    EXPECT_EQ(save_section(), std::vector<uint8_t>(64, 0));
}

} // namespace
