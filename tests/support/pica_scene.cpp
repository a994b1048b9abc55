/*
 * Runs a described scene through the GX queue, returns the picture its screen would show, and
 * compares pictures. scene_run copies the command lists to guest memory, queues them with a
 * display transfer, waits, presents the framebuffer and decodes what VBlank took. scene_compare
 * saves the pictures as PNG and describes the first difference. The last two functions get
 * reference data from outside tools, working in temporary folders.
 */
#include "support/pica_scene.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "gpu/gx.h"
#include "kernel/guest_memory.h"
#include "support/harness.h"
#include "support/shell_run.h"
#include "textures/png_file.h"

namespace kdtest {

namespace {

// Height in the high half: 240 by 400 gives 0x019000F0.
uint32_t size_word(uint32_t w, uint32_t h) { return h << 16 | w; }

// The game's posted framebuffer for thread 0's entry 0 of the screen.
void post(uint32_t block, int screen, uint32_t address, uint32_t stride, uint32_t format) {
    uint32_t info = block + (screen == 0 ? 0x200 : 0x240);
    uint32_t words[4] = {address, 0, stride, format};
    // Entry 0 starts 4 bytes into the block; the second 4 skips its first word, which is left as
    // it was.
    guest_copy_to(info + 4 + 4, words, sizeof words);
    // Byte 0 names entry 0 and byte 1 marks it as new. They are written last, once the entry they
    // announce is complete.
    uint8_t head[2] = {0, 1};
    guest_copy_to(info, head, 2);
}

} // namespace

// On failure returns an empty picture with the reason in problem, which must not be null; on
// success problem is left alone.
Picture scene_run(GxDriver &game, const Scene &scene, std::string *problem) {
    auto fail = [&](const std::string &why) {
        *problem = why;
        return Picture();
    };
    for (const GxCommand &c : scene.before)
        if (!game.queue_waiting(c))
            return fail("the queue stayed full");
    uint32_t at = kSceneLists;
    for (size_t i = 0; i < scene.lists.size(); i++) {
        const PicaList &l = scene.lists[i];
        std::vector<uint8_t> bytes = l.bytes();
        guest_copy_to(at, bytes.data(), bytes.size());
        if (!game.queue_waiting(gx_list(at, l.size())))
            return fail("the queue stayed full");
        // The next list starts at the size rounded up to 256 bytes: a list of 0x128 bytes moves at
        // by 0x200.
        at += (l.size() + 0xFF) & ~0xFFu;
        // Queued right behind list i, so these commands sit between it and the next list.
        for (const Scene::Between &b : scene.between)
            if (b.after_list == i && !game.queue_waiting(b.command))
                return fail("the queue stayed full");
    }
    uint32_t flags = 0 << 8 | 1 << 12 | scene.transfer_extra; // RGBA8 tiled in, RGB8 linear out
    GxCommand transfer{{kGxDisplayTransfer, kSceneColour, scene.screen_address,
                        size_word(scene.in_width, scene.in_height), size_word(scene.out_width, scene.out_height),
                        flags, 0, 0}};
    if (!game.queue_waiting(transfer))
        return fail("the queue stayed full");
    game.trigger();
    // The unlock comes before the result is tested, so the failure return does not leave the lock
    // held.
    int idle = gx_wait_idle(20000);
    gx_unlock();
    if (idle != 0)
        return fail("the GX commands did not finish");
    if (scene.buffer_swap) {
        // The stride is 240 * 3 = 720 bytes because each stored row is one screen column of 240
        // pixels, three bytes each in format 1.
        std::vector<uint32_t> reply = game.request(
            {0x00050200, static_cast<uint32_t>(scene.screen), 0, scene.screen_address, 0, 240 * 3, 1}, 2);
        if (reply.size() < 2 || reply[0] != 0x00050040 || reply[1] != 0)
            return fail("SetBufferSwap was refused");
    } else {
        post(game.block_address, scene.screen, scene.screen_address, 240 * 3, 1);
    }
    // The new framebuffer is taken at VBlank, so this has to come after the swap or post and
    // before the query.
    gx_vblank();
    ScreenFramebuffer top{}, bottom{};
    if (!gx_framebuffer_info(&top, &bottom))
        return fail("no framebuffer was taken at VBlank");
    const ScreenFramebuffer &fb = scene.screen == 0 ? top : bottom;
    // Comparing the address catches a framebuffer from an earlier scene that is still being shown.
    if (fb.address != scene.screen_address || fb.format != 1)
        return fail(scene.buffer_swap ? "the swapped framebuffer was not shown"
                                      : "the posted framebuffer was not taken");
    return lcd_decode(fb, scene.screen == 0 ? 400 : 320);
}

Picture lcd_decode(const ScreenFramebuffer &fb, int screen_width) {
    return lcd_decode_bytes(guest_base + fb.address, fb.stride, fb.format, screen_width);
}

// The image is stored on its side: a stored row is a screen column, running from the bottom up.
// With RGB8 and a stride of 720, screen (0, 0) is at byte 717 and (1, 239) at byte 720. Any format
// but 1 is read as four bytes per pixel.
Picture lcd_decode_bytes(const uint8_t *framebuffer, uint32_t stride, uint32_t format, int screen_width) {
    Picture p(screen_width, 240);
    uint32_t bpp = format == 1 ? 3 : 4;
    for (int x = 0; x < screen_width; x++)
        for (int y = 0; y < 240; y++) {
            const uint8_t *px =
                framebuffer + static_cast<uint64_t>(x) * stride + static_cast<uint64_t>(239 - y) * bpp;
            // RGB8 stores B, G, R; RGBA8 A, B, G, R.
            const uint8_t *bgr = bpp == 3 ? px : px + 1;
            p.set(x, y, bgr[2], bgr[1], bgr[0]);
        }
    return p;
}

// Each window row of 240 pixels is one screen column, with both axes reversed: for 400 rows,
// screen (0, 0) is the last pixel, index 95999. Alpha is dropped, and rgba must hold rows * 240 *
// 4 bytes.
Picture lcd_from_window(const std::vector<uint8_t> &rgba, int rows) {
    Picture p(rows, 240);
    for (int x = 0; x < rows; x++)
        for (int y = 0; y < 240; y++) {
            const uint8_t *w = &rgba[(static_cast<size_t>(rows - 1 - x) * 240 + (239 - y)) * 4];
            p.set(x, y, w[0], w[1], w[2]);
        }
    return p;
}

// The path goes to the shell in single quotes, so it must contain none. The result is also false
// when pngcheck is not installed.
bool pngcheck_ok(const std::string &path) {
    return std::system(("pngcheck -q '" + path + "' >/dev/null 2>&1").c_str()) == 0;
}

// Returns "" for a match within tolerance, otherwise a message for the test to print.
std::string scene_compare(const std::string &name, const Picture &actual, const Picture &expected, int tolerance) {
    std::string dir = std::string(KORDYN_BUILD_DIR) + "/test-pictures/" + name;
    std::string problems;
    // Adds to problems instead of returning, so a picture that could not be saved fails the
    // comparison even when no pixel differs.
    auto write = [&](const std::string &file, const Picture &p) {
        std::string path = dir + "/" + file;
        if (!png_write_rgba_file(path, p.rgba.data(), static_cast<uint32_t>(p.width), static_cast<uint32_t>(p.height)) ||
            !pngcheck_ok(path))
            problems += " (" + path + " was not written as a valid PNG)";
    };
    // The empty picture of a failed run has no pixels to save; the size check below reports it.
    if (actual.width > 0)
        write("actual.png", actual);
    write("expected.png", expected);
    if (actual.width != expected.width || actual.height != expected.height)
        return name + ": size " + std::to_string(actual.width) + "x" + std::to_string(actual.height) + ", expected " +
               std::to_string(expected.width) + "x" + std::to_string(expected.height) + problems;
    PictureDiff d = diff_pictures(actual, expected, tolerance, false);
    long bad = d.bad;
    int fx = d.first_x, fy = d.first_y;
    if (bad == 0)
        return problems.empty() ? std::string() : name + ":" + problems;
    write("diff.png", d.marked);
    // The first differing point is read only here, after the case of no bad pixels has returned.
    const uint8_t *a = actual.at(fx, fy), *e = expected.at(fx, fy);
    char line[256];
    std::snprintf(line, sizeof line, "%s: %ld pixels differ, the first at (%d, %d): %d %d %d, expected %d %d %d",
                  name.c_str(), bad, fx, fy, a[0], a[1], a[2], e[0], e[1], e[2]);
    return std::string(line) + "; pictures in " + dir + problems;
}

// bytes is the expected size of the picture and, when depth is not null, of the depth data too, at
// four bytes per pixel. Any failure or wrong size gives an empty result and an empty depth.
std::vector<uint8_t> reference_raster(const std::string &json, size_t bytes, std::vector<uint32_t> *depth) {
    char dir[] = "/tmp/kordyn-reference-XXXXXX";
    if (!mkdtemp(dir))
        return {};
    std::string in = std::string(dir) + "/scene.json", out = std::string(dir) + "/out.raw";
    std::string depth_out = std::string(dir) + "/depth.raw";
    // The unnamed stream closes at the end of the statement, so the scene is on disk before the
    // script starts.
    std::ofstream(in) << json;
    std::string cmd = std::string("python3 ") + KORDYN_SOURCE_DIR + "/tests/support/raster_reference.py " + in + " " +
                      out + (depth ? " " + depth_out : "");
    std::vector<uint8_t> result;
    std::string depth_bytes;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream f(out, std::ios::binary);
        result.assign(std::istreambuf_iterator<char>(f), {});
        if (depth)
            depth_bytes = read_whole_file(depth_out);
    }
    std::filesystem::remove_all(dir);
    if (result.size() != bytes || (depth && depth_bytes.size() != bytes))
        result.clear();
    if (depth) {
        // A failed run gets size 0, which keeps the loop from reading a short depth_bytes; 16384
        // good bytes give 4096 values.
        depth->assign(result.empty() ? 0 : bytes / 4, 0);
        for (size_t i = 0; i < depth->size(); i++) {
            // Puts the little-endian bytes together one by one; the top byte is widened first
            // because shifting it by 24 as an int could overflow.
            const unsigned char *p = reinterpret_cast<const unsigned char *>(&depth_bytes[4 * i]);
            (*depth)[i] = p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
        }
    }
    return result;
}

// Round trip through etc1tool: raw to PNG, PNG to PKM, PKM back to PNG and then raw. blocks and
// decoded are assigned only on success.
bool etc1tool_encode(const std::vector<uint8_t> &rgb, int width, int height, std::vector<uint8_t> *blocks,
                     std::vector<uint8_t> *decoded) {
    TempTree t;
    std::string dir = t.path(), script = std::string(KORDYN_SOURCE_DIR) + "/tests/support/png_to_rgb.py";
    std::ofstream(dir + "/in.raw", std::ios::binary)
        .write(reinterpret_cast<const char *>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    std::string out;
    // The && chain stops at the first step that fails, and its status reaches the check below.
    std::string cmd = "python3 '" + script + "' --write " + std::to_string(width) + " " + std::to_string(height) +
                      " '" + dir + "/in.raw' '" + dir + "/in.png' && etc1tool '" + dir + "/in.png' --encode -o '" +
                      dir + "/in.pkm' && etc1tool '" + dir + "/in.pkm' --decode -o '" + dir +
                      "/out.png' && python3 '" + script + "' '" + dir + "/out.png' '" + dir + "/out.raw'";
    if (run_shell(cmd, &out) != 0) {
        std::fprintf(stderr, "etc1tool: %s\n", out.c_str());
        return false;
    }
    // The PKM header: "PKM 10", the format, padded and real sizes (16 bytes).
    std::string pkm = read_whole_file(dir + "/in.pkm"), back = read_whole_file(dir + "/out.raw");
    // Eight bytes per 4 by 4 block: 16 by 8 pixels need 4 * 2 * 8 = 64. Both sides should be
    // multiples of 4, as the divisions round down.
    size_t want = static_cast<size_t>(width / 4) * static_cast<size_t>(height / 4) * 8;
    if (pkm.size() != 16 + want || pkm.compare(0, 4, "PKM ") != 0 || back.size() != rgb.size())
        return false;
    blocks->assign(pkm.begin() + 16, pkm.end());
    decoded->assign(back.begin(), back.end());
    return true;
}

} // namespace kdtest
