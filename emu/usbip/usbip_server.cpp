// The USB/IP server loop: listens, accepts peers, answers their operations (OP_REQ_DEVLIST,
// OP_REQ_IMPORT) and, once a peer has imported a device, hands its commands to the exported
// device (exported_device.h); polls every socket and lets the modules' time pass in one thread.
#include "usbip_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "error_lines.h"
#include "exported_device.h"
#include "peer.h"
#include "usbip_pdu.h"

namespace emu {

namespace {

// The most a peer's unparsed bytes may hold: the largest message and one read more.
constexpr std::size_t MAX_PENDING_INPUT =
    usbip::COMMAND_LEN + static_cast<std::size_t>(usbip::MAX_TRANSFER) + READ_CHUNK;

// Answers waiting for a peer, beyond which it is not read until it takes them (the transfers in
// flight bound the rest: UsbipLimits).
constexpr std::size_t MAX_PENDING_OUTPUT = 4U << 20U;

// How long the listener is left alone when no descriptor is free for a new peer.
constexpr int ACCEPT_BACKOFF_MS = 100;

}  // namespace

struct UsbipServer::Impl {
    explicit Impl(const UsbipLimits& l) : limits(l), log(l.max_log_bytes) {}

    UsbipLimits limits;
    EventLog log;
    std::vector<std::unique_ptr<ExportedDevice>> devices;
    std::list<Peer> peers;
    StopEvent stop;
    // What other threads ask the serving thread to do (plug, unplug), and what wakes it for them.
    std::mutex jobs_mutex;
    std::vector<std::function<void()>> jobs;
    StopEvent jobs_waiting;
    std::atomic<bool> serving_ended{false};  // serve() has returned: no job will run
    int listener = -1;
    int port = 0;
    int bad_peers = 0;
    std::optional<Clock::time_point> accept_paused_until;  // after EMFILE and the like

    // Runs job on the serving thread and waits for it: its answer, or an exception when the
    // server has not taken it in time (it is not serving).
    template <typename T>
    T on_serving_thread(std::function<T()> job)
    {
        auto promise = std::make_shared<std::promise<T>>();
        std::future<T> answer = promise->get_future();
        {
            const std::lock_guard<std::mutex> lock(jobs_mutex);
            jobs.push_back([promise, job = std::move(job)] {
                try {
                    promise->set_value(job());
                } catch (...) {
                    promise->set_exception(std::current_exception());
                }
            });
        }
        jobs_waiting.raise();
        // Given up at once when the server ends meanwhile, and after 10 s when it never serves.
        for (int waited = 0;
             answer.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready;
             waited += 20) {
            if (serving_ended || waited >= 10000) {
                throw std::runtime_error("the USB/IP server is not serving");
            }
        }
        return answer.get();
    }

    void run_jobs()
    {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(jobs_waiting.fd(), &count, sizeof count);
        std::vector<std::function<void()>> taken;
        {
            const std::lock_guard<std::mutex> lock(jobs_mutex);
            taken.swap(jobs);
        }
        for (auto& job : taken) {
            job();
        }
    }

    ExportedDevice& device_of(const std::string& busid)
    {
        for (auto& d : devices) {
            if (d->info().busid == busid) {
                return *d;
            }
        }
        throw std::runtime_error("no USB/IP device " + busid);
    }

    ~Impl()
    {
        for (Peer& p : peers) {
            if (p.fd >= 0) {
                ::close(p.fd);
            }
        }
        if (listener >= 0) {
            ::close(listener);
        }
    }

    void listen_on(const std::string& address, int wanted_port)
    {
        sockaddr_in where = {};
        where.sin_family = AF_INET;
        where.sin_port = htons(static_cast<std::uint16_t>(wanted_port));
        if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
            throw std::runtime_error("not an IPv4 address: " + address);
        }
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listener < 0) {
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        }
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
            ::listen(listener, 16) != 0) {
            throw std::runtime_error("cannot listen on " + address + ":" +
                                     std::to_string(wanted_port) + ": " + std::strerror(errno));
        }
        socklen_t length = sizeof where;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length);
        port = ntohs(where.sin_port);
    }

    void export_modules(const std::vector<Module>& modules)
    {
        for (std::size_t i = 0; i < modules.size(); ++i) {
            devices.push_back(
                std::make_unique<ExportedDevice>(log, static_cast<int>(i), modules[i]));
        }
    }

    void bad_peer(Peer& p, const std::string& why)
    {
        error_line("USB/IP peer " + p.name + ": " + why + "; connection closed", Line::AboutPeer);
        ++bad_peers;
        close_peer(p);
    }

    void close_peer(Peer& p)
    {
        if (p.closed) {
            return;
        }
        if (ExportedDevice* d = p.device) {
            d->peer_left(Clock::now());
        }
        ::close(p.fd);
        p.fd = -1;
        p.closed = true;
    }

    void flush(Peer& p)
    {
        if (!send_pending(p)) {
            close_peer(p);  // the peer went away
            return;
        }
        if (p.out.empty() && p.close_after_write) {
            close_peer(p);
        }
    }

    // Time passes for a module: its completions go to its peer, and an unplug ends the peer.
    void pump(ExportedDevice& d, Clock::time_point now)
    {
        if (d.pump(now)) {
            Peer* p = d.peer();
            flush(*p);
            close_peer(*p);
        }
    }

    std::vector<usbip::ExportedDevice> listed() const
    {
        std::vector<usbip::ExportedDevice> out;
        for (const auto& d : devices) {
            if (!d->gone()) {
                out.push_back(d->info());
            }
        }
        return out;
    }

    void operation(Peer& p, const usbip::OpRequest& request, Clock::time_point now)
    {
        p.close_after_write = true;
        if (request.code == usbip::OP_REQ_DEVLIST) {
            append(p, usbip::encode_devlist_reply(listed()));
            return;
        }
        ExportedDevice* found = nullptr;
        for (auto& d : devices) {
            if (d->info().busid == request.busid && !d->gone()) {
                found = d.get();
            }
        }
        if (found == nullptr) {
            error_line("USB/IP peer " + p.name + ": no device with bus ID \"" +
                           escaped(request.busid) + "\"",
                       Line::AboutPeer);
            append(p, usbip::encode_import_reply(usbip::ST_NODEV, nullptr));
            return;
        }
        if (found->peer() != nullptr) {
            error_line("USB/IP peer " + p.name + ": bus ID " + escaped(request.busid) +
                           " is attached to " + found->peer()->name,
                       Line::AboutPeer);
            append(p, usbip::encode_import_reply(usbip::ST_DEV_BUSY, nullptr));
            return;
        }
        append(p, usbip::encode_import_reply(usbip::ST_OK, &found->info()));
        p.close_after_write = false;
        found->imported(p, now);
    }

    // Acts on every whole message the peer has sent.
    void consume(Peer& p, Clock::time_point now)
    {
        std::size_t at = 0;
        while (!p.closed && !p.close_after_write && at < p.in.size()) {
            const std::uint8_t* bytes = p.in.data() + at;
            const std::size_t size = p.in.size() - at;
            if (p.device == nullptr) {
                const usbip::OpParse op = usbip::parse_op_request(bytes, size);
                if (op.outcome == usbip::Outcome::NeedMore) {
                    break;
                }
                if (op.outcome == usbip::Outcome::Bad) {
                    bad_peer(p, op.error);
                    return;
                }
                at += op.consumed;
                operation(p, op.request, now);
                continue;
            }
            usbip::CommandParse parsed = usbip::parse_command(bytes, size);
            if (parsed.outcome == usbip::Outcome::NeedMore) {
                break;
            }
            if (parsed.outcome == usbip::Outcome::Bad) {
                bad_peer(p, parsed.error);
                return;
            }
            at += parsed.consumed;
            // A module that a previous message unplugged takes nothing more.
            pump(*p.device, now);
            if (p.closed) {
                return;
            }
            if (parsed.command.command == usbip::CMD_SUBMIT) {
                const std::string bad = p.device->submit(std::move(parsed.command), limits, now);
                if (!bad.empty()) {
                    bad_peer(p, bad);
                }
            } else {
                p.device->unlink(parsed.command, now);
            }
        }
        if (!p.closed) {
            p.in.erase(p.in.begin(), p.in.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }

    void receive(Peer& p, Clock::time_point now)
    {
        const std::size_t before = p.in.size();
        switch (receive_some(p, MAX_PENDING_INPUT - before)) {
            case Received::Nothing: return;
            case Received::Lost: close_peer(p); return;
            case Received::End:
                if (!p.in.empty() && !p.close_after_write) {
                    bad_peer(p, "connection ended inside a message (" +
                                    std::to_string(p.in.size()) + " bytes of it)");
                } else {
                    close_peer(p);
                }
                return;
            case Received::Data: break;
        }
        if (p.close_after_write) {
            p.in.resize(before);  // answered already; whatever else it sends is not read
            return;
        }
        p.heard = now;
        consume(p, now);
    }

    // With the peers at their limit, the one that has not imported a device and has been
    // silent longest makes room for a new one: idle connections cannot keep others out.
    Peer* idlest_unattached()
    {
        Peer* idlest = nullptr;
        for (Peer& p : peers) {
            if (!p.closed && p.device == nullptr &&
                (idlest == nullptr || p.heard < idlest->heard)) {
                idlest = &p;
            }
        }
        return idlest;
    }

    int open_peers() const
    {
        return static_cast<int>(
            std::count_if(peers.begin(), peers.end(), [](const Peer& p) { return !p.closed; }));
    }

    void accept_peers(Clock::time_point now)
    {
        while (true) {
            sockaddr_in from = {};
            socklen_t length = sizeof from;
            const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // The connection waits in the backlog; the listener, still readable, is
                    // left alone until a descriptor may be free again.
                    accept_paused_until = now + std::chrono::milliseconds(ACCEPT_BACKOFF_MS);
                    error_line(std::string("cannot take a USB/IP peer: ") + std::strerror(errno) +
                                   "; trying again in " + std::to_string(ACCEPT_BACKOFF_MS) + " ms",
                               Line::AboutPeer);
                }
                return;
            }
            Peer p;
            p.fd = fd;
            p.name = peer_name(from);
            p.since = now;
            p.heard = now;
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            if (open_peers() >= limits.max_peers) {
                if (Peer* idle = idlest_unattached()) {
                    error_line(
                        "USB/IP peer " + idle->name + ": silent for " +
                            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               now - idle->heard)
                                               .count()) +
                            " ms with " + std::to_string(limits.max_peers) +
                            " peers at once; connection closed for " + p.name,
                        Line::AboutPeer);
                    close_peer(*idle);
                }
            }
            if (open_peers() >= limits.max_peers) {
                error_line("USB/IP peer " + p.name + ": more than " +
                               std::to_string(limits.max_peers) +
                               " peers at once; connection closed",
                           Line::AboutPeer);
                ::close(fd);
                continue;
            }
            peers.push_back(std::move(p));
        }
    }

    // Serves until the stop event: each round lets the modules' time pass, tends the peers,
    // and waits for whichever comes first, a descriptor or what is due next.
    void serve()
    {
        while (true) {
            const Clock::time_point now = Clock::now();
            pump_devices(now);
            // Before the poll set: an accept pause that has run out lets the listener in.
            const std::optional<Clock::time_point> handshakes = tend_peers(now);
            const auto next = earliest(handshakes, wake_at(now));
            std::vector<pollfd> fds = poll_set();
            if (::poll(fds.data(), fds.size(), poll_timeout(now, next)) < 0 && errno != EINTR) {
                throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
            }
            if ((fds[0].revents & POLLIN) != 0) {
                return;
            }
            polled(fds, Clock::now());
        }
    }

    void pump_devices(Clock::time_point now)
    {
        for (auto& d : devices) {
            if (d->active()) {
                pump(*d, now);
            }
        }
    }

    static std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                                     std::optional<Clock::time_point> b)
    {
        if (!a || (b && *b < *a)) {
            return b;
        }
        return a;
    }

    // Sends what waits for each peer, closes the ones whose handshake ran out of time and
    // forgets the closed ones. Returns when the next handshake runs out.
    std::optional<Clock::time_point> tend_peers(Clock::time_point now)
    {
        const auto handshake = std::chrono::milliseconds(limits.handshake_ms);
        std::optional<Clock::time_point> next;
        for (auto it = peers.begin(); it != peers.end();) {
            if (!it->closed && !it->out.empty()) {
                flush(*it);
            }
            if (!it->closed && it->device == nullptr && now - it->since > handshake) {
                if (it->close_after_write) {
                    close_peer(*it);  // it never took its answer
                } else {
                    bad_peer(*it, "no whole request within " + std::to_string(limits.handshake_ms) +
                                      " ms");
                }
            }
            if (it->closed) {
                it = peers.erase(it);
                continue;
            }
            if (it->device == nullptr) {
                next = earliest(next, it->since + handshake + std::chrono::milliseconds(1));
            }
            ++it;
        }
        return next;
    }

    // When the modules have something due, or the listener is to be taken up again.
    std::optional<Clock::time_point> wake_at(Clock::time_point now)
    {
        std::optional<Clock::time_point> next;
        for (auto& d : devices) {
            if (d->active()) {
                next = earliest(next, d->next_due(now));
            }
        }
        if (accept_paused_until && now >= *accept_paused_until) {
            accept_paused_until.reset();
        }
        return earliest(next, accept_paused_until);
    }

    // The stop event, the listener (unless accepting is paused), other threads' jobs, then
    // every peer in order.
    std::vector<pollfd> poll_set() const
    {
        std::vector<pollfd> fds;
        fds.push_back({stop.fd(), POLLIN, 0});
        fds.push_back({listener, static_cast<short>(accept_paused_until ? 0 : POLLIN), 0});
        fds.push_back({jobs_waiting.fd(), POLLIN, 0});
        for (const Peer& p : peers) {
            short events = 0;
            // A peer that does not take its answers is not read either: what it sends waits in
            // its own socket, not in the server's memory.
            if (p.in.size() < MAX_PENDING_INPUT && p.out.size() < MAX_PENDING_OUTPUT) {
                events |= POLLIN;
            }
            if (!p.out.empty()) {
                events |= POLLOUT;
            }
            fds.push_back({p.fd, events, 0});
        }
        return fds;
    }

    // Acts on what poll found: new peers, then each peer's room to send and bytes to read.
    void polled(const std::vector<pollfd>& fds, Clock::time_point now)
    {
        if ((fds[1].revents & POLLIN) != 0) {
            accept_peers(now);
        }
        if ((fds[2].revents & POLLIN) != 0) {
            run_jobs();
        }
        std::size_t k = 3;
        for (Peer& p : peers) {
            if (k >= fds.size()) {
                break;  // accepted during this round: polled next round
            }
            const short revents = fds[k++].revents;
            if (p.closed) {
                continue;
            }
            if ((revents & POLLOUT) != 0) {
                flush(p);
            }
            if (!p.closed && (revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                receive(p, now);
            }
        }
    }
};

UsbipServer::UsbipServer(const std::vector<Module>& modules, const std::string& address, int port,
                         UsbipLimits limits)
    : impl_(std::make_unique<Impl>(limits))
{
    impl_->export_modules(modules);
    impl_->listen_on(address, port);
}

UsbipServer::~UsbipServer() = default;

int UsbipServer::port() const
{
    return impl_->port;
}

void UsbipServer::serve()
{
    struct Ended {
        std::atomic<bool>& flag;
        ~Ended() { flag = true; }
    } ended{impl_->serving_ended};
    impl_->serve();
}

void UsbipServer::stop()
{
    impl_->stop.raise();
}

std::string UsbipServer::plug(const Module& module)
{
    Impl& impl = *impl_;
    return impl.on_serving_thread<std::string>([&impl, module] {
        const int index = static_cast<int>(impl.devices.size());
        impl.devices.push_back(std::make_unique<ExportedDevice>(impl.log, index, module));
        return impl.devices.back()->info().busid;
    });
}

void UsbipServer::unplug(const std::string& busid)
{
    Impl& impl = *impl_;
    impl.on_serving_thread<bool>([&impl, busid] {
        ExportedDevice& d = impl.device_of(busid);
        d.unplug(Clock::now());
        impl.pump(d, Clock::now());
        return true;
    });
}

bool UsbipServer::imported(const std::string& busid)
{
    Impl& impl = *impl_;
    return impl.on_serving_thread<bool>(
        [&impl, busid] { return impl.device_of(busid).peer() != nullptr; });
}

const EventLog& UsbipServer::log() const
{
    return impl_->log;
}

int UsbipServer::bad_peers() const
{
    return impl_->bad_peers;
}

}  // namespace emu
