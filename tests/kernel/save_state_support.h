// What the save-state tests share: a scene with the fixture program loaded,
// a settings path in a scratch tree (so the quick save lands there), and a
// reader and writer of state files built on zlib and the file layout alone,
// never on the code under test.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kernel/arbiter.h"
#include "kernel/save_state.h"
#include "kernel/save_state_testing.h"
#include "kernel/svc_support.h"
#include "main/settings.h"
#include "services/fs.h"
#include "services/fs_testing.h"
#include "services/sysservices_support.h"
#include "support/guest_program.h"
#include "support/harness.h"

namespace sstest {

using Bytes = std::vector<uint8_t>;

inline uint32_t u32_at(const Bytes &b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
inline uint64_t u64_at(const Bytes &b, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}
inline void set_u32(Bytes &b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
inline void set_u64(Bytes &b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
inline void add_u32(Bytes &b, uint32_t v) {
    uint8_t p[4];
    std::memcpy(p, &v, 4);
    b.insert(b.end(), p, p + 4);
}

// A state file taken apart: the 32-byte header's fields and the raw payload
// as its list of sections. From version 2 on the header is followed by the
// payload's CRC-32 and a zero word, which `bytes` computes afresh.
struct StateFile {
    std::string magic = "QTVNATST";
    uint32_t version = 2;
    uint32_t compressed = 1;
    uint64_t raw_size = 0; // 0: the payload's own size on write
    uint64_t identity = 0;
    std::vector<std::pair<std::string, Bytes>> sections;

    Bytes *section(const std::string &tag) {
        for (auto &s : sections)
            if (s.first == tag)
                return &s.second;
        return nullptr;
    }
    Bytes payload() const {
        Bytes p;
        for (const auto &s : sections) {
            p.insert(p.end(), s.first.begin(), s.first.end());
            uint64_t n = s.second.size();
            uint8_t len[8];
            std::memcpy(len, &n, 8);
            p.insert(p.end(), len, len + 8);
            p.insert(p.end(), s.second.begin(), s.second.end());
        }
        return p;
    }
    Bytes bytes() const {
        Bytes raw = payload();
        Bytes body = raw;
        if (compressed) {
            uLongf n = compressBound(raw.size());
            body.resize(n);
            EXPECT_EQ(compress2(body.data(), &n, raw.data(), raw.size(), 6), Z_OK);
            body.resize(n);
        }
        size_t head = version >= 2 ? 40 : 32;
        Bytes out(head + body.size());
        std::memcpy(out.data(), magic.data(), magic.size() < 8 ? magic.size() : 8);
        set_u32(out, 8, version);
        set_u32(out, 12, compressed);
        set_u64(out, 16, raw_size ? raw_size : raw.size());
        set_u64(out, 24, identity);
        if (version >= 2)
            set_u32(out, 32, static_cast<uint32_t>(crc32(0, raw.data(), static_cast<uInt>(raw.size()))));
        if (!body.empty())
            std::memcpy(out.data() + head, body.data(), body.size());
        return out;
    }
};

inline bool parse_state_file(const Bytes &file, StateFile *out) {
    if (file.size() < 32)
        return false;
    StateFile f;
    f.magic.assign(reinterpret_cast<const char *>(file.data()), 8);
    f.version = u32_at(file, 8);
    f.compressed = u32_at(file, 12);
    f.raw_size = u64_at(file, 16);
    f.identity = u64_at(file, 24);
    size_t head = f.version >= 2 ? 40 : 32;
    if (file.size() < head)
        return false;
    Bytes raw(file.begin() + long(head), file.end());
    if (f.compressed) {
        Bytes inflated(f.raw_size ? f.raw_size : 1);
        uLongf n = inflated.size();
        if (uncompress(inflated.data(), &n, raw.data(), raw.size()) != Z_OK || n != f.raw_size)
            return false;
        inflated.resize(n);
        raw = inflated;
    }
    if (f.version >= 2 && u32_at(file, 32) != static_cast<uint32_t>(crc32(0, raw.data(), static_cast<uInt>(raw.size()))))
        return false;
    f.raw_size = 0; // written back as the payload's own size
    for (size_t at = 0; at + 12 <= raw.size();) {
        uint64_t n = u64_at(raw, at + 4);
        if (n > raw.size() - at - 12)
            return false;
        f.sections.push_back({std::string(reinterpret_cast<const char *>(raw.data() + at), 4),
                              Bytes(raw.begin() + long(at + 12), raw.begin() + long(at + 12 + n))});
        at += 12 + n;
    }
    *out = f;
    return true;
}

// Offsets inside a "KERN" section, walked from the layout.
struct KernLayout {
    size_t regions_count = 20, handles_count = 0, threads_count = 0, timers_count = 0;
    explicit KernLayout(const Bytes &k) {
        handles_count = regions_count + 4 + 16 * size_t(u32_at(k, regions_count));
        threads_count = handles_count + 4 + 8 * size_t(u32_at(k, handles_count));
        timers_count = threads_count + 4 + 280 * size_t(u32_at(k, threads_count));
    }
    size_t thread(int i) const { return threads_count + 4 + 280 * size_t(i); }
};

// One "OBJS" record's offsets.
struct ObjsRecord {
    size_t at, name_length, data_length, end;
};
inline std::vector<ObjsRecord> objs_records(const Bytes &o) {
    std::vector<ObjsRecord> out;
    size_t at = 4;
    for (uint32_t i = 0; i < u32_at(o, 0); i++) {
        ObjsRecord r{at, at + 44, 0, 0};
        r.data_length = r.name_length + 4 + u32_at(o, r.name_length);
        r.end = r.data_length + 4 + u32_at(o, r.data_length);
        out.push_back(r);
        at = r.end;
    }
    return out;
}

// Collects what state_set_status reported.
inline std::vector<std::string> statuses() {
    std::vector<std::string> out;
    while (const char *s = state_take_status())
        out.push_back(s);
    return out;
}

constexpr uint64_t kIdentity = 0x51A7E5A7E0001234ull;
constexpr uint32_t kStackRegion = 0x0FF00000;

// The fixture program in guest memory with its text and data pages and a
// stack area as regions, services and the file service fresh, and the
// settings path in a scratch tree.
class StateScene : public testing::Test {
protected:
    void SetUp() override {
        auto load = kdtest::load_fixture_program("ok");
        ASSERT_EQ(load.status, 0) << load.err;
        kdtest::services_fresh();
        kernel_arbiter_test_reset();
        fs_test_reset();
        env_switch_test_override("TRV_SAVE_DIR", (tree.path() + "/save").c_str());
        testing::internal::CaptureStderr();
        settings_load((tree.path() + "/user/kd/settings.ini").c_str());
        testing::internal::GetCapturedStderr();
        g_game_start.code_identity = kIdentity;
        uint32_t end = kdtest::guest_symbol("program_end");
        kernel_region_add(kdtest::kProgramBase, end - kdtest::kProgramBase, 3, 5);
        kernel_region_add(kStackRegion, 0x100000, 3, 5);
        state_test_fail_compression(false);
        statuses();
    }
    void TearDown() override {
        state_test_wait_writer();
        statuses();
        state_test_fail_compression(false);
        g_game_start.code_identity = 0;
        kd_first_game.store(0);
        testing::internal::CaptureStderr();
        settings_load(nullptr);
        testing::internal::GetCapturedStderr();
        fs_test_reset();
        env_switch_test_clear();
        kernel_arbiter_test_reset();
        kernel_test_reset();
        kernel_timers_test_reset();
    }

    std::string state_file() const { return tree.path() + "/user/kd/../states/native-quick.state"; }
    Bytes read_state() const {
        std::string s = kdtest::read_whole_file(state_file());
        return Bytes(s.begin(), s.end());
    }
    void write_state(const Bytes &b) const {
        tree.write_file("user/states/native-quick.state", std::string(b.begin(), b.end()));
    }
    // A save through the real entry, waited for; its statuses.
    std::vector<std::string> save() {
        testing::internal::CaptureStderr();
        state_quick_save();
        state_test_wait_writer();
        last_log = testing::internal::GetCapturedStderr();
        return statuses();
    }
    // A load; its one status.
    std::string load() {
        testing::internal::CaptureStderr();
        state_quick_load();
        last_log = testing::internal::GetCapturedStderr();
        std::vector<std::string> s = statuses();
        return s.empty() ? std::string("(none)") : s.back();
    }

    uint32_t word(const char *label) { return guest_read32(nullptr, kdtest::guest_symbol(label)); }
    void set_word(const char *label, uint32_t v) { guest_write32(nullptr, kdtest::guest_symbol(label), v); }

    kdtest::TempTree tree;
    std::string last_log;
};

// A guest thread at a fixture function on a host thread of its own.
inline GuestThread *start_guest(const char *function, int priority, uint32_t stack_top) {
    GuestThread *t;
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        t = kernel_thread_new();
        t->priority.store(priority);
        native_context_init(&t->ctx, kdtest::guest_symbol(function));
        t->ctx.tpidruro = thread_local_address(t->index);
        t->ctx.r[13] = stack_top;
        t->ctx.r[14] = KD_RETURN_TO_HOST;
    }
    EXPECT_TRUE(kernel_thread_spawn(t));
    return t;
}

inline int32_t signalled(const KernelObject *o) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    return o->signalled;
}

inline GuestThread *thread_at(int i) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    return kernel_thread_at(i);
}

// Inside svc `number`, asleep on its condition variable unless it is a
// SleepThread (which sleeps on the host clock).
inline bool blocked_in(GuestThread *t, uint32_t number) {
    if (!t->in_svc.load() || t->svc_number != number)
        return false;
    return number == 0x0A || kernel_test_sleeping(t);
}

} // namespace sstest
