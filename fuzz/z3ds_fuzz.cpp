// Opens the input as a game file and reads ranges of it: a damaged Z3DS must
// be refused or fail its reads, never crash or read out of bounds.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_file.h"
#include "services/gamefile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    GameFile *f = gamefile_open(fuzz_file(data, size));
    if (!f)
        return 0;
    const uint64_t total = gamefile_size(f);
    static std::vector<uint8_t> buf(1 << 20);
    // Ranges from the input's own bytes, so the fuzzer steers them too.
    uint64_t seed = 0x9E3779B97F4A7C15ull ^ size;
    for (size_t i = 0; i < size && i < 64; ++i)
        seed = (seed ^ data[i]) * 0x100000001B3ull;
    for (int k = 0; k < 8 && total > 0; ++k) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        uint64_t offset = (seed >> 11) % total;
        uint64_t n = ((seed >> 3) % buf.size());
        if (n > total - offset)
            n = total - offset;
        if (gamefile_read(f, offset, buf.data(), n) != 0 && gamefile_error()[0] == 0)
            __builtin_trap(); // a failure always says why
    }
    uint8_t byte;
    if (gamefile_read(f, total, &byte, 1) == 0)
        __builtin_trap();
    gamefile_close(f);
    return 0;
}
