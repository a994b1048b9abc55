// The INI document: placement of set keys, value syntax, numbers, saving.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "main/ini.h"
#include "main/settings.h"
#include "main/settings_support.h"
#include "support/harness.h"

using namespace settings_test;

namespace {

// Ends each line with a line feed, the last one too, so an expected text cannot tell whether the
// input's last line was terminated.
std::string joined(const IniFile &doc) {
    std::string s;
    for (const std::string &l : doc.lines)
        s += l + "\n";
    return s;
}

// One edit of a parsed document: input is parsed, change is applied to it, and the joined lines
// must equal expected. The name only labels a failure.
struct PlacementCase {
    const char *name;
    const char *input;
    std::function<void(IniFile &)> change;
    const char *expected;
};

TEST(IniDocument, SetPlacesLinesWhereTheyBelong) {
    // The first line holding the key is rewritten in place, whichever run of the section it is in.
    // A missing key goes to the section's last run, ahead of its trailing empty lines. General
    // also covers lines above the first header, so it gets a header of its own only when there are
    // no such lines.
    const PlacementCase cases[] = {
        {"General above a first header", "[native]\nx=1\n",
         [](IniFile &d) { ini_set_raw(d, "General", "k", "v"); }, "[General]\nk=v\n\n[native]\nx=1\n"},
        {"General into the headerless leading run", "# c\n[native]\nx=1\n",
         [](IniFile &d) { ini_set_raw(d, "General", "k", "v"); }, "# c\nk=v\n[native]\nx=1\n"},
        {"General into an empty document", "",
         [](IniFile &d) { ini_set_raw(d, "General", "k", "v"); }, "[General]\nk=v\n\n"},
        {"new section after a non-empty last line", "a=1\n",
         [](IniFile &d) { ini_set_raw(d, "game_mods", "order", "x"); }, "a=1\n\n[game_mods]\norder=x\n"},
        {"new section after an empty last line", "a=1\n\n",
         [](IniFile &d) { ini_set_raw(d, "game_mods", "order", "x"); }, "a=1\n\n[game_mods]\norder=x\n"},
        {"a duplicate key rewrites the first line only", "[s]\nk=1\nk=2\n",
         [](IniFile &d) { ini_set_raw(d, "s", "k", "9"); }, "[s]\nk=9\nk=2\n"},
        {"a new key goes before trailing empty lines", "[s]\na=1\n\n\n[t]\nb=2\n",
         [](IniFile &d) { ini_set_raw(d, "s", "c", "3"); }, "[s]\na=1\nc=3\n\n\n[t]\nb=2\n"},
        {"a new key goes into the last run of a repeated section", "[s]\na=1\n[t]\n[s]\nb=2\n",
         [](IniFile &d) { ini_set_raw(d, "s", "c", "3"); }, "[s]\na=1\n[t]\n[s]\nb=2\nc=3\n"},
        {"an existing key in an earlier run is rewritten there", "[s]\na=1\n[t]\n[s]\nb=2\n",
         [](IniFile &d) { ini_set_raw(d, "s", "a", "7"); }, "[s]\na=7\n[t]\n[s]\nb=2\n"},
        {"a run of only empty lines takes the key first", "[s]\n\n\n",
         [](IniFile &d) { ini_set_raw(d, "s", "a", "1"); }, "[s]\na=1\n\n\n"},
        {"a hash line holding = is a key line", "#k=1\n",
         [](IniFile &d) { ini_set_raw(d, "General", "#k", "2"); }, "#k=2\n"},
        {"keys are matched trimmed, the line is rewritten plain", "[s]\n  k \t=  1 \n",
         [](IniFile &d) { ini_set_raw(d, "s", "k", "2"); }, "[s]\nk=2\n"},
        {"a header is matched verbatim inside its brackets", " [ s ] \nk=1\n",
         [](IniFile &d) { ini_set_raw(d, " s ", "k", "2"); }, " [ s ] \nk=2\n"},
        {"[a]x is no header", "[a]x\nk=1\n",
         [](IniFile &d) { ini_set_raw(d, "General", "k", "2"); }, "[a]x\nk=2\n"},
        {"keys are case-sensitive", "[s]\nK=1\n",
         [](IniFile &d) { ini_set_raw(d, "s", "k", "2"); }, "[s]\nK=1\nk=2\n"},
        {"lists: empty, one empty text, an item holding a comma", "",
         [](IniFile &d) {
             // An empty list needs a marker of its own, because a bare "a=" is what a list of one
             // empty text becomes.
             ini_set_list(d, "m", "a", {});
             ini_set_list(d, "m", "b", {""});
             // The comma forces quotes so that the item is not split on reading, and a leading @
             // is doubled to keep it apart from markers such as @Invalid().
             ini_set_list(d, "m", "c", {"x", "y,z", "@p"});
         },
         "[m]\na=@Invalid()\nb=\nc=x, \"y,z\", @@p\n"},
        {"numbers", "",
         [](IniFile &d) {
             ini_set_number(d, "n", "a", 60);
             ini_set_number(d, "n", "b", 0.75);
             // Whole numbers are written as integers only below 9e15 in size; from there on, and
             // for fractions, nine significant digits are used. That is why 9e15 itself comes out
             // as 9e+15.
             ini_set_number(d, "n", "c", 1e16);
             ini_set_number(d, "n", "d", 9e15);
             // The largest whole number still written in full. Nine significant digits would turn
             // it into 9e+15, a different value.
             ini_set_number(d, "n", "e", 8999999999999999.0);
             // Minus zero counts as a whole number and loses its sign.
             ini_set_number(d, "n", "f", -0.0);
             // Widened to double, 0.6f is about 0.6000000238, and nine digits keep enough of it to
             // get the same float back.
             ini_set_number(d, "n", "g", double(0.6f));
             ini_set_bool(d, "n", "h", false);
         },
         "[n]\na=60\nb=0.75\nc=1e+16\nd=9e+15\ne=8999999999999999\nf=0\ng=0.600000024\nh=false\n"},
    };
    for (const PlacementCase &c : cases) {
        // The first argument is the path a save would go to; these documents stay in memory.
        IniFile doc = ini_parse_text("", c.input);
        c.change(doc);
        EXPECT_EQ(joined(doc), c.expected) << c.name;
    }
}

TEST(IniDocument, FindGivesTheFirstRawValueOrNothing) {
    // Holds the awkward shapes together: keys above any header, a comment without =, a semicolon
    // line that has one, a repeated key, a bracketed line that is no header, and CRLF endings. The
    // carriage return after [t] must go, or that line would not end in its bracket.
    IniFile doc = ini_parse_text("", "a=1\n# c\n;x = y\n[s]\nk = two words \nk=2\n[a]x\nq=3\n[t]\r\nr= \" v \"\r\n");
    EXPECT_EQ(ini_find(doc, "General", "a"), "1");
    // A leading semicolon does not make a comment of a line holding =; the semicolon is part of
    // the key.
    EXPECT_EQ(ini_find(doc, "General", ";x"), "y");
    EXPECT_EQ(ini_find(doc, "s", "k"), "two words");
    EXPECT_EQ(ini_find(doc, "s", "q"), "3"); // "[a]x" did not open a section
    EXPECT_EQ(ini_find(doc, "t", "r"), "\" v \"");
    EXPECT_EQ(ini_find(doc, "a", "q"), std::nullopt);
    // A lookup stays within the section asked for: General is not a fallback for the others, nor
    // they for it.
    EXPECT_EQ(ini_find(doc, "General", "k"), std::nullopt);
    EXPECT_EQ(ini_find(doc, "s", "a"), std::nullopt);
    // ini_find returns the quotes as written, while ini_get_string removes them and keeps the
    // blanks they protect.
    EXPECT_EQ(ini_get_string(doc, "t", "r", "d"), " v ");
}

// A line feed ends a line rather than starting one, so "a\n\n" gives two lines and not three, and
// an unterminated last line still counts. Only the carriage return directly before a line feed is
// dropped: of the two after b=2 one stays, as does the one inside c\rd.
TEST(IniDocument, LinesSplitAtLineFeedsAndLoseOneCarriageReturn) {
    EXPECT_EQ(ini_parse_text("", "a=1\r\nb=2\r\r\nc\rd\n").lines,
              (std::vector<std::string>{"a=1", "b=2\r", "c\rd"}));
    EXPECT_EQ(ini_parse_text("", "a\nb").lines, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ini_parse_text("", "a\n\n").lines, (std::vector<std::string>{"a", ""}));
    EXPECT_TRUE(ini_parse_text("", "").lines.empty());
}

// Escapes read as many digits as follow: \101 is octal 65, the letter A. Numbers past 0x10FFFF
// become U+FFFD however long they are, so the sum must not wrap round. No digits at all gives a
// zero byte, and an unknown escape such as \q vanishes together with its letter.
TEST(IniValues, UnescapeTable) {
    struct Case {
        std::string raw;
        // Even an empty raw value gives one empty item here. Turning that into an empty list is
        // left to ini_get_list.
        std::vector<std::string> items;
    };
    // Blanks around an item are trimmed unless quotes or an escape produced them: "a\x20  ,b"
    // keeps the escaped blank and loses the two plain ones. A comma inside quotes does not split,
    // even when the closing quote is absent.
    const Case cases[] = {
        {"\\x41", {"A"}},
        {"\\101", {"A"}},
        {"\\x263A", {"\xE2\x98\xBA"}},
        {"\\x1F600", {"\xF0\x9F\x98\x80"}},
        {"\\x10FFFF", {"\xF4\x8F\xBF\xBF"}},
        {"\\x110000", {"\xEF\xBF\xBD"}},
        {"\\x" + std::string(40, 'F'), {"\xEF\xBF\xBD"}},
        {"\\7777777777777777777", {"\xEF\xBF\xBD"}},
        {"\\x", {std::string(1, '\0')}},
        {"a\\xg", {std::string("a\0g", 3)}},
        {"a\\qb", {"ab"}},
        {"a\\", {"a"}},
        {"\\a\\b\\f\\n\\r\\t\\v\\\"\\?\\'\\\\", {"\a\b\f\n\r\t\v\"?'\\"}},
        {"", {""}},
        {"   ", {""}},
        {"a, b", {"a", "b"}},
        {" x  ,\t y ", {"x", "y"}},
        {"a,", {"a", ""}},
        {",", {"", ""}},
        {"\"a, b\"", {"a, b"}},
        {"\"a \" ,b", {"a ", "b"}},
        {"\"x\"  y", {"xy"}},
        {"a\\x20  ,b", {"a ", "b"}},
        {"a\\t", {"a\t"}},
        {"\"unterminated, still one", {"unterminated, still one"}},
        {"90 fps", {"90 fps"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ini_unescape_list(c.raw), c.items) << c.raw;
}

// Outer blanks, commas, semicolons and equals signs put the text in quotes; backslashes, quotes
// and control characters are escaped instead. UTF-8 bytes pass through unchanged.
TEST(IniValues, StringsRoundTripThroughTheirRawForm) {
    struct Case {
        std::string text;
        std::string raw;
    };
    // After \x1 the letters a, b and c are escaped as well, since the reader would take them as
    // more hex digits; g is not one and stays plain. The C++ literals are split after such an
    // escape for the same reason.
    const Case cases[] = {
        {" lead", "\" lead\""},
        {"trail ", "\"trail \""},
        {"a,b", "\"a,b\""},
        {"semi;colon", "\"semi;colon\""},
        {"eq=ual", "\"eq=ual\""},
        {"back\\slash", "back\\\\slash"},
        {"q\"uote", "q\\\"uote"},
        {"@at", "@@at"},
        {"@@two", "@@@two"},
        {"tab\tnl\n", "tab\\tnl\\n"},
        {"\x7f", "\\x7f"},
        {std::string("\0", 1), "\\x0"},
        // A hex digit after a "\x" escape would join its number.
        {"\x01" "abc", "\\x1\\x61\\x62\\x63"},
        {"\x1f" "g9", "\\x1fg9"},
        {"\xC3\x91" "and\xC3\xBA", "\xC3\x91" "and\xC3\xBA"},
        {"", ""},
        {"plain", "plain"},
    };
    for (const Case &c : cases) {
        // A new document for each text, so the value is found only if this very call wrote it.
        IniFile doc;
        ini_set_string(doc, "s", "k", c.text);
        EXPECT_EQ(ini_find(doc, "s", "k"), c.raw) << c.text;
        // The fallback differs from every text in the table, so it cannot pass for a value that
        // was read.
        EXPECT_EQ(ini_get_string(doc, "s", "k", "fallback"), c.text) << c.raw;
    }
}

TEST(IniValues, GettersAndTheirFallbacks) {
    // One key for each accepted or refused spelling. The getters share a pattern: a missing or
    // unusable value gives the caller's fallback, while a list has none and comes back empty.
    IniFile doc = ini_parse_text("", "[s]\n"
                                     "two=a, b\n"
                                     "quoted=\"a, b\"\n"
                                     "at=@one\n"
                                     "invalid=@Invalid()\n"
                                     "empty=\n"
                                     "t1=true\nt2=1\nf1=false\nf2=0\nb1=TRUE\nb2=yes\nb3=1 \n"
                                     "n1=90 fps\nn2=abc\nn3=nan\nn4=inf\nn5=-inf\nn6=1e999\nn7=-1e999\n"
                                     "n8=infinity\nn9=0x10\nn10=.5\nn11=1e-400\nn12=a, 1\n");
    // An unquoted comma makes two items, which is not one string, so the fallback is returned. The
    // quoted form is a single item.
    EXPECT_EQ(ini_get_string(doc, "s", "two", "d"), "d");
    EXPECT_EQ(ini_get_string(doc, "s", "quoted", "d"), "a, b");
    // A single @ before an ordinary word is kept. The writer would have produced @@one, which
    // reads back as the same text.
    EXPECT_EQ(ini_get_string(doc, "s", "at", "d"), "@one");
    EXPECT_EQ(ini_get_string(doc, "s", "missing", "d"), "d");
    // A key that is present but empty is an answer of its own and does not give way to the
    // fallback.
    EXPECT_EQ(ini_get_string(doc, "s", "empty", "d"), "");
    EXPECT_EQ(ini_get_list(doc, "s", "invalid"), std::vector<std::string>{});
    EXPECT_EQ(ini_get_list(doc, "s", "empty"), std::vector<std::string>{});
    EXPECT_EQ(ini_get_list(doc, "s", "missing"), std::vector<std::string>{});
    EXPECT_EQ(ini_get_list(doc, "s", "two"), (std::vector<std::string>{"a", "b"}));

    // Trying both fallbacks tells a value that was understood from one that was ignored: an
    // accepted spelling gives the same answer twice, a refused one follows the fallback. TRUE is
    // refused because case matters.
    for (bool fallback : {false, true}) {
        EXPECT_TRUE(ini_get_bool(doc, "s", "t1", fallback));
        EXPECT_TRUE(ini_get_bool(doc, "s", "t2", fallback));
        EXPECT_FALSE(ini_get_bool(doc, "s", "f1", fallback));
        EXPECT_FALSE(ini_get_bool(doc, "s", "f2", fallback));
        EXPECT_EQ(ini_get_bool(doc, "s", "b1", fallback), fallback);
        EXPECT_EQ(ini_get_bool(doc, "s", "b2", fallback), fallback);
        EXPECT_EQ(ini_get_bool(doc, "s", "missing", fallback), fallback);
    }
    EXPECT_TRUE(ini_get_bool(doc, "s", "b3", false)); // the raw value is trimmed

    // Text after a leading number is ignored, so "90 fps" reads as 90.
    EXPECT_EQ(ini_get_number(doc, "s", "n1", -1), 90);
    // Infinities and NaN are refused whether spelled out or reached by overflow, as with 1e999, so
    // callers get only finite numbers from a file. None of these texts spells -1, so that result
    // can only be the fallback.
    for (const char *key : {"n2", "n3", "n4", "n5", "n6", "n7", "n8", "n12", "missing"})
        EXPECT_EQ(ini_get_number(doc, "s", key, -1), -1) << key;
    EXPECT_EQ(ini_get_number(doc, "s", "n9", -1), 16);
    EXPECT_EQ(ini_get_number(doc, "s", "n10", -1), 0.5);
    // Underflow is not treated like overflow: a number too small for a double becomes 0 and is
    // accepted.
    EXPECT_EQ(ini_get_number(doc, "s", "n11", -1), 0);

    // A list written and read back keeps its items.
    IniFile out;
    // Each item after the first needs care in writing: a comma, an outer blank, a leading @, and
    // an empty text, which survives here because the comma before it marks its place.
    const std::vector<std::string> items = {"a", "b, c", " d", "@e", ""};
    ini_set_list(out, "m", "l", items);
    EXPECT_EQ(ini_get_list(out, "m", "l"), items);
    ini_set_list(out, "m", "one_empty", {""});
    // One empty text does not survive: it is written as a bare "one_empty=", which ini_get_list
    // reads as no items.
    EXPECT_EQ(ini_get_list(out, "m", "one_empty"), std::vector<std::string>{});
}

// Python's printf-style formatting is an implementation nobody here wrote.
const char *kNumberScript = R"PY(
import random, struct
rng = random.Random(77)
vals = [0.0, -0.0, 5e-324, 1e-310, 1e308, -1e308, 9e15, -9e15, 1e16, 2.0**53, 0.75, 0.1]
for k in range(1, 60):
    vals += [9e15 - k, 9e15 + k * 2, -(9e15 - k), float(rng.randrange(-10**15, 10**15))]
for _ in range(2500):
    kind = rng.randrange(4)
    if kind == 0:
        v = rng.uniform(-1000, 1000)
    elif kind == 1:
        v = rng.uniform(-1, 1) * 10.0 ** rng.randint(-300, 300)
    elif kind == 2:
        v = struct.unpack('<f', struct.pack('<f', rng.uniform(-1e6, 1e6)))[0]
    else:
        v = float(rng.randint(-10**17, 10**17))
    vals.append(v)
for v in vals:
    text = ('%d' % v) if (v == int(v) and abs(v) < 9e15) else ('%.9g' % v)
    print(struct.pack('<d', v).hex(), text)
)PY";

// Python prints each double as the hex of its eight bytes next to the text it expects. The hex
// carries the exact bits, so no decimal reading stands between the two formatters. Its seed is
// fixed, so the values are the same on each run.
TEST(IniNumbers, WriterAgreesWithPythonPrintf) {
    kdtest::TempTree tree;
    std::istringstream in(run_python(tree.path(), kNumberScript));
    std::string hex, want;
    int count = 0;
    while (in >> hex >> want) {
        std::string bytes = hex_decode(hex);
        double v;
        // The script packs little-endian, so the plain copy needs a host of the same byte order.
        std::memcpy(&v, bytes.data(), sizeof v);
        EXPECT_EQ(ini_format_number(v), want) << hex;
        count++;
    }
    // The script makes 12 + 59 * 4 + 2500 = 2748 values. The count catches a script that failed or
    // stopped early, when the loop would otherwise pass with little or nothing compared.
    EXPECT_GT(count, 2700);
}

// Nine significant digits are enough to identify any 32-bit float, even after the detour through
// double. Random bit patterns reach tiny and huge exponents that a range of ordinary values would
// miss.
TEST(IniNumbers, EveryFloatReadsBackBitForBit) {
    std::mt19937 rng(5);
    int checked = 0;
    for (int i = 0; i < 20000; i++) {
        uint32_t bits = rng();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        // Infinities and NaN have no text that the reader accepts. They are about 1 pattern in
        // 256, some 80 of the 20000, so well over 19000 remain.
        if (!std::isfinite(f))
            continue;
        std::string text = ini_format_number(double(f));
        double back;
        // Has to be fatal, since back holds nothing usable when parsing fails.
        ASSERT_TRUE(ini_parse_number(text.c_str(), &back)) << text;
        float g = float(back);
        uint32_t got;
        // Comparing bits rather than floats also catches a lost sign on zero, which == would let
        // through.
        std::memcpy(&got, &g, sizeof got);
        EXPECT_EQ(got, bits) << text;
        checked++;
    }
    EXPECT_GT(checked, 19000);
}

TEST(IniNumbers, ACommaDecimalLocaleChangesNothing) {
    const char *names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"};
    const char *set = nullptr;
    // The loop stops at the first name that is installed and leaves that locale active. A failed
    // setlocale changes nothing.
    for (const char *n : names)
        if ((set = std::setlocale(LC_ALL, n)))
            break;
    if (!set)
        GTEST_SKIP() << "no comma-decimal locale installed";
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.2f", 0.75);
    // A locale can be present under its name without a comma as decimal point, and the test would
    // then prove nothing. It is reset before skipping, because the skip leaves the function.
    if (std::string(probe) != "0,75") {
        std::setlocale(LC_ALL, "C");
        GTEST_SKIP() << "locale does not use a comma";
    }
    // Everything that writes or reads a number runs while the comma is active, and the results are
    // only stored. They are checked once the locale is back to C, so a failure cannot leave it
    // changed.
    IniFile doc;
    ini_set_number(doc, "n", "a", 0.75);
    ini_set_number(doc, "n", "b", 1e-20);
    std::string a = ini_find(doc, "n", "a").value_or(""), b = ini_find(doc, "n", "b").value_or("");
    double back_a = ini_get_number(doc, "n", "a", -1), back_b = ini_get_number(doc, "n", "b", -1);

    kdtest::TempTree tree;
    std::string path = tree.path() + "/user/kd/settings.ini";
    Settings s;
    s.hud_scale = 0.75f;
    settings_write(s, path.c_str());
    Settings r;
    settings_parse(r, path.c_str());
    std::string file = read_all(path);
    std::setlocale(LC_ALL, "C");

    EXPECT_EQ(a, "0.75");
    EXPECT_EQ(b, "1e-20");
    EXPECT_EQ(back_a, 0.75);
    EXPECT_EQ(back_b, 1e-20);
    EXPECT_NE(file.find("\nhud_scale=0.75\n"), std::string::npos);
    // This value was never set here, so it is the default of Settings. The leading line feed ties
    // the match to the start of a line.
    EXPECT_NE(file.find("\nminimap_size=1.14999998\n"), std::string::npos);
    EXPECT_EQ(r.hud_scale, 0.75f);
}

// configparser only where its rules and ours agree: plain unique headers,
// unindented key lines, comments, empty lines, LF or CRLF.
const char *kConfigParserScript = R"PY(
import configparser, os, random, sys
def parse(path):
    with open(path, newline=None, encoding='utf-8', errors='surrogateescape') as f:
        text = f.read()
    for line in text.split('\n'):
        s = line.strip()
        if s.startswith('['):
            break
        if '=' in s and not s.startswith(('#', ';')):
            text = '[General]\n' + text
            break
    cp = configparser.ConfigParser(interpolation=None, delimiters=('=',), strict=True)
    cp.optionxform = str
    cp.read_string(text)
    print('F', os.path.basename(path))
    for sec in cp.sections():
        for k, v in cp.items(sec, raw=True):
            print('K', sec.encode('utf-8', 'surrogateescape').hex(), k.encode('utf-8', 'surrogateescape').hex(),
                  v.encode('utf-8', 'surrogateescape').hex() or '-')
def text(rng, alphabet, lo, hi):
    return ''.join(rng.choice(alphabet) for _ in range(rng.randint(lo, hi)))
def generate(folder):
    rng = random.Random(4242)
    key_first = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-'
    key_rest = key_first + ' #;[]'
    value_chars = key_rest + '=,"\\@!$%&/()\'' + '\u00e9\u00d1'
    names = []
    for n in range(150):
        lines = []
        sections = rng.sample(['General', 'native', 'native_controls', 'game_mods', 'x y', 'Native', 's1', 's2'],
                              rng.randint(0, 5))
        if rng.random() < 0.4:
            sections = [None] + [s for s in sections if s != 'General']
        for sec in sections:
            if sec is not None:
                lines.append('[' + sec + ']')
            used = set()
            for _ in range(rng.randint(0, 12)):
                kind = rng.randrange(6)
                if kind == 0:
                    lines.append(rng.choice('#;') + text(rng, value_chars, 0, 20))
                elif kind == 1:
                    lines.append('')
                else:
                    key = rng.choice(key_first) + text(rng, key_rest, 0, 10)
                    key = key.rstrip(' ')
                    if key in used:
                        continue
                    used.add(key)
                    value = text(rng, value_chars + '  ', 0, 30)
                    lines.append(key + rng.choice(['', ' ', '\t', '  ']) + '=' + rng.choice(['', ' ', '\t']) + value
                                 + rng.choice(['', '', ' ', '\t']))
        end = rng.choice(['\n', '\r\n'])
        name = 'g%03d.ini' % n
        with open(os.path.join(folder, name), 'w', newline='', encoding='utf-8') as f:
            f.write(end.join(lines) + (end if lines else ''))
        names.append(name)
    return names
if sys.argv[1] == 'gen':
    for name in generate(sys.argv[2]):
        parse(os.path.join(sys.argv[2], name))
else:
    for path in sys.argv[2:]:
        parse(path)
)PY";

struct ParsedKey {
    std::string section, key, value;
};

// Reads the script's output: "F name" starts a file and each "K section key value" adds to it. The
// three fields are hex because names and values may hold blanks, at which >> would split them.
std::map<std::string, std::vector<ParsedKey>> read_parsed(const std::string &out) {
    std::map<std::string, std::vector<ParsedKey>> files;
    std::istringstream in(out);
    std::string tag, current;
    while (in >> tag) {
        if (tag == "F") {
            in >> current;
            // Indexing creates the entry, so a file without a single key is still counted among
            // the 150.
            files[current];
        } else {
            std::string s, k, v;
            in >> s >> k >> v;
            // A dash stands for an empty value. With nothing printed, >> would take the next
            // line's tag as the value.
            files[current].push_back({hex_decode(s), hex_decode(k), v == "-" ? "" : hex_decode(v)});
        }
    }
    return files;
}

// Looks up every key that Python found and compares raw values, quotes and escapes included. A key
// that only ini_load sees goes unnoticed, apart from the absent names tried at the end.
void expect_same_keys(const std::string &path, const std::vector<ParsedKey> &keys) {
    IniFile doc = ini_load(path);
    std::set<std::string> sections;
    for (const ParsedKey &k : keys) {
        EXPECT_EQ(ini_find(doc, k.section, k.key), k.value) << path << " [" << k.section << "] " << k.key;
        sections.insert(k.section);
    }
    for (const std::string &s : sections)
        EXPECT_EQ(ini_find(doc, s, "absent key"), std::nullopt) << path;
    EXPECT_EQ(ini_find(doc, "no such section", "widescreen"), std::nullopt) << path;
}

TEST(IniDocument, AgreesWithPythonConfigParser) {
    kdtest::TempTree tree;
    std::string folder = tree.path();
    // With "gen" the script writes 150 files from a fixed seed and prints how configparser reads
    // them. Both words of the argument string reach it through sys.argv.
    auto files = read_parsed(run_python(folder, kConfigParserScript, "gen " + folder));
    ASSERT_EQ(files.size(), 150u);
    std::string written;
    Settings s;
    // Holds a comma, quotes and an @, so the written line needs quoting and escapes that both
    // readers must take apart at the same places.
    s.player_name = "Ana, \"the\" @best";
    s.hud_scale = 0.8f;
    for (const auto &[name, keys] : files) {
        std::string path = folder + "/" + name;
        expect_same_keys(path, keys);
        // Writes into the file that is already there, so the settings join its random sections and
        // keys instead of replacing them.
        ASSERT_TRUE(settings_write(s, path.c_str()));
        written += " " + path;
    }
    // The parser is strict and raises on a repeated section or key. Getting all 150 files back
    // therefore also shows that the writer used existing sections rather than adding a second
    // header.
    auto after = read_parsed(run_python(folder, kConfigParserScript, "parse" + written));
    ASSERT_EQ(after.size(), 150u);
    for (const auto &[name, keys] : after) {
        // Compares the two readers on the rewritten file. What the old keys held before the write
        // is not compared.
        expect_same_keys(folder + "/" + name, keys);
        // The old keys are all still there beside the 72 new ones.
        EXPECT_GE(keys.size(), files[name].size() + 72) << name;
    }
}

// ReachesTheDiskBeforeTheRenameAndTheFolderAfter runs this test again by name and searches its
// trace for s.ini, so the test name and the file name must change together with it.
TEST(IniSave, WritesLineFeedsAndKeepsEveryLine) {
    kdtest::TempTree tree;
    std::string path = tree.path() + "/s.ini";
    write_all(path, "a = 1\r\n# c\r\n\r\n[x]\nb=2");
    IniFile doc = ini_load(path);
    // ini_load records where the document came from, and ini_save takes its target from there.
    EXPECT_EQ(doc.path, path);
    ASSERT_TRUE(ini_save(doc));
    // Blanks around =, the comment and the empty line come back as they were. Only the line ends
    // change, and the unterminated last line gains one.
    EXPECT_EQ(read_all(path), "a = 1\n# c\n\n[x]\nb=2\n");
    EXPECT_FALSE(exists(path + ".tmp"));
    // A missing file is not an error and loads as an empty document, which suits a first start.
    EXPECT_TRUE(ini_load(tree.path() + "/missing.ini").lines.empty());
}

// strace watches a save from outside: the temporary's bytes are synced
// before the rename, and the folder is synced after it, so a power loss
// right after a save cannot leave an empty settings file.
TEST(IniSave, ReachesTheDiskBeforeTheRenameAndTheFolderAfter) {
    kdtest::TempTree tree;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink does not terminate what it writes, which is why one byte was held back above.
    self[n] = '\0';
    const std::string trace = tree.path() + "/trace";
    // Runs this same test binary again, limited to one test, with only the four system calls of
    // interest traced. Child processes are followed, and the trace goes to a file so that it does
    // not mix with the test's output.
    kdtest::RunResult r = kdtest::run_process(
        "/usr/bin/strace",
        {"-f", "-e", "trace=openat,fsync,rename,close", "-o", trace, self,
         "--gtest_filter=IniSave.WritesLineFeedsAndKeepsEveryLine"},
        {{"PATH", "/usr/bin:/bin"}}, tree.path(), kdtest::RunOptions{60});
    ASSERT_EQ(r.status, 0) << r.err << r.out;

    std::istringstream lines(kdtest::read_whole_file(trace));
    std::string tmp_fd, dir_fd, folder;
    // Each step waits for one call and skips all other lines, so only the order counts. Reaching
    // done means that all five calls appeared, one after the other, and succeeded.
    enum { opening, syncing, renaming, opening_folder, syncing_folder, done } step = opening;
    std::smatch m;
    for (std::string line; std::getline(lines, line) && step != done;) {
        if (step == opening &&
            std::regex_search(line, m, std::regex("openat\\(AT_FDCWD, \"(.*)/s\\.ini\\.tmp\", O_WRONLY.* = ([0-9]+)$"))) {
            // The traced process makes its own temporary tree, so the folder is known only from
            // this line. The matches point into line and are copied out before the next getline
            // overwrites it.
            folder = m[1];
            tmp_fd = m[2];
            step = syncing;
        } else if (step == syncing && std::regex_search(line, m, std::regex("fsync\\(([0-9]+)\\) += 0$")) &&
                   m[1] == tmp_fd) {
            step = renaming;
        } else if (step == syncing && line.find("rename(") != std::string::npos) {
            break; // renamed before the bytes were synced
        } else if (step == renaming && line.find("rename(\"" + folder + "/s.ini.tmp\", \"" + folder + "/s.ini\") = 0") !=
                                           std::string::npos) {
            step = opening_folder;
        } else if (step == opening_folder &&
                   std::regex_search(line, m, std::regex("openat\\(AT_FDCWD, \"(.*)\", O_RDONLY.*O_DIRECTORY.* = ([0-9]+)$")) &&
                   m[1] == folder) {
            dir_fd = m[2];
            step = syncing_folder;
        } else if (step == syncing_folder && std::regex_search(line, m, std::regex("fsync\\(([0-9]+)\\) += 0$")) &&
                   m[1] == dir_fd) {
            step = done;
        }
    }
    // Any earlier step means a call was absent, failed or came out of order; the start of the
    // trace is printed to show which.
    EXPECT_EQ(step, done) << kdtest::read_whole_file(trace).substr(0, 4000);
}

TEST(IniSave, FaultsLeaveTheOldFileAndNoTemporary) {
    kdtest::TempTree tree;
    std::string root = tree.path();

    // A parent that is a regular file.
    write_all(root + "/plain", "x");
    // The parent of the target is a regular file, so no temporary can be created below it.
    IniFile doc = ini_parse_text(root + "/plain/s.ini", "a=1\n");
    EXPECT_FALSE(ini_save(doc));
    EXPECT_EQ(read_all(root + "/plain"), "x");

    // A "<path>.tmp" that cannot be removed or created.
    std::string path = root + "/s.ini";
    write_all(path, "old\n");
    // A directory with something in it can be neither unlinked like a file nor removed while it is
    // full, so the temporary's name stays blocked. The save must then fail before it touches the
    // old file.
    ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
    write_all(path + ".tmp/inside", "y");
    doc = ini_parse_text(path, "new\n");
    EXPECT_FALSE(ini_save(doc));
    EXPECT_EQ(read_all(path), "old\n");
    // The blocking directory is left as found; the save does not empty it to make room.
    EXPECT_EQ(read_all(path + ".tmp/inside"), "y");

    // Without a path there is nowhere to write, and the save reports failure.
    IniFile nameless;
    EXPECT_FALSE(ini_save(nameless));
}

TEST(IniSave, APlantedSymlinkIsNotFollowed) {
    kdtest::TempTree tree;
    std::string path = tree.path() + "/s.ini", target = tree.path() + "/victim";
    write_all(target, "keep me\n");
    // Puts a link under the temporary's name. Opening it for writing in the ordinary way would
    // overwrite the file it points to.
    ASSERT_EQ(::symlink(target.c_str(), (path + ".tmp").c_str()), 0);
    IniFile doc = ini_parse_text(path, "a=1\n");
    // The save is expected to succeed, not just refuse: the link itself is removed and a new file
    // takes its name.
    ASSERT_TRUE(ini_save(doc));
    EXPECT_EQ(read_all(target), "keep me\n");
    EXPECT_EQ(read_all(path), "a=1\n");
    struct stat st;
    // lstat looks at the name itself. stat would follow a link that was left behind and report on
    // its target instead.
    EXPECT_NE(::lstat((path + ".tmp").c_str(), &st), 0);
}

TEST(IniSave, PermissionsArePrivateForNewFilesAndKeptForOldOnes) {
    kdtest::TempTree tree;
    struct stat st;
    std::string fresh = tree.path() + "/new.ini";
    ASSERT_TRUE(ini_save(ini_parse_text(fresh, "a=1\n")));
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A save replaces the file by renaming a new one over it, so the old permissions last only if
    // they are copied across. The group and world bits of 0644 and 0640 would be lost if each save
    // used the 0600 of new files.
    for (mode_t mode : {mode_t(0600), mode_t(0644), mode_t(0640)}) {
        std::string path = tree.path() + "/old.ini";
        write_all(path, "a=1\n");
        // chmod sets the exact mode, where the mode of a newly created file would also depend on
        // the umask.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_TRUE(ini_save(ini_parse_text(path, "a=2\n")));
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode);
        EXPECT_EQ(read_all(path), "a=2\n");
    }
}

} // namespace
