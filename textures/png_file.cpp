// The PNG writer: libpng's simplified API into memory, then the file.
#include "textures/png_file.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "main/file_io.h"

// Encodes RGBA8 pixels as a PNG in memory, writes that to a ".part" file and renames it over the
// target, so a failed write leaves an existing file as it was. png_write_rgba_file makes the
// folder, copies raw pixels into a vector and passes them on here, where the sizes are checked
// against the buffer.
bool png_encode_to_file(const std::string &path, const std::vector<uint8_t> &pixels, uint32_t width,
                        uint32_t height, bool flip) {
    // The stride below is a 32-bit int and the buffer must hold every row.
    if (width == 0 || height == 0 || width > 0x1FFFFFFFu / 4 ||
        static_cast<uint64_t>(width) * height * 4 > pixels.size())
        return false;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    // A negative stride tells libpng that the buffer starts with the bottom row. Width 2 gives 8,
    // or -8 when flipped.
    png_int_32 stride = static_cast<png_int_32>(4 * width) * (flip ? -1 : 1);
    png_alloc_size_t size = 0;
    // Without a buffer this call only reports the size needed.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), stride, nullptr) || size == 0) {
        png_image_free(&image);
        return false;
    }
    std::vector<uint8_t> encoded(size);
    if (!png_image_write_to_memory(&image, encoded.data(), &size, 0, pixels.data(), stride, nullptr)) {
        png_image_free(&image);
        return false;
    }
    png_image_free(&image);

    std::string part = path + ".part";
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, encoded.data(), size) == size && ::fsync(fd) == 0;
    // close comes first in the condition, so the descriptor is released even after a failed write.
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(part.c_str(), path.c_str()) != 0) {
        std::remove(part.c_str());
        return false;
    }
    return true;
}

bool png_write_rgba_file(const std::string &path, const uint8_t *pixels, uint32_t width, uint32_t height) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(parent, ignored);
    }
    // These limits keep the byte count below from overflowing 64 bits. A zero size passes, but
    // png_encode_to_file refuses it.
    if (!pixels || width > 0x7FFFFFFu || height > 0x7FFFFFFu)
        return false;
    std::vector<uint8_t> copy(pixels, pixels + static_cast<size_t>(width) * height * 4);
    return png_encode_to_file(path, copy, width, height, false);
}
