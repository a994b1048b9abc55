// The two files that let a later run start with this run's shaders and
// pipelines: "trv_shaders.bin" (translated vertex shaders and the keys in
// use) and "trv_pipelines.bin" (the driver's pipeline-cache data). The start
// reads them once; the list end hands a copy of the table to the saver thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "renderers/pica_vk/pica_vk_pipeline.h"

constexpr uint32_t kSaverItemsMax = 4096;
constexpr uint32_t kShaderFileShadersMax = 65536;
constexpr uint32_t kShaderFileKeysMax = 16384;
constexpr uint32_t kShaderRecordMax = 16u << 20;
constexpr size_t kShaderFileTag = 64;

enum PicaVkVertexKind : uint32_t { kVertexPass = 0, kVertexInterp = 1, kVertexTranslated = 2 };

// One table entry handed to the saver; the key's module field is 0.
struct PicaVkSaverItem {
    uint32_t kind;
    uint64_t vertex_key;
    PipelineKey key;
    uint64_t last_use;
    uint32_t index;
};
static_assert(sizeof(PicaVkSaverItem) == 208);

// qsort order: the most recent use first, then the older table entry.
int pica_vk_cache_order(const void *a, const void *b);

// The vsgen tag with " vk11" in the 1.1 mode, else " ds" in the static
// depth-stencil mode, NUL-padded.
void pica_vk_shader_file_tag(char out[kShaderFileTag], const char *vsgen_tag, int vk11, int static_ds);

// The shaders to store, in the generator's cache order.
struct PicaVkShaderSource {
    virtual ~PicaVkShaderSource() = default;
    virtual int count() = 0;
    virtual int get(int index, uint64_t *key, const uint8_t **spirv, uint64_t *size) = 0;
};

// The whole file for items (already sorted and cut), shaders above the
// record limit left out; false when fewer shaders could be written than
// were counted, and then the file is not to replace the old one.
bool pica_vk_shader_file_bytes(const char tag[kShaderFileTag], PicaVkShaderSource &shaders,
                               const PicaVkSaverItem *items, uint32_t count, std::vector<uint8_t> *out);

// What the reading hands over, record by record.
struct PicaVkShaderFileSink {
    virtual ~PicaVkShaderFileSink() = default;
    // A record that passed the SPIR-V checks.
    virtual void shader(uint64_t key, const uint8_t *spirv, uint32_t size) = 0;
    // A key widened to 176 bytes, its module field as stored (0).
    virtual void pipeline(uint32_t kind, uint64_t vertex_key, const PipelineKey &key) = 0;
};

// A whole SPIR-V module as the driver may be given it: the header (version
// 1.0 to 1.6, a bound above 0, schema 0) and an instruction stream whose
// every instruction has a word count and ends inside the bytes.
bool pica_vk_spirv_well_formed(const uint8_t *spirv, size_t size);

enum PicaVkShaderFileResult : int { kShaderFileRead, kShaderFileOtherBuild, kShaderFileIgnored, kShaderFileDamaged };

// The magic, the tag, the key size and the two counts.
constexpr size_t kShaderFileHeader = 8 + kShaderFileTag + 12;

// The header alone, before the rest is read: kShaderFileRead when the
// records it counts can fit in file_size bytes, kShaderFileDamaged when
// they cannot.
int pica_vk_shader_file_header(const uint8_t *head, size_t head_size, uint64_t file_size,
                               const char tag[kShaderFileTag]);

// Reads what can be read: a damaged or short record ends the reading and
// what came before it stands. light_spec: lighting is specialised in this
// run (else keys with specialised lighting are skipped).
int pica_vk_shader_file_parse(const uint8_t *data, size_t size, const char tag[kShaderFileTag], int light_spec,
                              PicaVkShaderFileSink &sink);

enum PicaVkPipelineDataCheck : int { kPipelineDataNone, kPipelineDataUse, kPipelineDataOther };

// Whether stored pipeline-cache data belongs to this device and driver.
int pica_vk_pipeline_data_check(const uint8_t *data, size_t size, uint32_t vendor, uint32_t device,
                                const uint8_t uuid[16]);

// Preload threads for a list of `length` keys on a machine of `cpus`.
int pica_vk_preload_thread_count(uint32_t length, int cpus);

// ---- The renderer's steps ----
struct PicaVkState;
// The pipeline cache, with the stored data when it is this device's.
int pica_vk_disk_cache_make_pipeline_cache(PicaVkState &s);
// With the preload on: the stored shaders and keys into the generator's
// cache and the table, and the preload threads started.
void pica_vk_disk_cache_preload(PicaVkState &s);
// At a list end: a save request at most every 5 s while something changed.
void pica_vk_disk_cache_list_end(double now_ms);
// A queued or preloaded build that failed, on the thread that built it: a
// vertex shader made from the file is dropped from the generator's cache,
// so that it is translated again and never saved.
void pica_vk_disk_cache_pipeline_failed(const PipelineKey &key);
