// A test program of its own that replaces malloc and the pthread lock calls
// with counting versions, to show that SDL's audio callback allocates nothing
// and takes no lock on any of its paths. Not part of kordyn_tests: the
// replacements would count for every test there, and ThreadSanitizer brings
// its own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "services/audio_out.h"
#include "services/audio_out_testing.h"
#include "main/game_start.h"
#include "textures/icons.h"
#include "textures/icons/icons_patch.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *p);
}

namespace {

thread_local bool t_counting = false;
std::atomic<int> g_allocations{0};
std::atomic<int> g_locks{0};

using LockFn = int (*)(pthread_mutex_t *);
using RwFn = int (*)(pthread_rwlock_t *);
LockFn g_lock, g_trylock;
RwFn g_rdlock, g_wrlock;

__attribute__((constructor(101))) void find_the_real_locks() {
    g_lock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    g_trylock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
    g_rdlock = reinterpret_cast<RwFn>(dlsym(RTLD_NEXT, "pthread_rwlock_rdlock"));
    g_wrlock = reinterpret_cast<RwFn>(dlsym(RTLD_NEXT, "pthread_rwlock_wrlock"));
}

void allocation() {
    if (t_counting)
        g_allocations.fetch_add(1);
}
void lock_call() {
    if (t_counting)
        g_locks.fetch_add(1);
}

} // namespace

extern "C" {
void *malloc(size_t size) {
    allocation();
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
    allocation();
    return __libc_calloc(count, size);
}
void *realloc(void *p, size_t size) {
    allocation();
    return __libc_realloc(p, size);
}
void *aligned_alloc(size_t alignment, size_t size) {
    allocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) {
    allocation();
    *out = __libc_memalign(alignment, size);
    return *out ? 0 : 12;
}
void free(void *p) {
    if (p)
        allocation();
    __libc_free(p);
}
int pthread_mutex_lock(pthread_mutex_t *m) {
    lock_call();
    return g_lock(m);
}
int pthread_mutex_trylock(pthread_mutex_t *m) {
    lock_call();
    return g_trylock(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t *l) {
    lock_call();
    return g_rdlock(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t *l) {
    lock_call();
    return g_wrlock(l);
}
}

namespace {

struct Counts {
    int allocations, locks;
};

template <typename F> Counts counted(F &&work) {
    g_allocations = 0;
    g_locks = 0;
    t_counting = true;
    work();
    t_counting = false;
    return Counts{g_allocations.load(), g_locks.load()};
}

void push(int dsp_frames) {
    int16_t samples[320];
    for (int k = 0; k < 320; k++)
        samples[k] = static_cast<int16_t>(k * 101 - 16000);
    for (int i = 0; i < dsp_frames; i++)
        audio_output_frame(samples);
}

TEST(AudioCallbackProbe, TheProbeSeesAllocationsAndLocks) {
    std::mutex m;
    const Counts c = counted([&] {
        std::lock_guard<std::mutex> lock(m);
        std::vector<int> *v = new std::vector<int>(100);
        delete v;
    });
    EXPECT_GE(c.allocations, 2);
    EXPECT_GE(c.locks, 1);
}

TEST(AudioCallbackProbe, TheCallbackAllocatesNothingAndTakesNoLock) {
    audio_out_test_reset();
    audio_out_test_open_ring();
    dsp_set_volume(0.5f);
    std::vector<uint8_t> stream(2048);
    push(5); // 800 frames: silence while it waits for 1600
    Counts c = counted([&] { audio_callback(nullptr, stream.data(), static_cast<int>(stream.size())); });
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.locks, 0);
    push(10); // 2400: plays, runs empty (an underrun), then waits again
    c = counted([&] {
        for (int i = 0; i < 6; i++)
            audio_callback(nullptr, stream.data(), static_cast<int>(stream.size()));
    });
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.locks, 0);
    EXPECT_EQ(audio_ring_read_count(), 2400u);
    EXPECT_EQ(dsp_underruns(), 1u);
    audio_out_test_reset();
}

// Most uploads of an icon sheet find nothing to draw: the style shows the
// game's own buttons. Those return before anything is allocated, and
// classifying a texture of no sheet's size allocates nothing and locks nothing.
TEST(IconsPatchProbe, NothingToDrawAllocatesNothing) {
    IconState &s = icons_state();
    ASSERT_EQ(s.icon_map.load(), 0xE4u);
    ASSERT_EQ(s.face_keys.load() | s.shoulder_keys.load() | s.dpad_keys.load() | s.icon_symbols.load(), 0u);
    std::vector<uint8_t> image(1024 * 512 * 4, 0x80);
    // The first game's sheets: the second game's font-page lookup scans guest
    // memory under its own lock.
    int was_first = kd_first_game.exchange(1);
    icons_classify_texture(image.data(), 64, 64, 0); // the module's record is made on first use
    Counts c = counted([&] {
        icons_patch_texture(1, image.data(), 1024, 512);
        icons_patch_texture(2, image.data(), 1024, 512);
        icons_classify_texture(image.data(), 64, 64, 0);
    });
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.locks, 0);
    // A swap has cells to save: the probe sees that.
    s.icon_map.store(0xE1);
    c = counted([&] { icons_patch_texture(2, image.data(), 1024, 512); });
    s.icon_map.store(0xE4);
    kd_first_game.store(was_first);
    EXPECT_GT(c.allocations, 0);
}

} // namespace
