#include "stop_signals.h"

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <sys/syscall.h>
#include <unistd.h>

#include "ending_signals.h"
#include "output_files.h"

namespace emu {

namespace {

std::atomic<int> last_signal{0};
std::mutex action_mutex;
std::function<void(const StopSignal&)> stop_action;

// The thread that takes the stop signals, for the fault signals' handler to hand one on to.
std::atomic<pid_t> signals_thread{0};
// What a fault signal did before the launcher took it (the default, or a sanitizer's handler).
struct sigaction before_taken[NSIG];

void take_signals(std::promise<void>* started)
{
    // Only this thread blocks the fault signals: in every other a fault of its own still
    // reaches the handler (or the default) at once.
    sigset_t set = stop_signals();
    const sigset_t faults = fault_signals();
    ::pthread_sigmask(SIG_BLOCK, &faults, nullptr);
    ::sigorset(&set, &set, &faults);
    signals_thread = static_cast<pid_t>(::syscall(SYS_gettid));
    started->set_value();
    siginfo_t info = {};
    for (;;) {
        const int sig = ::sigwaitinfo(&set, &info);
        if (sig < 0) {
            continue;  // EINTR
        }
        const std::lock_guard<std::mutex> lock(action_mutex);
        StopSignal s;
        s.number = sig;
        s.again = last_signal.exchange(sig) != 0;
        s.from_kernel = info.si_code == SI_KERNEL;
        if (stop_action) {
            stop_action(s);
        }
    }
}

// A fault signal, in whichever thread the kernel chose. Sent by another process (kill,
// sigqueue), it is handed to the signals' thread as a stop. Raised by a fault of the launcher's
// own (a bad access, abort(), a breakpoint), the run's temporary outputs are removed and the
// signal does what it did before the launcher took it: the launcher dies at once.
// Async-signal-safe throughout.
void on_fault_signal(int sig, siginfo_t* info, void*)
{
    const int saved_errno = errno;
    const bool sent = info != nullptr && (info->si_code == SI_USER || info->si_code == SI_QUEUE) &&
                      info->si_pid != ::getpid();
    if (sent) {
        ::syscall(SYS_tgkill, ::getpid(), signals_thread.load(), sig);
        errno = saved_errno;
        return;
    }
    remove_temporary_outputs();
    ::sigaction(sig, &before_taken[sig], nullptr);
    // A bad access faults again when the handler returns, into what was there before; a raised
    // signal or a breakpoint (which returns past itself) is raised again, to be taken on return.
    if (info == nullptr || info->si_code <= 0 || sig == SIGTRAP) {
        ::raise(sig);
    }
    errno = saved_errno;
}

void take_fault_signals()
{
    struct sigaction taken = {};
    taken.sa_sigaction = on_fault_signal;
    taken.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigemptyset(&taken.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (is_fault_signal(sig)) {
            ::sigaction(sig, &taken, &before_taken[sig]);
        }
    }
}

}  // namespace

// Every signal that would end the launcher (ending_signals.h), SIGHUP of a closed terminal,
// SIGQUIT, SIGUSR1, SIGALRM and SIGPIPE among them. Blocked in every thread, SIGPIPE of a write
// to a reader that has gone (a peer, standard error's) stays with that thread and the write
// fails with EPIPE; one sent to the launcher stops it as the others do.
sigset_t stop_signals()
{
    return ending_signals();
}

void take_stop_signals()
{
    const sigset_t set = stop_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::promise<void> started;
    std::thread(take_signals, &started).detach();
    started.get_future().wait();
    take_fault_signals();
}

int stop_signal()
{
    return last_signal.load();
}

void on_stop(std::function<void(const StopSignal&)> action)
{
    const std::lock_guard<std::mutex> lock(action_mutex);
    stop_action = std::move(action);
    const int sig = last_signal.load();
    if (stop_action && sig != 0) {
        StopSignal s;
        s.number = sig;
        stop_action(s);
    }
}

}  // namespace emu
