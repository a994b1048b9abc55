// Quick save and quick load through their real entries: the file's layout
// against Python's zlib and a walker written from the layout, the path,
// the saved ranges, the writer's failures, and a table of damaged files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <mutex>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gpu/pica/pica.h"
#include "gpu/pica/pica_state.h"
#include "kernel/save_state_testing.h"
#include "kernel/state_memory.h"
#include "main/main_loop.h"
#include "main/settings_support.h"
#include "save_state_support.h"

namespace {

using namespace sstest;

TEST(KernelSaveStatePath, FolderBesideTheSettingsFolder) {
    std::string long_folder(3000, 'd');
    struct Row {
        const char *settings;
        std::string folder;
    } rows[] = {
        {"user/kd/settings.ini", "user/kd/../states"},
        {"settings.ini", "../states"},
        {"", "../states"},
        {"C:\\\\games\\\\kd\\\\settings.ini", "C:\\\\games\\\\kd\\\\../states"},
        {"a\\\\b/c\\\\s.ini", "a\\\\b/c\\\\../states"},
        {"/x/y/", "/x/y/../states"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(state_folder_for(r.settings), r.folder) << r.settings;
    // No length cap: a long folder is kept whole.
    std::string long_path = "/" + long_folder + "/settings.ini";
    EXPECT_EQ(state_folder_for(long_path.c_str()), "/" + long_folder + "/../states");
}

TEST(KernelSaveStateRanges, CodeWindowIsCutOutOfEveryRange) {
    ASSERT_EQ(guest_memory_reserve(), 0);
    uint32_t code_start = g_game_start.code_start, code_end = g_game_start.code_end;
    struct Row {
        const char *name;
        std::vector<MemoryRegion> regions;
        uint32_t code_start, code_end;
        std::vector<StateRange> first; // before the four fixed areas
    } rows[] = {
        {"a region holding the window splits", {{0x00100000, 0x10000, 3, 5}}, 0x00104000, 0x00108000,
         {{0x00100000, 0x4000}, {0x00108000, 0x8000}}},
        {"overlapping the window's start", {{0x00100000, 0x8000, 3, 5}}, 0x00104000, 0x00110000,
         {{0x00100000, 0x4000}}},
        {"overlapping the window's end", {{0x00104000, 0x10000, 3, 5}}, 0x00100000, 0x00108000,
         {{0x00108000, 0xC000}}},
        {"inside the window", {{0x00104000, 0x1000, 3, 5}, {0x08000000, 0x2000, 3, 5}}, 0x00100000,
         0x00200000, {{0x08000000, 0x2000}}},
        {"no window", {{0x08000000, 0x2000, 3, 5}}, 0, 0, {{0x08000000, 0x2000}}},
        {"a region past the top is cut at 4 GiB", {{0xFFFFE000, 0x4000, 3, 5}}, 0, 0, {{0xFFFFE000, 0x2000}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        {
            std::lock_guard<std::mutex> lock(kernel_lock());
            kernel_region_replace_locked(r.regions.data(), int(r.regions.size()));
        }
        g_game_start.code_start = r.code_start;
        g_game_start.code_end = r.code_end;
        std::vector<StateRange> got(kStateRangesMax);
        got.resize(size_t(state_memory_ranges(got.data(), kStateRangesMax)));
        std::vector<StateRange> want = r.first;
        want.push_back({0x1F000000, 0x600000});
        want.push_back({0x1FF00000, 0x80000});
        want.push_back({0x1FF80000, 0x6000});
        want.push_back({0x10000000, 0x400000});
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(got[i].address, want[i].address) << i;
            EXPECT_EQ(got[i].length, want[i].length) << i;
        }
    }
    // The list stops at the cap.
    std::vector<StateRange> two(2);
    EXPECT_EQ(state_memory_ranges(two.data(), 2), 2);
    std::lock_guard<std::mutex> lock(kernel_lock());
    kernel_region_replace_locked(nullptr, 0);
    g_game_start.code_start = code_start;
    g_game_start.code_end = code_end;
}

using KernelSaveState = StateScene;

// The walker here knows only the layout: Python's zlib and struct.
constexpr const char *kOracle = R"PY(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
magic, version, flag, raw_size, identity = struct.unpack('<8sIIQQ', data[:32])
head = 40 if version >= 2 else 32
payload = zlib.decompress(data[head:]) if flag == 1 else data[head:]
assert len(payload) == raw_size, (len(payload), raw_size)
if version >= 2:
    crc, zero = struct.unpack('<II', data[32:40])
    assert crc == zlib.crc32(payload) and zero == 0, (crc, zero)
tags = []
at = 0
while at + 12 <= len(payload):
    tag = payload[at:at + 4].decode('ascii')
    n, = struct.unpack('<Q', payload[at + 4:at + 12])
    tags.append('%s=%d' % (tag, n))
    at += 12 + n
print(magic.decode(), version, flag, '%x' % identity, 'end' if at == len(payload) else 'rest')
print(','.join(tags))
)PY";

TEST_F(KernelSaveState, FileIsZlibOfTheSectionsInOrder) {
    struct Row {
        int first_game;
        uint32_t flag;
        std::string tags;
    } rows[] = {
        {0, 1, "MEM ,KERN,SERV,GSP ,PICA,DSP ,FS  ,IR  ,OBJS,VIEW"},
        {1, 1, "MEM ,KERN,SERV,GSP ,PICA,DSP ,FS  ,IR  ,OBJS"},
        {0, 0, "MEM ,KERN,SERV,GSP ,PICA,DSP ,FS  ,IR  ,OBJS,VIEW"}, // compression fails
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.tags + (r.flag ? " compressed" : " stored"));
        kd_first_game.store(r.first_game);
        state_test_fail_compression(r.flag == 0);
        // One pending status: the writer's outcome replaces "Saving...".
        EXPECT_EQ(save(), (std::vector<std::string>{"Saved"}));
        EXPECT_NE(last_log.find("state: Saving...\n"), std::string::npos) << last_log;
        EXPECT_NE(last_log.find("state: Saved\n"), std::string::npos) << last_log;
        EXPECT_NE(last_log.find(" memory ranges, "), std::string::npos) << last_log;
        EXPECT_NE(last_log.find("state: " + state_file() + ", "), std::string::npos) << last_log;
        struct stat st;
        EXPECT_NE(stat((state_file() + ".tmp").c_str(), &st), 0) << "the temporary file is gone";

        std::vector<std::string> out =
            kdtest::lines_of(settings_test::run_python(tree.path(), kOracle, state_file()));
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], std::string("QTVNATST 2 ") + (r.flag ? "1" : "0") + " 51a7e5a7e0001234 end");
        std::string names;
        for (size_t at = 0; at < out[1].size();) {
            size_t comma = out[1].find(',', at);
            if (comma == std::string::npos)
                comma = out[1].size();
            names += (names.empty() ? "" : ",") + out[1].substr(at, 4);
            at = comma + 1;
        }
        EXPECT_EQ(names, r.tags) << out[1];
        // The graphics service's table: 80 bytes and 8 per nonzero register;
        // the PICA's holds its 46,912 bytes, the Circle Pad Pro's its 44.
        size_t gsp = out[1].find("GSP =");
        ASSERT_NE(gsp, std::string::npos) << out[1];
        EXPECT_EQ((std::stoul(out[1].substr(gsp + 5)) - 80) % 8, 0u) << out[1];
        EXPECT_NE(out[1].find(",PICA=46912,DSP "), std::string::npos) << out[1];
        EXPECT_NE(out[1].find("IR  =44"), std::string::npos) << out[1];
        EXPECT_EQ(load(), "Loaded") << last_log;
    }
}

// A payload built by Python from hand-written sections loads: one range of
// memory, an empty kernel, zeroed service and graphics records (the "GSP "
// table with no threads and no registers is 80 zero bytes, and a PICA record
// of zeros, as long as a real one unless a length is given); the DSP's record, whose
// layout is the DSP's own, comes from a real save.
constexpr const char *kBuilder = R"PY(
import struct, sys, zlib
out, address, value, identity = sys.argv[1], int(sys.argv[2], 16), int(sys.argv[3], 16), int(sys.argv[4], 16)
dsp = open(sys.argv[5], 'rb').read()
pica = int(sys.argv[6]) if len(sys.argv) > 6 else 46912
def section(tag, body):
    return tag.encode() + struct.pack('<Q', len(body)) + body
mem = struct.pack('<III', 1, address, 4) + struct.pack('<I', value)
kern = struct.pack('<QIII', 3 * 10**9, 0x08000000, 0x14000000, 0x30) + struct.pack('<IIII', 0, 0, 0, 0)
payload = b''.join([section('MEM ', mem), section('KERN', kern), section('SERV', bytes(64)),
                    section('GSP ', bytes(80)), section('PICA', bytes(pica)), section('DSP ', dsp),
                    section('FS  ', bytes(32 * 1028)), section('OBJS', struct.pack('<I', 0))])
packed = zlib.compress(payload, 1)
open(out, 'wb').write(b'QTVNATST' + struct.pack('<IIQQ', 1, 1, len(payload), identity) + packed)
print('ok')
)PY";

TEST_F(KernelSaveState, FileBuiltByPythonLoads) {
    ASSERT_EQ(save().back(), "Saved") << last_log;
    StateFile real;
    ASSERT_TRUE(parse_state_file(read_state(), &real));
    ASSERT_NE(real.section("DSP "), nullptr);
    const Bytes &dsp = *real.section("DSP ");
    tree.write_file("dsp.bin", std::string(dsp.begin(), dsp.end()));
    uint32_t marker = kdtest::guest_symbol("counter");
    set_word("counter", 7);
    char args[512];
    std::snprintf(args, sizeof args, "%s %x %x %llx %s/dsp.bin", state_file().c_str(), marker, 0xC0FFEEu,
                  static_cast<unsigned long long>(kIdentity), tree.path().c_str());
    ASSERT_EQ(settings_test::run_python(tree.path(), kBuilder, args), "ok\n");
    EXPECT_EQ(load(), "Loaded") << last_log;
    EXPECT_EQ(word("counter"), 0xC0FFEEu);
    EXPECT_NE(last_log.find("state: the game's clock goes on from the state's 3.0 s"), std::string::npos)
        << last_log;
}

// A PICA section cut short is refused before anything changes: the running
// PICA keeps its tables and the memory its marker.
TEST_F(KernelSaveState, AShortPicaSectionIsRefusedAndTheGameRunsOn) {
    ASSERT_EQ(save().back(), "Saved") << last_log;
    StateFile real;
    ASSERT_TRUE(parse_state_file(read_state(), &real));
    const Bytes &dsp = *real.section("DSP ");
    tree.write_file("dsp.bin", std::string(dsp.begin(), dsp.end()));
    uint32_t marker = kdtest::guest_symbol("counter");
    char args[512];
    std::snprintf(args, sizeof args, "%s %x %x %llx %s/dsp.bin 3000", state_file().c_str(), marker, 0xC0FFEEu,
                  static_cast<unsigned long long>(kIdentity), tree.path().c_str());
    ASSERT_EQ(settings_test::run_python(tree.path(), kBuilder, args), "ok\n");
    g_pica.fog_lut[5] = 77;
    set_word("counter", 7);
    EXPECT_EQ(load(), "The quick save could not be read") << last_log;
    EXPECT_NE(last_log.find("state: the \"PICA\" section failed its checks; nothing was loaded\n"),
              std::string::npos)
        << last_log;
    EXPECT_EQ(g_pica.fog_lut[5], 77u);
    EXPECT_EQ(word("counter"), 7u);
    g_pica.fog_lut[5] = 0;
}

TEST_F(KernelSaveState, StatusesAreHandedOutOnce) {
    EXPECT_EQ(load(), "No quick save yet");
    EXPECT_EQ(state_take_status(), nullptr);
    state_set_status(std::string(300, 'x').c_str());
    const char *s = state_take_status();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), std::string(159, 'x'));
    EXPECT_EQ(state_take_status(), nullptr);
}

// A quick save made just before the window closes reaches the disk whole:
// the shutdown waits for its writer (slowed here well past the exit's other
// steps) and leaves no temporary file. The program ends in a child that
// writes into this test's tree, named through the environment because the
// child runs the test again from its start.
TEST_F(KernelSaveState, QuickSaveAsTheWindowClosesIsWrittenWhole) {
    constexpr const char *kTreeVariable = "KORDYN_TEST_STATE_TREE";
    set_word("counter", 0x1111);
    ASSERT_EQ(save().back(), "Saved") << last_log; // the older save it replaces
    setenv(kTreeVariable, tree.path().c_str(), 0); // the child keeps the parent's
    auto close_after_a_save = [&] {
        testing::internal::CaptureStderr();
        settings_load((std::string(std::getenv(kTreeVariable)) + "/user/kd/settings.ini").c_str());
        testing::internal::GetCapturedStderr();
        set_word("counter", 0x2222);
        state_test_slow_writer(700);
        state_quick_save();
        ShutdownSteps steps = kShutdownSteps;
        steps.saver_wait = [] {};
        steps.video_close = [] {};
        steps.discord_shutdown = [] {};
        steps.stop_child = [] {};
        steps.wav_close = [] {};
        steps.governor_restore = [] {};
        steps.session_end = [](const char *) {};
        main_loop_close(false, 0, steps);
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(close_after_a_save(), testing::ExitedWithCode(0),
                "native: window closed\n(.*\n)*state: Saved\n");
    unsetenv(kTreeVariable);

    struct stat st;
    EXPECT_NE(stat((state_file() + ".tmp").c_str(), &st), 0) << "no temporary file is left";
    StateFile parsed;
    ASSERT_TRUE(parse_state_file(read_state(), &parsed)) << "the new state is whole";
    EXPECT_EQ(parsed.sections.size(), 10u);
    EXPECT_EQ(load(), "Loaded") << last_log;
    EXPECT_EQ(word("counter"), 0x2222u) << "the state is the one saved as the window closed";
}

// The shutdown's wait is bounded: a writer still busy when it ends gives one
// line, and a later wait still finds it done.
TEST_F(KernelSaveState, WaitForABusyWriterEndsWithOneLine) {
    EXPECT_EQ(state_writer_wait(10), 0) << "no writer";
    state_test_slow_writer(400);
    testing::internal::CaptureStderr();
    state_quick_save();
    int early = state_writer_wait(20);
    std::string line = testing::internal::GetCapturedStderr();
    state_test_slow_writer(0);
    EXPECT_EQ(early, -1);
    EXPECT_NE(line.find("state: the quick save is still being written after 0.0 s; it may be lost\n"),
              std::string::npos)
        << line;
    testing::internal::CaptureStderr();
    EXPECT_EQ(state_writer_wait(10000), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(statuses().back(), "Saved");
}

TEST_F(KernelSaveState, FailedWriteKeepsThePreviousSave) {
    set_word("counter", 1);
    ASSERT_EQ(save().back(), "Saved");
    Bytes before = read_state();
    // A folder in the temporary file's place: the open fails.
    tree.write_file("user/states/native-quick.state.tmp/keep", "x");
    set_word("counter", 2);
    EXPECT_EQ(save(), (std::vector<std::string>{"The state could not be written"}));
    EXPECT_EQ(read_state(), before);
    EXPECT_EQ(load(), "Loaded");
    EXPECT_EQ(word("counter"), 1u);
}

// A thread that never parks (a record with no host thread) holds the load up
// for the stop's time-out only; the load then goes on.
TEST_F(KernelSaveState, ThreadThatNeverStopsDelaysTheLoadOnly) {
    kdtest::svc_thread_record();
    ASSERT_EQ(save().back(), "Saved") << last_log;
    EXPECT_EQ(load(), "Loaded") << last_log;
    EXPECT_NE(last_log.find("state: 0 of 1 threads stopped\n"), std::string::npos) << last_log;
    EXPECT_NE(last_log.find("state: not every thread stopped in time; loading anyway\n"), std::string::npos)
        << last_log;
}

// ---- damaged files ----

enum class Expect { Unread, OtherGame, Damaged, Loaded };
// What becomes of the marker word that changed after the save.
enum class Mem { Restored, Kept, Cleared };

const char *status_of(Expect e) {
    switch (e) {
    case Expect::Unread: return "The quick save could not be read";
    case Expect::OtherGame: return "Not loaded: the quick save is from other game files or mods";
    case Expect::Damaged: return "The quick save is damaged";
    case Expect::Loaded: return "Loaded";
    }
    return "";
}

struct DamageRow {
    const char *name;
    void (*edit)(StateFile &f); // on the parsed file, or null
    void (*raw)(Bytes &b);      // then on the file's bytes, or null
    Expect expect;
    Mem mem;
    bool thread_kept; // slot 0 holds the finished thread with a thread object
};

// The thread record of the finished thread at index 0.
size_t record0(StateFile &f) { return KernLayout(*f.section("KERN")).thread(0); }

const DamageRow kDamage[] = {
    {"intact", nullptr, nullptr, Expect::Loaded, Mem::Restored, true},
    {"stored raw", [](StateFile &f) { f.compressed = 0; }, nullptr, Expect::Loaded, Mem::Restored, true},
    {"header cut short", nullptr, [](Bytes &b) { b.resize(20); }, Expect::Unread, Mem::Kept, false},
    {"payload cut short", nullptr, [](Bytes &b) { b.resize(b.size() - 9); }, Expect::Unread, Mem::Kept, false},
    {"no payload", nullptr, [](Bytes &b) { b.resize(32); }, Expect::Unread, Mem::Kept, false},
    {"wrong magic", [](StateFile &f) { f.magic = "QTVNATSU"; }, nullptr, Expect::Unread, Mem::Kept, false},
    {"raw size above 32 bits", [](StateFile &f) { f.raw_size = 0x100000000ull; }, nullptr, Expect::Unread,
     Mem::Kept, false},
    {"raw size one short", nullptr, [](Bytes &b) { set_u64(b, 16, u64_at(b, 16) - 1); }, Expect::Unread, Mem::Kept,
     false},
    {"raw size one over", nullptr, [](Bytes &b) { set_u64(b, 16, u64_at(b, 16) + 1); }, Expect::Unread, Mem::Kept,
     false},
    {"stored, raw size one over its payload", [](StateFile &f) { f.compressed = 0; },
     [](Bytes &b) { set_u64(b, 16, u64_at(b, 16) + 1); }, Expect::Unread, Mem::Kept, false},
    {"stored, one byte past its raw size", [](StateFile &f) { f.compressed = 0; }, [](Bytes &b) { b.push_back(0); },
     Expect::Unread, Mem::Kept, false},
    {"raw size far beyond what deflate gives", nullptr, [](Bytes &b) { set_u64(b, 16, 0xFFFFFFF0u); },
     Expect::Unread, Mem::Kept, false},
    {"other game", [](StateFile &f) { f.identity ^= 1; }, nullptr, Expect::OtherGame, Mem::Kept, false},
    {"no SERV", [](StateFile &f) { f.sections[2].first = "SERX"; }, nullptr, Expect::Damaged, Mem::Kept, false},
    {"no OBJS", [](StateFile &f) { f.sections.erase(f.sections.begin() + 8); }, nullptr, Expect::Damaged, Mem::Kept,
     false},
    {"no IR", [](StateFile &f) { f.sections.erase(f.sections.begin() + 7); }, nullptr, Expect::Loaded,
     Mem::Restored, true},
    {"version 1, compressed", [](StateFile &f) { f.version = 1; }, nullptr, Expect::Loaded, Mem::Restored, true},
    {"version 1, stored",
     [](StateFile &f) {
         f.version = 1;
         f.compressed = 0;
     },
     nullptr, Expect::Loaded, Mem::Restored, true},
    {"version 3", [](StateFile &f) { f.version = 3; }, nullptr, Expect::Unread, Mem::Kept, false},
    {"stored, one payload byte flipped", [](StateFile &f) { f.compressed = 0; },
     [](Bytes &b) { b[b.size() / 2] ^= 0x10; }, Expect::Unread, Mem::Kept, false},
    {"stored, checksum one off", [](StateFile &f) { f.compressed = 0; },
     [](Bytes &b) { set_u32(b, 32, u32_at(b, 32) + 1); }, Expect::Unread, Mem::Kept, false},
    // The stream's own Adler-32 is its last four bytes.
    {"compressed, the stream's checksum one off", nullptr, [](Bytes &b) { b.back() ^= 1; }, Expect::Unread,
     Mem::Kept, false},
    {"the first length past the end",
     [](StateFile &f) {
         f.version = 1;
         f.compressed = 0;
     },
     [](Bytes &b) { set_u64(b, 32 + 4, 0xFFFFFFFFFFFFull); }, Expect::Damaged, Mem::Kept, false},
    {"MEM count above 0x10000", [](StateFile &f) { set_u32(*f.section("MEM "), 0, 0x10001); }, nullptr,
     Expect::Unread, Mem::Kept, false},
    {"MEM shorter than its ranges", [](StateFile &f) { f.section("MEM ")->resize(12); }, nullptr,
     Expect::Unread, Mem::Kept, false},
    {"MEM range past 4 GiB",
     [](StateFile &f) {
         Bytes &m = *f.section("MEM ");
         set_u32(m, 4, 0xFFFFF000);
         set_u32(m, 8, 0x2000);
     },
     nullptr, Expect::Unread, Mem::Kept, false},
    {"MEM bytes cut short", [](StateFile &f) { f.section("MEM ")->resize(f.section("MEM ")->size() - 1); },
     nullptr, Expect::Unread, Mem::Kept, false},
    {"KERN cut short", [](StateFile &f) { f.section("KERN")->resize(30); }, nullptr, Expect::Unread,
     Mem::Kept, false},
    {"KERN with 257 regions", [](StateFile &f) { set_u32(*f.section("KERN"), 20, 257); }, nullptr,
     Expect::Unread, Mem::Kept, false},
    {"KERN region past 4 GiB",
     [](StateFile &f) {
         Bytes &k = *f.section("KERN");
         set_u32(k, 24, 0xFFFFF000);
         set_u32(k, 28, 0x2000);
     },
     nullptr, Expect::Unread, Mem::Kept, false},
    {"KERN handle slot 0",
     [](StateFile &f) {
         Bytes &k = *f.section("KERN");
         set_u32(k, KernLayout(k).handles_count + 4, 0);
     },
     nullptr, Expect::Unread, Mem::Kept, false},
    {"KERN handle slot 4096",
     [](StateFile &f) {
         Bytes &k = *f.section("KERN");
         set_u32(k, KernLayout(k).handles_count + 4, 4096);
     },
     nullptr, Expect::Unread, Mem::Kept, false},
    {"KERN thread index 32", [](StateFile &f) { set_u32(*f.section("KERN"), record0(f), 32); }, nullptr,
     Expect::Unread, Mem::Kept, false},
    // Object 1 is the first handle's: the event, made before the thread.
    {"KERN thread object of another type", [](StateFile &f) { set_u32(*f.section("KERN"), record0(f) + 8, 1); },
     nullptr, Expect::Unread, Mem::Kept, false},
    {"KERN pending Break", [](StateFile &f) { set_u32(*f.section("KERN"), record0(f) + 20, 0x3C + 1); }, nullptr,
     Expect::Unread, Mem::Kept, false},
    {"KERN pending ExitProcess", [](StateFile &f) { set_u32(*f.section("KERN"), record0(f) + 20, 0x03 + 1); },
     nullptr, Expect::Unread, Mem::Kept, false},
    {"KERN pending svc outside the table",
     [](StateFile &f) { set_u32(*f.section("KERN"), record0(f) + 20, 0x7F); }, nullptr, Expect::Unread,
     Mem::Kept, false},
    {"KERN record's tail is junk",
     [](StateFile &f) {
         Bytes &k = *f.section("KERN");
         for (size_t i = 260; i < 280; i++)
             k[record0(f) + i] = 0xA5;
     },
     nullptr, Expect::Loaded, Mem::Restored, true},
    {"OBJS count beyond its bytes", [](StateFile &f) { set_u32(*f.section("OBJS"), 0, 0x80000000u); }, nullptr,
     Expect::Unread, Mem::Kept, false},
    {"OBJS name of 64 bytes",
     [](StateFile &f) {
         Bytes &o = *f.section("OBJS");
         set_u32(o, objs_records(o)[0].name_length, 64);
     },
     nullptr, Expect::Unread, Mem::Kept, false},
    {"OBJS session data past the end",
     [](StateFile &f) {
         Bytes &o = *f.section("OBJS");
         set_u32(o, objs_records(o).back().data_length, 0x7FFFFFFF);
     },
     nullptr, Expect::Unread, Mem::Kept, false},
    {"SERV names a wrong HID object", [](StateFile &f) { set_u32(*f.section("SERV"), 20, 0x1FFF); }, nullptr,
     Expect::Unread, Mem::Kept, false},
};

TEST_F(KernelSaveState, DamagedFilesTable) {
    // A one-shot event with a handle, then a thread record that has finished.
    uint32_t event_handle = kernel_handle_new(kernel_object_new(kObjEvent));
    GuestThread *done = kdtest::svc_thread_record();
    done->finished.store(1);
    // The HID handles, so that SERV names objects.
    kdtest::send("hid:USER", {0x000A0000});
    set_word("counter", 0x5A5A);
    ASSERT_EQ(save().back(), "Saved") << last_log;
    Bytes saved = read_state();
    StateFile parsed;
    ASSERT_TRUE(parse_state_file(saved, &parsed));
    ASSERT_EQ(parsed.sections.size(), 10u);

    for (const DamageRow &row : kDamage) {
        SCOPED_TRACE(row.name);
        Bytes file = saved;
        if (row.edit) {
            StateFile f = parsed;
            row.edit(f);
            file = f.bytes();
        }
        if (row.raw)
            row.raw(file);
        write_state(file);
        // The game has gone on: another marker, one more handle.
        set_word("counter", 0x1111);
        KernelObject *later_object = kernel_object_new(kObjEvent);
        uint32_t later = kernel_handle_new(later_object);
        KernelObject *event_before = kernel_handle_get(event_handle);
        GuestThread *thread_before = thread_at(0);
        EXPECT_EQ(load(), status_of(row.expect)) << last_log;
        uint32_t marker = word("counter");
        switch (row.mem) {
        case Mem::Restored: EXPECT_EQ(marker, 0x5A5Au); break;
        case Mem::Kept: EXPECT_EQ(marker, 0x1111u); break;
        case Mem::Cleared: EXPECT_EQ(marker, 0u); break;
        }
        bool untouched = row.expect == Expect::Unread || row.expect == Expect::OtherGame ||
                         row.expect == Expect::Damaged;
        if (untouched) {
            EXPECT_EQ(kernel_handle_get(later), later_object) << "handles untouched";
            EXPECT_EQ(kernel_handle_get(event_handle), event_before);
            EXPECT_EQ(thread_at(0), thread_before);
            continue;
        }
        // Its slot is empty, or holds a saved handle that a damaged row lost.
        EXPECT_NE(kernel_handle_get(later), later_object) << "a handle made after the save is gone";
        if (row.thread_kept) {
            GuestThread *t = thread_at(0);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->finished.load(), 1u);
            ASSERT_NE(t->thread_object, nullptr);
            EXPECT_EQ(t->thread_object->type, kObjThread);
            EXPECT_EQ(t->thread_object->thread, t);
            EXPECT_EQ(t->pending_svc, 0u) << "nothing pending; Break, ExitProcess and unknown svcs cleared";
        }
    }
}

// A GX worker that is still inside a command list holds the list lock: the
// load waits for it a bounded time and, when the worker keeps it, resets
// nothing and says so (the load is then refused before anything is applied).
TEST(KernelSaveStateRenderer, TheResetWaitsForTheListLockAndGivesUpOnAStuckWorker) {
    std::mutex &list = pica_mutex();
    std::promise<void> in_list, go;
    std::shared_future<void> go_on = go.get_future().share();
    std::thread worker([&] {
        std::lock_guard<std::mutex> recording(list);
        in_list.set_value();
        go_on.wait();
    });
    in_list.get_future().wait();
    testing::internal::CaptureStderr();
    bool reset = state_test_renderer_reset(3);
    std::string text = testing::internal::GetCapturedStderr();
    go.set_value();
    worker.join();
    EXPECT_FALSE(reset);
    EXPECT_EQ(text, "state: the GX worker is still in a command list: load failed, the game runs on as it was\n");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(state_test_renderer_reset(3)) << "the list lock is free again";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
