// The verdict on one run: PASS, FAIL, ABORTED or ERROR, with every reason in words, the deciding
// one first. It rests on what the station saw of the run (the tool's ending, its transcript, when
// the module left), the two capture files, the inspector's findings on them and the limits.
#ifndef STATION_VERDICT_H
#define STATION_VERDICT_H

#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "finding_reasons.h"
#include "limit_file.h"
#include "transcript.h"

namespace station {

enum class Verdict { Pass, Fail, Aborted, Error };
const char* verdict_name(Verdict verdict);

// How the tool's run ended, as the station saw it.
struct ToolEnding {
    enum class How { Exited, Signalled, NotStarted, Hung } how = How::Exited;
    int status = 0;       // Exited: the exit status; Signalled: the signal
    std::string failure;  // NotStarted: why; Hung: where it stood
    // What the run took, from the start to the reaping (wait4): wall, CPU (user + system) and
    // peak resident size.
    double wall_ms = 0;
    double cpu_ms = 0;
    long max_rss_kb = 0;
};

struct RunFacts {
    Transcript transcript;
    ToolEnding ending;
    bool operator_ended = false;  // Ctrl-C during the run
    bool transcript_cut = false;  // more output than a transcript can hold
    // When the station saw the module leave, in ms from the tool's start.
    std::optional<double> departed_ms;
    // A module other than the run's, attached before the tool had opened one ("" when none).
    std::string other_module;
    std::optional<inspect::CaptureFile> hand;
    std::optional<inspect::CaptureFile> background;
    std::string hand_unread;  // a saved capture the station could not read back: why
    std::string background_unread;
    std::vector<FoundFault> findings;  // the inspector's on the captures
    std::vector<Judged> judged;        // the limits
};

struct Judgement {
    Verdict verdict = Verdict::Error;
    std::vector<std::string> reasons;
};

Judgement decide(const RunFacts& facts);

}  // namespace station

#endif
