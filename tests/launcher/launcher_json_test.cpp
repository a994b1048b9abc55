// The launcher's JSON reader and writer: the forgiving rules as literals, and
// Python's json as the oracle on a generated corpus.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/report/json.h"
#include "support/harness.h"
#include "support/shell_run.h"

namespace {

// Runs json_parse from the start of text and reports through ok whether the cursor is still good.
// The value comes back even after a failure, so a test can look at what was read before the error,
// as the "[1, 2" case does. pos, when given, receives the offset where the cursor stopped.
JsonValue parse(const std::string &text, bool *ok, size_t *pos = nullptr) {
    JsonCursor c{text};
    JsonValue v = json_parse(c);
    *ok = c.ok;
    if (pos)
        *pos = c.pos;
    return v;
}

std::string hex(std::string_view bytes) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a signed char from 0x80 up would be negative, and the shift would
    // then index before the start of digits.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The same canonical form the Python side prints.
std::string canon(const JsonValue &v) {
    switch (v.kind) {
    case kJsonNull: return "n";
    case kJsonBool: return v.flag ? "t" : "f";
    case kJsonNumber: {
        // Minus zero compares equal to 0, so both zeros are written as plus zero and the sign of a
        // zero is left out of the comparison.
        double x = v.number == 0 ? 0.0 : v.number;
        uint64_t bits;
        // Comparing the 64 bits makes the match exact to the last digit, with no rounding by a
        // decimal print: 1.0 becomes d3ff0000000000000.
        std::memcpy(&bits, &x, sizeof bits);
        char buf[24];
        std::snprintf(buf, sizeof buf, "d%016llx", static_cast<unsigned long long>(bits));
        return buf;
    }
    // Hex keeps line breaks, control bytes and broken UTF-8 out of the line, and the semicolon
    // ends the text so that neighbours cannot run together. An empty string gives "s;".
    case kJsonString: return "s" + hex(v.text) + ";";
    case kJsonArray: {
        std::string out = "[";
        for (const auto &i : v.items)
            out += canon(i);
        return out + "]";
    }
    case kJsonObject: {
        std::string out = "{";
        // Members are written in their stored order, repeated keys included, so a reader that
        // sorts or merges them shows up as a difference.
        for (const auto &m : v.members)
            out += "k" + hex(m.first) + ";" + canon(m.second);
        return out + "}";
    }
    }
    return "?";
}

// Builds n arrays inside each other. With inner_value the innermost holds a number, which is one
// level deeper: nested(2, true) is "[[1]]".
std::string nested(int n, bool inner_value) {
    return std::string(n, '[') + (inner_value ? "1" : "") + std::string(n, ']');
}

struct ParseCase {
    const char *name;
    std::string text;
    bool ok;
    const char *canonical; // nullptr: not compared
};

TEST(LauncherJson, ReadsTheForgivingRules) {
    const std::vector<ParseCase> cases = {
        {"empty", "", false, "n"},
        {"white space only", " \t\r\n", false, "n"},
        {"empty object after space", "  {}", true, "{}"},
        {"empty array after space", "\n [ ]", true, "[]"},
        {"array without its bracket", "[1, 2", false, "[d3ff0000000000000d4000000000000000]"},
        {"array trailing comma", "[1,]", false, nullptr},
        {"object trailing comma", "{\"a\":1,}", false, nullptr},
        {"object without colon", "{\"a\" 1}", false, nullptr},
        {"null glued to letters", "nullxyz", true, "n"},
        {"true cut short", "tru", false, nullptr},
        {"65 nested empty arrays", nested(65, false), true, nullptr},
        {"66 nested empty arrays", nested(66, false), false, nullptr},
        {"65 nested arrays around a value", nested(65, true), false, nullptr},
        {"64 nested arrays around a value", nested(64, true), true, nullptr},
        {"e acute escape", "\"\\u00e9\"", true, "sc3a9;"},
        {"surrogate pair stays two", "\"\\ud83d\\ude00\"", true, "seda0bdedb880;"},
        {"escaped quote backslash slash", "\"\\\"\\\\\\/\"", true, "s225c2f;"},
        {"short escapes", "\"\\b\\f\\n\\r\\t\\q\"", true, "s080c0a0d0971;"},
        {"backslash at the end", "\"ab\\", false, nullptr},
        {"unterminated string", "\"abc", false, nullptr},
        {"control bytes copied", std::string("\"\x01\x7f\"", 4), true, "s017f;"},
        {"strtod plus sign", "+1.5", true, "d3ff8000000000000"},
        {"strtod hexadecimal", "0x10", true, "d4030000000000000"},
        {"not a number", "-", false, nullptr},
        {"bare word", "nope", false, nullptr},
    };
    for (const auto &c : cases) {
        bool ok = true;
        JsonValue v = parse(c.text, &ok);
        EXPECT_EQ(ok, c.ok) << c.name;
        // After most failures only the flag is fixed; what the value holds by then is left open.
        if (c.canonical) {
            EXPECT_EQ(canon(v), c.canonical) << c.name;
        }
    }
}

TEST(LauncherJson, LeavesTheCursorAfterTheValue) {
    bool ok = false;
    size_t pos = 0;
    parse("truex", &ok, &pos);
    EXPECT_TRUE(ok);
    // The letter after the word is left unread and does not fail the parse; a caller that cares
    // about trailing text must check the position.
    EXPECT_EQ(pos, 4u);
    parse(" [1] tail", &ok, &pos);
    // The leading space is counted and the one behind the bracket is not: one space plus the three
    // characters of "[1]" make 4.
    EXPECT_EQ(pos, 4u);
}

TEST(LauncherJson, GettersTakeTheFirstMemberOfItsKind) {
    bool ok = false;
    JsonValue v = parse(R"({"n": 1, "n": 2, "s": "5", "s": "six", "x": "5", "b": true})", &ok);
    ASSERT_TRUE(ok);
    // Repeated names are stored side by side, not merged: four different names, six members.
    EXPECT_EQ(v.members.size(), 6u);
    EXPECT_EQ(json_get_number(v, "n"), 1);
    EXPECT_EQ(json_get_string(v, "s"), "5");
    EXPECT_EQ(json_get_number(v, "x"), 0); // a string, not a number
    // A member of another kind reads like a missing one, so the caller gets the empty default and
    // no sign of an error.
    EXPECT_EQ(json_get_string(v, "n"), "");
    EXPECT_EQ(json_get_number(v, "missing"), 0);
    EXPECT_EQ(json_get_number(v, "b"), 0);
    JsonValue arr = parse("[1]", &ok);
    // Asking a value that is not an object gives the default too, so callers need not check the
    // kind first.
    EXPECT_EQ(json_get_number(arr, "n"), 0);
}

TEST(LauncherJson, NumbersIgnoreACommaDecimalLocale) {
    const char *names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"};
    const char *set = nullptr;
    // setlocale returns null for a locale that is not installed and changes nothing then, so the
    // loop stops at the first name that took effect.
    for (const char *n : names)
        if ((set = std::setlocale(LC_ALL, n)))
            break;
    if (!set)
        GTEST_SKIP() << "no comma-decimal locale installed";
    char probe[16];
    // Proves that the locale really prints a comma; without this the test could pass while
    // checking nothing.
    std::snprintf(probe, sizeof probe, "%.2f", 0.75);
    const bool comma = std::string(probe) == "0,75";
    bool ok = false;
    size_t pos = 0;
    JsonValue v = parse("[2.5,1e-3]", &ok, &pos);
    // Put back before the assertions, because a failing ASSERT leaves the test at once and the
    // comma would stay on for the whole process.
    std::setlocale(LC_ALL, "C");
    ASSERT_TRUE(comma) << "the locale does not use a comma";
    ASSERT_TRUE(ok);
    ASSERT_EQ(v.items.size(), 2u);
    EXPECT_EQ(v.items[0].number, 2.5);
    EXPECT_EQ(v.items[1].number, 1e-3);
    // All ten characters were consumed. A conversion that followed the locale would have stopped
    // at the dot in 2.5.
    EXPECT_EQ(pos, 10u);
}

TEST(LauncherJson, QuoteEscapesAndReplaces) {
    // Broken UTF-8 is replaced byte by byte: the three bytes left of a four-byte sequence give
    // three replacement characters, while whole sequences pass unchanged. 0x7F is escaped though
    // JSON does not ask for it, and the slash is not. The first literal is split because "\x01b"
    // would be read as one longer hex escape.
    struct Case {
        std::string in, out;
    } cases[] = {
        {std::string("a\x01" "b"), "\"a\\u0001b\""},
        {"\xE9", "\"\xEF\xBF\xBD\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"q\"\\\n\r\t\x7F/", "\"q\\\"\\\\\\n\\r\\t\\u007f/\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"", "\"\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(json_quote(c.in), c.out) << hex(c.in);
}

// ---- the generated corpus, read by both sides ----

class Corpus {
public:
    // The seed fixes the whole sequence, so a failing document can be made again by running the
    // test once more.
    explicit Corpus(uint32_t seed) : rng_(seed) {}

    std::string document() { return space() + value(0) + space(); }

    // A well-formed document broken one of the ways answers break: cut
    // short, a comma before a closing bracket, a member without its colon.
    std::string broken() {
        switch (pick(3)) {
        case 0: {
            std::string doc = document();
            // The length is below the full size, so at least one character is lost. The rest can
            // still be valid, as when "123" becomes "12", which is why the oracle and not this
            // class says what must fail.
            return doc.substr(0, pick(static_cast<uint32_t>(doc.size())));
        }
        case 1: extra_comma_ = true; break;
        default: drop_colon_ = true; break;
        }
        // Only container() looks at the two flags, so the root has to be one. An array with
        // drop_colon_ set is broken only if an object turns up inside it.
        std::string doc = space() + container(0, pick(2) == 0) + space();
        // A flag that found no place to act must not leak into the next document.
        extra_comma_ = drop_colon_ = false;
        return doc;
    }

    // Gives 0 to n - 1. For n = 0 it returns 0 and avoids a division by zero.
    uint32_t pick(uint32_t n) { return n ? static_cast<uint32_t>(rng_() % n) : 0; }

    // The lead byte tells the length and holds the top bits, and each byte after it carries six
    // more: 0xE9 becomes C3 A9. Surrogates are not refused here, so callers must keep them out.
    std::string utf8(uint32_t cp) {
        std::string s;
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
        return s;
    }

    uint32_t code_point() {
        switch (pick(4)) {
        case 0: return 0x80 + pick(0x800 - 0x80);
        case 1: {
            uint32_t cp = 0x800 + pick(0x10000 - 0x800);
            // Surrogates have no valid UTF-8 form, so that range is swapped for an ordinary
            // letter.
            return cp >= 0xD800 && cp < 0xE000 ? 0xE9 : cp;
        }
        case 2: return 0x10000 + pick(0x110000 - 0x10000);
        default: {
            // Plain ASCII; never a quote or a backslash, which would end or
            // escape inside a generated string.
            uint32_t c = 0x20 + pick(0x5F);
            return c == '"' || c == '\\' ? 'z' : c;
        }
        }
    }

private:
    std::string space() {
        static const char ws[] = " \t\n\r";
        std::string s;
        for (uint32_t n = pick(3); n; n--)
            s += ws[pick(4)];
        return s;
    }

    std::string number() {
        std::string s;
        if (pick(3) == 0)
            s += '-';
        // Starting at 1 rules out a leading zero, which JSON forbids. With at most five digits
        // before the dot and an exponent of at most 299, the value stays below 1e305 and cannot
        // overflow a double.
        s += std::to_string(1 + pick(99999));
        if (pick(2))
            s += "." + std::to_string(pick(1000000));
        if (pick(3) == 0) {
            s += pick(2) ? 'e' : 'E';
            s += pick(3) == 0 ? "-" : pick(2) ? "+" : "";
            s += std::to_string(pick(300));
        }
        return pick(8) == 0 ? "0" : s;
    }

    std::string string() {
        std::string s = "\"";
        for (uint32_t n = pick(12); n; n--) {
            switch (pick(6)) {
            case 0: {
                static const char *esc[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"};
                s += esc[pick(8)];
                break;
            }
            case 1: {
                char buf[16];
                // One escape in four is a lone surrogate; the others stay below 0xD800.
                uint32_t cp = pick(4) ? pick(0xD800) : 0xD800 + pick(0x800);
                std::snprintf(buf, sizeof buf, pick(2) ? "\\u%04x" : "\\u%04X", cp);
                s += buf;
                // A lone surrogate is followed by a plain letter, so that no
                // reader can pair it with the next escape.
                if (cp >= 0xD800)
                    s += 'x';
                break;
            }
            case 2: s += utf8(code_point()); break;
            // Raw control bytes 0x01 to 0x1F, which strict JSON forbids inside a string but this
            // reader copies.
            case 3: s += static_cast<char>(1 + pick(0x1F)); break;
            default: {
                char c = static_cast<char>(0x20 + pick(0x5F));
                s += c == '"' || c == '\\' ? 'z' : c;
            }
            }
        }
        return s + "\"";
    }

    std::string value(int depth) {
        // From depth 6 on only plain values can be picked, which ends the recursion. At most six
        // containers nest, far from the reader's depth limit.
        uint32_t k = depth >= 6 ? pick(4) : pick(7);
        switch (k) {
        case 0: return number();
        case 1: return string();
        case 2: {
            static const char *words[] = {"true", "false", "null"};
            return words[pick(3)];
        }
        case 3: return number();
        case 4: return container(depth, false);
        default: return container(depth, true);
        }
    }

    std::string container(int depth, bool object) {
        std::string s = (object ? "{" : "[") + space();
        std::vector<std::string> keys;
        uint32_t n = pick(5);
        // An empty container has no place for a stray comma or a missing colon, so a pending break
        // forces one element.
        if (n == 0 && (extra_comma_ || drop_colon_))
            n = 1;
        for (uint32_t i = 0; i < n; i++) {
            s += (i ? "," : "") + space();
            if (object) {
                // After the first key, about one in four repeats an earlier key of the same
                // object, so both sides are compared on duplicates too.
                std::string key = keys.empty() || pick(4) ? string() : keys[pick(static_cast<uint32_t>(keys.size()))];
                keys.push_back(key);
                s += key + space();
                // Cleared at the first key reached, so just one colon is missing from the
                // document.
                if (drop_colon_)
                    drop_colon_ = false;
                else
                    s += ":";
                s += space();
            }
            s += value(depth + 1) + space();
        }
        // Inner containers are finished before the outer one gets here, so the first to close
        // takes the comma and the others stay well formed.
        if (extra_comma_) {
            extra_comma_ = false;
            s += ",";
        }
        return s + (object ? "}" : "]");
    }

    bool extra_comma_ = false, drop_colon_ = false;
    std::mt19937 rng_;
};

std::vector<std::string> run_oracle(const std::string &mode, const std::string &input_file) {
    std::string out;
    int rc = kdtest::run_shell("/usr/bin/python3 " KORDYN_SOURCE_DIR "/tests/support/json_oracle.py " + mode + " " +
                                   input_file,
                               &out);
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
    // Callers must check the number of lines before they index them.
    EXPECT_EQ(rc, 0) << out.substr(0, 2000);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(LauncherJson, AgreesWithPythonOnAGeneratedCorpus) {
    kdtest::TempTree tree;
    Corpus corpus(71);
    std::vector<std::string> docs;
    // Whole documents come first, so an index below 1500 in a failure message means a well-formed
    // one.
    for (int i = 0; i < 1500; i++)
        docs.push_back(corpus.document());
    for (int i = 0; i < 1500; i++)
        docs.push_back(corpus.broken());
    std::string listing;
    // Hex gives each document exactly one line, even when it holds line breaks or is empty.
    for (const auto &d : docs)
        listing += hex(d) + "\n";
    const std::string file = tree.write_file("corpus.txt", listing);
    const std::vector<std::string> oracle = run_oracle("parse", file);
    // Answer i belongs to document i; with unequal sizes the loop below could read past the end.
    ASSERT_EQ(oracle.size(), docs.size());
    int failures = 0, oks = 0, mismatches = 0;
    for (size_t i = 0; i < docs.size(); i++) {
        bool ok = false;
        JsonValue v = parse(docs[i], &ok);
        const std::string ours = ok ? "ok " + canon(v) : "fail";
        const bool want_ok = oracle[i] != "fail";
        (want_ok ? oks : failures)++;
        // Two failures count as agreement whatever was read before them; values are compared only
        // when our reader succeeded.
        if (ok != want_ok || (ok && ours != oracle[i])) {
            if (++mismatches <= 5)
                ADD_FAILURE() << "document " << i << " (" << hex(docs[i]) << "):\n ours   " << ours
                              << "\n python " << oracle[i];
        }
    }
    EXPECT_EQ(mismatches, 0);
    // The corpus holds both kinds in numbers.
    EXPECT_GT(oks, 1500);
    // The limit is below 1500 because some broken documents stay valid, and those also lift the
    // other count above 1500.
    EXPECT_GT(failures, 1000);
}

TEST(LauncherJson, QuotedTextReadsBackInPython) {
    kdtest::TempTree tree;
    Corpus corpus(72);
    std::string listing;
    int cases = 0;
    for (int i = 0; i < 2000; i++) {
        std::string text;
        for (uint32_t n = corpus.pick(16); n; n--) {
            switch (corpus.pick(5)) {
            case 0: text += static_cast<char>(corpus.pick(0x80)); break;
            case 1: text += corpus.utf8(corpus.code_point()); break;
            case 2: {
                // A byte that never opens a sequence.
                static const uint8_t bad[] = {0x80, 0xBF, 0xC0, 0xC1, 0xF5, 0xFF, 0xE9, 0xA9};
                text += static_cast<char>(bad[corpus.pick(8)]);
                break;
            }
            case 3: {
                // A sequence cut short.
                std::string seq = corpus.utf8(0x800 + corpus.pick(0xD000));
                // These code points all take three bytes, so keeping one or two leaves the
                // sequence unfinished. What is appended next may be anything, even a stray
                // continuation byte.
                text += seq.substr(0, 1 + corpus.pick(2));
                break;
            }
            default: text += "\"\\\n\r\t"[corpus.pick(5)];
            }
        }
        // An empty text would leave the first field of its line empty.
        if (text.empty())
            text = "a";
        // The raw text and its quoted form travel as two hex fields, so neither can break the line
        // apart.
        listing += hex(text) + " " + hex(json_quote(text)) + "\n";
        cases++;
    }
    const std::string file = tree.write_file("quoted.txt", listing);
    const std::vector<std::string> oracle = run_oracle("quote", file);
    // One answer is expected for each line written; a script that stopped early must not pass as a
    // clean run.
    ASSERT_EQ(oracle.size(), static_cast<size_t>(cases));
    int bad = 0;
    for (const auto &line : oracle)
        if (line != "ok" && ++bad <= 5)
            ADD_FAILURE() << line;
    EXPECT_EQ(bad, 0);
}

} // namespace
