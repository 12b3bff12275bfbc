// The pictures of captures and their difference (panels.h).
#include "panels.h"

#include <algorithm>

namespace inspect {

// Makes the picture of each capture, pools the values of all of them into one stretch, and colours
// every picture with that stretch. With exactly two captures it then adds their difference as the
// last image; any other count returns early, with difference empty and extent still 1.
Panels make_panels(const std::vector<CaptureFile>& captures, const Layout& layout, ColourMap frames,
                   ColourMap difference_map)
{
    Panels p;
    for (const CaptureFile& c : captures) {
        p.pictures.push_back(picture(c, layout));
    }
    // Pointers into p.pictures: it must not grow from here on until the stretch is taken.
    std::vector<const std::vector<std::int32_t>*> all;
    for (const std::vector<std::int32_t>& values : p.pictures) {
        all.push_back(&values);
    }
    p.shared = percentile_stretch(all);
    for (const std::vector<std::int32_t>& values : p.pictures) {
        p.images.push_back(
            coloured(to_gray(values, p.shared), layout.width, layout.height, frames));
    }
    if (captures.size() != 2) {
        return p;
    }
    p.difference = difference(captures[0], captures[1], layout);
    const std::vector<std::int32_t>& values = p.difference->values;
    // A largest change of 0 becomes 1, so the two ends of the scale stay apart.
    p.extent = std::max(p.difference->largest, 1);
    const std::vector<std::uint8_t> levels = difference_map == ColourMap::Gray
                                                 ? to_gray(values, percentile_stretch({&values}))
                                                 : to_diverging(values, p.extent);
    p.images.push_back(coloured(levels, layout.width, layout.height, difference_map));
    return p;
}

}  // namespace inspect
