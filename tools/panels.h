// The panels the PNG and the page show: the picture of each capture under a layout, hand and
// background in one stretch so that equal values look equal, and with two captures the
// difference hand - background. Made once here for both.
#ifndef TOOLS_PANELS_H
#define TOOLS_PANELS_H

#include <cstdint>
#include <optional>
#include <vector>

#include "capture.h"
#include "picture.h"

namespace inspect {

struct Panels {
    std::vector<std::vector<std::int32_t>> pictures;  // each capture's raw values
    Stretch shared;                                   // the stretch of all of them together
    std::vector<Image> images;  // each capture's picture, then the difference's (two captures)
    std::optional<Difference> difference;  // two captures
    // The raw difference at either end of the diverging map (the largest change, at least 1).
    std::int32_t extent = 1;
};

// The panels of one or two captures (hand, then background); the layout must fit each. The
// pictures in the map frames; the difference in difference_map: Coolwarm centred on zero, or
// Gray stretched on its own percentiles.
Panels make_panels(const std::vector<CaptureFile>& captures, const Layout& layout, ColourMap frames,
                   ColourMap difference_map);

}  // namespace inspect

#endif
