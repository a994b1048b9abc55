// Copy throughput of userdir_move on a generated tree of mixed file sizes
// (1 GiB by default; the first argument gives MiB), beside `cp -r` of the
// same tree on the same drive, in one run. The tree lives under $TMPDIR.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "main/userdir.h"

namespace fs = std::filesystem;

namespace {

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Sizes cycle from 1 KiB to 64 MiB: many small saves, a few large packs.
uint64_t make_tree(const fs::path &user, uint64_t total) {
    const uint64_t sizes[] = {1 << 10, 16 << 10, 200 << 10, 1 << 20, 5 << 20, 64 << 20};
    std::vector<char> data(64 << 20);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i * 2654435761u >> 24);
    uint64_t made = 0;
    for (int n = 0; made < total; n++) {
        uint64_t size = sizes[n % 6];
        fs::path dir = user / ("folder" + std::to_string(n % 17)) / ("sub" + std::to_string(n % 5));
        fs::create_directories(dir);
        FILE *f = std::fopen((dir / ("file" + std::to_string(n) + ".bin")).c_str(), "wb");
        std::fwrite(data.data(), 1, size, f);
        std::fclose(f);
        made += size;
    }
    return made;
}

} // namespace

int main(int argc, char **argv) {
    uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const char *tmp = std::getenv("TMPDIR");
    fs::path root = fs::path(tmp ? tmp : "/tmp") / "kordyn-userdir-bench";
    fs::remove_all(root);
    uint64_t bytes = make_tree(root / "from" / "user", mib << 20);
    std::system("sync");

    double t0 = now_s();
    std::string command = "cp -r '" + (root / "from" / "user").string() + "' '" + (root / "cp-copy").string() + "'";
    int cp_status = std::system(command.c_str());
    std::system("sync");
    double cp_s = now_s() - t0;

    t0 = now_s();
    std::string result = userdir_move(root / "from", root / "to", nullptr, nullptr);
    std::system("sync");
    double ours_s = now_s() - t0;

    double mb = bytes / 1e6;
    std::printf("tree: %.0f MB\n", mb);
    std::printf("cp -r:        %8.1f MB/s%s\n", mb / cp_s, cp_status == 0 ? "" : " (cp failed)");
    std::printf("userdir_move: %8.1f MB/s%s%s\n", mb / ours_s, result.empty() ? "" : " failed: ", result.c_str());
    fs::remove_all(root);
    return result.empty() ? 0 : 1;
}
