// Debug and tuning switches from the environment, read once on first use and
// cached. Declare one per variable at namespace scope:
//   static EnvSwitch s_trace{"TRV_TRACE"};
#pragma once

#include <atomic>
#include <cstdint>

enum class EnvState : int { NotRead = 0, Off, On, Value };

struct EnvSwitch {
    const char *name;
    std::atomic<int> state{0};      // EnvState; a reader fills it once
    std::atomic<uint32_t> generation{0};
    char value[1024]{};             // the text when set, cut to 1023 bytes
};

EnvState env_switch_state(EnvSwitch &sw);
// Set at all, whatever the value ("" and "0" included).
bool env_switch_set(EnvSwitch &sw);
// Set, and not "0".
bool env_switch_on(EnvSwitch &sw);
// The cached text, or nullptr when the variable is not set.
const char *env_switch_text(EnvSwitch &sw);
// The text as a decimal integer; the fallback when unset or not a number.
long long env_switch_int(EnvSwitch &sw, long long fallback);

// Puts the variable into the process environment with this value (children
// inherit it) and makes the switch read it again. Only while no other thread
// reads the environment: the start-up, before any thread but the watchdog
// (which reads none) exists.
void env_switch_put(EnvSwitch &sw, const char *value);

// Tests only: make `name` read as `value` (nullptr: unset) from now on, and
// make every cached switch read again.
void env_switch_test_override(const char *name, const char *value);
void env_switch_test_clear();
