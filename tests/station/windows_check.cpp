// What the station does through the system on Windows, checked under Windows (or Wine) without a
// module: the logs' durable append (a torn line closed off, the earlier lines kept, a header
// only on a new file), the bounded reads of the limits file and of the log for the index (never
// waiting on a pipe, never reading more than the bound), the folders, the names of paths and
// programs, and the local time's offset. scripts/windows runs it; it prints one line per check
// and ends with "N passed, N failed", with status 0 when all passed.
//
//   station_windows_check.exe [REPORT [STATION]]   the report on standard output or into REPORT;
//                                                  the records of one run kept in STATION
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "index_page.h"
#include "limit_file.h"
#include "records.h"
#include "run_page.h"
#include "station_log.h"
#include "system.h"
#include "whole_file.h"
#include "windows_check.h"

using namespace station;
using namespace windows_check;

namespace {

// The bytes shown with their line feeds as \n, for a report line.
std::string shown(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out;
}

// A pipe's server end, which a client's open finds waiting; a read from it would wait for ever.
struct PipeServer {
    HANDLE h = INVALID_HANDLE_VALUE;
    std::string path;

    explicit PipeServer(const std::string& name)
        : path("\\\\.\\pipe\\" + name + "-" + std::to_string(GetCurrentProcessId()))
    {
        h = CreateNamedPipeW(wide(path).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 4,
                             4096, 4096, 0, nullptr);
    }
    ~PipeServer()
    {
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
    }
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;
};

double ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

void check_logs(const std::string& folder)
{
    std::string error;
    const std::string csv = folder + "/station.csv";

    // A new log: its header, then the line; the next line after them; nothing else in between.
    bool ok = append_line(csv, "head", "one", error) && append_line(csv, "head", "two", error);
    std::string text = read_all(csv);
    result(ok && text == "head\none\ntwo\n", "a new log, its header once, then line after line",
           error.empty() ? shown(text) : error);

    // A last line that a power cut left without its line feed: closed off, the earlier kept.
    const std::string jsonl = folder + "/station.jsonl";
    write_all(jsonl, "{\"a\":1}\n{\"b\":");
    ok = append_line(jsonl, "", "{\"c\":3}", error);
    text = read_all(jsonl);
    result(ok && text == "{\"a\":1}\n{\"b\":\n{\"c\":3}\n",
           "a torn last line is closed off, the earlier lines kept",
           error.empty() ? shown(text) : error);

    // A header goes only into an empty file.
    const std::string kept = folder + "/kept.csv";
    write_all(kept, "");
    ok = append_line(kept, "head", "one", error);
    text = read_all(kept);
    result(ok && text == "head\none\n", "an empty log gets the header", shown(text));

    // What can be appended to: a log or a new one in a folder that may be written, not a folder,
    // not a pipe, not a file in a folder that is not there.
    CreateDirectoryW(wide(folder + "/a-folder").c_str(), nullptr);
    PipeServer pipe("station-check-log");
    struct Case {
        std::string what, path;
        bool appendable;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"an existing log", csv, true, ""},
        {"a new log in the folder", folder + "/new.jsonl", true, ""},
        {"a folder", folder + "/a-folder", false, "cannot be opened for appending"},
        {"a pipe", pipe.path, false, "not a regular file"},
        {"a missing folder's log", folder + "/missing/station.jsonl", false,
         "no new file can be made in it"},
    };
    for (const Case& c : cases) {
        error.clear();
        const auto start = std::chrono::steady_clock::now();
        const bool can = can_append(c.path, error);
        // What is refused is refused by the append too, and leaves nothing behind.
        std::string append_error;
        const bool refused_too =
            c.appendable || (!append_line(c.path, "", "x", append_error) &&
                             nothing_at(folder + "/missing") && !append_error.empty());
        const double ms = ms_since(start);
        result(can == c.appendable && refused_too && error.find(c.says) != std::string::npos &&
                   ms < 2000,
               "can_append: " + c.what + (c.appendable ? " may be appended to" : " is refused"),
               error + (append_error.empty() ? "" : "; the append: " + append_error));
    }
    result(GetFileAttributesW(wide(folder + "/new.jsonl").c_str()) == INVALID_FILE_ATTRIBUTES,
           "can_append makes no file");

    // The folders that hold a log are flushed to the disk.
    error.clear();
    const bool synced = sync_folder(folder, error);
    result(synced, "a folder is flushed to the disk", error);
}

void check_reads(const std::string& folder)
{
    std::string error;
    Limits limits;

    const std::string good = folder + "/limits.txt";
    write_all(good, "# hand frames\r\nhand.mean 100 0x3000\r\n\r\nbackground.mean - 200\r\n");
    bool ok = load_limits(good, limits, error);
    result(ok && limits.limits.size() == 2 && limits.limits[1].line == 4,
           "a limits file with Windows line ends", error);

    // Larger than the bound: refused, whatever follows.
    const std::string large = folder + "/large.txt";
    write_all(large, std::string(MAX_LIMITS_FILE + 1, '#'));
    ok = load_limits(large, limits, error);
    result(!ok && error.find("larger than") != std::string::npos, "a limits file over the bound",
           error);

    // Not a file: refused at once, never read (a read of a pipe waits for its writer).
    PipeServer pipe("station-check-limits");
    CreateDirectoryW(wide(folder + "/limits-folder").c_str(), nullptr);
    const struct {
        const char* what;
        std::string path;
        const char* says;
    } refused[] = {
        {"a pipe", pipe.path, "not a regular file"},
        {"a folder", folder + "/limits-folder", "not a regular file"},
        {"the console", "CONIN$", ""},
        {"NUL", "NUL", "not a regular file"},
        {"a missing file", folder + "/missing.txt", ""},
    };
    for (const auto& c : refused) {
        error.clear();
        const auto start = std::chrono::steady_clock::now();
        ok = load_limits(c.path, limits, error);
        const double ms = ms_since(start);
        result(!ok && !error.empty() && error.find(c.says) != std::string::npos && ms < 2000,
               std::string("limits file: ") + c.what + " is refused at once", error);
    }

    // The index: a missing log is an empty station; a pipe is refused at once.
    error.clear();
    std::string html;
    IndexCounts counts;
    ok = index_html(folder + "/none.jsonl", "check", html, counts, error);
    result(ok && counts.runs() == 0 && html.find("0 runs") != std::string::npos,
           "index of a missing log: no runs", error);
    error.clear();
    const auto start = std::chrono::steady_clock::now();
    ok = index_html(pipe.path, "check", html, counts, error);
    result(!ok && error.find("not a regular file") != std::string::npos && ms_since(start) < 2000,
           "index: a pipe as the log is refused at once", error);

    // A log of runs and a torn last line: the runs counted, the torn line skipped.
    const std::string log = folder + "/runs.jsonl";
    write_all(log,
              "{\"verdict\":\"PASS\",\"folder\":\"d/t-m\"}\n{\"verdict\":\"FAIL\"}\n"
              "{\"verdict\":\"PA");
    error.clear();
    ok = index_html(log, "check", html, counts, error);
    result(ok && counts.pass == 1 && counts.fail == 1 && counts.skipped == 1 &&
               html.find("href=\"d/t-m/page.html\"") != std::string::npos,
           "index of a log with a torn last line", error);
}

void check_folders(const std::string& folder)
{
    std::string reason;
    bool already = true;
    const std::string made = folder + "/made";
    const bool first = make_folder(made, already, reason);
    result(first && !already && is_real_folder(made), "a new folder is made", reason);
    const bool second = make_folder(made, already, reason);
    result(!second && already, "a folder that stands is told as such", reason);
    const bool missing = make_folder(folder + "/missing/below", already, reason);
    result(!missing && !already && !reason.empty(), "a folder under a missing one", reason);

    write_all(folder + "/a-file", "x");
    result(!is_real_folder(folder + "/a-file"), "a file is not a folder");
    reason.clear();
    const bool writable = may_write_in(made, reason);
    result(writable, "a folder of the user's may be written in", reason);
    const bool missing_writable = may_write_in(folder + "/missing", reason);
    result(!missing_writable && !reason.empty(), "a missing folder may not be written in", reason);
    result(nothing_at(folder + "/missing") && !nothing_at(made) && !nothing_at(folder + "/a-file"),
           "what stands and what does not");

    std::string what;
    reason.clear();
    const bool flushed = flush_folder(made, what, reason);
    result(flushed, "a folder is flushed", what + " " + reason);
    what.clear();
    const bool missing_flushed = flush_folder(folder + "/missing", what, reason);
    result(!missing_flushed && what == "cannot be opened", "a missing folder is not flushed",
           what + ": " + reason);
}

void check_names(const std::string& folder)
{
    std::string reason;
    std::string full;
    wchar_t here[MAX_PATH + 1];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH + 1, here);
    std::string current = narrow(std::wstring(here, length));
    for (char& c : current) {
        c = c == '\\' ? '/' : c;
    }
    if (current.size() > 3 && current.back() == '/') {
        current.pop_back();
    }
    const bool ok = absolute_name("sub\\station", full, reason);
    result(ok && full == current + "/sub/station", "a relative folder's full name, with '/'", full);
    absolute_name("C:\\stations\\one\\", full, reason);
    result(full == "C:/stations/one", "no separator at the end", full);
    absolute_name("C:\\", full, reason);
    result(full == "C:/", "a drive's root keeps its separator", full);

    result(names_a_path("C:usb_ffc.exe") && names_a_path("tools\\usb_ffc.exe") &&
               names_a_path("./usb_ffc.exe") && !names_a_path("usb_ffc.exe"),
           "a path or a name on the PATH");

    // A program on the PATH: found with ".exe" added, in the first folder that holds it, quoted
    // folders and empty entries taken as cmd.exe takes them; never in the current folder unless
    // the PATH names it.
    const std::string first = folder + "/bin one";
    const std::string second = folder + "/bin two";
    CreateDirectoryW(wide(first).c_str(), nullptr);
    CreateDirectoryW(wide(second).c_str(), nullptr);
    write_all(second + "/usb_ffc.exe", "MZ");
    write_all(folder + "/usb_ffc.exe", "MZ");
    wchar_t saved[32768];
    const DWORD had = GetEnvironmentVariableW(L"PATH", saved, 32768);
    SetCurrentDirectoryW(wide(folder).c_str());
    SetEnvironmentVariableW(L"PATH", wide(";\"" + first + "\";" + second + "\\").c_str());
    const std::string found = on_path("usb_ffc");
    const std::string found_exe = on_path("usb_ffc.exe");
    SetEnvironmentVariableW(L"PATH", wide(first).c_str());
    const std::string none = on_path("usb_ffc");
    SetEnvironmentVariableW(L"PATH", had > 0 && had < 32768 ? saved : nullptr);
    SetCurrentDirectoryW(here);
    result(found == second + "/usb_ffc.exe" && found_exe == found, "usb_ffc on the PATH",
           found + ", " + found_exe);
    result(none.empty(), "not in the current folder unless the PATH names it", none);

    const std::string own = own_folder_name();
    result(!own.empty() && own.back() == '/' && own.find('\\') == std::string::npos &&
               is_program(own + "station_windows_check.exe"),
           "the program's own folder", own);
    result(!host_name().empty(), "the host's name", host_name());
}

// The local time and the offset the station writes after it, against the time zone's bias as
// Windows gives it for now (scripts/windows runs this in a zone west of UTC by a whole number of
// hours and a half: a sign or a half hour lost shows).
void check_local_time()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    std::string offset;
    local_time(now, local, offset);
    TIME_ZONE_INFORMATION zone{};
    const DWORD which = GetTimeZoneInformation(&zone);
    const long bias =
        zone.Bias + (which == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : zone.StandardBias);
    const long east = -bias;
    char expected[16];
    std::snprintf(expected, sizeof expected, "%c%02ld%02ld", east < 0 ? '-' : '+',
                  (east < 0 ? -east : east) / 60, (east < 0 ? -east : east) % 60);
    const std::time_t shifted = now + static_cast<std::time_t>(east) * 60;
    std::tm there{};
    gmtime_s(&there, &shifted);
    char shown_time[32];
    std::strftime(shown_time, sizeof shown_time, "%Y-%m-%dT%H:%M:%S", &local);
    result(offset == expected && local.tm_year == there.tm_year && local.tm_mon == there.tm_mon &&
               local.tm_mday == there.tm_mday && local.tm_hour == there.tm_hour &&
               local.tm_min == there.tm_min,
           "the local time and its offset",
           std::string(shown_time) + offset + ", the zone's " + expected);
}

// One run's records kept as the station keeps them, through the same calls in the same order:
// the run's files whole, its folders flushed, its log lines appended, the index made from the
// log; then read back as a collector would. The station folder is left for scripts/windows to
// hold its records to the schema.
void check_records(const std::string& station)
{
    const std::string run = "2026-12-29/180501-1-4";
    std::string error;
    bool already = false;
    bool ok = make_folder(station, already, error) &&
              make_folder(station + "/2026-12-29", already, error) &&
              make_folder(station + "/" + run, already, error);

    RunRecord record;
    record.station = "bench 3";
    record.tool_path = "C:/usb_ffc/usb_ffc.exe";
    record.tool_version = "usb_ffc 1.0.0";
    record.module.bus = 1;
    record.module.port_path = "4";
    record.module.vendor = 0x833C;
    record.module.address = 7;
    record.started = "2026-12-29T18:05:01.123-0330";
    record.ended = "2026-12-29T18:05:09.456-0330";
    record.folder = run;
    record.judgement.verdict = Verdict::Fail;
    record.judgement.reasons = {"no reply to FFC (LIBUSB_ERROR_TIMEOUT)"};
    const std::string run_folder = station + "/" + run;
    ok = ok && whole_file::write_whole(run_folder + "/transcript.txt", "no device\n", error) &&
         whole_file::write_whole(run_folder + "/record.json", record_json(record).dump(2) + "\n",
                                 error) &&
         whole_file::write_whole(run_folder + "/page.html",
                                 run_page(record, std::nullopt, std::nullopt), error) &&
         sync_folder(run_folder, error) && sync_folder(station + "/2026-12-29", error) &&
         sync_folder(station, error) &&
         append_line(station + "/station.jsonl", "", log_json_line(record), error) &&
         append_line(station + "/station.csv", CSV_HEADER, log_csv_line(record), error) &&
         write_index(station + "/station.jsonl", station + "/index.html", "bench 3", error);
    result(ok, "a run's records kept", error);

    const nlohmann::json read =
        nlohmann::json::parse(read_all(run_folder + "/record.json"), nullptr, false);
    result(!read.is_discarded() && read["module"]["location"] == "1-4" && read["verdict"] == "FAIL",
           "record.json reads back", read.is_discarded() ? "not JSON" : read["module"].dump());
    const std::string csv = read_all(station + "/station.csv");
    result(csv.rfind(std::string(CSV_HEADER) + "\n\"2026-12-29T18:05:01.123-0330\"", 0) == 0 &&
               csv.back() == '\n',
           "station.csv: its header, then the run's line", shown(csv.substr(0, 120)));
    const std::string index = read_all(station + "/index.html");
    result(index.find("1 runs") != std::string::npos &&
               index.find("href=\"" + run + "/page.html\"") != std::string::npos &&
               index.find("no reply to FFC") != std::string::npos,
           "index.html lists the run and links its page");
    result(entries(station) == "2026-12-29 index.html station.csv station.jsonl" &&
               entries(run_folder) == "page.html record.json transcript.txt",
           "nothing else is left in the folders (no new file of a writer)",
           entries(station) + " | " + entries(run_folder));
}

// Removes the folder and all in it (this check's own).
void remove_all(const std::string& folder)
{
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(wide(folder + "/*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = narrow(found.cFileName);
            if (name == "." || name == "..") {
                continue;
            }
            const std::string path = folder + "/" + name;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                remove_all(path);
            } else {
                DeleteFileW(wide(path).c_str());
            }
        } while (FindNextFileW(find, &found) != 0);
        FindClose(find);
    }
    RemoveDirectoryW(wide(folder).c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    if (!report_on_stdout(argc > 1 ? argv[1] : nullptr)) {
        return 2;
    }
    const std::string folder = check_folder("ffc_station_check");

    check_logs(folder);
    check_reads(folder);
    check_folders(folder);
    check_names(folder);
    check_local_time();
    check_records(argc > 2 ? argv[2] : folder + "/station");

    remove_all(folder);
    return finish();
}
