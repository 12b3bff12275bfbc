// One host connected to the USB/IP server: its socket, the bytes it has sent that are not acted
// on yet, and the answers it has not taken yet. Moves bytes only; the server loop
// (usbip_server.cpp) decides what they mean.
#ifndef EMU_USBIP_PEER_H
#define EMU_USBIP_PEER_H

#include <cstddef>
#include <string>

#include <netinet/in.h>

#include "event_log.h"
#include "module.h"

namespace emu {

class ExportedDevice;

constexpr std::size_t READ_CHUNK = 64 * 1024;  // the most one read of a peer takes

struct Peer {
    int fd = -1;
    std::string name;  // address:port
    Bytes in;
    Bytes out;
    ExportedDevice* device = nullptr;  // the device it has imported
    Clock::time_point since;
    Clock::time_point heard;         // the last bytes it sent (since, until it sends any)
    bool close_after_write = false;  // answered its one operation; or unplugged
    bool closed = false;
};

std::string peer_name(const sockaddr_in& address);

inline void append(Peer& p, const Bytes& bytes)
{
    p.out.insert(p.out.end(), bytes.begin(), bytes.end());
}

// Sends what the peer can take now. false: the peer has gone away.
bool send_pending(Peer& p);

// Reads what has arrived, up to room bytes more of p.in: Data when some came.
enum class Received { Data, Nothing, End, Lost };
Received receive_some(Peer& p, std::size_t room);

}  // namespace emu

#endif
