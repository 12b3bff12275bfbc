#include "tool_run.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

namespace ffc_test {

namespace fs = std::filesystem;

std::string fresh_work_dir(const std::string& tag)
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name()
                                       : std::string("run");
    for (char& c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    if (!tag.empty()) {
        name += "." + tag;
    }
    const fs::path dir = fs::path(FFC_WORK_DIR) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

emu::Bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return emu::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string& path)
{
    const emu::Bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::set<std::string> names_in(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

std::optional<emu::Clock::time_point> ToolRun::shown(const std::string& text) const
{
    return emu::shown_at(transcript, output_times, text);
}

std::optional<emu::Bytes> ToolRun::file(const char* name) const
{
    const fs::path p = fs::path(work) / "captures" / name;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(p, ec))) {
        return std::nullopt;
    }
    return read_file(p.string());
}

int ToolRun::mode(const char* name) const
{
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(fs::path(work) / "captures" / name, ec);
    if (!fs::is_regular_file(st)) {
        return -1;
    }
    return static_cast<int>(st.permissions() & fs::perms::mask);
}

std::vector<emu::Event> events_of(const std::vector<emu::Event>& events, emu::Event::Type type,
                                  std::uint8_t endpoint)
{
    std::vector<emu::Event> out;
    for (const emu::Event& e : events) {
        if (e.type == type && (endpoint == 0 || e.endpoint == endpoint)) {
            out.push_back(e);
        }
    }
    return out;
}

std::vector<emu::Event> ToolRun::of(emu::Event::Type type, std::uint8_t endpoint) const
{
    return events_of(events, type, endpoint);
}

ToolRun run_tool(const ToolSetup& setup, const std::string& work)
{
    if (setup.make_output_dir) {
        fs::create_directories(fs::path(work) / "captures");
    }
    ToolRun run;
    run.work = work;
    emu::RunOptions options;
    options.argv = {setup.program};
    options.argv.insert(options.argv.end(), setup.args.begin(), setup.args.end());
    options.input = setup.input;
    options.input_data = setup.input_data;
    options.capture_output = true;
    options.drop_dac = setup.drop_dac;
    options.cwd = work;
    options.kill_after_ms = setup.kill_after_ms;
    options.input_after = setup.input_after;
    options.input_delay_ms = setup.input_delay_ms;
    options.input_stays_open = setup.input_stays_open;
    options.on_start = setup.on_start;
    const emu::TestbedRun m = emu::run_with_modules(setup.modules, options);
    const emu::RunResult& r = m.result;
    run.status = r.status;
    run.killed = r.killed;
    run.transcript = r.output;
    run.wall_ms = r.wall_ms;
    run.cpu_ms = r.cpu_ms;
    run.input_time = r.input_time;
    run.output_times = r.output_times;
    run.events = m.events;
    run.origin = m.origin;
    return run;
}

bool reads_standard_input(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    std::string fd;
    return static_cast<bool>(in >> number >> fd) && number == "0" && fd == "0x0";
}

double ms_between(const emu::Event& from, const emu::Event& to)
{
    return std::chrono::duration<double, std::milli>(to.time - from.time).count();
}

emu::RunResult run_captured(const std::vector<std::string>& argv, const std::string& cwd,
                            const std::string& input, int kill_after_ms)
{
    emu::RunOptions o;
    o.argv = argv;
    o.input = input.empty() ? emu::RunOptions::Input::Null : emu::RunOptions::Input::Data;
    o.input_data = input;
    o.capture_output = true;
    o.capture_error = true;
    o.cwd = cwd;
    o.kill_after_ms = kill_after_ms;
    return emu::run_program(o);
}

}  // namespace ffc_test
