// The benchmark's runs: healthy runs of the tool and of the Python script against the reference
// module, the floor of the memory figure, and in child processes of their own the dead-module
// runs and the heap runs under valgrind. What each run measured, for the figures (figures.h).
#ifndef BENCH_RUNS_H
#define BENCH_RUNS_H

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "event_log.h"
#include "heap.h"
#include "usb_ffc.h"

namespace bench {

namespace fs = std::filesystem;

// The five waits of the capture sequence (usb_ffc.h), in order, and their sum: the floor of a
// run of the tool as built.
constexpr int WAIT_MS[5] = {WAIT_AFTER_FFC_PRE_MS, WAIT_AFTER_START_MS, WAIT_AFTER_FFC_POST_MS,
                            WAIT_BEFORE_BACKGROUND_MS, WAIT_BEFORE_STOP_MS};
constexpr const char* WAIT_NAME[5] = {"ffc-pre", "start", "ffc-post", "hand capture",
                                      "halt clears"};
constexpr double FLOOR_MS = WAIT_MS[0] + WAIT_MS[1] + WAIT_MS[2] + WAIT_MS[3] + WAIT_MS[4];
// Nothing answers: four command writes, and for each capture every header read and the frame
// read, run into their time-outs, on top of the waits.
constexpr double DEAD_BOUND_MS =
    4.0 * CMD_TIMEOUT_MS + 2.0 * (HEADER_TRIES + 1) * FRAME_TIMEOUT_MS + FLOOR_MS;
constexpr std::size_t CAPTURE_FILE_LEN = FRAME_HEADER_LEN + FRAME_SAVE_LEN;
// The palm prompt: the operator's Enter is given the moment it shows on the output. The tool's
// own text, stated here again on purpose: the benchmark waits for what the operator would see.
// Entries in the crowded capture folders.
constexpr std::size_t CROWD = 1000000;
constexpr const char* PALM_PROMPT = ">>> 手掌放镜头前,回车抓帧\n";

double ms(emu::Clock::duration d);
std::string read_text(const fs::path& path);
// The first three fields of /proc/loadavg.
std::string load_average();

// A healthy run: the reference module, Enter at the palm prompt.
struct Healthy {
    std::string error;  // empty: the run went through the whole sequence
    fs::path work;
    std::vector<std::pair<std::uint8_t, int>> transfers;  // endpoint and length of each submit
    double wall_ms = 0;
    double cpu_ms = 0;
    double rss_kb = 0;
    double wait_over_ms[5] = {};
    double enter_ms = 0;     // Enter -> first header read of the hand capture submitted
    double hand_gap_ms = 0;  // accepted header read reaped -> frame read submitted (hand)
    double bg_gap_ms = 0;    // the same for the background capture
    // Where the rest of the wall time goes: process start -> device opened, device opened ->
    // first command submitted, last event -> process end.
    double transfer_ms = 0;  // the hand capture's header read, submitted -> reaped: the
                             // emulator's floor for one transfer
    double startup_ms = 0;
    double setup_ms = 0;
    double exit_ms = 0;
};

// Everything the runs gave, from which each figure takes its values.
struct Runs {
    std::vector<Healthy> tool;
    std::vector<Healthy> python;  // run by run beside the tool's
    // The tool with a capture folder of CROWD entries (a busy /tmp): plain names, and names of
    // a save's new file of this boot (which any user can plant there, and a run must read past).
    std::vector<Healthy> crowded;
    std::vector<Healthy> planted;
    std::vector<double> floor_rss;
    std::vector<double> dead_wall;
    std::vector<Heap> heaps;
};

// reps timed runs of the tool and of the script, interleaved, with side_reps dead-module runs
// beside them and side_reps heap runs after them. What went wrong goes to errors, one line each.
// Forks its children first: call it before this process starts any thread.
Runs run_all(int reps, int side_reps, std::vector<std::string>& errors);

}  // namespace bench

#endif
