// The inspector's text on Linux (text_output.h): the bytes as they are.
#include "text_output.h"

namespace inspect {

void text_as_it_is() {}

bool put_text(std::FILE* stream, const std::string& text, std::string& reason)
{
    return put_bytes(stream, text, reason);
}

}  // namespace inspect
