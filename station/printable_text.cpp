/*
 * Turns outside text into its escaped form through a temporary buffer, keeping the returned length
 * below the buffer's size.
 */
#include "printable_text.h"

#include <vector>

#include "printable.h"

namespace station {

std::string printable(const std::string& text)
{
    std::vector<char> out(printable_room(text.size()));
    const std::size_t length = make_printable(text.data(), text.size(), out.data(), out.size());
    return std::string(out.data(), length < out.size() ? length : out.size() - 1);
}

}  // namespace station
