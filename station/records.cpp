/*
 * Turns a finished RunRecord into its kept forms: the full JSON object of record_json(), and the
 * one-line JSON and CSV entries of the logs. Small helpers each build one part, and record_json()
 * and log_json_line() share those for the module and the reasons. The module's descriptor strings,
 * the reasons and the transcript lines go through utf8_text() on the way, because the JSON
 * library's dump() throws on bytes that are not UTF-8. Nothing here writes a file or alters the
 * record.
 */
#include "records.h"

#include <cmath>

#include "printable_text.h"

namespace station {

std::string ModuleIdentity::location() const
{
    return std::to_string(bus) + "-" + port_path;
}

// Vendor, product id and manufacturer are not compared. The address tells a replug apart: a module
// at 1-4.2 that goes from address 7 to 8 is no longer the same, though its serial and port still
// match.
bool ModuleIdentity::same_as(const ModuleIdentity& other) const
{
    return bus == other.bus && port_path == other.port_path && address == other.address &&
           serial == other.serial && product == other.product;
}

std::string ModuleIdentity::name() const
{
    return serial.empty() ? location() : serial;
}

std::string utf8_text(const std::string& text)
{
    // printable() keeps UTF-8 and escapes the rest; the JSON writer escapes what JSON needs.
    return printable(text);
}

namespace {

const char* exchange_outcome(const Exchange& e)
{
    switch (e.outcome) {
        case Exchange::Outcome::Reply: return "reply";
        case Exchange::Outcome::WriteFailed: return "write failed";
        case Exchange::Outcome::ReadFailed: return "read failed";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

// Lists the sequence in a fixed order, whatever the transcript holds: three exchanges, the palm
// prompt, two captures, the last exchange. A step the run did not get to is listed as "not
// reached", so each record has the same seven entries. EXCHANGES must hold at least four.
nlohmann::json steps_json(const Transcript& t)
{
    nlohmann::json steps = nlohmann::json::array();
    const auto exchange = [&](std::size_t index) {
        nlohmann::json s = {{"step", EXCHANGES[index].label}};
        // Matched by label, not by position, since a run that stopped early may hold fewer
        // exchanges than EXCHANGES. The first match is returned.
        for (const Exchange& e : t.exchanges) {
            if (e.label == EXCHANGES[index].label) {
                s["outcome"] = exchange_outcome(e);
                s["at_ms"] = static_cast<std::int64_t>(e.at_ms);
                s["command"] = e.command;
                if (e.outcome == Exchange::Outcome::Reply) {
                    s["reply"] = e.reply;
                    s["reply_bytes"] = e.bytes;
                } else {
                    s["error"] = e.error;
                }
                return s;
            }
        }
        s["outcome"] = "not reached";
        return s;
    };
    const auto capture = [&](const char* name, const std::optional<CaptureLine>& c) {
        nlohmann::json s = {{"step", name}};
        if (!c) {
            s["outcome"] = "not reached";
        } else {
            // A capture that was not saved still has its time; the failure text takes the
            // counter's place.
            s["outcome"] = c->saved ? "saved" : "not saved";
            s["at_ms"] = static_cast<std::int64_t>(c->at_ms);
            if (c->saved) {
                s["counter"] = c->counter;
            } else {
                s["error"] = utf8_text(c->failure);
            }
        }
        return s;
    };
    steps.push_back(exchange(0));
    steps.push_back(exchange(1));
    steps.push_back(exchange(2));
    nlohmann::json palm = {{"step", "palm prompt"}};
    // A negative time means that the prompt was not shown; 0 counts as shown.
    if (t.palm_prompt_ms >= 0) {
        palm["outcome"] = "shown";
        palm["at_ms"] = static_cast<std::int64_t>(t.palm_prompt_ms);
    } else {
        palm["outcome"] = "not reached";
    }
    steps.push_back(palm);
    steps.push_back(capture("hand capture", t.hand));
    steps.push_back(capture("background capture", t.background));
    steps.push_back(exchange(3));
    return steps;
}

// A whole number as a JSON integer (a pixel value, a count, a reply word), else a number.
nlohmann::json value_json(const std::optional<double>& v)
{
    if (!v) {
        return nullptr;
    }
    // Below 9e15 a double holds every whole number exactly (the bound is 2^53, about 9.007e15):
    // 12.0 is written as 12, while 12.5 stays 12.5. NaN fails the first test and infinity the
    // second, so neither reaches the cast, which would be undefined for them.
    if (*v == std::floor(*v) && std::fabs(*v) < 9e15) {
        return static_cast<std::int64_t>(*v);
    }
    return *v;
}

// Walks the measured values and joins each with its limit by comparing the kinds. A measure
// without a limit keeps "not limited" and has no min, max or limits_line.
nlohmann::json measures_json(const RunRecord& r)
{
    nlohmann::json all = nlohmann::json::array();
    for (const Measured& m : r.measured) {
        nlohmann::json one = {{"name", m.kind->name},
                              {"description", m.kind->description},
                              {"value", value_json(m.value)},
                              {"outcome", "not limited"}};
        for (const Judged& j : r.judged) {
            if (j.limit.kind == m.kind) {
                one["min"] = value_json(j.limit.min);
                one["max"] = value_json(j.limit.max);
                one["limits_line"] = j.limit.line;
                // A limit that did not hold is split in two: "failed" where there was a value to
                // judge, "not measured" where there was none.
                one["outcome"] = j.held ? "held" : (j.value ? "failed" : "not measured");
            }
        }
        all.push_back(one);
    }
    return all;
}

nlohmann::json findings_json(const RunRecord& r)
{
    nlohmann::json all = nlohmann::json::array();
    for (const FoundFault& f : r.findings) {
        all.push_back({{"check", f.id},
                       {"capture", f.role},
                       {"reason", utf8_text(f.reason)},
                       {"sentence", utf8_text(f.sentence)}});
    }
    return all;
}

nlohmann::json module_json(const ModuleIdentity& m)
{
    return {{"bus", m.bus},
            {"port_path", m.port_path},
            {"location", m.location()},
            {"vendor_id", m.vendor},
            {"product_id", m.product_id},
            {"product", utf8_text(m.product)},
            {"manufacturer", utf8_text(m.manufacturer)},
            {"serial", utf8_text(m.serial)}};
}

// The status field is the exit status or the signal number, depending on how the tool ended. A
// tool that was not started has no times or memory to tell, so that case returns before they are
// added.
nlohmann::json ending_json(const ToolEnding& e)
{
    nlohmann::json j;
    switch (e.how) {
        case ToolEnding::How::Exited: j = {{"how", "exited"}, {"status", e.status}}; break;
        case ToolEnding::How::Signalled: j = {{"how", "signal"}, {"signal", e.status}}; break;
        case ToolEnding::How::NotStarted:
            return {{"how", "not started"}, {"error", utf8_text(e.failure)}};
        case ToolEnding::How::Hung: j = {{"how", "hung"}, {"error", utf8_text(e.failure)}}; break;
    }
    j["wall_ms"] = static_cast<std::int64_t>(e.wall_ms);
    j["cpu_ms"] = static_cast<std::int64_t>(e.cpu_ms);
    j["max_rss_kb"] = e.max_rss_kb;
    return j;
}

nlohmann::json reasons_json(const Judgement& j)
{
    nlohmann::json reasons = nlohmann::json::array();
    for (const std::string& r : j.reasons) {
        reasons.push_back(utf8_text(r));
    }
    return reasons;
}

// A field of the CSV log, quoted. One that a spreadsheet would take for a formula (a serial
// string "=cmd|..." from a module) is kept as text by a leading apostrophe.
std::string csv_field(const std::string& text)
{
    std::string out = "\"";
    // Only the first character decides: =1+1 is kept as '=1+1, while a=1 stays as it is.
    if (!text.empty() && std::string("=+-@").find(text[0]) != std::string::npos) {
        out += '\'';
    }
    for (const char c : text) {
        out += c;
        // A quote inside a quoted CSV field is written twice, or it would end the field: a"b
        // becomes "a""b".
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

std::string joined_reasons(const Judgement& j)
{
    std::string all;
    for (const std::string& r : j.reasons) {
        // No separator while nothing has been gathered, so reasons a and b give "a; b".
        all += (all.empty() ? "" : "; ") + utf8_text(r);
    }
    return all;
}

}  // namespace

nlohmann::json record_json(const RunRecord& r)
{
    nlohmann::json transcript = nlohmann::json::array();
    for (const std::string& line : r.transcript.lines) {
        transcript.push_back(utf8_text(line));
    }
    // The library takes a braced list of pairs that each begin with a string as an object, which
    // gives the nested braces their shape. The names under "files" are fixed and are listed even
    // when the run did not reach the step concerned.
    return {{"format", RECORD_FORMAT},
            {"station", utf8_text(r.station)},
            {"station_version", USB_FFC_VERSION},
            {"tool", {{"path", utf8_text(r.tool_path)}, {"version", utf8_text(r.tool_version)}}},
            {"limits_file", r.limits_file.empty() ? nlohmann::json(nullptr)
                                                  : nlohmann::json(utf8_text(r.limits_file))},
            {"module", module_json(r.module)},
            {"start", r.started},
            {"end", r.ended},
            {"folder", utf8_text(r.folder)},
            {"verdict", verdict_name(r.judgement.verdict)},
            {"reasons", reasons_json(r.judgement)},
            {"tool_ending", ending_json(r.ending)},
            {"steps", steps_json(r.transcript)},
            {"measures", measures_json(r)},
            {"findings", findings_json(r)},
            {"files",
             {{"hand", "f2_hand.bin"},
              {"background", "f2_bg.bin"},
              {"transcript", "transcript.txt"},
              {"page", "page.html"}}},
            {"transcript", transcript}};
}

std::string log_json_line(const RunRecord& r)
{
    const nlohmann::json line = {{"format", RECORD_FORMAT},
                                 {"start", r.started},
                                 {"end", r.ended},
                                 {"station", utf8_text(r.station)},
                                 {"module", module_json(r.module)},
                                 {"verdict", verdict_name(r.judgement.verdict)},
                                 {"reasons", reasons_json(r.judgement)},
                                 {"folder", utf8_text(r.folder)}};
    // Without an indent dump() gives a single line, and it escapes a line feed inside a string;
    // the log needs both to hold one run per line.
    return line.dump();
}

const char* const CSV_HEADER = "start,end,station,location,serial,product,verdict,reasons,folder";

// The nine fields must stay in CSV_HEADER's order, so a new one goes into both at the same place.
// Each passes through csv_field(), so a comma in a reason does not start a new column.
std::string log_csv_line(const RunRecord& r)
{
    return csv_field(r.started) + "," + csv_field(r.ended) + "," + csv_field(utf8_text(r.station)) +
           "," + csv_field(r.module.location()) + "," + csv_field(utf8_text(r.module.serial)) +
           "," + csv_field(utf8_text(r.module.product)) + "," +
           csv_field(verdict_name(r.judgement.verdict)) + "," +
           csv_field(joined_reasons(r.judgement)) + "," + csv_field(utf8_text(r.folder));
}

}  // namespace station
