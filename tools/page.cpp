// The HTML page of a capture pair (page.h).
#include "page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "findings.h"
#include "panels.h"

#ifndef USB_FFC_VERSION
#error "USB_FFC_VERSION (the project's version) must be set at build time"
#endif

namespace inspect {

std::string html_escaped(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

constexpr std::uint32_t SHOWN_WIDTH = 480;  // CSS pixels a picture is drawn in, at most
constexpr std::uint32_t SHOWN_HEIGHT = 720;
constexpr std::uint32_t MIN_SHOWN = 8;
constexpr std::uint32_t HISTOGRAM_BINS = 64;
constexpr std::uint32_t BIN_WIDTH = 5;  // CSS pixels
constexpr std::uint32_t HISTOGRAM_HEIGHT = 100;

std::string number(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A raw value as a scale shows it: whole numbers as such, a middle between two as x.5.
std::string raw(double value)
{
    return value == std::floor(value) ? number(value, 0) : number(value, 1);
}

std::string hex(const std::uint8_t* bytes, std::size_t count)
{
    std::string out;
    char two[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        out += (i == 0 ? "" : " ") + std::string(two);
    }
    return out;
}

std::string base64(const std::string& bytes)
{
    static const char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            v = v << 8U | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0U);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            out += k <= n ? DIGITS[(v >> (18 - 6 * k)) & 63U] : '=';
        }
    }
    return out;
}

bool png_uri(const Image& image, std::string& uri, std::string& error)
{
    StringSink sink;
    if (!write_png(sink, image, 1, error)) {
        return false;
    }
    uri = "data:image/png;base64," + base64(sink.bytes);
    return true;
}

// The file name a picture's caption shows; the files' sections give the whole paths.
std::string base_name(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string title_of(const std::string& role)
{
    std::string t = role;
    t[0] = static_cast<char>(t[0] - 'a' + 'A');
    return t;
}

// ---- what the page shows, computed -----------------------------------------------------------

// One picture with its colour scale: ends and middle in raw values, or the one value of a flat
// picture.
struct Panel {
    std::string id;       // hand, background, difference, capture
    std::string caption;  // what the picture shows
    std::string file;     // the file (or files) it comes from
    Image image;
    ColourMap map = ColourMap::Gray;
    double low = 0, middle = 0, high = 0;  // raw values at the scale's left, middle, right
    std::optional<std::int32_t> flat;      // every value of the picture(s) the scale serves
    std::string unit;
    std::string overlay;  // HTML drawn over the picture
};

// The one value every picture holds, when they hold only one.
std::optional<std::int32_t> one_value(const std::vector<const std::vector<std::int32_t>*>& all)
{
    std::optional<std::int32_t> seen;
    for (const std::vector<std::int32_t>* values : all) {
        for (const std::int32_t v : *values) {
            if (seen && *seen != v) {
                return std::nullopt;
            }
            seen = v;
        }
    }
    return seen;
}

std::string percent(std::uint32_t part, std::uint32_t whole)
{
    return number(100.0 * part / whole, 4) + "%";
}

std::vector<Panel> frame_panels(const std::vector<std::string>& roles,
                                const std::vector<const CaptureFile*>& drawn, const Panels& made,
                                const Layout& layout, ColourMap frames)
{
    const std::string unit = std::string("raw ") + format_name(layout.format) +
                             " values; those beyond an end are drawn as the end";
    std::vector<const std::vector<std::int32_t>*> all;
    for (const std::vector<std::int32_t>& values : made.pictures) {
        all.push_back(&values);
    }
    const std::optional<std::int32_t> flat = one_value(all);
    std::vector<Panel> panels;
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        Panel p;
        p.id = roles[i];
        p.caption = title_of(p.id);
        p.file = base_name(drawn[i]->path);
        p.image = made.images[i];
        p.map = frames;
        p.low = made.shared.black;
        p.high = made.shared.white;
        p.middle = (static_cast<double>(made.shared.black) + made.shared.white) / 2;
        p.flat = flat;
        p.unit = unit + (drawn.size() == 2 ? " (one scale for hand and background)" : "");
        panels.push_back(std::move(p));
    }
    return panels;
}

Panel difference_panel(const CaptureFile& hand, const CaptureFile& background, const Panels& made,
                       const Layout& layout)
{
    const Difference& d = *made.difference;
    Panel p;
    p.id = "difference";
    p.caption = "Difference (hand \u2212 background)";
    p.file = base_name(hand.path) + " \u2212 " + base_name(background.path);
    p.image = made.images.back();
    p.map = ColourMap::Coolwarm;
    p.low = -made.extent;
    p.high = made.extent;
    if (d.largest == 0) {
        p.flat = 0;
    }
    p.unit =
        "hand \u2212 background in raw values: red warmer, blue colder than the "
        "background, gray unchanged";
    if (d.changed > 0) {
        p.overlay = "<div id=\"changed-rectangle\" title=\"changed: x " + std::to_string(d.x0) +
                    ".." + std::to_string(d.x1) + ", y " + std::to_string(d.y0) + ".." +
                    std::to_string(d.y1) +
                    "\" style=\"position:absolute;box-sizing:border-box;"
                    "border:2px solid #00d000;left:" +
                    percent(d.x0, layout.width) + ";top:" + percent(d.y0, layout.height) +
                    ";width:" + percent(d.x1 - d.x0 + 1, layout.width) +
                    ";height:" + percent(d.y1 - d.y0 + 1, layout.height) + "\"></div>";
    }
    return p;
}

// ---- the page's parts, written ---------------------------------------------------------------

bool panel_html(const Panel& p, const Layout& layout, std::string& out, std::string& error)
{
    std::string picture;
    std::string bar;
    std::vector<std::uint8_t> ramp(256);
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        ramp[i] = static_cast<std::uint8_t>(i);
    }
    if (!png_uri(p.image, picture, error) || !png_uri(coloured(ramp, 256, 1, p.map), bar, error)) {
        return false;
    }
    // Enlarged by a whole factor where it is small, shrunk to fit where it is large; a sliver of
    // a layout stays at least MIN_SHOWN thick.
    double factor = std::min(static_cast<double>(SHOWN_WIDTH) / layout.width,
                             static_cast<double>(SHOWN_HEIGHT) / layout.height);
    if (factor >= 1) {
        factor = std::floor(factor);
    }
    const auto shown = [factor](std::uint32_t side) {
        return static_cast<std::uint32_t>(std::max<double>(MIN_SHOWN, std::round(side * factor)));
    };
    const std::uint32_t width = shown(layout.width);
    const std::uint32_t height = shown(layout.height);
    const std::string shown_width = std::to_string(std::max<std::uint32_t>(width, 256));
    out += "<figure id=\"picture-" + p.id + "\" style=\"margin:0;width:" + shown_width + "px\">\n";
    out += "<figcaption style=\"font-weight:bold;margin-bottom:4px\">" + html_escaped(p.caption) +
           " <span style=\"font-weight:normal;color:#555;overflow-wrap:anywhere\">" +
           html_escaped(p.file) + "</span></figcaption>\n";
    out += "<div style=\"position:relative;width:" + std::to_string(width) +
           "px;height:" + std::to_string(height) + "px;outline:1px solid #888\">";
    out += "<img alt=\"" + html_escaped(p.caption) + "\" src=\"" + picture +
           "\" style=\"display:block;width:100%;height:100%;image-rendering:pixelated\">";
    out += p.overlay + "</div>\n";
    out += "<div class=\"scale\" id=\"scale-" + p.id +
           "\" style=\"margin-top:6px;width:" + std::to_string(width > 256 ? width : 256) + "px\">";
    out += "<img alt=\"colour scale of the " + p.id + " picture (" + map_name(p.map) +
           ")\" src=\"" + bar +
           "\" style=\"display:block;width:100%;height:14px;image-rendering:pixelated;"
           "border:1px solid #888;box-sizing:border-box\">";
    if (p.flat) {
        // Ends and a middle would only be the stretch's own bounds: a flat picture has no range.
        out += "<div class=\"scale-flat\" style=\"font-size:12px\">" +
               (p.id == "difference" ? std::string("no difference: hand \u2212 background is ") +
                                           std::to_string(*p.flat) + " at every pixel"
                                     : "flat: every pixel holds " + std::to_string(*p.flat)) +
               "</div>";
    } else {
        out +=
            "<div style=\"display:flex;justify-content:space-between;font-size:12px\">"
            "<span class=\"scale-low\">" +
            raw(p.low) + "</span><span class=\"scale-middle\">" + raw(p.middle) +
            "</span><span class=\"scale-high\">" + raw(p.high) + "</span></div>";
    }
    out += "<div style=\"font-size:12px;color:#555\">" + html_escaped(p.unit) + "</div></div>\n";
    out += "</figure>\n";
    return true;
}

// Bars of a picture's values in HISTOGRAM_BINS bins from its lowest value to its highest, each
// in the colour its middle value has in the picture.
std::string histogram_svg(const std::vector<std::int32_t>& values, Stretch stretch, ColourMap map,
                          const std::string& id)
{
    const auto [low_it, high_it] = std::minmax_element(values.begin(), values.end());
    const std::int64_t low = *low_it;
    const std::int64_t span = std::int64_t{*high_it} - low + 1;
    const std::uint32_t bins =
        static_cast<std::uint32_t>(std::min<std::int64_t>(HISTOGRAM_BINS, span));
    std::vector<std::size_t> counts(bins);
    for (const std::int32_t v : values) {
        ++counts[static_cast<std::size_t>((v - low) * bins / span)];
    }
    const std::size_t tallest = *std::max_element(counts.begin(), counts.end());
    const std::uint32_t width = HISTOGRAM_BINS * BIN_WIDTH;
    const std::uint32_t bar = width / bins;
    std::string out = "<svg id=\"histogram-" + id + "\" width=\"" + std::to_string(width) +
                      "\" height=\"" + std::to_string(HISTOGRAM_HEIGHT) +
                      "\" style=\"display:block;background:#f4f4f4;border:1px solid #ccc\" "
                      "role=\"img\" aria-label=\"histogram of the " +
                      id + " values\">";
    for (std::uint32_t b = 0; b < bins; ++b) {
        const auto h = static_cast<std::uint32_t>(std::ceil(
            static_cast<double>(counts[b]) * HISTOGRAM_HEIGHT / static_cast<double>(tallest)));
        const double middle =
            static_cast<double>(low) + (b + 0.5) * static_cast<double>(span) / bins - 0.5;
        const double level = std::clamp(
            std::round((middle - stretch.black) * 255.0 / (stretch.white - stretch.black)), 0.0,
            255.0);
        const Rgb c = colour_of(map, static_cast<std::uint8_t>(level));
        char fill[16];
        std::snprintf(fill, sizeof fill, "#%02x%02x%02x", c.r, c.g, c.b);
        out += "<rect x=\"" + std::to_string(b * bar) + "\" y=\"" +
               std::to_string(HISTOGRAM_HEIGHT - h) + "\" width=\"" + std::to_string(bar) +
               "\" height=\"" + std::to_string(h) + "\" fill=\"" + fill +
               "\" stroke=\"#666\" stroke-width=\"0.5\"><title>" + std::to_string(counts[b]) +
               " pixels</title></rect>";
    }
    out += "</svg>\n<div style=\"display:flex;justify-content:space-between;width:" +
           std::to_string(width) + "px;font-size:12px\"><span>" + std::to_string(low) +
           "</span><span>" + std::to_string(low + span - 1) + "</span></div>\n";
    if (bins == 1) {
        out +=
            "<div style=\"font-size:12px;color:#555\">pixels per value: one bar, every one of "
            "the " +
            std::to_string(tallest) + " pixels holds " + std::to_string(low) + "</div>\n";
    } else {
        out += "<div style=\"font-size:12px;color:#555\">pixels per value, " +
               std::to_string(bins) +
               " bins from the lowest value to the highest; the tallest "
               "holds " +
               std::to_string(tallest) + "</div>\n";
    }
    return out;
}

std::string row(const std::string& name, const std::string& value, const std::string& id = "")
{
    return "<tr><th style=\"text-align:left;padding:2px 12px 2px 0;font-weight:normal;"
           "color:#555\">" +
           html_escaped(name) + "</th><td" + (id.empty() ? "" : " id=\"" + id + "\"") +
           " style=\"padding:2px 0\">" + value + "</td></tr>\n";
}

// A file's header fields and statistics, and the histogram of its picture when it is drawn.
std::string file_section(const CaptureFile& c, const std::string& role,
                         const std::vector<std::int32_t>* values, Stretch stretch, ColourMap map)
{
    const FrameStats s = frame_stats(c);
    std::string out = "<section id=\"file-" + role +
                      "\" style=\"min-width:330px;max-width:720px;overflow-wrap:anywhere\">\n<h3>" +
                      title_of(role) + ": " + html_escaped(c.path) + "</h3>\n<table>\n";
    out += row("size",
               std::to_string(c.bytes.size()) + " bytes (" + std::to_string(FRAME_HEADER_LEN) +
                   " header + " + std::to_string(c.frame_len()) + " frame)" +
                   (c.bytes.size() != CAPTURE_LEN ? " <b>not a whole capture</b>" : ""),
               "size-" + role);
    out +=
        row("marker", hex(c.bytes.data(), 4) + (c.has_marker() ? ": present" : ": <b>absent</b>"),
            "marker-" + role);
    out += row("frame counter", std::to_string(c.counter()), "counter-" + role);
    out += row("header bytes 8-27", "<code>" + hex(c.bytes.data() + 8, 20) + "</code>",
               "header-" + role);
    out += row("frame as u16le words",
               s.words == 0
                   ? std::string("no whole word")
                   : "min " + std::to_string(s.low) + ", max " + std::to_string(s.high) +
                         ", mean " + number(s.mean, 1) + " (" + std::to_string(s.words) + " words" +
                         (c.frame_len() % 2 != 0 ? "; the last byte is left out" : "") + ")",
               "stats-" + role);
    out += row("zero bytes",
               std::to_string(s.zero_bytes) + " of " + std::to_string(c.frame_len()) +
                   (s.all_zero() ? " <b>all zero</b>" : "") +
                   (s.short_frame()
                        ? " <b>frame data ends after " + std::to_string(s.data_end) + " bytes</b>"
                        : ""),
               "zeros-" + role);
    out += row("modified", c.modified_ns ? html_escaped(time_text(*c.modified_ns)) : "not known",
               "modified-" + role);
    out += "</table>\n";
    if (values != nullptr) {
        out += "<h4 style=\"margin:8px 0 4px\">Histogram of the picture's values</h4>\n";
        out += histogram_svg(*values, stretch, map, role);
    } else {
        out +=
            "<p style=\"font-size:12px;color:#555\">Not drawn: the file does not fit the "
            "layout (see the warnings).</p>\n";
    }
    out += "</section>\n";
    return out;
}

// The comparison of a pair of drawn captures, each line of the report's as a row.
std::string comparison_html(const CaptureFile& hand, const CaptureFile& background,
                            const Difference& d, const Layout& layout,
                            const std::vector<Finding>& found)
{
    std::string counters;
    if (has_finding(found, "same-file")) {
        counters = "<b>one file given twice</b>: nothing to compare";
    } else if (const char* missing = without_header(hand, background)) {
        counters = std::string("<b>none to compare</b>: no frame header in ") + missing;
    } else {
        counters =
            std::to_string(hand.counter()) + " and " + std::to_string(background.counter()) +
            (has_finding(found, "same-counter") ? ": <b>the same</b>" : ": different frames");
    }
    std::string out = "<h2 style=\"font-size:17px\">Comparison</h2>\n<table id=\"comparison\">\n";
    out += row("frame counters", counters, "counters");
    if (has_finding(found, "wrong-order")) {
        out += row("modified", "<b>in the wrong order?</b> (see the warnings)", "apart");
    } else if (has_finding(found, "not-one-run")) {
        out += row("modified", "<b>not one run's pair</b> (see the warnings)", "apart");
    } else if (hand.modified_ns && background.modified_ns && !has_finding(found, "same-file")) {
        out += row("modified", html_escaped(apart_text(hand, background)), "apart");
    }
    if (has_finding(found, "same-file")) {
        return out + "</table>\n";
    }
    out += row("difference",
               html_escaped(layout.describe()) + ": min " + std::to_string(d.low) + ", max " +
                   std::to_string(d.high) + ", mean " + number(d.mean, 1),
               "difference");
    out += row("changed",
               d.changed == 0
                   ? std::string("none: the two pictures are identical")
                   : std::to_string(d.changed) + " pixels by more than " +
                         std::to_string(d.threshold) + " (a quarter of the largest change), in x " +
                         std::to_string(d.x0) + ".." + std::to_string(d.x1) + ", y " +
                         std::to_string(d.y0) + ".." + std::to_string(d.y1) +
                         " (the green rectangle on the difference)",
               "changed");
    out += "</table>\n";
    return out;
}

std::string findings_html(const std::vector<Finding>& found, std::size_t count)
{
    if (found.empty()) {
        return "<p id=\"no-warnings\" style=\"margin:0 0 12px;padding:6px 10px;background:"
               "#e6f4e6;border-left:6px solid #2a2\">No warnings: " +
               std::string(count == 2
                               ? "two whole captures with their marker and their frame data to "
                                 "the end, of two different frames, written by one run."
                               : "a whole capture with its marker and its frame data to the end.") +
               "</p>\n";
    }
    std::string out = "<ul id=\"warnings\" style=\"margin:0 0 12px;padding:0;list-style:none\">\n";
    for (const Finding& f : found) {
        out += "<li class=\"warning\" data-finding=\"" + f.id +
               "\" style=\"margin:0 0 4px;padding:6px 10px;background:"
               "#fde4e1;border-left:6px solid #c22\"><b>Warning:</b> " +
               html_escaped(f.sentence) + "</li>\n";
    }
    return out + "</ul>\n";
}

std::string head_html(const std::string& names, const Layout& layout, ColourMap frames,
                      bool with_difference)
{
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>" +
        std::string(PAGE_TITLE) + ": " + html_escaped(names) +
        "</title>\n</head>\n<body style=\"margin:20px;font:14px/1.4 sans-serif;"
        "color:#222;background:#fff\">\n";
    out += "<h1 style=\"font-size:20px;margin:0 0 6px\">" + std::string(PAGE_TITLE) + "</h1>\n";
    out += "<p id=\"summary\" style=\"margin:0 0 10px;color:#444;overflow-wrap:anywhere\">" +
           html_escaped(names) + "; pixel layout " + html_escaped(layout.describe()) +
           "; pictures in " + map_name(frames) +
           (with_difference ? ", the difference in coolwarm" : "") + ".</p>\n";
    return out;
}

// The findings of what the page is of: the reasons of the files that cannot be drawn, then
// those of the files that were read.
std::vector<Finding> page_findings(const std::vector<PageFile>& files)
{
    std::vector<Finding> out;
    std::vector<CaptureFile> read;
    std::vector<std::string> roles;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!files[i].refused.empty()) {
            out.push_back(unusable_finding(files[i].refused));
        }
        if (files[i].capture) {
            read.push_back(*files[i].capture);
            roles.emplace_back(role_of(i, files.size()));
        }
    }
    std::vector<Finding> rest;
    if (read.size() == 2) {
        rest = pair_findings(read[0], read[1]);
    } else if (read.size() == 1) {
        rest = file_findings(read[0], roles[0]);
    }
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

}  // namespace

bool page(const std::vector<PageFile>& files, const Layout& layout, ColourMap frames,
          const std::string& top, std::string& html, std::string& error)
{
    std::vector<std::string> roles;
    std::vector<const CaptureFile*> drawn;  // read and fitting the layout
    std::vector<CaptureFile> drawn_copies;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].capture && files[i].refused.empty()) {
            roles.emplace_back(role_of(i, files.size()));
            drawn_copies.push_back(*files[i].capture);
        }
    }
    for (const CaptureFile& c : drawn_copies) {
        drawn.push_back(&c);
    }
    const bool pair = files.size() == 2 && drawn.size() == 2;
    const Panels made = make_panels(drawn_copies, layout, frames, ColourMap::Coolwarm);
    std::vector<Panel> panels = frame_panels(roles, drawn, made, layout, frames);
    const std::vector<Finding> found = page_findings(files);
    std::string comparison;
    if (pair) {
        panels.push_back(difference_panel(*drawn[0], *drawn[1], made, layout));
        comparison = comparison_html(*drawn[0], *drawn[1], *made.difference, layout, found);
    }

    std::string names;
    for (const PageFile& f : files) {
        names += (names.empty() ? "" : ", ") + f.name;
    }
    html = head_html(names, layout, frames, pair);
    html += top;
    html += findings_html(found, files.size());
    html +=
        "<div id=\"pictures\" style=\"display:flex;flex-wrap:wrap;gap:24px;"
        "align-items:flex-start\">\n";
    for (const Panel& p : panels) {
        if (!panel_html(p, layout, html, error)) {
            return false;
        }
    }
    html += "</div>\n" + comparison;
    html +=
        "<h2 style=\"font-size:17px\">Files</h2>\n<div style=\"display:flex;flex-wrap:wrap;"
        "gap:32px\">\n";
    std::size_t next_drawn = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!files[i].capture) {
            continue;
        }
        const bool is_drawn = files[i].refused.empty();
        html += file_section(*files[i].capture, role_of(i, files.size()),
                             is_drawn ? &made.pictures[next_drawn] : nullptr, made.shared, frames);
        next_drawn += is_drawn ? 1 : 0;
    }
    html +=
        "</div>\n<p id=\"version\" style=\"margin-top:20px;font-size:12px;color:#555\">Made "
        "by ffc_inspect " USB_FFC_VERSION ".</p>\n</body>\n</html>\n";
    return true;
}

bool page(const std::vector<CaptureFile>& captures, const Layout& layout, ColourMap frames,
          std::string& html, std::string& error)
{
    std::vector<PageFile> files;
    for (const CaptureFile& c : captures) {
        files.push_back({c.path, c, ""});
    }
    return page(files, layout, frames, "", html, error);
}

}  // namespace inspect
