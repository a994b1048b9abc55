// The settings-pairs reader against Python's json module on generated flat
// objects: every pair json.dumps writes must come out of the reader, in order,
// with the same text.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "main/cmdline.h"
#include "main/settings_support.h"

namespace {

// The fixed seed makes repeated runs generate the same objects. For each object the script prints
// the document on one line, the number of pairs, then a row per pair with \x1f between key and
// value, a character the alphabet lacks. Keys have up to 40 characters and texts up to 80, so the
// cuts to 31 and 63 state the limits the reader must keep.
const char *kGenerator = R"PY(
import json, random, string
rng = random.Random(1234)
alphabet = string.ascii_letters + string.digits + " _-.:/{}[],"
def text(n):
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, n)))
for case in range(300):
    obj = {}
    for _ in range(rng.randint(0, 12)):
        key = text(40) or "k"
        kind = rng.randrange(6)
        if kind == 0: value = text(80)
        elif kind == 1: value = rng.randint(-10**12, 10**12)
        elif kind == 2: value = rng.random() * 1000
        elif kind == 3: value = rng.choice([True, False])
        elif kind == 4: value = None
        else: value = str(rng.randint(0, 9))
        obj[key] = value
    spacing = rng.choice([(", ", ": "), (",", ":"), (",\n  ", ": ")])
    doc = json.dumps(obj, separators=spacing)
    pairs = [(k, v if isinstance(v, str) else json.dumps(v)) for k, v in obj.items()]
    print(json.dumps(doc))
    print(len(pairs))
    for k, v in pairs:
        print(k[:31] + "\x1f" + v[:63])
)PY";

// The document line is itself JSON-quoted so it fits on one line; undo the
// few escapes json.dumps uses for our alphabet.
std::string unquote(const std::string &q) {
    std::string s;
    // Starting at 1 and stopping before the last character drops the outer quotes.
    for (size_t i = 1; i + 1 < q.size(); i++) {
        if (q[i] == '\\' && i + 2 < q.size()) {
            char e = q[++i];
            s += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
            s += q[i];
        }
    }
    return s;
}

TEST(SettingsPairs, AgreesWithPythonJsonOnFlatObjects) {
    // If python3 is missing this is empty, the loop never runs and the count of 300 at the end
    // fails, so the test cannot pass without comparing anything.
    std::istringstream in(settings_test::run_python(::testing::TempDir(), kGenerator));
    std::string doc_line;
    int cases = 0;
    while (std::getline(in, doc_line)) {
        std::string count_line;
        ASSERT_TRUE(std::getline(in, count_line));
        std::vector<std::pair<std::string, std::string>> want;
        // An empty object has a count of 0 and no rows, and the next line read is again a
        // document.
        for (int i = 0, n = std::stoi(count_line); i < n; i++) {
            std::string row;
            ASSERT_TRUE(std::getline(in, row));
            size_t sep = row.find('\x1f');
            want.emplace_back(row.substr(0, sep), row.substr(sep + 1));
        }
        std::string doc = unquote(doc_line);
        std::vector<std::pair<std::string, std::string>> got;
        settings_pairs_read(doc, [&](const std::string &k, const std::string &v) {
            got.emplace_back(k, v);
        });
        EXPECT_EQ(got, want) << doc;
        cases++;
    }
    EXPECT_EQ(cases, 300);
}

} // namespace
