// The settings dump and change log over the flat reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "main/settings_log.h"
#include "main/settings_support.h"
#include "support/harness.h"

using namespace settings_test;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps the reader's order and any repeats, so comparing with a Pairs list checks them too. The
// section comes inside the name, as in "[s] k", and "[] k" stands for a key above the first
// header.
Pairs flat(const char *text) {
    Pairs out;
    for (const IniFlatEntry &e : ini_parse_flat(text))
        out.emplace_back(e.name, e.value);
    return out;
}

TEST(SettingsFlat, ReaderTable) {
    struct Case {
        std::string text;
        Pairs want;
    };
    // In the line "[x y] k=1" the text after the bracket is dropped, so the pair that comes out is
    // the k of the next line. A lone \r ends a line just as \n does, and the first = splits, so
    // m==2 gives the value "=2". The long cases show the limits: 63 characters of section, 127 of
    // the whole name (the 3 of "[] " plus 124 of key) and 159 of value.
    const Case cases[] = {
        {"a=1", {{"[] a", "1"}}},
        {"  [s]  \n k \t= v \t", {{"[s] k", "v \t"}}},
        {"[a]x\nk=1", {{"[a] k", "1"}}},
        {"[nobracket\nk=1", {{"[] k", "1"}}},
        {"[s]\n#k=1\n ;k=2\nnoequals\n", {}},
        {"\r\n\r\nk=1\r\r\nj=\r[t]\rm==2", {{"[] k", "1"}, {"[] j", ""}, {"[t] m", "=2"}}},
        {"[x y] k=1\nk = a = b", {{"[x y] k", "a = b"}}},
        {"[" + std::string(100, 's') + "]\nk=1", {{"[" + std::string(63, 's') + "] k", "1"}}},
        {std::string(200, 'k') + "=" + std::string(300, 'v'),
         {{"[] " + std::string(124, 'k'), std::string(159, 'v')}}},
        {"", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(flat(c.text.c_str()), c.want) << c.text;
    // A null text counts as an empty one, so the null that settings_read_text gives for a missing
    // file can be passed straight on.
    EXPECT_TRUE(ini_parse_flat(nullptr).empty());
}

TEST(SettingsFlat, ReadTextIsCappedAndNullWhenUnreadable) {
    kdtest::TempTree tree;
    std::string big = tree.path() + "/big.ini";
    // The limit is 1048575 characters, one less than 1 MiB, and the file is 100 longer, so the
    // strlen below shows the cut. The caller owns the text and releases it with free.
    write_all(big, std::string(1048575 + 100, 'a'));
    char *text = settings_read_text(big.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::strlen(text), 1048575u);
    std::free(text);
    EXPECT_EQ(settings_read_text(nullptr), nullptr);
    EXPECT_EQ(settings_read_text(""), nullptr);
    EXPECT_EQ(settings_read_text((tree.path() + "/missing").c_str()), nullptr);
    write_all(big, "");
    // An empty file gives an empty string that still has to be freed; null is the answer for a
    // path that is null, empty or missing.
    text = settings_read_text(big.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    std::free(text);
}

std::vector<std::string> dump_of(const std::string &text) {
    auto entries = ini_parse_flat(text.c_str());
    return settings_dump_lines(entries, "x.ini");
}

TEST(SettingsDump, LinesGroupItemsBySection) {
    std::string text = "[General]\n";
    std::vector<std::string> items;
    for (int i = 0; i < 100; i++) {
        text += "key" + std::to_string(i) + " = value" + std::to_string(i) + "\n";
        // The section tag stands before the first item alone: settings_dump_lines writes it when
        // the section changes and does not repeat it at the start of a new line.
        items.push_back((i == 0 ? "[General] key" : "key") + std::to_string(i) + "=value" + std::to_string(i));
    }
    std::vector<std::string> lines = dump_of(text);
    ASSERT_GT(lines.size(), 4u);
    std::string all;
    for (const std::string &l : lines) {
        EXPECT_LE(l.size(), 200u) << l;
        // Joining the lines with the separator used inside them gives back one flat list, so the
        // comparison does not depend on where the lines were broken.
        all += (all.empty() ? "" : ", ") + l;
    }
    std::string want;
    for (const std::string &i : items)
        want += (want.empty() ? "" : ", ") + i;
    EXPECT_EQ(all, want);
    // A line is only started when the next item would not fit.
    for (size_t i = 0; i + 1 < lines.size(); i++) {
        // If the next line holds a single item, find gives npos and substr takes all of it. The 2
        // added below is the ", " that would have joined the item to line i.
        std::string next = lines[i + 1].substr(0, lines[i + 1].find(", "));
        EXPECT_GT(lines[i].size() + 2 + next.size(), 200u);
    }

    // Sections are not merged: General comes back after native and gets its tag a second time.
    EXPECT_EQ(dump_of("[General]\na=1\n[native]\nb=2\nc=3\n[General]\nd=4\n"),
              std::vector<std::string>{"[General] a=1, [native] b=2, c=3, [General] d=4"});
    EXPECT_EQ(dump_of("top=1\n[x y]\nk=2\nj=3\n"), std::vector<std::string>{"[] top=1, [x y] k=2, j=3"});

    // An item longer than a line stands alone on its own.
    std::string long_item = std::string(100, 'k') + "=" + std::string(150, 'v');
    // The long item has 100 + 1 + 150 = 251 characters, over the limit of 200, and is kept whole
    // rather than cut. c=2 has no tag because the section has not changed.
    EXPECT_EQ(dump_of("[s]\na=1\n" + long_item + "\nc=2\n"),
              (std::vector<std::string>{"[s] a=1", long_item, "c=2"}));
}

TEST(SettingsDump, RoomCodesAreMaskedWhereverTheyStand) {
    EXPECT_EQ(dump_of("[General]\nroom_code=ABCDEF\n"), std::vector<std::string>{"[General] room_code=AB...."});
    // A code of one or two characters becomes just dots, as showing its first two would show all
    // of it. There are four dots whatever the length, and an empty code stays empty.
    EXPECT_EQ(dump_of("[General]\nroom_code=AB\nroom_code=C\nroom_code=\n"),
              std::vector<std::string>{"[General] room_code=...., room_code=...., room_code="});
    EXPECT_EQ(dump_of("room_code=SECRET1\n[General]\nx=1\n"),
              std::vector<std::string>{"[] room_code=SE...., [General] x=1"});
    EXPECT_EQ(dump_of("[General]\n[a]x\nroom_code=SECRET1\n[native]\nroom_code = QWERTY\n"),
              std::vector<std::string>{"[a] room_code=SE...., [native] room_code=QW...."});
    // The mask counts UTF-8 characters, not bytes: the two letters kept here take four bytes. In
    // the next check the same four bytes are the whole code, so none of it is shown.
    EXPECT_EQ(settings_mask_room_code("\xC3\x91\xC3\xB1xyz"), "\xC3\x91\xC3\xB1....");
    EXPECT_EQ(settings_mask_room_code("\xC3\x91\xC3\xB1"), "....");
    EXPECT_EQ(settings_mask_room_code(""), "");
}

TEST(SettingsDump, NoEntriesSaysSoAndTheLogHasItsPrefix) {
    kdtest::TempTree tree;
    std::string missing = tree.path() + "/missing.ini";
    EXPECT_EQ(settings_dump_lines(missing.c_str()), std::vector<std::string>{"none in " + missing + " (the defaults)"});
    EXPECT_EQ(settings_dump_lines(nullptr), std::vector<std::string>{"none in (no file) (the defaults)"});

    std::string path = tree.path() + "/s.ini";
    write_all(path, "[General]\nframe_rate=60\nroom_code=ZZTOP9\n");
    testing::internal::CaptureStderr();
    settings_log_dump(path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "settings: [General] frame_rate=60, room_code=ZZ....\n");
}

TEST(SettingsDiff, ChangeTable) {
    struct Case {
        const char *name;
        const char *before, *after;
        std::string want;
    };
    // Changed and new keys come first, in the order of the later text, then the removed ones in
    // the order of the earlier text. The first value of a repeated key counts: a is 1 on both
    // sides in the third case, so its second values 2 and 3 are not reported. A null text stands
    // for a file that does not exist, and an empty old value leaves two spaces before the arrow.
    const Case cases[] = {
        {"two changes", "[General]\nframe_rate=60\nhdr=false\nx=1\n", "[General]\nframe_rate=120\nhdr=true\nx=1\n",
         "[General] frame_rate 60 -> 120; [General] hdr false -> true"},
        {"nothing changed", "[General]\na=1\n", "[General]\r\na = 1\r\n", ""},
        {"new, changed, removed; duplicates count once", "[s]\na=1\na=2\nb=1\nc=1\nc=5\n",
         "[s]\na=1\na=3\nb=2\nd=1\nd=2\n", "[s] b 1 -> 2; [s] d (new) -> 1; [s] c 1 -> (removed)"},
        {"a created file", nullptr, "[General]\na=1\nb=2\n", "[General] a (new) -> 1; [General] b (new) -> 2"},
        {"a vanished file", "[General]\na=1\n", nullptr, "[General] a 1 -> (removed)"},
        {"both missing", nullptr, nullptr, ""},
        {"a key moving section", "[a]\nk=1\n", "[b]\nk=1\n", "[b] k (new) -> 1; [a] k 1 -> (removed)"},
        {"room codes compare raw, print masked", "[General]\nroom_code=ABCDEF\n", "[General]\nroom_code=ABXYZW\n",
         "[General] room_code AB.... -> AB...."},
        {"short room codes", "[General]\nroom_code=AB\n", "[General]\nroom_code=C\n",
         "[General] room_code .... -> ...."},
        {"room code set and cleared", "[native]\nroom_code=\n", "[native]\nroom_code=QWERTY\n[n]\nroom_code=x\n",
         "[native] room_code  -> QW....; [n] room_code (new) -> ...."},
        {"room codes outside General", "[a]x\nroom_code=SECRET1\n", "room_code=SECRET2\n",
         "[] room_code (new) -> SE....; [a] room_code SE.... -> (removed)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(settings_diff_text(c.before, c.after), c.want) << c.name;
}

TEST(SettingsDiff, TheTextIsCutAt1199Characters) {
    std::string before = "[General]\n", after = "[General]\n";
    for (int i = 0; i < 100; i++) {
        before += "k" + std::to_string(i) + "=old\n";
        after += "k" + std::to_string(i) + "=new\n";
    }
    // All 100 changes would take 23 + 9 * 25 + 90 * 26 = 2588 characters, so the limit falls
    // inside an item and the text simply stops there.
    std::string text = settings_diff_text(before.c_str(), after.c_str());
    ASSERT_EQ(text.size(), 1199u);
    std::string item0 = "[General] k0 old -> new";
    EXPECT_EQ(text.rfind(item0 + "; [General] k1 old -> new; ", 0), 0u);
    // 23 + 9 * 25 + 36 * 26 characters of whole items, then 15 of the next.
    EXPECT_EQ(text.substr(text.size() - 15), "; [General] k46");
    EXPECT_NE(text.find("[General] k45 old -> new; "), std::string::npos);
    testing::internal::CaptureStderr();
    settings_log_diff(before.c_str(), after.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "settings: changed: " + text + "\n");
    testing::internal::CaptureStderr();
    // Equal texts print nothing at all, not even the prefix.
    settings_log_diff(before.c_str(), before.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
