#include "finding_reasons.h"

#include "findings.h"

namespace station {

namespace {

// The station's few words for a finding of one capture; the sentence where it has none.
std::string file_reason(const inspect::Finding& f, const inspect::CaptureFile& capture,
                        const std::string& role)
{
    const std::string frame = role + " frame: ";
    if (f.id == "marker-absent") {
        return frame + "no frame header";
    }
    if (f.id == "all-zero") {
        return frame + "all zero (no frame data)";
    }
    if (f.id == "short-frame") {
        return frame + "short frame (data ends after " +
               std::to_string(inspect::frame_stats(capture).data_end) + " of " +
               std::to_string(capture.frame_len()) + " bytes)";
    }
    if (f.id == "wrong-size") {
        return role + " capture: " + std::to_string(capture.bytes.size()) + " bytes, not " +
               std::to_string(inspect::CAPTURE_LEN);
    }
    return role + " capture: " + f.sentence;
}

std::string pair_reason(const inspect::Finding& f, const inspect::CaptureFile& hand)
{
    if (f.id == "same-counter") {
        return "the same frame counter twice (" + std::to_string(hand.counter()) + ")";
    }
    if (f.id == "no-header") {
        return "no frame header in either capture";
    }
    return f.sentence;
}

bool pair_check(const std::string& id)
{
    for (const inspect::Check& c : inspect::checks()) {
        if (id == c.id) {
            return c.scope == inspect::Scope::Pair;
        }
    }
    return false;
}

}  // namespace

std::vector<FoundFault> found_faults(const std::optional<inspect::CaptureFile>& hand,
                                     const std::optional<inspect::CaptureFile>& background)
{
    std::vector<FoundFault> out;
    const auto file = [&](const std::optional<inspect::CaptureFile>& c, const char* role) {
        if (c) {
            for (const inspect::Finding& f : inspect::file_findings(*c, role)) {
                out.push_back({f.id, role, file_reason(f, *c, role), f.sentence});
            }
        }
    };
    file(hand, "hand");
    file(background, "background");
    if (hand && background) {
        for (const inspect::Finding& f : inspect::pair_findings(*hand, *background)) {
            if (pair_check(f.id)) {
                out.push_back({f.id, "pair", pair_reason(f, *hand), f.sentence});
            }
        }
    }
    return out;
}

}  // namespace station
