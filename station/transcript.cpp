/*
 * Checks the tool's output, one line at a time, against the single order of steps a run may take.
 * take_line is a state machine on the transcript's current step: each step accepts one kind of
 * line, stores what it says and moves on. The first line that does not fit sets the fault, which
 * freezes the step, and later lines are only kept. complete then tells whether the lines reached a
 * proper end, not whether the exchanges and captures succeeded.
 */
#include "transcript.h"

#include <regex>

#include "printable_text.h"

namespace station {

// take_line picks these by index, so their order is the order of the run. Both FFC entries send
// the same command, and only the label tells their report lines apart.
const ExchangeStep EXCHANGES[4] = {
    {"ffc-pre", "== FFC before start ==", 0x6BB6B672, "FFC"},
    {"start", "== start ==", 0x6BB6B673, "start"},
    {"ffc-post", "== FFC after start ==", 0x6BB6B672, "FFC after start"},
    {"stop", "== stop ==", 0x6BB6B674, "stop"},
};

namespace {

const char* const PALM_PROMPT = ">>> 手掌放镜头前,回车抓帧";
const char* const AWAY_PROMPT = ">>> 移开,3 秒后抓背景";

// The tool's report forms. The label and the error names hold no spaces or brackets; a path
// may hold anything but a line feed, so the capture forms anchor on their fixed ends.
const std::regex& reply_form()
{
    // Compiled once, on first use. With regex_match the whole line has to fit: "[start] cmd
    // 6bb6b673 -> 6bb6b673 (64 bytes)" gives the label, the command, the reply and 64, while
    // upper-case hex digits do not match.
    static const std::regex form(
        R"(\[([a-z-]+)\] cmd ([0-9a-f]{8}) -> ([0-9a-f]{8}) \((-?[0-9]{1,10}) bytes\))");
    return form;
}
const std::regex& write_failed_form()
{
    static const std::regex form(R"(\[([a-z-]+)\] WRITE ([0-9a-f]{8}) failed: ([A-Z0-9_]+))");
    return form;
}
const std::regex& read_failed_form()
{
    static const std::regex form(R"(\[([a-z-]+)\] READ after ([0-9a-f]{8}): ([A-Z0-9_]+))");
    return form;
}
const std::regex& saved_form()
{
    // The last "(cnt=N)" is the counter, whatever the path holds: "saved a (cnt=1) (cnt=7)" gives
    // the path "a (cnt=1)" and the counter 7.
    static const std::regex form(R"(saved (.+) \(cnt=([0-9]{1,10})\))");
    return form;
}
const std::regex& save_failed_form()
{
    // Serves only to recognise such a line. Where the path ends is ambiguous here, so read_capture
    // compares with the expected path instead.
    static const std::regex form(R"(save (.+?) failed: (.+))");
    return form;
}
const std::regex& early_end_form()
{
    static const std::regex form(
        R"(no device|libusb init failed: [A-Z0-9_]+|claim interface 0 failed: [A-Z0-9_]+)");
    return form;
}

std::uint32_t hex_word(const std::string& digits)
{
    // The forms pass exactly eight hex digits, so the conversion cannot throw and the value fits
    // in 32 bits.
    return static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16));
}

// Whether the line could stand anywhere in a transcript, whatever the current step; fault chooses
// its message by this.
bool known_form(const std::string& line)
{
    for (const ExchangeStep& e : EXCHANGES) {
        if (line == e.heading) {
            return true;
        }
    }
    return line == PALM_PROMPT || line == AWAY_PROMPT || std::regex_match(line, reply_form()) ||
           std::regex_match(line, write_failed_form()) ||
           std::regex_match(line, read_failed_form()) || std::regex_match(line, saved_form()) ||
           std::regex_match(line, save_failed_form()) || std::regex_match(line, early_end_form());
}

// One exchange's report line for the exchange expected; false when the line is not it.
bool read_exchange(const std::string& line, const ExchangeStep& expected, double at_ms,
                   Exchange& out)
{
    std::smatch m;
    if (std::regex_match(line, m, reply_form())) {
        out.outcome = Exchange::Outcome::Reply;
        out.reply = hex_word(m[3]);
        const long long bytes = std::stoll(m[4]);
        // The form lets through a sign and ten digits, so the range is checked here. On false, out
        // may be partly filled, and take_line discards it.
        if (bytes < 0 || bytes > 4096) {
            return false;
        }
        out.bytes = static_cast<int>(bytes);
    } else if (std::regex_match(line, m, write_failed_form())) {
        out.outcome = Exchange::Outcome::WriteFailed;
        out.error = m[3];
    } else if (std::regex_match(line, m, read_failed_form())) {
        out.outcome = Exchange::Outcome::ReadFailed;
        out.error = m[3];
    } else {
        return false;
    }
    out.label = m[1];
    out.command = hex_word(m[2]);
    out.at_ms = at_ms;
    return out.label == expected.label && out.command == expected.command;
}

// One capture's report line naming path; false when the line is not it.
bool read_capture(const std::string& line, const std::string& path, double at_ms, CaptureLine& out)
{
    std::smatch m;
    // "saved PATH (cnt=N)" first: a path may itself hold " failed: ".
    if (std::regex_match(line, m, saved_form()) && m[1] == path) {
        const unsigned long long counter = std::stoull(m[2]);
        // Ten digits reach 9999999999, beyond the 4294967295 that a 32-bit counter holds.
        if (counter > 0xFFFFFFFFULL) {
            return false;
        }
        out.saved = true;
        out.counter = static_cast<std::uint32_t>(counter);
    } else if (line.rfind("save " + path + " failed: ", 0) == 0) {
        out.saved = false;
        out.failure = line.substr(("save " + path + " failed: ").size());
    } else {
        return false;
    }
    out.path = path;
    out.at_ms = at_ms;
    return true;
}

void fault(Transcript& t, const std::string& line)
{
    const std::string quoted = "\"" + printable(line) + "\"";
    std::smatch m;
    // The expected path was already refused by read_capture, so a well-formed capture line at
    // either prompt is taken to name another one.
    if ((t.at == Step::PalmPrompt || t.at == Step::AwayPrompt) &&
        (std::regex_match(line, m, saved_form()) ||
         std::regex_match(line, m, save_failed_form()))) {
        // A build of the tool that writes elsewhere: its captures are not this run's.
        t.fault = "the tool wrote a capture outside the run's folder: " + quoted;
    } else if (!known_form(line)) {
        t.fault = "a transcript line the station does not know: " + quoted;
    } else {
        // The step has not moved on a refused line, so it names the last one accepted: a stop
        // heading right after the start exchange is reported as "after the start exchange".
        t.fault = "a transcript line out of its place: " + quoted + " after " + step_name(t.at);
    }
}

}  // namespace

const char* step_name(Step step)
{
    switch (step) {
        case Step::Started: return "the start";
        case Step::FfcPreHeading: return "the FFC heading";
        case Step::FfcPre: return "the FFC exchange";
        case Step::StartHeading: return "the start heading";
        case Step::Start: return "the start exchange";
        case Step::FfcPostHeading: return "the second FFC heading";
        case Step::FfcPost: return "the second FFC exchange";
        case Step::PalmPrompt: return "the palm prompt";
        case Step::HandCapture: return "the hand capture";
        case Step::AwayPrompt: return "the step-away prompt";
        case Step::BackgroundCapture: return "the background capture";
        case Step::StopHeading: return "the stop heading";
        case Step::Stop: return "the stop exchange";
        case Step::Ended: return "the tool's ending";
    }
    return "?";
}

void take_line(Transcript& t, const std::string& line, double at_ms, const std::string& hand_path,
               const std::string& background_path)
{
    // Kept before the fault is looked at, so the lines stay whole even when reading has stopped.
    t.lines.push_back(line);
    if (!t.fault.empty()) {
        return;
    }
    const auto heading = [&](int exchange, Step next) {
        if (line == EXCHANGES[exchange].heading) {
            t.at = next;
            return true;
        }
        return false;
    };
    // A failed write or read moves the step on just as a reply does; the outcome is stored for
    // others to judge. Exchanges are appended in the order of EXCHANGES.
    const auto exchange = [&](int index, Step next) {
        Exchange e;
        if (read_exchange(line, EXCHANGES[index], at_ms, e)) {
            t.exchanges.push_back(e);
            t.at = next;
            return true;
        }
        return false;
    };
    bool ok = false;
    switch (t.at) {
        case Step::Started:
            ok = heading(0, Step::FfcPreHeading);
            // Only before the first heading may the tool give up with one of these lines; later on
            // the same line is a fault.
            if (!ok && std::regex_match(line, early_end_form())) {
                t.ended_early = line;
                t.at = Step::Ended;
                ok = true;
            }
            break;
        case Step::FfcPreHeading: ok = exchange(0, Step::FfcPre); break;
        case Step::FfcPre: ok = heading(1, Step::StartHeading); break;
        case Step::StartHeading: ok = exchange(1, Step::Start); break;
        case Step::Start: ok = heading(2, Step::FfcPostHeading); break;
        case Step::FfcPostHeading: ok = exchange(2, Step::FfcPost); break;
        case Step::FfcPost:
            ok = line == PALM_PROMPT;
            if (ok) {
                t.at = Step::PalmPrompt;
                t.palm_prompt_ms = at_ms;
            }
            break;
        case Step::PalmPrompt: {
            CaptureLine c;
            // A failed save of the expected path also passes this step, with saved false and the
            // reason kept.
            ok = read_capture(line, hand_path, at_ms, c);
            if (ok) {
                t.hand = c;
                t.at = Step::HandCapture;
            }
            break;
        }
        case Step::HandCapture:
            ok = line == AWAY_PROMPT;
            if (ok) {
                t.at = Step::AwayPrompt;
                t.away_prompt_ms = at_ms;
            }
            break;
        case Step::AwayPrompt: {
            CaptureLine c;
            ok = read_capture(line, background_path, at_ms, c);
            if (ok) {
                t.background = c;
                t.at = Step::BackgroundCapture;
            }
            break;
        }
        case Step::BackgroundCapture: ok = heading(3, Step::StopHeading); break;
        case Step::StopHeading: ok = exchange(3, Step::Stop); break;
        // Nothing may follow the stop exchange or an early end, so any further line, even an empty
        // one, is a fault.
        case Step::Stop:
        case Step::Ended: ok = false; break;
    }
    if (!ok) {
        fault(t, line);
    }
}

bool complete(const Transcript& t)
{
    // An early end counts as complete too; ended_early tells it from a full run.
    return t.fault.empty() && (t.at == Step::Stop || t.at == Step::Ended);
}

}  // namespace station
