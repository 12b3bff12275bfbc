// Standard streams on Windows (standard_streams.h): a handle the program was started without is
// no number a file opened later could take, so there is nothing to fill in; only whether
// standard output was given is told.
#include "standard_streams.h"

#include <windows.h>

bool open_closed_standard_streams()
{
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    return output != nullptr && output != INVALID_HANDLE_VALUE;
}
