// Stand-in until the kernel's save-state sections land: a plain list of the
// objects seen, so sections can round-trip their indices in memory.
#include <cstddef>
#include <vector>

#include "kernel/state_io.h"

namespace {
std::vector<KernelObject *> *g_objects = new std::vector<KernelObject *>;
}

uint32_t state_object_index(KernelObject *object) {
    if (!object)
        return 0;
    for (std::size_t i = 0; i < g_objects->size(); i++)
        if ((*g_objects)[i] == object)
            return static_cast<uint32_t>(i + 1);
    g_objects->push_back(object);
    return static_cast<uint32_t>(g_objects->size());
}

KernelObject *state_object_at(uint32_t index) {
    if (index == 0 || index > g_objects->size())
        return nullptr;
    return (*g_objects)[index - 1];
}
