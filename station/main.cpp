// ffc_station: tests camera modules one after another. For each: wait for exactly one module,
// check that its records can be written, run the unchanged usb_ffc on it in the run's own
// folder, judge the run, keep its records, and wait for the module to be unplugged.
#include <cstdio>
#include <ctime>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "command_line.h"
#include "console.h"
#include "index_page.h"
#include "limit_file.h"
#include "module_access.h"
#include "modules.h"
#include "options.h"
#include "finding_reasons.h"
#include "printable_text.h"
#include "records.h"
#include "run_page.h"
#include "signals.h"
#include "station_log.h"
#include "system.h"
#include "tool_child.h"
#include "verdict.h"
#include "whole_file.h"

using namespace station;

namespace {

constexpr int EXIT_ENDED = 0;
constexpr int EXIT_CANNOT_GO_ON = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_ABORTED = 130;

void tell(const std::string& line)
{
    say_line("ffc_station: " + line);
}

// Local time with its offset, to the millisecond: "2026-12-29T18:05:01.123+0000".
std::string iso_time(std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() %
        1000;
    std::tm local{};
    std::string zone;
    local_time(seconds, local, zone);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03d%s", date, static_cast<int>(ms), zone.c_str());
    return text;
}

std::string strftime_text(std::chrono::system_clock::time_point when, const char* format)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    std::string zone;
    local_time(seconds, local, zone);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

// The most characters of a module's name in its run's folder name.
constexpr std::size_t MODULE_FILE_NAME_LEN = 64;

// A module's name as a file name: letters, digits, '.', '_' and '-', at most
// MODULE_FILE_NAME_LEN of them.
std::string file_name_of(const std::string& name)
{
    std::string out;
    for (const char c : name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        out += keep ? c : '_';
        if (out.size() == MODULE_FILE_NAME_LEN) {
            break;
        }
    }
    if (out.empty() || out[0] == '.') {
        out.insert(0, "m");
    }
    return out;
}

// A folder of the station's own under parent: made here, or one that stands there as a real
// folder (never a symbolic link). False with the reason.
bool own_folder(const std::string& path, std::string& error)
{
    bool already = false;
    std::string reason;
    if (make_folder(path, already, reason)) {
        return true;
    }
    if (!already) {
        error = printable(path) + ": cannot be made: " + reason;
        return false;
    }
    if (!is_real_folder(path)) {
        error = printable(path) + ": stands there and is not a folder";
        return false;
    }
    if (!may_write_in(path, reason)) {
        error = printable(path) + ": cannot be written: " + reason;
        return false;
    }
    return true;
}

struct Station {
    Options options;
    Limits limits;
    std::string folder;  // absolute, as the system names it
    std::string tool;
    std::string tool_version;
    std::string name;
    ModuleWatch watch;

    std::string jsonl() const { return folder + "/station.jsonl"; }
    std::string csv() const { return folder + "/station.csv"; }
    std::string index() const { return folder + "/index.html"; }
};

// The usb_ffc to run, as an absolute path (the tool starts in the run's folder, where a relative
// one would name nothing): --tool (a path, or a name on the PATH), or the one beside
// ffc_station, or the PATH's.
std::string find_tool(const std::string& given)
{
    std::string tool = given;
    if (tool.empty()) {
        const std::string own = own_folder_name();
        const std::string beside = own + TOOL_FILE_NAME;
        tool = !own.empty() && is_program(beside) ? beside : TOOL_FILE_NAME;
    }
    if (!names_a_path(tool)) {
        const std::string found = on_path(tool);
        tool = found.empty() ? tool : found;
    }
    std::string real;
    std::string reason;
    if (absolute_name(tool, real, reason)) {
        return real;
    }
    return tool;  // ask_tool says what is wrong with it
}

// The tool answers, and is a build that writes its captures into the folder it is started in
// (its --help names the capture files as it would write them from there).
bool check_tool(Station& s, std::string& error)
{
    std::string version;
    if (!ask_tool(s.tool, {"--version"}, s.folder, version, error)) {
        error = printable(s.tool) + " --version: " + error;
        return false;
    }
    while (!version.empty() && version.back() == '\n') {
        version.pop_back();
    }
    s.tool_version = version;
    std::string help;
    if (!ask_tool(s.tool, {"--help"}, s.folder, help, error)) {
        error = printable(s.tool) + " --help: " + error;
        return false;
    }
    const std::string here = "\n  " + s.folder + "/f2_hand.bin\n";
    if (help.find(here) == std::string::npos) {
#ifdef _WIN32
        // The tool writes into its temporary folder, which the station points at the folder it
        // starts it in; a build with a folder of its own does not.
        error = printable(s.tool) +
                " does not write its captures into its temporary folder (its --help names other "
                "paths): build it without -DUSB_FFC_OUTPUT_DIR, as the zip's is, or give --tool";
#else
        error = printable(s.tool) +
                " does not write its captures into the folder it is started in (its --help "
                "names other paths): build it with -DUSB_FFC_OUTPUT_IN_CURRENT_DIR=ON, as the "
                "Debian package does, or give --tool";
#endif
        return false;
    }
    return true;
}

#ifdef _WIN32
// The most characters a run puts below the station folder (make_run_folder): its folder,
// "/DATE/TIME-MODULE-NN", and in it the longest name written there, the new file of the
// transcript before it is renamed (whole_file.h: ".transcript.txt.PID.RANDOM.tmp", a process
// id of up to 10 digits and 8 hex digits); the tool's new captures' names are shorter.
constexpr std::size_t RUN_PATH_LEN = sizeof "/YYYY-MM-DD/HHMMSS-" - 1 + MODULE_FILE_NAME_LEN +
                                     sizeof "-99" - 1 +
                                     sizeof "/.transcript.txt.4294967295.ffffffff.tmp" - 1;
#endif

bool set_up(Station& s, std::string& error, int& status)
{
    status = EXIT_CANNOT_GO_ON;
    if (!s.options.limits.empty() && !load_limits(s.options.limits, s.limits, error)) {
        status = EXIT_USAGE;
        return false;
    }
#ifdef _WIN32
    // Refused before anything is made: the first run would find out too late.
    std::string full;
    std::string why;
    if (absolute_name(s.options.folder, full, why) && !room_below(full, RUN_PATH_LEN, error)) {
        error = printable(error);
        return false;
    }
#endif
    if (!own_folder(s.options.folder, error)) {
        return false;
    }
    std::string reason;
    if (!absolute_name(s.options.folder, s.folder, reason)) {
        error = printable(s.options.folder) + ": " + reason;
        return false;
    }
    for (const std::string& log : {s.jsonl(), s.csv()}) {
        if (!can_append(log, error)) {
            return false;
        }
    }
    if (!whole_file::can_replace(s.index(), error)) {
        return false;
    }
    s.tool = find_tool(s.options.tool);
    if (!check_tool(s, error)) {
        return false;
    }
    s.name = s.options.name;
    if (s.name.empty()) {
        s.name = host_name();
        s.name = s.name.empty() ? "station" : s.name;
    }
    return s.watch.start(s.options.poll, error);
}

std::string names_of(const std::vector<ModuleIdentity>& modules)
{
    std::string all;
    for (const ModuleIdentity& m : modules) {
        all += (all.empty() ? "" : ", ") + printable(m.name()) +
               (m.serial.empty() ? "" : " at " + m.location());
    }
    return all;
}

// Tells the operator once that the system's hotplug events do not come.
void said_fall_back(Station& s)
{
    if (s.watch.fell_back()) {
        tell("no hotplug events come here: looking for modules every 100 ms");
    }
}

// Waits until exactly one module is attached; false when a signal came first.
bool wait_for_one(Station& s, ModuleIdentity& module)
{
    for (;;) {
        if (stop_signal() != 0) {
            return false;
        }
        if (s.watch.changed() || !s.watch.hotplug()) {
            const std::vector<ModuleIdentity> found = s.watch.modules();
            said_fall_back(s);
            if (found.size() == 1) {
                end_live();
                module = found[0];
                return true;
            }
            if (found.size() > 1) {
                live(std::to_string(found.size()) + " modules attached (" + names_of(found) +
                     "): unplug all but one");
            } else {
                live("waiting for a module (vendor 833c); Ctrl-C ends");
            }
        } else if (on_terminal()) {
            live("waiting for a module (vendor 833c); Ctrl-C ends");
        }
        s.watch.wait(250, stop_fd());
    }
}

// Waits until module is no longer attached; false when a signal came first.
bool wait_for_unplug(Station& s, const ModuleIdentity& module)
{
    for (;;) {
        if (stop_signal() != 0) {
            return false;
        }
        bool present = false;
        if (s.watch.changed() || !s.watch.hotplug()) {
            for (const ModuleIdentity& m : s.watch.modules()) {
                present = present || m.same_as(module);
            }
            said_fall_back(s);
            if (!present) {
                end_live();
                return true;
            }
        }
        live("unplug module " + printable(module.name()) + "; Ctrl-C ends");
        s.watch.wait(250, stop_fd());
    }
}

// The run's folder, made new: DATE/TIME-MODULE, with -2, -3, ... when that stands already.
bool make_run_folder(const Station& s, const ModuleIdentity& module,
                     std::chrono::system_clock::time_point when, std::string& relative,
                     std::string& error)
{
    const std::string date = strftime_text(when, "%Y-%m-%d");
    if (!own_folder(s.folder + "/" + date, error)) {
        return false;
    }
    const std::string base =
        date + "/" + strftime_text(when, "%H%M%S") + "-" + file_name_of(module.name());
    for (int n = 1; n < 100; ++n) {
        relative = n == 1 ? base : base + "-" + std::to_string(n);
        bool already = false;
        std::string reason;
        if (make_folder(s.folder + "/" + relative, already, reason)) {
            return true;
        }
        if (!already) {
            error = printable(s.folder + "/" + relative) + ": cannot be made: " + reason;
            return false;
        }
    }
    error = printable(s.folder + "/" + base) + ": 99 runs in one second";
    return false;
}

// A capture the tool reported saved, read back; none (and why, in unread) when it cannot be.
std::optional<inspect::CaptureFile> read_capture(const std::optional<CaptureLine>& line,
                                                 const std::string& path, const char* shown,
                                                 std::string& unread)
{
    if (!line || !line->saved) {
        return std::nullopt;
    }
    inspect::CaptureFile capture;
    std::string error;
    if (!inspect::load(path, capture, error)) {
        unread = error;
        return std::nullopt;
    }
    capture.path = shown;
    return capture;
}

// Writes the run's files, then its log lines, then the index. False with the reason.
bool keep_records(const Station& s, const RunRecord& record, const std::string& run_folder,
                  const std::string& transcript, const std::optional<inspect::CaptureFile>& hand,
                  const std::optional<inspect::CaptureFile>& background, std::string& error)
{
    if (!whole_file::write_whole(run_folder + "/transcript.txt", transcript, error) ||
        !whole_file::write_whole(run_folder + "/record.json", record_json(record).dump(2) + "\n",
                                 error) ||
        !whole_file::write_whole(run_folder + "/page.html", run_page(record, hand, background),
                                 error) ||
        !sync_folder(run_folder, error) ||
        !sync_folder(run_folder.substr(0, run_folder.rfind('/')), error) ||
        !sync_folder(s.folder, error)) {
        return false;
    }
    if (!append_line(s.jsonl(), "", log_json_line(record), error) ||
        !append_line(s.csv(), CSV_HEADER, log_csv_line(record), error)) {
        return false;
    }
    // The index can always be made again from the log: a failure here loses no record.
    std::string index_error;
    if (!write_index(s.jsonl(), s.index(), s.name, index_error)) {
        tell("index.html not updated: " + index_error);
    }
    return true;
}

// Whether the run's records can be written now; the reason in error when not.
bool records_writable(const Station& s, std::string& error)
{
    return can_append(s.jsonl(), error) && can_append(s.csv(), error) &&
           whole_file::can_replace(s.index(), error);
}

// What test_module returns when no run was made: the station waits for exactly one module again.
constexpr int NOT_RUN = -2;

// Whether module is still the only one attached, by a look after the wait for its node: the tool
// opens the first module in the library's list, which lists the newest first, so a module
// plugged meanwhile is the one it would test while the record named this one.
bool still_alone(Station& s, const ModuleIdentity& module)
{
    const std::vector<ModuleIdentity> found = s.watch.modules_afresh();
    if (found.size() == 1 && found[0].same_as(module)) {
        return true;
    }
    tell("module " + printable(module.name()) + " NOT started: " +
         (found.empty()
              ? std::string("no module attached now")
              : std::to_string(found.size()) + (found.size() == 1 ? " module" : " modules") +
                    " attached now (" + names_of(found) + ")"));
    return false;
}

// One module: its run, verdict and records. Returns -1 to go on (the module is to be unplugged),
// NOT_RUN when it was not run, else the exit status.
int test_module(Station& s, const ModuleIdentity& module)
{
    const auto started = std::chrono::system_clock::now();
    std::string relative;
    std::string error;
    tell("module " + printable(module.name()) +
         (module.serial.empty() ? "" : " at " + module.location()) +
         (module.product.empty() ? "" : " (" + printable(module.product) + ")"));
    if (!records_writable(s, error)) {
        tell("module NOT tested, its records could not be written: " + error);
        return -1;
    }
    const NodeAccess access = wait_for_access(s.watch, module, s.options.access_wait_s * 1000);
    switch (access.outcome) {
        case NodeAccess::Outcome::Open: break;
        case NodeAccess::Outcome::Closed:
            tell("module " + printable(module.name()) + " NOT started: " + closed_reason(access));
            tell("  " + closed_remedy());
            break;
        case NodeAccess::Outcome::Gone:
            tell("module " + printable(module.name()) + " left before its run started");
            return NOT_RUN;
        case NodeAccess::Outcome::Stopped: tell("ended"); return EXIT_ENDED;
    }
    if (access.outcome == NodeAccess::Outcome::Open && !still_alone(s, module)) {
        return NOT_RUN;
    }
    if (!make_run_folder(s, module, started, relative, error)) {
        tell("module NOT tested, its records could not be written: " + error);
        return -1;
    }
    const std::string run_folder = s.folder + "/" + relative;
    ToolRun run;
    run.tool = s.tool;
    run.folder = run_folder;
    run.hand_path = run_folder + "/f2_hand.bin";
    run.background_path = run_folder + "/f2_bg.bin";
    run.palm_wait_ms = s.options.palm_wait_s * 1000;
    run.watch = &s.watch;
    run.module = module;
    ToolResult result;
    if (access.outcome == NodeAccess::Outcome::Open) {
        result = run_tool(run);
    } else {
        // Not the module's fault: the station's ERROR, and the tool never saw the module.
        result.ending = {ToolEnding::How::NotStarted, 0, closed_reason(access)};
    }

    RunFacts facts;
    facts.transcript = result.transcript;
    facts.ending = result.ending;
    facts.operator_ended = result.operator_ended;
    facts.transcript_cut = result.cut;
    facts.departed_ms = result.departed_ms;
    facts.other_module = result.other_module;
    facts.hand =
        read_capture(result.transcript.hand, run.hand_path, "f2_hand.bin", facts.hand_unread);
    facts.background = read_capture(result.transcript.background, run.background_path, "f2_bg.bin",
                                    facts.background_unread);
    facts.findings = found_faults(facts.hand, facts.background);
    const std::vector<Measured> measured = measure(facts.hand, facts.background, facts.transcript);
    facts.judged = judge(s.limits, measured);

    RunRecord record;
    record.station = s.name;
    record.tool_path = s.tool;
    record.tool_version = s.tool_version;
    record.limits_file = s.limits.file;
    record.module = module;
    record.started = iso_time(started);
    record.ended = iso_time(std::chrono::system_clock::now());
    record.folder = relative;
    record.ending = result.ending;
    record.transcript = result.transcript;
    record.measured = measured;
    record.judged = facts.judged;
    record.findings = facts.findings;
    record.judgement = decide(facts);

    const std::string verdict = verdict_name(record.judgement.verdict);
    say_line(verdict + ": module " + printable(module.name()));
    for (const std::string& reason : record.judgement.reasons) {
        say_line("  " + printable(reason));
    }
    if (!keep_records(s, record, run_folder, result.text, facts.hand, facts.background, error)) {
        tell("the run's records were NOT kept: " + error);
        return EXIT_CANNOT_GO_ON;
    }
    tell("records in " + printable(run_folder));
    if (record.judgement.verdict == Verdict::Aborted) {
        return EXIT_ABORTED;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    bytes_as_they_are();
    Station s;
    const int answered = parse_options(argc, argv, s.options);
    if (answered >= 0) {
        return answered;
    }
    take_signals();
    console_start();
    std::string error;
    int status = 0;
    if (!set_up(s, error, status)) {
        cli::error_line("ffc_station: " + error + "\n");
        return status;
    }
    tell("station " + printable(s.name) + ", records in " + printable(s.folder) + ", " +
         printable(s.tool) + " (" + printable(s.tool_version) + "), " +
         (s.limits.file.empty() ? std::string("no limits file")
                                : "limits " + printable(s.limits.file)) +
         (s.watch.hotplug() ? "" : ", looking for modules every 100 ms"));
    long done = 0;
    while (s.options.runs == 0 || done < s.options.runs) {
        ModuleIdentity module;
        if (!wait_for_one(s, module)) {
            end_live();
            tell("ended");
            return EXIT_ENDED;
        }
        const int ended = test_module(s, module);
        if (ended == NOT_RUN) {
            continue;
        }
        if (ended >= 0) {
            return ended;
        }
        ++done;
        if (s.options.runs != 0 && done >= s.options.runs) {
            break;
        }
        if (!wait_for_unplug(s, module)) {
            end_live();
            tell("ended");
            return EXIT_ENDED;
        }
    }
    tell("ended after " + std::to_string(s.options.runs) + " runs");
    return EXIT_ENDED;
}
