// A module from a capture: pairs each recorded submit with its completion by URB id and turns
// the pairs of the module's three endpoints into the scripts of a scripted Module.
#include "replay.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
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

// One recorded URB: its submit and, when the capture has it, its completion.
struct Recorded {
    UsbmonPacket submit;
    bool done = false;
    UsbmonPacket completion;
};

Bytes delivered(const UsbmonPacket& c)
{
    // A capture cut by its snap length holds fewer bytes than were moved: the rest reads as 0.
    Bytes bytes = c.data;
    bytes.resize(c.urb_len, 0);
    return bytes;
}

}  // namespace

Replay replay_module(const std::vector<UsbmonPacket>& packets, const ReplayOptions& options,
                     const std::string& source)
{
    Replay replay;
    if (packets.empty()) {
        replay.error = source + ": no USB traffic in the capture";
        return replay;
    }

    // Which devices talk like a module: bulk on EP_CMD, and bulk on no other endpoint.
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
    if (options.busnum >= 0) {
        const auto it = devices.find({options.busnum, options.devnum});
        if (it == devices.end() || it->second.module_urbs == 0) {
            replay.error = source + ": device " + device_name(options.busnum, options.devnum) +
                           " has no bulk traffic on 0x03, 0x82 or 0x81 in the capture";
            return replay;
        }
        replay.busnum = options.busnum;
        replay.devnum = options.devnum;
    } else {
        std::vector<std::pair<int, int>> found;
        for (const auto& [device, traffic] : devices) {
            if (traffic.commands && !traffic.other_bulk) {
                found.push_back(device);
            }
        }
        if (found.empty()) {
            replay.error = source +
                           ": no traffic of a camera module (bulk transfers on 0x03, 0x82, 0x81) "
                           "in the capture";
            return replay;
        }
        if (found.size() > 1) {
            std::string names;
            for (const auto& [bus, dev] : found) {
                names += (names.empty() ? "" : ", ") + device_name(bus, dev);
            }
            replay.error = source + ": traffic of " + std::to_string(found.size()) +
                           " camera modules (" + names + "): pick one with --replay-device BUS.DEV";
            return replay;
        }
        replay.busnum = found[0].first;
        replay.devnum = found[0].second;
    }

    // Submits in order; completions (or submit errors) joined to them by URB id.
    std::vector<Recorded> urbs;
    std::map<std::uint64_t, std::size_t> open;
    for (const UsbmonPacket& p : packets) {
        if (p.busnum != replay.busnum || p.devnum != replay.devnum || p.transfer != USBMON_BULK ||
            !module_endpoint(p.endpoint)) {
            continue;
        }
        if (p.type == 'S') {
            open[p.id] = urbs.size();  // an id seen again belongs to a new URB
            urbs.push_back(Recorded{p, false, {}});
        } else if (p.type == 'C' || p.type == 'E') {
            const auto it = open.find(p.id);
            if (it == open.end() || urbs[it->second].submit.endpoint != p.endpoint) {
                continue;  // submitted before the capture began
            }
            urbs[it->second].done = true;
            urbs[it->second].completion = p;
            open.erase(it);
        }
    }

    Module& m = replay.module;
    m.name = "recorded module";  // sysfs "product": never a path
    m.scripted = true;
    m.reply_reference = false;
    m.reply_default = never();
    m.write_default = never();
    m.frames.generate = false;
    m.frames.needs_start = false;
    for (std::size_t i = 0; i < urbs.size(); ++i) {
        const Recorded& r = urbs[i];
        const bool in = (r.submit.endpoint & 0x80U) != 0;
        Completion c = never();
        if (r.done) {
            const UsbmonPacket& done = r.completion;
            const double ms = static_cast<double>(done.micros() - r.submit.micros()) / 1000.0;
            const int delay = options.fast || ms < 0 ? 0 : static_cast<int>(std::lround(ms));
            const Bytes bytes = in ? delivered(done) : Bytes{};
            if (done.type == 'E') {
                c = error(done.status);  // the submit itself failed
            } else if (done.status == 0) {
                c = data(bytes, delay);
                if (!in) {
                    c.accept_len = static_cast<int>(done.urb_len);
                }
            } else if (done.status == -ENOENT || done.status == -ECONNRESET) {
                c = never(bytes);  // the host gave up on it: its own time-out
            } else if (done.status == -EPIPE) {
                c = bytes.empty() ? stall(delay) : error(-EPIPE, bytes, delay);
            } else if (done.status == -ENODEV || done.status == -ESHUTDOWN) {
                if (m.disconnect_after_urbs < 0) {
                    m.disconnect_after_urbs = static_cast<int>(i + 1);
                    m.disconnect_delay_ms = delay;
                }
            } else {
                c = error(done.status, bytes, delay);
            }
        }
        m.expected.push_back(
            Module::Expected{r.submit.endpoint, static_cast<int>(r.submit.urb_len)});
        if (r.submit.endpoint == EP_CMD) {
            m.write_script.push_back(std::move(c));
        } else if (r.submit.endpoint == EP_REPLY) {
            m.reply_script.push_back(std::move(c));
        } else {
            m.frames.script.push_back(std::move(c));
        }
    }
    return replay;
}

Replay replay_capture(const std::string& path, const ReplayOptions& options)
{
    UsbmonCapture capture = read_usbmon(path);
    if (!capture.error.empty()) {
        Replay replay;
        replay.error = capture.error;
        return replay;
    }
    return replay_module(capture.packets, options, path);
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
