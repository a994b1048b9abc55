#include "kernel/save_state.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "games/first/kd_patches.h"
#include "games/second/yb.h"
#include "gpu/gx.h"
#include "gpu/pica/pica.h"
#include "kernel/arbiter.h"
#include "kernel/kernel_clock.h"
#include "kernel/kernel_token.h"
#include "kernel/save_state_testing.h"
#include "kernel/state_io.h"
#include "kernel/state_kernel.h"
#include "kernel/state_memory.h"
#include "kernel/state_stage.h"
#include "main/file_io.h"
#include "main/fixed_text.h"
#include "main/game_start.h"
#include "main/settings.h"
#include "renderers/pica_vk.h"
#include "services/dsp.h"
#include "services/fs.h"
#include "services/ir_user.h"
#include "services/system_services.h"

namespace {

constexpr char kMagic[8] = {'Q', 'T', 'V', 'N', 'A', 'T', 'S', 'T'};
// Version 2 adds the payload's CRC-32 after the header: a stored file has
// no other check, and a flipped byte in a thread's registers or in memory
// passes every section's own (a compressed one has zlib's Adler-32, which
// inflate checks). Version 1 files still load.
constexpr uint32_t kVersion = 2;
constexpr uint32_t kVersionUnchecked = 1;
constexpr size_t kStatusBytes = 160;
// Deflate never shrinks data by more than about 1032 to 1: a larger claimed
// size is not a save's, and is refused before anything is allocated.
constexpr uint64_t kInflateRatioMax = 1032;
constexpr uint64_t kRawSizeMax = 0xFFFFFFFFu;

struct StateHeader {
    char magic[8];
    uint32_t version;
    uint32_t compressed;
    uint64_t raw_size;
    uint64_t identity;
};
static_assert(sizeof(StateHeader) == 32);

// After the header from version 2 on.
struct StateCheck {
    uint32_t crc; // zlib's CRC-32 of the raw payload
    uint32_t zero;
};
static_assert(sizeof(StateCheck) == 8);

// The status behind its own lock (the saver, the writer thread, the loader
// and presentation share it); the writer handle is touched only by the thread
// that saves and loads. Leaked: the writer may still run while exit() does.
struct StateShared {
    std::mutex status_lock;
    char status[kStatusBytes];
    char taken[kStatusBytes];
    bool pending;
    pthread_t writer;
    bool writer_exists;
    // Set by the writer thread as its last act, so that the shutdown can
    // wait for it with a bound (a join cannot time out on a steady clock).
    std::mutex writer_lock;
    std::condition_variable writer_cond;
    bool writer_done;
    std::atomic<int> slow_writer_ms;
    std::atomic<bool> fail_compression;
    std::atomic<int64_t> last_pause_ns;
    std::atomic<int64_t> last_writer_ns;
    // The last payload's buffer, kept for the next save: its pages are
    // present already, so the copy in the pause runs at memory speed.
    std::mutex spare_lock;
    StateWriter spare;
};

StateShared &shared() {
    static StateShared *s = new StateShared{};
    return *s;
}

struct SaveJob {
    StateWriter payload;
    std::string path;
    uint64_t identity;
};

// A malloc'ed buffer, freed on scope exit.
struct Bytes {
    uint8_t *p = nullptr;
    uint64_t n = 0;
    Bytes() = default;
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
    ~Bytes() { std::free(p); }
    bool allocate(uint64_t size) {
        p = static_cast<uint8_t *>(std::malloc(size ? size : 1));
        n = size;
        return p != nullptr;
    }
};

void wait_writer() {
    StateShared &s = shared();
    if (s.writer_exists) {
        pthread_join(s.writer, nullptr);
        s.writer_exists = false;
    }
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

void write_job(SaveJob *job) {
    int64_t started = mono_now_ns();
    if (int ms = shared().slow_writer_ms.load())
        sleep_ns(int64_t{ms} * 1000000);
    StateHeader h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.version = kVersion;
    h.raw_size = job->payload.size;
    h.identity = job->identity;

    const uint8_t *out = job->payload.data;
    uint64_t out_size = job->payload.size;
    Bytes packed;
    if (!shared().fail_compression.load()) {
        uLongf bound = compressBound(static_cast<uLong>(job->payload.size));
        if (packed.allocate(bound) &&
            compress2(packed.p, &bound, job->payload.data, static_cast<uLong>(job->payload.size), 1) == Z_OK) {
            h.compressed = 1;
            out = packed.p;
            out_size = bound;
        }
    }

    std::string tmp = job->path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "wb");
    bool ok = f != nullptr;
    const StateCheck check{static_cast<uint32_t>(crc32_z(0, job->payload.data, job->payload.size)), 0};
    ok = ok && std::fwrite(&h, sizeof h, 1, f) == 1;
    ok = ok && std::fwrite(&check, sizeof check, 1, f) == 1;
    ok = ok && (out_size == 0 || std::fwrite(out, 1, out_size, f) == out_size);
    ok = ok && std::fflush(f) == 0;
    // On disk before it replaces the last good save.
    ok = ok && fsync(fileno(f)) == 0;
    if (f && std::fclose(f) != 0)
        ok = false;
    ok = ok && rename_file(tmp.c_str(), job->path.c_str()) == 0;
    if (!ok)
        std::remove(tmp.c_str());
    else
        sync_folder_of(job->path);
    shared().last_writer_ns.store(mono_now_ns() - started);
    state_set_status(ok ? "Saved" : "The state could not be written");
    std::fprintf(stderr, "state: %s, %s MiB (%s MiB in memory)\n", job->path.c_str(), fixed_text(mib(out_size), 1).s,
                 fixed_text(mib(h.raw_size), 1).s);
    StateShared &s = shared();
    {
        std::lock_guard<std::mutex> lock(s.spare_lock);
        std::swap(s.spare, job->payload);
    }
    state_writer_free(&job->payload);
    delete job;
}

StateWriter take_spare() {
    StateShared &s = shared();
    std::lock_guard<std::mutex> lock(s.spare_lock);
    StateWriter w = s.spare;
    s.spare = StateWriter{};
    w.size = 0;
    return w;
}

void *writer_main(void *job) {
    thread_lower_priority();
    write_job(static_cast<SaveJob *>(job));
    StateShared &s = shared();
    {
        std::lock_guard<std::mutex> lock(s.writer_lock);
        s.writer_done = true;
    }
    s.writer_cond.notify_all();
    return nullptr;
}

// Runs `save` as one section of w: tag, u64 length, then what it wrote.
void frame(StateWriter *w, const char *tag, void (*save)(StateWriter *)) {
    state_write(w, tag, 4);
    uint64_t at = w->size;
    uint64_t length = 0;
    state_write(w, &length, 8);
    save(w);
    length = w->size - at - 8;
    std::memcpy(w->data + at, &length, 8);
}

void save_view(StateWriter *w) {
    float factor = yb_state_view_aspect();
    uint32_t bits = yb_state_view_bits();
    state_write(w, &factor, 4);
    state_write(w, &bits, 4);
}

// A state file in memory: its header and the raw payload, which points into
// the file's own bytes when they were stored, else into the inflated copy.
struct StateFileBytes {
    StateHeader header{};
    Bytes file;
    Bytes inflated;
    const uint8_t *raw = nullptr;
    uint64_t raw_size = 0;
};

// The raw payload from the stored or compressed bytes after the header.
bool inflate_payload(StateFileBytes *f, const uint8_t *payload, uint64_t payload_size) {
    const StateHeader &h = f->header;
    if (!(h.compressed & 1)) {
        // A stored file's payload is exactly its raw size: anything else
        // was cut short or grew.
        if (payload_size != h.raw_size)
            return false;
        f->raw = payload;
        f->raw_size = payload_size;
        return true;
    }
    if (h.raw_size > payload_size * kInflateRatioMax || !f->inflated.allocate(h.raw_size))
        return false;
    uLongf got = static_cast<uLongf>(h.raw_size ? h.raw_size : 1);
    if (uncompress(f->inflated.p, &got, payload, static_cast<uLong>(payload_size)) != Z_OK || got != h.raw_size)
        return false;
    f->raw = f->inflated.p;
    f->raw_size = h.raw_size;
    return true;
}

// The header and the raw payload; false when either cannot be used or the
// payload fails its check.
bool unpack_state(StateFileBytes *f) {
    StateHeader &h = f->header;
    if (f->file.n < sizeof h)
        return false;
    std::memcpy(&h, f->file.p, sizeof h);
    if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.raw_size > kRawSizeMax)
        return false;
    if (h.version != kVersion && h.version != kVersionUnchecked)
        return false;
    uint64_t head = sizeof h;
    StateCheck check{};
    if (h.version == kVersion) {
        if (f->file.n < head + sizeof check)
            return false;
        std::memcpy(&check, f->file.p + head, sizeof check);
        head += sizeof check;
    }
    const uint8_t *payload = f->file.p + head;
    uint64_t payload_size = f->file.n - head;
    if (!inflate_payload(f, payload, payload_size))
        return false;
    // Inflate has checked a compressed payload against zlib's own Adler-32
    // already; a stored one has only its CRC-32.
    if (h.version == kVersionUnchecked || (h.compressed & 1))
        return true;
    return crc32_z(0, f->raw, f->raw_size) == check.crc;
}

// The whole file; false when it cannot be read whole.
bool read_whole(FILE *f, Bytes *out) {
    if (fseeko(f, 0, SEEK_END) != 0)
        return false;
    off_t end = ftello(f);
    if (end < 0 || fseeko(f, 0, SEEK_SET) != 0 || !out->allocate(static_cast<uint64_t>(end)))
        return false;
    return out->n == 0 || std::fread(out->p, 1, out->n, f) == out->n;
}

// What a file comes to before anything live is touched: null when it may be
// applied (its stage then filled), else the status that refuses it.
const char *judge(StateFileBytes *f, StateStage *stage) {
    if (!unpack_state(f))
        return "The quick save could not be read";
    if (f->header.identity != g_game_start.code_identity)
        return "Not loaded: the quick save is from other game files or mods";
    switch (state_stage(f->raw, f->raw_size, stage)) {
    case StageVerdict::missing: return "The quick save is damaged";
    case StageVerdict::damaged:
        std::fprintf(stderr, "state: the \"%s\" section failed its checks; nothing was loaded\n", stage->failed);
        return "The quick save could not be read";
    case StageVerdict::whole: break;
    }
    return nullptr;
}

} // namespace

void state_set_status(const char *text) {
    StateShared &s = shared();
    {
        std::lock_guard<std::mutex> lock(s.status_lock);
        std::snprintf(s.status, sizeof s.status, "%s", text);
        s.pending = true;
    }
    std::fprintf(stderr, "state: %s\n", text);
}

const char *state_take_status() {
    StateShared &s = shared();
    std::lock_guard<std::mutex> lock(s.status_lock);
    if (!s.pending)
        return nullptr;
    std::memcpy(s.taken, s.status, sizeof s.taken);
    s.pending = false;
    return s.taken;
}

std::string state_folder_for(const char *settings_path) {
    std::string path = settings_path ? settings_path : "";
    size_t sep = path.find_last_of("/\\");
    std::string folder = sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
    return folder + "../states";
}

std::string state_path() {
    std::string folder = state_folder_for(settings_path());
    mkdir(folder.c_str(), 0755);
    return folder + "/native-quick.state";
}

int rename_file(const char *from, const char *to) { return std::rename(from, to) == 0 ? 0 : -1; }

void state_quick_save() {
    wait_writer();
    if (kernel_pause_guest(1000) != 0) {
        state_set_status("Not saved: the game is busy, try again");
        return;
    }
    int64_t paused_at = mono_now_ns();
    if (gx_wait_idle(1000) != 0) {
        gx_unlock();
        kernel_resume_guest();
        state_set_status("Not saved: the GPU is busy, try again");
        return;
    }
    dsp_lock(1);

    SaveJob *job = new SaveJob{};
    job->payload = take_spare();
    uint32_t words[kArbiterSlots];
    int n = state_arbiter_addresses(words, kArbiterSlots);
    StateWriter *w = &job->payload;
    state_memory_save(w, words, n);
    frame(w, "KERN", kernel_state_save);
    frame(w, "SERV", services_state_save);
    frame(w, "GSP ", gx_state_save);
    frame(w, "PICA", pica_state_save);
    frame(w, "DSP ", dsp_state_save);
    frame(w, "FS  ", fs_state_save);
    frame(w, "IR  ", ir_state_save);
    frame(w, "OBJS", kernel_objects_save);
    if (!kd_first_game.load())
        frame(w, "VIEW", save_view);

    dsp_lock(0);
    gx_unlock();
    shared().last_pause_ns.store(mono_now_ns() - paused_at);
    kernel_resume_guest();

    job->path = state_path();
    job->identity = g_game_start.code_identity;
    state_set_status("Saving...");
    StateShared &s = shared();
    {
        std::lock_guard<std::mutex> lock(s.writer_lock);
        s.writer_done = false;
    }
    if (pthread_create(&s.writer, nullptr, writer_main, job) == 0)
        s.writer_exists = true;
    else
        write_job(job);
}

namespace {

// A GX worker that did not go idle may still be inside a command list,
// recording into the renderer's batches: the load waits for the list's
// lock, a bounded time, and holds it while it applies and resets the
// renderer. A worker stuck past that leaves the game as it was.
constexpr int kRendererResetTries = 2000;

std::unique_lock<std::mutex> take_list_lock(int tries) {
    std::unique_lock<std::mutex> list(pica_mutex(), std::defer_lock);
    for (int i = 0; i < tries && !list.try_lock(); ++i)
        sleep_ns(1000000);
    if (!list.owns_lock() && !list.try_lock())
        std::fputs("state: the GX worker is still in a command list: load failed, the game runs on as it was\n",
                   stderr);
    return list;
}

bool renderer_reset(int tries) {
    std::unique_lock<std::mutex> list = take_list_lock(tries);
    if (!list.owns_lock())
        return false;
    pica_vk_reset();
    return true;
}

} // namespace

void state_quick_load() {
    wait_writer();
    std::string path = state_path();
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        state_set_status("No quick save yet");
        return;
    }
    StateFileBytes file;
    bool read = read_whole(f, &file.file);
    std::fclose(f);
    StateStage stage{};
    const char *refused = read ? judge(&file, &stage) : "The quick save could not be read";
    if (refused) {
        state_set_status(refused);
        return;
    }

    if (kernel_pause_guest(1000) != 0) {
        state_set_status("Not loaded: the game is busy, try again");
        return;
    }
    // From here on the load completes: every section has been checked.
    if (kernel_stop_threads(3000) != 0)
        std::fputs("state: not every thread stopped in time; loading anyway\n", stderr);
    if (gx_wait_idle(2000) != 0)
        std::fputs("state: the GX worker did not finish in time; loading anyway\n", stderr);
    std::unique_lock<std::mutex> list = take_list_lock(kRendererResetTries);
    if (!list.owns_lock()) {
        gx_unlock();
        kernel_resume_threads();
        state_set_status("Not loaded: the game is busy, try again");
        return;
    }
    dsp_lock(1);

    bool damaged = !state_memory_load(stage.mem.body, stage.mem.size);
    StateReader r_serv = stage.serv.reader(), r_ir = stage.ir.reader(), r_gsp = stage.gsp.reader(),
                r_pica = stage.pica.reader(), r_dsp = stage.dsp.reader(), r_fs = stage.fs.reader();
    kernel_objects_apply(stage.objects);
    kernel_state_apply(*stage.kernel);
    services_state_load(&r_serv);
    ir_state_load(stage.ir.found ? &r_ir : nullptr);
    gx_state_load(&r_gsp);
    pica_state_load(&r_pica);
    pica_vk_reset();
    list.unlock();
    dsp_state_load(&r_dsp);
    fs_state_load(&r_fs);
    kd_state_loaded();
    // The checks above cover what the readers would mark; a reader that
    // marks itself anyway still says so.
    for (const StateReader *r : {&r_serv, &r_gsp, &r_pica, &r_dsp, &r_fs})
        damaged = damaged || r->damaged;
    damaged = damaged || (stage.ir.found && r_ir.damaged);

    dsp_lock(0);
    gx_unlock();
    kernel_resume_threads();
    state_set_status(damaged ? "Loaded, but the quick save was damaged" : "Loaded");

    if (!kd_first_game.load()) {
        float factor = 0;
        uint32_t bits = 0;
        if (stage.view.found && stage.view.size > 3)
            std::memcpy(&factor, stage.view.body, 4);
        if (stage.view.found && stage.view.size > 7)
            std::memcpy(&bits, stage.view.body + 4, 4);
        yb_state_view_restore(bits, factor);
    }
}

int state_writer_wait(int ms) {
    StateShared &s = shared();
    if (!s.writer_exists)
        return 0;
    bool done;
    {
        std::unique_lock<std::mutex> lock(s.writer_lock);
        done = s.writer_cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return s.writer_done; });
    }
    if (!done) {
        std::fprintf(stderr, "state: the quick save is still being written after %s s; it may be lost\n",
                     fixed_text(ms / 1000.0, 1).s);
        return -1;
    }
    wait_writer();
    return 0;
}

void state_writer_finish() { state_writer_wait(10000); }

void state_test_wait_writer() { wait_writer(); }

bool state_test_renderer_reset(int tries) { return renderer_reset(tries); }
const char *state_test_judge(const uint8_t *data, size_t size) {
    StateFileBytes file;
    if (!file.file.allocate(size))
        return "The quick save could not be read";
    if (size)
        std::memcpy(file.file.p, data, size);
    StateStage stage{};
    return judge(&file, &stage);
}
void state_test_slow_writer(int ms) { shared().slow_writer_ms.store(ms); }
void state_test_fail_compression(bool on) { shared().fail_compression.store(on); }
int64_t state_test_last_pause_ns() { return shared().last_pause_ns.load(); }
int64_t state_test_last_writer_ns() { return shared().last_writer_ns.load(); }
