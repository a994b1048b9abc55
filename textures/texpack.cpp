// The texture-pack index, built once at start from the pack folders, and the
// renderers' lookups, queries and copies against it.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/pica/pica_texture.h"
#include "main/env_switch.h"
#include "main/file_io.h"
#include "main/text_number.h"
#include "textures/texpack_hash.h"
#include "textures/texpack_internal.h"

namespace {

// Indexes pack folders by the 64-bit hash in each file name, then answers the renderers in two
// steps. texpack_lookup turns a renderer key into a pack hash: from the key cache, by hashing at
// once, or by queueing a copy of the texels and reporting pending. texpack_query or
// texpack_copy_pixels then hands out that hash's pixels once its state is 2. One mutex guards the
// maps, queues and texture records. Packs have to be loaded before the first lookup, because
// cached answers, misses included, are not worked out again here.
EnvSwitch s_trace{"TRV_TEXPACK_TRACE"};

// pack.json is read whole into memory at start; a larger one is cut here.
constexpr size_t kPackJsonMax = 1 << 20;

struct TexpackAlias {
    uint64_t game, alias1, alias2;
};
// Game textures that packs may replace under another texture's name.
constexpr TexpackAlias texpack_alias_table[9] = {
    {0x0FF65C8E661011ECull, 0x56FE01C8009B7DD6ull, 0xFF6F671C72BFFFBDull},
    {0x1FD6F94901729614ull, 0x6D4B30277557A3CBull, 0x1B8721A987DB59D7ull},
    {0x22696E785E259786ull, 0x0A535304AFA8FF72ull, 0x4AD910FA88999906ull},
    {0x6E0391D509FEC4DEull, 0x47A85B5F586311D5ull, 0x5CBC7999B9277E5Bull},
    {0x9AEE430EC9AF4DA7ull, 0x98FECB9CBB1B53ABull, 0xF719232EB8B36E7Eull},
    {0xCAFAFD8ABE93EC4Bull, 0xD69D91D5805083CFull, 0x8CBB99E9708B35AEull},
    {0xD04F0586B12CBAB5ull, 0xE964A30BE89A69E6ull, 0xFCDCC2C7F4228F05ull},
    {0xD18E646E9775E0CCull, 0x159B71CD9086BEDCull, 0xF6FDF25679B2B316ull},
    {0xD6A7A5871C01ED1Full, 0x899A8FC266947786ull, 0x0E0A2E641CA605A1ull},
};

// A pack file's hash when the name is one the packs use: lower-case ".png",
// all four fields of "tex1_<w>x<h>_<hash>_<format>", and no mip level but 0.
bool pack_file_hash(const char *name, uint64_t *hash) {
    size_t n = std::strlen(name);
    if (n < 4 || std::strcmp(name + n - 4, ".png") != 0)
        return false;
    if (std::strncmp(name, "tex1_", 5) != 0)
        return false;
    // Each reader moves p past what it read, and a name that ends early stops the chain at its
    // NUL, which matches no separator. The sizes and the format are checked for form but not
    // handed back.
    const char *p = name + 5;
    uint32_t w, h, format;
    if (!read_u32_decimal(p, &w) || *p++ != 'x' || !read_u32_decimal(p, &h) || *p++ != '_' || !read_hex_u64(p, hash) ||
        *p++ != '_' || !read_u32_decimal(p, &format))
        return false;
    const char *mip = std::strstr(name, "_mip");
    return !mip || std::strncmp(mip, "_mip0.", 6) == 0;
}

// Carried through the recursion for one pack. json_depth starts at UINT_MAX so that the first
// pack.json found at any depth is taken; later only a strictly shallower one replaces it.
struct Walk {
    TexpackState &s;
    size_t pack_index;
    std::string json_path;
    unsigned json_depth = UINT_MAX;
};

// Depth-first; directory links are not followed, so a link loop cannot keep
// the start-up walking forever. A link to a file counts as that file.
void walk(Walk &w, const std::string &folder, unsigned depth) {
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return; // denied or gone: skipped without a word
    while (struct dirent *e = ::readdir(dir)) {
        const char *name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        std::string path = folder + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        // Tested on the lstat result, so a link to a folder does not match here; the stat below
        // then shows a folder and the regular-file test drops it.
        if (S_ISDIR(st.st_mode)) {
            walk(w, path, depth + 1);
            continue;
        }
        if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0)
            continue;
        if (!S_ISREG(st.st_mode))
            continue;
        if (std::strcmp(name, "pack.json") == 0) {
            if (depth < w.json_depth) {
                w.json_depth = depth;
                w.json_path = path;
            }
            continue;
        }
        uint64_t hash;
        // The first file indexed under a hash keeps it, within a pack and across packs, so a pack
        // loaded earlier has priority.
        if (!pack_file_hash(name, &hash) || w.s.files.count(hash))
            continue;
        w.s.files[hash] = PackFile{path};
        w.s.pack_of[hash] = w.pack_index;
    }
    ::closedir(dir);
}

} // namespace

// Made on first use and never destroyed, so threads still running at process exit keep a valid
// state.
TexpackState &texpack_state() {
    static TexpackState *s = new TexpackState;
    return *s;
}

// A text search, not a parser: it takes the first quoted key at any nesting, the next colon and
// the word after the blanks. With `"flip_png_files": false` p stops at the f and the result is
// false; a value that is neither word gives the fallback.
bool json_find_bool(const std::string &text, const char *key, bool fallback) {
    std::string quoted = std::string("\"") + key + "\"";
    size_t at = text.find(quoted);
    if (at == std::string::npos)
        return fallback;
    size_t colon = text.find(':', at);
    if (colon == std::string::npos)
        return fallback;
    size_t p = colon + 1;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\r'))
        p++;
    if (text.compare(p, 4, "true") == 0)
        return true;
    if (text.compare(p, 5, "false") == 0)
        return false;
    return fallback;
}

int texpack_load_pack(const char *folder) {
    TexpackState &s = texpack_state();
    std::string root = folder ? folder : "";
    struct stat st;
    if (root.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "kd: texture pack %s not found\n", root.c_str());
        return -1;
    }
    // Only the main thread indexes, before any worker exists; the lock keeps
    // a test's reset from racing it all the same.
    std::lock_guard<std::mutex> hold(s.lock);
    size_t before = s.files.size();
    // The walk records this index before the pack is in s.packs, so the push_back below has to
    // follow with no other pack added in between.
    Walk w{s, s.packs.size(), {}, UINT_MAX};
    std::string start = root;
    while (start.size() > 1 && start.back() == '/')
        start.pop_back();
    walk(w, start, 0);
    // Only the first pack sets the options, since one hash kind and one row order serve the whole
    // index. Without a pack.json they are the legacy hash and flipped files.
    bool first = s.packs.empty();
    if (first) {
        s.use_new_hash = 0;
        s.flip_png_files = 1;
        if (!w.json_path.empty()) {
            std::string text;
            (void)read_small_file(w.json_path.c_str(), kPackJsonMax, false, &text);
            s.use_new_hash = json_find_bool(text, "use_new_hash", false);
            s.flip_png_files = json_find_bool(text, "flip_png_files", true);
        }
    }
    s.packs.push_back(root);
    const char *suffix = !first ? "" : s.use_new_hash ? " (new hash)" : " (legacy hash)";
    std::fprintf(stderr, "kd: texture pack %s: %zu textures%s\n", root.c_str(), s.files.size() - before, suffix);
    return 0;
}

int texpack_active() { return texpack_state().active.load(std::memory_order_acquire); }

void texpack_stats(uint32_t *in_packs, uint32_t *loaded, uint32_t *unreadable) {
    TexpackState &s = texpack_state();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        *in_packs = static_cast<uint32_t>(s.files.size());
    }
    *loaded = s.loaded_count.load(std::memory_order_relaxed);
    *unreadable = s.unreadable_count.load(std::memory_order_relaxed);
}

// Size and format are mixed in, so the same renderer key with another shape gets its own entry.
// Key 0, 64x32, format 3 gives 0x400002000003: width from bit 40, height from bit 20, format at
// the bottom.
uint64_t texpack_lookup_key(uint64_t renderer_key, uint32_t width, uint32_t height, uint32_t format) {
    return renderer_key ^ (uint64_t{height} << 20) ^ (uint64_t{width} << 40) ^ format;
}

// Needs s.lock held. Only state 0 is queued and it becomes 1 at once, so repeated requests queue a
// hash once; a failed texture (state 3) is not tried again.
void texpack_request_load(TexpackState &s, uint64_t pack_hash) {
    PackTexture &t = s.textures[pack_hash];
    if (t.state != 0)
        return;
    t.state = 1;
    s.load_queue.push_back(pack_hash);
    s.wake.notify_one();
}

// Starts from the game's own hash and lets an alias win only when it sits in an earlier pack. With
// the game hash in pack 1 and alias1 in pack 0, alias1 is returned; with no direct file and both
// aliases in one pack, alias1 stays, as the comparison is strict. Needs s.lock held.
uint64_t texpack_resolve_hash(TexpackState &s, uint64_t game_hash) {
    bool have = s.files.count(game_hash) != 0;
    uint64_t candidate = have ? game_hash : 0;
    for (const TexpackAlias &row : texpack_alias_table) {
        if (row.game != game_hash)
            continue;
        for (uint64_t alias : {row.alias1, row.alias2}) {
            if (!s.files.count(alias))
                continue;
            // !have is tested first: otherwise operator[] would add an entry for hash 0 to
            // pack_of.
            if (!have || s.pack_of[alias] < s.pack_of[candidate]) {
                candidate = alias;
                have = true;
            }
        }
    }
    return have ? candidate : 0;
}

void texpack_trace(uint32_t width, uint32_t height, uint32_t format, uint64_t game_hash, uint64_t pack_hash) {
    if (!env_switch_set(s_trace) || (width < 128 && height < 128))
        return;
    char as[32] = "";
    if (pack_hash && pack_hash != game_hash)
        std::snprintf(as, sizeof as, " as %016" PRIX64, pack_hash);
    std::fprintf(stderr, "texpack: %s tex1_%ux%u_%016" PRIX64 "_%d.png%s\n", pack_hash ? "found  " : "no file", width,
                 height, game_hash, static_cast<int>(format), as);
}

uint64_t texpack_lookup(const uint8_t *bytes, uint32_t width, uint32_t height, uint32_t format, uint64_t key,
                        int32_t *pending) {
    TexpackState &s = texpack_state();
    if (pending)
        *pending = 0;
    if (!s.active.load(std::memory_order_acquire) || format > 13 || width == 0 || height == 0 || width % 8 ||
        height % 8)
        return 0;
    uint64_t k = texpack_lookup_key(key, width, height, format);
    uint64_t size = uint64_t{width} * height * pica_texture_bits(format) / 8;
    std::unique_lock<std::mutex> hold(s.lock);
    auto found = s.keys.find(k);
    if (found != s.keys.end()) {
        if (found->second.pending) {
            if (pending)
                *pending = 1;
            return 0;
        }
        uint64_t pack = found->second.pack_hash;
        // Asked on each hit, so a texture whose state went back to 0 is loaded again; in other
        // states it does nothing.
        if (pack)
            texpack_request_load(s, pack);
        return pack;
    }
    if (s.use_new_hash || s.sync.load(std::memory_order_relaxed)) {
        bool new_hash = s.use_new_hash;
        // The hash runs unlocked so that other threads are not held up. Two threads may hash the
        // same key at once; both then store the same answer.
        hold.unlock();
        uint64_t game = new_hash ? CityHash64(bytes, size)
                                 : texpack_legacy_hash(bytes, width, height, static_cast<int32_t>(format));
        hold.lock();
        uint64_t pack = texpack_resolve_hash(s, game);
        texpack_trace(width, height, format, game, pack);
        // A miss is stored too, as 0, so a texture that no pack replaces is not hashed on each
        // use.
        s.keys[k] = TexpackKeyEntry{pack, 0};
        if (pack)
            texpack_request_load(s, pack);
        return pack;
    }
    // Marked pending before the lock goes, so further lookups of this key do not queue a second
    // job. The texels are copied because the worker may read them after this call has returned.
    s.keys[k] = TexpackKeyEntry{0, 1};
    s.hash_queue.push_back(TexpackHashJob{k, width, height, format, std::vector<uint8_t>(bytes, bytes + size)});
    s.wake.notify_one();
    if (pending)
        *pending = 1;
    return 0;
}

namespace {

// The texture when it is loaded; else null with *answer -1 (unknown or
// failed) or 0 (not ready; an idle one is asked for again). Lock held.
PackTexture *loaded_texture(TexpackState &s, uint64_t pack, int *answer) {
    auto found = s.textures.find(pack);
    if (found == s.textures.end() || found->second.state == 3) {
        *answer = -1;
        return nullptr;
    }
    PackTexture &t = found->second;
    if (t.state == 0)
        texpack_request_load(s, pack);
    if (t.state != 2) {
        *answer = 0;
        return nullptr;
    }
    return &t;
}

} // namespace

int texpack_query(uint64_t pack, int want_handle, void **handle, const uint8_t **pixels, uint32_t *width,
                  uint32_t *height) {
    TexpackState &s = texpack_state();
    std::lock_guard<std::mutex> hold(s.lock);
    *handle = nullptr;
    int answer = 0;
    PackTexture *loaded = loaded_texture(s, pack, &answer);
    if (!loaded)
        return answer;
    PackTexture &t = *loaded;
    *pixels = t.pixels.data();
    *width = t.width;
    *height = t.height;
    uint64_t bytes = t.pixels.size();
    // The texture was already uploaded. Taking the handle or releasing it ends its wait, so its
    // bytes leave the pending total in both cases.
    if (t.handle) {
        s.pending_upload_bytes -= bytes;
        if (want_handle) {
            *handle = t.handle;
            t.handle = nullptr;
            return 2;
        }
        if (s.release_fn)
            s.release_fn(t.handle);
        t.handle = nullptr;
        return 1;
    }
    if (!want_handle)
        return 1;
    if (t.upload_queued)
        return 0;
    // In these cases the renderer gets the pixels to upload itself. The limit bounds how much may
    // sit uploaded but not yet taken.
    if (!s.upload_fn || t.upload_failed || s.pending_upload_bytes > kTexpackPendingUploadLimit - 1)
        return 1;
    t.upload_queued = 1;
    s.load_queue.push_back(pack);
    s.wake.notify_one();
    return 0;
}

int texpack_copy_pixels(uint64_t pack, uint8_t **pixels, uint32_t *width, uint32_t *height) {
    TexpackState &s = texpack_state();
    std::lock_guard<std::mutex> hold(s.lock);
    *pixels = nullptr;
    int answer = 0;
    PackTexture *t = loaded_texture(s, pack, &answer);
    if (!t)
        return answer;
    if (t->pixels.empty())
        return 0;
    uint8_t *copy = static_cast<uint8_t *>(std::malloc(t->pixels.size()));
    if (!copy)
        return -1;
    // Copied under the lock, since the pixels may be freed once it is released.
    std::memcpy(copy, t->pixels.data(), t->pixels.size());
    *pixels = copy;
    *width = t->width;
    *height = t->height;
    return 1;
}
