// The USB/IP transport: serves emulated camera modules (behaviour.h) as USB/IP devices over TCP,
// so that a Linux host attaches them to its vhci_hcd controller (usbip attach) and its own
// kernel, usbfs and libusb drive them. Parses nothing itself (usbip_pdu.h does) and decides
// nothing about the module; it moves requests and completions between the two and logs them in
// the same event log as the umockdev transport.
//
// A served transport (served_transport.h). One thread: serve() runs a poll loop over the listening
// socket and every peer until stop(). A peer that breaks the protocol gets one line on standard
// error and its connection closed; the server goes on serving the others.
#ifndef EMU_USBIP_SERVER_H
#define EMU_USBIP_SERVER_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "event_log.h"
#include "module.h"
#include "served_transport.h"

namespace emu {

struct UsbipLimits {
    int max_peers = 32;                    // connections at once; more are closed at accept
    int max_in_flight = 256;               // transfers of one peer not yet completed
    long max_in_flight_bytes = 64L << 20;  // and the bytes they may bring back
    int handshake_ms = 10000;  // for a peer's request to arrive whole, and its answer to go
    std::size_t max_log_bytes = 256U << 20U;  // the traffic log's events and their data
};

class UsbipServer : public ServedTransport {
public:
    // Listens on address:port (port 0: an ephemeral one, see port()). The modules are exported
    // as bus IDs "1-1", "1-2", ... in their order. Throws std::runtime_error when it cannot
    // listen.
    UsbipServer(const std::vector<Module>& modules, const std::string& address, int port,
                UsbipLimits limits = {});
    ~UsbipServer() override;
    UsbipServer(const UsbipServer&) = delete;
    UsbipServer& operator=(const UsbipServer&) = delete;

    int port() const;
    void serve() override;
    void stop() override;
    const EventLog& log() const override;

    // From another thread while serve() runs, as a line of modules plugs and unplugs them:
    // exports module as the next bus ID and returns it; unplugs the module of a bus ID, whose
    // peer then loses its connection as a host loses a device whose cable is pulled; whether
    // a peer has imported the module of a bus ID. Each waits for the serving thread to act.
    // Throws std::runtime_error when the server is not serving.
    std::string plug(const Module& module);
    void unplug(const std::string& busid);
    bool imported(const std::string& busid);
    // Peers served so far whose connection the server closed for breaking the protocol.
    int bad_peers() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace emu

#endif
