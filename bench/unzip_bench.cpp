// UnzipArchive on a generated archive of 2,000 deflated PNG-like files
// (about 200 MB; the first argument gives the file count), beside unzip -q
// of the same archive, alternating, medians of five runs each. Each side
// runs in a child of its own so that its peak memory (ru_maxrss) is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_median.h"
#include "textures/unzip.h"

namespace fs = std::filesystem;

namespace {

// Writes a zip archive, then unpacks it with UnzipArchive and with the unzip program in turn,
// comparing wall time and peak memory. write_archive puts out each entry as it is made and gathers
// the central directory in memory to go at the end. in_child forks for each unpacking and reports
// its time, memory and success. main gives each side an empty output folder, stops at the first
// failure, and reports medians after the last run.
double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Appends the low n bytes of v, lowest first: 0x04034B50 with n = 4 gives 50 4B 03 04, the zip
// local header mark.
void le(std::string &b, uint32_t v, int n) {
    for (int i = 0; i < n; i++)
        b.push_back(static_cast<char>(v >> (8 * i)));
}

// Mostly noise with short repeats, so deflate keeps it near its size, as
// with real PNG files.
std::string png_like(uint32_t n, size_t size) {
    std::string data(size, '\0');
    // The seed depends on n, so the files differ from one another, yet each comes out the same on
    // every run.
    uint32_t x = 2463534242u + n * 977u;
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        data[i] = (i % 64) < 8 ? static_cast<char>(i % 64) : static_cast<char>(x >> 24);
    }
    return data;
}

bool write_archive(const fs::path &path, uint32_t files) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    std::string dir;
    // Offset of the next local header from the start of the archive, held in 32 bits as in the zip
    // fields it is written to.
    uint32_t at = 0;
    for (uint32_t n = 0; n < files; n++) {
        // The top folder must match the name main passes to UnzipArchive.
        std::string name = "AI Upscale 4x/tex/tex1_256x128_" + std::to_string(1000000 + n) + "_0_mip0.png";
        std::string data = png_like(n, 104 * 1024);
        // Sized for the worst case, so a single deflate call with Z_FINISH can complete.
        std::string packed(compressBound(static_cast<uLong>(data.size())), '\0');
        z_stream z{};
        // Negative window bits give raw deflate without the zlib header and trailer, which is what
        // zip method 8 holds.
        deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        z.next_in = reinterpret_cast<Bytef *>(data.data());
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = reinterpret_cast<Bytef *>(packed.data());
        z.avail_out = static_cast<uInt>(packed.size());
        deflate(&z, Z_FINISH);
        packed.resize(z.total_out);
        deflateEnd(&z);
        uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
        std::string local;
        // Checksum and sizes are already known here, so they go straight into the header and no
        // data descriptor has to follow the data.
        le(local, 0x04034B50u, 4), le(local, 20, 2), le(local, 0, 2), le(local, 8, 2), le(local, 0, 4);
        le(local, crc, 4), le(local, static_cast<uint32_t>(packed.size()), 4);
        le(local, static_cast<uint32_t>(data.size()), 4), le(local, static_cast<uint32_t>(name.size()), 2);
        le(local, 0, 2);
        local += name;
        std::fwrite(local.data(), 1, local.size(), f);
        std::fwrite(packed.data(), 1, packed.size(), f);
        // The directory entry repeats the header's fields and ends with the offset of that header,
        // so at may only move on after this: the first entry stores 0, the second 30 plus the
        // first name's length and packed size.
        le(dir, 0x02014B50u, 4), le(dir, 20, 2), le(dir, 20, 2), le(dir, 0, 2), le(dir, 8, 2), le(dir, 0, 4);
        le(dir, crc, 4), le(dir, static_cast<uint32_t>(packed.size()), 4);
        le(dir, static_cast<uint32_t>(data.size()), 4), le(dir, static_cast<uint32_t>(name.size()), 2);
        le(dir, 0, 2), le(dir, 0, 2), le(dir, 0, 2), le(dir, 0, 2), le(dir, 0, 4), le(dir, at, 4);
        dir += name;
        at += static_cast<uint32_t>(local.size() + packed.size());
    }
    std::string end;
    // The directory follows the last entry directly, so at is now its offset. The file count goes
    // into 16-bit fields and must not exceed 65,535.
    le(end, 0x06054B50u, 4), le(end, 0, 2), le(end, 0, 2), le(end, files, 2), le(end, files, 2);
    le(end, static_cast<uint32_t>(dir.size()), 4), le(end, at, 4), le(end, 0, 2);
    std::fwrite(dir.data(), 1, dir.size(), f);
    std::fwrite(end.data(), 1, end.size(), f);
    // Buffered bytes are flushed here, so a failure of that last write shows up in this result.
    return std::fclose(f) == 0;
}

struct Run {
    double seconds = 0;
    long peak_kib = 0;
    bool ok = false;
};

// fn in a child: its wall time and its peak resident memory.
template <typename Fn> Run in_child(Fn fn) {
    Run r;
    double t0 = now_s();
    pid_t pid = fork();
    // _exit skips the parent's exit handlers and stdio buffers, which the child has copies of.
    if (pid == 0)
        _exit(fn() ? 0 : 1);
    int status = 0;
    rusage use{};
    // A failed fork or wait returns the default Run, whose ok is false.
    if (pid < 0 || wait4(pid, &status, 0, &use) != pid)
        return r;
    r.seconds = now_s() - t0;
    // wait4 reports usage for this one child; Linux gives ru_maxrss in KiB.
    r.peak_kib = use.ru_maxrss;
    // A child ended by a signal counts as failed, as does a non-zero exit code.
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

} // namespace

int main(int argc, char **argv) {
    const uint32_t files = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 2000;
    const char *tmp = std::getenv("TMPDIR");
    const fs::path base = fs::path(tmp ? tmp : "/tmp") / "kordyn-unzip-bench";
    const fs::path archive = base / "pack.zip", ours_dir = base / "ours", theirs_dir = base / "theirs";
    fs::remove_all(base);
    fs::create_directories(base);
    if (!write_archive(archive, files)) {
        std::fprintf(stderr, "bench: cannot write %s: error\n", archive.c_str());
        return 1;
    }
    const double mb = static_cast<double>(fs::file_size(archive)) / 1e6;
    std::vector<double> ours_t, theirs_t, ours_m, theirs_m;
    for (int run = 0; run < 5; run++) {
        fs::remove_all(ours_dir);
        fs::create_directories(ours_dir);
        // An empty result from UnzipArchive is taken as success.
        Run a = in_child([&] { return UnzipArchive(archive, "AI Upscale 4x", ours_dir, {}).empty(); });
        fs::remove_all(theirs_dir);
        fs::create_directories(theirs_dir);
        std::string cmd = "/usr/bin/unzip -q -o '" + archive.string() + "' -d '" + theirs_dir.string() + "'";
        Run b = in_child([&] {
            // The shell's exec replaces the shell with unzip in the same process, so the measured
            // child is unzip itself. execl returns only when it fails, hence the false after it.
            execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char *>(nullptr));
            return false;
        });
        if (!a.ok || !b.ok) {
            std::fprintf(stderr, "bench: %s failed\n", a.ok ? "unzip" : "UnzipArchive");
            return 1;
        }
        ours_t.push_back(a.seconds), ours_m.push_back(static_cast<double>(a.peak_kib));
        theirs_t.push_back(b.seconds), theirs_m.push_back(static_cast<double>(b.peak_kib));
    }
    fs::remove_all(base);
    const BenchSpread a = bench_spread(ours_t), b = bench_spread(theirs_t);
    std::printf("UnzipArchive: %u files, %.0f MB in %.3f s median (spread %.0f%%), peak %.1f MiB\n", files, mb,
                a.median, a.percent(), bench_spread(ours_m).median / 1024);
    std::printf("unzip -q:     %u files, %.0f MB in %.3f s median (spread %.0f%%), peak %.1f MiB\n", files, mb,
                b.median, b.percent(), bench_spread(theirs_m).median / 1024);
    return 0;
}
