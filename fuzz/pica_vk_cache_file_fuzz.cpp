// The renderer's shader cache file read from any bytes: records damaged,
// short, oversized or of older keys. Input: one flag byte (bit 0: lighting
// specialised in this run), then the file, whose tag must be "vsgen fuzz O0".
// What the reading hands over must be what the checks promise, and writing
// it again must read back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "renderers/pica_vk/pica_vk_disk_cache.h"

namespace {

struct Taken final : PicaVkShaderFileSink {
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> shaders;
    std::vector<PicaVkSaverItem> items;
    int light_spec = 1;
    void shader(uint64_t key, const uint8_t *spirv, uint32_t size) override {
        if (size > kShaderRecordMax || !pica_vk_spirv_well_formed(spirv, size))
            std::abort();
        shaders.push_back({key, std::vector<uint8_t>(spirv, spirv + size)});
    }
    void pipeline(uint32_t kind, uint64_t vertex_key, const PipelineKey &key) override {
        if (kind > kVertexTranslated)
            std::abort();
        if (!light_spec && key.fs.w[kScLight] && key.fs.w[kScLNum] < 0x80000000u)
            std::abort();
        PicaVkSaverItem item{};
        item.kind = kind;
        item.vertex_key = vertex_key;
        item.key = key;
        items.push_back(item);
    }
};

struct Again final : PicaVkShaderSource {
    const Taken &t;
    explicit Again(const Taken &taken) : t(taken) {}
    int count() override { return static_cast<int>(t.shaders.size()); }
    int get(int i, uint64_t *key, const uint8_t **spirv, uint64_t *size) override {
        *key = t.shaders[i].first;
        *spirv = t.shaders[i].second.data();
        *size = t.shaders[i].second.size();
        return 1;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    char tag[kShaderFileTag] = "vsgen fuzz O0";
    Taken first;
    first.light_spec = data[0] & 1;
    int r = pica_vk_shader_file_parse(data + 1, size - 1, tag, first.light_spec, first);
    if (r != kShaderFileRead || first.items.size() > kShaderFileKeysMax)
        return 0;
    Again source(first);
    std::vector<uint8_t> bytes;
    if (!pica_vk_shader_file_bytes(tag, source, first.items.data(), static_cast<uint32_t>(first.items.size()), &bytes))
        std::abort();
    Taken second;
    second.light_spec = first.light_spec;
    if (pica_vk_shader_file_parse(bytes.data(), bytes.size(), tag, second.light_spec, second) != kShaderFileRead ||
        second.shaders != first.shaders || second.items.size() != first.items.size())
        std::abort();
    // The module field is never written: it names a handle of the run.
    for (size_t i = 0; i < first.items.size(); ++i) {
        PipelineKey a = first.items[i].key;
        a.vertex_module = 0;
        if (std::memcmp(&a, &second.items[i].key, sizeof a) != 0 || first.items[i].kind != second.items[i].kind ||
            first.items[i].vertex_key != second.items[i].vertex_key)
            std::abort();
    }
    return 0;
}
