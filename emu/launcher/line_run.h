// Carries out a line of modules (line.h) on a thread of its own while a program runs or a server
// serves: each step in turn against the transport's side of it (LineTarget), until the last step
// or until the run ends first.
#ifndef EMU_LAUNCHER_LINE_RUN_H
#define EMU_LAUNCHER_LINE_RUN_H

#include <condition_variable>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "line.h"
#include "run.h"

namespace emu {

// What a transport does for a line: it takes a module and loses it; it says whether a program
// holds a module open, and whether one has opened it and closed it again; and it ends the run
// as a Ctrl-C would.
class LineTarget {
public:
    virtual ~LineTarget() = default;
    // Returns the transport's handle of the module.
    virtual int plug(const Module& module, int port) = 0;
    virtual void unplug(int handle) = 0;
    virtual bool opened_and_closed(int handle) = 0;
    virtual bool held_open(int handle) = 0;
    virtual void end() = 0;
};

class LineRun {
public:
    // Starts carrying out line against target; both must outlive this.
    LineRun(const ModuleLine& line, LineTarget& target);
    // Stops at the step it is in (a wait ends at once) and waits for the thread.
    ~LineRun();
    LineRun(const LineRun&) = delete;
    LineRun& operator=(const LineRun&) = delete;

private:
    void run();
    // Waits until time has passed or the run stops; false when it stopped.
    bool pause(std::chrono::milliseconds time);
    // wait-closed and wait-opened: asks the target until it says yes, at most the step's time.
    void wait_until(const LineStep& step, int handle);

    const ModuleLine& line_;
    LineTarget& target_;
    std::mutex mutex_;
    std::condition_variable stopped_changed_;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace emu

#endif
