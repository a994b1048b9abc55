// Whole quick-save files through the real load path, in a process with no
// guest code (the threads a load restores stay parked): the header, inflate,
// the section walk and every section reader. A damaged file must end in a
// status, never a crash or a write outside guest memory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kernel/kernel.h"
#include "kernel/kernel_threads_testing.h"
#include "main/game_start.h"
#include "main/settings.h"

namespace {

std::string g_root, g_state_path;

// The scratch folder goes when the run ends.
void clean_up() {
    std::remove(g_state_path.c_str());
    rmdir((g_root + "/states").c_str());
    rmdir((g_root + "/kd").c_str());
    rmdir(g_root.c_str());
}

void set_up() {
    if (guest_memory_reserve() != 0)
        std::abort();
    kernel_init();
    // A load respawns the threads it restores; with no guest code here they
    // park before running instead of reaching the run loop's fatal end.
    kernel_test_hold_threads(true);
    char folder[] = "/tmp/kordyn-state-fuzz.XXXXXX";
    if (!mkdtemp(folder))
        std::abort();
    g_root = folder;
    mkdir((g_root + "/kd").c_str(), 0755);
    settings_load((g_root + "/kd/settings.ini").c_str());
    g_state_path = state_path();
    std::atexit(clean_up);
    // The identity the seeds carry.
    g_game_start.code_identity = 0x51A7E5A7E0001234ull;
    g_game_start.code_start = 0x00100000;
    g_game_start.code_end = 0x00101000;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (set_up(), true);
    (void)ready;
    FILE *f = std::fopen(g_state_path.c_str(), "wb");
    if (!f)
        std::abort();
    if (size)
        std::fwrite(data, 1, size, f);
    std::fclose(f);
    state_quick_load();
    if (!state_take_status())
        std::abort(); // every load ends in a status
    return 0;
}
