// The launcher's --usbip mode: the server on the command line's address until a signal, then
// the log, the record and a replay's departure, as a run under umockdev ends.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include "replay.h"
#include "usbip_server.h"
#include "usbmon.h"

namespace emu {

namespace {

// The launcher's exit statuses (launcher.cpp tells them in its usage).
constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_DEPARTURE = 86;
constexpr int EXIT_LAUNCHER = 125;

std::atomic<UsbipServer*> signalled_server{nullptr};

extern "C" void stop_on_signal(int /*signal*/)
{
    if (UsbipServer* server = signalled_server.load()) {
        server->stop();
    }
}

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

}  // namespace

int serve_usbip(const std::string& where, const std::vector<Module>& modules,
                const std::string& log_path, const std::string& record_path, const Module* replayed)
{
    std::string address;
    int port = 0;
    if (!parse_where(where, address, port)) {
        std::fprintf(stderr, "ffc_emu: --usbip wants [ADDRESS:]PORT (e.g. 3240), got %s\n",
                     where.c_str());
        return EXIT_USAGE;
    }
    try {
        UsbipServer server(modules, address, port);
        signalled_server.store(&server);
        struct sigaction action = {};
        action.sa_handler = stop_on_signal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
        std::string busids;
        for (std::size_t i = 0; i < modules.size(); ++i) {
            busids += (i == 0 ? " " : ", ") + std::string("1-") + std::to_string(i + 1);
        }
        std::fprintf(stderr, "ffc_emu: USB/IP on %s:%d, %zu device%s%s; SIGINT or SIGTERM ends\n",
                     address.c_str(), server.port(), modules.size(), modules.size() == 1 ? "" : "s",
                     busids.c_str());
        server.serve();
        signalled_server.store(nullptr);
        action.sa_handler = SIG_DFL;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);

        const EventLog& log = server.log();
        if (log.dropped() > 0) {
            std::fprintf(stderr,
                         "ffc_emu: the traffic log is full: the last %zu events are not in the "
                         "log or the record\n",
                         log.dropped());
        }
        if (log_path == "-") {
            std::fputs(log.text().c_str(), stderr);
        } else if (!log_path.empty()) {
            std::ofstream out(log_path);
            out << log.text();
            if (!out) {
                std::fprintf(stderr, "ffc_emu: cannot write %s\n", log_path.c_str());
            }
        }
        if (!record_path.empty()) {
            const std::string why = write_usbmon(
                record_path, usbmon_packets(log.events(), log.origin(), log.wall_origin()));
            if (!why.empty()) {
                std::fprintf(stderr, "ffc_emu: cannot write the record: %s\n", why.c_str());
                return EXIT_LAUNCHER;
            }
        }
        if (replayed != nullptr) {
            const std::string departure = departure_message(*replayed, log.events());
            if (!departure.empty()) {
                std::fprintf(stderr, "ffc_emu: %s\n", departure.c_str());
                return EXIT_DEPARTURE;
            }
        }
        return EXIT_OK;
    } catch (const std::exception& e) {
        signalled_server.store(nullptr);
        std::fprintf(stderr, "ffc_emu: %s\n", e.what());
        return EXIT_LAUNCHER;
    }
}

}  // namespace emu
