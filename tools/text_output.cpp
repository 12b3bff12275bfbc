// What the inspector's text does alike on every system (text_output.h).
#include "text_output.h"

#include <cerrno>
#include <cstring>

namespace inspect {

bool put_bytes(std::FILE* stream, const std::string& text, std::string& reason)
{
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() ||
        std::fflush(stream) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace inspect
