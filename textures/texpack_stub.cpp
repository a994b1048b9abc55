// Stand-in until texture packs land: no pack is ever loaded, but the folders
// asked for are kept so that tests can check what the mod lists load.
#include "textures/texpack.h"
#include "textures/texpack_testing.h"

#include <mutex>

namespace {

struct StubState {
    std::mutex lock;
    std::vector<std::string> folders;
};

// Leaked: detached threads may still reach it while exit() runs.
StubState &stub() {
    static StubState *s = new StubState;
    return *s;
}

} // namespace

int icons_swap_face_buttons() { return 0; }
int texpack_active() { return 0; }
uint32_t texpack_dumped_count() { return 0; }
int texpack_load_pack(const char *folder) {
    StubState &s = stub();
    std::lock_guard<std::mutex> hold(s.lock);
    s.folders.emplace_back(folder ? folder : "");
    return 0;
}
void texpack_startup() {}
void texpack_stats(uint32_t *in_packs, uint32_t *loaded, uint32_t *unreadable) {
    *in_packs = 0;
    *loaded = 0;
    *unreadable = 0;
}

std::vector<std::string> texpack_test_loaded_folders() {
    StubState &s = stub();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.folders;
}

void texpack_test_reset() {
    StubState &s = stub();
    std::lock_guard<std::mutex> hold(s.lock);
    s.folders.clear();
}
