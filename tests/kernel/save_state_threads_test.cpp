// Quick save and load with real guest threads of the fixture program
// blocked in svcs, running, made after the save, parked inside a service
// call; the file service's and HID's handles across a load; timers and the
// clock; and many cycles under a contended user-mode lock.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "kernel/kernel_timers.h"
#include "kernel/state_io.h"
#include "kernel/state_kernel.h"
#include "kernel/state_memory.h"
#include "kernel/svc_sync.h"
#include "kernel_workers.h"
#include "save_state_support.h"
#include "services/input_hid_testing.h"

namespace {

using namespace sstest;
using kdtest::eventually;
using kdtest::guest_symbol;

using KernelSaveStateThreads = StateScene;

constexpr uint32_t kStackTop = kStackRegion + 0x100000;
uint32_t stack_of(int i) { return kStackTop - 0x10000u * static_cast<uint32_t>(i); }

// The word at `address` in the "MEM " section of a saved file.
bool saved_word(const StateFile &f, uint32_t address, uint32_t *out) {
    for (const auto &s : f.sections) {
        if (s.first != "MEM ")
            continue;
        const Bytes &m = s.second;
        uint32_t n = u32_at(m, 0);
        size_t at = 4 + 8 * size_t(n);
        for (uint32_t i = 0; i < n; i++) {
            uint32_t a = u32_at(m, 4 + 8 * i), len = u32_at(m, 8 + 8 * i);
            if (address >= a && address + 4 <= uint64_t(a) + len) {
                *out = u32_at(m, at + (address - a));
                return true;
            }
            at += len;
        }
    }
    return false;
}

void host_signal_arbiter(uint32_t address) {
    GuestContext ctx = kdtest::svc_context({0, address, kArbSignal, 0xFFFFFFFFu});
    svc_arbitrate_address(&ctx);
}

bool finished(GuestThread *t) { return t && t->finished.load(); }

TEST_F(KernelSaveStateThreads, FourThreadsComeBackToWhatTheyWereDoing) {
    KernelObject *event = kernel_object_new(kObjEvent);
    uint32_t event_handle = kernel_handle_new(event);
    uint32_t block_word = guest_symbol("block_word");

    set_word("block_kind", 0);
    set_word("block_ns_lo", 400000000);
    set_word("block_ns_hi", 0);
    GuestThread *sleeper = start_guest("blocker", 0x30, stack_of(0));
    ASSERT_TRUE(eventually([&] { return blocked_in(sleeper, 0x0A); }));
    set_word("block_kind", 1);
    set_word("block_handle", event_handle);
    set_word("block_ns_lo", 0xFFFFFFFFu); // no time-out
    set_word("block_ns_hi", 0xFFFFFFFFu);
    GuestThread *waiter = start_guest("blocker", 0x30, stack_of(1));
    ASSERT_TRUE(eventually([&] { return blocked_in(waiter, 0x24); }));
    set_word("block_kind", 2);
    set_word("block_word", 0);
    set_word("block_value", 1);
    GuestThread *arb = start_guest("blocker", 0x30, stack_of(2));
    ASSERT_TRUE(eventually([&] { return blocked_in(arb, 0x22); }));
    EXPECT_EQ(word("block_word"), 0xFFFFFFFFu) << "decremented, then asleep";
    set_word("spin_stop", 0);
    set_word("spin_count", 0);
    // Less urgent, so that the blockers' svcs get the token from it.
    GuestThread *spin = start_guest("spin", 0x38, stack_of(3));
    ASSERT_TRUE(eventually([&] { return word("spin_count") > 10; }));
    sleep_ns(200000000); // the sleeper is half way through

    ASSERT_EQ(save(), (std::vector<std::string>{"Saved"})) << last_log;
    StateFile file;
    ASSERT_TRUE(parse_state_file(read_state(), &file));
    uint32_t copy = 0;
    ASSERT_TRUE(saved_word(file, block_word, &copy));
    EXPECT_EQ(copy, word("block_word") + 1) << "the sleeping decrement-and-wait word, one higher in the copy";
    uint32_t spin_saved = 0;
    ASSERT_TRUE(saved_word(file, guest_symbol("spin_count"), &spin_saved));

    // The game goes on: everything ends, a handle closes, one is made, and
    // a thread starts.
    kernel_object_signal(event);
    host_signal_arbiter(block_word);
    set_word("spin_stop", 1);
    GuestContext close = kdtest::svc_context({event_handle});
    svc_close_handle(&close);
    KernelObject *newer = kernel_object_new(kObjEvent);
    uint32_t newer_handle = kernel_handle_new(newer);
    set_word("block_kind", 0);
    set_word("block_ns_lo", 0);
    set_word("block_ns_hi", 10); // about 43 s
    GuestThread *late = start_guest("blocker", 0x30, stack_of(4));
    ASSERT_TRUE(eventually([&] { return blocked_in(late, 0x0A); }));
    ASSERT_TRUE(eventually([&] { return finished(waiter) && finished(arb) && finished(spin); }));
    EXPECT_EQ(waiter->ctx.r[0], 0u);

    int64_t loaded_at = mono_now_ns();
    EXPECT_EQ(load(), "Loaded") << last_log;
    EXPECT_NE(last_log.find("state: the game's clock goes on from the state's "), std::string::npos) << last_log;

    // Made after the save: its slot is empty.
    EXPECT_EQ(thread_at(late->index), nullptr);
    // Closed after the save: valid again; made after it: gone.
    KernelObject *restored = kernel_handle_get(event_handle);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->type, kObjEvent);
    EXPECT_EQ(signalled(restored), 0);
    EXPECT_NE(kernel_handle_get(newer_handle), newer);

    // Each blocker re-issues its svc.
    GuestThread *w2 = thread_at(waiter->index), *a2 = thread_at(arb->index), *s2 = thread_at(spin->index),
                *z2 = thread_at(sleeper->index);
    ASSERT_TRUE(w2 && a2 && s2 && z2);
    EXPECT_NE(w2, waiter) << "finished at the load, not at the save: a new record";
    ASSERT_TRUE(eventually([&] { return blocked_in(w2, 0x24); }));
    ASSERT_TRUE(eventually([&] { return blocked_in(a2, 0x22); }));
    EXPECT_EQ(word("block_word"), 0xFFFFFFFFu) << "decremented again from the copy";
    ASSERT_TRUE(eventually([&] { return word("spin_count") > spin_saved + 10; })) << "spin runs again";
    EXPECT_FALSE(finished(s2));
    EXPECT_GE(word("spin_count"), spin_saved);

    kernel_object_signal(restored);
    host_signal_arbiter(block_word);
    ASSERT_TRUE(eventually([&] { return finished(w2) && finished(a2); }));
    EXPECT_EQ(w2->ctx.r[0], 0u);
    EXPECT_EQ(a2->ctx.r[0], 0u);
    EXPECT_EQ(signalled(restored), 0) << "the one-shot event was taken";
    // The sleeper sleeps its whole 400 ms again, not the 200 ms it had left.
    ASSERT_TRUE(eventually([&] { return finished(z2); }));
    EXPECT_GE(mono_now_ns() - loaded_at, 350000000);
    set_word("spin_stop", 1);
    ASSERT_TRUE(eventually([&] { return finished(s2); }));
}

TEST_F(KernelSaveStateThreads, WokenDecrementAndWaitAnswersZeroAtOnce) {
    set_word("block_kind", 2);
    set_word("block_word", 0);
    set_word("block_value", 1);
    GuestThread *arb = start_guest("blocker", 0x30, stack_of(0));
    ASSERT_TRUE(eventually([&] { return blocked_in(arb, 0x22); }));
    // Woken while the guest is paused: it cannot leave the svc before the save.
    ASSERT_EQ(kernel_pause_guest(1000), 0);
    host_signal_arbiter(guest_symbol("block_word"));
    ASSERT_EQ(save(), (std::vector<std::string>{"Saved"})) << last_log;
    StateFile file;
    ASSERT_TRUE(parse_state_file(read_state(), &file));
    uint32_t copy = 0;
    ASSERT_TRUE(saved_word(file, guest_symbol("block_word"), &copy));
    EXPECT_EQ(copy, 0xFFFFFFFFu) << "a woken waiter's word is saved as it is";
    ASSERT_TRUE(eventually([&] { return finished(arb); }));

    EXPECT_EQ(load(), "Loaded") << last_log;
    GuestThread *again = thread_at(arb->index);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->pending_svc, 0u);
    ASSERT_TRUE(eventually([&] { return finished(again); }));
    EXPECT_EQ(again->ctx.r[0], 0u);
    EXPECT_EQ(word("block_word"), 0xFFFFFFFFu) << "not decremented again";
}

TEST_F(KernelSaveStateThreads, EventSignalledDuringThePauseIsTakenAfterTheLoad) {
    KernelObject *event = kernel_object_new(kObjEvent);
    uint32_t handle = kernel_handle_new(event);
    set_word("block_kind", 1);
    set_word("block_handle", handle);
    set_word("block_ns_lo", 0xFFFFFFFFu);
    set_word("block_ns_hi", 0xFFFFFFFFu);
    GuestThread *waiter = start_guest("blocker", 0x30, stack_of(0));
    ASSERT_TRUE(eventually([&] { return blocked_in(waiter, 0x24); }));
    ASSERT_EQ(kernel_pause_guest(1000), 0);
    std::thread([&] { kernel_object_signal(event); }).join();
    EXPECT_TRUE(blocked_in(waiter, 0x24) || waiter->in_svc.load()) << "held by the pause";
    ASSERT_EQ(save(), (std::vector<std::string>{"Saved"})) << last_log;
    ASSERT_TRUE(eventually([&] { return finished(waiter); })) << "takes it once the pause ends";

    EXPECT_EQ(load(), "Loaded") << last_log;
    GuestThread *again = thread_at(waiter->index);
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(eventually([&] { return finished(again); }));
    EXPECT_EQ(again->ctx.r[0], 0u);
    EXPECT_EQ(signalled(kernel_handle_get(handle)), 0);
}

// With threads held (a process with no guest code), a restored thread parks
// before it runs and stays counted as stopped, load after load; once the
// hold is off, the next load lets it run the saved context.
TEST_F(KernelSaveStateThreads, HeldThreadsStayParkedAcrossLoads) {
    set_word("spin_stop", 0);
    set_word("spin_count", 0);
    GuestThread *spin = start_guest("spin", 0x38, stack_of(0));
    ASSERT_TRUE(eventually([&] { return word("spin_count") > 10; }));
    ASSERT_EQ(save(), (std::vector<std::string>{"Saved"})) << last_log;
    StateFile file;
    ASSERT_TRUE(parse_state_file(read_state(), &file));
    uint32_t spin_saved = 0;
    ASSERT_TRUE(saved_word(file, guest_symbol("spin_count"), &spin_saved));
    set_word("spin_stop", 1);
    ASSERT_TRUE(eventually([&] { return finished(spin); }));

    kernel_test_hold_threads(true);
    EXPECT_EQ(load(), "Loaded") << last_log;
    GuestThread *again = thread_at(spin->index);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, spin);
    ASSERT_TRUE(eventually([&] { return kernel_test_parked(again); }));
    EXPECT_EQ(kernel_test_stopped_count(), 1);
    // A second load finds it stopped at once: no wait for it.
    EXPECT_EQ(load(), "Loaded") << last_log;
    EXPECT_EQ(last_log.find("threads stopped"), std::string::npos) << last_log;
    EXPECT_EQ(thread_at(spin->index), again) << "a parked record is kept";
    // The resume woke it (its parked flag stays up until it runs): it parks
    // and counts itself again.
    ASSERT_TRUE(eventually([] { return kernel_test_stopped_count() == 1; }));
    EXPECT_TRUE(kernel_test_parked(again));
    EXPECT_EQ(word("spin_count"), spin_saved) << "no guest code ran";
    EXPECT_FALSE(finished(again));

    kernel_test_hold_threads(false);
    EXPECT_EQ(load(), "Loaded") << last_log;
    ASSERT_TRUE(eventually([&] { return word("spin_count") > spin_saved; })) << "runs once the hold is off";
    set_word("spin_stop", 1);
    ASSERT_TRUE(eventually([&] { return finished(again); }));
}

TEST_F(KernelSaveStateThreads, FinishedAtTheSaveEndsNow) {
    set_word("block_kind", 0);
    set_word("block_ns_lo", 300000000);
    set_word("block_ns_hi", 0);
    GuestThread *t = start_guest("blocker", 0x30, stack_of(0));
    ASSERT_TRUE(eventually([&] { return blocked_in(t, 0x0A); }));
    ASSERT_EQ(save(), (std::vector<std::string>{"Saved"})) << last_log;
    Bytes while_asleep = read_state();
    ASSERT_TRUE(eventually([&] { return finished(t); }));
    ASSERT_EQ(save(), (std::vector<std::string>{"Saved"})) << last_log;
    Bytes after_it_ended = read_state();

    // Back to when it slept: its index has a live record again.
    write_state(while_asleep);
    EXPECT_EQ(load(), "Loaded") << last_log;
    GuestThread *live = thread_at(t->index);
    ASSERT_NE(live, nullptr);
    EXPECT_NE(live, t);
    ASSERT_TRUE(eventually([&] { return blocked_in(live, 0x0A); }));
    // Then to when it had ended: the live one ends, the slot holds a
    // finished record.
    write_state(after_it_ended);
    EXPECT_EQ(load(), "Loaded") << last_log;
    GuestThread *now = thread_at(t->index);
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now, live);
    EXPECT_EQ(now->finished.load(), 1u);
    EXPECT_EQ(live->exit_requested.load(), 1u) << "its host thread ends";
    EXPECT_FALSE(finished(live)) << "and it never ran to its end";
}

// A thread that left the token for host work inside a service call, parked
// when it came back, never returns into that call: its index gets a new
// record on a new host thread.
TEST_F(KernelSaveStateThreads, ParkedInsideAServiceCallIsReplaced) {
    set_word("block_kind", 0);
    set_word("block_ns_lo", 1000000);
    set_word("block_ns_hi", 0);
    GuestThread *old = kdtest::svc_thread_record();
    native_context_init(&old->ctx, guest_symbol("blocker"));
    old->ctx.tpidruro = thread_local_address(old->index);
    old->ctx.r[13] = stack_of(0);
    old->ctx.r[14] = KD_RETURN_TO_HOST;
    // Leaked: the host thread never comes back from its re-entry.
    auto *stage = new std::atomic<int>(0);
    auto *returned = new std::atomic<int>(0);
    std::thread([old, stage, returned] {
        kernel_test_bind_current(old);
        {
            std::lock_guard<std::mutex> lock(kernel_lock());
            kernel_token_take(old);
        }
        kernel_token_leave("in a test's service call");
        stage->store(1);
        while (stage->load() != 2)
            sleep_ns(1000000);
        kernel_token_reenter();
        returned->store(1);
    }).detach();
    ASSERT_TRUE(eventually([&] { return stage->load() == 1; }));
    ASSERT_EQ(save(), (std::vector<std::string>{"Saved"})) << last_log;
    kdtest::request_stop(old, true);
    stage->store(2);
    ASSERT_TRUE(eventually([&] { return kernel_test_parked(old); }));

    EXPECT_EQ(load(), "Loaded") << last_log;
    GuestThread *fresh = thread_at(old->index);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    ASSERT_TRUE(eventually([&] { return finished(fresh); })) << "the new record runs the saved context";
    EXPECT_EQ(returned->load(), 0) << "the old one stays parked";
    EXPECT_TRUE(kernel_test_parked(old));
}

// The file service's open file and HID's handles work again after a load.
TEST_F(KernelSaveStateThreads, OpenSaveFileAndHidHandlesWorkAgain) {
    KernelObject *user = kdtest::open_session("fs:USER");
    uint32_t archive = kdtest::send(user, {0x080C00C2, kFsArchiveSaveData, 1, 0, 0, 0})[2];
    const char path[] = "/slot.sav";
    std::memcpy(guest_base + 0x00201000, path, sizeof path);
    std::vector<uint32_t> opened =
        kdtest::send(user, {0x08020100, 0, archive, 0, 3, uint32_t(sizeof path), 6, 0, 0, 0x00201000});
    ASSERT_EQ(opened[1], 0u);
    uint32_t file = opened[3];
    auto write = [&](uint64_t offset, const std::string &text) {
        std::memcpy(guest_base + 0x00300000, text.data(), text.size());
        return kdtest::send(kernel_handle_get(file), {0x08030102, uint32_t(offset), 0, uint32_t(text.size()), 0, 0,
                                                    0x00300000})[1];
    };
    ASSERT_EQ(write(0, "before"), 0u);
    std::vector<uint32_t> hid = kdtest::send("hid:USER", {0x000A0000});
    KernelObject *hid_block = kernel_handle_get(hid[3]);
    ASSERT_NE(hid_block, nullptr);
    ASSERT_EQ(save(), (std::vector<std::string>{"Saved"})) << last_log;

    GuestContext close = kdtest::svc_context({file});
    svc_close_handle(&close);
    EXPECT_EQ(kernel_handle_get(file), nullptr);
    EXPECT_EQ(load(), "Loaded") << last_log;
    ASSERT_NE(kernel_handle_get(file), nullptr);
    EXPECT_EQ(write(6, " after"), 0u);
    EXPECT_EQ(tree.read_file("save/savedata/slot.sav"), "before after");
    // The service hands out the restored objects, not new ones.
    KernelObject *block = kernel_handle_get(hid[3]);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->type, kObjMemoryBlock);
    std::vector<uint32_t> again = kdtest::send("hid:USER", {0x000A0000});
    for (int i = 3; i < 9; i++)
        EXPECT_EQ(kernel_handle_get(again[i]), kernel_handle_get(hid[i])) << i;
    // The input writer writes into the loaded block.
    KernelObject *target = nullptr, *pad_event = nullptr;
    input_hid_target_test_read(&target, &pad_event);
    EXPECT_EQ(target, block);
    EXPECT_EQ(pad_event, kernel_handle_get(hid[4]));
}

// A state saved before the game asked for HID leaves the input writer with
// no block after a load, not with the one the game has now.
TEST_F(KernelSaveStateThreads, StateFromBeforeHidLeavesTheWriterWithoutABlock) {
    ASSERT_EQ(save(), (std::vector<std::string>{"Saved"})) << last_log;
    kdtest::send("hid:USER", {0x000A0000});
    KernelObject *target = nullptr, *pad_event = nullptr;
    input_hid_target_test_read(&target, &pad_event);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(load(), "Loaded") << last_log;
    input_hid_target_test_read(&target, &pad_event);
    EXPECT_EQ(target, nullptr);
    EXPECT_EQ(pad_event, nullptr);
}

// Where a section's body starts in a file written by StateFile::bytes.
size_t body_offset(const StateFile &f, const std::string &tag) {
    size_t at = f.version >= 2 ? 40 : 32;
    for (const auto &s : f.sections) {
        if (s.first == tag)
            return at + 12;
        at += 12 + s.second.size();
    }
    return 0;
}

// Damage in every section of a stored file, with a running thread: each row
// either loads whole, the thread running again from the save, or is refused
// with the game going on untouched; never a load that is half applied.
// Flips that leave the checksum stale must be refused; random bodies and
// flips under a checksum made right must pass or fail every section's own
// checks.
TEST_F(KernelSaveStateThreads, DamageInAnySectionLoadsWholeOrLeavesTheGameRunning) {
    KernelObject *event = kernel_object_new(kObjEvent);
    uint32_t event_handle = kernel_handle_new(event);
    kdtest::send("hid:USER", {0x000A0000});
    set_word("spin_stop", 0);
    set_word("spin_count", 0);
    GuestThread *spin = start_guest("spin", 0x38, stack_of(0));
    ASSERT_TRUE(eventually([&] { return word("spin_count") > 10; }));
    set_word("counter", 0x5A5A);
    state_test_fail_compression(true);
    ASSERT_EQ(save(), (std::vector<std::string>{"Saved"})) << last_log;
    state_test_fail_compression(false);
    const Bytes saved = read_state();
    StateFile parsed;
    ASSERT_TRUE(parse_state_file(saved, &parsed));
    ASSERT_EQ(parsed.compressed, 0u);
    ASSERT_EQ(parsed.sections.size(), 10u);

    enum class Kind { FlipStale, FlipChecked, Random, RandomShorter, RandomLonger };
    const char *kTags[] = {"MEM ", "KERN", "SERV", "GSP ", "PICA", "DSP ", "FS  ", "IR  ", "OBJS"};
    std::mt19937 random(58);
    int loaded = 0, refused = 0;
    for (const char *tag : kTags) {
        for (Kind kind : {Kind::FlipStale, Kind::FlipChecked, Kind::Random, Kind::RandomShorter, Kind::RandomLonger}) {
            const size_t size = parsed.section(tag)->size();
            // Flips: the first byte, then one inside the head, the middle and
            // the last byte, in turn.
            const size_t flips[] = {0, size > 20 ? size_t{20} : size / 2, size / 2, size - 1};
            for (size_t flip : (kind == Kind::FlipStale || kind == Kind::FlipChecked) ? std::vector<size_t>(
                                                                                             std::begin(flips),
                                                                                             std::end(flips))
                                                                                       : std::vector<size_t>{0}) {
                SCOPED_TRACE(std::string(tag) + " kind " + std::to_string(int(kind)) + " at " +
                             std::to_string(flip));
                Bytes file;
                if (kind == Kind::FlipStale) {
                    file = saved;
                    file[body_offset(parsed, tag) + flip] ^= 0x5A;
                } else {
                    StateFile f = parsed;
                    Bytes &body = *f.section(tag);
                    if (kind == Kind::FlipChecked) {
                        body[flip] ^= 0x5A;
                    } else {
                        size_t n = kind == Kind::Random ? size : kind == Kind::RandomShorter ? size / 2 : size + 8;
                        body.resize(n);
                        for (uint8_t &b : body)
                            b = static_cast<uint8_t>(random());
                    }
                    file = f.bytes();
                }
                write_state(file);

                // The game has gone on since the save.
                set_word("counter", 0x1111);
                KernelObject *later_object = kernel_object_new(kObjEvent);
                uint32_t later = kernel_handle_new(later_object);
                GuestThread *running = thread_at(spin->index);
                ASSERT_NE(running, nullptr);
                std::string status = load();
                uint32_t count = word("spin_count");
                GuestThread *now = thread_at(spin->index);
                ASSERT_NE(now, nullptr) << last_log;
                EXPECT_FALSE(finished(now)) << last_log;
                EXPECT_TRUE(eventually([&] { return word("spin_count") > count + 10; })) << "the thread runs";
                if (status == "Loaded") {
                    EXPECT_NE(kind, Kind::FlipStale) << "a stale checksum must not load";
                    EXPECT_EQ(word("counter"), 0x5A5Au);
                    EXPECT_NE(kernel_handle_get(later), later_object);
                    EXPECT_EQ(kernel_handle_get(event_handle)->type, kObjEvent);
                    loaded++;
                    continue;
                }
                EXPECT_EQ(status, "The quick save could not be read") << last_log;
                // A stale checksum is caught before the sections are read;
                // otherwise a section's own checks refuse the file.
                EXPECT_EQ(last_log.find("section failed its checks; nothing was loaded") == std::string::npos,
                          kind == Kind::FlipStale)
                    << last_log;
                EXPECT_EQ(word("counter"), 0x1111u) << "memory untouched";
                EXPECT_EQ(kernel_handle_get(later), later_object) << "handles untouched";
                EXPECT_EQ(now, running) << "the same thread record";
                refused++;
            }
        }
    }
    EXPECT_GT(loaded, 0) << "some damage is harmless and loads";
    EXPECT_GT(refused, 0);
    set_word("spin_stop", 1);
    ASSERT_TRUE(eventually([&] { return finished(thread_at(spin->index)); }));
    (void)event;
}

// The timers and the clock through the two kernel sections alone.
TEST(KernelStateSections, TimerAndClockGoOnFromTheSave) {
    kdtest::svc_kernel_fresh();
    kernel_timers_test_reset();
    env_switch_test_override("TRV_STATE_CLOCK_OFS", nullptr);
    constexpr int64_t kSaved = 50000000000; // 50 s into the saved session
    kernel_clock_test_freeze(kSaved);
    GuestContext create = kdtest::svc_context({0, kResetOneShot});
    svc_create_timer(&create);
    uint32_t timer = create.r[1];
    GuestContext set = kdtest::svc_context({timer, 0, 10000000, 0, 0}); // 10 ms, one-shot
    svc_set_timer(&set);
    ASSERT_EQ(set.r[0], 0u);
    StateWriter kern{}, objs{};
    testing::internal::CaptureStderr();
    kernel_state_save(&kern);
    kernel_objects_save(&objs);
    std::string saved_log = testing::internal::GetCapturedStderr();
    EXPECT_NE(saved_log.find("state: the game's clock at the save 50.0 s (this session's 50.0 s)\n"),
              std::string::npos)
        << saved_log;

    // Another session, one second old.
    kernel_clock_test_freeze(kdtest::kClockRuns);
    kernel_clock_set_base_ns(mono_now_ns() - 1000000000);
    StateReader ro{objs.data, objs.size, 0, 0}, rk{kern.data, kern.size, 0, 0};
    testing::internal::CaptureStderr();
    kernel_objects_load(&ro);
    EXPECT_EQ(kernel_state_load(&rk), 0);
    std::string loaded_log = testing::internal::GetCapturedStderr();
    EXPECT_NE(loaded_log.find("state: the game's clock goes on from the state's 50.0 s (this session's 1."),
              std::string::npos)
        << loaded_log;
    int64_t now = kernel_time_ns();
    EXPECT_GE(now, kSaved);
    EXPECT_LT(now, kSaved + 5000000000);
    EXPECT_GE(kernel_tick(), kernel_tick_from_ns(kSaved)) << "the guest tick goes on from the saved clock";
    EXPECT_EQ(kernel_clock_offset_ns(), 0);
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        const TimerSlot &slot = kernel_timer_slots_locked()[0];
        ASSERT_NE(slot.timer, nullptr);
        EXPECT_EQ(slot.timer, kernel_handle_get(timer));
        EXPECT_EQ(slot.active, 1u);
        EXPECT_GE(int64_t(slot.due), kSaved + 10000000);
        EXPECT_LE(int64_t(slot.due), now + 10000000) << "due 10 ms after the load";
    }
    ASSERT_TRUE(eventually([&] { return signalled(kernel_handle_get(timer)) != 0; })) << "and it fires";

    // With TRV_STATE_CLOCK_OFS the offset is the saved clock less this
    // session's time before the load.
    env_switch_test_override("TRV_STATE_CLOCK_OFS", "1");
    kernel_clock_set_base_ns(mono_now_ns() - 1000000000);
    StateReader rk2{kern.data, kern.size, 0, 0};
    testing::internal::CaptureStderr();
    EXPECT_EQ(kernel_state_load(&rk2), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_GT(kernel_clock_offset_ns(), kSaved - 2000000000);
    EXPECT_LE(kernel_clock_offset_ns(), kSaved - 1000000000);
    kernel_clock_set_offset_ns(0);
    env_switch_test_clear();
    state_writer_free(&kern);
    state_writer_free(&objs);
    kernel_timers_test_reset();
}

// Many cycles while four threads count under the fixture's user-mode lock:
// each load goes back to the last save, and the count still comes out exact.
TEST_F(KernelSaveStateThreads, TwoHundredCyclesUnderContention) {
    constexpr uint32_t kLoops = 1000000;
    set_word("arb_loops", kLoops);
    set_word("lock_word", 1);
    set_word("counter", 0);
    std::vector<GuestThread *> threads;
    for (int i = 0; i < 4; i++)
        threads.push_back(start_guest("arblock", 0x30 - i, stack_of(i)));
    for (int cycle = 0; cycle < 200; cycle++) {
        ASSERT_EQ(save(), (std::vector<std::string>{"Saved"})) << cycle << "\n" << last_log;
        ASSERT_EQ(load(), "Loaded") << cycle << "\n" << last_log;
    }
    ASSERT_TRUE(eventually(
        [&] {
            for (int i = 0; i < 4; i++)
                if (!finished(thread_at(threads[i]->index)))
                    return false;
            return true;
        },
        120))
        << "a thread hangs";
    EXPECT_EQ(word("counter"), 4 * kLoops);
    EXPECT_EQ(word("lock_word"), 1u);
    EXPECT_EQ(kernel_arbiter_test_waiters(), 0);
}

} // namespace
