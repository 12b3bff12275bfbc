// The real binary against randomized modules (random_module.h), one test per seed, checking
// only what holds whatever the module does: status 0, the fixed transcript with one well-formed
// report line per exchange and per capture, capture files of exactly what the module sent, the
// wall time within the bound of the generated delays and time-outs, no process left behind.
//
// Seeds: FFC_SEEDS="7" or "1-1000" or "3,9,12" picks them (scripts/random-modules runs many);
// without it, the fixed set that CI runs. Every run prints one "random-module" line.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"
#include "fault_rows.h"

#include "random_module.h"
#include "tool_run.h"
#include "transcript.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::uint64_t> seeds()
{
    const char* env = std::getenv("FFC_SEEDS");
    if (env == nullptr || *env == '\0') {
        return {1, 2, 3, 4, 5, 6, 7, 8};
    }
    std::vector<std::uint64_t> out;
    std::stringstream list(env);
    std::string item;
    while (std::getline(list, item, ',')) {
        const auto dash = item.find('-');
        if (dash == std::string::npos) {
            out.push_back(std::stoull(item));
        } else {
            for (std::uint64_t s = std::stoull(item.substr(0, dash));
                 s <= std::stoull(item.substr(dash + 1)); ++s) {
                out.push_back(s);
            }
        }
    }
    return out;
}

std::string escaped(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// The transcript of any run with a module: the fixed headings and prompts, and between them one
// report line of a well-formed kind for each exchange and each capture.
const std::regex& transcript_pattern()
{
    static const std::regex pattern = [] {
        auto exchange = [](int i) {
            char word[9];
            std::snprintf(word, sizeof word, "%08x", ffc_test::WORDS[i]);
            const std::string label = escaped(std::string("[") + ffc_test::LABELS[i] + "]");
            return label + " (cmd " + word +
                   " -> [0-9a-f]{8} \\((409[0-6]|40[0-8][0-9]|[1-3]?[0-9]{1,3}) bytes\\)|WRITE " +
                   word + " failed: LIBUSB_ERROR_[A-Z_]+|READ after " + word +
                   ": LIBUSB_ERROR_[A-Z_]+)\n";
        };
        auto capture = [](const char* name) {
            const std::string path = escaped(std::string(ffc_test::OUTPUT_DIR) + "/" + name);
            return "(saved " + path + " \\(cnt=[0-9]+\\)|save " + path + " failed: [^\n]+)\n";
        };
        const std::string p = escaped(ffc_test::HEADING_FFC_PRE) + exchange(0) +
                              escaped(ffc_test::HEADING_START) + exchange(1) +
                              escaped(ffc_test::HEADING_FFC_POST) + exchange(2) +
                              escaped(ffc_test::PROMPT_PALM) + capture(ffc_test::HAND_FILE) +
                              escaped(ffc_test::PROMPT_AWAY) + capture(ffc_test::BG_FILE) +
                              escaped(ffc_test::HEADING_STOP) + exchange(3);
        return std::regex(p);
    }();
    return pattern;
}

// Processes still running in the run's work folder: the tool's, or any it left behind.
std::vector<std::string> processes_in(const std::string& work)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code link_ec;
        const fs::path cwd = fs::read_symlink(entry.path() / "cwd", link_ec);
        if (!link_ec && (cwd == work || cwd.string().rfind(work + "/", 0) == 0)) {
            found.push_back(pid);
        }
    }
    return found;
}

class RandomModules : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(RandomModules, InvariantsHold)
{
    const ffc_test::RandomCase c = ffc_test::random_case(GetParam());
    SCOPED_TRACE("replay with FFC_SEEDS=" + std::to_string(c.seed) +
                 " random_module_test; the module:\n" + c.summary);
    ffc_test::ToolSetup setup;
    setup.modules = {c.module};
    setup.input = c.input;
    setup.input_data = c.input_data;
    setup.make_output_dir = c.output_dir;
    const std::string work = ffc_test::fresh_work_dir();
    const ffc_test::ToolRun run = ffc_test::run_tool(setup, work);
    std::string log;
    for (const emu::Event& e : run.events) {
        log += emu::describe(e, run.origin) + "\n";
    }
    SCOPED_TRACE("transcript:\n" + run.transcript + "module traffic:\n" + log);

    ASSERT_FALSE(run.killed) << "the tool hung";
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(std::regex_match(run.transcript, transcript_pattern()))
        << "transcript not of the fixed form";

    const std::array<emu::Bytes, 2> sent = ffc_test::capture_files_from(run.events);
    const char* names[2] = {ffc_test::HAND_FILE, ffc_test::BG_FILE};
    for (int i = 0; i < 2; ++i) {
        const std::string path = std::string(ffc_test::OUTPUT_DIR) + "/" + names[i];
        const auto file = run.file(names[i]);
        if (c.output_dir) {
            ASSERT_TRUE(file.has_value()) << names[i];
            EXPECT_EQ(file->size(), 38456U) << names[i];
            EXPECT_TRUE(*file == sent[static_cast<std::size_t>(i)])
                << names[i] << " differs from the bytes the module sent";
            const unsigned cnt = ffc_test::le32(*file, 4);
            EXPECT_NE(run.transcript.find("saved " + path + " (cnt=" + std::to_string(cnt) + ")\n"),
                      std::string::npos)
                << names[i] << ": no report line with the file's counter";
        } else {
            EXPECT_FALSE(file.has_value()) << names[i];
            EXPECT_NE(run.transcript.find("save " + path + " failed: No such file or directory\n"),
                      std::string::npos);
        }
    }
    // The saves of the two captures are the disk's time, not the tool's (fault_rows.h).
    const double saving = ffc_test::saving_ms(ffc_test::row_result(run), 0);
    EXPECT_LE(run.wall_ms - saving, c.bound_ms)
        << "slower than the delays and time-outs allow (" << std::lround(run.wall_ms)
        << " ms in all, " << std::lround(saving) << " ms of them saving the captures)";
    EXPECT_TRUE(processes_in(work).empty()) << "a process was left behind";

    std::printf("random-module seed=%llu result=%s wall_ms=%.0f bound_ms=%.0f\n",
                static_cast<unsigned long long>(c.seed), HasFailure() ? "FAIL" : "ok", run.wall_ms,
                c.bound_ms);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomModules, ::testing::ValuesIn(seeds()),
                         [](const ::testing::TestParamInfo<std::uint64_t>& instance) {
                             return "Seed" + std::to_string(instance.param);
                         });

}  // namespace
