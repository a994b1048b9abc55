// Stand-in until texture packs land: no pack is ever loaded, but the folders
// asked for are kept so that tests can check what the mod lists load.
#include "textures/texpack.h"
#include "textures/texpack_testing.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>

namespace {

struct StubState {
    std::mutex lock;
    std::vector<std::string> folders;
    TexpackScript script;
    size_t query_at = 0;
    TexpackCalls calls;
};

void note(StubState &s, const char *fmt, uint64_t a, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) {
    char line[128];
    std::snprintf(line, sizeof line, fmt, a, b, c, d);
    s.calls.lines.emplace_back(line);
}

// Leaked: detached threads may still reach it while exit() runs.
StubState &stub() {
    static StubState *s = new StubState;
    return *s;
}

} // namespace

int texpack_active() {
    StubState &s = stub();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.script.active;
}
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
    s.script = {};
    s.query_at = 0;
    s.calls = {};
}

void texpack_set_callbacks(TexpackUploadFn upload, TexpackReleaseFn release) {
    StubState &s = stub();
    std::lock_guard<std::mutex> hold(s.lock);
    s.calls.upload = upload;
    s.calls.release = release;
}

uint64_t texpack_lookup(const uint8_t *, uint32_t width, uint32_t height, uint32_t format, uint64_t key,
                        uint32_t *pending) {
    StubState &s = stub();
    std::lock_guard<std::mutex> hold(s.lock);
    note(s, "lookup %016" PRIx64 " %ux%u fmt %u", key, width, height, format);
    if (pending)
        *pending = s.script.lookup_pending;
    return s.script.lookup_answer;
}

int texpack_query(uint64_t pack, int want_handle, void **handle, const uint8_t **pixels, uint32_t *width,
                  uint32_t *height) {
    StubState &s = stub();
    std::vector<uint8_t> copy;
    int answer = -1;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        note(s, "query %016" PRIx64 " want %u", pack, static_cast<uint32_t>(want_handle));
        if (!s.script.query_answers.empty()) {
            size_t at = s.query_at < s.script.query_answers.size() ? s.query_at++ : s.script.query_answers.size() - 1;
            answer = s.script.query_answers[at];
        }
        *handle = nullptr;
        *pixels = nullptr;
        *width = *height = 0;
        if (answer >= 1) {
            *width = s.script.width;
            *height = s.script.height;
            *pixels = s.script.pixels.data();
            copy = s.script.pixels;
        }
    }
    if (answer == 2) {
        auto make = s.script.make_handle;
        *handle = make ? make(copy, *width, *height) : nullptr;
        *pixels = nullptr;
    }
    return answer;
}

void texpack_touch(uint64_t pack) {
    StubState &s = stub();
    std::lock_guard<std::mutex> hold(s.lock);
    note(s, "touch %016" PRIx64, pack);
}

void texpack_queue_dump(const uint8_t *, uint32_t width, uint32_t height, uint32_t format, uint64_t key) {
    StubState &s = stub();
    std::lock_guard<std::mutex> hold(s.lock);
    note(s, "dump %016" PRIx64 " %ux%u fmt %u", key, width, height, format);
}

uint32_t texpack_dump_generation() {
    StubState &s = stub();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.script.dump_generation;
}

void texpack_test_script(const TexpackScript &script) {
    StubState &s = stub();
    std::lock_guard<std::mutex> hold(s.lock);
    s.script = script;
    s.query_at = 0;
}

TexpackCalls texpack_test_calls() {
    StubState &s = stub();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.calls;
}
