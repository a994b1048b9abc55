// Walks the input's headers as the start-up does (NCSD/NCCH, ExHeader,
// ExeFS, the code with its backward LZ, the IVFC header), and decodes the
// input itself as a compressed code file.
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "fuzz/fuzz_file.h"
#include "main/dump_headers.h"
#include "services/gamefile.h"

namespace {

void walk(const uint8_t *data, size_t size) {
    GameFile *f = gamefile_open(fuzz_file(data, size));
    if (!f)
        return;
    DumpNcch ncch;
    uint8_t ex[kExHeaderBytes];
    DumpExHeader header;
    if (dump_read_ncch(f, "fuzz", &ncch) == 0 &&
        gamefile_read(f, ncch.partition_offset + 0x200, ex, sizeof ex) == 0 &&
        dump_parse_exheader(ex, "fuzz", &header) == 0) {
        // Fresh zero pages each run, with a guard page behind the 32 MiB:
        // cheaper than a sanitised calloc of that size, and an overrun faults.
        const size_t guarded = size_t(kCodeBufferBytes) + 4096;
        void *map = mmap(nullptr, guarded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            std::abort();
        auto *code = static_cast<uint8_t *>(map);
        mprotect(code + kCodeBufferBytes, 4096, PROT_NONE);
        uint32_t length = 0;
        if (dump_read_code(f, "fuzz", ncch, header.code_compressed, code, &length) == 0 &&
            length > kCodeBufferBytes)
            __builtin_trap();
        munmap(map, guarded);
        uint64_t at = 0, n = 0;
        dump_find_level3(f, ncch, &at, &n);
    }
    gamefile_close(f);
}

void decode(const uint8_t *data, size_t size) {
    if (size > 1 << 20)
        return;
    // Room to grow a little past the input, so the bounds are the decoder's own.
    const uint32_t capacity = uint32_t(size + 4096);
    auto *buf = static_cast<uint8_t *>(std::calloc(capacity, 1));
    if (!buf)
        return;
    std::memcpy(buf, data, size);
    uint32_t length = 0;
    if (blz_decompress(buf, uint32_t(size), capacity, &length) == 0 && length > capacity)
        __builtin_trap();
    std::free(buf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    walk(data, size);
    decode(data, size);
    return 0;
}
