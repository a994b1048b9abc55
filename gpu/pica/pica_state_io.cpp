// The "PICA" save-state section: the stored fields of PicaState in order,
// each in its in-memory width, with no version field.
#include "gpu/gx.h"
#include "gpu/pica/pica_state.h"
#include "kernel/kernel.h"

namespace {

// One table drives both directions so that they cannot drift apart.
template <typename Fn> void each_stored_field(PicaState &p, Fn &&fn) {
    fn(p.regs, sizeof p.regs);
    fn(p.shader_memory, sizeof p.shader_memory);
    fn(&p.program_cursor, sizeof p.program_cursor);
    fn(&p.descriptor_cursor, sizeof p.descriptor_cursor);
    fn(p.uniforms, sizeof p.uniforms);
    fn(&p.uniform_index, sizeof p.uniform_index);
    fn(p.uniform_staging, sizeof p.uniform_staging);
    fn(&p.uniform_count, sizeof p.uniform_count);
    fn(p.fixed_attributes, sizeof p.fixed_attributes);
    fn(&p.fixed_index, sizeof p.fixed_index);
    fn(p.attribute_staging, sizeof p.attribute_staging);
    fn(&p.attribute_count, sizeof p.attribute_count);
    fn(p.lighting_luts, sizeof p.lighting_luts);
    fn(p.fog_lut, sizeof p.fog_lut);
    fn(&p.lut_entry, sizeof p.lut_entry);
    fn(&p.lut_number, sizeof p.lut_number);
    fn(&p.fog_index, sizeof p.fog_index);
}

} // namespace

void pica_state_save(StateWriter *w) {
    each_stored_field(g_pica, [w](const void *field, uint64_t n) { state_write(w, field, n); });
}

bool pica_state_check(const uint8_t *, uint64_t size) {
    uint64_t stored = 0;
    each_stored_field(g_pica, [&stored](const void *, uint64_t n) { stored += n; });
    return size == stored;
}

void pica_state_load(StateReader *r) {
    each_stored_field(g_pica, [r](void *field, uint64_t n) { state_read(r, field, n); });
    // Every consumer reads the program and the tables again.
    g_pica.shader_generation++;
    g_pica.lut_generation++;
    g_pica.immediate_count = 0;
}
