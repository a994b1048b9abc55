// Writes seed state files for the load fuzzer: a small valid file, stored
// and compressed, built from the layout with zlib (not by the code under
// test): memory, an empty kernel with one event and one thread (finished, or
// live), and service sections of zeros at their full lengths, so that every
// section's checks are reached. Version 1 files (no checksum, so that
// mutations get past the header) and one of version 2.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "seed_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}
void put64(Bytes &b, uint64_t v) {
    put32(b, uint32_t(v));
    put32(b, uint32_t(v >> 32));
}
void section(Bytes &p, const char *tag, const Bytes &body) {
    p.insert(p.end(), tag, tag + 4);
    put64(p, body.size());
    p.insert(p.end(), body.begin(), body.end());
}

Bytes payload(bool live) {
    Bytes mem;
    put32(mem, 2);
    put32(mem, 0x08000000);
    put32(mem, 16);
    put32(mem, 0x1FF80000);
    put32(mem, 8);
    for (int i = 0; i < 24; i++)
        mem.push_back(uint8_t(i * 7));

    Bytes kern;
    put64(kern, 2000000000); // the clock
    put32(kern, 0x08001000);
    put32(kern, 0x14000000);
    put32(kern, 0x30);
    put32(kern, 1); // one region
    put32(kern, 0x08000000);
    put32(kern, 0x1000);
    put32(kern, 3);
    put32(kern, 5);
    put32(kern, 2); // two handles
    put32(kern, 1);
    put32(kern, 1);
    put32(kern, 2);
    put32(kern, 2);
    put32(kern, 1); // one thread
    Bytes rec(280, 0);
    uint32_t head[6] = {0, 0x1002, 2, live ? 0u : 1u, 0x30, 0};
    std::memcpy(rec.data(), head, sizeof head);
    kern.insert(kern.end(), rec.begin(), rec.end());
    put32(kern, 0); // no timers

    Bytes objs;
    put32(objs, 2);
    uint32_t event[11] = {1, 1, 1, 0, 0, 0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0, 0};
    uint32_t thread[11] = {5, 1, 0, 0, 0, 0, 0xFFFFFFFFu, 0, 0, 0, 0};
    for (const uint32_t *o : {event, thread}) {
        for (int i = 0; i < 11; i++)
            put32(objs, o[i]);
        put32(objs, 0);
        put32(objs, 0);
    }

    Bytes p;
    section(p, "MEM ", mem);
    section(p, "KERN", kern);
    section(p, "SERV", Bytes(64, 0));
    // The graphics service with no threads and no registers; the PICA's
    // stored fields; the DSP's head, pipe, tail, 24 voices of 664 bytes,
    // volumes and aux flags; the archive table; the Circle Pad Pro.
    section(p, "GSP ", Bytes(80, 0));
    section(p, "PICA", Bytes(46912, 0));
    section(p, "DSP ", Bytes(24 + 64 + 8 + 24 * 664 + 12 + 8, 0));
    section(p, "FS  ", Bytes(32 * 1028, 0));
    section(p, "IR  ", Bytes(44, 0));
    section(p, "OBJS", objs);
    return p;
}

bool write(const std::string &path, const Bytes &raw, bool compress, uint32_t version = 1) {
    Bytes body = raw;
    if (compress) {
        uLongf n = compressBound(raw.size());
        body.resize(n);
        compress2(body.data(), &n, raw.data(), raw.size(), 1);
        body.resize(n);
    }
    Bytes file = {'Q', 'T', 'V', 'N', 'A', 'T', 'S', 'T'};
    put32(file, version);
    put32(file, compress ? 1 : 0);
    put64(file, raw.size());
    put64(file, 0x51A7E5A7E0001234ull);
    if (version >= 2) {
        put32(file, uint32_t(crc32(0, raw.data(), uInt(raw.size()))));
        put32(file, 0);
    }
    file.insert(file.end(), body.begin(), body.end());
    return seed_write(path, file);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2)
        return 2;
    Bytes p = payload(false);
    bool ok = write(std::string(argv[1]) + "/stored.state", p, false);
    ok = write(std::string(argv[1]) + "/compressed.state", p, true) && ok;
    ok = write(std::string(argv[1]) + "/live.state", payload(true), false) && ok;
    ok = write(std::string(argv[1]) + "/checked.state", p, true, 2) && ok;
    return ok ? 0 : 1;
}
