// The console's Ctrl-C, Ctrl-Break and closing on Windows (signals.h). The console calls the
// handler on a thread of its own: it notes the event and sets the stop event, which the
// station's waits wait on.
#include "signals.h"

#include <atomic>
#include <csignal>

#include <windows.h>

namespace station {

namespace {

HANDLE stop = nullptr;
std::atomic<int> first_signal{0};

// The signal an event of the console stands for; 0 for one the station leaves to the next
// handler.
int signal_of(DWORD event)
{
    switch (event) {
        case CTRL_C_EVENT: return SIGINT;
        case CTRL_BREAK_EVENT: return SIGBREAK;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: return SIGTERM;
        default: return 0;
    }
}

BOOL WINAPI on_console_event(DWORD event)
{
    const int sig = signal_of(event);
    if (sig == 0) {
        return FALSE;
    }
    int none = 0;
    first_signal.compare_exchange_strong(none, sig);
    SetEvent(stop);
    if (sig == SIGTERM) {
        // The system ends the process as soon as this returns: held here, so that the station
        // ends a run and keeps its records first. It ends the process itself when it is done;
        // the system does after its own few seconds if not.
        Sleep(INFINITE);
    }
    return TRUE;
}

}  // namespace

void take_signals()
{
    stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A station started with Ctrl-C ignored (as a new process group starts) takes it all the
    // same, and so does the tool it starts, which inherits that setting.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

int stop_fd()
{
    return -1;
}

void* stop_event()
{
    return stop;
}

int stop_signal()
{
    return first_signal.load();
}

void drain_stop()
{
    if (stop != nullptr) {
        ResetEvent(stop);
    }
}

}  // namespace station
