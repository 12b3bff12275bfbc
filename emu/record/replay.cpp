// A module from a capture: pairs each recorded submit with its completion by URB id and turns
// the pairs of the module's three endpoints into the scripts of a scripted Module.
#include "replay.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>

namespace emu {

namespace {

bool module_endpoint(std::uint8_t endpoint)
{
    return endpoint == EP_CMD || endpoint == EP_REPLY || endpoint == EP_FRAME;
}

std::string device_name(int busnum, int devnum)
{
    return std::to_string(busnum) + "." + std::to_string(devnum);
}

// One recorded URB: its submit and, when the capture has it, its completion (or the submit's
// error), each as its place in the capture's list of packets (from 0). The packets stay in the
// list: a URB costs two numbers here.
struct Recorded {
    std::size_t submit = 0;
    std::optional<std::size_t> completion;
};

// A capture cut by its snap length (or by usbmon's own limit) holds fewer bytes than were moved:
// the rest reads as 0. Those made-up bytes are all the memory a replay takes beyond the
// capture's own size, so they have a bound: far more than the cut captures of whole runs need.
constexpr std::uint64_t MADE_UP_LIMIT = 256ULL << 20U;

// The recorded time from submit to completion in whole milliseconds, as a delay the module can
// wait: an earlier completion (the clock was set back) is at once, and none is longer than an int
// of milliseconds (24 days; every program has timed out long before).
int recorded_delay(const UsbmonPacket& submit, const UsbmonPacket& done)
{
    const double ms = submit.micros_until(done) / 1000.0;
    if (!(ms > 0)) {
        return 0;
    }
    return ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(std::lround(ms));
}

// A packet as the messages name it: its number in the capture, from 1.
std::string packet_name(std::size_t index)
{
    return "packet " + std::to_string(index + 1);
}

std::string endpoint_name(std::uint8_t endpoint)
{
    char name[8];
    std::snprintf(name, sizeof name, "0x%02x", endpoint);
    return name;
}

// The device to replay, or why there is none.
struct Picked {
    int busnum = 0;
    int devnum = 0;
    std::string error;
};

// The device options name, or else the one device that talks like a module: bulk on EP_CMD,
// and bulk on no other endpoint than the module's three.
Picked pick_device(const std::vector<UsbmonPacket>& packets, const ReplayOptions& options)
{
    struct Traffic {
        int module_urbs = 0;
        bool commands = false;
        bool other_bulk = false;
    };
    std::map<std::pair<int, int>, Traffic> devices;
    for (const UsbmonPacket& p : packets) {
        if (p.transfer != USBMON_BULK) {
            continue;
        }
        Traffic& t = devices[{p.busnum, p.devnum}];
        if (module_endpoint(p.endpoint)) {
            ++t.module_urbs;
            t.commands = t.commands || p.endpoint == EP_CMD;
        } else {
            t.other_bulk = true;
        }
    }
    Picked picked;
    if (options.busnum >= 0) {
        const auto it = devices.find({options.busnum, options.devnum});
        if (it == devices.end() || it->second.module_urbs == 0) {
            picked.error = "device " + device_name(options.busnum, options.devnum) +
                           " has no bulk traffic on 0x03, 0x82 or 0x81 in the capture";
            return picked;
        }
        picked.busnum = options.busnum;
        picked.devnum = options.devnum;
        return picked;
    }
    std::vector<std::pair<int, int>> found;
    for (const auto& [device, traffic] : devices) {
        if (traffic.commands && !traffic.other_bulk) {
            found.push_back(device);
        }
    }
    if (found.empty()) {
        picked.error =
            "no traffic of a camera module (bulk transfers on 0x03, 0x82, 0x81) in the capture";
        return picked;
    }
    if (found.size() > 1) {
        std::string names;
        for (const auto& [bus, dev] : found) {
            names += (names.empty() ? "" : ", ") + device_name(bus, dev);
        }
        picked.error = "traffic of " + std::to_string(found.size()) + " camera modules (" + names +
                       "): pick one with --replay-device BUS.DEV";
        return picked;
    }
    picked.busnum = found[0].first;
    picked.devnum = found[0].second;
    return picked;
}

// The device's bulk URBs on the module's endpoints, in the order of their submits, each joined
// by its URB id to its completion (or submit error) when the capture has it.
std::vector<Recorded> pair_urbs(const std::vector<UsbmonPacket>& packets, const Picked& device)
{
    std::vector<Recorded> urbs;
    std::map<std::uint64_t, std::size_t> open;
    for (std::size_t n = 0; n < packets.size(); ++n) {
        const UsbmonPacket& p = packets[n];
        if (p.busnum != device.busnum || p.devnum != device.devnum || p.transfer != USBMON_BULK ||
            !module_endpoint(p.endpoint)) {
            continue;
        }
        if (p.type == 'S') {
            open[p.id] = urbs.size();  // an id seen again belongs to a new URB
            urbs.push_back(Recorded{n, std::nullopt});
        } else if (p.type == 'C' || p.type == 'E') {
            const auto it = open.find(p.id);
            if (it == open.end() || packets[urbs[it->second].submit].endpoint != p.endpoint) {
                continue;  // submitted before the capture began
            }
            urbs[it->second].completion = n;
            open.erase(it);
        }
    }
    return urbs;
}

// Why the recorded URBs cannot be replayed as they stand, "" when they can: each length must fit
// what usbfs takes and the completion the URB that asked for it.
std::string unreplayable(const std::vector<UsbmonPacket>& packets,
                         const std::vector<Recorded>& urbs)
{
    if (urbs.size() > static_cast<std::size_t>(INT_MAX)) {
        return "more URBs than a replay counts";
    }
    std::uint64_t made_up = 0;
    for (const Recorded& r : urbs) {
        const UsbmonPacket& submit = packets[r.submit];
        const std::string ep = endpoint_name(submit.endpoint);
        if (submit.urb_len > static_cast<std::uint32_t>(INT_MAX)) {
            return packet_name(r.submit) + " submits " + std::to_string(submit.urb_len) +
                   " bytes on " + ep + ", more than an URB can hold (" + std::to_string(INT_MAX) +
                   ")";
        }
        if (!r.completion || packets[*r.completion].type == 'E') {
            continue;
        }
        const UsbmonPacket& c = packets[*r.completion];
        if (c.urb_len > submit.urb_len) {
            return packet_name(*r.completion) + " completes " + std::to_string(c.urb_len) +
                   " bytes on " + ep + " for an URB of " + std::to_string(submit.urb_len) +
                   " bytes (" + packet_name(r.submit) + ")";
        }
        if ((submit.endpoint & 0x80U) != 0) {
            made_up += c.urb_len - std::min<std::uint64_t>(c.urb_len, c.data.size());
            if (made_up > MADE_UP_LIMIT) {
                return packet_name(*r.completion) +
                       " brings the bytes moved that the capture does not hold beyond " +
                       std::to_string(MADE_UP_LIMIT) + ", more than a replay makes up";
            }
        }
    }
    return "";
}

// A module that answers nothing by itself: every answer comes from its scripts.
Module scripted_module()
{
    Module m;
    m.name = "recorded module";  // sysfs "product": never a path
    m.scripted = true;
    m.reply_reference = false;
    m.reply_default = never();
    m.write_default = never();
    m.frames.generate = false;
    m.frames.needs_start = false;
    return m;
}

// One completed URB as the completion its script gives, with bytes (all the capture holds of an
// IN URB's data, moved out of done or copied) and delay. An unplug (-ENODEV, -ESHUTDOWN) is no
// completion: unplug is set instead.
Completion replayed(const UsbmonPacket& done, bool in, Bytes bytes, int delay, bool& unplug)
{
    // What a capture cut by its snap length does not hold reads as 0, made only when it is read.
    const std::size_t zeros = in && done.type != 'E'
                                  ? done.urb_len - std::min<std::size_t>(done.urb_len, bytes.size())
                                  : 0;
    const auto with_zeros = [zeros](Completion moved) {
        moved.zeros = zeros;
        return moved;
    };
    unplug = false;
    if (done.type == 'E') {
        return error(done.status);  // the submit itself failed
    }
    if (done.status == 0) {
        Completion c = with_zeros(data(std::move(bytes), delay));
        if (!in) {
            c.accept_len = static_cast<int>(done.urb_len);
        }
        return c;
    }
    if (done.status == -ENOENT || done.status == -ECONNRESET) {
        return with_zeros(never(std::move(bytes)));  // the host gave up: its own time-out
    }
    if (done.status == -EPIPE) {
        return bytes.empty() && zeros == 0 ? stall(delay)
                                           : with_zeros(error(-EPIPE, std::move(bytes), delay));
    }
    if (done.status == -ENODEV || done.status == -ESHUTDOWN) {
        unplug = true;
        return never();
    }
    return with_zeros(error(done.status, std::move(bytes), delay));
}

// The scripted module of the URBs. movable: the same list as packets when the completions' data
// may move out of it into the module, so that a capture's data is held once; nullptr: copied.
Module translate(const std::vector<UsbmonPacket>& packets, std::vector<UsbmonPacket>* movable,
                 const std::vector<Recorded>& urbs, const ReplayOptions& options)
{
    Module m = scripted_module();
    for (std::size_t i = 0; i < urbs.size(); ++i) {
        const Recorded& r = urbs[i];
        const UsbmonPacket& submit = packets[r.submit];
        const bool in = (submit.endpoint & 0x80U) != 0;
        Completion c = never();
        if (r.completion) {
            const UsbmonPacket& done = packets[*r.completion];
            const int delay = options.fast ? 0 : recorded_delay(submit, done);
            Bytes bytes;
            if (in && done.type != 'E') {
                bytes = movable != nullptr ? std::move((*movable)[*r.completion].data) : done.data;
            }
            bool unplug = false;
            c = replayed(done, in, std::move(bytes), delay, unplug);
            if (unplug && m.disconnect_after_urbs < 0) {
                m.disconnect_after_urbs = static_cast<int>(i + 1);
                m.disconnect_delay_ms = delay;
            }
        }
        m.expected.push_back(Module::Expected{submit.endpoint, static_cast<int>(submit.urb_len)});
        if (submit.endpoint == EP_CMD) {
            m.write_script.push_back(std::move(c));
        } else if (submit.endpoint == EP_REPLY) {
            m.reply_script.push_back(std::move(c));
        } else {
            m.frames.script.push_back(std::move(c));
        }
    }
    return m;
}

// The replay of packets: the device picked, its URBs paired and checked, then translated.
Replay build_replay(const std::vector<UsbmonPacket>& packets, std::vector<UsbmonPacket>* movable,
                    const ReplayOptions& options, const std::string& source)
{
    Replay replay;
    if (packets.empty()) {
        replay.error = source + ": no USB traffic in the capture";
        return replay;
    }
    const Picked device = pick_device(packets, options);
    if (!device.error.empty()) {
        replay.error = source + ": " + device.error;
        return replay;
    }
    replay.busnum = device.busnum;
    replay.devnum = device.devnum;
    const std::vector<Recorded> urbs = pair_urbs(packets, device);
    const std::string why = unreplayable(packets, urbs);
    if (!why.empty()) {
        replay.error = source + ": " + why;
        return replay;
    }
    replay.module = translate(packets, movable, urbs, options);
    return replay;
}

}  // namespace

Replay replay_module(const std::vector<UsbmonPacket>& packets, const ReplayOptions& options,
                     const std::string& source)
{
    return build_replay(packets, nullptr, options, source);
}

Replay replay_module(std::vector<UsbmonPacket>&& packets, const ReplayOptions& options,
                     const std::string& source)
{
    return build_replay(packets, &packets, options, source);
}

Replay replay_capture(const std::string& path, const ReplayOptions& options)
{
    UsbmonCapture capture = read_usbmon(path);
    if (!capture.error.empty()) {
        Replay replay;
        replay.error = capture.error;
        return replay;
    }
    return replay_module(std::move(capture.packets), options, path);
}

std::string departure_message(const Module& module, const std::vector<Event>& events)
{
    for (const Event& e : events) {
        if (e.type != Event::Type::Departure) {
            continue;
        }
        const auto position = static_cast<std::size_t>(e.value);
        char recorded[64];
        if (position < module.expected.size()) {
            std::snprintf(recorded, sizeof recorded, "%d bytes on 0x%02x",
                          module.expected[position].length, module.expected[position].endpoint);
        } else {
            std::snprintf(recorded, sizeof recorded, "no more URBs");
        }
        char line[256];
        std::snprintf(line, sizeof line,
                      "departure from the capture at URB %zu: the program submitted %d bytes on "
                      "0x%02x where the capture has %s; the module answered with time-outs from "
                      "there on",
                      position + 1, e.length, e.endpoint, recorded);
        return line;
    }
    return "";
}

}  // namespace emu
