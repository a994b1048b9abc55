// Whole quick-save files through the load path's judging, which reads
// everything before a load may change anything: the header and its checksum,
// inflate, the section walk, the staged "OBJS" and "KERN" and every other
// section's checks against them. No kernel runs here, so each input costs
// only its parsing. A damaged file must end in a refusal, never a crash or a
// read outside its bytes.
#include <cstdint>
#include <cstdlib>

#include "kernel/kernel.h"
#include "kernel/save_state_testing.h"
#include "main/game_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The identity the seeds carry.
    g_game_start.code_identity = 0x51A7E5A7E0001234ull;
    state_test_judge(data, size);
    return 0;
}
