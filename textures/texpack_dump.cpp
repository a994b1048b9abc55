// Texture dumping: the game's textures as PNG files named the way pack files
// are, so that a pack author can start from them. The renderers offer, the
// pack workers hash, decode and write after all other pack work.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "gpu/pica/pica.h"
#include "gpu/pica/pica_texture.h"
#include "kernel/guest_memory.h"
#include "main/file_io.h"
#include "main/game_start.h"
#include "main/ini.h"
#include "main/settings.h"
#include "services/mods.h"
#include "textures/png_file.h"
#include "textures/texpack_hash.h"
#include "textures/texpack_internal.h"

namespace {

// Turns textures offered by the renderer into PNG files. Switching on prepares the folder and its
// pack.json, clears the sets of seen keys and hashes, starts the workers and then publishes a new
// generation. texpack_queue_dump refuses repeated keys and recently drawn targets and queues a
// copy of the texels; texpack_run_dump_job hashes, decodes and writes one such copy. The sets, the
// queue and the folder name are used under the state's lock, while the switch and the counters are
// atomics that can be read without it.
constexpr uint32_t kFailureLines = 4;

// v & (v - 1) clears the lowest set bit: 64 gives 0, while 96 leaves 64 and is refused.
bool power_of_two_from_8(uint32_t v) { return v >= 8 && (v & (v - 1)) == 0; }

bool second_game() { return kd_first_game.load() == 0; }

// Writes the options in force, so that the folder, loaded as the first pack, is read with the hash
// and row order its files were made with. Needs s.lock held.
std::string pack_json_text(const TexpackState &s) {
    std::string t = "{\n    \"author\": \"kordyn\",\n    \"version\": \"1.0.0\",\n";
    t += "    \"description\": \"Textures dumped from ";
    t += second_game() ? "Vorrak Apex: Cohort Strike" : "Vorrak: Kaeda Descent";
    t += "\",\n    \"options\": {\n";
    t += "        \"flip_png_files\": ";
    t += s.flip_png_files ? "true" : "false";
    t += ",\n";
    t += "        \"use_new_hash\": ";
    t += s.use_new_hash ? "true" : "false";
    t += "\n    }\n}\n";
    return t;
}

// Through a .part file and a rename, like the dumps; a failure leaves no file.
void write_pack_json(const std::string &path, const std::string &text) {
    std::string part = path + ".part";
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // The data is flushed before the rename, so a crash cannot leave the final name on a partly
    // written file.
    bool ok = write_all(fd, text.data(), text.size()) == text.size() && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(part.c_str(), path.c_str()) != 0)
        std::remove(part.c_str());
}

// Repeats the top bits in the low ones so that the full range is reached: 31 becomes 255 and 16
// becomes 132.
uint32_t widen5(uint32_t v) { return (v << 3) | (v >> 2); }
uint32_t widen6(uint32_t v) { return (v << 2) | (v >> 4); }

void put(uint8_t *out, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    out[0] = static_cast<uint8_t>(r);
    out[1] = static_cast<uint8_t>(g);
    out[2] = static_cast<uint8_t>(b);
    out[3] = static_cast<uint8_t>(a);
}

// Texel (x, y) of a tile of formats 0..4 as RGBA8.
void direct_texel(const uint8_t *tile, uint32_t format, uint32_t x, uint32_t y, uint8_t *out) {
    // Interleaves the bits of x and y, x on the even places: x 3 and y 5 give 5 + 34, texel 39 of
    // the tile.
    uint32_t m = 0;
    for (uint32_t b = 0; b < 3; b++)
        m |= ((x >> b) & 1) << (2 * b) | ((y >> b) & 1) << (2 * b + 1);
    const uint8_t *p = tile + m * (pica_texture_bits(format) / 8);
    uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8;
    switch (format) {
    case 0:
        put(out, p[3], p[2], p[1], p[0]);
        break;
    case 1:
        put(out, p[2], p[1], p[0], 255);
        break;
    case 2:
        put(out, widen5(v >> 11 & 31), widen5(v >> 6 & 31), widen5(v >> 1 & 31), v & 1 ? 255 : 0);
        break;
    case 3:
        put(out, widen5(v >> 11 & 31), widen6(v >> 5 & 63), widen5(v & 31), 255);
        break;
    default:
        put(out, (v >> 12 & 15) * 17, (v >> 8 & 15) * 17, (v >> 4 & 15) * 17, (v & 15) * 17);
        break;
    }
}

// Rows as stored: image row 8 * ty + y is tile row ty's row y.
std::vector<uint8_t> decode(const TexpackDumpJob &job) {
    std::vector<uint8_t> rgba(size_t{job.width} * job.height * 4, 0);
    uint64_t tile_bytes = 64ull * pica_texture_bits(job.format) / 8;
    uint32_t tiles_x = job.width / 8, tiles_y = job.height / 8;
    for (uint32_t ty = 0; ty < tiles_y; ty++)
        for (uint32_t tx = 0; tx < tiles_x; tx++) {
            const uint8_t *tile = job.bytes.data() + (uint64_t{ty} * tiles_x + tx) * tile_bytes;
            for (uint32_t y = 0; y < 8; y++)
                for (uint32_t x = 0; x < 8; x++) {
                    // At width 16, tile (1, 1) with x 3 and y 2 is column 11 of row 10, so byte
                    // (10 * 16 + 11) * 4 = 684.
                    uint8_t *out = &rgba[((size_t{8} * ty + y) * job.width + 8 * tx + x) * 4];
                    // Formats 0 to 4 need their own path, because the legacy routine copies their
                    // stored bytes unconverted.
                    if (job.format <= 4)
                        direct_texel(tile, job.format, x, y, out);
                    else
                        texpack_legacy_texel(tile, static_cast<int32_t>(job.format), x, y, out);
                }
        }
    return rgba;
}

} // namespace

void texpack_set_dumping(bool on) {
    TexpackState &s = texpack_state();
    if (!on) {
        if (second_game()) {
            std::fprintf(stderr, "kd: texture dumping stays on (always, for now)\n");
            return;
        }
        if (!s.dumping.load())
            return;
        // Jobs still queued stay there; texpack_run_dump_job drops a job when it sees the switch
        // off.
        s.dumping.store(0);
        s.dump_generation.store(0);
        std::fprintf(stderr, "kd: texture dumping off (%u textures dumped)\n", s.dumped_count.load());
        return;
    }
    if (s.dumping.load())
        return;
    std::string folder;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.dump_folder.empty())
            s.dump_folder = mods_dump_folder();
        folder = s.dump_folder;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) {
        std::fprintf(stderr, "kd: could not make %s for dumping textures\n", folder.c_str());
        return;
    }
    // The name is joined without a separator, here and in texpack_run_dump_job, so the folder has
    // to end in a slash.
    std::string json = folder + "pack.json";
    struct stat st;
    // With lstat, whatever is there already, a dangling link included, counts as present and is
    // kept.
    if (::lstat(json.c_str(), &st) != 0) {
        std::string text;
        {
            std::lock_guard<std::mutex> hold(s.lock);
            text = pack_json_text(s);
        }
        write_pack_json(json, text);
    }
    {
        std::lock_guard<std::mutex> hold(s.lock);
        s.dumped_keys.clear();
        s.dumped_hashes.clear();
    }
    texpack_start_workers();
    // The switch goes on after the sets are cleared and the workers started, so that new offers
    // meet empty sets and have someone to serve them.
    s.dumping.store(1);
    // dump_switch_ons is kept across switch-offs, so on, off, on reads as 1, 0, 2 and a renderer
    // can tell the rounds apart.
    s.dump_generation.store(++s.dump_switch_ons);
    std::fprintf(stderr, "kd: dumping textures to %s\n", folder.c_str());
}

bool texpack_dump_always_on() { return second_game(); }

bool texpack_read_dump_setting(const std::string &settings_file) {
    return ini_get_bool(ini_load(settings_file), "native", "dump_textures", false);
}

void texpack_startup_dumping() {
    bool on = second_game();
    if (!on) {
        const char *settings = settings_path();
        on = settings && *settings && texpack_read_dump_setting(settings);
    }
    if (on)
        texpack_set_dumping(true);
}

uint32_t texpack_dump_generation() { return texpack_state().dump_generation.load(); }

uint32_t texpack_dumped_count() { return texpack_state().dumped_count.load(); }

void texpack_queue_dump(const uint8_t *bytes, uint32_t width, uint32_t height, uint32_t format, uint64_t key) {
    TexpackState &s = texpack_state();
    if (!s.dumping.load() || format > 13 || !power_of_two_from_8(width) || !power_of_two_from_8(height))
        return;
    uint64_t k = texpack_lookup_key(key, width, height, format);
    uint64_t size = uint64_t{width} * height * pica_texture_bits(format) / 8;
    uintptr_t at = reinterpret_cast<uintptr_t>(bytes) - reinterpret_cast<uintptr_t>(guest_base);
    if (guest_base && reinterpret_cast<uintptr_t>(bytes) >= reinterpret_cast<uintptr_t>(guest_base) &&
        at <= 0xFFFFFFFFu) {
        uint32_t start = static_cast<uint32_t>(at);
        // Summed in 64 bits and clamped below: 0xFFFFF000 plus 0x2000 would wrap to 0x1000 in 32
        // bits and give an end before the start.
        uint64_t end = uint64_t{start} + size;
        // A render target the game samples right after drawing it holds this
        // frame's picture, not a texture of the game's files.
        if (pica_target_recent(start, end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(end))) {
            s.dump_drawn_skipped.fetch_add(1);
            if (!s.dump_drawn_noted.exchange(1))
                std::fprintf(stderr, "kd: textures the GPU drew are left out of the dump (%ux%u at %08x the first)\n",
                             width, height, start);
            // Left before the key is recorded, so the texture can be offered again in this
            // generation once its memory no longer counts as a recent target.
            return;
        }
    }
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.dumped_keys.insert(k).second)
        return;
    s.dump_queue.push_back(TexpackDumpJob{k, width, height, format, std::vector<uint8_t>(bytes, bytes + size)});
    s.wake.notify_one();
}

// Enters and leaves with the lock held, but hashes, decodes and writes without it; the options and
// the folder are copied first for that reason.
void texpack_run_dump_job(TexpackState &s, std::unique_lock<std::mutex> &hold, TexpackDumpJob job) {
    bool new_hash = s.use_new_hash;
    bool flip_files = s.flip_png_files;
    std::string folder = s.dump_folder;
    hold.unlock();
    if (!s.dumping.load()) {
        hold.lock();
        return;
    }
    uint64_t hash = new_hash ? CityHash64(job.bytes.data(), job.bytes.size())
                             : texpack_legacy_hash(job.bytes.data(), job.width, job.height,
                                                   static_cast<int32_t>(job.format));
    hold.lock();
    // Different keys can carry the same texels; the first job to insert the hash goes on to the
    // file.
    if (!s.dumped_hashes.insert(hash).second)
        return;
    hold.unlock();
    char name[96];
    std::snprintf(name, sizeof name, "tex1_%ux%u_%016" PRIX64 "_%d_mip0.png", job.width, job.height, hash,
                  static_cast<int>(job.format));
    std::string path = folder + name;
    struct stat st;
    // A file already at that name is kept as it is and still counts as dumped.
    if (::lstat(path.c_str(), &st) == 0) {
        s.dumped_count.fetch_add(1);
        hold.lock();
        return;
    }
    // The packs' reader reverses the rows when flip_png_files is set, so the
    // dump writes them the other way round.
    if (png_encode_to_file(path, decode(job), job.width, job.height, !flip_files)) {
        s.dumped_count.fetch_add(1);
    } else if (s.dump_failures.fetch_add(1) < kFailureLines) {
        // fetch_add returns the count before this failure, so the first four are printed and later
        // ones only counted.
        std::fprintf(stderr, "kd: could not write %s\n", path.c_str());
    }
    hold.lock();
}

// Takes no lock itself although it empties sets and a queue that are used under s.lock, so the
// caller has to hold it.
void texpack_dump_test_clear(TexpackState &s) {
    s.dumping.store(0);
    s.dump_generation.store(0);
    s.dump_switch_ons = 0;
    s.dump_folder.clear();
    s.dumped_keys.clear();
    s.dumped_hashes.clear();
    s.dump_queue.clear();
    s.dumped_count.store(0);
    s.dump_failures.store(0);
    s.dump_drawn_skipped.store(0);
    s.dump_drawn_noted.store(0);
}
