// The inspector's checks and the measures of frames and pairs (findings.h).
#include "findings.h"

#include <algorithm>
#include <cstdio>

namespace inspect {

namespace {

// What a file check is given: the file, its role and its statistics.
struct FileSubject {
    const CaptureFile& capture;
    const std::string& who;  // "PATH (ROLE)"
    const FrameStats& stats;
};

using FileCheck = std::optional<std::string> (*)(const FileSubject& s);
using PairCheck = std::optional<std::string> (*)(const CaptureFile& hand,
                                                 const CaptureFile& background);

// A row of the table: the check as checks() gives it, and how it is made (one of the two, by
// scope; none for the file that could not be used, which load() and layout_fits() find).
struct Row {
    Check check;
    FileCheck file;
    PairCheck pair;
};

std::string who_of(const CaptureFile& c, const std::string& role)
{
    return c.path + " (" + role + ")";
}

std::string seconds(std::int64_t ns)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ns) / 1e9);
    return text;
}

std::optional<std::string> marker_absent(const FileSubject& s)
{
    if (s.capture.has_marker()) {
        return std::nullopt;
    }
    return s.who +
           ": the frame marker is absent: the file does not begin with a frame header (1B B1 B1 "
           "1B), so what follows is not a known frame.";
}

std::optional<std::string> wrong_size(const FileSubject& s)
{
    if (s.capture.bytes.size() == CAPTURE_LEN) {
        return std::nullopt;
    }
    return s.who + ": " + std::to_string(s.capture.bytes.size()) + " bytes, not " +
           std::to_string(CAPTURE_LEN) + ": not a whole capture.";
}

std::optional<std::string> all_zero(const FileSubject& s)
{
    if (!s.stats.all_zero()) {
        return std::nullopt;
    }
    return s.who + ": the frame is all zero: the module sent no frame data.";
}

// A frame that has data and then ends early (an all-zero frame, which has no data at all, has
// its own finding above and not this one too: FrameStats::short_frame()).
std::optional<std::string> short_frame(const FileSubject& s)
{
    if (!s.stats.short_frame()) {
        return std::nullopt;
    }
    return s.who + ": frame data ends after " + std::to_string(s.stats.data_end) + " of " +
           std::to_string(s.capture.frame_len()) + " bytes; the rest is zero: a short or missing " +
           "frame.";
}

bool same_file(const CaptureFile& hand, const CaptureFile& background)
{
    return hand.identity && background.identity && *hand.identity == *background.identity;
}

std::optional<std::string> one_file_twice(const CaptureFile& hand, const CaptureFile& background)
{
    if (!same_file(hand, background)) {
        return std::nullopt;
    }
    const std::string named = hand.path == background.path
                                  ? hand.path + " is given twice"
                                  : hand.path + " and " + background.path + " are one file";
    return named + ": a pair is two captures, the hand's, then the background's.";
}

// A counter is only read from a frame header: a pair without one in either file has nothing to
// compare, whatever the first bytes hold. (Where one file has a header, that file's own finding
// says what is missing.)
std::optional<std::string> no_header(const CaptureFile& hand, const CaptureFile& background)
{
    if (hand.has_marker() || background.has_marker()) {
        return std::nullopt;
    }
    return std::string("No frame header in either file, so there are no frame counters to ") +
           "compare.";
}

std::optional<std::string> same_counter(const CaptureFile& hand, const CaptureFile& background)
{
    if (!hand.has_marker() || !background.has_marker() || hand.counter() != background.counter()) {
        return std::nullopt;
    }
    return "The same frame counter twice (" + std::to_string(hand.counter()) +
           "): both files hold one frame, a fault of the frame stream.";
}

// The background older than the hand and holding the earlier frame, and the two close enough
// to be one run's pair the other way round: a pair named in the wrong order. A background that
// is older but holds the later frame is rather another run's (not_one_run).
bool swapped(const CaptureFile& hand, const CaptureFile& background)
{
    if (!hand.modified_ns || !background.modified_ns || !hand.has_marker() ||
        !background.has_marker() || hand.counter() <= background.counter()) {
        return false;
    }
    const std::int64_t older_ns = *hand.modified_ns - *background.modified_ns;
    return older_ns > 0 && older_ns <= PAIR_MAX_APART_MS * 1000000;
}

std::optional<std::string> wrong_order(const CaptureFile& hand, const CaptureFile& background)
{
    if (!swapped(hand, background)) {
        return std::nullopt;
    }
    return "Given in the wrong order? " + who_of(background, "background") + " was modified " +
           seconds(*hand.modified_ns - *background.modified_ns) + " s before " +
           who_of(hand, "hand") + " and holds the earlier frame (counter " +
           std::to_string(background.counter()) + ", the hand's " + std::to_string(hand.counter()) +
           "): one run writes the hand first; " + "the other way round they are one run's pair.";
}

std::optional<std::string> not_one_run(const CaptureFile& hand, const CaptureFile& background)
{
    const std::string fault = pair_time_fault(hand, background);
    if (fault.empty() || swapped(hand, background)) {
        return std::nullopt;
    }
    return "Not one run's pair: " + fault;
}

const std::vector<Row>& rows()
{
    static const std::vector<Row> table = {
        {{"unusable", Scope::File, "a file that cannot be read or does not fit the layout"},
         nullptr,
         nullptr},
        {{"marker-absent", Scope::File, "the frame marker absent"}, marker_absent, nullptr},
        {{"wrong-size", Scope::File, "a file of the wrong size"}, wrong_size, nullptr},
        {{"all-zero", Scope::File, "an all-zero frame"}, all_zero, nullptr},
        {{"short-frame", Scope::File, "a short or missing frame"}, short_frame, nullptr},
        {{"same-file", Scope::Pair, "the same file given twice"}, nullptr, one_file_twice},
        {{"no-header", Scope::Pair, "no frame header in either file, so no counter to compare"},
         nullptr,
         no_header},
        {{"same-counter", Scope::Pair, "the same counter twice"}, nullptr, same_counter},
        {{"wrong-order", Scope::Pair, "a pair given in the wrong order"}, nullptr, wrong_order},
        {{"not-one-run", Scope::Pair, "not one run's pair"}, nullptr, not_one_run},
    };
    return table;
}

}  // namespace

const std::vector<Check>& checks()
{
    static const std::vector<Check> all = [] {
        std::vector<Check> out;
        for (const Row& row : rows()) {
            out.push_back(row.check);
        }
        return out;
    }();
    return all;
}

const char* role_of(std::size_t index, std::size_t count)
{
    if (count == 1) {
        return "capture";
    }
    return index == 0 ? "hand" : "background";
}

std::vector<Finding> file_findings(const CaptureFile& capture, const std::string& role)
{
    const std::string who = who_of(capture, role);
    const FrameStats stats = frame_stats(capture);
    const FileSubject subject{capture, who, stats};
    std::vector<Finding> out;
    for (const Row& row : rows()) {
        if (row.file == nullptr) {
            continue;
        }
        if (std::optional<std::string> sentence = row.file(subject)) {
            out.push_back({row.check.id, std::move(*sentence)});
        }
    }
    return out;
}

std::vector<Finding> pair_findings(const CaptureFile& hand, const CaptureFile& background)
{
    std::vector<Finding> out;
    if (std::optional<std::string> twice = one_file_twice(hand, background)) {
        // Nothing else about the pair means anything; the file's own findings once.
        out.push_back({"same-file", std::move(*twice)});
        for (Finding& f : file_findings(hand, "hand")) {
            out.push_back(std::move(f));
        }
        return out;
    }
    out = file_findings(hand, "hand");
    for (Finding& f : file_findings(background, "background")) {
        out.push_back(std::move(f));
    }
    for (const Row& row : rows()) {
        if (row.pair == nullptr) {
            continue;
        }
        if (std::optional<std::string> sentence = row.pair(hand, background)) {
            out.push_back({row.check.id, std::move(*sentence)});
        }
    }
    return out;
}

std::vector<Finding> findings(const std::vector<CaptureFile>& captures)
{
    if (captures.size() == 2) {
        return pair_findings(captures[0], captures[1]);
    }
    std::vector<Finding> out;
    for (std::size_t i = 0; i < captures.size(); ++i) {
        for (Finding& f : file_findings(captures[i], role_of(i, captures.size()))) {
            out.push_back(std::move(f));
        }
    }
    return out;
}

Finding unusable_finding(const std::string& reason)
{
    return {"unusable", reason + "."};
}

bool has_finding(const std::vector<Finding>& found, const std::string& id)
{
    return std::any_of(found.begin(), found.end(), [&id](const Finding& f) { return f.id == id; });
}

const std::vector<const char*>& frame_measure_names()
{
    static const std::vector<const char*> names = {"min", "max", "mean", "zero_bytes"};
    return names;
}

const std::vector<const char*>& pair_measure_names()
{
    static const std::vector<const char*> names = {"changed_difference", "changed_share"};
    return names;
}

std::vector<Measure> frame_measures(const CaptureFile& capture)
{
    const FrameStats s = frame_stats(capture);
    return {{"min", static_cast<double>(s.low)},
            {"max", static_cast<double>(s.high)},
            {"mean", s.mean},
            {"zero_bytes", static_cast<double>(s.zero_bytes)}};
}

std::vector<Measure> pair_measures(const CaptureFile& hand, const CaptureFile& background,
                                   const Layout& layout)
{
    const Difference d = difference(hand, background, layout);
    double inside = 0;
    if (d.changed > 0) {
        double sum = 0;
        for (std::uint32_t y = d.y0; y <= d.y1; ++y) {
            for (std::uint32_t x = d.x0; x <= d.x1; ++x) {
                sum += d.values[std::size_t{y} * layout.width + x];
            }
        }
        inside = sum / (static_cast<double>(d.x1 - d.x0 + 1) * (d.y1 - d.y0 + 1));
    }
    const double pixels = static_cast<double>(layout.width) * layout.height;
    return {{"changed_difference", inside},
            {"changed_share", static_cast<double>(d.changed) / pixels}};
}

}  // namespace inspect
