// The texture-pack workers: legacy hashes, PNG loads, detail reduction and
// worker-made upload records; the first-use list that bounds what loaded
// pack images hold; and the start-up of the packs.
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "kernel/kernel_clock.h"
#include "main/env_switch.h"
#include "main/file_io.h"
#include "main/ini.h"
#include "main/settings.h"
#include "main/text_number.h"
#include "textures/texpack_hash.h"
#include "textures/texpack_internal.h"
#include "textures/texpack_testing.h"

namespace {

// Background threads take work from three queues in one shared record: a legacy hash can lead to a
// load, and a load leaves RGBA8 pixels and perhaps an upload record. The record's lock guards the
// queues and textures; workers release it while they hash, read files or upload, and look the
// texture up again afterwards. Touching a loaded texture puts it on a list in order of first use,
// and eviction takes from the front once the listed bytes pass the limit. Start-up reads the
// settings and starts the threads before it marks the packs active.
EnvSwitch s_sync{"TRV_TEXPACK_SYNC"};

// Beyond any PICA texture many times over; a header claiming more would ask
// for gigabytes on a worker, where a failed allocation ends the process.
constexpr uint32_t kMaxPngSide = 16384;
// Failed loads past this many are still counted in unreadable_count but no longer printed.
constexpr uint32_t kUnreadableLines = 8;

std::atomic<uint32_t> g_test_hardware_threads{0};

// One output pixel from a 2x2 block; colours weighted by alpha so that
// clear texels do not darken the edges of what shows.
void reduce_pixel(const uint8_t *a, const uint8_t *b, const uint8_t *c, const uint8_t *d, uint8_t *out) {
    uint32_t sum = uint32_t{a[3]} + b[3] + c[3] + d[3];
    for (int ch = 0; ch < 3; ch++) {
        if (sum > 0) {
            // One opaque red texel among three clear black ones: 255 * 255 divided by a sum of 255
            // keeps red at 255, where a plain average would give 64. Alpha itself is averaged,
            // (255 + 2) / 4 = 64.
            uint32_t weighted = uint32_t{a[ch]} * a[3] + uint32_t{b[ch]} * b[3] + uint32_t{c[ch]} * c[3] +
                                uint32_t{d[ch]} * d[3];
            out[ch] = static_cast<uint8_t>((weighted + sum / 2) / sum);
        } else {
            // With four clear texels there is no weight to divide by, so the colours get a plain
            // rounded average.
            out[ch] = static_cast<uint8_t>((uint32_t{a[ch]} + b[ch] + c[ch] + d[ch] + 2) / 4);
        }
    }
    out[3] = static_cast<uint8_t>(sum > 0 ? (sum + 2) / 4 : 0);
}

// The smallest size the detail reduction may reach: the one in the file's
// name, else 8 x 8.
void name_size(const std::string &path, uint32_t *min_w, uint32_t *min_h) {
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    *min_w = *min_h = 8;
    if (name.compare(0, 5, "tex1_") != 0)
        return;
    const char *p = name.c_str() + 5;
    uint32_t w = 0, h = 0;
    // "tex1_64x32_..." gives a floor of 64 x 32. A missing 'x' or underscore, or a zero side,
    // leaves 8 x 8, so the floor is never zero.
    if (!read_u32_decimal(p, &w) || *p++ != 'x' || !read_u32_decimal(p, &h) || *p != '_' || !w || !h)
        return;
    *min_w = w;
    *min_h = h;
}

struct Loaded {
    std::vector<uint8_t> pixels;
    uint32_t width = 0, height = 0;
};

// False for anything libpng cannot turn into RGBA8, or that is too large.
bool decode_png(const std::vector<uint8_t> &file, bool flip, Loaded *out) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size()))
        return false;
    if (image.width == 0 || image.height == 0 || image.width > kMaxPngSide || image.height > kMaxPngSide) {
        png_image_free(&image);
        return false;
    }
    image.format = PNG_FORMAT_RGBA;
    // At the largest allowed sides this is 16384 * 16384 * 4 = 1 GiB, and the stride below is at
    // most 65536, which fits its signed type.
    size_t bytes = size_t{image.width} * image.height * 4;
    try {
        out->pixels.assign(bytes, 0);
    } catch (const std::bad_alloc &) {
        png_image_free(&image);
        return false;
    }
    png_int_32 stride = static_cast<png_int_32>(image.width * 4);
    // libpng takes a negative stride to mean that the bottom row comes first in the buffer; the
    // pointer still names the buffer's start.
    if (!png_image_finish_read(&image, nullptr, out->pixels.data(), flip ? -stride : stride, nullptr)) {
        png_image_free(&image);
        out->pixels.clear();
        return false;
    }
    out->width = image.width;
    out->height = image.height;
    return true;
}

// Both sides must be even and at least 2, which downscale checks before each call; the half image
// then takes one texel from each 2x2 block with no row or column left over.
void texpack_reduce_image(Loaded &img) {
    uint32_t w = img.width / 2, h = img.height / 2;
    std::vector<uint8_t> half(size_t{w} * h * 4);
    size_t row = size_t{img.width} * 4;
    for (uint32_t j = 0; j < h; j++)
        for (uint32_t i = 0; i < w; i++) {
            const uint8_t *top = img.pixels.data() + size_t{2 * j} * row + size_t{2 * i} * 4;
            reduce_pixel(top, top + 4, top + row, top + row + 4, half.data() + (size_t{j} * w + i) * 4);
        }
    img.pixels.swap(half);
    img.width = w;
    img.height = h;
}

void downscale(Loaded &img, const std::string &path, uint32_t steps) {
    uint32_t min_w, min_h;
    name_size(path, &min_w, &min_h);
    for (uint32_t k = 0; k < steps; k++) {
        // A 256 x 128 image named 64x32 can be halved twice, to 128 x 64 and 64 x 32; a third
        // halving would go below the floor. An odd side also stops it, and the image keeps the
        // size reached so far.
        if (img.width % 2 || img.height % 2 || img.width / 2 < min_w || img.height / 2 < min_h)
            return;
        texpack_reduce_image(img);
    }
}

// One file, read, decoded and reduced with the lock released.
bool load_file(const std::string &path, bool flip, uint32_t steps, Loaded *out) {
    try {
        std::vector<uint8_t> file;
        if (read_file_bytes(path.c_str(), UINT64_MAX, true, &file) != FileRead::ok)
            return false;
        if (!decode_png(file, flip, out))
            return false;
        downscale(*out, path, steps);
        return true;
    } catch (const std::bad_alloc &) {
        // This covers the file buffer and the half-size images, which decode_png's own handler
        // does not. An exception that left the thread's function would end the process.
        out->pixels = {};
        return false;
    }
}

void run_hash_job(TexpackState &s, std::unique_lock<std::mutex> &hold, TexpackHashJob job) {
    // The job owns its bytes, so hashing them needs no lock and the other threads can go on
    // meanwhile.
    hold.unlock();
    uint64_t game = texpack_legacy_hash(job.bytes.data(), job.width, job.height, static_cast<int32_t>(job.format));
    // Frees the texel copy before the wait for the lock, which may be long.
    job.bytes = {};
    hold.lock();
    uint64_t pack = texpack_resolve_hash(s, game);
    texpack_trace(job.width, job.height, job.format, game, pack);
    // Replaces the pending entry with the answer, zero included, so the key no longer counts as
    // being computed. A zero pack hash asks for no load.
    s.keys[job.key] = TexpackKeyEntry{pack, 0};
    if (pack)
        texpack_request_load(s, pack);
}

void run_load(TexpackState &s, std::unique_lock<std::mutex> &hold, uint64_t hash) {
    auto file = s.files.find(hash);
    std::string path = file == s.files.end() ? std::string() : file->second.path;
    TexpackUploadFn upload = s.upload_fn;
    // Tested before the load, so several workers can pass it at once and take the total somewhat
    // over the limit. Without a record made here, the pixels are kept and can be uploaded through
    // a later queue entry.
    bool make_upload = upload && s.pending_upload_bytes < kTexpackPendingUploadLimit;
    bool flip = s.flip_png_files;
    // Set before the lock is released; state stays 1 during the read, so this flag is what makes
    // run_queue_entry drop a second entry for the same hash.
    s.textures[hash].loading = 1;
    hold.unlock();
    Loaded img;
    bool ok = !path.empty() && load_file(path, flip, s.detail_steps.load(std::memory_order_relaxed), &img);
    void *handle = ok && make_upload ? upload(img.pixels.data(), img.width, img.height) : nullptr;
    hold.lock();
    PackTexture &t = s.textures[hash];
    t.loading = 0;
    if (ok) {
        t.width = img.width;
        t.height = img.height;
        t.pixels.swap(img.pixels);
        t.state = 2;
        if (handle) {
            t.handle = handle;
            // Counts the image's pixel bytes, not the size of the record; evict_oldest subtracts
            // the same amount while the texture still has its handle.
            s.pending_upload_bytes += t.pixels.size();
        }
        s.loaded_count.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    t.state = 3;
    uint32_t failed = s.unreadable_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (failed <= kUnreadableLines)
        std::fprintf(stderr, "kd: texture %s could not be read\n", path.c_str());
}

// Needs a loaded texture with pixels, no handle and a set upload_fn, as run_queue_entry checks.
// Busy is set before the unlock and cleared after the relock, which keeps evict_oldest from
// freeing the pixels in use.
void run_upload(TexpackState &s, std::unique_lock<std::mutex> &hold, uint64_t hash, PackTexture &t) {
    t.busy = 1;
    // The map's nodes stay put while it grows, and the busy texture is not
    // evicted, so its pixels outlive the unlocked call.
    const uint8_t *pixels = t.pixels.data();
    uint32_t w = t.width, h = t.height;
    TexpackUploadFn upload = s.upload_fn;
    hold.unlock();
    void *handle = upload(pixels, w, h);
    hold.lock();
    PackTexture &same = s.textures[hash];
    same.busy = 0;
    same.upload_queued = 0;
    if (handle) {
        same.handle = handle;
        s.pending_upload_bytes += same.pixels.size();
    } else {
        same.upload_failed = 1;
    }
}

// The load queue carries both loads and uploads, and the texture's present state decides which one
// an entry means: state 1 is a load, state 2 an upload. An entry that no longer fits its texture
// is dropped.
void run_queue_entry(TexpackState &s, std::unique_lock<std::mutex> &hold, uint64_t hash) {
    PackTexture &t = s.textures[hash];
    if (t.state == 1) {
        if (!t.loading)
            run_load(s, hold, hash);
        return;
    }
    if (t.state != 2)
        return; // evicted or failed meanwhile
    // A request left behind by an eviction may meet a newer one's upload
    // still running: a second upload would overwrite (and leak) its record.
    if (t.busy)
        return;
    if (t.upload_queued && !t.handle && !t.pixels.empty() && s.upload_fn) {
        run_upload(s, hold, hash, t);
        return;
    }
    t.upload_queued = 0;
}

void worker_loop() {
    (void)thread_lower_priority();
    TexpackState &s = texpack_state();
    std::unique_lock<std::mutex> hold(s.lock);
    for (;;) {
        // Hashes go first because their results feed the load queue. One item is taken per turn,
        // so a hash that arrives during a load is the next thing this worker picks.
        if (!s.hash_queue.empty()) {
            TexpackHashJob job = std::move(s.hash_queue.front());
            s.hash_queue.pop_front();
            s.working++;
            run_hash_job(s, hold, std::move(job));
        } else if (!s.load_queue.empty()) {
            uint64_t hash = s.load_queue.front();
            s.load_queue.pop_front();
            s.working++;
            run_queue_entry(s, hold, hash);
        } else if (!s.dump_queue.empty()) {
            // Dumps wait for every hash and load: they only serve pack authors.
            TexpackDumpJob job = std::move(s.dump_queue.front());
            s.dump_queue.pop_front();
            s.working++;
            texpack_run_dump_job(s, hold, std::move(job));
        } else {
            // A wake-up may be spurious or another worker may have taken the item, so the queues
            // are looked at afresh.
            s.wake.wait(hold);
            continue;
        }
        // Empty queues alone are not idle: a running hash job may still request a load. The job
        // has the lock again by now, so count and queues are judged together.
        if (--s.working == 0 && s.hash_queue.empty() && s.load_queue.empty() && s.dump_queue.empty())
            s.idle.notify_all();
    }
}

// Called with the lock held. With a limit of 100 and listed images of 60 and 50 bytes, the first
// goes and 50 remain. The last listed texture stays even if it alone exceeds the limit, so the one
// just touched keeps its pixels.
void evict_oldest(TexpackState &s) {
    while (s.listed_bytes > s.listed_limit && s.first_use.size() > 1) {
        uint64_t oldest = s.first_use.front();
        PackTexture &t = s.textures[oldest];
        // Eviction does not skip past a busy front entry; the list stays over the limit until a
        // later touch tries again.
        if (t.busy)
            return;
        uint64_t bytes = t.pixels.size();
        if (t.handle) {
            // Runs with the lock held, so the callback must not call anything here that takes it.
            if (s.release_fn)
                s.release_fn(t.handle);
            t.handle = nullptr;
            s.pending_upload_bytes -= bytes;
        }
        s.listed_bytes -= bytes;
        t.upload_queued = 0;
        // Swapping with an empty vector gives the memory back, which clear() would not.
        std::vector<uint8_t>().swap(t.pixels);
        t.state = 0;
        t.listed = 0;
        s.first_use.pop_front();
    }
}

} // namespace

// 8 hardware threads give 3 workers, 4 give 1 raised to 2, and 16 give 7 cut to 4.
uint32_t texpack_worker_count(uint32_t hardware_threads) {
    uint32_t n = hardware_threads / 2 - 1;
    return std::max(2u, std::min(4u, n));
}

void texpack_start_workers() {
    TexpackState &s = texpack_state();
    std::lock_guard<std::mutex> hold(s.lock);
    // A second call starts nothing, since the ids of the detached threads stay listed.
    if (!s.workers.empty())
        return;
    uint32_t hw = g_test_hardware_threads.load();
    if (!hw)
        hw = std::thread::hardware_concurrency();
    uint32_t n = texpack_worker_count(hw);
    for (uint32_t i = 0; i < n; i++) {
        try {
            // The new thread blocks on the lock held here until the whole set has been started and
            // listed.
            std::thread t(worker_loop);
            s.workers.push_back(t.get_id());
            t.detach();
        } catch (const std::system_error &) {
            std::fprintf(stderr, "kd: texture pack worker %u failed to start\n", i);
            break;
        }
    }
}

uint32_t texpack_read_detail(const std::string &settings_file) {
    IniFile doc = ini_load(settings_file);
    double detail = ini_get_number(doc, "native", "texture_detail", 1.0);
    // Clamped first, because converting a double outside the integer's range is undefined.
    // Fractions are cut off, so 2.9 counts as 2.
    long long n = detail > 1e9 ? 1000000000 : detail < -1e9 ? -1000000000 : static_cast<long long>(detail);
    if (n <= 1)
        return 0;
    // Values 2 and 3 halve each side once; 4 and above halve it twice.
    uint32_t steps = n > 3 ? 2 : 1;
    std::fprintf(stderr, "kd: texture packs at %s size\n", steps == 2 ? "a quarter" : "half");
    return steps;
}

void texpack_startup() {
    TexpackState &s = texpack_state();
    // Comes before the check for pack files, so dumping can start without a pack.
    texpack_startup_dumping();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.files.empty() || s.active.load())
            return;
    }
    if (env_switch_set(s_sync))
        s.sync.store(1);
    const char *settings = settings_path();
    if (settings && *settings)
        s.detail_steps.store(texpack_read_detail(settings));
    texpack_start_workers();
    // Stored last, with release order, so a thread that reads it with acquire order also sees the
    // sync and detail settings made above.
    s.active.store(1, std::memory_order_release);
}

void texpack_set_callbacks(TexpackUploadFn upload, TexpackReleaseFn release) {
    TexpackState &s = texpack_state();
    std::lock_guard<std::mutex> hold(s.lock);
    // In sync mode every upload is the renderer's own.
    if (s.sync.load())
        return;
    s.upload_fn = upload;
    s.release_fn = release;
}

void texpack_touch(uint64_t pack) {
    TexpackState &s = texpack_state();
    std::lock_guard<std::mutex> hold(s.lock);
    auto found = s.textures.find(pack);
    // A texture is listed once, at its first touch after a load; later touches do not move it, so
    // eviction follows first use and not latest use.
    if (found == s.textures.end() || found->second.state != 2 || found->second.listed)
        return;
    PackTexture &t = found->second;
    t.listed = 1;
    s.first_use.push_back(pack);
    s.listed_bytes += t.pixels.size();
    evict_oldest(s);
}

// ---- Tests ----

void texpack_test_set_hardware_threads(uint32_t count) { g_test_hardware_threads.store(count); }

void texpack_test_set_listed_limit(uint64_t bytes) {
    TexpackState &s = texpack_state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.listed_limit = bytes ? bytes : kTexpackListedLimit;
}

void texpack_test_wait_idle() {
    TexpackState &s = texpack_state();
    std::unique_lock<std::mutex> hold(s.lock);
    if (s.workers.empty())
        return; // nothing would ever empty the queues
    s.idle.wait(hold, [&] {
        return s.working == 0 && s.hash_queue.empty() && s.load_queue.empty() && s.dump_queue.empty();
    });
}

void texpack_test_reset() {
    TexpackState &s = texpack_state();
    texpack_test_wait_idle();
    std::lock_guard<std::mutex> hold(s.lock);
    // The records must be released while the textures and release_fn are still there; both are
    // cleared below.
    for (auto &entry : s.textures)
        if (entry.second.handle && s.release_fn)
            s.release_fn(entry.second.handle);
    s.active.store(0);
    s.use_new_hash = 0;
    s.flip_png_files = 1;
    s.sync.store(0);
    s.packs.clear();
    s.files.clear();
    s.pack_of.clear();
    s.textures.clear();
    s.keys.clear();
    s.load_queue.clear();
    s.hash_queue.clear();
    s.upload_fn = nullptr;
    s.release_fn = nullptr;
    s.pending_upload_bytes = 0;
    s.detail_steps.store(0);
    s.first_use.clear();
    s.listed_bytes = 0;
    s.listed_limit = kTexpackListedLimit;
    s.loaded_count.store(0);
    s.unreadable_count.store(0);
    texpack_dump_test_clear(s);
}
