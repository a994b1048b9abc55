// The cost of a settings save on a large file: settings_write of the 72 keys
// (72 walks of the document) beside ini_load + ini_save of it unchanged. The
// overlay saves on the main thread, so the walks must stay within a frame.
//   bench_settings [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "main/ini.h"
#include "main/settings.h"

namespace {

double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F> double time_ms(F f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 50;
    if (runs < 1)
        runs = 1;
    char folder[] = "/tmp/kd_settings_benchXXXXXX";
    if (!mkdtemp(folder))
        return 1;
    std::string path = std::string(folder) + "/settings.ini";

    // 2,000 lines: [General] with the record, then other parts' sections.
    Settings s;
    settings_write(s, path.c_str());
    IniFile doc = ini_load(path);
    for (int sec = 0; doc.lines.size() < 2000; sec++) {
        doc.lines.push_back("");
        doc.lines.push_back("[section_" + std::to_string(sec) + "]");
        for (int k = 0; k < 40; k++)
            doc.lines.push_back("key_" + std::to_string(k) + " = \"value, " + std::to_string(sec * k) + "\"");
    }
    if (!ini_save(doc))
        return 1;

    std::vector<double> plain, write;
    for (int i = 0; i < runs; i++) {
        plain.push_back(time_ms([&] { ini_save(ini_load(path)); }));
        s.frame_rate = i % 2 ? 60 : 120;
        write.push_back(time_ms([&] { settings_write(s, path.c_str()); }));
    }
    std::printf("lines %zu\nini_load + ini_save  median %.3f ms\nsettings_write (72)  median %.3f ms\n"
                "the 72 walks add     %.3f ms\n",
                ini_load(path).lines.size(), median_ms(plain), median_ms(write),
                median_ms(write) - median_ms(plain));
    unlink(path.c_str());
    rmdir(folder);
    return 0;
}
