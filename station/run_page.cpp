/*
 * Builds a run's HTML page as one string. station_section() makes the heading from the record:
 * verdict banner, reasons, identity table and transcript. run_page() hands it, with the captures
 * it was given, to the inspector's page(), and falls back to bare_page(), the same heading in a
 * minimal document, when there is no capture or page() fails. The caller is not told which of the
 * two it got.
 */
#include "run_page.h"

#include <initializer_list>
#include <vector>

#include "index_page.h"
#include "page.h"
#include "printable_text.h"

namespace station {

using inspect::html_escaped;

namespace {

// With no default in the switch, a compiler that checks enum switches can point out a Verdict
// added without colours. Such a value gets an empty style here.
const char* banner_colours(Verdict v)
{
    switch (v) {
        case Verdict::Pass: return "background:#e6f4e6;border-left:10px solid #2a2";
        case Verdict::Fail: return "background:#fde4e1;border-left:10px solid #c22";
        case Verdict::Aborted: return "background:#eee;border-left:10px solid #888";
        case Verdict::Error: return "background:#fff1d6;border-left:10px solid #d80";
    }
    return "";
}

std::string station_section(const RunRecord& r)
{
    const std::string verdict = verdict_name(r.judgement.verdict);
    std::string out =
        "<div id=\"station\" style=\"margin:0 0 16px\">\n<div id=\"verdict\" "
        "style=\"font-size:28px;font-weight:bold;padding:10px 14px;" +
        std::string(banner_colours(r.judgement.verdict)) + "\">" + verdict + "</div>\n";
    if (!r.judgement.reasons.empty()) {
        out += "<ol id=\"reasons\" style=\"margin:8px 0;font-size:16px\">\n";
        for (const std::string& reason : r.judgement.reasons) {
            out += "<li class=\"reason\">" + html_escaped(printable(reason)) + "</li>\n";
        }
        out += "</ol>\n";
    }
    // The value is escaped here, so callers pass plain text; the name goes in as it is and must
    // hold no markup. printable() deals with control bytes and html_escaped() with HTML's own
    // characters, so both are needed.
    const auto row = [](const char* name, const std::string& value) {
        return std::string("<tr><th style=\"text-align:left;padding-right:12px\">") + name +
               "</th><td>" + html_escaped(printable(value)) + "</td></tr>\n";
    };
    out += "<table id=\"identity\" style=\"margin:8px 0\">\n";
    out += row("module", r.module.name());
    // Bus 1 and ports 4.2 read "bus 1, port 4.2 (1-4.2)".
    out += row("plugged in at", "bus " + std::to_string(r.module.bus) + ", port " +
                                    r.module.port_path + " (" + r.module.location() + ")");
    out += row("product", r.module.product.empty() ? "not known" : r.module.product);
    out += row("serial", r.module.serial.empty() ? "not known" : r.module.serial);
    out += row("station", r.station);
    out += row("tool", r.tool_path + " (" + r.tool_version + ")");
    out += row("limits", r.limits_file.empty() ? "none" : r.limits_file);
    out += row("start", r.started);
    out += row("end", r.ended);
    out +=
        "</table>\n<h2 style=\"font-size:17px\">Transcript</h2>\n<pre id=\"transcript\" "
        "style=\"background:#f6f6f6;padding:8px;overflow-wrap:anywhere;white-space:pre-wrap\">";
    for (const std::string& line : r.transcript.lines) {
        out += html_escaped(printable(line)) + "\n";
    }
    out += "</pre>\n</div>\n";
    return out;
}

std::string bare_page(const RunRecord& r)
{
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
           html_escaped(printable(r.module.name())) + ": " + verdict_name(r.judgement.verdict) +
           "</title>\n</head>\n<body style=\"margin:20px;font:14px/1.4 sans-serif;color:#222;"
           "background:#fff\">\n" +
           station_section(r) + "<p id=\"no-captures\">No capture to show.</p>\n</body>\n</html>\n";
}

}  // namespace

std::string run_page(const RunRecord& r, const std::optional<inspect::CaptureFile>& hand,
                     const std::optional<inspect::CaptureFile>& background)
{
    std::vector<inspect::PageFile> files;
    // Pointers spare a copy of the captures: *c is the optional and **c the capture in it. The
    // hand comes before the background, and an absent one is passed over.
    for (const auto* c : {&hand, &background}) {
        if (*c) {
            inspect::PageFile f;
            f.name = (*c)->path;
            f.capture = **c;
            std::string refused;
            // A capture that does not fit the layout stays in the list, without its data but with
            // the reason, so page() is still called.
            if (!inspect::layout_fits(**c, inspect::Layout{}, refused)) {
                f.capture.reset();
                f.refused = refused;
            }
            files.push_back(f);
        }
    }
    std::string html;
    std::string error;
    if (files.empty() || !inspect::page(files, inspect::Layout{}, inspect::ColourMap::Inferno,
                                        station_section(r), html, error)) {
        return bare_page(r);
    }
    return html;
}

}  // namespace station
