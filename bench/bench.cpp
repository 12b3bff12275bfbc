// ffc_bench: what a capture run costs, against its physical floor and against a Python script
// doing the same job. Runs the Release tool, the pyusb script (usb_ffc.py) and a dead module
// against emulated modules that answer at once, and prints a table of medians and ranges and one
// "BENCH name=... median=... min=... max=... unit=..." line per figure.
//
//   ffc_bench [--quick | --reps N]
//
// Exit status: 0 when every run ended as a healthy (or, for the dead module, a timed-out) run
// should; 1 when a run crashed, hung or left the sequence. Figures that miss their targets are
// marked in the table and in the BENCH lines, and do not change the exit status.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "module.h"
#include "run.h"
#include "testbed.h"
#include "usb_ffc.h"

namespace {

namespace fs = std::filesystem;
using emu::Event;

// The five waits of the capture sequence, in order, and their sum: the floor of a run.
constexpr double WAIT_MS[5] = {1000, 500, 1500, 3000, 100};
constexpr const char* WAIT_NAME[5] = {"ffc-pre", "start", "ffc-post", "hand capture",
                                      "halt clears"};
constexpr double FLOOR_MS = 1000 + 500 + 1500 + 3000 + 100;
// Nothing answers: four command writes, and for each capture every header read and the frame
// read, run into their time-outs, on top of the waits.
constexpr double DEAD_BOUND_MS =
    4.0 * CMD_TIMEOUT_MS + 2.0 * (HEADER_TRIES + 1) * FRAME_TIMEOUT_MS + FLOOR_MS;
constexpr std::size_t CAPTURE_FILE_LEN = FRAME_HEADER_LEN + FRAME_SAVE_LEN;
// The palm prompt: the operator's Enter is given the moment it shows on the output.
constexpr const char* PALM_PROMPT = ">>> 手掌放镜头前,回车抓帧\n";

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

// ---------------------------------------------------------------------------------------------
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
struct Capture {
    const Event* first_submit = nullptr;
    const Event* accepted_reap = nullptr;  // the reap of the last header read
    const Event* frame_submit = nullptr;
    const Event* frame_reap = nullptr;
    std::size_t next = 0;
};

bool find_capture(const std::vector<Event>& events, std::size_t from, Capture& c)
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

Healthy run_healthy(const std::vector<std::string>& program, const std::string& tag)
{
    Healthy h;
    const fs::path work = fresh_dir(tag);
    h.work = work;
    emu::RunOptions options;
    options.argv = {FFC_BENCH_PEAK, (work / "peak.txt").string()};
    options.argv.insert(options.argv.end(), program.begin(), program.end());
    options.input = emu::RunOptions::Input::Data;
    options.input_data = "\n";
    options.input_after = PALM_PROMPT;
    options.capture_output = true;
    options.cwd = work.string();
    options.kill_after_ms = 60000;

    emu::RunResult r;
    std::vector<Event> events;
    {
        emu::Testbed bed;
        bed.add(emu::reference_module());
        r = emu::run_program(bed, options);
        events = bed.events();
        std::ofstream(work / "module.log") << bed.log_text();
    }
    std::ofstream(work / "output.txt") << r.output;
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
        if (e.type == Event::Type::Ioctl && e.ioctl == "CLEAR_HALT") {
            clears.push_back(&e);
        }
    }
    Capture hand;
    Capture bg;
    if (replies.size() != 4 || commands.size() != 4 || clears.size() != 2 ||
        !find_capture(events, 0, hand) || !find_capture(events, hand.next, bg)) {
        h.error = "the module did not see the sequence of a healthy run (see " +
                  (work / "module.log").string() + ")";
        return h;
    }
    const emu::Clock::time_point ends[5] = {replies[0]->time, replies[1]->time, replies[2]->time,
                                            hand.frame_reap->time, clears[1]->time};
    const emu::Clock::time_point starts[5] = {commands[1]->time, commands[2]->time,
                                              hand.first_submit->time, bg.first_submit->time,
                                              commands[3]->time};
    for (int i = 0; i < 5; ++i) {
        h.wait_over_ms[i] = ms(starts[i] - ends[i]) - WAIT_MS[i];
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
    {
        emu::Testbed bed;
        bed.add(emu::reference_module());
        emu::run_program(bed, options);
    }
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
    emu::RunResult r;
    {
        emu::Testbed bed;
        bed.add(dead);
        r = emu::run_program(bed, options);
        std::ofstream(work / "module.log") << bed.log_text();
    }
    std::ofstream(work / "output.txt") << r.output;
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
    emu::RunResult r;
    {
        emu::Testbed bed;
        bed.add(emu::reference_module());
        r = emu::run_program(bed, options);
    }
    std::ofstream(work / "output.txt") << r.output;
    if (r.killed || r.status != 0) {
        return "valgrind run ended with status " + std::to_string(r.status) +
               (r.killed ? " (killed)" : "") + " (see " + (work / "valgrind.log").string() + ")";
    }
    return check_files(work);
}

// ---------------------------------------------------------------------------------------------
// Heap allocations, from valgrind's allocation tree (callgrind format, one cost line per call
// edge and per allocating function, costs "line curB curBk totB totBk totFdB totFdBk").

struct Tally {
    double blocks = 0;
    double bytes = 0;
    void add(const Tally& t)
    {
        blocks += t.blocks;
        bytes += t.bytes;
    }
};

struct Heap {
    std::string error;
    Tally own;      // allocated directly by a function of the tool's sources
    Tally libusb;   // inside libusb calls made by the tool
    Tally libc;     // inside other library calls made by the tool (stdio, ...)
    Tally outside;  // before and after main: loader, preload library, C/C++ runtime
    Tally total;
    std::map<std::string, Tally> by_entry;  // libusb / libc part, by the function entered
};

Heap parse_heap(const fs::path& path)
{
    Heap h;
    std::ifstream in(path);
    if (!in) {
        h.error = "no allocation tree at " + path.string();
        return h;
    }
    std::map<std::string, std::string> file_names;  // "(n)" -> name, per kind
    std::map<std::string, std::string> fn_names;
    std::map<std::string, std::string> fn_files;  // function id -> its file
    auto name_of = [](std::map<std::string, std::string>& table, const std::string& entry) {
        // "(n) name" defines n, "(n)" refers to it.
        const auto close = entry.find(')');
        if (entry.empty() || entry[0] != '(' || close == std::string::npos) {
            return entry;
        }
        const std::string id = entry.substr(0, close + 1);
        if (close + 1 < entry.size()) {
            table[id] = entry.substr(close + 2);
        }
        return table[id];
    };
    const std::string src_dir = FFC_BENCH_SRC_DIR "/";
    auto in_src = [&](const std::string& file) { return file.rfind(src_dir, 0) == 0; };

    std::string file;
    std::string fn;
    std::string callee_file;
    std::string callee;
    bool edge = false;
    bool main_seen = false;
    Tally main_in;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("fl=", 0) == 0) {
            file = name_of(file_names, line.substr(3));
        } else if (line.rfind("fn=", 0) == 0) {
            fn = name_of(fn_names, line.substr(3));
            fn_files.emplace(fn, file);
            callee_file = file;  // a callee without cfi= sits in the caller's file
            edge = false;
        } else if (line.rfind("cfi=", 0) == 0 || line.rfind("cfl=", 0) == 0) {
            callee_file = name_of(file_names, line.substr(4));
        } else if (line.rfind("cfn=", 0) == 0) {
            callee = name_of(fn_names, line.substr(4));
            fn_files.emplace(callee, callee_file);
        } else if (line.rfind("calls=", 0) == 0) {
            edge = true;
        } else if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) != 0) {
            std::istringstream costs(line);
            double position = 0;
            double cur_bytes = 0;
            double cur_blocks = 0;
            Tally t;
            costs >> position >> cur_bytes >> cur_blocks >> t.bytes >> t.blocks;
            const bool from_src = in_src(fn_files[fn]);
            // valgrind starts the tool's stacks at main: all under main is main's own cost and
            // the costs of the calls that main makes.
            if (fn == "main" && from_src) {
                main_in.add(t);
                main_seen = true;
            }
            if (!edge) {
                h.total.add(t);
                if (from_src) {
                    h.own.add(t);
                }
            } else if (from_src && !in_src(fn_files[callee])) {
                (callee.rfind("libusb_", 0) == 0 ? h.libusb : h.libc).add(t);
                h.by_entry[callee].add(t);
            }
            edge = false;
            callee_file = file;
        }
    }
    if (!main_seen && h.total.blocks > 0) {
        h.error = "main is not in the allocation tree (built without debug information?)";
    }
    h.outside.blocks = h.total.blocks - main_in.blocks;
    h.outside.bytes = h.total.bytes - main_in.bytes;
    if (h.error.empty() &&
        std::fabs(main_in.blocks - (h.own.blocks + h.libusb.blocks + h.libc.blocks)) > 0.5) {
        h.error = "allocation tree does not add up under main";
    }
    return h;
}

// ---------------------------------------------------------------------------------------------
// Figures and the table.

struct Stat {
    double median = NAN;
    double min = NAN;
    double max = NAN;
    std::size_t n = 0;
};

Stat stat_of(std::vector<double> v)
{
    Stat s;
    s.n = v.size();
    if (v.empty()) {
        return s;
    }
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    s.median = v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
    s.min = v.front();
    s.max = v.back();
    return s;
}

struct Target {
    enum class Kind { None, AtMost, AtLeast } kind = Kind::None;
    double value = 0;
    std::string text() const
    {
        char buf[32];
        if (kind == Kind::None) {
            return "-";
        }
        std::snprintf(buf, sizeof buf, "%s%g", kind == Kind::AtMost ? "<=" : ">=", value);
        return buf;
    }
    // On the median.
    bool met(const Stat& s) const
    {
        return kind == Kind::None || (kind == Kind::AtMost ? s.median <= value : s.median >= value);
    }
};

Target at_most(double v)
{
    return {Target::Kind::AtMost, v};
}
Target at_least(double v)
{
    return {Target::Kind::AtLeast, v};
}

struct Row {
    std::string label;
    std::string unit;
    Target target;
    std::string name;  // machine-readable name of the tool's figure
    Stat tool;
    std::optional<Stat> python;  // the Python script's value of the same figure
    int precision = 3;
};

std::string fmt(double v, int precision)
{
    if (std::isnan(v)) {
        return "n/a";
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", precision, v);
    return buf;
}

std::string range(const Stat& s, int precision)
{
    return fmt(s.median, precision) + " [" + fmt(s.min, precision) + " .. " +
           fmt(s.max, precision) + "]";
}

void print_table(const std::vector<Row>& rows)
{
    std::printf("\n%-48s %-6s %-8s %-30s %-4s %s\n", "figure", "unit", "target",
                "median [min .. max]", "", "python: median [min .. max]");
    for (const Row& r : rows) {
        const bool ok = r.target.met(r.tool);
        std::printf("%-48s %-6s %-8s %-30s %-4s %s\n", r.label.c_str(), r.unit.c_str(),
                    r.target.text().c_str(), range(r.tool, r.precision).c_str(),
                    r.target.kind == Target::Kind::None ? "" : (ok ? "ok" : "MISS"),
                    r.python ? range(*r.python, r.precision).c_str() : "");
    }
    std::printf("\n");
    auto line = [](const std::string& name, const Stat& s, const std::string& unit, const Target& t,
                   int precision) {
        std::printf("BENCH name=%s median=%s min=%s max=%s unit=%s runs=%zu target=%s ok=%s\n",
                    name.c_str(), fmt(s.median, precision + 1).c_str(),
                    fmt(s.min, precision + 1).c_str(), fmt(s.max, precision + 1).c_str(),
                    unit.c_str(), s.n, t.text().c_str(),
                    t.kind == Target::Kind::None ? "-" : (t.met(s) ? "yes" : "no"));
    };
    for (const Row& r : rows) {
        line(r.name, r.tool, r.unit, r.target, r.precision);
        if (r.python) {
            line("python." + r.name.substr(r.name.find('.') + 1), *r.python, r.unit, Target{},
                 r.precision);
        }
    }
}

std::vector<double> column(const std::vector<Healthy>& runs,
                           const std::function<double(const Healthy&)>& get)
{
    std::vector<double> v;
    for (const Healthy& h : runs) {
        if (h.error.empty()) {
            v.push_back(get(h));
        }
    }
    return v;
}

std::string load_average()
{
    std::string text = read_text("/proc/loadavg");
    const auto cut = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
    return text.substr(0, cut);
}

int usage()
{
    std::fprintf(stderr, "usage: ffc_bench [--quick | --reps N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    int reps = 7;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            reps = 1;
        } else if (arg == "--reps" && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
            if (reps < 1) {
                return usage();
            }
        } else {
            return usage();
        }
    }
    const int side_reps = std::min(reps, 3);  // dead-module and heap runs
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::printf(
        "ffc_bench: %d timed run(s) of the tool and of the Python script, interleaved; "
        "%d dead-module run(s) beside them; %d heap run(s) under valgrind after them\n",
        reps, side_reps, side_reps);
    std::printf("load average at start: %s\n", load_average().c_str());

    std::vector<std::string> errors;
    try {
        fs::remove_all(FFC_BENCH_WORK);
        std::vector<Child> dead;
        std::vector<Child> heap;
        for (int i = 0; i < side_reps; ++i) {
            dead.push_back(fork_job("dead-" + std::to_string(i), nullptr, dead_job));
        }
        int gate[2] = {-1, -1};
        if (::pipe(gate) != 0) {
            throw std::runtime_error("pipe");
        }
        for (int i = 0; i < side_reps; ++i) {
            heap.push_back(fork_job("heap-" + std::to_string(i), gate, heap_job));
        }
        ::close(gate[0]);

        std::vector<Healthy> tool;
        std::vector<Healthy> python;
        std::vector<double> floor_rss;
        for (int i = 0; i < reps; ++i) {
            tool.push_back(run_healthy({FFC_BENCH_TOOL}, "tool-" + std::to_string(i)));
            python.push_back(run_healthy({FFC_BENCH_PYTHON, FFC_BENCH_SCRIPT, "captures"},
                                         "python-" + std::to_string(i)));
            floor_rss.push_back(floor_rss_kb("floor-" + std::to_string(i)));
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
        std::printf("load average after the timed runs: %s\n", load_average().c_str());
        ::close(gate[1]);

        std::vector<double> dead_wall;
        for (const Child& c : dead) {
            if (std::string e = join(c); !e.empty()) {
                errors.push_back(e);
                continue;
            }
            const Peak p = read_peak(c.work / "peak.txt");
            dead_wall.push_back(ms(p.end - p.start));
        }
        std::vector<Heap> heaps;
        for (const Child& c : heap) {
            if (std::string e = join(c); !e.empty()) {
                errors.push_back(e);
                continue;
            }
            heaps.push_back(parse_heap(c.work / "heap.kcg"));
            if (!heaps.back().error.empty()) {
                errors.push_back(heaps.back().error);
                heaps.pop_back();
            }
        }

        // The table.
        std::vector<Row> rows;
        auto both = [&](const std::string& label, const std::string& unit, Target target,
                        const std::string& name, const std::function<double(const Healthy&)>& get,
                        int precision) {
            rows.push_back({label, unit, target, "tool." + name, stat_of(column(tool, get)),
                            stat_of(column(python, get)), precision});
        };
        both(
            "wall / 6100 ms", "x", at_most(1.01), "wall_ratio",
            [](const Healthy& h) { return h.wall_ms / FLOOR_MS; }, 4);
        for (int i = 0; i < 5; ++i) {
            char label[64];
            std::snprintf(label, sizeof label, "wait %.0f ms (after %s): over", WAIT_MS[i],
                          WAIT_NAME[i]);
            both(
                label, "ms", at_most(5),
                "wait_" + std::to_string(static_cast<int>(WAIT_MS[i])) + "_over",
                [i](const Healthy& h) { return h.wait_over_ms[i]; }, 3);
        }
        struct Plain {
            const char* label;
            const char* unit;
            Target target;
            const char* name;
            double Healthy::*field;
            int precision;
        };
        const Plain plain[] = {
            {"Enter -> first header read submitted", "ms", at_most(1), "enter_to_header",
             &Healthy::enter_ms, 3},
            {"hand: header reaped -> frame read submitted", "ms", at_most(1),
             "hand_header_to_frame", &Healthy::hand_gap_ms, 3},
            {"bg: header reaped -> frame read submitted", "ms", at_most(1), "bg_header_to_frame",
             &Healthy::bg_gap_ms, 3},
            {"emulator: one header read, submit -> reap", "ms", Target{}, "transfer",
             &Healthy::transfer_ms, 3},
            {"start-up: process start -> module opened", "ms", Target{}, "startup",
             &Healthy::startup_ms, 1},
            {"set-up: module opened -> first command", "ms", Target{}, "setup", &Healthy::setup_ms,
             1},
            {"end: last transfer -> process end", "ms", Target{}, "exit", &Healthy::exit_ms, 1},
            {"CPU time (user + sys)", "ms", at_most(20), "cpu", &Healthy::cpu_ms, 1},
            {"peak resident memory", "KiB", Target{}, "peak_rss", &Healthy::rss_kb, 0},
        };
        for (const Plain& f : plain) {
            both(
                f.label, f.unit, f.target, f.name, [&f](const Healthy& h) { return h.*(f.field); },
                f.precision);
        }
        rows.push_back({"peak resident memory of /bin/true, the same way", "KiB", Target{},
                        "floor.peak_rss", stat_of(floor_rss), std::nullopt, 0});

        // Python over tool, run by run (each pair ran back to back).
        auto ratio = [&](const std::string& label, const std::string& name, Target target,
                         double Healthy::*field) {
            std::vector<double> v;
            for (std::size_t i = 0; i < tool.size(); ++i) {
                if (tool[i].error.empty() && python[i].error.empty() && tool[i].*field > 0) {
                    v.push_back(python[i].*field / tool[i].*field);
                }
            }
            rows.push_back({label, "x", target, "ratio." + name, stat_of(v), std::nullopt, 2});
        };
        ratio("python / tool: wall", "python_over_tool_wall", Target{}, &Healthy::wall_ms);
        ratio("python / tool: CPU", "python_over_tool_cpu", at_least(5), &Healthy::cpu_ms);
        ratio("python / tool: peak memory", "python_over_tool_rss", at_least(5), &Healthy::rss_kb);

        std::vector<double> dead_ratio;
        std::vector<double> dead_over;
        for (double w : dead_wall) {
            dead_ratio.push_back(w / DEAD_BOUND_MS);
            dead_over.push_back(w - DEAD_BOUND_MS);
        }
        char dead_label[64];
        std::snprintf(dead_label, sizeof dead_label, "dead module: wall / %.0f ms bound",
                      DEAD_BOUND_MS);
        rows.push_back({dead_label, "x", at_most(1.01), "dead.wall_ratio", stat_of(dead_ratio),
                        std::nullopt, 4});
        rows.push_back({"dead module: wall over the bound", "ms", Target{}, "dead.over_bound",
                        stat_of(dead_over), std::nullopt, 1});

        auto heap_row = [&](const std::string& label, const std::string& name, Target target,
                            const std::function<double(const Heap&)>& get, const char* unit) {
            std::vector<double> v;
            for (const Heap& h : heaps) {
                v.push_back(get(h));
            }
            rows.push_back({label, unit, target, "heap." + name, stat_of(v), std::nullopt, 0});
        };
        heap_row(
            "heap: allocations by the tool's own code", "tool_own_blocks", at_most(0),
            [](const Heap& h) { return h.own.blocks; }, "allocs");
        heap_row(
            "heap: allocations inside libusb calls", "libusb_blocks", Target{},
            [](const Heap& h) { return h.libusb.blocks; }, "allocs");
        heap_row(
            "heap: bytes allocated inside libusb calls", "libusb_bytes", Target{},
            [](const Heap& h) { return h.libusb.bytes; }, "B");
        heap_row(
            "heap: allocations inside libc calls", "libc_blocks", Target{},
            [](const Heap& h) { return h.libc.blocks; }, "allocs");
        heap_row(
            "heap: allocations before/after main", "outside_main_blocks", Target{},
            [](const Heap& h) { return h.outside.blocks; }, "allocs");
        heap_row(
            "heap: allocations in all", "total_blocks", Target{},
            [](const Heap& h) { return h.total.blocks; }, "allocs");

        print_table(rows);
        if (!heaps.empty()) {
            std::printf("\nheap, by the library function the tool called (one run):\n");
            for (const auto& [entry, t] : heaps.front().by_entry) {
                std::printf("  %-60s %6.0f allocs %9.0f B\n", entry.c_str(), t.blocks, t.bytes);
            }
        }
    } catch (const std::exception& e) {
        errors.push_back(e.what());
    }
    std::printf("load average at the end: %s\n", load_average().c_str());
    if (!errors.empty()) {
        std::printf("\nffc_bench: %zu run(s) failed:\n", errors.size());
        for (const std::string& e : errors) {
            std::printf("  %s\n", e.c_str());
        }
        return 1;
    }
    return 0;
}
