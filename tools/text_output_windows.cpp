// The inspector's text on Windows (text_output.h): into a pipe or a file the UTF-8 bytes, with
// bare line feeds; on a console the same characters as UTF-16, the console's code page left as
// it is.
#include "text_output.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "windows_text.h"

namespace inspect {

void text_as_it_is()
{
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

bool put_text(std::FILE* stream, const std::string& text, std::string& reason)
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the C library keeps the HANDLE as a number
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (windows_text::is_console(handle)) {
        std::fflush(stream);  // nothing the C library holds may come after this text
        // Whole lines only: a character is never cut between two of them.
        std::string carry;
        if (!windows_text::write_console(handle, carry, text)) {
            reason = windows_text::system_words(GetLastError());
            return false;
        }
        return true;
    }
    return put_bytes(stream, text, reason);
}

}  // namespace inspect
