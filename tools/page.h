// The page of one or two captures: one self-contained HTML file (pictures as data: PNGs, styles
// inline, no script, nothing fetched) that shows the hand, the background and their difference
// in false colour, each with its scale in raw values, the header fields, the statistics and a
// histogram of each file, the comparison, and the findings (findings.h) in words at the top. A
// file that cannot be shown is there by its reason among the findings, the rest in full.
#ifndef TOOLS_PAGE_H
#define TOOLS_PAGE_H

#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "picture.h"

namespace inspect {

// The title of every page, its heading, and the start of its <title>.
constexpr const char* PAGE_TITLE = "Captures of usb_ffc";

// One file the page is of, as it was given on the command line.
struct PageFile {
    std::string name;                    // as the page prints it (printable())
    std::optional<CaptureFile> capture;  // when it could be read
    // Why it cannot be drawn ("" when it can): not read, or not fitting the layout; the reason
    // names the file.
    std::string refused;
};

// files: the hand, then the background if there is one. frames: the map of the hand and
// background pictures; the difference is drawn in the diverging map, centred on zero. The
// pictures, the difference and the comparison need each file drawable; what cannot be drawn is
// left out, and said so. top: HTML that a program placing the page among its own (the station)
// puts above the findings; "" for none. On failure returns false with the reason in error.
bool page(const std::vector<PageFile>& files, const Layout& layout, ColourMap frames,
          const std::string& top, std::string& html, std::string& error);

// The same for captures that were all read and all fit the layout.
bool page(const std::vector<CaptureFile>& captures, const Layout& layout, ColourMap frames,
          std::string& html, std::string& error);

// Text put into HTML as text: & < > " ' as entities (a page's, and the station's pages).
std::string html_escaped(const std::string& text);

}  // namespace inspect

#endif
