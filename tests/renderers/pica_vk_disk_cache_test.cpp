// The shader and pipeline disk caches: the shader file read from files this
// test writes from the format (damaged, short, older keys, other builds), the
// saver thread's files read back by a reader of its own, and the renderer's
// start on a lavapipe device reading both files and preloading.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gpu/pica_vsgen/vsgen.h"
#include "gpu/pica_vsgen/vsgen_testing.h"
#include "kernel/kernel_clock.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_disk_cache.h"
#include "renderers/pica_vk/pica_vk_internal.h"
#include "renderers/pica_vk/pica_vk_pipeline.h"
#include "renderers/pica_vk_testing.h"
#include "tests/support/harness.h"
#include "tests/support/shell_run.h"
#include "video/shaders/embedded_shader.h"
#include "video/video_vk_internal.h"
#include "video/video_vk_testing.h"
#include "video/vk_validation_check.h"
#include "support/missing_device.h"

namespace {

// Every other test that ends a list would save into the test program's
// working directory: saves are on only inside the tests below.
const int kNoSavesElsewhere = (pica_vk_test_allow_saves(0), 0);

// The first word of a SPIR-V module. Stored low byte first, the file bytes are 03 02 23 07, which
// is what rd32 turns back into this value.
constexpr uint32_t kSpirvMagic = 0x07230203;

// The files as the format lays them out, written here byte by byte.
struct FileMaker {
    std::vector<uint8_t> b;
    // Bytes are pushed low byte first by shifting, so the file's byte order does not depend on the
    // host's: 176 becomes B0 00 00 00.
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    // The low half goes first, so the eight bytes are little-endian as a whole and rd64 can join
    // two rd32 reads.
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v));
        u32(static_cast<uint32_t>(v >> 32));
    }
    void raw(const void *p, size_t n) {
        const auto *c = static_cast<const uint8_t *>(p);
        b.insert(b.end(), c, c + n);
    }
    // The header is 8 + 64 + 3 * 4 = 84 bytes: the key size sits at 72, the shader count at 76 and
    // the pipeline count at 80. The counts are whatever the caller says, not what is added
    // afterwards, so a test can write a header that disagrees with its records.
    void header(const std::string &tag, uint32_t key_size, uint32_t shaders, uint32_t pipelines) {
        raw("QTVSHD01", 8);
        char t[64] = {};
        // The buffer starts zeroed, so a shorter tag is padded with zeros to 64 bytes. A tag of 64
        // characters would fill the field with no terminator.
        std::memcpy(t, tag.data(), std::min<size_t>(tag.size(), 64));
        raw(t, 64);
        u32(key_size);
        u32(shaders);
        u32(pipelines);
    }
    // A record is 12 bytes of key and size followed by the code, with no padding. A code size that
    // is not a multiple of 4 therefore leaves the next record at an odd offset.
    void shader(uint64_t key, const std::vector<uint8_t> &spirv) {
        u64(key);
        u32(static_cast<uint32_t>(spirv.size()));
        raw(spirv.data(), spirv.size());
    }
    // The key size is a parameter because the tests write both the 176-byte keys and the older
    // 144-byte ones. With 176 bytes a record takes 4 + 8 + 176 = 188.
    void pipeline(uint32_t kind, uint64_t vkey, const void *key, size_t size) {
        u32(kind);
        u64(vkey);
        raw(key, size);
    }
};

// The casts come before the shifts because a byte is promoted to a signed int, and shifting a
// value of 128 or more left by 24 would not fit in one.
uint32_t rd32(const uint8_t *p) {
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint64_t rd64(const uint8_t *p) { return rd32(p) | static_cast<uint64_t>(rd32(p + 4)) << 32; }

// A saved shader file, read back from the format.
struct ReadBack {
    bool ok = false;
    std::string tag;
    uint32_t key_size = 0;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> shaders;
    struct Pipe {
        uint32_t kind;
        uint64_t vkey;
        PipelineKey key;
    };
    std::vector<Pipe> pipes;
};

// Reads a file without the renderer's own parser, so that a mistake shared by writer and parser
// still shows. Keys are taken as 176 bytes whatever the header says; the caller compares key_size
// itself. On input that ends early the records read so far are returned with ok still false.
ReadBack read_back(const std::string &bytes) {
    ReadBack r;
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
    size_t n = bytes.size(), at = 84;
    if (n < 84 || std::memcmp(p, "QTVSHD01", 8) != 0)
        return r;
    r.tag.assign(reinterpret_cast<const char *>(p + 8), 64);
    r.key_size = rd32(p + 72);
    uint32_t s = rd32(p + 76), k = rd32(p + 80);
    for (uint32_t i = 0; i < s; ++i) {
        // The subtraction cannot wrap: n is at least 84, and at grows only after a check that the
        // bytes are there.
        if (n - at < 12)
            return r;
        uint64_t key = rd64(p + at);
        uint32_t size = rd32(p + at + 8);
        at += 12;
        if (n - at < size)
            return r;
        r.shaders.push_back({key, std::vector<uint8_t>(p + at, p + at + size)});
        at += size;
    }
    for (uint32_t i = 0; i < k; ++i) {
        if (n - at < 12 + 176)
            return r;
        ReadBack::Pipe pipe;
        pipe.kind = rd32(p + at);
        pipe.vkey = rd64(p + at + 4);
        // The key is copied as raw bytes, so the file layout and the layout of PipelineKey in
        // memory have to be the same.
        std::memcpy(&pipe.key, p + at + 12, 176);
        at += 12 + 176;
        r.pipes.push_back(pipe);
    }
    // Bytes left over after the last record count as a failure too, so ok means the counts and the
    // sizes account for the whole file.
    r.ok = at == n;
    return r;
}

// Real SPIR-V: the pass-through vertex shader glslang compiled for the
// build, with `nops` OpNop words put in its first block, so that records of
// different sizes and contents are still valid modules.
std::vector<uint8_t> real_spirv(uint32_t nops = 0) {
    const EmbeddedShader *vs = pica_vk_shader("pica_pass.vert");
    // EXPECT with an explicit return is used because the ASSERT macros of googletest return
    // without a value, which a function returning a vector cannot do.
    EXPECT_NE(vs, nullptr);
    if (!vs)
        return {};
    std::vector<uint8_t> v(vs->spirv, vs->spirv + vs->spirv_size);
    // An instruction's first word holds its length in words in the high half and its opcode in the
    // low half. OpNop is opcode 0 with a length of 1, hence 1 << 16.
    constexpr uint32_t kOpLabel = 248, kOpNop = 1u << 16;
    size_t at = 20;
    while (at + 4 <= v.size()) {
        uint32_t word;
        std::memcpy(&word, v.data() + at, 4);
        // The position moves past the instruction before the opcode is tested, so after the break
        // it points behind the label and not at it. The minimum of 1 keeps the walk going forward
        // when a length is 0.
        at += 4 * std::max<uint32_t>(word >> 16, 1);
        if ((word & 0xFFFF) == kOpLabel)
            break;
    }
    std::vector<uint8_t> padding(4 * static_cast<size_t>(nops));
    for (uint32_t i = 0; i < nops; ++i)
        std::memcpy(padding.data() + 4 * i, &kOpNop, 4);
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), padding.begin(), padding.end());
    return v;
}

uint32_t real_spirv_words() { return static_cast<uint32_t>(real_spirv().size() / 4); }

// The whole key is zeroed first, padding included, because keys are written to files and compared
// as raw bytes. The word put in kScSrc0 is the mark by which the tests recognise a key after it
// has been through a file.
PipelineKey key_with(uint64_t module, uint32_t word) {
    PipelineKey k;
    std::memset(&k, 0, sizeof k);
    k.vertex_module = module;
    k.fs.w[kScSrc0] = word;
    return k;
}

// Keeps what the parser hands over, in file order. Of a shader it keeps the key and the size only,
// and it checks in passing that the code handed over starts with the magic word, so a record
// without it fails whichever test let it through.
struct Recorder final : PicaVkShaderFileSink {
    std::vector<std::pair<uint64_t, uint32_t>> shaders; // key, size
    std::vector<ReadBack::Pipe> pipes;
    void shader(uint64_t key, const uint8_t *spirv, uint32_t size) override {
        EXPECT_EQ(rd32(spirv), kSpirvMagic);
        shaders.push_back({key, size});
    }
    void pipeline(uint32_t kind, uint64_t vkey, const PipelineKey &key) override { pipes.push_back({kind, vkey, key}); }
};

const char kTag[] = "vsgen 0123456789abcdef01234567 O0";

// The parser and the writer get a bare pointer to the tag, so the buffer behind it has to hold 64
// bytes. Resizing pads kTag with zeros in the same way as FileMaker::header does.
std::string tag64(const std::string &text) {
    std::string t = text;
    t.resize(64, '\0');
    return t;
}

// The tag here is that of the run, not of the file: the file's own tag was put in by header().
// Passing two different ones is how a test plays a file from another build.
int parse(const FileMaker &f, Recorder *rec, int light_spec = 1, const std::string &tag = kTag) {
    std::string t = tag64(tag);
    return pica_vk_shader_file_parse(f.b.data(), f.b.size(), t.data(), light_spec, *rec);
}

TEST(PicaVkCacheFile, TheTagNamesTheModeAndOtherBuildsAreRefused) {
    const struct {
        // When both flags are set the tag ends in vk11 alone, so the static_ds flag changes the
        // tag just when vk11 is off.
        int vk11, static_ds;
        const char *tail;
    } modes[] = {{0, 0, ""}, {1, 0, " vk11"}, {1, 1, " vk11"}, {0, 1, " ds"}};
    for (const auto &m : modes) {
        char tag[kShaderFileTag];
        // The buffer is filled with a non-zero pattern first, so a tag function that left the
        // bytes behind its text unwritten would fail the 64-byte comparison.
        std::memset(tag, 0x55, sizeof tag);
        pica_vk_shader_file_tag(tag, kTag, m.vk11, m.static_ds);
        EXPECT_EQ(std::string(tag, 64), tag64(std::string(kTag) + m.tail)) << m.tail;
    }
    // A file of the 1.1 mode in a default run and the reverse; a changed
    // generator; a damaged magic; a file cut inside its tag.
    const struct {
        // A cut of 0 leaves the file whole. The tag ends at byte 72 and the header at 84, so a
        // file cut to 40 has no complete tag and counts as another build, while one cut to 78 has
        // the right tag but not its counts and is ignored.
        const char *file_tag, *run_tag;
        bool bad_magic;
        size_t cut;
        int result;
    } rows[] = {
        {"vsgen 0123456789abcdef01234567 O0 vk11", kTag, false, 0, kShaderFileOtherBuild},
        {kTag, "vsgen 0123456789abcdef01234567 O0 vk11", false, 0, kShaderFileOtherBuild},
        {"vsgen 0123456789abcdef01234568 O0", kTag, false, 0, kShaderFileOtherBuild},
        {kTag, kTag, true, 0, kShaderFileOtherBuild},
        {kTag, kTag, false, 40, kShaderFileOtherBuild},
        {kTag, kTag, false, 78, kShaderFileIgnored},
        {kTag, kTag, false, 0, kShaderFileRead},
    };
    for (const auto &row : rows) {
        FileMaker f;
        f.header(row.file_tag, 176, 1, 0);
        f.shader(7, real_spirv(1));
        if (row.bad_magic)
            f.b[7] = '2';
        if (row.cut)
            f.b.resize(row.cut);
        Recorder rec;
        EXPECT_EQ(parse(f, &rec, 1, row.run_tag), row.result) << row.file_tag << " in " << row.run_tag;
        EXPECT_EQ(rec.shaders.size(), row.result == kShaderFileRead ? 1u : 0u) << row.file_tag;
    }
}

// The limits are inclusive: 16384 pipelines and 65536 shaders are accepted, one more of either is
// not. They are tested before the counts are weighed against the file size: the row with 65537
// shaders holds a single one and still gives Ignored, whereas 65536 with the same contents gives
// Damaged.
TEST(PicaVkCacheFile, HeaderLimitsIgnoreTheWholeFile) {
    const struct {
        uint32_t key_size, shaders, pipelines;
        int result;
    } rows[] = {
        {176, 0, 16384, kShaderFileRead}, {176, 0, 16385, kShaderFileIgnored}, {144, 0, 16384, kShaderFileRead},
        {160, 0, 1, kShaderFileIgnored},  {0, 0, 1, kShaderFileIgnored},       {176, 65537, 1, kShaderFileIgnored},
        {176, 65536, 1, kShaderFileDamaged}, // one shader written: the counts cannot fit the file
    };
    for (const auto &row : rows) {
        FileMaker f;
        f.header(kTag, row.key_size, row.shaders, row.pipelines);
        if (row.shaders)
            f.shader(1, real_spirv(3));
        uint8_t key[176] = {};
        // Pipeline records are written just for the rows without shaders. The number of the record
        // goes into a word of the key so that no two keys in the file are equal, and the zeroed
        // flag bytes at 12 to 16 are values the parser accepts.
        for (uint32_t i = 0; i < row.pipelines && row.shaders == 0; ++i) {
            std::memcpy(key + 20 + 4, &i, 4);
            f.pipeline(0, 0, key, row.key_size ? std::min<uint32_t>(row.key_size, 176) : 0);
        }
        Recorder rec;
        EXPECT_EQ(parse(f, &rec), row.result) << row.key_size << " " << row.shaders << " " << row.pipelines;
        size_t shaders = row.result == kShaderFileRead && row.shaders ? 1 : 0;
        size_t pipes = row.result == kShaderFileRead && !row.shaders ? row.pipelines : 0;
        EXPECT_EQ(rec.shaders.size(), shaders);
        EXPECT_EQ(rec.pipes.size(), pipes) << row.key_size << " " << row.pipelines;
    }
}

// The counts are weighed against the file's size from the header alone:
// each shader record takes at least 12 bytes and each pipeline record 12
// and its key, so one byte less than that is damage, not a cut file.
TEST(PicaVkCacheFile, CountsThatCannotFitTheFileRefuseItFromItsHeader) {
    const struct {
        uint32_t key_size, shaders, pipelines;
        // Worked out for the first row: 84 + 3 * 12 + 2 * (12 + 176) = 496 bytes is enough and 495
        // is damage. With 144-byte keys five pipelines need 84 + 5 * 156 = 864. The last row's
        // slack of -12 takes 96 down to 84, a header that promises a shader with nothing behind
        // it.
        int64_t slack; // bytes past the least size the counts need
        int result;
    } rows[] = {
        {176, 3, 2, 0, kShaderFileRead},   {176, 3, 2, -1, kShaderFileDamaged},
        {144, 0, 5, 0, kShaderFileRead},   {144, 0, 5, -1, kShaderFileDamaged},
        {176, 65536, 16384, 0, kShaderFileRead}, {176, 65536, 16384, -1, kShaderFileDamaged},
        {176, 1, 0, -12, kShaderFileDamaged},
    };
    std::string tag = tag64(kTag);
    for (const auto &row : rows) {
        FileMaker f;
        f.header(kTag, row.key_size, row.shaders, row.pipelines);
        ASSERT_EQ(f.b.size(), kShaderFileHeader);
        uint64_t least = 84 + 12ull * row.shaders + (12ull + row.key_size) * row.pipelines;
        // The sum is made in signed arithmetic because the slack can be negative.
        uint64_t size = static_cast<uint64_t>(static_cast<int64_t>(least) + row.slack);
        // The file size is an argument apart from the buffer, so the largest row, which needs
        // 3866708 bytes, is tested with an 84-byte buffer.
        EXPECT_EQ(pica_vk_shader_file_header(f.b.data(), f.b.size(), size, tag.data()), row.result)
            << row.shaders << " " << row.pipelines << " " << row.slack;
    }
    // Through the reading of a whole file: nothing of a damaged one is taken.
    FileMaker f;
    f.header(kTag, 176, 200, 0);
    f.shader(1, real_spirv());
    // Confirms the premise: 200 shader records need at least 84 + 2400 = 2484 bytes, and the file
    // with its one real module has to be shorter than that for the check to apply.
    ASSERT_LT(f.b.size(), 84u + 200 * 12);
    Recorder rec;
    EXPECT_EQ(parse(f, &rec), kShaderFileDamaged);
    EXPECT_TRUE(rec.shaders.empty());
}

// spirv-val, not written here, says which bytes are a module; the damaged
// ones keep the magic word, so only a walk of the stream can tell.
struct SpirvDamage {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> damage;
    // spirv-val leaves the reserved schema word alone; the format says 0.
    bool validator_checks = true;
};

// Words are numbered from the start of the module: 0 is the magic, 1 the version, 3 the id bound,
// 4 the schema and 5 the first instruction. The vector must already reach past the word, since
// nothing is resized here.
void put_word(std::vector<uint8_t> &v, size_t word, uint32_t value) { std::memcpy(v.data() + 4 * word, &value, 4); }
uint32_t word_at(const std::vector<uint8_t> &v, size_t word) { return rd32(v.data() + 4 * word); }

// An empty result means the tool was found; otherwise the text is the reason for the skip or the
// failure.
std::string tool_missing(const char *tool) {
    std::string out;
    return kdtest::run_shell(std::string("command -v ") + tool, &out) == 0 ? "" : std::string(tool) + " not found";
}

TEST(PicaVkCacheFile, SpirvDamagedBehindItsMagicIsRefusedAsSpirvValRefusesIt) {
    for (const char *tool : {"spirv-val", "spirv-as"}) {
        std::string why = tool_missing(tool);
        if (!why.empty()) {
            // Where CI is set an absent tool fails the test instead of skipping it, so that the
            // comparison cannot drop out of the automated runs without notice.
            if (std::getenv("CI"))
                FAIL() << why;
            GTEST_SKIP() << why;
        }
    }
    kdtest::TempTree tree;
    // Each call overwrites the same m.spv and judges by the exit status of spirv-val alone; its
    // messages are collected but not looked at. A file that cannot be created counts as not valid,
    // with the failed EXPECT to tell the two apart.
    auto valid = [&](const std::vector<uint8_t> &bytes, const char *env) {
        std::string path = tree.path() + "/m.spv", out;
        FILE *f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (!f)
            return false;
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return kdtest::run_shell(std::string("spirv-val --target-env ") + env + " " + path, &out) == 0;
    };
    // A second module from the assembler: SPIR-V 1.6, the last version taken.
    std::string asm_path = tree.path() + "/small.spvasm", spv_path = tree.path() + "/small.spv", out;
    {
        FILE *f = std::fopen(asm_path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("OpCapability Shader\n"
                   "OpMemoryModel Logical GLSL450\n"
                   "OpEntryPoint GLCompute %main \"main\"\n"
                   "OpExecutionMode %main LocalSize 1 1 1\n"
                   "%void = OpTypeVoid\n"
                   "%fn = OpTypeFunction %void\n"
                   "%main = OpFunction %void None %fn\n"
                   "%entry = OpLabel\n"
                   "OpReturn\n"
                   "OpFunctionEnd\n",
                   f);
        std::fclose(f);
    }
    // Version 1.6 is asked for explicitly, so this module carries the highest version the check
    // accepts, and the version 1.7 damage below moves it just one step past the limit.
    ASSERT_EQ(kdtest::run_shell("spirv-as --target-env spv1.6 -o " + spv_path + " " + asm_path, &out), 0) << out;
    std::vector<uint8_t> assembled;
    {
        std::string bytes = tree.read_file("small.spv");
        assembled.assign(bytes.begin(), bytes.end());
    }
    const struct {
        const char *name, *env;
        std::vector<uint8_t> bytes;
    } modules[] = {{"glslang's pass-through", "vulkan1.3", real_spirv()}, {"spirv-as's", "vulkan1.3", assembled}};
    // Masking the first instruction with 0xFFFF keeps its opcode and makes its length 0, on which
    // a plain walk would stand still; putting 0xFFFF in the high half claims 65535 words. In
    // 0x00020038 the low half, 56, is OpFunctionEnd and the high half a length of 2, one word more
    // than is left.
    const SpirvDamage damages[] = {
        {"version 1.7", [](std::vector<uint8_t> &v) { put_word(v, 1, 0x00010700); }},
        {"version 2.0", [](std::vector<uint8_t> &v) { put_word(v, 1, 0x00020000); }},
        {"bound 0", [](std::vector<uint8_t> &v) { put_word(v, 3, 0); }},
        {"bound past the id limit", [](std::vector<uint8_t> &v) { put_word(v, 3, 0x7FFFFFFF); }},
        {"schema 1", [](std::vector<uint8_t> &v) { put_word(v, 4, 1); }, false},
        {"first instruction of 0 words",
         [](std::vector<uint8_t> &v) { put_word(v, 5, word_at(v, 5) & 0xFFFF); }},
        {"first instruction past the end",
         [](std::vector<uint8_t> &v) { put_word(v, 5, (word_at(v, 5) & 0xFFFF) | 0xFFFF0000u); }},
        // OpFunctionEnd, one word, ends every module: counted as two.
        {"last instruction past the end", [](std::vector<uint8_t> &v) { put_word(v, v.size() / 4 - 1, 0x00020038); }},
        {"a byte cut off", [](std::vector<uint8_t> &v) { v.resize(v.size() - 1); }},
        {"the header alone", [](std::vector<uint8_t> &v) { v.resize(20); }},
    };
    for (const auto &m : modules) {
        // The damages write as far as word 5, which takes 24 bytes, so a shorter module would be
        // written past its end.
        ASSERT_GT(m.bytes.size(), 24u) << m.name;
        EXPECT_TRUE(valid(m.bytes, m.env)) << m.name;
        EXPECT_TRUE(pica_vk_spirv_well_formed(m.bytes.data(), m.bytes.size())) << m.name;
        for (const SpirvDamage &d : damages) {
            // The damage goes into a fresh copy, so that each case has one fault and a refusal can
            // be put down to it.
            std::vector<uint8_t> bad = m.bytes;
            d.damage(bad);
            // With the magic word still in place the refusal has to come from a later check.
            ASSERT_EQ(word_at(bad, 0), kSpirvMagic) << d.what;
            if (d.validator_checks) {
                EXPECT_FALSE(valid(bad, m.env)) << m.name << ", " << d.what << ": the damage is real";
            }
            EXPECT_FALSE(pica_vk_spirv_well_formed(bad.data(), bad.size())) << m.name << ", " << d.what;
            // In a file: the damaged record is dropped and the next one read.
            FileMaker f;
            f.header(kTag, 176, 2, 0);
            // The spoilt record comes first, so reading the second one shows that a refused record
            // is still stepped over by its stated size. With a byte cut off, the good record even
            // starts at an odd offset and has to be found there.
            f.shader(0xBAD, bad);
            f.shader(0x600D, m.bytes);
            Recorder rec;
            EXPECT_EQ(parse(f, &rec), kShaderFileRead) << d.what;
            ASSERT_EQ(rec.shaders.size(), 1u) << m.name << ", " << d.what;
            EXPECT_EQ(rec.shaders[0].first, 0x600Du) << d.what;
        }
    }
}

TEST(PicaVkCacheFile, DamagedRecordsAreSkippedOrEndTheReadingWhereTheyAre) {
    std::vector<uint8_t> good = real_spirv(9);
    // Two bytes short of a whole number of words, with the magic word intact, so just the size can
    // be the reason for refusing it.
    std::vector<uint8_t> odd(good.begin(), good.end() - 2);
    std::vector<uint8_t> no_magic = good;
    no_magic[0] ^= 1;
    uint8_t key[176] = {};
    {
        // Size 0, not a multiple of 4, no magic: skipped, the rest read on,
        // pipeline records of an unknown vertex kind or with flags no
        // register gives too.
        FileMaker f;
        // Of the five shaders, 1 and 5 are accepted. Of the six pipelines, three are: kind 2, the
        // one with the largest flag values, and kind 1. The accepted ones stand between and after
        // refused ones, so an error in stepping over a record would show in what follows.
        f.header(kTag, 176, 5, 6);
        f.shader(1, good);
        f.shader(2, {});
        f.shader(3, odd);
        f.shader(4, no_magic);
        f.shader(5, good);
        f.pipeline(2, 5, key, 176);
        f.pipeline(3, 0, key, 176);
        // Byte 12 is accepted up to 1 and byte 13 up to 0xF, as the masks record below shows. The
        // values here, 2 and 0x10, are the first ones past those limits.
        for (int byte : {12, 13}) {
            uint8_t odd_key[176] = {};
            odd_key[byte] = byte == 12 ? 2 : 0x10;
            f.pipeline(0, 0, odd_key, 176);
        }
        uint8_t masks[176] = {};
        masks[12] = 1;
        masks[13] = 0xF;
        f.pipeline(0, 0, masks, 176);
        f.pipeline(1, 0, key, 176);
        Recorder rec;
        EXPECT_EQ(parse(f, &rec), kShaderFileRead);
        ASSERT_EQ(rec.shaders.size(), 2u);
        EXPECT_EQ(rec.shaders[0].first, 1u);
        EXPECT_EQ(rec.shaders[1].first, 5u);
        EXPECT_EQ(rec.shaders[1].second, good.size());
        ASSERT_EQ(rec.pipes.size(), 3u);
        EXPECT_EQ(rec.pipes[0].kind, 2u);
        EXPECT_EQ(rec.pipes[0].vkey, 5u);
        EXPECT_EQ(rec.pipes[1].kind, 0u);
        EXPECT_EQ(rec.pipes[1].key.write_mask, 0xFu);
        EXPECT_EQ(rec.pipes[2].kind, 1u);
    }
    {
        // A size above 16 MiB ends the reading: nothing after it is taken.
        FileMaker f;
        f.header(kTag, 176, 3, 1);
        f.shader(1, good);
        f.u64(2);
        // The size is 16777220, a multiple of 4, so the limit is the one rule it breaks. A size
        // that large is not used to find the next record, which is why shader 3 and the pipeline
        // are lost although their bytes are in the file; the result is still Read.
        f.u32((16u << 20) + 4);
        f.raw(good.data(), good.size());
        f.shader(3, good);
        f.pipeline(0, 0, key, 176);
        Recorder rec;
        EXPECT_EQ(parse(f, &rec), kShaderFileRead);
        EXPECT_EQ(rec.shaders.size(), 1u);
        EXPECT_EQ(rec.pipes.size(), 0u);
    }
    {
        // Cut inside a shader, then inside a pipeline record: what came
        // before stays.
        FileMaker f;
        f.header(kTag, 176, 2, 2);
        f.shader(1, good);
        f.shader(2, good);
        f.pipeline(0, 0, key, 176);
        f.pipeline(0, 0, key, 176);
        FileMaker in_shader = f;
        // What is left is the header, the whole first record, the 12-byte head of the second and 3
        // bytes of its code. The pipelines behind the cut are gone too.
        in_shader.b.resize(84 + 12 + good.size() + 12 + 3);
        Recorder a;
        EXPECT_EQ(parse(in_shader, &a), kShaderFileRead);
        EXPECT_EQ(a.shaders.size(), 1u);
        EXPECT_EQ(a.pipes.size(), 0u);
        FileMaker in_key = f;
        // The last record has 188 bytes, so taking off 100 leaves its 12-byte head and 76 bytes of
        // the key. The record before it is whole and is kept.
        in_key.b.resize(f.b.size() - 100);
        Recorder b;
        EXPECT_EQ(parse(in_key, &b), kShaderFileRead);
        EXPECT_EQ(b.shaders.size(), 2u);
        EXPECT_EQ(b.pipes.size(), 1u);
    }
}

TEST(PicaVkCacheFile, OlderKeysAreWidenedAndThoseWithLightingSkipped) {
    // 144 bytes: 0-16 and 20-139 as now, 17-19 unread, the static word at 140.
    uint8_t old_key[144];
    // The pattern gives neighbouring bytes different values, so a field copied from the wrong
    // offset shows. Byte 17, for one, holds 120 and must not reach the widened key, where the
    // bytes 17 to 19 are zero.
    for (int i = 0; i < 144; ++i)
        old_key[i] = static_cast<uint8_t>(i * 7 + 1);
    std::memset(old_key + 132, 0, 4); // lighting off
    const uint8_t flags[5] = {1, 0xA, 1, 0, 1}; // blend, mask, depth, GPU shading, no depth
    // The pattern would put values into the flag bytes 12 to 16 that the parser refuses, so they
    // are replaced with accepted ones.
    std::memcpy(old_key + 12, flags, 5);
    uint8_t lit[144];
    std::memcpy(lit, old_key, sizeof lit);
    lit[132] = 1;
    FileMaker f;
    f.header(kTag, 144, 0, 2);
    // The key with lighting stands first. The parser must step over its 12 + 144 bytes to find the
    // second record, so the kind of 1 at the end shows which of the two came through.
    f.pipeline(0, 0, lit, 144);
    f.pipeline(1, 0, old_key, 144);
    Recorder rec;
    EXPECT_EQ(parse(f, &rec), kShaderFileRead);
    ASSERT_EQ(rec.pipes.size(), 1u);
    // The expected key is built by hand: 17 bytes from the start, 120 bytes from offset 20, and
    // the word at 140 moved to 172. Byte 140 of the pattern, 213, must therefore turn up at 172,
    // and what the old format did not have, 140 to 171, must be zero.
    uint8_t want[176] = {};
    std::memcpy(want, old_key, 17);
    std::memcpy(want + 20, old_key + 20, 120);
    std::memcpy(want + 172, old_key + 140, 4);
    EXPECT_EQ(std::memcmp(&rec.pipes[0].key, want, 176), 0);
    EXPECT_EQ(rec.pipes[0].kind, 1u);
}

TEST(PicaVkCacheFile, KeysWithLightingBuiltInNeedItInThisRun) {
    // All three differ in kScSrc0, so the words 1, 2 and 3 tell which keys were taken. The second
    // and the third both have kScLight set; what separates them is kScLNum, a plain 2 against a
    // value with the top bit set.
    PipelineKey unlit = key_with(0, 1), lit = key_with(0, 2), from_regs = key_with(0, 3);
    lit.fs.w[kScLight] = 1;
    lit.fs.w[kScLNum] = 2;
    from_regs.fs.w[kScLight] = 1;
    from_regs.fs.w[kScLNum] = 0x80000000u;
    FileMaker f;
    f.header(kTag, 176, 0, 3);
    for (const PipelineKey *k : {&unlit, &lit, &from_regs})
        f.pipeline(0, 0, k, 176);
    for (int spec : {1, 0}) {
        Recorder rec;
        EXPECT_EQ(parse(f, &rec, spec), kShaderFileRead);
        std::vector<uint32_t> words;
        for (const auto &p : rec.pipes)
            words.push_back(p.key.fs.w[kScSrc0]);
        // With the last argument of parse at 0 just the key with the plain light count is dropped.
        // The one with the top bit set stays, so kScLight alone must not decide it.
        EXPECT_EQ(words, spec ? std::vector<uint32_t>({1, 2, 3}) : std::vector<uint32_t>({1, 3})) << spec;
    }
}

// Entries the generator's cache would give; `gone` drops from the second
// walk on, as if the count had changed.
struct FakeShaders final : PicaVkShaderSource {
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> entries; // empty bytes: no copy
    int walks = 0, gone = -1;
    int count() override { return static_cast<int>(entries.size()); }
    // A walk is recognised by its request for entry 0, so the caller has to start there. The
    // pointer handed out points into entries, which must not change while it is in use. Returning
    // 0 leaves the outputs untouched.
    int get(int i, uint64_t *key, const uint8_t **spirv, uint64_t *size) override {
        if (i == 0)
            ++walks;
        if (entries[i].second.empty() || (walks > 1 && i == gone))
            return 0;
        *key = entries[i].first;
        *spirv = entries[i].second.data();
        *size = entries[i].second.size();
        return 1;
    }
};

// The entry 0x22 has no code to copy, so the header must count two shaders and not three. The file
// is checked twice, by read_back and by the real parser, because either one alone could agree with
// a wrong writer.
TEST(PicaVkCacheFile, WrittenFilesHoldWhatTheFormatSaysAndReadBack) {
    FakeShaders src;
    src.entries = {{0x11, real_spirv(1)}, {0x22, {}}, {0x33, real_spirv(2)}};
    PicaVkSaverItem items[2] = {};
    items[0].kind = kVertexTranslated;
    items[0].vertex_key = 0x33;
    items[0].key = key_with(0xDEADBEEF, 5); // the module never reaches the file
    items[1].kind = kVertexInterp;
    items[1].key = key_with(0, 6);
    std::string tag = tag64(kTag);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(pica_vk_shader_file_bytes(tag.data(), src, items, 2, &bytes));
    ReadBack r = read_back(std::string(bytes.begin(), bytes.end()));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.tag, tag);
    EXPECT_EQ(r.key_size, 176u);
    ASSERT_EQ(r.shaders.size(), 2u);
    EXPECT_EQ(r.shaders[0].first, 0x11u);
    EXPECT_EQ(r.shaders[1].first, 0x33u);
    EXPECT_EQ(r.shaders[1].second, src.entries[2].second);
    ASSERT_EQ(r.pipes.size(), 2u);
    EXPECT_EQ(r.pipes[0].kind, 2u);
    EXPECT_EQ(r.pipes[0].vkey, 0x33u);
    EXPECT_EQ(r.pipes[0].key.vertex_module, 0u);
    EXPECT_EQ(r.pipes[0].key.fs.w[kScSrc0], 5u);
    EXPECT_EQ(r.pipes[1].kind, 1u);
    Recorder rec;
    EXPECT_EQ(pica_vk_shader_file_parse(bytes.data(), bytes.size(), tag.data(), 1, rec), kShaderFileRead);
    EXPECT_EQ(rec.shaders.size(), 2u);
    EXPECT_EQ(rec.pipes.size(), 2u);

    // A shader counted but gone by the time it is written: the file must not
    // replace the old one.
    FakeShaders changing;
    changing.entries = src.entries;
    // Entry 2, the shader 0x33, is there on the first walk and gone on the second. A header
    // written from the first count would then promise a shader that is not in the file, so the
    // writer has to return false.
    changing.gone = 2;
    EXPECT_FALSE(pica_vk_shader_file_bytes(tag.data(), changing, items, 2, &bytes));
}

// A shader larger than a record may be is left out of the count as well
// as the file, so that the others are saved and the file replaces the old
// one; one of exactly 16 MiB is still a record.
TEST(PicaVkCacheFile, AShaderAboveTheRecordLimitIsLeftOutAndTheRestSaved) {
    // The limit is 4194304 words. Since one nop adds one word, the entry 0x22 comes to 4194305
    // words, or 16777220 bytes, and 0x33 to exactly 16777216 bytes.
    constexpr uint32_t kLimitWords = (16u << 20) / 4;
    FakeShaders src;
    src.entries = {{0x11, real_spirv(1)},
                   {0x22, real_spirv(kLimitWords + 1 - real_spirv_words())},
                   {0x33, real_spirv(kLimitWords - real_spirv_words())},
                   {0x44, real_spirv(4)}};
    PicaVkSaverItem item = {};
    item.kind = kVertexInterp;
    item.key = key_with(0, 6);
    std::string tag = tag64(kTag);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(pica_vk_shader_file_bytes(tag.data(), src, &item, 1, &bytes)) << "the file may replace the old one";
    ReadBack r = read_back(std::string(bytes.begin(), bytes.end()));
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.shaders.size(), 3u);
    EXPECT_EQ(r.shaders[0].first, 0x11u);
    EXPECT_EQ(r.shaders[1].first, 0x33u);
    EXPECT_EQ(r.shaders[1].second.size(), 16u << 20);
    EXPECT_EQ(r.shaders[2].first, 0x44u);
    EXPECT_EQ(r.shaders[2].second, src.entries[3].second);
    ASSERT_EQ(r.pipes.size(), 1u);
    Recorder rec;
    EXPECT_EQ(pica_vk_shader_file_parse(bytes.data(), bytes.size(), tag.data(), 1, rec), kShaderFileRead);
    ASSERT_EQ(rec.shaders.size(), 3u);
    EXPECT_EQ(rec.shaders[2].first, 0x44u) << "the reading goes past the big record's place";
    EXPECT_EQ(rec.pipes.size(), 1u);
}

TEST(PicaVkCacheFile, PipelineDataBelongsToOneDeviceAndDriver) {
    uint8_t uuid[16];
    for (int i = 0; i < 16; ++i)
        uuid[i] = static_cast<uint8_t>(0xA0 + i);
    // Builds the header that Vulkan defines for pipeline cache data, 32 bytes of length, version,
    // vendor, device and UUID, and then 14 bytes of contents, 46 in all. The final resize cuts the
    // data short for the rows that need it, and uuid_off changes the last UUID byte, from 0xAF to
    // 0xB0 for an offset of 1.
    auto data = [&](uint32_t header, uint32_t vendor, uint32_t device, int uuid_off, size_t size) {
        FileMaker f;
        f.u32(header);
        f.u32(1);
        f.u32(vendor);
        f.u32(device);
        uint8_t u[16];
        std::memcpy(u, uuid, 16);
        u[15] = static_cast<uint8_t>(u[15] + uuid_off);
        f.raw(u, 16);
        f.raw("pipeline bytes", 14);
        f.b.resize(size);
        return f.b;
    };
    // A header with nothing behind it still counts as usable, while one byte less does not. Empty
    // data has a result of its own, so that having no file is not confused with having another
    // device's file.
    const struct {
        const char *what;
        std::vector<uint8_t> bytes;
        int result;
    } rows[] = {
        {"this device", data(32, 0x10005, 0x77, 0, 46), kPipelineDataUse},
        {"header only", data(32, 0x10005, 0x77, 0, 32), kPipelineDataUse},
        {"empty", {}, kPipelineDataNone},
        {"31 bytes", data(32, 0x10005, 0x77, 0, 31), kPipelineDataOther},
        {"header length 31", data(31, 0x10005, 0x77, 0, 46), kPipelineDataOther},
        {"another vendor", data(32, 0x10DE, 0x77, 0, 46), kPipelineDataOther},
        {"another device", data(32, 0x10005, 0x78, 0, 46), kPipelineDataOther},
        {"another driver", data(32, 0x10005, 0x77, 1, 46), kPipelineDataOther},
    };
    for (const auto &row : rows)
        EXPECT_EQ(pica_vk_pipeline_data_check(row.bytes.data(), row.bytes.size(), 0x10005, 0x77, uuid), row.result)
            << row.what;
}

TEST(PicaVkCacheFile, PreloadThreadsByListLengthAndProcessors) {
    // Up to 64 pipelines get one thread and an empty list none. Above that it is half the
    // processors, rounded down and held between 1 and 4: 7 give 3, 32 give 4, and 3 or fewer give
    // 1.
    const struct {
        uint32_t length;
        int cpus, threads;
    } rows[] = {{0, 8, 0}, {1, 8, 1},  {64, 8, 1},  {64, 2, 1}, {65, 6, 3},  {65, 8, 4},
                {65, 32, 4}, {65, 4, 2}, {65, 7, 3}, {65, 3, 1}, {16384, 1, 1}};
    for (const auto &r : rows)
        EXPECT_EQ(pica_vk_preload_thread_count(r.length, r.cpus), r.threads) << r.length << " on " << r.cpus;
}

TEST(PicaVkCacheFile, OrderIsTheMostRecentFirstThenTheOlderEntry) {
    std::vector<PicaVkSaverItem> items(6);
    const uint64_t uses[6] = {5, 0, 9, 0, 5, 7};
    for (uint32_t i = 0; i < 6; ++i) {
        items[i].last_use = uses[i];
        items[i].index = 10 - i; // later entries have smaller indices here
    }
    // qsort does not keep equal elements in order, so the comparison has to settle ties itself.
    // The two entries with a use of 5 have the indices 10 and 6 and come out as 6, 10; the two
    // unused ones, 9 and 7, come out as 7, 9.
    std::qsort(items.data(), items.size(), sizeof items[0], pica_vk_cache_order);
    std::vector<uint32_t> order;
    for (const auto &it : items)
        order.push_back(it.index);
    EXPECT_EQ(order, std::vector<uint32_t>({8, 5, 6, 10, 7, 9}));
}

// ---- The saver thread, with handles standing in for Vulkan's ----

VkPipeline fake_build(const PipelineKey &key) { return reinterpret_cast<VkPipeline>(key.vertex_module + 0x100); }

// The fixture puts these two into the renderer's state as its built-in vertex modules. The saver
// writes a key with the first as kind 0 and one with the second as kind 1, so they have to differ
// from each other and from the made-up modules of the tests.
const VkShaderModule kFakePass = reinterpret_cast<VkShaderModule>(uintptr_t{0x7001});
const VkShaderModule kFakeInterp = reinterpret_cast<VkShaderModule>(uintptr_t{0x7002});

std::string read_text(const std::string &path) { return kdtest::read_whole_file(path); }

// lstat looks at the name itself, so a symbolic link counts as existing whatever it points to. The
// test with the link to /dev/full needs this to see that the link has been removed.
bool exists(const char *path) {
    struct stat st;
    return ::lstat(path, &st) == 0;
}

// Files go to a temporary working directory, put back afterwards.
struct InTempDir {
    kdtest::TempTree tree;
    std::string old;
    InTempDir() {
        char buf[4096];
        old = ::getcwd(buf, sizeof buf) ? buf : "/";
        EXPECT_EQ(::chdir(tree.path().c_str()), 0);
    }
    // The destructor's body runs before the members are destroyed, so the process has left the
    // tree by the time it is removed.
    ~InTempDir() { EXPECT_EQ(::chdir(old.c_str()), 0); }
};

// Runs the real table and the real saver thread without a device. The directory is held by pointer
// so that SetUp and TearDown can decide when it comes and goes relative to the saver. The clock,
// now, is a plain number of milliseconds that the tests move by hand.
struct PicaVkCacheSaver : testing::Test {
    InTempDir *dir = nullptr;
    double now = 100000;
    void SetUp() override {
        env_switch_test_clear();
        dir = new InTempDir();
        pica_vk_test_set_pipeline_builder(fake_build);
        pica_vk_test_pipeline_table_reset();
        pica_vk_test_reset_disk_caches();
        pica_vk_state().vs_pass = kFakePass;
        pica_vk_state().vs_interp = kFakeInterp;
        pica_vk_set_preload(1);
        pica_vk_test_allow_saves(1);
    }
    // The wait comes first because the saver writes by relative name: it must be done before saves
    // are turned off, the table is emptied and the directory goes.
    void TearDown() override {
        pica_vk_saver_wait();
        pica_vk_test_allow_saves(0);
        pica_vk_test_reset_disk_caches();
        pica_vk_test_pipeline_table_reset();
        pica_vk_test_set_pipeline_builder(nullptr);
        pica_vk_state().vs_pass = VK_NULL_HANDLE;
        pica_vk_state().vs_interp = VK_NULL_HANDLE;
        pica_vk_test_reset();
        delete dir;
        env_switch_test_clear();
    }
    // One list end well past the last request, then the save's end.
    void save() {
        now += 5000;
        pica_vk_disk_cache_list_end(now);
        pica_vk_saver_wait();
    }
};

TEST_F(PicaVkCacheSaver, TheFileKeepsThe4096MostRecentWithTiesByTableIndex) {
    // 4000 entries used once each, the first ten used again later, and 200
    // preloaded ones that were never used: 10 + 3990 + 96 are kept.
    for (uint32_t i = 0; i < 4000; ++i)
        ASSERT_NE(pica_vk_pipeline_get(key_with(reinterpret_cast<uint64_t>(i % 3 ? kFakePass : kFakeInterp), i), 1, 0),
                  nullptr);
    for (uint32_t i = 0; i < 10; ++i)
        pica_vk_pipeline_get(key_with(reinterpret_cast<uint64_t>(i % 3 ? kFakePass : kFakeInterp), i), 0, 0);
    for (uint32_t i = 4000; i < 4200; ++i)
        ASSERT_EQ(pica_vk_pipeline_preload_add(key_with(reinterpret_cast<uint64_t>(kFakePass), i)),
                  static_cast<int>(i));
    // An entry whose module nobody knows is left out.
    pica_vk_pipeline_get(key_with(0x9999, 99999), 1, 0);
    save();
    ReadBack r = read_back(read_text("trv_shaders.bin"));
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.pipes.size(), 4096u);
    // Newest first gives 9 down to 0 from the second round, then 3999 down to 10. The preloaded
    // ones share a last use of 0, so they follow in table order, and 4096 - 4000 = 96 of them fit.
    std::vector<uint32_t> want;
    for (uint32_t i = 10; i-- > 0;)
        want.push_back(i);
    for (uint32_t i = 4000; i-- > 10;)
        want.push_back(i);
    for (uint32_t i = 4000; i < 4096; ++i)
        want.push_back(i);
    std::vector<uint32_t> got;
    for (const auto &p : r.pipes) {
        got.push_back(p.key.fs.w[kScSrc0]);
        uint32_t word = p.key.fs.w[kScSrc0];
        // The bound of 4000 matters because the preloaded entries were added with kFakePass
        // whatever their number: 4002 divides by 3 and is still kind 0.
        EXPECT_EQ(p.kind, word < 4000 && word % 3 == 0 ? 1u : 0u) << word;
        EXPECT_EQ(p.key.vertex_module, 0u);
    }
    EXPECT_EQ(got, want);
    EXPECT_FALSE(exists("trv_shaders.bin.tmp"));
}

// A FIFO in place of the temporary file blocks the saver in its open, as a
// stuck disk would: the bounded wait gives up with one line, the old file
// stands, and the saver finishes once the FIFO has a reader.
TEST_F(PicaVkCacheSaver, TheWaitForAStuckSaverIsBoundedAndSaysSo) {
    dir->tree.write_file("trv_shaders.bin", "the old file");
    ASSERT_EQ(::mkfifo("trv_shaders.bin.tmp", 0600), 0);
    pica_vk_pipeline_get(key_with(reinterpret_cast<uint64_t>(kFakePass), 1), 1, 0);
    now += 5000;
    pica_vk_disk_cache_list_end(now);
    testing::internal::CaptureStderr();
    // 20 ms is long enough to run out while the open is blocked, and it prints as 0.0 s because
    // the message has one decimal.
    int waited = pica_vk_saver_wait_for(20);
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(waited, -1);
    EXPECT_EQ(text, "pica_vk: the disk-cache saver has not finished after 0.0 s: the exit goes on, and this run's "
                    "cache files are lost\n");
    EXPECT_EQ(read_text("trv_shaders.bin"), "the old file");
    // The saver's open returns once the FIFO has a reader; the reader takes
    // what the saver writes, then the fsync fails and the FIFO is removed.
    std::thread drain([] {
        // The saver waits in its open, so this one returns at once.
        int fd = ::open("trv_shaders.bin.tmp", O_RDONLY);
        char buf[4096];
        // Reading goes on until the saver closes its end. Stopping sooner could leave the saver
        // blocked on a full pipe, or writing to a pipe without a reader.
        while (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) {
        }
        if (fd >= 0)
            ::close(fd);
    });
    testing::internal::CaptureStderr();
    // The saver that was given up on is still running, so a second wait can see it finish. It
    // returns 0 and prints nothing, and the 60 s are just an upper bound.
    EXPECT_EQ(pica_vk_saver_wait_for(60000), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    drain.join();
    EXPECT_EQ(read_text("trv_shaders.bin"), "the old file") << "a failed write leaves it in place";
    EXPECT_FALSE(exists("trv_shaders.bin.tmp"));
}

TEST_F(PicaVkCacheSaver, SavesAtMostEvery5sAndOnlyWhenSomethingChanged) {
    // A list end with nothing changed must not start the 5 s gap: the change made right after it
    // is saved at the same clock value.
    pica_vk_disk_cache_list_end(now);
    pica_vk_saver_wait();
    EXPECT_FALSE(exists("trv_shaders.bin")) << "nothing changed yet";
    pica_vk_pipeline_get(key_with(reinterpret_cast<uint64_t>(kFakePass), 1), 1, 0);
    pica_vk_disk_cache_list_end(now);
    pica_vk_saver_wait();
    ASSERT_TRUE(exists("trv_shaders.bin"));
    EXPECT_EQ(read_back(read_text("trv_shaders.bin")).pipes.size(), 1u);
    EXPECT_EQ(pica_vk_caches_dirty(), 0) << "the request clears the mark";
    ASSERT_EQ(std::remove("trv_shaders.bin"), 0);
    pica_vk_pipeline_get(key_with(reinterpret_cast<uint64_t>(kFakePass), 2), 1, 0);
    // One millisecond too early, so nothing is written. The change must stay marked, because the
    // list end at exactly 5000 ms has to save it without another one being made.
    pica_vk_disk_cache_list_end(now + 4999);
    pica_vk_saver_wait();
    EXPECT_FALSE(exists("trv_shaders.bin")) << "within 5 s of the last request";
    pica_vk_disk_cache_list_end(now + 5000);
    pica_vk_saver_wait();
    EXPECT_EQ(read_back(read_text("trv_shaders.bin")).pipes.size(), 2u);
    ASSERT_EQ(std::remove("trv_shaders.bin"), 0);
    pica_vk_disk_cache_list_end(now + 20000);
    pica_vk_saver_wait();
    EXPECT_FALSE(exists("trv_shaders.bin")) << "nothing changed since";
}

TEST_F(PicaVkCacheSaver, WithoutThePreloadNoShaderFileIsWritten) {
    // The switch and the setter are tried one at a time: the second round takes the override away
    // before it calls the setter. Each round asks for a new key, 10 and then 11, because a key
    // already in the table would be no change.
    for (int row = 0; row < 2; ++row) {
        if (row == 0) {
            env_switch_test_override("TRV_NO_PRELOAD", "1");
        } else {
            env_switch_test_override("TRV_NO_PRELOAD", nullptr);
            pica_vk_set_preload(0);
        }
        pica_vk_pipeline_get(key_with(reinterpret_cast<uint64_t>(kFakePass), 10 + row), 1, 0);
        save();
        EXPECT_FALSE(exists("trv_shaders.bin")) << row;
        EXPECT_EQ(pica_vk_caches_dirty(), 0) << "no mark left to save every 5 s: " << row;
    }
}

TEST_F(PicaVkCacheSaver, TheHitchSwitchPrintsTheSaversTimings) {
    // The switched-on round goes first. The key differs between the rounds, 21 and then 20, so
    // that the second also has something to save and its silence is not that of a save that did
    // not run.
    for (int hitch = 1; hitch >= 0; --hitch) {
        SCOPED_TRACE(hitch);
        env_switch_test_override("TRV_HITCH", hitch ? "1" : nullptr);
        pica_vk_pipeline_get(key_with(reinterpret_cast<uint64_t>(kFakePass), 20 + hitch), 1, 0);
        // Taken from the same clock as the printed time, so the two can be compared directly.
        double from = static_cast<double>(mono_now_ns()) / 1e6;
        testing::internal::CaptureStderr();
        save();
        std::string err = testing::internal::GetCapturedStderr();
        double to = static_cast<double>(mono_now_ns()) / 1e6;
        ASSERT_TRUE(exists("trv_shaders.bin"));
        if (!hitch) {
            EXPECT_EQ(err, "");
            continue;
        }
        ASSERT_TRUE(std::regex_match(
            err, std::regex(R"(saver: shader seed \d+\.\d ms, pipeline cache \d+\.\d ms \(at \d+ ms\)\n)")))
            << err;
        double seed = 0, cache = 0, at = 0;
        ASSERT_EQ(std::sscanf(err.c_str(), "saver: shader seed %lf ms, pipeline cache %lf ms (at %lf ms)", &seed,
                              &cache, &at),
                  3);
        // The monotonic clock's milliseconds when the work began, within the
        // save; both parts within it too.
        EXPECT_GE(at, from - 1);
        EXPECT_LE(at, to + 1);
        EXPECT_LE(seed + cache, to - from + 0.2);
    }
}

TEST_F(PicaVkCacheSaver, AFailedTemporaryFileLeavesTheOldFile) {
    dir->tree.write_file("trv_shaders.bin", "the old file");
    // A write that fails (the disk full) and a name that cannot be opened.
    ASSERT_EQ(::symlink("/dev/full", "trv_shaders.bin.tmp"), 0);
    pica_vk_pipeline_get(key_with(reinterpret_cast<uint64_t>(kFakePass), 1), 1, 0);
    save();
    EXPECT_EQ(read_text("trv_shaders.bin"), "the old file");
    EXPECT_FALSE(exists("trv_shaders.bin.tmp")) << "the temporary file is removed";
    // A directory cannot be opened for writing, so this time the save fails at the open. The rmdir
    // below succeeds just if the saver has left the directory where it was.
    ASSERT_EQ(::mkdir("trv_shaders.bin.tmp", 0755), 0);
    pica_vk_pipeline_get(key_with(reinterpret_cast<uint64_t>(kFakePass), 2), 1, 0);
    save();
    EXPECT_EQ(read_text("trv_shaders.bin"), "the old file");
    ASSERT_EQ(::rmdir("trv_shaders.bin.tmp"), 0);
    pica_vk_pipeline_get(key_with(reinterpret_cast<uint64_t>(kFakePass), 3), 1, 0);
    save();
    // The failed saves lose nothing from the table: the first save that works writes the keys of
    // the two before it as well.
    EXPECT_EQ(read_back(read_text("trv_shaders.bin")).pipes.size(), 3u);
}

TEST_F(PicaVkCacheSaver, ThreadsFilesAreWholeAfterTheWaitWhileTheTableGrows) {
    // List ends come faster than the saver: each finds it busy or hands it a
    // new copy; whatever happened, the file after the wait is whole.
    for (uint32_t i = 0; i < 3000; ++i) {
        pica_vk_pipeline_get(key_with(reinterpret_cast<uint64_t>(kFakePass), i), 1, 0);
        // This gives 60 list ends, at 0, 50 and so on to 2950. The keys 2951 to 2999 are added
        // after the last one, so the save() below has a change to write.
        if (i % 50 == 0) {
            now += 5000;
            pica_vk_disk_cache_list_end(now);
        }
    }
    // The wait before save() makes sure that the saver is idle, since a request that finds it busy
    // may not be taken and the file would then lack the last keys.
    pica_vk_saver_wait();
    save();
    ReadBack r = read_back(read_text("trv_shaders.bin"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.pipes.size(), 3000u);
}

// A build that waits until the test lets it finish, as a slow driver's would.
struct BuildGate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
};
BuildGate g_gate;

VkPipeline gated_build(const PipelineKey &key) {
    std::unique_lock<std::mutex> lock(g_gate.lock);
    // The condition is tested before sleeping, so a build that arrives while the gate is open goes
    // straight through and a wake-up with the gate closed goes back to waiting.
    g_gate.opened.wait(lock, [] { return g_gate.open; });
    return fake_build(key);
}

TEST_F(PicaVkCacheSaver, AKeyStillCompilingAtOneSaveIsInTheNext) {
    {
        std::lock_guard<std::mutex> lock(g_gate.lock);
        // The gate has to be open first: the next two pipelines are built on this very thread,
        // which would otherwise wait for itself.
        g_gate.open = true;
    }
    pica_vk_test_set_pipeline_builder(gated_build);
    const uint64_t pass = reinterpret_cast<uint64_t>(kFakePass);
    // Two built at once on this thread, then one left to a compile thread
    // that cannot finish it before the first save.
    ASSERT_NE(pica_vk_pipeline_get(key_with(pass, 1), 1, 0), nullptr);
    ASSERT_NE(pica_vk_pipeline_get(key_with(pass, 2), 1, 0), nullptr);
    {
        std::lock_guard<std::mutex> lock(g_gate.lock);
        g_gate.open = false;
    }
    // With 0 as the second argument the call returns the entry at once, not null although its
    // pipeline is not built. This thread thus stays free to save while the build waits at the
    // gate.
    ASSERT_NE(pica_vk_pipeline_get(key_with(pass, 3), 0, 0), nullptr) << "queued for a compile thread";
    save();
    ReadBack first = read_back(read_text("trv_shaders.bin"));
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.pipes.size(), 2u) << "the key being compiled is not ready yet";
    {
        std::lock_guard<std::mutex> lock(g_gate.lock);
        g_gate.open = true;
    }
    g_gate.opened.notify_all();
    // The key counts as changed when its build has finished, so the test waits for the compile
    // threads before it asks for the second save.
    pica_vk_test_pipeline_wait();
    save();
    ReadBack second = read_back(read_text("trv_shaders.bin"));
    ASSERT_TRUE(second.ok);
    std::vector<uint32_t> words;
    for (const auto &p : second.pipes)
        words.push_back(p.key.fs.w[kScSrc0]);
    // The file is ordered by use, which is not what this test is about, so the marks are sorted
    // before they are compared.
    std::sort(words.begin(), words.end());
    EXPECT_EQ(words, (std::vector<uint32_t>{1, 2, 3})) << "the key that became ready since is saved";
    ASSERT_EQ(std::remove("trv_shaders.bin"), 0);
    save();
    EXPECT_FALSE(exists("trv_shaders.bin")) << "nothing changed since";
}

// ---- The start on a lavapipe device ----

struct VkDiskCache : testing::Test {
    vktest::ValidationLog log;
    InTempDir *dir = nullptr;
    VkDevice device_handle = VK_NULL_HANDLE;
    void SetUp() override {
        env_switch_test_clear();
        pica_vk_test_reset();
        dir = new InTempDir();
        pica_vk_test_set_pipeline_builder(fake_build);
        pica_vk_test_pipeline_table_reset();
        pica_vk_test_reset_disk_caches();
        pica_vk_set_preload(1);
        // Six processors fix the preload at three threads for a list of 65 or more, whatever
        // machine the test runs on.
        pica_vk_test_set_cpu_count(6);
        pica_vk_test_allow_saves(1);
    }
    // The preload and the saver threads are waited for first because both use the device and the
    // table. The pipelines, the shader modules and the renderer are then taken down before the
    // device is unregistered, and the log is read last so that messages from the destruction
    // count.
    void TearDown() override {
        wait_preload();
        pica_vk_saver_wait();
        pica_vk_test_allow_saves(0);
        pica_vk_test_pipeline_table_reset();
        pica_vk_test_set_pipeline_builder(nullptr);
        vsgen_vk_test_reset(pica_vk_state().device);
        pica_vk_test_teardown();
        video_vk_test_unregister_device();
        pica_vk_test_reset_disk_caches();
        pica_vk_test_set_cpu_count(0);
        pica_vk_test_reset();
        delete dir;
        env_switch_test_clear();
        EXPECT_EQ(log.new_text(), "") << "validation messages";
    }
    // Gives false when no device can be registered, on which the tests skip or report it, so an
    // absent driver is not taken for a failure of the caches.
    bool device(int vulkan11 = 0) {
        VkTestDeviceChoice c;
        c.vulkan11 = vulkan11;
        if (video_vk_test_register_device(c) != 0)
            return false;
        g_vk_facts.driver_id = 0;
        return true;
    }
    // Polls for at most 30 s and then returns without a word; a preload that hangs shows up
    // afterwards as an absent line in the captured text. It is static so that the child process
    // test can call it without the fixture.
    static void wait_preload() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pica_vk_test_preload_running() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The start's lines, the preload's last line included.
    std::string start() {
        testing::internal::CaptureStderr();
        int rc = pica_vk_init();
        wait_preload();
        std::string text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 0) << text;
        return text;
    }
    // A save as the list end asks for it, with the caches marked changed,
    // and the file it wrote.
    ReadBack save_and_read() {
        pica_vk_caches_dirty();
        pica_vk_disk_cache_list_end(1e9);
        pica_vk_saver_wait();
        return read_back(dir->tree.read_file("trv_shaders.bin"));
    }
    // Only that stored shader and one pipeline with it were saved.
    static void expect_only(const ReadBack &r, uint64_t key) {
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.shaders.size(), 1u);
        EXPECT_EQ(r.shaders[0].first, key);
        ASSERT_EQ(r.pipes.size(), 1u);
        EXPECT_EQ(r.pipes[0].vkey, key);
    }
    // Makes the tag from the mode of the running renderer. Tests that write a file before the
    // start use the bare build tag instead, which is the tag with both modes off.
    std::string run_tag() const {
        char tag[kShaderFileTag];
        pica_vk_shader_file_tag(tag, vsgen_build_tag(), pica_vk_vulkan11_mode(), pica_vk_state().static_ds);
        return std::string(tag, 64);
    }
};

std::string made_line(unsigned shaders, int pipes, int threads) {
    return "pica_vk: " + std::to_string(shaders) + " vertex shaders made; " + std::to_string(pipes) +
           " pipelines from earlier sessions being built on " + std::to_string(threads) +
           " threads while the game goes on\n";
}

// Stops before the time taken, which differs from run to run, while made_line gives the complete
// line up to its newline.
std::string preloaded_prefix(unsigned shaders, int pipes) {
    return "pica_vk: preloaded " + std::to_string(shaders) + " vertex shaders and " + std::to_string(pipes) +
           " pipelines in ";
}

TEST_F(VkDiskCache, SavedShadersAndKeysArePreloadedOnThreadsByTheirCount) {
    if (!device())
        KDTEST_MISSING("no lavapipe device");
    const EmbeddedShader *vs = pica_vk_shader("pica_pass.vert");
    ASSERT_NE(vs, nullptr);
    std::vector<uint8_t> real(vs->spirv, vs->spirv + vs->spirv_size);
    std::vector<uint8_t> odd(real.begin(), real.end() - 1);
    // The tag of this run's mode, taken before the start from the same modes.
    std::string tag = tag64(std::string(vsgen_build_tag()));
    // The list is the pass-through keys and the one translated key whose shader was accepted, so
    // 63 gives 64 entries on one thread, and 64 gives 65 on half of six processors, three.
    const struct {
        uint32_t kind0_keys;
        int threads;
    } rows[] = {{63, 1}, {64, 3}};
    for (const auto &row : rows) {
        FileMaker f;
        // The header counts two pipelines beyond the pass-through keys. One of them names 0xDEF,
        // whose code is a byte short of whole words and is dropped, so that pipeline has no shader
        // and must not enter the list.
        f.header(tag, 176, 2, row.kind0_keys + 2);
        f.shader(0xABC, real);
        f.shader(0xDEF, odd);
        for (uint32_t i = 0; i < row.kind0_keys; ++i) {
            PipelineKey k = key_with(0, i);
            f.pipeline(0, 0, &k, 176);
        }
        PipelineKey translated = key_with(0, 1000), unknown = key_with(0, 1001);
        f.pipeline(2, 0xABC, &translated, 176);
        f.pipeline(2, 0xDEF, &unknown, 176);
        dir->tree.write_file("trv_shaders.bin", std::string(f.b.begin(), f.b.end()));
        std::string text = start();
        int listed = static_cast<int>(row.kind0_keys) + 1;
        EXPECT_NE(text.find(made_line(1, listed, row.threads)), std::string::npos) << text;
        EXPECT_NE(text.find(preloaded_prefix(1, listed)), std::string::npos) << text;
        ASSERT_EQ(pica_vk_pipeline_entries(), listed);
        const PicaVkState &s = pica_vk_state();
        for (int i = 0; i < listed; ++i) {
            const PipelineEntry *e = pica_vk_pipeline_entry(i);
            EXPECT_EQ(e->preload, 1);
            EXPECT_EQ(e->ready.load(), 1);
            // A last use of 0 means that the preload does not count as a use. Entries from earlier
            // sessions thus rank behind whatever this run draws with.
            EXPECT_EQ(e->last_use, 0u);
            uint64_t module = e->key.vertex_module, of = 0;
            // Entries keep the order of the file, so the one translated pipeline is the last. Its
            // module is a new handle made in this run, and the generator's cache has to lead back
            // from it to the stored key.
            if (i < listed - 1) {
                EXPECT_EQ(module, reinterpret_cast<uint64_t>(s.vs_pass));
            } else {
                ASSERT_EQ(vsgen_cache_key_of(reinterpret_cast<VkShaderModule>(module), &of), 1);
                EXPECT_EQ(of, 0xABCu);
            }
        }
        // Brings the renderer back to before its start but keeps the device registered, so that
        // the next round can start again with another file.
        pica_vk_test_pipeline_table_reset();
        vsgen_vk_test_reset(pica_vk_state().device);
        pica_vk_test_teardown();
    }
}

// A record damaged behind its magic word never reaches the driver (under
// the validation layer it once ended the start): its shader is not in the
// generator's cache, so it is translated again, and the saver writes only
// the good record back.
TEST_F(VkDiskCache, ADamagedShaderRecordIsDroppedAndNeverWrittenBack) {
    if (!device())
        GTEST_SKIP() << "no lavapipe device";
    std::vector<uint8_t> good = real_spirv(), bad = real_spirv();
    // The first instruction counted far past the end of the module.
    put_word(bad, 5, (word_at(bad, 5) & 0xFFFF) | 0xFFF00000u);
    std::string tag = tag64(std::string(vsgen_build_tag()));
    FileMaker f;
    f.header(tag, 176, 2, 2);
    f.shader(0xBAD, bad);
    f.shader(0x600D, good);
    PipelineKey on_bad = key_with(0, 1), on_good = key_with(0, 2);
    f.pipeline(2, 0xBAD, &on_bad, 176);
    f.pipeline(2, 0x600D, &on_good, 176);
    dir->tree.write_file("trv_shaders.bin", std::string(f.b.begin(), f.b.end()));
    std::string text = start();
    EXPECT_NE(text.find(made_line(1, 1, 1)), std::string::npos) << text;
    PicaVkState &s = pica_vk_state();
    // Without code the call is a pure lookup: it gives the stored module or null and makes
    // nothing.
    EXPECT_EQ(vsgen_cache_module(s.device, 0xBAD, nullptr, 0), VK_NULL_HANDLE) << "to be translated again";
    EXPECT_NE(vsgen_cache_module(s.device, 0x600D, nullptr, 0), VK_NULL_HANDLE);
    ReadBack r = save_and_read();
    expect_only(r, 0x600D);
    ASSERT_EQ(r.shaders.size(), 1u);
    // The code is compared byte for byte, so the good shader has to survive the reading, the cache
    // and the writing unchanged.
    EXPECT_EQ(r.shaders[0].second, good);
}

// The saver's list finds each translated module's key from one copy of the
// generator's cache: every pipeline gets its own module's key, and one
// whose module the generator never made is left out.
TEST_F(VkDiskCache, EachTranslatedPipelineIsSavedWithItsOwnShadersKey) {
    if (!device())
        GTEST_SKIP() << "no lavapipe device";
    start();
    PicaVkState &s = pica_vk_state();
    // The keys are in no sorted order, and all five modules are made from the same code. A
    // pipeline can therefore get its right key through its module handle alone, not through the
    // contents or a matching position.
    const uint64_t keys[] = {0x5003, 0x5001, 0x5004, 0x5002, 0x5005};
    std::vector<uint8_t> code = real_spirv();
    for (size_t i = 0; i < 5; ++i) {
        VkShaderModule m = vsgen_cache_module(s.device, keys[i], code.data(), code.size());
        ASSERT_NE(m, VK_NULL_HANDLE);
        // Later entries of the table hold earlier modules.
        pica_vk_pipeline_get(key_with(reinterpret_cast<uint64_t>(m), static_cast<uint32_t>(100 + i)), 1, 0);
    }
    pica_vk_pipeline_get(key_with(0x1234, 200), 1, 0);
    ReadBack r = save_and_read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.shaders.size(), 5u);
    ASSERT_EQ(r.pipes.size(), 5u);
    for (const auto &p : r.pipes) {
        // The mark is 100 plus the position in the table of keys. A mark below 100 would wrap to a
        // huge unsigned number, which the next line also catches.
        uint32_t i = p.key.fs.w[kScSrc0] - 100;
        ASSERT_LT(i, 5u);
        EXPECT_EQ(p.kind, 2u);
        EXPECT_EQ(p.vkey, keys[i]) << i;
    }
}

// A stored shader behind a pipeline that cannot be built is not trusted:
// the preload's failed build drops it from the generator's cache (the
// shader is translated again at its next draw) and it is not saved again.
constexpr uint32_t kFailingWord = 777;
// Plays a driver that refuses one particular key. Both stored shaders of the test are valid
// modules, so they pass the checks on reading and the failure comes from the pipeline build alone.
VkPipeline fail_marked_build(const PipelineKey &key) {
    return key.fs.w[kScSrc0] == kFailingWord ? VK_NULL_HANDLE : fake_build(key);
}

TEST_F(VkDiskCache, AStoredShaderWhosePipelineFailsIsDroppedAndNotSaved) {
    if (!device())
        GTEST_SKIP() << "no lavapipe device";
    pica_vk_test_set_pipeline_builder(fail_marked_build);
    std::string tag = tag64(std::string(vsgen_build_tag()));
    FileMaker f;
    f.header(tag, 176, 2, 2);
    f.shader(0xA, real_spirv(1));
    f.shader(0xB, real_spirv(2));
    PipelineKey failing = key_with(0, kFailingWord), fine = key_with(0, 1);
    f.pipeline(2, 0xA, &failing, 176);
    f.pipeline(2, 0xB, &fine, 176);
    dir->tree.write_file("trv_shaders.bin", std::string(f.b.begin(), f.b.end()));
    std::string text = start();
    // The line counts two shaders and two pipelines because it is printed when the builds begin;
    // the failure comes after it and does not change the count.
    EXPECT_NE(text.find(made_line(2, 2, 1)), std::string::npos) << text;
    EXPECT_NE(text.find("pica_vk: a pipeline failed with a vertex shader from trv_shaders.bin: the shader is "
                        "translated again and not saved\n"),
              std::string::npos)
        << text;
    PicaVkState &s = pica_vk_state();
    EXPECT_EQ(vsgen_cache_module(s.device, 0xA, nullptr, 0), VK_NULL_HANDLE) << "to be translated again";
    EXPECT_NE(vsgen_cache_module(s.device, 0xB, nullptr, 0), VK_NULL_HANDLE);
    expect_only(save_and_read(), 0xB);
    // The same key made again from SPIR-V is an entry of its own.
    std::vector<uint8_t> code = real_spirv(1);
    // The dropped entry must not block its key: giving the code again makes a module that is found
    // under 0xA like a freshly translated one.
    VkShaderModule again = vsgen_cache_module(s.device, 0xA, code.data(), code.size());
    EXPECT_NE(again, VK_NULL_HANDLE);
    uint64_t of = 0;
    EXPECT_EQ(vsgen_cache_key_of(again, &of), 1);
    EXPECT_EQ(of, 0xAu);
}

// Counts that cannot fit the file: refused from the header, with a line.
TEST_F(VkDiskCache, AFileWhoseCountsCannotFitIsRefusedWithALine) {
    if (!device())
        GTEST_SKIP() << "no lavapipe device";
    std::string tag = tag64(std::string(vsgen_build_tag()));
    FileMaker f;
    // Both counts are within their limits, so it is the size that refuses the file: one shader and
    // 16384 pipelines need at least 84 + 12 + 16384 * 188 = 3080288 bytes.
    f.header(tag, 176, 1, 16384);
    f.shader(0x600D, real_spirv());
    dir->tree.write_file("trv_shaders.bin", std::string(f.b.begin(), f.b.end()));
    std::string text = start();
    EXPECT_NE(text.find("pica_vk: trv_shaders.bin failed its checks (its counts do not fit its " +
                        std::to_string(f.b.size()) + " bytes): shaders are built when needed and saved again\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("vertex shaders made"), std::string::npos) << text;
    EXPECT_EQ(vsgen_cache_count(), 0);
    EXPECT_EQ(pica_vk_pipeline_entries(), 0);
}

// Each round gives the file the tag of the opposite mode: the default run gets a vk11 file and the
// 1.1 run a plain one. The renderer and the device are taken down at the end of the round because
// the mode is chosen when the device is registered.
TEST_F(VkDiskCache, FilesOfAnotherBuildOrDeviceAreSaidSoAndNotUsed) {
    for (int vk11 : {0, 1}) {
        if (!device(vk11))
            KDTEST_MISSING("no lavapipe device");
        // The other mode's tag.
        std::string other = tag64(std::string(vsgen_build_tag()) + (vk11 ? "" : " vk11"));
        FileMaker f;
        f.header(other, 176, 0, 1);
        PipelineKey k = key_with(0, 1);
        f.pipeline(0, 0, &k, 176);
        dir->tree.write_file("trv_shaders.bin", std::string(f.b.begin(), f.b.end()));
        FileMaker p;
        // The fields are in themselves a proper header, with length 32 and version 1. Just the
        // vendor, the device and the UUID, which the resize fills with 0x5A, belong to no device
        // here.
        p.u32(32);
        p.u32(1);
        p.u32(0xFFFF);
        p.u32(0xFFFF);
        p.b.resize(32, 0x5A);
        dir->tree.write_file("trv_pipelines.bin", std::string(p.b.begin(), p.b.end()));
        std::string text = start();
        EXPECT_NE(text.find("pica_vk: trv_shaders.bin is from another build: shaders are built when needed and saved "
                            "again\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(
            text.find("pica_vk: trv_pipelines.bin is another GPU's or driver's: its pipelines are compiled again\n"),
            std::string::npos)
            << text;
        EXPECT_EQ(pica_vk_pipeline_entries(), 0);
        // Refusing the stored data must not leave the renderer without a pipeline cache object,
        // since this run's pipelines still go through one and are saved from it.
        EXPECT_NE(pica_vk_state().pipeline_cache, VK_NULL_HANDLE);
        pica_vk_test_teardown();
        video_vk_test_unregister_device();
    }
}

TEST_F(VkDiskCache, ASecondStartReadsWhatTheSaverWrote) {
    if (!device())
        KDTEST_MISSING("no lavapipe device");
    std::string first = start();
    EXPECT_EQ(first.find("vertex shaders made"), std::string::npos) << "no file yet: " << first;
    EXPECT_EQ(first.find("trv_pipelines.bin"), std::string::npos) << first;
    PicaVkState &s = pica_vk_state();
    const EmbeddedShader *vs = pica_vk_shader("pica_interp.vert");
    ASSERT_NE(vs, nullptr);
    // The code of the interpreter shader, stored under a made-up key, serves as a translated
    // shader. What makes it one for the saver is its place in the generator's cache.
    VkShaderModule translated = vsgen_cache_module(s.device, 0x5151, vs->spirv, vs->spirv_size);
    ASSERT_NE(translated, VK_NULL_HANDLE);
    pica_vk_pipeline_get(key_with(reinterpret_cast<uint64_t>(s.vs_pass), 1), 1, 0);
    pica_vk_pipeline_get(key_with(reinterpret_cast<uint64_t>(s.vs_interp), 2), 1, 0);
    pica_vk_pipeline_get(key_with(reinterpret_cast<uint64_t>(translated), 3), 1, 0);
    pica_vk_disk_cache_list_end(1e9);
    pica_vk_saver_wait();
    ReadBack r = read_back(dir->tree.read_file("trv_shaders.bin"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.tag, run_tag());
    ASSERT_EQ(r.shaders.size(), 1u);
    EXPECT_EQ(r.shaders[0].first, 0x5151u);
    ASSERT_EQ(r.pipes.size(), 3u);
    // The file is ordered by last use, newest first: the translated pipeline asked for last is
    // first with kind 2, and the pass-through asked for first is last with kind 0.
    EXPECT_EQ(r.pipes[0].kind, 2u);
    EXPECT_EQ(r.pipes[0].vkey, 0x5151u);
    EXPECT_EQ(r.pipes[2].kind, 0u);
    std::string pipes = dir->tree.read_file("trv_pipelines.bin");
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(s.physical, &props);
    ASSERT_GE(pipes.size(), 32u);
    // In the header of the cache data the vendor id is at byte 8 and the 16 bytes of the UUID
    // start at 16. These are among the fields checked at the next start.
    EXPECT_EQ(rd32(reinterpret_cast<const uint8_t *>(pipes.data()) + 8), props.vendorID);
    EXPECT_EQ(std::memcmp(pipes.data() + 16, props.pipelineCacheUUID, 16), 0);

    // Takes down the table, the modules and the renderer so that the second start has nothing but
    // the two files to go by. One stored shader and three pipelines must come back, few enough for
    // a single thread.
    pica_vk_test_pipeline_table_reset();
    vsgen_vk_test_reset(s.device);
    pica_vk_test_teardown();
    std::string second = start();
    EXPECT_NE(second.find(made_line(1, 3, 1)), std::string::npos) << second;
    EXPECT_NE(second.find(preloaded_prefix(1, 3)), std::string::npos) << second;
    EXPECT_EQ(second.find("trv_pipelines.bin"), std::string::npos) << "the file is this device's: " << second;
}

} // namespace

// ---- Two processes: the first saves at its exit, the second preloads ----

// One run of a process, spawned by the test below (skipped otherwise):
// KD_DISK_CACHE_RUN=1 builds three pipelines for real and saves as the
// exit does; any other value only starts.
TEST(VkDiskCacheRun, OneRun) {
    const char *run = std::getenv("KD_DISK_CACHE_RUN");
    if (!run)
        GTEST_SKIP() << "a child of VkDiskCacheSpawned.ASecondRunPreloadsWhatTheFirstSaved";
    VkTestDeviceChoice choice;
    ASSERT_EQ(video_vk_test_register_device(choice), 0);
    g_vk_facts.driver_id = 0;
    pica_vk_set_preload(1);
    pica_vk_test_allow_saves(1);
    ASSERT_EQ(pica_vk_init(), 0);
    PicaVkState &s = pica_vk_state();
    if (std::strcmp(run, "1") == 0) {
        // A translated shader: the pass-through's code under a key of its own.
        const EmbeddedShader *vs = pica_vk_shader("pica_pass.vert");
        ASSERT_NE(vs, nullptr);
        VkShaderModule translated = vsgen_cache_module(s.device, 0x7777, vs->spirv, vs->spirv_size);
        ASSERT_NE(translated, VK_NULL_HANDLE);
        for (VkShaderModule m : {s.vs_pass, s.vs_interp, translated}) {
            // The three keys differ in their module alone, and with 1 as the second argument they
            // are built before the call returns, so the handle can be checked at once and the save
            // below finds them ready.
            PipelineEntry *e = pica_vk_pipeline_get(key_with(reinterpret_cast<uint64_t>(m), 0), 1, 0);
            ASSERT_NE(e, nullptr);
            EXPECT_NE(e->pipeline, VK_NULL_HANDLE);
        }
        pica_vk_disk_cache_list_end(static_cast<double>(mono_now_ns()) / 1e6);
    }
    // Both waits come before the teardown, as the threads still use the device and its caches. The
    // wait for the saver is also what lets the files be complete when the process ends.
    VkDiskCache::wait_preload();
    pica_vk_saver_wait();
    pica_vk_test_pipeline_table_reset();
    vsgen_vk_test_reset(s.device);
    pica_vk_test_teardown();
    video_vk_test_unregister_device();
}

TEST(VkDiskCacheSpawned, ASecondRunPreloadsWhatTheFirstSaved) {
    vktest::ValidationLog log;
    kdtest::TempTree tree;
    char exe[4096];
    // readlink does not write a terminator, so one byte is held back for it and set by hand.
    // Running this same program again means the child has the same build tag as the parent.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    kdtest::EnvList env = {{"PATH", "/usr/bin:/bin"}, {"HOME", tree.path()}};
    // The child gets just the variables in this list, each passed on only if it is set here, so
    // that it picks the same driver and layers while other settings of the caller cannot change
    // the result.
    for (const char *name : {"DISPLAY", "XDG_RUNTIME_DIR", "VK_ICD_FILENAMES", "VK_DRIVER_FILES", "VK_INSTANCE_LAYERS",
                             "VK_LAYER_SETTINGS_PATH", "KORDYN_VK_VALIDATION_LOG", "LP_NUM_THREADS",
                             // The sanitizer run's preloaded Mesa drivers: unloaded, their
                             // leaks would have no module to be excused by.
                             "LD_PRELOAD"})
        if (const char *v = std::getenv(name))
            env.push_back({name, v});
    kdtest::RunOptions options;
    options.timeout_s = 120;
    std::vector<std::string> args = {"--gtest_filter=VkDiskCacheRun.OneRun"};
    // This entry has to stay the last one in the list, because the second run changes it through
    // env.back().
    env.push_back({"KD_DISK_CACHE_RUN", "1"});
    kdtest::RunResult first = kdtest::run_process(exe, args, env, tree.path(), options);
    // The renderer's own line is looked for before the exit status is judged: without a device the
    // child fails its assertions, which should be reported as an absent device and not as a cache
    // fault.
    if (first.err.find("pica_vk: hardware renderer on") == std::string::npos)
        KDTEST_MISSING("no lavapipe device in the child: " + first.out);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(first.err.find("vertex shaders made"), std::string::npos) << first.err;
    ASSERT_TRUE(tree.exists("trv_shaders.bin"));
    ASSERT_TRUE(tree.exists("trv_pipelines.bin"));
    EXPECT_FALSE(tree.exists("trv_shaders.bin.tmp"));
    EXPECT_FALSE(tree.exists("trv_pipelines.bin.tmp"));
    // Any value but 1 makes the child start and stop without building pipelines of its own, so the
    // three that it reports can come from the files alone.
    env.back().second = "2";
    kdtest::RunResult second = kdtest::run_process(exe, args, env, tree.path(), options);
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_NE(second.err.find(made_line(1, 3, 1)), std::string::npos) << second.err;
    EXPECT_NE(second.err.find(preloaded_prefix(1, 3)), std::string::npos) << second.err;
    EXPECT_EQ(second.err.find("trv_pipelines.bin"), std::string::npos) << second.err;
    EXPECT_EQ(second.err.find("another build"), std::string::npos) << second.err;
    EXPECT_EQ(log.new_text(), "") << "validation messages";
}
