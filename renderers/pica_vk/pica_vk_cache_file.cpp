// The two cache files' formats: the shader file written and read record by
// record, the pipeline-cache data's identity, and the preload's thread count.
// Pure: outside input arrives here as bytes (fuzz/ feeds them too).
#include "renderers/pica_vk/pica_vk_disk_cache.h"

#include <cstdio>
#include <cstring>

namespace {

const char kMagic[8] = {'Q', 'T', 'V', 'S', 'H', 'D', '0', '1'};
constexpr uint32_t kKeyNow = 176;
constexpr uint32_t kKeyOld = 144;
constexpr uint32_t kSpirvMagic = 0x07230203;

void put32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(std::vector<uint8_t> &out, uint64_t v) {
    put32(out, static_cast<uint32_t>(v));
    put32(out, static_cast<uint32_t>(v >> 32));
}

uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint64_t get64(const uint8_t *p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; }

// Reads past the end are short reads: the reading stops there.
struct Cursor {
    const uint8_t *data;
    size_t size, at;
    const uint8_t *take(size_t n) {
        if (size - at < n)
            return nullptr;
        const uint8_t *p = data + at;
        at += n;
        return p;
    }
};

// The file goes straight to the driver: what is not well-formed SPIR-V is
// skipped there, never handed over.
bool spirv_record_ok(const uint8_t *spirv, uint32_t size) {
    return size <= kShaderRecordMax && pica_vk_spirv_well_formed(spirv, size);
}

// A 144-byte key had no lighting words; its static word was at byte 140.
bool widen(const uint8_t *stored, uint32_t key_size, PipelineKey *out) {
    std::memset(out, 0, sizeof *out);
    uint8_t *k = reinterpret_cast<uint8_t *>(out);
    if (key_size == kKeyNow) {
        std::memcpy(k, stored, kKeyNow);
        return true;
    }
    if (get32(stored + 20 + 4 * kScLight) != 0)
        return false;
    std::memcpy(k, stored, 17);
    std::memcpy(k + 20, stored + 20, 120);
    out->static_word = get32(stored + 140);
    return true;
}

// Flags and the write mask go to the driver as they are; a key made from
// registers never holds other values, so one that does was not written here.
bool key_plausible(const PipelineKey &k) {
    return k.blend_enable <= 1 && k.write_mask <= 0xF && k.depth_target <= 1 && k.gpu_vs <= 1 && k.no_frag_depth <= 1;
}

} // namespace

bool pica_vk_spirv_well_formed(const uint8_t *spirv, size_t size) {
    constexpr size_t kHeaderWords = 5;
    // The format's own limit on ids; a damaged bound far above it would
    // have a validator allocate for it.
    constexpr uint32_t kIdBoundMax = 0x3FFFFF;
    if (!spirv || size % 4 != 0 || size / 4 <= kHeaderWords || get32(spirv) != kSpirvMagic)
        return false;
    uint32_t version = get32(spirv + 4), bound = get32(spirv + 12), schema = get32(spirv + 16);
    uint32_t major = version >> 16, minor = (version >> 8) & 0xFF;
    if ((version & 0xFF0000FFu) != 0 || major != 1 || minor > 6 || bound == 0 || bound > kIdBoundMax || schema != 0)
        return false;
    size_t words = size / 4;
    for (size_t at = kHeaderWords; at < words;) {
        uint32_t count = get32(spirv + 4 * at) >> 16;
        if (count == 0 || count > words - at)
            return false;
        at += count;
    }
    return true;
}

int pica_vk_cache_order(const void *a, const void *b) {
    const auto *x = static_cast<const PicaVkSaverItem *>(a);
    const auto *y = static_cast<const PicaVkSaverItem *>(b);
    if (x->last_use != y->last_use)
        return x->last_use > y->last_use ? -1 : 1;
    return x->index < y->index ? -1 : x->index > y->index ? 1 : 0;
}

void pica_vk_shader_file_tag(char out[kShaderFileTag], const char *vsgen_tag, int vk11, int static_ds) {
    std::memset(out, 0, kShaderFileTag);
    std::snprintf(out, kShaderFileTag, "%s%s", vsgen_tag, vk11 ? " vk11" : static_ds ? " ds" : "");
}

bool pica_vk_shader_file_bytes(const char tag[kShaderFileTag], PicaVkShaderSource &shaders,
                               const PicaVkSaverItem *items, uint32_t count, std::vector<uint8_t> *out) {
    std::vector<uint8_t> &o = *out;
    o.clear();
    int until = shaders.count();
    // A shader above the record limit is neither counted nor written: the
    // reader would stop at it, and counting it would keep every later file
    // from replacing the old one.
    uint32_t counted = 0;
    for (int i = 0; i < until; ++i) {
        uint64_t key, size;
        const uint8_t *spirv;
        if (shaders.get(i, &key, &spirv, &size) && size <= kShaderRecordMax)
            ++counted;
    }
    o.insert(o.end(), kMagic, kMagic + 8);
    o.insert(o.end(), tag, tag + kShaderFileTag);
    put32(o, kKeyNow);
    put32(o, counted);
    put32(o, count);
    uint32_t written = 0;
    for (int i = 0; i < until && written < counted; ++i) {
        uint64_t key, size;
        const uint8_t *spirv;
        if (!shaders.get(i, &key, &spirv, &size) || size > kShaderRecordMax)
            continue;
        put64(o, key);
        put32(o, static_cast<uint32_t>(size));
        o.insert(o.end(), spirv, spirv + size);
        ++written;
    }
    for (uint32_t i = 0; i < count; ++i) {
        put32(o, items[i].kind);
        put64(o, items[i].vertex_key);
        PipelineKey key = items[i].key;
        key.vertex_module = 0;
        const auto *k = reinterpret_cast<const uint8_t *>(&key);
        o.insert(o.end(), k, k + sizeof key);
    }
    return written == counted;
}

int pica_vk_shader_file_header(const uint8_t *head, size_t head_size, uint64_t file_size,
                               const char tag[kShaderFileTag]) {
    if (head_size < 8 + kShaderFileTag || std::memcmp(head, kMagic, 8) != 0 ||
        std::memcmp(head + 8, tag, kShaderFileTag) != 0)
        return kShaderFileOtherBuild;
    if (head_size < kShaderFileHeader)
        return kShaderFileIgnored;
    uint32_t key_size = get32(head + 72), shaders = get32(head + 76), pipelines = get32(head + 80);
    if ((key_size != kKeyNow && key_size != kKeyOld) || shaders > kShaderFileShadersMax ||
        pipelines > kShaderFileKeysMax)
        return kShaderFileIgnored;
    // Every record has its fixed part whatever its SPIR-V: counts that
    // cannot fit in the file are damage, not a file cut short.
    uint64_t least = kShaderFileHeader + uint64_t{shaders} * 12 + uint64_t{pipelines} * (12 + key_size);
    if (least > file_size)
        return kShaderFileDamaged;
    return kShaderFileRead;
}

int pica_vk_shader_file_parse(const uint8_t *data, size_t size, const char tag[kShaderFileTag], int light_spec,
                              PicaVkShaderFileSink &sink) {
    int head = pica_vk_shader_file_header(data, size, size, tag);
    if (head != kShaderFileRead)
        return head;
    Cursor c{data, size, kShaderFileHeader};
    uint32_t key_size = get32(data + 72), shaders = get32(data + 76), pipelines = get32(data + 80);
    for (uint32_t i = 0; i < shaders; ++i) {
        const uint8_t *rec = c.take(12);
        if (!rec)
            return kShaderFileRead;
        uint32_t n = get32(rec + 8);
        if (n > kShaderRecordMax)
            return kShaderFileRead;
        const uint8_t *spirv = c.take(n);
        if (!spirv)
            return kShaderFileRead;
        if (spirv_record_ok(spirv, n))
            sink.shader(get64(rec), spirv, n);
    }
    for (uint32_t i = 0; i < pipelines; ++i) {
        const uint8_t *rec = c.take(12);
        const uint8_t *stored = rec ? c.take(key_size) : nullptr;
        if (!stored)
            return kShaderFileRead;
        uint32_t kind = get32(rec);
        PipelineKey key;
        if (kind > kVertexTranslated || !widen(stored, key_size, &key) || !key_plausible(key))
            continue;
        if (!light_spec && key.fs.w[kScLight] != 0 && key.fs.w[kScLNum] < 0x80000000u)
            continue;
        sink.pipeline(kind, get64(rec + 4), key);
    }
    return kShaderFileRead;
}

int pica_vk_pipeline_data_check(const uint8_t *data, size_t size, uint32_t vendor, uint32_t device,
                                const uint8_t uuid[16]) {
    if (!data || size == 0)
        return kPipelineDataNone;
    if (size < 32 || get32(data) <= 31 || get32(data + 8) != vendor || get32(data + 12) != device ||
        std::memcmp(data + 16, uuid, 16) != 0)
        return kPipelineDataOther;
    return kPipelineDataUse;
}

int pica_vk_preload_thread_count(uint32_t length, int cpus) {
    if (length == 0)
        return 0;
    if (length <= 64)
        return 1;
    return cpus >= 8 ? 4 : cpus >= 4 ? cpus / 2 : 1;
}
