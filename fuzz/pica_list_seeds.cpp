// Seeds for the PICA list target: lists from the test bench's builder.
#include <cstdint>
#include <string>

#include "seed_file.h"
#include "support/pica_list.h"

namespace {

// The words go out with no header, because the target runs its whole input as the list; the size
// is in bytes, not words.
bool save(const std::string &path, const kdtest::PicaList &l) {
    return seed_write(path, l.words().data(), l.words().size() * sizeof(uint32_t));
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2)
        return 2;
    std::string dir = argv[1];
    using kdtest::PicaList;
    bool ok = save(dir + "/box", PicaList().draw_box({10, 20, 100, 300}, {1, 0, 0, 1}, 120, 200));
    // The save stands before ok in each of these, so one failed write does not keep the later
    // seeds from being written.
    ok = save(dir + "/target", PicaList()
                                   .target(0x18000000, 0x18400000, 240, 400)
                                   .viewport(240, 400)
                                   .depth_map(-1, 0)
                                   .tev_stage(0, 0x3E0, 0, 0, 0, 0)
                                   .draw_arrays(6)) &&
         ok;
    ok = save(dir + "/uniforms", PicaList().write(0x2C0, 0x80000000).burst(0x2C1, {1, 2, 3, 4, 5, 6, 7, 8}) .write(
                                     0x1C5, 0x1701)
                                     .burst(0x1C8, {1, 2, 3}, true)
                                     .write(0x232, 10)
                                     .burst(0x233, {1, 2, 3, 4, 5, 6, 7, 8, 9})) &&
         ok;
    // The jump leads out of the input: the target places the list at 0x14000000 and takes at most
    // 0x100000 bytes.
    ok = save(dir + "/jump", PicaList().write(0x110, 1).jump(0, 0x20100000, 64).write(0x111, 2)) && ok;
    return ok ? 0 : 1;
}
