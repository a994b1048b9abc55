// Writes the RomFS walk fuzzer's seeds: the dump maker's level 3 of a small
// tree, clean and in each of its broken forms.
#include <cstdio>
#include <string>
#include <vector>

#include "dumpmaker.h"
#include "seed_file.h"

// Builds one image per break kind from the same files and directories and writes each into the
// folder named by argv[1], under the name paired with its kind. The first failed write ends the
// run with 1 and leaves the earlier seeds in place; a wrong argument count gives 2.
int main(int argc, char **argv) {
    if (argc != 2)
        return 2;
    using dumpmaker::RomfsBreak;
    // The third path component's four UTF-8 bytes are one character that takes two UTF-16 units;
    // "/c" is an empty file.
    const std::vector<dumpmaker::RomfsFile> files = {
        {"/a/f.txt", {'x', 'y'}}, {"/a/b/\xF0\x9F\x8E\xAE", {1}}, {"/b.bin", std::vector<uint8_t>(40, 7)}, {"/c", {}}};
    const std::vector<std::string> dirs = {"/d", "/d/e"};
    const std::pair<RomfsBreak, const char *> forms[] = {
        {RomfsBreak::none, "clean"},          {RomfsBreak::header_size, "header_size"},
        {RomfsBreak::sibling_loop, "sibling_loop"}, {RomfsBreak::child_loop, "child_loop"},
        {RomfsBreak::huge_name_length, "huge_name_length"}, {RomfsBreak::data_past_end, "data_past_end"},
        {RomfsBreak::table_past_end, "table_past_end"},     {RomfsBreak::truncated, "truncated"},
    };
    for (const auto &[kind, name] : forms) {
        const std::vector<uint8_t> image = dumpmaker::romfs_level3(files, dirs, kind);
        const std::string path = std::string(argv[1]) + "/" + name;
        if (!seed_write(path, image)) {
            std::fprintf(stderr, "romfs_seeds: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
