// The command line's words on Linux (command_line.h): argv's, which are the bytes given.
#include "command_line.h"

namespace cli {
namespace detail {

std::vector<std::string> arguments(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace detail
}  // namespace cli
