// sha256_file over one 256 MiB file (the first argument gives MiB), beside
// sha256sum on the same file, alternating, medians of five runs each. The
// file lives under $TMPDIR and is read from the page cache by both.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_median.h"
#include "launcher/update/digest.h"

namespace fs = std::filesystem;

namespace {

// Seconds on the monotonic clock, which setting the system's time doesn't move; only the
// difference of two readings means anything.
double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

} // namespace

int main(int argc, char **argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const char *tmp = std::getenv("TMPDIR");
    const fs::path file = fs::path(tmp ? tmp : "/tmp") / "kordyn-digest-bench.bin";
    {
        // One 1 MiB block is refilled for each MiB written, so memory use doesn't grow with the
        // file.
        std::vector<unsigned char> block(1 << 20);
        FILE *f = std::fopen(file.c_str(), "wb");
        if (!f) {
            std::fprintf(stderr, "bench: cannot write %s: error\n", file.c_str());
            return 1;
        }
        for (uint64_t m = 0; m < mib; m++) {
            // Bits 24 to 31 of the product become the byte: i = 1 in block 0 gives 0x9E. The m *
            // 977 term shifts the pattern from block to block.
            for (size_t i = 0; i < block.size(); i++)
                block[i] = static_cast<unsigned char>((i + m * 977) * 2654435761u >> 24);
            std::fwrite(block.data(), 1, block.size(), f);
        }
        // Closing flushes stdio's buffer, which sha256sum, a separate process, could not see
        // otherwise.
        std::fclose(f);
    }
    const std::string command = "sha256sum '" + file.string() + "' > /dev/null";
    std::vector<double> ours, theirs;
    // The contents depend only on the size, so the printed digest should repeat between runs of
    // the same size.
    std::string digest;
    std::system(command.c_str()); // warm the page cache
    for (int run = 0; run < 5; run++) {
        double t0 = now_s();
        digest = sha256_file(file);
        ours.push_back(now_s() - t0);
        // The clock restarts here; sha256sum's time includes starting the shell and the tool.
        t0 = now_s();
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "bench: sha256sum failed\n");
            return 1;
        }
        theirs.push_back(now_s() - t0);
    }
    fs::remove(file);
    // With five samples the median is the third in order; 256 MiB in 0.5 s prints as 512 MiB/s.
    const BenchSpread a = bench_spread(ours), b = bench_spread(theirs);
    std::printf("sha256_file: %llu MiB in %.3f s median (%.0f MiB/s, spread %.0f%%), digest %s\n",
                static_cast<unsigned long long>(mib), a.median, mib / a.median, a.percent(), digest.c_str());
    std::printf("sha256sum:   %llu MiB in %.3f s median (%.0f MiB/s, spread %.0f%%)\n",
                static_cast<unsigned long long>(mib), b.median, mib / b.median, b.percent());
    return 0;
}
