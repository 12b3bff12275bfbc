// Standard streams open before anything else (standard_streams.h).
#include "standard_streams.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

bool open_closed_standard_streams()
{
    bool output_open = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            output_open = output_open && fd != 1;
            // Opened without O_CLOEXEC at the lowest free number, which is fd itself.
            if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) {
                return output_open;
            }
        }
    }
    return output_open;
}
