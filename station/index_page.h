// index.html in the station folder: the runs of station.jsonl, newest first (time, module,
// verdict, reasons, a link to the run's page), with the count of each verdict and the yield.
// Made from the log alone, so that it can always be made again; lines that are not a run's (a
// torn last line) are skipped and counted.
#ifndef STATION_INDEX_PAGE_H
#define STATION_INDEX_PAGE_H

#include <cstddef>
#include <string>

namespace station {

// The most runs the page lists (the newest); the counts and the yield take in every run.
constexpr std::size_t MAX_INDEX_ROWS = 10000;
// A line of the log longer than this is no run's.
constexpr std::size_t MAX_LOG_LINE = 64 * 1024;

struct IndexCounts {
    std::size_t pass = 0, fail = 0, aborted = 0, error = 0, skipped = 0;
    std::size_t runs() const { return pass + fail + aborted + error; }
};

// The page for the log at jsonl_path; false with the reason in error when it cannot be read.
bool index_html(const std::string& jsonl_path, const std::string& station, std::string& html,
                IndexCounts& counts, std::string& error);

// Makes the page and puts it at html_path whole (written beside it, flushed, renamed).
bool write_index(const std::string& jsonl_path, const std::string& html_path,
                 const std::string& station, std::string& error);

}  // namespace station

#endif
