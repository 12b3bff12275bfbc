// The real binary under valgrind's memcheck, on the run with the reference module, on a run whose
// claim fails and on the "no device" run: no memory error, every heap block freed by the end (still
// reachable ones too: libusb's context is one), and the run itself unchanged (transcript and
// status).
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tool_run.h"
#include "transcript.h"

namespace {

struct Case {
    const char* name;
    bool with_module;
    bool claim_fails = false;  // the module refuses the claim (ENODEV)
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class UnderValgrind : public ::testing::TestWithParam<Case> {};

TEST_P(UnderValgrind, NoErrorNoLeak)
{
    const Case& c = GetParam();
    const std::string work = ffc_test::fresh_work_dir();
    const std::string log_path = work + "/memcheck.log";
    ffc_test::ToolSetup setup;
    if (c.with_module) {
        setup.modules = {emu::reference_module()};
        setup.modules[0].claim_errno = c.claim_fails ? ENODEV : 0;
    }
    setup.program = "valgrind";
    setup.args = {"--tool=memcheck", "--leak-check=full",
                  // Still reachable counts too: a library context left unended is reachable.
                  "--show-leak-kinds=all", "--errors-for-leak-kinds=all", "--error-exitcode=99",
                  "--log-file=" + log_path, FFC_BINARY};
    const ffc_test::ToolRun run = ffc_test::run_tool(setup, work);
    const emu::Bytes bytes = ffc_test::read_file(log_path);
    const std::string log(bytes.begin(), bytes.end());
    SCOPED_TRACE("memcheck log:\n" + log);
    ASSERT_FALSE(run.killed);
    ASSERT_NE(log.find("ERROR SUMMARY:"), std::string::npos) << "valgrind did not run";

    EXPECT_NE(log.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos);
    EXPECT_NE(log.find("All heap blocks were freed"), std::string::npos) << "memory in use at exit";
    if (c.claim_fails) {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.transcript, "claim interface 0 failed: LIBUSB_ERROR_NO_DEVICE\n");
    } else if (c.with_module) {
        EXPECT_EQ(run.status, 0);
        const ffc_test::Exchange echo = ffc_test::Exchange::echo(8);
        EXPECT_EQ(run.transcript, ffc_test::transcript({echo, echo, echo, echo},
                                                       {ffc_test::CaptureOutcome::saved(1),
                                                        ffc_test::CaptureOutcome::saved(2)},
                                                       ffc_test::OUTPUT_DIR));
    } else {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.transcript, "no device\n");
    }
    // The summary lines, for the record.
    std::smatch m;
    for (const char* kind :
         {"ERROR SUMMARY: [^\n]*", "definitely lost: [^\n]*", "indirectly lost: [^\n]*",
          "All heap blocks were freed[^\n]*", "in use at exit: [^\n]*"}) {
        if (std::regex_search(log, m, std::regex(kind))) {
            std::printf("memcheck %s: %s\n", c.name, m[0].str().c_str());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, UnderValgrind,
                         ::testing::Values(Case{"Reference", true}, Case{"ClaimFails", true, true},
                                           Case{"NoDevice", false}),
                         [](const ::testing::TestParamInfo<Case>& instance) {
                             return std::string(instance.param.name);
                         });

}  // namespace
