// The icon words read by upload threads while the main thread re-derives
// them: a reader that saw a generation reads that generation's words or newer
// ones, never a word of an older set.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "icons_support.h"

namespace {

using IconsThreads = kdtest::IconsFixture;

using Words = std::array<uint32_t, 9>;

Words read_words() {
    const IconState &st = icons_state();
    return Words{static_cast<uint32_t>(st.style.load()), st.icon_map.load(),      st.menu_icon_map.load(),
                 st.icon_symbols.load(),                  st.menu_symbols.load(),  st.face_keys.load(),
                 st.shoulder_keys.load(),                 st.dpad_keys.load(),
                 static_cast<uint32_t>(st.key_fingerprint.load())};
}

struct Seen {
    int32_t before, after; // the generation read before and after the words
    Words words;
};

TEST_F(IconsThreads, AReaderOfANewGenerationNeverReadsTheOldWords) {
    constexpr int kOps = 4000;
    constexpr size_t kSeenCap = 50000;
    // Each step changes some word: one generation a step.
    pads(1, 0, 3, 2);
    std::vector<Words> expected(kOps + 2);
    const int32_t start = icons_generation();
    expected[static_cast<size_t>(start)] = read_words();

    std::atomic<bool> done{false};
    std::vector<Seen> seen[2];
    auto reader = [&done](std::vector<Seen> *out) {
        out->reserve(kSeenCap);
        while (!done.load() && out->size() < kSeenCap) {
            Seen s;
            s.before = icons_generation();
            s.words = read_words();
            s.after = icons_generation();
            out->push_back(s);
        }
    };
    std::thread readers[2] = {std::thread(reader, &seen[0]), std::thread(reader, &seen[1])};

    int32_t last = start;
    for (int op = 0; op < kOps; ++op) {
        switch (op % 8) {
        case 0: icons_set_style(kIconStyleXbox); break;
        case 1: icons_set_layouts(1, 0); break;
        case 2: icons_set_style(kIconStylePlayStation); break;
        case 3: icons_set_layouts(0, 1); break;
        case 4: icons_set_nintendo_menus(1); break;
        case 5: icons_set_nintendo_menus(0); break;
        case 6: icons_set_style(kIconStyleKeyboard); break;
        default: icons_set_style(kIconStyleNintendo); break;
        }
        // The readers are still running: note a failure, stop, then join.
        const int32_t now = icons_generation();
        if (now != last + 1) {
            ADD_FAILURE() << "step " << op << " moved the generation from " << last << " to " << now;
            break;
        }
        expected[static_cast<size_t>(now)] = read_words();
        last = now;
    }
    done.store(true);
    for (std::thread &t : readers)
        t.join();
    ASSERT_EQ(last, start + kOps);

    size_t checked = 0;
    for (const std::vector<Seen> &list : seen) {
        for (const Seen &s : list) {
            ASSERT_LE(s.before, s.after);
            ASSERT_GE(s.before, start);
            // Stores of the next set may be under way after `after`.
            const int32_t newest = s.after + 1 <= last ? s.after + 1 : last;
            for (size_t w = 0; w < s.words.size(); ++w) {
                bool found = false;
                for (int32_t g = s.before; g <= newest && !found; ++g)
                    found = expected[static_cast<size_t>(g)][w] == s.words[w];
                ASSERT_TRUE(found) << "word " << w << " = " << s.words[w] << " read between generations "
                                   << s.before << " and " << s.after;
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 0u);
}

} // namespace
