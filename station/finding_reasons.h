// The inspector's findings on a run's captures, as the station's reasons give them: a few words
// headed by the capture's role ("hand frame: no frame header"), each with the inspector's whole
// sentence kept for the record.
#ifndef STATION_FINDING_REASONS_H
#define STATION_FINDING_REASONS_H

#include <optional>
#include <string>
#include <vector>

#include "capture.h"

namespace station {

struct FoundFault {
    std::string id;        // the inspector's check
    std::string role;      // "hand", "background", or "pair"
    std::string reason;    // the station's words
    std::string sentence;  // the inspector's
};

// The findings on what the run left: each capture's (hand, background), then the pair's.
std::vector<FoundFault> found_faults(const std::optional<inspect::CaptureFile>& hand,
                                     const std::optional<inspect::CaptureFile>& background);

}  // namespace station

#endif
