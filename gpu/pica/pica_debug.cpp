// The command stream's debug aids: the list log, the register log switch and
// the list dumps, each written under a ".tmp" name and renamed at the list's
// end.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "gpu/pica/pica_internal.h"
#include "gpu/pica/pica_state.h"
#include "kernel/kernel.h"
#include "main/clock.h"
#include "main/env_switch.h"
#include "main/text_number.h"

namespace {

// Writes chosen command lists to text files and prepares the register log, as environment switches
// ask. pica_debug_list_start tries three triggers in order: a list number, a time since the first
// list it saw, and a colour address the list is about to write. A trigger that fires leaves an
// open file in s.dump, and pica_debug_list_end must follow to flush it and give it its final name.
// The state passed in holds at most one open dump.
EnvSwitch s_listlog{"TRV_PICA_LISTLOG"};
EnvSwitch s_dump{"TRV_PICA_DUMP"};
EnvSwitch s_dump_at{"TRV_PICA_DUMP_AT"};
EnvSwitch s_dump_fb{"TRV_PICA_DUMP_FB"};
EnvSwitch s_reglog{"TRV_PICA_REGLOG"};

// Parsed switch texts, read again when the switch is (tests only).
// Only the thread that runs lists touches these.
struct ParsedSwitches {
    // The switch generation the cached range below was parsed from; a different one causes a new
    // parse.
    uint32_t fb_generation;
    bool fb_set;
    uint32_t fb_start, fb_end;
};
ParsedSwitches g_parsed;

// Up to 8 hexadecimal numbers, any single character between them; reading
// stops where no number follows.

bool fb_range(uint32_t *start, uint32_t *end) {
    const char *text = env_switch_text(s_dump_fb);
    if (!text)
        return false;
    uint32_t gen = s_dump_fb.generation.load(std::memory_order_acquire);
    if (gen != g_parsed.fb_generation) {
        g_parsed.fb_generation = gen;
        const char *p = text;
        uint32_t a, b;
        g_parsed.fb_set = read_hex_u32(p, &a);
        if (g_parsed.fb_set) {
            g_parsed.fb_start = a;
            // A lone address covers just itself. With a second number, as in 18000000-18100000,
            // the end is exclusive.
            g_parsed.fb_end = a + 1;
            if (*p == '-' && read_hex_u32(++p, &b))
                g_parsed.fb_end = b;
        }
    }
    *start = g_parsed.fb_start;
    *end = g_parsed.fb_end;
    return g_parsed.fb_set;
}

bool open_dump(PicaListState &s, const char *name) {
    char tmp[80];
    // The final name is kept because pica_debug_list_end rebuilds the temporary name from it.
    std::snprintf(s.dump_path, sizeof s.dump_path, "%s", name);
    std::snprintf(tmp, sizeof tmp, "%s.tmp", name);
    s.dump = std::fopen(tmp, "w");
    if (!s.dump)
        std::fprintf(stderr, "pica: list dump %s failed: %s\n", tmp, std::strerror(errno));
    return s.dump != nullptr;
}

// The guest address of the first write of 0x11D into [start, end), or 0.
uint32_t fb_write_in(const uint8_t *base, uint64_t length, uint32_t start, uint32_t end) {
    uint32_t found = 0;
    pica_walk_packets(base, length, [&](uint32_t reg, uint32_t value, uint32_t) {
        if (reg != 0x11D)
            return true;
        // The register counts units of 8 bytes. In 32 bits 0x23000000 would wrap to 0x18000000 and
        // pass for a real address; in 64 bits it is 0x118000000 and is rejected.
        uint64_t phys = static_cast<uint64_t>(value) * 8;
        uint32_t guest = phys <= 0xFFFFFFFFu ? pica_phys_to_guest(static_cast<uint32_t>(phys)) : 0;
        if (guest != 0 && guest >= start && guest < end)
            found = guest;
        // True asks for the next register write, so the search goes on until a match is found.
        return found == 0;
    });
    return found;
}

} // namespace

void pica_reglog_refresh(PicaListState &s) {
    // Rebuilt at every list start, so a changed switch takes effect from the next list.
    s.reglog_count = 0;
    const char *p = env_switch_text(s_reglog);
    uint32_t v;
    while (p && s.reglog_count < kPicaLogRegsMax && read_hex_u32(p, &v)) {
        s.reglog[s.reglog_count++] = v;
        // Stepping over the terminator as if it were a separator would read past the end of the
        // text.
        if (*p == '\0')
            break;
        p++;
    }
}

void pica_debug_list_start(PicaListState &s, const uint8_t *words, uint32_t address, uint32_t size, uint32_t list) {
    pica_reglog_refresh(s);
    if (env_switch_set(s_listlog))
        std::fprintf(stderr, "pica: run list %u va %08x size %x\n", list, address, size);
    // A dump that is still open is kept; opening another would lose its file handle.
    if (s.dump)
        return;
    long long wanted = env_switch_int(s_dump, -1);
    if (wanted >= 0 && static_cast<unsigned long long>(wanted) == list) {
        open_dump(s, "pica_dump.txt");
        return;
    }
    if (const char *text = env_switch_text(s_dump_at); text && !s.dump_at_spent) {
        double now = mono_seconds();
        // A negative value means that no start time was taken yet. With the text 2.5, the first
        // list to start at least 2.5 s after this one is dumped.
        if (s.dump_at_first < 0)
            s.dump_at_first = now;
        double seconds = 0;
        std::from_chars(text, text + std::strlen(text), seconds);
        if (now - s.dump_at_first >= seconds) {
            // Set before the file is opened, so a failed open is not tried again at every list.
            s.dump_at_spent = true;
            std::fprintf(stderr, "pica: dumping list %u\n", list);
            open_dump(s, "pica_dump.txt");
            return;
        }
    }
    uint32_t start, end;
    if (s.fb_dumps < kPicaFbDumpsMax && fb_range(&start, &end)) {
        // The list is searched before it runs. A host copy has exactly size bytes, while a range
        // in guest memory is clamped first.
        const uint8_t *base = words ? words : guest_base + address;
        uint64_t length = words ? size : guest_range_clamp(address, size);
        uint32_t found = fb_write_in(base, length, start, end);
        if (found == 0)
            return;
        char name[48];
        std::snprintf(name, sizeof name, "pica_dump_fb_%u.txt", list);
        if (!open_dump(s, name))
            return;
        const uint32_t *r = g_pica.regs;
        std::fprintf(s.dump, "# at start: 2ba %08x 11e %08x 11d %08x 1c5..: lists before %u\n", r[0x2BA], r[0x11E],
                     r[0x11D], list);
        std::fprintf(stderr, "pica: dumping list %u (color buffer %08lx)\n", list,
                     static_cast<unsigned long>(found));
        // Reached only when the file was opened, so failed attempts do not use up the limit.
        s.fb_dumps++;
    }
}

void pica_debug_list_end(PicaListState &s) {
    if (!s.dump)
        return;
    char tmp[80];
    std::snprintf(tmp, sizeof tmp, "%s.tmp", s.dump_path);
    // The data is flushed and synced before the rename, so that the final name stands for a
    // completely written dump.
    bool ok = std::fflush(s.dump) == 0 && fsync(fileno(s.dump)) == 0;
    // fclose comes first in the expression so that the file is closed even after a failed flush.
    ok = std::fclose(s.dump) == 0 && ok;
    s.dump = nullptr;
    if (!ok || std::rename(tmp, s.dump_path) != 0) {
        std::fprintf(stderr, "pica: list dump %s failed: %s\n", s.dump_path, std::strerror(errno));
        std::remove(tmp);
    }
}
