// Game-file reader throughput, side by side with pread of the plain image and
// the zstd tool on the same payload; then the code's backward LZ, its FNV-1a
// identity and the whole of step 10 for a 32 MiB code image.
//   bench_gamefile [MiB of image, default 256]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dumpmaker.h"
#include "kernel/guest_memory.h"
#include "main/dump_headers.h"
#include "services/gamefile.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr uint64_t MiB = 1 << 20;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Linux gives ru_maxrss in KiB. It is a high-water mark that never falls, so a later row also
// carries the peaks of earlier ones and the bench's own buffers.
long peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

// The first half is random and hardly compresses; the second repeats a 41-byte text, XORed with
// the number of its MiB so that it changes from one MiB to the next. The fixed seed gives the same
// image on every run.
Bytes make_image(uint64_t n) {
    Bytes b(n);
    std::mt19937_64 rng(1);
    for (uint64_t i = 0; i < n / 2; i += 8) {
        uint64_t v = rng();
        // The min keeps the last copy inside the random half when its length is no multiple of 8.
        std::memcpy(&b[i], &v, std::min<uint64_t>(8, n / 2 - i));
    }
    for (uint64_t i = n / 2; i < n; ++i)
        b[i] = uint8_t("a compressible stretch of the game image "[i % 41] ^ (i >> 20));
    return b;
}

// A short write ends the process, since figures taken from a cut file would mean nothing.
void write_file(const std::string &path, const uint8_t *p, size_t n) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(p, 1, n, f) != n) {
        std::fprintf(stderr, "bench: cannot write %s\n", path.c_str());
        std::exit(1);
    }
    std::fclose(f);
}

// The hit rate is a share from 0 to 1, and stays 0 when the file gives no cache statistics.
struct Result {
    double seq_mbs, random4k_per_s, frame_per_s;
    double hit_rate_4k;
};

constexpr int kRuns = 5;

// Sorts its own copy, leaving the caller's samples in order. Five samples give the third; an even
// count gives the upper of the middle two.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The whole image in 1 MiB reads, front to back.
double seq_mbs(GameFile *f) {
    // The last read is cut to what is left: 2.5 MiB is read as 1, 1 and 0.5 MiB.
    const uint64_t size = gamefile_size(f);
    Bytes buf(MiB);
    auto t = Clock::now();
    for (uint64_t at = 0; at < size; at += MiB)
        gamefile_read(f, at, buf.data(), std::min<uint64_t>(MiB, size - at));
    return double(size) / MiB / seconds_since(t);
}

// Three passes in turn: sequential, random 4 KiB, random whole frames. The random reads therefore
// start with whatever the sequential pass left in the cache.
Result measure(GameFile *f, uint64_t frame) {
    Result r{};
    const uint64_t size = gamefile_size(f);
    // Must hold the largest read of the three passes, which is the frame itself when that is 4
    // MiB.
    Bytes buf(std::max<uint64_t>(MiB, frame));
    auto t = Clock::now();
    for (uint64_t at = 0; at < size; at += MiB)
        gamefile_read(f, at, buf.data(), std::min<uint64_t>(MiB, size - at));
    r.seq_mbs = double(size) / MiB / seconds_since(t);

    // A fixed seed, so files of equal size get the same 4 KiB offsets.
    std::mt19937_64 rng(2);
    GameFileCacheStats before{}, after{};
    bool stats = gamefile_cache_stats(f, &before);
    const int reads = 20000;
    t = Clock::now();
    // The modulus keeps each read inside the image, which must be larger than 4096 bytes. Offsets
    // aren't aligned, so a read may straddle two frames.
    for (int i = 0; i < reads; ++i)
        gamefile_read(f, rng() % (size - 4096), buf.data(), 4096);
    r.random4k_per_s = reads / seconds_since(t);
    if (stats && gamefile_cache_stats(f, &after)) {
        // The counters run on from the sequential pass, so only their growth belongs to these
        // reads: 15000 hits and 5000 fills give 0.75.
        uint64_t hits = after.hits - before.hits, fills = after.fills - before.fills;
        r.hit_rate_4k = hits + fills ? double(hits) / double(hits + fills) : 0;
    }
    // At most 400 frames, fewer for a small image: 256 MiB holds only 64 frames of 4 MiB. Offsets
    // below are multiples of the frame size, and a frame may be drawn twice.
    const int frames = int(std::min<uint64_t>(400, size / frame));
    t = Clock::now();
    for (int i = 0; i < frames; ++i)
        gamefile_read(f, (rng() % (size / frame)) * frame, buf.data(), frame);
    r.frame_per_s = frames / seconds_since(t);
    return r;
}

// The zstd tool on the frames and seek table, output to the null device.
double tool_mbs(const std::string &payload, uint64_t size) {
    // Started before the fork, so the tool's process start counts in its time.
    auto t = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl("/usr/bin/zstd", "zstd", "-dcq", payload.c_str(), (char *)nullptr);
        // Reached only when exec failed. _exit leaves the parent's copied stdio buffers unflushed,
        // and the status 127 makes the parent return 0 as the rate.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 0;
    return double(size) / MiB / seconds_since(t);
}

void image_benchmarks(uint64_t size, const std::string &dir) {
    Bytes image = make_image(size);
    std::string plain = dir + "/plain.img";
    write_file(plain, image.data(), image.size());
    GameFile *pf = gamefile_open(plain.c_str());
    // Warm the page cache first.
    measure(pf, 64 * 1024);
    // The plain file has no frames, so 64 KiB stands in as its frame size.
    Result p = measure(pf, 64 * 1024);
    gamefile_close(pf);
    std::printf("%-22s %10s %14s %14s %10s %10s\n", "form", "seq MB/s", "4 KiB reads/s", "frames/s", "4K hits",
                "tool MB/s");
    std::printf("%-22s %10.0f %14.0f %14.0f %10s %10s\n", "plain (pread)", p.seq_mbs, p.random4k_per_s,
                p.frame_per_s, "-", "-");
    for (uint64_t frame : {uint64_t(64 * 1024), MiB, 4 * MiB}) {
        dumpmaker::Z3dsRecipe z;
        z.frame_size = frame;
        z.level = 1;
        dumpmaker::Z3dsLayout lay;
        Bytes file = dumpmaker::z3ds_wrap(image, z, &lay);
        std::string path = dir + "/image.z3ds", payload = dir + "/payload.zst";
        write_file(path, file.data(), file.size());
        // The payload file starts at data_offset, so the tool gets the compressed stream without
        // the container's header.
        write_file(payload, file.data() + lay.data_offset, file.size() - lay.data_offset);
        // clear alone keeps the capacity; shrink_to_fit asks for the memory back before the
        // measuring starts.
        file.clear();
        file.shrink_to_fit();
        GameFile *f = gamefile_open(path.c_str());
        // Only the random, frame and hit figures of this result are printed; the sequential one
        // comes from the medians below.
        Result r = measure(f, frame);
        // Sequential reads and the tool, turn about, several times: a loaded
        // machine moves both, and the medians side by side are the figure.
        std::vector<double> ours, tool;
        for (int run = 0; run < kRuns; ++run) {
            ours.push_back(seq_mbs(f));
            tool.push_back(tool_mbs(payload, size));
        }
        GameFileCacheStats st{};
        gamefile_cache_stats(f, &st);
        gamefile_close(f);
        char name[64];
        std::snprintf(name, sizeof name, "Z3DS %llu KiB frames", (unsigned long long)(frame / 1024));
        // A failed tool run counts as 0; should the tool's median be 0, the ratio prints as 0
        // rather than dividing by it.
        const double m = median(ours), mt = median(tool);
        std::printf("%-22s %10.0f %14.0f %14.0f %9.0f%% %10.0f   %.1fx the tool (medians of %d); cache %u x %llu KiB, "
                    "peak RSS %ld MiB\n",
                    name, m, r.random4k_per_s, r.frame_per_s, 100 * r.hit_rate_4k, mt, mt > 0 ? m / mt : 0, kRuns,
                    st.slot_limit, (unsigned long long)(frame / 1024), peak_rss_mib());
    }
}

void code_benchmarks(const std::string &dir) {
    // Code-like words: the same few instructions with changing registers.
    Bytes plain(kCodeBufferBytes - 2 * MiB);
    std::mt19937 rng(3);
    for (size_t i = 0; i + 4 <= plain.size(); i += 4) {
        // A fixed upper part, a random register number in bits 12 to 15 and, one time in four,
        // random low 12 bits. Register 3 with no low bits gives 0xE5903000.
        uint32_t w = 0xE5900000u | (rng() % 16) << 12 | (rng() % 4 == 0 ? rng() & 0xFFF : 0);
        std::memcpy(&plain[i], &w, 4);
    }
    Bytes packed = dumpmaker::blz_compress(plain);
    Bytes buf(kCodeBufferBytes);

    // Each row the median of its rounds, the three taking turns.
    std::vector<double> blz_s, fnv_s, mem_s;
    uint32_t length = 0;
    uint64_t h = 0;
    Bytes copy(kCodeBufferBytes);
    for (int i = 0; i < kRuns; ++i) {
        // Decompression works in place and overwrites its input, so the packed bytes are put back
        // every round, before the clock starts.
        std::memcpy(buf.data(), packed.data(), packed.size());
        auto t = Clock::now();
        blz_decompress(buf.data(), uint32_t(packed.size()), kCodeBufferBytes, &length);
        blz_s.push_back(seconds_since(t));
        t = Clock::now();
        // The XOR and the print below keep the hash in use. Every round hashes the same bytes, so
        // an odd kRuns leaves the hash itself, while an even one would cancel to 0.
        h ^= fnv1a64(buf.data(), length, kCodeIdentitySeed);
        fnv_s.push_back(seconds_since(t));
        t = Clock::now();
        std::memcpy(copy.data(), buf.data(), length);
        mem_s.push_back(seconds_since(t));
    }
    // Checking once is enough: every round unpacks the same input, and buf still holds the last
    // result.
    if (length != plain.size() || std::memcmp(buf.data(), plain.data(), plain.size()) != 0) {
        std::fprintf(stderr, "bench: the backward LZ did not give the code back\n");
        std::exit(1);
    }
    const double blz = median(blz_s), fnv = median(fnv_s), mem = median(mem_s);
    std::printf("\ncode of %u bytes (%zu packed): backward LZ %.1f ms, FNV-1a %.1f ms, memcpy %.1f ms (%llx)\n", length,
                packed.size(), blz * 1e3, fnv * 1e3, mem * 1e3, (unsigned long long)(h & 0xF));

    dumpmaker::DumpRecipe r;
    r.text = plain;
    r.code_compression = dumpmaker::CodeCompression::blz;
    std::string dump = dir + "/big.3ds", error;
    if (!dumpmaker::write_dump(r, dump, &error) || guest_memory_reserve() != 0) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        return;
    }
    GameFile *f = gamefile_open(dump.c_str());
    CodeImages images;
    // Opening the file came before this, so only the load itself is timed.
    auto t = Clock::now();
    int result = game_load_dump(f, dump.c_str(), &images);
    double step = seconds_since(t);
    gamefile_close(f);
    std::printf("step 10 for that code: %.1f ms (result %d; goal below 100 ms)\n", step * 1e3, result);
}

} // namespace

int main(int argc, char **argv) {
    uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    // A writable array, because mkdtemp puts the chosen name over the X's.
    char dir[] = "/tmp/kordyn-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("bench: mkdtemp");
        return 1;
    }
    // The images go first, so the peak memory in their rows doesn't include the code buffers.
    image_benchmarks(mib * MiB, dir);
    code_benchmarks(dir);
    std::string cleanup = std::string(dir);
    // rmdir removes only an empty directory, so every file made above must be named here. The
    // frame sizes reuse the same two names, and unlinking a file that was never written does no
    // harm.
    for (const char *name : {"/plain.img", "/image.z3ds", "/payload.zst", "/big.3ds"})
        unlink((cleanup + name).c_str());
    rmdir(dir);
    return 0;
}
