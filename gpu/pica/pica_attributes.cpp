// Attribute buffers: each buffer's elements are walked in order, shorts
// aligned to 2 and floats to 4 within the vertex, padding codes rounding to
// 4 and skipping (code - 11) words. Integers are not normalised: scaling is
// the vertex shader's business.
#include <cstring>

#include "gpu/pica/pica_attributes.h"
#include "gpu/pica/pica_state.h"
#include "kernel/kernel.h"

namespace {

// Turns a draw's vertex numbers into the float vectors that the vertex shader takes as input.
// default_vectors fills every vector first; walk_elements then decodes a buffer's element codes
// and hands each attribute's place to a callback, which reads it at once (pica_load_vertex) or
// records it (pica_vertex_fetch_setup). pica_fetch_vertices works from the records, so the
// registers are decoded once per batch and not once per vertex. Where two elements name the same
// attribute, the later one wins. Immediate mode bypasses the buffers and copies the held vertices.
constexpr uint32_t kBuffers = 12;
constexpr uint32_t kElementsMax = 12;
constexpr uint32_t kTypeSize[4] = {1, 1, 2, 4};

uint32_t attribute_format(const uint32_t *r, uint32_t t) {
    // Four bits per attribute, eight in 0x201 and four in the low half of 0x202. Callers pass
    // codes below 12, so the fixed mask and input count in the upper half are not taken for
    // formats.
    return t < 8 ? (r[0x201] >> (4 * t)) & 0xF : (r[0x202] >> (4 * (t - 8))) & 0xF;
}

// First address of buffer j: a base outside VRAM and FCRAM reads from 0 on.
uint32_t buffer_address(const uint32_t *r, uint32_t j) {
    // The common base counts units of 8 bytes, the buffer's own offset counts single bytes.
    return pica_phys_to_guest(r[0x200] * 8 + r[0x203 + 3 * j]);
}

// Calls fn(attribute, type, count, offset) for every attribute element of
// buffer j, the offset aligned for the element's type.
template <typename Fn> void walk_elements(const uint32_t *r, uint32_t j, Fn &&fn) {
    uint32_t config1 = r[0x204 + 3 * j], config2 = r[0x205 + 3 * j];
    uint32_t elements = config2 >> 28;
    if (elements > kElementsMax)
        elements = kElementsMax;
    uint32_t offset = 0;
    for (uint32_t e = 0; e < elements; e++) {
        // Eight codes fill the first word; the other four sit in the low half of the second, below
        // the stride and the element count.
        uint32_t code = e < 8 ? (config1 >> (4 * e)) & 0xF : (config2 >> (4 * (e - 8))) & 0xF;
        // From offset 6, code 13 rounds up to 8 and skips two words, so the next element starts at
        // 16 or later.
        if (code >= 12) {
            offset = ((offset + 3) & ~3u) + (code - 11) * 4;
            continue;
        }
        // Format 0xB is type 3 with three components, 12 bytes of floats.
        uint32_t format = attribute_format(r, code), type = format & 3, count = (format >> 2) + 1;
        // Three bytes followed by floats put the floats at offset 4, not 3.
        if (type == 2)
            offset = (offset + 1) & ~1u;
        else if (type == 3)
            offset = (offset + 3) & ~3u;
        fn(code, type, count, offset);
        offset += count * kTypeSize[type];
    }
}

// count components of `type` at guest address, into (0, 0, 0, 1).
void read_element(uint32_t address, uint32_t type, uint32_t count, float out[4]) {
    // Large enough for the biggest element, four floats of 4 bytes.
    uint8_t raw[16] = {};
    guest_copy_from(raw, address, count * kTypeSize[type]);
    // Components the element lacks keep these values, so a two-component position becomes (x, y,
    // 0, 1).
    out[0] = out[1] = out[2] = 0.0f;
    out[3] = 1.0f;
    for (uint32_t c = 0; c < count; c++) {
        switch (type) {
        case 0: out[c] = static_cast<float>(static_cast<int8_t>(raw[c])); break;
        case 1: out[c] = static_cast<float>(raw[c]); break;
        case 2: {
            int16_t v;
            std::memcpy(&v, raw + 2 * c, 2);
            out[c] = static_cast<float>(v);
            break;
        }
        default: std::memcpy(&out[c], raw + 4 * c, 4); break;
        }
    }
}

// The field is 0 to 15, so the count is 1 to 16 and always fits the 16 vectors callers provide.
uint32_t buffer_input_count(const uint32_t *r) { return (r[0x202] >> 28) + 1; }

// (0, 0, 0, 1) for vectors 0 to n - 1, or the fixed value where the mask
// says so.
void default_vectors(const uint32_t *r, uint32_t n, float out[16][4]) {
    for (uint32_t i = 0; i < n; i++) {
        out[i][0] = out[i][1] = out[i][2] = 0.0f;
        out[i][3] = 1.0f;
        // Mask bits 16 to 27 belong to the twelve attributes. Without the index check, vectors 12
        // to 15 would test the input count in bits 28 to 31.
        if (i < kBuffers && ((r[0x202] >> (16 + i)) & 1))
            std::memcpy(out[i], g_pica.fixed_attributes[i], sizeof out[i]);
    }
}

int load_immediate(uint32_t vertex, float out[16][4]) {
    // The cap can make this smaller than pica_vs_input_count, so a caller that copies that many
    // vectors has to fill the rest itself.
    uint32_t n = (g_pica.regs[0x242] & 0xF) + 1;
    if (n > kPicaImmediateAttributes)
        n = kPicaImmediateAttributes;
    for (uint32_t i = 0; i < n; i++) {
        if (vertex < kPicaImmediateVertices) {
            std::memcpy(out[i], g_pica.immediate[vertex][i], sizeof out[i]);
        } else {
            out[i][0] = out[i][1] = out[i][2] = 0.0f;
            out[i][3] = 1.0f;
        }
    }
    return static_cast<int>(n);
}

} // namespace

int pica_vs_input_count() {
    const uint32_t *r = g_pica.regs;
    return static_cast<int>(g_pica.immediate_drawing ? (r[0x242] & 0xF) + 1 : buffer_input_count(r));
}

int pica_load_vertex(uint32_t vertex, float out[16][4]) {
    if (g_pica.immediate_drawing)
        return load_immediate(vertex, out);
    const uint32_t *r = g_pica.regs;
    uint32_t n = buffer_input_count(r);
    default_vectors(r, n, out);
    for (uint32_t j = 0; j < kBuffers; j++) {
        if ((r[0x205 + 3 * j] >> 28) == 0)
            continue;
        // A 32-bit guest address that wraps: the first vertex is a full word.
        uint32_t start = buffer_address(r, j) + vertex * ((r[0x205 + 3 * j] >> 16) & 0xFF);
        walk_elements(r, j, [&](uint32_t t, uint32_t type, uint32_t count, uint32_t offset) {
            // Elements for attributes beyond the input count are walked, because they still move
            // the offset, but not read.
            if (t < n)
                read_element(start + offset, type, count, out[t]);
        });
    }
    return static_cast<int>(n);
}

int pica_vertex_fetch_setup(PicaFetchRecord records[kPicaFetchRecordsMax], float defaults[16][4]) {
    // Neither array is written in this case, so the caller must test for -1 before using them.
    if (g_pica.immediate_drawing)
        return -1;
    const uint32_t *r = g_pica.regs;
    uint32_t n = buffer_input_count(r);
    default_vectors(r, n, defaults);
    int count = 0;
    for (uint32_t j = 0; j < kBuffers; j++) {
        if ((r[0x205 + 3 * j] >> 28) == 0)
            continue;
        uint32_t start = buffer_address(r, j), stride = (r[0x205 + 3 * j] >> 16) & 0xFF;
        walk_elements(r, j, [&](uint32_t t, uint32_t type, uint32_t components, uint32_t offset) {
            // Twelve buffers of twelve elements could list 144 records, and the array holds 48.
            if (t >= n || count >= kPicaFetchRecordsMax)
                return;
            records[count++] = {start + offset, stride, static_cast<uint8_t>(type), static_cast<uint8_t>(components),
                                static_cast<uint8_t>(t), static_cast<uint8_t>(j)};
        });
    }
    return count;
}

void pica_fetch_vertices(const uint32_t *vertices, uint32_t count, float (*out)[4]) {
    uint32_t n = static_cast<uint32_t>(pica_vs_input_count());
    PicaFetchRecord records[kPicaFetchRecordsMax];
    float defaults[16][4];
    int listed = pica_vertex_fetch_setup(records, defaults);
    for (uint32_t k = 0; k < count; k++) {
        // The product is taken in 64 bits so that a large batch does not wrap the output offset.
        float (*vertex)[4] = out + static_cast<uint64_t>(k) * n;
        if (listed < 0) {
            float loaded[16][4];
            for (auto &v : loaded) // beyond the 12 held attributes
                v[0] = v[1] = v[2] = 0.0f, v[3] = 1.0f;
            pica_load_vertex(vertices[k], loaded);
            std::memcpy(vertex, loaded, sizeof(float) * 4 * n);
            continue;
        }
        std::memcpy(vertex, defaults, sizeof(float) * 4 * n);
        for (int i = 0; i < listed; i++) {
            const PicaFetchRecord &f = records[i];
            // The address arithmetic wraps in 32 bits as in pica_load_vertex. A stride of 0 gives
            // every vertex the same element.
            read_element(f.address + vertices[k] * f.stride, f.type, f.count, vertex[f.attribute]);
        }
    }
}
