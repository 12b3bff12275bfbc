#include "runs.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture_sequence.h"
#include "module.h"
#include "run.h"
#include "temporary_name.h"
#include "testbed.h"

namespace bench {

using emu::Event;

double ms(emu::Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string load_average()
{
    std::string text = read_text("/proc/loadavg");
    const auto cut = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
    return text.substr(0, cut);
}

namespace {

fs::path fresh_dir(const std::string& tag)
{
    const fs::path dir = fs::path(FFC_BENCH_WORK) / tag;
    fs::remove_all(dir);
    fs::create_directories(dir / "captures");
    return dir;
}

// What ffc_bench_peak (peak.cpp) measured of one program.
struct Peak {
    bool ok = false;
    emu::Clock::time_point start, end;
    double cpu_ms = 0;
    double rss_kb = 0;
    int status = -1;
};

Peak read_peak(const fs::path& path)
{
    Peak p;
    long long start = 0;
    long long end = 0;
    long long cpu_us = 0;
    long rss = 0;
    std::istringstream in(read_text(path));
    if (in >> start >> end >> cpu_us >> rss >> p.status) {
        p.ok = true;
        p.start = emu::Clock::time_point(std::chrono::nanoseconds(start));
        p.end = emu::Clock::time_point(std::chrono::nanoseconds(end));
        p.cpu_ms = static_cast<double>(cpu_us) / 1e3;
        p.rss_kb = static_cast<double>(rss);
    }
    return p;
}

// Runs a program against modules in a testbed of its own, and leaves the module's log and the
// program's output in work.
emu::TestbedRun run_in(const fs::path& work, const std::vector<emu::Module>& modules,
                       const emu::RunOptions& options)
{
    emu::TestbedRun run = emu::run_with_modules(modules, options);
    std::ofstream(work / "module.log") << run.log;
    std::ofstream(work / "output.txt") << run.result.output;
    return run;
}

std::vector<const Event*> select(const std::vector<Event>& events, Event::Type type,
                                 std::uint8_t endpoint)
{
    std::vector<const Event*> out;
    for (const Event& e : events) {
        if (e.type == type && (endpoint == 0 || e.endpoint == endpoint)) {
            out.push_back(&e);
        }
    }
    return out;
}

// The module's view of one capture, from the first header read it is handed to the reap of its
// frame read. Searches the events from position from on; false when the capture is not there.
struct CaptureEvents {
    const Event* first_submit = nullptr;
    const Event* accepted_reap = nullptr;  // the reap of the last header read
    const Event* frame_submit = nullptr;
    const Event* frame_reap = nullptr;
    std::size_t next = 0;
};

bool find_capture(const std::vector<Event>& events, std::size_t from, CaptureEvents& c)
{
    for (std::size_t i = from; i < events.size(); ++i) {
        const Event& e = events[i];
        if (e.endpoint != EP_FRAME_IN) {
            continue;
        }
        if (e.type == Event::Type::Submit && c.first_submit == nullptr) {
            c.first_submit = &e;
        }
        if (e.type == Event::Type::Submit && e.length == FRAME_READ_LEN) {
            c.frame_submit = &e;
        } else if (e.type == Event::Type::Reap && c.frame_submit == nullptr) {
            c.accepted_reap = &e;
        } else if (e.type == Event::Type::Reap && e.urb == c.frame_submit->urb) {
            c.frame_reap = &e;
            c.next = i + 1;
            return c.accepted_reap != nullptr && c.accepted_reap->actual >= FRAME_HEADER_LEN;
        }
    }
    return false;
}

std::string check_files(const fs::path& work)
{
    for (const char* name : {"f2_hand.bin", "f2_bg.bin"}) {
        std::error_code ec;
        const auto size = fs::file_size(work / "captures" / name, ec);
        if (ec || size != CAPTURE_FILE_LEN) {
            return std::string(name) + " missing or of the wrong size";
        }
    }
    return "";
}

// A healthy run; with folder, the capture folder is that one (through a link in place of the
// work folder's own).
Healthy run_healthy(const std::vector<std::string>& program, const std::string& tag,
                    const fs::path& folder = {})
{
    Healthy h;
    const fs::path work = fresh_dir(tag);
    h.work = work;
    if (!folder.empty()) {
        fs::remove(work / "captures");
        fs::create_directory_symlink(folder, work / "captures");
    }
    emu::RunOptions options;
    options.argv = {FFC_BENCH_PEAK, (work / "peak.txt").string()};
    options.argv.insert(options.argv.end(), program.begin(), program.end());
    options.input = emu::RunOptions::Input::Data;
    options.input_data = "\n";
    options.input_after = PALM_PROMPT;
    options.capture_output = true;
    options.cwd = work.string();
    options.kill_after_ms = 60000;

    const emu::TestbedRun run = run_in(work, {emu::reference_module()}, options);
    const emu::RunResult& r = run.result;
    const std::vector<Event>& events = run.events;
    const Peak peak = read_peak(work / "peak.txt");
    if (r.killed || r.status != 0 || !peak.ok) {
        h.error = "ended with status " + std::to_string(r.status) + (r.killed ? " (killed)" : "");
        return h;
    }
    if (r.output.find("[stop] cmd") == std::string::npos) {
        h.error = "the stop exchange did not succeed";
        return h;
    }
    if (std::string e = check_files(work); !e.empty()) {
        h.error = e;
        return h;
    }
    for (const Event& e : events) {
        if (e.type == Event::Type::Submit) {
            h.transfers.emplace_back(e.endpoint, e.length);
        }
    }
    h.wall_ms = ms(peak.end - peak.start);
    h.cpu_ms = peak.cpu_ms;
    h.rss_kb = peak.rss_kb;

    const auto replies = select(events, Event::Type::Reap, EP_REPLY_IN);
    const auto commands = select(events, Event::Type::Submit, EP_CMD_OUT);
    std::vector<const Event*> clears;
    for (const Event& e : events) {
        if (e.type == Event::Type::Control && emu::is_clear_halt(e.setup)) {
            clears.push_back(&e);
        }
    }
    CaptureEvents hand;
    CaptureEvents bg;
    if (replies.size() != 4 || commands.size() != 4 || clears.size() != 2 ||
        !find_capture(events, 0, hand) || !find_capture(events, hand.next, bg)) {
        h.error = "the module did not see the sequence of a healthy run (see " +
                  (work / "module.log").string() + ")";
        return h;
    }
    const std::array<emu::Wait, emu::WAITS> waits =
        emu::sequence_waits(events, emu::capture_reads(events, FRAME_READ_LEN));
    for (std::size_t i = 0; i < emu::WAITS; ++i) {
        h.wait_over_ms[i] = ms(events[waits[i].to].time - events[waits[i].from].time) - WAIT_MS[i];
    }
    h.enter_ms = ms(hand.first_submit->time - r.input_time);
    h.hand_gap_ms = ms(hand.frame_submit->time - hand.accepted_reap->time);
    h.bg_gap_ms = ms(bg.frame_submit->time - bg.accepted_reap->time);
    h.transfer_ms = ms(hand.accepted_reap->time - hand.first_submit->time);
    const auto opens = select(events, Event::Type::Open, 0);
    if (!opens.empty()) {
        h.startup_ms = ms(opens.front()->time - peak.start);
        h.setup_ms = ms(commands[0]->time - opens.front()->time);
    }
    h.exit_ms = ms(peak.end - events.back().time);
    return h;
}

// The floor under the peak-memory figures: /bin/true, run the same way (preload library and
// all) as the tool.
double floor_rss_kb(const std::string& tag)
{
    const fs::path work = fresh_dir(tag);
    emu::RunOptions options;
    options.argv = {FFC_BENCH_PEAK, (work / "peak.txt").string(), "true"};
    options.input = emu::RunOptions::Input::Null;
    options.kill_after_ms = 10000;
    run_in(work, {emu::reference_module()}, options);
    const Peak p = read_peak(work / "peak.txt");
    return p.ok && p.status == 0 ? p.rss_kb : NAN;
}

// ---------------------------------------------------------------------------------------------
// Runs in child processes of their own, forked before this process has any thread: the dead
// module (a minute of time-outs) runs beside the timed runs, the heap runs after them.

struct Child {
    pid_t pid = -1;
    fs::path work;
};

// Forks a child that waits until the gate pipe reaches end of file (gate nullptr: no wait),
// then does job in work and writes its verdict ("" = fine) to work/verdict.txt.
Child fork_job(const std::string& tag, const int* gate,
               const std::function<std::string(const fs::path&)>& job)
{
    Child c;
    c.work = fresh_dir(tag);
    std::fflush(stdout);
    c.pid = ::fork();
    if (c.pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (c.pid == 0) {
        if (gate != nullptr) {
            ::close(gate[1]);  // only the benchmark itself holds the gate's write end
            char byte = 0;
            while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::close(gate[0]);
        }
        std::string verdict;
        try {
            verdict = job(c.work);
        } catch (const std::exception& e) {
            verdict = e.what();
        }
        std::ofstream(c.work / "verdict.txt") << (verdict.empty() ? "ok" : verdict);
        std::_Exit(0);
    }
    return c;
}

// "" when the child ended and wrote "ok", else what went wrong.
std::string join(const Child& c)
{
    int status = 0;
    while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string verdict = read_text(c.work / "verdict.txt");
    if (!WIFEXITED(status) || verdict.empty()) {
        return "the benchmark's child process died";
    }
    return verdict == "ok" ? "" : verdict;
}

std::string dead_job(const fs::path& work)
{
    emu::Module dead = emu::reference_module();
    dead.name = "dead";
    dead.write_default = emu::never();
    dead.frames.generate = false;
    emu::RunOptions options;
    options.argv = {FFC_BENCH_PEAK, (work / "peak.txt").string(), FFC_BENCH_TOOL};
    options.input = emu::RunOptions::Input::Data;
    options.input_data = "\n";
    options.capture_output = true;
    options.cwd = work.string();
    options.kill_after_ms = static_cast<int>(2 * DEAD_BOUND_MS);
    const emu::RunResult r = run_in(work, {dead}, options).result;
    if (r.killed || r.status != 0 || !read_peak(work / "peak.txt").ok) {
        return "dead-module run ended with status " + std::to_string(r.status) +
               (r.killed ? " (killed)" : "");
    }
    return "";
}

std::string heap_job(const fs::path& work)
{
    emu::RunOptions options;
    options.argv = {"valgrind",
                    "--tool=memcheck",
                    "--num-callers=64",
                    "--xtree-memory=full",
                    "--xtree-memory-file=" + (work / "heap.kcg").string(),
                    "--log-file=" + (work / "valgrind.log").string(),
                    FFC_BENCH_TOOL};
    options.input = emu::RunOptions::Input::Data;
    options.input_data = "\n";
    options.capture_output = true;
    options.cwd = work.string();
    options.kill_after_ms = 120000;
    const emu::RunResult r = run_in(work, {emu::reference_module()}, options).result;
    if (r.killed || r.status != 0) {
        return "valgrind run ended with status " + std::to_string(r.status) +
               (r.killed ? " (killed)" : "") + " (see " + (work / "valgrind.log").string() + ")";
    }
    return check_files(work);
}

// A folder of CROWD empty files named by name(i), made once for all the runs that use it.
fs::path crowded_folder(const std::string& tag, const std::function<std::string(std::size_t)>& name)
{
    const fs::path folder = fs::path(FFC_BENCH_WORK) / tag;
    fs::create_directories(folder);
    for (std::size_t i = 0; i < CROWD; ++i) {
        const int fd = ::open((folder / name(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            throw std::runtime_error("cannot fill " + folder.string());
        }
        ::close(fd);
    }
    return folder;
}

}  // namespace

Runs run_all(int reps, int side_reps, std::vector<std::string>& errors)
{
    fs::remove_all(FFC_BENCH_WORK);
    std::vector<Child> dead_runs;
    std::vector<Child> heap_runs;
    for (int i = 0; i < side_reps; ++i) {
        dead_runs.push_back(fork_job("dead-" + std::to_string(i), nullptr, dead_job));
    }
    int gate[2] = {-1, -1};
    if (::pipe(gate) != 0) {
        throw std::runtime_error("pipe");
    }
    for (int i = 0; i < side_reps; ++i) {
        heap_runs.push_back(fork_job("heap-" + std::to_string(i), gate, heap_job));
    }
    ::close(gate[0]);

    Runs runs;
    std::vector<Healthy>& tool = runs.tool;
    std::vector<Healthy>& python = runs.python;
    for (int i = 0; i < reps; ++i) {
        tool.push_back(run_healthy({FFC_BENCH_TOOL}, "tool-" + std::to_string(i)));
        python.push_back(run_healthy({FFC_BENCH_PYTHON, FFC_BENCH_SCRIPT, "captures"},
                                     "python-" + std::to_string(i)));
        runs.floor_rss.push_back(floor_rss_kb("floor-" + std::to_string(i)));
        // The yardstick must do the same job: the same transfers, the same capture files.
        Healthy& py = python.back();
        if (tool.back().error.empty() && py.error.empty()) {
            if (py.transfers != tool.back().transfers) {
                py.error = "the Python script made other transfers than the tool";
            }
            for (const char* name : {"f2_hand.bin", "f2_bg.bin"}) {
                if (read_text(py.work / "captures" / name) !=
                    read_text(tool.back().work / "captures" / name)) {
                    py.error =
                        std::string("the Python script's ") + name + " differs from the tool's";
                }
            }
        }
        std::printf("run %d: tool %s, python %s\n", i + 1,
                    tool.back().error.empty() ? "ok" : tool.back().error.c_str(),
                    python.back().error.empty() ? "ok" : python.back().error.c_str());
        for (const Healthy* h : {&tool.back(), &python.back()}) {
            if (!h->error.empty()) {
                errors.push_back(h->error);
            }
        }
    }
    // The same tool with a crowded capture folder: its waits must not change.
    char tag[BOOT_TAG_ROOM];
    read_boot_tag(tag);
    const fs::path crowd =
        crowded_folder("crowd", [](std::size_t i) { return "entry-" + std::to_string(i); });
    const fs::path planted = crowded_folder("planted", [&tag](std::size_t i) {
        char name[128];
        temporary_name(name, sizeof name, "f2_hand.bin", tag, static_cast<long>(i), 0x0123abcdU);
        return std::string(name);
    });
    for (int i = 0; i < reps; ++i) {
        runs.crowded.push_back(
            run_healthy({FFC_BENCH_TOOL}, "crowded-" + std::to_string(i), crowd));
        runs.planted.push_back(
            run_healthy({FFC_BENCH_TOOL}, "planted-" + std::to_string(i), planted));
        for (const Healthy* h : {&runs.crowded.back(), &runs.planted.back()}) {
            if (!h->error.empty()) {
                errors.push_back(h->error);
            }
        }
    }
    std::printf("load average after the timed runs: %s\n", load_average().c_str());
    ::close(gate[1]);

    for (const Child& c : dead_runs) {
        if (std::string e = join(c); !e.empty()) {
            errors.push_back(e);
            continue;
        }
        const Peak p = read_peak(c.work / "peak.txt");
        runs.dead_wall.push_back(ms(p.end - p.start));
    }
    std::vector<Heap>& heaps = runs.heaps;
    for (const Child& c : heap_runs) {
        if (std::string e = join(c); !e.empty()) {
            errors.push_back(e);
            continue;
        }
        heaps.push_back(parse_heap(c.work / "heap.kcg", FFC_BENCH_SRC_DIR));
        if (!heaps.back().error.empty()) {
            errors.push_back(heaps.back().error);
            heaps.pop_back();
        }
    }

    return runs;
}

}  // namespace bench
