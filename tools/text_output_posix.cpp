// The inspector's text on Linux (text_output.h): the bytes as they are.
#include "text_output.h"

#include <cerrno>
#include <cstring>

namespace inspect {

void text_as_it_is() {}

bool put_text(std::FILE* stream, const std::string& text, std::string& reason)
{
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() ||
        std::fflush(stream) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace inspect
