// The launcher's program mode: PROGRAM under umockdev against a testbed of the modules, then the
// end of every run (run_end.h), the testbed still there.
#include <exception>
#include <memory>
#include <optional>

#include <glib.h>
#include <unistd.h>

#include "error_lines.h"
#include "exit_status.h"
#include "line_targets.h"
#include "modes.h"
#include "output_files.h"
#include "program_stop.h"
#include "run.h"
#include "run_end.h"
#include "stop_signals.h"
#include "testbed.h"
#include "testbed_claim.h"

namespace emu {

namespace {

// The most the traffic log of a run keeps (its events and their data, as the memory they take),
// as --usbip's does: a program that streams frames for as long as it likes fills it in a few
// minutes, and its later events are counted, not kept.
constexpr std::size_t MAX_LOG_BYTES = 256U << 20U;

// umockdev ends the process (g_error) when it cannot write its testbed: a disk that filled after
// the claim's probe, say. While the testbed is made such an error is one line instead, the
// testbed, the claim and the run's new files are removed, and the launcher exits with its status
// for a set-up failure.
void testbed_not_made(const gchar*, GLogLevelFlags, const gchar* message, gpointer claim_data)
{
    auto* claim = static_cast<TestbedClaim*>(claim_data);
    error_line("cannot make the testbed in " + claim->parent() + ": " + message);
    claim->remove_with_testbed();
    remove_temporary_outputs();
    ::_exit(EXIT_LAUNCHER);
}

// testbed_not_made for as long as it lives.
class TestbedSetup {
public:
    explicit TestbedSetup(TestbedClaim& claim)
        : id_(::g_log_set_handler(nullptr,
                                  static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL |
                                                              G_LOG_FLAG_RECURSION),
                                  testbed_not_made, &claim))
    {
    }
    ~TestbedSetup() { ::g_log_remove_handler(nullptr, id_); }
    TestbedSetup(const TestbedSetup&) = delete;
    TestbedSetup& operator=(const TestbedSetup&) = delete;

private:
    guint id_;
};

}  // namespace

int run_under_umockdev(const std::vector<std::string>& program, const std::vector<Module>& modules,
                       bool drop_dac, OutputFiles& outputs, const Module* replayed,
                       const ModuleLine* line)
{
    // The claim on the testbed's folder first, before any file of the run is made: umockdev
    // cannot say that it failed to make its folder (it aborts), and the claim lets the next run
    // remove the testbed if this one is killed.
    TestbedClaim claim;
    std::string why;
    if (!claim.make(modules.size(), why)) {
        error_line(why);
        return EXIT_LAUNCHER;
    }
    // Found out before the run, not after it: a record or log that cannot be written.
    if (!outputs.prepare()) {
        return EXIT_USAGE;
    }
    try {
        if (stop_signal() != 0) {
            return exit_status_of_signal(stop_signal());  // before anything ran
        }
        std::optional<TestbedSetup> setup(std::in_place, claim);
        Testbed testbed(MAX_LOG_BYTES);
        claim.claim(testbed.root_dir());
        for (const Module& m : modules) {
            testbed.add(m);
        }
        setup.reset();
        RunOptions options;
        options.argv = program;
        options.drop_dac = drop_dac;
        RunResult result;
        {
            std::optional<StopWith> stop;
            std::shared_ptr<StoppableProgram> started;
            // A line's end is a Ctrl-C for the program.
            TestbedLine line_target(testbed, [&started] {
                pass_on(started, StopSignal{SIGINT, false, false});
            });
            std::optional<LineRun> line_run;
            options.on_start = [&](pid_t pid) {
                started = std::make_shared<StoppableProgram>(pid);
                stop.emplace([program = started](const StopSignal& s) { pass_on(program, s); });
                if (line != nullptr) {
                    line_run.emplace(*line, line_target);
                }
            };
            result = run_on_testbed(testbed, options);
            line_run.reset();
            if (started) {
                started->ended();
            }
        }
        RunEnd end;
        end.log = &testbed.log();
        end.replayed = replayed;
        end.program_status = result.status;
        return finish_run(outputs, end);
    } catch (const std::exception& e) {
        error_line(e.what());
        return EXIT_LAUNCHER;
    }
}

}  // namespace emu
