// The launcher's --usbip mode: the server on the command line's address until a signal, then
// the end of every run (run_end.h).
#include <exception>
#include <string>

#include <arpa/inet.h>

#include "error_lines.h"
#include "exit_status.h"
#include "line_targets.h"
#include "modes.h"
#include "output_files.h"
#include "serving.h"
#include "usbip_server.h"

namespace emu {

namespace {

bool parse_where(const std::string& where, std::string& address, int& port)
{
    address = "127.0.0.1";
    std::string digits = where;
    if (const auto colon = where.rfind(':'); colon != std::string::npos) {
        address = where.substr(0, colon);
        digits = where.substr(colon + 1);
    }
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    port = std::stoi(digits);
    return port <= 65535 && !address.empty();
}

// The server listens on one numeric IPv4 address: a name (localhost) or an IPv6 address (::1)
// is a bad command line, said as such, not a set-up failure.
bool ipv4_address(const std::string& address)
{
    in_addr parsed = {};
    return ::inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

}  // namespace

int serve_usbip(const std::string& where, const std::vector<Module>& modules, OutputFiles& outputs,
                const Module* replayed, const ModuleLine* line)
{
    std::string address;
    int port = 0;
    if (!parse_where(where, address, port)) {
        error_line("--usbip wants [ADDRESS:]PORT (e.g. 3240), got " + where);
        return EXIT_USAGE;
    }
    if (!ipv4_address(address)) {
        error_line("--usbip " + where +
                   ": ADDRESS must be a numeric IPv4 address such as 127.0.0.1 or 0.0.0.0 (no "
                   "host names, no IPv6)");
        return EXIT_USAGE;
    }
    // Found out before serving, not after it: a record or log that cannot be written.
    if (!outputs.prepare()) {
        return EXIT_USAGE;
    }
    try {
        UsbipServer server(modules, address, port);
        std::string busids;
        for (std::size_t i = 0; i < modules.size(); ++i) {
            busids += (i == 0 ? " " : ", ") + std::string("1-") + std::to_string(i + 1);
        }
        UsbipLine line_target(server, address, server.port());
        return serve_until_stopped(server,
                                   "USB/IP on " + address + ":" + std::to_string(server.port()) +
                                       ", " + std::to_string(modules.size()) + " device" +
                                       (modules.size() == 1 ? "" : "s") + busids +
                                       "; SIGINT or SIGTERM ends",
                                   outputs, replayed, line, &line_target);
    } catch (const std::exception& e) {
        error_line(e.what());
        return EXIT_LAUNCHER;
    }
}

}  // namespace emu
