// What the whole-file writer does alike on every system (whole_file.h), on top of its system's
// NewFile.
#include "whole_file.h"

namespace whole_file {

bool write_whole(const std::string& path, const std::string& bytes, std::string& error)
{
    NewFile file;
    if (!file.open(path, error)) {
        return false;
    }
    // A failed write is told by commit(), which then removes the new file.
    file.write(bytes.data(), bytes.size());
    return file.commit(error);
}

}  // namespace whole_file
