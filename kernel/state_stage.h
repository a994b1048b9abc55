// A stored state's payload taken apart and judged whole before a quick load
// touches anything live: the sections found, "OBJS" and "KERN" read into
// staged copies, and every other section checked against those copies (so
// that the handles and objects it names are the file's, not the running
// game's). The quick load and the state fuzz target call it.
#pragma once

#include <cstdint>
#include <memory>

#include "kernel/state_io.h"
#include "kernel/state_kernel.h"
#include "kernel/state_objects.h"

struct StateSection {
    const uint8_t *body;
    uint64_t size;
    bool found;
    StateReader reader() const { return StateReader{body, size, 0, 0}; }
};

struct StateStage {
    StateSection mem, kern, serv, gsp, pica, dsp, fs, ir, objs, view;
    StagedObjects objects;
    std::unique_ptr<StagedKernel> kernel;
    const char *failed; // the tag of the first section that did not check
};

enum class StageVerdict { whole, missing, damaged };

// Reads only: `missing` when a section every state has is not there,
// `damaged` when one of them (or a present "IR  ") does not check. The
// sections point into `payload`, which must outlive the stage.
StageVerdict state_stage(const uint8_t *payload, uint64_t n, StateStage *out);
