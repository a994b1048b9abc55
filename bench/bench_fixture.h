// The fixture program and its native module, set up in the benchmark's own
// process: guest memory, the image at 0x00100000, the code range, the module.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "kernel/guest_memory.h"
#include "main/game_start.h"
#include "native/native_loader.h"

// Fills `symbols` with the program's labels; false when anything is missing.
inline bool bench_load_fixture_program(std::map<std::string, uint32_t> &symbols) {
    std::string dir = KORDYN_FIXTURE_DIR;
    std::ifstream syms(dir + "/guest_program.sym");
    std::string name, addr;
    while (syms >> name >> addr)
        symbols[name] = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
    std::ifstream bin(dir + "/guest_program.bin", std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(bin)), {});
    if (symbols.empty() || image.empty() || guest_memory_reserve() != 0)
        return false;
    std::memcpy(guest_base + 0x00100000, image.data(), image.size());
    g_game_start.code_start = 0x00100000;
    g_game_start.code_end = symbols["text_end"];
    return native_load_module((dir + "/libfixture_ok.so").c_str()) == 0;
}
