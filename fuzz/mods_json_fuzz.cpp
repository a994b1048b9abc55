// Outside bytes through the JSON lookup of pack.json and patcher.json: the
// first byte chooses how much of the rest is the key.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/mods.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    size_t key_len = data[0] % 32;
    std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    if (key_len > rest.size())
        key_len = rest.size();
    std::string_view key = rest.substr(0, key_len);
    std::string_view text = rest.substr(key_len);
    for (std::string_view k : {key, std::string_view("author"), std::string_view("GUI_MSG_NEW_FILE_CREATION")}) {
        std::string value = json_string_value(text, k);
        // No escape writes more bytes than it reads.
        if (value.size() > text.size())
            std::abort();
        if (!value.empty() && text.find("\"" + std::string(k) + "\"") == std::string_view::npos)
            std::abort();
    }
    return 0;
}
