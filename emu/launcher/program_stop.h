// How a stop signal reaches the program that the launcher runs under umockdev: passed on once,
// so that it ends as it would on its own (unless the terminal sent it to the program's process
// group already), and killed when asked twice or when it has not ended GRACE later.
#ifndef EMU_LAUNCHER_PROGRAM_STOP_H
#define EMU_LAUNCHER_PROGRAM_STOP_H

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <sys/types.h>

#include "stop_signals.h"

namespace emu {

// How long the program has to end after a stop signal before it is killed.
constexpr std::chrono::seconds GRACE{10};

// The program as the stop signals see it: through a pidfd, so that a kill can never reach
// another process that took its number after it ended.
class StoppableProgram {
public:
    explicit StoppableProgram(pid_t pid);
    ~StoppableProgram();
    StoppableProgram(const StoppableProgram&) = delete;
    StoppableProgram& operator=(const StoppableProgram&) = delete;

    void signal(int sig) const;
    // Killed once GRACE has passed, unless it has ended by then.
    void kill_after_grace(const std::shared_ptr<StoppableProgram>& self);
    // It has ended: no signal is sent from now on.
    void ended();

private:
    pid_t pid_;
    int pidfd_;
    std::mutex mutex_;
    std::condition_variable ended_changed_;
    bool ended_ = false;
    bool timer_started_ = false;
};

// What a stop signal does to the program (StopWith's action in the program mode).
void pass_on(const std::shared_ptr<StoppableProgram>& program, const StopSignal& s);

}  // namespace emu

#endif
