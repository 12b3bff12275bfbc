#include "gadget_device.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "attached_module.h"
#include "endpoint_io.h"
#include "error_lines.h"
#include "gadgetfs.h"

namespace emu::gadget {

namespace {

// What an IN endpoint asks the module for at a time: a multiple of the packet size, so that a
// longer completion is split as a bus splits it (the rest comes with the next transfer).
constexpr int ASK_LENGTH = 64 * 1024;
// What an OUT endpoint's read takes at most: a command word is 4 bytes.
constexpr std::size_t OUT_READ_LENGTH = std::size_t{64} * 1024;
// The most a control request with an OUT data stage brings; the module has none of its own.
constexpr std::size_t CONTROL_OUT_MAX = 4096;

constexpr std::array<std::uint8_t, 3> ENDPOINTS = {EP_CMD, EP_REPLY, EP_FRAME};

std::string errno_text(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// One bulk endpoint: its file, the transfer it has with the module, and its I/O with the
// controller.
struct Endpoint {
    std::uint8_t address = 0;
    std::string name;  // the controller's endpoint file
    int fd = -1;
    bool in() const { return (address & 0x80U) != 0; }

    // The module's transfer on it, while the module has it (0: none).
    std::uint64_t with_module = 0;
    // IN: the transfer whose bytes the controller holds for the host.
    std::uint64_t at_controller = 0;

    // I/O at the controller: IN, bytes offered to the host; OUT, a read for its next write.
    bool queued = false;
    Bytes offered;  // IN: the bytes of that I/O
    std::unique_ptr<EndpointIo> io;
};

}  // namespace

struct GadgetDevice::Impl {
    Impl(const Module& m, const std::string& u, const std::string& mnt, const GadgetLimits& l)
        : udc(u),
          mount(mnt),
          log(l.max_log_bytes),
          module(m, DeviceLog{&log, 0, 1, 2})  // the address the other transports give it
    {
        for (std::size_t i = 0; i < ENDPOINTS.size(); ++i) {
            endpoints[i].address = ENDPOINTS[i];
        }
    }

    ~Impl() { shut_down(); }

    std::string udc;
    std::string mount;
    EventLog log;
    AttachedModule module;
    std::array<Endpoint, ENDPOINTS.size()> endpoints;
    StopEvent stop;
    int ep0 = -1;
    int io_fd = -1;              // signalled as endpoint I/O returns
    bool configured = false;     // the endpoints are enabled
    bool gone = false;           // the module was unplugged: the device is off the bus
    bool host_away = false;      // reset or disconnected since the host last configured it
    std::uint64_t last_urb = 0;  // the log's names for the transfers: the host's are not seen

    void start()
    {
        io_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (io_fd < 0) {
            throw std::runtime_error(errno_text("eventfd"));
        }
        if (const std::string refused = controller_refusal(udc, mount); !refused.empty()) {
            throw std::runtime_error("cannot serve the gadget controller " + escaped(udc) + ": " +
                                     refused);
        }
        const std::string path = mount + "/" + udc;
        ep0 = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (ep0 < 0) {
            const int why = errno;
            std::string text =
                "cannot open the gadget controller " + path + ": " + std::strerror(why);
            if (why == ENOENT) {
                text += " (is gadgetfs mounted on " + mount +
                        "? it names the controller file "
                        "after the controller's driver, e.g. dummy_udc)";
            } else if (why == EBUSY) {
                text += " (another program serves it)";
            }
            throw std::runtime_error(text);
        }
        // What was opened is what was checked: a file of a gadgetfs, not a FIFO, a device or a
        // plain file put in its place since.
        struct statfs fs = {};
        struct stat st = {};
        if (::fstatfs(ep0, &fs) != 0 || fs.f_type != GADGETFS_MAGIC || ::fstat(ep0, &st) != 0 ||
            !S_ISREG(st.st_mode)) {
            throw std::runtime_error("cannot serve the gadget controller " + path +
                                     ": not a controller file of a gadgetfs");
        }
        // Its I/O then waits as gadgetfs's I/O is meant to (a control request's data stage).
        ::fcntl(ep0, F_SETFL, ::fcntl(ep0, F_GETFL) & ~O_NONBLOCK);
        const Bytes setup = device_setup(module.module());
        if (::write(ep0, setup.data(), setup.size()) != static_cast<ssize_t>(setup.size())) {
            const int why = errno;
            throw std::runtime_error(
                "the gadget controller " + path +
                " refused the module's descriptors: " + std::strerror(why) +
                (why == EBUSY || why == ENODEV ? " (is another gadget driver bound to it?)" : ""));
        }
    }

    // Closes what is open. The controller unbinds with the controller file, which ends every
    // endpoint's I/O.
    void shut_down()
    {
        close_endpoints();
        unbind();
        if (io_fd >= 0) {
            ::close(io_fd);
            io_fd = -1;
        }
    }

    // --- endpoints -------------------------------------------------------------------------

    void open_endpoints()
    {
        std::vector<std::string> present;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(mount, error)) {
            present.push_back(entry.path().filename().string());
        }
        for (Endpoint& ep : endpoints) {
            ep.name = first_present(endpoint_files(ep.address), present);
            if (ep.name.empty()) {
                throw std::runtime_error("the gadget controller " + udc +
                                         " has no endpoint file for bulk endpoint " +
                                         std::to_string(ep.address) + " in " + mount);
            }
            const std::string path = mount + "/" + ep.name;
            ep.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            const Bytes setup = endpoint_setup(ep.address);
            if (ep.fd < 0 ||
                ::write(ep.fd, setup.data(), setup.size()) != static_cast<ssize_t>(setup.size())) {
                throw std::runtime_error(errno_text("cannot enable endpoint " + path));
            }
            ep.io = std::make_unique<EndpointIo>(ep.fd, ep.in(), io_fd);
        }
        configured = true;
    }

    void close_endpoints()
    {
        for (Endpoint& ep : endpoints) {
            ep.io.reset();  // after an unbind: no call blocks any more
            if (ep.fd >= 0) {
                ::close(ep.fd);
                ep.fd = -1;
            }
        }
        configured = false;
    }

    void queue(Endpoint& ep, Bytes bytes)
    {
        if (ep.in()) {
            ep.offered = bytes;
        }
        ep.io->start(std::move(bytes));
        ep.queued = true;
    }

    // Takes the device off the bus: the controller file closed unbinds gadgetfs.
    void unbind()
    {
        if (ep0 >= 0) {
            ::close(ep0);
            ep0 = -1;
        }
    }

    Endpoint* endpoint(std::uint8_t address)
    {
        for (Endpoint& ep : endpoints) {
            if (ep.address == address) {
                return &ep;
            }
        }
        return nullptr;
    }

    // An IN endpoint asks the module for its next transfer; an OUT one waits for the host's.
    void ready(Endpoint& ep, Clock::time_point now)
    {
        if (gone || !configured || host_away || ep.queued || ep.with_module != 0) {
            return;
        }
        if (!ep.in()) {
            queue(ep, Bytes(OUT_READ_LENGTH));
            return;
        }
        ep.with_module = module.ask(ep.address, ASK_LENGTH, now);
    }

    // The module halts an endpoint: the controller's halts it instead (a "wrong direction"
    // I/O on its file), and answers the host with -EPIPE until the host clears it. The
    // controller clears it without telling the device, so the module's own halt is cleared at
    // once: what it holds for the endpoint then waits in the controller behind the halt.
    void halt(Endpoint& ep, Clock::time_point now)
    {
        std::uint8_t byte = 0;
        const ssize_t done = ep.in() ? ::read(ep.fd, &byte, 1) : ::write(ep.fd, &byte, 1);
        if (done >= 0 || errno != EBADMSG) {
            // Never waits for standard error: the loop serves the host meanwhile.
            error_line("the controller did not halt endpoint " + ep.name + ": " +
                       (done >= 0 ? "it took the I/O" : std::strerror(errno)));
        }
        module.control_unseen(clear_halt(ep.address), now);
    }

    // --- the module ------------------------------------------------------------------------

    // Time passes for the module: what it completes goes to the controller.
    void pump(Clock::time_point now)
    {
        // Each round may complete transfers asked for in the one before (a frame read that the
        // command just taken makes due at once); a few rounds settle it.
        for (int round = 0; round < 4 && !gone; ++round) {
            bool any = false;
            for (const Finished& f : module.advance(now)) {
                any = finish(f, now) || any;
            }
            if (module.unplugged()) {
                unplug();
                return;
            }
            if (!any || !ask_again(now)) {
                return;
            }
        }
    }

    // One of the module's transfers has ended. False: it was none of an endpoint's.
    bool finish(const Finished& f, Clock::time_point now)
    {
        Endpoint* found = endpoint(f.endpoint);
        if (found == nullptr || found->with_module != f.id) {
            return false;
        }
        Endpoint& ep = *found;
        ep.with_module = 0;
        if (!ep.in()) {
            module.reaped(f, now);
            if (f.status == -EPIPE) {
                halt(ep, now);
            }
            ready(ep, now);
            return true;
        }
        if (f.status == -EPIPE || (f.status != 0 && f.data.empty())) {
            // A stall, or an error a device cannot send (the host's read just waits for the next
            // transfer): logged as an empty offer that ends at once.
            module.offered(++last_urb, f, 0, now);
            Finished ended;
            ended.id = f.id;
            ended.endpoint = f.endpoint;
            ended.status = f.status;
            module.reaped(ended, now);
            if (f.status == -EPIPE) {
                halt(ep, now);
            }
            ready(ep, now);
            return true;
        }
        // The bytes wait in the controller until the host reads them.
        ep.at_controller = f.id;
        module.offered(++last_urb, f, static_cast<int>(f.data.size()), now);
        queue(ep, f.data);
        return true;
    }

    // The module's answer on an IN endpoint can depend on what it has taken since it was
    // asked (a frame stream that starts with a command). When nothing of the module is due,
    // each IN endpoint still waiting is asked again, so that it answers as it would now.
    bool ask_again(Clock::time_point now)
    {
        if (module.next_due(now).has_value()) {
            return false;
        }
        bool asked = false;
        for (Endpoint& ep : endpoints) {
            if (ep.in() && ep.with_module != 0) {
                module.forget(ep.with_module, now);
                ep.with_module = 0;
                ready(ep, now);
                asked = true;
            }
        }
        return asked;
    }

    // The module has gone: the device leaves the bus. What the controller held for the host is
    // ended by the unplug.
    void unplug()
    {
        gone = true;
        const Clock::time_point now = Clock::now();
        std::vector<Endpoint*> offered;
        for (Endpoint& ep : endpoints) {
            if (ep.queued && ep.in()) {
                offered.push_back(&ep);
            }
        }
        close_endpoints();
        unbind();
        for (Endpoint* ep : offered) {
            module.reaped(in_taken(ep->at_controller, ep->address, ep->offered, -ESHUTDOWN), now);
        }
    }

    // --- events from the controller ----------------------------------------------------------

    void endpoint_done(Endpoint& ep, long result, const Bytes& bytes, Clock::time_point now)
    {
        ep.queued = false;
        if (ep.in()) {
            module.reaped(in_taken(ep.at_controller, ep.address, ep.offered, result), now);
            ready(ep, now);
            return;
        }
        if (result < 0) {
            return;  // the host went (a reset or a disconnect); the next configuration reads again
        }
        ep.with_module =
            module.submit(++last_urb, ep.address, static_cast<int>(result), bytes, now);
    }

    void setup(const ControlRequest& r, Clock::time_point now)
    {
        const bool in = (r.request_type & REQUEST_TYPE_DIR_IN) != 0;
        if (r.request == REQUEST_SET_CONFIGURATION && r.request_type == 0 && !configured) {
            // gadgetfs hands only its own configuration's value on; the endpoints are enabled
            // before the host learns that it is set.
            open_endpoints();
        }
        Bytes out_data;
        if (!in && r.length > 0) {
            out_data.resize(std::min<std::size_t>(r.length, CONTROL_OUT_MAX));
            const ssize_t got = ::read(ep0, out_data.data(), out_data.size());
            out_data.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        }
        const ControlReply reply = module.control(r, now);
        std::uint8_t byte = 0;
        if (in) {
            // A write answers; a read stalls.
            if (reply.status == 0) {
                [[maybe_unused]] const ssize_t n =
                    ::write(ep0, reply.data.data(), reply.data.size());
            } else {
                [[maybe_unused]] const ssize_t n = ::read(ep0, &byte, 1);
            }
        } else if (r.length == 0) {
            // A read of nothing acknowledges; a write stalls (where gadgetfs lets it).
            if (reply.status == 0) {
                [[maybe_unused]] const ssize_t n = ::read(ep0, nullptr, 0);
            } else {
                [[maybe_unused]] const ssize_t n = ::write(ep0, &byte, 1);
            }
        }
        if (r.request == REQUEST_SET_CONFIGURATION && configured) {
            host_away = false;
            for (Endpoint& ep : endpoints) {
                ready(ep, now);
            }
        }
    }

    void ep0_events(Clock::time_point now)
    {
        std::uint8_t buffer[5 * EP0_EVENT_LEN];
        const ssize_t got = ::read(ep0, buffer, sizeof buffer);
        if (got < 0) {
            if (!ep0_read_fatal(errno)) {
                return;
            }
            throw std::runtime_error(errno_text("reading the gadget controller's events"));
        }
        for (const Ep0Event& e : parse_events(buffer, static_cast<std::size_t>(got))) {
            switch (e.type) {
                case Ep0Event::Type::Connect: module.opened(now); break;
                case Ep0Event::Type::Setup: setup(e.setup, now); break;
                case Ep0Event::Type::Disconnect: host_gone(now); break;
                case Ep0Event::Type::Suspend:
                case Ep0Event::Type::Nop:
                case Ep0Event::Type::Unknown: break;
            }
        }
    }

    // The host reset the device or left the bus: the controller ends the I/O it held (it
    // comes back failed), what the module has is cancelled, and nothing more is asked of it
    // until the host configures the device again.
    void host_gone(Clock::time_point now)
    {
        host_away = true;
        for (Endpoint& ep : endpoints) {
            if (ep.with_module != 0) {
                module.forget(ep.with_module, now);
                ep.with_module = 0;
            }
        }
    }

    void endpoint_events(Clock::time_point now)
    {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(io_fd, &count, sizeof count);
        for (Endpoint& ep : endpoints) {
            long result = 0;
            Bytes bytes;
            if (ep.queued && ep.io && ep.io->done(result, bytes)) {
                endpoint_done(ep, result, bytes, now);
            }
        }
    }

    void serve()
    {
        while (true) {
            Clock::time_point now = Clock::now();
            pump(now);
            const int timeout = poll_timeout(now, gone ? std::nullopt : module.next_due(now));
            pollfd fds[3] = {{stop.fd(), POLLIN, 0}, {io_fd, POLLIN, 0}, {ep0, POLLIN, 0}};
            const nfds_t count = ep0 >= 0 ? 3 : 2;
            if (::poll(fds, count, timeout) < 0 && errno != EINTR) {
                throw std::runtime_error(errno_text("poll"));
            }
            if ((fds[0].revents & POLLIN) != 0) {
                return;
            }
            now = Clock::now();
            if ((fds[1].revents & POLLIN) != 0) {
                endpoint_events(now);
            }
            if (count == 3 && (fds[2].revents & (POLLIN | POLLHUP)) != 0) {
                ep0_events(now);
            }
        }
    }
};

GadgetDevice::GadgetDevice(const Module& module, const std::string& udc, const std::string& mount,
                           GadgetLimits limits)
    : impl_(std::make_unique<Impl>(module, udc, mount, limits))
{
    impl_->start();
}

GadgetDevice::~GadgetDevice() = default;

void GadgetDevice::serve()
{
    impl_->serve();
}

void GadgetDevice::stop()
{
    impl_->stop.raise();
}

const EventLog& GadgetDevice::log() const
{
    return impl_->log;
}

std::string controller_refusal(const std::string& udc, const std::string& mount)
{
    if (udc.empty() || udc == "." || udc == ".." || udc.find('/') != std::string::npos) {
        return "a controller is named by its file in " + mount + ", not by a path";
    }
    struct statfs fs = {};
    if (::statfs(mount.c_str(), &fs) != 0 || fs.f_type != GADGETFS_MAGIC) {
        return mount + " is no gadgetfs mount (mount -t gadgetfs gadgetfs " + mount + ")";
    }
    const std::vector<std::string> all = controllers(mount);
    if (std::find(all.begin(), all.end(), udc) == all.end()) {
        std::string known;
        for (const std::string& c : all) {
            known += (known.empty() ? "" : ", ") + escaped(c);
        }
        return "no such controller file in " + mount + " (there: " + known + ")";
    }
    return "";
}

std::vector<std::string> controllers(const std::string& mount)
{
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(mount, error)) {
        out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace emu::gadget
