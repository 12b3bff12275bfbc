#include "peer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <arpa/inet.h>
#include <sys/socket.h>

namespace emu {

std::string peer_name(const sockaddr_in& address)
{
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(address.sin_port));
}

bool send_pending(Peer& p)
{
    while (!p.out.empty()) {
        const ssize_t sent = ::send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        p.out.erase(p.out.begin(), p.out.begin() + sent);
    }
    return true;
}

Received receive_some(Peer& p, std::size_t room)
{
    std::uint8_t chunk[READ_CHUNK];
    const ssize_t got = ::recv(p.fd, chunk, std::min(room, sizeof chunk), MSG_DONTWAIT);
    if (got < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Received::Nothing
                                                                         : Received::Lost;
    }
    if (got == 0) {
        return Received::End;
    }
    p.in.insert(p.in.end(), chunk, chunk + got);
    return Received::Data;
}

}  // namespace emu
