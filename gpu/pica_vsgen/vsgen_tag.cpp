// The build tag of stored SPIR-V: the generator's digest, made from its own
// sources at build time, and the switches that change the code it makes.
#include <cstdio>

#include "gpu/pica_vsgen/vsgen.h"
#include "gpu/pica_vsgen/vsgen_internal.h"
#include "main/env_switch.h"
#include "vsgen_digest.h"

namespace {
EnvSwitch s_tag_opt{"TRV_VSGEN_OPT"};
} // namespace

int vsgen_opt_level() {
    long long v = env_switch_int(s_tag_opt, 0);
    return v >= 0 && v <= 2 ? static_cast<int>(v) : 0;
}

const char *vsgen_build_tag() {
    // The saver thread and the drawing thread may both ask.
    thread_local char tag[48];
    snprintf(tag, sizeof tag, "vsgen %.24s O%d%s", KD_VSGEN_DIGEST, vsgen_opt_level(), vsgen_flat_on() ? " flat" : "");
    return tag;
}
