/*
 * Turns each step of a line into calls on the LineTarget, in order, on a thread that starts with
 * the LineRun. run() keeps the handle that plug returned under the module's name, and later steps
 * find it there. The destructor reaches the thread through stopped_, guarded by mutex_, which cuts
 * a pause short and ends the line before its next step. A wait-closed or wait-opened that runs out
 * lets the line go on; an exception from a step ends it.
 */
#include "line_run.h"

#include <cstdio>
#include <exception>

namespace emu {

namespace {

// How often wait-closed and wait-opened ask the transport: a program's open or end is seen this
// late at most.
constexpr std::chrono::milliseconds OPEN_POLL{20};

}  // namespace

// thread_ must stay the last member declared: run() may start at once, and it uses the mutex, the
// condition variable and stopped_.
LineRun::LineRun(const ModuleLine& line, LineTarget& target)
    : line_(line), target_(target), thread_([this] { run(); })
{
}

LineRun::~LineRun()
{
    {
        // Without the lock, pause() could test the flag, miss the notification and sleep its full
        // time.
        const std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    stopped_changed_.notify_all();
    // A target call in progress is not interrupted; the join lasts until it returns.
    thread_.join();
}

bool LineRun::pause(std::chrono::milliseconds time)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return !stopped_changed_.wait_for(lock, time, [this] { return stopped_; });
}

void LineRun::wait_until(const LineStep& step, int handle)
{
    const bool closed = step.kind == LineStep::Kind::WaitClosed;
    const auto until = Clock::now() + step.time;
    // The target is asked before the clock, so a time of 0 still gets one look; with 50 ms, looks
    // come near 0, 20, 40 and 60 ms, and the last gives up.
    while (closed ? !target_.opened_and_closed(handle) : !target_.held_open(handle)) {
        if (Clock::now() >= until) {
            std::fprintf(stderr,
                         "ffc_emu: --line %s:%d: %s was not %s within %lld ms; "
                         "the line goes on\n",
                         line_.path.c_str(), step.line_number, step.name.c_str(),
                         closed ? "opened and closed" : "opened",
                         static_cast<long long>(step.time.count()));
            return;
        }
        if (!pause(OPEN_POLL)) {
            return;
        }
    }
}

void LineRun::run()
{
    std::map<std::string, int> handles;  // the plugged modules by name
    for (const LineStep& step : line_.steps) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_) {
                return;
            }
        }
        // An exception that left the thread's function would terminate the whole process.
        try {
            switch (step.kind) {
                case LineStep::Kind::Plug:
                    handles[step.name] = target_.plug(step.module, step.port);
                    break;
                case LineStep::Kind::Unplug:
                    target_.unplug(handles.at(step.name));
                    handles.erase(step.name);
                    break;
                case LineStep::Kind::Wait:
                    if (!pause(step.time)) {
                        return;
                    }
                    break;
                case LineStep::Kind::WaitClosed:
                case LineStep::Kind::WaitOpened: wait_until(step, handles.at(step.name)); break;
                case LineStep::Kind::End: target_.end(); return;
            }
        } catch (const std::exception& e) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (stopped_) {
                    return;  // the run ended under the step: nothing to say
                }
            }
            // The modules left as they are; the run goes on to its own end.
            std::fprintf(stderr, "ffc_emu: --line %s:%d: %s; the line stops here\n",
                         line_.path.c_str(), step.line_number, e.what());
            return;
        }
    }
}

}  // namespace emu
