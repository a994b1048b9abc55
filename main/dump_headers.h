// Reads the dump's headers and puts the game's code into guest memory.
#pragma once

#include <cstddef>
#include <cstdint>

struct GameFile;

// The code as read and as the code mods changed it; both null when no mod
// changed it. The start-up frees them once the interpreter has them.
struct CodeImages {
    uint8_t *original = nullptr;
    size_t original_len = 0;
    uint8_t *changed = nullptr;
    size_t changed_len = 0;
};

// 0 when the game's code is in place; -1 after the line naming the failure.
int game_load_dump(GameFile *file, const char *dump_path, CodeImages *images);

// ---- the steps on their own: they read the dump and touch nothing else ----

constexpr uint32_t kCodeBufferBytes = 0x2000000; // 32 MiB
constexpr uint32_t kExHeaderBytes = 2048;
constexpr uint64_t kFirstGameProgram = 0x0004000000C3A500ull;
constexpr uint64_t kSecondGameProgram = 0x0004000000D47100ull;

struct DumpNcch {
    uint64_t partition_offset; // where the NCCH begins in the image
    uint64_t program_id;
    uint8_t product_code[16];
    uint64_t exefs_offset; // from the start of the image
    uint64_t romfs_offset; // the IVFC header, from the start of the image
};

struct GuestSegment {
    uint32_t address;
    uint32_t size;
    uint32_t permission;
    uint32_t state;
};

struct DumpExHeader {
    bool code_compressed;
    uint16_t remaster_version;
    uint32_t text_address;
    uint32_t text_bytes; // text pages x 4096
    uint32_t bss_bytes;  // BSS size rounded up to 4096
    int32_t main_thread_priority;
    GuestSegment segments[4]; // text, read-only data, data + BSS, stack
};

// Prints "native: <dump> is damaged or truncated"; returns -1.
int dump_damaged(const char *dump_path);
// Steps 1 to 3: the NCCH header, inside an NCSD or bare. -1 after its line.
int dump_read_ncch(GameFile *file, const char *dump_path, DumpNcch *out);
// The fields of an ExHeader buffer; -1 after the "damaged" line when a
// segment would not fit the guest's address space.
int dump_parse_exheader(const uint8_t exheader[kExHeaderBytes], const char *dump_path, DumpExHeader *out);
// Steps 8 to 10: the ".code" file into buffer (room for kCodeBufferBytes; its
// old bytes do not matter), decompressed when compressed. -1 after its line.
int dump_read_code(GameFile *file, const char *dump_path, const DumpNcch &ncch, bool compressed,
                   uint8_t *buffer, uint32_t *length);
// Undoes the 3DS's backward LZ in place: buffer holds file_length bytes of the
// compressed file and has room for capacity. Bytes of the result that the
// stream does not write are zero, whatever the buffer held. -1 when the data
// is damaged.
int blz_decompress(uint8_t *buffer, uint32_t file_length, uint32_t capacity, uint32_t *length);
// Step 17 and 18: where level 3 of the RomFS lies. -1 after its line.
int dump_find_level3(GameFile *file, const DumpNcch &ncch, uint64_t *offset, uint64_t *size);

// FNV-1a, 64 bits, from the given seed in place of the usual offset basis.
uint64_t fnv1a64(const uint8_t *data, size_t n, uint64_t seed);
constexpr uint64_t kCodeIdentitySeed = 0x4b6f7264796e4344ull;

// The product code cut at its first NUL, unprintable bytes as '?', "?" when empty.
void dump_product_code(const uint8_t raw[16], char out[17]);
// The region named by the code's tenth character; "?" when there is none.
const char *dump_region(const char *product_code);
// The text after the path's last '/' or '\\'.
const char *dump_file_name(const char *path);
