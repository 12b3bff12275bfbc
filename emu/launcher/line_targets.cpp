#include "line_targets.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testbed.h"
#include "usbip_pdu.h"
#include "usbip_server.h"

namespace emu {

// --- umockdev ---

int TestbedLine::plug(const Module& module, int port)
{
    return testbed_.add(module, port);
}

void TestbedLine::unplug(int handle)
{
    testbed_.unplug(handle);
}

bool TestbedLine::opened_and_closed(int handle)
{
    return testbed_.opened_and_closed(handle);
}

bool TestbedLine::held_open(int handle)
{
    return testbed_.held_open(handle);
}

// --- USB/IP ---

namespace {

const char* const VHCI = "/sys/devices/platform/vhci_hcd.0";

// How long the attach's own handshake with the server may take.
constexpr int HANDSHAKE_MS = 5000;

std::string first_line_of(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The ports of this host's first virtual host controller, as its status file shows them:
// "hs  0000 004 000 00000000 000000 0-0" (hub, port, state, speed, devid, sockfd, local bus ID).
struct VhciPort {
    std::string hub;
    int port = 0;
    int state = 0;
    std::string local_busid;
};

std::vector<VhciPort> vhci_ports()
{
    std::ifstream in(std::string(VHCI) + "/status");
    std::vector<VhciPort> ports;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream words(line);
        VhciPort p;
        std::string speed;
        std::string devid;
        std::string sockfd;
        if (words >> p.hub >> p.port >> p.state >> speed >> devid >> sockfd >> p.local_busid) {
            ports.push_back(p);
        }
    }
    return ports;
}

constexpr int VDEV_ST_NULL = 4;  // a free port

class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

void send_all(int fd, const Bytes& bytes)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error(std::string("USB/IP attach: send: ") + std::strerror(errno));
        }
        at += static_cast<std::size_t>(n);
    }
}

usbip::ExportedDevice import(int fd, const std::string& busid)
{
    send_all(fd, usbip::encode_import_request(busid));
    Bytes in;
    const auto until = Clock::now() + std::chrono::milliseconds(HANDSHAKE_MS);
    while (true) {
        const usbip::ImportParse parsed = usbip::parse_import_reply(in.data(), in.size());
        if (parsed.outcome == usbip::Outcome::Done) {
            if (parsed.status != usbip::ST_OK) {
                throw std::runtime_error("USB/IP attach: the server refused " + busid);
            }
            return parsed.device;
        }
        if (parsed.outcome == usbip::Outcome::Bad) {
            throw std::runtime_error("USB/IP attach: " + parsed.error);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            throw std::runtime_error("USB/IP attach: no answer to the import of " + busid);
        }
        std::uint8_t chunk[512];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            throw std::runtime_error("USB/IP attach: the server closed the connection");
        }
        in.insert(in.end(), chunk, chunk + n);
    }
}

// As `usbip attach -r ADDRESS -b BUSID`: imports the device over a connection of its own and
// hands the connection to the first free high-speed port of vhci_hcd. Returns that port.
int attach_locally(const std::string& address, int server_port, const std::string& busid)
{
    int free_port = -1;
    for (const VhciPort& p : vhci_ports()) {
        if (p.hub == "hs" && p.state == VDEV_ST_NULL) {
            free_port = p.port;
            break;
        }
    }
    if (free_port < 0) {
        throw std::runtime_error("USB/IP attach: no free port on vhci_hcd");
    }
    Socket socket;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(server_port));
    const std::string host = address == "0.0.0.0" ? "127.0.0.1" : address;
    if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1 ||
        ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        throw std::runtime_error("USB/IP attach: cannot connect to " + host + ": " +
                                 std::strerror(errno));
    }
    const usbip::ExportedDevice device = import(socket.fd(), busid);
    const std::string request = std::to_string(free_port) + " " + std::to_string(socket.fd()) +
                                " " + std::to_string((device.busnum << 16U) | device.devnum) + " " +
                                std::to_string(device.speed);
    const int attach = ::open((std::string(VHCI) + "/attach").c_str(), O_WRONLY | O_CLOEXEC);
    if (attach < 0) {
        throw std::runtime_error(std::string("USB/IP attach: ") + std::strerror(errno));
    }
    const ssize_t written = ::write(attach, request.data(), request.size());
    const int error = errno;
    ::close(attach);
    if (written != static_cast<ssize_t>(request.size())) {
        throw std::runtime_error("USB/IP attach of " + busid + " to port " +
                                 std::to_string(free_port) + ": " + std::strerror(error));
    }
    return free_port;  // the kernel holds the connection now; this copy of it closes
}

// The sysfs name of the device on vhci port, once the kernel has it ("" before).
std::string device_on(int port)
{
    for (const VhciPort& p : vhci_ports()) {
        if (p.hub == "hs" && p.port == port && p.state != VDEV_ST_NULL && p.local_busid != "0-0") {
            return p.local_busid;
        }
    }
    return "";
}

// Waits until this host's kernel has let the device named sysfs_device go (its sysfs entry gone),
// as it does a few milliseconds after the connection closes. vhci_hcd may free the port before
// the hub has seen the device leave, and its disconnect leaves the port enabled: a module
// attached again to that port in between could read to the hub as the old device still there,
// never enumerated. Waiting here makes the next plug one the kernel sees, as a cable put back is.
void wait_gone(const std::string& sysfs_device, const std::string& busid)
{
    const std::string entry = "/sys/bus/usb/devices/" + sysfs_device;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (::access(entry.c_str(), F_OK) == 0) {
        if (Clock::now() >= until) {
            throw std::runtime_error("USB/IP unplug of " + busid + ": the kernel still has " +
                                     sysfs_device + " after 10 s");
        }
        ::usleep(1000);
    }
}

// Whether any process other than this one has path open: the node itself, or the node of a
// device that has gone meanwhile (the link then reads "PATH (deleted)").
bool open_anywhere(const std::string& path)
{
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return false;
    }
    const std::string self = std::to_string(::getpid());
    bool found = false;
    while (dirent* e = ::readdir(proc)) {
        const std::string pid = e->d_name;
        if (found || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) {
            continue;
        }
        const std::string fds = "/proc/" + pid + "/fd";
        DIR* dir = ::opendir(fds.c_str());
        if (dir == nullptr) {
            continue;  // ended, or not ours to see
        }
        while (dirent* f = ::readdir(dir)) {
            char target[256];
            const std::string link = fds + "/" + f->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            const std::string opened(target, n > 0 ? static_cast<std::size_t>(n) : 0U);
            if (opened == path || opened == path + " (deleted)") {
                found = true;
                break;
            }
        }
        ::closedir(dir);
    }
    ::closedir(proc);
    return found;
}

std::string node_of(const std::string& sysfs_device)
{
    const std::string base = "/sys/bus/usb/devices/" + sysfs_device + "/";
    const std::string bus = first_line_of(base + "busnum");
    const std::string dev = first_line_of(base + "devnum");
    if (bus.empty() || dev.empty()) {
        return "";
    }
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", std::atoi(bus.c_str()),
                  std::atoi(dev.c_str()));
    return node;
}

}  // namespace

bool local_vhci()
{
    return ::access((std::string(VHCI) + "/attach").c_str(), W_OK) == 0;
}

UsbipLine::UsbipLine(UsbipServer& server, std::string address, int port)
    : server_(server), address_(std::move(address)), port_(port)
{
}

int UsbipLine::plug(const Module& module, int /*port: the kernel's choice here*/)
{
    if (module.node_mode != Module{}.node_mode) {
        throw std::runtime_error(
            "mode= is for the umockdev transport: over USB/IP the "
            "kernel makes the node, and udev's rules give it its mode");
    }
    Plugged p;
    p.busid = server_.plug(module);
    const int handle = next_handle_++;
    if (local_vhci()) {
        const int vhci_port = attach_locally(address_, port_, p.busid);
        // The kernel names the device once it has enumerated it.
        const auto until = Clock::now() + std::chrono::seconds(10);
        while ((p.local_device = device_on(vhci_port)).empty() && Clock::now() < until) {
            ::usleep(20000);
        }
        if (p.local_device.empty()) {
            throw std::runtime_error("USB/IP attach of " + p.busid + ": not enumerated in 10 s");
        }
    }
    plugged_[handle] = p;
    return handle;
}

void UsbipLine::unplug(int handle)
{
    const Plugged p = plugged_.at(handle);
    server_.unplug(p.busid);
    plugged_.erase(handle);
    if (!p.local_device.empty()) {
        wait_gone(p.local_device, p.busid);
    }
}

bool UsbipLine::held_open(int handle)
{
    Plugged& p = plugged_.at(handle);
    if (p.local_device.empty()) {
        const bool imported = server_.imported(p.busid);
        p.seen_imported = p.seen_imported || imported;
        return imported;
    }
    // The node is named once: a module that unplugs itself leaves sysfs while a program still
    // holds its node open.
    if (p.node.empty()) {
        p.node = node_of(p.local_device);
    }
    const bool open = !p.node.empty() && open_anywhere(p.node);
    p.seen_open = p.seen_open || open;
    return open;
}

bool UsbipLine::opened_and_closed(int handle)
{
    const bool open = held_open(handle);
    const Plugged& p = plugged_.at(handle);
    return (p.local_device.empty() ? p.seen_imported : p.seen_open) && !open;
}

void UsbipLine::end()
{
    server_.stop();
}

}  // namespace emu
