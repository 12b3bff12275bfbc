// The transcript of one run of usb_ffc as the station reads it: each line in one of the tool's
// report forms, in the one order the capture sequence prints them. A line of another form, or
// one where another line belongs, is kept as the station's own failure: the station judges only
// what it understands.
#ifndef STATION_TRANSCRIPT_H
#define STATION_TRANSCRIPT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace station {

// The command exchanges, in the order the tool makes them.
struct ExchangeStep {
    const char* label;      // as the tool prints it: "ffc-pre"
    const char* heading;    // the line printed before it
    std::uint32_t command;  // the command word it sends
    const char* name;       // how a reason names the exchange: "FFC"
};
extern const ExchangeStep EXCHANGES[4];

struct Exchange {
    enum class Outcome { Reply, WriteFailed, ReadFailed } outcome = Outcome::Reply;
    std::string label;
    std::uint32_t command = 0;
    std::uint32_t reply = 0;  // Outcome::Reply
    int bytes = 0;            // Outcome::Reply: reply bytes received
    std::string error;        // a failure: the library's error name
    double at_ms = 0;         // when the line came, from the tool's start
};

struct CaptureLine {
    bool saved = false;
    std::string path;
    std::uint32_t counter = 0;  // saved
    std::string failure;        // not saved: the tool's reason
    double at_ms = 0;
};

// Where a run stands, by the last line read: each step of the capture sequence in order.
enum class Step {
    Started,        // nothing read yet
    FfcPreHeading,  // "== FFC before start =="
    FfcPre,         // its exchange
    StartHeading,
    Start,
    FfcPostHeading,
    FfcPost,
    PalmPrompt,   // waiting for the operator's Enter, then the hand capture
    HandCapture,  // its report line
    AwayPrompt,   // the 3 s wait and the background capture
    BackgroundCapture,
    StopHeading,
    Stop,   // the last line of a whole run
    Ended,  // "no device", a failed init or claim: the run ended before the sequence
};
const char* step_name(Step step);

struct Transcript {
    std::vector<std::string> lines;
    Step at = Step::Started;
    double palm_prompt_ms = -1;  // when the palm prompt came
    double away_prompt_ms = -1;
    std::vector<Exchange> exchanges;  // in the tool's order
    std::optional<CaptureLine> hand;
    std::optional<CaptureLine> background;
    // The tool's own line of an ending before the sequence ("no device", ...), as printed.
    std::string ended_early;
    // The first line the station does not know, or one out of its place; "" while all are
    // known. Once set, later lines are kept but not read.
    std::string fault;
};

// Reads one line of the transcript (without its line feed) that came at_ms after the tool
// started. hand_path and background_path: the capture paths the tool must report.
void take_line(Transcript& transcript, const std::string& line, double at_ms,
               const std::string& hand_path, const std::string& background_path);

// Whether the transcript holds the whole sequence (or a whole early ending).
bool complete(const Transcript& transcript);

}  // namespace station

#endif
