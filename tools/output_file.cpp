// Where the inspector's encoded bytes go (output_file.h).
#include "output_file.h"

namespace inspect {

bool StringSink::write(const std::uint8_t* data, std::size_t len)
{
    bytes.append(reinterpret_cast<const char*>(data), len);
    return true;
}

}  // namespace inspect
