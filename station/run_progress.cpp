/*
 * Follows one run of the tool and fills in its ToolResult. Output goes in through take(), and the
 * step the transcript has reached picks the deadline that left_ms() counts down. ended() names the
 * step of a hung tool from the transcript, so output_ended() belongs before it. The run and the
 * result are held by reference and must outlive the object.
 */
#include "run_progress.h"

#include <csignal>

#include "console.h"
#include "printable_text.h"

namespace station {

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

RunProgress::RunProgress(const ToolRun& run, ToolResult& result)
    : run_(run), result_(result), start_(Clock::now()), stretch_(start_)
{
}

double RunProgress::left_ms()
{
    const Step at = result_.transcript.at;
    // Only these two steps start a new stretch; the others use up the one they fall in. The clock
    // restarts when this call notices the step, so it has to be made regularly during the wait.
    if (at != stretch_from_ && (at == Step::PalmPrompt || at == Step::HandCapture)) {
        stretch_ = Clock::now();
        stretch_from_ = at;
    }
    int limit_ms = run_.before_palm_ms;
    if (stretch_from_ == Step::PalmPrompt) {
        limit_ms = run_.palm_wait_ms + CAPTURE_MS + 10000;
    } else if (stretch_from_ == Step::HandCapture) {
        limit_ms = AFTER_HAND_MS;
    }
    return limit_ms - ms_since(stretch_);
}

int RunProgress::wait_ms(double left_ms)
{
    // Rounded up so that the wait ends past the deadline: 40.5 gives 41 and 0.2 gives 1. 250 gives
    // 100, as does a deadline already passed.
    return left_ms <= 0 ? 100 : (left_ms < 100 ? static_cast<int>(left_ms) + 1 : 100);
}

void RunProgress::take(const char* bytes, std::size_t n)
{
    say_bytes(bytes, n);
    for (std::size_t i = 0; i < n; ++i) {
        // The console has been given all n bytes by now; the limit cuts only the kept text and the
        // lines read from it.
        if (result_.text.size() >= MAX_TRANSCRIPT) {
            result_.cut = true;
            break;
        }
        result_.text += bytes[i];
        if (bytes[i] == '\n') {
            take_line(result_.transcript, line_, ms(), run_.hand_path, run_.background_path);
            line_.clear();
            if (!first_line_) {
                look_once_for_others();
                first_line_ = true;
            }
        } else {
            line_ += bytes[i];
        }
    }
}

void RunProgress::output_ended()
{
    if (!line_.empty() && !result_.cut) {
        // A last line without its line feed: not one of the tool's.
        take_line(result_.transcript, line_, ms(), run_.hand_path, run_.background_path);
    }
}

void RunProgress::ended(const ToolEnding& ending, bool hung)
{
    result_.ending = ending;
    result_.ending.wall_ms = ms();
    // Tested before the signal, so that a hung tool ended by SIGINT is not put down to the
    // operator.
    if (hung) {
        result_.ending.how = ToolEnding::How::Hung;
        result_.ending.status = 0;
        result_.ending.failure = step_name(result_.transcript.at);
    } else if (result_.ending.how == ToolEnding::How::Signalled &&
               result_.ending.status == SIGINT) {
        // Ctrl-C at the terminal or console the tool shares with the station.
        result_.operator_ended = true;
    }
}

void RunProgress::look_for_others()
{
    if (!first_line_) {
        look_once_for_others();
    }
}

void RunProgress::look_once_for_others()
{
    if (run_.watch == nullptr || !result_.other_module.empty()) {
        return;
    }
    for (const ModuleIdentity& m : run_.watch->modules_afresh()) {
        if (!m.same_as(run_.module)) {
            result_.other_module =
                printable(m.name()) + (m.serial.empty() ? "" : " at " + m.location());
            return;
        }
    }
}

bool module_gone(ModuleWatch& watch, const ModuleIdentity& module)
{
    // Without a change the list is not read, and the module counts as still there.
    if (!watch.changed()) {
        return false;
    }
    for (const ModuleIdentity& m : watch.modules()) {
        if (m.same_as(module)) {
            return false;
        }
    }
    return true;
}

}  // namespace station
