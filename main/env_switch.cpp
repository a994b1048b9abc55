/*
 * Answers queries about environment variables from a cache in the caller's EnvSwitch, filled on
 * first use. The query functions go through env_switch_state, where one thread claims the switch,
 * reads the text and publishes it while others spin until the state settles. A mutex-guarded table
 * of overrides is asked before getenv. Changing that table moves a shared generation number, and a
 * switch cached under another number is read again.
 */
#include "main/env_switch.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int kReading = -1;

struct Override {
    char name[64];
    char value[256];
    bool unset;
};

// Trivially destructible on purpose: detached threads may read switches
// while exit() runs.
struct EnvSwitchState {
    std::mutex lock;
    Override overrides[16];
    int override_count;
    std::atomic<uint32_t> generation{1};
};

EnvSwitchState g_env;

// Returns true and fills out when an override names the variable.
bool find_override(const char *name, const char **out) {
    std::lock_guard<std::mutex> guard(g_env.lock);
    for (int i = 0; i < g_env.override_count; i++) {
        if (std::strcmp(g_env.overrides[i].name, name) == 0) {
            *out = g_env.overrides[i].unset ? nullptr : g_env.overrides[i].value;
            // Also true for an override marked unset: out is then null, so getenv is not asked and
            // the switch reads as Off.
            return true;
        }
    }
    return false;
}

void read_switch(EnvSwitch &sw) {
    const char *text = nullptr;
    if (!find_override(sw.name, &text))
        text = std::getenv(sw.name);
    EnvState st = EnvState::Off;
    sw.value[0] = '\0';
    if (text) {
        std::strncpy(sw.value, text, sizeof sw.value - 1);
        sw.value[sizeof sw.value - 1] = '\0';
        // Empty text and "1" give On; "0" gives Value, so it still counts as set.
        st = (text[0] == '\0' || std::strcmp(text, "1") == 0) ? EnvState::On : EnvState::Value;
    }
    // Stored last with release order, so a thread that loads this state with acquire also sees the
    // finished text.
    sw.state.store(static_cast<int>(st), std::memory_order_release);
}

} // namespace

EnvState env_switch_state(EnvSwitch &sw) {
    uint32_t gen = g_env.generation.load(std::memory_order_acquire);
    for (;;) {
        int st = sw.state.load(std::memory_order_acquire);
        if (st > 0 && sw.generation.load(std::memory_order_acquire) == gen)
            return static_cast<EnvState>(st);
        if (st == kReading)
            continue; // another thread is reading it; this is brief
        // A spurious failure or a lost race goes round the loop again; the winner alone fills the
        // value.
        if (sw.state.compare_exchange_weak(st, kReading, std::memory_order_acq_rel)) {
            sw.generation.store(gen, std::memory_order_release);
            read_switch(sw);
        }
    }
}

bool env_switch_set(EnvSwitch &sw) { return env_switch_state(sw) != EnvState::Off; }

bool env_switch_on(EnvSwitch &sw) {
    return env_switch_set(sw) && std::strcmp(sw.value, "0") != 0;
}

const char *env_switch_text(EnvSwitch &sw) { return env_switch_set(sw) ? sw.value : nullptr; }

long long env_switch_int(EnvSwitch &sw, long long fallback) {
    const char *text = env_switch_text(sw);
    if (!text)
        return fallback;
    long long v = 0;
    const char *end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, v);
    // Leading digits are enough: "12ms" gives 12, while "", " 12", "+5" and a number too big for
    // long long give the fallback.
    if (ec != std::errc() || ptr == text)
        return fallback;
    return v;
}

void env_switch_put(EnvSwitch &sw, const char *value) {
    setenv(sw.name, value, 1);
    // NotRead forces a new read although the generation is unchanged; an override of this name
    // still wins over the new value.
    sw.state.store(static_cast<int>(EnvState::NotRead), std::memory_order_release);
}

void env_switch_test_override(const char *name, const char *value) {
    {
        std::lock_guard<std::mutex> guard(g_env.lock);
        Override *slot = nullptr;
        for (int i = 0; i < g_env.override_count; i++)
            if (std::strcmp(g_env.overrides[i].name, name) == 0)
                slot = &g_env.overrides[i];
        if (!slot && g_env.override_count < 16)
            slot = &g_env.overrides[g_env.override_count++];
        if (slot) {
            // At most 63 bytes go into storage that starts zeroed, so the last byte stays the
            // terminator.
            std::strncpy(slot->name, name, sizeof slot->name - 1);
            slot->unset = value == nullptr;
            std::strncpy(slot->value, value ? value : "", sizeof slot->value - 1);
        }
    }
    g_env.generation.fetch_add(1, std::memory_order_acq_rel);
}

void env_switch_test_clear() {
    {
        std::lock_guard<std::mutex> guard(g_env.lock);
        g_env.override_count = 0;
    }
    g_env.generation.fetch_add(1, std::memory_order_acq_rel);
}
