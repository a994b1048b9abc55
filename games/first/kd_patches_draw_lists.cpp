// Level-piece draw lists beyond the 3DS's budget: the game's list builder is
// replaced by one that keeps up to 299 entries a list in guest memory and the
// rest on the host, and a list's draw is repeated for every further 299.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "games/first/kd_guest.h"
#include "games/first/kd_patches.h"
#include "games/first/kd_patches_draw_lists.h"
#include "main/env_switch.h"
#include "main/game_start.h"
#include "native/hooks.h"
#include "native/native_run.h"

namespace {

constexpr uint32_t kBuildAt = 0x58AC30;
constexpr uint32_t kDrawAt = 0x58B4EC;
constexpr uint32_t kPieceSource = 0x76F358;
constexpr uint32_t kPieceCount = 0x155D20;
constexpr uint32_t kPieceArray = 0x155CC4;
constexpr uint32_t kGroupSizes = 0x6054;
constexpr uint32_t kDrawnPass = 0x89E0;
constexpr uint32_t kGroupsSized = 300;
constexpr uint32_t kGuestKeeps = 299;
// The guest lists hold 300 entries; a saved count above that is garbage.
constexpr uint32_t kGuestListSize = 300;
// A garbage count would hang the game's thread or grow the host lists
// without bound.
constexpr uint32_t kMostPieces = 65536;
constexpr uint32_t kMostSubEntries = 65536;

struct ListPlace {
    uint32_t entries, count;
};
// Index 0 the pass-1 list, 1 the other pass.
constexpr ListPlace kLists[2] = {{0x6504, 0x6E64}, {0x6E68, 0x77C8}};

constexpr KdCodeWord kCode[] = {
    {0x58AC30, 0xE92D4FF1}, {0x58AC60, 0xE3510F4B}, {0x58AE34, 299},        {0x58AE24, 0x76F358},
    {0x58AE28, 0x155D20},   {0x58AE2C, 0x155CC4},   {0x58AE30, 0x6050},     {0x58AD8C, 0xE5900074},
    {0x58B4EC, 0xE92D4FF0}, {0x58B500, 0xE59419E0}, {0x58B510, 0xE2868B1D}, {0x58B5A0, 0xE2868B1B},
    {0x58F6C0, 0xEBFFED5A},
};

struct Entry {
    uint32_t sub, piece;
};

// Both hooks run on the game's rendering thread, one call at a time, under
// the run token; nothing else touches this record.
struct DrawLists {
    uint32_t recorded = 0;
    std::vector<Entry> overflow[2];
    size_t parts_logged = 0;
};
DrawLists &lists() {
    static DrawLists *d = new DrawLists; // hooks may run while the process ends
    return *d;
}
thread_local bool t_drawing = false;

EnvSwitch s_no_draw_lists{"TRV_NO_DRAW_LISTS"};

// The whole list object, up to the drawn pass's word.
bool list_object_readable(uint32_t a) { return kd_readable(a, kDrawnPass + 3); }

void add_entry(DrawLists &d, uint32_t a, int list, Entry e) {
    const ListPlace &l = kLists[list];
    uint32_t count = kd_u32(a + l.count);
    if (count <= kGuestKeeps - 1) {
        kd_put_u32(a + l.entries + 8 * count, e.sub);
        kd_put_u32(a + l.entries + 8 * count + 4, e.piece);
        kd_put_u32(a + l.count, count + 1);
    } else {
        d.overflow[list].push_back(e);
    }
}

// One group's entries: each sub-entry of its class, each piece in order.
void add_group(DrawLists &d, uint32_t a, uint32_t klass, const std::vector<uint32_t> &pieces) {
    uint32_t desc, count, subs;
    if (!kd_read_u32(klass + 0x44, &desc) || !kd_read_u32(desc + 0x28, &count) || !kd_read_u32(desc + 0x2C, &subs))
        return;
    count = std::min(count, kMostSubEntries);
    for (uint32_t k = 0; k < count; k++) {
        uint32_t sub = subs + 20 * k, target, pass;
        if (!kd_read_u32(sub + 4, &target) || !kd_read_u32(target + 0x74, &pass))
            return;
        int list = pass == 1 ? 0 : 1;
        for (uint32_t p : pieces)
            add_entry(d, a, list, {sub, p + 4});
    }
}

// The pieces in array order up to the first unreadable one.
std::vector<uint32_t> read_pieces(uint32_t *count_out) {
    std::vector<uint32_t> pieces;
    uint32_t m, n, array;
    *count_out = 0;
    if (!kd_read_u32(kPieceSource, &m) || m == 0 || !kd_read_u32(m + kPieceCount, &n) ||
        !kd_read_u32(m + kPieceArray, &array))
        return pieces;
    n = std::min(n, kMostPieces);
    *count_out = n;
    pieces.reserve(n);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t p;
        if (!kd_read_u32(array + 4 * i, &p) || !kd_readable(p))
            break;
        pieces.push_back(p);
    }
    return pieces;
}

void run_draw(GuestContext *ctx, const GuestContext &saved, uint32_t list, uint32_t pass_word) {
    *ctx = saved;
    kd_put_u32(list + kDrawnPass, pass_word);
    ctx->r[13] = (saved.r[13] - 64) & ~7u;
    ctx->r[0] = list;
    ctx->r[14] = KD_RETURN_TO_HOST;
    ctx->r[15] = kDrawAt;
    ctx->thumb = 0;
    native_run(ctx);
}

} // namespace

void kd_hook_level_pieces(GuestContext *ctx) {
    DrawLists &d = lists();
    uint32_t a = ctx->r[0];
    if (!list_object_readable(a))
        return; // not a list we can fill: the game's own builder runs
    d.overflow[0].clear();
    d.overflow[1].clear();
    d.recorded = a;
    uint32_t n = 0;
    std::vector<uint32_t> pieces = read_pieces(&n);
    std::vector<uint32_t> group;
    uint32_t groups = 0, klass = 0;
    auto close_group = [&] {
        if (group.empty())
            return;
        groups++;
        if (groups <= kGroupsSized)
            kd_put_u32(a + kGroupSizes + 4 * (groups - 1), static_cast<uint32_t>(group.size()));
        add_group(d, a, klass, group);
        group.clear();
    };
    for (uint32_t p : pieces) {
        uint32_t c = kd_u32(p);
        if (!group.empty() && c != klass)
            close_group();
        klass = c;
        group.push_back(p);
    }
    close_group();
    size_t longest = std::max(d.overflow[0].size(), d.overflow[1].size());
    size_t parts = (longest + kGuestKeeps - 1) / kGuestKeeps + 1;
    if (parts > d.parts_logged && d.parts_logged <= 7) {
        std::fprintf(stderr, "kd: %u level pieces in view (the 3DS's renderer takes 300): drawn in %zu parts\n", n,
                     parts);
        d.parts_logged = parts;
    }
    hook_end_call(ctx);
}

void kd_hook_level_pieces_rest(GuestContext *ctx) {
    DrawLists &d = lists();
    uint32_t list = ctx->r[0];
    if (t_drawing || list != d.recorded || !list_object_readable(list))
        return;
    uint32_t pass_word = kd_u32(list + kDrawnPass);
    int which = pass_word == 1 ? 0 : 1;
    const std::vector<Entry> &rest = d.overflow[which];
    if (rest.empty())
        return;
    const ListPlace &l = kLists[which];
    uint32_t kept = std::min(kd_u32(list + l.count), kGuestListSize);
    std::vector<Entry> saved_entries(kept);
    for (uint32_t i = 0; i < kept; i++)
        saved_entries[i] = {kd_u32(list + l.entries + 8 * i), kd_u32(list + l.entries + 8 * i + 4)};
    const GuestContext saved = *ctx;
    t_drawing = true;
    // The list as the game left it, then the host's entries 299 at a time.
    run_draw(ctx, saved, list, pass_word);
    for (size_t k = 0; k < rest.size() && ctx->r[15] == KD_RETURN_TO_HOST; k += kGuestKeeps) {
        uint32_t w = static_cast<uint32_t>(std::min<size_t>(rest.size() - k, kGuestKeeps));
        for (uint32_t i = 0; i < w; i++) {
            kd_put_u32(list + l.entries + 8 * i, rest[k + i].sub);
            kd_put_u32(list + l.entries + 8 * i + 4, rest[k + i].piece);
        }
        kd_put_u32(list + l.count, w);
        run_draw(ctx, saved, list, pass_word);
    }
    for (uint32_t i = 0; i < kept; i++) {
        kd_put_u32(list + l.entries + 8 * i, saved_entries[i].sub);
        kd_put_u32(list + l.entries + 8 * i + 4, saved_entries[i].piece);
    }
    kd_put_u32(list + l.count, kept);
    kd_put_u32(list + kDrawnPass, pass_word);
    t_drawing = false;
    *ctx = saved;
    hook_end_call(ctx);
}

void kd_install_draw_lists() {
    if (!kd_first_game.load(std::memory_order_relaxed))
        return;
    if (!kd_code_matches(kCode, static_cast<int>(sizeof kCode / sizeof kCode[0]))) {
        std::fprintf(stderr, "kd: level pieces: not this game's code, the 3DS's budget of 300 stays\n");
        return;
    }
    if (env_switch_set(s_no_draw_lists))
        return;
    // Both or neither: a builder without its drawer would lose the host's pieces.
    if (g_hooks.count.load(std::memory_order_relaxed) + 2 > kMaxHooks || !hook_add(kBuildAt, kd_hook_level_pieces) ||
        !hook_add(kDrawAt, kd_hook_level_pieces_rest))
        std::fprintf(stderr, "kd: level pieces: no room for the hooks, the 3DS's budget of 300 stays\n");
}

void kd_draw_lists_test_reset() {
    lists().recorded = 0;
    lists().overflow[0].clear();
    lists().overflow[1].clear();
    lists().parts_logged = 0;
    t_drawing = false;
}
