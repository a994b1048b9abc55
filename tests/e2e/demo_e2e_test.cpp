// The demo as tools/run-demo starts it, on the software renderer: the
// commands of one game frame leave VRAM in files (TRV_GXDUMP), and the
// framebuffers its display transfers wrote are decoded as the screens show
// them. The top screen must hold the turning shape where the demo's geometry
// puts it and the clear colour around it, the bottom screen the grid and the
// mark of a touch. Ending the run as a closed window does gives status 0.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/pica_scene.h"
#include "support/picture.h"
#include "support/xvfb_screen.h"

namespace {

using kdtest::Picture;
using kdtest::TempTree;

// The game frame whose commands are dumped; the shape has turned one degree
// a frame by then.
constexpr int kFrame = 20;
// With the Circle Pad pushed right soon after the start (the stick moves once
// the virtual controller is open: only its motion reaches the game), by this
// frame the shape has long reached the right end of its way, 40 pixels from the edge.
constexpr int kPadFrame = 75;
constexpr double kRightmostX = 360;
constexpr uint32_t kVram = 0x1F000000, kVramBytes = 6u << 20;
constexpr uint32_t kTopTarget = 0x1F000000, kBottomTarget = 0x1F060000;

// The demo's scene, as its source describes it.
constexpr uint8_t kTopClear[3] = {0x18, 0x20, 0x30};
constexpr uint8_t kBottomClear[3] = {0x20, 0x20, 0x28};
constexpr uint8_t kGrid[3] = {0x60, 0xA0, 0x60};
constexpr uint8_t kMark[3] = {0xFF, 0xC0, 0x20};
const double kShape[5][2] = {{0, -80}, {60, -10}, {30, 50}, {-20, 40}, {-50, -20}};
constexpr double kCentreX = 200, kCentreY = 120; // the Circle Pad left alone

struct Point {
    double x, y;
};

std::vector<Point> shape_at(int frame, double cx) {
    double a = frame * M_PI / 180.0;
    std::vector<Point> p;
    for (const auto &v : kShape)
        p.push_back({cx + v[0] * std::cos(a) - v[1] * std::sin(a), kCentreY + v[0] * std::sin(a) + v[1] * std::cos(a)});
    return p;
}

bool inside(const std::vector<Point> &poly, Point q) {
    bool in = false;
    for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++)
        if ((poly[i].y > q.y) != (poly[j].y > q.y) &&
            q.x < (poly[j].x - poly[i].x) * (q.y - poly[i].y) / (poly[j].y - poly[i].y) + poly[i].x)
            in = !in;
    return in;
}

double edge_distance(const std::vector<Point> &poly, Point q) {
    double best = 1e9;
    for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
        double dx = poly[i].x - poly[j].x, dy = poly[i].y - poly[j].y;
        double t = ((q.x - poly[j].x) * dx + (q.y - poly[j].y) * dy) / (dx * dx + dy * dy);
        t = t < 0 ? 0 : t > 1 ? 1 : t;
        best = std::min(best, std::hypot(q.x - poly[j].x - t * dx, q.y - poly[j].y - t * dy));
    }
    return best;
}

bool same(const uint8_t *px, const uint8_t *rgb) { return px[0] == rgb[0] && px[1] == rgb[1] && px[2] == rgb[2]; }

// The expected top screen: the clear colour away from the shape; inside it
// any colour but the clear one (the actual pixel stands for it, a pixel of
// the clear colour is marked white); the band along its edges is taken as it
// came.
Picture expected_top(const Picture &actual, int frame, double cx) {
    std::vector<Point> poly = shape_at(frame, cx);
    Picture e(400, 240);
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 400; x++) {
            Point q{x + 0.5, y + 0.5};
            const uint8_t *a = actual.at(x, y);
            bool near = edge_distance(poly, q) < 2.5;
            if (near)
                e.set(x, y, a[0], a[1], a[2]);
            else if (!inside(poly, q))
                e.set(x, y, kTopClear[0], kTopClear[1], kTopClear[2]);
            else if (same(a, kTopClear))
                e.set(x, y, 255, 255, 255);
            else
                e.set(x, y, a[0], a[1], a[2]);
        }
    return e;
}

// The bottom screen: lines two pixels wide every 40, and the touch's 8x8 mark.
Picture expected_bottom(bool touched, int tx, int ty) {
    Picture e(320, 240);
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 320; x++) {
            const uint8_t *c = (x % 40 < 2 || y % 40 < 2) ? kGrid : kBottomClear;
            if (touched && x >= tx - 4 && x < tx + 4 && y >= ty - 4 && y < ty + 4)
                c = kMark;
            e.set(x, y, c[0], c[1], c[2]);
        }
    return e;
}

// "gxdump: FILE 03 IN OUT ..." for the transfer out of `target`.
bool transfer_line(const std::string &err, uint32_t target, std::string *file, uint32_t *out) {
    for (const std::string &line : kdtest::lines_of(err)) {
        char name[64];
        unsigned id = 0, in = 0, to = 0;
        if (std::sscanf(line.c_str(), "gxdump: %63s %x %x %x", name, &id, &in, &to) == 4 && id == 3 &&
            in == target) {
            *file = name;
            *out = to;
            return true;
        }
    }
    return false;
}

// Waits for the frame's last dump (the bottom screen's transfer is its fifth
// command), then ends the run as a closed window does.
kdtest::AfterStart term_after_dump(const std::string &folder) {
    // A run that never gets there is ended after 30 s; its checks then fail.
    return [folder](pid_t pid) {
        const std::string last = folder + "/gxdump_004_03.bin";
        for (int i = 0; i < 600 && !std::filesystem::exists(last); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(pid, SIGTERM);
    };
}

struct Screens {
    Picture top, bottom;
    kdtest::RunResult run;
};

// Runs the demo until the commands of game frame `frame` have left their
// dumps, ends it as a closed window does and takes both screens out of the
// last dump. Failures are the test's; out->top stays empty after one.
void run_to_frame(int frame, const kdtest::EnvList &extra, const std::vector<std::string> &more_args,
                  const std::string &folder, Screens *out) {
    kdtest::EnvList env = {{"TRV_GXDUMP", std::to_string(frame)}};
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<std::string> args = {"--play", "--dump", std::string(KORDYN_BUILD_DIR) + "/demo/demo.3ds", "--module",
                                     std::string(KORDYN_BUILD_DIR) + "/demo/libkd_aot.so", "--mute"};
    args.insert(args.end(), more_args.begin(), more_args.end());
    out->run = kdtest::run_kordyn(args, env, folder, 40, term_after_dump(folder));
    const kdtest::RunResult &run = out->run;
    ASSERT_FALSE(run.timed_out) << run.err;
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("exit: the session ended (the window was closed)"), std::string::npos) << run.err;
    EXPECT_NE(run.log.find("exit: the session ended (the window was closed)"), std::string::npos) << run.log;
    EXPECT_EQ(run.err.find("unimplemented svc"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("unhandled"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("unknown GX command"), std::string::npos) << run.err;

    std::string top_file, bottom_file;
    uint32_t top_fb = 0, bottom_fb = 0;
    ASSERT_TRUE(transfer_line(run.err, kTopTarget, &top_file, &top_fb)) << run.err;
    ASSERT_TRUE(transfer_line(run.err, kBottomTarget, &bottom_file, &bottom_fb)) << run.err;
    // The bottom screen's transfer came last: its file holds both screens.
    std::string vram = kdtest::read_whole_file(folder + "/" + bottom_file);
    ASSERT_EQ(vram.size(), kVramBytes);
    // Both framebuffers, 240 RGB8 lines of 240 pixels a screen column, lie in the dump.
    ASSERT_GE(top_fb, kVram);
    ASSERT_LE(top_fb + 400u * 240 * 3, kVram + kVramBytes);
    ASSERT_GE(bottom_fb, kVram);
    ASSERT_LE(bottom_fb + 320u * 240 * 3, kVram + kVramBytes);
    auto bytes = reinterpret_cast<const uint8_t *>(vram.data());
    Picture top = kdtest::lcd_decode_bytes(bytes + (top_fb - kVram), 240 * 3, 1, 400);
    Picture bottom = kdtest::lcd_decode_bytes(bytes + (bottom_fb - kVram), 240 * 3, 1, 320);
    ASSERT_EQ(top.width, 400);
    ASSERT_EQ(bottom.width, 320);
    out->top = top;
    out->bottom = bottom;
}

TEST(DemoRun, BothScreensShowTheSceneOnTheSoftwareRenderer) {
    struct Row {
        const char *name;
        const char *touch; // TRV_TEST_TOUCH, or null
        int tx, ty;
        const char *pad; // TRV_TEST_PAD, or null
        int frame;
        double cx;
    } rows[] = {
        {"untouched", nullptr, 0, 0, nullptr, kFrame, kCentreX},
        {"touched", "0:100:60", 100, 60, nullptr, kFrame, kCentreX},
        {"circle-pad-right", nullptr, 0, 0, "0.2:sright", kPadFrame, kRightmostX},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempTree t;
        kdtest::EnvList env = {{"TRV_RENDERER", "sw"}};
        std::vector<std::string> args;
        if (r.touch)
            env.emplace_back("TRV_TEST_TOUCH", r.touch);
        if (r.pad)
            env.emplace_back("TRV_TEST_PAD", r.pad);
        else
            args.push_back("--input=none");
        Screens got;
        run_to_frame(r.frame, env, args, t.path(), &got);
        ASSERT_FALSE(HasFatalFailure());
        // The presentation tick plays the script; without it the shape never moves.
        if (r.pad) {
            ASSERT_NE(got.run.err.find("native: TRV_TEST_PAD at"), std::string::npos) << got.run.err;
        }
        const Picture &top = got.top, &bottom = got.bottom;

        std::string name = std::string("demo-") + r.name;
        EXPECT_EQ(kdtest::scene_compare(name + "-top", top, expected_top(top, r.frame, r.cx)), "");
        EXPECT_EQ(kdtest::scene_compare(name + "-bottom", bottom, expected_bottom(r.touch != nullptr, r.tx, r.ty), 2),
                  "");

        // The gradient runs the demo's way round: a little inside each
        // corner, that corner's colour leads.
        std::vector<Point> poly = shape_at(r.frame, r.cx);
        struct Corner {
            int vertex, channel;
        } corners[] = {{0, 0}, {2, 1}, {4, 2}};
        for (const Corner &c : corners) {
            Point p{poly[c.vertex].x + (r.cx - poly[c.vertex].x) * 0.15,
                    poly[c.vertex].y + (kCentreY - poly[c.vertex].y) * 0.15};
            // A corner pushed past the screen's edge has no pixel to look at.
            if (p.x < 0 || p.x >= 400 || p.y < 0 || p.y >= 240)
                continue;
            const uint8_t *px = top.at(static_cast<int>(p.x), static_cast<int>(p.y));
            for (int k = 0; k < 3; k++) {
                if (k == c.channel)
                    continue;
                EXPECT_GT(px[c.channel], px[k]) << "corner " << c.vertex << " at (" << p.x << ", " << p.y
                                                << "): " << int(px[0]) << " " << int(px[1]) << " " << int(px[2]);
            }
        }
    }
}

// The top screen at a moment the test cannot pick: whatever the turn, the
// clear colour beyond the shape's farthest corner (80 pixels from its
// centre) and the shape within its nearest side (35 pixels).
Picture expected_top_any_turn(const Picture &actual) {
    Picture e(400, 240);
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 400; x++) {
            const uint8_t *a = actual.at(x, y);
            double r = std::hypot(x + 0.5 - kCentreX, y + 0.5 - kCentreY);
            if (r >= 84)
                e.set(x, y, kTopClear[0], kTopClear[1], kTopClear[2]);
            else if (r <= 30 && same(a, kTopClear))
                e.set(x, y, 255, 255, 255);
            else
                e.set(x, y, a[0], a[1], a[2]);
        }
    return e;
}

// The mean x of the top screen's pixels that are not the clear colour: the
// shape's centre give or take the 11 pixels its own centroid lies off it.
double shape_mean_x(const Picture &top) {
    double sum = 0;
    int n = 0;
    for (int y = 0; y < top.height; y++)
        for (int x = 0; x < top.width; x++)
            if (!same(top.at(x, y), kTopClear)) {
                sum += x + 0.5;
                n++;
            }
    return n ? sum / n : -1;
}

// F5 then F8 puts the shape back: a quick save with the shape at the centre,
// the Circle Pad pushing it to the right, then a quick load. The frame dumped
// after the load must show it about the centre again, the demo's data being
// guest memory that the state holds.
TEST(DemoRun, AQuickLoadPutsTheShapeBackWhereTheSaveFoundIt) {
    struct Row {
        const char *name;
        bool load;
    } rows[] = {
        // Without the load the push stays: the row shows the test can fail.
        {"pushed, no load", false},
        {"saved, pushed, loaded", true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempTree t;
        // The states go beside the settings file's folder: user/states.
        std::filesystem::create_directories(t.path() + "/user/kd");
        // The main loop's check comes every 2 s: the save at the first (about
        // 2 s in), the push from 3.6 s to 5 s, the load at the check 4 s
        // after the first.
        kdtest::EnvList env = {{"TRV_RENDERER", "sw"},
                               {"TRV_QUICK_SAVE_AT", "0"},
                               {"TRV_TEST_PAD", "3.6:sright,5:"}};
        if (r.load)
            env.emplace_back("TRV_QUICK_LOAD_AT", "4");
        Screens got;
        // The demo runs at 30 FPS, at 60 while it catches up after a slow
        // start (a loaded machine), so frame 300 comes only after the load
        // about 6 s in, which takes the frame count back to the save's.
        run_to_frame(300, env, {"--settings", "user/kd/settings.ini"}, t.path(), &got);
        ASSERT_FALSE(HasFatalFailure());
        const std::string &err = got.run.err;
        EXPECT_NE(err.find("native: TRV_TEST_PAD at"), std::string::npos) << err;
        EXPECT_NE(err.find("state: Saved\n"), std::string::npos) << err;
        // The session log names the pad the start found and its connection.
        EXPECT_NE(got.run.log.find("trv: controller opened: TRV_TEST_PAD (virtual; 0000:0000, virtual, "),
                  std::string::npos)
            << got.run.log;
        EXPECT_NE(got.run.log.find("input: 1 controller found: TRV_TEST_PAD\n"), std::string::npos) << got.run.log;
        double mean_x = shape_mean_x(got.top);
        if (!r.load) {
            EXPECT_GT(mean_x, kCentreX + 40) << "the push moved the shape";
            continue;
        }
        EXPECT_NE(err.find("state: Loaded\n"), std::string::npos) << err;
        EXPECT_NEAR(mean_x, kCentreX, 20);
        // The shape about the centre at any turn: clear beyond its farthest corner.
        EXPECT_EQ(kdtest::scene_compare("demo-quick-load", got.top, expected_top_any_turn(got.top), 2), "");
    }
}

// The environment of a run in an X window on the Vulkan presenter: the test
// run's display and driver, and the validation layer (when the run loads it)
// logging into folder/validation.log.
kdtest::EnvList x11_vulkan_env(const std::string &folder) {
    std::ofstream(folder + "/vk_layer_settings.txt")
        << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
        << "khronos_validation.log_filename = " << folder << "/validation.log\n"
        << "khronos_validation.report_flags = error,warn\n";
    kdtest::EnvList env = {{"SDL_VIDEODRIVER", "x11"}, {"VK_LAYER_SETTINGS_PATH", folder}};
    for (const char *name : {"DISPLAY", "XDG_RUNTIME_DIR", "VK_ICD_FILENAMES", "VK_INSTANCE_LAYERS"})
        if (const char *v = std::getenv(name))
            env.emplace_back(name, v);
    return env;
}

// ---- the window ----

// The shot's pixels (tests/support/png_to_rgb.py), its size from the PNG
// header; an empty picture when it cannot be read.
Picture read_shot(const std::string &png, const std::string &raw) {
    std::string head = kdtest::read_whole_file(png);
    if (head.size() < 24)
        return {};
    auto be32 = [&](size_t at) {
        return static_cast<int>(static_cast<uint8_t>(head[at]) << 24 | static_cast<uint8_t>(head[at + 1]) << 16 |
                                static_cast<uint8_t>(head[at + 2]) << 8 | static_cast<uint8_t>(head[at + 3]));
    };
    int width = be32(16), height = be32(20);
    auto r = kdtest::run_process("/usr/bin/python3",
                                 {std::string(KORDYN_SOURCE_DIR) + "/tests/support/png_to_rgb.py", png, raw}, {}, "/");
    std::string rgb = kdtest::read_whole_file(raw);
    if (r.status != 0 || width <= 0 || height <= 0 || rgb.size() != static_cast<size_t>(width) * height * 3)
        return {};
    Picture p(width, height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const char *px = rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
            p.set(x, y, static_cast<uint8_t>(px[0]), static_cast<uint8_t>(px[1]), static_cast<uint8_t>(px[2]));
        }
    return p;
}

// A screen out of the window: the stacked layout with integer scaling and the
// nearest filter shows each 3DS pixel as an s x s block; the block's centre
// is taken. (bx, by) is the screen's corner on the 400 x 480 canvas.
Picture screen_from_window(const Picture &window, int bx, int by, int screen_width) {
    double s = std::min(window.width / 400.0, window.height / 480.0);
    if (s >= 1)
        s = std::floor(s);
    double ox = (window.width - 400 * s) / 2, oy = (window.height - 480 * s) / 2;
    Picture p(screen_width, 240);
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < screen_width; x++) {
            int wx = static_cast<int>(ox + (bx + x + 0.5) * s), wy = static_cast<int>(oy + (by + y + 0.5) * s);
            const uint8_t *px = window.at(wx, wy);
            p.set(x, y, px[0], px[1], px[2]);
        }
    return p;
}

// Whether the window shows the demo's scene: the grid exact on the bottom
// screen, the shape about the top screen's centre and the clear colour
// around it. With `name`, a picture that does not is a failure whose
// pictures are written; without, the answer is only returned.
bool window_shows_scene(const Picture &window, const char *name) {
    if (window.width < 400 || window.height < 480) {
        if (name)
            ADD_FAILURE() << name << ": a window of " << window.width << "x" << window.height;
        return false;
    }
    Picture top = screen_from_window(window, 0, 0, 400);
    Picture bottom = screen_from_window(window, 40, 240, 320);
    Picture top_expected = expected_top_any_turn(top), bottom_expected = expected_bottom(false, 0, 0);
    if (!name)
        return kdtest::diff_pictures(top, top_expected, 2, false).bad == 0 &&
               kdtest::diff_pictures(bottom, bottom_expected, 0, false).bad == 0;
    std::string top_problem = kdtest::scene_compare(std::string(name) + "-top", top, top_expected, 2);
    std::string bottom_problem = kdtest::scene_compare(std::string(name) + "-bottom", bottom, bottom_expected, 0);
    EXPECT_EQ(top_problem, "");
    EXPECT_EQ(bottom_problem, "");
    return top_problem.empty() && bottom_problem.empty();
}

// The demo in an X window with the stacked layout, integer scaling and the
// nearest filter: the Vulkan presenter with the software and the Vulkan
// renderer, the OpenGL presenter with the software one (no OpenGL renderer
// draws yet). The Vulkan presenter writes its picture through the
// screenshot switch, the validation layer logging into the scratch folder,
// where it must say nothing. The OpenGL presenter's window is read from a
// private X server of the window's size, which keeps its screen in a file.
TEST(DemoWindow, TheWindowShowsBothScreens) {
    struct Row {
        const char *name, *presenter;
        bool software;
    } rows[] = {
        {"vulkan-sw", "vulkan", true},
        {"vulkan-gpu", "vulkan", false},
        {"opengl-sw", "opengl", true},
    };
    const std::string demo = std::string(KORDYN_BUILD_DIR) + "/demo/";
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const bool vulkan = std::string(r.presenter) == "vulkan";
        if (vulkan && !std::getenv("DISPLAY")) {
            if (std::getenv("CI")) {
                ADD_FAILURE() << r.name << ": no DISPLAY: tools/run-tests starts Xvfb for the Vulkan presenter";
            } else {
                std::printf("[ skipped  ] %s: no X server for the Vulkan presenter\n", r.name);
            }
            continue;
        }
        TempTree t;
        const std::string log = t.path() + "/validation.log";
        const std::string shot = t.path() + "/user/shots/shot_0.png";
        std::vector<std::string> args = {"--play",       "--dump",          demo + "demo.3ds", "--module",
                                         demo + "libkd_aot.so", "--input=none",    "--mute",
                                         std::string("--renderer=") + r.presenter, "--layout=stacked",
                                         "--aspect=integer",     "--filter=nearest", "--scale=1"};
        kdtest::EnvList env;
        std::unique_ptr<kdtest::XvfbScreen> screen;
        Picture window;
        kdtest::AfterStart until_shown;
        if (vulkan) {
            env = x11_vulkan_env(t.path());
            env.emplace_back("TRV_TEST_SHOT", "2");
            until_shown = [shot](pid_t pid) {
                for (int i = 0; i < 600 && !std::filesystem::exists(shot); i++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                kill(pid, SIGTERM);
            };
        } else {
            // The window, 400 x 480 at scale 1, fills the server's screen.
            screen = std::make_unique<kdtest::XvfbScreen>(400, 480);
            ASSERT_TRUE(screen->ok()) << screen->why();
            env = {{"SDL_VIDEODRIVER", "x11"}, {"DISPLAY", screen->display()}};
            if (const char *v = std::getenv("XDG_RUNTIME_DIR"))
                env.emplace_back("XDG_RUNTIME_DIR", v);
            // Read until the scene is there (the first frames may not be
            // drawn yet), for 30 s at most; the checks then take the last read.
            until_shown = [&screen, &window](pid_t pid) {
                for (int i = 0; i < 600; i++) {
                    window = screen->read();
                    if (window_shows_scene(window, nullptr))
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                kill(pid, SIGTERM);
            };
        }
        if (r.software)
            env.emplace_back("TRV_RENDERER", "sw");
        auto run = kdtest::run_kordyn(args, env, t.path(), 60, until_shown);
        EXPECT_FALSE(run.timed_out) << run.err;
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(vulkan ? "video: presenting with Vulkan\n" : "video: presenting with OpenGL\n"),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("exit: the session ended (the window was closed)"), std::string::npos) << run.err;
        // The GPU row is the Vulkan renderer's picture: no fallback to the software one.
        if (!r.software) {
            EXPECT_EQ(run.err.find("unavailable, using the software renderer"), std::string::npos) << run.err;
        }
        if (vulkan) {
            EXPECT_NE(run.err.find("video: TRV_TEST_SHOT: user/shots/shot_0.png written"), std::string::npos)
                << run.err;
            // The validation layer must have been there to say nothing.
            if (std::getenv("CI")) {
                EXPECT_NE(std::getenv("VK_INSTANCE_LAYERS"), nullptr) << "tools/run-tests loads the validation layer";
            }
            // Anything the layer says is a fault: errors and warnings alike.
            EXPECT_EQ(kdtest::read_whole_file(log), "") << log;
            EXPECT_EQ(run.out.find("Validation"), std::string::npos) << run.out;
            EXPECT_EQ(run.err.find("Validation"), std::string::npos) << run.err;
            window = read_shot(shot, t.path() + "/shot.raw");
            ASSERT_GT(window.width, 0) << shot;
        }
        window_shows_scene(window, (std::string("demo-window-") + r.name).c_str());
    }
}

// A press of A plays a fifth of a second of 880 Hz through the DSP, and
// nothing sounds before it. The press comes from the TRV_TEST_PAD script
// (both face buttons, whichever of them the layout calls A).
TEST(DemoRun, APlaysAShortToneThroughTheDsp) {
    TempTree t;
    const std::string demo = std::string(KORDYN_BUILD_DIR) + "/demo/", wav = t.path() + "/demo.wav";
    auto run = kdtest::run_kordyn({"--play", "--dump", demo + "demo.3ds", "--module", demo + "libkd_aot.so", "--mute"},
                                  {{"TRV_RENDERER", "sw"}, {"TRV_DSP_WAV", wav}, {"TRV_TEST_PAD", "1.5:a+b,1.8:"}},
                                  t.path(), 30, kdtest::signal_after(SIGTERM, 4));
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_NE(run.err.find("native: TRV_TEST_PAD at"), std::string::npos) << run.err;
    auto tone = kdtest::run_process("/usr/bin/python3",
                                    {std::string(KORDYN_SOURCE_DIR) + "/tests/support/wav_tone.py", wav}, {}, "/");
    ASSERT_EQ(tone.status, 0) << tone.err;
    double first = 0, last = 0, hz = 0;
    int peak = 0;
    ASSERT_EQ(std::sscanf(tone.out.c_str(), "loud %lf %lf %lf %d", &first, &last, &hz, &peak), 4) << tone.out;
    EXPECT_GT(first, 0.3) << "quiet before the press: " << tone.out;
    EXPECT_NEAR(last - first, 0.2, 0.02) << tone.out;
    EXPECT_NEAR(hz, 880, 15) << tone.out;
    EXPECT_NEAR(peak, 4000, 200) << tone.out;
}

} // namespace
