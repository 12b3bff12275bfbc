// The child runner (common/run.h): what reaches the program's environment. The launcher and
// every test start their programs through it, so a variable it sets for its own needs must not
// take the place of the user's.
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "run.h"

namespace {

struct EnvironmentRow {
    const char* name;
    std::optional<std::string> inherited;  // ASAN_OPTIONS in this process; none: unset
    std::vector<std::pair<std::string, std::string>> given;  // RunOptions::environment
    std::string seen;  // ASAN_OPTIONS as the program sees it; "(unset)": not there
};

void PrintTo(const EnvironmentRow& row, std::ostream* os)
{
    *os << row.name;
}

// Sets or unsets a variable of this process for a scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        set(value);
    }
    ~ScopedVariable() { set(old_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    void set(const std::optional<std::string>& value) const
    {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

class RunEnvironment : public ::testing::TestWithParam<EnvironmentRow> {};

TEST_P(RunEnvironment, ReachesTheProgram)
{
    const EnvironmentRow& row = GetParam();
    const ScopedVariable asan("ASAN_OPTIONS", row.inherited);
    emu::RunOptions o;
    o.argv = {"/bin/sh", "-c", "printf '%s' \"${ASAN_OPTIONS-(unset)}\""};
    o.input = emu::RunOptions::Input::Null;
    o.capture_output = true;
    o.kill_after_ms = 30000;
    o.environment = row.given;
    const emu::RunResult r = emu::run_program(o);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, row.seen);
}

INSTANTIATE_TEST_SUITE_P(
    AsanOptions, RunEnvironment,
    ::testing::Values(
        // The user's own settings, even an empty one, reach the program as they are.
        EnvironmentRow{"users_own_unchanged",
                       "detect_leaks=0:halt_on_error=1",
                       {},
                       "detect_leaks=0:halt_on_error=1"},
        EnvironmentRow{"users_empty_unchanged", "", {}, ""},
        // Without any, the program gets what lets a sanitized build load umockdev's preload.
        EnvironmentRow{"none_gets_the_preload_order", std::nullopt, {}, "verify_asan_link_order=0"},
        // What the caller sets for the run is the caller's choice, over the user's.
        EnvironmentRow{"callers_over_users",
                       "detect_leaks=0",
                       {{"ASAN_OPTIONS", "abort_on_error=1"}},
                       "abort_on_error=1"}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
