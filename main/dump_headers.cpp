// Step 10 of the start-up: the game selection, the memory regions, the code
// in guest memory with its identity, the "game:" lines and the RomFS's place.
#include "main/dump_headers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/kernel.h"
#include "main/game_start.h"
#include "main/startup_lines.h"
#include "services/code_mods.h"
#include "services/mods.h"
#include "services/gamefile.h"
#include "services/input_bindings.h"

namespace {

// Step 11: the code mods. Keeps the code as read and as changed in images
// when they changed it. -1 after its line.
int apply_code_mods(uint8_t **code, uint32_t *length, uint32_t bss_bytes, bool *changed,
                    CodeImages *images) {
    // The code may grow by the size of its BSS, but not past the 32 MiB buffer: length 0x1F00000
    // with BSS 0x200000 sums to 0x2100000 and is cut to 0x2000000. The sum is in 64 bits so that
    // it cannot wrap.
    uint64_t limit = uint64_t(bss_bytes) + *length;
    if (limit > kCodeBufferBytes)
        limit = kCodeBufferBytes;
    // The copy is made before mods_apply_code, which gets *code and *length themselves to change.
    // A failed malloc matters only if a mod then changes something; an empty code asks for 1 byte
    // because malloc(0) may return null.
    const uint32_t original_len = *length;
    auto *original = static_cast<uint8_t *>(std::malloc(original_len ? original_len : 1));
    if (original)
        std::memcpy(original, *code, original_len);
    const int r = mods_apply_code(code, length, uint32_t(limit));
    if (r < 0) {
        std::free(original);
        std::fprintf(stderr, "native: a game mod's code patch does not fit this game\n");
        return -1;
    }
    *changed = r > 0;
    if (!*changed) {
        std::free(original);
        return 0;
    }
    auto *copy = original ? static_cast<uint8_t *>(std::malloc(*length ? *length : 1)) : nullptr;
    if (!copy) {
        // Without both images the interpreter cannot tell which functions the
        // mod changed; say so instead of running the mix without a word.
        std::free(original);
        // This is no failure: both images stay null, the patched code is still used, and *changed
        // stays true for the "game:" line.
        std::fprintf(stderr, "native: warning: no memory to keep the code as read; functions a game "
                             "mod changed run as built\n");
        return 0;
    }
    std::memcpy(copy, *code, *length);
    images->original = original;
    images->original_len = original_len;
    images->changed = copy;
    images->changed_len = *length;
    return 0;
}

// Works through the steps in order and returns at the first failure without freeing *code or the
// images; game_load_dump does that.
int load(GameFile *file, const char *dump_path, CodeImages *images, uint8_t **code) {
    DumpNcch ncch;
    if (dump_read_ncch(file, dump_path, &ncch) != 0)
        return -1;
    g_game_start.program_id = ncch.program_id;
    kd_first_game.store(ncch.program_id == kFirstGameProgram ? 1 : 0);
    input_second_game_defaults(kd_first_game.load());
    if (ncch.program_id != kSecondGameProgram)
        std::fprintf(stderr, "native: warning: program %016llx is not Vorrak Apex: Cohort Strike (USA)\n",
                     (unsigned long long)ncch.program_id);

    uint8_t exheader[kExHeaderBytes];
    if (gamefile_read(file, ncch.partition_offset + 0x200, exheader, sizeof exheader) != 0)
        return dump_damaged(dump_path);
    // The mods get the raw bytes before the parse, so the regions, BSS size and priority below
    // come from the overridden header.
    mods_exheader_override(exheader, sizeof exheader);
    DumpExHeader ex;
    if (dump_parse_exheader(exheader, dump_path, &ex) != 0)
        return -1;
    g_game_start.main_thread_priority = ex.main_thread_priority;
    for (const GuestSegment &s : ex.segments)
        kernel_region_add(s.address, s.size, s.permission, s.state);

    uint32_t length = 0;
    bool changed = false;
    // dump_read_code may use the whole 32 MiB, so all of it must end by 4 GiB: text at 0x00100000
    // ends at 0x02100000 and can be read in place, while text at 0xFF000000 would end at
    // 0x101000000 and takes the buffer.
    if (mods_active_list().empty() && uint64_t(ex.text_address) + kCodeBufferBytes <= (1ull << 32)) {
        // No code mod can change it: read and unpacked where the guest runs
        // it, with no buffer and no copy.
        uint8_t *at = guest_base + ex.text_address;
        if (dump_read_code(file, dump_path, ncch, ex.code_compressed, at, &length) != 0)
            return -1;
        guest_memory_changed(ex.text_address, length);
        g_game_start.code_identity = fnv1a64(at, length, kCodeIdentitySeed);
    } else {
        *code = static_cast<uint8_t *>(std::calloc(kCodeBufferBytes, 1));
        if (!*code)
            return dump_damaged(dump_path);
        if (dump_read_code(file, dump_path, ncch, ex.code_compressed, *code, &length) != 0)
            return -1;
        if (apply_code_mods(code, &length, ex.bss_bytes, &changed, images) != 0)
            return -1;
        // Checked after the mods because they can change length. Only the real length has to fit
        // here, not the whole buffer.
        if (uint64_t(ex.text_address) + length > (1ull << 32))
            return dump_damaged(dump_path);
        guest_memory_changed(ex.text_address, length);
        std::memcpy(guest_base + ex.text_address, *code, length);
        // The hash covers the code as the mods left it, with the same seed as the in-place branch,
        // so equal bytes give equal identities either way.
        g_game_start.code_identity = fnv1a64(*code, length, kCodeIdentitySeed);
        // Nulled after the free so that the free in game_load_dump does nothing.
        std::free(*code);
        *code = nullptr;
    }
    g_game_start.code_start = ex.text_address;
    // The end comes from the ExHeader's page count, not from length: text at 0x100000 with 3 pages
    // ends at 0x103000.
    g_game_start.code_end = uint32_t(uint64_t(ex.text_address) + ex.text_bytes);

    std::fprintf(stderr, "native: .code %u bytes at %08x, main thread priority %d\n", length,
                 ex.text_address, ex.main_thread_priority);
    char product[17];
    dump_product_code(ncch.product_code, product);
    std::fprintf(stderr,
                 "game: %s (%s), program %016llx, remaster version %u, its code %016llx%s, from %s\n",
                 product, dump_region(product), (unsigned long long)ncch.program_id,
                 unsigned(ex.remaster_version), (unsigned long long)g_game_start.code_identity,
                 changed ? " (changed by a game mod)" : "", dump_file_name(dump_path));
    char drive[256];
    describe_drive(dump_path, drive, sizeof drive);
    std::fprintf(stderr, "game: its file is on %s\n", drive);

    uint64_t level3 = 0, level3_size = 0;
    if (dump_find_level3(file, ncch, &level3, &level3_size) != 0)
        return -1;
    g_game_start.romfs_offset = level3;
    g_game_start.romfs_size = level3_size;
    std::snprintf(g_game_start.dump_path, sizeof g_game_start.dump_path, "%s", dump_path);
    std::fprintf(stderr, "native: RomFS level 3 at %llx, %llu bytes\n", (unsigned long long)level3,
                 (unsigned long long)level3_size);
    return 0;
}

} // namespace

// Holds the code pointer outside load so that each early return is cleaned up in one place. On
// success any images pass to the caller, who must free them; on failure they are freed and nulled
// here.
int game_load_dump(GameFile *file, const char *dump_path, CodeImages *images) {
    *images = CodeImages{};
    uint8_t *code = nullptr;
    int r = load(file, dump_path, images, &code);
    std::free(code);
    if (r != 0) {
        std::free(images->original);
        std::free(images->changed);
        *images = CodeImages{};
    }
    return r;
}
