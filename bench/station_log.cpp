// The station's log and index at length: appends 10,000 runs' lines to station.jsonl and
// station.csv one at a time, as the station does after each run (one write, flushed to the
// disk), and times each append; then makes index.html of the 10,000 runs. Prints the first and
// the last thousand appends' median, so that an append that grows with the log shows, and the
// index's time, as BENCH lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "index_page.h"
#include "records.h"
#include "station_log.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void bench_line(const char* name, double value, const char* unit, double target)
{
    std::printf("BENCH name=%s median=%.3f unit=%s target=<=%g ok=%s\n", name, value, unit, target,
                value <= target ? "yes" : "no");
}

// A run as the station records a failed one: a module with a serial, three reasons.
station::RunRecord sample_run(int n)
{
    station::RunRecord r;
    r.station = "bench-1";
    r.module.bus = 1;
    r.module.port_path = "4.2";
    r.module.vendor = 0x833C;
    r.module.product_id = 1;
    r.module.product = "module";
    r.module.serial = "SN-" + std::to_string(100000 + n);
    r.started = "2026-12-29T18:05:01.203+0000";
    r.ended = "2026-12-29T18:05:07.411+0000";
    r.folder = "2026-12-29/180501-" + r.module.serial;
    r.judgement.verdict = n % 10 == 0 ? station::Verdict::Fail : station::Verdict::Pass;
    if (r.judgement.verdict == station::Verdict::Fail) {
        r.judgement.reasons = {"no reply to FFC (LIBUSB_ERROR_TIMEOUT)",
                               "hand frame: no frame header", "the same frame counter twice (0)"};
    }
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string folder = argc > 1 ? argv[1] : "station-log-bench";
    const int runs = argc > 2 ? std::atoi(argv[2]) : 10000;
    const std::string jsonl = folder + "/station.jsonl";
    const std::string csv = folder + "/station.csv";
    ::unlink(jsonl.c_str());
    ::unlink(csv.c_str());
    std::vector<double> appends;
    std::string error;
    for (int n = 0; n < runs; ++n) {
        const station::RunRecord r = sample_run(n);
        const Clock::time_point start = Clock::now();
        if (!station::append_line(jsonl, "", station::log_json_line(r), error) ||
            !station::append_line(csv, station::CSV_HEADER, station::log_csv_line(r), error)) {
            std::fprintf(stderr, "station_log: %s\n", error.c_str());
            return 1;
        }
        appends.push_back(ms_since(start));
    }
    const std::size_t k = std::min<std::size_t>(1000, appends.size());
    const std::vector<double> first(appends.begin(), appends.begin() + static_cast<long>(k));
    const std::vector<double> last(appends.end() - static_cast<long>(k), appends.end());
    std::printf(
        "station log: one run appended to station.jsonl and station.csv (each flushed to "
        "the disk): median %.3f ms over the first %zu runs, %.3f ms over the last %zu "
        "of %d\n",
        median(first), k, median(last), k, runs);
    bench_line("station.append_first_1000", median(first), "ms", 10);
    bench_line("station.append_last_1000", median(last), "ms", 10);

    std::vector<double> index_times;
    for (int rep = 0; rep < 5; ++rep) {
        const Clock::time_point start = Clock::now();
        if (!station::write_index(jsonl, folder + "/index.html", "bench-1", error)) {
            std::fprintf(stderr, "station_log: %s\n", error.c_str());
            return 1;
        }
        index_times.push_back(ms_since(start));
    }
    std::printf(
        "station index: index.html of %d runs made from station.jsonl and written whole: "
        "median %.1f ms of 5\n",
        runs, median(index_times));
    bench_line("station.index_10000", median(index_times), "ms", 200);
    return 0;
}
