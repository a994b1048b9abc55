// The launcher's JSON: a forgiving reader of the small answers that outside
// services send back, and the string writer for request bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum JsonKind : int32_t {
    kJsonNull = 0,
    kJsonBool = 1,
    kJsonNumber = 2,
    kJsonString = 3,
    kJsonArray = 4,
    kJsonObject = 5,
};

struct JsonMember;

struct JsonValue {
    JsonKind kind = kJsonNull;
    bool flag = false;
    double number = 0;
    std::string text; // UTF-8 as received
    std::vector<JsonValue> items;
    std::vector<JsonMember> members; // document order, duplicates kept
};

// One (key, value) pair of an object.
struct JsonMember {
    std::string first;
    JsonValue second;
};

// The text must outlive the read. The caller starts at pos 0 with ok true;
// the first error clears ok and nothing sets it again.
struct JsonCursor {
    std::string_view text;
    size_t pos = 0;
    bool ok = true;
};

// Deeper values are refused, so a hostile answer cannot exhaust the stack.
constexpr int kJsonMaxDepth = 65;

// Reads one value at the cursor and leaves it after the value; what follows is
// not looked at. On malformed text ok is cleared and the value holds what was
// read so far: callers use it only while ok is true.
JsonValue json_parse(JsonCursor &cursor);

// The number (or text) of the first member named key; 0 (or empty) when that
// member has another kind, there is none, or the value is not an object.
double json_get_number(const JsonValue &value, std::string_view key);
std::string json_get_string(const JsonValue &value, std::string_view key);

// The text as a JSON string literal, quotes included. Bytes that are not
// valid UTF-8 become U+FFFD each, so the body stays valid.
std::string json_quote(std::string_view text);
