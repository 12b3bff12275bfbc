// The live side of the emulated modules: a umockdev ioctl handler per device node that answers
// usbdevfs as the kernel would, a FIFO device node whose writability tells libusb when there is
// an URB to reap, and a waker thread that makes delayed completions reapable on time.
//
// Threads: umockdev calls the handler on its own worker thread; only that thread touches the
// ioctl data. The waker thread only drives the FIFO. One mutex guards all state and the log.
#include "testbed.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <umockdev.h>

namespace emu {

namespace {

// usbdevfs capabilities reported at open: no packet size limit and bulk scatter-gather, so that
// libusb submits one URB per transfer, as on a modern kernel.
constexpr std::uint32_t CAPABILITIES =
    USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
    USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

std::string hex(const Bytes& bytes, std::size_t limit)
{
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    if (bytes.size() > limit) {
        out += "...";
    }
    return out;
}

void append_le16(std::string& hexstr, unsigned value)
{
    char four[5];
    std::snprintf(four, sizeof four, "%02x%02x", value & 0xFFU, (value >> 8U) & 0xFFU);
    hexstr += four;
}

// Device descriptor and both configuration descriptors, as sysfs "descriptors" holds them.
std::string descriptors_hex(std::uint16_t vid, std::uint16_t pid)
{
    std::string h = "12010002ff000040";
    append_le16(h, vid);
    append_le16(h, pid);
    h += "0001000000"
         "02";
    for (int config = 1; config <= 2; ++config) {
        char cfg[32];
        std::snprintf(cfg, sizeof cfg, "0902270001%02x008032", config);
        h += cfg;
        h += "090400000"
             "3ff000000";
        h += "07050302"
             "000200";
        h += "07058202"
             "000200";
        h += "07058102"
             "000200";
    }
    return h;
}

struct Urb {
    UMockdevIoctlData* data = nullptr;    // struct usbdevfs_urb, resolved at submit
    UMockdevIoctlData* buffer = nullptr;  // its data buffer
    std::uint64_t address = 0;
    std::uint8_t endpoint = 0;
    int length = 0;
    bool planned = false;  // a reply read waits unplanned until a reply is queued
    Completion plan;
    Clock::time_point submitted;
    Clock::time_point due;  // when a planned Data/Stall/Error completes
    std::optional<Clock::time_point> discarded;
    std::optional<Clock::time_point> unplugged;
    Bytes command;       // EP_CMD: the bytes written, which the module takes when the URB is due
    bool taken = false;  // EP_CMD: the module has taken them (a write discarded before is not)

    bool reapable(Clock::time_point now) const
    {
        return discarded || unplugged ||
               (planned && plan.kind != Completion::Kind::Never && now >= due);
    }
    Clock::time_point completed() const
    {
        if (discarded) {
            return *discarded;
        }
        if (unplugged) {
            return *unplugged;
        }
        return due;
    }
};

struct QueuedReply {
    Completion reply;
    Clock::time_point ready;  // the command's receipt plus the reply's delay
};

std::uint32_t le32(const Bytes& bytes)
{
    if (bytes.size() < 4) {
        return 0;
    }
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8U |
           static_cast<std::uint32_t>(bytes[2]) << 16U |
           static_cast<std::uint32_t>(bytes[3]) << 24U;
}

const char* ioctl_name(unsigned long request)
{
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: return "GET_CAPABILITIES";
        case USBDEVFS_SETCONFIGURATION: return "SETCONFIGURATION";
        case USBDEVFS_CLAIMINTERFACE: return "CLAIMINTERFACE";
        case USBDEVFS_RELEASEINTERFACE: return "RELEASEINTERFACE";
        case USBDEVFS_CLEAR_HALT: return "CLEAR_HALT";
        case USBDEVFS_SUBMITURB: return "SUBMITURB";
        case USBDEVFS_REAPURB: return "REAPURB";
        case USBDEVFS_REAPURBNDELAY: return "REAPURBNDELAY";
        case USBDEVFS_DISCARDURB: return "DISCARDURB";
        case USBDEVFS_RESET: return "RESET";
        case USBDEVFS_CONNECTINFO: return "CONNECTINFO";
        case USBDEVFS_GETDRIVER: return "GETDRIVER";
        case USBDEVFS_IOCTL: return "IOCTL";
        case USBDEVFS_DISCONNECT_CLAIM: return "DISCONNECT_CLAIM";
        default: return "UNKNOWN";
    }
}

}  // namespace

struct Shared {
    UMockdevTestbed* testbed = nullptr;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::vector<Event> log;
    GMainContext* worker = nullptr;  // umockdev's ioctl thread, seen from the first ioctl
};

class Device {
public:
    Device(Shared& shared, int index, Module module, int busnum, int devnum)
        : shared_(shared),
          index_(index),
          module_(std::move(module)),
          busnum_(busnum),
          devnum_(devnum)
    {
        char node[64];
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", busnum_, devnum_);
        node_ = node;
        char sys[96];
        std::snprintf(sys, sizeof sys, "/sys/devices/pci0000:00/0000:00:14.0/usb%d/%d-%d", busnum_,
                      busnum_, devnum_);
        syspath_ = sys;
    }

    ~Device()
    {
        for (Urb& urb : pending_) {
            release(urb);
        }
        if (fifo_ >= 0) {
            ::close(fifo_);
        }
        if (handler_ != nullptr) {
            g_object_unref(handler_);
        }
    }

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    void attach()
    {
        handler_ = umockdev_ioctl_base_new();
        signal_ =
            g_signal_connect_after(handler_, "handle-ioctl", G_CALLBACK(&Device::on_ioctl), this);
        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(shared_.testbed, node_.c_str(), handler_, &error)) {
            std::string message = error != nullptr ? error->message : "unknown error";
            g_clear_error(&error);
            throw std::runtime_error("attach_ioctl " + node_ + ": " + message);
        }

        char text[2048];
        std::snprintf(text, sizeof text,
                      "P: %s\n"
                      "N: %s\n"
                      "E: SUBSYSTEM=usb\n"
                      "E: DEVTYPE=usb_device\n"
                      "E: DRIVER=usb\n"
                      "E: BUSNUM=%03d\n"
                      "E: DEVNUM=%03d\n"
                      "E: DEVNAME=%s\n"
                      "E: PRODUCT=%x/%x/100\n"
                      "A: idVendor=%04x\\n\n"
                      "A: idProduct=%04x\\n\n"
                      "A: bConfigurationValue=1\\n\n"
                      "A: bNumConfigurations=2\\n\n"
                      "A: busnum=%d\\n\n"
                      "A: devnum=%d\\n\n"
                      "A: speed=480\\n\n"
                      "A: product=%s\\n\n"
                      "H: descriptors=%s\n",
                      syspath_.c_str() + 4, node_.c_str() + 5, busnum_, devnum_, node_.c_str(),
                      module_.vid, module_.pid, module_.vid, module_.pid, busnum_, devnum_,
                      module_.name.c_str(), descriptors_hex(module_.vid, module_.pid).c_str());
        if (!umockdev_testbed_add_from_string(shared_.testbed, text, &error)) {
            std::string message = error != nullptr ? error->message : "unknown error";
            g_clear_error(&error);
            throw std::runtime_error("add_from_string: " + message);
        }
        make_fifo_node();
    }

    void disconnect_signal()
    {
        if (handler_ != nullptr && signal_ != 0) {
            g_signal_handler_disconnect(handler_, signal_);
            signal_ = 0;
        }
    }

    // Waker thread, under the lock: the earliest future moment at which something happens.
    std::optional<Clock::time_point> next_due(Clock::time_point now) const
    {
        std::optional<Clock::time_point> next;
        auto consider = [&](Clock::time_point t) {
            if (t > now && (!next || t < *next)) {
                next = t;
            }
        };
        if (unplug_at_ && !gone_) {
            consider(*unplug_at_);
        }
        for (const Urb& urb : pending_) {
            if (urb.planned && urb.plan.kind != Completion::Kind::Never && !urb.reapable(now)) {
                consider(urb.due);
            }
        }
        return next;
    }

    // Under the lock: applies what is due and makes the node tell the truth about reaping.
    void tick(Clock::time_point now)
    {
        if (unplug_at_ && !gone_ && now >= *unplug_at_) {
            unplug(now);
        }
        take_commands(now);
        const bool any = std::any_of(pending_.begin(), pending_.end(),
                                     [&](const Urb& urb) { return urb.reapable(now); });
        set_reapable(any);
    }

private:
    static gboolean on_ioctl(UMockdevIoctlBase* /*handler*/, UMockdevIoctlClient* client,
                             gpointer self)
    {
        return static_cast<Device*>(self)->handle(client);
    }

    void make_fifo_node()
    {
        // umockdev's node is a regular file, always ready for poll(): libusb would spin. A FIFO
        // kept full is never writable; the emulator drains it while an URB waits to be reaped.
        gchar* root = umockdev_testbed_get_root_dir(shared_.testbed);
        const std::string path = std::string(root) + node_;
        g_free(root);
        ::unlink(path.c_str());
        if (::mkfifo(path.c_str(), 0666) != 0) {
            throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
        }
        fifo_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fifo_ < 0) {
            throw std::runtime_error("open " + path + ": " + std::strerror(errno));
        }
        fill_fifo();
        if (module_.deny_open) {
            ::chmod(path.c_str(), 0);  // an open without CAP_DAC_OVERRIDE gets EACCES
        } else {
            ::chmod(path.c_str(), 0666);
        }
    }

    void fill_fifo()
    {
        static const char page[4096] = {};
        while (::write(fifo_, page, sizeof page) > 0) {
        }
        fifo_full_ = true;
    }

    void drain_fifo()
    {
        char sink[4096];
        while (::read(fifo_, sink, sizeof sink) > 0) {
        }
        fifo_full_ = false;
    }

    void set_reapable(bool reapable)
    {
        if (reapable && fifo_full_) {
            drain_fifo();
        } else if (!reapable && !fifo_full_) {
            fill_fifo();
        }
    }

    void log(Event event)
    {
        event.device = index_;
        event.busnum = busnum_;
        event.devnum = devnum_;
        shared_.log.push_back(std::move(event));
    }

    void log_ioctl(const char* name, long value, int result, Clock::time_point now)
    {
        Event e;
        e.type = Event::Type::Ioctl;
        e.time = now;
        e.ioctl = name;
        e.value = value;
        e.result = result;
        log(std::move(e));
    }

    static void release(Urb& urb)
    {
        if (urb.buffer != nullptr) {
            umockdev_ioctl_data_unref(urb.buffer);
        }
        if (urb.data != nullptr) {
            umockdev_ioctl_data_unref(urb.data);
        }
        urb.buffer = urb.data = nullptr;
    }

    void unplug(Clock::time_point now)
    {
        gone_ = true;
        for (Urb& urb : pending_) {
            if (!urb.reapable(now)) {
                urb.unplugged = now;
            }
        }
        Event e;
        e.type = Event::Type::Unplug;
        e.time = now;
        log(std::move(e));
    }

    // Reads an unsigned int that the ioctl's argument points to.
    static unsigned read_uint_arg(UMockdevIoctlData* arg)
    {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
        unsigned value = 0;
        if (d != nullptr) {
            std::memcpy(&value, d->data, sizeof value);
            umockdev_ioctl_data_unref(d);
        }
        return value;
    }

    gboolean handle(UMockdevIoctlClient* client)
    {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::lock_guard<std::mutex> lock(shared_.mutex);
        if (shared_.stopping) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        if (shared_.worker == nullptr) {
            shared_.worker = g_main_context_ref_thread_default();
        }
        const Clock::time_point now = Clock::now();
        tick(now);

        long result = 0;
        int error = 0;
        long value = 0;
        bool logged = false;
        switch (request) {
            case USBDEVFS_GET_CAPABILITIES: {
                Event open;
                open.type = Event::Type::Open;
                open.time = now;
                log(std::move(open));
                UMockdevIoctlData* d =
                    umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
                if (d != nullptr) {
                    std::memcpy(d->data, &CAPABILITIES, sizeof CAPABILITIES);
                    umockdev_ioctl_data_unref(d);
                }
                value = CAPABILITIES;
                break;
            }
            case USBDEVFS_SETCONFIGURATION: {
                value = read_uint_arg(arg);
                if (!gone_) {
                    umockdev_testbed_set_attribute(shared_.testbed, syspath_.c_str(),
                                                   "bConfigurationValue",
                                                   std::to_string(value).c_str());
                }
                break;
            }
            case USBDEVFS_CLAIMINTERFACE:
            case USBDEVFS_RELEASEINTERFACE: value = read_uint_arg(arg); break;
            case USBDEVFS_CLEAR_HALT:
                value = read_uint_arg(arg);
                if (!gone_) {
                    halted_.erase(std::remove(halted_.begin(), halted_.end(), value),
                                  halted_.end());
                }
                break;
            case USBDEVFS_SUBMITURB:
                logged = true;
                submit(arg, now, result, error);
                break;
            case USBDEVFS_REAPURB:
            case USBDEVFS_REAPURBNDELAY:
                logged = true;
                reap(arg, now, result, error);
                break;
            case USBDEVFS_DISCARDURB:
                logged = true;
                discard(arg, now, result, error);
                break;
            default:
                result = -1;
                error = ENOTTY;
                break;
        }
        if (gone_ && !logged && request != USBDEVFS_GET_CAPABILITIES) {
            result = -1;
            error = ENODEV;
        }
        if (!logged) {
            log_ioctl(ioctl_name(request), value, result < 0 ? -error : 0, now);
        }
        tick(now);
        shared_.wake.notify_all();
        umockdev_ioctl_client_complete(client, result, error);
        return TRUE;
    }

    void submit(UMockdevIoctlData* arg, Clock::time_point now, long& result, int& error)
    {
        if (gone_) {
            result = -1;
            error = ENODEV;
            // Logged with the URB's endpoint and length, so that a log shows what the host
            // still tried after the unplug.
            Event e;
            e.type = Event::Type::Ioctl;
            e.time = now;
            e.ioctl = "SUBMITURB";
            e.result = -ENODEV;
            if (UMockdevIoctlData* d =
                    umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr)) {
                const auto* raw = reinterpret_cast<const usbdevfs_urb*>(d->data);
                e.value = raw->endpoint;
                e.endpoint = raw->endpoint;
                e.length = raw->buffer_length;
                umockdev_ioctl_data_unref(d);
            }
            log(std::move(e));
            return;
        }
        Urb urb;
        urb.data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        if (urb.data == nullptr) {
            result = -1;
            error = EFAULT;
            return;
        }
        auto* raw = reinterpret_cast<usbdevfs_urb*>(urb.data->data);
        urb.address = urb.data->client_addr;
        urb.endpoint = raw->endpoint;
        urb.length = raw->buffer_length;
        urb.submitted = now;
        if (urb.length > 0) {
            urb.buffer = umockdev_ioctl_data_resolve(urb.data, offsetof(usbdevfs_urb, buffer),
                                                     static_cast<gsize>(urb.length), nullptr);
        }

        Event e;
        e.type = Event::Type::Submit;
        e.time = now;
        e.urb = urb.address;
        e.endpoint = urb.endpoint;
        e.length = urb.length;
        Bytes out;
        if ((urb.endpoint & 0x80U) == 0 && urb.buffer != nullptr) {
            out.assign(urb.buffer->data, urb.buffer->data + urb.length);
            e.data = out;
        }
        log(std::move(e));

        ++submitted_;
        if (module_.disconnect_after_urbs >= 0 && submitted_ == module_.disconnect_after_urbs) {
            unplug_at_ = now + std::chrono::milliseconds(module_.disconnect_delay_ms);
        }

        if (module_.scripted) {
            plan(urb, take_scripted(urb, now), now);
        } else if (std::find(halted_.begin(), halted_.end(), urb.endpoint) != halted_.end()) {
            plan(urb, stall(), now);
        } else if (urb.endpoint == EP_CMD) {
            plan(urb, take_write(), now);
            urb.command = out;  // taken when due, unless the host gives up first (tick)
        } else if (urb.endpoint == EP_REPLY) {
            // planned when a reply is queued
        } else if (urb.endpoint == EP_FRAME) {
            plan(urb, next_stream_read(), now);
        } else {
            plan(urb, stall(), now);
        }
        pending_.push_back(urb);
        assign_replies();
    }

    // Gives the plan to an URB, split as the bus would: an IN transfer asked for a multiple of
    // wMaxPacketSize fills up and leaves the rest for the next read; otherwise the surplus is
    // babble (-EOVERFLOW).
    void plan(Urb& urb, Completion completion, Clock::time_point from)
    {
        const bool in = (urb.endpoint & 0x80U) != 0;
        if (in && completion.bytes.size() > static_cast<std::size_t>(urb.length)) {
            Bytes rest(completion.bytes.begin() + urb.length, completion.bytes.end());
            completion.bytes.resize(static_cast<std::size_t>(urb.length));
            if (completion.kind == Completion::Kind::Data) {
                if (urb.length % MAX_PACKET == 0) {
                    carry_over(urb.endpoint, data(std::move(rest)));
                } else {
                    completion.kind = Completion::Kind::Error;
                    completion.status = -EOVERFLOW;
                }
            }
        }
        urb.plan = std::move(completion);
        urb.planned = true;
        urb.due = from + std::chrono::milliseconds(urb.plan.delay_ms);
    }

    void carry_over(std::uint8_t endpoint, Completion rest)
    {
        if (endpoint == EP_REPLY) {
            replies_.push_front(QueuedReply{std::move(rest), Clock::time_point{}});
        } else {
            stream_front_.push_front(std::move(rest));
        }
    }

    // Module::scripted: the next completion of the URB's endpoint, or never() and a Departure
    // event once the URB is one that the scripts do not cover.
    Completion take_scripted(const Urb& urb, Clock::time_point now)
    {
        const std::size_t position = static_cast<std::size_t>(submitted_ - 1);
        if (departed_) {
            return never();
        }
        const std::vector<Completion>* script = nullptr;
        std::size_t* next = nullptr;
        if (urb.endpoint == EP_CMD) {
            script = &module_.write_script;
            next = &writes_;
        } else if (urb.endpoint == EP_REPLY) {
            script = &module_.reply_script;
            next = &reply_reads_;
        } else if (urb.endpoint == EP_FRAME) {
            script = &module_.frames.script;
            next = &script_pos_;
        }
        bool covered = script != nullptr && *next < script->size();
        if (covered && !module_.expected.empty()) {
            covered = position < module_.expected.size() &&
                      module_.expected[position].endpoint == urb.endpoint &&
                      module_.expected[position].length == urb.length;
        }
        if (!covered) {
            departed_ = true;
            Event e;
            e.type = Event::Type::Departure;
            e.time = now;
            e.value = static_cast<long>(position);
            e.endpoint = urb.endpoint;
            e.length = urb.length;
            log(std::move(e));
            return never();
        }
        return (*script)[(*next)++];
    }

    Completion take_write()
    {
        const std::size_t n = writes_++;
        return n < module_.write_script.size() ? module_.write_script[n] : module_.write_default;
    }

    // The module takes a command word only once its write completes: a write that the host
    // discards first (a time-out) or that an unplug ends never reached the module.
    void take_commands(Clock::time_point now)
    {
        bool any = false;
        for (Urb& urb : pending_) {
            if (urb.endpoint == EP_CMD && !module_.scripted && !urb.taken && urb.planned &&
                urb.plan.kind == Completion::Kind::Data && !urb.discarded && !urb.unplugged &&
                now >= urb.due) {
                urb.taken = true;
                receive_command(urb.command, urb.due);
                any = true;
            }
        }
        if (any) {
            assign_replies();
        }
    }

    void receive_command(const Bytes& bytes, Clock::time_point at)
    {
        const std::uint32_t word = le32(bytes);
        const std::size_t n = commands_++;
        Completion reply;
        if (n < module_.reply_script.size()) {
            reply = module_.reply_script[n];
        } else if (auto it = module_.reply_by_word.find(word); it != module_.reply_by_word.end()) {
            reply = it->second;
        } else if (module_.reply_reference) {
            reply = data(reference_reply(word));
        } else {
            reply = module_.reply_default;
        }
        if (reply.kind != Completion::Kind::Never || !reply.bytes.empty()) {
            replies_.push_back(QueuedReply{reply, at + std::chrono::milliseconds(reply.delay_ms)});
        }
        if (word == WORD_START) {
            streaming_ = true;
        } else if (word == WORD_STOP) {
            streaming_ = false;
        }
    }

    // Pairs waiting reply reads with queued replies, oldest first.
    void assign_replies()
    {
        for (Urb& urb : pending_) {
            if (replies_.empty()) {
                return;
            }
            if (urb.endpoint != EP_REPLY || urb.planned || urb.discarded || urb.unplugged) {
                continue;
            }
            QueuedReply q = std::move(replies_.front());
            replies_.pop_front();
            const Clock::time_point from = std::max(urb.submitted, q.ready);
            q.reply.delay_ms = 0;
            plan(urb, std::move(q.reply), from);
        }
    }

    Completion next_stream_read()
    {
        const FrameStream& s = module_.frames;
        if (s.needs_start && !streaming_) {
            return never();
        }
        if (!stream_front_.empty()) {
            Completion c = std::move(stream_front_.front());
            stream_front_.pop_front();
            return c;
        }
        if (script_pos_ < s.script.size()) {
            return s.script[script_pos_++];
        }
        if (!s.generate ||
            (s.max_frames >= 0 && frame_ >= static_cast<std::uint32_t>(s.max_frames))) {
            return never();
        }
        Completion c;
        if (!in_body_) {
            c = data(frame_header(s, frame_), s.frame_delay_ms);
            in_body_ = true;
        } else {
            c = data(frame_body(s, frame_), s.frame_delay_ms);
            in_body_ = false;
            ++frame_;
        }
        return c;
    }

    void reap(UMockdevIoctlData* arg, Clock::time_point now, long& result, int& error)
    {
        auto best = pending_.end();
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->reapable(now) &&
                (best == pending_.end() || it->completed() < best->completed())) {
                best = it;
            }
        }
        if (best == pending_.end()) {
            result = -1;
            error = gone_ ? ENODEV : EAGAIN;
            return;  // empty reaps are not logged: libusb makes one after every completion
        }
        Urb urb = *best;
        pending_.erase(best);

        int status = 0;
        Bytes delivered;
        if (urb.unplugged) {
            status = -ENODEV;
        } else if (urb.discarded) {
            status = -ENOENT;
            delivered = urb.plan.bytes;  // what had arrived before the host gave up
        } else {
            switch (urb.plan.kind) {
                case Completion::Kind::Data: delivered = urb.plan.bytes; break;
                case Completion::Kind::Stall:
                    status = -EPIPE;
                    halted_.push_back(urb.endpoint);
                    break;
                case Completion::Kind::Error:
                    status = urb.plan.status;
                    delivered = urb.plan.bytes;
                    break;
                case Completion::Kind::Never: break;
            }
        }
        const bool in = (urb.endpoint & 0x80U) != 0;
        int actual = 0;
        if (in) {
            actual =
                static_cast<int>(std::min(delivered.size(), static_cast<std::size_t>(urb.length)));
            delivered.resize(static_cast<std::size_t>(actual));
            if (actual > 0 && urb.buffer != nullptr) {
                std::memcpy(urb.buffer->data, delivered.data(), delivered.size());
            }
        } else if (status == 0) {
            actual =
                urb.plan.accept_len < 0 ? urb.length : std::min(urb.plan.accept_len, urb.length);
        }
        auto* raw = reinterpret_cast<usbdevfs_urb*>(urb.data->data);
        raw->status = status;
        raw->actual_length = actual;

        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
        if (slot != nullptr) {
            umockdev_ioctl_data_set_ptr(slot, 0, urb.data);
            umockdev_ioctl_data_unref(slot);
        }

        Event e;
        e.type = Event::Type::Reap;
        e.time = now;
        e.urb = urb.address;
        e.endpoint = urb.endpoint;
        e.length = urb.length;
        e.actual = actual;
        e.status = status;
        if (in) {
            e.data = std::move(delivered);
        }
        log(std::move(e));
        release(urb);
    }

    void discard(UMockdevIoctlData* arg, Clock::time_point now, long& result, int& error)
    {
        std::uint64_t address = 0;
        std::memcpy(&address, arg->data, sizeof(void*));
        auto it = std::find_if(pending_.begin(), pending_.end(),
                               [&](const Urb& urb) { return urb.address == address; });
        Event e;
        e.type = Event::Type::Discard;
        e.time = now;
        e.urb = address;
        if (it == pending_.end() || it->reapable(now)) {
            result = -1;
            error = EINVAL;  // already completed, or unknown: the kernel says the same
        } else {
            it->discarded = now;
            if (!it->planned) {
                it->planned = true;
                it->plan = never();
            }
            e.endpoint = it->endpoint;
            e.length = it->length;
        }
        e.status = result < 0 ? -error : 0;
        log(std::move(e));
    }

    Shared& shared_;
    int index_;
    Module module_;
    int busnum_;
    int devnum_;
    std::string node_;
    std::string syspath_;
    UMockdevIoctlBase* handler_ = nullptr;
    gulong signal_ = 0;
    int fifo_ = -1;
    bool fifo_full_ = false;

    std::vector<Urb> pending_;
    std::vector<long> halted_;
    std::deque<QueuedReply> replies_;
    std::deque<Completion> stream_front_;
    bool streaming_ = false;
    std::size_t script_pos_ = 0;
    std::uint32_t frame_ = 0;
    bool in_body_ = false;
    std::size_t writes_ = 0;
    std::size_t reply_reads_ = 0;  // scripted: reads taken from reply_script
    bool departed_ = false;        // scripted: an URB went beyond the scripts
    std::size_t commands_ = 0;
    int submitted_ = 0;
    std::optional<Clock::time_point> unplug_at_;
    bool gone_ = false;
};

struct Testbed::Impl {
    Shared shared;
    std::vector<std::unique_ptr<Device>> devices;
    std::thread waker;
    std::string root;

    void waker_loop()
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        while (!shared.stopping) {
            const Clock::time_point now = Clock::now();
            std::optional<Clock::time_point> next;
            for (auto& device : devices) {
                device->tick(now);
                if (auto t = device->next_due(now); t && (!next || *t < *next)) {
                    next = t;
                }
            }
            if (next) {
                shared.wake.wait_until(lock, *next);
            } else {
                shared.wake.wait(lock);
            }
        }
    }
};

Testbed::Testbed()
    : impl_(std::make_unique<Impl>()),
      origin_(Clock::now()),
      wall_origin_(std::chrono::system_clock::now())
{
    impl_->shared.testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(impl_->shared.testbed);
    impl_->root = root;
    g_free(root);
    impl_->waker = std::thread([this] { impl_->waker_loop(); });
}

Testbed::~Testbed()
{
    {
        std::lock_guard<std::mutex> lock(impl_->shared.mutex);
        impl_->shared.stopping = true;
    }
    impl_->shared.wake.notify_all();
    impl_->waker.join();

    // Signal handlers go on umockdev's worker thread, where they are called.
    GMainContext* worker = impl_->shared.worker;
    if (worker != nullptr) {
        std::promise<void> done;
        struct Job {
            Impl* impl;
            std::promise<void>* done;
        } job{impl_.get(), &done};
        g_main_context_invoke(
            worker,
            [](gpointer p) -> gboolean {
                auto* j = static_cast<Job*>(p);
                for (auto& device : j->impl->devices) {
                    device->disconnect_signal();
                }
                j->done->set_value();
                return G_SOURCE_REMOVE;
            },
            &job);
        done.get_future().wait_for(std::chrono::seconds(5));
        g_main_context_unref(worker);
    } else {
        for (auto& device : impl_->devices) {
            device->disconnect_signal();
        }
    }
    g_object_unref(impl_->shared.testbed);
    impl_->devices.clear();
}

void Testbed::add(const Module& module)
{
    const int index = static_cast<int>(impl_->devices.size());
    auto device = std::make_unique<Device>(impl_->shared, index, module, 1, index + 2);
    device->attach();
    std::lock_guard<std::mutex> lock(impl_->shared.mutex);
    impl_->devices.push_back(std::move(device));
}

std::vector<Event> Testbed::events() const
{
    std::lock_guard<std::mutex> lock(impl_->shared.mutex);
    return impl_->shared.log;
}

std::string Testbed::root_dir() const
{
    return impl_->root;
}

std::string describe(const Event& e, Clock::time_point origin)
{
    char head[64];
    const double ms = std::chrono::duration<double, std::milli>(e.time - origin).count();
    std::snprintf(head, sizeof head, "%10.3f ms dev%d ", ms, e.device);
    std::ostringstream out;
    out << head;
    char ep[8];
    std::snprintf(ep, sizeof ep, "0x%02x", e.endpoint);
    switch (e.type) {
        case Event::Type::Open: out << "OPEN"; break;
        case Event::Type::Unplug: out << "UNPLUG"; break;
        case Event::Type::Departure:
            out << "DEPARTURE urb=" << e.value << " ep=" << ep << " len=" << e.length;
            break;
        case Event::Type::Ioctl:
            out << e.ioctl << " value=" << e.value;
            if (e.result != 0) {
                out << " result=" << e.result;
            }
            break;
        case Event::Type::Submit:
            out << "SUBMIT ep=" << ep << " len=" << e.length;
            if (!e.data.empty()) {
                out << " data=" << hex(e.data, 16);
            }
            break;
        case Event::Type::Reap:
            out << "REAP   ep=" << ep << " len=" << e.length << " actual=" << e.actual
                << " status=" << e.status;
            if (!e.data.empty()) {
                out << " data=" << hex(e.data, 16);
            }
            break;
        case Event::Type::Discard:
            out << "DISCARD ep=" << ep;
            if (e.status != 0) {
                out << " result=" << e.status;
            }
            break;
    }
    return out.str();
}

std::string Testbed::log_text() const
{
    std::string text;
    for (const Event& e : events()) {
        text += describe(e, origin_);
        text += '\n';
    }
    return text;
}

}  // namespace emu
