// The command line's words on Linux (command_line.h): argv's, which are the bytes given; its
// error lines the bytes as they are.
#include "command_line.h"

namespace cli {
namespace detail {

std::vector<std::string> arguments(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace detail

void error_line(const std::string& line)
{
    std::fputs(line.c_str(), stderr);
}

}  // namespace cli
