// What the inspector finds wrong with captures: one table of checks, each with its id, whether it
// looks at one file or at the pair, and what it looks for. The text report, the page, the man
// page's list and the station's verdict all read this table, so that a check added here reaches
// each of them (tests/inspect hold the man page and docs/inspector.md to it).
//
// For a program beside the inspector (the station) the whole use is:
//
//     inspect::CaptureFile hand, background;            // inspect::load() each
//     for (const inspect::Finding& f : inspect::pair_findings(hand, background)) {
//         // f.id: "marker-absent", ... (the table below); f.sentence: the words of the report
//     }
//
// and the per-frame and pair measures at the end of this header.
#ifndef TOOLS_FINDINGS_H
#define TOOLS_FINDINGS_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"

namespace inspect {

// What a check looks at: each file on its own, or the hand and the background together.
enum class Scope { File, Pair };

// A check: its id (what a program or a test names it by), its scope, and what it looks for in a
// few words (the man page and docs/inspector.md list these, in this order).
struct Check {
    const char* id;
    Scope scope;
    const char* looks_for;
};

// Every check, in the order its findings are listed: the file checks for each file (the hand's,
// then the background's), then the pair checks.
const std::vector<Check>& checks();

// One fault found: the check's id and the sentence the report and the page give (a whole
// sentence that names the file and its role, or the pair).
struct Finding {
    std::string id;
    std::string sentence;
};

// "hand" or "background" for a file of a pair; "capture" for one file alone.
const char* role_of(std::size_t index, std::size_t count);

// The findings of one file in its role ("hand", "background", "capture").
std::vector<Finding> file_findings(const CaptureFile& capture, const std::string& role);

// The findings of a pair: each file's, then the pair's. The same file given twice is the one
// pair finding then, with the file's own findings once.
std::vector<Finding> pair_findings(const CaptureFile& hand, const CaptureFile& background);

// The findings of what the command line gave: one capture, or a hand and a background.
std::vector<Finding> findings(const std::vector<CaptureFile>& captures);

// A file that could not be used at all (unreadable, or not fitting the layout), as a finding:
// the reason given when it was refused, which names the file.
Finding unusable_finding(const std::string& reason);

// Whether the findings hold one of the check id.
bool has_finding(const std::vector<Finding>& found, const std::string& id);

// ---- measures ------------------------------------------------------------------------------

// A number measured on a frame or a pair, by the name a limits file gives it.
struct Measure {
    const char* name;
    double value;
};

// The names of the frame and the pair measures, in the order the functions below give them.
const std::vector<const char*>& frame_measure_names();  // min, max, mean, zero_bytes
const std::vector<const char*>& pair_measure_names();   // changed_difference, changed_share

// A frame's: its lowest, highest and mean 16-bit little-endian word and how many of its bytes
// are zero (frame_stats()).
std::vector<Measure> frame_measures(const CaptureFile& capture);

// A pair's under a layout that fits both: the mean of hand - background over the rectangle that
// holds the changed pixels (0 when nothing changed), and the share of the layout's pixels that
// changed, 0 to 1 (difference()).
std::vector<Measure> pair_measures(const CaptureFile& hand, const CaptureFile& background,
                                   const Layout& layout);

}  // namespace inspect

#endif
