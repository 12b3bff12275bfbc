/*
 * Turns the run log into one static HTML page. index_html reads the log in blocks, cuts it at line
 * feeds and hands the lines to row_of, which both counts the verdict and builds the table row.
 * Finished rows wait in a bounded queue until the log ends, because the totals above the table
 * must be known first. The caller's IndexCounts is shared along the way: row_of adds to the four
 * verdicts, index_html to the skipped lines. write_index takes the same path and then stores the
 * result.
 */
#include "index_page.h"

#include <cstdio>
#include <cstring>
#include <deque>

#include <nlohmann/json.hpp>

#include "page.h"
#include "printable_text.h"
#include "system.h"
#include "whole_file.h"

namespace station {

using inspect::html_escaped;

namespace {

const char* verdict_colour(const std::string& verdict)
{
    if (verdict == "PASS") {
        return "#2a2";
    }
    if (verdict == "FAIL") {
        return "#c22";
    }
    if (verdict == "ABORTED") {
        return "#888";
    }
    // row_of lets four verdicts through, so the one that gets this far is ERROR.
    return "#d80";
}

// A link to the run's page: only a folder of the station's own form (date/time-module, no "..",
// no scheme), so that a line put into the log by hand links nowhere else.
std::string page_link(const std::string& folder)
{
    // An empty result means no link, and row_of then leaves that cell blank.
    // "2026-12-29/180501-M1" passes and becomes "2026-12-29/180501-M1/page.html".
    if (folder.empty() || folder[0] == '/' || folder.find("..") != std::string::npos ||
        folder.find(':') != std::string::npos || folder.find('\\') != std::string::npos) {
        return "";
    }
    return folder + "/page.html";
}

// A missing key and a value of another type both give "", so a run with odd fields still gets its
// row instead of an exception from get.
std::string text_of(const nlohmann::json& j, const char* key)
{
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One run's row, or "" when the line is not a run's.
std::string row_of(const std::string& line, IndexCounts& counts)
{
    // The false turns exceptions off: broken JSON comes back as a discarded value, so one bad line
    // does not stop the page.
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        return "";
    }
    const std::string verdict = text_of(j, "verdict");
    if (verdict == "PASS") {
        ++counts.pass;
    } else if (verdict == "FAIL") {
        ++counts.fail;
    } else if (verdict == "ABORTED") {
        ++counts.aborted;
    } else if (verdict == "ERROR") {
        ++counts.error;
    } else {
        // The empty row makes end_line count the line as skipped, so an ended line adds to exactly
        // one of the five counts.
        return "";
    }
    std::string module;
    const auto m = j.find("module");
    if (m != j.end() && m->is_object()) {
        module = text_of(*m, "serial");
        const std::string location = text_of(*m, "location");
        module = module.empty() ? location : module + " at " + location;
    }
    std::string reasons;
    const auto r = j.find("reasons");
    if (r != j.end() && r->is_array()) {
        for (const nlohmann::json& reason : *r) {
            if (reason.is_string()) {
                reasons += "<li>" + html_escaped(reason.get<std::string>()) + "</li>";
            }
        }
    }
    const std::string link = page_link(text_of(j, "folder"));
    // The verdict goes in unescaped because by now it equals one of four literals; the other texts
    // taken from the log pass through html_escaped.
    return "<tr class=\"run\"><td>" + html_escaped(text_of(j, "start")) + "</td><td>" +
           html_escaped(module) +
           "</td><td class=\"verdict\" style=\"color:" + verdict_colour(verdict) +
           ";font-weight:bold\">" + verdict + "</td><td><ul>" + reasons + "</ul></td><td>" +
           (link.empty() ? "" : "<a href=\"" + html_escaped(link) + "\">page</a>") + "</td></tr>\n";
}

}  // namespace

bool index_html(const std::string& jsonl_path, const std::string& station, std::string& html,
                IndexCounts& counts, std::string& error)
{
    counts = IndexCounts{};
    std::deque<std::string> rows;  // the newest MAX_INDEX_ROWS, oldest first
    InputFile file;
    const InputFile::Opened opened = file.open(jsonl_path, false);
    if (opened == InputFile::Opened::Failed) {
        error = printable(jsonl_path) + ": " + file.reason();
        return false;
    }
    if (opened == InputFile::Opened::NotRegular) {
        error = printable(jsonl_path) + ": not a regular file";
        return false;
    }
    // A missing log matches none of the three tests, so a new station gets a page with no runs
    // rather than an error.
    if (opened == InputFile::Opened::Yes) {
        std::string line;
        bool overlong = false;
        const auto end_line = [&]() {
            std::string row = overlong ? "" : row_of(line, counts);
            if (row.empty()) {
                ++counts.skipped;
            } else {
                rows.push_back(std::move(row));
                // Dropping the oldest row bounds the memory while the counts, already raised in
                // row_of, still include its run.
                if (rows.size() > MAX_INDEX_ROWS) {
                    rows.pop_front();
                }
            }
            line.clear();
            overlong = false;
        };
        char block[65536];
        for (;;) {
            const long got = file.read(block, sizeof block);
            if (got < 0) {
                error = printable(jsonl_path) + ": " + file.reason();
                return false;
            }
            if (got == 0) {
                break;
            }
            // A block may hold many lines or a piece of one; line carries an unfinished piece over
            // to the next read.
            const char* p = block;
            const char* end = block + got;
            while (p < end) {
                const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
                const char* stop = nl != nullptr ? nl : end;
                if (!overlong) {
                    // Tested before appending, so line stays within MAX_LOG_LINE: 65000 bytes held
                    // and 600 more make 65600, above 65536. The rest is then passed over up to the
                    // line feed, where end_line counts one skipped line.
                    if (line.size() + static_cast<std::size_t>(stop - p) > MAX_LOG_LINE) {
                        overlong = true;
                        line.clear();
                    } else {
                        line.append(p, stop);
                    }
                }
                if (nl == nullptr) {
                    break;
                }
                end_line();
                p = nl + 1;
            }
        }
        // overlong is tested too, because an overlong line has been cleared and would look like
        // nothing left.
        if (!line.empty() || overlong) {
            ++counts.skipped;  // a last line without its line feed: torn
        }
    }

    // Aborted and error runs say nothing about the module and stay out of the yield: 47 PASS, 3
    // FAIL and 5 ABORTED give "94.0 % (47 of 50 judged)". With none judged the division is not
    // made.
    const std::size_t judged = counts.pass + counts.fail;
    char yield[64] = "no module judged yet";
    if (judged > 0) {
        std::snprintf(yield, sizeof yield, "%.1f %% (%zu of %zu judged)",
                      100.0 * static_cast<double>(counts.pass) / static_cast<double>(judged),
                      counts.pass, judged);
    }
    const std::string name = html_escaped(printable(station));
    html =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Station " +
        name +
        "</title>\n<style>body{margin:20px;font:14px/1.4 sans-serif;color:#222;background:#fff}"
        "table{border-collapse:collapse}td,th{border-bottom:1px solid #ddd;padding:4px 8px;"
        "text-align:left;vertical-align:top}ul{margin:0;padding-left:16px}</style>\n</head>\n"
        "<body>\n<h1 style=\"font-size:20px\">Station " +
        name + "</h1>\n<p id=\"counts\">" + std::to_string(counts.runs()) + " runs: <b>" +
        std::to_string(counts.pass) + " PASS</b>, " + std::to_string(counts.fail) + " FAIL, " +
        std::to_string(counts.aborted) + " ABORTED, " + std::to_string(counts.error) +
        " ERROR. Yield (PASS of PASS and FAIL): <span id=\"yield\">" + yield + "</span>.</p>\n";
    // A run adds one row, so the two numbers differ only once rows were dropped.
    if (counts.runs() > rows.size()) {
        html += "<p id=\"shown\">The newest " + std::to_string(rows.size()) +
                " runs are listed; station.jsonl holds them all.</p>\n";
    }
    if (counts.skipped > 0) {
        html += "<p id=\"skipped\">" + std::to_string(counts.skipped) +
                " lines of station.jsonl are no run's (a line cut short) and are left out.</p>\n";
    }
    html +=
        "<table id=\"runs\">\n<tr><th>Start</th><th>Module</th><th>Verdict</th><th>Reasons</th>"
        "<th>Record</th></tr>\n";
    // The queue is oldest first; walking it backwards puts the newest run on top.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        html += *it;
    }
    html += "</table>\n<p style=\"font-size:12px;color:#555\">Made by ffc_station " USB_FFC_VERSION
            ".</p>\n</body>\n</html>\n";
    return true;
}

bool write_index(const std::string& jsonl_path, const std::string& html_path,
                 const std::string& station, std::string& error)
{
    std::string html;
    IndexCounts counts;
    // The whole page exists before the write begins, so an unreadable log leaves the page at
    // html_path as it was.
    if (!index_html(jsonl_path, station, html, counts, error)) {
        return false;
    }
    return whole_file::write_whole(html_path, html, error);
}

}  // namespace station
