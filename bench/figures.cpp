#include "figures.h"

#include <algorithm>
#include <functional>

namespace bench {

namespace {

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

Target at_most(double v)
{
    return {Target::Kind::AtMost, v};
}
Target at_least(double v)
{
    return {Target::Kind::AtLeast, v};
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

using Values = std::function<std::vector<double>(const Runs&)>;

// Where a figure's values come from: the tool's, and the Python script's of the same figure
// (none where the figure is not one of a run of each).
struct Source {
    Values tool;
    Values python;
};

// A field of every healthy run, of the tool and of the script.
Source healthy(const std::function<double(const Healthy&)>& get)
{
    return {[get](const Runs& r) { return column(r.tool, get); },
            [get](const Runs& r) { return column(r.python, get); }};
}

// The script's over the tool's, run by run (each pair ran back to back).
Source python_over_tool(double Healthy::*field)
{
    return {[field](const Runs& r) {
                std::vector<double> v;
                for (std::size_t i = 0; i < r.tool.size(); ++i) {
                    const Healthy& t = r.tool[i];
                    const Healthy& p = r.python[i];
                    if (t.error.empty() && p.error.empty() && t.*field > 0) {
                        v.push_back(p.*field / t.*field);
                    }
                }
                return v;
            },
            {}};
}

Source dead(const std::function<double(double)>& of_wall)
{
    return {[of_wall](const Runs& r) {
                std::vector<double> v;
                for (double w : r.dead_wall) {
                    v.push_back(of_wall(w));
                }
                return v;
            },
            {}};
}

Source heap(const std::function<double(const Heap&)>& get)
{
    return {[get](const Runs& r) {
                std::vector<double> v;
                for (const Heap& h : r.heaps) {
                    v.push_back(get(h));
                }
                return v;
            },
            {}};
}

struct Figure {
    std::string label;
    std::string unit;
    Target target;
    std::string name;  // machine-readable name of the tool's figure
    Source source;
    int precision = 3;
};

std::string text(const char* format, double value, const char* rest = "")
{
    char buf[96];
    std::snprintf(buf, sizeof buf, format, value, rest);
    return buf;
}

Figure wait_figure(int i)
{
    return {text("wait %.0f ms (after %s): over", WAIT_MS[i], WAIT_NAME[i]),
            "ms",
            at_most(5),
            "tool.wait_" + std::to_string(WAIT_MS[i]) + "_over",
            healthy([i](const Healthy& h) { return h.wait_over_ms[i]; }),
            3};
}

// A field of the tool's runs with a crowded capture folder (runs.h).
Source crowded(std::vector<Healthy> Runs::*runs, const std::function<double(const Healthy&)>& get)
{
    return {[runs, get](const Runs& r) { return column(r.*runs, get); }, {}};
}

Figure crowded_wait_figure(int i, std::vector<Healthy> Runs::*runs, const std::string& which,
                           const char* name)
{
    return {which + text(": wait %.0f ms over", WAIT_MS[i]),
            "ms",
            at_most(5),
            std::string(name) + ".wait_" + std::to_string(WAIT_MS[i]) + "_over",
            crowded(runs, [i](const Healthy& h) { return h.wait_over_ms[i]; }),
            3};
}

// The table, in the order it is printed.
std::vector<Figure> figures()
{
    return {
        {text("wall / %.0f ms", FLOOR_MS), "x", at_most(1.01), "tool.wall_ratio",
         healthy([](const Healthy& h) { return h.wall_ms / FLOOR_MS; }), 4},
        wait_figure(0),
        wait_figure(1),
        wait_figure(2),
        wait_figure(3),
        wait_figure(4),
        {"Enter -> first header read submitted", "ms", at_most(1), "tool.enter_to_header",
         healthy([](const Healthy& h) { return h.enter_ms; }), 3},
        {"hand: header reaped -> frame read submitted", "ms", at_most(1),
         "tool.hand_header_to_frame", healthy([](const Healthy& h) { return h.hand_gap_ms; }), 3},
        {"bg: header reaped -> frame read submitted", "ms", at_most(1), "tool.bg_header_to_frame",
         healthy([](const Healthy& h) { return h.bg_gap_ms; }), 3},
        {"emulator: one header read, submit -> reap", "ms", Target{}, "tool.transfer",
         healthy([](const Healthy& h) { return h.transfer_ms; }), 3},
        {"start-up: process start -> module opened", "ms", Target{}, "tool.startup",
         healthy([](const Healthy& h) { return h.startup_ms; }), 1},
        {"set-up: module opened -> first command", "ms", Target{}, "tool.setup",
         healthy([](const Healthy& h) { return h.setup_ms; }), 1},
        {"end: last transfer -> process end", "ms", Target{}, "tool.exit",
         healthy([](const Healthy& h) { return h.exit_ms; }), 1},
        {"CPU time (user + sys)", "ms", at_most(20), "tool.cpu",
         healthy([](const Healthy& h) { return h.cpu_ms; }), 1},
        {"peak resident memory", "KiB", Target{}, "tool.peak_rss",
         healthy([](const Healthy& h) { return h.rss_kb; }), 0},
        {"peak resident memory of /bin/true, the same way",
         "KiB",
         Target{},
         "floor.peak_rss",
         {[](const Runs& r) { return r.floor_rss; }, {}},
         0},
        {"python / tool: wall", "x", Target{}, "ratio.python_over_tool_wall",
         python_over_tool(&Healthy::wall_ms), 2},
        {"python / tool: CPU", "x", at_least(5), "ratio.python_over_tool_cpu",
         python_over_tool(&Healthy::cpu_ms), 2},
        {"python / tool: peak memory", "x", at_least(5), "ratio.python_over_tool_rss",
         python_over_tool(&Healthy::rss_kb), 2},
        {text("dead module: wall / %.0f ms bound", DEAD_BOUND_MS), "x", at_most(1.01),
         "dead.wall_ratio", dead([](double wall) { return wall / DEAD_BOUND_MS; }), 4},
        {"dead module: wall over the bound", "ms", Target{}, "dead.over_bound",
         dead([](double wall) { return wall - DEAD_BOUND_MS; }), 1},
        crowded_wait_figure(0, &Runs::crowded, "1M entries", "crowded"),
        crowded_wait_figure(1, &Runs::crowded, "1M entries", "crowded"),
        crowded_wait_figure(2, &Runs::crowded, "1M entries", "crowded"),
        crowded_wait_figure(3, &Runs::crowded, "1M entries", "crowded"),
        crowded_wait_figure(4, &Runs::crowded, "1M entries", "crowded"),
        {"1M entries: Enter -> first header read submitted", "ms", at_most(1),
         "crowded.enter_to_header",
         crowded(&Runs::crowded, [](const Healthy& h) { return h.enter_ms; }), 3},
        {"1M entries: set-up (the pass over the folder)", "ms", Target{}, "crowded.setup",
         crowded(&Runs::crowded, [](const Healthy& h) { return h.setup_ms; }), 1},
        crowded_wait_figure(0, &Runs::planted, "1M planted names", "planted"),
        crowded_wait_figure(1, &Runs::planted, "1M planted names", "planted"),
        crowded_wait_figure(2, &Runs::planted, "1M planted names", "planted"),
        crowded_wait_figure(3, &Runs::planted, "1M planted names", "planted"),
        crowded_wait_figure(4, &Runs::planted, "1M planted names", "planted"),
        {"1M planted names: Enter -> first header read submitted", "ms", at_most(1),
         "planted.enter_to_header",
         crowded(&Runs::planted, [](const Healthy& h) { return h.enter_ms; }), 3},
        {"1M planted names: set-up (the pass over the folder)", "ms", Target{}, "planted.setup",
         crowded(&Runs::planted, [](const Healthy& h) { return h.setup_ms; }), 1},
        {"heap: allocations by the tool's own code", "allocs", at_most(0), "heap.tool_own_blocks",
         heap([](const Heap& h) { return h.own.blocks; }), 0},
        {"heap: allocations inside libusb calls", "allocs", Target{}, "heap.libusb_blocks",
         heap([](const Heap& h) { return h.libusb.blocks; }), 0},
        {"heap: bytes allocated inside libusb calls", "B", Target{}, "heap.libusb_bytes",
         heap([](const Heap& h) { return h.libusb.bytes; }), 0},
        {"heap: allocations inside libc calls", "allocs", Target{}, "heap.libc_blocks",
         heap([](const Heap& h) { return h.libc.blocks; }), 0},
        {"heap: allocations before/after main", "allocs", Target{}, "heap.outside_main_blocks",
         heap([](const Heap& h) { return h.outside.blocks; }), 0},
        {"heap: allocations in all", "allocs", Target{}, "heap.total_blocks",
         heap([](const Heap& h) { return h.total.blocks; }), 0},
    };
}

}  // namespace

std::vector<Row> evaluate(const Runs& runs)
{
    std::vector<Row> rows;
    for (const Figure& f : figures()) {
        std::optional<Stat> python;
        if (f.source.python) {
            python = stat_of(f.source.python(runs));
        }
        rows.push_back(
            {f.label, f.unit, f.target, f.name, stat_of(f.source.tool(runs)), python, f.precision});
    }
    return rows;
}

}  // namespace bench
