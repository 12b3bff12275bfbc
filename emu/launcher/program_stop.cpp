#include "program_stop.h"

#include <thread>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ending_signals.h"

namespace emu {

StoppableProgram::StoppableProgram(pid_t pid)
    : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))
{
}

StoppableProgram::~StoppableProgram()
{
    if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
}

void StoppableProgram::signal(int sig) const
{
    if (pidfd_ >= 0) {
        ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);  // none once it has ended
    } else {
        ::kill(pid_, sig);  // no pidfd here: as good as it gets
    }
}

void StoppableProgram::kill_after_grace(const std::shared_ptr<StoppableProgram>& self)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (timer_started_) {
        return;
    }
    timer_started_ = true;
    std::thread([self] {
        std::unique_lock<std::mutex> waiting(self->mutex_);
        if (!self->ended_changed_.wait_for(waiting, GRACE, [&] { return self->ended_; })) {
            self->signal(SIGKILL);  // it would not end
        }
    }).detach();
}

void StoppableProgram::ended()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    ended_changed_.notify_all();
}

void pass_on(const std::shared_ptr<StoppableProgram>& program, const StopSignal& s)
{
    if (s.again) {
        program->signal(SIGKILL);
        return;
    }
    if (!s.from_kernel) {
        // A fault signal sent to the launcher is a stop, not the program's fault: passed on as
        // it is, it would make the program dump core as if it had crashed.
        program->signal(is_fault_signal(s.number) ? SIGTERM : s.number);
    }
    program->kill_after_grace(program);
}

}  // namespace emu
