// Pictures and their PNG file (picture.h).
#include "picture.h"

#include <algorithm>
#include <cmath>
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

std::vector<std::uint8_t> to_diverging(const std::vector<std::int32_t>& values, std::int32_t extent)
{
    std::vector<std::uint8_t> levels(values.size());
    const double half = std::max(extent, 1);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // 256 levels over -extent..extent, each 2 extent / 256 wide: zero opens level 128.
        const double level = std::floor(128.0 + values[i] * 128.0 / half);
        levels[i] = static_cast<std::uint8_t>(std::clamp(level, 0.0, 255.0));
    }
    return levels;
}

Rgb colour_of(ColourMap map, std::uint8_t level)
{
    switch (map) {
        case ColourMap::Gray: return {level, level, level};
        case ColourMap::Inferno: return INFERNO[level];
        case ColourMap::Coolwarm: return COOLWARM[level];
    }
    return {};
}

const char* map_name(ColourMap map)
{
    switch (map) {
        case ColourMap::Gray: return "gray";
        case ColourMap::Inferno: return "inferno";
        case ColourMap::Coolwarm: return "coolwarm";
    }
    return "?";
}

Image coloured(const std::vector<std::uint8_t>& levels, std::uint32_t width, std::uint32_t height,
               ColourMap map)
{
    Image out;
    out.width = width;
    out.height = height;
    if (map == ColourMap::Gray) {
        out.pixels = levels;
        return out;
    }
    out.channels = 3;
    out.pixels.resize(levels.size() * 3);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const Rgb c = colour_of(map, levels[i]);
        out.pixels[3 * i] = c.r;
        out.pixels[3 * i + 1] = c.g;
        out.pixels[3 * i + 2] = c.b;
    }
    return out;
}

Image side_by_side(const std::vector<Image>& panels)
{
    Image out;
    if (panels.empty()) {
        return out;
    }
    const std::uint32_t width = panels[0].width;
    const std::uint32_t height = panels[0].height;
    const auto n = static_cast<std::uint32_t>(panels.size());
    out.channels = 1;
    for (const Image& p : panels) {
        out.channels = std::max(out.channels, p.channels);
    }
    out.width = n * width + (n - 1) * PANEL_GAP;
    out.height = height;
    const std::size_t c = out.channels;
    out.pixels.assign(std::size_t{out.width} * height * c, GAP_GRAY);
    for (std::uint32_t p = 0; p < n; ++p) {
        const std::size_t left = std::size_t{p} * (width + PANEL_GAP);
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::size_t from = (std::size_t{y} * width + x) * panels[p].channels;
                const std::size_t to = (std::size_t{y} * out.width + left + x) * c;
                for (std::size_t k = 0; k < c; ++k) {
                    out.pixels[to + k] = panels[p].pixels[from + (panels[p].channels == 1 ? 0 : k)];
                }
            }
        }
    }
    return out;
}

namespace {

struct PngOut {
    ByteSink* sink;
    std::string* error;
};

void on_png_error(png_structp png, png_const_charp message)
{
    *static_cast<PngOut*>(png_get_error_ptr(png))->error = message;
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// A failed write ends the PNG with the sink's reason (say "No space left on device"), where
// libpng's own file writer would only say "Write Error".
void on_png_write(png_structp png, png_bytep data, png_size_t len)
{
    ByteSink* sink = static_cast<PngOut*>(png_get_io_ptr(png))->sink;
    if (!sink->write(data, len)) {
        png_error(png, sink->failure().c_str());
    }
}

void on_png_flush(png_structp) {}

// The libpng part, apart from every object with a destructor: libpng's error handler jumps
// back into this frame, and a jump must skip no destructor. row holds one enlarged row.
bool write_rows(PngOut* out, const Image* picture, std::uint32_t factor, std::uint8_t* row)
{
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, out, on_png_error, on_png_warning);
    if (png == nullptr) {
        *out->error = "libpng could not start";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        *out->error = "libpng could not start";
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, on_png_write, on_png_flush);
    const std::uint32_t c = picture->channels;
    png_set_IHDR(png, info, picture->width * factor, picture->height * factor, 8,
                 c == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // One filter and a light deflate: libpng's default tries all five filters on every row and
    // deflates at level 6, about two and a half times the CPU for 2 % smaller pictures (a page of
    // three 160 x 120 pictures: 23 ms against 9), which the station pays for every module.
    png_set_compression_level(png, 3);
    png_set_filter(png, 0, PNG_FILTER_SUB);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < picture->height; ++y) {
        const std::uint8_t* from = picture->pixels.data() + std::size_t{y} * picture->width * c;
        for (std::uint32_t x = 0; x < picture->width * factor; ++x) {
            std::memcpy(row + std::size_t{x} * c, from + std::size_t{x / factor} * c, c);
        }
        for (std::uint32_t copy = 0; copy < factor; ++copy) {
            png_write_row(png, row);
        }
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool write_png(ByteSink& sink, const Image& picture, std::uint32_t factor, std::string& error)
{
    std::vector<std::uint8_t> row(std::size_t{picture.width} * factor * picture.channels);
    PngOut out{&sink, &error};
    return write_rows(&out, &picture, factor, row.data());
}

}  // namespace inspect
