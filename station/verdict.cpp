#include "verdict.h"

#include <csignal>
#include <cstring>

#include "printable_text.h"

namespace station {

const char* verdict_name(Verdict verdict)
{
    switch (verdict) {
        case Verdict::Pass: return "PASS";
        case Verdict::Fail: return "FAIL";
        case Verdict::Aborted: return "ABORTED";
        case Verdict::Error: return "ERROR";
    }
    return "ERROR";
}

namespace {

constexpr const char* NO_DEVICE = "LIBUSB_ERROR_NO_DEVICE";

const char* exchange_name(const std::string& label)
{
    for (const ExchangeStep& e : EXCHANGES) {
        if (label == e.label) {
            return e.name;
        }
    }
    return "?";
}

// A capture whose frame is not whole: absent, unsaved, without its marker, short or all zero.
bool bad_frame(const std::optional<CaptureLine>& line,
               const std::optional<inspect::CaptureFile>& capture)
{
    if (!line || !line->saved || !capture) {
        return true;
    }
    const inspect::FrameStats s = inspect::frame_stats(*capture);
    return !capture->has_marker() || s.all_zero() || s.short_frame();
}

// Where the module left, in words, from when the station saw it go.
std::string departure_from_time(const Transcript& t, double at)
{
    if (t.palm_prompt_ms < 0 || at < t.palm_prompt_ms) {
        return "unplugged before the palm prompt";
    }
    if (!t.hand || at <= t.hand->at_ms) {
        return "unplugged during the hand capture";
    }
    if (!t.background || at <= t.background->at_ms) {
        return "unplugged during the background capture";
    }
    return "unplugged after the background capture";
}

// Where the module left, in words, from the transcript alone: the first exchange the library
// found no device for, or, when that is the stop, the first capture after the last exchange that
// went through whose frame is not whole. "" when nothing says the module left.
std::string departure_from_transcript(const RunFacts& f)
{
    const Transcript& t = f.transcript;
    for (const Exchange& e : t.exchanges) {
        if (e.error != NO_DEVICE) {
            continue;
        }
        if (e.label != "stop") {
            return std::string("unplugged before the ") + exchange_name(e.label) + " command";
        }
        if (bad_frame(t.hand, f.hand)) {
            return "unplugged during the hand capture";
        }
        if (bad_frame(t.background, f.background)) {
            return "unplugged during the background capture";
        }
        return "unplugged after the background capture";
    }
    return "";
}

std::string ending_text(const ToolEnding& e)
{
    switch (e.how) {
        case ToolEnding::How::Exited:
            return "usb_ffc ended with status " + std::to_string(e.status);
        case ToolEnding::How::Signalled:
#ifdef _WIN32
            // An exception ended it: its code, as the system reports it.
            return "usb_ffc crashed: " +
                   (e.failure.empty() ? "signal " + std::to_string(e.status) : e.failure);
#else
            return "usb_ffc crashed: " + std::string(strsignal(e.status)) + " (signal " +
                   std::to_string(e.status) + ")";
#endif
        case ToolEnding::How::NotStarted: return "usb_ffc could not be started: " + e.failure;
        case ToolEnding::How::Hung:
            return "usb_ffc hung past the sequence's worst case, at " + e.failure +
                   ", and was ended";
    }
    return "";
}

// Whether the background's counter comes after the hand's (modulo the 32-bit wrap).
bool later(std::uint32_t background, std::uint32_t hand)
{
    const std::uint32_t ahead = background - hand;
    return ahead != 0 && ahead < 0x80000000U;
}

std::string limit_reason(const Judged& j)
{
    const std::string where = " (limits line " + std::to_string(j.limit.line) + ")";
    const std::string what = j.limit.kind->description;
    if (!j.value) {
        return what + ": not measured" + where;
    }
    const std::string value = number_text(*j.value);
    if (j.limit.min && *j.value < *j.limit.min) {
        return what + " " + value + " below its minimum " + number_text(*j.limit.min) + where;
    }
    return what + " " + value + " above its maximum " + number_text(*j.limit.max) + where;
}

}  // namespace

Judgement decide(const RunFacts& f)
{
    const Transcript& t = f.transcript;
    std::vector<std::string> errors;  // the station's own failures
    std::vector<std::string> fails;   // the module's

    // Which module the tool tested is not known: nothing else the run shows is the module's.
    if (!f.other_module.empty()) {
        errors.push_back("another module (" + f.other_module +
                         ") was attached before usb_ffc had opened one: which one it tested is "
                         "not known");
    }
    if (f.ending.how == ToolEnding::How::NotStarted || f.ending.how == ToolEnding::How::Hung) {
        errors.push_back(ending_text(f.ending));
    } else if (f.ending.how == ToolEnding::How::Signalled && !f.operator_ended) {
        errors.push_back(ending_text(f.ending));
    }
    if (!t.fault.empty()) {
        errors.push_back(t.fault);
    }
    if (f.transcript_cut) {
        errors.push_back("usb_ffc wrote more than a transcript holds");
    }
    if (!f.hand_unread.empty()) {
        errors.push_back("the hand capture was reported saved but cannot be read: " +
                         f.hand_unread);
    }
    if (!f.background_unread.empty()) {
        errors.push_back("the background capture was reported saved but cannot be read: " +
                         f.background_unread);
    }

    if (f.operator_ended) {
        Judgement j{Verdict::Aborted,
                    {"ended by the operator (Ctrl-C) at " + std::string(step_name(t.at))}};
        j.reasons.insert(j.reasons.end(), errors.begin(), errors.end());
        return j;
    }

    // Where the module left: from what the tool met (the first exchange with no device, the
    // frame it could not read whole), else from when the station saw it go. The tool's account
    // comes first: a hotplug event tells of a departure only once the system has dealt with it,
    // which on a loaded machine is after the tool has printed its next line.
    std::string departure = departure_from_transcript(f);
    if (departure.empty() && f.departed_ms) {
        departure = departure_from_time(t, *f.departed_ms);
    }
    if (!departure.empty()) {
        fails.push_back(departure);
    }
    if (!t.ended_early.empty()) {
        if (t.ended_early == "no device") {
            fails.push_back("usb_ffc found no module to open (no device)");
        } else {
            fails.push_back("usb_ffc could not use the module (" + printable(t.ended_early) + ")");
        }
    }
    if (f.ending.how == ToolEnding::How::Exited && f.ending.status != 0 && t.ended_early.empty()) {
        fails.push_back(ending_text(f.ending));
    }
    bool complete_run = complete(t) && t.ended_early.empty();
    if (errors.empty() && !complete(t) && f.ending.how == ToolEnding::How::Exited) {
        errors.push_back("the transcript ends early, after " + std::string(step_name(t.at)));
    }
    for (const Exchange& e : t.exchanges) {
        if (e.outcome != Exchange::Outcome::Reply) {
            fails.push_back(std::string("no reply to ") + exchange_name(e.label) + " (" + e.error +
                            ")");
        }
    }
    const auto capture_line = [&](const std::optional<CaptureLine>& line, const char* role) {
        if (line && !line->saved) {
            fails.push_back(std::string(role) + " capture not saved: " + printable(line->failure));
        }
    };
    capture_line(t.hand, "hand");
    capture_line(t.background, "background");
    for (const FoundFault& finding : f.findings) {
        fails.push_back(printable(finding.reason));
    }
    if (f.hand && f.background && f.hand->has_marker() && f.background->has_marker() &&
        f.hand->counter() != f.background->counter() &&
        !later(f.background->counter(), f.hand->counter())) {
        fails.push_back(
            "the background's frame counter (" + std::to_string(f.background->counter()) +
            ") is not later than the hand's (" + std::to_string(f.hand->counter()) + ")");
    }
    for (const Judged& j : f.judged) {
        if (!j.held) {
            fails.push_back(limit_reason(j));
        }
    }

    Judgement j;
    if (!errors.empty()) {
        j.verdict = Verdict::Error;
        j.reasons = errors;
        j.reasons.insert(j.reasons.end(), fails.begin(), fails.end());
    } else if (!fails.empty() || !complete_run) {
        j.verdict = Verdict::Fail;
        j.reasons = fails;
    } else {
        j.verdict = Verdict::Pass;
    }
    return j;
}

}  // namespace station
