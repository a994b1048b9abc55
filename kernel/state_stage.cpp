/*
 * Splits a payload into its tagged sections and checks them in order of dependence. "OBJS" is
 * parsed first because "KERN" names its objects, and the handles from "KERN" must be in the slot
 * table before the remaining sections are checked, since those may name handles. The lookups go
 * through one StateNames that reads the staged copies.
 */
#include "kernel/state_stage.h"

#include <cstring>
#include <vector>

#include "gpu/gx.h"
#include "kernel/kernel_objects.h"
#include "kernel/state_memory.h"
#include "services/dsp.h"
#include "services/fs.h"
#include "services/ir_user.h"
#include "services/system_services.h"

namespace {

// The first section with the tag; the walk ends at a length that runs past
// the payload.
StateSection find_section(const uint8_t *p, uint64_t n, const char *tag) {
    // A section is a 4-byte tag, an 8-byte length and the body, so one with 8 bytes of body puts
    // the next at 20. The length is compared with what is left, not added to `at` first, so a huge
    // value cannot wrap.
    uint64_t at = 0;
    while (n - at >= 12) {
        uint64_t length;
        std::memcpy(&length, p + at + 4, 8);
        if (length > n - at - 12)
            break;
        if (std::memcmp(p + at, tag, 4) == 0)
            return StateSection{p + at + 12, length, true};
        at += 12 + length;
    }
    return StateSection{};
}

// The file's own objects, and its handle table once "KERN" is read.
struct StagedNames {
    const StagedObjects *objects;
    std::vector<uint32_t> slot_index; // per handle slot, the object index
};

// The result holds a pointer to `staged`, which must outlive it; a slot table filled in later is
// seen by the same lookups.
StateNames names_of(const StagedNames &staged) {
    StateNames names{};
    names.context = &staged;
    names.at = [](const void *context, uint32_t index) {
        return staged_object_info(*static_cast<const StagedNames *>(context)->objects, index);
    };
    names.handle = [](const void *context, uint32_t handle) {
        const StagedNames &s = *static_cast<const StagedNames *>(context);
        // Handles lie strictly between the base and base + kHandleSlots, so slot 0 is never looked
        // up. Before "KERN" is read the table is empty and no handle resolves.
        if (handle <= kHandleBase || handle >= kHandleBase + kHandleSlots || s.slot_index.empty())
            return StateObjectInfo{};
        return staged_object_info(*s.objects, s.slot_index[handle - kHandleBase]);
    };
    return names;
}

} // namespace

StageVerdict state_stage(const uint8_t *payload, uint64_t n, StateStage *out) {
    StateStage &s = *out;
    s.failed = nullptr;
    struct Tagged {
        StateSection *section;
        const char *tag;
    } const required[] = {{&s.mem, "MEM "}, {&s.kern, "KERN"}, {&s.serv, "SERV"}, {&s.gsp, "GSP "},
                          {&s.pica, "PICA"}, {&s.dsp, "DSP "}, {&s.fs, "FS  "},  {&s.objs, "OBJS"}};
    for (const Tagged &t : required) {
        *t.section = find_section(payload, n, t.tag);
        if (!t.section->found)
            return StageVerdict::missing;
    }
    // These two may be absent without failing the stage; "VIEW" is only located here, its body is
    // not checked.
    s.ir = find_section(payload, n, "IR  ");
    s.view = find_section(payload, n, "VIEW");

    StagedNames staged{&s.objects, {}};
    const StateNames names = names_of(staged);
    StateReader objs = s.objs.reader();
    if (!kernel_objects_parse(&objs, &s.objects)) {
        s.failed = "OBJS";
        return StageVerdict::damaged;
    }
    s.kernel = std::make_unique<StagedKernel>();
    StateReader kern = s.kern.reader();
    if (!kernel_state_parse(&kern, names, s.kernel.get())) {
        s.failed = "KERN";
        return StageVerdict::damaged;
    }
    // Slots that "KERN" does not list stay 0, which staged_object_info answers as no object.
    staged.slot_index.assign(kHandleSlots, 0);
    for (const auto &pair : s.kernel->handles)
        staged.slot_index[pair.first] = pair.second;

    struct Check {
        const char *tag;
        bool ok;
    };
    // Building the array runs every check, and the loop then reports the first failure in this
    // order: if both "SERV" and "FS  " fail, `failed` is "SERV".
    const Check checks[] = {
        {"MEM ", state_memory_check(s.mem.body, s.mem.size)},
        {"SERV", services_state_check(s.serv.body, s.serv.size, names)},
        {"IR  ", !s.ir.found || ir_state_check(s.ir.body, s.ir.size, names)},
        {"GSP ", gx_state_check(s.gsp.body, s.gsp.size, names)},
        {"PICA", pica_state_check(s.pica.body, s.pica.size)},
        {"DSP ", dsp_state_check(s.dsp.body, s.dsp.size, names)},
        {"FS  ", fs_state_check(s.fs.body, s.fs.size)},
    };
    for (const Check &c : checks) {
        if (!c.ok) {
            s.failed = c.tag;
            return StageVerdict::damaged;
        }
    }
    return StageVerdict::whole;
}
