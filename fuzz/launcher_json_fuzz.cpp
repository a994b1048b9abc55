// Outside bytes through the launcher's JSON reader (release lists, issue
// tracker answers), and the string writer on the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "launcher/report/json.h"

namespace {

// Depth of a value: the reader must never build past its limit.
int depth_of(const JsonValue &v) {
    int deepest = 0;
    for (const auto &i : v.items)
        deepest = std::max(deepest, depth_of(i));
    for (const auto &m : v.members)
        deepest = std::max(deepest, depth_of(m.second));
    return (v.kind == kJsonArray || v.kind == kJsonObject) ? deepest + 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    JsonCursor c{text};
    JsonValue v = json_parse(c);
    if (c.pos > text.size() || depth_of(v) > kJsonMaxDepth)
        std::abort();
    json_get_number(v, "size");
    json_get_string(v, "tag_name");
    // The writer's output is one quoted literal: it opens and closes with a
    // quote, and reading it back gives a string.
    std::string quoted = json_quote(text);
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
        std::abort();
    JsonCursor back{quoted};
    JsonValue again = json_parse(back);
    if (!back.ok || again.kind != kJsonString || back.pos != quoted.size())
        std::abort();
    return 0;
}
