// Gray pictures and their PNG file (picture.h).
#include "picture.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <csetjmp>
#include <cstring>

#include <png.h>

namespace inspect {

Stretch percentile_stretch(const std::vector<const std::vector<std::int32_t>*>& pictures)
{
    std::vector<std::int32_t> all;
    for (const std::vector<std::int32_t>* p : pictures) {
        all.insert(all.end(), p->begin(), p->end());
    }
    Stretch s;
    if (all.empty()) {
        return s;
    }
    const auto at = [&all](double share) {
        const auto k = static_cast<std::ptrdiff_t>(share * static_cast<double>(all.size() - 1));
        std::nth_element(all.begin(), all.begin() + k, all.end());
        return all[static_cast<std::size_t>(k)];
    };
    s.black = at(STRETCH_LOW);
    s.white = at(STRETCH_HIGH);
    if (s.white <= s.black) {
        s.white = s.black + 1;  // a flat picture: everything at its level goes black
    }
    return s;
}

std::vector<std::uint8_t> to_gray(const std::vector<std::int32_t>& values, Stretch stretch)
{
    std::vector<std::uint8_t> gray(values.size());
    const double span = static_cast<double>(stretch.white) - stretch.black;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double level = std::round((values[i] - stretch.black) * 255.0 / span);
        gray[i] = static_cast<std::uint8_t>(std::clamp(level, 0.0, 255.0));
    }
    return gray;
}

Gray side_by_side(const std::vector<std::vector<std::uint8_t>>& panels, std::uint32_t width,
                  std::uint32_t height)
{
    Gray out;
    const auto n = static_cast<std::uint32_t>(panels.size());
    out.width = n * width + (n - 1) * PANEL_GAP;
    out.height = height;
    out.pixels.assign(std::size_t{out.width} * height, GAP_GRAY);
    for (std::uint32_t p = 0; p < n; ++p) {
        const std::size_t left = std::size_t{p} * (width + PANEL_GAP);
        for (std::uint32_t y = 0; y < height; ++y) {
            std::copy_n(panels[p].begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * width),
                        width,
                        out.pixels.begin() +
                            static_cast<std::ptrdiff_t>(std::size_t{y} * out.width + left));
        }
    }
    return out;
}

Gray enlarge(const Gray& picture, std::uint32_t factor)
{
    Gray out;
    out.width = picture.width * factor;
    out.height = picture.height * factor;
    out.pixels.resize(std::size_t{out.width} * out.height);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        for (std::uint32_t x = 0; x < out.width; ++x) {
            out.pixels[std::size_t{y} * out.width + x] =
                picture.pixels[std::size_t{y / factor} * picture.width + x / factor];
        }
    }
    return out;
}

namespace {

void on_png_error(png_structp png, png_const_charp message)
{
    *static_cast<std::string*>(png_get_error_ptr(png)) = message;
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

}  // namespace

namespace {

// The libpng part, apart from every object with a destructor: libpng's error handler jumps
// back into this frame, and a jump must skip no destructor.
bool write_rows(std::FILE* file, std::uint32_t width, std::uint32_t height,
                const png_const_bytep* rows, std::string* error)
{
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, error, on_png_error, on_png_warning);
    if (png == nullptr) {
        *error = "libpng could not start";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        *error = "libpng could not start";
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < height; ++y) {
        png_write_row(png, rows[y]);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool write_png(std::FILE* file, const Gray& picture, std::string& error)
{
    std::vector<png_const_bytep> rows(picture.height);
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        rows[y] = picture.pixels.data() + std::size_t{y} * picture.width;
    }
    if (!write_rows(file, picture.width, picture.height, rows.data(), &error)) {
        return false;
    }
    if (std::fflush(file) != 0 || std::ferror(file) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace inspect
