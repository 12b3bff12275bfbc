// page.html of a run: the inspector's page of the pair, headed by the verdict as a banner, every
// reason, the module's identity and the transcript. With no capture to show (the tool never got
// to one), the heading alone.
#ifndef STATION_RUN_PAGE_H
#define STATION_RUN_PAGE_H

#include <optional>
#include <string>

#include "capture.h"
#include "records.h"

namespace station {

std::string run_page(const RunRecord& record, const std::optional<inspect::CaptureFile>& hand,
                     const std::optional<inspect::CaptureFile>& background);

}  // namespace station

#endif
