// The launcher's program mode: PROGRAM under umockdev against a testbed of the modules, then the
// record, the log and a replay's departure.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "exit_status.h"
#include "line_targets.h"
#include "modes.h"
#include "replay.h"
#include "run.h"
#include "output_files.h"
#include "stop_signals.h"
#include "testbed.h"
#include "testbed_claim.h"

namespace emu {

namespace {

// The most the traffic log of a run keeps (its events and their data, as the memory they take),
// as --usbip's does: a program that streams frames for as long as it likes fills it in a few
// minutes, and its later events are counted, not kept.
constexpr std::size_t MAX_LOG_BYTES = 256U << 20U;

// How long the program has to end after a stop signal before it is killed.
constexpr std::chrono::seconds GRACE{10};

// The program as the stop signals see it: through a pidfd, so that a kill can never reach
// another process that took its number after it ended.
class Program {
public:
    explicit Program(pid_t pid)
        : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))
    {
    }
    ~Program()
    {
        if (pidfd_ >= 0) {
            ::close(pidfd_);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    void signal(int sig) const
    {
        if (pidfd_ >= 0) {
            ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);  // none once it has ended
        } else {
            ::kill(pid_, sig);  // no pidfd here: as good as it gets
        }
    }

    // Killed once GRACE has passed, unless it has ended by then.
    void kill_after_grace(const std::shared_ptr<Program>& self)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (timer_started_) {
            return;
        }
        timer_started_ = true;
        std::thread([self] {
            std::unique_lock<std::mutex> lock(self->mutex_);
            if (!self->ended_changed_.wait_for(lock, GRACE, [&] { return self->ended_; })) {
                self->signal(SIGKILL);  // it would not end
            }
        }).detach();
    }

    void ended()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }
        ended_changed_.notify_all();
    }

private:
    pid_t pid_;
    int pidfd_;
    std::mutex mutex_;
    std::condition_variable ended_changed_;
    bool ended_ = false;
    bool timer_started_ = false;
};

// A stop signal goes on to the program, so that it ends as it would on its own: once, unless the
// terminal sent it to the program's process group already; asked twice, or not ended GRACE
// later, it is killed.
void pass_on(const std::shared_ptr<Program>& program, const StopSignal& s)
{
    if (s.again) {
        program->signal(SIGKILL);
        return;
    }
    if (!s.from_kernel) {
        program->signal(s.number);
    }
    program->kill_after_grace(program);
}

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
    if (!claim.make(why)) {
        std::fprintf(stderr, "ffc_emu: %s\n", why.c_str());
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
        RunResult result;
        std::vector<Event> events;
        bool written = false;
        {
            Testbed testbed(MAX_LOG_BYTES);
            claim.claim(testbed.root_dir());
            for (const Module& m : modules) {
                testbed.add(m);
            }
            RunOptions options;
            options.argv = program;
            options.drop_dac = drop_dac;
            {
                std::optional<StopWith> stop;
                std::shared_ptr<Program> started;
                // A line's end is a Ctrl-C for the program.
                TestbedLine line_target(testbed, [&started] {
                    pass_on(started, StopSignal{SIGINT, false, false});
                });
                std::optional<LineRun> line_run;
                options.on_start = [&](pid_t pid) {
                    started = std::make_shared<Program>(pid);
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
            const EventLog& log = testbed.log();
            if (log.dropped() > 0) {
                std::fprintf(stderr,
                             "ffc_emu: the traffic log is full: the last %zu events are not in "
                             "the log or the record\n",
                             log.dropped());
            }
            if (replayed != nullptr) {
                events = log.events();  // to tell a departure from the capture
            }
            written = outputs.write(log);
        }
        if (!written) {
            return EXIT_LAUNCHER;
        }
        if (stop_signal() != 0) {
            return exit_status_of_signal(stop_signal());
        }
        if (replayed != nullptr) {
            const std::string departure = departure_message(*replayed, events);
            if (!departure.empty()) {
                std::fprintf(stderr, "ffc_emu: %s (program exit status %d)\n", departure.c_str(),
                             result.status);
                return EXIT_DEPARTURE;
            }
        }
        return result.status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ffc_emu: %s\n", e.what());
        return EXIT_LAUNCHER;
    }
}

}  // namespace emu
