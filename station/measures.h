// What the station measures on a run, by name, for the limits file and the record: each frame's
// pixel values (min, max, mean, zero bytes, as the inspector reports them), the pair's change
// where the hand was, and each exchange's reply word.
#ifndef STATION_MEASURES_H
#define STATION_MEASURES_H

#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "transcript.h"

namespace station {

struct MeasureKind {
    const char* name;         // as the limits file names it: "hand.mean"
    const char* description;  // how a reason says it: "hand frame: mean"
};
// Every measure there is, in the order the record lists them.
const std::vector<MeasureKind>& measure_kinds();
const MeasureKind* find_measure(const std::string& name);

struct Measured {
    const MeasureKind* kind = nullptr;
    std::optional<double> value;  // none when the run gave nothing to measure
};

// The measures of a run: the captures as loaded (none where a file is missing or unreadable) and
// the transcript's replies.
std::vector<Measured> measure(const std::optional<inspect::CaptureFile>& hand,
                              const std::optional<inspect::CaptureFile>& background,
                              const Transcript& transcript);

}  // namespace station

#endif
