// What the station keeps of a run: record.json in the run's folder (the whole run: station,
// tool, module, times, steps, measures with their limits, verdict), and the one line per run of
// station.jsonl and station.csv. The record's shape is docs/station-record.schema.json.
#ifndef STATION_RECORDS_H
#define STATION_RECORDS_H

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "limit_file.h"
#include "measures.h"
#include "verdict.h"

namespace station {

// A module as the station knows it without a word to it: where it is plugged in and what the
// system read from its descriptors.
struct ModuleIdentity {
    int bus = 0;
    std::string port_path;  // the ports from the root hub: "3" or "1.4.2"
    std::uint16_t vendor = 0;
    std::uint16_t product_id = 0;
    std::string product;  // the product string, where the system keeps it ("" when not)
    std::string serial;   // the serial string, likewise
    std::string manufacturer;
    // Its address on the bus: the system gives a device a new one each time it enumerates it,
    // so a module unplugged and plugged again at once into the same port differs from itself
    // here alone (0 where the system does not say).
    int address = 0;

    // "BUS-PORTS", as Linux names a USB device: "1-4.2".
    std::string location() const;
    // Same place, same strings and same address: the same module still plugged in, not the
    // same one plugged in again.
    bool same_as(const ModuleIdentity& other) const;
    // How the operator and the run's folder name it: its serial where known, else its place.
    std::string name() const;
};

struct RunRecord {
    std::string station;  // the station's name
    std::string tool_path;
    std::string tool_version;
    std::string limits_file;
    ModuleIdentity module;
    std::string started;  // local time with its offset, ISO 8601, to the millisecond
    std::string ended;
    std::string folder;  // the run's folder relative to the station folder
    ToolEnding ending;
    Transcript transcript;
    std::vector<Measured> measured;
    std::vector<Judged> judged;
    std::vector<FoundFault> findings;  // the inspector's
    Judgement judgement;
};

constexpr int RECORD_FORMAT = 1;

nlohmann::json record_json(const RunRecord& record);
// The line of station.jsonl: what the index shows of a run (no line feed).
std::string log_json_line(const RunRecord& record);
// The line of station.csv, its fields in CSV_HEADER's order (no line feed).
extern const char* const CSV_HEADER;
std::string log_csv_line(const RunRecord& record);

// Text that the records hold as UTF-8: bytes that are not (a serial string from a module) are
// replaced by escapes, so that every record is valid JSON text.
std::string utf8_text(const std::string& text);

}  // namespace station

#endif
