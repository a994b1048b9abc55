// Outside bytes as a downloaded pack archive: the directory walk, the name
// checks and both unpack methods, into a scratch folder emptied each run.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz/fuzz_file.h"
#include "textures/unzip.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const fs::path folder = [] {
        char tmpl[] = "/tmp/kd_unzip_fuzz.XXXXXX";
        const char *made = mkdtemp(tmpl);
        if (!made)
            std::abort();
        return fs::path(made);
    }();
    // Registered once the path exists, so it runs before the path goes.
    static const bool cleaned_at_exit = std::atexit([] {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }) == 0;
    (void)cleaned_at_exit;
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    std::string err = UnzipArchive(fuzz_file(data, size), "p", folder, {});
    // Nothing may land outside the folder: every file found is below it.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (fs::is_symlink(it->symlink_status()))
            std::abort();
    (void)err;
    return 0;
}
